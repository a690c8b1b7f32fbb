#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "platform/engine/context.h"
#include "platform/engine/engine_render.h"

namespace {

constexpr float kPi = 3.14159265358979f;

void ExpectNear(const VxVector& a, const VxVector& b, float eps = 1e-5f) {
    EXPECT_NEAR(a.x, b.x, eps);
    EXPECT_NEAR(a.y, b.y, eps);
    EXPECT_NEAR(a.z, b.z, eps);
}

struct GeoBench {
    EngineTestBench bench{{}};
    CK3dEntity* Entity(const char* name = "e") {
        return static_cast<CK3dEntity*>(bench.CreateObject(CKCID_3DOBJECT, name));
    }
    // A mesh of one triangle (or the given vertices and faces).
    EngineMesh* Mesh(std::vector<EngineMesh::Vertex> v, std::vector<EngineMesh::Face> f) {
        auto* m = static_cast<EngineMesh*>(EngineContextCreateObject(bench.Context(), CKCID_MESH, "m", 0));
        m->Vertices() = std::move(v);
        m->Faces() = std::move(f);
        return m;
    }
};

VxVector Dir(const CK3dEntity* e) {
    VxVector d;
    e->GetOrientation(&d, nullptr, nullptr);
    return d;
}

}  // namespace

TEST(Geometry, RotateTurnsByTheAxisOfItsReferential) {
    GeoBench g;
    CK3dEntity* e = g.Entity();
    const VxVector up{0, 1, 0};
    e->Rotate(&up, kPi / 2);
    ExpectNear(Dir(e), {1, 0, 0});   // a positive turn about Up brings Dir to Right
    e->Rotate(&up, -kPi / 2);
    ExpectNear(Dir(e), {0, 0, 1});
    // Turned to face +x, a turn about its own Right differs from one about the world's x.
    CK3dEntity* a = g.Entity();
    CK3dEntity* b = g.Entity();
    a->Rotate(&up, kPi / 2);
    b->Rotate(&up, kPi / 2);
    const VxVector x{1, 0, 0};
    a->Rotate(&x, kPi / 2, a);        // own Right is world -z: Dir (+x) turns to -y
    b->Rotate(&x, kPi / 2, nullptr);  // world x is Dir itself: Dir stays
    ExpectNear(Dir(b), {1, 0, 0});
    ExpectNear(Dir(a), {0, -1, 0});
    VxVector right;
    a->GetOrientation(nullptr, nullptr, &right);
    ExpectNear(right, {0, 0, -1});
}

TEST(Geometry, LookAtAndSetOrientationGiveOrthonormalFrames) {
    GeoBench g;
    CK3dEntity* e = g.Entity();
    VxVector pos{1, 2, 3}, target{11, 2, 3};
    e->SetPosition(&pos);
    e->LookAt(&target);
    VxVector d, u, r;
    e->GetOrientation(&d, &u, &r);
    ExpectNear(d, {1, 0, 0});
    ExpectNear(u, {0, 1, 0});
    ExpectNear(r, {0, 0, -1});
    // A scaled, skewed triple is normalised; (Dir x 3, Up, Right) gives Dir's own orientation.
    VxVector d3{0, 0, 3}, skewUp{0, 1, 0.5f}, r0{1, 0, 0};
    e->SetOrientation(&d3, &skewUp, &r0);
    e->GetOrientation(&d, &u, &r);
    ExpectNear(d, {0, 0, 1});
    ExpectNear(u, {0, 1, 0});
    ExpectNear(r, {1, 0, 0});
    // A triple GetOrientation gave back is stored bit for bit.
    VxVector axis = {0.3f, 0.8f, 0.1f};
    e->Rotate(&axis, 0.7f);
    VxVector d1, u1, r1, d2, u2, r2;
    e->GetOrientation(&d1, &u1, &r1);
    e->SetOrientation(&d1, &u1, &r1);
    e->GetOrientation(&d2, &u2, &r2);
    EXPECT_TRUE(d1 == d2 && u1 == u2 && r1 == r2);
}

TEST(Geometry, ParentsCarryChildrenUnlessTheyAreKept) {
    GeoBench g;
    CK3dEntity* parent = g.Entity("parent");
    CK3dEntity* child = g.Entity("child");
    ASSERT_TRUE(child->SetParent(parent));
    VxVector local{0, 0, 2};
    child->position = local;
    VxVector p{10, 0, 0};
    parent->SetPosition(&p);
    VxVector w;
    child->GetPosition(&w);
    ExpectNear(w, {10, 0, 2});
    const VxVector up{0, 1, 0};
    parent->Rotate(&up, kPi / 2);   // the child swings round: +z of the parent is now +x
    child->GetPosition(&w);
    ExpectNear(w, {12, 0, 0});
    VxVector inParent;
    child->GetPosition(&inParent, parent);
    ExpectNear(inParent, {0, 0, 2});
    // Kept children stay where they are in the world.
    VxVector q{0, 5, 0};
    parent->SetPosition(&q, nullptr, true);
    child->GetPosition(&w);
    ExpectNear(w, {12, 0, 0});
    parent->Rotate(&up, 0.3f, nullptr, true);
    child->GetPosition(&w);
    ExpectNear(w, {12, 0, 0});
    // Transform and TransformVector: local to world with and without translation.
    VxVector one{0, 0, 1}, out;
    parent->SetPosition(&p);
    parent->SetOrientation(&one, &up, nullptr);
    parent->Transform(&out, &one);
    ExpectNear(out, {10, 0, 1});
    parent->TransformVector(&out, &one);
    ExpectNear(out, {0, 0, 1});
}

TEST(Geometry, TheStereoCameraSequenceRestoresThePoseExactly) {
    GeoBench g;
    auto* cam = static_cast<CKCamera*>(g.bench.CreateObject(CKCID_CAMERA, "cam"));
    VxVector start{1.5f, 2.25f, -7}, axis{0.2f, 1, 0.1f};
    cam->SetPosition(&start);
    cam->Rotate(&axis, 0.4f);
    cam->SetFov(0.9f);
    VxVector pos, d, u, r;
    cam->GetPosition(&pos);
    cam->GetOrientation(&d, &u, &r);
    float fov = cam->GetFov();
    for (float sign : {-1.0f, 1.0f}) {
        // Move to the eye, look at the focus point, keep the eyes parallel, turn by +-R.
        VxVector eye{pos.x + r.x * 0.065f * sign, pos.y + r.y * 0.065f * sign, pos.z + r.z * 0.065f * sign};
        VxVector focus{pos.x + d.x * 10, pos.y + d.y * 10, pos.z + d.z * 10};
        cam->SetPosition(&eye);
        cam->LookAt(&focus);
        VxVector df{d.x * 10, d.y * 10, d.z * 10};
        cam->SetOrientation(&df, &u, &r);
        cam->Rotate(&u, 0.01f * sign);
        cam->SetFov(0.7f);
        // Restore.
        cam->SetPosition(&pos);
        cam->SetOrientation(&d, &u, &r);
        cam->SetFov(fov);
        VxVector p2, d2, u2, r2;
        cam->GetPosition(&p2);
        cam->GetOrientation(&d2, &u2, &r2);
        EXPECT_TRUE(p2 == pos && d2 == d && u2 == u && r2 == r);
        EXPECT_EQ(cam->GetFov(), fov);
    }
}

TEST(Geometry, RaysAgainstTriangles) {
    GeoBench g;
    CK3dEntity* e = g.Entity();
    // One triangle in the entity's z = 0 plane, with UVs; the entity sits at (0, 0, 10).
    e->SetCurrentMesh(g.Mesh({{{0, 0, 0}, 0, 0}, {{2, 0, 0}, 1, 0}, {{0, 2, 0}, 0, 1}}, {{0, 1, 2}}));
    VxVector at{0, 0, 10};
    e->SetPosition(&at);
    struct Case {
        VxVector p1, p2;
        bool hit;
        float distance;
    } cases[] = {
        {{0.5f, 0.5f, 0}, {0.5f, 0.5f, 1}, true, 10},     // inside
        {{1, 0, 0}, {1, 0, 1}, true, 10},                 // on an edge
        {{0.5f, 0.5f, 20}, {0.5f, 0.5f, 30}, false, 0},   // the triangle lies behind the origin
        {{0.5f, 0.5f, 0}, {0.5f, 0.5f, 2}, true, 10},     // beyond p2: still a hit
        {{0.5f, 0.5f, 20}, {0.5f, 0.5f, 5}, true, 10},    // from the back side
        {{0, 0, 5}, {1, 0, 5}, false, 0},                 // parallel to the plane
        {{3, 3, 0}, {3, 3, 1}, false, 0},                 // outside
    };
    for (const auto& c : cases) {
        VxIntersectionDesc d;
        EXPECT_EQ(e->RayIntersection(&c.p1, &c.p2, &d, nullptr), c.hit ? 1 : 0) << c.p1.x << "," << c.p1.z;
        if (!c.hit) continue;
        EXPECT_NEAR(d.distance, c.distance, 1e-4f);
        EXPECT_EQ(d.faceIndex, 0);
        EXPECT_EQ(d.object, e);
        EXPECT_NEAR(d.point.z, 0, 1e-5f);   // in the entity's frame
        EXPECT_NEAR(std::fabs(d.normal.z), 1, 1e-5f);
    }
    VxIntersectionDesc d;
    VxVector p1{0.5f, 0.5f, 0}, p2{0.5f, 0.5f, 1};
    ASSERT_EQ(e->RayIntersection(&p1, &p2, &d, nullptr), 1);
    EXPECT_NEAR(d.u, 0.25f, 1e-5f);
    EXPECT_NEAR(d.v, 0.25f, 1e-5f);
    EXPECT_NEAR(d.normal.z, 1, 1e-5f);   // by winding: (b - a) x (c - a)
    // A degenerate triangle is never hit.
    e->SetCurrentMesh(g.Mesh({{{0, 0, 0}}, {{1, 1, 0}}, {{2, 2, 0}}}, {{0, 1, 2}}));
    EXPECT_EQ(e->RayIntersection(&p1, &p2, &d, nullptr), 0);
    // Face indices out of range are skipped.
    e->SetCurrentMesh(g.Mesh({{{0, 0, 0}}}, {{0, 5, -1}}));
    EXPECT_EQ(e->RayIntersection(&p1, &p2, &d, nullptr), 0);
}

TEST(Geometry, RaysAgainstBoxesSpritesAndCharacters) {
    const VxBbox box{{-1, -1, -1}, {1, 1, 1}};
    struct Case {
        VxVector o, d;
        bool hit;
    } cases[] = {
        {{0, 0, 0}, {1, 0, 0}, true},      // origin inside
        {{-5, 1, 0}, {1, 0, 0}, true},     // grazing the top face
        {{-5, 1.01f, 0}, {1, 0, 0}, false},
        {{0, 3, 0}, {1, 0, 0}, false},     // parallel, outside
        {{5, 0, 0}, {1, 0, 0}, false},     // pointing away
        {{5, 5, 5}, {-1, -1, -1}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(EngineRayHitsBox(c.o, c.d, box), c.hit);

    GeoBench g;
    auto* s = static_cast<EngineSprite3D*>(g.bench.CreateObject(CKCID_SPRITE3D, "sprite"));
    s->size = {4, 2};
    VxVector at{0, 0, 5};
    s->SetPosition(&at);
    VxIntersectionDesc d;
    VxVector p1{1, 0.5f, 0}, p2{1, 0.5f, 1};
    ASSERT_EQ(s->RayIntersection(&p1, &p2, &d, nullptr), 1);
    EXPECT_EQ(d.faceIndex, 0);
    EXPECT_NEAR(d.u, 0.75f, 1e-5f);
    EXPECT_NEAR(d.v, 0.25f, 1e-5f);
    EXPECT_NEAR(d.distance, 5, 1e-5f);
    VxVector q1{3, 0, 0}, q2{3, 0, 1};
    EXPECT_EQ(s->RayIntersection(&q1, &q2, &d, nullptr), 0);

    // A character's box is the union of its parts'.
    auto* ch = static_cast<CKCharacter*>(g.bench.CreateObject(CKCID_CHARACTER, "ch"));
    auto* part = static_cast<EngineBodyPart*>(g.bench.CreateObject(CKCID_BODYPART, "part"));
    part->SetCurrentMesh(g.Mesh({{{-1, -1, -1}}, {{1, 1, 1}}, {{1, -1, 1}}}, {{0, 1, 2}}));
    VxVector pp{0, 3, 0};
    part->SetPosition(&pp);
    ch->BodyParts().push_back(part->GetID());
    VxBbox b = ch->GetBoundingBox();
    EXPECT_NEAR(b.min.y, 2, 1e-5f);
    EXPECT_NEAR(b.max.y, 4, 1e-5f);
}

TEST(Geometry, EveryVertexLiesInTheBoundingSphere) {
    GeoBench g;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> coord(-50, 50);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<EngineMesh::Vertex> v;
        for (int i = 0; i < 30; ++i) v.push_back({{coord(rng), coord(rng) * 0.1f, coord(rng) + 20}});
        CK3dEntity* e = g.Entity();
        e->SetCurrentMesh(g.Mesh(v, {{0, 1, 2}}));
        VxVector at{coord(rng), coord(rng), coord(rng)}, axis{coord(rng), coord(rng), coord(rng)};
        e->SetPosition(&at);
        e->Rotate(&axis, coord(rng));
        VxVector c;
        e->GetBaryCenter(&c);
        float r = e->GetRadius();
        VxBbox box = e->GetBoundingBox();
        for (const auto& vert : v) {
            VxVector w;
            e->Transform(&w, &vert.position);
            float dx = w.x - c.x, dy = w.y - c.y, dz = w.z - c.z;
            EXPECT_LE(std::sqrt(dx * dx + dy * dy + dz * dz), r * (1 + 1e-5f) + 1e-4f);
            EXPECT_TRUE(w.x >= box.min.x - 1e-3f && w.x <= box.max.x + 1e-3f);
            EXPECT_TRUE(w.z >= box.min.z - 1e-3f && w.z <= box.max.z + 1e-3f);
        }
    }
}
