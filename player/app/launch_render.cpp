#include "player/app/launch_render.h"

#include "platform/win32/errors.h"

namespace launch_render {

bool Available() { return false; }

int GetDriverCount(EngineRenderManager*) { return 0; }

const EngineDriverDescription* GetDriverDescription(EngineRenderManager*, int) { return nullptr; }

CKRenderContext* CreateRenderContext(EngineRenderManager*, void*, int, int, int) { return nullptr; }

CKERROR DestroyRenderContext(EngineRenderManager*, CKRenderContext*) { return E_NOTIMPL; }

CKERROR Resize(CKRenderContext*, int, int) { return E_NOTIMPL; }

CKERROR Clear(CKRenderContext*) { return E_NOTIMPL; }

CKERROR Present(CKRenderContext*) { return E_NOTIMPL; }

CKERROR Render(CKRenderContext*) { return E_NOTIMPL; }

bool IsFullScreen(CKRenderContext*) { return false; }

CKERROR AddToLevel(EngineLevel*, CKRenderContext*) { return E_NOTIMPL; }

void AttachCamera(CKRenderContext*, CKCamera*) {}

CKCamera* GetAttachedCamera(CKRenderContext*) { return nullptr; }

Picked Pick(CKRenderContext*, int, int) { return {}; }

}  // namespace launch_render
