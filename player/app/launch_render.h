// Every call the launcher makes into the engine's render half (drivers, render contexts, the
// level's render context, the camera, picks), in one place, each safe with a null render
// manager or render context (it answers ENGINE_ERR_INVALID_ARGUMENT, null or false then).
#pragma once

#include <cstdint>

#include "platform/engine/engine.h"

class CKRenderContext;
class CKCamera;
class EngineRasterizerContext;

namespace launch_render {

int GetDriverCount(EngineRenderManager* rm);
// The description of driver `index`, or null.
const EngineDriverDescription* GetDriverDescription(EngineRenderManager* rm, int index);
// A render context on `window` with driver `driver` at (0, 0, width, height), windowed; null on
// failure.
CKRenderContext* CreateRenderContext(EngineRenderManager* rm, void* window, int driver, int width, int height);
CKERROR DestroyRenderContext(EngineRenderManager* rm, CKRenderContext* rc);
CKERROR Resize(CKRenderContext* rc, int width, int height);
CKERROR Clear(CKRenderContext* rc);
CKERROR Present(CKRenderContext* rc);
CKERROR Render(CKRenderContext* rc);
bool IsFullScreen(CKRenderContext* rc);
// The level draws into `rc` (as its background context).
CKERROR AddToLevel(EngineLevel* level, CKRenderContext* rc);
// `rc` views through `camera`.
void AttachCamera(CKRenderContext* rc, CKCamera* camera);

// The passes of a stereo frame: the rasterizer context (null without `rc`), the current options
// (0 without `rc`), the camera snapshot, the view rectangle, one scene pass with `options`, the
// device viewport and a present with `options`.
EngineRasterizerContext* GetRasterizerContext(CKRenderContext* rc);
uint32_t GetRenderOptions(CKRenderContext* rc);
CKERROR PrepareCameras(CKRenderContext* rc);
void SetViewRect(CKRenderContext* rc, const VxRect* rect);
CKERROR DrawScene(CKRenderContext* rc, uint32_t options);
void SetViewport(CKRenderContext* rc, const VxRect* rect);
CKERROR PresentWith(CKRenderContext* rc, uint32_t options);

// The camera `rc` views through, or null.
CKCamera* GetAttachedCamera(CKRenderContext* rc);
// What a pick at client point (x, y) of `rc` found: the 3D object, and the 2D entity the
// intersection record names (either may be null).
struct Picked {
    CKObject* object = nullptr;
    CKObject* entity2D = nullptr;
};
Picked Pick(CKRenderContext* rc, int x, int y);

}  // namespace launch_render
