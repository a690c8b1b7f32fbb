// The launcher's stereo frame, read from the render context's draw log and frame buffers: both
// layouts step by step, the camera put back exactly, the mono fallback without a device and the
// texture layout's empty frame when an eye texture cannot be made.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "platform/d3d9/d3d9.h"
#include "platform/engine/context.h"
#include "platform/engine/engine_control.h"
#include "platform/engine/engine_objects.h"
#include "player/app/game_launch.h"

namespace {

using Kind = EngineDrawLogEntry::Kind;

struct Pose {
    VxVector position, dir, up, right;
    float fov = 0;
    // Compares the floats exactly, with no tolerance, because the frame is expected to put back
    // the very values it read.
    bool operator==(const Pose& o) const {
        return position == o.position && dir == o.dir && up == o.up && right == o.right && fov == o.fov;
    }
};

Pose PoseOf(CKCamera* camera) {
    Pose p;
    camera->GetPosition(&p.position, nullptr);
    camera->GetOrientation(&p.dir, &p.up, &p.right, nullptr);
    p.fov = camera->GetFov();
    return p;
}

VxVector Along(const VxVector& p, const VxVector& axis, float s) {
    return {p.x + axis.x * s, p.y + axis.y * s, p.z + axis.z * s};
}
float Dot(const VxVector& a, const VxVector& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

void ExpectNear(const VxVector& got, const VxVector& want, const char* what) {
    EXPECT_NEAR(got.x, want.x, 1e-5f) << what;
    EXPECT_NEAR(got.y, want.y, 1e-5f) << what;
    EXPECT_NEAR(got.z, want.z, 1e-5f) << what;
}

VxRect Rect(float l, float t, float r, float b) {
    VxRect v;
    v.left = l;
    v.top = t;
    v.right = r;
    v.bottom = b;
    return v;
}

// Every sprite, clear and ordering bit and one bit the stereo passes keep; the 3D pass is on.
constexpr uint32_t kContextOptions = 0x2F7;
// Written as a number and not built from the mask in the code under test, so a changed mask shows
// up as a failure.
constexpr uint32_t kBase = 0x204;   // the six bits cleared, CLEARVIEWPORT set
constexpr uint32_t k2D = kBase | CK_RENDER_SKIP3D | CK_RENDER_FOREGROUNDSPRITES;

// A launcher whose render context is on the "DirectX 9" driver (or, with `driver` 1, the
// software OpenGL one), viewing a red triangle through a turned, moved camera.
class StereoFrameTest : public ::testing::Test {
protected:
    // Builds the engine, the scene and the launcher in that order; a test can call it again after
    // TearDown. In mode 1 the window is two eyes wide, so sw of 64 gives 128 pixels; in the other
    // modes it is one eye wide.
    void Start(int mode, int sw = 64, int sh = 48, int driver = 0, bool camera = true) {
        bench_ = std::make_unique<EngineTestBench>(std::vector<EngineDeclarationFunction>{});
        // The order decides the driver numbers: the first added is driver 0, the second driver 1.
        PluginManagerAddRasterizer(EngineGetPluginManager(), D3D9Rasterizer());
        PluginManagerAddRasterizer(EngineGetPluginManager(), EngineRasterizerOpenGL());
        rm_ = EngineContextGetRenderManager(bench_->Context());
        const int w = mode == 1 ? 2 * sw : sw;
        VxRect r = Rect(0, 0, static_cast<float>(w), static_cast<float>(sh));
        rc_ = RenderManagerCreateRenderContext(rm_, nullptr, driver, &r, false, -1, -1, -1, 0);
        ASSERT_NE(rc_, nullptr);
        RenderContextSetRenderOptions(rc_, kContextOptions);
        auto* mesh = static_cast<EngineMesh*>(EngineContextCreateObject(bench_->Context(), CKCID_MESH, "tri", 0));
        mesh->Vertices() = {{{-1.5f, -1, 5}}, {{0.5f, -1, 5}}, {{-0.5f, 1, 5}}};
        mesh->Faces() = {{0, 1, 2}};
        mesh->color = {1, 0, 0, 1};
        static_cast<CK3dEntity*>(bench_->CreateObject(CKCID_3DOBJECT, "e"))->SetCurrentMesh(mesh);
        if (camera) {
            camera_ = static_cast<CKCamera*>(bench_->CreateObject(CKCID_CAMERA, "c"));
            // With the camera off the origin and turned, its right axis is not the world's x axis,
            // so an eye moved along the wrong axis is noticed.
            const VxVector at{0.3f, 0.2f, -1.0f}, vertical{0, 1, 0};
            camera_->SetPosition(&at, nullptr, false);
            camera_->Rotate(&vertical, 0.1f, nullptr, false);
            // Not the 60 degrees (about 1.047) the frame sets, so a field of view that is not
            // restored is noticed.
            camera_->SetFov(0.7f);
            rc_->AttachViewpointToCamera(camera_);
        }
        launch_.m_pRenderContext = rc_;
        launch_.m_nStereoMode = mode;
        launch_.m_bStereo = 1;
        launch_.m_nStereoWidth = sw;
        launch_.m_nStereoHeight = sh;
        launch_.m_nWindowWidth = w;
        launch_.m_nWindowHeight = sh;
        launch_.m_fEyeSeparation = 0.25f;
        launch_.m_fFocus = 10.0f;
        launch_.m_fFOV = 60.0f;
        launch_.m_n2DOffset = 8;
        launch_.m_bEyeSwap = false;
        launch_.m_nUseFocus = 1;
        launch_.m_fRotate = 0.2f;
    }
    void TearDown() override {
        // Launcher, render context and engine go in the reverse of the order they were set up in.
        // Tests that loop over modes call this themselves and then set rc_ to null, so that the
        // fixture's own call does not destroy the context twice.
        launch_.Destroy();
        if (rc_ != nullptr) RenderManagerDestroyRenderContext(rm_, rc_);
        bench_.reset();
        EngineRenderSetDirect3D9Factory(nullptr);
        D3D9ControlFailCreateTexture(false);
    }
    // Draws one stereo frame after the frame loop's clear and answers its draw log.
    std::vector<EngineDrawLogEntry> Frame() {
        RenderContextClear(rc_, 0, 0);
        // Drops what the clear above logged, so that index 0 is the first step of the stereo
        // frame.
        rc_->DrawLog().clear();
        launch_.DrawStereoFrame();
        // Returned as a copy, so a log can still be read after another frame has emptied the
        // original.
        return rc_->DrawLog();
    }
    IDirect3DDevice9* Device() { return RenderContextGetRasterizerContext(rc_)->GetDevice(); }

    std::unique_ptr<EngineTestBench> bench_;
    EngineRenderManager* rm_ = nullptr;
    CKRenderContext* rc_ = nullptr;
    CKCamera* camera_ = nullptr;
    CGameLaunch launch_;
};

std::vector<Kind> Kinds(const std::vector<EngineDrawLogEntry>& log) {
    std::vector<Kind> kinds;
    for (const EngineDrawLogEntry& e : log) kinds.push_back(e.kind);
    return kinds;
}

TEST_F(StereoFrameTest, SideBySideDrawsEachEyeIntoItsHalfAndPutsTheCameraBack) {
    Start(1);
    const Pose before = PoseOf(camera_);
    const int live = D3D9ControlLiveObjects();
    const std::vector<EngineDrawLogEntry> log = Frame();
    EXPECT_EQ(D3D9ControlLiveObjects(), live);
    EXPECT_EQ(launch_.m_pRenderTextures[0], nullptr);   // this layout makes no eye textures
    // Each eye gives a 3D pass and then a 2D pass, and one present closes the frame. This is an
    // assertion because the checks below index the log.
    ASSERT_EQ(Kinds(log), (std::vector<Kind>{Kind::DrawScene, Kind::DrawScene, Kind::DrawScene, Kind::DrawScene,
                                             Kind::Present}));
    const VxVector leftEye = Along(before.position, before.right, 0.25f);
    const VxVector rightEye = Along(before.position, before.right, -0.25f);
    struct Pass { VxVector eye; uint32_t options; VxRect view; engine_raster::PixelRect scissor; };
    // Worked out from an eye size of 64 by 48 and an offset of 8: the 2D view starts at 0 - 8 = -8
    // for the left eye and at 64 + 8 = 72 for the right. The scissor is the eye's own half in both
    // passes.
    const Pass passes[] = {
        {leftEye, kBase, Rect(0, 0, 64, 48), {0, 0, 64, 48}},
        {leftEye, k2D, Rect(-8, 0, 56, 48), {0, 0, 64, 48}},
        {rightEye, kBase, Rect(64, 0, 128, 48), {64, 0, 128, 48}},
        {rightEye, k2D, Rect(72, 0, 136, 48), {64, 0, 128, 48}},
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ExpectNear(log[i].position, passes[i].eye, "eye");
        EXPECT_EQ(log[i].dir, before.dir);   // parallel eyes
        EXPECT_FLOAT_EQ(log[i].fov, 60.0f * 0.017453292f);
        EXPECT_EQ(log[i].options, passes[i].options);
        EXPECT_EQ(log[i].viewRect, passes[i].view);
        EXPECT_TRUE(log[i].scissorTest);
        EXPECT_EQ(log[i].scissor, passes[i].scissor);
    }
    EXPECT_EQ(log[4].options, kBase | CK_RENDER_WAITVBL | CK_RENDER_DOBACKTOFRONT);
    EXPECT_EQ(log[4].viewRect, Rect(0, 0, 128, 48));
    EXPECT_EQ(log[4].viewport, (engine_raster::PixelRect{0, 0, 128, 48}));
    // Shows that the scissor is opened to the whole window before the present; left alone it would
    // still be 64 to 128.
    EXPECT_EQ(log[4].scissor, (engine_raster::PixelRect{0, 0, 128, 48}));
    EXPECT_TRUE(PoseOf(camera_) == before);
    EXPECT_EQ(rc_->PresentCount(), 1);
}

TEST_F(StereoFrameTest, TextureLayoutDrawsBothEyeTexturesThenComposesTheBackBuffer) {
    Start(0);
    const Pose before = PoseOf(camera_);
    const std::vector<EngineDrawLogEntry> log = Frame();
    // Four steps for each eye (bind, clear, 3D, 2D), then bind and clear of the back buffer, two
    // quads and the present. The frame calls the device's Present once, which the log shows as
    // DevicePresent followed by Present.
    const std::vector<Kind> expected{Kind::SetRenderTarget, Kind::DeviceClear, Kind::DrawScene, Kind::DrawScene,
                                     Kind::SetRenderTarget, Kind::DeviceClear, Kind::DrawScene, Kind::DrawScene,
                                     Kind::SetRenderTarget, Kind::DeviceClear, Kind::DrawPrimitive,
                                     Kind::DrawPrimitive, Kind::DevicePresent, Kind::Present};
    ASSERT_EQ(Kinds(log), expected);
    const uint32_t left = log[0].target, right = log[4].target;
    // Target 1 stands for the back buffer in the log, as the check of entry 8 shows; the eyes need
    // targets of their own.
    EXPECT_NE(left, 1u);
    EXPECT_NE(right, 1u);
    EXPECT_NE(left, right);
    EXPECT_EQ(log[8].target, 1u);
    for (int i : {2, 3}) EXPECT_EQ(log[i].target, left);
    for (int i : {6, 7}) EXPECT_EQ(log[i].target, right);
    EXPECT_EQ(log[2].options, kBase);
    EXPECT_EQ(log[3].options, k2D);
    EXPECT_EQ(log[2].viewRect, Rect(0, 0, 64, 48));
    EXPECT_EQ(log[3].viewRect, Rect(-8, 0, 56, 48));
    EXPECT_EQ(log[6].viewRect, Rect(0, 0, 64, 48));
    // Starts at 8 and not at 72 as in the side-by-side layout, because the right eye has a texture
    // of its own with its own origin.
    EXPECT_EQ(log[7].viewRect, Rect(8, 0, 72, 48));
    // With the focus on, both eyes are given the camera's direction scaled by the focus, which
    // the engine keeps as the unit direction.
    const VxVector scaled = before.dir;
    ExpectNear(log[2].position, Along(before.position, before.right, 0.25f), "left eye");
    ExpectNear(log[6].position, Along(before.position, before.right, -0.25f), "right eye");
    for (int i : {2, 6}) {
        ExpectNear(log[i].dir, scaled, "direction");
        ExpectNear(log[i].up, before.up, "up");
    }
    EXPECT_EQ(log[10].triangles, 2);
    EXPECT_EQ(log[12].viewport, (engine_raster::PixelRect{0, 0, 64, 48}));
    EXPECT_TRUE(PoseOf(camera_) == before);

    // The eye textures are made once: the next frame draws into the same ones and leaves the
    // device's live objects where they were.
    const int live = D3D9ControlLiveObjects();
    const std::vector<EngineDrawLogEntry> again = Frame();
    ASSERT_EQ(Kinds(again), expected);
    EXPECT_EQ(again[0].target, left);
    EXPECT_EQ(again[4].target, right);
    EXPECT_EQ(D3D9ControlLiveObjects(), live);
    EXPECT_TRUE(PoseOf(camera_) == before);
}

TEST_F(StereoFrameTest, AngleModeTurnsTheLeftEyeAndBringsTheRightEyeBack) {
    Start(0);
    launch_.m_nUseFocus = 0;
    const Pose before = PoseOf(camera_);
    const std::vector<EngineDrawLogEntry> log = Frame();
    // The log is as long as with the focus on: turning the camera is not a logged step, so indices
    // 2 and 6 are still the 3D passes of the two eyes.
    ASSERT_EQ(log.size(), 14u);
    // Left: turned by 0.2 about its own vertical axis, up unchanged.
    EXPECT_NEAR(Dot(log[2].dir, before.dir), std::cos(0.2f), 1e-5f);
    // The absolute value leaves open to which side the eye turns; only the angle is checked: sin
    // 0.2 is about 0.199, cos 0.2 about 0.980.
    EXPECT_NEAR(std::fabs(Dot(log[2].dir, before.right)), std::sin(0.2f), 1e-5f);
    ExpectNear(log[2].up, before.up, "left up");
    // Right: back at the orientation from before the frame.
    ExpectNear(log[6].dir, before.dir, "right dir");
    ExpectNear(log[6].right, before.right, "right right");
    EXPECT_TRUE(PoseOf(camera_) == before);
}

TEST_F(StereoFrameTest, EyeSwapExchangesTheEyesAndMirrorsThe2DOffset) {
    // left3D and left2D are the log indices of the left eye's passes: 0 and 1 side by side, 2 and
    // 3 with textures, where binding and clearing come first.
    struct Case { int mode; int left3D; int left2D; };
    for (const Case c : {Case{1, 0, 1}, Case{0, 2, 3}}) {
        SCOPED_TRACE(c.mode);
        Start(c.mode);
        launch_.m_bEyeSwap = true;
        // With the swap the offset becomes -32, so the left eye's 2D view starts at 0 + 32 and
        // ends at 64 + 32 = 96.
        launch_.m_n2DOffset = 32;
        const Pose before = PoseOf(camera_);
        const std::vector<EngineDrawLogEntry> log = Frame();
        ASSERT_GT(log.size(), static_cast<size_t>(c.left2D));
        ExpectNear(log[c.left3D].position, Along(before.position, before.right, -0.25f), "left eye");
        // The left eye's 2D layer 32 pixels to the right.
        EXPECT_EQ(log[c.left2D].viewRect, Rect(32, 0, 96, 48));
        EXPECT_TRUE(PoseOf(camera_) == before);
        TearDown();
        rc_ = nullptr;
    }
}

TEST_F(StereoFrameTest, AnotherModeDrawsAndPresentsNothing) {
    Start(2);
    const Pose before = PoseOf(camera_);
    EXPECT_TRUE(Frame().empty());
    EXPECT_EQ(rc_->PresentCount(), 0);
    EXPECT_TRUE(PoseOf(camera_) == before);
}

TEST_F(StereoFrameTest, WithoutACameraBothLayoutsDrawFromTheContextsView) {
    for (int mode : {1, 0}) {
        SCOPED_TRACE(mode);
        Start(mode, 64, 48, 0, false);
        const std::vector<EngineDrawLogEntry> log = Frame();
        int scenes = 0;
        for (const EngineDrawLogEntry& e : log) scenes += e.kind == Kind::DrawScene;
        EXPECT_EQ(scenes, 4);
        EXPECT_EQ(rc_->PresentCount(), 1);
        TearDown();
        rc_ = nullptr;
    }
}

TEST_F(StereoFrameTest, WithoutADirect3DDeviceTheMonoFrameIsDrawn) {
    // The last argument picks the OpenGL driver, whose rasterizer context has no Direct3D device.
    // The next line confirms it, as the test would otherwise take the normal stereo path.
    Start(1, 64, 48, 1);
    ASSERT_EQ(RenderContextGetRasterizerContext(rc_)->GetDevice(), nullptr);
    const Pose before = PoseOf(camera_);
    const std::vector<EngineDrawLogEntry> log = Frame();
    ASSERT_EQ(Kinds(log), (std::vector<Kind>{Kind::Clear, Kind::DrawScene, Kind::Present}));
    ExpectNear(log[1].position, before.position, "mono eye");
    EXPECT_FLOAT_EQ(log[1].fov, 60.0f * 0.017453292f);
    EXPECT_TRUE(PoseOf(camera_) == before);
}

TEST_F(StereoFrameTest, AnEyeTextureThatCannotBeMadeDrawsNothingAndLeavesTheCamera) {
    Start(0);
    const Pose before = PoseOf(camera_);
    // Taken before the failing frame; for the counts to match, the early return has to release the
    // back buffer it had fetched.
    const int live = D3D9ControlLiveObjects();
    D3D9ControlFailCreateTexture(true);
    EXPECT_TRUE(Frame().empty());
    EXPECT_EQ(rc_->PresentCount(), 0);
    EXPECT_TRUE(PoseOf(camera_) == before);
    EXPECT_EQ(launch_.m_pRenderTextures[0], nullptr);
    EXPECT_EQ(launch_.m_pRenderTextures[1], nullptr);
    EXPECT_EQ(D3D9ControlLiveObjects(), live);
    // Once the device can make them again the frame is drawn.
    D3D9ControlFailCreateTexture(false);
    // Empty slots are tried again on each frame, so nothing has to be reset in the launcher.
    EXPECT_EQ(Frame().size(), 14u);
    EXPECT_NE(launch_.m_pRenderTextures[0], nullptr);
    EXPECT_EQ(launch_.m_pRenderTextures[2], nullptr);
}

TEST_F(StereoFrameTest, TheTwoHalvesOfASideBySideFrameDiffer) {
    Start(1);
    launch_.m_fEyeSeparation = 0.5f;
    Frame();
    const engine_raster::Surface& shown = rc_->WindowSurface();
    ASSERT_EQ(shown.width, 128);
    int lit = 0, differing = 0;
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) {
            // Counts pixels of the left half that are neither background nor black, to make sure
            // the triangle was really drawn there.
            lit += shown.At(x, y) != rc_->backgroundColor && shown.At(x, y) != 0xFF000000u;
            differing += shown.At(x, y) != shown.At(x + 64, y);
        }
    }
    EXPECT_GT(lit, 0);
    EXPECT_GT(differing, 0);
}

TEST_F(StereoFrameTest, TheScreenQuadCoversItsRectangleAndRestoresTheDeclaration) {
    // An odd width, so that halves of 400 and 401 pixels would show a gap or an overlap at their
    // shared edge.
    Start(0, 801, 48);
    IDirect3DDevice9* dev = Device();
    IDirect3DTexture9* white = nullptr;
    // Made as a render target so that a plain Clear can fill it with white.
    ASSERT_EQ(dev->CreateTexture(4, 4, 1, D3DUSAGE_RENDERTARGET, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &white, nullptr), S_OK);
    IDirect3DSurface9 *level = nullptr, *back = nullptr;
    white->GetSurfaceLevel(0, &level);
    dev->GetRenderTarget(0, &back);
    dev->SetRenderTarget(0, level);
    dev->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFFFFFFFFu, 1.0f, 0);
    dev->SetRenderTarget(0, back);
    IDirect3DVertexDeclaration9* declaration = nullptr;
    dev->GetVertexDeclaration(&declaration);
    struct Case { RECT target; };
    for (const Case c : {Case{{0, 0, 400, 48}}, Case{{400, 0, 801, 48}}, Case{{10, 5, 30, 20}}}) {
        SCOPED_TRACE(c.target.left);
        dev->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0);
        dev->SetTexture(0, white);
        EXPECT_EQ(launch_.DrawScreenQuad(dev, &c.target, 0xFFFFFFFFu), 0);
        const engine_raster::Surface& px = *RenderContextGetRasterizerContext(rc_)->BackBuffer();
        int wrong = 0;
        for (int y = 0; y < 48; ++y) {
            for (int x = 0; x < 801; ++x) {
                const bool inside = x >= c.target.left && x < c.target.right && y >= c.target.top && y < c.target.bottom;
                // A pixel is wrong if it is white outside the rectangle or not white inside. The
                // left and top edges belong to the rectangle, the right and bottom ones do not, so
                // 10, 5, 30, 20 must give exactly 20 by 15 white pixels.
                wrong += (px.At(x, y) == 0xFFFFFFFFu) != inside;
            }
        }
        EXPECT_EQ(wrong, 0);
        IDirect3DVertexDeclaration9* now = nullptr;
        dev->GetVertexDeclaration(&now);
        EXPECT_EQ(now, declaration);
        now->Release();
        struct State { D3DRENDERSTATETYPE state; DWORD value; };
        for (const State s : {State{D3DRS_ALPHABLENDENABLE, FALSE}, State{D3DRS_SRCBLEND, D3DBLEND_SRCALPHA},
                              State{D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA}, State{D3DRS_ALPHATESTENABLE, FALSE},
                              State{D3DRS_ALPHAREF, 1}, State{D3DRS_ALPHAFUNC, D3DCMP_GREATEREQUAL}}) {
            // None of the expected values is 99, so a read that stores nothing fails.
            DWORD value = 99;
            dev->GetRenderState(s.state, &value);
            EXPECT_EQ(value, s.value) << s.state;
        }
        for (const D3DTEXTURESTAGESTATETYPE t : {D3DTSS_COLOROP, D3DTSS_ALPHAOP}) {
            DWORD value = 99;
            dev->GetTextureStageState(0, t, &value);
            EXPECT_EQ(value, static_cast<DWORD>(D3DTOP_MODULATE));
        }
    }
    // Unbound first, so that stage 0 no longer refers to the texture when it is released.
    dev->SetTexture(0, nullptr);
    declaration->Release();
    level->Release();
    back->Release();
    white->Release();
}

}  // namespace
