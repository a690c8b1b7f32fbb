// "UserBB Object Copy" and "UserBB UnLoad All Objects" through the engine's block bench.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "player/app/cp936_texts.h"
#include "player/cabinet/object_blocks_testing.h"

namespace {

using cabinet::testing::ObjectBench;
using cabinet::testing::Snapshot;

// Runs the copy block and the unload-all block on the bench and checks which outputs fire, what
// the output parameters hold and what the engine context contains. A copy takes two steps: the run
// that accepts the request fires kCopying, and a later Frame() ends it with kCopied or kFailed.
// Tests therefore change objects or arm engine failures before that frame. The busy state is read
// without naming a block, so it has to be clear again after success and failure alike. Where
// nothing may change, a Snapshot from before the request is compared with one from after it.
constexpr int kCopied = 0, kCopying = 1, kFailed = 2;
constexpr char kCopy[] = "UserBB Object Copy";
constexpr EngineGuid kBeObjectType{0x71D80779, 0x402F42F3};
constexpr EngineGuid kEntity3DType{0x5B8A05D5, 0x31EA28D4};

class ObjectCopy : public ObjectBench {
protected:
    // A copier with `originals` on input 1 onwards (added inputs beyond the first), its outputs
    // made to match by message 12.
    EngineBehavior* Copier(const std::vector<CKObject*>& originals) {
        // The block is placed with one original already declared, so only the second and later
        // ones need an added input.
        EngineBehavior* b = Place(kCopy);
        if (!b) return nullptr;
        // Starts at 1 for that reason: {a, c} adds one input, "Original 2", while a list of one
        // adds none.
        for (size_t i = 1; i < originals.size(); ++i)
            EXPECT_NE(BehaviorCreateInputParameter(b, ("Original " + std::to_string(i + 1)).c_str(), kBeObjectType),
                      nullptr);
        // Has to come after the inputs are added, because the block makes one output per added
        // input when it handles this message.
        bench_->Deliver(b, ENGINE_MSG_PARAMS_EDITED);
        for (size_t i = 0; i < originals.size(); ++i) {
            // A null entry keeps its input but leaves it empty, which is how a test gets a gap in
            // the list.
            if (!originals[i]) continue;
            // Input 0 is not an original, so the original at index i sits on input i + 1.
            EXPECT_EQ(ParameterSetObject(BehaviorGetInputParameter(b, static_cast<int>(i) + 1), originals[i]), ENGINE_OK);
        }
        return b;
    }
    // The output stores an object id, not a pointer; the tests take a null result to mean that no
    // copy was written there.
    CKObject* Out(EngineBehavior* b, int j) {
        return EngineContextGetObject(Ctx(), BehaviorGetOutputParameter(b, j)->value.object);
    }
};

TEST_F(ObjectCopy, CopiesOnTheFrameAfterInOneOutputPerOriginal) {
    CKObject* a = bench_->CreateObject(CKCID_3DOBJECT, "Rock");
    CKObject* c = bench_->CreateObject(CKCID_3DOBJECT, "Tree");
    EngineBehavior* b = Copier({a, c});
    ASSERT_EQ(BehaviorGetOutputParameterCount(b), 2);
    bench_->Activate(b, 0);
    bench_->Process();
    // The first run only accepts the request; the copies are not there until the next frame.
    EXPECT_EQ(Fired(b), std::vector<int>{kCopying});
    // The accepted request uses up its input, unlike one refused while busy, whose input stays
    // active.
    EXPECT_FALSE(BehaviorIsInputActive(b, 0));
    // The query takes no behaviour, so the busy state belongs to the copier as a whole and not to
    // this block.
    EXPECT_TRUE(object_blocks::CopierBusy());
    Frame();
    EXPECT_EQ(Fired(b), std::vector<int>{kCopied});
    EXPECT_FALSE(object_blocks::CopierBusy());
    CKObject* first = Out(b, 0);
    CKObject* second = Out(b, 1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->Name(), "Rock");
    EXPECT_EQ(second->Name(), "Tree");
    // A copy keeps the name of its original, so only the pointers tell that output 0 is a new
    // object and not the rock itself.
    EXPECT_NE(first, a);
    EXPECT_NE(second, c);
    // Dynamic and awake (the block's defaults, version 2).
    EXPECT_EQ(first->GetObjectFlags() & 0x30u, 0x30u);
}

TEST_F(ObjectCopy, Message12MakesOrReshapesOneOutputPerAddedInput) {
    EngineBehavior* b = Place(kCopy);
    ASSERT_EQ(BehaviorGetOutputParameterCount(b), 1);
    EngineParameter* added = BehaviorCreateInputParameter(b, "Hero", kEntity3DType);
    ASSERT_NE(added, nullptr);
    bench_->Deliver(b, ENGINE_MSG_PARAMS_EDITED);
    ASSERT_EQ(BehaviorGetOutputParameterCount(b), 2);
    // The new output takes both type and name from the added input, not from the output that was
    // there before.
    EXPECT_EQ(ParameterGetType(BehaviorGetOutputParameter(b, 1)), kEntity3DType);
    EXPECT_EQ(BehaviorGetOutputParameter(b, 1)->Name(), "Hero");
    EXPECT_EQ(BehaviorGetOutputParameter(b, 0)->Name(), "Copy") << "same type: left alone";
    // Retyping the first original retypes and renames its output.
    EngineParameter* original = BehaviorGetInputParameter(b, 1);
    ASSERT_EQ(ParameterSetType(original, kEntity3DType), ENGINE_OK);
    original->SetName("Enemy");
    bench_->Deliver(b, ENGINE_MSG_PARAMS_EDITED);
    EXPECT_EQ(ParameterGetType(BehaviorGetOutputParameter(b, 0)), kEntity3DType);
    EXPECT_EQ(BehaviorGetOutputParameter(b, 0)->Name(), "Enemy");
    EXPECT_EQ(BehaviorGetOutputParameterCount(b), 2);
    // Other messages change nothing.
    BehaviorCreateInputParameter(b, "Extra", kBeObjectType);
    // There are three originals by now, but only the parameter message reshapes, so the output
    // count stays at 2.
    bench_->Deliver(b, ENGINE_MSG_SETTINGS_EDITED);
    EXPECT_EQ(BehaviorGetOutputParameterCount(b), 2);
}

TEST_F(ObjectCopy, SkipsEmptyInputsLevelsAndStaleIdsAndNeverWritesPastItsOutputs) {
    CKObject* rock = bench_->CreateObject(CKCID_3DOBJECT, "Rock");
    CKObject* gone = bench_->CreateObject(CKCID_3DOBJECT, "Gone");
    CKObject* tree = bench_->CreateObject(CKCID_3DOBJECT, "Tree");
    // Inputs: empty, the level, rock, gone (destroyed before the copy), tree.
    EngineBehavior* b = Copier({nullptr, bench_->Level(), rock, gone, tree});
    // The two copies go to the first two outputs, in input order; the rest stay empty.
    const int outputs = BehaviorGetOutputParameterCount(b);
    // Empty and unusable inputs count too: five originals give five outputs, though only two
    // copies will be written.
    ASSERT_EQ(outputs, 5);
    bench_->Activate(b, 0);
    bench_->Process();
    ASSERT_EQ(Fired(b), std::vector<int>{kCopying});
    // Destroyed after the request was accepted and before the frame that copies, so the copier
    // meets an id that no longer resolves.
    ASSERT_EQ(EngineContextDestroyObject(Ctx(), gone, 0, nullptr), ENGINE_OK);
    Frame();
    ASSERT_EQ(Fired(b), std::vector<int>{kCopied});
    ASSERT_NE(Out(b, 0), nullptr);
    ASSERT_NE(Out(b, 1), nullptr);
    EXPECT_EQ(Out(b, 0)->Name(), "Rock");
    EXPECT_EQ(Out(b, 1)->Name(), "Tree");
    // Copies are packed from output 0 without gaps for skipped inputs: the rock from input 3 lands
    // on output 0, the tree from input 5 on output 1, and outputs 2 to 4 stay empty.
    for (int j = 2; j < outputs; ++j) EXPECT_EQ(Out(b, j), nullptr) << j;
    EXPECT_EQ(IdOf("Bench Level", CKCID_LEVEL), bench_->Level()->GetID()) << "the level was not copied";
    int levels = 0;
    // The second element of each snapshot entry is the class id; a copied level would raise the
    // count to 2.
    for (const auto& o : Snapshot(Ctx()).objects) levels += std::get<1>(o) == CKCID_LEVEL;
    EXPECT_EQ(levels, 1);
}

TEST_F(ObjectCopy, ACopyBeyondTheOutputsIsMadeButNotWritten) {
    CKObject* rock = bench_->CreateObject(CKCID_3DOBJECT, "Rock");
    CKObject* tree = bench_->CreateObject(CKCID_3DOBJECT, "Tree");
    EngineBehavior* b = Place(kCopy);
    // A second original without message 12: one output only.
    EngineParameter* extra = BehaviorCreateInputParameter(b, "Original 2", kBeObjectType);
    ASSERT_EQ(ParameterSetObject(BehaviorGetInputParameter(b, 1), rock), ENGINE_OK);
    ASSERT_EQ(ParameterSetObject(extra, tree), ENGINE_OK);
    // Precondition of the test: two originals but a single output, since the parameter message was
    // not delivered.
    ASSERT_EQ(BehaviorGetOutputParameterCount(b), 1);
    bench_->Activate(b, 0);
    bench_->Process();
    Frame();
    ASSERT_EQ(Fired(b), std::vector<int>{kCopied});
    EXPECT_EQ(Out(b, 0)->Name(), "Rock");
    // Storing the second copy must not append an output either.
    EXPECT_EQ(BehaviorGetOutputParameterCount(b), 1);
}

TEST_F(ObjectCopy, AnEmptyListIsACopyOfNothing) {
    EngineBehavior* b = Copier({nullptr});
    // Taken after the block is placed, so that the block itself does not show up as a difference.
    const auto before = Snapshot(Ctx());
    bench_->Activate(b, 0);
    bench_->Process();
    Frame();
    EXPECT_EQ(Fired(b), std::vector<int>{kCopied});
    EXPECT_EQ(Snapshot(Ctx()), before);
}

TEST_F(ObjectCopy, InWhileBusyFailsWithItsTraceAndStays) {
    CKObject* rock = bench_->CreateObject(CKCID_3DOBJECT, "Rock");
    EngineBehavior* b = Copier({rock});
    bench_->Activate(b, 0);
    // Run() hands back the block's return value: 1 while a copy is pending, where a request that
    // ends at once gives 0.
    ASSERT_EQ(bench_->Run(b), 1);
    ASSERT_EQ(Fired(b), std::vector<int>{kCopying});
    // Drops the lines traced so far, so that each later comparison holds the busy line alone.
    TakeLines();
    const std::string busy = Line("UserObjectCopy", 169, 16, cp936::kCopierBusy);
    // Two rounds show that a refusal neither ends the pending copy nor wears off: each run fails
    // again and traces the line once.
    for (int run = 0; run < 2; ++run) {
        bench_->Activate(b, 0);
        EXPECT_EQ(bench_->Run(b), 1);
        EXPECT_EQ(Fired(b), std::vector<int>{kFailed});
        // The refused request is kept, and this is what lets the block serve it once the copier is
        // free.
        EXPECT_TRUE(BehaviorIsInputActive(b, 0));
        EXPECT_EQ(TakeLines(), std::vector<std::string>{busy});
    }
    // The copy ends; the request that stayed is served next.
    Frame();
    // One frame does both: the first copy ends with kCopied, then the input still active starts a
    // second request with kCopying.
    EXPECT_EQ(Fired(b), (std::vector<int>{kCopied, kCopying}));
    Frame();
    EXPECT_EQ(Fired(b), std::vector<int>{kCopied});
}

TEST_F(ObjectCopy, FlagsFollowSettingsAndVersion) {
    struct Case {
        const char* dynamic;
        const char* awake;
        uint32_t version;
        uint32_t flags;
    };
    // "Dynamic" accounts for bit 0x10 and "Awake Object" for 0x20, so both on gives 0x30. The last
    // row has both off and still expects 0x20, because of its version.
    const Case cases[] = {
        {"TRUE", "TRUE", 0x00020000, 0x30},
        {"FALSE", "TRUE", 0x00020000, 0x20},
        {"TRUE", "FALSE", 0x00020000, 0x10},
        {"FALSE", "FALSE", 0x00020000, 0x00},
        {"FALSE", "FALSE", 0x00010000, 0x20},  // before version 2 a copy is always awake
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        CKObject* rock = bench_->CreateObject(CKCID_3DOBJECT, "Rock");
        EngineBehavior* b = Copier({rock});
        // Set on the placed behaviour before it is activated, as the block picks its rule for the
        // awake bit by this number.
        b->version = c.version;
        ASSERT_TRUE(bench_->SetSetting(b, "Dynamic", c.dynamic));
        ASSERT_TRUE(bench_->SetSetting(b, "Awake Object", c.awake));
        bench_->Activate(b, 0);
        bench_->Process();
        Frame();
        ASSERT_EQ(Fired(b), std::vector<int>{kCopied});
        ASSERT_NE(Out(b, 0), nullptr);
        // Only the two bits under test are compared; other object flags are masked out.
        EXPECT_EQ(Out(b, 0)->GetObjectFlags() & 0x30u, c.flags);
    }
}

TEST_F(ObjectCopy, ACopyTheEngineCannotMakeFailsAndLeavesTheOutputs) {
    CKObject* rock = bench_->CreateObject(CKCID_3DOBJECT, "Rock");
    EngineBehavior* b = Copier({rock});
    const auto before = Snapshot(Ctx());
    // Armed after the snapshot and before the request, so the failure hits the copy made in the
    // coming frame.
    EngineControlFailNextCopy();
    bench_->Activate(b, 0);
    bench_->Process();
    Frame();
    EXPECT_EQ(Fired(b), std::vector<int>{kFailed});
    EXPECT_EQ(Out(b, 0), nullptr);
    // A failed copy may leave nothing behind, not even a half-made object.
    EXPECT_EQ(Snapshot(Ctx()), before);
    // A busy state left set here would make each later request fail as in the busy test.
    EXPECT_FALSE(object_blocks::CopierBusy());
}

TEST_F(ObjectCopy, AFailedQueueFailsAtOnce) {
    CKObject* rock = bench_->CreateObject(CKCID_3DOBJECT, "Rock");
    EngineBehavior* b = Copier({rock});
    plat::testing::SetWorkItemQueueFails(true);
    bench_->Activate(b, 0);
    // With no work item queued there is nothing to wait for: the block returns 0 and fires kFailed
    // in this same run, without kCopying.
    EXPECT_EQ(bench_->Run(b), 0);
    EXPECT_EQ(Fired(b), std::vector<int>{kFailed});
    EXPECT_FALSE(object_blocks::CopierBusy());
}

TEST_F(ObjectBench, UnloadAllEmptiesTheContextAndTheNextProcessRunsCleanly) {
    bench_->CreateObject(CKCID_3DOBJECT, "Rock");
    EngineBehavior* b = Place("UserBB UnLoad All Objects");
    ASSERT_NE(b, nullptr);
    bench_->Activate(b, 0);
    bench_->Process();
    // The list is empty, so the level and the block that did the clearing are gone too; `b` must
    // not be used from here on.
    EXPECT_TRUE(Snapshot(Ctx()).objects.empty());
    EXPECT_EQ(EngineContextGetCurrentLevel(Ctx()), nullptr);
    EXPECT_TRUE(bench_->Errors().empty());
    // These runs have no level at all and still must not log an engine error.
    bench_->Process();
    bench_->Process();
    EXPECT_TRUE(bench_->Errors().empty());
    // A new level with objects of its own: cleared again, and the engine's runs stay clean (the
    // block's own "Success" fires on a behaviour that is gone once its run returns).
    auto* level = static_cast<EngineLevel*>(EngineContextCreateObject(Ctx(), CKCID_LEVEL, "Again", 0));
    ASSERT_EQ(LevelLaunchScene(level, nullptr, 0, 1), ENGINE_OK);
    EngineBehavior* again = Place("UserBB UnLoad All Objects", level);
    bench_->Activate(again, 0);
    // Run directly, so that the return value of a block that destroys itself is checked as well.
    EXPECT_EQ(bench_->Run(again), 0);
    EXPECT_TRUE(Snapshot(Ctx()).objects.empty());
    bench_->Process();
    EXPECT_TRUE(bench_->Errors().empty());
}

TEST_F(ObjectBench, UnloadAllReportsAFailingClear) {
    EngineBehavior* b = Place("UserBB UnLoad All Objects");
    EngineControlThrowOnNextClearAll();
    bench_->Activate(b, 0);
    EXPECT_EQ(bench_->Run(b), 0);
    // Because the clear failed, the behaviour still exists and its outputs can be read, which is
    // not so after a successful clear.
    EXPECT_EQ(Fired(b), std::vector<int>{1});
}

}  // namespace
