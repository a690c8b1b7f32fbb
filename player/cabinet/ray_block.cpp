// "UserBB Ray Intersection": candidates are the "Filter" group's members, else every 3D object,
// character and 3D sprite of the context in its order; each is filtered by its bounding sphere
// and box before the engine's own ray test, and the nearest hit (the earlier on a tie) wins.
#include "player/cabinet/ray_block.h"

#include <cmath>
#include <vector>

#include "player/app/debug_trace.h"

namespace {

constexpr int kIn = 0;
constexpr int kTrue = 0, kFalse = 1;
// Positions of the block's parameters, settings and outputs. They must keep the order in which the
// prototype declares them, because the engine is asked by index and not by name.
constexpr int kOrigin = 0, kDirection = 1, kReferential = 2, kDepth = 3, kFilter = 4;
constexpr int kUpdate = 0, kSkipOwner = 1, kSkipTransparent = 2, kLocalOutput = 3;
constexpr int kObjectOut = 0, kFaceOut = 1, kVertexOut = 2, kPointOut = 3, kNormalOut = 4, kDistanceOut = 5,
              kBodyPartOut = 6, kUvOut = 7;
// Output count from which the body part output is written; a block with fewer outputs is run
// without it.
constexpr int kFullOutputCount = 8;
constexpr float kDefaultDepth = 100;

float Dot(const VxVector& a, const VxVector& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
VxVector Sub(const VxVector& a, const VxVector& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
VxVector Add(const VxVector& a, const VxVector& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
VxVector Scale(const VxVector& a, float k) { return {a.x * k, a.y * k, a.z * k}; }
bool Finite(const VxVector& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Reads a setting, or gives `fallback` when the block has no such value. The callers pass the
// defaults the prototype declares, so a block lacking a setting acts like a fresh one.
int32_t SettingOr(const EngineBehavior* b, int index, int32_t fallback) {
    int32_t v = 0;
    return BehaviorGetLocalValue(b, index, &v) == ENGINE_OK ? v : fallback;
}

// Keeps the hit when it is strictly nearer than the best so far.
void Consider(CK3dEntity* entity, const VxIntersectionDesc& d, RayRecord& ray) {
    // The descriptor's object is the piece actually hit, for a character one of its body parts,
    // while `entity` is what the block reports. The point is in the piece's own frame and has to
    // be brought to world space, or distances to scaled or moved objects could not be compared.
    const auto* part = static_cast<const CK3dEntity*>(d.object);
    if (!part) return;
    VxVector world;
    part->Transform(&world, &d.point);
    const VxVector v = Sub(world, ray.origin);
    const float squared = Dot(v, v);
    // The best value starts at the squared depth, so this test also enforces the depth: with 100
    // it starts at 10000, and a hit at exactly 100 is refused.
    if (squared < ray.bestSquared) {
        ray.bestSquared = squared;
        ray.desc = d;
        ray.hit = entity;
    }
}

// The vertex of the face hit nearest to the hit point (in the part's frame), or -1 when the
// part has no mesh or the face is not one of its faces.
int32_t NearestVertex(const VxIntersectionDesc& d) {
    const auto* part = static_cast<const CK3dEntity*>(d.object);
    EngineMesh* mesh = part ? part->GetCurrentMesh() : nullptr;
    int a = 0, b = 0, c = 0;
    if (!mesh || !mesh->GetFaceVertexIndex(d.faceIndex, &a, &b, &c)) return -1;
    VxVector pa, pb, pc;
    if (!mesh->GetVertexPosition(a, &pa) || !mesh->GetVertexPosition(b, &pb) || !mesh->GetVertexPosition(c, &pc))
        return -1;
    const VxVector va = Sub(pa, d.point), vb = Sub(pb, d.point), vc = Sub(pc, d.point);
    const float da = Dot(va, va), db = Dot(vb, vb), dc = Dot(vc, vc);
    // On equal distances b wins over a, and c over both, because its test includes equality:
    // squares of 1, 4 and 1 give c.
    int32_t best = da < db ? a : b;
    const float bestDistance = da < db ? da : db;
    if (dc <= bestDistance) best = c;
    return best;
}

void TraceBadRay(const char* what) { TRACE_AT("RayIntersection", kTraceError, "ray refused: %s", what); }

}  // namespace

// Tests one candidate, cheapest checks first, and leaves a nearer hit in `ray`. The direction must
// have length 1, since the sphere tests take a dot product with it as a distance.
void RayIntersectObject(CKObject* o, RayRecord& ray, EngineScene* scene, bool skipInvisible) {
    if (!o || !EngineIsKindOf(o, CKCID_3DENTITY)) return;
    if (!ObjectIsInScene(o, scene)) return;
    if (skipInvisible && !o->IsVisible()) return;
    auto* e = static_cast<CK3dEntity*>(o);
    VxIntersectionDesc d;
    // A 3D sprite goes straight to the engine's ray test, without the sphere and box checks.
    if (o->GetClassID() == CKCID_SPRITE3D) {
        if (e->RayIntersection(&ray.origin, &ray.second, &d, nullptr, 0)) Consider(e, d, ray);
        return;
    }
    // Bounding sphere: too far for the depth, wholly behind the origin, or beside the ray.
    const float r = e->GetRadius();
    VxVector centre;
    e->GetBaryCenter(&centre);
    const VxVector v = Sub(centre, ray.origin);
    // `vd` is how far along the ray its nearest point to the centre lies, and vv - vd * vd the
    // squared distance from the centre to the ray's line. For a centre at (3, 0, 10) and a ray
    // from zero along z, that is 109 - 100 = 9, so the radius must exceed 3.
    const float vv = Dot(v, v), vd = Dot(v, ray.direction);
    const float reach = ray.depth + r;
    if (!(vv < reach * reach)) return;
    // A centre behind the origin is allowed while the sphere still reaches past it: radius 5 keeps
    // a centre 3 behind and drops one 5 behind.
    if (!(vd + r > 0)) return;
    if (!(r * r > vv - vd * vd)) return;
    if (!EngineRayHitsBox(ray.origin, ray.direction, e->GetBoundingBox(0))) return;

    if (o->GetClassID() == CKCID_CHARACTER) {
        auto* ch = static_cast<CKCharacter*>(e);
        // Each part gets its own box and ray test. They run from last to first, so on a tie the
        // part with the higher index stays.
        for (int i = ch->GetBodyPartCount() - 1; i >= 0; --i) {
            EngineBodyPart* part = ch->GetBodyPart(i);
            if (!part || !EngineRayHitsBox(ray.origin, ray.direction, part->GetBoundingBox(0))) continue;
            VxIntersectionDesc pd;
            if (part->RayIntersection(&ray.origin, &ray.second, &pd, nullptr, 0)) Consider(ch, pd, ray);
        }
        return;
    }
    if (e->RayIntersection(&ray.origin, &ray.second, &d, nullptr, 0)) Consider(e, d, ray);
}

int RayIntersectionBehavior(const EngineBehaviorContext& c) {
    EngineBehavior* b = c.behavior;
    if (!b) return ENGINE_BEHAVIOR_DONE;
    CKObject* owner = BehaviorGetTarget(b);
    if (!owner || !EngineIsKindOf(owner, CKCID_3DENTITY)) return kRayNoTargetError;
    BehaviorActivateInput(b, kIn, false);

    CKObject* skip = SettingOr(b, kSkipOwner, 1) ? owner : nullptr;
    const bool skipInvisible = SettingOr(b, kSkipTransparent, 0) != 0;
    VxVector origin, direction{0, 0, 1};
    if (BehaviorGetInputValue(b, kOrigin, &origin) != ENGINE_OK) origin = {};
    if (BehaviorGetInputValue(b, kDirection, &direction) != ENGINE_OK) direction = {0, 0, 1};
    CKObject* ref = BehaviorGetInputObject(b, kReferential);
    if (ref && EngineIsKindOf(ref, CKCID_3DENTITY)) {
        const auto* frame = static_cast<const CK3dEntity*>(ref);
        // The inputs are copied because the results are written back into origin and direction.
        // The origin is transformed as a point, while the direction must not pick up the frame's
        // position.
        VxVector o = origin, d = direction;
        frame->Transform(&origin, &o, nullptr);
        frame->TransformVector(&direction, &d, nullptr);
    }
    float depth = kDefaultDepth;
    if (BehaviorGetInputValue(b, kDepth, &depth) != ENGINE_OK) depth = kDefaultDepth;

    // A ray without a direction, or with a coordinate that is not a number, meets nothing.
    const float length = std::sqrt(Dot(direction, direction));
    const char* bad = nullptr;
    if (!Finite(origin))
        bad = "the origin is not finite";
    else if (!Finite(direction) || !std::isfinite(length))
        bad = "the direction is not finite";
    else if (!(length > 0))
        bad = "the direction has no length";
    else if (std::isnan(depth) || depth == -INFINITY)
        bad = "the depth is not a number";
    if (bad) {
        TraceBadRay(bad);
        BehaviorActivateOutput(b, kFalse, true);
        return ENGINE_BEHAVIOR_DONE;
    }

    RayRecord ray;
    ray.origin = origin;
    ray.direction = Scale(direction, 1.0f / length);
    ray.second = Add(ray.origin, ray.direction);
    ray.depth = depth;
    ray.bestSquared = depth * depth;
    EngineScene* scene = c.currentScene;

    CKObject* filter = BehaviorGetInputObject(b, kFilter);
    // A filter that is not a group counts as no filter, but an empty group is a filter: nothing is
    // tested and the block answers False.
    if (filter && EngineIsKindOf(filter, CKCID_GROUP)) {
        auto* group = static_cast<EngineGroup*>(filter);
        for (int i = 0; i < group->GetObjectCount(); ++i) {
            CKObject* o = group->GetObject(i);
            if (o && o != skip) RayIntersectObject(o, ray, scene, skipInvisible);
        }
    } else {
        for (CK_CLASSID cid : {CKCID_3DOBJECT, CKCID_CHARACTER, CKCID_SPRITE3D}) {
            const int n = EngineContextGetObjectCountByClass(c.context, cid);
            const EngineObjectId* ids = EngineContextGetObjectIdsByClass(c.context, cid);
            // The ids are copied, so the walk doesn't depend on the engine's own array staying as
            // it is. A null array gives an empty list whatever the count.
            const std::vector<EngineObjectId> list(ids, ids + (ids ? n : 0));
            for (EngineObjectId id : list) {
                CKObject* o = EngineContextGetObject(c.context, id);
                if (o && o != skip) RayIntersectObject(o, ray, scene, skipInvisible);
            }
        }
    }

    // On a miss only the False output fires; the output parameters keep their values from an
    // earlier run.
    if (!ray.hit || !(ray.bestSquared < depth * depth)) {
        BehaviorActivateOutput(b, kFalse, true);
        return ENGINE_BEHAVIOR_DONE;
    }
    BehaviorSetOutputObject(b, kObjectOut, ray.hit);

    const auto* part = static_cast<const CK3dEntity*>(ray.desc.object);
    VxVector point = ray.desc.point, normal = ray.desc.normal;
    if (!SettingOr(b, kLocalOutput, 0) && part) {
        part->Transform(&point, &ray.desc.point, nullptr);
        part->TransformVector(&normal, &ray.desc.normal, nullptr);
        // A scaled frame changes the normal's length, for example to 2 under a scale of 2, so it
        // is brought back to 1. A length of zero or one that isn't finite is left alone, as
        // dividing by it would spoil the vector.
        const float n = std::sqrt(Dot(normal, normal));
        if (n > 0 && std::isfinite(n)) normal = Scale(normal, 1.0f / n);
    }
    // The setting picks one of two sets of outputs. When on, everything but the UV coordinates is
    // written; when off, only UV, point and normal, and the others keep older values.
    if (SettingOr(b, kUpdate, 1)) {
        if (BehaviorGetOutputParameterCount(b) >= kFullOutputCount) {
            // Null for anything but a character, which clears the part left by an earlier hit.
            CKObject* bodyPart = ray.hit->GetClassID() == CKCID_CHARACTER ? ray.desc.object : nullptr;
            BehaviorSetOutputObject(b, kBodyPartOut, bodyPart);
        }
        BehaviorSetOutputValue(b, kVertexOut, NearestVertex(ray.desc));
        BehaviorSetOutputValue(b, kFaceOut, static_cast<int32_t>(ray.desc.faceIndex));
        BehaviorSetOutputValue(b, kPointOut, point);
        BehaviorSetOutputValue(b, kNormalOut, normal);
        // Measured in world space, also when point and normal are given in local coordinates.
        BehaviorSetOutputValue(b, kDistanceOut, std::sqrt(ray.bestSquared));
    } else {
        BehaviorSetOutputValue(b, kUvOut, Vx2DVector{ray.desc.u, ray.desc.v});
        BehaviorSetOutputValue(b, kPointOut, point);
        BehaviorSetOutputValue(b, kNormalOut, normal);
    }
    BehaviorActivateOutput(b, kTrue, true);
    return ENGINE_BEHAVIOR_DONE;
}
