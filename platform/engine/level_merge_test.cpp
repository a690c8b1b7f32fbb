// Merging a level and launching a scene capture initial states: once per object, in member
// order, keeping a state the scene already holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/engine/context.h"
#include "platform/engine/engine_control.h"

namespace {

// Checks that merging one level into another, and launching a scene, capture each member's initial
// state once and never overwrite a state captured earlier. The tests compare strings: States gives
// name@x for each captured state and Members gives the names, both in the scene's stored order,
// with "?" for an id that resolves to no object. States cuts x to an integer, so the positions
// used are whole numbers.
std::string States(EngineContext* c, const EngineScene* scene) {
    std::string out;
    for (const auto& st : scene->initialStates) {
        CKObject* o = EngineContextGetObject(c, st.object);
        out += (o ? o->Name() : std::string("?")) + "@" + std::to_string(static_cast<int>(st.position.x)) + " ";
    }
    return out;
}

std::string Members(EngineContext* c, const EngineScene* scene) {
    std::string out;
    for (EngineObjectId id : scene->Members()) {
        CKObject* o = EngineContextGetObject(c, id);
        out += (o ? o->Name() : std::string("?")) + " ";
    }
    return out;
}

CK3dEntity* Entity(EngineContext* c, const char* name, float x) {
    auto* e = static_cast<CK3dEntity*>(EngineContextCreateObject(c, CKCID_3DOBJECT, name, 0));
    e->position = {x, 0, 0};
    return e;
}

TEST(LevelMerge, TakesMembersAndStatesOnceInOrder) {
    EngineTestBench bench({});
    EngineContext* c = bench.Context();
    auto* level = static_cast<EngineLevel*>(EngineContextCreateObject(c, CKCID_LEVEL, "Main", 0));
    auto* other = static_cast<EngineLevel*>(EngineContextCreateObject(c, CKCID_LEVEL, "Loaded", 0));
    EngineScene* mine = LevelGetLevelScene(level);
    EngineScene* theirs = LevelGetLevelScene(other);
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(theirs, nullptr);
    CK3dEntity* x = Entity(c, "x", 1);
    CK3dEntity* y = Entity(c, "y", 2);
    CK3dEntity* z = Entity(c, "z", 3);
    mine->AddMember(x->GetID());
    // Captured while x stands at 1, so the merge meets an object that is already a member and
    // already has a state.
    c->CaptureInitialState(mine, x);
    x->position.x = 9;  // moved since: the merge keeps the state the scene has
    for (CK3dEntity* e : {z, x, y}) theirs->AddMember(e->GetID());
    theirs->AddMember(12345678);  // an id that resolves to nothing: a member without a state
    auto* extra = static_cast<EngineScene*>(EngineContextCreateObject(c, CKCID_SCENE, "Extra", 0));
    other->scenes.push_back(extra->GetID());

    ASSERT_EQ(LevelMerge(level, other, 0), ENGINE_OK);
    // x keeps its first place because it was a member before; z, y and the unresolved id follow in
    // the other scene's order.
    EXPECT_EQ(Members(c, mine), "x z y ? ");
    // x@9 here would mean the merge had captured x again; the unresolved id has no entry at all.
    EXPECT_EQ(States(c, mine), "x@1 z@3 y@2 ");
    EXPECT_TRUE(mine->HasMember(z->GetID()));
    // The extra scene changes hands: the receiving level lists it and the other level's list ends
    // up empty, so a second merge has no scene left to bring over.
    EXPECT_EQ(level->scenes, (std::vector<EngineObjectId>{extra->GetID()}));
    EXPECT_TRUE(other->scenes.empty());
    // Merging again adds nothing twice.
    ASSERT_EQ(LevelMerge(level, other, 0), ENGINE_OK);
    EXPECT_EQ(States(c, mine), "x@1 z@3 y@2 ");
    EXPECT_EQ(Members(c, mine), "x z y ? ");
}

TEST(LevelMerge, LaunchCapturesEachMemberOnce) {
    EngineTestBench bench({});
    EngineContext* c = bench.Context();
    auto* level = static_cast<EngineLevel*>(EngineContextCreateObject(c, CKCID_LEVEL, "Main", 0));
    auto* scene = static_cast<EngineScene*>(EngineContextCreateObject(c, CKCID_SCENE, "Stage", 0));
    CK3dEntity* a = Entity(c, "a", 4);
    CK3dEntity* b = Entity(c, "b", 5);
    CK3dEntity* d = Entity(c, "d", 6);
    for (CK3dEntity* e : {a, b, d}) scene->AddMember(e->GetID());
    // Capturing b ahead of the launch puts its state first, although b is the second member.
    c->CaptureInitialState(scene, b);
    b->position.x = 50;
    ASSERT_EQ(LevelLaunchScene(level, scene, 0, 1), ENGINE_OK);
    EXPECT_EQ(States(c, scene), "b@5 a@4 d@6 ");
    a->position.x = 40;
    ASSERT_EQ(LevelLaunchScene(level, scene, 0, 1), ENGINE_OK);
    // The second launch must not recapture, or a would read 40 here.
    EXPECT_EQ(States(c, scene), "b@5 a@4 d@6 ");
    // Restoring uses the captured states.
    ASSERT_TRUE(SceneRestoreInitialState(scene, a));
    // a stood at 40 just before, so 4 can only come from the state captured by the first launch.
    EXPECT_EQ(a->position.x, 4);
}

}  // namespace
