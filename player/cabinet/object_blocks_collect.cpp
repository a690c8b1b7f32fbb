// The collection shared by the two loaders, and the small readers and KeepSAS helpers.
#include <algorithm>

#include "player/cabinet/object_blocks_internal.h"

namespace object_blocks {
namespace {

EngineObjectArray* LoadedArray(EngineBehavior* owner) {
    if (!owner || BehaviorGetOutputParameterCount(owner) <= kOutLoadedObjects) return nullptr;
    return ParameterGetArray(BehaviorGetOutputParameter(owner, kOutLoadedObjects));
}

void SignalLoaded(EngineBehavior* owner) {
    if (EngineParameter* p = BehaviorGetOutputParameter(owner, kOutLoadedObjects)) ParameterOutDataChanged(p);
}

// What the listing needs of a class, worked out once per class: a load is mostly a few classes.
// Placing: a scene joins the level's scene list, another scene object but a level joins the
// level; behaviours and what is no scene object stay out.
enum ListingKind : unsigned char {
    kKnown = 1,
    kLevel = 2,
    kFilter = 4,   // of the filter class or derived from it
    kEntity3d = 8,
    kEntity2d = 16,
    kPlaceScene = 32,
    kPlaceObject = 64,
};

unsigned char ListingKindOf(const CKObject* o, CK_CLASSID filterClass) {
    const bool level = EngineIsKindOf(o, CKCID_LEVEL);
    const bool placed = !EngineIsKindOf(o, CKCID_BEHAVIOR) && EngineIsKindOf(o, CKCID_SCENEOBJECT);
    const bool scene = EngineIsKindOf(o, CKCID_SCENE);
    return static_cast<unsigned char>(kKnown | (level ? kLevel : 0) | (EngineIsKindOf(o, filterClass) ? kFilter : 0) |
                                      (EngineIsKindOf(o, CKCID_3DENTITY) ? kEntity3d : 0) |
                                      (EngineIsKindOf(o, CKCID_2DENTITY) ? kEntity2d : 0) |
                                      (placed && scene ? kPlaceScene : 0) | (placed && !scene && !level ? kPlaceObject : 0));
}

// An entity without a parent: a master candidate when no name is asked for. The parent is
// looked up only when there is one to look up.
bool IsTopEntity(const CKObject* o, unsigned char kind) {
    if (kind & kEntity3d) {
        const auto* e = static_cast<const CK3dEntity*>(o);
        return e->ParentId() == 0 || e->GetParent() == nullptr;
    }
    if (kind & kEntity2d) {
        const auto* e = static_cast<const CK2dEntity*>(o);
        return e->ParentId() == 0 || e->GetParent() == nullptr;
    }
    return false;
}

void Check(CKERROR r, const char* what) {
    if (r != ENGINE_OK) throw CollectError(what, r);
}

}  // namespace

Collected ListLoadedObjects(const CollectTarget& t, const std::vector<EngineObjectId>& loaded) {
    Collected got;
    EngineObjectArray* out = LoadedArray(t.owner);
    if (out) {
        ObjectArrayClear(out);
        out->ids.reserve(loaded.size());
    }
    got.objects.reserve(loaded.size());
    unsigned char kind[CKCID_MAXCLASSID] = {};
    const bool byName = !t.masterName.empty();
    // The objects first (lookups in the engine's table only), then their classes and parents: the
    // objects were last written by the loading thread, and asking for them a few ahead lets the
    // fetches overlap.
    std::vector<CKObject*> resolved(loaded.size());
    EngineContextGetObjects(t.context, loaded.data(), static_cast<int>(loaded.size()), resolved.data());
    constexpr size_t kAhead = 16;
    for (size_t i = 0; i < loaded.size(); ++i) {
        if (i + kAhead < loaded.size() && resolved[i + kAhead]) EnginePrefetchObject(resolved[i + kAhead]);
        CKObject* o = resolved[i];
        if (!o) continue;  // replaced by an existing object of the same name
        const EngineObjectId id = loaded[i];
        const CK_CLASSID cid = o->GetClassID();
        unsigned char k = 0;
        if (cid > 0 && cid < CKCID_MAXCLASSID) {
            if (!kind[cid]) kind[cid] = ListingKindOf(o, t.filterClass);
            k = kind[cid];
        } else {
            k = ListingKindOf(o, t.filterClass);
        }
        if (k & kPlaceObject) got.objects.push_back(o);
        else if (k & kPlaceScene) got.scenes.push_back(static_cast<EngineScene*>(o));
        if (k & kLevel) got.loadedLevel = static_cast<EngineLevel*>(o);
        if ((k & kFilter) && (byName ? o->Name() == t.masterName : IsTopEntity(o, k))) got.master = o;
        if (out) out->ids.push_back(id);  // resolved, so never 0
    }
    return got;
}

void PlaceLoadedObjects(const CollectTarget& t, const std::vector<EngineObjectId>& loaded, Collected& got) {
    EngineContext* c = t.context;
    if (got.loadedLevel) {
        Check(LevelMerge(t.level, got.loadedLevel, 0), "the level merge failed");
        if (EngineObjectArray* out = LoadedArray(t.owner)) ObjectArrayRemoveObject(out, got.loadedLevel);
        if (got.master == got.loadedLevel) got.master = nullptr;
        EngineLevel* merged = got.loadedLevel;
        got.loadedLevel = nullptr;
        Check(EngineContextDestroyObject(c, merged, 0, nullptr), "the merged level could not be destroyed");
        return;
    }
    EngineScene* scene = EngineContextGetCurrentScene(c);
    EngineScene* own = LevelGetLevelScene(t.level);
    const bool toScene = t.addToScene && scene && scene != own;
    // Room for the whole load at once, so the member sets do not grow object by object.
    if (own) own->ReserveMembers(loaded.size());
    if (toScene) scene->ReserveMembers(loaded.size());
    LevelBeginAddSequence(t.level, true);
    struct EndSequence {
        EngineLevel* level;
        ~EndSequence() { LevelBeginAddSequence(level, false); }
    } end{t.level};
    // Scenes join the level's scene list and the other objects its own scene, each in load
    // order; the lists are apart, so the objects can go in one call after the scenes. A failure
    // part way destroys the whole load, which takes the objects out of every list again.
    for (EngineScene* s : got.scenes) Check(LevelAddScene(t.level, s), "a scene could not join the level");
    Check(LevelAddObjects(t.level, got.objects.data(), static_cast<int>(got.objects.size())),
          "an object could not join the level");
    if (toScene)
        for (CKObject* o : got.objects) Check(SceneAddObjectToScene(scene, o, 1), "an object could not join the scene");
}

void PublishCollected(const CollectTarget& t, const Collected& got) {
    if (!t.owner) return;
    if (BehaviorGetOutputParameterCount(t.owner) > kOutMasterObject)
        BehaviorSetOutputObject(t.owner, kOutMasterObject, got.master);
    if (LoadedArray(t.owner)) SignalLoaded(t.owner);
}

void CollectLoadedObjects(const CollectTarget& t, const std::vector<EngineObjectId>& loaded) {
    Collected got = ListLoadedObjects(t, loaded);
    PlaceLoadedObjects(t, loaded, got);
    PublishCollected(t, got);
}

void DestroyLoad(EngineContext* c, const std::vector<EngineObjectId>& loaded, EngineBehavior* owner) {
    if (!loaded.empty()) EngineContextDestroyObjects(c, loaded.data(), static_cast<int>(loaded.size()), 0, nullptr);
    if (owner && EngineContextGetObject(c, owner->GetID())) ClearLoadedObjects(owner);
}

void UnloadListedObjects(EngineContext* c, EngineBehavior* owner) {
    EngineObjectArray* out = LoadedArray(owner);
    if (!out) return;
    const std::vector<EngineObjectId> ids = out->ids;
    if (!ids.empty()) EngineContextDestroyObjects(c, ids.data(), static_cast<int>(ids.size()), 0, nullptr);
    ObjectArrayClear(out);
    SignalLoaded(owner);
}

void ClearLoadedObjects(EngineBehavior* owner) {
    if (EngineObjectArray* out = LoadedArray(owner)) {
        ObjectArrayClear(out);
        SignalLoaded(owner);
    }
}

int32_t InputInt(const EngineBehavior* b, int index, int32_t fallback) {
    int32_t v = fallback;
    if (index >= BehaviorGetInputParameterCount(b) || BehaviorGetInputValue(b, index, &v) != ENGINE_OK) return fallback;
    return v;
}

int32_t SettingInt(const EngineBehavior* b, int index, int32_t fallback) {
    int32_t v = fallback;
    if (index >= BehaviorGetLocalParameterCount(b) || BehaviorGetLocalValue(b, index, &v) != ENGINE_OK) return fallback;
    return v;
}

std::string InputText(const EngineBehavior* b, int index) {
    std::string text;
    if (index >= BehaviorGetInputParameterCount(b) || BehaviorGetInputValue(b, index, &text) != ENGINE_OK) return {};
    return text;
}

int32_t SaveAndSetKeepSas(EngineContext* c, int32_t value) {
    EngineVariableManager* vm = EngineContextGetVariableManager(c);
    int32_t saved = 0;
    VariableManagerGetValue(vm, kKeepSas, &saved);
    VariableManagerSetValue(vm, kKeepSas, value);
    return saved;
}

void RestoreKeepSas(EngineContext* c, int32_t saved) {
    VariableManagerSetValue(EngineContextGetVariableManager(c), kKeepSas, saved);
}

}  // namespace object_blocks
