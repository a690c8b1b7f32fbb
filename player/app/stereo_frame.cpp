// The launcher's stereo frame: each eye drawn from a camera moved along its right axis, either
// side by side into a window of two eye widths or into two eye textures that are then squeezed
// into the two halves of the back buffer. The camera is put back before the frame ends.
#include <cstdint>

#include "platform/d3d9/d3d9.h"
#include "platform/engine/engine_objects.h"
#include "platform/engine/engine_render.h"
#include "player/app/game_launch.h"
#include "player/app/launch_render.h"

namespace {

constexpr float kDegreesToRadians = 0.017453292f;
// The sprite, clear and ordering bits the stereo passes set themselves.
constexpr uint32_t kStereoClearedOptions = CK_RENDER_BACKGROUNDSPRITES | CK_RENDER_FOREGROUNDSPRITES |
                                           CK_RENDER_CLEARZ | CK_RENDER_CLEARBACK | CK_RENDER_CLEARSTENCIL |
                                           CK_RENDER_DOBACKTOFRONT;
// XYZRHW marks positions as already in pixels, so no camera or matrix acts on the quad. The field
// order of QuadVertex must follow this format: 16 bytes of position, 4 of colour, 8 of texture
// coordinates.
constexpr DWORD kQuadFvf = D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1;
constexpr DWORD kClearAll = D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL;

struct QuadVertex {
    float x, y, z, rhw;
    D3DCOLOR colour;
    float u, v;
};
static_assert(sizeof(QuadVertex) == 28, "the quad's vertex stride is 28 bytes");

VxVector Plus(const VxVector& a, const VxVector& b, float scale) {
    return {a.x + b.x * scale, a.y + b.y * scale, a.z + b.z * scale};
}

// The camera as it was before the frame, and where the two eyes see from.
struct EyeRig {
    // Null when no camera is attached; then MoveTo and Restore do nothing and the eyes are drawn
    // from the context's own view.
    CKCamera* camera = nullptr;
    VxVector dir, up, right, position;
    float fov = 0.0f;
    VxVector leftEye, rightEye, focusPoint;

    void MoveTo(const VxVector& eye) const {
        if (camera != nullptr) camera->SetPosition(&eye, nullptr, false);
    }
    void Restore() const {
        if (camera == nullptr) return;
        camera->SetPosition(&position, nullptr, false);
        camera->SetOrientation(&dir, &up, &right, nullptr, false);
        camera->SetFov(fov);
    }
};

struct ViewRect {
    float left, top, right, bottom;
    VxRect Rect() const {
        VxRect r;
        r.left = left;
        r.top = top;
        r.right = right;
        r.bottom = bottom;
        return r;
    }
};

void Release(IUnknown* object) {
    if (object != nullptr) object->Release();
}

}  // namespace

void CGameLaunch::DrawStereoFrame() {
    EngineRasterizerContext* rasterizer = launch_render::GetRasterizerContext(m_pRenderContext);
    IDirect3DDevice9* device = rasterizer != nullptr ? rasterizer->GetDevice() : nullptr;
    // A rasterizer that is not Direct3D has no device, and both layouts need one for their
    // scissor, targets or quads.
    if (device == nullptr) {
        DrawMonoFrame();
        return;
    }
    // A mode other than 0 or 1 draws and presents nothing.
    if (m_nStereoMode == 0) DrawThroughTextures(device, launch_render::GetAttachedCamera(m_pRenderContext));
    else if (m_nStereoMode == 1) DrawSideBySide(device, launch_render::GetAttachedCamera(m_pRenderContext));
}

namespace {

// The eye positions and the camera's state before the frame; sets the live field of view.
EyeRig PrepareEyes(CKCamera* camera, float separation, float focus, float fovDegrees, bool swap) {
    EyeRig rig;
    rig.camera = camera;
    if (camera == nullptr) return rig;
    camera->GetOrientation(&rig.dir, &rig.up, &rig.right, nullptr);
    camera->GetPosition(&rig.position, nullptr);
    // Must be read before SetFov below, or Restore would put back the stereo angle.
    rig.fov = camera->GetFov();
    // The separation is applied in full to each side, so 0.25 puts the eyes 0.5 apart.
    rig.leftEye = Plus(rig.position, rig.right, separation);
    rig.rightEye = Plus(rig.position, rig.right, -separation);
    rig.focusPoint = Plus(rig.position, rig.dir, focus);
    camera->SetFov(fovDegrees * kDegreesToRadians);
    // Swapping exchanges only the viewpoints; the first eye still goes to the left half or the
    // first texture.
    if (swap) {
        const VxVector kept = rig.leftEye;
        rig.leftEye = rig.rightEye;
        rig.rightEye = kept;
    }
    return rig;
}

}  // namespace

void CGameLaunch::DrawSideBySide(IDirect3DDevice9* device, CKCamera* camera) {
    CKRenderContext* rc = m_pRenderContext;
    const EyeRig rig = PrepareEyes(camera, m_fEyeSeparation, m_fFocus, m_fFOV, m_bEyeSwap);
    // The shift of the 2D layer in pixels, opposite in the two eyes. With 8 the left eye's layer
    // moves by -8 and the right eye's by +8; a swap flips the sign, so the shift goes with the
    // viewpoint.
    const float d = static_cast<float>(m_bEyeSwap ? -m_n2DOffset : m_n2DOffset);
    // With the clear bits gone, a scene pass does not erase what the passes before it drew. The
    // mask works on a copy handed to DrawScene, so the context keeps its own options.
    const uint32_t base = (launch_render::GetRenderOptions(rc) & ~kStereoClearedOptions) | CK_RENDER_CLEARVIEWPORT;
    const uint32_t options2D = base | CK_RENDER_SKIP3D | CK_RENDER_FOREGROUNDSPRITES;
    const uint32_t presentOptions = base | CK_RENDER_WAITVBL | CK_RENDER_DOBACKTOFRONT;
    const LONG sw = m_nStereoWidth, sh = m_nStereoHeight, w = m_nWindowWidth, h = m_nWindowHeight;
    const float fsw = static_cast<float>(sw), fsh = static_cast<float>(sh);
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);

    auto drawEye = [&](const VxVector& eye, const RECT& scissor, const ViewRect& view, const ViewRect& view2D) {
        rig.MoveTo(eye);
        launch_render::PrepareCameras(rc);
        device->SetRenderState(D3DRS_SCISSORTESTENABLE, TRUE);
        // The 2D view is shifted and can leave the eye's half: with a width of 64, an offset of 8
        // and swapped eyes the left layer spans 8 to 72. The scissor cuts it at 64, where the
        // right eye begins.
        device->SetScissorRect(&scissor);
        const VxRect r3 = view.Rect(), r2 = view2D.Rect();
        launch_render::SetViewRect(rc, &r3);
        launch_render::DrawScene(rc, base);
        launch_render::SetViewRect(rc, &r2);
        launch_render::DrawScene(rc, options2D);
    };
    drawEye(rig.leftEye, RECT{0, 0, sw, sh}, {0, 0, fsw, fsh}, {-d, 0, fsw - d, fsh});
    drawEye(rig.rightEye, RECT{sw, 0, w, sh}, {fsw, 0, fw, fsh}, {fsw + d, 0, fw + d, fsh});

    // The scissor still covers only the right half here and must be widened to the window before
    // the present.
    device->SetRenderState(D3DRS_SCISSORTESTENABLE, TRUE);
    const RECT whole{0, 0, w, h};
    device->SetScissorRect(&whole);
    const VxRect all = ViewRect{0, 0, fw, fh}.Rect();
    launch_render::SetViewRect(rc, &all);
    launch_render::SetViewport(rc, &all);
    launch_render::PresentWith(rc, presentOptions);
    rig.Restore();
}

bool CGameLaunch::MakeEyeTextures(IDirect3DDevice9* device) {
    for (int eye = 0; eye < 2; ++eye) {
        // Existing textures are kept whatever the stereo size is now, so a change of size needs
        // ReleaseRenderTextures first. An empty slot is tried again on each frame, which lets
        // drawing resume after a failure.
        if (m_pRenderTextures[eye] != nullptr) continue;
        IDirect3DTexture9* texture = nullptr;
        device->CreateTexture(static_cast<UINT>(m_nStereoWidth), static_cast<UINT>(m_nStereoHeight), 1,
                              D3DUSAGE_RENDERTARGET, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &texture, nullptr);
        m_pRenderTextures[eye] = texture;
    }
    return m_pRenderTextures[0] != nullptr && m_pRenderTextures[1] != nullptr;
}

void CGameLaunch::DrawThroughTextures(IDirect3DDevice9* device, CKCamera* camera) {
    CKRenderContext* rc = m_pRenderContext;
    IDirect3DSurface9* backBuffer = nullptr;
    // GetRenderTarget and GetSurfaceLevel each add a reference, so the three surfaces are released
    // both on the early return and at the end.
    device->GetRenderTarget(0, &backBuffer);
    IDirect3DSurface9* eyeSurfaces[2] = {};
    if (MakeEyeTextures(device)) {
        m_pRenderTextures[0]->GetSurfaceLevel(0, &eyeSurfaces[0]);
        m_pRenderTextures[1]->GetSurfaceLevel(0, &eyeSurfaces[1]);
    }
    // Without both eye surfaces and the back buffer to come back to, nothing of this frame is
    // drawn and the camera is not touched.
    if (backBuffer == nullptr || eyeSurfaces[0] == nullptr || eyeSurfaces[1] == nullptr) {
        Release(eyeSurfaces[0]);
        Release(eyeSurfaces[1]);
        Release(backBuffer);
        return;
    }

    EyeRig rig = PrepareEyes(camera, m_fEyeSeparation, m_fFocus, m_fFOV, m_bEyeSwap);
    const float d = static_cast<float>(m_bEyeSwap ? -m_n2DOffset : m_n2DOffset);
    const uint32_t base = (launch_render::GetRenderOptions(rc) & ~kStereoClearedOptions) | CK_RENDER_CLEARVIEWPORT;
    const uint32_t options2D = base | CK_RENDER_SKIP3D | CK_RENDER_FOREGROUNDSPRITES;
    const LONG sw = m_nStereoWidth, sh = m_nStereoHeight;
    const float fsw = static_cast<float>(sw), fsh = static_cast<float>(sh);
    const VxVector vertical{0, 1, 0};

    // Unlike the side-by-side version this does not move the camera, because the code around it
    // may also turn it; the pose must be final before the call. Each eye has a texture to itself,
    // so it can be cleared whole and needs no scissor.
    auto drawEye = [&](IDirect3DSurface9* surface, float offset2D) {
        launch_render::PrepareCameras(rc);
        device->SetRenderTarget(0, surface);
        device->Clear(0, nullptr, kClearAll, 0, 1.0f, 0);
        const VxRect r3 = ViewRect{0, 0, fsw, fsh}.Rect();
        const VxRect r2 = ViewRect{offset2D, 0, fsw + offset2D, fsh}.Rect();
        launch_render::SetViewRect(rc, &r3);
        launch_render::DrawScene(rc, base);
        launch_render::SetViewRect(rc, &r2);
        launch_render::DrawScene(rc, options2D);
    };

    if (camera != nullptr) {
        rig.MoveTo(rig.leftEye);
        if (m_nUseFocus != 0) {
            camera->LookAt(&rig.focusPoint, nullptr, false);
            // Scaling by the focus changes the length and not the direction, and this call follows
            // LookAt, so the eye looks along the camera's original direction. The right eye keeps
            // it, since only its position changes below.
            const VxVector scaledDir = Plus(VxVector{}, rig.dir, m_fFocus);
            camera->SetOrientation(&scaledDir, &rig.up, &rig.right, nullptr, false);
        } else {
            camera->Rotate(&vertical, m_fRotate, camera, false);
        }
    }
    drawEye(eyeSurfaces[0], -d);
    if (camera != nullptr) {
        rig.MoveTo(rig.rightEye);
        // Undoes the left eye's turn: after +0.2 and -0.2 the right eye looks along the original
        // direction from its own place.
        if (m_nUseFocus == 0) camera->Rotate(&vertical, -m_fRotate, camera, false);
    }
    drawEye(eyeSurfaces[1], d);

    // A texture cannot be sampled while it is the render target, so the back buffer is bound again
    // before the quads are drawn.
    device->SetRenderTarget(0, backBuffer);
    device->Clear(0, nullptr, kClearAll, 0, 1.0f, 0);
    // Each picture of full width sw is squeezed into half of it. With an odd width of 801 the
    // halves are 400 and 401 wide; both use the same edge, so no column is left out.
    const LONG half = sw / 2;
    const RECT leftHalf{0, 0, half, sh}, rightHalf{half, 0, sw, sh};
    // DrawScreenQuad draws whatever texture is bound to stage 0, so it has to be set before each
    // call.
    device->SetTexture(0, m_pRenderTextures[0]);
    DrawScreenQuad(device, &leftHalf, 0xFFFFFFFFu);
    device->SetTexture(0, m_pRenderTextures[1]);
    DrawScreenQuad(device, &rightHalf, 0xFFFFFFFFu);
    const VxRect eyeRect = ViewRect{0, 0, fsw, fsh}.Rect();
    launch_render::SetViewRect(rc, &eyeRect);
    launch_render::SetViewport(rc, &eyeRect);
    device->Present(nullptr, nullptr, nullptr, nullptr);
    rig.Restore();

    Release(eyeSurfaces[0]);
    Release(eyeSurfaces[1]);
    Release(backBuffer);
}

int CGameLaunch::DrawScreenQuad(IDirect3DDevice9* device, const RECT* target, DWORD colour) {
    const float l = static_cast<float>(target->left), t = static_cast<float>(target->top);
    const float r = static_cast<float>(target->right), b = static_cast<float>(target->bottom);
    // Moves the texture coordinates by half a pixel measured against the right and bottom edges: r
    // of 64 gives 0.5 / 64 = 0.0078125, r of 32 gives 0.015625. Both edges must be nonzero.
    const float du = 0.5f / r, dv = 0.5f / b;
    const QuadVertex quad[4] = {
        {l, t, 0.5f, 1.0f, colour, du, dv},
        {r, t, 0.5f, 1.0f, colour, 1.0f + du, dv},
        {r, b, 0.5f, 1.0f, colour, 1.0f + du, 1.0f + dv},
        {l, b, 0.5f, 1.0f, colour, du, 1.0f + dv},
    };
    // SetFVF replaces the current declaration, so it is kept and put back after the draw. The
    // render and texture stage states below are not put back; they stay set for whatever is drawn
    // next.
    IDirect3DVertexDeclaration9* kept = nullptr;
    device->GetVertexDeclaration(&kept);
    device->SetFVF(kQuadFvf);
    device->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
    device->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
    device->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
    device->SetRenderState(D3DRS_ALPHATESTENABLE, FALSE);
    device->SetRenderState(D3DRS_ALPHAREF, 1);
    device->SetRenderState(D3DRS_ALPHAFUNC, D3DCMP_GREATEREQUAL);
    device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE);
    device->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
    device->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE);
    device->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_MODULATE);
    device->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
    device->SetTextureStageState(0, D3DTSS_ALPHAARG2, D3DTA_DIFFUSE);
    device->DrawPrimitiveUP(D3DPT_TRIANGLEFAN, 2, quad, sizeof(QuadVertex));
    device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE);
    device->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_MODULATE);
    if (kept != nullptr) {
        device->SetVertexDeclaration(kept);
        kept->Release();
    }
    return 0;
}

void CGameLaunch::ReleaseRenderTextures() {
    // Taken by reference so that the slot itself becomes null, which is what MakeEyeTextures looks
    // at to make the texture anew.
    for (IDirect3DTexture9*& texture : m_pRenderTextures) {
        Release(texture);
        texture = nullptr;
    }
}
