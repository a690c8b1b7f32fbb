// The inside of the render half, shared by its files: the render manager's state and the access
// the manager has to a render context while making it.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <vector>

#include "platform/engine/engine_render.h"

struct EngineRenderManager::State {
    bool driversKnown = false;
    std::vector<EngineRasterizerDriver> drivers;
    std::vector<CKRenderContext*> contexts;   // owned
    std::map<EngineObjectId, CKRenderContext*> levelContexts;
};

struct EngineRenderAccess {
    // Sets up a new render context: its rasterizer context (null factory: draws nothing), back
    // buffer, window surface, view rectangle and options.
    static void Init(CKRenderContext* rc, EngineRenderManager* rm, void* window, int driver, bool fullScreen,
                     EngineRasterizerContextFactory factory, int32_t w, int32_t h);
};

namespace engine_render {
std::unique_ptr<CKRenderContext> NewRenderContext();
// The manager's state with its drivers collected.
EngineRenderManager::State& StateOf(EngineRenderManager* rm);
bool ForceFullScreen();
// Frame dumps (framedump.cpp): the settings read at creation, and the step of each present.
void ReadFrameDumpSettings(CKRenderContext* rc);
void DumpPresent(CKRenderContext* rc);
// Sprite text alignment bits, the values of the "Sprite Text Alignment" enumeration (none: left,
// top; Center is both centres).
constexpr int32_t kTextAlignCenter = 1, kTextAlignLeft = 2, kTextAlignRight = 4, kTextAlignTop = 8,
                  kTextAlignBottom = 16, kTextAlignVCenter = 32, kTextAlignHCenter = 64;
// Draws the sprite text's text into `rect` (pixels of the target), clipped to `clip`.
void DrawSpriteText(engine_raster::Surface& target, const engine_raster::PixelRect& clip, const VxRect& rect,
                    const EngineSpriteText* text);
}  // namespace engine_render
