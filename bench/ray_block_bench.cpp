// "UserBB Ray Intersection" beside a brute-force reference over the same meshes: every triangle
// pre-transformed to world space, Moller-Trumbore on each, the nearest kept. A sparse scene of
// 1,000 objects of 200 triangles where the ray meets a few bounding spheres, a dense scene where
// every object lies along the ray, and one character of 20 body parts.
#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/engine/engine_control.h"
#include "player/cabinet/plugin.h"
#include "player/cabinet/ray_block.h"

namespace {

constexpr int kObjects = 1000, kTriangles = 200, kParts = 20;

struct Tri {
    VxVector a, b, c;
};

// The world triangles of the reference, built once from the same meshes.
std::vector<Tri> WorldTriangles(CK3dEntity* e) {
    // The vertices go through the entity's transform as it stands at the call, so position,
    // rotation and mesh must be set first; a later move would leave this copy behind.
    std::vector<Tri> out;
    const EngineMesh* m = e->GetCurrentMesh();
    auto world = [&](int i) {
        VxVector w;
        e->Transform(&w, &m->Vertices()[static_cast<size_t>(i)].position);
        return w;
    };
    for (const auto& f : m->Faces()) out.push_back({world(f.a), world(f.b), world(f.c)});
    return out;
}

// The result is measured in lengths of d, which equals world distance for the unit direction used
// here. It is infinity when no triangle is met.
float Nearest(const std::vector<Tri>& tris, const VxVector& o, const VxVector& d) {
    float best = std::numeric_limits<float>::infinity();
    for (const Tri& t : tris) {
        const VxVector e1{t.b.x - t.a.x, t.b.y - t.a.y, t.b.z - t.a.z}, e2{t.c.x - t.a.x, t.c.y - t.a.y, t.c.z - t.a.z};
        const VxVector p{d.y * e2.z - d.z * e2.y, d.z * e2.x - d.x * e2.z, d.x * e2.y - d.y * e2.x};
        // The determinant is zero when the ray runs parallel to the triangle or the triangle has
        // no area, and the test then skips it before dividing. Either sign passes, so front and
        // back faces both count.
        const float det = e1.x * p.x + e1.y * p.y + e1.z * p.z;
        if (det == 0) continue;
        const float inv = 1 / det;
        const VxVector s{o.x - t.a.x, o.y - t.a.y, o.z - t.a.z};
        const float u = (s.x * p.x + s.y * p.y + s.z * p.z) * inv;
        if (u < 0 || u > 1) continue;
        const VxVector q{s.y * e1.z - s.z * e1.y, s.z * e1.x - s.x * e1.z, s.x * e1.y - s.y * e1.x};
        const float v = (d.x * q.x + d.y * q.y + d.z * q.z) * inv;
        if (v < 0 || u + v > 1) continue;
        const float dist = (e2.x * q.x + e2.y * q.y + e2.z * q.z) * inv;
        // A negative value lies behind the origin. The strict comparison keeps the first of two
        // triangles hit at the same distance.
        if (dist >= 0 && dist < best) best = dist;
    }
    return best;
}

// A closed blob of `kTriangles` triangles: a latitude-longitude sphere of radius `r`.
EngineMesh* Blob(EngineTestBench& bench, float r) {
    auto* m = static_cast<EngineMesh*>(bench.CreateObject(CKCID_MESH, "blob"));
    const int rings = 10, segments = 10;  // 2 * 10 * 10 = 200 triangles
    // The ring loop includes both ends, giving 11 x 10 = 110 vertices. The ten vertices of the
    // first ring fall together on one pole and those of the last ring on the other.
    for (int i = 0; i <= rings; ++i)
        for (int j = 0; j < segments; ++j) {
            const float th = static_cast<float>(M_PI) * static_cast<float>(i) / rings;
            const float ph = 2 * static_cast<float>(M_PI) * static_cast<float>(j) / segments;
            m->Vertices().push_back({{r * std::sin(th) * std::cos(ph), r * std::cos(th), r * std::sin(th) * std::sin(ph)}});
        }
    for (int i = 0; i < rings; ++i)
        for (int j = 0; j < segments; ++j) {
            // The remainder closes the ring: at j = 9 the neighbour b is column 0 of the same
            // ring, not the first vertex of the next one.
            const int a = i * segments + j, b = i * segments + (j + 1) % segments;
            m->Faces().push_back({a, a + segments, b});
            m->Faces().push_back({b, a + segments, b + segments});
        }
    return m;
}

struct Scene {
    // The block below is an object made by this bench. Moving a Scene moves the pointer and not
    // the bench itself, so block stays valid when MakeScene returns.
    std::unique_ptr<EngineTestBench> bench;
    EngineBehavior* block = nullptr;
    std::vector<Tri> triangles;
    VxVector origin{0, 0, -60}, direction{0, 0, 1};
};

EngineParameter* Pin(EngineBehavior* b, const char* name) {
    for (int i = 0; i < BehaviorGetInputParameterCount(b); ++i)
        if (BehaviorGetInputParameter(b, i)->Name() == name) return BehaviorGetInputParameter(b, i);
    return nullptr;
}

// `dense`: every object on the ray's line; otherwise spread through a large volume.
Scene MakeScene(bool dense, bool character) {
    Scene s;
    s.bench = std::make_unique<EngineTestBench>(std::vector<EngineDeclarationFunction>{PlatformPluginRegisterBehaviors});
    // The fixed seed gives both benchmarks of a pair the same scene. Braced lists are evaluated
    // left to right, so the order of the draws is fixed as well.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> spread(-50, 50), turn(-3, 3);
    if (character) {
        auto* ch = static_cast<CKCharacter*>(s.bench->CreateObject(CKCID_CHARACTER, "ch"));
        for (int i = 0; i < kParts; ++i) {
            auto* part = static_cast<CK3dEntity*>(s.bench->CreateObject(CKCID_BODYPART, "part"));
            // The offsets stay within 0.2 of the axis on x and on y, about 0.28 away at most, so
            // the ray crosses each part of radius 0.4.
            const VxVector at{spread(rng) / 250, spread(rng) / 250, static_cast<float>(i) * 0.5f};
            part->SetPosition(&at);
            part->SetCurrentMesh(Blob(*s.bench, 0.4f));
            ch->BodyParts().push_back(part->GetID());
            auto t = WorldTriangles(part);
            s.triangles.insert(s.triangles.end(), t.begin(), t.end());
        }
    } else {
        for (int i = 0; i < kObjects; ++i) {
            auto* e = static_cast<CK3dEntity*>(s.bench->CreateObject(CKCID_3DOBJECT, "o"));
            VxVector at = dense ? VxVector{spread(rng) / 200, spread(rng) / 200, static_cast<float>(i) * 0.1f}
                                : VxVector{spread(rng), spread(rng), spread(rng)};
            // The random position is drawn before it is replaced, so the objects that follow keep
            // theirs. The new centre is about 0.22 off the ray, well inside the radius of 1.
            if (!dense && i == kObjects / 2) at = {0.2f, -0.1f, 0};  // one sure hit

            e->SetPosition(&at);
            const VxVector axis{turn(rng), turn(rng), turn(rng)};
            e->Rotate(&axis, turn(rng));
            e->SetCurrentMesh(Blob(*s.bench, 1));  // a mesh of its own, as 1,000 different objects have
            auto t = WorldTriangles(e);
            s.triangles.insert(s.triangles.end(), t.begin(), t.end());
        }
    }
    auto* owner = static_cast<CK3dEntity*>(s.bench->CreateObject(CKCID_3DENTITY, "owner"));
    EngineDeclaration* ray = nullptr;
    for (EngineDeclaration* d : EngineControlDeclarations(s.bench->Context()))
        if (d->name == "UserBB Ray Intersection") ray = d;
    s.block = s.bench->CreateBehavior(ray->guid, CKCID_3DENTITY, nullptr, owner);
    ParameterSetValue(Pin(s.block, "Ray Origin"), s.origin);
    ParameterSetValue(Pin(s.block, "Ray Direction"), s.direction);
    // The farthest dense blob ends near z = 101, about 161 from the origin at z = -60, so this
    // depth cuts nothing off.
    ParameterSetValue(Pin(s.block, "Depth"), 1000.0f);
    return s;
}

void Ours(benchmark::State& state, bool dense, bool character) {
    Scene s = MakeScene(dense, character);
    for (auto _ : state) {
        s.bench->Activate(s.block, 0);
        benchmark::DoNotOptimize(s.bench->Run(s.block));
    }
    // Output 0 is read after the loop, so it speaks for the last run; a scene without a hit is
    // reported as an error rather than as a timing.
    if (!s.bench->Fired(s.block, 0)) state.SkipWithError("the ray hit nothing");
}

void Reference(benchmark::State& state, bool dense, bool character) {
    Scene s = MakeScene(dense, character);
    for (auto _ : state) benchmark::DoNotOptimize(Nearest(s.triangles, s.origin, s.direction));
}

void Sparse_Ours(benchmark::State& state) { Ours(state, false, false); }
void Sparse_BruteForce(benchmark::State& state) { Reference(state, false, false); }
void Dense_Ours(benchmark::State& state) { Ours(state, true, false); }
void Dense_BruteForce(benchmark::State& state) { Reference(state, true, false); }
void Character20_Ours(benchmark::State& state) { Ours(state, false, true); }
void Character20_BruteForce(benchmark::State& state) { Reference(state, false, true); }

BENCHMARK(Sparse_Ours);
BENCHMARK(Sparse_BruteForce);
BENCHMARK(Dense_Ours);
BENCHMARK(Dense_BruteForce);
BENCHMARK(Character20_Ours);
BENCHMARK(Character20_BruteForce);

}  // namespace
