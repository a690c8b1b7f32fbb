// Levels and scenes (launch, merge, membership, initial states), the timeline, arrays and
// object copies.
#include <algorithm>
#include <set>

#include "platform/engine/context.h"

namespace {

// Fills the parts that fit the object's class: visibility for each object, placement for a 3D
// entity, rectangles for a 2D one. The rest keeps the defaults of InitialState.
// SceneRestoreInitialState writes the same fields back, so a field added here needs its
// counterpart there.
EngineScene::InitialState StateOf(const CKObject* o) {
    EngineScene::InitialState st;
    st.object = o->GetID();
    st.visible = o->IsVisible();
    if (auto* e = dynamic_cast<const CK3dEntity*>(o)) {
        st.position = e->position;
        for (int i = 0; i < 3; ++i) st.axes[i] = e->axes[i];
    }
    if (auto* e = dynamic_cast<const CK2dEntity*>(o)) {
        e->GetRect(&st.rect);
        e->GetSourceRect(&st.source);
        st.useSource = e->IsUsingSourceRect();
    }
    return st;
}

// Captures the state of every object of `ids` that has none in `scene` yet, in that order. The
// objects that have one are looked up in one set, so a large scene costs one pass, not one
// pass per object.
void CaptureInitialStates(EngineContext* c, EngineScene* scene, const std::vector<EngineObjectId>& ids) {
    EngineIdTableSet has;
    has.reserve(scene->initialStates.size() + ids.size());
    for (const auto& st : scene->initialStates) has.insert(st.object);
    for (EngineObjectId id : ids) {
        // An id whose object is gone is passed over. insert also returns false for an id met
        // earlier in `ids`, so a repeated id is captured once.
        const CKObject* o = c->Find(id);
        if (o && has.insert(id)) scene->initialStates.push_back(StateOf(o));
    }
}

}  // namespace

// The form for a single object scans the list instead of building a set. A state already there is
// kept, so the first capture wins.
void EngineContext::CaptureInitialState(EngineScene* scene, CKObject* o) {
    for (const auto& st : scene->initialStates)
        if (st.object == o->GetID()) return;
    scene->initialStates.push_back(StateOf(o));
}

// Switches on the start inputs of the behaviours that are active in `scene`. It sets flags on the
// inputs and runs nothing itself.
void EngineContext::ApplyStartActivations(EngineScene* scene) {
    for (EngineObjectId id : IdsByClass(CKCID_BEHAVIOR)) {
        auto* b = static_cast<EngineBehavior*>(Find(id));
        if (!b || b->startInputs.empty() || !BehaviorActiveInScene(b, scene)) continue;
        // Start inputs are plain indices, so one outside the behaviour's inputs is skipped: with
        // two inputs just 0 and 1 have an effect.
        for (int32_t input : b->startInputs)
            if (input >= 0 && input < static_cast<int>(b->inputs.size())) b->inputs[static_cast<size_t>(input)].active = true;
    }
}

// Makes a level current without launching a scene, so the current scene is cleared; a null level
// clears both. Captures, callbacks and start inputs belong to LevelLaunchScene.
void EngineContext::MakeLevelCurrent(EngineLevel* level) {
    currentLevel = level ? level->GetID() : 0;
    currentScene = 0;
    playAfterReset = true;
}

// The result points into the scene's list and is good until that list next changes. Null means
// that no state was captured, or that an argument was null.
const EngineScene::InitialState* SceneGetInitialState(const EngineScene* scene, const CKObject* o) {
    if (!scene || !o) return nullptr;
    for (const auto& st : scene->initialStates)
        if (st.object == o->GetID()) return &st;
    return nullptr;
}

// Puts back what StateOf recorded. Without a captured state it returns false and leaves the object
// as it is.
bool SceneRestoreInitialState(EngineScene* scene, CKObject* o) {
    const EngineScene::InitialState* st = SceneGetInitialState(scene, o);
    if (!st) return false;
    o->Show(st->visible ? CKSHOW : CKHIDE);
    if (auto* e = dynamic_cast<CK3dEntity*>(o)) {
        e->position = st->position;
        for (int i = 0; i < 3; ++i) e->axes[i] = st->axes[i];
    }
    if (auto* e = dynamic_cast<CK2dEntity*>(o)) {
        e->SetRect(st->rect);
        e->SetSourceRect(st->source);
        e->UseSourceRect(st->useSource);
    }
    return true;
}

// Makes `scene` current, or the level's start scene when that is null, or else its level scene.
// The order matters: note which behaviours were active, switch, capture missing states, restart
// the timeline, send the callbacks, then set the start inputs. Nothing is changed when no scene is
// found.
CKERROR LevelLaunchScene(EngineLevel* level, EngineScene* scene, int, int) {
    if (!level) return ENGINE_ERR_INVALID_ARGUMENT;
    EngineContext* c = level->GetContext();
    EngineScene* target = scene;
    if (!target) target = c->FindAs<EngineScene>(level->startScene, CKCID_SCENE);
    if (!target) target = c->FindAs<EngineScene>(level->levelScene, CKCID_SCENE);
    if (!target) return ENGINE_ERR_NOT_FOUND;
    EngineScene* previous = c->CurrentScene();
    // Ids are kept instead of pointers, and they are looked up again for each callback, so a
    // behaviour that has gone in the meantime is skipped.
    const std::vector<EngineObjectId> behaviors = c->IdsByClass(CKCID_BEHAVIOR);
    // Runs parallel to `behaviors` and has to be filled before the current scene changes, since
    // the later loop compares old with new.
    std::vector<bool> wasActive;
    for (EngineObjectId id : behaviors)
        wasActive.push_back(c->BehaviorActiveInScene(static_cast<EngineBehavior*>(c->Find(id)), previous));
    c->currentLevel = level->GetID();
    c->currentScene = target->GetID();
    // Members that have a state from an earlier launch keep it, so launching a scene again doesn't
    // record its changed objects as the initial ones.
    CaptureInitialStates(c, target, target->Members());
    // RunTimeline counts time and frames from these two values, so they restart together with the
    // `done` marks. Directives marked `once` are still held back by their stored keys.
    c->launchMs = EngineNowMs();
    c->launchFrame = c->frame;
    for (auto& d : c->timeline) d.done = false;
    for (EngineObjectId id : behaviors)
        if (auto* b = static_cast<EngineBehavior*>(c->Find(id))) c->SendCallback(b, ENGINE_MSG_SCENE_CHANGED);
    for (size_t i = 0; i < behaviors.size(); ++i) {
        auto* b = static_cast<EngineBehavior*>(c->Find(behaviors[i]));
        if (!b) continue;
        // Read again per behaviour, as a callback may have changed the scene. A behaviour active
        // both before and after gets the scene-changed message alone.
        const bool now = c->BehaviorActiveInScene(b, c->CurrentScene());
        if (now && !wasActive[i]) c->SendCallback(b, ENGINE_MSG_ACTIVATED);
        if (!now && wasActive[i]) c->SendCallback(b, ENGINE_MSG_DEACTIVATED);
    }
    // Comes after the callbacks and looks the scene up once more, so the inputs are set for the
    // scene that is current by then.
    if (EngineScene* s = c->CurrentScene()) c->ApplyStartActivations(s);
    return ENGINE_OK;
}

EngineScene* LevelGetLevelScene(EngineLevel* level) {
    return level ? level->GetContext()->FindAs<EngineScene>(level->levelScene, CKCID_SCENE) : nullptr;
}

// Moves what `other` holds into `level`: members of its level scene, its list of scenes and its
// behaviours. `other` stays as an object with empty scene and behaviour lists, and deleting it is
// left to the caller.
CKERROR LevelMerge(EngineLevel* level, EngineLevel* other, int) {
    if (!level || !other || level == other) return ENGINE_ERR_INVALID_ARGUMENT;
    EngineContext* c = level->GetContext();
    EngineScene* mine = LevelGetLevelScene(level);
    EngineScene* theirs = LevelGetLevelScene(other);
    // When either level lacks a level scene, just the members, their states and the inactive marks
    // are left out; scenes and behaviours still move.
    if (theirs && mine) {
        const std::vector<EngineObjectId> members = theirs->Members();
        mine->ReserveMembers(members.size());
        for (EngineObjectId id : members) mine->AddMember(id);
        // States already in `mine` win; the other members are recorded as they stand at the merge.
        CaptureInitialStates(c, mine, members);
        for (EngineObjectId b : theirs->inactiveBehaviors) mine->inactiveBehaviors.push_back(b);
    }
    for (EngineObjectId s : other->scenes)
        if (std::find(level->scenes.begin(), level->scenes.end(), s) == level->scenes.end()) level->scenes.push_back(s);
    other->scenes.clear();
    // Behaviours owned by the merged level now belong to this one.
    for (EngineObjectId b : std::vector<EngineObjectId>(other->Behaviors())) {
        // Ownership is kept in two places, the behaviour's owner id and the level's list, and both
        // have to change together. The loop runs over a copy of the list.
        if (auto* beh = c->FindAs<EngineBehavior>(b, CKCID_BEHAVIOR)) beh->owner = level->GetID();
        level->Behaviors().push_back(b);
    }
    // Emptied so that the two levels don't both list the same behaviours.
    other->Behaviors().clear();
    return ENGINE_OK;
}

void LevelBeginAddSequence(EngineLevel* level, bool begin) {
    if (level) level->inAddSequence = begin;
}

// Adding a scene that is already listed succeeds and changes nothing.
CKERROR LevelAddScene(EngineLevel* level, EngineScene* scene) {
    if (!level || !scene) return ENGINE_ERR_INVALID_ARGUMENT;
    if (std::find(level->scenes.begin(), level->scenes.end(), scene->GetID()) == level->scenes.end())
        level->scenes.push_back(scene->GetID());
    return ENGINE_OK;
}

// Adds objects in order and stops at the first one refused, without taking back those before it.
// `added` tells how far it got: if the third of five is null, the result is an error and `added`
// is 2. An empty list succeeds.
CKERROR LevelAddObjects(EngineLevel* level, CKObject* const* objects, int count, int* added) {
    if (added) *added = 0;
    if (!level || count < 0 || (count > 0 && !objects)) return ENGINE_ERR_INVALID_ARGUMENT;
    // Scene objects other than levels and scenes, as one mask: a load adds thousands in a row.
    static const uint64_t kAddable = EngineClassDescendants(CKCID_SCENEOBJECT) &
                                     ~EngineClassDescendants(CKCID_LEVEL) & ~EngineClassDescendants(CKCID_SCENE);
    // A switch for tests: a negative value is off, a positive one counts down per object, and 0
    // refuses. With 2, two objects pass and the next is refused, as are later ones until the value
    // is changed.
    auto& hook = engine_internal::hooks().failLevelAddAfter;
    EngineScene* s = nullptr;
    bool looked = false;
    constexpr int kAhead = 16;  // a large load's objects are fetched a few ahead of their use
    for (int i = 0; i < count; ++i) {
        if (i + kAhead < count && objects[i + kAhead]) __builtin_prefetch(objects[i + kAhead]);
        CKObject* object = objects[i];
        if (!object) return ENGINE_ERR_INVALID_ARGUMENT;
        const CK_CLASSID cid = object->GetClassID();
        // The range test has to come before the shift, because shifting a 64-bit mask by a
        // negative count or by 64 and more is undefined. The mask relies on class ids staying
        // below 64.
        if (cid <= 0 || cid >= CKCID_MAXCLASSID || !((kAddable >> cid) & 1u)) return ENGINE_ERR_INVALID_ARGUMENT;
        const int n = hook.load(std::memory_order_relaxed);
        if (n == 0) return ENGINE_ERR_INVALID_ARGUMENT;
        if (n > 0) hook.store(n - 1, std::memory_order_relaxed);
        // Adding members creates and destroys nothing, so the scene found first stays valid.
        if (!looked) {
            // Looked up after the first object has passed its checks, so a bad object is reported
            // ahead of a missing scene.
            s = LevelGetLevelScene(level);
            looked = true;
        }
        if (!s) return ENGINE_ERR_NOT_FOUND;
        s->AddMember(object->GetID());
        if (added) ++*added;
    }
    return ENGINE_OK;
}

// A null object is refused here; the other checks are left to LevelAddObjects.
CKERROR LevelAddObject(EngineLevel* level, CKObject* object) {
    if (!object) return ENGINE_ERR_INVALID_ARGUMENT;
    return LevelAddObjects(level, &object, 1);
}

// Adds the object and, when `dependencies` is non-zero, its mesh and its children down the tree.
// What AddMember reports isn't looked at, so the children of an object that is already a member
// are still visited.
CKERROR SceneAddObjectToScene(EngineScene* scene, CKObject* object, int dependencies) {
    if (!scene || !object) return ENGINE_ERR_INVALID_ARGUMENT;
    if (!EngineIsKindOf(object, CKCID_SCENEOBJECT)) return ENGINE_ERR_INVALID_ARGUMENT;
    EngineContext* c = scene->GetContext();
    scene->AddMember(object->GetID());
    if (!dependencies) return ENGINE_OK;
    // The children in creation order, from the context's index of children (a walk over the
    // whole table per object made adding a large load cost the square of the table's size).
    if (EngineIsKindOf(object, CKCID_3DENTITY)) {
        auto* e = static_cast<CK3dEntity*>(object);
        if (EngineMesh* m = e->GetCurrentMesh()) scene->AddMember(m->GetID());
        // Children are followed within the same kind: 3D under 3D, and 2D under 2D in the branch
        // below.
        for (CKObject* child : c->ChildrenInOrder(e->GetID()))
            if (EngineIsKindOf(child, CKCID_3DENTITY)) SceneAddObjectToScene(scene, child, 1);
    } else if (EngineIsKindOf(object, CKCID_2DENTITY)) {
        for (CKObject* child : c->ChildrenInOrder(object->GetID()))
            if (EngineIsKindOf(child, CKCID_2DENTITY)) SceneAddObjectToScene(scene, child, 1);
    }
    return ENGINE_OK;
}

// Takes out this one object. Its children and mesh stay members, even if they came in with it as
// dependencies.
CKERROR SceneRemoveObjectFromScene(EngineScene* scene, CKObject* object) {
    if (!scene || !object) return ENGINE_ERR_INVALID_ARGUMENT;
    return scene->RemoveMember(object->GetID()) ? ENGINE_OK : ENGINE_ERR_NOT_FOUND;
}

bool ObjectIsInScene(const CKObject* object, const EngineScene* scene) {
    return object && scene && scene->HasMember(object->GetID());
}

// ---- timeline -----------------------------------------------------------------------------------

namespace {
// A static inside a function is built at its first use, so it is ready even when called while
// other statics are being built.
std::mutex& OnceMutex() {
    static std::mutex m;
    return m;
}
// One set for the whole process, shared by its contexts, so a `once` directive stays spent until
// EngineControlForgetOnceDirectives. Hold OnceMutex while using it.
std::set<std::string>& OnceKeys() {
    static std::set<std::string> keys;
    return keys;
}
}  // namespace

void EngineControlForgetOnceDirectives() {
    std::lock_guard<std::mutex> lock(OnceMutex());
    OnceKeys().clear();
}

// Runs the directives that have come due since the launch, in list order. Each one is marked done,
// logged and then carried out; a call on a later frame picks up those still waiting.
void EngineContext::RunTimeline() {
    const double elapsed = EngineNowMs() - launchMs;
    const int64_t frames = frame - launchFrame;
    EngineLevel* level = CurrentLevel();
    for (size_t i = 0; i < timeline.size(); ++i) {
        EngineTimelineDirective& d = timeline[i];
        if (d.done) continue;
        // Waits by frames or by milliseconds, whichever the directive uses. Launched at frame 100,
        // a directive for frame 30 waits at 129 and runs at 130.
        if (d.atFrame ? frames < d.frame : elapsed < d.ms) continue;
        // Marked before it runs, so a directive whose target is missing isn't tried again on later
        // frames.
        d.done = true;
        if (d.once) {
            // The key is the level's name and the place in the list, such as "Intro#2", so
            // reordering the timeline changes which directives count as spent, and levels of the
            // same name share keys.
            const std::string key = (level ? level->Name() : std::string()) + "#" + std::to_string(i);
            std::lock_guard<std::mutex> lock(OnceMutex());
            // The key was there already, so the directive ran earlier in this process. The lock
            // ends with this block and isn't held while the directive runs.
            if (!OnceKeys().insert(key).second) continue;
        }
        CKObject* target = Find(d.target);
        // Indexed by the directive's kind, so the words must stay in the order of that enum, and a
        // new kind needs its word here.
        static const char* const kWhat[] = {"set-attribute", "remove-attribute", "activate", "message", "variable", "console"};
        // Logged ahead of the action, so the log also lists directives that then find nothing to
        // act on.
        timelineLog.push_back("frame " + std::to_string(frame) + ": " + kWhat[d.kind] + " \"" + d.name + "\"" +
                              (d.hasValue || d.kind == EngineTimelineDirective::SetVariable ? " " + d.value : std::string()) +
                              (target ? " on \"" + target->Name() + "\"" : std::string()));
        switch (d.kind) {
        case EngineTimelineDirective::SetAttribute:
        case EngineTimelineDirective::RemoveAttribute: {
            if (!target || !attributes) break;
            int32_t type = attributes->Find(d.name);
            // An attribute name that isn't registered is ignored; the directive doesn't create it.
            if (type < 0) break;
            if (d.kind == EngineTimelineDirective::RemoveAttribute) ObjectRemoveAttribute(target, type);
            else ObjectSetAttribute(target, type, d.hasValue ? d.value.c_str() : nullptr);
            break;
        }
        case EngineTimelineDirective::Activate:
            // The cast gives null for a missing target as well as for one that isn't a behaviour.
            // Each input bearing the name is switched on.
            if (auto* b = dynamic_cast<EngineBehavior*>(target)) {
                for (auto& in : b->inputs)
                    if (in.name == d.name) in.active = true;
            }
            break;
        case EngineTimelineDirective::SendMessage:
            if (messages && target)
                MessageManagerSendMessageSingle(messages.get(), MessageManagerAddMessageType(messages.get(), d.name.c_str()),
                                                target, nullptr);
            break;
        case EngineTimelineDirective::SetVariable:
            if (variables) {
                int32_t v = 0;
                EngineValue parsed;
                // Text that doesn't parse as an integer leaves `v` at 0, and the variable is still
                // set. The lock is taken after parsing and covers just the write.
                if (EngineParseValue(*EngineFindParameterType(engine_types::kInteger), d.value, &parsed)) v = parsed.i;
                std::lock_guard<std::mutex> lock(variables->mutex);
                variables->values[d.name] = v;
            }
            break;
        case EngineTimelineDirective::Console:
            Console(d.name);
            break;
        }
        if (!Find(currentLevel)) break;  // a directive may not outlive a cleared level
    }
}

// ---- arrays and copies --------------------------------------------------------------------------

EngineObjectArray* EngineCreateObjectArray() { return new EngineObjectArray; }
void EngineDeleteObjectArray(EngineObjectArray* a) { delete a; }
int ObjectArrayGetCount(const EngineObjectArray* a) { return a ? static_cast<int>(a->ids.size()) : 0; }
// Returns 0 for a null array or an index out of range, the same value that marks a missing copy.
EngineObjectId ObjectArrayGetId(const EngineObjectArray* a, int i) {
    return a && i >= 0 && i < ObjectArrayGetCount(a) ? a->ids[static_cast<size_t>(i)] : 0;
}
CKObject* ObjectArrayGetObject(const EngineObjectArray* a, EngineContext* c, int i) {
    return c ? c->Find(ObjectArrayGetId(a, i)) : nullptr;
}
// Id 0 is dropped, while a repeated id is kept.
void ObjectArrayAddObject(EngineObjectArray* a, EngineObjectId id) {
    if (a && id) a->ids.push_back(id);
}
// Takes out each occurrence of the object's id and closes the gaps; true when at least one was
// there.
bool ObjectArrayRemoveObject(EngineObjectArray* a, const CKObject* o) {
    if (!a || !o) return false;
    const size_t before = a->ids.size();
    a->ids.erase(std::remove(a->ids.begin(), a->ids.end(), o->GetID()), a->ids.end());
    return a->ids.size() != before;
}
void ObjectArrayClear(EngineObjectArray* a) {
    if (a) a->ids.clear();
}

namespace {

// Copies the stored data of `from` into `to` (same class).
void CopyData(const CKObject* from, CKObject* to) {
    // Each block runs when `from` is of that class or derives from it, so one object may pass
    // through several. The static_casts on `to` check nothing and rely on both objects having the
    // same class. A class with stored fields of its own needs a block here.
    to->SetName(from->GetName());
    to->Show(from->IsVisible() ? CKSHOW : CKHIDE);
    to->ModifyObjectFlags(from->GetObjectFlags(), 0);
    if (auto* s = dynamic_cast<const CKRenderObject*>(from)) static_cast<CKRenderObject*>(to)->SetZOrder(s->GetZOrder());
    if (auto* s = dynamic_cast<const CK3dEntity*>(from)) {
        auto* d = static_cast<CK3dEntity*>(to);
        d->position = s->position;
        for (int i = 0; i < 3; ++i) d->axes[i] = s->axes[i];
        // The copy shares the mesh and the parent of its source at first. EngineContextCopyObjects
        // swaps in copies where its flags ask for them.
        d->SetCurrentMesh(s->GetCurrentMesh());
        d->SetParent(s->GetParent());
    }
    if (auto* s = dynamic_cast<const CKCamera*>(from)) {
        auto* d = static_cast<CKCamera*>(to);
        d->SetFov(s->GetFov());
        d->nearPlane = s->nearPlane;
        d->farPlane = s->farPlane;
    }
    if (auto* s = dynamic_cast<const CKCharacter*>(from))
        static_cast<CKCharacter*>(to)->BodyParts() = s->BodyParts();
    if (auto* s = dynamic_cast<const EngineSprite3D*>(from)) {
        static_cast<EngineSprite3D*>(to)->size = s->size;
        static_cast<EngineSprite3D*>(to)->texture = s->texture;
    }
    if (auto* s = dynamic_cast<const EngineMesh*>(from)) {
        auto* d = static_cast<EngineMesh*>(to);
        d->Vertices() = s->Vertices();
        d->Faces() = s->Faces();
        d->color = s->color;
    }
    if (auto* s = dynamic_cast<const EngineTexture*>(from)) static_cast<EngineTexture*>(to)->slots = s->slots;
    if (auto* s = dynamic_cast<const CKWaveSound*>(from)) static_cast<CKWaveSound*>(to)->SetSoundLength(s->GetSoundLength());
    if (auto* s = dynamic_cast<const EngineGroup*>(from)) static_cast<EngineGroup*>(to)->Members() = s->Members();
    if (auto* s = dynamic_cast<const CK2dEntity*>(from)) {
        auto* d = static_cast<CK2dEntity*>(to);
        VxRect r;
        s->GetRect(&r);
        d->SetRect(r);
        s->GetSourceRect(&r);
        d->SetSourceRect(r);
        d->UseSourceRect(s->IsUsingSourceRect());
        d->SetHomogeneousCoordinates(s->IsHomogeneousCoordinates());
        d->SetParent(s->GetParent());
        d->color = s->color;
        d->pickable = s->pickable;
        d->clipToParent = s->clipToParent;
        d->absoluteChildren = s->absoluteChildren;
        d->background = s->background;
    }
    if (auto* s = dynamic_cast<const CKSprite*>(from)) static_cast<CKSprite*>(to)->slots = s->slots;
    if (auto* s = dynamic_cast<const EngineSpriteText*>(from)) {
        auto* d = static_cast<EngineSpriteText*>(to);
        // A text without a surface is copied without one; otherwise the surface is made first,
        // before text, colour and font are set.
        if (s->SurfaceWidth() > 0) d->CreateSurface(static_cast<float>(s->SurfaceWidth()), static_cast<float>(s->SurfaceHeight()), 32);
        d->SetText(s->GetText());
        d->SetTextColor(s->GetTextColor());
        d->SetAlign(s->GetAlign());
        const auto& f = s->GetFont();
        d->SetFont(f.name.c_str(), f.size, f.weight, f.italic, f.underline);
    }
}

}  // namespace

// Returns a new array that matches `ids` place by place, with 0 where an object was missing or
// can't be copied. The caller frees it with EngineDeleteObjectArray. A null context or list gives
// an empty array.
EngineObjectArray* EngineContextCopyObjects(EngineContext* c, EngineObjectArray* ids, int32_t deps, uint32_t flags, int) {
    // exchange clears the switch as it reads it, so a test makes exactly one call fail.
    if (engine_internal::hooks().failNextCopy.exchange(false)) return nullptr;
    auto* out = new EngineObjectArray;
    if (!c || !ids) return out;
    // Serves as a memory too: a mesh used by two copied entities is copied once, and both copies
    // point to it.
    std::map<EngineObjectId, EngineObjectId> copied;  // original -> copy
    std::set<EngineObjectId> copies;                   // the copies this call made
    // Held in a std::function so that the lambda can call itself for meshes and children.
    std::function<CKObject*(CKObject*)> copyOne = [&](CKObject* src) -> CKObject* {
        auto it = copied.find(src->GetID());
        if (it != copied.end()) return c->Find(it->second);
        std::unique_ptr<CKObject> made = EngineContext::NewObject(c, src->GetClassID());
        // Behaviours and parameters aren't copied here. The check comes before Adopt, so the fresh
        // object is simply freed on return.
        if (!made || EngineIsKindOf(src, CKCID_BEHAVIOR) || EngineIsKindOf(src, CKCID_PARAMETER)) return nullptr;
        CKObject* dst = c->Adopt(std::move(made));
        // Recorded before the recursion below, so meeting the same source again finds this copy
        // instead of starting another.
        copied[src->GetID()] = dst->GetID();
        copies.insert(dst->GetID());
        CopyData(src, dst);
        // Just these two bits of `flags` reach the object, on top of the flags CopyData took from
        // the source.
        dst->ModifyObjectFlags(flags & (ENGINE_COPY_DYNAMIC | ENGINE_COPY_AWAKE), 0);
        if (auto* e = dynamic_cast<CK3dEntity*>(dst)) {
            EngineMesh* m = e->GetCurrentMesh();
            if (m && (deps & ENGINE_COPY_MESH)) e->SetCurrentMesh(static_cast<EngineMesh*>(copyOne(m)));
            if (deps & ENGINE_COPY_CHILDREN) {
                // The children as they are now, in creation order, from the context's index of
                // children (not a walk over the whole table per object copied). A copy made by
                // this call that still has `src` as its parent (a child listed before its parent
                // keeps the original parent) is not copied again.
                std::vector<EngineObjectId> kids;
                // The ids are gathered first because copying a child adds objects while the loop
                // runs.
                for (CKObject* o : c->ChildrenInOrder(src->GetID())) kids.push_back(o->GetID());
                for (EngineObjectId id : kids) {
                    auto* child = c->FindAs<CK3dEntity>(id, CKCID_3DENTITY);
                    // Say 5 is a child of 3 and the list is 5, 3. The copy of 5, say 9, still has
                    // 3 as parent, so at 3 the children are 5 and 9: `copied` rules out 5 and
                    // `copies` rules out 9.
                    if (child && child->ParentId() == src->GetID() && !copied.count(id) && !copies.count(id)) {
                        // CopyData gave the child's copy the original parent; this moves it under
                        // the new one.
                        if (auto* cc = static_cast<CK3dEntity*>(copyOne(child))) cc->SetParent(e);
                    }
                }
            }
        }
        if (deps & ENGINE_COPY_ATTRIBUTES) {
            for (const auto& a : src->Attributes()) {
                // The value travels as text, formatted by its parameter's type and read again for
                // the copy. An attribute without a parameter is set with a null value.
                EngineParameter* p = ObjectGetAttributeParameter(src, a.type);
                ObjectSetAttribute(dst, a.type, p ? EngineFormatValue(*p->type, p->value).c_str() : nullptr);
            }
        }
        return dst;
    };
    // An id listed twice, or one already copied as somebody's child or mesh, yields the same copy
    // again.
    for (EngineObjectId id : ids->ids) {
        CKObject* src = c->Find(id);
        CKObject* dst = src ? copyOne(src) : nullptr;
        out->ids.push_back(dst ? dst->GetID() : 0);
    }
    return out;
}
