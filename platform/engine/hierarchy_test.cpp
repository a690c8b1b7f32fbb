// Walks over one entity's children: a 3D parent moved with its children kept in place, a 2D
// parent carrying its children, and copies that take the children along. Each runs on a small
// hierarchy with holes: children created before their parent, destroyed, moved to another
// parent, grandchildren, 2D and 3D entities mixed, and a table compacted after many
// destructions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/engine/context.h"

namespace {

constexpr float kPi = 3.14159265358979f;

struct Pose {
    VxVector pos;
    VxVector axes[3];
};

Pose WorldOf(const CK3dEntity* e) {
    Pose p;
    e->GetPosition(&p.pos);
    e->GetOrientation(&p.axes[2], &p.axes[1], &p.axes[0]);
    return p;
}

void ExpectSamePose(const Pose& a, const Pose& b, const std::string& what) {
    const float eps = 1e-4f;
    auto near = [&](const VxVector& x, const VxVector& y, const char* part) {
        EXPECT_NEAR(x.x, y.x, eps) << what << " " << part;
        EXPECT_NEAR(x.y, y.y, eps) << what << " " << part;
        EXPECT_NEAR(x.z, y.z, eps) << what << " " << part;
    };
    near(a.pos, b.pos, "position");
    for (int i = 0; i < 3; ++i) near(a.axes[i], b.axes[i], "axis");
}

Pose LocalOf(const CK3dEntity* e) {
    Pose p;
    p.pos = e->position;
    for (int i = 0; i < 3; ++i) p.axes[i] = e->axes[i];
    return p;
}

bool SameLocal(const CK3dEntity* e, const Pose& was) {
    auto eq = [](const VxVector& x, const VxVector& y) { return x.x == y.x && x.y == y.y && x.z == y.z; };
    return eq(e->position, was.pos) && eq(e->axes[0], was.axes[0]) && eq(e->axes[1], was.axes[1]) &&
           eq(e->axes[2], was.axes[2]);
}

// Names of the objects of the table from position `from` of the creation order on.
std::string NamesFrom(EngineContext* c, size_t from) {
    std::string out;
    for (size_t i = from; i < c->orderObjects.size(); ++i)
        if (CKObject* o = c->orderObjects[i]) out += o->Name() + " ";
    return out;
}

// The 3D family. The parent's children are, in creation order, "early" (made before the parent
// and given to it last), "c1" (given to "q" first) and "c2"; "gone" was destroyed, "away" went
// to "q". "g" is a child of "c1". Filler entities, a third of them children of the parent, are destroyed in
// numbers that make the table compact its order. 2D entities sit among them.
struct Family3d {
    EngineTestBench bench{{}};
    EngineContext* c = bench.Context();
    CK3dEntity *early, *p, *c1, *gone, *away, *q, *c2, *g;
    EngineMesh* mesh;
    CK2dEntity *flat, *flatKid;

    CK3dEntity* Make(const char* name, VxVector at) {
        auto* e = static_cast<CK3dEntity*>(EngineContextCreateObject(c, CKCID_3DOBJECT, name, 0));
        e->position = at;
        return e;
    }

    Family3d() {
        early = Make("early", {1, 2, 3});
        p = Make("p", {10, 0, 0});
        const VxVector up{0, 1, 0};
        p->Rotate(&up, 0.5f);
        flat = static_cast<CK2dEntity*>(EngineContextCreateObject(c, CKCID_2DENTITY, "flat", 0));
        std::vector<CKObject*> filler;
        for (int i = 0; i < 150; ++i) {
            CK3dEntity* f = Make("filler", {0, 0, static_cast<float>(i)});
            if (i % 3 == 0) {
                EXPECT_TRUE(f->SetParent(p));
            }
            filler.push_back(f);
        }
        c1 = Make("c1", {0, 1, 0});
        gone = Make("gone", {0, 0, 5});
        away = Make("away", {2, 0, 0});
        q = Make("q", {-5, 0, 0});
        flatKid = static_cast<CK2dEntity*>(EngineContextCreateObject(c, CKCID_2DENTITY, "flatKid", 0));
        c2 = Make("c2", {0, 0, -2});
        g = Make("g", {1, 1, 1});
        mesh = static_cast<EngineMesh*>(EngineContextCreateObject(c, CKCID_MESH, "pm", 0));
        p->SetCurrentMesh(mesh);
        EXPECT_TRUE(c1->SetParent(q));
        EXPECT_TRUE(c1->SetParent(p));
        EXPECT_TRUE(gone->SetParent(p));
        EXPECT_TRUE(away->SetParent(p));
        EXPECT_TRUE(c2->SetParent(p));
        EXPECT_TRUE(g->SetParent(c1));
        EXPECT_TRUE(flatKid->SetParent(flat));
        EXPECT_TRUE(early->SetParent(p));
        EXPECT_TRUE(away->SetParent(q));
        const VxVector x{1, 0, 0};
        c1->Rotate(&x, 0.25f);
        EXPECT_EQ(EngineContextDestroyObject(c, gone, 0, nullptr), ENGINE_OK);
        std::vector<EngineObjectId> ids;
        for (CKObject* f : filler) ids.push_back(f->GetID());
        EXPECT_EQ(EngineContextDestroyObjects(c, ids.data(), static_cast<int>(ids.size()), 0, nullptr), ENGINE_OK);
        // The table's order was compacted: no places of destroyed objects are left in it.
        EXPECT_EQ(std::count(c->order.begin(), c->order.end(), 0u), 0);
    }

    std::vector<CK3dEntity*> All() const { return {early, p, c1, away, q, c2, g}; }
};

// A 3D parent moved with keepChildren leaves each child (and so each grandchild) where it is
// in the world; without it the children ride along with their local poses unchanged. Entities
// that are not its children are left alone either way.
TEST(Hierarchy, A3dParentKeepsItsChildrenInTheWorld) {
    struct Move {
        const char* name;
        void (*apply)(CK3dEntity* p, bool keep);
    };
    const Move moves[] = {
        {"SetPosition", [](CK3dEntity* p, bool keep) {
             const VxVector to{3, -4, 7};
             p->SetPosition(&to, nullptr, keep);
         }},
        {"SetPosition relative", [](CK3dEntity* p, bool keep) {
             const VxVector by{0, 0, 2};
             p->SetPosition(&by, p, keep);
         }},
        {"Rotate", [](CK3dEntity* p, bool keep) {
             const VxVector axis{1, 1, 0};
             p->Rotate(&axis, kPi / 3, nullptr, keep);
         }},
        {"SetOrientation", [](CK3dEntity* p, bool keep) {
             const VxVector dir{0, 1, 0}, up{0, 0, -1};
             p->SetOrientation(&dir, &up, nullptr, nullptr, keep);
         }},
        {"LookAt", [](CK3dEntity* p, bool keep) {
             const VxVector at{-20, 5, 3};
             p->LookAt(&at, nullptr, keep);
         }},
    };
    for (const Move& m : moves) {
        for (bool keep : {true, false}) {
            SCOPED_TRACE(std::string(m.name) + (keep ? " keeping children" : " carrying children"));
            Family3d f;
            std::vector<Pose> world;
            std::vector<Pose> local;
            for (CK3dEntity* e : f.All()) {
                world.push_back(WorldOf(e));
                local.push_back(LocalOf(e));
            }
            m.apply(f.p, keep);
            const Pose moved = WorldOf(f.p);
            EXPECT_FALSE(SameLocal(f.p, local[1]));
            const std::vector<CK3dEntity*> all = f.All();
            for (size_t i = 0; i < all.size(); ++i) {
                CK3dEntity* e = all[i];
                if (e == f.p) continue;
                const bool child = e == f.early || e == f.c1 || e == f.c2;
                const bool descendant = child || e == f.g;
                // Kept children change their local pose to stay; everything else keeps its own.
                if (keep || !descendant) ExpectSamePose(WorldOf(e), world[i], e->Name());
                EXPECT_EQ(SameLocal(e, local[i]), !(keep && child)) << e->Name();
            }
            if (!keep) {
                // Carried: the child's world pose is the moved parent's applied to its local pose.
                Pose c2 = WorldOf(f.c2);
                VxVector expect = moved.pos;
                for (int k = 0; k < 3; ++k) {
                    const float l = k == 0 ? f.c2->position.x : k == 1 ? f.c2->position.y : f.c2->position.z;
                    expect = {expect.x + l * moved.axes[k].x, expect.y + l * moved.axes[k].y,
                              expect.z + l * moved.axes[k].z};
                }
                EXPECT_NEAR(c2.pos.x, expect.x, 1e-4f);
                EXPECT_NEAR(c2.pos.y, expect.y, 1e-4f);
                EXPECT_NEAR(c2.pos.z, expect.z, 1e-4f);
            }
            EXPECT_EQ(f.c->ChildrenInOrder(f.p->GetID()).size(), 3u);
            // The child that came to "q" from "p" is kept (or carried) by "q" alone.
            const Pose awayWas = WorldOf(f.away), awayLocal = LocalOf(f.away);
            m.apply(f.q, keep);
            if (keep) ExpectSamePose(WorldOf(f.away), awayWas, "away");
            EXPECT_EQ(SameLocal(f.away, awayLocal), !keep);
        }
    }
}

// A child that changed parent in a load: a composition's hierarchy, loaded on the owning thread
// and on another one (published by Process), is kept by a move as one built by hand.
TEST(Hierarchy, ALoadedParentKeepsItsLoadedChildren) {
    std::string text;
    {
        EngineTestBench maker{{}};
        EngineContext* m = maker.Context();
        EngineContextClearAll(m);
        auto make = [&](const char* name, VxVector at) {
            auto* e = static_cast<CK3dEntity*>(EngineContextCreateObject(m, CKCID_3DOBJECT, name, 0));
            e->position = at;
            return e;
        };
        CK3dEntity* kid = make("kid", {0, 2, 0});
        CK3dEntity* root = make("root", {4, 0, 0});
        CK3dEntity* other = make("other", {0, 0, 9});
        CK3dEntity* grandkid = make("grandkid", {1, 0, 0});
        EXPECT_TRUE(kid->SetParent(other));
        EXPECT_TRUE(grandkid->SetParent(kid));
        EXPECT_TRUE(kid->SetParent(root));
        text = EngineControlSaveComposition(m);
    }
    for (bool otherThread : {false, true}) {
        SCOPED_TRACE(otherThread ? "published" : "loaded on the owning thread");
        EngineTestBench bench{{}};
        EngineContext* c = bench.Context();
        EngineObjectArray* a = EngineCreateObjectArray();
        if (otherThread) {
            CKERROR r = -1;
            std::thread t([&] { r = EngineContextLoadFromMemory(c, static_cast<uint32_t>(text.size()), text.data(), a, 0); });
            t.join();
            ASSERT_EQ(r, ENGINE_OK);
            bench.Process();
        } else {
            ASSERT_EQ(EngineContextLoadFromMemory(c, static_cast<uint32_t>(text.size()), text.data(), a, 0), ENGINE_OK);
        }
        std::map<std::string, CK3dEntity*> by;
        for (int i = 0; i < ObjectArrayGetCount(a); ++i)
            if (auto* e = dynamic_cast<CK3dEntity*>(ObjectArrayGetObject(a, c, i))) by[e->Name()] = e;
        ASSERT_EQ(by.size(), 4u);
        const Pose kid = WorldOf(by["kid"]), grandkid = WorldOf(by["grandkid"]), other = WorldOf(by["other"]);
        const VxVector to{-1, -1, -1}, axis{0, 0, 1};
        by["root"]->SetPosition(&to, nullptr, true);
        by["root"]->Rotate(&axis, 1.0f, nullptr, true);
        ExpectSamePose(WorldOf(by["kid"]), kid, "kid");
        ExpectSamePose(WorldOf(by["grandkid"]), grandkid, "grandkid");
        ExpectSamePose(WorldOf(by["other"]), other, "other");
        EXPECT_NEAR(WorldOf(by["root"]).pos.x, -1, 1e-5f);
        EngineDeleteObjectArray(a);
    }
}

// The 2D family: "panel" has, in creation order, "early", "k1" (given to "other" first) and
// "k2"; "gone" was destroyed, "away" went to "other"; "grand" is a child of "k1". 3D entities sit among them.
struct Family2d {
    EngineTestBench bench{{}};
    EngineContext* c = bench.Context();
    CK2dEntity *early, *panel, *k1, *gone, *away, *other, *k2, *grand;
    CK3dEntity* solid;

    CK2dEntity* Make(const char* name, VxRect r) {
        auto* e = static_cast<CK2dEntity*>(EngineContextCreateObject(c, CKCID_2DENTITY, name, 0));
        e->SetRect(r);
        return e;
    }

    Family2d() {
        early = Make("early", {1, 1, 2, 2});
        panel = Make("panel", {10, 10, 110, 60});
        solid = static_cast<CK3dEntity*>(EngineContextCreateObject(c, CKCID_3DOBJECT, "solid", 0));
        k1 = Make("k1", {20, 20, 30, 30});
        gone = Make("gone", {0, 0, 4, 4});
        away = Make("away", {50, 50, 60, 60});
        other = Make("other", {200, 200, 300, 300});
        k2 = Make("k2", {40, 10, 45, 15});
        grand = Make("grand", {21, 21, 22, 22});
        EXPECT_TRUE(k1->SetParent(other));
        EXPECT_TRUE(k1->SetParent(panel));
        EXPECT_TRUE(gone->SetParent(panel));
        EXPECT_TRUE(away->SetParent(panel));
        EXPECT_TRUE(k2->SetParent(panel));
        EXPECT_TRUE(grand->SetParent(k1));
        EXPECT_TRUE(early->SetParent(panel));
        EXPECT_TRUE(away->SetParent(other));
        EXPECT_EQ(EngineContextDestroyObject(c, gone, 0, nullptr), ENGINE_OK);
    }

    std::string Rects() const {
        std::string out;
        for (CK2dEntity* e : {early, panel, k1, away, other, k2, grand}) {
            VxRect r;
            e->GetRect(&r);
            char line[96];
            std::snprintf(line, sizeof line, "%s %g,%g,%g,%g; ", e->Name().c_str(), r.left, r.top, r.right, r.bottom);
            out += line;
        }
        return out;
    }
};

// A 2D parent moved carries its descendants by the same offset unless they are kept; other
// entities stay.
TEST(Hierarchy, A2dParentCarriesItsDescendants) {
    struct Case {
        const char* name;
        bool keep;
        bool relative;
        const char* rects;
    };
    const Case cases[] = {
        {"carried", false, false,
         "early 6,16,7,17; panel 15,25,115,75; k1 25,35,35,45; away 50,50,60,60; other 200,200,300,300; "
         "k2 45,25,50,30; grand 26,36,27,37; "},
        {"kept", true, false,
         "early 1,1,2,2; panel 15,25,115,75; k1 20,20,30,30; away 50,50,60,60; other 200,200,300,300; "
         "k2 40,10,45,15; grand 21,21,22,22; "},
        {"carried, relative to another", false, true,
         "early 196,196,197,197; panel 205,205,305,255; k1 215,215,225,225; away 50,50,60,60; "
         "other 200,200,300,300; k2 235,205,240,210; grand 216,216,217,217; "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Family2d f;
        if (k.relative)
            f.panel->SetPosition({5, 5}, false, k.keep, f.other);
        else
            f.panel->SetPosition({15, 25}, false, k.keep);
        EXPECT_EQ(f.Rects(), k.rects);
        EXPECT_EQ(f.solid->position.x, 0);
    }
    // The child that went from "panel" to "other" moves with "other".
    {
        Family2d f;
        f.other->SetPosition({0, 0}, false, false);
        EXPECT_EQ(f.Rects(),
                  "early 1,1,2,2; panel 10,10,110,60; k1 20,20,30,30; away -150,-150,-140,-140; other 0,0,100,100; "
                  "k2 40,10,45,15; grand 21,21,22,22; ");
    }
    // Moving a child carries only its own descendants.
    Family2d f;
    f.k1->SetPosition({0, 0}, false, false);
    EXPECT_EQ(f.Rects(),
              "early 1,1,2,2; panel 10,10,110,60; k1 0,0,10,10; away 50,50,60,60; other 200,200,300,300; "
              "k2 40,10,45,15; grand 1,1,2,2; ");
}

// A chain of 64 entities, the deepest a parent chain may be, moves whole; a 65th link and a
// loop are refused, so the walk down the chain always ends.
TEST(Hierarchy, DeepChainsMoveWholeAndLoopsAreRefused) {
    EngineTestBench bench{{}};
    EngineContext* c = bench.Context();
    std::vector<CK2dEntity*> chain2;
    std::vector<CK3dEntity*> chain3;
    for (int i = 0; i < 64; ++i) {
        auto* e2 = static_cast<CK2dEntity*>(EngineContextCreateObject(c, CKCID_2DENTITY, "link", 0));
        e2->SetRect({0, 0, 1, 1});
        auto* e3 = static_cast<CK3dEntity*>(EngineContextCreateObject(c, CKCID_3DOBJECT, "link", 0));
        e3->position = {1, 0, 0};
        if (i > 0) {
            ASSERT_TRUE(e2->SetParent(chain2.back()));
            ASSERT_TRUE(e3->SetParent(chain3.back()));
        }
        chain2.push_back(e2);
        chain3.push_back(e3);
    }
    auto* extra2 = static_cast<CK2dEntity*>(EngineContextCreateObject(c, CKCID_2DENTITY, "extra", 0));
    auto* extra3 = static_cast<CK3dEntity*>(EngineContextCreateObject(c, CKCID_3DOBJECT, "extra", 0));
    EXPECT_FALSE(extra2->SetParent(chain2.back()));
    EXPECT_FALSE(extra3->SetParent(chain3.back()));
    EXPECT_FALSE(chain2.front()->SetParent(chain2[10]));
    EXPECT_FALSE(chain3.front()->SetParent(chain3[10]));
    EXPECT_FALSE(chain2[5]->SetParent(chain2[5]));

    chain2.front()->SetPosition({100, 0}, false, false);
    for (CK2dEntity* e : chain2) {
        VxRect r;
        e->GetRect(&r);
        EXPECT_EQ(r.left, 100);
    }
    // Keeping the children of the root leaves the whole chain in the world.
    const Pose last = WorldOf(chain3.back());
    EXPECT_NEAR(last.pos.x, 64, 1e-4f);
    const VxVector to{0, 50, 0};
    chain3.front()->SetPosition(&to, nullptr, true);
    ExpectSamePose(WorldOf(chain3.back()), last, "the chain's end");
    EXPECT_NEAR(WorldOf(chain3[1]).pos.x, 2, 1e-4f);
    // Carried: the first child's local offset is now (2, -50, 0), the other links' (1, 0, 0).
    const VxVector to2{0, 80, 0};
    chain3.front()->SetPosition(&to2, nullptr, false);
    EXPECT_NEAR(WorldOf(chain3.back()).pos.x, 64, 1e-4f);
    EXPECT_NEAR(WorldOf(chain3.back()).pos.y, 30, 1e-4f);
}

// A copy with the children takes the parent's mesh and its children, each child followed by its
// own, in creation order; destroyed children and children that moved to another parent stay
// behind, and a copy's children are the copies.
TEST(Hierarchy, CopiesTakeTheChildrenInCreationOrder) {
    Family3d f;
    const size_t before = f.c->orderObjects.size();
    EngineObjectArray* ids = EngineCreateObjectArray();
    ObjectArrayAddObject(ids, f.p->GetID());
    EngineObjectArray* out = EngineContextCopyObjects(f.c, ids, ENGINE_COPY_MESH | ENGINE_COPY_CHILDREN, ENGINE_COPY_DYNAMIC, 0);
    ASSERT_EQ(ObjectArrayGetCount(out), 1);
    EXPECT_EQ(NamesFrom(f.c, before), "p pm early c1 g c2 ");
    auto* copy = static_cast<CK3dEntity*>(ObjectArrayGetObject(out, f.c, 0));
    EXPECT_EQ(copy->GetParent(), nullptr);
    EXPECT_NE(copy->GetCurrentMesh(), f.mesh);
    std::string kids;
    for (CKObject* k : f.c->ChildrenInOrder(copy->GetID())) {
        auto* e = static_cast<CK3dEntity*>(k);
        kids += e->Name() + (e->GetObjectFlags() & ENGINE_COPY_DYNAMIC ? "+ " : " ");
        for (CKObject* kk : f.c->ChildrenInOrder(k->GetID())) kids += "(" + kk->Name() + ") ";
    }
    EXPECT_EQ(kids, "early+ c1+ (g) c2+ ");
    // The originals keep their own children.
    EXPECT_EQ(f.c->ChildrenInOrder(f.p->GetID()).size(), 3u);
    EXPECT_EQ(f.c->ChildrenInOrder(f.q->GetID()).size(), 1u);

    // Without the children bit only the parent (and here its mesh) is copied.
    const size_t mid = f.c->orderObjects.size();
    EngineObjectArray* bare = EngineContextCopyObjects(f.c, ids, ENGINE_COPY_MESH, 0, 0);
    EXPECT_EQ(NamesFrom(f.c, mid), "p pm ");
    // A 2D parent's children are not copied.
    const size_t flatAt = f.c->orderObjects.size();
    EngineObjectArray* flatIds = EngineCreateObjectArray();
    ObjectArrayAddObject(flatIds, f.flat->GetID());
    EngineObjectArray* flatOut = EngineContextCopyObjects(f.c, flatIds, ENGINE_COPY_CHILDREN, 0, 0);
    EXPECT_EQ(NamesFrom(f.c, flatAt), "flat ");
    for (EngineObjectArray* a : {ids, out, bare, flatIds, flatOut}) EngineDeleteObjectArray(a);
}

// A child listed before its parent is copied once: its copy keeps the original parent, and the
// parent's copy takes the other children but no copy of that copy.
TEST(Hierarchy, ACopiedChildIsNotCopiedAgainWithItsParent) {
    Family3d f;
    const size_t before = f.c->orderObjects.size();
    EngineObjectArray* ids = EngineCreateObjectArray();
    ObjectArrayAddObject(ids, f.c1->GetID());
    ObjectArrayAddObject(ids, f.p->GetID());
    ObjectArrayAddObject(ids, f.c1->GetID());
    EngineObjectArray* out = EngineContextCopyObjects(f.c, ids, ENGINE_COPY_CHILDREN, 0, 0);
    ASSERT_EQ(ObjectArrayGetCount(out), 3);
    EXPECT_EQ(NamesFrom(f.c, before), "c1 g p early c2 ");
    auto* c1Copy = static_cast<CK3dEntity*>(ObjectArrayGetObject(out, f.c, 0));
    auto* pCopy = static_cast<CK3dEntity*>(ObjectArrayGetObject(out, f.c, 1));
    EXPECT_EQ(ObjectArrayGetId(out, 2), c1Copy->GetID());
    EXPECT_EQ(c1Copy->GetParent(), f.p);
    EXPECT_EQ(pCopy->GetCurrentMesh(), f.mesh);
    std::string kids;
    for (CKObject* k : f.c->ChildrenInOrder(pCopy->GetID())) kids += k->Name() + " ";
    EXPECT_EQ(kids, "early c2 ");
    kids.clear();
    for (CKObject* k : f.c->ChildrenInOrder(f.p->GetID())) kids += k->Name() + " ";
    EXPECT_EQ(kids, "early c1 c2 c1 ");
    for (EngineObjectArray* a : {ids, out}) EngineDeleteObjectArray(a);
}

}  // namespace
