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

    World() {
        g_destroyed.clear();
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
