// "UserBB Gauge" through the engine's block test bench: the bar's rectangle for each orientation,
// the source rectangle when the image is cut instead of squeezed, and how the callback keeps and
// restores the full rectangle.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "player/cabinet/blocks_2d.h"
#include "player/cabinet/scene_bench_testing.h"

namespace {

using cabinet::testing::SceneBench;
using namespace engine_types;

constexpr const char* kGauge = "UserBB Gauge";
constexpr VxRect kFull{100, 100, 300, 120};

VxRect RectOf(const CK2dEntity* e) {
    VxRect r;
    e->GetRect(&r);
    return r;
}
VxRect SourceOf(const CK2dEntity* e) {
    VxRect r;
    e->GetSourceRect(&r);
    return r;
}

class GaugeTest : public SceneBench {
protected:
    // A gauge on `frame` that has stored the frame's rectangle (message 3).
    EngineBehavior* Gauge(CK2dEntity* frame) {
        EngineBehavior* b = Place(kGauge, frame);
        bench_->Deliver(b, ENGINE_MSG_PLAY);
        return b;
    }
    int Draw(EngineBehavior* b, const char* progression, int32_t orientation, bool stretch = true) {
        Set(b, "Bar Progression", progression);
        Set(b, "Orientation", std::to_string(orientation).c_str());
        Set(b, "Stretch", stretch ? "TRUE" : "FALSE");
        bench_->Activate(b, 0);
        return bench_->Run(b);
    }
};

TEST_F(GaugeTest, BarRectangleForEachOrientation) {
    struct Case {
        int32_t orientation;
        VxRect pixels;       // on the 200 x 20 frame at (100, 100)
        VxRect homogeneous;  // on a homogeneous frame (0.25, 0.5)-(0.75, 0.625)
    };
    const Case cases[] = {
        {4, {100, 100, 200, 120}, {0.25f, 0.5f, 0.5f, 0.625f}},
        {1, {150, 105, 250, 115}, {0.375f, 0.53125f, 0.625f, 0.59375f}},
        {2, {0, 100, 100, 120}, {0, 0.5f, 0.25f, 0.625f}},
        {8, {100, 90, 300, 100}, {0.25f, 0.4375f, 0.75f, 0.5f}},
        {16, {100, 100, 300, 110}, {0.25f, 0.5f, 0.75f, 0.5625f}},
        {32, {100, 105, 300, 115}, {0.25f, 0.53125f, 0.75f, 0.59375f}},
        {64, {150, 100, 250, 120}, {0.375f, 0.5f, 0.625f, 0.625f}},
        {3, kFull, {0.25f, 0.5f, 0.75f, 0.625f}},  // not an orientation: the full rectangle
        {0, kFull, {0.25f, 0.5f, 0.75f, 0.625f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation);
        CK2dEntity* frame = Frame(kFull);
        EngineBehavior* b = Gauge(frame);
        EXPECT_EQ(Draw(b, "50", c.orientation), ENGINE_BEHAVIOR_AGAIN);
        EXPECT_EQ(RectOf(frame), c.pixels);
        EXPECT_FALSE(frame->IsUsingSourceRect());
        EXPECT_TRUE(bench_->Fired(b, 0));

        CK2dEntity* h = Frame({0.25f, 0.5f, 0.75f, 0.625f});
        h->SetHomogeneousCoordinates(true);
        EngineBehavior* hb = Gauge(h);
        Draw(hb, "50", c.orientation);
        const VxRect got = RectOf(h);
        EXPECT_NEAR(got.left, c.homogeneous.left, 1e-6f);
        EXPECT_NEAR(got.top, c.homogeneous.top, 1e-6f);
        EXPECT_NEAR(got.right, c.homogeneous.right, 1e-6f);
        EXPECT_NEAR(got.bottom, c.homogeneous.bottom, 1e-6f);
    }
}

TEST_F(GaugeTest, WithoutStretchTheImageIsCut) {
    struct Case {
        int32_t orientation;
        VxRect sprite;  // a 64 x 32 image
        VxRect plain;   // a plain 2D entity: a 1 x 1 image
    };
    const Case cases[] = {
        {1, {16, 8, 48, 24}, {0.25f, 0.25f, 0.75f, 0.75f}},
        {2, {0, 0, 32, 32}, {0, 0, 0.5f, 1}},
        {4, {0, 0, 32, 32}, {0, 0, 0.5f, 1}},
        {8, {0, -48, 64, -32}, {0, -1.5f, 1, -1}},
        {16, {0, 0, 64, 16}, {0, 0, 1, 0.5f}},
        {32, {0, 8, 64, 24}, {0, 0.25f, 1, 0.75f}},
        {64, {16, 0, 48, 32}, {0.25f, 0, 0.75f, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation);
        CKSprite* sprite = Sprite(kFull, 64, 32);
        EngineBehavior* b = Gauge(sprite);
        Draw(b, "50", c.orientation, false);
        EXPECT_TRUE(sprite->IsUsingSourceRect());
        EXPECT_EQ(SourceOf(sprite), c.sprite);

        CK2dEntity* plain = Frame(kFull);
        EngineBehavior* pb = Gauge(plain);
        Draw(pb, "50", c.orientation, false);
        EXPECT_TRUE(plain->IsUsingSourceRect());
        EXPECT_EQ(SourceOf(plain), c.plain);

        // Stretch again: the whole image, squeezed.
        Draw(b, "50", c.orientation, true);
        EXPECT_FALSE(sprite->IsUsingSourceRect());
    }
}

TEST_F(GaugeTest, OffKeepsTheLastRectangleAndMessagesRestoreTheFullOne) {
    for (int32_t message : {ENGINE_MSG_RESET, ENGINE_MSG_RESET_DONE, ENGINE_MSG_LOADED, ENGINE_MSG_DEACTIVATED}) {
        SCOPED_TRACE(message);
        CKSprite* frame = Sprite(kFull, 64, 32);
        EngineBehavior* b = Gauge(frame);
        Draw(b, "25", 4, false);
        const VxRect cut{100, 100, 150, 120};
        ASSERT_EQ(RectOf(frame), cut);
        bench_->Activate(b, 1);
        EXPECT_EQ(bench_->Run(b), ENGINE_BEHAVIOR_DONE);
        EXPECT_TRUE(bench_->Fired(b, 1));
        EXPECT_EQ(RectOf(frame), cut) << "Off leaves the bar as it is";
        EXPECT_TRUE(frame->IsUsingSourceRect());
        // Messages the gauge ignores change nothing.
        bench_->Deliver(b, ENGINE_MSG_PAUSE);
        bench_->Deliver(b, ENGINE_MSG_ACTIVATED);
        EXPECT_EQ(RectOf(frame), cut);

        bench_->Deliver(b, message);
        EXPECT_EQ(RectOf(frame), kFull);
        EXPECT_FALSE(frame->IsUsingSourceRect());
        EXPECT_EQ(SourceOf(frame), (VxRect{0, 0, 16, 32})) << "a sprite keeps its source rectangle";
    }
    // A plain entity gets its whole image back as source rectangle.
    CK2dEntity* plain = Frame(kFull);
    EngineBehavior* b = Gauge(plain);
    Draw(b, "25", 1, false);
    bench_->Deliver(b, ENGINE_MSG_RESET);
    EXPECT_EQ(RectOf(plain), kFull);
    EXPECT_EQ(SourceOf(plain), (VxRect{0, 0, 1, 1}));
}

TEST_F(GaugeTest, RestoreUsesTheScenesInitialStateWhenItHasOne) {
    CK2dEntity* frame = Frame(kFull);
    EngineBehavior* b = Gauge(frame);
    EngineScene::InitialState st;
    st.object = frame->GetID();
    st.rect = {1, 2, 3, 4};
    st.source = {0, 0, 1, 1};
    bench_->Scene()->initialStates.push_back(st);
    Draw(b, "50", 4);
    bench_->Deliver(b, ENGINE_MSG_RESET);
    EXPECT_EQ(RectOf(frame), (VxRect{1, 2, 3, 4}));
}

TEST_F(GaugeTest, NothingIsRestoredFromAnEmptyRectangle) {
    CK2dEntity* frame = Frame(kFull);
    EngineBehavior* b = Place(kGauge, frame);  // no message 3: local 0 is empty
    frame->SetRect({5, 5, 6, 6});
    bench_->Deliver(b, ENGINE_MSG_RESET);
    EXPECT_EQ(RectOf(frame), (VxRect{5, 5, 6, 6}));
}

TEST_F(GaugeTest, NewTargetRestoresTheOldOneAndStoresItsRectangle) {
    CK2dEntity* first = Frame(kFull);
    CK2dEntity* second = Frame({0, 0, 50, 10});
    EngineBehavior* b = Gauge(first);
    Draw(b, "50", 4);
    ASSERT_EQ(RectOf(first), (VxRect{100, 100, 200, 120}));
    SetTarget(b, second);
    bench_->Deliver(b, ENGINE_MSG_PARAMS_EDITED);
    EXPECT_EQ(RectOf(first), kFull) << "the old target is put back";
    Draw(b, "50", 4);
    EXPECT_EQ(RectOf(second), (VxRect{0, 0, 25, 10})) << "cut from its own full rectangle";
    EXPECT_EQ(RectOf(first), kFull);

    // Back to the first: the second is restored from the rectangle stored for it.
    SetTarget(b, first);
    bench_->Deliver(b, ENGINE_MSG_PARAMS_EDITED);
    EXPECT_EQ(RectOf(second), (VxRect{0, 0, 50, 10}));
    Draw(b, "25", 4);
    EXPECT_EQ(RectOf(first), (VxRect{100, 100, 150, 120}));
}

TEST_F(GaugeTest, NoTargetHiddenTargetAndProgressionThatIsNotANumber) {
    CK2dEntity* frame = Frame(kFull);
    EngineBehavior* b = Gauge(frame);

    frame->Show(CKHIDE);
    EXPECT_EQ(Draw(b, "50", 4), ENGINE_BEHAVIOR_AGAIN);
    EXPECT_EQ(RectOf(frame), kFull) << "a hidden target is left alone";
    frame->Show(CKSHOW);

    ASSERT_EQ(ParameterSetValue(In(b, "Bar Progression"), NAN), ENGINE_OK);
    bench_->Activate(b, 0);
    EXPECT_EQ(bench_->Run(b), ENGINE_BEHAVIOR_AGAIN);
    EXPECT_EQ(RectOf(frame), (VxRect{100, 100, 100, 120})) << "the empty bar";
    ASSERT_EQ(ParameterSetValue(In(b, "Bar Progression"), INFINITY), ENGINE_OK);
    bench_->Run(b);
    EXPECT_EQ(RectOf(frame), (VxRect{100, 100, 100, 120}));

    // Beyond the full bar the rectangle grows past the frame as given.
    Draw(b, "150", 4);
    EXPECT_EQ(RectOf(frame), (VxRect{100, 100, 400, 120}));

    // A target the gauge cannot take: it stops.
    SetTarget(b, Box({0, 0, 5}));
    EXPECT_EQ(Draw(b, "50", 4), ENGINE_BEHAVIOR_DONE);
}

// A progression far beyond the full bar makes a rectangle far larger than any surface: the 2D pass
// clips it to the view and the frame is drawn at once.
TEST_F(GaugeTest, AHugeBarIsClippedWhenDrawn) {
    MakeBench(true);
    CK2dEntity* bar = Frame(kFull);
    bar->color = {0, 1, 0, 1};
    EngineBehavior* b = Gauge(bar);
    ASSERT_EQ(ParameterSetValue(In(b, "Bar Progression"), 1e30f), ENGINE_OK);
    Set(b, "Orientation", "1");
    bench_->Activate(b, 0);
    bench_->Run(b);
    VxRect r = RectOf(bar);
    ASSERT_LT(r.left, -1e30f);
    ASSERT_GT(r.right, 1e30f);
    ASSERT_EQ(RenderContextRender(rc_, 0), ENGINE_OK);
    const engine_raster::Surface& out = rc_->WindowSurface();
    // The whole view rectangle is the bar's colour, nothing outside it is.
    EXPECT_EQ(out.At(static_cast<int32_t>(kView.left), static_cast<int32_t>(kView.top)), 0xFF00FF00u);
    EXPECT_EQ(out.At(kWidth - 1, kHeight - 1), 0xFF00FF00u);
    EXPECT_EQ(out.At(0, 0), 0xFF000000u);
}

// A block of the test's own whose callback looks at the gauge's frame when the engine
// deactivates everything during a ClearAll, after the gauge (it is made later).
CK2dEntity* g_watched = nullptr;
VxRect g_seenWhileClearing;
bool g_seen = false;

int WatchCallback(const EngineBehaviorContext& c) {
    if (c.callbackMessage == ENGINE_MSG_DEACTIVATED && g_watched && EngineContextIsClearing(c.context)) {
        g_watched->GetRect(&g_seenWhileClearing);
        g_seen = true;
    }
    return 0;
}
CKERROR WatchPrototype(EnginePrototype** out) {
    EnginePrototype* p = CreateBehaviorPrototype("Watch");
    if (!p) return ENGINE_ERR_NO_PROTOTYPE;
    PrototypeSetCallback(p, WatchCallback, 0xFFFFFFFF, nullptr);
    *out = p;
    return ENGINE_OK;
}
void WatchDeclarations(EngineDeclarationList* list) {
    EngineDeclaration* d = CreateObjectDeclaration("Watch");
    DeclarationSetType(d, ENGINE_DECLARATION_BEHAVIOR);
    DeclarationSetGuid(d, {0x57415443, 0x48000001});
    DeclarationSetCreationFunction(d, WatchPrototype);
    DeclarationSetCompatibleClassId(d, CKCID_BEOBJECT);
    DeclarationListAdd(list, d);
}

TEST_F(GaugeTest, NoRestoreWhileTheEngineIsClearing) {
    MakeBench(false, {WatchDeclarations});
    CK2dEntity* frame = Frame(kFull);
    EngineBehavior* b = Gauge(frame);
    Draw(b, "50", 4);
    CKERROR r = 0;
    ASSERT_NE(bench_->CreateBehavior({0x57415443, 0x48000001}, CKCID_3DENTITY, &r), nullptr) << r;
    g_watched = frame;
    g_seen = false;
    ASSERT_EQ(EngineContextClearAll(Context()), ENGINE_OK);
    g_watched = nullptr;
    ASSERT_TRUE(g_seen);
    EXPECT_EQ(g_seenWhileClearing, (VxRect{100, 100, 200, 120})) << "message 17 of a ClearAll restores nothing";
}

}  // namespace
