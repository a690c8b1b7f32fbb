// Pick: what lies under a pixel of a render context's view rectangle.
//
// The 3D half casts a ray from the attached camera and answers the nearest hit. A render context
// keeps, between Picks, the world box of every plain mesh entity of the current scene, so a Pick
// tests the triangles only of the entities whose box the ray enters, nearest box first, and
// stops once the next box starts beyond the best hit.
//
// The boxes are never stale. Poses are public fields that any code may write, so every Pick
// compares, entity by entity, the world pose (the entity's own fields, or its parent chain
// worked out again when it has a parent), the parent, the mesh id and the mesh's edit count
// with what the box was made from, and remakes the box of each one that differs. Visibility of
// entities and meshes is read afresh each time. Entity pointers are kept while the scene's
// membership stamp holds (a destroyed object leaves every scene); mesh pointers while no mesh
// has been freed and the mesh is not destroyed. So the answer is always the one testing every
// entity would give; the per-entity check reads a few fields where the triangle tests did the
// work.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "platform/engine/context.h"
#include "platform/engine/render_internal.h"
#include "platform/engine/vx_math.h"

using engine_render::PickCache;

namespace {

bool FiniteRect(const VxRect& r) {
    return std::isfinite(r.left) && std::isfinite(r.top) && std::isfinite(r.right) && std::isfinite(r.bottom);
}

bool Finite(const VxVector& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

float MaxAbs(const VxVector& v) { return std::max({std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)}); }

// Orthonormal to 1e-5: then taking a world point into the entity's frame (by projection on the
// axes) and back moves it by less than 1e-4 of its distance from the entity's origin.
bool NearlyOrthonormal(const VxVector axes[3]) {
    for (int i = 0; i < 3; ++i)
        for (int j = i; j < 3; ++j) {
            const float want = i == j ? 1.0f : 0.0f;
            if (!(std::fabs(vx::Dot(axes[i], axes[j]) - want) <= 1e-5f)) return false;
        }
    return true;
}

// The world pose of an entity with a parent, through the parent chain as every other geometry
// call works it out. (Without a parent the world pose is the entity's own fields.)
void ChainPose(const CK3dEntity* e, VxVector* pos, VxVector axes[3]) {
    const VxMatrix w = e->WorldMatrix();
    for (int i = 0; i < 3; ++i) axes[i] = {w.m[i][0], w.m[i][1], w.m[i][2]};
    *pos = {w.m[3][0], w.m[3][1], w.m[3][2]};
}

// Bit for bit, so a NaN compares equal to itself and -0 differs from 0 (a box made again).
bool SamePose(const PickCache::Entry& en, const VxVector* pos, const VxVector* axes) {
    return std::memcmp(&en.pos, pos, sizeof en.pos) == 0 && std::memcmp(en.axes, axes, sizeof en.axes) == 0;
}

// Makes the entry's box from the world pose and the mesh's local box. The box is grown by a
// margin that covers the rounding of the frame change a ray test makes (1e-4 of the farthest
// local corner) and of the box arithmetic itself.
void MakeBox(PickCache::Entry& en, const EngineMesh* m, const VxVector& pos, const VxVector axes[3]) {
    en.known = true;
    en.pos = pos;
    for (int i = 0; i < 3; ++i) en.axes[i] = axes[i];
    en.meshEdits = m->EditStamp();
    en.boxed = false;
    en.empty = false;
    VxBbox local;
    if (!m->GetLocalBox(&local)) {
        en.empty = true;   // no vertices: no triangle to hit
        return;
    }
    if (!Finite(pos) || !Finite(axes[0]) || !Finite(axes[1]) || !Finite(axes[2]) || !Finite(local.min) ||
        !Finite(local.max) || !NearlyOrthonormal(axes))
        return;
    VxBbox w;
    for (int i = 0; i < 8; ++i) {
        const VxVector c{i & 1 ? local.max.x : local.min.x, i & 2 ? local.max.y : local.min.y,
                         i & 4 ? local.max.z : local.min.z};
        const VxVector v = vx::Add(pos, vx::Combine(c, axes));
        if (i == 0) {
            w.min = w.max = v;
            continue;
        }
        w.min = {std::min(w.min.x, v.x), std::min(w.min.y, v.y), std::min(w.min.z, v.z)};
        w.max = {std::max(w.max.x, v.x), std::max(w.max.y, v.y), std::max(w.max.z, v.z)};
    }
    const float reach = std::max(MaxAbs(local.min), MaxAbs(local.max)) * 1.8e-4f;
    const float mn[3] = {w.min.x, w.min.y, w.min.z}, mx[3] = {w.max.x, w.max.y, w.max.z};
    float grown[2][3];
    for (int k = 0; k < 3; ++k) {
        const float margin = reach + 1e-4f * (std::fabs(mn[k]) + std::fabs(mx[k])) + 1e-6f;
        grown[0][k] = mn[k] - margin;
        grown[1][k] = mx[k] + margin;
    }
    if (!std::isfinite(grown[0][0] + grown[0][1] + grown[0][2] + grown[1][0] + grown[1][1] + grown[1][2])) return;
    en.box = {{grown[0][0], grown[0][1], grown[0][2]}, {grown[1][0], grown[1][1], grown[1][2]}};
    en.boxed = true;
}

// The slab test of one Pick's ray (origin + t * unit, t >= 0) against boxes, set up once per ray:
// each axis is parallel, stepped by a reciprocal, or (for a component too small for a finite
// reciprocal) divided. The boxes are widened by a margin for the origin's rounding.
class RaySlabs {
public:
    RaySlabs(const VxVector& origin, const VxVector& unit) {
        const float o[3] = {origin.x, origin.y, origin.z}, d[3] = {unit.x, unit.y, unit.z};
        for (int i = 0; i < 3; ++i) {
            o_[i] = o[i];
            d_[i] = d[i];
            margin_[i] = 1e-4f * std::fabs(o[i]) + 1e-6f;
            inv_[i] = d[i] != 0 ? 1.0f / d[i] : 0.0f;
            mode_[i] = d[i] == 0 ? kParallel : std::isfinite(inv_[i]) ? kReciprocal : kDivide;
        }
        for (int i = 0; i < 3; ++i) {
            low_[i] = o_[i] + margin_[i];
            high_[i] = o_[i] - margin_[i];
        }
        allReciprocal_ = mode_[0] == kReciprocal && mode_[1] == kReciprocal && mode_[2] == kReciprocal;
    }
    // True when the ray meets `box`, with the distance at which it enters (0 from inside).
    bool Enter(const VxBbox& box, float* enter) const {
        const float mn[3] = {box.min.x, box.min.y, box.min.z}, mx[3] = {box.max.x, box.max.y, box.max.z};
        float lo = 0, hi = INFINITY;
        if (allReciprocal_) {
            // The usual ray, without branches: every step finite (finite boxes, finite steps).
            auto axis = [&](float a, float b, int i) {
                const float t1 = (a - low_[i]) * inv_[i], t2 = (b - high_[i]) * inv_[i];
                lo = std::max(lo, std::min(t1, t2));
                hi = std::min(hi, std::max(t1, t2));
            };
            axis(box.min.x, box.max.x, 0);
            axis(box.min.y, box.max.y, 1);
            axis(box.min.z, box.max.z, 2);
            *enter = lo;
            return lo <= hi;
        }
        for (int i = 0; i < 3; ++i) {
            const float a = mn[i] - margin_[i] - o_[i], b = mx[i] + margin_[i] - o_[i];
            float t1, t2;
            if (mode_[i] == kParallel) {
                if (!(a <= 0 && b >= 0)) return false;
                continue;
            }
            if (mode_[i] == kReciprocal) {
                t1 = a * inv_[i];
                t2 = b * inv_[i];
            } else {
                t1 = a / d_[i];
                t2 = b / d_[i];
            }
            if (t1 > t2) std::swap(t1, t2);
            lo = std::max(lo, t1);
            hi = std::min(hi, t2);
            if (!(lo <= hi)) return false;
        }
        *enter = lo;
        return true;
    }

private:
    enum Mode { kParallel, kReciprocal, kDivide };
    float o_[3], d_[3], inv_[3], margin_[3];
    float low_[3], high_[3];   // the origin moved by the margin toward each side
    Mode mode_[3];
    bool allReciprocal_ = false;
};

// Brings the cache up to the scene: the entity lists again when the membership changed (boxes
// of entities still there are kept, to be checked like any other), the mesh pointers again when
// a mesh may have been freed.
void Refresh(PickCache& cache, EngineContext* context, EngineScene* scene) {
    const uint64_t freed = EngineMesh::FreedCount();
    const bool membersChanged =
        cache.context != context || cache.scene != scene || cache.membership != scene->MembershipStamp();
    if (membersChanged) {
        std::vector<PickCache::Entry> old;
        old.swap(cache.entries);
        std::unordered_map<EngineObjectId, size_t> oldIndex;
        for (size_t k = 0; k < old.size(); ++k) oldIndex.emplace(old[k].entityId, k);
        cache.others.clear();
        cache.flat.clear();
        const auto& members = scene->Members();
        for (size_t i = 0; i < members.size(); ++i) {
            CKObject* o = context->Find(members[i]);
            if (!o) continue;
            if (EngineIsKindOf(o, CKCID_2DENTITY)) {
                cache.flat.push_back(static_cast<CK2dEntity*>(o));
                continue;
            }
            if (!EngineIsKindOf(o, CKCID_3DENTITY) || EngineIsKindOf(o, CKCID_CAMERA)) continue;
            auto* e = static_cast<CK3dEntity*>(o);
            const uint64_t order = static_cast<uint64_t>(i) << 32;
            if (o->GetClassID() == CKCID_SPRITE3D || o->GetClassID() == CKCID_CHARACTER) {
                cache.others.push_back({e, order});
                continue;
            }
            PickCache::Entry en;
            // An entity that stays keeps what its box was made from (checked at every Pick).
            if (auto it = oldIndex.find(e->GetID()); it != oldIndex.end()) en = old[it->second];
            en.entity = e;
            en.entityId = e->GetID();
            en.order = order;
            en.mesh = nullptr;
            cache.entries.push_back(en);
        }
        cache.context = context;
        cache.scene = scene;
        cache.membership = scene->MembershipStamp();
    }
    if (membersChanged || cache.meshesFreed != freed) {
        for (PickCache::Entry& en : cache.entries) en.mesh = context->FindAs<EngineMesh>(en.meshId, CKCID_MESH);
        cache.meshesFreed = freed;
    }
}

}  // namespace

CKRenderObject* CKRenderContext::Pick(int x, int y, VxIntersectionDesc* desc, int flags) {
    (void)flags;
    if (desc) *desc = VxIntersectionDesc();
    EngineScene* scene = context_ ? context_->CurrentScene() : nullptr;
    if (!scene || !FiniteRect(viewRect_)) return nullptr;
    float px = viewRect_.left + x + 0.5f, py = viewRect_.top + y + 0.5f;
    if (!pick_) pick_ = std::make_unique<PickCache>();
    PickCache& cache = *pick_;
    Refresh(cache, context_, scene);
    // The 2D entity: the top-most (highest Z order, the later-made on a tie) visible, pickable
    // one whose drawn rectangle holds the point.
    CK2dEntity* top = nullptr;
    for (CK2dEntity* e : cache.flat) {
        if (!e->IsVisible() || !e->pickable) continue;
        if (top && (e->GetZOrder() < top->GetZOrder() || (e->GetZOrder() == top->GetZOrder() && e->GetID() < top->GetID())))
            continue;
        VxRect r = engine_render::PixelRectOf(e, viewRect_);
        float l = r.left + viewRect_.left, t = r.top + viewRect_.top;
        if (px >= l && px < r.right + viewRect_.left && py >= t && py < r.bottom + viewRect_.top) top = e;
    }
    // The 3D ray from the attached camera as it stands, projected as the 3D pass projects.
    CKCamera* cam = GetAttachedCamera();
    VxVector pos, dir{0, 0, 1}, up{0, 1, 0}, right{1, 0, 0};
    float fov = 0.8f;
    if (cam) {
        cam->GetPosition(&pos);
        cam->GetOrientation(&dir, &up, &right);
        fov = cam->GetFov();
    }
    const float w = viewRect_.Width();
    const float focal = (w * 0.5f) / std::tan(std::clamp(fov, 0.01f, 3.1f) * 0.5f);
    const float cx = viewRect_.left + w * 0.5f, cy = viewRect_.top + viewRect_.Height() * 0.5f;
    VxVector through = vx::Add(pos, vx::Add(vx::Add(dir, vx::Scale(right, (px - cx) / focal)),
                                            vx::Scale(up, -(py - cy) / focal)));
    const VxVector ray = vx::Normalize(vx::Sub(through, pos));

    auto& candidates = cache.candidates;
    candidates.clear();
    // Sprites and characters are tested whole (a character's box is its parts').
    for (const auto& [e, order] : cache.others) {
        if (!e->IsVisible()) continue;
        if (e->GetClassID() == CKCID_CHARACTER) {
            auto* ch = static_cast<CKCharacter*>(e);
            for (int i = 0; i < ch->GetBodyPartCount(); ++i) {
                EngineBodyPart* part = ch->GetBodyPart(i);
                EngineMesh* m = part ? part->GetCurrentMesh() : nullptr;
                if (part && part->IsVisible() && m && m->IsVisible())
                    candidates.push_back({-INFINITY, order | static_cast<uint32_t>(i), part, ch, part});
            }
            EngineMesh* m = e->GetCurrentMesh();
            if (m && m->IsVisible()) candidates.push_back({-INFINITY, order | 0xFFFFFFFFu, e, e, e});
            continue;
        }
        candidates.push_back({-INFINITY, order, e, e, e});
    }
    const RaySlabs slabs(pos, ray);
    // While no mesh anywhere has been written, the meshes need not be read to know the boxes.
    const uint64_t meshEpoch = EngineMesh::LastEditStamp();
    const bool meshesUnchanged = cache.meshEpoch == meshEpoch;
    VxVector wpos, waxes[3];
    for (PickCache::Entry& en : cache.entries) {
        CK3dEntity* e = en.entity;
        if (e->CurrentMeshId() != en.meshId || !en.mesh) {
            // A new mesh, or one that was not in the table when last looked up.
            en.meshId = e->CurrentMeshId();
            en.mesh = context_->FindAs<EngineMesh>(en.meshId, CKCID_MESH);
            en.known = false;
        }
        EngineMesh* m = en.mesh;
        if (!m) continue;
        const VxVector* pose = &e->position;
        const VxVector* axes = e->axes;
        if (e->ParentId()) {
            ChainPose(e, &wpos, waxes);
            pose = &wpos;
            axes = waxes;
        }
        if (!en.known || en.parent != e->ParentId() || (!meshesUnchanged && en.meshEdits != m->EditStamp()) ||
            !SamePose(en, pose, axes)) {
            en.parent = e->ParentId();
            MakeBox(en, m, *pose, axes);
        }
        if (en.empty) continue;
        float enter = -INFINITY;
        if (en.boxed && !slabs.Enter(en.box, &enter)) continue;
        // Only what the ray may hit needs its visibility read (a destroyed mesh is no longer
        // the entity's current mesh, and the ray test finds nothing on it).
        if (!e->IsVisible() || !m->IsVisible()) continue;
        candidates.push_back({enter, en.order, e, e, e});
    }
    cache.meshEpoch = meshEpoch;
    std::sort(candidates.begin(), candidates.end(), [](const PickCache::Candidate& a, const PickCache::Candidate& b) {
        return a.enter != b.enter ? a.enter < b.enter : a.order < b.order;
    });
    CKRenderObject* best = nullptr;
    VxIntersectionDesc bestDesc;
    bestDesc.distance = INFINITY;
    uint64_t bestOrder = 0;
    for (const PickCache::Candidate& c : candidates) {
        // Every box further on starts beyond the best hit, so none of them can win.
        if (c.enter > bestDesc.distance) break;
        VxIntersectionDesc d;
        if (!c.tested->RayIntersection(&pos, &through, &d, nullptr)) continue;
        // On an equal distance the earlier member wins, as in a walk over the members.
        if (d.distance < bestDesc.distance || (d.distance == bestDesc.distance && c.order < bestOrder)) {
            bestDesc = d;
            bestDesc.object = c.part;
            best = c.answer;
            bestOrder = c.order;
        }
    }
    if (desc) {
        if (best) *desc = bestDesc;
        desc->sprite = top;
    }
    return best;
}
