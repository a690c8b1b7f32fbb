/*
 * Passes the launcher's render requests on to the engine, filling in the fixed arguments so that
 * callers give only what varies. Start-up uses it to walk the driver list, then to create and size
 * a render context; after a load, the context is added to the level and given a camera. Mono
 * frames then use Clear and Render, while the finer passes serve stereo drawing. It keeps no
 * state: the caller holds the context and must destroy it, and engine error codes come back
 * unchanged.
 */
#include "player/app/launch_render.h"

#include "platform/engine/engine_objects.h"
#include "platform/engine/engine_render.h"

namespace launch_render {

int GetDriverCount(EngineRenderManager* rm) { return rm != nullptr ? RenderManagerGetDriverCount(rm) : 0; }

const EngineDriverDescription* GetDriverDescription(EngineRenderManager* rm, int index) {
    return rm != nullptr ? RenderManagerGetDriverDescription(rm, index) : nullptr;
}

CKRenderContext* CreateRenderContext(EngineRenderManager* rm, void* window, int driver, int width, int height) {
    if (rm == nullptr) return nullptr;
    // The rectangle holds floats, so the whole-number size is converted: 800 by 600 becomes 800.0
    // and 600.0.
    VxRect rect;
    rect.right = static_cast<float>(width);
    rect.bottom = static_cast<float>(height);
    return RenderManagerCreateRenderContext(rm, window, driver, &rect, false, -1, -1, -1, 0);
}

CKERROR DestroyRenderContext(EngineRenderManager* rm, CKRenderContext* rc) {
    return RenderManagerDestroyRenderContext(rm, rc);
}

CKERROR Resize(CKRenderContext* rc, int width, int height) {
    return rc != nullptr ? RenderContextResize(rc, 0, 0, width, height, 0) : ENGINE_ERR_INVALID_ARGUMENT;
}

CKERROR Clear(CKRenderContext* rc) { return rc != nullptr ? RenderContextClear(rc, 0, 0) : ENGINE_ERR_INVALID_ARGUMENT; }

CKERROR Present(CKRenderContext* rc) { return rc != nullptr ? RenderContextPresent(rc, 0) : ENGINE_ERR_INVALID_ARGUMENT; }

CKERROR Render(CKRenderContext* rc) { return rc != nullptr ? RenderContextRender(rc, 0) : ENGINE_ERR_INVALID_ARGUMENT; }

bool IsFullScreen(CKRenderContext* rc) { return rc != nullptr && rc->IsFullScreen(); }

CKERROR AddToLevel(EngineLevel* level, CKRenderContext* rc) {
    // Needs both handles; if either is null the level is left as it was.
    return level != nullptr && rc != nullptr ? LevelAddRenderContext(level, rc, 1) : ENGINE_ERR_INVALID_ARGUMENT;
}

void AttachCamera(CKRenderContext* rc, CKCamera* camera) {
    if (rc != nullptr) rc->AttachViewpointToCamera(camera);
}

EngineRasterizerContext* GetRasterizerContext(CKRenderContext* rc) {
    return rc != nullptr ? RenderContextGetRasterizerContext(rc) : nullptr;
}

// 0 can mean either no context or no options set, so a caller that has to tell them apart must
// test `rc` itself.
uint32_t GetRenderOptions(CKRenderContext* rc) { return rc != nullptr ? RenderContextGetRenderOptions(rc) : 0; }

CKERROR PrepareCameras(CKRenderContext* rc) {
    return rc != nullptr ? RenderContextPrepareCameras(rc, 0) : ENGINE_ERR_INVALID_ARGUMENT;
}

void SetViewRect(CKRenderContext* rc, const VxRect* rect) {
    if (rc != nullptr) RenderContextSetViewRect(rc, rect);
}

CKERROR DrawScene(CKRenderContext* rc, uint32_t options) {
    return rc != nullptr ? RenderContextDrawScene(rc, options) : ENGINE_ERR_INVALID_ARGUMENT;
}

void SetViewport(CKRenderContext* rc, const VxRect* rect) {
    if (rc != nullptr) RenderContextSetViewport(rc, rect);
}

CKERROR PresentWith(CKRenderContext* rc, uint32_t options) {
    return rc != nullptr ? RenderContextPresent(rc, options) : ENGINE_ERR_INVALID_ARGUMENT;
}

// Null also covers a missing context, which lets DrawMonoFrame skip its field-of-view change with
// one test.
CKCamera* GetAttachedCamera(CKRenderContext* rc) { return rc != nullptr ? rc->GetAttachedCamera() : nullptr; }

Picked Pick(CKRenderContext* rc, int x, int y) {
    Picked picked;
    if (rc == nullptr) return picked;
    // Zeroed first, so that the sprite read below is null when the pick does not fill it in.
    VxIntersectionDesc desc{};
    picked.object = rc->Pick(x, y, &desc, 0);
    picked.entity2D = desc.sprite;
    return picked;
}

}  // namespace launch_render
