// "UserBB 2D Text CN": a sprite text of the block's own ("2DTextCN Sprite", never saved, in the
// current level) shown inside the target 2D frame. The text is redrawn only when it, the font
// size or the surface changed; the last font size is shared by all text blocks of the process,
// so two blocks with different sizes redraw on every frame.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "player/app/debug_trace.h"
#include "player/cabinet/blocks_2d.h"

namespace {

// Pins.
constexpr int kOn = 0, kOff = 1;
constexpr int kExitOn = 0, kExitOff = 1;
constexpr int kFontName = 0, kFontWeight = 1, kItalic = 2, kUnderline = 3, kAlignment = 4, kFontSize = 5,
              kOffset = 6, kColor = 7, kText = 8;
constexpr int kSpriteLocal = 0;
// The last input parameter a frame reads.
constexpr size_t kLastPinRead = std::max({kOffset, kFontSize, kText});

constexpr const char* kSpriteName = "2DTextCN Sprite";
// "宋体" in code page 936.
constexpr const char* kSongTi = "\xCB\xCE\xCC\xE5";
constexpr int32_t kDefaultFontSize = 12;
constexpr int32_t kNormalWeight = 400;
constexpr int32_t kAlignLeft = 2;
constexpr float kStartWidth = 320, kStartHeight = 32;
// Behaviour flags that, together, make the sprite a dynamic object.
constexpr uint32_t kDynamicFlags = 0x100 | 0x008;

int32_t g_lastFontSize = 0;

// Per block: the last surface size the sprite text refused, so a refused size is reported once.
std::unordered_map<EngineObjectId, Vx2DVector>& RefusedSizes() {
    static std::unordered_map<EngineObjectId, Vx2DVector> sizes;
    return sizes;
}

CK2dEntity* TargetOf(const EngineBehavior* b) {
    CKObject* o = BehaviorGetTarget(b);
    return o && EngineIsKindOf(o, CKCID_2DENTITY) ? static_cast<CK2dEntity*>(o) : nullptr;
}

void Console(const EngineBehavior* b, const char* line) { EngineContextOutputToConsole(b->GetContext(), line); }

// Creates the surface and sizes the sprite's rectangle to it; false (nothing changed) when the
// sprite text refuses the size.
bool MakeSurface(EngineSpriteText* s, float w, float h) {
    if (!s->CreateSurface(w, h, 32)) return false;
    s->SetSize({static_cast<float>(s->SurfaceWidth()), static_cast<float>(s->SurfaceHeight())});
    return true;
}

// Makes the block's sprite and stores it in local 0; null (with a console line) when the engine
// cannot make it. An older live sprite of the block goes first, so a block never shows two.
EngineSpriteText* MakeSprite(EngineBehavior* b, EngineLevel* level) {
    EngineContext* c = b->GetContext();
    if (EngineSpriteText* old = Text2DSprite(b)) EngineContextDestroyObject(c, old, 0, nullptr);
    const uint32_t flags = BehaviorGetFlags(b);
    const int options = (flags & kDynamicFlags) == kDynamicFlags ? static_cast<int>(ENGINE_CREATE_DYNAMIC) : 0;
    CKObject* o = EngineContextCreateObject(c, CKCID_SPRITETEXT, kSpriteName, options);
    if (!o || o->GetClassID() != CKCID_SPRITETEXT) {
        if (o) EngineContextDestroyObject(c, o, 0, nullptr);
        Console(b, "2D Text: the text sprite could not be created");
        return nullptr;
    }
    auto* s = static_cast<EngineSpriteText*>(o);
    s->ModifyObjectFlags(ENGINE_OBJECT_NOT_SAVED, 0);
    s->pickable = false;
    s->ReleaseAllSlots();
    MakeSurface(s, kStartWidth, kStartHeight);
    if (level) LevelAddObject(level, s);
    BehaviorSetLocalObject(b, kSpriteLocal, s);
    return s;
}

// The target's rectangle `r` (as it holds it) in pixels relative to the view origin.
VxRect PixelRectOf(const CK2dEntity* e, VxRect r, const VxRect& view) {
    if (e->IsHomogeneousCoordinates()) {
        const float w = view.Width(), h = view.Height();
        r = {r.left * w, r.top * h, r.right * w, r.bottom * h};
    }
    return r;
}

template <class T>
T InputOr(const EngineBehavior* b, int index, T fallback) {
    T value{};
    return BehaviorGetInputValue(b, index, &value) == ENGINE_OK ? value : fallback;
}

// The "Text" pin `p` as the engine writes it (a linked pin is followed to its source), whatever
// its type, followed by one blank.
std::string TextOf(const EngineParameter* p) { return (p ? ParameterGetValueAsText(p) : std::string()) + " "; }

// Whether the `n` bytes at `a` and `b` are the same. Texts of 8 to 32 bytes (a frame's usual
// text) are compared inline in two overlapping steps.
[[gnu::always_inline]] inline bool SameBytes(const char* a, const char* b, size_t n) {
    if (n >= 16 && n <= 32) return std::memcmp(a, b, 16) == 0 && std::memcmp(a + n - 16, b + n - 16, 16) == 0;
    if (n >= 8 && n < 16) return std::memcmp(a, b, 8) == 0 && std::memcmp(a + n - 8, b + n - 8, 8) == 0;
    return std::memcmp(a, b, n) == 0;
}

// True when the sprite already shows TextOf(p). A string pin is compared in place, so a frame
// with nothing changed copies no text.
[[gnu::always_inline]] inline bool ShowsTextOf(const EngineSpriteText* s, const EngineParameter* p) {
    const char* shown = s->GetText();
    const EngineParameter* source = p && !p->source ? p : ParameterFollowSource(p);
    if (source && source->type && source->type->kind == EngineValueKind::String) [[likely]] {
        // The shown text holds no NUL, so a whole match means the value holds none either.
        const std::string& value = source->value.s;
        const size_t size = value.size();
        if (s->TextLength() == size + 1 && shown[size] == ' ' && SameBytes(shown, value.data(), size))
            return true;
        // Otherwise the value up to its first NUL, as it was set.
        const char* text = value.c_str();
        const size_t n = std::strlen(text);
        return std::strncmp(shown, text, n) == 0 && shown[n] == ' ' && shown[n + 1] == 0;
    }
    return TextOf(p) == shown;
}

void Attach(EngineSpriteText* s, CK2dEntity* target) {
    // Already the parent: the chain was checked when it was set, so every frame skips the walk.
    if (s->ParentId() != target->GetID()) s->SetParent(target);
    s->clipToParent = true;
}

// An object parameter (local 0, the target) as it was when looked at: while the table is
// unchanged and these are the same, it gives the same object.
struct ObjectPin {
    EngineObjectId id = 0;
    const EngineParameter* pin = nullptr;
    const EngineParameterType* type = nullptr;
    EngineObjectId object = 0;

    void Take(EngineObjectId pinId, const EngineParameter* p, bool* reusable) {
        id = pinId;
        pin = p;
        type = p ? p->type : nullptr;
        object = p ? p->value.object : 0;
        if (p && p->source) *reusable = false;   // a linked one is looked up each frame
    }
    [[gnu::always_inline]] bool Same(EngineObjectId pinId) const {
        return id == pinId && (!pin || (!pin->source && pin->type == type && pin->value.object == object));
    }
};

// An input pin and the parameter its value is read from (itself, or its source one link away).
struct InputPin {
    EngineObjectId id = 0;
    const EngineParameter* pin = nullptr;
    EngineObjectId source = 0;
    const EngineParameter* read = nullptr;

    void Take(const EngineBehavior* b, int index, bool* reusable) {
        pin = BehaviorGetInputParameter(b, index);
        id = pin ? pin->GetID() : 0;
        source = pin ? pin->source : 0;
        read = ParameterFollowSource(pin);
        // Missing pins, longer chains and links to nothing are looked up again each frame.
        if (!pin || (source && !(read && read->GetID() == source && !read->source))) *reusable = false;
    }
    // `ids` holds the behaviour's input parameters, at least up to this one. An unlinked pin is
    // read itself, so `read` tests the end of the link either way.
    [[gnu::always_inline]] bool Same(const EngineObjectId* ids, int index) const {
        return ids[index] == id && pin->source == source && !read->source;
    }
};

// What a frame of the block looks up (its sprite, its target, the pins it reads each frame),
// kept between frames. It is used again only while the context's table is unchanged (no object
// made or destroyed, so every pointer below is still live) and every id and link it was found
// through is the same; anything else looks everything up again. Values are never kept: they are
// read anew every frame.
struct FrameLookups {
    bool reusable = false;
    EngineObjectId behavior = 0;
    const EngineContext* context = nullptr;
    const uint64_t* stampAt = nullptr;   // the context's table stamp, read only for `behavior`
    uint64_t stamp = 0;
    uint32_t flags = 0;
    EngineObjectId owner = 0;
    const EngineDeclaration* declaration = nullptr;
    ObjectPin local, targetPin;
    InputPin offset, fontSize, text;
    EngineSpriteText* sprite = nullptr;
    CK2dEntity* target = nullptr;

    // The stamp is read once the behaviour is known to be this one, so its context is alive.
    [[gnu::always_inline]] bool Holds(const EngineBehavior* b) const {
        return behavior == b->GetID() && context == b->GetContext() && *stampAt == stamp && flags == b->flags &&
               owner == b->owner && declaration == b->declaration &&
               !b->locals.empty() && local.Same(b->locals[0]) && targetPin.Same(b->target) &&
               b->inParameters.size() > kLastPinRead && offset.Same(b->inParameters.data(), kOffset) &&
               fontSize.Same(b->inParameters.data(), kFontSize) && text.Same(b->inParameters.data(), kText);
    }
    void Fill(EngineBehavior* b, uint64_t now) {
        reusable = true;
        behavior = b->GetID();
        context = b->GetContext();
        stampAt = EngineContextTableStampAt(context);
        stamp = now;
        flags = b->flags;
        owner = b->owner;
        declaration = b->declaration;
        local.Take(b->locals.empty() ? 0 : b->locals[0], BehaviorGetLocalParameter(b, kSpriteLocal), &reusable);
        CKObject* t = b->target ? EngineContextGetObject(b->GetContext(), b->target) : nullptr;
        targetPin.Take(b->target, EngineIsKindOf(t, CKCID_PARAMETER) ? static_cast<const EngineParameter*>(t) : nullptr,
                       &reusable);
        offset.Take(b, kOffset, &reusable);
        fontSize.Take(b, kFontSize, &reusable);
        text.Take(b, kText, &reusable);
        sprite = Text2DSprite(b);
        target = TargetOf(b);
        // Ids are never 0: look-ups that may not be used again hold for no behaviour.
        if (!reusable) behavior = 0;
    }
};

// The block's lookups for this frame: kept ones when they still hold, else fresh ones. One set
// per slot of a small table per thread (behaviours run on their context's thread); two blocks
// sharing a slot only look up more often.
[[gnu::noinline]] const FrameLookups& LookUpAgain(FrameLookups& m, EngineBehavior* b) {
    m.Fill(b, EngineContextTableStamp(b->GetContext()));
    return m;
}

[[gnu::always_inline]] inline const FrameLookups& LookUp(EngineBehavior* b) {
    static thread_local std::array<FrameLookups, 64> kept;
    FrameLookups& m = kept[b->GetID() & 63];
    if (m.Holds(b)) [[likely]]
        return m;
    return LookUpAgain(m, b);
}

// The value of `read` itself (already followed to its source), read inline: every frame reads it.
template <class T>
[[gnu::always_inline]] inline T ValueOr(const EngineParameter* read, T fallback) {
    T value{};
    return ParameterReadOwnValue(read, &value) == ENGINE_OK ? value : fallback;
}

}  // namespace

int32_t Text2DLastFontSize() { return g_lastFontSize; }

EngineSpriteText* Text2DSprite(const EngineBehavior* b) {
    CKObject* o = b ? BehaviorGetLocalObject(b, kSpriteLocal) : nullptr;
    return o && o->GetClassID() == CKCID_SPRITETEXT && !o->IsDestroyed() ? static_cast<EngineSpriteText*>(o) : nullptr;
}

void Text2DApplyFont(EngineBehavior* b) {
    EngineSpriteText* s = Text2DSprite(b);
    if (!s) return;
    if (CK2dEntity* target = TargetOf(b)) Attach(s, target);
    const VxColor color = InputOr(b, kColor, VxColor{});
    const int32_t size = InputOr(b, kFontSize, kDefaultFontSize);
    std::string name;
    if (ParameterGetValue(BehaviorGetInputParameter(b, kFontName), &name) != ENGINE_OK || name.empty()) name = kSongTi;
    const int32_t weight = InputOr(b, kFontWeight, kNormalWeight);
    const int32_t italic = InputOr(b, kItalic, int32_t{0});
    const int32_t underline = InputOr(b, kUnderline, int32_t{0});
    const int32_t align = InputOr(b, kAlignment, kAlignLeft);
    s->SetTextColor(EngineColorToArgb(color));
    s->SetAlign(align);
    s->SetFont(name.c_str(), size, weight, italic != 0, underline ? 2 : 0);
}

namespace {

// A new surface of `wanted` for the sprite: 1 when made, -1 when refused (the old surface stays,
// the frame draws nothing new and each new refused size is said once). Out of line, as the
// redraw below: an unchanged frame does neither.
[[gnu::noinline]] int Resize(EngineBehavior* b, EngineSpriteText* s, Vx2DVector wanted) {
    if (MakeSurface(s, wanted.x, wanted.y)) {
        RefusedSizes().erase(b->GetID());
        return 1;
    }
    // A size no surface can have, from the game's frame and offset.
    auto [it, fresh] = RefusedSizes().try_emplace(b->GetID(), wanted);
    if (fresh || !(it->second == wanted)) {
        it->second = wanted;
        char line[160];
        std::snprintf(line, sizeof line, "2D Text: no text surface of %g x %g; the old one is kept",
                      static_cast<double>(wanted.x), static_cast<double>(wanted.y));
        Console(b, line);
        TRACE_AT("Text2D", kTraceError, "%s", line);
    }
    return -1;
}

[[gnu::noinline]] void Redraw(EngineBehavior* b, EngineSpriteText* s, const EngineParameter* text) {
    Text2DApplyFont(b);
    s->SetText(TextOf(text).c_str());
}

// The frame's drawing with the block's sprite `s` and pins already looked up, for a visible
// target.
[[gnu::always_inline]] inline void RenderSprite(CKRenderContext* rc, CK2dEntity* target, EngineBehavior* b,
                                                EngineSpriteText* s, const FrameLookups& pins) {
    Attach(s, target);
    s->Show(CKSHOW);

    const Vx2DVector offset = ValueOr(pins.offset.read, Vx2DVector{});
    const int32_t size = ValueOr(pins.fontSize.read, kDefaultFontSize);
    const int32_t previousSize = g_lastFontSize;
    bool fontChanged = false;
    if (size != g_lastFontSize) {
        g_lastFontSize = size;
        fontChanged = true;
    }

    // The view rectangle is read only where it counts: a homogeneous frame, absolute placement.
    VxRect view{0, 0, 0, 0};
    if (rc && (target->IsHomogeneousCoordinates() || target->absoluteChildren)) RenderContextGetViewRect(rc, &view);
    VxRect held;
    target->GetRect(&held);
    const VxRect tr = PixelRectOf(target, held, view);
    const Vx2DVector wanted{tr.Width() - offset.x, tr.Height() - offset.y};
    const Vx2DVector current = s->GetSize();
    const float dx = wanted.x - current.x, dy = wanted.y - current.y;
    // 1: a new surface, -1: the size was refused, 0: the surface is kept.
    const int resized = dx * dx + dy * dy >= 1 ? Resize(b, s, wanted) : 0;

    if (target->GetZOrder() != s->GetZOrder()) s->SetZOrder(target->GetZOrder());
    // A sprite already in place is not moved: a move looks for children among all objects.
    VxRect base{0, 0, 0, 0}, now;
    Vx2DVector at = offset;
    if (target->absoluteChildren)
        at = {view.left + tr.left + offset.x, view.top + tr.top + offset.y};
    else
        base = held;
    s->GetRect(&now);
    if (s->IsHomogeneousCoordinates() || base.left + at.x - now.left != 0 || base.top + at.y - now.top != 0)
        s->SetPosition(at, false, false, target->absoluteChildren ? nullptr : target);

    if (resized < 0) {
        // The font change is not lost: it is seen again on the next frame.
        g_lastFontSize = previousSize;
        return;
    }
    if (resized == 0 && !fontChanged && ShowsTextOf(s, pins.text.read)) [[likely]]
        return;
    Redraw(b, s, pins.text.read);
}

}  // namespace

void Text2DRender(CKRenderContext* rc, CK2dEntity* target, EngineBehavior* b) {
    if (!b) return;
    if (!target) {
        Console(b, "Set Target first!");
        return;
    }
    const FrameLookups& look = LookUp(b);
    EngineSpriteText* s = look.sprite;
    if (!s) return;
    if (!target->IsVisible()) {
        Attach(s, target);
        s->Show(CKHIDE);
        return;
    }
    RenderSprite(rc, target, b, s, look);
}

int Text2DBehavior(const EngineBehaviorContext& c) {
    EngineBehavior* b = c.behavior;
    if (!b) return ENGINE_BEHAVIOR_DONE;
    const FrameLookups* look = &LookUp(b);
    if (!look->sprite) {
        if (!MakeSprite(b, c.currentLevel)) return ENGINE_BEHAVIOR_DONE;
        look = &LookUp(b);   // the new sprite changed the table: everything is looked up again
    }
    EngineSpriteText* s = look->sprite;
    if (!s) return ENGINE_BEHAVIOR_DONE;
    CK2dEntity* target = look->target;
    if (!target) {
        // The block stops until the next "On".
        BehaviorActivateInput(b, kOn, false);
        BehaviorActivateInput(b, kOff, false);
        Console(b, "Set Target first!");
        s->Show(CKHIDE);
        return ENGINE_BEHAVIOR_DONE;
    }
    const bool pinsIn = b->inputs.size() > static_cast<size_t>(std::max(kOn, kOff));
    if (pinsIn && b->inputs[kOn].active) [[unlikely]] {
        BehaviorActivateInput(b, kOn, false);
        BehaviorActivateOutput(b, kExitOn, true);
        s->Show(CKSHOW);
    } else if (pinsIn && b->inputs[kOff].active) [[unlikely]] {
        BehaviorActivateInput(b, kOff, false);
        BehaviorActivateOutput(b, kExitOff, true);
        s->Show(CKHIDE);
        return ENGINE_BEHAVIOR_DONE;
    }
    if (!target->IsVisible()) {
        s->Show(CKHIDE);
        return ENGINE_BEHAVIOR_DONE;
    }
    RenderSprite(c.renderContext, target, b, s, *look);
    return ENGINE_BEHAVIOR_AGAIN;
}

int Text2DCallback(const EngineBehaviorContext& c) {
    EngineBehavior* b = c.behavior;
    if (!b) return 0;
    switch (c.callbackMessage) {
    case ENGINE_MSG_CREATED:
    case ENGINE_MSG_LOADED:
        MakeSprite(b, c.currentLevel);
        break;
    case ENGINE_MSG_DESTROYED:
        // By id: a sprite that a ClearAll already took is not destroyed twice.
        if (EngineSpriteText* s = Text2DSprite(b)) EngineContextDestroyObject(c.context, s, 0, nullptr);
        RefusedSizes().erase(b->GetID());
        break;
    case ENGINE_MSG_PAUSE:
    case ENGINE_MSG_RESET_DONE:
    case ENGINE_MSG_DEACTIVATED:
        if (EngineSpriteText* s = Text2DSprite(b)) s->Show(CKHIDE);
        break;
    case ENGINE_MSG_RESUME:
    case ENGINE_MSG_ACTIVATED:
        if (EngineSpriteText* s = Text2DSprite(b); s && BehaviorIsActiveInCurrentScene(b)) s->Show(CKSHOW);
        break;
    case ENGINE_MSG_PARAMS_EDITED:
        Text2DApplyFont(b);
        break;
    case ENGINE_MSG_SCENE_CHANGED: {
        EngineSpriteText* s = Text2DSprite(b);
        EngineScene* scene = c.currentScene;
        if (!s || !scene) break;
        if (BehaviorIsInCurrentScene(b)) {
            SceneAddObjectToScene(scene, s, 0);
            if (BehaviorIsActiveInCurrentScene(b)) s->Show(CKSHOW);
        } else {
            CKObject* owner = BehaviorGetOwner(b);
            if (owner && ObjectIsInScene(owner, scene)) {
                SceneAddObjectToScene(scene, s, 0);
            } else {
                SceneRemoveObjectFromScene(scene, s);
            }
            s->Show(CKHIDE);
        }
        break;
    }
    default:
        break;
    }
    return 0;
}
