// "UserBB Object Loader" through the engine's block bench: frame-by-frame scripts of loads that
// run on the pool while frames go on, held at their start where a test needs them in flight,
// and failures and cancellations that must leave the context exactly as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "player/app/cp936_texts.h"
#include "player/cabinet/object_blocks_testing.h"

namespace {

using cabinet::testing::ContextSnapshot;
using cabinet::testing::kFamily;
using cabinet::testing::kWithLevel;
using cabinet::testing::ObjectBench;
using cabinet::testing::Snapshot;
using cabinet::testing::SpinUntil;

// Outputs of the loader.
constexpr int kLoaded = 0, kLoading = 1, kUnloaded = 2, kFailed = 3;
constexpr char kLoader[] = "UserBB Object Loader";
// The tag passed to Line for the loader's trace lines. It differs from the block's own name and
// from the "ObjectLoaderUser" inside the texts. Whole lines are compared, so the three spellings
// must not be unified.
constexpr char kSource[] = "UserObjectLoader";

// Fixture for tests that drive one or more loaders through the bench. Activate sets an input, the
// next Process starts the load and fires kLoading, and a later Frame sees the load end. HeldFrame
// stands in for Frame while EngineControlHoldLoads(true) is in force. Input 0 is "Load" and input
// 1 is "Unload". Output parameter 0 is the list of loaded objects and parameter 1 the master.
class ObjectLoader : public ObjectBench {
protected:
    // Gives back null when the block could not be placed, and sets "File" only on a placed one.
    // The other inputs and settings keep their defaults unless a test changes them.
    EngineBehavior* Loader(const std::string& file, CKObject* owner = nullptr) {
        EngineBehavior* b = Place(kLoader, owner);
        if (b) {
            EXPECT_TRUE(bench_->SetInput(b, "File", file.c_str()));
        }
        return b;
    }
    // Asks the path manager directly, with the same category 1 and index -1 that ResolveHostPath
    // uses, but without the game-folder rule. The result of the call is ignored, so this suits
    // only names that the data paths find.
    std::string Resolved(const std::string& name) {
        std::string n = name;
        PathManagerResolveFileName(EngineContextGetPathManager(Ctx()), n, 1, -1);
        return n;
    }
    // The level's own scene, which need not be the current one: some tests launch another scene on
    // top of it.
    EngineScene* LevelScene() { return LevelGetLevelScene(bench_->Level()); }
    // An id whose object no longer exists counts as not in the level, so callers need no check of
    // their own.
    bool InLevel(EngineObjectId id) {
        CKObject* o = EngineContextGetObject(Ctx(), id);
        return o && ObjectIsInScene(o, LevelScene());
    }
};

TEST_F(ObjectLoader, LoadsInTheBackgroundAndFiresLoadedOnTheFrameAfter) {
    Write("objects/family.nmo", kFamily);
    EngineBehavior* b = Loader("objects\\family.nmo");
    ASSERT_NE(b, nullptr);
    // A value that is neither 0 nor 1. The block writes its setting as 0 or 1 during a load, so
    // finding 7 afterwards proves that the old value was put back.
    SetKeepSas(7);
    // Must come before the request. Otherwise the load could be over before the held frames get to
    // look at it.
    EngineControlHoldLoads(true);
    bench_->Activate(b, 0);
    bench_->Process();
    EXPECT_EQ(Fired(b), std::vector<int>{kLoading});
    EXPECT_TRUE(object_blocks::LoaderBusy());
    // Held at its start: the game goes on, KeepSAS holds the block's setting meanwhile.
    for (int frame = 0; frame < 3; ++frame) {
        // kLoading belongs to the starting frame alone, so the frames in between must fire
        // nothing.
        HeldFrame();
        EXPECT_TRUE(Fired(b).empty()) << frame;
        EXPECT_EQ(KeepSas(), 0);
    }
    // Moves the bench clock while the load is in flight. The same 250 comes back in the last trace
    // line, "Tick End 250".
    bench_->AdvanceMs(250);
    EngineControlHoldLoads(false);
    Frame();
    EXPECT_EQ(Fired(b), std::vector<int>{kLoaded});
    EXPECT_FALSE(object_blocks::LoaderBusy());
    EXPECT_EQ(KeepSas(), 7);

    // Every object listed in file order, in the level; the parent is the master.
    const std::vector<EngineObjectId> expected = {IdOf("Box Mesh"), IdOf("Parent"), IdOf("Child"), IdOf("Panel")};
    // IdOf gives 0 for a name it does not find. Without this check, missing objects could make the
    // comparison below pass or fail for the wrong reason.
    EXPECT_EQ(std::count(expected.begin(), expected.end(), 0u), 0);
    EXPECT_EQ(Listed(b), expected);
    for (EngineObjectId id : expected) EXPECT_TRUE(InLevel(id)) << id;
    EXPECT_EQ(BehaviorGetOutputParameter(b, 1)->value.object, IdOf("Parent"));

    // The complete trace of one successful load, from request to end. Text, numbers and order all
    // count, and an extra line fails the test too. Step [1] shows the resolved path, not the name
    // as it was typed into "File".
    const std::vector<std::string> want = {
        Line(kSource, 128, 4096, "[1] ObjectLoaderUser Load File [" + Resolved("objects\\family.nmo") + "]"),
        Line(kSource, 139, 4096, "[2] ObjectLoaderUser Write Data Array"),
        Line(kSource, 184, 4096, "[3] ObjectLoaderUser Add Scene and Level"),
        Line(kSource, 220, 4096, "[4] ObjectLoaderUser Set Param"),
        Line(kSource, 231, 4096, "[5] ObjectLoaderUser End Load File"),
        Line(kSource, 234, 16, "[6] ObjectLoaderUser Tick End 250"),
    };
    EXPECT_EQ(TakeLines(), want);
    // The next frame is quiet: nothing runs, nothing is traced.
    Frame();
    // TakeLines has emptied the trace above, so whatever it returned here would come from this
    // second frame alone.
    EXPECT_FALSE(object_blocks::LoaderBusy());
    EXPECT_TRUE(TakeLines().empty());
}

// Each row runs one load with its own settings and scene, and looks at KeepSAS in flight and at
// the object's flags and scenes afterwards.
TEST_F(ObjectLoader, SettingsDecideFlagsSceneAndActivityStatus) {
    struct Case {
        const char* dynamic;
        const char* keep;
        const char* addToScene;
        bool playScene;  // another scene than the level's own is current
        // Compared under the mask 0x33 only. "Dynamic" shows in the bit 0x10: TRUE gives 0x33 and
        // FALSE gives 0x23, while the bits 0x20, 0x02 and 0x01 are expected either way.
        uint32_t flags;
        bool inPlayScene;
    };
    const Case cases[] = {
        {"TRUE", "FALSE", "TRUE", true, 0x33, true},
        {"FALSE", "TRUE", "TRUE", true, 0x23, true},
        {"TRUE", "FALSE", "FALSE", true, 0x33, false},
        // The level's own scene current: add-to-scene counts as off (the level scene holds them anyway).
        {"TRUE", "TRUE", "TRUE", false, 0x33, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        // The increment happens inside this line, so the file and its object carry different
        // numbers. The first round writes set0.nmo, which holds "Solo1", and the lookup after the
        // load uses the raised n as well.
        const std::string file = "set" + std::to_string(n++) + ".nmo";
        Write(file, std::string("VMCOMP 1\nobject @a 3d-object \"Solo") + std::to_string(n) + "\"\n");
        EngineScene* play = nullptr;
        if (c.playScene) {
            play = static_cast<EngineScene*>(EngineContextCreateObject(Ctx(), CKCID_SCENE, "Play", 0));
            ASSERT_EQ(LevelAddScene(bench_->Level(), play), ENGINE_OK);
            ASSERT_EQ(LevelLaunchScene(bench_->Level(), play, 0, 1), ENGINE_OK);
        } else {
            // The rounds before this one left their "Play" scene current, so the level's own scene
            // has to be launched again explicitly.
            ASSERT_EQ(LevelLaunchScene(bench_->Level(), LevelScene(), 0, 1), ENGINE_OK);
        }
        EngineBehavior* b = Loader(file);
        ASSERT_TRUE(bench_->SetSetting(b, "Dynamic", c.dynamic));
        ASSERT_TRUE(bench_->SetSetting(b, "Keep Starting Activity Status", c.keep));
        ASSERT_TRUE(bench_->SetInput(b, "Add To Current Scene", c.addToScene));
        // Again neither 0 nor 1, so that the value put back cannot be mistaken for the block's
        // setting.
        SetKeepSas(3);
        EngineControlHoldLoads(true);
        bench_->Activate(b, 0);
        bench_->Process();
        HeldFrame();
        // The setting is visible only while the load is in flight: 1 for "TRUE" and 0 for "FALSE".
        // After the end the 3 from above is back.
        EXPECT_EQ(KeepSas(), std::string(c.keep) == "TRUE" ? 1 : 0);
        EngineControlHoldLoads(false);
        Frame();
        ASSERT_EQ(Fired(b), std::vector<int>{kLoaded});
        EXPECT_EQ(KeepSas(), 3);
        CKObject* o = EngineContextGetObject(Ctx(), IdOf(("Solo" + std::to_string(n)).c_str()));
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->GetObjectFlags() & 0x33u, c.flags);
        EXPECT_TRUE(InLevel(o->GetID()));
        // Without a "Play" scene there is nothing to ask, so inPlayScene has no effect in the last
        // row. Membership in the level's scene is required in every row.
        if (play) {
            EXPECT_EQ(ObjectIsInScene(o, play), c.inPlayScene);
        }
    }
}

TEST_F(ObjectLoader, AFileWithALevelIsMergedAndItsLevelIsNotListed) {
    Write("level.nmo", kWithLevel);
    EngineBehavior* b = Loader("level.nmo");
    // Counted before the request, so that the comparison below sees just what the merge adds.
    const size_t scenesBefore = bench_->Level()->scenes.size();
    bench_->Activate(b, 0);
    bench_->Process();
    Frame();
    ASSERT_EQ(Fired(b), std::vector<int>{kLoaded});
    EXPECT_EQ(IdOf("Other Level"), 0u) << "the loaded level is destroyed";
    const EngineObjectId visitor = IdOf("Visitor"), extra = IdOf("Extra Scene");
    ASSERT_NE(visitor, 0u);
    ASSERT_NE(extra, 0u);
    EXPECT_TRUE(InLevel(visitor));
    // Exactly one more: the extra scene moves into the running level, and no further scene may
    // come along with the loaded one.
    EXPECT_EQ(bench_->Level()->scenes.size(), scenesBefore + 1);
    EXPECT_NE(std::find(bench_->Level()->scenes.begin(), bench_->Level()->scenes.end(), extra),
              bench_->Level()->scenes.end());
    const std::vector<EngineObjectId> listed = Listed(b);
    EXPECT_EQ(listed, (std::vector<EngineObjectId>{extra, visitor}));
    // The visitor is the master although the scene stands before it in the list.
    EXPECT_EQ(BehaviorGetOutputParameter(b, 1)->value.object, visitor);
}

TEST_F(ObjectLoader, MasterObjectChoice) {
    // Neither object has a parent, so both fit an empty master name. This tells "last match wins"
    // from "first match wins".
    const std::string twoTops = "VMCOMP 1\nobject @a 3d-object \"First\"\nobject @b 3d-object \"Second\"\n";
    struct Case {
        std::string composition;
        const char* master;
        const char* filter;
        const char* expected;  // empty: none
    };
    const Case cases[] = {
        {kFamily, "", "3D Object", "Parent"},        // an empty name: the entity without a parent
        {kFamily, "Child", "3D Object", "Child"},    // an exact name
        {kFamily, "child", "3D Object", ""},         // case counts
        {kFamily, "", "2D Entity", "Panel"},
        {kFamily, "Panel", "3D Object", ""},         // not of the filter class
        {kFamily, "Box Mesh", "3D Object", ""},
        {kFamily, "Parent", "3D Entity", "Parent"},  // derived classes count
        {twoTops, "", "3D Object", "Second"},        // a later match replaces an earlier one
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        // A new file name for each row. The trace above was set before the increment, so it shows
        // the row's index counted from 0.
        const std::string file = "master" + std::to_string(n++) + ".nmo";
        Write(file, c.composition);
        EngineBehavior* b = Loader(file);
        ASSERT_TRUE(bench_->SetInput(b, "Master Object Name", c.master));
        ASSERT_TRUE(bench_->SetInput(b, "Filter Class", c.filter));
        bench_->Activate(b, 0);
        bench_->Process();
        Frame();
        ASSERT_EQ(Fired(b), std::vector<int>{kLoaded});
        CKObject* master = EngineContextGetObject(Ctx(), BehaviorGetOutputParameter(b, 1)->value.object);
        // No master means a null lookup, which is turned into an empty string and so matches the
        // rows that expect "".
        EXPECT_EQ(master ? master->Name() : std::string(), c.expected);
        if (master) {
            const std::vector<EngineObjectId> listed = Listed(b);
            EXPECT_NE(std::find(listed.begin(), listed.end(), master->GetID()), listed.end()) << "the master is this load's";
        }
        // Out of the way for the next case.
        bench_->Activate(b, 1);
        bench_->Process();
        ASSERT_EQ(Fired(b), std::vector<int>{kUnloaded});
    }
}

// One load at a time runs for all loader blocks. The block that holds the slot is told about the
// conflict in each frame, while another block simply waits with its input active.
TEST_F(ObjectLoader, RequestsWhileBusyFailEachFrameOnTheOwnerAndWaitOnOthers) {
    Write("a.nmo", "VMCOMP 1\nobject @a 3d-object \"A\"\n");
    Write("b.nmo", "VMCOMP 1\nobject @b 3d-object \"B\"\n");
    EngineBehavior* first = Loader("a.nmo");
    CKObject* otherOwner = bench_->CreateObject(CKCID_3DENTITY, "Other Owner");
    EngineBehavior* second = Loader("b.nmo", otherOwner);
    EngineControlHoldLoads(true);
    bench_->Activate(first, 0);
    bench_->Process();
    ASSERT_EQ(Fired(first), std::vector<int>{kLoading});
    WaitHeld();
    // Drops what the start has traced, so that each frame below can be compared with exactly one
    // busy line.
    TakeLines();

    // A second "Load" on the owner and a "Load" on another instance while the first is held.
    bench_->Activate(first, 0);
    bench_->Activate(second, 0);
    // Names the file of the first block. As a frame's whole trace must equal this one line, it
    // also shows that the waiting second block traces nothing.
    const std::string busyLoad = Line(kSource, 266, 16, "ObjectLoaderUser: \xD5\xFD\xD4\xDA\xBC\xD3\xD4\xD8\xD7\xCA\xD4\xB4\xA3\xAC"
                                                        "\xB5\xB1\xC7\xB0\xD0\xC2\xB5\xC4\xC7\xEB\xC7\xF3[a.nmo]"
                                                        "\xCE\xDE\xB7\xA8\xB4\xA6\xC0\xED.");
    // More than one frame, because the refusal has to repeat for as long as the request stays
    // active, not just come once.
    for (int frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(frame);
        HeldFrame();
        EXPECT_EQ(Fired(first), std::vector<int>{kFailed});
        EXPECT_TRUE(Fired(second).empty());
        EXPECT_TRUE(BehaviorIsInputActive(first, 0)) << "the request stays";
        EXPECT_TRUE(BehaviorIsInputActive(second, 0));
        EXPECT_EQ(TakeLines(), std::vector<std::string>{busyLoad});
    }
    // "Unload" on the busy owner instead.
    BehaviorActivateInput(first, 0, false);
    bench_->Activate(first, 1);
    HeldFrame();
    EXPECT_EQ(Fired(first), std::vector<int>{kFailed});
    EXPECT_EQ(TakeLines(), std::vector<std::string>{Line(kSource, 271, 16, cp936::kLoaderBusyUnload)});
    // No "Unload" may be pending when the load ends below, where kLoaded is expected on its own.
    BehaviorActivateInput(first, 1, false);

    // The first load ends; then the other instance is served.
    EngineControlHoldLoads(false);
    Frame();
    EXPECT_EQ(Fired(first), std::vector<int>{kLoaded});
    EXPECT_NE(IdOf("A"), 0u);
    // The exact frame in which the waiting block gets its turn is left open. If it started in the
    // same frame in which the first load ended, the loop runs no frame at all. After three frames
    // without a start, the check below fails.
    for (int frame = 0; frame < 3 && !bench_->Fired(second, kLoading); ++frame) Frame();
    EXPECT_EQ(Fired(second), std::vector<int>{kLoading});
    Frame();
    EXPECT_EQ(Fired(second), std::vector<int>{kLoaded});
    EXPECT_NE(IdOf("B"), 0u);
    EXPECT_EQ(Listed(second), std::vector<EngineObjectId>{IdOf("B")});
}

TEST_F(ObjectLoader, UnloadDestroysTheListedObjectsAndMessage9ClearsTheList) {
    Write("family.nmo", kFamily);
    EngineBehavior* b = Loader("family.nmo");
    bench_->Activate(b, 0);
    bench_->Process();
    Frame();
    // A copy of the ids, needed because the block's own list is empty after the unload.
    const std::vector<EngineObjectId> listed = Listed(b);
    ASSERT_EQ(listed.size(), 4u);
    EngineParameter* out = BehaviorGetOutputParameter(b, 0);
    // Read just before the unload, so that the change signal of the load itself does not count.
    const int32_t changes = out->changeCount;
    bench_->Activate(b, 1);
    bench_->Process();
    EXPECT_EQ(Fired(b), std::vector<int>{kUnloaded});
    for (EngineObjectId id : listed) EXPECT_EQ(EngineContextGetObject(Ctx(), id), nullptr) << id;
    EXPECT_TRUE(Listed(b).empty());
    EXPECT_GT(out->changeCount, changes) << "the list's change is signalled";
    // A request that is served clears its input, unlike one refused while the loader is busy.
    EXPECT_FALSE(BehaviorIsInputActive(b, 1));

    // Load again, then reset: message 9 clears the list, the objects stay.
    bench_->Activate(b, 0);
    bench_->Process();
    Frame();
    ASSERT_EQ(Listed(b).size(), 4u);
    // The id is kept before the reset so that the object can still be looked up once the list no
    // longer holds it.
    const EngineObjectId parent = IdOf("Parent");
    bench_->Deliver(b, ENGINE_MSG_RESET_DONE);
    EXPECT_TRUE(Listed(b).empty());
    EXPECT_NE(EngineContextGetObject(Ctx(), parent), nullptr);
}

// When the work item cannot be queued there is no load to wait for: kFailed comes in the starting
// frame itself, without kLoading before it.
TEST_F(ObjectLoader, AFailedQueueFailsAtOnceAndPutsKeepSasBack) {
    Write("a.nmo", "VMCOMP 1\nobject @a 3d-object \"A\"\n");
    EngineBehavior* b = Loader("a.nmo");
    ASSERT_TRUE(bench_->SetSetting(b, "Keep Starting Activity Status", "TRUE"));
    // Chosen to differ from the block's setting. "TRUE" makes the block write 1, so a forgotten
    // restore would leave 1 here; with "FALSE" it would leave 0 and go unnoticed.
    SetKeepSas(0);
    const ContextSnapshot before = Snapshot(Ctx());
    plat::testing::SetWorkItemQueueFails(true);
    bench_->Activate(b, 0);
    bench_->Process();
    EXPECT_EQ(Fired(b), std::vector<int>{kFailed});
    EXPECT_FALSE(object_blocks::LoaderBusy());
    EXPECT_EQ(KeepSas(), 0);
    EXPECT_EQ(Snapshot(Ctx()), before);
    // The queue works again: the next "Load" is served.
    plat::testing::SetWorkItemQueueFails(false);
    bench_->Activate(b, 0);
    bench_->Process();
    EXPECT_EQ(Fired(b), std::vector<int>{kLoading});
    Frame();
    EXPECT_EQ(Fired(b), std::vector<int>{kLoaded});
}

TEST_F(ObjectLoader, FailedLoadsLeaveTheContextAsItWas) {
    // A file beside the data folder, not in it: for a folder named "x" this is "x-outside.nmo" in
    // the same parent.
    const std::filesystem::path outside = std::filesystem::path(data_).parent_path() /
                                          (std::filesystem::path(data_).filename().string() + "-outside.nmo");
    // The unnamed stream is closed at the end of the statement, so the text is on disk before
    // anything reads it. It is a valid composition, so a load that got through would create
    // "Outsider", which the loop checks for.
    std::ofstream(outside) << "VMCOMP 1\nobject @a 3d-object \"Outsider\"\n";
    // The link's own name lies inside the data folder and only its target lies outside, so this
    // row fails only if the target is looked at.
    std::filesystem::create_symlink(outside, std::filesystem::path(data_) / "link.nmo");
    Write("junk.nmo", "this is not a composition\n");
    Write("family.nmo", kFamily);
    std::ofstream(std::filesystem::path(data_) / "huge.nmo") << "VMCOMP 1\n";
    // 256 << 20 is 268435456, so the file is 256 MiB plus one byte. It begins with the usual first
    // line.
    std::filesystem::resize_file(std::filesystem::path(data_) / "huge.nmo", (256u << 20) + 1);
    struct Case {
        std::string file;
        int failAfter;       // -1: no hook
        const char* refused; // a refusal names the path; null: the engine's error
    };
    // The rows with a refused text must report "path refused" with the name exactly as it was
    // given. The others only have to fail with an error line. A missing name belongs to these:
    // ResolveHostPath joins it to the game folder, where it is simply not there.
    const Case cases[] = {
        {"missing.nmo", -1, nullptr},
        {"junk.nmo", -1, nullptr},
        {"family.nmo", 2, nullptr},  // damaged: the load fails after two objects
        {"huge.nmo", -1, nullptr},
        {"..\\x.nmo", -1, "..\\x.nmo"},
        {"C:\\x.nmo", -1, "C:\\x.nmo"},
        {"link.nmo", -1, "link.nmo"},
        {outside.string(), -1, nullptr},  // taken inside the game folder, where it is missing
    };
    // One block serves all rows with only "File" changing, so each row also shows that the failure
    // before it left the block usable.
    EngineBehavior* b = Loader("");
    SetKeepSas(4);
    ASSERT_TRUE(bench_->SetSetting(b, "Keep Starting Activity Status", "TRUE"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(bench_->SetInput(b, "File", c.file.c_str()));
        EngineControlFailLoadAfter(c.failAfter);
        const ContextSnapshot before = Snapshot(Ctx());
        TakeLines();
        bench_->Activate(b, 0);
        bench_->Process();
        // A refused path is no exception: the request first fires kLoading, and the failure
        // arrives with the next frame.
        EXPECT_EQ(Fired(b), std::vector<int>{kLoading});
        Frame();
        EXPECT_EQ(Fired(b), std::vector<int>{kFailed});
        EXPECT_FALSE(object_blocks::LoaderBusy());
        // The setting is "TRUE", so the block writes 1 in flight; the 4 set before the loop must
        // return after every failure.
        EXPECT_EQ(KeepSas(), 4);
        EXPECT_EQ(Snapshot(Ctx()), before);
        EXPECT_EQ(IdOf("Outsider"), 0u);
        const std::vector<std::string> lines = TakeLines();
        // An assertion that stops the test, because the two lines are read by index below.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].find("[1] ObjectLoaderUser Load File ["), std::string::npos);
        EXPECT_NE(lines[1].find("$$@@16$$@@"), std::string::npos) << lines[1];
        if (c.refused) {
            EXPECT_NE(lines[1].find(std::string("path refused [") + c.refused + "]"), std::string::npos) << lines[1];
        }
        EngineControlFailLoadAfter(-1);
    }
    // It lies outside the data folder, so the test removes it by itself.
    std::filesystem::remove(outside);
}

TEST_F(ObjectLoader, ALevelAddFailingHalfwayTakesTheWholeLoadBack) {
    Write("family.nmo", kFamily);
    EngineBehavior* b = Loader("family.nmo");
    SetKeepSas(2);
    const ContextSnapshot before = Snapshot(Ctx());
    // Here the file loads without error and the failure comes later, while the objects are being
    // added to the level. What was already added has to be taken out again along with the rest.
    EngineControlFailLevelAddAfter(2);
    bench_->Activate(b, 0);
    bench_->Process();
    TakeLines();
    Frame();
    EXPECT_EQ(Fired(b), std::vector<int>{kFailed});
    EXPECT_EQ(Snapshot(Ctx()), before);
    EXPECT_TRUE(Listed(b).empty());
    const std::vector<std::string> lines = TakeLines();
    // Searched for instead of compared as a whole, because the steps before the failure leave
    // their lines too. The spelling is matched as the block writes it.
    EXPECT_NE(std::find(lines.begin(), lines.end(), Line(kSource, 238, 16, "catch _OjectLoaderCb")), lines.end());
}

// ClearAll (by "UserBB UnLoad All Objects") or a reload while a load is held: its completion
// drops the result; a loader of the new level asking meanwhile owns the slot, hears "busy" and is
// served once that completion has run.
TEST_F(ObjectLoader, AClearOrReloadWhileALoadIsHeldDropsItsResult) {
    for (const bool reload : {false, true}) {
        SCOPED_TRACE(reload ? "reload" : "unload all");
        Write("a.nmo", "VMCOMP 1\nobject @a 3d-object \"Held\"\n");
        Write("b.nmo", "VMCOMP 1\nobject @b 3d-object \"Fresh\"\n");
        SetKeepSas(6);
        // Owned by the level, so it goes away with the clear below. The pointer must not be used
        // after that point.
        EngineBehavior* b = Loader("a.nmo", EngineContextGetCurrentLevel(Ctx()));
        EngineControlHoldLoads(true);
        bench_->Activate(b, 0);
        bench_->Process();
        ASSERT_EQ(Fired(b), std::vector<int>{kLoading});
        if (reload) {
            // Clears between two frames, while the other branch has a block do it from within a
            // running frame.
            ASSERT_EQ(EngineContextClearAll(Ctx()), ENGINE_OK);
        } else {
            EngineBehavior* all = Place("UserBB UnLoad All Objects", EngineContextGetCurrentLevel(Ctx()));
            bench_->Activate(all, 0);
            HeldFrame();
        }
        // The new composition: a level with a loader of its own that asks at once.
        auto* level = static_cast<EngineLevel*>(EngineContextCreateObject(Ctx(), CKCID_LEVEL, "New Level", 0));
        ASSERT_EQ(LevelLaunchScene(level, nullptr, 0, 1), ENGINE_OK);
        EngineBehavior* fresh = Loader("b.nmo", level);
        // Taken once the new level and its loader exist but before the request, so only the
        // effects of the two loads can show up as differences.
        const ContextSnapshot before = Snapshot(Ctx());
        bench_->Activate(fresh, 0);
        HeldFrame();
        // Here the asking block hears the refusal, where a second block in the busy test only
        // waits: the block that held the slot is gone, and this one has taken its place.
        EXPECT_EQ(Fired(fresh), std::vector<int>{kFailed});
        EngineControlHoldLoads(false);
        // Removes the busy lines. The held load's completion runs in the frame below, so its
        // "dropped" line is still to come.
        TakeLines();
        Frame();
        // The held load ended: nothing of it stays, and the slot is free.
        EXPECT_EQ(IdOf("Held"), 0u);
        const std::vector<std::string> lines = TakeLines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("dropped") != std::string::npos; }));
        // Step [2] is the first one that uses a load's result. The fresh load has only started in
        // this frame, so any such line would belong to the dropped one.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("[2]") != std::string::npos; }),
                  0);
        // Served in the same frame, once the completion has freed the slot.
        EXPECT_EQ(Fired(fresh), std::vector<int>{kLoading});
        Frame();
        EXPECT_EQ(Fired(fresh), std::vector<int>{kLoaded});
        EXPECT_NE(IdOf("Fresh"), 0u);
        // The order matters: the dropped load puts back 6 before the fresh one starts and notes
        // what it finds. The other way round, the fresh load would note the first block's 0 and
        // leave that behind.
        EXPECT_EQ(KeepSas(), 6) << "each request put back what it found";
        // Besides the fresh object the context is as it was when the new loader asked.
        ContextSnapshot after = Snapshot(Ctx());
        // The first element of each entry is the object's id. Only the fresh object is taken out,
        // so anything left over from the held load would still show.
        std::erase_if(after.objects, [&](const auto& o) { return std::get<0>(o) == IdOf("Fresh"); });
        EXPECT_EQ(after.objects, before.objects);
        EXPECT_EQ(EngineContextClearAll(Ctx()), ENGINE_OK);
        // A level again for the next round.
        auto* next = static_cast<EngineLevel*>(EngineContextCreateObject(Ctx(), CKCID_LEVEL, "Bench Again", 0));
        ASSERT_EQ(LevelLaunchScene(next, nullptr, 0, 1), ENGINE_OK);
        bench_->Process();
    }
}

// Shut-down waits for the pool before the context closes: the held load is let go once the
// waiter is seen, and its completion never runs on the closed context.
TEST_F(ObjectLoader, ClosingWaitsForALoadInFlightAndRunsNothingAfterwards) {
    Write("a.nmo", "VMCOMP 1\nobject @a 3d-object \"Late\"\n");
    EngineBehavior* b = Loader("a.nmo");
    EngineControlHoldLoads(true);
    bench_->Activate(b, 0);
    bench_->Process();
    ASSERT_EQ(Fired(b), std::vector<int>{kLoading});
    // Frames are pumped until the load really is held on the pool. Without this the wait below
    // might have nothing in flight to wait for.
    SpinUntil([&] {
        Pump();
        return EngineControlHeldLoads() == 1;
    });
    // The main thread is blocked in WaitForWorkItems, so another thread has to lift the hold. It
    // does so only after a waiter is counted, which proves that the wait began while the load was
    // still held. Without this thread the wait would not end.
    std::thread releaser([] {
        while (plat::testing::WorkItemWaiters() == 0) std::this_thread::yield();
        EngineControlHoldLoads(false);
    });
    plat::WaitForWorkItems();
    releaser.join();
    EXPECT_EQ(plat::PendingWorkItems(), 0);
    TakeLines();
    // No frame has run since the wait, so the completion is still undelivered and is discarded as
    // the bench goes. The context is gone after this, so nothing below may use bench_ or Ctx().
    bench_.reset();
    EXPECT_FALSE(object_blocks::LoaderBusy()) << "the discarded completion freed the slot";
    const std::vector<std::string> lines = TakeLines();
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(lines.empty()) << lines.front();
}

}  // namespace
