// The class tree: each class's parent and display name, the kind-of test and the factory that
// makes an object of a class.
#include <algorithm>
#include <atomic>
#include <cmath>

#include "platform/engine/context.h"
#include "platform/media/sound.h"
#include "platform/win32/wstr.h"

namespace {

// A flat table of class rows is folded at compile time into one bit mask per class id, and the
// kind-of tests read those masks while the name lookups scan the rows. The factory turns a class
// id into an object of the matching C++ type, which is what lets callers cast by class id. The
// object methods below hold references to other objects as ids and look them up through the
// context on each call. Parent changes pass a chain check and are announced to the context when
// the object is in its table. Scenes keep an ordered list and a set of the same members, and mark
// their stamp stale when either changes.
struct ClassRow {
    CK_CLASSID cid;
    CK_CLASSID parent;
    const char* name;
};

// Parent before child, so ancestor masks can be built in one pass.
constexpr ClassRow kClasses[] = {
    {CKCID_OBJECT, 0, "Object"},
    {CKCID_PARAMETER, CKCID_OBJECT, "Parameter"},
    {CKCID_BEHAVIOR, CKCID_OBJECT, "Behavior"},
    {CKCID_SCENEOBJECT, CKCID_OBJECT, "Scene Object"},
    {CKCID_BEOBJECT, CKCID_SCENEOBJECT, "Behavioral Object"},
    {CKCID_LEVEL, CKCID_BEOBJECT, "Level"},
    {CKCID_SCENE, CKCID_BEOBJECT, "Scene"},
    {CKCID_GROUP, CKCID_BEOBJECT, "Group"},
    {CKCID_MESH, CKCID_BEOBJECT, "Mesh"},
    {CKCID_TEXTURE, CKCID_BEOBJECT, "Texture"},
    {CKCID_SOUND, CKCID_BEOBJECT, "Sound"},
    {CKCID_WAVESOUND, CKCID_SOUND, "Wave Sound"},
    {CKCID_RENDEROBJECT, CKCID_BEOBJECT, "Render Object"},
    {CKCID_3DENTITY, CKCID_RENDEROBJECT, "3D Entity"},
    {CKCID_3DOBJECT, CKCID_3DENTITY, "3D Object"},
    {CKCID_BODYPART, CKCID_3DOBJECT, "Body Part"},
    {CKCID_CAMERA, CKCID_3DENTITY, "Camera"},
    {CKCID_TARGETCAMERA, CKCID_CAMERA, "Target Camera"},
    {CKCID_CURVE, CKCID_3DENTITY, "Curve"},
    {CKCID_CHARACTER, CKCID_3DENTITY, "Character"},
    {CKCID_SPRITE3D, CKCID_3DENTITY, "3D Sprite"},
    {CKCID_2DENTITY, CKCID_RENDEROBJECT, "2D Entity"},
    {CKCID_SPRITE, CKCID_2DENTITY, "Sprite"},
    {CKCID_SPRITETEXT, CKCID_SPRITE, "Sprite Text"},
};

struct Ancestors {
    uint64_t mask[CKCID_MAXCLASSID] = {};
    // A row's mask is its own bit plus its parent's finished mask. Sound, for instance, ends up
    // with four bits: Sound, Behavioral Object, Scene Object and Object. A row placed before its
    // parent would pick up a mask that is still 0 and lose its ancestors. Class ids must stay
    // below 64 to fit the shift.
    constexpr Ancestors() {
        for (const ClassRow& row : kClasses) {
            uint64_t m = 1ull << row.cid;
            if (row.parent) m |= mask[row.parent];
            mask[row.cid] = m;
        }
    }
};

// Built at compile time: the kind-of test runs on every lookup and needs no guard.
constexpr Ancestors kAncestors{};

const Ancestors& ancestors() { return kAncestors; }

}  // namespace

bool EngineClassIsDerivedFrom(CK_CLASSID cid, CK_CLASSID base) {
    // Both ids are range checked, since one indexes the mask array and the other is a shift count.
    // Id 0, which the root row uses for "no parent", is refused too. A class with a row counts as
    // derived from itself.
    if (cid <= 0 || cid >= CKCID_MAXCLASSID || base <= 0 || base >= CKCID_MAXCLASSID) return false;
    return (ancestors().mask[cid] >> base) & 1u;
}

// The reverse view of the ancestor masks: bit c is set when class c has `base` among its ancestors
// or is `base`. An id without a row has an empty mask and adds nothing, and an out-of-range `base`
// gives 0.
uint64_t EngineClassDescendants(CK_CLASSID base) {
    uint64_t m = 0;
    for (CK_CLASSID c = 1; c < CKCID_MAXCLASSID; ++c)
        if (EngineClassIsDerivedFrom(c, base)) m |= 1ull << c;
    return m;
}

// A null object is of no kind, so callers can pass the result of a lookup without testing it
// first.
bool EngineIsKindOf(const CKObject* object, CK_CLASSID cid) {
    return object && EngineClassIsDerivedFrom(object->GetClassID(), cid);
}

const char* EngineClassName(CK_CLASSID cid) {
    for (const ClassRow& row : kClasses)
        if (row.cid == cid) return row.name;
    return nullptr;
}

// The match is exact, including case and spaces. An unknown name gives 0, which the kind-of test
// refuses as a class.
CK_CLASSID EngineClassByName(std::string_view name) {
    for (const ClassRow& row : kClasses)
        if (name == row.name) return row.cid;
    return 0;
}

// The caller owns the result. The type made for an id must sit in the C++ tree where its row sits
// in kClasses, because code elsewhere tests the class id and then uses static_cast. The id is
// drawn before the class is looked at, so it is taken even when the answer is nullptr.
std::unique_ptr<CKObject> EngineContext::NewObject(EngineContext* c, CK_CLASSID cid) {
    const EngineObjectId id = engine_internal::NextId();
    switch (cid) {
    case CKCID_PARAMETER: return std::make_unique<EngineParameter>(c, cid, id);
    case CKCID_BEHAVIOR: return std::make_unique<EngineBehavior>(c, cid, id);
    case CKCID_LEVEL: return std::make_unique<EngineLevel>(c, cid, id);
    case CKCID_SCENE: return std::make_unique<EngineScene>(c, cid, id);
    case CKCID_GROUP: return std::make_unique<EngineGroup>(c, cid, id);
    case CKCID_MESH: return std::make_unique<EngineMesh>(c, cid, id);
    case CKCID_TEXTURE: return std::make_unique<EngineTexture>(c, cid, id);
    case CKCID_WAVESOUND: return std::make_unique<CKWaveSound>(c, cid, id);
    case CKCID_3DENTITY: return std::make_unique<CK3dEntity>(c, cid, id);
    case CKCID_3DOBJECT: return std::make_unique<Engine3dObject>(c, cid, id);
    case CKCID_BODYPART: return std::make_unique<EngineBodyPart>(c, cid, id);
    case CKCID_CAMERA: return std::make_unique<CKCamera>(c, cid, id);
    case CKCID_TARGETCAMERA: return std::make_unique<EngineTargetCamera>(c, cid, id);
    case CKCID_CURVE: return std::make_unique<EngineCurve>(c, cid, id);
    case CKCID_CHARACTER: return std::make_unique<CKCharacter>(c, cid, id);
    case CKCID_SPRITE3D: return std::make_unique<EngineSprite3D>(c, cid, id);
    case CKCID_2DENTITY: return std::make_unique<CK2dEntity>(c, cid, id);
    case CKCID_SPRITE: return std::make_unique<CKSprite>(c, cid, id);
    case CKCID_SPRITETEXT: return std::make_unique<EngineSpriteText>(c, cid, id);
    default: return nullptr;  // abstract classes
    }
}

// ---- object methods -----------------------------------------------------------------------------

CKObject::CKObject(EngineContext* context, CK_CLASSID classId, EngineObjectId id)
    : context_(context), classId_(classId), id_(id) {}

CKObject::~CKObject() = default;

// Null can mean a bad index or a member id the context no longer finds, so a loop up to
// GetObjectCount() must still test the result.
CKObject* EngineGroup::GetObject(int index) const {
    if (index < 0 || index >= GetObjectCount()) return nullptr;
    return GetContext()->Find(members_[static_cast<size_t>(index)]);
}

// On false, *out is left as it was.
bool EngineMesh::GetVertexPosition(int index, VxVector* out) const {
    if (index < 0 || index >= GetVertexCount() || !out) return false;
    *out = vertices_[static_cast<size_t>(index)].position;
    return true;
}

bool EngineMesh::GetVertexUV(int index, float* u, float* v) const {
    if (index < 0 || index >= GetVertexCount() || !u || !v) return false;
    *u = vertices_[static_cast<size_t>(index)].u;
    *v = vertices_[static_cast<size_t>(index)].v;
    return true;
}

// The three outputs are written together or not at all; a single null pointer refuses the call.
bool EngineMesh::GetFaceVertexIndex(int face, int* a, int* b, int* c) const {
    if (face < 0 || face >= GetFaceCount() || !a || !b || !c) return false;
    const Face& f = faces_[static_cast<size_t>(face)];
    *a = f.a;
    *b = f.b;
    *c = f.c;
    return true;
}

// Logs the request, then plays by name. The log entry keeps its default position and direction
// when those pointers are null, and a follow id of 0 stands for no entity. The sound device
// receives the name alone, so the delay, volume and placement are found in the log.
CKERROR CKWaveSound::PlayMinion(bool is2d, CK3dEntity* follow, const VxVector* position,
                                const VxVector* direction, float minDelay, float volume) {
    EngineSoundLogEntry e;
    e.sound = GetID();
    e.is2d = is2d;
    e.follow = follow ? follow->GetID() : 0;
    if (position) e.position = *position;
    if (direction) e.direction = *direction;
    e.minDelay = minDelay;
    e.volume = volume;
    e.frame = GetContext()->frame;
    GetContext()->soundLog.push_back(e);
    // The machine's sound device hears it when there is one; the log above records it always.
    std::u16string name;
    // Names are held in code page 936, so this one goes through UTF-16 to reach the UTF-8 the
    // device call takes.
    plat::SoundDevicePlayEngineSound(plat::Cp936ToUtf16(Name(), name) ? plat::ToUtf8(name) : std::string());
    return ENGINE_OK;
}

EngineMesh* CK3dEntity::GetCurrentMesh() const {
    return GetContext()->FindAs<EngineMesh>(mesh_, CKCID_MESH);
}

// The mesh is kept by id, so the entity neither owns it nor holds a pointer that could dangle.
void CK3dEntity::SetCurrentMesh(EngineMesh* mesh) { mesh_ = mesh ? mesh->GetID() : 0; }

CK3dEntity* CK3dEntity::GetParent() const {
    return GetContext()->FindAs<CK3dEntity>(parent_, CKCID_3DENTITY);
}

namespace {
// True when making `parent` the parent of `child` keeps the chain acyclic and at most 64 deep.
// SetParent asks only for a parent in the table. A parent not in it is one of a load's staged
// objects: its chain is the composition's own, which the reader already refused when cyclic or
// too deep, and walking it would read the live table from the loading thread while the engine
// thread may be changing it.
template <class T>
bool ChainAllows(const T* child, const T* parent) {
    // The child counts as 1 and each object up the chain adds 1. A parent that heads a chain of 63
    // objects brings the depth to 64 and passes; with 64 objects it reaches 65 and is refused.
    int depth = 1;
    for (const T* p = parent; p; p = p->GetParent()) {
        // Meeting the child covers both an object made its own parent and one hung below its own
        // descendant.
        if (p == child || ++depth > 64) return false;
    }
    return true;
}
}  // namespace

// False leaves the old parent in place. Null removes the parent and skips the chain check, so it
// is accepted for any entity.
bool CK3dEntity::SetParent(CK3dEntity* parent) {
    if (parent && parent->InTable() && !ChainAllows<CK3dEntity>(this, parent)) return false;
    const EngineObjectId was = parent_;
    parent_ = parent ? parent->GetID() : 0;
    // The context hears of a real change on an object in its table. Setting the same parent again,
    // or setting one on a staged object, records the id without a call.
    if (InTable() && was != parent_) GetContext()->ParentChanged(GetID(), was, parent_);
    return true;
}

EngineBodyPart* CKCharacter::GetBodyPart(int index) const {
    if (index < 0 || index >= GetBodyPartCount()) return nullptr;
    return GetContext()->FindAs<EngineBodyPart>(parts_[static_cast<size_t>(index)], CKCID_BODYPART);
}

CK2dEntity* CK2dEntity::GetParent() const {
    return GetContext()->FindAs<CK2dEntity>(parent_, CKCID_2DENTITY);
}

// Follows the rules of the 3D version, but walks the chain of 2D parents.
bool CK2dEntity::SetParent(CK2dEntity* parent) {
    if (parent && parent->InTable() && !ChainAllows<CK2dEntity>(this, parent)) return false;
    const EngineObjectId was = parent_;
    parent_ = parent ? parent->GetID() : 0;
    if (InTable() && was != parent_) GetContext()->ParentChanged(GetID(), was, parent_);
    return true;
}

bool EngineSpriteText::CreateSurface(float width, float height, int32_t bitsPerPixel) {
    // NaN must be caught here: it compares false with everything, so it would slip through the
    // range test below and reach the integer casts.
    if (bitsPerPixel != 32 || !std::isfinite(width) || !std::isfinite(height)) return false;
    // Rounding comes before the range test, so 0.5 becomes 1 and is accepted while 0.4 becomes 0
    // and is refused. At the top, 4096.4 fits and 4096.5 does not. A refusal keeps the previous
    // size.
    const float w = std::round(width), h = std::round(height);
    if (w < 1 || h < 1 || w > 4096 || h > 4096) return false;
    surfaceW_ = static_cast<int32_t>(w);
    surfaceH_ = static_cast<int32_t>(h);
    return true;
}

// Null is taken as empty text. The counter rises even when the text is unchanged, and the
// placement is marked unknown because it belonged to the old text.
void EngineSpriteText::SetText(const char* text) {
    text_ = text ? text : "";
    ++textSets_;
    placement_.known = false;
}

void EngineSpriteText::SetFont(const char* name, int32_t size, int32_t weight, bool italic, int32_t underline) {
    font_.name = name ? name : "";
    font_.size = size;
    font_.weight = weight;
    font_.italic = italic;
    font_.underline = underline;
    ++fontSets_;
    placement_.known = false;
}

uint64_t EngineScene::NextStamp() {
    // Scenes are also made by loads on other threads.
    static std::atomic<uint64_t> counter{0};
    // Relaxed order is enough, since callers need distinct numbers and no other data travels with
    // them. The first stamp is 1.
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// `more` is counted on top of the present members; the membership and the stamp do not change.
void EngineScene::ReserveMembers(size_t more) {
    memberSet_.reserve(memberSet_.size() + more);
    members_.reserve(members_.size() + more);
}

bool EngineScene::AddMember(EngineObjectId id) {
    // The set decides: an id already present returns here, so the list gets no duplicate and the
    // stamp stays valid.
    if (!memberSet_.insert(id)) return false;
    members_.push_back(id);
    stampStale_ = true;
    return true;
}

bool EngineScene::RemoveMember(EngineObjectId id) {
    // The set spares the linear search below for an id that is not a member.
    if (!memberSet_.erase(id)) return false;
    stampStale_ = true;
    for (size_t i = 0; i < members_.size(); ++i)
        if (members_[i] == id) {
            // Plain erase rather than a swap with the last item, so the other members keep their
            // order.
            members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    return true;
}

size_t EngineScene::RemoveMembers(const EngineIdSet& ids) {
    size_t removed = 0;
    // Below 8 ids, each removal searches the list on its own. From 8 up, one pass over the list
    // serves them all: 100 ids in a scene of 10,000 members cost 10,000 set lookups instead of up
    // to a million comparisons.
    if (ids.size() < 8) {
        for (EngineObjectId id : ids) removed += RemoveMember(id) ? 1 : 0;
        return removed;
    }
    // remove_if calls the test exactly once per element, so erasing from the set and counting
    // inside it stay in step with the list.
    auto end = std::remove_if(members_.begin(), members_.end(), [&](EngineObjectId id) {
        if (!ids.count(id)) return false;
        memberSet_.erase(id);
        ++removed;
        return true;
    });
    members_.erase(end, members_.end());
    if (removed) stampStale_ = true;
    return removed;
}

uint32_t EngineColorToArgb(const VxColor& c) {
    auto channel = [](float v) -> uint32_t {
        // The value is clamped while still a float, since converting a negative, too large or NaN
        // float to an unsigned integer is undefined. For example 0.5 gives 127.5, which rounds to
        // 128.
        float x = std::round(v * 255.0f);
        if (!(x >= 0)) x = 0;  // also NaN
        if (x > 255) x = 255;
        return static_cast<uint32_t>(x);
    };
    // Alpha takes the top byte, then red, green and blue. Opaque half red (a 1, r 0.5, g 0, b 0)
    // becomes 0xFF800000.
    return channel(c.a) << 24 | channel(c.r) << 16 | channel(c.g) << 8 | channel(c.b);
}
