// The context's inside: the object table, the current level and scene, the runtime's state,
// the logs, the deferred-call queue and the staging area of loads made on other threads. Used
// by the engine's own files and by its tests; the player reaches it only through engine.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/engine/engine.h"
#include "platform/engine/engine_control.h"
#include "platform/engine/id_table.h"

// A timeline directive of a composition: runs once per launch at a frame or a time after it.
struct EngineTimelineDirective {
    enum Kind { SetAttribute, RemoveAttribute, Activate, SendMessage, SetVariable, Console };
    Kind kind = Console;
    bool atFrame = false;
    int64_t frame = 0;
    double ms = 0;
    bool once = false;
    EngineObjectId target = 0;
    std::string name;    // attribute, message type, variable or input name; console text
    std::string value;   // attribute value text (empty: default) or variable value
    bool hasValue = false;
    bool done = false;
};

// Objects built by a load, not yet in the table.
struct EngineStagedLoad {
    std::vector<std::unique_ptr<CKObject>> objects;
    EngineObjectId level = 0;
    std::vector<EngineTimelineDirective> timeline;
    // Duplicate modes snapshotted when the load started (loads made on other threads).
    int modes[4] = {0, 0, 0, 0};
    // What adoption needs of each object, read from the objects by the thread that made them
    // (see Prepare), so that publishing on the owning thread appends whole columns and reads
    // the objects no more. Valid while `prepared` is set and `objects` is unchanged.
    struct Columns {
        std::vector<EngineObjectId> ids;
        std::vector<CK_CLASSID> classes;
        std::vector<CKObject*> raw;
        std::vector<std::pair<EngineObjectId, EngineObjectId>> parents;  // child, parent
        std::vector<uint32_t> holders;    // indexes of scenes, levels, groups, characters
        std::vector<uint32_t> behaviors;  // indexes of behaviours (sent 11 once published)
        // Indexes in the order of the ids' hashes: inserted so, the ids fill the object table's
        // places in increasing order, one pass over its memory instead of a jump per object.
        std::vector<uint32_t> byHash;
    } columns;
    bool prepared = false;
    // Fills `columns` from `objects` (the thread that owns the objects).
    void Prepare();
};

class EngineContext {
public:
    EngineContext();
    ~EngineContext();

    // ---- identity and managers
    std::thread::id ownerThread;
    void* window = nullptr;
    std::unique_ptr<DX5InputManager> input;
    std::unique_ptr<EngineSoundManager> sound;
    std::unique_ptr<EngineAttributeManager> attributes;
    std::unique_ptr<EngineMessageManager> messages;
    std::unique_ptr<EngineRenderManager> render;
    std::unique_ptr<EngineTimeManager> time;
    std::unique_ptr<EnginePathManager> paths;
    std::unique_ptr<EngineVariableManager> variables;
    // Block registry by GUID, filled at creation.
    std::map<EngineGuid, EngineDeclaration*> blocks;
    std::vector<EngineDeclaration*> blockOrder;
    std::vector<EnginePluginCallback> exitCallbacks;
    bool exited = false;

    bool OnOwnerThread() const { return std::this_thread::get_id() == ownerThread; }

    // ---- objects
    // A new object of `cid` with a fresh id, not yet in the table. Null for an unknown class.
    static std::unique_ptr<CKObject> NewObject(EngineContext* context, CK_CLASSID cid);
    // Puts a made object into the table (creation order).
    CKObject* Adopt(std::unique_ptr<CKObject> object);
    // Makes room for `more` objects, so a large load does not rehash the table as it goes.
    void Reserve(size_t more);
    CKObject* Find(EngineObjectId id) const;
    template <class T>
    T* FindAs(EngineObjectId id, CK_CLASSID cid) const {
        CKObject* o = Find(id);
        return o && EngineIsKindOf(o, cid) ? static_cast<T*>(o) : nullptr;
    }
    // Makes and adopts an object at run time.
    CKObject* Create(CK_CLASSID cid, const std::string& name);
    // Destroys `object` and what it owns (see EngineContextDestroyObject).
    void Destroy(CKObject* object);
    // Destroys `count` objects together: the same result as destroying them one by one in
    // that order, in one pass over the table. Every behaviour taken gets message 2 before any
    // object leaves the table.
    void DestroyMany(CKObject* const* roots, size_t count);
    // Ids in creation order (entries of destroyed objects are 0), and the objects themselves
    // (null for destroyed ones).
    std::vector<EngineObjectId> order;
    std::vector<CKObject*> orderObjects;
    std::vector<CK_CLASSID> orderClasses;  // 0 for destroyed ones; scanned without touching objects
    const std::vector<EngineObjectId>& IdsByClass(CK_CLASSID cid);
    // Frees the memory of destroyed objects unless a behaviour is running. Holes in the order
    // lists are made only by destructions, which fill the graveyard, so an empty one leaves
    // nothing to do.
    void FlushGraveyard() {
        if (!graveyard.empty()) FlushGraveyardNow();
    }

    // ---- behaviours
    // A behaviour of `declaration` on `owner`: makes the prototype on first use. Null with the
    // creation result in *result when the block cannot be made. Not adopted; parameters are
    // appended to `made` after the behaviour.
    EngineBehavior* MakeBehavior(EngineDeclaration* declaration, EngineObjectId owner,
                                 std::vector<std::unique_ptr<CKObject>>& made, CKERROR* result);
    // Sends callback message `message` to `behavior` when its mask selects it.
    void SendCallback(EngineBehavior* behavior, int32_t message, void* argument = nullptr);
    // Sends it to every behaviour in creation order.
    void Broadcast(int32_t message);
    // The context a behaviour runs or is called with: the current level, scene and the level's
    // render context, as kept by Currents below.
    EngineBehaviorContext BehaviorContextFor(EngineBehavior* behavior) const;
    bool BehaviorInScene(const EngineBehavior* b, const EngineScene* scene) const;
    bool BehaviorActiveInScene(const EngineBehavior* b, const EngineScene* scene) const;
    // Runs one behaviour now under the scheduling rule; returns its result. `base` (optional)
    // is the behaviour context of the current Process with level and scene filled.
    int RunBehavior(EngineBehavior* b, const EngineBehaviorContext* base = nullptr);
    // The behaviours in creation order (valid until the next object is created or destroyed).
    const std::vector<EngineBehavior*>& Behaviors();
    // The same list handed over for one pass of Process without a copy: the cache stays empty
    // and stale until ReturnBehaviors, which keeps the list again when no object was created or
    // destroyed in between and nobody rebuilt the cache meanwhile.
    std::vector<EngineBehavior*> TakeBehaviors();
    void ReturnBehaviors(std::vector<EngineBehavior*> list, uint64_t stamp);
    // Counts every creation and destruction in the table; an unchanged count means no object
    // was destroyed in between.
    uint64_t Mutations() const { return mutations_; }
    const uint64_t* MutationsAt() const { return &mutations_; }
    // Keeps the children index when an entity in the table changes parent (SetParent).
    void ParentChanged(EngineObjectId child, EngineObjectId was, EngineObjectId now);
    // The entities in the table whose parent is `parent`, in creation order.
    std::vector<CKObject*> ChildrenInOrder(EngineObjectId parent) const;

    // ---- levels and scenes
    EngineObjectId currentLevel = 0;
    EngineObjectId currentScene = 0;
    EngineLevel* CurrentLevel() const { return FindAs<EngineLevel>(currentLevel, CKCID_LEVEL); }
    EngineScene* CurrentScene() const { return FindAs<EngineScene>(currentScene, CKCID_SCENE); }
    // Counts every change of which render context a level has (one attached to a level, one
    // destroyed), so what was looked up through those links can be kept while it is unchanged.
    uint64_t renderLinks = 0;
    // The current level, scene and the level's render context as last looked up, with what
    // they were looked up from: the table's stamp (no object made or destroyed since, so the
    // pointers are live), the two ids and the render links. Looked up again when any of those
    // differs: a destruction, a ClearAll, a level or scene change, a render context attached or
    // destroyed.
    struct Currents {
        uint64_t stamp = ~0ull;
        uint64_t renderLinks = 0;
        EngineObjectId level = 0, scene = 0;
        EngineLevel* levelObject = nullptr;
        EngineScene* sceneObject = nullptr;
        CKRenderContext* renderContext = nullptr;
    };
    const Currents& CurrentObjects() const {
        if (currents_.stamp != mutations_ || currents_.level != currentLevel || currents_.scene != currentScene ||
            currents_.renderLinks != renderLinks)
            LookUpCurrents();
        return currents_;
    }
    void CaptureInitialState(EngineScene* scene, CKObject* object);
    void ApplyStartActivations(EngineScene* scene);
    // Makes a level's objects current after a load: timeline, play state.
    void MakeLevelCurrent(EngineLevel* level);

    // ---- run state
    bool playing = false;
    bool playAfterReset = true;  // the next Play sends 3, else 6
    bool clearing = false;
    int runDepth = 0;
    bool skipRestOfProcess = false;
    int64_t frame = 0;
    std::vector<EngineBehavior::Link> pendingActivations;
    std::vector<std::unique_ptr<CKObject>> graveyard;
    std::string lastCmoLoaded;
    int loadModes[4] = {0, 0, 0, 0};
    // Plug-ins the loaded compositions declared they need (written back by the writer).
    std::vector<std::pair<int32_t, EngineGuid>> needs;

    // ---- timeline
    std::vector<EngineTimelineDirective> timeline;
    double launchMs = 0;
    int64_t launchFrame = 0;
    void RunTimeline();

    // ---- logs (control API)
    std::vector<std::string> console;
    std::vector<EngineSoundLogEntry> soundLog;
    std::vector<EngineErrorLogEntry> errorLog;
    std::vector<std::string> timelineLog;  // "frame N: what ran"
    // Appends a console line; from another thread the line is queued for the owning thread.
    void Console(const std::string& line);

    // ---- deferred calls and staging (any thread)
    std::mutex queueMutex;
    std::vector<std::function<void()>> posted;
    std::vector<EngineStagedLoad> staged;
    std::condition_variable loadsDone;
    int loadsRunning = 0;
    // Objects that loads on other threads are building (about: their records), so the table
    // can grow for them in a frame before the one that publishes them.
    size_t reserveAhead = 0;
    // Publishes staged loads and runs posted calls (owning thread, start of Process).
    void DrainQueues();
    // Adopts `load`'s objects in order and sends 11 to its behaviours: the same table as
    // adopting them one by one.
    void Publish(EngineStagedLoad& load);

private:
    // The table: id -> object, and the objects themselves in creation order beside
    // orderObjects (null for destroyed ones).
    EngineIdMap<CKObject*> objects_;
    std::vector<std::unique_ptr<CKObject>> owned_;
    size_t orderHoles_ = 0;
    uint64_t mutations_ = 0;
    mutable Currents currents_;
    void LookUpCurrents() const;
    void FlushGraveyardNow();
    struct ClassCache {
        uint64_t stamp = ~0ull;
        std::vector<EngineObjectId> ids;
    };
    std::map<CK_CLASSID, ClassCache> byClass_;
    uint64_t behaviorsStamp_ = ~0ull;
    std::vector<EngineBehavior*> behaviors_;
    void Unregister(CKObject* object);
    // Objects a Destroy in progress is taking; a callback destroying one of them does nothing.
    EngineIdSet dooming_;
    void DetachReferences(const EngineIdSet& gone);
    // What lets a destruction of a few objects visit only what refers to them: the children of
    // each entity (3D and 2D, objects in the table), and the objects that keep lists of others
    // (scenes, levels, groups, characters) with their place in that list.
    EngineIdMap<std::vector<EngineObjectId>> children_;
    std::vector<CKObject*> holders_;
    EngineIdMap<size_t> holderSlots_;
    void Index(CKObject* object);
    void Unindex(CKObject* object);
    // DetachReferences for a few objects: the holders, the entities whose parent is gone
    // (`orphans`, listed before the objects left the table) and, when behaviours are among
    // them, every behaviour and the owners of those gone.
    void DetachFew(const EngineIdSet& gone, const std::vector<CKObject*>& doomed,
                   const std::vector<EngineObjectId>& orphans);
    friend CKERROR EngineContextClearAll(EngineContext* context);
};

// Bit c is set for every class c derived from `base` (itself included).
uint64_t EngineClassDescendants(CK_CLASSID base);

// Milliseconds of the process clock.
double EngineNowMs();

// Internal state shared by the engine's files.
namespace engine_internal {
// The hooks of engine_control.h.
struct Hooks {
    std::atomic<bool> prototypeNull{false};
    std::atomic<int> failLoadAfterObjects{-1};
    std::atomic<int> failLevelAddAfter{-1};
    std::atomic<bool> failCreateContext{false};
    EngineGuid absentManager{0, 0};
    std::atomic<bool> absentManagerSet{false};
    std::atomic<bool> throwOnClear{false};
    std::atomic<bool> throwOnClose{false};
    std::atomic<bool> failNextCopy{false};
    // Destructions always walk the whole table (to compare with the indexed way).
    std::atomic<bool> destroyByScan{false};
    std::mutex holdMutex;
    std::condition_variable holdCv;
    bool holdLoads = false;
    int heldLoads = 0;
};
Hooks& hooks();
// Next object id (never 0, never reused).
EngineObjectId NextId();
// Block by GUID in the context's registry, or null.
EngineDeclaration* FindBlock(EngineContext* context, const EngineGuid& guid);
// Creates the parameters of a behaviour from a prototype pin list.
EngineParameter* MakeParameter(EngineContext* context, const EngineParameterType* type,
                               const std::string& name, EngineParameterRole role,
                               EngineObjectId behavior, std::vector<std::unique_ptr<CKObject>>& made);
// Plug-in manager entries with their declaration functions and init callbacks, in order.
struct EntryView {
    EnginePluginInfo info;
    EngineDeclarationFunction declarations;
};
std::vector<EntryView> RegisteredEntries();
// True when some registered entry has `guid` in plug-in category `type`.
bool HasPlugin(int32_t type, const EngineGuid& guid);
// The rasterizer list of the plug-in manager, in order (empty before EngineStartUp).
std::vector<EngineRasterizerInitFunction> RegisteredRasterizers();
// Applies the duplicate modes of a load made on another thread (owning thread, publication).
void ResolveStagedDuplicates(EngineContext* context, EngineStagedLoad& load);
// Registers a context with the engine so EngineShutdown can close it.
void TrackContext(EngineContext* context, bool open);
}  // namespace engine_internal
