// Geometry of 3D entities: world poses through the parent chain, moves and turns, transforms,
// boxes and ray tests against meshes and 3D sprites.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "platform/engine/context.h"
#include "platform/engine/vx_math.h"

namespace {

// A frame given by its origin and three axes: axes[0] is Right, axes[1] Up and axes[2] Dir, the
// order GetOrientation hands them out. The defaults are the identity, so the pose of a null entity
// is the world frame itself.
struct Pose {
    VxVector pos;
    VxVector axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
};

Pose WorldPose(const CK3dEntity* e) {
    // The parent chain is at most 64 deep (SetParent refuses more), so this ends.
    Pose p;
    if (!e) return p;
    p.pos = e->position;
    for (int i = 0; i < 3; ++i) p.axes[i] = e->axes[i];
    // Each step re-expresses the pose gathered so far in the next ancestor's parent frame, so
    // after the root it is in world space. A child at (1,0,0) under an unturned parent at (10,0,0)
    // comes out at (11,0,0).
    for (const CK3dEntity* parent = e->GetParent(); parent; parent = parent->GetParent()) {
        Pose q;
        q.pos = vx::Add(parent->position, vx::Combine(p.pos, parent->axes));
        for (int i = 0; i < 3; ++i) q.axes[i] = vx::Combine(p.axes[i], parent->axes);
        p = q;
    }
    return p;
}

VxVector ToWorld(const Pose& p, const VxVector& v) { return vx::Add(p.pos, vx::Combine(v, p.axes)); }
// Undoes ToWorld: the origin is taken off first, then the rest is read along the axes. The round
// trip relies on axes that are perpendicular and of unit length, the form SetOrientation brings
// them to.
VxVector FromWorld(const Pose& p, const VxVector& v) { return vx::Project(vx::Sub(v, p.pos), p.axes); }

// Tells whether the three vectors can be stored as axes unchanged. A NaN component fails the unit
// test, because no comparison with NaN holds. With Up (0,1,0) and Dir (0,0,1), Right (1,0,0)
// passes and (-1,0,0) does not.
bool Orthonormal(const VxVector& d, const VxVector& u, const VxVector& r) {
    const float eps = 1e-5f;
    auto unit = [&](const VxVector& v) { return std::fabs(vx::Dot(v, v) - 1) < eps; };
    if (!unit(d) || !unit(u) || !unit(r)) return false;
    if (std::fabs(vx::Dot(d, u)) > eps || std::fabs(vx::Dot(d, r)) > eps || std::fabs(vx::Dot(u, r)) > eps)
        return false;
    // Right must be Up x Dir (left-handed), not its opposite.
    return vx::Dot(vx::Cross(u, d), r) > 0;
}

// The 3D children in the table, in creation order, from the context's index of children (a
// walk over the whole table made every move that keeps its children cost the table's size).
std::vector<CK3dEntity*> ChildrenOf(const CK3dEntity* e) {
    std::vector<CK3dEntity*> out;
    EngineContext* c = e->GetContext();
    // Without a context no children can be found, so a move that should keep them in place then
    // behaves as if there were none.
    if (!c) return out;
    for (CKObject* o : c->ChildrenInOrder(e->GetID())) {
        // The kind test has to come before the static_cast, since the index lists children of
        // other classes as well.
        if (!EngineIsKindOf(o, CKCID_3DENTITY)) continue;
        auto* child = static_cast<CK3dEntity*>(o);
        if (child->ParentId() == e->GetID()) out.push_back(child);
    }
    return out;
}

// False without a mesh or with a mesh that has no vertices; `out` is then left as it was.
bool LocalBox(const CK3dEntity* e, VxBbox* out) {
    const EngineMesh* m = e->GetCurrentMesh();
    return m && m->GetLocalBox(out);
}

VxBbox WorldBoxOf(const Pose& p, const VxBbox& local) {
    VxBbox w;
    // The three low bits of i choose min or max per axis: i = 5 (binary 101) is max.x, min.y,
    // max.z. All eight corners are needed because after a turn any of them may be the extreme one.
    // The result encloses the turned box, so it can be larger than the tightest box around the
    // mesh.
    for (int i = 0; i < 8; ++i) {
        VxVector c{i & 1 ? local.max.x : local.min.x, i & 2 ? local.max.y : local.min.y,
                   i & 4 ? local.max.z : local.min.z};
        VxVector v = ToWorld(p, c);
        if (i == 0) {
            // The first corner seeds the box; starting from the zeros of a default VxBbox would
            // stretch it to the world origin.
            w.min = w.max = v;
            continue;
        }
        w.min = {std::min(w.min.x, v.x), std::min(w.min.y, v.y), std::min(w.min.z, v.z)};
        w.max = {std::max(w.max.x, v.x), std::max(w.max.y, v.y), std::max(w.max.z, v.z)};
    }
    return w;
}

}  // namespace

namespace {
// Meshes are also made, filled and freed by loads on other threads.
std::atomic<uint64_t> meshesFreed{0};
std::atomic<uint64_t> meshEdits{0};
}  // namespace

// Counts destroyed meshes across the process. Code that remembers FreedCount can tell that some
// mesh has gone since, but not which one.
EngineMesh::~EngineMesh() { meshesFreed.fetch_add(1, std::memory_order_release); }

uint64_t EngineMesh::FreedCount() { return meshesFreed.load(std::memory_order_acquire); }

// fetch_add returns the count before the addition, so the + 1 makes the first stamp 1 and gives
// each edit its own number. LastEditStamp is the newest number handed out, whichever mesh received
// it.
void EngineMesh::MarkEdited() { editStamp_ = meshEdits.fetch_add(1, std::memory_order_acq_rel) + 1; }

uint64_t EngineMesh::LastEditStamp() { return meshEdits.load(std::memory_order_acquire); }

// The box is computed on the first call and then served from box_. Code that changes vertex
// positions must reset boxKnown_, or the old box keeps coming back. A mesh without vertices
// returns false and caches nothing.
bool EngineMesh::GetLocalBox(VxBbox* out) const {
    if (vertices_.empty()) return false;
    if (!boxKnown_) {
        VxBbox b{vertices_[0].position, vertices_[0].position};
        for (const auto& v : vertices_) {
            b.min = {std::min(b.min.x, v.position.x), std::min(b.min.y, v.position.y), std::min(b.min.z, v.position.z)};
            b.max = {std::max(b.max.x, v.position.x), std::max(b.max.y, v.position.y), std::max(b.max.z, v.position.z)};
        }
        box_ = b;
        boxKnown_ = true;
    }
    // `out` may be null when the caller only asks whether there is a box.
    if (out) *out = box_;
    return true;
}

// Builds a flat list of triangle corners once and returns a reference to that cache. Positions are
// copied in, so a change to vertices or faces must reset trianglesKnown_.
const std::vector<EngineMesh::Triangle>& EngineMesh::GetTriangles() const {
    if (!trianglesKnown_) {
        triangles_.clear();
        triangles_.reserve(faces_.size());
        const uint32_t count = static_cast<uint32_t>(vertices_.size());
        for (size_t f = 0; f < faces_.size(); ++f) {
            const Face& fc = faces_[f];
            // One unsigned test per index: a negative index reads as a huge one.
            if (static_cast<uint32_t>(fc.a) >= count || static_cast<uint32_t>(fc.b) >= count ||
                static_cast<uint32_t>(fc.c) >= count)
                continue;
            // The original face number travels along because skipped faces shift the list: if face
            // 1 of 0, 1, 2 has a bad index, entry 1 of the list is face 2.
            triangles_.push_back({vertices_[static_cast<size_t>(fc.a)].position,
                                  vertices_[static_cast<size_t>(fc.b)].position,
                                  vertices_[static_cast<size_t>(fc.c)].position, static_cast<int32_t>(f)});
        }
        trianglesKnown_ = true;
    }
    return triangles_;
}

VxMatrix CK3dEntity::WorldMatrix() const {
    Pose p = WorldPose(this);
    VxMatrix m;
    // Axis i becomes row i; column 3 keeps the 0, 0, 0, 1 of the default matrix.
    for (int i = 0; i < 3; ++i) {
        m.m[i][0] = p.axes[i].x;
        m.m[i][1] = p.axes[i].y;
        m.m[i][2] = p.axes[i].z;
    }
    m.m[3][0] = p.pos.x;
    m.m[3][1] = p.pos.y;
    m.m[3][2] = p.pos.z;
    return m;
}

// The setters for position and orientation all end here. It takes a world pose and stores it
// relative to the parent, or as it is for a root.
void CK3dEntity::SetWorldPose(const VxVector& pos, const VxVector world[3], bool keepChildren) {
    std::vector<std::pair<CK3dEntity*, Pose>> kept;
    // Children's world poses must be read before this entity changes, since they are derived from
    // its stored pose. Without keepChildren their stored poses stay the same and they ride along.
    if (keepChildren)
        for (CK3dEntity* child : ChildrenOf(this)) kept.push_back({child, WorldPose(child)});
    if (const CK3dEntity* parent = GetParent()) {
        Pose pp = WorldPose(parent);
        // With an unturned parent at (10,0,0), a world position of (12,0,0) is stored as (2,0,0).
        position = FromWorld(pp, pos);
        for (int i = 0; i < 3; ++i) axes[i] = vx::Project(world[i], pp.axes);
    } else {
        position = pos;
        for (int i = 0; i < 3; ++i) axes[i] = world[i];
    }
    // Passing false is enough for deeper levels: each child returns to its former world pose, so
    // grandchildren, stored relative to it, do too.
    for (auto& k : kept) k.first->SetWorldPose(k.second.pos, k.second.axes, false);
}

void CK3dEntity::GetPosition(VxVector* pos, const CK3dEntity* ref) const {
    if (!pos) return;
    // A root's stored position is already in world space, so the walk up the chain is skipped.
    VxVector w = GetParent() ? WorldPose(this).pos : position;
    *pos = ref ? FromWorld(WorldPose(ref), w) : w;
}

void CK3dEntity::SetPosition(const VxVector* pos, const CK3dEntity* ref, bool keepChildren) {
    if (!pos) return;
    // `ref` may be this entity: (0,0,1) then means one unit along its own Dir from where it stands
    // now.
    VxVector w = ref ? ToWorld(WorldPose(ref), *pos) : *pos;
    Pose me = WorldPose(this);
    SetWorldPose(w, me.axes, keepChildren);
}

void CK3dEntity::GetOrientation(VxVector* dir, VxVector* up, VxVector* right, const CK3dEntity* ref) const {
    Pose me = WorldPose(this);
    VxVector a[3] = {me.axes[0], me.axes[1], me.axes[2]};
    if (ref) {
        Pose r = WorldPose(ref);
        // Directions only need the reference's axes; its position plays no part.
        for (auto& v : a) v = vx::Project(v, r.axes);
    }
    if (right) *right = a[0];
    if (up) *up = a[1];
    if (dir) *dir = a[2];
}

// Dir and Up are required; Right is optional and defaults to Up x Dir. A trio that is already
// orthonormal is used untouched. Otherwise Dir wins, Up is bent to fit it and a Right passed in is
// discarded.
void CK3dEntity::SetOrientation(const VxVector* dir, const VxVector* up, const VxVector* right,
                                const CK3dEntity* ref, bool keepChildren) {
    if (!dir || !up) return;
    VxVector d = *dir, u = *up, r = right ? *right : vx::Cross(*up, *dir);
    if (!Orthonormal(d, u, r)) {
        d = vx::Normalize(d);
        if (!(vx::Dot(d, d) > 0.5f)) return;  // no direction: nothing to orient by
        // Removes the part of Up that lies along Dir: Dir (0,0,1) with Up (0,1,1) leaves (0,1,0).
        u = vx::Sub(u, vx::Scale(d, vx::Dot(u, d)));
        if (!(vx::Length(u) > 1e-6f)) {
            // Up along Dir: take the world axis least parallel to Dir.
            VxVector w = std::fabs(d.y) < 0.9f ? VxVector{0, 1, 0} : VxVector{0, 0, 1};
            // The 0.9 limit keeps this remainder at least about 0.43 long, so the Normalize below
            // has a usable length. A NaN in Up also ends up here, because the length test is
            // written as a negated comparison.
            u = vx::Sub(w, vx::Scale(d, vx::Dot(w, d)));
        }
        u = vx::Normalize(u);
        r = vx::Cross(u, d);
    }
    VxVector world[3] = {r, u, d};
    if (ref) {
        Pose rp = WorldPose(ref);
        for (auto& v : world) v = vx::Combine(v, rp.axes);
    }
    SetWorldPose(WorldPose(this).pos, world, keepChildren);
}

// Turns Dir towards the point while keeping Up as close to the present one as that allows. A point
// at the entity's own position gives no direction and changes nothing.
void CK3dEntity::LookAt(const VxVector* point, const CK3dEntity* ref, bool keepChildren) {
    if (!point) return;
    Pose me = WorldPose(this);
    VxVector target = ref ? ToWorld(WorldPose(ref), *point) : *point;
    VxVector d = vx::Sub(target, me.pos);
    if (!(vx::Length(d) > 0)) return;
    VxVector up = me.axes[1];
    // The direction is already in world space, hence the null reference; SetOrientation normalises
    // it and derives Right.
    SetOrientation(&d, &up, nullptr, nullptr, keepChildren);
}

// Turns the entity about an axis through its own position, which stays put. The reference only
// turns the axis, and an axis without usable length is ignored.
void CK3dEntity::Rotate(const VxVector* axis, float angle, const CK3dEntity* ref, bool keepChildren) {
    if (!axis || !std::isfinite(angle)) return;
    VxVector a = ref ? vx::Combine(*axis, WorldPose(ref).axes) : *axis;
    a = vx::Normalize(a);
    if (!(vx::Dot(a, a) > 0.5f)) return;
    Pose me = WorldPose(this);
    VxVector world[3];
    for (int i = 0; i < 3; ++i) world[i] = vx::RotateAbout(me.axes[i], a, angle);
    SetWorldPose(me.pos, world, keepChildren);
}

void CK3dEntity::Transform(VxVector* out, const VxVector* in, const CK3dEntity* ref) const {
    if (!out || !in) return;
    // For points, so the position counts; TransformVector leaves it out. For an unturned entity at
    // (5,0,0), (1,0,0) becomes (6,0,0) here and stays (1,0,0) there. The result is held in w
    // before `out` is written, so `in` and `out` may be the same vector.
    VxVector w = ToWorld(WorldPose(this), *in);
    *out = ref ? FromWorld(WorldPose(ref), w) : w;
}

void CK3dEntity::TransformVector(VxVector* out, const VxVector* in, const CK3dEntity* ref) const {
    if (!out || !in) return;
    VxVector w = vx::Combine(*in, WorldPose(this).axes);
    *out = ref ? vx::Project(w, WorldPose(ref).axes) : w;
}

// Zero for `local` asks for the world box, any other value for the box in the entity's own frame.
// A character's world box is the union over its body parts; if none has a box, its own mesh is
// used.
VxBbox CK3dEntity::GetBoundingBox(int local) const {
    VxBbox lb;
    if (GetClassID() == CKCID_CHARACTER && !local) {
        const auto* ch = static_cast<const CKCharacter*>(this);
        bool any = false;
        VxBbox u;
        for (int i = 0; i < ch->GetBodyPartCount(); ++i) {
            EngineBodyPart* part = ch->GetBodyPart(i);
            // A part without a box must be skipped: its GetBoundingBox would return a single point
            // at its position and stretch the union to it.
            if (!part || !LocalBox(part, &lb)) continue;
            VxBbox w = part->GetBoundingBox(0);
            if (!any) {
                u = w;
                any = true;
                continue;
            }
            u.min = {std::min(u.min.x, w.min.x), std::min(u.min.y, w.min.y), std::min(u.min.z, w.min.z)};
            u.max = {std::max(u.max.x, w.max.x), std::max(u.max.y, w.max.y), std::max(u.max.z, w.max.z)};
        }
        if (any) return u;
    }
    Pose me = WorldPose(this);
    if (!LocalBox(this, &lb)) {
        VxBbox none;
        // Without a mesh the box shrinks to one point: the origin in the local frame, the entity's
        // position in the world.
        none.min = none.max = local ? VxVector{} : me.pos;
        return none;
    }
    return local ? lb : WorldBoxOf(me, lb);
}

namespace {
// A character's sphere: around the centre of its parts' world box, through that box's corners,
// so it holds every vertex of every part. False for a character without a part with a mesh.
bool CharacterSphere(const CK3dEntity* e, VxVector* centre, float* radius) {
    if (e->GetClassID() != CKCID_CHARACTER) return false;
    const auto* ch = static_cast<const CKCharacter*>(e);
    VxBbox lb;
    bool any = false;
    // Finding one part with a box is enough. It guarantees that GetBoundingBox below takes its
    // union branch and not the fallback to the character's own mesh.
    for (int i = 0; i < ch->GetBodyPartCount() && !any; ++i) {
        EngineBodyPart* part = ch->GetBodyPart(i);
        any = part && LocalBox(part, &lb);
    }
    if (!any) return false;
    VxBbox w = e->GetBoundingBox(0);
    *centre = vx::Scale(vx::Add(w.min, w.max), 0.5f);
    *radius = 0.5f * vx::Length(vx::Sub(w.max, w.min));
    return true;
}
}  // namespace

float CK3dEntity::GetRadius() const {
    VxBbox lb;
    VxVector centre;
    float radius = 0;
    if (CharacterSphere(this, &centre, &radius)) return radius;
    if (!LocalBox(this, &lb)) return 0;
    // Half the diagonal of the local box, which needs no pose because the axes keep lengths: a 2 x
    // 2 x 1 box has diagonal 3 and radius 1.5.
    return 0.5f * vx::Length(vx::Sub(lb.max, lb.min));
}

// Gives the middle of the box, not an average of the vertices, so it is the centre that belongs to
// GetRadius.
void CK3dEntity::GetBaryCenter(VxVector* out) const {
    if (!out) return;
    float radius = 0;
    if (CharacterSphere(this, out, &radius)) return;
    VxBbox lb;
    Pose me = WorldPose(this);
    if (!LocalBox(this, &lb)) {
        *out = me.pos;
        return;
    }
    *out = ToWorld(me, vx::Scale(vx::Add(lb.min, lb.max), 0.5f));
}

// Tests the half-line that starts at p1 and passes through p2; hits beyond p2 count too. Returns 1
// and fills `desc` on a hit, or 0 with `desc` untouched. Apart from 3D sprites only the entity's
// own mesh is tested, so a character's parts are not visited.
int CK3dEntity::RayIntersection(const VxVector* p1, const VxVector* p2, VxIntersectionDesc* desc,
                                const CK3dEntity* ref, int flags) {
    (void)flags;
    if (!p1 || !p2) return 0;
    VxVector w1 = *p1, w2 = *p2;
    if (ref) {
        Pose rp = WorldPose(ref);
        w1 = ToWorld(rp, w1);
        w2 = ToWorld(rp, w2);
    }
    Pose me = WorldPose(this);
    // The ray is brought into the local frame once, which spares transforming every vertex. The
    // parameter t means the same in both frames.
    VxVector o = FromWorld(me, w1);
    VxVector d = vx::Project(vx::Sub(w2, w1), me.axes);
    // World length of one unit of the parameter t (the local frame keeps lengths).
    float unit = vx::Length(vx::Sub(w2, w1));
    if (!(unit > 0) || !std::isfinite(unit)) return 0;

    float bestT = std::numeric_limits<float>::infinity();
    VxIntersectionDesc best;
    if (GetClassID() == CKCID_SPRITE3D) {
        const auto* s = static_cast<const EngineSprite3D*>(this);
        // A sprite lies in its local plane z = 0. A ray parallel to that plane never hits, even
        // when it runs inside it.
        if (d.z == 0) return 0;
        float t = -o.z / d.z;
        if (!(t >= 0)) return 0;
        VxVector p = vx::Add(o, vx::Scale(d, t));
        float hw = s->size.x * 0.5f, hh = s->size.y * 0.5f;
        if (!(std::fabs(p.x) <= hw && std::fabs(p.y) <= hh)) return 0;
        bestT = t;
        best.point = p;
        // The normal points back to the side the ray comes from.
        best.normal = {0, 0, d.z > 0 ? -1.0f : 1.0f};
        best.u = s->size.x > 0 ? (p.x + hw) / s->size.x : 0;
        // v runs downwards while y runs upwards: the top edge gives 0, the bottom edge 1.
        best.v = s->size.y > 0 ? (hh - p.y) / s->size.y : 0;
        best.faceIndex = 0;
    } else {
        const EngineMesh* m = GetCurrentMesh();
        if (!m) return 0;
        const auto& verts = m->Vertices();
        const auto& faces = m->Faces();
        for (const EngineMesh::Triangle& tri : m->GetTriangles()) {
            const VxVector& a = tri.a;
            const VxVector& b = tri.b;
            const VxVector& c = tri.c;
            // Moller-Trumbore, two-sided.
            VxVector e1 = vx::Sub(b, a), e2 = vx::Sub(c, a);
            VxVector pv = vx::Cross(d, e2);
            float det = vx::Dot(e1, pv);
            // A zero determinant means a ray parallel to the triangle or a triangle without area.
            // Its sign is not tested, which is what makes the test two-sided.
            if (det == 0 || !std::isfinite(det)) continue;
            float inv = 1.0f / det;
            VxVector tv = vx::Sub(o, a);
            float u = vx::Dot(tv, pv) * inv;
            if (u < 0 || u > 1) continue;
            VxVector qv = vx::Cross(tv, e1);
            float v = vx::Dot(d, qv) * inv;
            if (v < 0 || u + v > 1) continue;
            float t = vx::Dot(e2, qv) * inv;
            // Only a strictly nearer hit replaces the best one, so of two faces at equal distance
            // the earlier wins.
            if (!(t >= 0) || !(t < bestT)) continue;
            bestT = t;
            best.point = vx::Add(o, vx::Scale(d, t));
            // This normal follows the winding of the face and is not turned towards the ray,
            // unlike a sprite's.
            best.normal = vx::Normalize(vx::Cross(e1, e2));
            // tri.face indexes the full face list, and GetTriangles has already dropped faces
            // whose vertex indices are out of range.
            const auto& fc = faces[static_cast<size_t>(tri.face)];
            const auto& va = verts[static_cast<size_t>(fc.a)];
            const auto& vb = verts[static_cast<size_t>(fc.b)];
            const auto& vc = verts[static_cast<size_t>(fc.c)];
            // u and v weigh corners b and c, and the remainder weighs a; the same weights blend
            // the texture coordinates.
            best.u = (1 - u - v) * va.u + u * vb.u + v * vc.u;
            best.v = (1 - u - v) * va.v + u * vb.v + v * vc.v;
            best.faceIndex = tri.face;
        }
        if (!std::isfinite(bestT)) return 0;
    }
    best.object = this;
    // Turns t into world length: with p1 and p2 4 apart, t = 2.5 gives a distance of 10.
    best.distance = bestT * unit;
    if (desc) {
        // The caller's sprite pointer survives the overwrite, since `best` holds only a null
        // there.
        CK2dEntity* sprite = desc->sprite;
        *desc = best;
        desc->sprite = sprite;
    }
    return 1;
}

// The direction need not have unit length. A start inside the box counts as a hit, as does
// touching a face; a box wholly behind the start does not, because lo begins at 0.
bool EngineRayHitsBox(const VxVector& origin, const VxVector& direction, const VxBbox& box) {
    // Slab test on the half-line origin + t * direction, t >= 0.
    float lo = 0, hi = std::numeric_limits<float>::infinity();
    const float o[3] = {origin.x, origin.y, origin.z}, d[3] = {direction.x, direction.y, direction.z};
    const float mn[3] = {box.min.x, box.min.y, box.min.z}, mx[3] = {box.max.x, box.max.y, box.max.z};
    for (int i = 0; i < 3; ++i) {
        // Parallel to this pair of faces: the origin must already lie between them. Dividing here
        // could give 0 / 0 for an origin exactly on a face.
        if (d[i] == 0) {
            if (o[i] < mn[i] || o[i] > mx[i]) return false;
            continue;
        }
        float t1 = (mn[i] - o[i]) / d[i], t2 = (mx[i] - o[i]) / d[i];
        // A negative direction component meets the max face first, so the two are put in order.
        if (t1 > t2) std::swap(t1, t2);
        lo = std::max(lo, t1);
        hi = std::min(hi, t2);
        // The ray must be within all slabs at once. From x = -5 along +x, a box from -1 to 1 gives
        // 4..6 and passes; a slab crossed at 7..9 as well would empty the range.
        if (!(lo <= hi)) return false;
    }
    return true;
}
