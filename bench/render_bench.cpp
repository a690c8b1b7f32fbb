// The software renderer beside references in the same run: a frame of a 200-box scene at
// 1280 x 480 beside pixman compositing the same projected triangles (no depth), and a frame dump
// (800 x 600 PNG) beside libpng called directly with the same settings.
#include <benchmark/benchmark.h>
#include <pixman.h>
#include <png.h>

#include <cmath>
#include <vector>

#include "platform/engine/context.h"
#include "platform/engine/engine_image.h"
#include "platform/engine/engine_render.h"

namespace {

constexpr int kW = 1280, kH = 480, kBoxes = 200;
constexpr float kFov = 0.8f;

struct BoxScene {
    std::vector<VxVector> centres;
    std::vector<uint32_t> colours;
    BoxScene() {
        for (int i = 0; i < kBoxes; ++i) {
            centres.push_back({static_cast<float>(i % 20) * 2.5f - 24, static_cast<float>(i / 20 % 10) * 1.2f - 6,
                               12.0f + static_cast<float>(i % 7)});
            colours.push_back(0xFF000000u | static_cast<uint32_t>(i * 2654435761u) >> 8);
        }
    }
};

const int kFaces[12][3] = {{0, 1, 3}, {0, 3, 2}, {4, 6, 7}, {4, 7, 5}, {0, 4, 5}, {0, 5, 1},
                           {2, 3, 7}, {2, 7, 6}, {0, 2, 6}, {0, 6, 4}, {1, 5, 7}, {1, 7, 3}};

VxVector Corner(const VxVector& c, int i) {
    return {c.x + (i & 1 ? 0.5f : -0.5f), c.y + (i & 2 ? 0.5f : -0.5f), c.z + (i & 4 ? 0.5f : -0.5f)};
}

void OursFrame(benchmark::State& state) {
    EngineTestBench bench({});
    PluginManagerAddRasterizer(EngineGetPluginManager(), EngineRasterizerOpenGL());
    BoxScene scene;
    for (int i = 0; i < kBoxes; ++i) {
        auto* m = static_cast<EngineMesh*>(EngineContextCreateObject(bench.Context(), CKCID_MESH, "box", 0));
        for (int v = 0; v < 8; ++v) m->Vertices().push_back({Corner(scene.centres[static_cast<size_t>(i)], v)});
        for (auto& f : kFaces) m->Faces().push_back({f[0], f[1], f[2]});
        auto* e = static_cast<CK3dEntity*>(bench.CreateObject(CKCID_3DOBJECT, "e"));
        e->SetCurrentMesh(m);
    }
    auto* cam = static_cast<CKCamera*>(bench.CreateObject(CKCID_CAMERA, "cam"));
    cam->SetFov(kFov);
    VxRect r{0, 0, kW, kH};
    CKRenderContext* rc = RenderManagerCreateRenderContext(EngineContextGetRenderManager(bench.Context()), nullptr, 0,
                                                           &r, false, -1, -1, -1, 0);
    rc->AttachViewpointToCamera(cam);
    for (auto _ : state) {
        RenderContextRender(rc, 0);
        benchmark::DoNotOptimize(rc->WindowSurface().pixels.data());
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(OursFrame)->Name("Frame200Boxes/ours")->Unit(benchmark::kMillisecond);

// The same triangles projected as the renderer does, composited by pixman without depth.
void PixmanFrame(benchmark::State& state) {
    BoxScene scene;
    const float focal = (kW * 0.5f) / std::tan(kFov * 0.5f);
    std::vector<std::vector<pixman_triangle_t>> tris(kBoxes);
    for (int i = 0; i < kBoxes; ++i)
        for (auto& f : kFaces) {
            pixman_triangle_t t;
            pixman_point_fixed_t* p[3] = {&t.p1, &t.p2, &t.p3};
            for (int k = 0; k < 3; ++k) {
                VxVector v = Corner(scene.centres[static_cast<size_t>(i)], f[k]);
                p[k]->x = pixman_double_to_fixed(kW * 0.5 + v.x / v.z * focal);
                p[k]->y = pixman_double_to_fixed(kH * 0.5 - v.y / v.z * focal);
            }
            tris[static_cast<size_t>(i)].push_back(t);
        }
    std::vector<uint32_t> pixels(static_cast<size_t>(kW) * kH);
    pixman_image_t* dst = pixman_image_create_bits(PIXMAN_a8r8g8b8, kW, kH, pixels.data(), kW * 4);
    std::vector<pixman_image_t*> solids;
    for (uint32_t c : scene.colours) {
        pixman_color_t pc{static_cast<uint16_t>((c >> 16 & 0xFF) * 257), static_cast<uint16_t>((c >> 8 & 0xFF) * 257),
                          static_cast<uint16_t>((c & 0xFF) * 257), 0xFFFF};
        solids.push_back(pixman_image_create_solid_fill(&pc));
    }
    for (auto _ : state) {
        std::fill(pixels.begin(), pixels.end(), 0xFF000000u);
        for (int i = 0; i < kBoxes; ++i)
            pixman_composite_triangles(PIXMAN_OP_OVER, solids[static_cast<size_t>(i)], dst, PIXMAN_a8, 0, 0, 0, 0,
                                       12, tris[static_cast<size_t>(i)].data());
        benchmark::DoNotOptimize(pixels.data());
    }
    for (auto* s : solids) pixman_image_unref(s);
    pixman_image_unref(dst);
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(PixmanFrame)->Name("Frame200Boxes/pixman_composite_triangles")->Unit(benchmark::kMillisecond);

std::vector<uint32_t> DumpPixels() {
    std::vector<uint32_t> px(800 * 600);
    for (size_t i = 0; i < px.size(); ++i) px[i] = 0xFF000000u | static_cast<uint32_t>((i / 800 / 40) * 0x102030u + (i % 800 / 50) * 0x030201u);
    return px;
}

void OursDump(benchmark::State& state) {
    auto px = DumpPixels();
    std::vector<uint8_t> out;
    for (auto _ : state) {
        EngineEncodePng(px.data(), 800, 600, false, &out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(OursDump)->Name("FrameDump800x600/ours")->Unit(benchmark::kMillisecond);

void WriteToVector(png_structp png, png_bytep data, png_size_t n) {
    auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    v->insert(v->end(), data, data + n);
}
void NoFlush(png_structp) {}

// libpng directly: RGB, 8 bits, compression level 3, default filters, one row at a time.
void LibpngDump(benchmark::State& state) {
    auto px = DumpPixels();
    std::vector<uint8_t> out, row(800 * 3);
    for (auto _ : state) {
        out.clear();
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        if (setjmp(png_jmpbuf(png))) break;
        png_set_write_fn(png, &out, WriteToVector, NoFlush);
        png_set_IHDR(png, info, 800, 600, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_set_compression_level(png, 3);
        png_write_info(png, info);
        for (int y = 0; y < 600; ++y) {
            for (int x = 0; x < 800; ++x) {
                uint32_t p = px[static_cast<size_t>(y) * 800 + x];
                row[static_cast<size_t>(x) * 3] = static_cast<uint8_t>(p >> 16);
                row[static_cast<size_t>(x) * 3 + 1] = static_cast<uint8_t>(p >> 8);
                row[static_cast<size_t>(x) * 3 + 2] = static_cast<uint8_t>(p);
            }
            png_write_row(png, row.data());
        }
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(LibpngDump)->Name("FrameDump800x600/libpng")->Unit(benchmark::kMillisecond);

}  // namespace
