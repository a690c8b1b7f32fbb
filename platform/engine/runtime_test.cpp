#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "platform/engine/context.h"
#include "platform/engine/engine_control.h"
#include "platform/engine/engine_render.h"

namespace {

namespace T = engine_types;

constexpr EngineGuid kProbe{0x50524F42, 1};      // callback mask: every message
constexpr EngineGuid kStdProbe{0x50524F42, 2};   // callback mask 0xDF3F
constexpr EngineGuid kNoFunction{0x50524F42, 3}; // declares pins of every kind, no function

// What the probe block does in one run, chosen by its "Mode" input parameter.
enum Mode {
    kConsumeAndFire = 0,   // consume "In", fire "Out", 0
    kFireOnly = 1,         // fire "Out", consume nothing, 0
    kConsumeFirstOnly = 2, // consume "In" (not "In2"), fire "Out", 0
    kAgain = 3,            // consume all, 1
    kBusy = 4,             // consume nothing, fire nothing, 1
    kIdle = 5,             // consume nothing, fire nothing, 0
    kError = 6,            // answer 0xA008
    kClearAll = 7,         // EngineContextClearAll, check the context, fire "Out", 0
    kDestroyVictim = 8,    // destroy behaviour g.victim, consume "In", 0
    kSpawn = 9,            // make a probe (kConsumeAndFire) with "In" active on g.bench, consume "In", 0
    kRecordContext = 10,   // record the level, scene and render context it is handed, 1
    kFireActivateLast = 11,// fire "Out", activate the last input, consume nothing, 0
    kDestroyRender = 12,   // destroy render context g.renderContext, consume "In", 0
    kLaunchScene = 13,     // launch scene g.scene of the current level, consume "In", 0
};

// What a run of kRecordContext was handed.
struct Handed {
    EngineLevel* level;
    EngineScene* scene;
    CKRenderContext* renderContext;
};

struct Record {
    std::vector<std::pair<EngineObjectId, int>> runs;       // behaviour, frame
    std::vector<std::pair<EngineObjectId, int32_t>> messages;
    bool levelGoneAfterClear = false;
    int clearResult = -1;
    // On message 2 the callback destroys its owner and this object (as a text block does).
    EngineObjectId destroyOnMessage2 = 0;
    EngineObjectId victim = 0;
    EngineTestBench* bench = nullptr;
    std::vector<EngineObjectId> spawned;
    std::vector<Handed> handed;
    CKRenderContext* renderContext = nullptr;
    EngineScene* scene = nullptr;
};
Record g;

int ProbeFunction(const EngineBehaviorContext& ctx) {
    EngineBehavior* b = ctx.behavior;
    g.runs.emplace_back(b->GetID(), static_cast<int>(EngineControlFrame(ctx.context)));
    int32_t mode = 0;
    BehaviorGetInputValue(b, 0, &mode);
    int32_t runs = 0;
    BehaviorGetLocalValue(b, 0, &runs);
    BehaviorSetLocalValue(b, 0, runs + 1);
    switch (mode) {
    case kConsumeAndFire:
        BehaviorActivateInput(b, 0, false);
        BehaviorActivateOutput(b, 0, true);
        return 0;
    case kFireOnly:
        BehaviorActivateOutput(b, 0, true);
        return 0;
    case kConsumeFirstOnly:
        if (BehaviorIsInputActive(b, 0)) BehaviorActivateInput(b, 0, false);
        else BehaviorActivateInput(b, 1, false);
        BehaviorActivateOutput(b, 0, true);
        return 0;
    case kAgain:
        BehaviorActivateInput(b, 0, false);
        BehaviorActivateInput(b, 1, false);
        return 1;
    case kBusy: return 1;
    case kIdle: return 0;
    case kError: return 0xA008;
    case kClearAll:
        g.clearResult = EngineContextClearAll(ctx.context);
        g.levelGoneAfterClear = EngineContextGetCurrentLevel(ctx.context) == nullptr &&
                                EngineContextGetObject(ctx.context, b->GetID()) == nullptr;
        BehaviorActivateOutput(b, 0, true);  // the behaviour is doomed but still usable here
        return 0;
    case kDestroyVictim:
        EngineContextDestroyObject(ctx.context, EngineContextGetObject(ctx.context, g.victim), 0, nullptr);
        BehaviorActivateInput(b, 0, false);
        return 0;
    case kSpawn:
        if (EngineBehavior* s = g.bench->CreateBehavior(kProbe, CKCID_3DOBJECT)) {
            g.bench->Activate(s, 0);
            g.spawned.push_back(s->GetID());
        }
        BehaviorActivateInput(b, 0, false);
        return 0;
    case kRecordContext:
        g.handed.push_back({ctx.currentLevel, ctx.currentScene, ctx.renderContext});
        return 1;
    case kFireActivateLast:
        BehaviorActivateOutput(b, 0, true);
        BehaviorActivateInput(b, BehaviorGetInputCount(b) - 1, true);
        return 0;
    case kDestroyRender:
        RenderManagerDestroyRenderContext(EngineContextGetRenderManager(ctx.context), g.renderContext);
        BehaviorActivateInput(b, 0, false);
        return 0;
    case kLaunchScene:
        LevelLaunchScene(EngineContextGetCurrentLevel(ctx.context), g.scene, 0, 1);
        BehaviorActivateInput(b, 0, false);
        return 0;
    }
    return 0;
}

int ProbeCallback(const EngineBehaviorContext& ctx) {
    g.messages.emplace_back(ctx.behavior->GetID(), ctx.callbackMessage);
    if (ctx.callbackMessage == ENGINE_MSG_DESTROYED && g.destroyOnMessage2) {
        EngineContextDestroyObject(ctx.context, BehaviorGetOwner(ctx.behavior), 0, nullptr);
        EngineContextDestroyObject(ctx.context, EngineContextGetObject(ctx.context, g.destroyOnMessage2), 0, nullptr);
    }
    return 0;
}

CKERROR MakeProbe(EnginePrototype** out, uint32_t mask) {
    EnginePrototype* p = CreateBehaviorPrototype("Probe");
    if (!p) return -6;
    PrototypeDeclareInput(p, "In");
    PrototypeDeclareInput(p, "In2");
    PrototypeDeclareOutput(p, "Out");
    PrototypeDeclareInParameter(p, "Mode", T::kInteger, "0");
    PrototypeDeclareLocalParameter(p, "Runs", T::kInteger, "0");
    PrototypeSetFunction(p, ProbeFunction);
    PrototypeSetCallback(p, ProbeCallback, mask, nullptr);
    *out = p;
    return 0;
}
CKERROR MakeProbeAll(EnginePrototype** out) { return MakeProbe(out, 0xFFFFFFFFu); }
CKERROR MakeProbeStd(EnginePrototype** out) { return MakeProbe(out, 0xDF3Fu); }

CKERROR MakeEveryPin(EnginePrototype** out) {
    EnginePrototype* p = CreateBehaviorPrototype("Every Pin");
    if (!p) return -6;
    PrototypeDeclareInput(p, "On");
    PrototypeDeclareOutput(p, "Done");
    PrototypeDeclareOutput(p, "Failed");
    PrototypeDeclareInParameter(p, "Font Name", T::kString, "\xCB\xCE\xCC\xE5");
    PrototypeDeclareInParameter(p, "Weight", T::kFontWeight, "NORMAL");
    PrototypeDeclareInParameter(p, "Broken", T::kInteger, "twelve");
    PrototypeDeclareSetting(p, "Dynamic", T::kBoolean, "TRUE");
    PrototypeDeclareLocalParameter(p, "Sprite", T::kSpriteTextHolder, nullptr);
    PrototypeDeclareOutParameter(p, "Loaded Objects", T::kObjectArray, nullptr);
    PrototypeSetFlags(p, 1);
    PrototypeSetBehaviorFlags(p, ENGINE_BEHAVIOR_TARGETABLE);
    *out = p;
    return 0;
}

EngineDeclaration* Declare(const char* name, EngineGuid guid, EnginePrototypeFunction f, CK_CLASSID cls) {
    EngineDeclaration* d = CreateObjectDeclaration(name);
    DeclarationSetType(d, ENGINE_DECLARATION_BEHAVIOR);
    DeclarationSetDescription(d, name);
    DeclarationSetCategory(d, "Tests");
    DeclarationSetGuid(d, guid);
    DeclarationSetAuthorGuid(d, EngineGuid(0xA, 0xB));
    DeclarationSetAuthorName(d, "tester");
    DeclarationSetVersion(d, 0x00010000);
    DeclarationSetCreationFunction(d, f);
    DeclarationSetCompatibleClassId(d, cls);
    return d;
}

void DeclareProbes(EngineDeclarationList* list) {
    DeclarationListAdd(list, Declare("Probe", kProbe, MakeProbeAll, CKCID_BEOBJECT));
    DeclarationListAdd(list, Declare("Std Probe", kStdProbe, MakeProbeStd, CKCID_BEOBJECT));
    EngineDeclaration* every = Declare("Every Pin", kNoFunction, MakeEveryPin, CKCID_2DENTITY);
    DeclarationNeedManager(every, EngineGuid(0xDCE135F6, 0));
    DeclarationListAdd(list, every);
}

class Runtime : public ::testing::Test {
protected:
    void SetUp() override {
        g = Record();
        EngineControlResetHooks();
    }
    void TearDown() override { EngineControlResetHooks(); }
    EngineTestBench bench{{DeclareProbes}};

    EngineBehavior* Probe(Mode mode, EngineGuid block = kProbe) {
        EngineBehavior* b = bench.CreateBehavior(block, CKCID_3DOBJECT);
        EXPECT_NE(b, nullptr);
        EXPECT_TRUE(bench.SetInput(b, "Mode", std::to_string(mode).c_str()));
        return b;
    }
    int Runs(EngineBehavior* b) const {
        return static_cast<int>(std::count_if(g.runs.begin(), g.runs.end(), [&](auto& r) { return r.first == b->GetID(); }));
    }
};

// The scheduling rule, one case per row: inputs activated, mode, runs over three frames, and
// whether each input is still active afterwards.
TEST_F(Runtime, SchedulingRule) {
    struct Case {
        const char* what;
        Mode mode;
        bool in, in2;
        int runs;
        bool inAfter, in2After;
    };
    const Case cases[] = {
        {"consumed input runs once", kConsumeAndFire, true, false, 1, false, false},
        {"fired, nothing consumed, 0: the runtime clears the inputs", kFireOnly, true, true, 1, false, false},
        {"one of two consumed: the other runs the next frame", kConsumeFirstOnly, true, true, 2, false, false},
        {"1 runs again every frame", kAgain, true, false, 3, false, false},
        {"busy 1 keeps its input", kBusy, true, false, 3, true, false},
        {"0 with nothing fired or consumed keeps the input", kIdle, true, false, 3, true, false},
        {"no input, no run", kConsumeAndFire, false, false, 0, false, false},
    };
    for (const Case& c : cases) {
        g = Record();
        EngineBehavior* b = Probe(c.mode);
        if (c.in) bench.Activate(b, 0);
        if (c.in2) bench.Activate(b, 1);
        for (int i = 0; i < 3; ++i) bench.Process();
        EXPECT_EQ(Runs(b), c.runs) << c.what;
        EXPECT_EQ(BehaviorIsInputActive(b, 0), c.inAfter) << c.what;
        EXPECT_EQ(BehaviorIsInputActive(b, 1), c.in2After) << c.what;
        EngineContextDestroyObject(bench.Context(), BehaviorGetOwner(b), 0, nullptr);
    }
}

TEST_F(Runtime, LinkedOutputActivatesInputOnTheNextProcess) {
    EngineBehavior* a = Probe(kConsumeAndFire);
    EngineBehavior* loop = Probe(kConsumeAndFire);
    a->outputs[0].links.push_back({loop->GetID(), 0});
    loop->outputs[0].links.push_back({loop->GetID(), 0});  // Loop Out -> Loop In
    bench.Activate(a, 0);
    for (int i = 0; i < 4; ++i) bench.Process();
    EXPECT_EQ(Runs(a), 1);
    // Frame 1 runs a; the loop runs once in each later frame, never twice in one.
    std::vector<int> frames;
    for (auto& r : g.runs)
        if (r.first == loop->GetID()) frames.push_back(r.second);
    EXPECT_EQ(frames, (std::vector<int>{2, 3, 4}));
}

TEST_F(Runtime, RunOrderIsCreationOrder) {
    EngineBehavior* first = Probe(kConsumeAndFire);
    EngineBehavior* second = Probe(kConsumeAndFire);
    EngineBehavior* third = Probe(kConsumeAndFire);
    bench.Activate(third, 0);
    bench.Activate(first, 0);
    bench.Activate(second, 0);
    bench.Process();
    ASSERT_EQ(g.runs.size(), 3u);
    EXPECT_EQ(g.runs[0].first, first->GetID());
    EXPECT_EQ(g.runs[1].first, second->GetID());
    EXPECT_EQ(g.runs[2].first, third->GetID());
}

TEST_F(Runtime, ErrorResultIsLoggedEveryFrameAndOnTheConsoleOnce) {
    EngineBehavior* b = Probe(kError);
    bench.Activate(b, 0);
    const size_t consoleBefore = bench.Console().size();
    for (int i = 0; i < 3; ++i) bench.Process();
    ASSERT_EQ(bench.Errors().size(), 3u);
    EXPECT_EQ(bench.Errors()[0].result, 0xA008);
    EXPECT_EQ(bench.Errors()[2].behavior, b->GetID());
    EXPECT_EQ(bench.Console().size(), consoleBefore + 1);
    EXPECT_TRUE(BehaviorIsInputActive(b, 0));  // inputs stay as the block left them
}

TEST_F(Runtime, InactiveInTheCurrentSceneNeverRuns) {
    EngineBehavior* b = Probe(kAgain);
    bench.Scene()->inactiveBehaviors.push_back(b->GetID());
    bench.Activate(b, 0);
    bench.Process();
    EXPECT_EQ(Runs(b), 0);
    EngineBehavior* outside = bench.CreateBehavior(kProbe, 0, nullptr,
                                                   EngineContextCreateObject(bench.Context(), CKCID_3DOBJECT, "x", 0));
    ASSERT_NE(outside, nullptr);
    bench.Activate(outside, 0);
    bench.Process();
    EXPECT_EQ(Runs(outside), 0);  // its owner is in no scene
    EXPECT_FALSE(BehaviorIsInCurrentScene(outside));
}

// Membership changes between frames decide the very next Process: the owner leaving and
// rejoining the scene, the behaviour moving to an owner outside it and back, and another
// object joining (which must not make an outsider run).
TEST_F(Runtime, SceneMembershipChangesAreSeenByTheNextProcess) {
    EngineBehavior* b = Probe(kAgain);
    CKObject* owner = BehaviorGetOwner(b);
    CKObject* outsider = EngineContextCreateObject(bench.Context(), CKCID_3DOBJECT, "outsider", 0);
    CKObject* other = EngineContextCreateObject(bench.Context(), CKCID_3DOBJECT, "other", 0);
    ASSERT_NE(outsider, nullptr);
    ASSERT_NE(other, nullptr);
    EngineScene* scene = bench.Scene();
    struct Step {
        const char* what;
        std::function<void()> change;
        bool runs;
    };
    const Step steps[] = {
        {"in the scene", [] {}, true},
        {"owner removed", [&] { SceneRemoveObjectFromScene(scene, owner); }, false},
        {"nothing changed", [] {}, false},
        {"owner added back", [&] { SceneAddObjectToScene(scene, owner, 0); }, true},
        {"moved to an owner outside the scene", [&] { b->owner = outsider->GetID(); }, false},
        {"another object joins", [&] { SceneAddObjectToScene(scene, other, 0); }, false},
        {"the outsider joins", [&] { SceneAddObjectToScene(scene, outsider, 0); }, true},
        {"the outsider leaves", [&] { SceneRemoveObjectFromScene(scene, outsider); }, false},
        {"back to the first owner", [&] { b->owner = owner->GetID(); }, true},
    };
    bench.Activate(b, 0);
    for (const Step& step : steps) {
        step.change();
        const int before = Runs(b);
        BehaviorActivateInput(b, 0, true);
        bench.Process();
        EXPECT_EQ(Runs(b) - before, step.runs ? 1 : 0) << step.what;
        EXPECT_EQ(BehaviorIsInCurrentScene(b), step.runs) << step.what;
    }
}

// A run is handed the current level, its scene and the level's render context, kept from run to
// run while nothing changes. Each change below is seen by the very next run, through RunBehavior
// and through Process, and no run is handed an object destroyed before it (ASan shows a stale
// one). The expectation is always a fresh look-up.
TEST_F(Runtime, RunsAreHandedTheCurrentLevelSceneAndRenderContext) {
    EngineContext* c = bench.Context();
    EngineRenderManager* rm = EngineContextGetRenderManager(c);
    ASSERT_NE(rm, nullptr);
    EngineBehavior* probe = Probe(kRecordContext);
    CKObject* owner = BehaviorGetOwner(probe);
    EngineLevel* level = bench.Level();
    // Everything is made first, so most steps below change which objects are current without
    // making or destroying any.
    auto* scene2 = static_cast<EngineScene*>(EngineContextCreateObject(c, CKCID_SCENE, "second scene", 0));
    auto* level2 = static_cast<EngineLevel*>(EngineContextCreateObject(c, CKCID_LEVEL, "second level", 0));
    ASSERT_NE(scene2, nullptr);
    ASSERT_NE(level2, nullptr);
    ASSERT_EQ(LevelAddScene(level, scene2), ENGINE_OK);
    ASSERT_EQ(SceneAddObjectToScene(scene2, owner, 0), ENGINE_OK);
    ASSERT_EQ(SceneAddObjectToScene(LevelGetLevelScene(level2), owner, 0), ENGINE_OK);
    const VxRect size{0, 0, 32, 24};
    CKRenderContext* rc = RenderManagerCreateRenderContext(rm, nullptr, 0, &size, false, -1, -1, -1, 0);
    CKRenderContext* rc2 = RenderManagerCreateRenderContext(rm, nullptr, 0, &size, false, -1, -1, -1, 0);
    ASSERT_NE(rc, nullptr);
    ASSERT_NE(rc2, nullptr);
    bench.Activate(probe, 0);

    struct Step {
        const char* what;
        std::function<void()> change;
    };
    const Step steps[] = {
        {"as made", [] {}},
        {"a render context attached to the level", [&] { LevelAddRenderContext(level, rc, 1); }},
        {"another scene of the level launched", [&] { LevelLaunchScene(level, scene2, 0, 1); }},
        {"the level's render context destroyed", [&] { RenderManagerDestroyRenderContext(rm, rc); }},
        {"another level launched", [&] { LevelLaunchScene(level2, nullptr, 0, 1); }},
        {"a render context attached to that level", [&] { LevelAddRenderContext(level2, rc2, 1); }},
        {"back to the first level's second scene", [&] { LevelLaunchScene(level, scene2, 0, 1); }},
        {"the other level destroyed", [&] { EngineContextDestroyObject(c, level2, 0, nullptr); }},
        {"its render context attached to the first level", [&] { LevelAddRenderContext(level, rc2, 1); }},
        {"the current scene destroyed", [&] { EngineContextDestroyObject(c, scene2, 0, nullptr); }},
    };
    for (const Step& step : steps) {
        step.change();
        EngineLevel* nowLevel = EngineContextGetCurrentLevel(c);
        EngineScene* nowScene = EngineContextGetCurrentScene(c);
        CKRenderContext* nowRc = LevelGetRenderContext(nowLevel);
        for (const bool process : {false, true}) {
            g.handed.clear();
            if (process)
                bench.Process();
            else
                bench.Run(probe);
            // Process runs nothing without a current scene.
            if (process && !nowScene) {
                EXPECT_TRUE(g.handed.empty()) << step.what;
                continue;
            }
            ASSERT_EQ(g.handed.size(), 1u) << step.what << (process ? " (Process)" : " (RunBehavior)");
            EXPECT_EQ(g.handed[0].level, nowLevel) << step.what << (process ? " (Process)" : " (RunBehavior)");
            EXPECT_EQ(g.handed[0].scene, nowScene) << step.what << (process ? " (Process)" : " (RunBehavior)");
            EXPECT_EQ(g.handed[0].renderContext, nowRc) << step.what << (process ? " (Process)" : " (RunBehavior)");
        }
    }
    EXPECT_EQ(g.handed.size(), 0u);  // the last step left no scene to process
    // After a ClearAll a new behaviour (in no level) is handed nothing; once a new level is
    // launched, its runs through Process and RunBehavior are handed that level and its scene.
    EngineContextClearAll(c);
    EngineBehavior* fresh = Probe(kRecordContext);
    ASSERT_NE(fresh, nullptr);
    g.handed.clear();
    bench.Run(fresh);
    ASSERT_EQ(g.handed.size(), 1u);
    EXPECT_EQ(g.handed[0].level, nullptr);
    EXPECT_EQ(g.handed[0].scene, nullptr);
    EXPECT_EQ(g.handed[0].renderContext, nullptr);
    auto* level3 = static_cast<EngineLevel*>(EngineContextCreateObject(c, CKCID_LEVEL, "after the clear", 0));
    ASSERT_NE(level3, nullptr);
    ASSERT_EQ(LevelAddObject(level3, BehaviorGetOwner(fresh)), ENGINE_OK);
    ASSERT_EQ(LevelLaunchScene(level3, nullptr, 0, 1), ENGINE_OK);
    bench.Activate(fresh, 0);
    for (const bool process : {true, false}) {
        g.handed.clear();
        if (process)
            bench.Process();
        else
            bench.Run(fresh);
        ASSERT_EQ(g.handed.size(), 1u) << (process ? "Process" : "RunBehavior");
        EXPECT_EQ(g.handed[0].level, level3);
        EXPECT_EQ(g.handed[0].scene, LevelGetLevelScene(level3));
        EXPECT_EQ(g.handed[0].renderContext, nullptr);
    }
}

// A run that destroys the level's render context in the middle of a Process: the runs after it
// in the same frame are handed none (the frame began with it).
TEST_F(Runtime, ARenderContextDestroyedMidProcessIsNotHandedOn) {
    EngineContext* c = bench.Context();
    const VxRect size{0, 0, 32, 24};
    g.renderContext = RenderManagerCreateRenderContext(EngineContextGetRenderManager(c), nullptr, 0, &size, false,
                                                       -1, -1, -1, 0);
    ASSERT_NE(g.renderContext, nullptr);
    ASSERT_EQ(LevelAddRenderContext(bench.Level(), g.renderContext, 1), ENGINE_OK);
    EngineBehavior* before = Probe(kRecordContext);
    EngineBehavior* destroyer = Probe(kDestroyRender);
    EngineBehavior* after = Probe(kRecordContext);
    for (EngineBehavior* b : {before, destroyer, after}) bench.Activate(b, 0);
    bench.Process();
    ASSERT_EQ(g.handed.size(), 2u);
    EXPECT_EQ(g.handed[0].renderContext, g.renderContext);
    EXPECT_EQ(g.handed[1].renderContext, nullptr);
    EXPECT_EQ(g.handed[1].level, bench.Level());
    EXPECT_EQ(g.handed[1].scene, bench.Scene());
}

// A run that launches another scene in the middle of a Process, with nothing made or destroyed
// meanwhile: the runs after it in the same frame are handed the scene now current.
TEST_F(Runtime, ASceneLaunchedMidProcessIsHandedOn) {
    EngineContext* c = bench.Context();
    g.scene = static_cast<EngineScene*>(EngineContextCreateObject(c, CKCID_SCENE, "launched", 0));
    ASSERT_NE(g.scene, nullptr);
    ASSERT_EQ(LevelAddScene(bench.Level(), g.scene), ENGINE_OK);
    EngineBehavior* before = Probe(kRecordContext);
    EngineBehavior* launcher = Probe(kLaunchScene);
    EngineBehavior* after = Probe(kRecordContext);
    for (EngineBehavior* b : {before, launcher, after}) bench.Activate(b, 0);
    EngineScene* first = EngineContextGetCurrentScene(c);
    ASSERT_NE(first, g.scene);
    bench.Process();
    ASSERT_EQ(EngineContextGetCurrentScene(c), g.scene);
    ASSERT_EQ(g.handed.size(), 2u);
    EXPECT_EQ(g.handed[0].scene, first);
    EXPECT_EQ(g.handed[1].scene, g.scene);
    EXPECT_EQ(g.handed[1].level, bench.Level());
}

TEST_F(Runtime, CallbackMessagesAndMasks) {
    EngineBehavior* all = Probe(kIdle, kProbe);
    EngineBehavior* std = Probe(kIdle, kStdProbe);
    EngineContext* c = bench.Context();
    auto got = [&](EngineObjectId id) {
        std::vector<int32_t> out;
        for (auto& m : g.messages)
            if (m.first == id) out.push_back(m.second);
        return out;
    };
    const EngineObjectId allId = all->GetID(), stdId = std->GetID();
    EXPECT_EQ(got(allId), (std::vector<int32_t>{ENGINE_MSG_CREATED}));
    g.messages.clear();
    EngineContextPause(c);
    EngineContextPlay(c);
    EngineContextReset(c, 0);
    EngineContextPlay(c);
    LevelLaunchScene(bench.Level(), nullptr, 0, 1);
    bench.Deliver(all, ENGINE_MSG_PARAMS_EDITED);
    bench.Deliver(std, ENGINE_MSG_PARAMS_EDITED);
    EXPECT_EQ(got(allId), (std::vector<int32_t>{5, 6, 4, 9, 3, 15, 12}));
    // 0xDF3F selects 2-7, 10-14, 16 and 17: never 9 or 15.
    EXPECT_EQ(got(stdId), (std::vector<int32_t>{5, 6, 4, 3, 12}));
    g.messages.clear();
    EngineContextDestroyObject(c, all, 0, nullptr);
    EXPECT_EQ(got(allId), (std::vector<int32_t>{ENGINE_MSG_DESTROYED}));
    EXPECT_EQ(EngineCallbackMask(12), 0x400u);
}

TEST_F(Runtime, ClearAllInsideABehaviourEndsTheProcessSafely) {
    EngineBehavior* clearer = Probe(kClearAll);
    EngineBehavior* after = Probe(kAgain);
    const EngineObjectId afterId = after->GetID();
    bench.Activate(clearer, 0);
    bench.Activate(after, 0);
    g.messages.clear();
    bench.Process();
    EXPECT_EQ(g.clearResult, 0);
    EXPECT_TRUE(g.levelGoneAfterClear);
    // The rest of that Process is skipped: the later behaviour never ran.
    for (auto& r : g.runs) EXPECT_NE(r.first, afterId);
    EXPECT_EQ(EngineContextGetObject(bench.Context(), afterId), nullptr);
    EXPECT_EQ(EngineContextGetObjectCountByClass(bench.Context(), CKCID_BEHAVIOR), 0);
    // Each behaviour got 17 then 2.
    std::vector<int32_t> toAfter;
    for (auto& m : g.messages)
        if (m.first == afterId) toAfter.push_back(m.second);
    EXPECT_EQ(toAfter, (std::vector<int32_t>{17, 2}));
    bench.Process();  // nothing left to run
    EXPECT_EQ(EngineContextClearAll(bench.Context()), ENGINE_OK);
}

// Runs that destroy a later behaviour or make a new one change the table in the middle of a
// Process: the destroyed one is skipped at once, the new one waits for the next frame, and
// the frames after see the table as it now is (ASan shows a stale list being walked).
TEST_F(Runtime, RunsThatDestroyOrCreateBehavioursMidProcess) {
    g.bench = &bench;
    EngineBehavior* killer = Probe(kDestroyVictim);
    EngineBehavior* victim = Probe(kAgain);
    EngineBehavior* spawner = Probe(kSpawn);
    EngineBehavior* last = Probe(kAgain);
    g.victim = victim->GetID();
    for (EngineBehavior* b : {killer, victim, spawner, last}) bench.Activate(b, 0);
    bench.Process();
    EXPECT_EQ(Runs(killer), 1);
    EXPECT_EQ(EngineContextGetObject(bench.Context(), g.victim), nullptr);
    for (auto& r : g.runs) EXPECT_NE(r.first, g.victim);
    EXPECT_EQ(Runs(spawner), 1);
    EXPECT_EQ(Runs(last), 1);  // the rest of the frame still runs after the changes
    ASSERT_EQ(g.spawned.size(), 1u);
    auto runsOf = [&](EngineObjectId id) {
        return std::count_if(g.runs.begin(), g.runs.end(), [&](auto& r) { return r.first == id; });
    };
    EXPECT_EQ(runsOf(g.spawned[0]), 0);  // made during the frame: not in it
    bench.Process();
    EXPECT_EQ(runsOf(g.spawned[0]), 1);
    EXPECT_EQ(Runs(last), 2);
    // A frame that changes nothing, then one after a change made between frames.
    bench.Process();
    EXPECT_EQ(Runs(last), 3);
    EngineBehavior* late = Probe(kConsumeAndFire);
    bench.Activate(late, 0);
    EngineContextDestroyObject(bench.Context(), BehaviorGetOwner(last), 0, nullptr);
    bench.Process();
    EXPECT_EQ(Runs(late), 1);
    EXPECT_EQ(Runs(killer), 1);
    EXPECT_EQ(runsOf(g.spawned[0]), 1);
}

// A callback that destroys objects while its own behaviour is being destroyed (ASan shows any
// use after free).
TEST_F(Runtime, DestroyFromTheDestroyedCallback) {
    EngineBehavior* b = Probe(kIdle);
    CKObject* owner = BehaviorGetOwner(b);
    CKObject* sprite = bench.CreateObject(CKCID_SPRITETEXT, "sprite");
    const EngineObjectId ownerId = owner->GetID(), spriteId = sprite->GetID(), behaviorId = b->GetID();
    g.destroyOnMessage2 = spriteId;
    EngineContextDestroyObject(bench.Context(), owner, 0, nullptr);
    for (EngineObjectId id : {ownerId, spriteId, behaviorId}) EXPECT_EQ(EngineContextGetObject(bench.Context(), id), nullptr);
    EXPECT_EQ(std::count(g.messages.begin(), g.messages.end(), std::make_pair(behaviorId, int32_t{ENGINE_MSG_DESTROYED})), 1);
}

TEST_F(Runtime, EveryPinKindReadsBack) {
    const auto decls = EngineControlDeclarations(bench.Context());
    ASSERT_EQ(decls.size(), 3u);
    const EngineDeclaration* d = decls[2];
    EXPECT_EQ(d->name, "Every Pin");
    EXPECT_EQ(d->type, ENGINE_DECLARATION_BEHAVIOR);
    EXPECT_EQ(d->guid, kNoFunction);
    EXPECT_EQ(d->authorGuid, EngineGuid(0xA, 0xB));
    EXPECT_EQ(d->authorName, "tester");
    EXPECT_EQ(d->category, "Tests");
    EXPECT_EQ(d->compatibleClass, CKCID_2DENTITY);
    ASSERT_EQ(d->neededManagers.size(), 1u);
    EXPECT_EQ(d->neededManagers[0], EngineGuid(0xDCE135F6, 0));
    EXPECT_EQ(d->prototype, nullptr);  // made on first use
    const size_t consoleBefore = bench.Console().size();
    EngineBehavior* b = bench.CreateBehavior(kNoFunction, CKCID_2DENTITY);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(d->prototype, nullptr);
    EXPECT_EQ(d->prototype->prototypeFlags, 1u);
    EXPECT_EQ(BehaviorGetInputCount(b), 1);
    EXPECT_EQ(BehaviorGetOutputCount(b), 2);
    EXPECT_EQ(BehaviorGetInputParameterCount(b), 3);
    EXPECT_EQ(BehaviorGetOutputParameterCount(b), 1);
    EXPECT_EQ(BehaviorGetLocalParameterCount(b), 2);
    EXPECT_TRUE(b->localIsSetting[0]);
    EXPECT_FALSE(b->localIsSetting[1]);
    EXPECT_STREQ(static_cast<const char*>(BehaviorGetInputReadPtr(b, 0)), "\xCB\xCE\xCC\xE5");
    int32_t weight = 0;
    EXPECT_EQ(BehaviorGetInputValue(b, 1, &weight), ENGINE_OK);
    EXPECT_EQ(weight, 400);
    // The default that does not parse: the type's default and one console line naming block and pin.
    int32_t broken = -1;
    EXPECT_EQ(BehaviorGetInputValue(b, 2, &broken), ENGINE_OK);
    EXPECT_EQ(broken, 0);
    ASSERT_EQ(bench.Console().size(), consoleBefore + 1);
    EXPECT_NE(bench.Console().back().find("Broken"), std::string::npos);
    EXPECT_NE(BehaviorGetOutputWritePtr(b, 0), nullptr);
    // Targetable: the owner is a 2D entity, so it is the target; a 3D target is refused.
    EXPECT_EQ(BehaviorGetTarget(b), BehaviorGetOwner(b));
    EngineParameter* target = static_cast<EngineParameter*>(EngineContextGetObject(bench.Context(), b->target));
    ParameterSetObject(target, bench.CreateObject(CKCID_3DOBJECT, "Cube"));
    EXPECT_EQ(BehaviorGetTarget(b), nullptr);
}

TEST_F(Runtime, PinsChangedAtRunTime) {
    EngineBehavior* b = Probe(kIdle);
    EngineParameter* extra = BehaviorCreateInputParameter(b, "Original 2", T::kBeObject);
    ASSERT_NE(extra, nullptr);
    const EngineObjectId extraId = extra->GetID();
    EXPECT_EQ(BehaviorGetInputParameterCount(b), 2);
    EXPECT_NE(BehaviorCreateOutputParameter(b, "Copy 2", T::kBeObject), nullptr);
    EXPECT_EQ(BehaviorGetOutputParameterCount(b), 1);
    EXPECT_EQ(BehaviorRemoveInputParameter(b, 1), ENGINE_OK);
    EXPECT_EQ(BehaviorGetInputParameterCount(b), 1);
    EXPECT_EQ(EngineContextGetObject(bench.Context(), extraId), nullptr);
    EXPECT_EQ(BehaviorRemoveInputParameter(b, 5), ENGINE_ERR_INVALID_ARGUMENT);
}

TEST_F(Runtime, PrototypeHookMakesTheBlockMissing) {
    EngineControlSetPrototypeNull(true);
    CKERROR result = 0;
    EXPECT_EQ(bench.CreateBehavior(kStdProbe, CKCID_3DOBJECT, &result), nullptr);
    EXPECT_EQ(result, -6);
    EngineControlSetPrototypeNull(false);
    // The answer is kept: the block stays missing for this engine run.
    EXPECT_EQ(bench.CreateBehavior(kStdProbe, CKCID_3DOBJECT, &result), nullptr);
}

TEST_F(Runtime, DestroyedObjectsLookUpAsNullAndIdsAreNotReused) {
    EngineContext* c = bench.Context();
    CKObject* a = bench.CreateObject(CKCID_3DOBJECT, "a");
    const EngineObjectId id = a->GetID();
    EngineObjectArray* arr = EngineCreateObjectArray();
    ObjectArrayAddObject(arr, id);
    EngineContextDestroyObject(c, a, 0, nullptr);
    EXPECT_EQ(EngineContextGetObject(c, id), nullptr);
    EXPECT_EQ(ObjectArrayGetCount(arr), 1);  // arrays keep the stale id
    EXPECT_EQ(ObjectArrayGetObject(arr, c, 0), nullptr);
    CKObject* b = bench.CreateObject(CKCID_3DOBJECT, "b");
    EXPECT_GT(b->GetID(), id);
    EngineDeleteObjectArray(arr);
}

TEST_F(Runtime, ChildrenKeepTheirWorldPoseWhenTheParentGoes) {
    auto* parent = static_cast<CK3dEntity*>(bench.CreateObject(CKCID_3DOBJECT, "p"));
    auto* child = static_cast<CK3dEntity*>(bench.CreateObject(CKCID_3DOBJECT, "c"));
    parent->position = {10, 0, 0};
    parent->axes[0] = {0, 1, 0};
    parent->axes[1] = {-1, 0, 0};
    child->position = {1, 0, 0};
    ASSERT_TRUE(child->SetParent(parent));
    EXPECT_FALSE(parent->SetParent(child));  // a cycle is refused
    EngineContextDestroyObject(bench.Context(), parent, 0, nullptr);
    EXPECT_EQ(child->GetParent(), nullptr);
    EXPECT_FLOAT_EQ(child->position.x, 10);
    EXPECT_FLOAT_EQ(child->position.y, 1);
}

// The table stamp, read by value and where it is kept: every creation and destruction changes
// it, a frame that makes and destroys nothing leaves it.
TEST_F(Runtime, TheTableStampFollowsCreationsAndDestructions) {
    EngineContext* c = bench.Context();
    const uint64_t* at = EngineContextTableStampAt(c);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(EngineContextTableStamp(nullptr), 0u);
    EXPECT_EQ(EngineContextTableStampAt(nullptr), nullptr);
    EngineBehavior* b = Probe(kAgain);
    bench.Activate(b, 0);
    uint64_t before = EngineContextTableStamp(c);
    EXPECT_EQ(*at, before);
    bench.Process();
    EXPECT_EQ(EngineContextTableStamp(c), before) << "a frame that makes nothing";
    CKObject* o = bench.CreateObject(CKCID_3DOBJECT, "made");
    EXPECT_NE(EngineContextTableStamp(c), before);
    EXPECT_EQ(*at, EngineContextTableStamp(c));
    before = *at;
    EngineContextDestroyObject(c, o, 0, nullptr);
    EXPECT_NE(*at, before);
    EXPECT_EQ(*at, EngineContextTableStamp(c));
    EXPECT_EQ(EngineContextTableStampAt(c), at);
}

TEST_F(Runtime, ClassListsAndKinds) {
    EngineContext* c = bench.Context();
    CKObject* cam = bench.CreateObject(CKCID_CAMERA, "cam");
    CKObject* target = bench.CreateObject(CKCID_TARGETCAMERA, "tcam");
    EXPECT_EQ(EngineContextGetObjectCountByClass(c, CKCID_CAMERA), 1);
    EngineObjectArray* list = EngineContextGetObjectListByClass(c, CKCID_CAMERA, 1);
    ASSERT_EQ(ObjectArrayGetCount(list), 2);
    EXPECT_EQ(ObjectArrayGetId(list, 0), cam->GetID());
    EXPECT_EQ(ObjectArrayGetId(list, 1), target->GetID());
    EngineDeleteObjectArray(list);
    EXPECT_TRUE(EngineIsKindOf(target, CKCID_3DENTITY));
    EXPECT_TRUE(EngineIsKindOf(target, CKCID_BEOBJECT));
    EXPECT_FALSE(EngineIsKindOf(target, CKCID_2DENTITY));
    EXPECT_FALSE(EngineClassIsDerivedFrom(CKCID_BEHAVIOR, CKCID_SCENEOBJECT));
    EXPECT_TRUE(EngineClassIsDerivedFrom(CKCID_SPRITETEXT, CKCID_2DENTITY));
    EXPECT_TRUE(EngineClassIsDerivedFrom(CKCID_WAVESOUND, CKCID_BEOBJECT));
    EXPECT_EQ(EngineContextCreateObject(c, CKCID_RENDEROBJECT, "abstract", 0), nullptr);
}

}  // namespace

namespace {

// A block with more inputs than the 64 the runtime keeps in a mask.
constexpr EngineGuid kWideProbe{0x50524F42, 4};
constexpr int kWideInputs = 70;

CKERROR MakeWideProbe(EnginePrototype** out) {
    EnginePrototype* p = CreateBehaviorPrototype("Wide Probe");
    if (!p) return -6;
    for (int i = 0; i < kWideInputs; ++i) PrototypeDeclareInput(p, ("In " + std::to_string(i)).c_str());
    PrototypeDeclareOutput(p, "Out");
    PrototypeDeclareInParameter(p, "Mode", T::kInteger, "0");
    PrototypeDeclareLocalParameter(p, "Runs", T::kInteger, "0");
    PrototypeSetFunction(p, ProbeFunction);
    *out = p;
    return 0;
}

void DeclareWide(EngineDeclarationList* list) {
    DeclarationListAdd(list, Declare("Wide Probe", kWideProbe, MakeWideProbe, CKCID_BEOBJECT));
}

// A run that fires an output, answers 0 and consumes nothing has the inputs that were active
// when it began cleared, on either side of the 64th, through RunBehavior and through Process;
// an input the run itself activated stays active, and so do the inputs it found inactive.
TEST(RuntimeWide, InputsActiveAtTheStartAreClearedAfterAFiringRun) {
    g = Record();
    EngineControlResetHooks();
    EngineTestBench bench{{DeclareProbes, DeclareWide}};
    struct Case {
        EngineGuid block;
        int inputs;
        std::vector<int> activeBefore;
    };
    const Case cases[] = {
        {kProbe, 2, {0}},
        {kWideProbe, kWideInputs, {0, 63}},
        {kWideProbe, kWideInputs, {1, 64, 66}},
        {kWideProbe, kWideInputs, {kWideInputs - 2}},
    };
    for (const Case& k : cases)
        for (const bool process : {false, true}) {
            EngineBehavior* b = bench.CreateBehavior(k.block, CKCID_3DOBJECT);
            ASSERT_NE(b, nullptr);
            ASSERT_EQ(BehaviorGetInputCount(b), k.inputs);
            ASSERT_TRUE(bench.SetInput(b, "Mode", std::to_string(kFireActivateLast).c_str()));
            for (int i : k.activeBefore) bench.Activate(b, i);
            if (process)
                bench.Process();
            else
                bench.Run(b);
            for (int i = 0; i < k.inputs; ++i)
                EXPECT_EQ(BehaviorIsInputActive(b, i), i == k.inputs - 1)
                    << "input " << i << " of " << k.inputs << (process ? " (Process)" : " (RunBehavior)");
            EngineContextDestroyObject(bench.Context(), BehaviorGetOwner(b), 0, nullptr);
        }
    EngineControlResetHooks();
}

TEST(LevelHooks, LevelAddObjectFailsAfterNCalls) {
    EngineControlResetHooks();
    EngineTestBench bench{{}};
    EngineLevel* level = bench.Level();
    CKObject* a = EngineContextCreateObject(bench.Context(), CKCID_3DOBJECT, "a", 0);
    CKObject* b = EngineContextCreateObject(bench.Context(), CKCID_3DOBJECT, "b", 0);
    EngineControlFailLevelAddAfter(1);
    EXPECT_EQ(LevelAddObject(level, a), ENGINE_OK);
    EXPECT_NE(LevelAddObject(level, b), ENGINE_OK);
    EXPECT_TRUE(ObjectIsInScene(a, LevelGetLevelScene(level)));
    EXPECT_FALSE(ObjectIsInScene(b, LevelGetLevelScene(level)));
    EngineControlResetHooks();
    EXPECT_EQ(LevelAddObject(level, b), ENGINE_OK);
    // Only scene objects: a scene or a level is refused.
    EXPECT_NE(LevelAddObject(level, LevelGetLevelScene(level)), ENGINE_OK);
}

}  // namespace
