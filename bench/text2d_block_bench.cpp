// "UserBB 2D Text CN" and its sprite text. Drawing a text of 1, 32 and 256 glyphs (the last
// clipped by a 1,024-pixel wide surface) beside a plain blit of the same glyph cells (memcpy of
// each cell's rows from a prebuilt glyph image into a 32-bit surface), per glyph; and the block's
// frame with nothing changed beside a frame whose text changes and is drawn (32 glyphs). A text
// moved at every drawing shows the cost of placing it anew.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/engine/engine_control.h"
#include "platform/engine/render_internal.h"
#include "player/cabinet/blocks_2d.h"
#include "player/cabinet/plugin.h"

namespace {

constexpr int32_t kSurfaceW = 1024, kSurfaceH = 64;
// Font size 12: dots of 2 x 2 pixels in cells of 8 x 12.
constexpr int32_t kFontSize = 12, kCellW = 8, kCellH = 12;

std::string TextOf(int glyphs) {
    std::string s;
    for (int i = 0; i < glyphs; ++i) s += static_cast<char>('A' + i % 26);
    return s;
}

struct Drawing {
    std::unique_ptr<EngineTestBench> bench;
    EngineSpriteText* text = nullptr;
    engine_raster::Surface target;
    explicit Drawing(int glyphs) {
        bench = std::make_unique<EngineTestBench>(std::vector<EngineDeclarationFunction>{});
        text = static_cast<EngineSpriteText*>(bench->CreateObject(CKCID_SPRITETEXT, "text"));
        text->CreateSurface(kSurfaceW, kSurfaceH, 32);
        text->SetRect({0, 0, static_cast<float>(kSurfaceW), static_cast<float>(kSurfaceH)});
        text->SetFont("", kFontSize, 400, false, 0);
        text->SetAlign(0);
        text->SetText(TextOf(glyphs).c_str());
        target.Resize(kSurfaceW, kSurfaceH);
    }
};

int Fitting(int glyphs) { return std::min(glyphs, kSurfaceW / kCellW); }

void DrawText(benchmark::State& state) {
    const int glyphs = static_cast<int>(state.range(0));
    Drawing d(glyphs);
    const VxRect rect{0, 0, static_cast<float>(kSurfaceW), static_cast<float>(kSurfaceH)};
    for (auto _ : state) {
        engine_render::DrawSpriteText(d.target, d.target.Bounds(), rect, d.text);
        benchmark::DoNotOptimize(d.target.pixels.data());
    }
    state.SetItemsProcessed(state.iterations() * Fitting(glyphs));
}

// The same text moved by a pixel at every drawing, so where it goes is worked out each time
// instead of kept from the drawing before.
void DrawText_Moving(benchmark::State& state) {
    const int glyphs = static_cast<int>(state.range(0));
    Drawing d(glyphs);
    const VxRect rects[2] = {{0, 0, static_cast<float>(kSurfaceW), static_cast<float>(kSurfaceH)},
                             {1, 0, static_cast<float>(kSurfaceW), static_cast<float>(kSurfaceH)}};
    int i = 0;
    for (auto _ : state) {
        engine_render::DrawSpriteText(d.target, d.target.Bounds(), rects[i++ & 1], d.text);
        benchmark::DoNotOptimize(d.target.pixels.data());
    }
    state.SetItemsProcessed(state.iterations() * Fitting(glyphs));
}

void PlainBlit(benchmark::State& state) {
    const int glyphs = static_cast<int>(state.range(0));
    // One prebuilt image per glyph cell, as wide as the cell.
    std::vector<std::vector<uint32_t>> cells(26, std::vector<uint32_t>(kCellW * kCellH));
    for (size_t g = 0; g < cells.size(); ++g)
        for (size_t i = 0; i < cells[g].size(); ++i) cells[g][i] = (i + g) % 3 ? 0 : 0xFFFFFFFFu;
    engine_raster::Surface target;
    target.Resize(kSurfaceW, kSurfaceH);
    const int n = Fitting(glyphs);
    for (auto _ : state) {
        for (int g = 0; g < n; ++g) {
            const std::vector<uint32_t>& cell = cells[static_cast<size_t>(g % 26)];
            for (int32_t row = 0; row < kCellH; ++row)
                std::memcpy(&target.pixels[static_cast<size_t>(row) * kSurfaceW + static_cast<size_t>(g * kCellW)],
                            &cell[static_cast<size_t>(row * kCellW)], kCellW * sizeof(uint32_t));
        }
        benchmark::DoNotOptimize(target.pixels.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(DrawText)->Arg(1)->Arg(32)->Arg(256);
BENCHMARK(DrawText_Moving)->Arg(1)->Arg(32);
BENCHMARK(PlainBlit)->Arg(1)->Arg(32)->Arg(256);

struct BlockFrame {
    std::unique_ptr<EngineTestBench> bench;
    EngineBehavior* block = nullptr;
    EngineParameter* textPin = nullptr;
    engine_raster::Surface target;
    BlockFrame() {
        bench = std::make_unique<EngineTestBench>(std::vector<EngineDeclarationFunction>{PlatformPluginRegisterBehaviors});
        auto* frame = static_cast<CK2dEntity*>(bench->CreateObject(CKCID_2DENTITY, "frame"));
        frame->SetRect({0, 0, 400, 40});
        for (EngineDeclaration* d : EngineControlDeclarations(bench->Context()))
            if (d->name == "UserBB 2D Text CN") block = bench->CreateBehavior(d->guid, CKCID_2DENTITY, nullptr, frame);
        for (int i = 0; i < BehaviorGetInputParameterCount(block); ++i)
            if (BehaviorGetInputParameter(block, i)->Name() == "Text") textPin = BehaviorGetInputParameter(block, i);
        ParameterSetValue(textPin, TextOf(31).c_str());  // 31 glyphs and the blank
        bench->Activate(block, 0);
        bench->Run(block);
        target.Resize(400, 40);
    }
};

// The block's frame when nothing changed: no font applied, no text set, nothing drawn anew.
void TextBlockFrame_Unchanged(benchmark::State& state) {
    BlockFrame f;
    const int32_t sets = Text2DSprite(f.block)->TextSetCount();
    for (auto _ : state) benchmark::DoNotOptimize(f.bench->Run(f.block));
    if (Text2DSprite(f.block)->TextSetCount() != sets) state.SkipWithError("the unchanged block redrew");
}

// The reference: a frame whose text changes, with its 32 glyphs drawn.
void TextBlockFrame_Redraw32(benchmark::State& state) {
    BlockFrame f;
    const std::string texts[2] = {TextOf(31), "Z" + TextOf(30)};
    const VxRect rect{0, 0, 400, 40};
    int i = 0;
    for (auto _ : state) {
        ParameterSetValue(f.textPin, texts[i++ & 1].c_str());
        benchmark::DoNotOptimize(f.bench->Run(f.block));
        engine_render::DrawSpriteText(f.target, f.target.Bounds(), rect, Text2DSprite(f.block));
    }
}

BENCHMARK(TextBlockFrame_Unchanged);
BENCHMARK(TextBlockFrame_Redraw32);

}  // namespace
