// "UserBB Gauge": cuts the target 2D entity's rectangle to "Bar Progression" of the full one
// (kept in local 0) in one of seven orientations, squeezing the whole image into it (Stretch)
// or cutting the image with the source rectangle. The callback keeps the full rectangle and puts
// it back on reset, load and deactivation.
#include <cmath>
#include <cstdlib>
#include <utility>

#include "player/cabinet/blocks_2d.h"

using namespace engine_types;

namespace {

constexpr int kOn = 0, kOff = 1;
constexpr int kExitOn = 0, kExitOff = 1;
constexpr int kProgression = 0, kOrientation = 1, kStretch = 2;
constexpr int kFullRectLocal = 0, kPreviousTargetLocal = 1;

// Orientations: the values of the "Sprite Text Alignment" enumeration.
constexpr int32_t kCenter = 1, kLeft = 2, kRight = 4, kTop = 8, kBottom = 16, kVCenter = 32, kHCenter = 64;

CK2dEntity* As2d(CKObject* o) { return o && EngineIsKindOf(o, CKCID_2DENTITY) ? static_cast<CK2dEntity*>(o) : nullptr; }

// The rectangle is in the units the entity itself uses, so one set of arithmetic serves both
// modes. Nothing records which units were read, so a kept rectangle fits only while the entity
// stays in that mode.
VxRect RectInOwnUnits(const CK2dEntity* e) {
    VxRect r;
    if (e->IsHomogeneousCoordinates())
        e->GetHomogeneousRect(&r);
    else
        e->GetRect(&r);
    return r;
}

void SetRectInOwnUnits(CK2dEntity* e, const VxRect& r) {
    if (e->IsHomogeneousCoordinates())
        e->SetHomogeneousRect(r);
    else
        e->SetRect(r);
}

// Must run while the target has its full size, because the rectangle it has now becomes the base
// of later cuts.
void StoreFullRect(EngineBehavior* b, CKObject* target) {
    if (CK2dEntity* e = As2d(target)) BehaviorSetLocalValue(b, kFullRectLocal, RectInOwnUnits(e));
}

// The local that remembers the target the full rectangle belongs to, made when first needed.
EngineParameter* PreviousTargetLocal(EngineBehavior* b) {
    if (BehaviorGetLocalParameterCount(b) > kPreviousTargetLocal) {
        EngineParameter* p = BehaviorGetLocalParameter(b, kPreviousTargetLocal);
        if (p && ParameterGetType(p) == kEntity2D) return p;
        return nullptr;
    }
    return BehaviorCreateLocalParameter(b, "Previous Target", kEntity2D);
}

}  // namespace

void GaugeRestore(EngineBehavior* b, CKObject* target, EngineScene* scene) {
    CK2dEntity* e = As2d(target);
    if (!b || !e) return;
    if (scene && ObjectIsInScene(e, scene) && SceneGetInitialState(scene, e)) {
        SceneRestoreInitialState(scene, e);
        return;
    }
    VxRect full;
    if (BehaviorGetLocalValue(b, kFullRectLocal, &full) != ENGINE_OK) return;
    // All zeros means that no rectangle was stored, as on a reset before any play message. Writing
    // it would shrink the entity to nothing.
    if (full.left == 0 && full.top == 0 && full.right == 0 && full.bottom == 0) return;
    e->UseSourceRect(false);
    SetRectInOwnUnits(e, full);
    // A non-sprite counts its source rectangle in fractions of the image, so 0 to 1 is all of it.
    // A sprite counts in pixels and keeps its old source rectangle, which is switched off above.
    if (!EngineIsKindOf(e, CKCID_SPRITE)) e->SetSourceRect({0, 0, 1, 1});
}

// Every cut starts from local 0, not from the entity's present rectangle, so cuts do not add up
// over frames. Returning AGAIN keeps the gauge running until Off or an unusable target ends it.
int GaugeDraw(const EngineBehaviorContext& c) {
    EngineBehavior* b = c.behavior;
    if (!b) return ENGINE_BEHAVIOR_DONE;
    // Off is tested first, so it wins over an On in the same run and returns before the entity is
    // touched.
    if (BehaviorIsInputActive(b, kOff)) {
        BehaviorActivateInput(b, kOff, false);
        BehaviorActivateOutput(b, kExitOff, true);
        return ENGINE_BEHAVIOR_DONE;
    }
    if (BehaviorIsInputActive(b, kOn)) {
        BehaviorActivateOutput(b, kExitOn, true);
        BehaviorActivateInput(b, kOn, false);
    }
    CK2dEntity* target = As2d(BehaviorGetTarget(b));
    if (!target) return ENGINE_BEHAVIOR_DONE;
    if (!target->IsVisible()) return ENGINE_BEHAVIOR_AGAIN;

    VxRect full;
    if (BehaviorGetLocalValue(b, kFullRectLocal, &full) != ENGINE_OK) full = VxRect{};
    float p = 0;
    // NaN or infinity would spread into the corners, so both count as an empty bar. Finite values
    // are not clamped: 1.5 makes a 200 wide bar 300 wide.
    if (BehaviorGetInputValue(b, kProgression, &p) != ENGINE_OK || !std::isfinite(p)) p = 0;
    int32_t orientation = 0;
    if (BehaviorGetInputValue(b, kOrientation, &orientation) != ENGINE_OK) orientation = 0;
    int32_t stretch = 1;
    if (BehaviorGetInputValue(b, kStretch, &stretch) != ENGINE_OK) stretch = 1;

    const float w = full.right - full.left, h = full.bottom - full.top;
    float sx = 1, sy = 1;
    VxRect r = full;
    // With the full rectangle (100, 100)-(300, 120) and p = 0.5, kRight spans 100 to 200. kLeft
    // has a negative scale and runs from 100 to 0, which the swap below turns into 0 to 100.
    // kCenter gives (150, 105)-(250, 115).
    switch (orientation) {
    case kCenter:
        sx = sy = p;
        r.left = full.left + w * (1 - p) / 2;
        r.top = full.top + h * (1 - p) / 2;
        break;
    case kLeft: sx = -p; break;
    case kRight: sx = p; break;
    case kTop: sy = -p; break;
    case kBottom: sy = p; break;
    case kVCenter:
        sy = p;
        r.top = full.top + h * (1 - p) / 2;
        break;
    case kHCenter:
        sx = p;
        r.left = full.left + w * (1 - p) / 2;
        break;
    default: break;
    }
    r.right = r.left + w * sx;
    r.bottom = r.top + h * sy;
    if (r.left > r.right) std::swap(r.left, r.right);
    if (r.top > r.bottom) std::swap(r.top, r.bottom);

    if (stretch) {
        target->UseSourceRect(false);
    } else {
        float iw = 1, ih = 1;
        if (EngineIsKindOf(target, CKCID_SPRITE)) {
            const auto* sprite = static_cast<const CKSprite*>(target);
            iw = static_cast<float>(sprite->GetWidth());
            ih = static_cast<float>(sprite->GetHeight());
        }
        VxRect src{0, 0, 0, 0};
        // A value such as 3 also has the kCenter bit, but its scales are 1, so the offsets come to
        // 0. For kHCenter at 0.5, a 64 pixel image is cut from 64 * 0.5 / 2 = 16 to 48.
        if (orientation & kVCenter) src.top = ih * (1 - sy) / 2;
        if (orientation & kHCenter) src.left = iw * (1 - sx) / 2;
        if (orientation & kCenter) {
            src.left += iw * (1 - sx) / 2;
            src.top += ih * (1 - sy) / 2;
        }
        if (orientation & kTop) src.top -= ih * (1 - sy);
        // The scale is negative for kLeft and kTop, but the piece of image needs a positive size.
        src.right = src.left + iw * std::fabs(sx);
        src.bottom = src.top + ih * std::fabs(sy);
        target->UseSourceRect(true);
        target->SetSourceRect(src);
    }
    SetRectInOwnUnits(target, r);
    return ENGINE_BEHAVIOR_AGAIN;
}

int GaugeCallback(const EngineBehaviorContext& c) {
    EngineBehavior* b = c.behavior;
    if (!b) return 0;
    switch (c.callbackMessage) {
    case ENGINE_MSG_PLAY:
        StoreFullRect(b, BehaviorGetTarget(b));
        break;
    case ENGINE_MSG_RESET:
    case ENGINE_MSG_RESET_DONE:
    case ENGINE_MSG_LOADED:
    case ENGINE_MSG_DEACTIVATED:
        // Deactivation is also delivered while the engine clears everything; the entity then keeps
        // its cut rectangle.
        if (!EngineContextIsClearing(c.context)) GaugeRestore(b, BehaviorGetTarget(b), c.currentScene);
        break;
    case ENGINE_MSG_PARAMS_EDITED: {
        CKObject* target = BehaviorGetTarget(b);
        EngineParameter* kept = PreviousTargetLocal(b);
        CKObject* previous = kept ? ParameterGetObject(kept, 1) : nullptr;
        if (!previous) previous = BehaviorGetOwner(b);
        // The old target must be restored before StoreFullRect overwrites local 0, which still
        // holds its rectangle.
        if (previous != target) GaugeRestore(b, previous, c.currentScene);
        StoreFullRect(b, target);
        // Updated only when StoreFullRect had a 2D entity to read, so the remembered target and
        // local 0 stay a pair.
        if (kept && As2d(target)) ParameterSetObject(kept, target);
        break;
    }
    default:
        break;
    }
    return 0;
}
