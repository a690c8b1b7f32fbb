// Placement of 2D entities: moves relative to another entity or the view origin, and the
// homogeneous form of a rectangle, measured against the view rectangle of the render context.
#include <cmath>

#include "platform/engine/context.h"
#include "platform/engine/render_internal.h"

namespace {

// The size of the view rectangle homogeneous coordinates are measured against: the level's
// render context, else the first one; 1 x 1 (pixels unchanged) without either.
Vx2DVector ViewSize(const CK2dEntity* e) {
    EngineContext* c = e->GetContext();
    CKRenderContext* rc = c ? LevelGetRenderContext(c->CurrentLevel()) : nullptr;
    if (!rc && c && c->render && !c->render->state->contexts.empty()) rc = c->render->state->contexts.front();
    if (!rc) return {1, 1};
    VxRect v;
    RenderContextGetViewRect(rc, &v);
    float w = v.Width(), h = v.Height();
    if (!(w > 0) || !(h > 0) || !std::isfinite(w) || !std::isfinite(h)) return {1, 1};
    return {w, h};
}

void MoveBy(CK2dEntity* e, float dx, float dy, bool keepChildren, int depth) {
    VxRect r;
    e->GetRect(&r);
    e->SetRect({r.left + dx, r.top + dy, r.right + dx, r.bottom + dy});
    if (keepChildren || depth >= 64) return;
    EngineContext* c = e->GetContext();
    if (!c) return;
    // The children in creation order, from the context's index of children (a walk over the
    // whole table per entity moved made a move cost the table's size times the family's).
    for (CKObject* o : c->ChildrenInOrder(e->GetID())) {
        if (!EngineIsKindOf(o, CKCID_2DENTITY)) continue;
        auto* child = static_cast<CK2dEntity*>(o);
        if (child->ParentId() == e->GetID()) MoveBy(child, dx, dy, false, depth + 1);
    }
}

}  // namespace

void CK2dEntity::SetPosition(const Vx2DVector& pos, bool homogeneous, bool keepChildren, const CK2dEntity* relativeTo) {
    if (!std::isfinite(pos.x) || !std::isfinite(pos.y)) return;
    // Bring `pos` to the units the rectangle is stored in.
    Vx2DVector p = pos;
    if (homogeneous != IsHomogeneousCoordinates()) {
        Vx2DVector s = ViewSize(this);
        p = homogeneous ? Vx2DVector{p.x * s.x, p.y * s.y} : Vx2DVector{p.x / s.x, p.y / s.y};
    }
    VxRect base{0, 0, 0, 0};
    if (relativeTo) relativeTo->GetRect(&base);
    VxRect r;
    GetRect(&r);
    MoveBy(this, base.left + p.x - r.left, base.top + p.y - r.top, keepChildren, 0);
}

void CK2dEntity::GetHomogeneousRect(VxRect* out) const {
    if (!out) return;
    VxRect r;
    GetRect(&r);
    if (IsHomogeneousCoordinates()) {
        *out = r;
        return;
    }
    Vx2DVector s = ViewSize(this);
    *out = {r.left / s.x, r.top / s.y, r.right / s.x, r.bottom / s.y};
}

void CK2dEntity::SetHomogeneousRect(const VxRect& h) {
    if (!std::isfinite(h.left) || !std::isfinite(h.top) || !std::isfinite(h.right) || !std::isfinite(h.bottom)) return;
    if (IsHomogeneousCoordinates()) {
        SetRect(h);
        return;
    }
    Vx2DVector s = ViewSize(this);
    SetRect({h.left * s.x, h.top * s.y, h.right * s.x, h.bottom * s.y});
}
