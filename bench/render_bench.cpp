// The software renderer beside references in the same run: a frame of a 200-box scene at
// 1280 x 480 and a frame of the sample game at 800 x 600, each beside pixman compositing the same
// projected triangles (no depth); the device's quad squeeze (800 x 600 into 400 x 600) beside
// pixman's 2:1 nearest scale; RayIntersection on a 20,000-triangle mesh beside a plain
// Moller-Trumbore loop; Pick on 1,000 boxes beside testing every triangle of every box; a frame
// dump (800 x 600 PNG) beside libpng called directly with the same settings.
#include <benchmark/benchmark.h>
#include <pixman.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/d3d9/d3d9.h"
#include "platform/engine/context.h"
#include "platform/engine/engine_control.h"
#include "platform/engine/module_setup.h"
#include "platform/engine/engine_image.h"
#include "platform/engine/engine_render.h"
#include "platform/engine/vx_math.h"
#include "platform/win32/clock.h"

namespace {

constexpr int kW = 1280, kH = 480, kBoxes = 200;
constexpr float kFov = 0.8f;

struct BoxScene {
    std::vector<VxVector> centres;
    std::vector<uint32_t> colours;
    BoxScene() {
        for (int i = 0; i < kBoxes; ++i) {
            // Twenty columns and ten rows: x runs from -24 to 23.5, y from -6 to 4.8 and z from 12
            // to 18. The nearest front face is thus at 11.5, so the projection in PixmanFrame
            // never divides by zero.
            centres.push_back({static_cast<float>(i % 20) * 2.5f - 24, static_cast<float>(i / 20 % 10) * 1.2f - 6,
                               12.0f + static_cast<float>(i % 7)});
            // The product wraps at 32 bits and its top 24 become the colour under a forced opaque
            // alpha: box 1 gives 0x9E3779B1, hence 0xFF9E3779, and box 0 is black.
            colours.push_back(0xFF000000u | static_cast<uint32_t>(i * 2654435761u) >> 8);
        }
    }
};

// The indices are Corner numbers, two triangles to a side in the order near, far, bottom, top,
// left, right. Renumbering the corners would tear the boxes apart.
const int kFaces[12][3] = {{0, 1, 3}, {0, 3, 2}, {4, 6, 7}, {4, 7, 5}, {0, 4, 5}, {0, 5, 1},
                           {2, 3, 7}, {2, 7, 6}, {0, 2, 6}, {0, 6, 4}, {1, 5, 7}, {1, 7, 3}};

// Bit 0 of i picks the side on x, bit 1 on y and bit 2 on z; corner 5 (binary 101) is +0.5, -0.5,
// +0.5 from the centre.
VxVector Corner(const VxVector& c, int i) {
    return {c.x + (i & 1 ? 0.5f : -0.5f), c.y + (i & 2 ? 0.5f : -0.5f), c.z + (i & 4 ? 0.5f : -0.5f)};
}

void OursFrame(benchmark::State& state) {
    EngineTestBench bench({});
    PluginManagerAddRasterizer(EngineGetPluginManager(), EngineRasterizerOpenGL());
    BoxScene scene;
    for (int i = 0; i < kBoxes; ++i) {
        auto* m = static_cast<EngineMesh*>(EngineContextCreateObject(bench.Context(), CKCID_MESH, "box", 0));
        // The box's place is baked into its vertices and the entity is given no position, so the
        // pixman benchmark can project the same corners without a transform.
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
    // Half the width over the tangent of half the angle: 640 / tan(0.4) is about 1514 pixels. The
    // field of view is therefore horizontal, and the same scale serves y.
    const float focal = (kW * 0.5f) / std::tan(kFov * 0.5f);
    // The triangles are grouped by box because a composite call takes a single source, here the
    // box's colour.
    std::vector<std::vector<pixman_triangle_t>> tris(kBoxes);
    for (int i = 0; i < kBoxes; ++i)
        for (auto& f : kFaces) {
            pixman_triangle_t t;
            pixman_point_fixed_t* p[3] = {&t.p1, &t.p2, &t.p3};
            for (int k = 0; k < 3; ++k) {
                VxVector v = Corner(scene.centres[static_cast<size_t>(i)], f[k]);
                // With the eye at the origin looking along +z, x = 1 at z = 12 lands near 640 +
                // 126 = 766. The y term below is subtracted because image rows grow downwards.
                p[k]->x = pixman_double_to_fixed(kW * 0.5 + v.x / v.z * focal);
                p[k]->y = pixman_double_to_fixed(kH * 0.5 - v.y / v.z * focal);
            }
            tris[static_cast<size_t>(i)].push_back(t);
        }
    std::vector<uint32_t> pixels(static_cast<size_t>(kW) * kH);
    pixman_image_t* dst = pixman_image_create_bits(PIXMAN_a8r8g8b8, kW, kH, pixels.data(), kW * 4);
    std::vector<pixman_image_t*> solids;
    for (uint32_t c : scene.colours) {
        // Multiplying by 257 widens 8 bits to 16 and keeps the full range: 0xFF becomes 0xFFFF and
        // 0x80 becomes 0x8080.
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
    // The picture is made of blocks 50 wide and 40 high. The pixel at x = 50, y = 40 gets 0x102030
    // + 0x030201, stored as 0xFF132231. In the last block the sum reaches 0x10EE0AF, and its carry
    // beyond 24 bits vanishes in the alpha, which is already all ones.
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

// libpng delivers the file in pieces, so each is appended; the target vector is the pointer given
// to png_set_write_fn.
void WriteToVector(png_structp png, png_bytep data, png_size_t n) {
    auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    v->insert(v->end(), data, data + n);
}
// An empty function is passed because libpng replaces a null flush callback with one that treats
// the pointer as a C file, and here it is a vector.
void NoFlush(png_structp) {}

// libpng directly: RGB, 8 bits, compression level 3, default filters, one row at a time.
void LibpngDump(benchmark::State& state) {
    auto px = DumpPixels();
    std::vector<uint8_t> out, row(800 * 3);
    for (auto _ : state) {
        // Clearing keeps the capacity, so later iterations append without growing the vector
        // again, and the size reported at the end is that of one image.
        out.clear();
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        // libpng reports an error by jumping back to this point, which is why it is set before the
        // calls that write.
        if (setjmp(png_jmpbuf(png))) break;
        png_set_write_fn(png, &out, WriteToVector, NoFlush);
        png_set_IHDR(png, info, 800, 600, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_set_compression_level(png, 3);
        png_write_info(png, info);
        for (int y = 0; y < 600; ++y) {
            for (int x = 0; x < 800; ++x) {
                // Shifts take red, green and blue out of the packed value whatever the machine's
                // byte order; alpha is dropped, as the output has three bytes per pixel.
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


// ---- the device's quad squeeze ------------------------------------------------------------------

constexpr int kSW = 800, kSH = 600;

// The vertices are handed over as raw memory, so the field order must agree with the format passed
// to SetFVF and the size with the stride passed to DrawPrimitiveUP.
struct QuadVertex {
    float x, y, z, rhw;
    uint32_t argb;
    float u, v;
};

std::vector<uint32_t> EyePixels() {
    std::vector<uint32_t> px(static_cast<size_t>(kSW) * kSH);
    for (size_t i = 0; i < px.size(); ++i) px[i] = 0xFF000000u | static_cast<uint32_t>(i * 2654435761u) >> 8;
    return px;
}

// An 800 x 600 eye texture squeezed into a 400 x 600 back buffer by the screen quad, as the
// stereo frame draws it (stage 0 modulating texture by a white diffuse).
void OursSqueeze(benchmark::State& state) {
    EngineTestBench bench({});
    PluginManagerAddRasterizer(EngineGetPluginManager(), D3D9Rasterizer());
    VxRect r{0, 0, kSW / 2, kSH};
    CKRenderContext* rc = RenderManagerCreateRenderContext(EngineContextGetRenderManager(bench.Context()), nullptr, 0,
                                                           &r, false, -1, -1, -1, 0);
    IDirect3DDevice9* dev = rc ? RenderContextGetRasterizerContext(rc)->GetDevice() : nullptr;
    IDirect3DTexture9* tex = nullptr;
    if (!dev || dev->CreateTexture(kSW, kSH, 1, D3DUSAGE_RENDERTARGET, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &tex,
                                   nullptr) != S_OK) {
        state.SkipWithError("no device");
        return;
    }
    // GetSurfaceLevel and GetRenderTarget each hand back a counted reference, which the Release
    // calls at the end balance.
    IDirect3DSurface9* level = nullptr;
    tex->GetSurfaceLevel(0, &level);
    IDirect3DSurface9* back = nullptr;
    dev->GetRenderTarget(0, &back);
    // The pattern goes into the texture while it is the render target.
    dev->SetRenderTarget(0, level);
    // Target is asked for after the switch, so that it is the texture's own surface. The vector
    // assigned to it must keep the texture's size of 800 x 600 pixels.
    engine_raster::Surface* eye = RenderContextGetRasterizerContext(rc)->Target();
    eye->pixels = EyePixels();
    // The back buffer must be the target again before drawing; otherwise the quad would read from
    // the texture it is writing.
    dev->SetRenderTarget(0, back);
    dev->SetFVF(0x144);
    dev->SetTexture(0, tex);
    dev->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE);
    dev->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
    dev->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE);
    const float w = kSW / 2, h = kSH;
    // Direct3D 9 puts pixel centres on whole coordinates, so edges at -0.5 and 399.5 cover pixels
    // 0 to 399 exactly. At pixel 0, u is 0.5 / 400, which is 1.0 in units of the 800 source
    // texels: two texels per pixel across, one down.
    QuadVertex q[4] = {{-0.5f, -0.5f, 0, 1, ~0u, 0, 0}, {w - 0.5f, -0.5f, 0, 1, ~0u, 1, 0},
                       {w - 0.5f, h - 0.5f, 0, 1, ~0u, 1, 1}, {-0.5f, h - 0.5f, 0, 1, ~0u, 0, 1}};
    for (auto _ : state) {
        // Four corners as a fan make two triangles. The quad covers the whole back buffer, so no
        // clear is needed between iterations.
        dev->DrawPrimitiveUP(D3DPT_TRIANGLEFAN, 2, q, sizeof(QuadVertex));
        benchmark::DoNotOptimize(RenderContextGetRasterizerContext(rc)->BackBuffer()->pixels.data());
    }
    // The texture is unbound first so that the device no longer refers to it when its references
    // are released.
    dev->SetTexture(0, nullptr);
    level->Release();
    back->Release();
    tex->Release();
}
BENCHMARK(OursSqueeze)->Name("QuadSqueeze800x600/ours")->Unit(benchmark::kMicrosecond);

// pixman: the same source scaled 2:1 across with the nearest filter into a 400 x 600 image.
void PixmanSqueeze(benchmark::State& state) {
    std::vector<uint32_t> src = EyePixels(), dst(static_cast<size_t>(kSW / 2) * kSH);
    pixman_image_t* s = pixman_image_create_bits(PIXMAN_x8r8g8b8, kSW, kSH, src.data(), kSW * 4);
    pixman_image_t* d = pixman_image_create_bits(PIXMAN_x8r8g8b8, kSW / 2, kSH, dst.data(), kSW / 2 * 4);
    pixman_transform_t t;
    // The transform leads from destination to source, so 2.0 across halves the width: column 10 of
    // the result reads around column 20 of the source.
    pixman_transform_init_scale(&t, pixman_double_to_fixed(2.0), pixman_double_to_fixed(1.0));
    pixman_image_set_transform(s, &t);
    pixman_image_set_filter(s, PIXMAN_FILTER_NEAREST, nullptr, 0);
    for (auto _ : state) {
        pixman_image_composite32(PIXMAN_OP_SRC, s, nullptr, d, 0, 0, 0, 0, 0, 0, kSW / 2, kSH);
        benchmark::DoNotOptimize(dst.data());
    }
    pixman_image_unref(s);
    pixman_image_unref(d);
}
BENCHMARK(PixmanSqueeze)->Name("QuadSqueeze800x600/pixman_image_composite")->Unit(benchmark::kMicrosecond);

// ---- rays ---------------------------------------------------------------------------------------

// A 100 x 100 grid of quads (20,000 triangles), gently waved so no two faces are coplanar.
void FillGrid(EngineMesh* m) {
    const int n = 100;
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x)
            m->Vertices().push_back({{x * 0.1f - 5, y * 0.1f - 5, 0.05f * std::sin(x * 0.7f) * std::cos(y * 0.3f)}});
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            // A row holds n + 1 = 101 vertices, so a + n + 1 is the vertex one row up and a + n +
            // 2 the one diagonally across. The first quad becomes 0, 1, 102 and 0, 102, 101.
            int a = y * (n + 1) + x;
            m->Faces().push_back({a, a + 1, a + n + 2});
            m->Faces().push_back({a, a + n + 2, a + n + 1});
        }
}

// The ray of both: from in front of the grid, slanted, meeting it near a corner.
const VxVector kRayFrom{-3.7f, 4.1f, -6}, kRayTo{-3.6f, 4.0f, -5};

void OursRay(benchmark::State& state) {
    EngineTestBench bench({});
    auto* m = static_cast<EngineMesh*>(EngineContextCreateObject(bench.Context(), CKCID_MESH, "grid", 0));
    FillGrid(m);
    auto* e = static_cast<CK3dEntity*>(bench.CreateObject(CKCID_3DOBJECT, "e"));
    e->SetCurrentMesh(m);
    VxIntersectionDesc d;
    for (auto _ : state) {
        benchmark::DoNotOptimize(e->RayIntersection(&kRayFrom, &kRayTo, &d, nullptr));
        benchmark::DoNotOptimize(d.faceIndex);
    }
    // The face found is reported here and in the reference, so a disagreement between the two
    // searches shows up in the output.
    state.counters["face"] = d.faceIndex;
    state.counters["triangles"] = m->GetFaceCount();
}
BENCHMARK(OursRay)->Name("RayIntersection20000/ours")->Unit(benchmark::kMicrosecond);

struct Hit {
    // Starting at infinity lets the first hit win the comparison; a face of -1 means that nothing
    // was met.
    float t = INFINITY;
    int face = -1;
};

// Moller-Trumbore, two-sided, nearest: the plain loop over the triangles of one mesh.
inline void BruteForceMesh(const std::vector<EngineMesh::Vertex>& verts, const std::vector<EngineMesh::Face>& faces,
                           const VxVector& o, const VxVector& d, Hit* hit) {
    // The origin and direction must be in the mesh's own frame. t counts lengths of d, which need
    // not be a unit vector, and a hit passed in is replaced only by a nearer one.
    for (size_t f = 0; f < faces.size(); ++f) {
        const VxVector& a = verts[static_cast<size_t>(faces[f].a)].position;
        const VxVector& b = verts[static_cast<size_t>(faces[f].b)].position;
        const VxVector& c = verts[static_cast<size_t>(faces[f].c)].position;
        VxVector e1 = vx::Sub(b, a), e2 = vx::Sub(c, a);
        VxVector pv = vx::Cross(d, e2);
        float det = vx::Dot(e1, pv);
        // Zero means a ray parallel to the face or a face without area. A negative determinant is
        // kept, and the division below corrects the signs of u, v and t, which makes the test
        // two-sided.
        if (det == 0) continue;
        float inv = 1.0f / det;
        VxVector tv = vx::Sub(o, a);
        float u = vx::Dot(tv, pv) * inv;
        if (u < 0 || u > 1) continue;
        VxVector qv = vx::Cross(tv, e1);
        float v = vx::Dot(d, qv) * inv;
        // With u already in range, these two limits confine the point to the triangle rather than
        // to the parallelogram on e1 and e2.
        if (v < 0 || u + v > 1) continue;
        float t = vx::Dot(e2, qv) * inv;
        if (t >= 0 && t < hit->t) {
            hit->t = t;
            hit->face = static_cast<int>(f);
        }
    }
}

void BruteForceRay(benchmark::State& state) {
    EngineTestBench bench({});
    auto* m = static_cast<EngineMesh*>(EngineContextCreateObject(bench.Context(), CKCID_MESH, "grid", 0));
    FillGrid(m);
    const VxVector d = vx::Sub(kRayTo, kRayFrom);
    Hit hit;
    for (auto _ : state) {
        hit = Hit();
        BruteForceMesh(m->Vertices(), m->Faces(), kRayFrom, d, &hit);
        benchmark::DoNotOptimize(hit);
    }
    state.counters["face"] = hit.face;
    state.counters["triangles"] = m->GetFaceCount();
}
BENCHMARK(BruteForceRay)->Name("RayIntersection20000/moller_trumbore_loop")->Unit(benchmark::kMicrosecond);

// ---- Pick ---------------------------------------------------------------------------------------

constexpr int kPickBoxes = 1000, kPickW = 800, kPickH = 600;

// 1,000 unit boxes in ten layers of 10 x 10, each layer further away and shifted, so the centre
// ray passes through gaps of the nearer layers.
struct PickScene {
    EngineTestBench bench{{}};
    CKRenderContext* rc = nullptr;
    CKCamera* cam = nullptr;
    std::vector<CK3dEntity*> boxes;
    PickScene() {
        PluginManagerAddRasterizer(EngineGetPluginManager(), EngineRasterizerOpenGL());
        for (int i = 0; i < kPickBoxes; ++i) {
            auto* m = static_cast<EngineMesh*>(EngineContextCreateObject(bench.Context(), CKCID_MESH, "box", 0));
            // These corners surround the origin and the entity's position places the box, so a
            // picking ray has to be brought into each box's frame.
            for (int v = 0; v < 8; ++v) m->Vertices().push_back({Corner({0, 0, 0}, v)});
            for (auto& f : kFaces) m->Faces().push_back({f[0], f[1], f[2]});
            auto* e = static_cast<CK3dEntity*>(bench.CreateObject(CKCID_3DOBJECT, "e"));
            e->SetCurrentMesh(m);
            // Box 234 is in layer 2, row 3, column 4, which puts it at (-0.26, -2.54, 16). Boxes
            // of a layer stand 2 apart and are 1 wide, leaving gaps of 1.
            const int layer = i / 100, col = i % 10, row = i / 10 % 10;
            VxVector at{(col - 4.5f) * 2.0f + layer * 0.37f, (row - 4.5f) * 2.0f + layer * 0.23f, 10.0f + layer * 3};
            e->SetPosition(&at, nullptr, false);
            boxes.push_back(e);
        }
        cam = static_cast<CKCamera*>(bench.CreateObject(CKCID_CAMERA, "cam"));
        VxRect r{0, 0, kPickW, kPickH};
        rc = RenderManagerCreateRenderContext(EngineContextGetRenderManager(bench.Context()), nullptr, 0, &r, false, -1,
                                              -1, -1, 0);
        rc->AttachViewpointToCamera(cam);
    }
};

void OursPick(benchmark::State& state) {
    PickScene scene;
    VxIntersectionDesc d;
    CKRenderObject* hit = nullptr;
    for (auto _ : state) {
        // This is pixel (407, 305), a little off the centre; BruteForcePick repeats these offsets
        // and must be changed along with them.
        hit = scene.rc->Pick(kPickW / 2 + 7, kPickH / 2 + 5, &d, 0);
        benchmark::DoNotOptimize(hit);
    }
    state.counters["hit"] = hit ? 1 : 0;
    state.counters["distance"] = d.distance;
}
BENCHMARK(OursPick)->Name("Pick1000Boxes/ours")->Unit(benchmark::kMicrosecond);

// Every triangle of every box: each box's ray in its frame, then the Moller-Trumbore loop.
void BruteForcePick(benchmark::State& state) {
    PickScene scene;
    VxVector pos, dir, up, right;
    scene.cam->GetPosition(&pos);
    scene.cam->GetOrientation(&dir, &up, &right);
    const float focal = (kPickW * 0.5f) / std::tan(scene.cam->GetFov() * 0.5f);
    // The ray goes through the pixel's centre: 407.5 - 400 = 7.5 to the right and 305.5 - 300 =
    // 5.5 down, the latter negated because up is positive.
    const float dx = (kPickW / 2 + 7 + 0.5f - kPickW * 0.5f) / focal, dy = -(kPickH / 2 + 5 + 0.5f - kPickH * 0.5f) / focal;
    // The ray isn't normalized, so t comes out in lengths of this vector; the distance counter
    // multiplies by its length to get world units.
    const VxVector ray = vx::Add(dir, vx::Add(vx::Scale(right, dx), vx::Scale(up, dy)));
    float best = INFINITY;
    for (auto _ : state) {
        best = INFINITY;
        CK3dEntity* winner = nullptr;
        for (CK3dEntity* e : scene.boxes) {
            VxMatrix w = e->WorldMatrix();
            const VxVector axes[3] = {{w.m[0][0], w.m[0][1], w.m[0][2]}, {w.m[1][0], w.m[1][1], w.m[1][2]},
                                      {w.m[2][0], w.m[2][1], w.m[2][2]}};
            // Rows 0 to 2 of the matrix hold the box's axes and row 3 its position. Projecting on
            // the axes undoes the transform because the boxes are neither scaled nor sheared, and
            // it keeps t comparable from box to box.
            const VxVector o = vx::Project(vx::Sub(pos, {w.m[3][0], w.m[3][1], w.m[3][2]}), axes);
            Hit hit;
            EngineMesh* m = e->GetCurrentMesh();
            BruteForceMesh(m->Vertices(), m->Faces(), o, vx::Project(ray, axes), &hit);
            if (hit.t < best) {
                best = hit.t;
                winner = e;
            }
        }
        benchmark::DoNotOptimize(winner);
    }
    state.counters["hit"] = std::isfinite(best) ? 1 : 0;
    state.counters["distance"] = best * vx::Length(ray);
}
BENCHMARK(BruteForcePick)->Name("Pick1000Boxes/every_triangle")->Unit(benchmark::kMicrosecond);

// ---- the sample game's frame ---------------------------------------------------------------------

// The engine as the composition tool starts it, with the sample game loaded and its scene launched.
struct SampleGame {
    EngineContext* context = nullptr;
    CKRenderContext* rc = nullptr;
    CKCamera* cam = nullptr;
    SampleGame() {
        plat::ClockSetManual(true);
        EngineStartUp();
        EnginePluginManager* pm = EngineGetPluginManager();
        PluginManagerAddRasterizer(pm, D3D9Rasterizer());
        PluginManagerAddRasterizer(pm, EngineRasterizerOpenGL());
        EngineRegisterStandInModules(pm);
        // An early return here or below leaves rc null, which is how the benchmarks learn that
        // loading failed.
        if (EngineCreateContext(&context, nullptr, 0) != ENGINE_OK) return;
        std::string bytes;
        // If the file can't be opened, bytes stays empty and the result of the load calls decides
        // whether to go on.
        if (std::FILE* f = std::fopen(SAMPLES_DIR "/demo-game/main.vmo", "rb")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
            std::fclose(f);
        }
        EngineFile* file = EngineContextCreateFile(context);
        CKERROR r = FileOpenMemory(file, bytes.data(), static_cast<uint32_t>(bytes.size()), ENGINE_LOAD_MEMORY_OPTIONS);
        EngineObjectArray* a = EngineCreateObjectArray();
        // Missing plugins are tolerated and the data is loaded anyway; any other open error skips
        // the load and stays in r for the check below.
        if (r == ENGINE_OK || r == ENGINE_ERR_PLUGINS_MISSING) r = FileLoadData(file, a);
        EngineDeleteObjectArray(a);
        EngineContextDeleteFile(context, file);
        EngineLevel* level = EngineContextGetCurrentLevel(context);
        if (r != ENGINE_OK || !level) return;
        VxRect rect{0, 0, 800, 600};
        rc = RenderManagerCreateRenderContext(EngineContextGetRenderManager(context), nullptr, 0, &rect, false, -1, -1,
                                              -1, 0);
        if (!rc) return;
        LevelAddRenderContext(level, rc, 1);
        EngineObjectArray* cameras = EngineContextGetObjectListByClass(context, CKCID_CAMERA, 1);
        if (cameras && ObjectArrayGetCount(cameras) > 0) cam = static_cast<CKCamera*>(ObjectArrayGetObject(cameras, context, 0));
        EngineDeleteObjectArray(cameras);
        rc->AttachViewpointToCamera(cam);
        LevelLaunchScene(level, nullptr, 0, 1);
        EngineContextReset(context, 0);
        EngineContextPlay(context);
        EngineContextProcess(context);
    }
    ~SampleGame() {
        EngineShutdown();
        plat::ClockSetManual(false);
    }
};

// The player's mono frame: a clear, then Render (which clears again). With `moving`, the camera
// steps between two poses a little apart, so no frame matches the one before (the clears and the
// copy to the window surface find little already in place).
void SampleFrame(benchmark::State& state, bool moving) {
    SampleGame game;
    if (!game.rc || !game.cam) {
        state.SkipWithError("the sample game did not load");
        return;
    }
    VxVector poses[2];
    game.cam->GetPosition(&poses[0]);
    poses[1] = {poses[0].x + 0.05f, poses[0].y + 0.03f, poses[0].z};
    int64_t triangles = 0, frame = 0;
    for (auto _ : state) {
        // The increment comes first, so the frames use poses 1, 0, 1, 0 and so on, starting away
        // from the loaded position.
        if (moving) game.cam->SetPosition(&poses[++frame & 1], nullptr, false);
        // Emptied before each frame, the log holds a single frame's draws when the loop ends; the
        // sum of triangles below relies on this.
        game.rc->DrawLog().clear();
        RenderContextClear(game.rc, 0, 0);
        RenderContextRender(game.rc, 0);
        benchmark::DoNotOptimize(game.rc->WindowSurface().pixels.data());
    }
    for (const auto& e : game.rc->DrawLog()) triangles += e.triangles;
    state.counters["triangles"] = static_cast<double>(triangles);
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
void OursSampleFrame(benchmark::State& state) { SampleFrame(state, false); }
BENCHMARK(OursSampleFrame)->Name("SampleFrame800x600/ours")->Unit(benchmark::kMillisecond);
void OursSampleFrameMoving(benchmark::State& state) { SampleFrame(state, true); }
BENCHMARK(OursSampleFrameMoving)->Name("SampleFrame800x600/ours_camera_moving")->Unit(benchmark::kMillisecond);

// The sample's visible meshes projected through its camera as the renderer does (triangles with a
// corner behind the near plane left out), composited by pixman in their colours without depth.
void PixmanSampleFrame(benchmark::State& state) {
    SampleGame game;
    if (!game.rc || !game.cam) {
        state.SkipWithError("the sample game did not load");
        return;
    }
    VxVector pos, dir, up, right;
    game.cam->GetPosition(&pos);
    game.cam->GetOrientation(&dir, &up, &right);
    // 400 is half the frame's width, as in the box scene's projection, and the 400 and 300 below
    // are the centre of the 800 x 600 picture.
    const float focal = 400.0f / std::tan(game.cam->GetFov() * 0.5f);
    std::vector<std::vector<pixman_triangle_t>> tris;
    std::vector<pixman_image_t*> solids;
    EngineScene* scene = game.context->CurrentScene();
    for (EngineObjectId id : scene->Members()) {
        CKObject* o = game.context->Find(id);
        if (!o || !o->IsVisible() || !EngineIsKindOf(o, CKCID_3DENTITY) || EngineIsKindOf(o, CKCID_CAMERA)) continue;
        auto* e = static_cast<CK3dEntity*>(o);
        EngineMesh* m = e->GetCurrentMesh();
        if (!m || !m->IsVisible()) continue;
        std::vector<pixman_triangle_t> mine;
        for (const auto& f : m->Faces()) {
            pixman_triangle_t t;
            pixman_point_fixed_t* p[3] = {&t.p1, &t.p2, &t.p3};
            const int idx[3] = {f.a, f.b, f.c};
            bool behind = false;
            for (int k = 0; k < 3; ++k) {
                VxVector w;
                e->Transform(&w, &m->Vertices()[static_cast<size_t>(idx[k])].position, nullptr);
                VxVector c = vx::Sub(w, pos);
                float z = vx::Dot(c, dir);
                // One corner nearer than 0.1 drops the whole triangle, since nothing is clipped
                // here; the other corners are still computed but the triangle isn't kept.
                if (z < 0.1f) behind = true;
                p[k]->x = pixman_double_to_fixed(400.0 + vx::Dot(c, right) / z * focal);
                p[k]->y = pixman_double_to_fixed(300.0 - vx::Dot(c, up) / z * focal);
            }
            if (!behind) mine.push_back(t);
        }
        uint32_t c = EngineColorToArgb(m->color);
        pixman_color_t pc{static_cast<uint16_t>((c >> 16 & 0xFF) * 257), static_cast<uint16_t>((c >> 8 & 0xFF) * 257),
                          static_cast<uint16_t>((c & 0xFF) * 257), 0xFFFF};
        // A colour and a triangle list are added together for each mesh, even if the list is
        // empty, so that one index serves both vectors.
        solids.push_back(pixman_image_create_solid_fill(&pc));
        tris.push_back(std::move(mine));
    }
    std::vector<uint32_t> pixels(800 * 600);
    pixman_image_t* dst = pixman_image_create_bits(PIXMAN_a8r8g8b8, 800, 600, pixels.data(), 800 * 4);
    size_t count = 0;
    for (const auto& t : tris) count += t.size();
    for (auto _ : state) {
        std::fill(pixels.begin(), pixels.end(), 0xFF000000u);
        for (size_t i = 0; i < tris.size(); ++i)
            if (!tris[i].empty())
                pixman_composite_triangles(PIXMAN_OP_OVER, solids[i], dst, PIXMAN_a8, 0, 0, 0, 0,
                                           static_cast<int>(tris[i].size()), tris[i].data());
        benchmark::DoNotOptimize(pixels.data());
    }
    for (auto* s : solids) pixman_image_unref(s);
    pixman_image_unref(dst);
    state.counters["triangles"] = static_cast<double>(count);
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(PixmanSampleFrame)->Name("SampleFrame800x600/pixman_composite_triangles")->Unit(benchmark::kMillisecond);

}  // namespace
