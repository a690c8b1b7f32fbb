// Walks over one entity's children in a context of N objects, against the same work done over a
// plain std::vector of those children in the same run:
// - a 3D parent of 8 children turned with its children kept in the world (Rotate, keepChildren)
//   against taking the children's world poses from the vector, turning the parent alone and
//   putting each child back with the public SetOrientation and SetPosition (which work out the
//   child's parent pose twice where the keeping move does it once);
// - a 2D parent of 8 children of 2 children each moved with its descendants (SetPosition)
//   against moving each rectangle of a vector-of-vectors tree by the same offset;
// - a copy of a 3D parent of 8 children with the children bit (then the copies destroyed)
//   against copying the parent and the vector's children without it, parenting each copy by
//   hand (then destroyed the same way).
// The rest of the context is filler entities, 3D and 2D, none of them related to the parents.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "platform/engine/context.h"
#include "platform/engine/engine_control.h"

namespace {

// The live objects of a context (its order list keeps the holes of destroyed ones).
double LiveObjects(const EngineContext* c) {
    return static_cast<double>(
        std::count_if(c->orderObjects.begin(), c->orderObjects.end(), [](const CKObject* o) { return o != nullptr; }));
}

constexpr int kChildren = 8;

struct Scene {
    EngineTestBench bench{{}};
    EngineContext* c = bench.Context();
    CK3dEntity* parent3 = nullptr;
    std::vector<CK3dEntity*> kids3;
    CK2dEntity* parent2 = nullptr;
    std::vector<CK2dEntity*> kids2;
    std::vector<std::vector<CK2dEntity*>> grandkids2;

    explicit Scene(int objects) {
        parent3 = static_cast<CK3dEntity*>(EngineContextCreateObject(c, CKCID_3DOBJECT, "p3", 0));
        parent2 = static_cast<CK2dEntity*>(EngineContextCreateObject(c, CKCID_2DENTITY, "p2", 0));
        parent2->SetRect({0, 0, 100, 100});
        const int related = 2 + kChildren + kChildren + 2 * kChildren;
        const int filler = objects > related ? objects - related : 0;
        // Children are spread through the table among the filler, as a game's loads leave them.
        const int gap = filler / kChildren;
        int made = 0;
        for (int i = 0; i < kChildren; ++i) {
            for (int k = 0; k < gap; ++k, ++made)
                EngineContextCreateObject(c, made % 2 ? CKCID_2DENTITY : CKCID_3DOBJECT, "filler", 0);
            auto* k3 = static_cast<CK3dEntity*>(EngineContextCreateObject(c, CKCID_3DOBJECT, "k3", 0));
            k3->position = {static_cast<float>(i), 1, 0};
            k3->SetParent(parent3);
            kids3.push_back(k3);
            auto* k2 = static_cast<CK2dEntity*>(EngineContextCreateObject(c, CKCID_2DENTITY, "k2", 0));
            k2->SetRect({1, 1, 2, 2});
            k2->SetParent(parent2);
            kids2.push_back(k2);
            grandkids2.emplace_back();
            for (int j = 0; j < 2; ++j) {
                auto* g = static_cast<CK2dEntity*>(EngineContextCreateObject(c, CKCID_2DENTITY, "g2", 0));
                g->SetRect({2, 2, 3, 3});
                g->SetParent(k2);
                grandkids2.back().push_back(g);
            }
        }
        for (; made < filler; ++made) EngineContextCreateObject(c, made % 2 ? CKCID_2DENTITY : CKCID_3DOBJECT, "filler", 0);
    }
};

void BM_KeepChildren3d(benchmark::State& state) {
    Scene s(static_cast<int>(state.range(0)));
    const VxVector axis{0, 1, 0};
    for (auto _ : state) s.parent3->Rotate(&axis, 0.01f, nullptr, true);
    state.counters["objects"] = LiveObjects(s.c);
}
BENCHMARK(BM_KeepChildren3d)->Arg(100)->Arg(10000);

void BM_KeepChildren3dVectorReference(benchmark::State& state) {
    Scene s(static_cast<int>(state.range(0)));
    const VxVector axis{0, 1, 0};
    struct Kept {
        VxVector pos, dir, up, right;
    };
    std::vector<Kept> kept(s.kids3.size());
    for (auto _ : state) {
        for (size_t i = 0; i < s.kids3.size(); ++i) {
            s.kids3[i]->GetPosition(&kept[i].pos);
            s.kids3[i]->GetOrientation(&kept[i].dir, &kept[i].up, &kept[i].right);
        }
        s.parent3->Rotate(&axis, 0.01f, nullptr, false);
        for (size_t i = 0; i < s.kids3.size(); ++i) {
            s.kids3[i]->SetOrientation(&kept[i].dir, &kept[i].up, &kept[i].right, nullptr, false);
            s.kids3[i]->SetPosition(&kept[i].pos, nullptr, false);
        }
    }
    state.counters["objects"] = LiveObjects(s.c);
}
BENCHMARK(BM_KeepChildren3dVectorReference)->Arg(100)->Arg(10000);

void BM_Move2dWithChildren(benchmark::State& state) {
    Scene s(static_cast<int>(state.range(0)));
    float x = 0;
    for (auto _ : state) {
        x = x > 100 ? 0 : x + 1;
        s.parent2->SetPosition({x, 0}, false, false);
    }
    state.counters["objects"] = LiveObjects(s.c);
}
BENCHMARK(BM_Move2dWithChildren)->Arg(100)->Arg(10000);

void MoveRect(CK2dEntity* e, float dx) {
    VxRect r;
    e->GetRect(&r);
    e->SetRect({r.left + dx, r.top, r.right + dx, r.bottom});
}

void BM_Move2dVectorReference(benchmark::State& state) {
    Scene s(static_cast<int>(state.range(0)));
    float x = 0;
    for (auto _ : state) {
        x = x > 100 ? 0 : x + 1;
        VxRect r;
        s.parent2->GetRect(&r);
        const float dx = x - r.left;
        MoveRect(s.parent2, dx);
        for (size_t i = 0; i < s.kids2.size(); ++i) {
            MoveRect(s.kids2[i], dx);
            for (CK2dEntity* g : s.grandkids2[i]) MoveRect(g, dx);
        }
    }
    state.counters["objects"] = LiveObjects(s.c);
}
BENCHMARK(BM_Move2dVectorReference)->Arg(100)->Arg(10000);

void DestroyAll(EngineContext* c, const std::vector<EngineObjectId>& ids) {
    EngineContextDestroyObjects(c, ids.data(), static_cast<int>(ids.size()), 0, nullptr);
}

void BM_CopyWithChildren(benchmark::State& state) {
    Scene s(static_cast<int>(state.range(0)));
    EngineObjectArray* ids = EngineCreateObjectArray();
    ObjectArrayAddObject(ids, s.parent3->GetID());
    std::vector<EngineObjectId> made;
    for (auto _ : state) {
        EngineObjectArray* out = EngineContextCopyObjects(s.c, ids, ENGINE_COPY_CHILDREN, 0, 0);
        auto* copy = static_cast<CK3dEntity*>(ObjectArrayGetObject(out, s.c, 0));
        made.assign({copy->GetID()});
        for (CKObject* k : s.c->ChildrenInOrder(copy->GetID())) made.push_back(k->GetID());
        if (made.size() != 1 + kChildren) state.SkipWithError("copy without its children");
        DestroyAll(s.c, made);
        EngineDeleteObjectArray(out);
    }
    EngineDeleteObjectArray(ids);
    state.counters["objects"] = LiveObjects(s.c);
}
BENCHMARK(BM_CopyWithChildren)->Arg(100)->Arg(10000);

void BM_CopyVectorReference(benchmark::State& state) {
    Scene s(static_cast<int>(state.range(0)));
    EngineObjectArray* ids = EngineCreateObjectArray();
    ObjectArrayAddObject(ids, s.parent3->GetID());
    for (CK3dEntity* k : s.kids3) ObjectArrayAddObject(ids, k->GetID());
    std::vector<EngineObjectId> made;
    for (auto _ : state) {
        EngineObjectArray* out = EngineContextCopyObjects(s.c, ids, 0, 0, 0);
        auto* copy = static_cast<CK3dEntity*>(ObjectArrayGetObject(out, s.c, 0));
        made.assign({copy->GetID()});
        for (int i = 1; i <= kChildren; ++i) {
            auto* k = static_cast<CK3dEntity*>(ObjectArrayGetObject(out, s.c, i));
            k->SetParent(copy);
            made.push_back(k->GetID());
        }
        DestroyAll(s.c, made);
        EngineDeleteObjectArray(out);
    }
    EngineDeleteObjectArray(ids);
    state.counters["objects"] = LiveObjects(s.c);
}
BENCHMARK(BM_CopyVectorReference)->Arg(100)->Arg(10000);

}  // namespace
