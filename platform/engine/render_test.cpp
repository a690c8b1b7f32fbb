#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <random>

#include "platform/engine/context.h"
#include "platform/engine/engine_render.h"
#include "platform/engine/render_internal.h"
#include "platform/engine/vx_math.h"

namespace {

std::unique_ptr<EngineRasterizerContext> PlainContext() { return std::make_unique<EngineRasterizerContext>(); }

// A bench whose plug-in manager lists the two rasterizers as the player adds them.
struct RenderBench {
    EngineTestBench bench{{}};
    EngineRenderManager* rm = nullptr;
    explicit RenderBench(bool direct3d = true) {
        EngineRenderSetDirect3D9Factory(direct3d ? PlainContext : nullptr);
        PluginManagerAddRasterizer(EngineGetPluginManager(), EngineRasterizerDirectX9());
        PluginManagerAddRasterizer(EngineGetPluginManager(), EngineRasterizerOpenGL());
        rm = EngineContextGetRenderManager(bench.Context());
    }
    ~RenderBench() {
        EngineRenderSetDirect3D9Factory(nullptr);
        EngineRenderControlResetHooks();
    }
    CKRenderContext* Make(int w = 64, int h = 48, int driver = 0) {
        VxRect r{0, 0, static_cast<float>(w), static_cast<float>(h)};
        return RenderManagerCreateRenderContext(rm, nullptr, driver, &r, false, -1, -1, -1, 0);
    }
    EngineMesh* Box(VxVector c, float half, VxColor color) {
        auto* m = static_cast<EngineMesh*>(EngineContextCreateObject(bench.Context(), CKCID_MESH, "box", 0));
        for (int i = 0; i < 8; ++i)
            m->Vertices().push_back({{c.x + (i & 1 ? half : -half), c.y + (i & 2 ? half : -half),
                                      c.z + (i & 4 ? half : -half)}});
        const int f[12][3] = {{0, 1, 3}, {0, 3, 2}, {4, 6, 7}, {4, 7, 5}, {0, 4, 5}, {0, 5, 1},
                              {2, 3, 7}, {2, 7, 6}, {0, 2, 6}, {0, 6, 4}, {1, 5, 7}, {1, 7, 3}};
        for (auto& t : f) m->Faces().push_back({t[0], t[1], t[2]});
        m->color = color;
        return m;
    }
    CK3dEntity* Entity(EngineMesh* mesh) {
        auto* e = static_cast<CK3dEntity*>(bench.CreateObject(CKCID_3DOBJECT, "entity"));
        e->SetCurrentMesh(mesh);
        return e;
    }
    CKCamera* Camera() {
        return static_cast<CKCamera*>(bench.CreateObject(CKCID_CAMERA, "camera"));
    }
    CK2dEntity* Frame(VxRect r, VxColor color, int z = 0) {
        auto* e = static_cast<CK2dEntity*>(bench.CreateObject(CKCID_2DENTITY, "frame"));
        e->SetRect(r);
        e->color = color;
        e->SetZOrder(z);
        return e;
    }
};

uint32_t Pixel(CKRenderContext* rc, int x, int y) { return RenderContextGetRasterizerContext(rc)->backBuffer.At(x, y); }

constexpr VxColor kRed{1, 0, 0, 1};
constexpr VxColor kGreen{0, 1, 0, 1};
constexpr VxColor kBlue{0, 0, 1, 1};

bool Reddish(uint32_t p) { return ((p >> 16) & 0xFF) > 0x40 && (p & 0xFFFF) == 0; }
bool Greenish(uint32_t p) { return ((p >> 8) & 0xFF) > 0x40 && (p & 0xFF00FF) == 0; }

}  // namespace

TEST(RenderDrivers, EachRasterizerGivesOneDriverThenTheNullRasterizer) {
    RenderBench b;
    ASSERT_EQ(RenderManagerGetDriverCount(b.rm), 3);
    struct Want {
        const char* name;
        int32_t hardware, software;
        uint32_t caps;
    } want[] = {{"DirectX 9", 1, 0, 0x20}, {"OpenGL 1.5", 1, 0, 0x800}, {"NULL Rasterizer", 0, 0, 0}};
    for (int i = 0; i < 3; ++i) {
        const EngineDriverDescription* d = RenderManagerGetDriverDescription(b.rm, i);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d->name, want[i].name);
        int32_t w16, w40;
        uint32_t w152;
        std::memcpy(&w16, reinterpret_cast<const char*>(d) + 16, 4);
        std::memcpy(&w40, reinterpret_cast<const char*>(d) + 40, 4);
        std::memcpy(&w152, reinterpret_cast<const char*>(d) + 152, 4);
        EXPECT_EQ(w16, want[i].hardware);
        EXPECT_EQ(w40, want[i].software);
        EXPECT_EQ(w152, want[i].caps);
    }
    EXPECT_EQ(RenderManagerGetDriverDescription(b.rm, 3), nullptr);
    EXPECT_EQ(RenderManagerGetDriverDescription(b.rm, -1), nullptr);
}

TEST(RenderDrivers, SwitchesAndHooksChangeWhatTheDriversOffer) {
    {
        EngineRenderControlEnableDriver("DirectX 9", false);
        EngineRenderControlEnableDriver("OpenGL 1.5", false);
        RenderBench b;
        ASSERT_EQ(RenderManagerGetDriverCount(b.rm), 1);
        EXPECT_STREQ(RenderManagerGetDriverDescription(b.rm, 0)->name, "NULL Rasterizer");
        // Its render contexts exist, draw nothing and count presents.
        CKRenderContext* rc = b.Make(64, 48, 0);
        ASSERT_NE(rc, nullptr);
        EXPECT_FALSE(rc->Draws());
        EXPECT_EQ(RenderContextRender(rc, 0), ENGINE_OK);
        EXPECT_EQ(rc->PresentCount(), 1);
    }
    {
        const int32_t words[3] = {0, 1, 0x20};
        EngineRenderControlSetDriverWords("DirectX 9", words);
        RenderBench b;
        EXPECT_EQ(RenderManagerGetDriverDescription(b.rm, 0)->hardware, 0);
        EXPECT_EQ(RenderManagerGetDriverDescription(b.rm, 0)->software, 1);
    }
    {
        // Without the Direct3D 9 device, "DirectX 9" offers no driver rather than one without a device.
        RenderBench b(false);
        ASSERT_EQ(RenderManagerGetDriverCount(b.rm), 2);
        EXPECT_STREQ(RenderManagerGetDriverDescription(b.rm, 0)->name, "OpenGL 1.5");
        CKRenderContext* rc = b.Make(16, 16, 0);
        ASSERT_NE(rc, nullptr);
        EXPECT_EQ(RenderContextGetRasterizerContext(rc)->GetDevice(), nullptr);
    }
    {
        RenderBench b;
        CKRenderContext* rc = b.Make();
        EXPECT_FALSE(rc->IsFullScreen());
        EngineRenderControlForceFullScreen(true);
        EXPECT_TRUE(rc->IsFullScreen());
        EngineRenderControlFailCreateRenderContext(true);
        EXPECT_EQ(b.Make(), nullptr);
    }
}

TEST(RenderContexts, CreationRefusesBadDriversAndSizes) {
    RenderBench b;
    struct Case {
        int driver;
        VxRect rect;
        int bpp;
    } bad[] = {{3, {0, 0, 64, 48}, -1},  {-1, {0, 0, 64, 48}, -1}, {0, {0, 0, 0, 48}, -1},
               {0, {0, 0, 64, -4}, -1},  {0, {0, 0, 5000, 48}, -1}, {0, {0, 0, INFINITY, 48}, -1},
               {0, {0, 0, 64, 48}, 16}};
    for (const auto& c : bad)
        EXPECT_EQ(RenderManagerCreateRenderContext(b.rm, nullptr, c.driver, &c.rect, false, c.bpp, -1, -1, 0), nullptr);
    CKRenderContext* rc = b.Make(64, 48);
    ASSERT_NE(rc, nullptr);
    EXPECT_EQ(RenderContextGetRenderOptions(rc), static_cast<uint32_t>(CK_RENDER_BACKGROUNDSPRITES | CK_RENDER_FOREGROUNDSPRITES |
                                                                   CK_RENDER_CLEARBACK | CK_RENDER_CLEARZ |
                                                                   CK_RENDER_CLEARSTENCIL));
    EXPECT_EQ(RenderContextResize(rc, 0, 0, 128, 48, 0), ENGINE_OK);
    EXPECT_EQ(RenderContextGetRasterizerContext(rc)->backBuffer.width, 128);
    RenderContextPresent(rc, 0);
    EXPECT_EQ(rc->WindowSurface().width, 128);
    EXPECT_EQ(RenderContextResize(rc, 0, 0, 0, 48, 0), ENGINE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(RenderContextGetRasterizerContext(rc)->backBuffer.width, 128);
    EXPECT_EQ(RenderManagerGetRenderContextCount(b.rm), 1);
    EXPECT_EQ(RenderManagerDestroyRenderContext(b.rm, rc), ENGINE_OK);
    EXPECT_EQ(RenderManagerGetRenderContextCount(b.rm), 0);
    EXPECT_EQ(RenderManagerDestroyRenderContext(b.rm, rc), ENGINE_ERR_INVALID_ARGUMENT);
}

TEST(RenderContexts, TheLevelsRenderContextReachesBehaviours) {
    RenderBench b;
    CKRenderContext* rc = b.Make();
    EXPECT_EQ(LevelGetRenderContext(b.bench.Level()), nullptr);
    EXPECT_EQ(LevelAddRenderContext(b.bench.Level(), rc, 1), ENGINE_OK);
    EXPECT_EQ(LevelGetRenderContext(b.bench.Level()), rc);
    EngineBehaviorContext ctx = b.bench.Context()->BehaviorContextFor(nullptr);
    EXPECT_EQ(ctx.renderContext, rc);
    RenderManagerDestroyRenderContext(b.rm, rc);
    EXPECT_EQ(LevelGetRenderContext(b.bench.Level()), nullptr);
}

TEST(RenderScene, TheNearerBoxWinsAndHiddenMeshesAreNotDrawn) {
    RenderBench b;
    CKRenderContext* rc = b.Make();
    CKCamera* cam = b.Camera();
    rc->AttachViewpointToCamera(cam);
    EXPECT_EQ(rc->GetAttachedCamera(), cam);
    EngineMesh* nearMesh = b.Box({0, 0, 5}, 1, kRed);
    EngineMesh* farMesh = b.Box({0, 0, 9}, 2.5f, kGreen);
    b.Entity(farMesh);
    b.Entity(nearMesh);
    RenderContextRender(rc, 0);
    EXPECT_TRUE(Reddish(Pixel(rc, 32, 24))) << std::hex << Pixel(rc, 32, 24);
    EXPECT_TRUE(Greenish(Pixel(rc, 56, 24))) << std::hex << Pixel(rc, 56, 24);
    EXPECT_EQ(Pixel(rc, 1, 1), 0xFF000000u);
    EXPECT_EQ(rc->WindowSurface().pixels, RenderContextGetRasterizerContext(rc)->backBuffer.pixels);
    nearMesh->Show(CKHIDE);
    RenderContextRender(rc, 0);
    EXPECT_TRUE(Greenish(Pixel(rc, 32, 24)));
    farMesh->Show(CKHIDE);
    RenderContextRender(rc, 0);
    EXPECT_EQ(Pixel(rc, 32, 24), 0xFF000000u);
    // The camera gone, the context has none and draws from its default view.
    EngineContextDestroyObject(b.bench.Context(), cam, 0, nullptr);
    EXPECT_EQ(rc->GetAttachedCamera(), nullptr);
}

TEST(RenderScene, AViewBeyondTheTargetWritesOnlyInsideIt) {
    RenderBench b;
    CKRenderContext* rc = b.Make(80, 60);
    rc->AttachViewpointToCamera(b.Camera());
    b.Entity(b.Box({0, 0, 3}, 2, kRed));
    b.Frame({-100, -100, 1000, 1000}, kBlue);
    rc->backgroundColor = 0xFF222222u;
    RenderContextClear(rc, 0, 0);
    // The left and right columns lie outside the view (-32..48 on 80): they keep the clear colour.
    VxRect view{-32, 0, 48, 60};
    RenderContextSetViewRect(rc, &view);
    RenderContextPrepareCameras(rc, 0);
    RenderContextDrawScene(rc, 0);
    for (int y = 0; y < 60; ++y) {
        EXPECT_EQ(Pixel(rc, 48, y), 0xFF222222u);
        EXPECT_EQ(Pixel(rc, 79, y), 0xFF222222u);
        EXPECT_NE(Pixel(rc, 47, y), 0xFF222222u);
    }
    // A view rectangle that is not finite is skipped.
    VxRect nan{NAN, 0, 10, 10};
    RenderContextSetViewRect(rc, &nan);
    VxRect kept;
    RenderContextGetViewRect(rc, &kept);
    EXPECT_EQ(kept, view);
}

TEST(RenderScene, OptionsClearsAndScissorAsNamed) {
    RenderBench b;
    CKRenderContext* rc = b.Make();
    rc->AttachViewpointToCamera(b.Camera());
    b.Entity(b.Box({0, 0, 4}, 1, kRed));
    b.Frame({0, 0, 8, 8}, kGreen);
    // SKIP3D: only the 2D layer.
    RenderContextClear(rc, 0, 0);
    RenderContextPrepareCameras(rc, 0);
    RenderContextDrawScene(rc, CK_RENDER_SKIP3D | CK_RENDER_FOREGROUNDSPRITES);
    EXPECT_EQ(Pixel(rc, 32, 24), 0xFF000000u);
    EXPECT_EQ(Pixel(rc, 2, 2), 0xFF00FF00u);
    // No sprite bits: only the 3D pass.
    RenderContextClear(rc, 0, 0);
    RenderContextDrawScene(rc, CK_RENDER_CLEARBACK);
    EXPECT_TRUE(Reddish(Pixel(rc, 32, 24)));
    EXPECT_EQ(Pixel(rc, 2, 2), 0xFF000000u);
    // CLEARVIEWPORT clears the view rectangle only.
    VxRect view{0, 0, 32, 48};
    RenderContextSetViewRect(rc, &view);
    rc->backgroundColor = 0xFF0000FFu;
    RenderContextClear(rc, CK_RENDER_CLEARBACK | CK_RENDER_CLEARVIEWPORT, 0);
    EXPECT_EQ(Pixel(rc, 10, 24), 0xFF0000FFu);
    EXPECT_TRUE(Reddish(Pixel(rc, 34, 24)));
    // The scissor clips the scene.
    view = {0, 0, 64, 48};
    RenderContextSetViewRect(rc, &view);
    EngineRasterizerContext* r = RenderContextGetRasterizerContext(rc);
    r->scissorTest = true;
    r->scissor = {0, 0, 32, 48};
    RenderContextClear(rc, 0, 0);
    RenderContextDrawScene(rc, 0);
    EXPECT_TRUE(Reddish(Pixel(rc, 31, 24)));
    EXPECT_EQ(Pixel(rc, 33, 24), 0xFF0000FFu);
    ASSERT_FALSE(rc->DrawLog().empty());
    EXPECT_TRUE(rc->DrawLog().back().scissorTest);
    EXPECT_EQ(rc->DrawLog().back().kind, EngineDrawLogEntry::DrawScene);
}

TEST(RenderScene, TheTwoDimensionalLayerFollowsTheViewOriginAndZOrder) {
    RenderBench b;
    CKRenderContext* rc = b.Make();
    CK2dEntity* low = b.Frame({10, 10, 20, 20}, kRed, 5);
    b.Frame({15, 15, 25, 25}, kGreen, 1);   // lower Z: drawn first, under the red one
    RenderContextRender(rc, 0);
    EXPECT_EQ(Pixel(rc, 17, 17), 0xFFFF0000u);
    EXPECT_EQ(Pixel(rc, 22, 22), 0xFF00FF00u);
    low->SetZOrder(0);
    RenderContextRender(rc, 0);
    EXPECT_EQ(Pixel(rc, 17, 17), 0xFF00FF00u);
    // A view shifted by -8 shifts the layer.
    VxRect view{-8, 0, 56, 48};
    RenderContextSetViewRect(rc, &view);
    RenderContextRender(rc, 0);
    EXPECT_EQ(Pixel(rc, 3, 12), 0xFFFF0000u);
    EXPECT_EQ(Pixel(rc, 11, 12), 0xFFFF0000u);
    EXPECT_EQ(Pixel(rc, 12, 12), 0xFF000000u);
    // Clip to parent.
    view = {0, 0, 64, 48};
    RenderContextSetViewRect(rc, &view);
    CK2dEntity* child = b.Frame({0, 0, 60, 40}, kBlue, 9);
    child->SetParent(low);
    child->clipToParent = true;
    RenderContextRender(rc, 0);
    EXPECT_EQ(Pixel(rc, 12, 12), 0xFF0000FFu);
    EXPECT_EQ(Pixel(rc, 40, 30), 0xFF000000u);
}

TEST(RenderPick, NearestThreeDimensionalHitAndTopMostPickableFrame) {
    RenderBench b;
    CKRenderContext* rc = b.Make();
    rc->AttachViewpointToCamera(b.Camera());
    CK3dEntity* nearBox = b.Entity(b.Box({0, 0, 5}, 1, kRed));
    CK3dEntity* farBox = b.Entity(b.Box({0, 0, 9}, 1.5f, kGreen));
    CK2dEntity* under = b.Frame({0, 0, 40, 40}, kBlue, 1);
    CK2dEntity* over = b.Frame({20, 10, 50, 40}, kGreen, 2);
    struct Case {
        int x, y;
        bool hideNear, overPickable;
        CKRenderObject* want3d;
        CK2dEntity* want2d;
    } cases[] = {
        {32, 24, false, true, nearBox, over},
        {32, 24, true, true, farBox, over},
        {32, 24, false, false, nearBox, under},
        {5, 5, false, true, nullptr, under},
        {60, 45, false, true, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        nearBox->Show(c.hideNear ? CKHIDE : CKSHOW);
        over->pickable = c.overPickable;
        VxIntersectionDesc d;
        EXPECT_EQ(rc->Pick(c.x, c.y, &d, 0), c.want3d) << c.x << "," << c.y;
        EXPECT_EQ(d.sprite, c.want2d);
        if (c.want3d) {
            EXPECT_EQ(d.object, c.want3d);
            EXPECT_GT(d.distance, 0);
        }
    }
}

// Pick tests a mesh only when the ray meets its box; over a crowd of turned, nested, touching and
// hidden boxes it answers what testing every visible entity triangle by triangle answers.
TEST(RenderPick, AnswersWhatTestingEveryEntityAnswers) {
    RenderBench b;
    CKRenderContext* rc = b.Make(48, 36);
    CKCamera* cam = b.Camera();
    const VxVector eye{0.3f, 0.2f, -2}, vertical{0, 1, 0};
    cam->SetPosition(&eye, nullptr, false);
    cam->Rotate(&vertical, 0.05f, nullptr, false);
    rc->AttachViewpointToCamera(cam);
    std::mt19937 random(11);
    std::uniform_real_distribution<float> spread(-3, 3), depth(2, 14), size(0.2f, 1.2f), angle(-3, 3);
    std::vector<CK3dEntity*> entities;
    for (int i = 0; i < 120; ++i) {
        CK3dEntity* e = b.Entity(b.Box({0, 0, 0}, size(random), kRed));
        // Some boxes share a face with the previous one, some hang from it.
        VxVector at{spread(random), spread(random), depth(random)};
        if (i % 7 == 3) at = {entities.back()->position.x + 1, entities.back()->position.y, entities.back()->position.z};
        e->SetPosition(&at, nullptr, false);
        VxVector axis{spread(random), spread(random), spread(random)};
        e->Rotate(&axis, angle(random), nullptr, false);
        if (i % 11 == 5) e->Show(CKHIDE);
        if (i % 9 == 4) {
            ASSERT_TRUE(e->SetParent(entities.back()));
        }
        entities.push_back(e);
    }
    int hits = 0;
    for (int y = 0; y < 36; y += 2)
        for (int x = 0; x < 48; x += 2) {
            VxIntersectionDesc got;
            CKRenderObject* picked = rc->Pick(x, y, &got, 0);
            // Every visible entity, triangle by triangle, along the same ray.
            VxVector pos, dir, up, right;
            cam->GetPosition(&pos);
            cam->GetOrientation(&dir, &up, &right);
            const float focal = 24.0f / std::tan(cam->GetFov() * 0.5f);
            const float dx = (x + 0.5f - 24.0f) / focal, dy = -(y + 0.5f - 18.0f) / focal;
            VxVector through{pos.x + dir.x + right.x * dx + up.x * dy, pos.y + dir.y + right.y * dx + up.y * dy,
                             pos.z + dir.z + right.z * dx + up.z * dy};
            CK3dEntity* want = nullptr;
            VxIntersectionDesc best;
            best.distance = INFINITY;
            for (CK3dEntity* e : entities) {
                VxIntersectionDesc d;
                if (e->IsVisible() && e->RayIntersection(&pos, &through, &d, nullptr) && d.distance < best.distance) {
                    best = d;
                    want = e;
                }
            }
            ASSERT_EQ(picked, want) << x << "," << y;
            if (want) {
                ++hits;
                EXPECT_EQ(got.faceIndex, best.faceIndex);
                EXPECT_FLOAT_EQ(got.distance, best.distance);
            }
        }
    EXPECT_GT(hits, 50);   // the crowd covers much of the view
}

// What testing every 3D member of the current scene along one ray answers: the nearest hit of a
// visible entity on its visible mesh (3D sprites whole), the earlier member on a tie.
struct PickAnswer {
    CKRenderObject* object = nullptr;
    int face = -1;
    float distance = 0;
    bool operator==(const PickAnswer& o) const { return object == o.object && face == o.face; }
};
void PrintTo(const PickAnswer& a, std::ostream* os) {
    if (a.object) *os << "object " << a.object->GetID() << " face " << a.face;
    else *os << "nothing";
}

PickAnswer EveryMember(EngineContext* context, EngineScene* scene, const VxVector& from, const VxVector& through) {
    PickAnswer a;
    float best = INFINITY;
    for (EngineObjectId id : scene->Members()) {
        CKObject* o = context->Find(id);
        if (!o || !o->IsVisible() || !EngineIsKindOf(o, CKCID_3DENTITY) || EngineIsKindOf(o, CKCID_CAMERA)) continue;
        auto* e = static_cast<CK3dEntity*>(o);
        EngineMesh* m = e->GetCurrentMesh();
        if (o->GetClassID() != CKCID_SPRITE3D && (!m || !m->IsVisible())) continue;
        VxIntersectionDesc d;
        if (e->RayIntersection(&from, &through, &d, nullptr) && d.distance < best) {
            best = d.distance;
            a = {e, d.faceIndex, d.distance};
        }
    }
    return a;
}

// The ray of pixel (x, y) of a view of width w and height h, as Pick casts it.
void PixelRay(CKCamera* cam, int x, int y, int w, int h, VxVector* from, VxVector* through) {
    VxVector dir, up, right;
    cam->GetPosition(from);
    cam->GetOrientation(&dir, &up, &right);
    const float focal = (w * 0.5f) / std::tan(cam->GetFov() * 0.5f);
    const float dx = (x + 0.5f - w * 0.5f) / focal, dy = -(y + 0.5f - h * 0.5f) / focal;
    *through = {from->x + dir.x + right.x * dx + up.x * dy, from->y + dir.y + right.y * dx + up.y * dy,
                from->z + dir.z + right.z * dx + up.z * dy};
}

// Pick keeps boxes between calls; every change made between two Picks, through a setter or by
// writing a public field, must show in the next one. Each edit changes what testing every member
// answers somewhere in the view (so an answer kept from before it would fail), and Pick must then
// answer exactly that at every probed pixel.
TEST(RenderPick, SeesEveryChangeMadeBetweenPicks) {
    constexpr int kW = 48, kH = 36;
    RenderBench b;
    CKRenderContext* rc = b.Make(kW, kH);
    CKCamera* cam = b.Camera();
    rc->AttachViewpointToCamera(cam);
    EngineContext* ctx = b.bench.Context();
    EngineMesh* meshA = b.Box({0, 0, 0}, 0.5f, kRed);
    EngineMesh* meshB = b.Box({0, 0, 0}, 0.5f, kGreen);
    EngineMesh* big = b.Box({0, 0, 0}, 0.9f, kBlue);
    // Three boxes side by side, a child below the middle one and a 3D sprite below the left.
    CK3dEntity* boxA = b.Entity(meshA);
    CK3dEntity* boxB = b.Entity(meshB);
    CK3dEntity* boxC = b.Entity(b.Box({0, 0, 0}, 0.5f, kRed));
    CK3dEntity* boxD = b.Entity(b.Box({0, 0, 0}, 0.6f, kGreen));
    auto* sprite = static_cast<EngineSprite3D*>(b.bench.CreateObject(CKCID_SPRITE3D, "sprite"));
    const VxVector atA{-2.2f, 0.8f, 8}, atB{0, 0.8f, 8}, atC{2.2f, 0.8f, 8}, atD{0, -1.5f, 0}, atS{-2.2f, -1.4f, 8};
    boxA->SetPosition(&atA, nullptr, false);
    boxB->SetPosition(&atB, nullptr, false);
    boxC->SetPosition(&atC, nullptr, false);
    ASSERT_TRUE(boxD->SetParent(boxB));
    boxD->position = atD;   // in B's frame
    sprite->SetPosition(&atS, nullptr, false);
    CK3dEntity* boxE = nullptr;

    auto grid = [&](bool picked) {
        std::vector<PickAnswer> out;
        for (int y = 1; y < kH; y += 3)
            for (int x = 1; x < kW; x += 3) {
                if (picked) {
                    VxIntersectionDesc d;
                    CKRenderObject* o = rc->Pick(x, y, &d, 0);
                    out.push_back({o, o ? d.faceIndex : -1, o ? d.distance : 0});
                } else {
                    VxVector from, through;
                    PixelRay(cam, x, y, kW, kH, &from, &through);
                    out.push_back(EveryMember(ctx, b.bench.Scene(), from, through));
                }
            }
        return out;
    };
    const float s45 = std::sqrt(0.5f);
    struct Edit {
        const char* what;
        std::function<void()> apply;
    } edits[] = {
        {"position field written", [&] { boxA->position.x += 0.6f; }},
        {"axes fields written", [&] {
             boxA->axes[0] = {s45, s45, 0};
             boxA->axes[1] = {-s45, s45, 0};
         }},
        {"parent's position field written", [&] { boxB->position.y += 0.8f; }},
        {"parent changed", [&] { ASSERT_TRUE(boxD->SetParent(boxC)); }},
        {"vertices written", [&] {
             for (auto& v : meshA->Vertices()) v.position = vx::Scale(v.position, 1.6f);
         }},
        {"faces written", [&] { meshB->Faces().erase(meshB->Faces().begin(), meshB->Faces().begin() + 2); }},
        {"mesh swapped", [&] { boxC->SetCurrentMesh(big); }},
        {"entity hidden", [&] { boxA->Show(CKHIDE); }},
        {"mesh hidden", [&] { meshB->Show(CKHIDE); }},
        {"both shown again", [&] {
             boxA->Show(CKSHOW);
             meshB->Show(CKSHOW);
         }},
        {"sprite moved by its field", [&] { sprite->position.x += 0.8f; }},
        {"mesh destroyed", [&] { ASSERT_EQ(EngineContextDestroyObject(ctx, big, 0, nullptr), ENGINE_OK); }},
        {"entity destroyed", [&] { ASSERT_EQ(EngineContextDestroyObject(ctx, boxB, 0, nullptr), ENGINE_OK); }},
        {"entity made", [&] {
             boxE = b.Entity(b.Box({0, 0, 0}, 0.5f, kBlue));
             const VxVector at{0, 0.8f, 6};
             boxE->SetPosition(&at, nullptr, false);
         }},
        {"entity taken out of the scene", [&] { ASSERT_EQ(SceneRemoveObjectFromScene(b.bench.Scene(), boxE), ENGINE_OK); }},
        {"axes stretched", [&] { boxA->axes[1] = vx::Scale(boxA->axes[1], 2.5f); }},
        {"position not finite", [&] { boxD->position.x = NAN; }},
        {"camera moved by its field", [&] { cam->position.z -= 3; }},
    };
    std::vector<PickAnswer> before = grid(false);
    ASSERT_EQ(grid(true), before);
    for (const auto& edit : edits) {
        edit.apply();
        const std::vector<PickAnswer> want = grid(false);
        EXPECT_NE(want, before) << edit.what << ": the edit must show in the view";
        const std::vector<PickAnswer> got = grid(true);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i], want[i]) << edit.what << ", probe " << i;
            if (got[i].object) {
                EXPECT_FLOAT_EQ(got[i].distance, want[i].distance) << edit.what;
            }
        }
        before = want;
    }
}

TEST(RenderTwoDimensional, PositionsAndHomogeneousRectangles) {
    RenderBench b;
    CKRenderContext* rc = b.Make(200, 100);
    LevelAddRenderContext(b.bench.Level(), rc, 1);
    CK2dEntity* parent = b.Frame({10, 10, 30, 20}, kRed);
    CK2dEntity* child = b.Frame({12, 12, 14, 14}, kGreen);
    child->SetParent(parent);
    CK2dEntity* other = b.Frame({50, 60, 51, 61}, kBlue);
    struct Case {
        Vx2DVector pos;
        bool homogeneous, keep;
        CK2dEntity* relativeTo;
        VxRect parentWant, childWant;
    } cases[] = {
        {{100, 0}, false, false, nullptr, {100, 0, 120, 10}, {102, 2, 104, 4}},
        {{0.5f, 0.5f}, true, false, nullptr, {100, 50, 120, 60}, {102, 52, 104, 54}},
        {{1, 1}, false, true, other, {51, 61, 71, 71}, {102, 52, 104, 54}},
    };
    for (const auto& c : cases) {
        parent->SetPosition(c.pos, c.homogeneous, c.keep, c.relativeTo);
        VxRect r;
        parent->GetRect(&r);
        EXPECT_EQ(r, c.parentWant);
        child->GetRect(&r);
        EXPECT_EQ(r, c.childWant);
    }
    // Homogeneous rectangles are fractions of the level's view rectangle.
    VxRect h;
    parent->GetHomogeneousRect(&h);
    EXPECT_EQ(h, (VxRect{51.0f / 200, 61.0f / 100, 71.0f / 200, 71.0f / 100}));
    VxRect view{0, 0, 100, 50};
    RenderContextSetViewRect(rc, &view);
    parent->SetHomogeneousRect({0.1f, 0.2f, 0.5f, 1});
    VxRect r;
    parent->GetRect(&r);
    EXPECT_EQ(r, (VxRect{10, 10, 50, 50}));
    // Drawn through the view rectangle's size in homogeneous mode.
    child->SetHomogeneousCoordinates(true);
    child->SetRect({0.5f, 0.5f, 0.6f, 0.7f});
    RenderContextRender(rc, 0);
    EXPECT_EQ(Pixel(rc, 52, 27), 0xFF00FF00u);
    EXPECT_EQ(Pixel(rc, 62, 27), 0xFF000000u);
}

TEST(RenderTwoDimensional, SpriteTextsShowTheirTextInsideTheirRectangle) {
    RenderBench b;
    CKRenderContext* rc = b.Make(64, 48);
    auto* t = static_cast<EngineSpriteText*>(b.bench.CreateObject(CKCID_SPRITETEXT, "text"));
    t->SetRect({4, 4, 36, 20});
    t->SetFont("Arial", 12, 400, false, 0);   // 12 points: glyphs of 3 x 5 dots of 2 x 2 pixels
    t->SetTextColor(0xFFFFFFFFu);
    t->SetAlign(0);
    struct Case {
        const char* text;
        // Dots (column, row) of the first glyph that must be ink, and one that must not.
        int inkCol, inkRow, blankCol, blankRow;
    } cases[] = {
        {"HI", 0, 0, 1, 0},             // H: "#.#" on top
        {"hi", 0, 0, 1, 0},             // lower case drawn as upper case
        {"\xC4\xE3", 1, 0, 1, 1},       // a double-byte character: one box
        {"\x01", 0, 4, 1, 2},           // a control byte: a box
    };
    for (const auto& c : cases) {
        t->SetText(c.text);
        RenderContextRender(rc, 0);
        EXPECT_EQ(Pixel(rc, 4 + 2 * c.inkCol, 4 + 2 * c.inkRow), 0xFFFFFFFFu) << c.text;
        EXPECT_EQ(Pixel(rc, 4 + 2 * c.blankCol, 4 + 2 * c.blankRow), 0xFF000000u) << c.text;
    }
    // The double-byte character is one glyph: nothing in the second cell.
    t->SetText("\xC4\xE3");
    RenderContextRender(rc, 0);
    for (int x = 12; x < 20; ++x)
        for (int y = 4; y < 14; ++y) EXPECT_EQ(Pixel(rc, x, y), 0xFF000000u);
    // A long text stops at the rectangle's edge; right alignment moves it.
    t->SetText(std::string(100000, 'W').c_str());
    RenderContextRender(rc, 0);
    for (int y = 0; y < 48; ++y)
        for (int x = 36; x < 64; ++x) EXPECT_EQ(Pixel(rc, x, y), 0xFF000000u);
    t->SetText("I");
    t->SetAlign(4);  // "Right"
    RenderContextRender(rc, 0);
    EXPECT_EQ(Pixel(rc, 4, 4), 0xFF000000u);
    EXPECT_EQ(Pixel(rc, 36 - 8 + 2, 4 + 4), 0xFFFFFFFFu);   // the stem of the I, at the right
    // "Left" (the block's default) stays at the left edge; "Center" centres both ways.
    t->SetAlign(2);
    RenderContextRender(rc, 0);
    EXPECT_EQ(Pixel(rc, 36 - 8 + 2, 4 + 4), 0xFF000000u);
    EXPECT_EQ(Pixel(rc, 4 + 2, 4 + 4), 0xFFFFFFFFu);
    t->SetAlign(1);
    RenderContextRender(rc, 0);
    EXPECT_EQ(Pixel(rc, 4 + 2, 4 + 4), 0xFF000000u);
    EXPECT_EQ(Pixel(rc, 36 - 8 + 2, 4 + 4), 0xFF000000u);
}

// A text whose glyphs start on whole pixels takes the quick per-row path; a hair off whole pixels
// covers the same pixel centres but goes through the general per-dot path. Both must give the
// same pixels for every glyph and dot size, over a background that the blank dots must keep.
TEST(RenderTwoDimensional, WholePixelGlyphsMatchTheGeneralPath) {
    RenderBench b;
    auto* t = static_cast<EngineSpriteText*>(b.bench.CreateObject(CKCID_SPRITETEXT, "text"));
    std::string text;
    for (int c = 32; c < 127; ++c) text += static_cast<char>(c);
    text += "\xC4\xE3\x01";
    t->SetText(text.c_str());
    t->SetAlign(0);
    struct Case {
        int32_t fontSize;
        uint32_t colour;
    } cases[] = {{8, 0xFFFFFFFFu},  {12, 0xFF20C040u}, {18, 0xFFFFFFFFu}, {24, 0xFF808080u}, {30, 0xFF0000FFu},
                 {12, 0x80FF0000u}, {24, 0x40FFFFFFu}, {30, 0x80FF0000u}, {8, 0x01000000u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fontSize);
        t->SetFont("", c.fontSize, 400, false, 0);
        t->SetTextColor(c.colour);
        // A noisy opaque background; null `left`: left as it is.
        auto draw = [&](const float* left) {
            engine_raster::Surface target;
            target.Resize(1024, 64);
            for (size_t i = 0; i < target.pixels.size(); ++i)
                target.pixels[i] = 0xFF000000u | static_cast<uint32_t>(i * 2654435761u >> 8);
            if (left) engine_render::DrawSpriteText(target, target.Bounds(), VxRect{*left, 3, 1000, 60}, t);
            return target.pixels;
        };
        const float whole = 3.0f, off = 3.0f + 1.0f / 64;
        const std::vector<uint32_t> quick = draw(&whole), general = draw(&off), untouched = draw(nullptr);
        size_t inked = 0;
        for (size_t i = 0; i < quick.size(); ++i) inked += quick[i] != untouched[i];
        EXPECT_GT(inked, 0u);
        EXPECT_EQ(quick, general);
    }
}

// Glyphs cut by the clip on either side, among glyphs wholly inside, on whole pixels and a hair
// off them: the same pixels, ink on both cut glyphs, nothing outside the clip touched. Boxes ink
// every column of their cell but the gap, and both clip edges fall inside a box at each dot size.
TEST(RenderTwoDimensional, GlyphsCutByTheClipMatchTheGeneralPath) {
    RenderBench b;
    auto* t = static_cast<EngineSpriteText*>(b.bench.CreateObject(CKCID_SPRITETEXT, "text"));
    t->SetText(std::string(40, '#').c_str());
    t->SetAlign(0);
    const engine_raster::PixelRect clip{3, 4, 147, 60};
    for (const int32_t fontSize : {8, 12, 18, 24}) {
        for (const uint32_t colour : {0xFFFFFFFFu, 0x80FF0000u}) {
            SCOPED_TRACE(testing::Message() << fontSize << " " << std::hex << colour);
            t->SetFont("", fontSize, 400, false, 0);
            t->SetTextColor(colour);
            auto draw = [&](float left, bool drawn) {
                engine_raster::Surface target;
                target.Resize(256, 64);
                for (size_t i = 0; i < target.pixels.size(); ++i)
                    target.pixels[i] = 0xFF000000u | static_cast<uint32_t>(i * 2654435761u >> 8);
                if (drawn) engine_render::DrawSpriteText(target, clip, VxRect{left, 6, 250, 60}, t);
                return target.pixels;
            };
            const std::vector<uint32_t> quick = draw(-2, true), general = draw(-2 + 1.0f / 64, true),
                                        untouched = draw(0, false);
            EXPECT_EQ(quick, general);
            bool inkedLeft = false, inkedRight = false, outside = false;
            for (int32_t y = 0; y < 64; ++y)
                for (int32_t x = 0; x < 256; ++x) {
                    const size_t i = static_cast<size_t>(y) * 256 + static_cast<size_t>(x);
                    if (quick[i] == untouched[i]) continue;
                    if (x < clip.x0 || x >= clip.x1 || y < clip.y0 || y >= clip.y1) outside = true;
                    if (x == clip.x0) inkedLeft = true;
                    if (x == clip.x1 - 1) inkedRight = true;
                }
            EXPECT_FALSE(outside);
            EXPECT_TRUE(inkedLeft);
            EXPECT_TRUE(inkedRight);
        }
    }
}

// A sprite text keeps where it was last placed and uses it again while the rectangle, clip and
// target are the same. Each step changes one thing on a text that has been drawn before (through
// its one setter, or only in what the drawing is given); it must then give the pixels of a text
// never drawn before with the same settings, twice in a row (the second drawing reuses what the
// first worked out).
TEST(RenderTwoDimensional, AKeptPlacementFollowsEveryChange) {
    struct State {
        std::string text = "AB#";
        int32_t fontSize = 12, align = 0;
        uint32_t colour = 0xFFFFFFFFu;
        VxRect rect{3, 3, 200, 60};
        engine_raster::PixelRect clip{0, 0, 256, 64};
        int32_t targetW = 256, targetH = 64;
    };
    enum Setter { kNone, kText, kFont, kAlign, kColour };
    struct Step {
        const char* what;
        void (*change)(State&);
        Setter setter;
        bool inks;
    } steps[] = {
        {"moved by a pixel", [](State& s) { s.rect.left = 4, s.rect.top = 5; }, kNone, true},
        {"moved a hair off whole pixels", [](State& s) { s.rect.left = 4.25f, s.rect.top = 5.5f; }, kNone, true},
        {"back on whole pixels", [](State& s) { s.rect.left = 4, s.rect.top = 5; }, kNone, true},
        {"clip cuts the first glyph", [](State& s) { s.clip.x0 = 9, s.clip.y0 = 7; }, kNone, true},
        {"clip cuts the lower dot rows", [](State& s) { s.clip.x1 = 256, s.clip.y1 = 12; }, kNone, true},
        {"clip left out", [](State& s) { s.clip = {0, 0, 256, 64}; }, kNone, true},
        // The clip stays larger than the target: the target alone cuts the text.
        {"narrower target", [](State& s) { s.targetW = 14; }, kNone, true},
        {"shorter target", [](State& s) { s.targetH = 9; }, kNone, true},
        {"target as before", [](State& s) { s.targetW = 256, s.targetH = 64; }, kNone, true},
        {"larger font", [](State& s) { s.fontSize = 24; }, kFont, true},
        {"odd font", [](State& s) { s.fontSize = 30; }, kFont, true},
        {"aligned right", [](State& s) { s.align = 4; }, kAlign, true},
        {"longer text, right", [](State& s) { s.text = "ABCDEFG"; }, kText, true},
        {"right edge moved", [](State& s) { s.rect.right = 150; }, kNone, true},
        {"centred", [](State& s) { s.align = 1; }, kAlign, true},
        {"shorter text, centred", [](State& s) { s.text = "W"; }, kText, true},
        {"bottom", [](State& s) { s.align = 16 | 2; }, kAlign, true},
        {"bottom edge moved", [](State& s) { s.rect.bottom = 40; }, kNone, true},
        {"translucent", [](State& s) { s.colour = 0x80FF0000u; }, kColour, true},
        {"small font", [](State& s) { s.fontSize = 8; }, kFont, true},
        {"top left", [](State& s) { s.align = 0; }, kAlign, true},
        {"negative zero", [](State& s) { s.rect = {-0.0f, 0, 201, 62}; }, kNone, true},
        {"zero", [](State& s) { s.rect = {0.0f, 0, 201, 62}; }, kNone, true},
        {"empty rectangle", [](State& s) { s.rect = {40, 40, 40, 60}; }, kNone, false},
        {"not finite", [](State& s) { s.rect.left = std::numeric_limits<float>::quiet_NaN(); }, kNone, false},
        {"finite again", [](State& s) { s.rect = {2, 2, 201, 62}; }, kNone, true},
    };
    auto set = [](EngineSpriteText* t, const State& st, Setter which) {
        if (which == kText) t->SetText(st.text.c_str());
        if (which == kFont) t->SetFont("", st.fontSize, 400, false, 0);
        if (which == kAlign) t->SetAlign(st.align);
        if (which == kColour) t->SetTextColor(st.colour);
    };
    // The pixels over a noisy background, and how many the text changed.
    auto draw = [](EngineSpriteText* t, const State& st) {
        engine_raster::Surface target;
        target.Resize(st.targetW, st.targetH);
        for (size_t i = 0; i < target.pixels.size(); ++i)
            target.pixels[i] = 0xFF000000u | static_cast<uint32_t>(i * 2654435761u >> 8);
        const std::vector<uint32_t> before = target.pixels;
        engine_render::DrawSpriteText(target, st.clip, st.rect, t);
        size_t inked = 0;
        for (size_t i = 0; i < before.size(); ++i) inked += before[i] != target.pixels[i];
        return std::make_pair(target.pixels, inked);
    };
    RenderBench b;
    State state;
    auto* kept = static_cast<EngineSpriteText*>(b.bench.CreateObject(CKCID_SPRITETEXT, "kept"));
    for (Setter s : {kText, kFont, kAlign, kColour}) set(kept, state, s);
    EXPECT_GT(draw(kept, state).second, 0u);
    int fresh = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change(state);
        set(kept, state, step.setter);
        auto* reference = static_cast<EngineSpriteText*>(
            b.bench.CreateObject(CKCID_SPRITETEXT, ("fresh " + std::to_string(fresh++)).c_str()));
        for (Setter s : {kText, kFont, kAlign, kColour}) set(reference, state, s);
        const auto want = draw(reference, state);
        EXPECT_EQ(want.second > 0, step.inks);
        EXPECT_EQ(draw(kept, state).first, want.first);
        EXPECT_EQ(draw(kept, state).first, want.first);
    }
}

// Through the 2D pass: the view rectangle, homogeneous coordinates and a parent's clip each move
// or cut a text drawn the frame before.
TEST(RenderTwoDimensional, ASpriteTextFollowsTheViewAndItsParentFromFrameToFrame) {
    RenderBench b;
    CKRenderContext* rc = b.Make(64, 48);
    CK2dEntity* parent = b.Frame({0, 0, 64, 48}, {0, 0, 0, 1});
    auto* t = static_cast<EngineSpriteText*>(b.bench.CreateObject(CKCID_SPRITETEXT, "text"));
    t->SetRect({4, 4, 36, 20});
    t->SetFont("", 12, 400, false, 0);   // dots of 2 x 2 pixels
    t->SetTextColor(0xFFFFFFFFu);
    t->SetAlign(0);
    t->SetText("#");                     // a box: its top dot row is all ink
    t->SetZOrder(1);
    RenderContextRender(rc, 0);
    EXPECT_EQ(Pixel(rc, 4, 4), 0xFFFFFFFFu);
    const VxRect view{10, 8, 64, 48};
    RenderContextSetViewRect(rc, &view);
    RenderContextRender(rc, 0);
    EXPECT_EQ(Pixel(rc, 4, 4), 0xFF000000u);
    EXPECT_EQ(Pixel(rc, 14, 12), 0xFFFFFFFFu);
    // Fractions of the view rectangle's 54 x 40 pixels, from its origin.
    t->SetHomogeneousCoordinates(true);
    t->SetRect({0.5f, 0.5f, 1, 1});
    RenderContextRender(rc, 0);
    EXPECT_EQ(Pixel(rc, 14, 12), 0xFF000000u);
    EXPECT_EQ(Pixel(rc, 10 + 27, 8 + 20), 0xFFFFFFFFu);
    t->SetHomogeneousCoordinates(false);
    t->SetRect({4, 4, 36, 20});
    // Clipped to a parent that holds the first dot column only, then to a wider one.
    t->SetParent(parent);
    t->clipToParent = true;
    parent->SetRect({0, 0, 6, 48});
    RenderContextRender(rc, 0);
    EXPECT_EQ(Pixel(rc, 15, 12), 0xFFFFFFFFu);
    EXPECT_EQ(Pixel(rc, 16, 12), 0xFF000000u);
    parent->SetRect({0, 0, 30, 48});
    RenderContextRender(rc, 0);
    EXPECT_EQ(Pixel(rc, 16, 12), 0xFFFFFFFFu);
}
