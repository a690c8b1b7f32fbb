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
// Sprite text alignment bits (none: left, top).
constexpr int32_t kTextAlignLeft = 1, kTextAlignRight = 2, kTextAlignTop = 4, kTextAlignBottom = 8,
                  kTextAlignVCenter = 16, kTextAlignHCenter = 32;
// Draws the sprite text's text into `rect` (pixels of the target), clipped to `clip`.
void DrawSpriteText(engine_raster::Surface& target, const engine_raster::PixelRect& clip, const VxRect& rect,
                    const EngineSpriteText* text);
}  // namespace engine_render
