// Adding objects to a level in one call, a scene's dependencies found through the children
// index, and a load published from another thread indexed as adopting it object by object would.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/engine/context.h"
#include "platform/engine/engine_control.h"

namespace {

std::string Names(EngineContext* c, const std::vector<EngineObjectId>& ids) {
    std::string out;
    for (EngineObjectId id : ids) {
        CKObject* o = EngineContextGetObject(c, id);
        out += (o ? o->Name() : std::string("?")) + " ";
    }
    return out;
}

std::string Members(EngineContext* c, const EngineScene* scene) { return Names(c, scene->Members()); }

// The same objects made in a bench of its own: the names tell where each went.
struct Twin {
    EngineTestBench bench{{}};
    EngineContext* c() { return bench.Context(); }
    std::vector<CKObject*> Make(const std::vector<std::pair<CK_CLASSID, std::string>>& what) {
        std::vector<CKObject*> out;
        for (const auto& [cid, name] : what)
            out.push_back(name == "null"              ? nullptr
                          : cid == CKCID_BEHAVIOR ? c()->Create(cid, name)  // the public maker refuses behaviours
                                                  : EngineContextCreateObject(c(), cid, name.c_str(), 0));
        return out;
    }
};

TEST(LevelAddObjects, SameMembersAndAnswerAsOneCallPerObject) {
    struct Case {
        const char* name;
        std::vector<std::pair<CK_CLASSID, std::string>> objects;
        int failAfter;           // the level-add hook, -1 off
        bool dropLevelScene;     // the level has lost its own scene
        CKERROR result;
        int added;
    };
    const std::vector<Case> cases = {
        {"all addable", {{CKCID_3DOBJECT, "a"}, {CKCID_2DENTITY, "b"}, {CKCID_MESH, "m"}, {CKCID_GROUP, "g"}}, -1, false, ENGINE_OK, 4},
        {"a scene in the middle stops there", {{CKCID_3DOBJECT, "a"}, {CKCID_SCENE, "s"}, {CKCID_3DOBJECT, "b"}}, -1, false, ENGINE_ERR_INVALID_ARGUMENT, 1},
        {"a level first adds nothing", {{CKCID_LEVEL, "l"}, {CKCID_3DOBJECT, "a"}}, -1, false, ENGINE_ERR_INVALID_ARGUMENT, 0},
        {"a behaviour is no scene object", {{CKCID_3DOBJECT, "a"}, {CKCID_SPRITE, "p"}, {CKCID_BEHAVIOR, "x"}}, -1, false, ENGINE_ERR_INVALID_ARGUMENT, 2},
        {"a null object", {{CKCID_3DOBJECT, "a"}, {CKCID_3DOBJECT, "null"}, {CKCID_3DOBJECT, "b"}}, -1, false, ENGINE_ERR_INVALID_ARGUMENT, 1},
        {"the hook stops the third", {{CKCID_3DOBJECT, "a"}, {CKCID_3DOBJECT, "b"}, {CKCID_3DOBJECT, "c"}, {CKCID_3DOBJECT, "d"}}, 2, false, ENGINE_ERR_INVALID_ARGUMENT, 2},
        {"no level scene", {{CKCID_3DOBJECT, "a"}, {CKCID_3DOBJECT, "b"}}, -1, true, ENGINE_ERR_NOT_FOUND, 0},
        {"nothing to add", {}, -1, false, ENGINE_OK, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Twin batch, single;
        std::vector<CKObject*> objects = batch.Make(k.objects);
        std::vector<CKObject*> same = single.Make(k.objects);
        for (Twin* t : {&batch, &single})
            if (k.dropLevelScene) t->bench.Level()->levelScene = 0;
        // What the level scene must hold afterwards: what it held, then the objects added, in order.
        std::string expected;
        if (EngineScene* before = LevelGetLevelScene(batch.bench.Level())) expected = Members(batch.c(), before);
        for (int i = 0; i < k.added; ++i) expected += objects[i]->Name() + std::string(" ");
        EngineControlResetHooks();
        EngineControlFailLevelAddAfter(k.failAfter);
        int added = -1;
        EXPECT_EQ(LevelAddObjects(batch.bench.Level(), objects.data(), static_cast<int>(objects.size()), &added), k.result);
        EXPECT_EQ(added, k.added);
        // One call per object, stopping at the first refusal.
        EngineControlResetHooks();
        EngineControlFailLevelAddAfter(k.failAfter);
        CKERROR r = ENGINE_OK;
        int one = 0;
        for (CKObject* o : same) {
            r = LevelAddObject(single.bench.Level(), o);
            if (r != ENGINE_OK) break;
            ++one;
        }
        EngineControlResetHooks();
        EXPECT_EQ(r, k.result);
        EXPECT_EQ(one, k.added);
        EngineScene* a = LevelGetLevelScene(batch.bench.Level());
        EngineScene* b = LevelGetLevelScene(single.bench.Level());
        ASSERT_EQ(a == nullptr, b == nullptr);
        if (a) {
            EXPECT_EQ(Members(batch.c(), a), expected);
            EXPECT_EQ(Members(batch.c(), a), Members(single.c(), b));
        }
    }
    EngineTestBench bench{{}};
    EXPECT_EQ(LevelAddObjects(nullptr, nullptr, 0), ENGINE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(LevelAddObjects(bench.Level(), nullptr, 2), ENGINE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(LevelAddObjects(bench.Level(), nullptr, -1), ENGINE_ERR_INVALID_ARGUMENT);
}

// With dependencies an entity brings its mesh and its children, each child followed by its own,
// in creation order whatever order the parents were set in.
TEST(SceneAddObjectToScene, ChildrenJoinInCreationOrder) {
    EngineTestBench bench{{}};
    EngineContext* c = bench.Context();
    auto make3d = [&](const char* name) { return static_cast<CK3dEntity*>(EngineContextCreateObject(c, CKCID_3DOBJECT, name, 0)); };
    auto make2d = [&](const char* name) { return static_cast<CK2dEntity*>(EngineContextCreateObject(c, CKCID_2DENTITY, name, 0)); };
    CK3dEntity* p = make3d("p");
    CK3dEntity* c1 = make3d("c1");
    CK3dEntity* c2 = make3d("c2");
    CK3dEntity* c3 = make3d("c3");
    CK3dEntity* g = make3d("g");
    CK3dEntity* other = make3d("other");
    auto* mesh = static_cast<EngineMesh*>(EngineContextCreateObject(c, CKCID_MESH, "mesh", 0));
    p->SetCurrentMesh(mesh);
    ASSERT_TRUE(c3->SetParent(p));
    ASSERT_TRUE(c1->SetParent(other));
    ASSERT_TRUE(c1->SetParent(p));
    ASSERT_TRUE(g->SetParent(c1));
    ASSERT_TRUE(c2->SetParent(p));
    CK2dEntity* s = make2d("s");
    CK2dEntity* t1 = make2d("t1");
    CK2dEntity* t2 = make2d("t2");
    ASSERT_TRUE(t2->SetParent(s));
    ASSERT_TRUE(t1->SetParent(s));
    // A child destroyed is no longer found.
    CK2dEntity* gone = make2d("gone");
    ASSERT_TRUE(gone->SetParent(s));
    ASSERT_EQ(EngineContextDestroyObject(c, gone, 0, nullptr), ENGINE_OK);

    auto* scene = static_cast<EngineScene*>(EngineContextCreateObject(c, CKCID_SCENE, "Scene", 0));
    ASSERT_EQ(SceneAddObjectToScene(scene, p, 1), ENGINE_OK);
    ASSERT_EQ(SceneAddObjectToScene(scene, s, 1), ENGINE_OK);
    EXPECT_EQ(Members(c, scene), "p mesh c1 g c2 c3 s t1 t2 ");
    EXPECT_FALSE(scene->HasMember(other->GetID()));
    // Without dependencies only the object itself.
    auto* bare = static_cast<EngineScene*>(EngineContextCreateObject(c, CKCID_SCENE, "Bare", 0));
    ASSERT_EQ(SceneAddObjectToScene(bare, p, 0), ENGINE_OK);
    EXPECT_EQ(Members(c, bare), "p ");
}

// A composition with parents (3D and 2D), a group, a scene and an object the duplicate pass
// replaces by an existing one, as the engine's writer emits it.
std::string FamilyComposition() {
    EngineTestBench maker({});
    EngineContext* c = maker.Context();
    EngineContextClearAll(c);
    auto* mesh = static_cast<EngineMesh*>(EngineContextCreateObject(c, CKCID_MESH, "Shared", 0));
    auto* root = static_cast<CK3dEntity*>(EngineContextCreateObject(c, CKCID_3DOBJECT, "root", 0));
    auto* kid = static_cast<CK3dEntity*>(EngineContextCreateObject(c, CKCID_3DOBJECT, "kid", 0));
    auto* grandkid = static_cast<CK3dEntity*>(EngineContextCreateObject(c, CKCID_3DOBJECT, "grandkid", 0));
    auto* panel = static_cast<CK2dEntity*>(EngineContextCreateObject(c, CKCID_2DENTITY, "panel", 0));
    auto* label = static_cast<CK2dEntity*>(EngineContextCreateObject(c, CKCID_2DENTITY, "label", 0));
    auto* group = static_cast<EngineGroup*>(EngineContextCreateObject(c, CKCID_GROUP, "team", 0));
    auto* scene = static_cast<EngineScene*>(EngineContextCreateObject(c, CKCID_SCENE, "stage", 0));
    root->position = {5, 0, 0};
    kid->position = {1, 0, 0};
    kid->SetCurrentMesh(mesh);
    kid->SetParent(root);
    grandkid->SetParent(kid);
    label->SetParent(panel);
    group->Members() = {kid->GetID(), label->GetID()};
    scene->AddMember(root->GetID());
    scene->AddMember(kid->GetID());
    return EngineControlSaveComposition(c);
}

// What the table holds after a load: its objects in creation order, the children found through
// the index, and what destroying a few objects (the indexed way) leaves.
std::string Outcome(EngineContext* c, const std::vector<EngineObjectId>& loaded) {
    std::string out = "order: ";
    EngineObjectArray* all = EngineContextGetObjectListByClass(c, CKCID_OBJECT, 1);
    out += Names(c, all->ids);
    EngineDeleteObjectArray(all);
    std::map<std::string, CKObject*> by;
    for (EngineObjectId id : loaded)
        if (CKObject* o = EngineContextGetObject(c, id)) by[o->Name()] = o;
    for (const char* parent : {"root", "kid", "panel"}) {
        out += std::string("| children of ") + parent + ": ";
        for (CKObject* k : c->ChildrenInOrder(by[parent]->GetID())) out += k->Name() + " ";
    }
    const std::vector<EngineObjectId> meshes = c->IdsByClass(CKCID_MESH);
    out += "| meshes " + std::to_string(meshes.size()) + " kid's mesh " +
           static_cast<CK3dEntity*>(by["kid"])->GetCurrentMesh()->Name();
    EngineContextDestroyObject(c, by["kid"], 0, nullptr);
    EngineContextDestroyObject(c, by["panel"], 0, nullptr);
    out += "| group: " + Names(c, static_cast<EngineGroup*>(by["team"])->Members());
    out += "| stage: " + Members(c, static_cast<EngineScene*>(by["stage"]));
    auto* grandkid = static_cast<CK3dEntity*>(by["grandkid"]);
    out += "| grandkid parent " + std::to_string(grandkid->ParentId()) + " at " +
           std::to_string(static_cast<int>(grandkid->position.x));
    out += " label parent " + std::to_string(static_cast<CK2dEntity*>(by["label"])->ParentId());
    return out;
}

TEST(Publish, AnotherThreadsLoadIsIndexedAsOneByOne) {
    const std::string composition = FamilyComposition();
    // Each way: loaded on the owning thread, or on another thread and published by Process, with
    // the duplicate pass keeping every object or replacing the mesh by the context's own.
    for (bool elsewhere : {false, true}) {
        for (int meshMode : {0, 3}) {
            SCOPED_TRACE(std::string(elsewhere ? "another thread" : "owning thread") + ", mesh mode " +
                         std::to_string(meshMode));
            EngineTestBench bench{{}};
            EngineContext* c = bench.Context();
            // Enough objects that destroying two takes the indexed way.
            for (int i = 0; i < 64; ++i) EngineContextCreateObject(c, CKCID_3DOBJECT, "filler", 0);
            EngineContextCreateObject(c, CKCID_MESH, "Shared", 0);
            EngineContextSetAutomaticLoadMode(c, 0, 0, meshMode, 0);
            EngineObjectArray* existing = EngineContextGetObjectListByClass(c, CKCID_OBJECT, 1);
            const std::string before = Names(c, existing->ids);
            EngineDeleteObjectArray(existing);
            EngineObjectArray* array = EngineCreateObjectArray();
            auto load = [&] {
                EXPECT_EQ(EngineContextLoadFromMemory(c, static_cast<uint32_t>(composition.size()), composition.data(), array, 0x23),
                          ENGINE_OK);
            };
            if (elsewhere) {
                std::thread loader(load);
                loader.join();
                bench.Process();
            } else {
                load();
            }
            const std::vector<EngineObjectId> loaded = array->ids;
            EngineDeleteObjectArray(array);
            std::string want = "order: " + before;
            want += meshMode == 3 ? "root kid grandkid panel label team stage " : "Shared root kid grandkid panel label team stage ";
            want += "| children of root: kid | children of kid: grandkid | children of panel: label ";
            want += meshMode == 3 ? "| meshes 1 kid's mesh Shared" : "| meshes 2 kid's mesh Shared";
            want += "| group: label | stage: root | grandkid parent 0 at 6 label parent 0";
            EXPECT_EQ(Outcome(c, loaded), want);
        }
    }
}

}  // namespace
