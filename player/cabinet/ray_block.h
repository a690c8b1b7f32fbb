// "UserBB Ray Intersection": casts a ray into the current scene and reports the nearest 3D
// object, character body part or 3D sprite it meets within a depth. Runs once per activation on
// the engine thread; pin indices follow the prototype of plugin.cpp.
#pragma once

#include "platform/engine/engine.h"
#include "platform/engine/engine_render.h"

// One cast: origin and unit direction in the world, the second point (origin + direction), the
// depth, the best squared distance so far (depth squared at the start), the entity hit so far
// and the engine's description of that hit (part, point and normal in the part's frame, UV,
// face).
struct RayRecord {
    VxVector origin;
    VxVector direction;
    VxVector second;
    float depth = 0;
    float bestSquared = 0;
    CK3dEntity* hit = nullptr;
    VxIntersectionDesc desc;
};

// Tests one candidate: entities that are not 3D, not in `scene` or (with `skipInvisible`)
// hidden are ignored; others pass a bounding-sphere and box filter before the engine's ray test
// (a character's body parts last to first). A hit strictly nearer than the best replaces it.
void RayIntersectObject(CKObject* entity, RayRecord& ray, EngineScene* scene, bool skipInvisible);

// The behaviour: 0xA004 without a 3D target, else 0 after firing "True" or "False".
int RayIntersectionBehavior(const EngineBehaviorContext& context);

// The engine's error answer of a block without the object it needs.
constexpr int kRayNoTargetError = 0xA004;
