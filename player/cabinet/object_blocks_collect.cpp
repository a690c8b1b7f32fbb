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

// An entity without a parent: a master candidate when no name is asked for.
bool IsTopEntity(const CKObject* o) {
    if (EngineIsKindOf(o, CKCID_3DENTITY)) return static_cast<const CK3dEntity*>(o)->GetParent() == nullptr;
    if (EngineIsKindOf(o, CKCID_2DENTITY)) return static_cast<const CK2dEntity*>(o)->GetParent() == nullptr;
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
    // Per class, once: bit 0 a level, bit 1 of the filter class, bit 2 worked out.
    unsigned char kind[CKCID_MAXCLASSID] = {};
    auto kindOf = [&](const CKObject* o) {
        return static_cast<unsigned char>((EngineIsKindOf(o, CKCID_LEVEL) ? 1 : 0) |
                                          (EngineIsKindOf(o, t.filterClass) ? 2 : 0) | 4);
    };
    for (EngineObjectId id : loaded) {
        CKObject* o = EngineContextGetObject(t.context, id);
        if (!o) continue;  // replaced by an existing object of the same name
        got.objects.push_back(o);
        const CK_CLASSID cid = o->GetClassID();
        unsigned char k = 0;
        if (cid > 0 && cid < CKCID_MAXCLASSID) {
            if (!kind[cid]) kind[cid] = kindOf(o);
            k = kind[cid];
        } else {
            k = kindOf(o);
        }
        if (k & 1) got.loadedLevel = static_cast<EngineLevel*>(o);
        if (k & 2) {
            if (!t.masterName.empty() ? o->Name() == t.masterName : IsTopEntity(o)) got.master = o;
        }
        if (out) ObjectArrayAddObject(out, id);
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
    // What each class does here, worked out once per class: a load is mostly a few classes.
    enum Placing : signed char { kUnknown, kSkip, kScene, kObject };
    Placing placing[CKCID_MAXCLASSID] = {};
    auto placingOf = [](const CKObject* o) {
        if (EngineIsKindOf(o, CKCID_BEHAVIOR) || !EngineIsKindOf(o, CKCID_SCENEOBJECT)) return kSkip;
        if (EngineIsKindOf(o, CKCID_SCENE)) return kScene;
        if (EngineIsKindOf(o, CKCID_LEVEL)) return kSkip;
        return kObject;
    };
    for (CKObject* o : got.objects) {
        const CK_CLASSID cid = o->GetClassID();
        Placing p = kUnknown;
        if (cid > 0 && cid < CKCID_MAXCLASSID) {
            if (placing[cid] == kUnknown) placing[cid] = placingOf(o);
            p = placing[cid];
        } else {
            p = placingOf(o);
        }
        if (p == kSkip) continue;
        if (p == kScene) {
            Check(LevelAddScene(t.level, static_cast<EngineScene*>(o)), "a scene could not join the level");
            continue;
        }
        Check(LevelAddObject(t.level, o), "an object could not join the level");
        if (toScene) Check(SceneAddObjectToScene(scene, o, 1), "an object could not join the scene");
    }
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
