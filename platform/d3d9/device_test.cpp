/*
 * Drives the Direct3D 9 device through a real engine render context and checks pixels, return
 * codes, reference counts and the draw log. Each test builds a DeviceBench, which registers the
 * rasterizers, creates a render context and borrows its device. Most tests then render or clear
 * into a texture, switch back to the back buffer and draw the texture there as a screen quad.
 * Expected pixels are computed in the test or come from a second way of drawing the same picture.
 * The fixture undoes the process-wide settings, so tests don't affect one another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/d3d9/d3d9.h"
#include "platform/engine/context.h"

namespace {

struct DeviceBench {
    // Declared first, so it is destroyed last, after the destructor body has given the render
    // context back to its manager.
    EngineTestBench bench{{}};
    EngineRenderManager* rm;
    CKRenderContext* rc;
    // Borrowed: GetDevice adds no reference, so tests never release it, and it must not be used
    // after the bench is gone unless something else holds the device.
    IDirect3DDevice9* dev;
    DeviceBench(int w = 64, int h = 48) {
        // Registered before OpenGL so that it becomes driver 0, the one asked for when the render
        // context is created below.
        PluginManagerAddRasterizer(EngineGetPluginManager(), D3D9Rasterizer());
        PluginManagerAddRasterizer(EngineGetPluginManager(), EngineRasterizerOpenGL());
        rm = EngineContextGetRenderManager(bench.Context());
        VxRect r{0, 0, static_cast<float>(w), static_cast<float>(h)};
        rc = RenderManagerCreateRenderContext(rm, nullptr, 0, &r, false, -1, -1, -1, 0);
        dev = rc ? RenderContextGetRasterizerContext(rc)->GetDevice() : nullptr;
    }
    // The render context goes first, while its manager still exists. The factory and the texture
    // failure switch are process-wide, so they are put back even if a test stopped early at a
    // failed assertion.
    ~DeviceBench() {
        if (rc) RenderManagerDestroyRenderContext(rm, rc);
        EngineRenderSetDirect3D9Factory(nullptr);
        D3D9ControlFailCreateTexture(false);
    }
    // The caller owns the returned reference. If creation fails the expectation is recorded and
    // null comes back.
    IDirect3DTexture9* Texture(UINT w, UINT h) {
        IDirect3DTexture9* t = nullptr;
        EXPECT_EQ(dev->CreateTexture(w, h, 1, D3DUSAGE_RENDERTARGET, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &t, nullptr), S_OK);
        return t;
    }
};

struct QuadVertex {
    float x, y, z, rhw;
    uint32_t argb;
    float u, v;
};
// The device reads colour at offset 16 and texture coordinates at 20 and 24, and refuses a stride
// below 28. Padding or a changed field would break the layout silently without this check.
static_assert(sizeof(QuadVertex) == 28);

// Reads the count through the value Release returns, leaving it unchanged. The tests compare such
// counts only with one another, not with fixed numbers.
ULONG Refs(IUnknown* u) {
    u->AddRef();
    return u->Release();
}

}  // namespace

TEST(D3D9Device, TheDirectX9DriverHandsOutItsDevice) {
    DeviceBench b;
    ASSERT_NE(b.rc, nullptr);
    EXPECT_STREQ(RenderManagerGetDriverDescription(b.rm, 0)->name, "DirectX 9");
    ASSERT_NE(b.dev, nullptr);
    IDirect3DDevice9* same = nullptr;
    // QueryInterface adds a reference even though it returns the same pointer, hence the Release
    // below.
    EXPECT_EQ(b.dev->QueryInterface(IID_IDirect3DDevice9, reinterpret_cast<void**>(&same)), S_OK);
    EXPECT_EQ(same, b.dev);
    same->Release();
}

TEST(D3D9Device, TheQuadSqueezeSamplesTheTexelOfThePixelCentre) {
    // The even width halves exactly, 800 to 400. The odd one, 801 to 400, gives a step of 2.0025
    // texels per pixel, where a rounding slip in the sampling would show.
    for (UINT sw : {800u, 801u}) {
        const UINT sh = 4, ow = sw / 2;
        DeviceBench b(static_cast<int>(ow), static_cast<int>(sh));
        IDirect3DTexture9* tex = b.Texture(sw, sh);
        IDirect3DSurface9* level = nullptr;
        ASSERT_EQ(tex->GetSurfaceLevel(0, &level), S_OK);
        // Texel x of row y holds (x, y) in its colour.
        IDirect3DSurface9* back = nullptr;
        ASSERT_EQ(b.dev->GetRenderTarget(0, &back), S_OK);
        // Binding the texture also sets the viewport to its full size, so each one-pixel clear
        // below falls inside it although the texture is wider than the back buffer.
        ASSERT_EQ(b.dev->SetRenderTarget(0, level), S_OK);
        for (UINT y = 0; y < sh; ++y)
            for (UINT x = 0; x < sw; ++x) {
                // A rectangle one pixel wide and high turns Clear into a single texel write.
                // Column 799 is stored as red 3 and green 31, since 3 * 256 + 31 = 799, and the
                // row goes into blue.
                D3DRECT r{static_cast<LONG>(x), static_cast<LONG>(y), static_cast<LONG>(x + 1), static_cast<LONG>(y + 1)};
                b.dev->Clear(1, &r, D3DCLEAR_TARGET, 0xFF000000u | (x >> 8) << 16 | (x & 0xFF) << 8 | y, 1.0f, 0);
            }
        ASSERT_EQ(b.dev->SetRenderTarget(0, back), S_OK);
        // 0x144 is the transformed position, diffuse colour and one texture coordinate set, the
        // one code SetFVF accepts.
        ASSERT_EQ(b.dev->SetFVF(0x144), S_OK);
        ASSERT_EQ(b.dev->SetTexture(0, tex), S_OK);
        // Half a texel in each direction, added to every texture coordinate, so the samples are
        // shifted as well as squeezed.
        const float du = 0.5f / static_cast<float>(sw), dv = 0.5f / static_cast<float>(sh);
        // Pixel centres lie at integer coordinates for these vertices, so pixels 0 to ow - 1 are
        // covered exactly by edges at -0.5 and ow - 0.5.
        const float l = -0.5f, t = -0.5f, r = static_cast<float>(ow) - 0.5f, btm = static_cast<float>(sh) - 0.5f;
        QuadVertex q[4] = {{l, t, 0, 1, 0xFFFFFFFFu, du, dv}, {r, t, 0, 1, 0xFFFFFFFFu, 1 + du, dv},
                           {r, btm, 0, 1, 0xFFFFFFFFu, 1 + du, 1 + dv}, {l, btm, 0, 1, 0xFFFFFFFFu, du, 1 + dv}};
        ASSERT_EQ(b.dev->DrawPrimitiveUP(D3DPT_TRIANGLEFAN, 2, q, sizeof(QuadVertex)), S_OK);
        const engine_raster::Surface& bb = *RenderContextGetRasterizerContext(b.rc)->BackBuffer();
        for (UINT y = 0; y < sh; ++y)
            for (UINT x = 0; x < ow; ++x) {
                // The reference: the texel under the pixel centre, u = (x + 0.5) / ow + du.
                double u = (x + 0.5) / ow + du, v = (y + 0.5) / sh + dv;
                // At width 800, u * sw is 2x + 1.5, so pixel 0 takes texel 1 and pixel 399 takes
                // texel 799. Down the picture v * sh is y + 1, so row 3 reaches 4 and the
                // remainder wraps it to row 0.
                UINT tx = static_cast<UINT>(std::floor(u * sw)) % sw, ty = static_cast<UINT>(std::floor(v * sh)) % sh;
                ASSERT_EQ(bb.At(static_cast<int>(x), static_cast<int>(y)), 0xFF000000u | (tx >> 8) << 16 | (tx & 0xFF) << 8 | ty)
                    << sw << ": " << x << "," << y;
            }
        // Modulated by the diffuse colour.
        for (auto& v : q) v.argb = 0xFF808080u;
        ASSERT_EQ(b.dev->DrawPrimitiveUP(D3DPT_TRIANGLEFAN, 2, q, sizeof(QuadVertex)), S_OK);
        // Pixel 0 shows texel 1, whose green is 1. Modulated by 128 with rounding it is (128 +
        // 127) / 255 = 1, so the expected green is still 1; cutting off the fraction would give 0.
        EXPECT_EQ(bb.At(0, 0) & 0xFF00u, static_cast<uint32_t>(((1 * 128 + 127) / 255) << 8) & 0xFF00u);
        b.dev->SetTexture(0, nullptr);
        level->Release();
        back->Release();
        tex->Release();
    }
}

TEST(D3D9Device, InvalidCallsFailAndWriteNothing) {
    DeviceBench b;
    IDirect3DTexture9* tex = b.Texture(8, 8);
    // A full copy, compared at the end, so a stray write by any call in between is caught.
    const engine_raster::Surface before = *RenderContextGetRasterizerContext(b.rc)->BackBuffer();
    // A non-null start value shows whether a failing call really cleared its output; with null to
    // begin with, the later checks would prove nothing.
    IDirect3DTexture9* t = reinterpret_cast<IDirect3DTexture9*>(1);
    IDirect3DSurface9* s = reinterpret_cast<IDirect3DSurface9*>(1);
    IDirect3DVertexDeclaration9* d = reinterpret_cast<IDirect3DVertexDeclaration9*>(1);
    QuadVertex q[3] = {};
    D3DRECT r{0, 0, 4, 4};
    EXPECT_EQ(b.dev->GetRenderTarget(0, nullptr), D3DERR_INVALIDCALL);
    // Only target 0 exists. The output is set to null before the index is checked, which the next
    // line confirms.
    EXPECT_EQ(b.dev->GetRenderTarget(1, &s), D3DERR_INVALIDCALL);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(b.dev->SetRenderTarget(0, nullptr), D3DERR_INVALIDCALL);
    // Zero and oversized sides, each in both positions where it matters. 0x80000000 would turn
    // negative as a signed size, so it shows that the limit is tested on the unsigned value.
    for (auto wh : {std::pair{0u, 8u}, std::pair{8u, 0u}, std::pair{4097u, 8u}, std::pair{8u, 0x80000000u}}) {
        EXPECT_EQ(b.dev->CreateTexture(wh.first, wh.second, 1, 0, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &t, nullptr),
                  D3DERR_INVALIDCALL);
        EXPECT_EQ(t, nullptr);
        t = reinterpret_cast<IDirect3DTexture9*>(1);
    }
    EXPECT_EQ(b.dev->CreateTexture(8, 8, 2, 0, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &t, nullptr), D3DERR_INVALIDCALL);
    EXPECT_EQ(b.dev->CreateTexture(8, 8, 1, 0, D3DFMT_UNKNOWN, D3DPOOL_DEFAULT, &t, nullptr), D3DERR_INVALIDCALL);
    // The request below is valid, so only the switch can make it fail, and with a different code
    // from the bad arguments above.
    D3D9ControlFailCreateTexture(true);
    EXPECT_EQ(b.dev->CreateTexture(8, 8, 1, D3DUSAGE_RENDERTARGET, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &t, nullptr),
              D3DERR_OUTOFVIDEOMEMORY);
    EXPECT_EQ(t, nullptr);
    D3D9ControlFailCreateTexture(false);
    // A count without rectangles, then rectangles without a count, then a flag that names none of
    // the three buffers.
    EXPECT_EQ(b.dev->Clear(1, nullptr, D3DCLEAR_TARGET, 0xFFFFFFFFu, 1, 0), D3DERR_INVALIDCALL);
    EXPECT_EQ(b.dev->Clear(0, &r, D3DCLEAR_TARGET, 0xFFFFFFFFu, 1, 0), D3DERR_INVALIDCALL);
    EXPECT_EQ(b.dev->Clear(0, nullptr, 0x80, 0xFFFFFFFFu, 1, 0), D3DERR_INVALIDCALL);
    EXPECT_EQ(b.dev->SetRenderState(static_cast<D3DRENDERSTATETYPE>(5000), 1), D3DERR_INVALIDCALL);
    RECT bad{10, 10, 5, 5};
    EXPECT_EQ(b.dev->SetScissorRect(&bad), D3DERR_INVALIDCALL);
    EXPECT_EQ(b.dev->SetScissorRect(nullptr), D3DERR_INVALIDCALL);
    EXPECT_EQ(b.dev->SetTexture(9, tex), D3DERR_INVALIDCALL);
    EXPECT_EQ(b.dev->GetVertexDeclaration(nullptr), D3DERR_INVALIDCALL);
    EXPECT_EQ(b.dev->SetVertexDeclaration(nullptr), D3DERR_INVALIDCALL);
    // 0x142 differs from 0x144 only in the position type: untransformed vertices, which this
    // device does not draw.
    EXPECT_EQ(b.dev->SetFVF(0x142), D3DERR_INVALIDCALL);
    // A declaration is bound, the engine's own, but its FVF is 0, so the draw is refused.
    EXPECT_EQ(b.dev->DrawPrimitiveUP(D3DPT_TRIANGLEFAN, 1, q, 28), D3DERR_INVALIDCALL);   // no FVF yet
    // From here on the format is valid, so each refusal below comes from its own bad argument:
    // null data, a stride one byte short, no primitives, and a type that is neither fan nor list.
    ASSERT_EQ(b.dev->SetFVF(0x144), S_OK);
    EXPECT_EQ(b.dev->DrawPrimitiveUP(D3DPT_TRIANGLEFAN, 1, nullptr, 28), D3DERR_INVALIDCALL);
    EXPECT_EQ(b.dev->DrawPrimitiveUP(D3DPT_TRIANGLEFAN, 1, q, 27), D3DERR_INVALIDCALL);
    EXPECT_EQ(b.dev->DrawPrimitiveUP(D3DPT_TRIANGLEFAN, 0, q, 28), D3DERR_INVALIDCALL);
    EXPECT_EQ(b.dev->DrawPrimitiveUP(static_cast<D3DPRIMITIVETYPE>(1), 1, q, 28), D3DERR_INVALIDCALL);
    (void)d;
    // A scissor or clear rectangle outside the target writes nothing outside it.
    RECT far{1000, 1000, 2000, 2000};
    // The rectangle is well formed, so it is accepted. It doesn't meet the 64 by 48 target, so the
    // area left to clear is empty.
    EXPECT_EQ(b.dev->SetScissorRect(&far), S_OK);
    EXPECT_EQ(b.dev->SetRenderState(D3DRS_SCISSORTESTENABLE, 1), S_OK);
    EXPECT_EQ(b.dev->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFFFFFFFFu, 1, 0), S_OK);
    D3DRECT huge{-100000, -100000, 100000, 100000};
    // The huge rectangle covers the target, yet it is cut to the same empty area. Both clears
    // succeed and write no pixel.
    EXPECT_EQ(b.dev->Clear(1, &huge, D3DCLEAR_TARGET, 0xFFFFFFFFu, 1, 0), S_OK);
    EXPECT_EQ(RenderContextGetRasterizerContext(b.rc)->BackBuffer()->pixels, before.pixels);
    tex->Release();
}

TEST(D3D9Device, ReferencesAndLiveObjectsBalance) {
    // Compared with at the end instead of zero, so objects left by something else in the process
    // don't matter.
    const int before = D3D9ControlLiveObjects();
    // Kept outside the inner scope so the textures outlive the bench and its render context.
    IDirect3DTexture9* eyes[2] = {};
    {
        DeviceBench b;
        // Taken before any texture exists; what the context and the engine's declaration hold is
        // already included.
        const ULONG bare = Refs(b.dev);
        eyes[0] = b.Texture(32, 24);
        eyes[1] = b.Texture(32, 24);
        const ULONG devRefs = Refs(b.dev);
        EXPECT_EQ(devRefs, bare + 2);   // each texture holds its device
        // Asking for the declaration next only adds a reference and makes no object, so the order
        // of these two steps doesn't change the count.
        const int live = D3D9ControlLiveObjects();
        IDirect3DVertexDeclaration9* engineDecl = nullptr;
        ASSERT_EQ(b.dev->GetVertexDeclaration(&engineDecl), S_OK);
        const ULONG declRefs = Refs(engineDecl);
        for (int frame = 0; frame < 100; ++frame) {
            // The mode-0 sequence: keep the back buffer, render each eye into its texture, compose.
            IDirect3DSurface9* back = nullptr;
            // The back buffer is the target at the start of each frame, so this makes a new
            // surface. With the two texture surfaces and the declaration from SetFVF, a frame
            // creates four objects that must all be gone by its end.
            b.dev->GetRenderTarget(0, &back);
            IDirect3DSurface9* surf[2] = {};
            for (int e = 0; e < 2; ++e) {
                eyes[e]->GetSurfaceLevel(0, &surf[e]);
                b.dev->SetRenderTarget(0, surf[e]);
                b.dev->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL, 0, 1.0f, 0);
                RenderContextDrawScene(b.rc, 0);
            }
            // Drops the device's reference on the second eye's surface. Had it stayed bound, that
            // surface would outlive the releases at the end of the frame.
            b.dev->SetRenderTarget(0, back);
            IDirect3DVertexDeclaration9* saved = nullptr;
            b.dev->GetVertexDeclaration(&saved);
            b.dev->SetFVF(0x144);
            QuadVertex q[4] = {{0, 0, 0, 1, ~0u, 0, 0}, {32, 0, 0, 1, ~0u, 1, 0}, {32, 24, 0, 1, ~0u, 1, 1}, {0, 24, 0, 1, ~0u, 0, 1}};
            for (int e = 0; e < 2; ++e) {
                b.dev->SetTexture(0, eyes[e]);
                b.dev->DrawPrimitiveUP(D3DPT_TRIANGLEFAN, 2, q, sizeof(QuadVertex));
            }
            b.dev->SetTexture(0, nullptr);
            // Puts the engine's declaration back, which releases the one SetFVF made; nothing else
            // holds that one.
            b.dev->SetVertexDeclaration(saved);
            saved->Release();
            b.dev->Present(nullptr, nullptr, nullptr, nullptr);
            surf[0]->Release();
            surf[1]->Release();
            back->Release();
        }
        // After a hundred frames one leaked object per frame would show as 100, and the next two
        // lines catch a lost or extra reference that leaves the object count right.
        EXPECT_EQ(D3D9ControlLiveObjects(), live);
        EXPECT_EQ(Refs(b.dev), devRefs);
        EXPECT_EQ(Refs(engineDecl), declRefs);
        engineDecl->Release();
        // Every device Present must have reached the render context.
        EXPECT_EQ(b.rc->PresentCount(), 100);
    }
    // The render context is gone; the eye textures still hold the device until released.
    EXPECT_GT(D3D9ControlLiveObjects(), before);
    // The engine's declaration went with the context, so these two textures hold the device
    // between them. Releasing the second gives up the last reference and the device goes with it.
    eyes[0]->Release();
    eyes[1]->Release();
    EXPECT_EQ(D3D9ControlLiveObjects(), before);
}

TEST(D3D9Device, ASceneInATextureEqualsTheSceneInTheBackBuffer) {
    DeviceBench b;
    auto* m = static_cast<EngineMesh*>(EngineContextCreateObject(b.bench.Context(), CKCID_MESH, "tri", 0));
    // One red triangle in front of the camera, enough to give the picture edges that a shift of
    // one pixel would alter.
    m->Vertices() = {{{-1, -1, 5}}, {{1, -1, 5}}, {{0, 1, 5}}};
    m->Faces() = {{0, 1, 2}};
    m->color = {1, 0, 0, 1};
    static_cast<CK3dEntity*>(b.bench.CreateObject(CKCID_3DOBJECT, "e"))->SetCurrentMesh(m);
    b.rc->AttachViewpointToCamera(static_cast<CKCamera*>(b.bench.CreateObject(CKCID_CAMERA, "c")));
    RenderContextClear(b.rc, 0, 0);
    // Called once only, so both renderings use the same camera snapshot.
    RenderContextPrepareCameras(b.rc, 0);
    RenderContextDrawScene(b.rc, 0);
    const std::vector<uint32_t> direct = RenderContextGetRasterizerContext(b.rc)->BackBuffer()->pixels;
    // The same size as the back buffer, so the viewport that SetRenderTarget chooses is the same
    // and the scene projects to the same pixels.
    IDirect3DTexture9* tex = b.Texture(64, 48);
    IDirect3DSurface9 *level = nullptr, *back = nullptr;
    tex->GetSurfaceLevel(0, &level);
    b.dev->GetRenderTarget(0, &back);
    b.dev->SetRenderTarget(0, level);
    // The same clear and draw as before, with the texture now the target.
    RenderContextClear(b.rc, 0, 0);
    RenderContextDrawScene(b.rc, 0);
    b.dev->SetRenderTarget(0, back);
    // Copy the texture to the back buffer through a quad and compare.
    b.dev->SetFVF(0x144);
    b.dev->SetTexture(0, tex);
    // Maps texels to pixels one to one: the centre of pixel x has u = (x + 0.5) / 64, which falls
    // in texel x. The white vertex colour leaves the texels unchanged when modulated.
    QuadVertex q[4] = {{-0.5f, -0.5f, 0, 1, ~0u, 0, 0}, {63.5f, -0.5f, 0, 1, ~0u, 1, 0},
                       {63.5f, 47.5f, 0, 1, ~0u, 1, 1}, {-0.5f, 47.5f, 0, 1, ~0u, 0, 1}};
    // Wipes the first rendering, so the comparison can't succeed on pixels left over from it.
    RenderContextClear(b.rc, 0, 0);
    b.dev->DrawPrimitiveUP(D3DPT_TRIANGLEFAN, 2, q, sizeof(QuadVertex));
    EXPECT_EQ(RenderContextGetRasterizerContext(b.rc)->BackBuffer()->pixels, direct);
    // Two empty pictures would be equal as well; this makes sure the triangle was drawn at all.
    EXPECT_NE(std::count(direct.begin(), direct.end(), 0xFF000000u), static_cast<long>(direct.size()));
    b.dev->SetTexture(0, nullptr);
    level->Release();
    back->Release();
    tex->Release();
}

// One eye of the texture layout and the composition, called as the stereo frame calls them, read
// back from the draw log: each entry carries the target, viewport, scissor, view rectangle,
// options and the camera of the last snapshot; the device's clear honours the viewport the render
// context set.
TEST(D3D9Device, TheDrawLogRecordsTheStereoCallSequence) {
    using Kind = EngineDrawLogEntry::Kind;
    DeviceBench b(64, 48);
    auto* camera = static_cast<CKCamera*>(b.bench.CreateObject(CKCID_CAMERA, "c"));
    const VxVector eye{0.25f, 1, -2}, elsewhere{9, 9, 9};
    camera->SetPosition(&eye, nullptr, false);
    camera->SetFov(0.7f);
    b.rc->AttachViewpointToCamera(camera);
    IDirect3DTexture9* tex = b.Texture(32, 48);
    IDirect3DSurface9 *level = nullptr, *back = nullptr;
    ASSERT_EQ(tex->GetSurfaceLevel(0, &level), S_OK);
    ASSERT_EQ(b.dev->GetRenderTarget(0, &back), S_OK);
    // Stays valid when the target changes, as it points to the device's back buffer and not to the
    // current target.
    engine_raster::Surface* backPixels = RenderContextGetRasterizerContext(b.rc)->BackBuffer();
    RenderContextClear(b.rc, CK_RENDER_CLEARBACK, 0);
    // Drops the entry for the clear above, so index 0 is the first SetRenderTarget and the table
    // below can be matched by position.
    b.rc->DrawLog().clear();

    // The eye: into the texture, cleared, the 3D pass from the snapshot, then the 2D pass shifted.
    ASSERT_EQ(b.dev->SetRenderTarget(0, level), S_OK);
    ASSERT_EQ(b.dev->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL, 0xFF102030u, 1, 0), S_OK);
    RenderContextPrepareCameras(b.rc, 0);
    // The camera moves after the snapshot. If a later draw logged position (9, 9, 9), it would be
    // reading the live camera.
    camera->SetPosition(&elsewhere, nullptr, false);   // after the snapshot: not what is drawn
    // The shifted rectangle is the eye's view moved 8 to the left with its width of 32 unchanged:
    // -8 to 24.
    const VxRect eyeView{0, 0, 32, 48}, shifted{-8, 0, 24, 48};
    RenderContextSetViewRect(b.rc, &eyeView);
    RenderContextDrawScene(b.rc, CK_RENDER_CLEARVIEWPORT);
    RenderContextSetViewRect(b.rc, &shifted);
    RenderContextDrawScene(b.rc, CK_RENDER_SKIP3D | CK_RENDER_FOREGROUNDSPRITES);

    // The composition: back to the back buffer, a viewport on its left half, the scissor on,
    // a cleared half and the quad.
    ASSERT_EQ(b.dev->SetRenderTarget(0, back), S_OK);
    const VxRect half{0, 0, 32, 48};
    RenderContextSetViewport(b.rc, &half);
    ASSERT_EQ(b.dev->SetRenderState(D3DRS_SCISSORTESTENABLE, 1), S_OK);
    const RECT scissor{0, 0, 48, 48};
    ASSERT_EQ(b.dev->SetScissorRect(&scissor), S_OK);
    // Viewport 0 to 32 cut with scissor 0 to 48 leaves columns 0 to 31 to be cleared.
    ASSERT_EQ(b.dev->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF00FF00u, 1, 0), S_OK);
    ASSERT_EQ(b.dev->SetFVF(0x144), S_OK);
    ASSERT_EQ(b.dev->SetTexture(0, tex), S_OK);
    QuadVertex q[4] = {{0, 0, 0, 1, ~0u, 0, 0}, {16, 0, 0, 1, ~0u, 1, 0}, {16, 48, 0, 1, ~0u, 1, 1},
                       {0, 48, 0, 1, ~0u, 0, 1}};
    ASSERT_EQ(b.dev->DrawPrimitiveUP(D3DPT_TRIANGLEFAN, 2, q, sizeof(QuadVertex)), S_OK);
    ASSERT_EQ(b.dev->Present(nullptr, nullptr, nullptr, nullptr), S_OK);

    const std::vector<EngineDrawLogEntry>& log = b.rc->DrawLog();
    // One row per expected entry. The view rectangle is the context's own state and carries over,
    // so the shifted one stays in every row after the second scene. The viewport does change with
    // the target: full size on the return to the back buffer, then the left half.
    struct Want {
        Kind kind;
        bool eyeTarget;
        engine_raster::PixelRect viewport;
        bool scissorTest;
        VxRect view;
    } want[] = {
        {Kind::SetRenderTarget, true, {0, 0, 32, 48}, false, {0, 0, 64, 48}},
        {Kind::DeviceClear, true, {0, 0, 32, 48}, false, {0, 0, 64, 48}},
        {Kind::DrawScene, true, {0, 0, 32, 48}, false, eyeView},
        {Kind::DrawScene, true, {0, 0, 32, 48}, false, shifted},
        {Kind::SetRenderTarget, false, {0, 0, 64, 48}, false, shifted},
        {Kind::DeviceClear, false, {0, 0, 32, 48}, true, shifted},
        {Kind::DrawPrimitive, false, {0, 0, 32, 48}, true, shifted},
        {Kind::DevicePresent, false, {0, 0, 32, 48}, true, shifted},
        {Kind::Present, false, {0, 0, 32, 48}, true, shifted},
    };
    // The states, scissor, FVF and texture set on the way add no entries. The single device
    // Present adds two, its own and the render context's.
    ASSERT_EQ(log.size(), std::size(want));
    // Taken from the log because texture ids come from a counter shared by the whole process, so
    // the number depends on which tests ran before.
    const uint32_t eyeId = log[0].target;
    EXPECT_NE(eyeId, 1u);
    for (size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i].kind, want[i].kind);
        EXPECT_EQ(log[i].target, want[i].eyeTarget ? eyeId : 1u);
        EXPECT_EQ(log[i].viewport, want[i].viewport);
        EXPECT_EQ(log[i].scissorTest, want[i].scissorTest);
        // The rectangle matters only while the test is on, so earlier rows leave it unchecked.
        if (want[i].scissorTest) {
            EXPECT_EQ(log[i].scissor, (engine_raster::PixelRect{0, 0, 48, 48}));
        }
        EXPECT_EQ(log[i].viewRect, want[i].view);
    }
    // Entries 2 and 3 are the two scene draws; both must show the camera as it was at the
    // snapshot.
    for (size_t i : {2u, 3u}) {
        EXPECT_EQ(log[i].camera, camera->GetID());
        EXPECT_EQ(log[i].position, eye);
        EXPECT_FLOAT_EQ(log[i].fov, 0.7f);
    }
    EXPECT_EQ(log[2].options, static_cast<uint32_t>(CK_RENDER_CLEARVIEWPORT));
    EXPECT_EQ(log[3].options, static_cast<uint32_t>(CK_RENDER_SKIP3D | CK_RENDER_FOREGROUNDSPRITES));
    EXPECT_EQ(log[6].triangles, 2);
    // The device's clear stayed inside viewport ∩ scissor; the rest kept the context's clear.
    EXPECT_EQ(backPixels->At(10, 10), 0xFF102030u);   // the quad shows the eye texture
    // Column 31 is the last one inside the viewport and lies past the 16 wide quad, so it shows
    // the device's clear alone.
    EXPECT_EQ(backPixels->At(31, 10), 0xFF00FF00u);   // cleared, no quad there
    // Column 40 passes the scissor but not the viewport, so the black here proves that the device
    // honours the viewport set through the render context.
    EXPECT_EQ(backPixels->At(40, 10), 0xFF000000u);   // inside the scissor, outside the viewport
    EXPECT_EQ(backPixels->At(50, 10), 0xFF000000u);   // outside both
    b.dev->SetTexture(0, nullptr);
    level->Release();
    back->Release();
    tex->Release();
}

// A screen quad drawn as a fan (which may take the rectangle fill) gives the pixels of the same
// two triangles drawn as a list (which never does), for corners given in either turn and from
// any corner, for a quad that is not axis-aligned and for one whose u also follows y.
TEST(D3D9Device, AFanQuadDrawsAsItsTwoTrianglesDo) {
    struct Case {
        const char* what;
        QuadVertex q[4];
    };
    const uint32_t w = 0xFFFFFFFFu, g = 0xFF80C040u;
    // The first two are true rectangles, so their fans take the rectangle fill. The third fails on
    // its first side, where x and y both change, and the fourth on its right side, where x stays
    // at 63.5 while u goes from 1 to 1.5; both must fall back to triangles.
    const Case cases[] = {
        {"clockwise from the top left",
         {{-0.5f, -0.5f, 0, 1, w, 0, 0}, {31.5f, -0.5f, 0, 1, w, 1, 0}, {31.5f, 47.5f, 0, 1, w, 1, 1}, {-0.5f, 47.5f, 0, 1, w, 0, 1}}},
        {"anticlockwise from the bottom right, modulated",
         {{60.2f, 40.7f, 0, 1, g, 1.5f, 2}, {60.2f, 3.1f, 0, 1, g, 1.5f, -1}, {5.5f, 3.1f, 0, 1, g, -0.25f, -1},
          {5.5f, 40.7f, 0, 1, g, -0.25f, 2}}},
        {"not axis-aligned",
         {{10, 2, 0, 1, w, 0, 0}, {50, 10, 0, 1, w, 1, 0}, {42, 45, 0, 1, w, 1, 1}, {3, 37, 0, 1, w, 0, 1}}},
        {"u follows y too",
         {{-0.5f, -0.5f, 0, 1, w, 0, 0}, {63.5f, -0.5f, 0, 1, w, 1, 0}, {63.5f, 47.5f, 0, 1, w, 1.5f, 1},
          {-0.5f, 47.5f, 0, 1, w, 0.5f, 1}}},
    };
    for (const Case& k : cases) {
        std::vector<uint32_t> out[2];
        for (int asList = 0; asList < 2; ++asList) {
            // A new bench for each way of drawing, so both start from the same state and an
            // untouched back buffer.
            DeviceBench b(64, 48);
            // 29 by 17 doesn't divide evenly into any of the quads, so the samples fall at uneven
            // places in the texels.
            IDirect3DTexture9* tex = b.Texture(29, 17);
            IDirect3DSurface9* level = nullptr;
            ASSERT_EQ(tex->GetSurfaceLevel(0, &level), S_OK);
            IDirect3DSurface9* back = nullptr;
            ASSERT_EQ(b.dev->GetRenderTarget(0, &back), S_OK);
            ASSERT_EQ(b.dev->SetRenderTarget(0, level), S_OK);
            // While the texture is bound, Target() is its own pixel store, so the texels can be
            // written directly. The reference must be used before the target changes back.
            std::vector<uint32_t>& texels = RenderContextGetRasterizerContext(b.rc)->Target()->pixels;
            // The product is cut to 32 bits and shifted down by 8, leaving 24 bits of colour under
            // full alpha: texel 0 is 0xFF000000, texel 1 is 0xFF9E3779. Neighbours differ widely,
            // so sampling the wrong texel shows up.
            for (size_t i = 0; i < texels.size(); ++i) texels[i] = 0xFF000000u | static_cast<uint32_t>(i * 2654435761u) >> 8;
            ASSERT_EQ(b.dev->SetRenderTarget(0, back), S_OK);
            ASSERT_EQ(b.dev->SetFVF(0x144), S_OK);
            ASSERT_EQ(b.dev->SetTexture(0, tex), S_OK);
            // The draw uses the texture only with this operation and first argument. Without them
            // the fan would skip the rectangle fill and the comparison would say nothing about it.
            ASSERT_EQ(b.dev->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE), S_OK);
            ASSERT_EQ(b.dev->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE), S_OK);
            ASSERT_EQ(b.dev->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE), S_OK);
            if (asList) {
                // The same triangles as the fan's, in the same order and with the same first
                // vertex: 0, 1, 2 and 0, 2, 3. The first vertex matters because it gives the flat
                // colour.
                const QuadVertex list[6] = {k.q[0], k.q[1], k.q[2], k.q[0], k.q[2], k.q[3]};
                ASSERT_EQ(b.dev->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 2, list, sizeof(QuadVertex)), S_OK);
            } else {
                ASSERT_EQ(b.dev->DrawPrimitiveUP(D3DPT_TRIANGLEFAN, 2, k.q, sizeof(QuadVertex)), S_OK);
            }
            out[asList] = RenderContextGetRasterizerContext(b.rc)->BackBuffer()->pixels;
            b.dev->SetTexture(0, nullptr);
            level->Release();
            back->Release();
            tex->Release();
        }
        ASSERT_EQ(out[0].size(), out[1].size()) << k.what;
        size_t differ = 0, drawn = 0;
        for (size_t i = 0; i < out[0].size(); ++i) {
            // Each comparison adds 0 or 1, so the sums count differing pixels and pixels that are
            // no longer black.
            differ += out[0][i] != out[1][i];
            drawn += out[1][i] != 0xFF000000u;
        }
        EXPECT_EQ(differ, 0u) << k.what;
        // Guards against both ways drawing nothing and so agreeing. The first quad alone covers 32
        // * 48 = 1536 pixels, well above the limit even if some texels are black.
        EXPECT_GT(drawn, 500u) << k.what;
    }
}
