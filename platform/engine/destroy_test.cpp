// Destroying several objects together must leave the context exactly as destroying them one by
// one would: members dropped, children detached at their world pose, links and owners cleared,
// message 2 in the same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/engine/context.h"
#include "platform/engine/engine_control.h"

namespace {

constexpr EngineGuid kRecorder{0x44455354, 1};

std::vector<std::string> g_destroyed;  // owner names, in the order message 2 came

int RecorderCallback(const EngineBehaviorContext& ctx) {
    if (ctx.callbackMessage == ENGINE_MSG_DESTROYED) g_destroyed.push_back(BehaviorGetOwner(ctx.behavior)->Name());
    return 0;
}

CKERROR MakeRecorder(EnginePrototype** out) {
    EnginePrototype* p = CreateBehaviorPrototype("Recorder");
    if (!p) return -6;
    PrototypeDeclareInput(p, "In");
    PrototypeDeclareOutput(p, "Out");
    PrototypeDeclareInParameter(p, "Value", engine_types::kInteger, "0");
    PrototypeSetCallback(p, RecorderCallback, 0xFFFFFFFFu, nullptr);
    *out = p;
    return 0;
}

void DeclareRecorder(EngineDeclarationList* list) {
    EngineDeclaration* d = CreateObjectDeclaration("Recorder");
    DeclarationSetType(d, ENGINE_DECLARATION_BEHAVIOR);
    DeclarationSetGuid(d, kRecorder);
    DeclarationSetCreationFunction(d, MakeRecorder);
    DeclarationSetCompatibleClassId(d, CKCID_BEOBJECT);
    DeclarationListAdd(list, d);
}

// One world: a 3D chain g <- p <- c with a second child q of p, a 2D parent and child, a group,
// plain scene objects and behaviours linked to each other.
struct World {
    EngineTestBench bench{{DeclareRecorder}};
    std::map<std::string, EngineObjectId> ids;

    CKObject* Make(CK_CLASSID cid, const std::string& name) {
        CKObject* o = bench.CreateObject(cid, name.c_str());
        ids[name] = o->GetID();
        return o;
    }
    CKObject* Get(const std::string& name) const { return EngineContextGetObject(bench.Context(), ids.at(name)); }

    // `filler` plain objects besides: enough of them and a destruction of a few objects takes
    // the indexed way instead of walking the table.
    explicit World(int filler = 0) {
        g_destroyed.clear();
        for (int i = 0; i < filler; ++i) bench.CreateObject(CKCID_3DOBJECT, "filler");
        auto* g = static_cast<CK3dEntity*>(Make(CKCID_3DOBJECT, "g"));
        auto* p = static_cast<CK3dEntity*>(Make(CKCID_3DOBJECT, "p"));
        auto* c = static_cast<CK3dEntity*>(Make(CKCID_3DOBJECT, "c"));
        auto* q = static_cast<CK3dEntity*>(Make(CKCID_3DOBJECT, "q"));
        g->position = {5, 0, 0};
        g->axes[0] = {0, 0, 1};
        g->axes[2] = {-1, 0, 0};
        p->position = {0, 2, 0};
        p->axes[0] = {0, 1, 0};
        p->axes[1] = {-1, 0, 0};
        c->position = {1, 0, 3};
        q->position = {0, 1, 0};
        EXPECT_TRUE(p->SetParent(g));
        EXPECT_TRUE(c->SetParent(p));
        EXPECT_TRUE(q->SetParent(p));
        auto* s = static_cast<CK2dEntity*>(Make(CKCID_2DENTITY, "s"));
        auto* t = static_cast<CK2dEntity*>(Make(CKCID_2DENTITY, "t"));
        EXPECT_TRUE(t->SetParent(s));
        for (int i = 0; i < 12; ++i) Make(CKCID_3DOBJECT, "a" + std::to_string(i));
        auto* group = static_cast<EngineGroup*>(Make(CKCID_GROUP, "group"));
        for (const char* m : {"a1", "a2", "a3", "c"}) group->Members().push_back(ids.at(m));
        for (const char* owner : {"a4", "a5", "a6"}) {
            EngineBehavior* b = bench.CreateBehavior(kRecorder, CKCID_3DOBJECT, nullptr, Get(owner));
            EXPECT_NE(b, nullptr);
            ids[std::string("b_") + owner] = b->GetID();
        }
        auto* b4 = static_cast<EngineBehavior*>(Get("b_a4"));
        b4->outputs[0].links.push_back({ids.at("b_a5"), 0});
        b4->outputs[0].links.push_back({ids.at("b_a6"), 0});
        g_destroyed.clear();
    }

    // Ids differ between worlds: names compare.
    std::string NameOf(EngineObjectId id) const {
        if (!id) return "none";
        for (const auto& [name, known] : ids)
            if (known == id) return name;
        return "#other";
    }

    // Everything destruction can change, as text.
    std::string Snapshot() const {
        std::string out;
        for (const auto& [name, id] : ids) {
            CKObject* o = EngineContextGetObject(bench.Context(), id);
            out += name + (o ? ":" : ":gone\n");
            if (!o) continue;
            if (auto* e = dynamic_cast<CK3dEntity*>(o)) {
                char pose[160];
                std::snprintf(pose, sizeof pose, " parent %s at %.4f %.4f %.4f x %.3f %.3f %.3f",
                              NameOf(e->ParentId()).c_str(), e->position.x, e->position.y,
                              e->position.z, e->axes[0].x, e->axes[0].y, e->axes[0].z);
                out += pose;
            }
            if (auto* e2 = dynamic_cast<CK2dEntity*>(o)) out += " parent " + NameOf(e2->ParentId());
            if (auto* gr = dynamic_cast<EngineGroup*>(o))
                for (EngineObjectId m : gr->Members()) out += " " + NameOf(m);
            if (auto* b = dynamic_cast<EngineBehavior*>(o))
                for (const auto& k : b->outputs[0].links) out += " ->" + NameOf(k.behavior);
            out += " behaviours " + std::to_string(o->Behaviors().size()) + "\n";
        }
        out += "scene";
        for (EngineObjectId m : bench.Scene()->Members()) out += " " + NameOf(m);
        out += "\nmessage 2:";
        for (const auto& n : g_destroyed) out += " " + n;
        return out;
    }

    std::vector<EngineObjectId> Ids(const std::vector<std::string>& names) const {
        std::vector<EngineObjectId> v;
        for (const auto& n : names) v.push_back(ids.at(n));
        return v;
    }
};

TEST(DestroyMany, SameResultAsOneByOne) {
    const std::vector<std::vector<std::string>> cases = {
        {"p"},                                // children of one parent
        {"p", "g"},                           // a parent chain, inner first
        {"g", "p"},                           // outer first
        {"s", "a2", "c"},                     // 2D parent, group members
        {"a5", "a4", "a6"},                   // behaviour owners: links and message order
        {"b_a5", "a4", "q", "a0", "a11"},     // a behaviour itself, then its linker's owner
        {"g", "p", "c", "q", "s", "t", "a1", "a2", "a3", "a4", "a5", "a6", "group"},
    };
    for (const auto& names : cases) {
        std::string label;
        for (const auto& n : names) label += n + " ";
        SCOPED_TRACE(label);
        World one, many;
        const std::string before = one.Snapshot();
        for (EngineObjectId id : one.Ids(names))
            EXPECT_EQ(EngineContextDestroyObject(one.bench.Context(), EngineContextGetObject(one.bench.Context(), id), 0,
                                                 nullptr),
                      ENGINE_OK);
        const std::vector<EngineObjectId> batch = many.Ids(names);
        EXPECT_EQ(EngineContextDestroyObjects(many.bench.Context(), batch.data(), static_cast<int>(batch.size()), 0, nullptr),
                  ENGINE_OK);
        EXPECT_NE(one.Snapshot(), before);
        EXPECT_EQ(many.Snapshot(), one.Snapshot());
    }
}

// Turns on walking the whole table for every destruction while it lives.
struct ScanEveryDestroy {
    ScanEveryDestroy() { engine_internal::hooks().destroyByScan = true; }
    ~ScanEveryDestroy() { engine_internal::hooks().destroyByScan = false; }
};

// The indexed way against the walk over the whole table, object by object in a world large
// enough that every single destruction takes the indexed way.
TEST(DestroyMany, IndexedSameAsWalkingTheTable) {
    const std::vector<std::vector<std::string>> cases = {
        {"p"}, {"g", "p"}, {"s"}, {"t", "s"}, {"a5"}, {"a4", "a6"}, {"b_a5", "a4"}, {"group", "a1"},
        {"g", "p", "c", "q", "s", "t", "a1", "a2", "a3", "a4", "a5", "a6", "group"},
    };
    for (const auto& names : cases) {
        std::string label;
        for (const auto& n : names) label += n + " ";
        SCOPED_TRACE(label);
        World indexed(400), walked(400);
        const std::string before = indexed.Snapshot();
        for (EngineObjectId id : indexed.Ids(names))
            ASSERT_EQ(EngineContextDestroyObject(indexed.bench.Context(), EngineContextGetObject(indexed.bench.Context(), id), 0,
                                                 nullptr),
                      ENGINE_OK);
        {
            ScanEveryDestroy scan;
            for (EngineObjectId id : walked.Ids(names))
                ASSERT_EQ(EngineContextDestroyObject(walked.bench.Context(), EngineContextGetObject(walked.bench.Context(), id), 0,
                                                     nullptr),
                          ENGINE_OK);
        }
        EXPECT_NE(indexed.Snapshot(), before);
        EXPECT_EQ(indexed.Snapshot(), walked.Snapshot());
    }
}

// The children index follows parents changed after creation and parents that came with a load.
TEST(DestroyMany, IndexFollowsNewParentsAndLoadedOnes) {
    // A composition with a parent, its child and a 2D pair, as the engine's writer emits it.
    std::string composition;
    {
        EngineTestBench maker({});
        EngineContextClearAll(maker.Context());
        auto* lp = static_cast<CK3dEntity*>(EngineContextCreateObject(maker.Context(), CKCID_3DOBJECT, "lp", 0));
        auto* lc = static_cast<CK3dEntity*>(EngineContextCreateObject(maker.Context(), CKCID_3DOBJECT, "lc", 0));
        auto* ls = static_cast<CK2dEntity*>(EngineContextCreateObject(maker.Context(), CKCID_2DENTITY, "ls", 0));
        auto* lt = static_cast<CK2dEntity*>(EngineContextCreateObject(maker.Context(), CKCID_2DENTITY, "lt", 0));
        lp->position = {3, 0, 0};
        lp->axes[0] = {0, 1, 0};
        lp->axes[1] = {-1, 0, 0};
        lc->position = {1, 0, 0};
        ASSERT_TRUE(lc->SetParent(lp));
        ASSERT_TRUE(lt->SetParent(ls));
        composition = EngineControlSaveComposition(maker.Context());
    }
    auto script = [&](World& w) {
        // q moves from p to g, c leaves p: destroying p then takes neither along.
        ASSERT_TRUE(static_cast<CK3dEntity*>(w.Get("q"))->SetParent(static_cast<CK3dEntity*>(w.Get("g"))));
        ASSERT_TRUE(static_cast<CK3dEntity*>(w.Get("c"))->SetParent(nullptr));
        ASSERT_TRUE(static_cast<CK3dEntity*>(w.Get("a0"))->SetParent(static_cast<CK3dEntity*>(w.Get("p"))));
        EngineContext* c = w.bench.Context();
        EngineObjectArray* array = EngineCreateObjectArray();
        ASSERT_EQ(EngineContextLoadFromMemory(c, static_cast<uint32_t>(composition.size()), composition.data(), array, 0),
                  ENGINE_OK);
        for (EngineObjectId id : array->ids)
            if (CKObject* o = EngineContextGetObject(c, id)) w.ids[o->Name()] = id;
        EngineDeleteObjectArray(array);
        ASSERT_EQ(w.ids.count("lc"), 1u);
        for (const char* name : {"p", "lp", "ls", "g"})
            ASSERT_EQ(EngineContextDestroyObject(c, w.Get(name), 0, nullptr), ENGINE_OK) << name;
    };
    World indexed(400), walked(400);
    script(indexed);
    {
        ScanEveryDestroy scan;
        script(walked);
    }
    EXPECT_EQ(indexed.Snapshot(), walked.Snapshot());
    // What that is: lc at its world pose, lt without a parent, a0 and q detached where they were.
    auto* lc = static_cast<CK3dEntity*>(indexed.Get("lc"));
    ASSERT_NE(lc, nullptr);
    EXPECT_EQ(lc->ParentId(), 0u);
    EXPECT_NEAR(lc->position.x, 3, 1e-5);
    EXPECT_NEAR(lc->position.y, 1, 1e-5);
    EXPECT_EQ(static_cast<CK2dEntity*>(indexed.Get("lt"))->ParentId(), 0u);
    EXPECT_EQ(static_cast<CK3dEntity*>(indexed.Get("a0"))->ParentId(), 0u);
    EXPECT_EQ(static_cast<CK3dEntity*>(indexed.Get("q"))->ParentId(), 0u);
    EXPECT_EQ(static_cast<CK3dEntity*>(indexed.Get("c"))->ParentId(), 0u);
}

// After ClearAll the indexes start again: new parents and children are found.
TEST(DestroyMany, IndexStartsAgainAfterClearAll) {
    World w(400);
    EngineContext* c = w.bench.Context();
    ASSERT_EQ(EngineContextClearAll(c), ENGINE_OK);
    for (int i = 0; i < 100; ++i) EngineContextCreateObject(c, CKCID_3DOBJECT, "filler", 0);
    auto* parent = static_cast<CK3dEntity*>(EngineContextCreateObject(c, CKCID_3DOBJECT, "parent", 0));
    auto* child = static_cast<CK3dEntity*>(EngineContextCreateObject(c, CKCID_3DOBJECT, "child", 0));
    auto* group = static_cast<EngineGroup*>(EngineContextCreateObject(c, CKCID_GROUP, "group", 0));
    parent->position = {0, 0, 7};
    ASSERT_TRUE(child->SetParent(parent));
    group->Members() = {parent->GetID(), child->GetID()};
    const EngineObjectId childId = child->GetID();
    ASSERT_EQ(EngineContextDestroyObject(c, parent, 0, nullptr), ENGINE_OK);
    ASSERT_EQ(EngineContextGetObject(c, childId), child);
    EXPECT_EQ(child->ParentId(), 0u);
    EXPECT_NEAR(child->position.z, 7, 1e-5);
    EXPECT_EQ(group->Members(), (std::vector<EngineObjectId>{childId}));
}

// What the effects are, not only that both ways agree.
TEST(DestroyMany, ChildrenMembersAndLinksAreDetached) {
    World w;
    auto* c = static_cast<CK3dEntity*>(w.Get("c"));
    const std::vector<EngineObjectId> batch = w.Ids({"g", "p", "a2", "s", "a5"});
    const EngineObjectId cId = w.ids.at("c"), a2 = w.ids.at("a2"), b5 = w.ids.at("b_a5");
    ASSERT_EQ(EngineContextDestroyObjects(w.bench.Context(), batch.data(), 5, 0, nullptr), ENGINE_OK);
    for (const char* gone : {"g", "p", "a2", "s", "a5", "b_a5"}) EXPECT_EQ(w.Get(gone), nullptr) << gone;
    // c: (1,0,3) in p, p at (0,2,0) with x->y, y->-x in g, g at (5,0,0) with x->z, z->-x.
    // In g: (0,1,3) + (0,2,0) = (0,3,3); in the world: (0,3,0) + (-3,0,0) + (5,0,0) = (2,3,0).
    ASSERT_NE(w.Get("c"), nullptr);
    EXPECT_EQ(c->ParentId(), 0u);
    EXPECT_NEAR(c->position.x, 2, 1e-5);
    EXPECT_NEAR(c->position.y, 3, 1e-5);
    EXPECT_NEAR(c->position.z, 0, 1e-5);
    EXPECT_EQ(static_cast<CK2dEntity*>(w.Get("t"))->ParentId(), 0u);
    const auto& members = static_cast<EngineGroup*>(w.Get("group"))->Members();
    EXPECT_EQ(std::count(members.begin(), members.end(), a2), 0);
    EXPECT_EQ(std::count(members.begin(), members.end(), cId), 1);
    const auto& scene = w.bench.Scene()->Members();
    EXPECT_EQ(std::count(scene.begin(), scene.end(), a2), 0);
    EXPECT_FALSE(w.bench.Scene()->HasMember(a2));
    EXPECT_TRUE(w.bench.Scene()->HasMember(cId));
    const auto& links = static_cast<EngineBehavior*>(w.Get("b_a4"))->outputs[0].links;
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].behavior, w.ids.at("b_a6"));
    EXPECT_NE(links[0].behavior, b5);
    EXPECT_EQ(g_destroyed, (std::vector<std::string>{"a5"}));
}

// A level goes with its own scene, and the current level and scene are forgotten.
TEST(DestroyMany, TheCurrentLevelGoesWithItsScene) {
    World w;
    EngineContext* c = w.bench.Context();
    ASSERT_NE(EngineContextGetCurrentLevel(c), nullptr);
    const EngineObjectId levelScene = w.bench.Level()->levelScene;
    const EngineObjectId batch[] = {w.bench.Level()->GetID(), w.bench.Scene()->GetID(), w.ids.at("a0")};
    ASSERT_EQ(EngineContextDestroyObjects(c, batch, 3, 0, nullptr), ENGINE_OK);
    EXPECT_EQ(EngineContextGetCurrentLevel(c), nullptr);
    EXPECT_EQ(EngineContextGetCurrentScene(c), nullptr);
    EXPECT_EQ(EngineContextGetObject(c, levelScene), nullptr);
    EXPECT_NE(w.Get("a1"), nullptr);
    // Ids already gone and repeated ones are passed over.
    EXPECT_EQ(EngineContextDestroyObjects(c, batch, 3, 0, nullptr), ENGINE_OK);
    EXPECT_EQ(EngineContextDestroyObjects(c, nullptr, 1, 0, nullptr), ENGINE_ERR_INVALID_ARGUMENT);
}

}  // namespace
