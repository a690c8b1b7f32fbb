// The context: object table, destruction, ClearAll, play state, the deferred-call queue and the
// staging area, and the context-level getters of engine.h.
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "platform/engine/context.h"
#include "platform/win32/clock.h"
#include "platform/win32/settings.h"
#include "platform/win32/wstr.h"

// The cast comes before the division, so fractions survive: a counter of 25000 gives 2.5.
double EngineNowMs() { return static_cast<double>(plat::ClockCounter()) / 10000.0; }

// The constructing thread becomes the owner. The destroy calls compare against it and refuse other
// threads, and Console queues lines that come from elsewhere.
EngineContext::EngineContext() : ownerThread(std::this_thread::get_id()) {}

EngineContext::~EngineContext() {
    // Objects may point at each other by id only, so the order of destruction is free.
    graveyard.clear();
    owned_.clear();
}

// Takes ownership and gives the object one slot across four parallel columns: order, orderObjects,
// owned_ and orderClasses. They must grow together, because orderIndex_ is used to address all of
// them. If the id is already taken, the new object is freed with the parameter and the existing
// one is returned.
CKObject* EngineContext::Adopt(std::unique_ptr<CKObject> object) {
    CKObject* raw = object.get();
    const EngineObjectId id = raw->GetID();
    if (!objects_.insert(id, raw)) return Find(id);  // ids are never reused: cannot happen
    // Read before the push, so it is the index the object is about to get: with three slots in use
    // it becomes 3.
    raw->orderIndex_ = order.size();
    order.push_back(id);
    orderObjects.push_back(raw);
    owned_.push_back(std::move(object));
    orderClasses.push_back(raw->GetClassID());
    Index(raw);
    // Bumping the counter makes the cached class lists stale. Any change to the set of objects has
    // to do this.
    ++mutations_;
    return raw;
}

namespace {

// Class sets as bit masks, so adopting an object tests its class with a shift.
struct ClassSets {
    uint64_t entities3d = EngineClassDescendants(CKCID_3DENTITY);
    uint64_t entities2d = EngineClassDescendants(CKCID_2DENTITY);
    uint64_t holders = EngineClassDescendants(CKCID_SCENE) | EngineClassDescendants(CKCID_LEVEL) |
                       EngineClassDescendants(CKCID_GROUP) | EngineClassDescendants(CKCID_CHARACTER);
};

// Built on the first call. C++ makes the initialisation of a local static safe against concurrent
// first calls, which matters because Prepare may get here from a loading thread.
const ClassSets& Sets() {
    static const ClassSets sets;
    return sets;
}

// The range test comes first because shifting a 64-bit value by 64 or more is undefined. Class 0,
// used for emptied slots, belongs to no set.
bool In(uint64_t set, CK_CLASSID cid) { return cid > 0 && cid < 64 && ((set >> cid) & 1u); }

// Returns 0 both for an object without a parent and for a class that has none. The class mask is
// what justifies the static_cast.
EngineObjectId ParentOf(const CKObject* o) {
    const CK_CLASSID cid = o->GetClassID();
    if (In(Sets().entities3d, cid)) return static_cast<const CK3dEntity*>(o)->ParentId();
    if (In(Sets().entities2d, cid)) return static_cast<const CK2dEntity*>(o)->ParentId();
    return 0;
}

bool KeepsLists(const CKObject* o) { return In(Sets().holders, o->GetClassID()); }

}  // namespace

// Enters the object in the child lists and, if it keeps member lists, in holders_. Lists are keyed
// by id, so it doesn't matter whether the parent is already in the table.
void EngineContext::Index(CKObject* o) {
    o->inTable_ = true;
    if (EngineObjectId parent = ParentOf(o)) ParentChanged(o->GetID(), 0, parent);
    // The size before the push is the slot the object will take. The insert fails for an id
    // already present, so an object isn't listed twice.
    if (KeepsLists(o) && holderSlots_.insert(o->GetID(), holders_.size())) holders_.push_back(o);
}

// Undoes Index and also drops the list of the object's own children. DestroyMany therefore has to
// collect those children before it unregisters anything.
void EngineContext::Unindex(CKObject* o) {
    o->inTable_ = false;
    const EngineObjectId id = o->GetID();
    if (EngineObjectId parent = ParentOf(o)) ParentChanged(id, parent, 0);
    children_.erase(id);
    if (const size_t* slot = holderSlots_.find(id)) {
        // Copied out because the pointer leads into the map, which is changed a few lines further
        // down.
        const size_t at = *slot;
        CKObject* last = holders_.back();
        holders_[at] = last;
        holders_.pop_back();
        holderSlots_.erase(id);
        // The last holder moved into the freed place, so its slot has to follow. Removing A from
        // [A, B, C] gives [C, B], and C's slot goes from 2 to 0. If the removed one was itself
        // last, its entry is already gone and there is nothing to update.
        if (last != o) *holderSlots_.find(last->GetID()) = at;
    }
}

// Moves a child from one parent's list to another's, with 0 standing for no parent: Index passes 0
// as the old one, Unindex 0 as the new one.
void EngineContext::ParentChanged(EngineObjectId child, EngineObjectId was, EngineObjectId now) {
    if (was) {
        if (std::vector<EngineObjectId>* kids = children_.find(was)) {
            auto it = std::find(kids->begin(), kids->end(), child);
            if (it != kids->end()) {
                *it = kids->back();
                // Filling the gap with the last entry avoids shifting the rest but loses the
                // order. ChildrenInOrder sorts for that reason.
                kids->pop_back();
            }
            // Empty lists are removed, so a parent has an entry just as long as it has children.
            if (kids->empty()) children_.erase(was);
        }
    }
    if (now) {
        std::vector<EngineObjectId>* kids = children_.find(now);
        if (!kids) {
            children_.insert(now, {});
            kids = children_.find(now);
        }
        kids->push_back(child);
    }
}

std::vector<CKObject*> EngineContext::ChildrenInOrder(EngineObjectId parent) const {
    std::vector<CKObject*> out;
    const std::vector<EngineObjectId>* kids = children_.find(parent);
    if (!kids) return out;
    out.reserve(kids->size());
    for (EngineObjectId k : *kids)
        if (CKObject* o = Find(k)) out.push_back(o);
    // orderIndex_ rises with creation, and compaction keeps the relative order, so sorting by it
    // gives creation order.
    std::sort(out.begin(), out.end(), [](const CKObject* a, const CKObject* b) { return a->orderIndex_ < b->orderIndex_; });
    return out;
}

// Takes the number of objects to come and not a total. The table and the four columns are grown
// together because each new object adds one entry to each of them.
void EngineContext::Reserve(size_t more) {
    objects_.reserve(objects_.size() + more);
    owned_.reserve(owned_.size() + more);
    order.reserve(order.size() + more);
    orderObjects.reserve(orderObjects.size() + more);
    orderClasses.reserve(orderClasses.size() + more);
}

CKObject* EngineContext::Find(EngineObjectId id) const {
    CKObject* const* o = objects_.find(id);
    return o ? *o : nullptr;
}

// Returns null if NewObject makes nothing for the class. The name is set before the object becomes
// visible in the table.
CKObject* EngineContext::Create(CK_CLASSID cid, const std::string& name) {
    std::unique_ptr<CKObject> o = NewObject(this, cid);
    if (!o) return nullptr;
    o->SetName(name.c_str());
    return Adopt(std::move(o));
}

// Lists the live ids of exactly this class, without derived classes, in creation order. The list
// is rebuilt when mutations_ has moved since it was made. The reference leads into the cache, so a
// caller that may create or destroy objects while iterating needs a copy, as EngineContextClearAll
// makes.
const std::vector<EngineObjectId>& EngineContext::IdsByClass(CK_CLASSID cid) {
    ClassCache& cache = byClass_[cid];
    if (cache.stamp != mutations_) {
        // From the class column: the objects themselves are not touched.
        cache.ids.clear();
        const size_t n = orderClasses.size();
        for (size_t i = 0; i < n; ++i)
            if (orderClasses[i] == cid && order[i]) cache.ids.push_back(order[i]);
        cache.stamp = mutations_;
    }
    return cache.ids;
}

// Same stamp scheme as IdsByClass, but with pointers. No null test is needed, since Unregister
// zeroes the class and the pointer of a slot together.
const std::vector<EngineBehavior*>& EngineContext::Behaviors() {
    if (behaviorsStamp_ != mutations_) {
        behaviors_.clear();
        const size_t n = orderClasses.size();
        for (size_t i = 0; i < n; ++i)
            if (orderClasses[i] == CKCID_BEHAVIOR) behaviors_.push_back(static_cast<EngineBehavior*>(orderObjects[i]));
        behaviorsStamp_ = mutations_;
    }
    return behaviors_;
}

// Lends the list out by moving it, so the caller can iterate without copying while the context
// changes. Setting the stamp to all ones marks it as lent, and a call to Behaviors in the meantime
// simply builds a new one.
std::vector<EngineBehavior*> EngineContext::TakeBehaviors() {
    Behaviors();
    behaviorsStamp_ = ~0ull;
    return std::move(behaviors_);
}

// Takes the lent list back if it still describes the table: nothing was added or removed since the
// given stamp, and no one has rebuilt the list. Otherwise the argument is dropped and the next
// Behaviors call rebuilds.
void EngineContext::ReturnBehaviors(std::vector<EngineBehavior*> list, uint64_t stamp) {
    if (stamp != mutations_ || behaviorsStamp_ != ~0ull) return;
    behaviors_ = std::move(list);
    behaviorsStamp_ = stamp;
}

// Takes the object out of the table without freeing it. An object no longer in the table is
// ignored, so a second call does no harm.
void EngineContext::Unregister(CKObject* object) {
    if (!objects_.erase(object->GetID())) return;
    Unindex(object);
    object->destroyed_ = true;
    const size_t slot = object->orderIndex_;
    // The slot is emptied and not erased, which keeps the orderIndex_ of the objects behind it
    // valid. FlushGraveyardNow closes the holes later.
    order[slot] = 0;
    orderObjects[slot] = nullptr;
    orderClasses[slot] = 0;
    // Ownership moves to the graveyard, so code that still holds the pointer can read the object
    // until the next flush.
    graveyard.push_back(std::move(owned_[slot]));
    ++orderHoles_;
    ++mutations_;
}

void EngineContext::FlushGraveyardNow() {
    // While a call that raised runDepth is in progress, its frames may still point at destroyed
    // objects, so their memory stays.
    if (runDepth > 0) return;
    graveyard.clear();
    // Compacts when there are more than 64 holes and they fill over half the slots. With 100
    // holes, 150 slots are compacted and 300 are not, so the cost of a pass is spread over many
    // deletions.
    if (orderHoles_ > 64 && orderHoles_ * 2 > order.size()) {
        std::vector<EngineObjectId> kept;
        std::vector<CKObject*> keptObjects;
        std::vector<CK_CLASSID> keptClasses;
        std::vector<std::unique_ptr<CKObject>> keptOwned;
        for (size_t i = 0; i < orderObjects.size(); ++i)
            if (CKObject* o = orderObjects[i]) {
                // Set before the push, so it is the object's new index. mutations_ can stay as it
                // is, because the caches hold ids and pointers, not slots, and the order doesn't
                // change.
                o->orderIndex_ = kept.size();
                kept.push_back(o->GetID());
                keptObjects.push_back(o);
                keptClasses.push_back(o->GetClassID());
                keptOwned.push_back(std::move(owned_[i]));
            }
        order.swap(kept);
        orderObjects.swap(keptObjects);
        orderClasses.swap(keptClasses);
        owned_.swap(keptOwned);
        // Reset with the swap, since the new columns contain no holes.
        orderHoles_ = 0;
    }
}

namespace {

// World pose of a 3D entity: its local pose composed with its parents'.
void WorldPose(const CK3dEntity* e, VxVector* pos, VxVector axes[3]) {
    *pos = e->position;
    for (int i = 0; i < 3; ++i) axes[i] = e->axes[i];
    int depth = 0;
    // Walks up at most 64 ancestors, so a parent chain that closes on itself can't hang the loop.
    for (const CK3dEntity* p = e->GetParent(); p && depth < 64; p = p->GetParent(), ++depth) {
        // Rotates a vector from the parent's frame outwards: each component scales one parent axis
        // and the three results are added.
        auto apply = [&](const VxVector& v) {
            return VxVector{v.x * p->axes[0].x + v.y * p->axes[1].x + v.z * p->axes[2].x,
                            v.x * p->axes[0].y + v.y * p->axes[1].y + v.z * p->axes[2].y,
                            v.x * p->axes[0].z + v.y * p->axes[1].z + v.z * p->axes[2].z};
        };
        // Positions are rotated and then shifted by the parent's position, axes are just rotated.
        // With unit axes and a parent at (10, 0, 0), a child at (1, 2, 3) ends at (11, 2, 3).
        VxVector np = apply(*pos);
        *pos = {np.x + p->position.x, np.y + p->position.y, np.z + p->position.z};
        for (int i = 0; i < 3; ++i) axes[i] = apply(axes[i]);
    }
}

// Removes the gone ids in one pass and keeps the order of the rest, which matters for member lists
// since they are saved in that order.
void EraseId(std::vector<EngineObjectId>& v, const EngineIdSet& gone) {
    v.erase(std::remove_if(v.begin(), v.end(), [&](EngineObjectId id) { return gone.count(id) != 0; }), v.end());
}

// The lists a scene, level, group or character keeps: the gone ones leave them.
void DropFromLists(CKObject* o, const EngineIdSet& gone) {
    if (auto* s = dynamic_cast<EngineScene*>(o)) {
        s->RemoveMembers(gone);
        EraseId(s->inactiveBehaviors, gone);
        s->initialStates.erase(std::remove_if(s->initialStates.begin(), s->initialStates.end(),
                                              [&](const EngineScene::InitialState& st) { return gone.count(st.object) != 0; }),
                               s->initialStates.end());
    } else if (auto* l = dynamic_cast<EngineLevel*>(o)) {
        EraseId(l->scenes, gone);
        // A level whose start scene is destroyed is left with 0 and not with an id that finds
        // nothing.
        if (gone.count(l->startScene)) l->startScene = 0;
    } else if (auto* g = dynamic_cast<EngineGroup*>(o)) {
        EraseId(g->Members(), gone);
    } else if (auto* ch = dynamic_cast<CKCharacter*>(o)) {
        EraseId(ch->BodyParts(), gone);
    }
}

void DropLinks(EngineBehavior* b, const EngineIdSet& gone) {
    for (auto& out : b->outputs)
        out.links.erase(std::remove_if(out.links.begin(), out.links.end(),
                                       [&](const EngineBehavior::Link& k) { return gone.count(k.behavior) != 0; }),
                        out.links.end());
}

}  // namespace

// One pass over the remaining objects: each drops what it holds of the gone ones. Membership
// lists are filtered once each, so taking many objects together costs no more than taking one.
void EngineContext::DetachReferences(const EngineIdSet& gone) {
    // This is the full scan, used when many objects go at once. It relies on Unregister having
    // emptied the slots of the destroyed objects.
    for (CKObject* o : orderObjects) {
        if (!o || gone.count(o->GetID())) continue;
        DropFromLists(o, gone);
        if (auto* e = dynamic_cast<CK3dEntity*>(o); e && gone.count(e->ParentId())) e->SetParent(nullptr);
        if (auto* e2 = dynamic_cast<CK2dEntity*>(o); e2 && gone.count(e2->ParentId())) e2->SetParent(nullptr);
        if (auto* b = dynamic_cast<EngineBehavior*>(o)) {
            DropLinks(b, gone);
        }
        EraseId(o->Behaviors(), gone);
    }
    if (gone.count(currentLevel)) currentLevel = 0;
    if (gone.count(currentScene)) currentScene = 0;
}

// Does the work of DetachReferences through the indexes. It must run after the doomed objects are
// unregistered, so that holders_ has just survivors and Find returns null for the gone ones. The
// doomed objects themselves are still readable because the graveyard hasn't been flushed.
void EngineContext::DetachFew(const EngineIdSet& gone, const std::vector<CKObject*>& doomed,
                              const std::vector<EngineObjectId>& orphans) {
    bool behaviorsGone = false;
    // Without a behaviour among the doomed, no link or behaviour list can name one of them, and
    // the passes over behaviours are skipped.
    for (const CKObject* o : doomed) behaviorsGone = behaviorsGone || o->GetClassID() == CKCID_BEHAVIOR;
    for (CKObject* o : holders_) {
        DropFromLists(o, gone);
        if (behaviorsGone) EraseId(o->Behaviors(), gone);
    }
    // 3D children were detached when their pose was taken; 2D ones are detached here.
    for (EngineObjectId k : orphans) {
        CKObject* o = Find(k);
        // A dynamic_cast of null yields null, so a child that Find no longer knows passes both
        // tests without being touched.
        if (auto* e2 = dynamic_cast<CK2dEntity*>(o); e2 && gone.count(e2->ParentId())) e2->SetParent(nullptr);
        if (auto* e = dynamic_cast<CK3dEntity*>(o); e && gone.count(e->ParentId())) e->SetParent(nullptr);
    }
    if (behaviorsGone) {
        // Links lead only to behaviours, and a behaviour is listed only by its owner.
        const size_t n = orderClasses.size();
        for (size_t i = 0; i < n; ++i) {
            if (orderClasses[i] != CKCID_BEHAVIOR) continue;
            auto* b = static_cast<EngineBehavior*>(orderObjects[i]);
            DropLinks(b, gone);
            EraseId(b->Behaviors(), gone);
        }
        // An owner destroyed in the same call isn't found and needs no update.
        for (const CKObject* o : doomed)
            if (o->GetClassID() == CKCID_BEHAVIOR)
                if (CKObject* owner = Find(static_cast<const EngineBehavior*>(o)->owner)) EraseId(owner->Behaviors(), gone);
    }
    if (gone.count(currentLevel)) currentLevel = 0;
    if (gone.count(currentScene)) currentScene = 0;
}

void EngineContext::Destroy(CKObject* object) {
    CKObject* roots[] = {object};
    DestroyMany(roots, 1);
}

// Destroys the roots and all that belongs to them as one batch: collect, send the messages, save
// the poses of surviving children, unregister, then clean up references. The order of these phases
// matters because each uses data that the next one takes away. During EngineContextClearAll it
// does nothing, since that call empties the table itself.
void EngineContext::DestroyMany(CKObject* const* roots, size_t count) {
    if (clearing) return;
    // Callbacks below may destroy objects too: their memory waits until this call is done.
    ++runDepth;
    // What goes with each object: its behaviours with their parameters, its attribute
    // parameters, a level's own scene. Each root is followed to its end before the next, so
    // the order (and the order of the messages below) is the one of destroying them one by one.
    std::vector<CKObject*> doomed;
    EngineIdSet gone;
    // The set decides whether an id is new, so an object reached by several paths, or passed twice
    // as a root, is listed and notified once. Null results of Find are ignored.
    auto add = [&](CKObject* o) {
        if (o && gone.insert(o->GetID()).second) doomed.push_back(o);
    };
    for (size_t r = 0; r < count; ++r) {
        CKObject* root = roots[r];
        // dooming_ holds the ids of destructions in progress. If a handler of the message below
        // destroys an object that an outer call already has on its list, the root is skipped and
        // isn't notified again.
        if (!root || dooming_.count(root->GetID()) || !Find(root->GetID())) continue;
        size_t i = doomed.size();
        add(root);
        // The list grows while it is walked, hence the index instead of an iterator. A root adds
        // its behaviour, and the behaviour's own turn then adds its parameters.
        for (; i < doomed.size(); ++i) {
            CKObject* o = doomed[i];
            for (EngineObjectId b : o->Behaviors()) add(Find(b));
            for (const auto& a : o->Attributes()) add(Find(a.parameter));
            if (auto* b = dynamic_cast<EngineBehavior*>(o)) {
                for (EngineObjectId p : b->inParameters) add(Find(p));
                for (EngineObjectId p : b->outParameters) add(Find(p));
                for (EngineObjectId p : b->locals) add(Find(p));
                add(Find(b->target));
            }
            if (auto* l = dynamic_cast<EngineLevel*>(o)) add(Find(l->levelScene));
        }
    }
    if (doomed.empty()) {
        --runDepth;
        return;
    }
    // Must happen before the callbacks, or a nested call would not know what is already being
    // destroyed.
    dooming_.insert(gone.begin(), gone.end());
    for (CKObject* o : doomed)
        if (auto* b = dynamic_cast<EngineBehavior*>(o)) SendCallback(b, ENGINE_MSG_DESTROYED);
    // A few objects among many: visit only what refers to them, through the indexes. Both
    // ways give the same result.
    const bool few = !engine_internal::hooks().destroyByScan.load(std::memory_order_relaxed) &&
                     gone.size() * 16 < objects_.size();
    // Children of a destroyed entity keep their world pose: taken while the parents exist.
    // A chain of destroyed parents composes to the same pose as taking them one at a time.
    auto rehome = [&](CKObject* o) {
        // Leaves alone whatever is not a 3D entity or is being destroyed itself. The line after it
        // also drops those whose parent survives.
        if (!o || !EngineIsKindOf(o, CKCID_3DENTITY) || gone.count(o->GetID())) return;
        auto* e = static_cast<CK3dEntity*>(o);
        if (!gone.count(e->ParentId())) return;
        VxVector pos, axes[3];
        // The pose has to be read before SetParent(nullptr), because WorldPose climbs through the
        // parent pointers. Afterwards the world pose is stored as the local one, which is the same
        // thing without a parent.
        WorldPose(e, &pos, axes);
        e->SetParent(nullptr);
        e->position = pos;
        for (int i = 0; i < 3; ++i) e->axes[i] = axes[i];
    };
    std::vector<EngineObjectId> orphans;
    // The index route is taken when the doomed make up less than a sixteenth of the table: 10 out
    // of 161 qualifies, 10 out of 160 doesn't. The destroyByScan hook forces the scan.
    if (few) {
        // The child lists must be read now, since Unregister erases the list of each destroyed
        // parent.
        for (CKObject* o : doomed)
            if (const std::vector<EngineObjectId>* kids = children_.find(o->GetID()))
                for (EngineObjectId k : *kids)
                    if (!gone.count(k)) orphans.push_back(k);
        // In creation order, as the walk over the table takes them.
        std::sort(orphans.begin(), orphans.end(), [&](EngineObjectId a, EngineObjectId b) {
            return Find(a)->orderIndex_ < Find(b)->orderIndex_;
        });
        for (EngineObjectId k : orphans) rehome(Find(k));
    } else {
        for (CKObject* o : orderObjects) rehome(o);
    }
    // From here on Find returns null for the doomed, although their memory is kept.
    for (CKObject* o : doomed) Unregister(o);
    if (few) DetachFew(gone, doomed, orphans);
    else DetachReferences(gone);
    // Activations waiting for a destroyed behaviour are dropped, so the queue doesn't hold ids
    // that lead nowhere.
    pendingActivations.erase(std::remove_if(pendingActivations.begin(), pendingActivations.end(),
                                            [&](const EngineBehavior::Link& k) { return gone.count(k.behavior) != 0; }),
                             pendingActivations.end());
    // Just this call's ids are taken out. Those of an outer destruction still in progress have to
    // remain.
    for (EngineObjectId id : gone) dooming_.erase(id);
    // Lowered before the flush, because FlushGraveyardNow frees nothing while the depth is above
    // zero. In a nested call the outer one still counts, and the memory waits for it.
    --runDepth;
    FlushGraveyard();
}

// Callable from any thread. Away from the owner thread the line is queued, and DrainQueues later
// calls Console again to record it, so the console vector itself needs no lock.
void EngineContext::Console(const std::string& line) {
    if (!OnOwnerThread()) {
        std::lock_guard<std::mutex> lock(queueMutex);
        // The line is captured by value because the caller's string may be gone when the queue is
        // drained.
        posted.push_back([this, line] { Console(line); });
        return;
    }
    console.push_back(line);
    // The stored line stays in code page 936. The conversion to UTF-8 is just for the copy on
    // stderr, and a line that can't be converted is replaced there by a notice.
    if (plat::GetSettingOr("VELMORA_ENGINE_CONSOLE", "") == "stderr") {
        std::u16string wide;
        std::string utf8;
        if (plat::Cp936ToUtf16(line, wide) && plat::Utf16ToUtf8(wide, utf8)) {
            std::fprintf(stderr, "%s\n", utf8.c_str());
        } else {
            std::fprintf(stderr, "(console line not in code page 936)\n");
        }
    }
}

// Publishes finished loads and then runs the posted calls. Calls are fetched after publishing, so
// one posted by a LOADED handler still runs in this round, while one posted by another call waits
// for the next.
void EngineContext::DrainQueues() {
    std::vector<EngineStagedLoad> loads;
    std::vector<std::function<void()>> calls;
    size_t ahead = 0;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        // The swap empties the shared queue under the lock, and the work is done after its
        // release. Handlers that post calls take the same mutex and would deadlock if it were
        // still held.
        loads.swap(staged);
        ahead = reserveAhead;
        reserveAhead = 0;
    }
    // Growing the table (rehashing what it holds) costs in the order of its size: done while
    // a load is still being built, it stays out of the frame that publishes the load.
    if (ahead && loads.empty()) Reserve(ahead);
    for (EngineStagedLoad& l : loads) {
        // With every mode 0 no object is replaced, renamed or reused.
        if (l.modes[0] || l.modes[1] || l.modes[2] || l.modes[3]) engine_internal::ResolveStagedDuplicates(this, l);
        Publish(l);
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        calls.swap(posted);
    }
    // Runs without the lock, on a local vector, so a call may post further calls without
    // disturbing this loop.
    for (auto& call : calls) call();
}

// Gathers in flat columns what Publish needs from each object. It touches the load and not the
// context, so it can run on the thread that built the load. Adding or removing objects afterwards
// makes the columns stale.
void EngineStagedLoad::Prepare() {
    Columns& k = columns;
    const size_t n = objects.size();
    // Starting from empty columns allows a second call, as Publish makes when the load has
    // changed, without doubling the entries.
    k = Columns();
    k.ids.reserve(n);
    k.classes.reserve(n);
    k.raw.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        CKObject* o = objects[i].get();
        const CK_CLASSID cid = o->GetClassID();
        k.ids.push_back(o->GetID());
        k.classes.push_back(cid);
        k.raw.push_back(o);
        if (EngineObjectId parent = ParentOf(o)) k.parents.emplace_back(o->GetID(), parent);
        // Holders and behaviours are noted by position in the load and not by pointer, which is
        // also how byHash refers to objects.
        if (KeepsLists(o)) k.holders.push_back(static_cast<uint32_t>(i));
        if (cid == CKCID_BEHAVIOR) k.behaviors.push_back(static_cast<uint32_t>(i));
    }
    // Sorted by the top 32 bits of each id's hash (the table's home bits), the position in the
    // low half of one key, so the sort moves plain integers instead of comparing through the ids.
    std::vector<uint64_t> keys(n);
    // A hash of 0xAABBCCDD11223344 at position 5 gives the key 0xAABBCCDD00000005. The position
    // needs to fit in 32 bits, so a load is limited to 2^32 objects.
    for (size_t i = 0; i < n; ++i) keys[i] = (EngineIdHash(k.ids[i]) & ~uint64_t{0xFFFFFFFF}) | i;
    std::sort(keys.begin(), keys.end());
    k.byHash.resize(n);
    // The cast cuts off the hash half and leaves the position.
    for (size_t i = 0; i < n; ++i) k.byHash[i] = static_cast<uint32_t>(keys[i]);
    prepared = true;
}

// Does for a whole load what Adopt does for one object, column by column. Messages come last, when
// the table, the columns and the indexes agree again.
void EngineContext::Publish(EngineStagedLoad& load) {
    // Columns made where the load was built; a load changed since (the duplicate pass dropped
    // objects) or never prepared is gone through here.
    if (!load.prepared || load.columns.raw.size() != load.objects.size()) load.Prepare();
    const EngineStagedLoad::Columns& k = load.columns;
    const size_t n = k.raw.size();
    Reserve(n);
    // First free slot, taken before the columns grow. With 100 slots in use, the third object of
    // the load gets slot 102.
    const size_t base = order.size();
    // Ids are never reused, so every insert succeeds; the objects are written once each (their
    // place and the in-table mark), nothing else of them is read. They were last written by the
    // loading thread: asking for them a few objects ahead lets the fetches overlap.
    for (uint32_t i : k.byHash) objects_.insert(k.ids[i], k.raw[i]);
    constexpr size_t kAhead = 16;
    for (size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) __builtin_prefetch(&k.raw[i + kAhead]->orderIndex_, 1);
        CKObject* o = k.raw[i];
        o->orderIndex_ = base + i;
        o->inTable_ = true;
    }
    order.insert(order.end(), k.ids.begin(), k.ids.end());
    orderObjects.insert(orderObjects.end(), k.raw.begin(), k.raw.end());
    orderClasses.insert(orderClasses.end(), k.classes.begin(), k.classes.end());
    // Moves ownership out of the load, leaving null pointers behind that are cleared below. The
    // raw pointers in the columns stay valid, since the objects themselves don't move.
    owned_.insert(owned_.end(), std::make_move_iterator(load.objects.begin()), std::make_move_iterator(load.objects.end()));
    for (const auto& [child, parent] : k.parents) ParentChanged(child, 0, parent);
    for (uint32_t i : k.holders) {
        CKObject* o = k.raw[i];
        if (holderSlots_.insert(o->GetID(), holders_.size())) holders_.push_back(o);
    }
    // One step per object, as if each had been adopted singly. An empty load leaves the caches
    // valid.
    mutations_ += n;
    load.objects.clear();
    // The LOADED messages wait until the whole load is in the table, so a handler can look up
    // objects that come later in the same load.
    for (uint32_t i : k.behaviors) {
        auto* b = static_cast<EngineBehavior*>(k.raw[i]);
        if (Find(b->GetID())) SendCallback(b, ENGINE_MSG_LOADED);
    }
    load.columns = EngineStagedLoad::Columns();
    load.prepared = false;
}

// ---- engine.h: context calls --------------------------------------------------------------------

CKERROR EngineContextPlay(EngineContext* c) {
    if (!c) return ENGINE_ERR_INVALID_ARGUMENT;
    if (c->playing) return ENGINE_OK;
    const bool first = c->playAfterReset;
    c->playAfterReset = false;
    c->playing = true;
    c->Broadcast(first ? ENGINE_MSG_PLAY : ENGINE_MSG_RESUME);
    return ENGINE_OK;
}

// Pausing a context that isn't playing succeeds without a message. playAfterReset is left alone,
// so the next play counts as a resume.
CKERROR EngineContextPause(EngineContext* c) {
    if (!c) return ENGINE_ERR_INVALID_ARGUMENT;
    if (!c->playing) return ENGINE_OK;
    c->playing = false;
    c->Broadcast(ENGINE_MSG_PAUSE);
    return ENGINE_OK;
}

// Brings the current scene back to its starting state. The order counts: handlers hear RESET
// first, then the initial states are restored, old activations are wiped and the start ones
// applied, and RESET_DONE goes out on the finished state. Afterwards the context is stopped.
CKERROR EngineContextReset(EngineContext* c, int) {
    if (!c) return ENGINE_ERR_INVALID_ARGUMENT;
    c->Broadcast(ENGINE_MSG_RESET);
    if (EngineScene* s = c->CurrentScene()) {
        // Works on a copy of the list, so the loop doesn't depend on the scene's own vector
        // staying unchanged while states are restored.
        for (const auto& st : std::vector<EngineScene::InitialState>(s->initialStates))
            if (CKObject* o = c->Find(st.object)) SceneRestoreInitialState(s, o);
    }
    for (EngineObjectId id : c->IdsByClass(CKCID_BEHAVIOR)) {
        auto* b = static_cast<EngineBehavior*>(c->Find(id));
        for (auto& in : b->inputs) in.active = false;
        for (auto& out : b->outputs) out.fired = false;
        b->runAgain = false;
    }
    // Has to come before ApplyStartActivations, or activations queued for the fresh start would be
    // wiped as well.
    c->pendingActivations.clear();
    if (EngineScene* s = c->CurrentScene()) c->ApplyStartActivations(s);
    c->Broadcast(ENGINE_MSG_RESET_DONE);
    c->playing = false;
    // Makes the next EngineContextPlay send PLAY and not RESUME.
    c->playAfterReset = true;
    c->FlushGraveyard();
    return ENGINE_OK;
}

// Empties the context of objects, timeline and needs. Variables, attribute types and the playing
// flag are not touched here. Each behaviour hears DEACTIVATED before the first one hears
// DESTROYED.
CKERROR EngineContextClearAll(EngineContext* c) {
    if (!c) return ENGINE_ERR_INVALID_ARGUMENT;
    // exchange clears the hook as it reads it, so it fires once. It comes before any change, which
    // leaves the context intact after the throw.
    if (engine_internal::hooks().throwOnClear.exchange(false))
        throw std::runtime_error("engine test hook: EngineContextClearAll throws");
    // A handler that calls this again during the clearing gets OK and the outer call carries on.
    if (c->clearing) return ENGINE_OK;
    c->clearing = true;
    // A copy, because handlers may create objects and so cause the cached list to be rebuilt. Each
    // id is looked up again before its message.
    const std::vector<EngineObjectId> behaviors = c->IdsByClass(CKCID_BEHAVIOR);
    for (EngineObjectId id : behaviors)
        if (auto* b = static_cast<EngineBehavior*>(c->Find(id))) c->SendCallback(b, ENGINE_MSG_DEACTIVATED);
    for (EngineObjectId id : behaviors)
        if (auto* b = static_cast<EngineBehavior*>(c->Find(id))) c->SendCallback(b, ENGINE_MSG_DESTROYED);
    // Goes over a copy of the ids, including objects that the handlers have just created.
    // Unregister moves each one to the graveyard, so pointers held further up the call stack stay
    // readable until the flush.
    for (EngineObjectId id : std::vector<EngineObjectId>(c->order))
        if (CKObject* o = c->Find(id)) c->Unregister(o);
    // The slots are all holes by now, and the columns, table and indexes are emptied together to
    // keep them in step.
    c->order.clear();
    c->orderObjects.clear();
    c->orderClasses.clear();
    c->owned_.clear();
    c->objects_.clear();
    c->children_.clear();
    c->holders_.clear();
    c->holderSlots_.clear();
    c->orderHoles_ = 0;
    c->currentLevel = c->currentScene = 0;
    c->pendingActivations.clear();
    c->timeline.clear();
    c->needs.clear();
    // A depth above zero means this was called from inside running work. The flag tells that work
    // not to go on with objects that have left the table.
    if (c->runDepth > 0) c->skipRestOfProcess = true;
    c->clearing = false;
    c->FlushGraveyard();
    return ENGINE_OK;
}

bool EngineContextIsPlaying(EngineContext* c) { return c && c->playing; }
bool EngineContextIsClearing(EngineContext* c) { return c && c->clearing; }

// Gives 0 when there is no context or no variable manager.
int32_t EngineContextGetFocusLostBehavior(EngineContext* c) {
    int32_t v = 0;
    if (c && c->variables) VariableManagerGetValue(c->variables.get(), "Player/Focus Lost Behavior", &v);
    return v;
}

// The text is copied, so the caller's buffer needn't live on. Null is stored as an empty string.
void EngineContextSetLastCmoLoaded(EngineContext* c, const char* text) {
    if (c) c->lastCmoLoaded = text ? text : "";
}

// The pointer leads into the context's own string: it holds until the next
// EngineContextSetLastCmoLoaded or the end of the context. The result is an empty string, not
// null, when there is no context.
const char* EngineContextGetLastCmoLoaded(EngineContext* c) { return c ? c->lastCmoLoaded.c_str() : ""; }

void EngineContextOutputToConsole(EngineContext* c, const char* text) {
    if (c) c->Console(text ? text : "");
}

// Can be called from any thread. The call runs in a later DrainQueues, and an empty function is
// refused here because invoking one there would throw.
void EngineContextPostCall(EngineContext* c, std::function<void()> call) {
    if (!c || !call) return;
    std::lock_guard<std::mutex> lock(c->queueMutex);
    c->posted.push_back(std::move(call));
}

// Managers that the context doesn't have are null and skipped. An unknown guid gives null.
EngineManager* EngineContextGetManagerByGuid(EngineContext* c, EngineGuid g) {
    if (!c) return nullptr;
    EngineManager* all[] = {c->input.get(), c->sound.get(), c->attributes.get(), c->messages.get(),
                            c->render.get(), c->time.get(), c->paths.get(), c->variables.get()};
    for (EngineManager* m : all)
        if (m && m->GetGuid() == g) return m;
    return nullptr;
}

EngineAttributeManager* EngineContextGetAttributeManager(EngineContext* c) { return c ? c->attributes.get() : nullptr; }
EngineMessageManager* EngineContextGetMessageManager(EngineContext* c) { return c ? c->messages.get() : nullptr; }
EngineRenderManager* EngineContextGetRenderManager(EngineContext* c) { return c ? c->render.get() : nullptr; }
EngineTimeManager* EngineContextGetTimeManager(EngineContext* c) { return c ? c->time.get() : nullptr; }
EnginePathManager* EngineContextGetPathManager(EngineContext* c) { return c ? c->paths.get() : nullptr; }
EngineVariableManager* EngineContextGetVariableManager(EngineContext* c) { return c ? c->variables.get() : nullptr; }

EngineLevel* EngineContextGetCurrentLevel(EngineContext* c) { return c ? c->CurrentLevel() : nullptr; }
EngineScene* EngineContextGetCurrentScene(EngineContext* c) { return c ? c->CurrentScene() : nullptr; }

CKObject* EngineContextGetObject(EngineContext* c, EngineObjectId id) { return c ? c->Find(id) : nullptr; }

// out needs room for count entries. Entry i belongs to ids[i], with null for an id that isn't
// found, and all entries are null when the context is.
void EngineContextGetObjects(EngineContext* c, const EngineObjectId* ids, int count, CKObject** out) {
    if (!ids || !out) return;
    for (int i = 0; i < count; ++i) out[i] = c ? c->Find(ids[i]) : nullptr;
}

int EngineContextGetObjectCountByClass(EngineContext* c, CK_CLASSID cid) {
    return c ? static_cast<int>(c->IdsByClass(cid).size()) : 0;
}

// Points into the cache of IdsByClass, so it is good until that list is next rebuilt, which the
// creation or destruction of any object can bring about. An empty list gives null.
const EngineObjectId* EngineContextGetObjectIdsByClass(EngineContext* c, CK_CLASSID cid) {
    if (!c) return nullptr;
    const auto& ids = c->IdsByClass(cid);
    return ids.empty() ? nullptr : ids.data();
}

// The caller owns the returned array. It is allocated even for a null context, so the result isn't
// null.
EngineObjectArray* EngineContextGetObjectListByClass(EngineContext* c, CK_CLASSID cid, int derived) {
    auto* a = new EngineObjectArray;
    if (!c) return a;
    if (!derived) {
        a->ids = c->IdsByClass(cid);
        return a;
    }
    // One bit per class, so a single test per slot replaces a walk up the class hierarchy. Going
    // through the slots in turn gives the ids in creation order.
    const uint64_t wanted = EngineClassDescendants(cid);
    const size_t n = c->order.size();
    const CK_CLASSID* classes = c->orderClasses.data();
    for (size_t i = 0; i < n; ++i)
        if ((wanted >> classes[i]) & 1u) a->ids.push_back(c->order[i]);
    return a;
}

// Behaviours and parameters are refused here. Such objects need an owner or a type that this call
// has no way to take.
CKObject* EngineContextCreateObject(EngineContext* c, CK_CLASSID cid, const char* name, int options) {
    if (!c || cid == CKCID_BEHAVIOR || cid == CKCID_PARAMETER) return nullptr;
    CKObject* o = c->Create(cid, name ? name : "");
    if (o && (options & ENGINE_CREATE_DYNAMIC)) o->ModifyObjectFlags(ENGINE_CREATE_DYNAMIC, 0);
    if (auto* l = dynamic_cast<EngineLevel*>(o)) {
        // Each level made here gets a scene of its own, so "Main" comes with "Main Level Scene".
        // DestroyMany takes that scene along with its level.
        CKObject* s = c->Create(CKCID_SCENE, std::string(o->Name()) + " Level Scene");
        l->levelScene = s->GetID();
    }
    return o;
}

CKERROR EngineContextDestroyObject(EngineContext* c, CKObject* object, int, void*) {
    if (!c || !object) return ENGINE_ERR_INVALID_ARGUMENT;
    // The table has no lock of its own, so destruction is limited to the owner thread.
    if (!c->OnOwnerThread()) return ENGINE_ERR_WRONG_THREAD;
    c->Destroy(object);
    return ENGINE_OK;
}

CKERROR EngineContextDestroyObjects(EngineContext* c, const EngineObjectId* ids, int count, int, void*) {
    // A null ids is accepted together with a count of 0, which then destroys nothing and returns
    // OK.
    if (!c || (count > 0 && !ids) || count < 0) return ENGINE_ERR_INVALID_ARGUMENT;
    if (!c->OnOwnerThread()) return ENGINE_ERR_WRONG_THREAD;
    // Taken together: one pass over the table however many there are.
    std::vector<CKObject*> objects;
    objects.reserve(static_cast<size_t>(count));
    // Ids that find no object are skipped without an error, and a repeated id is harmless because
    // DestroyMany lists each object once.
    for (int i = 0; i < count; ++i)
        if (CKObject* o = c->Find(ids[i])) objects.push_back(o);
    c->DestroyMany(objects.data(), objects.size());
    return ENGINE_OK;
}

void EngineContextSetAutomaticLoadMode(EngineContext* c, int objects, int behaviors, int meshes, int textures) {
    if (!c) return;
    // The four modes are set under one lock, so a reader holding the same mutex doesn't see a
    // mixture of old and new ones.
    std::lock_guard<std::mutex> lock(c->queueMutex);
    c->loadModes[0] = objects;
    c->loadModes[1] = behaviors;
    c->loadModes[2] = meshes;
    c->loadModes[3] = textures;
}

// ---- control ------------------------------------------------------------------------------------

const std::vector<std::string>& EngineControlConsole(EngineContext* c) { return c->console; }
// This and the neighbouring log getters need a valid context, and the references they return lead
// to the context's own logs, which keep growing.
const std::vector<EngineSoundLogEntry>& EngineControlSoundLog(EngineContext* c) { return c->soundLog; }
const std::vector<EngineErrorLogEntry>& EngineControlErrorLog(EngineContext* c) { return c->errorLog; }
const std::vector<std::string>& EngineControlTimelineLog(EngineContext* c) { return c->timelineLog; }
int64_t EngineControlFrame(EngineContext* c) { return c ? c->frame : 0; }

std::vector<EngineSentMessage> EngineControlMessagesTo(EngineContext* c, EngineObjectId recipient) {
    std::vector<EngineSentMessage> out;
    if (!c || !c->messages) return out;
    // find is used instead of operator[] so that asking about an unknown recipient adds no entry
    // to the map.
    auto it = c->messages->sent.find(recipient);
    if (it == c->messages->sent.end()) return out;
    for (const auto& s : it->second) out.push_back({s.type, s.recipient, s.frame});
    return out;
}

// Returns the hooks to their resting values, with -1 for the two counters since 0 could be a real
// count. Held loads are released last, through the call that also wakes the waiting threads.
void EngineControlResetHooks() {
    auto& h = engine_internal::hooks();
    h.prototypeNull = false;
    h.failLoadAfterObjects = -1;
    h.failLevelAddAfter = -1;
    h.failCreateContext = false;
    h.absentManagerSet = false;
    h.throwOnClear = false;
    h.throwOnClose = false;
    h.failNextCopy = false;
    h.destroyByScan = false;
    EngineControlHoldLoads(false);
}

void EngineControlSetPrototypeNull(bool on) { engine_internal::hooks().prototypeNull = on; }
void EngineControlFailLoadAfter(int n) { engine_internal::hooks().failLoadAfterObjects = n; }
void EngineControlFailLevelAddAfter(int n) { engine_internal::hooks().failLevelAddAfter = n; }
void EngineControlFailCreateContext(bool on) { engine_internal::hooks().failCreateContext = on; }
// Stays armed until EngineContextClearAll consumes it, so exactly one clear throws.
void EngineControlThrowOnNextClearAll() { engine_internal::hooks().throwOnClear = true; }
void EngineControlThrowOnNextClose() { engine_internal::hooks().throwOnClose = true; }
void EngineControlFailNextCopy() { engine_internal::hooks().failNextCopy = true; }

// Null switches the hook off and leaves the stored guid. When switching on, the guid is written
// before the flag, so the flag isn't up with an old guid behind it.
void EngineControlSetAbsentManager(const EngineGuid* guid) {
    auto& h = engine_internal::hooks();
    if (guid) h.absentManager = *guid;
    h.absentManagerSet = guid != nullptr;
}

// The flag changes under the mutex, so a thread that checks it before waiting can't miss the
// change. Notifying after the release spares the woken threads from running straight into a held
// lock.
void EngineControlHoldLoads(bool hold) {
    auto& h = engine_internal::hooks();
    {
        std::lock_guard<std::mutex> lock(h.holdMutex);
        h.holdLoads = hold;
    }
    h.holdCv.notify_all();
}

int EngineControlHeldLoads() {
    auto& h = engine_internal::hooks();
    std::lock_guard<std::mutex> lock(h.holdMutex);
    return h.heldLoads;
}
