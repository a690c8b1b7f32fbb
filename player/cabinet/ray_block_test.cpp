// "UserBB Ray Intersection" through the engine's block test bench on small hand-built scenes,
// and a cross-check against a brute-force reference on random scenes: every triangle of every
// candidate in world space, no sphere or box filter, the same candidate order and tie rule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "player/cabinet/ray_block.h"
#include "player/cabinet/scene_bench_testing.h"

namespace {

using cabinet::testing::SceneBench;

// Each test builds a small scene with the bench helpers, places the block on an owner, sets its
// pins, activates input 0, runs it once and reads which output fired and what the output pins
// hold. Pins and settings stay on the block between casts, so a test can change one of them and
// cast again. The cross-check at the end does the same on random scenes and compares the block
// with a plain search over every triangle. Its tolerance for equal distances matters as much as
// its comparisons, because rounding alone decides such ties.
constexpr const char* kRay = "UserBB Ray Intersection";
// Output indices as Fired takes them: 0 is "True", 1 is "False".
constexpr int kTrue = 0, kFalse = 1;

// The readers return whatever an output pin holds at that moment, so they describe a cast only
// when called after it and before the next one.
class RayTest : public SceneBench {
protected:
    // The block on `owner` (a new 3D entity far away when null).
    EngineBehavior* Ray(CKObject* owner = nullptr) {
        // The default owner has no mesh and stands far from the geometry of the tests, so it does
        // not take part in the result.
        if (!owner) owner = Entity(CKCID_3DENTITY, {1000, 1000, 1000});
        return Place(kRay, owner);
    }
    // Runs the block exactly once and returns its result code. Origin and direction go in as text,
    // so values such as NaN have to be set on the pins directly.
    int Cast(EngineBehavior* b, const char* origin, const char* direction) {
        Set(b, "Ray Origin", origin);
        Set(b, "Ray Direction", direction);
        bench_->Activate(b, 0);
        return bench_->Run(b);
    }
    CKObject* Hit(EngineBehavior* b) { return ParameterGetObject(Out(b, "Object Intersected")); }
    CKObject* Part(EngineBehavior* b) { return ParameterGetObject(Out(b, "Body Part")); }
    // A failed read is recorded as a test failure but does not stop the test; the caller then gets
    // the initial 0.
    int32_t Int(EngineBehavior* b, const char* name) {
        int32_t v = 0;
        EXPECT_EQ(ParameterGetValue(Out(b, name), &v), ENGINE_OK);
        return v;
    }
    float Float(EngineBehavior* b, const char* name) {
        float v = 0;
        EXPECT_EQ(ParameterGetValue(Out(b, name), &v), ENGINE_OK);
        return v;
    }
    VxVector Vector(EngineBehavior* b, const char* name) {
        VxVector v;
        EXPECT_EQ(ParameterGetValue(Out(b, name), &v), ENGINE_OK);
        return v;
    }
    Vx2DVector Uv(EngineBehavior* b) {
        Vx2DVector v;
        EXPECT_EQ(ParameterGetValue(Out(b, "UV Coordinates"), &v), ENGINE_OK);
        return v;
    }
    EngineGroup* Group(const std::vector<CKObject*>& members) {
        auto* g = static_cast<EngineGroup*>(bench_->CreateObject(CKCID_GROUP, "Filter"));
        // Members are stored by ID in the order given. The tie test relies on that order reaching
        // the block unchanged.
        for (CKObject* m : members) g->Members().push_back(m->GetID());
        return g;
    }
    // ASSERT_EQ needs a function returning void, and on failure it leaves only this helper: the
    // calling test goes on.
    void SetObject(EngineBehavior* b, const char* pin, CKObject* o) { ASSERT_EQ(ParameterSetObject(In(b, pin), o), ENGINE_OK); }
    // A body part with a box mesh at `at`, appended to the character.
    EngineBodyPart* BodyPart(CKCharacter* ch, const VxVector& at) {
        // The part joins the character only through the ID list. The order of calls is the order
        // of the list, which matters because parts are tried from last to first.
        auto* part = static_cast<EngineBodyPart*>(Entity(CKCID_BODYPART, at, BoxMesh(1, 1, 1)));
        ch->BodyParts().push_back(part->GetID());
        return part;
    }
};

// The tolerance is absolute and per component, which suits the coordinates of these tests, all
// within a few tens of units.
void ExpectNear(const VxVector& got, const VxVector& want) {
    EXPECT_NEAR(got.x, want.x, 1e-4f);
    EXPECT_NEAR(got.y, want.y, 1e-4f);
    EXPECT_NEAR(got.z, want.z, 1e-4f);
}

TEST_F(RayTest, NearestOfTwoBoxesWithItsFacePointNormalAndDistance) {
    // The far box is created first, so taking the first candidate that is hit would report the
    // wrong one.
    CK3dEntity* far = Box({0, 0, 20});
    CK3dEntity* near = Box({0, 0, 10});
    EngineBehavior* b = Ray();
    // The direction has length 3, yet the distance expected is 9 in world units: the block has to
    // normalise it. The box centred at z = 10 has its front side at z = 9.
    EXPECT_EQ(Cast(b, "0,0,0", "0,0,3"), ENGINE_BEHAVIOR_DONE);
    EXPECT_TRUE(bench_->Fired(b, kTrue));
    EXPECT_FALSE(bench_->Fired(b, kFalse));
    EXPECT_FALSE(BehaviorIsInputActive(b, 0));
    EXPECT_EQ(Hit(b), near);
    EXPECT_NE(Hit(b), far);
    EXPECT_NEAR(Float(b, "Distance"), 9, 1e-5f);
    ExpectNear(Vector(b, "Intersection Point"), {0, 0, 9});
    ExpectNear(Vector(b, "Intersection Normal"), {0, 0, -1});
    const int32_t face = Int(b, "Face Index");
    // The ray meets the square side at its centre, on the diagonal shared by its two triangles, so
    // either index is a right answer.
    EXPECT_TRUE(face == 0 || face == 1) << "one of the two faces at z = -1: " << face;
    EXPECT_EQ(Part(b), nullptr);
}

TEST_F(RayTest, EqualDistancesKeepTheFirstCandidate) {
    CK3dEntity* first = Box({0, 0, 10});
    CK3dEntity* second = Box({0, 0, 10});
    EngineBehavior* b = Ray();
    // The offset (0.3, 0.2) keeps the ray off both diagonals of the square side, so each box is
    // hit in a single front triangle and the two distances are equal.
    Cast(b, "0.3,0.2,0", "0,0,1");
    EXPECT_EQ(Hit(b), first) << "the context's order";
    // Only the order of the candidates changes here. Since a later hit must be strictly nearer to
    // replace the best, the winner changes with it.
    SetObject(b, "Filter", Group({second, first}));
    Cast(b, "0.3,0.2,0", "0,0,1");
    EXPECT_EQ(Hit(b), second) << "the filter group's order";
}

TEST_F(RayTest, DepthLimitsTheRay) {
    struct Case {
        const char* depth;
        bool hit;
    };
    // A negative depth counts by its square (the sphere test then shrinks the reach by the radius).
    const Case cases[] = {{"100", false}, {"149", false}, {"151", true},
                          {"inf", true},  {"-200", true}, {"-100", false}};
    // The front side is at z = 149, squared 22201. Depth 149 misses because the hit must be
    // strictly nearer, while 151 hits. Depth -200 squares to 40000 and hits; -100 squares to 10000
    // and misses.
    Box({0, 0, 150});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        // A new block for each case starts from default pins, so no depth carries over from the
        // case before.
        EngineBehavior* b = Ray();
        if (std::string(c.depth) == "inf")
            ASSERT_EQ(ParameterSetValue(In(b, "Depth"), std::numeric_limits<float>::infinity()), ENGINE_OK);
        else
            Set(b, "Depth", c.depth);
        Cast(b, "0,0,0", "0,0,1");
        EXPECT_EQ(bench_->Fired(b, kTrue), c.hit);
        EXPECT_EQ(bench_->Fired(b, kFalse), !c.hit);
    }
}

TEST_F(RayTest, SkipOwnerIgnoresTheOwnerTheRayStartsIn) {
    // The ray starts inside the owner, a box reaching 2 units from its centre, and would leave
    // through the side at z = 2. That is nearer than the other box at 9, so the owner wins as soon
    // as it counts.
    CK3dEntity* owner = Box({0, 0, 0}, 2);
    CK3dEntity* other = Box({0, 0, 10});
    EngineBehavior* b = Ray(owner);
    // "Skip Owner" has not been touched yet, so this cast also pins down that it is on by default.
    Cast(b, "0,0,0", "0,0,1");
    EXPECT_EQ(Hit(b), other);
    Setting(b, "Skip Owner", "FALSE");
    Cast(b, "0,0,0", "0,0,1");
    EXPECT_EQ(Hit(b), owner);
    EXPECT_NEAR(Float(b, "Distance"), 2, 1e-5f);
}

TEST_F(RayTest, CharacterHitReportsTheCharacterAndItsBodyPart) {
    // The character itself has no mesh: what the ray can meet are its body parts, while the object
    // reported is still the character.
    auto* ch = static_cast<CKCharacter*>(Entity(CKCID_CHARACTER, {0, 0, 0}));
    EngineBodyPart* farPart = BodyPart(ch, {0, 0, 20});
    // Trying parts from last to first meets the near part before the far one, so the far part must
    // fail to replace a better hit.
    EngineBodyPart* nearPart = BodyPart(ch, {0, 0, 10});
    BodyPart(ch, {50, 0, 10});  // beside the ray
    EngineBehavior* b = Ray();
    Cast(b, "0,0,0", "0,0,1");
    EXPECT_EQ(Hit(b), ch);
    EXPECT_EQ(Part(b), nearPart);
    EXPECT_NE(Part(b), farPart);
    EXPECT_NEAR(Float(b, "Distance"), 9, 1e-5f);

    // Two parts in the same place: parts are tried last to first, so the last one wins the tie.
    auto* twin = static_cast<CKCharacter*>(Entity(CKCID_CHARACTER, {0, 0, 0}));
    // At y = 5 the second ray passes clear of the first character, whose parts reach only from y =
    // -1 to y = 1.
    BodyPart(twin, {0, 5, 5});
    EngineBodyPart* last = BodyPart(twin, {0, 5, 5});
    Cast(b, "0,5,0", "0,0,1");
    EXPECT_EQ(Hit(b), twin);
    EXPECT_EQ(Part(b), last);
}

TEST_F(RayTest, SpriteHitIsInTheWorldAndHasNoVertex) {
    // With size 2 by 2 the quad covers x from 2 to 4 and y from -1 to 1 at z = 10, so the ray at
    // (3.5, 0.25) meets it off centre.
    auto* sprite = static_cast<EngineSprite3D*>(Entity(CKCID_SPRITE3D, {3, 0, 10}));
    sprite->size = {2, 2};
    EngineBehavior* b = Ray();
    Cast(b, "3.5,0.25,0", "0,0,1");
    EXPECT_EQ(Hit(b), sprite);
    ExpectNear(Vector(b, "Intersection Point"), {3.5f, 0.25f, 10});
    EXPECT_EQ(Int(b, "Nearest Vertex Index"), -1);
    EXPECT_EQ(Int(b, "Face Index"), 0);
    EXPECT_EQ(Part(b), nullptr);
    // The same hit in the sprite's own frame is (3.5, 0.25, 10) minus its position (3, 0, 10),
    // which gives (0.5, 0.25, 0).
    Setting(b, "Local Output", "TRUE");
    Cast(b, "3.5,0.25,0", "0,0,1");
    ExpectNear(Vector(b, "Intersection Point"), {0.5f, 0.25f, 0});
}

TEST_F(RayTest, FilterGroupTakesOnlyItsThreeDMembersInTheScene) {
    // The last argument keeps this box out of the scene. It is the nearest of all on the ray, so a
    // missing scene check would show at once, with the filter or without it.
    CK3dEntity* outside = Entity(CKCID_3DOBJECT, {0, 0, 5}, BoxMesh(1, 1, 1), false);
    CK2dEntity* flat = Frame({0, 0, 10, 10});
    CK3dEntity* member = Box({0, 0, 30});
    CK3dEntity* notMember = Box({0, 0, 10});
    EngineBehavior* b = Ray();
    // The member that should win comes last, after a 2D entity and one outside the scene:
    // unsuitable members must be passed over without ending the search.
    SetObject(b, "Filter", Group({flat, outside, member}));
    Cast(b, "0,0,0", "0,0,1");
    EXPECT_EQ(Hit(b), member);
    EXPECT_NE(Hit(b), notMember);
    // Without the filter the nearest object of the scene wins; the one outside never does.
    SetObject(b, "Filter", nullptr);
    Cast(b, "0,0,0", "0,0,1");
    EXPECT_EQ(Hit(b), notMember);
}

TEST_F(RayTest, SkipTransparentIgnoresHiddenEntities) {
    // The hidden box is the nearer one, so the two casts differ only if the setting really removes
    // it from the candidates.
    CK3dEntity* hidden = Box({0, 0, 10});
    CK3dEntity* shown = Box({0, 0, 20});
    hidden->Show(CKHIDE);
    EngineBehavior* b = Ray();
    Cast(b, "0,0,0", "0,0,1");
    EXPECT_EQ(Hit(b), hidden) << "off: hidden entities count";
    Setting(b, "Skip Transparent", "TRUE");
    Cast(b, "0,0,0", "0,0,1");
    EXPECT_EQ(Hit(b), shown);
}

TEST_F(RayTest, ReferentialMovesOriginAndDirection) {
    CK3dEntity* frame = Entity(CKCID_3DENTITY, {0, 0, 5});
    const VxVector up{0, 1, 0};
    frame->Rotate(&up, static_cast<float>(M_PI / 2));  // its Dir is now the world's +x
    CK3dEntity* box = Box({10, 0, 5});
    Box({0, 0, 20});  // on the ray in world terms
    EngineBehavior* b = Ray();
    // The origin (0, 0, 0) becomes the frame's position (0, 0, 5) and the direction +z becomes the
    // world's +x. The box at x = 10 is then met at x = 9.
    SetObject(b, "Referential", frame);
    Cast(b, "0,0,0", "0,0,1");
    EXPECT_EQ(Hit(b), box);
    ExpectNear(Vector(b, "Intersection Point"), {9, 0, 5});
    EXPECT_NEAR(Float(b, "Distance"), 9, 1e-4f);
}

TEST_F(RayTest, LocalOutputGivesPointAndNormalInThePartsFrame) {
    CK3dEntity* box = Box({0, 0, 10});
    const VxVector up{0, 1, 0};
    box->Rotate(&up, static_cast<float>(M_PI / 2));  // local +x is the world's -z
    EngineBehavior* b = Ray();
    Cast(b, "0,0,0", "0,0,1");
    ExpectNear(Vector(b, "Intersection Point"), {0, 0, 9});
    ExpectNear(Vector(b, "Intersection Normal"), {0, 0, -1});
    // The hit lies 1 unit from the box's centre towards the world's -z, which is the box's own +x.
    // Point and normal therefore both read (1, 0, 0).
    Setting(b, "Local Output", "TRUE");
    Cast(b, "0,0,0", "0,0,1");
    ExpectNear(Vector(b, "Intersection Point"), {1, 0, 0});
    ExpectNear(Vector(b, "Intersection Normal"), {1, 0, 0});
}

TEST_F(RayTest, NearestVertexOfTheFaceHit) {
    struct Case {
        const char* what;
        VxVector a, b, c;
        int32_t want;  // vertex index (the face is 1, 2, 3 of the mesh)
    };
    // The hit is at (0, 0, 10). Squared distances to a, b and c in turn are 2, 5, 9, then 5, 2, 9,
    // then 2, 2, 9, then 2, 5, 2, and last 13, 13, 1. On a tie the later corner wins.
    const Case cases[] = {
        {"a nearest", {-1, -1, 10}, {2, -1, 10}, {0, 3, 10}, 1},
        {"b nearest", {-2, -1, 10}, {1, -1, 10}, {0, 3, 10}, 2},
        {"a and b tie: b", {-1, -1, 10}, {1, -1, 10}, {0, 3, 10}, 2},
        {"c as near as the candidate: c", {-1, -1, 10}, {2, -1, 10}, {-1, 1, 10}, 3},
        {"c nearest", {-3, -2, 10}, {3, -2, 10}, {0, 1, 10}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs an empty scene: all the triangles lie at z = 10, so one left from an
        // earlier case would tie with the new one and win as the first candidate.
        MakeBench(false);
        // Vertex 0 belongs to no face and shifts the corners to indices 1 to 3. A block that
        // reported the corner's place in the face (0 to 2) would fail.
        EngineMesh* m = Mesh({{{9, 9, 9}}, {c.a}, {c.b}, {c.c}}, {{1, 2, 3}});
        Entity(CKCID_3DOBJECT, {0, 0, 0}, m);
        EngineBehavior* b = Ray();
        Cast(b, "0,0,0", "0,0,1");
        ASSERT_TRUE(bench_->Fired(b, kTrue));
        EXPECT_EQ(Int(b, "Nearest Vertex Index"), c.want);
        EXPECT_EQ(Int(b, "Face Index"), 0);
    }
}

TEST_F(RayTest, WithoutOutputUpdateOnlyUvPointAndNormalAreWritten) {
    // The texture coordinates are (0, 0), (1, 0) and (0, 1), so the UV at a hit equals the weights
    // of b and c there.
    EngineMesh::Vertex a{{-1, -1, 10}, 0, 0}, bv{{2, -1, 10}, 1, 0}, c{{0, 3, 10}, 0, 1};
    CK3dEntity* tri = Entity(CKCID_3DOBJECT, {0, 0, 0}, Mesh({a, bv, c}, {{0, 1, 2}}));
    EngineBehavior* b = Ray();
    Setting(b, "Output Param Update", "FALSE");
    // Marker values that this hit cannot produce: the real results would be face 0, distance 10
    // and a vertex index below 3. Finding them again proves that the pins were not written.
    ASSERT_EQ(ParameterSetValue(Out(b, "Face Index"), int32_t{77}), ENGINE_OK);
    ASSERT_EQ(ParameterSetValue(Out(b, "Distance"), 5.5f), ENGINE_OK);
    ASSERT_EQ(ParameterSetValue(Out(b, "Nearest Vertex Index"), int32_t{66}), ENGINE_OK);
    Cast(b, "0,0,0", "0,0,1");
    ASSERT_TRUE(bench_->Fired(b, kTrue));
    // The object hit is reported even with the update off.
    EXPECT_EQ(Hit(b), tri);
    EXPECT_EQ(Int(b, "Face Index"), 77);
    EXPECT_EQ(Float(b, "Distance"), 5.5f);
    EXPECT_EQ(Int(b, "Nearest Vertex Index"), 66);
    // (0, 0) is a + 0.25 (b - a) + 0.25 (c - a).
    EXPECT_NEAR(Uv(b).x, 0.25f, 1e-5f);
    EXPECT_NEAR(Uv(b).y, 0.25f, 1e-5f);
    ExpectNear(Vector(b, "Intersection Point"), {0, 0, 10});

    // With the update on, UV is not written.
    Setting(b, "Output Param Update", "TRUE");
    // UV gets a marker in turn, since a value left by the previous cast would look the same as a
    // fresh one.
    ASSERT_EQ(ParameterSetValue(Out(b, "UV Coordinates"), Vx2DVector{7, 7}), ENGINE_OK);
    Cast(b, "0,0,0", "0,0,1");
    EXPECT_EQ(Uv(b).x, 7);
    EXPECT_EQ(Int(b, "Face Index"), 0);
    EXPECT_NEAR(Float(b, "Distance"), 10, 1e-5f);
}

TEST_F(RayTest, BadRaysFireFalse) {
    struct Case {
        const char* what;
        VxVector origin, direction;
        float depth;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // In the last case 1e-30 squared lies below the smallest float, so a length computed in float
    // comes out as 0 although the direction is not zero.
    const Case cases[] = {
        {"zero direction", {0, 0, 0}, {0, 0, 0}, 100},
        {"NaN origin", {nan, 0, 0}, {0, 0, 1}, 100},
        {"infinite direction", {0, 0, 0}, {0, 0, INFINITY}, 100},
        {"NaN direction", {0, 0, 0}, {nan, 0, 1}, 100},
        {"NaN depth", {0, 0, 0}, {0, 0, 1}, nan},
        {"tiny direction", {0, 0, 0}, {0, 0, 1e-30f}, 100},
    };
    // The box stands on the z axis within the depth, so "False" comes from the bad ray and not
    // from an empty scene.
    Box({0, 0, 10});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineBehavior* b = Ray();
        // The pins are set as binary values, which carries NaN and infinity through exactly.
        ASSERT_EQ(ParameterSetValue(In(b, "Ray Origin"), c.origin), ENGINE_OK);
        ASSERT_EQ(ParameterSetValue(In(b, "Ray Direction"), c.direction), ENGINE_OK);
        ASSERT_EQ(ParameterSetValue(In(b, "Depth"), c.depth), ENGINE_OK);
        bench_->Activate(b, 0);
        EXPECT_EQ(bench_->Run(b), ENGINE_BEHAVIOR_DONE);
        // A bad ray is a normal outcome: the input is consumed and the result is "done", unlike
        // the case without a target.
        EXPECT_FALSE(BehaviorIsInputActive(b, 0));
        EXPECT_FALSE(bench_->Fired(b, kTrue));
        EXPECT_TRUE(bench_->Fired(b, kFalse));
    }
}

// The sphere and box filters must see a mesh's vertices as they are now, not as the last cast
// saw them.
TEST_F(RayTest, AMeshEditedBetweenCastsIsSeenAsItIsNow) {
    CK3dEntity* box = Box({0, 0, 10});
    EngineBehavior* b = Ray();
    Cast(b, "0,0,0", "0,0,1");
    ASSERT_EQ(Hit(b), box);
    // The positions are changed in place through a reference, with no call telling the mesh about
    // it. Bounds remembered from the first cast would still be centred on x = 0.
    for (auto& v : box->GetCurrentMesh()->Vertices()) v.position.x += 50;  // moved off the ray
    Cast(b, "0,0,0", "0,0,1");
    EXPECT_TRUE(bench_->Fired(b, kFalse));
    Cast(b, "50,0,0", "0,0,1");
    EXPECT_EQ(Hit(b), box);
    // Grown: the ray now meets a face nearer than before.
    for (auto& v : box->GetCurrentMesh()->Vertices()) v.position.z *= 4;
    // Stretched by 4, the box reaches from z = 6 to z = 14 in the world, so the front side moves
    // from distance 9 to 6. Old bounds would end at z = 9.
    Cast(b, "50,0,0", "0,0,1");
    EXPECT_NEAR(Float(b, "Distance"), 6, 1e-4f);
    // Faces taken away, then one put back: only that face can be hit.
    box->GetCurrentMesh()->Faces().clear();
    Cast(b, "50,0,0", "0,0,1");
    EXPECT_TRUE(bench_->Fired(b, kFalse));
    box->GetCurrentMesh()->Faces().push_back({0, 2, 1});  // the face at z = -4
    // One triangle covers only half of the square side and has the centre on its edge, so the ray
    // moves off centre to hit its inside.
    Cast(b, "49.5,-0.5,0", "0,0,1");
    EXPECT_EQ(Hit(b), box);
    EXPECT_EQ(Int(b, "Face Index"), 0);
    EXPECT_NEAR(Float(b, "Distance"), 6, 1e-4f);
}

TEST_F(RayTest, NoThreeDTargetIsAnError) {
    // The owner is a 2D entity and no other target is given, so the block has nothing 3D to work
    // from.
    EngineBehavior* b = Ray(Frame({0, 0, 1, 1}));
    bench_->Activate(b, 0);
    EXPECT_EQ(bench_->Run(b), kRayNoTargetError);
    EXPECT_TRUE(BehaviorIsInputActive(b, 0)) << "In stays active";
    EXPECT_FALSE(bench_->Fired(b, kFalse));
    // This must stop the test when it fails, since back() on an empty list is undefined.
    ASSERT_FALSE(bench_->Errors().empty());
    EXPECT_EQ(bench_->Errors().back().result, kRayNoTargetError);
}

// ---- cross-check ----------------------------------------------------------------------------

struct Reference {
    // A null object means no hit. The infinite start distance lets the first finite hit replace it
    // without a special case.
    CKObject* object = nullptr;
    CKObject* part = nullptr;
    int32_t face = -1;
    float distance = std::numeric_limits<float>::infinity();
    // The nearest distance of any other face of any candidate: when it is as near as the best
    // (within rounding), which of the two is reported depends on rounding alone.
    float runnerUp = std::numeric_limits<float>::infinity();
};

// Moller-Trumbore on world-space corners; the distance along the unit direction, or nothing.
std::optional<float> HitTriangle(const VxVector& o, const VxVector& d, const VxVector& a, const VxVector& b,
                                 const VxVector& c) {
    auto sub = [](const VxVector& p, const VxVector& q) { return VxVector{p.x - q.x, p.y - q.y, p.z - q.z}; };
    auto cross = [](const VxVector& p, const VxVector& q) {
        return VxVector{p.y * q.z - p.z * q.y, p.z * q.x - p.x * q.z, p.x * q.y - p.y * q.x};
    };
    // The products are summed in double to keep the reference's own rounding small, though the
    // vectors stay in float.
    auto dot = [](const VxVector& p, const VxVector& q) { return double(p.x) * q.x + double(p.y) * q.y + double(p.z) * q.z; };
    // Solves o + t d = a + u e1 + v e2. For o = 0, d = (0, 0, 1) and corners (-1, -1, 10), (2, -1,
    // 10), (0, 3, 10), det is -12, u is -3 / -12 = 0.25, v is also 0.25 and t is -120 / -12 = 10.
    const VxVector e1 = sub(b, a), e2 = sub(c, a), pv = cross(d, e2);
    const double det = dot(e1, pv);
    // Zero means that the ray runs parallel to the plane or that the triangle has no area, as with
    // a repeated corner. The sign is not tested, so triangles count from both sides.
    if (det == 0) return std::nullopt;
    const VxVector tv = sub(o, a);
    const double u = dot(tv, pv) / det;
    if (u < 0 || u > 1) return std::nullopt;
    const VxVector qv = cross(tv, e1);
    const double v = dot(d, qv) / det;
    if (v < 0 || u + v > 1) return std::nullopt;
    const double t = dot(e2, qv) / det;
    // Hits behind the origin are dropped, and so is NaN, which fails every comparison.
    if (!(t >= 0)) return std::nullopt;
    return static_cast<float>(t);
}

// The nearest face of `e`'s mesh (or sprite quad) in world space: {distance, face}.
// `runnerUp` gets the distance of every face hit that is not the nearest.
std::optional<std::pair<float, int32_t>> NearestFace(const CK3dEntity* e, const VxVector& o, const VxVector& d,
                                                     float* runnerUp) {
    std::optional<std::pair<float, int32_t>> best;
    auto consider = [&](const VxVector& a, const VxVector& b, const VxVector& c, int32_t face) {
        auto t = HitTriangle(o, d, a, b, c);
        if (!t) return;
        // The strict comparison keeps the first of equal faces. With distances 12, 9, 11 the best
        // is 9, and the runner-up goes from 12 to 11.
        if (!best || *t < best->first) {
            if (best) *runnerUp = std::min(*runnerUp, best->first);
            best = {{*t, face}};
        } else {
            *runnerUp = std::min(*runnerUp, *t);
        }
    };
    auto world = [&](const VxVector& local) {
        VxVector w;
        e->Transform(&w, &local);
        return w;
    };
    if (e->GetClassID() == CKCID_SPRITE3D) {
        const auto* s = static_cast<const EngineSprite3D*>(e);
        const float hw = s->size.x / 2, hh = s->size.y / 2;
        const VxVector p0 = world({-hw, -hh, 0}), p1 = world({hw, -hh, 0}), p2 = world({hw, hh, 0}),
                       p3 = world({-hw, hh, 0});
        // Both halves count as face 0. A ray on their shared diagonal hits both, which makes the
        // runner-up equal to the best and marks the cast as ambiguous.
        consider(p0, p1, p2, 0);
        consider(p0, p2, p3, 0);
        return best;
    }
    const EngineMesh* m = e->GetCurrentMesh();
    if (!m) return best;
    for (int f = 0; f < m->GetFaceCount(); ++f) {
        const auto& fc = m->Faces()[static_cast<size_t>(f)];
        consider(world(m->Vertices()[static_cast<size_t>(fc.a)].position),
                 world(m->Vertices()[static_cast<size_t>(fc.b)].position),
                 world(m->Vertices()[static_cast<size_t>(fc.c)].position), f);
    }
    return best;
}

Reference BruteForce(EngineContext* ctx, EngineScene* scene, const CKObject* skip, bool skipHidden,
                     const VxVector& o, const VxVector& d, float depth) {
    Reference ref;
    // Kept outside `ref`, because each better hit overwrites that whole record. It gathers the
    // losing faces within one mesh as well as the losing candidates.
    float runnerUp = std::numeric_limits<float>::infinity();
    auto keep = [&](CKObject* object, CKObject* part, std::pair<float, int32_t> hit) {
        if (hit.first < ref.distance) {
            runnerUp = std::min(runnerUp, ref.distance);
            ref = {object, part, hit.second, hit.first};
        } else {
            runnerUp = std::min(runnerUp, hit.first);
        }
    };
    // The order of the classes, and of the IDs within each, decides which candidate keeps an exact
    // tie.
    for (CK_CLASSID cid : {CKCID_3DOBJECT, CKCID_CHARACTER, CKCID_SPRITE3D}) {
        const int n = EngineContextGetObjectCountByClass(ctx, cid);
        const EngineObjectId* ids = EngineContextGetObjectIdsByClass(ctx, cid);
        for (int i = 0; i < n; ++i) {
            auto* e = static_cast<CK3dEntity*>(EngineContextGetObject(ctx, ids[i]));
            // For a character these checks look at the character alone; the visibility and scene
            // of its parts are not consulted.
            if (!e || e == skip || !ObjectIsInScene(e, scene) || (skipHidden && !e->IsVisible())) continue;
            if (cid == CKCID_CHARACTER) {
                auto* ch = static_cast<CKCharacter*>(e);
                for (int p = ch->GetBodyPartCount() - 1; p >= 0; --p)
                    if (EngineBodyPart* part = ch->GetBodyPart(p))
                        if (auto hit = NearestFace(part, o, d, &runnerUp)) keep(ch, part, *hit);
                continue;
            }
            if (auto hit = NearestFace(e, o, d, &runnerUp)) keep(e, nullptr, *hit);
        }
    }
    // Depth is applied once at the end: if the nearest hit is not within it, no other can be. A
    // hit exactly at the depth counts as a miss.
    if (!(ref.distance < depth)) return {};
    ref.runnerUp = runnerUp;
    return ref;
}

// A suite name of its own lets the slow random checks be selected or left out separately, with the
// same helpers.
class RayCrossCheck : public RayTest {};

TEST_F(RayCrossCheck, SameObjectPartFaceAndDistanceAsBruteForce) {
    // The fixed seed makes a failure repeatable with the same build. Every draw shifts all later
    // ones, so adding or moving one changes all the scenes that follow.
    std::mt19937 rng(20261227);
    std::uniform_real_distribution<float> pos(-30, 30), unit(-1, 1), half(0.2f, 4), angle(-3.2f, 3.2f);
    std::uniform_int_distribution<int> kind(0, 9);
    int hits = 0, compared = 0, ambiguous = 0;
    for (int scene = 0; scene < 200; ++scene) {
        SCOPED_TRACE(scene);
        MakeBench(false);
        std::vector<CK3dEntity*> entities;
        // Gives an entity a random turn and hides about one in ten. The list it fills serves for
        // owners, parents and aiming points.
        auto place = [&](CK3dEntity* e) {
            VxVector axis{unit(rng), unit(rng), unit(rng)};
            e->Rotate(&axis, angle(rng));
            if (kind(rng) == 0) e->Show(CKHIDE);
            entities.push_back(e);
            return e;
        };
        auto randomMesh = [&](bool inScene) {
            std::vector<EngineMesh::Vertex> v;
            std::vector<EngineMesh::Face> f;
            const float s = half(rng);
            // Twelve points in a cube of random size are joined by ten random faces. Corners may
            // repeat, so faces without area occur too.
            for (int i = 0; i < 12; ++i) v.push_back({{unit(rng) * s, unit(rng) * s, unit(rng) * s}});
            for (int i = 0; i < 10; ++i)
                f.push_back({int32_t(rng() % 12), int32_t(rng() % 12), int32_t(rng() % 12)});
            return Mesh(v, f, inScene);
        };
        const int count = 4 + static_cast<int>(rng() % 10);
        for (int i = 0; i < count; ++i) {
            const VxVector at{pos(rng), pos(rng), pos(rng)};
            // Ten equal chances: four for a box, two for a random mesh, and one each for a
            // character, a sprite, an entity outside the scene and a child.
            const int k = kind(rng);
            if (k <= 3) {
                place(Entity(CKCID_3DOBJECT, at, BoxMesh(half(rng), half(rng), half(rng))));
            } else if (k <= 5) {
                place(Entity(CKCID_3DOBJECT, at, randomMesh(true)));
            } else if (k == 6) {
                auto* ch = static_cast<CKCharacter*>(place(Entity(CKCID_CHARACTER, at)));
                const int parts = 1 + static_cast<int>(rng() % 4);
                for (int p = 0; p < parts; ++p) {
                    auto* part = static_cast<EngineBodyPart*>(
                        Entity(CKCID_BODYPART, {at.x + pos(rng) / 6, at.y + pos(rng) / 6, at.z + pos(rng) / 6},
                               BoxMesh(half(rng), half(rng), half(rng))));
                    VxVector axis{unit(rng), unit(rng), unit(rng)};
                    part->Rotate(&axis, angle(rng));
                    if (p == 1) part->SetParent(ch);  // a part that moves with its character
                    ch->BodyParts().push_back(part->GetID());
                }
            } else if (k == 7) {
                auto* s = static_cast<EngineSprite3D*>(place(Entity(CKCID_SPRITE3D, at)));
                s->size = {half(rng) * 2, half(rng) * 2};
            } else if (k == 8) {
                // Outside the scene: never a candidate.
                place(Entity(CKCID_3DOBJECT, at, BoxMesh(half(rng), half(rng), half(rng)), false));
            } else if (!entities.empty()) {
                // A child of an earlier entity: its world pose goes through the parent.
                CK3dEntity* child = place(Entity(CKCID_3DOBJECT, {pos(rng) / 4, pos(rng) / 4, pos(rng) / 4},
                                                 BoxMesh(half(rng), half(rng), half(rng))));
                // The child is already the last entry of the list, so leaving out the last index
                // keeps it from becoming its own parent.
                child->SetParent(entities[rng() % (entities.size() - 1)]);
            }
        }
        CK3dEntity* owner = entities.empty() ? Box({0, 0, 0}) : entities[rng() % entities.size()];
        EngineBehavior* b = Place(kRay, owner);
        const bool skipHidden = rng() % 2;
        const bool skipOwner = rng() % 2;
        Setting(b, "Skip Transparent", skipHidden ? "TRUE" : "FALSE");
        Setting(b, "Skip Owner", skipOwner ? "TRUE" : "FALSE");
        for (int cast = 0; cast < 10; ++cast) {
            // Aim at a random entity most of the time, so that most casts hit something.
            VxVector o{pos(rng), pos(rng), pos(rng)};
            VxVector d{unit(rng), unit(rng), unit(rng)};
            if (cast % 3 != 0) {
                VxVector aim;
                entities[rng() % entities.size()]->GetPosition(&aim);
                d = {aim.x - o.x + unit(rng), aim.y - o.y + unit(rng), aim.z - o.z + unit(rng)};
            }
            const float len = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
            // A direction this short has no reliable unit vector. It is skipped before being
            // counted, so it does not affect the totals below.
            if (!(len > 1e-3f)) continue;
            // Casts 0, 4 and 8 use the short depth, so that real geometry often lies beyond it;
            // 200 exceeds the diagonal of the placement cube, about 104.
            const float depth = cast % 4 == 0 ? 20.0f : 200.0f;
            ASSERT_EQ(ParameterSetValue(In(b, "Ray Origin"), o), ENGINE_OK);
            ASSERT_EQ(ParameterSetValue(In(b, "Ray Direction"), d), ENGINE_OK);
            ASSERT_EQ(ParameterSetValue(In(b, "Depth"), depth), ENGINE_OK);
            bench_->Activate(b, 0);
            ASSERT_EQ(bench_->Run(b), ENGINE_BEHAVIOR_DONE);
            // The block receives the raw direction and the reference the unit one, so both
            // distances come out in world units.
            const VxVector unitDir{d.x / len, d.y / len, d.z / len};
            const Reference want =
                BruteForce(Context(), bench_->Scene(), skipOwner ? owner : nullptr, skipHidden, o, unitDir, depth);
            ++compared;
            ASSERT_EQ(bench_->Fired(b, kTrue), want.object != nullptr) << "cast " << cast;
            if (!want.object) continue;
            ++hits;
            EXPECT_NEAR(Float(b, "Distance"), want.distance, 1e-4f * want.distance) << "cast " << cast;
            // At distance 50 the margin is 0.005: a runner-up at 50.004 makes the cast ambiguous,
            // one at 50.006 does not. The distance was checked before this, as it holds whichever
            // face is reported.
            if (want.runnerUp - want.distance <= 1e-4f * want.distance) {
                ++ambiguous;  // two faces at one distance: either may be reported
                continue;
            }
            EXPECT_EQ(Hit(b), want.object) << "cast " << cast;
            EXPECT_EQ(Part(b), want.part) << "cast " << cast;
            EXPECT_EQ(Int(b, "Face Index"), want.face) << "cast " << cast;
        }
    }
    // The scenes are built so that both outcomes are well represented.
    EXPECT_GT(hits, compared / 4);
    // At least one cast must miss, so that the "False" answer is compared as well.
    EXPECT_LT(hits, compared);
    EXPECT_LT(ambiguous, hits / 20) << "ties must stay rare, or the check proves little";
}

// The block drops a candidate by its bounding sphere before any ray test, so a vertex outside the
// sphere could mean a lost hit. This checks the spheres directly, without a cast.
TEST_F(RayCrossCheck, EverySphereHoldsItsVerticesThroughParentsAndCharacters) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> c(-20, 20);
    for (int trial = 0; trial < 50; ++trial) {
        CK3dEntity* parent = Entity(CKCID_3DENTITY, {c(rng), c(rng), c(rng)});
        VxVector axis{c(rng), c(rng), c(rng)};
        parent->Rotate(&axis, c(rng));
        auto* ch = static_cast<CKCharacter*>(Entity(CKCID_CHARACTER, {c(rng), c(rng), c(rng)}));
        std::vector<CK3dEntity*> meshes;
        for (int i = 0; i < 3; ++i) {
            CK3dEntity* e = Entity(CKCID_3DOBJECT, {c(rng), c(rng), c(rng)}, BoxMesh(c(rng), c(rng) / 4, 1));
            e->Rotate(&axis, c(rng));
            // The parent is turned and moved itself, so the sphere has to follow the combined pose
            // and not just the entity's own.
            e->SetParent(parent);
            meshes.push_back(e);
            auto* part = static_cast<EngineBodyPart*>(Entity(CKCID_BODYPART, {c(rng), c(rng), c(rng)}, BoxMesh(2, 3, 1)));
            part->Rotate(&axis, c(rng));
            // The parts are listed but not parented to the character, so its sphere has to be
            // gathered from the list.
            ch->BodyParts().push_back(part->GetID());
        }
        // Sphere and mesh may belong to different entities: a character's own sphere must hold the
        // vertices of each of its parts.
        auto check = [&](const CK3dEntity* sphereOf, const CK3dEntity* meshOf) {
            VxVector centre;
            sphereOf->GetBaryCenter(&centre);
            const float r = sphereOf->GetRadius();
            for (const auto& v : meshOf->GetCurrentMesh()->Vertices()) {
                VxVector w;
                meshOf->Transform(&w, &v.position);
                const float dx = w.x - centre.x, dy = w.y - centre.y, dz = w.z - centre.z;
                // The small relative margin is for rounding, as a tight sphere has some vertices
                // right on its surface.
                EXPECT_LE(std::sqrt(dx * dx + dy * dy + dz * dz), r * (1 + 1e-5f));
            }
        };
        for (CK3dEntity* e : meshes) check(e, e);
        for (int i = 0; i < ch->GetBodyPartCount(); ++i) check(ch, ch->GetBodyPart(i));
    }
}

}  // namespace
