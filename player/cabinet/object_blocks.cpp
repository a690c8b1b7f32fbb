// "UserBB Object Loader", "UserBB Object Copy" and "UserBB UnLoad All Objects".
//
// One request slot per block for the whole process. A slot holds ids, never pointers: ids are
// not reused within a run, so an owner, level or scene that went away (ClearAll, a reload)
// simply no longer resolves. The pool thread of a load only calls EngineContextLoadFile, which
// builds the objects in the engine's staging area; the completion it posts runs at the start of
// the next Process on the engine thread and does the rest. The outputs of a request are fired in
// the owner's own run, so the engine passes them along its links like any other output.
#include "player/cabinet/object_blocks.h"

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/work_item.h"
#include "player/app/cp936_texts.h"
#include "player/app/debug_trace.h"
#include "player/cabinet/object_blocks_internal.h"

using namespace object_blocks;

namespace {

// Outputs of "UserBB Object Loader".
enum : int { kOutLoaded = 0, kOutLoading = 1, kOutUnloaded = 2, kOutFailed = 3 };
// Pins of "UserBB Object Copy".
enum : int {
    kCopyIn = 0,
    kCopyOutCopied = 0,
    kCopyOutCopying = 1,
    kCopyOutFailed = 2,
    kCopyParamDependencies = 0,
    kCopySettingDynamic = 0,
    kCopySettingAwake = 1,
};

enum class Outcome { kNone, kDone, kFailed };

// ---- the loader's slot ----------------------------------------------------------------------

// The slots are read by the owner's behaviour at every frame while a request is in flight.
// Each has cache lines of its own (a pair of lines, which the processor may fetch together),
// so that no variable a pool thread writes while it loads shares a line with them: the loading
// thread takes a fresh object id per object it makes, and an id counter placed beside the slot
// went back and forth between the two cores for every object.
constexpr size_t kSlotAlignment = 128;

struct alignas(kSlotAlignment) LoaderSlot {
    EngineContext* context = nullptr;  // compared, never followed: the context of the last run
    EngineObjectId owner = 0;
    EngineObjectId level = 0;
    std::atomic<bool> busy{false};
    // The outcome of the finished request, fired by the owner's next run.
    Outcome outcome = Outcome::kNone;
    // Process-wide values of the last request.
    int32_t dynamic = 1;
    CK_CLASSID filterClass = CKCID_3DOBJECT;
    int32_t addToScene = 1;
};

LoaderSlot& Loader() {
    static LoaderSlot slot;
    return slot;
}

// One queued load: what the pool thread needs, and what the completion needs back.
struct LoadJob {
    EngineContext* context = nullptr;
    EngineObjectId owner = 0;
    EngineObjectId level = 0;
    std::string file;      // the game's text, for the traces
    std::string resolved;  // the checked host path
    std::string refusal;   // why the path was refused (empty: allowed)
    std::string masterName;
    CK_CLASSID filterClass = CKCID_3DOBJECT;
    bool addToScene = true;
    uint32_t flags = kLoadFlags;
    int32_t savedKeepSas = 0;
    // Filled by the pool thread.
    EngineObjectArray* array = nullptr;
    DWORD tick = 0;
    CKERROR result = ENGINE_OK;
    bool threw = false;
    bool completed = false;

    // A job whose completion never ran (its context closed first) still frees the slot.
    ~LoadJob() {
        if (array) EngineDeleteObjectArray(array);
        if (!completed) Loader().busy = false;
    }
};

EngineBehavior* Resolve(EngineContext* c, EngineObjectId id) {
    CKObject* o = id ? EngineContextGetObject(c, id) : nullptr;
    return o && EngineIsKindOf(o, CKCID_BEHAVIOR) ? static_cast<EngineBehavior*>(o) : nullptr;
}

// Fills the empty parts of the slot; an owner of another context or one that is gone is empty.
void FillLoaderSlot(const EngineBehaviorContext& ctx) {
    LoaderSlot& s = Loader();
    if (s.context != ctx.context) {
        s.context = ctx.context;
        s.owner = s.level = 0;
        s.outcome = Outcome::kNone;
    }
    if (!Resolve(ctx.context, s.owner)) {
        s.owner = ctx.behavior ? ctx.behavior->GetID() : 0;
        s.outcome = Outcome::kNone;
    }
    if (!s.level || !EngineContextGetObject(ctx.context, s.level)) {
        EngineLevel* level = ctx.currentLevel ? ctx.currentLevel : EngineContextGetCurrentLevel(ctx.context);
        s.level = level ? level->GetID() : 0;
    }
}

void ClearLoaderSlot() {
    LoaderSlot& s = Loader();
    s.owner = s.level = 0;
    s.outcome = Outcome::kNone;
}

// The engine-thread half of a load, run from the deferred-call queue.
void CompleteLoad(LoadJob& job) {
    job.completed = true;
    LoaderSlot& slot = Loader();
    EngineContext* c = job.context;
    const std::vector<EngineObjectId> loaded = job.array ? job.array->ids : std::vector<EngineObjectId>();
    EngineBehavior* owner = Resolve(c, job.owner);
    CKObject* levelObject = job.level ? EngineContextGetObject(c, job.level) : nullptr;
    EngineLevel* level = levelObject && EngineIsKindOf(levelObject, CKCID_LEVEL) ? static_cast<EngineLevel*>(levelObject)
                                                                                  : nullptr;
    // Every end of a request puts KeepSAS back and frees the slot; a failure is reported to
    // an owner that still holds the slot.
    auto fail = [&] {
        RestoreKeepSas(c, job.savedKeepSas);
        slot.busy = false;
        if (owner && slot.owner == job.owner) slot.outcome = Outcome::kFailed;
    };
    if (job.threw) {
        TRACE_AT_LINE(kLoaderSource, 238, kTraceError, "catch _OjectLoaderCb");
        DestroyLoad(c, loaded, nullptr);
        fail();
        return;
    }
    if (job.result != ENGINE_OK) {
        if (!job.refusal.empty()) {
            TRACE_AT(kLoaderSource, kTraceError, "ObjectLoaderUser: path refused [%s]: %s", job.file.c_str(),
                     job.refusal.c_str());
        } else {
            TRACE_AT(kLoaderSource, kTraceError, "ObjectLoaderUser: load of [%s] failed, error %d",
                     job.resolved.c_str(), static_cast<int>(job.result));
        }
        fail();
        return;
    }
    if (!owner || !level) {
        // The owner or the level went away while the load ran (ClearAll, a reload): nothing of
        // this load may stay behind.
        DestroyLoad(c, loaded, nullptr);
        RestoreKeepSas(c, job.savedKeepSas);
        slot.busy = false;
        TRACE_AT(kLoaderSource, kTraceError, "ObjectLoaderUser: load of [%s] dropped, its %s is gone",
                 job.resolved.c_str(), owner ? "level" : "behaviour");
        return;
    }
    try {
        CollectTarget t;
        t.context = c;
        t.level = level;
        t.owner = owner;
        t.masterName = job.masterName;
        t.filterClass = job.filterClass;
        t.addToScene = job.addToScene;
        TRACE_AT_LINE(kLoaderSource, 139, kTraceInfo, "[2] ObjectLoaderUser Write Data Array");
        Collected got = ListLoadedObjects(t, loaded);
        TRACE_AT_LINE(kLoaderSource, 184, kTraceInfo, "[3] ObjectLoaderUser Add Scene and Level");
        PlaceLoadedObjects(t, loaded, got);
        TRACE_AT_LINE(kLoaderSource, 220, kTraceInfo, "[4] ObjectLoaderUser Set Param");
        RestoreKeepSas(c, job.savedKeepSas);
        PublishCollected(t, got);
    } catch (...) {
        TRACE_AT_LINE(kLoaderSource, 238, kTraceError, "catch _OjectLoaderCb");
        DestroyLoad(c, loaded, owner);
        fail();
        return;
    }
    slot.outcome = Outcome::kDone;
    slot.busy = false;
    TRACE_AT_LINE(kLoaderSource, 231, kTraceInfo, "[5] ObjectLoaderUser End Load File");
    TRACE_AT_LINE(kLoaderSource, 234, kTraceError, "[6] ObjectLoaderUser Tick End %d",
                  static_cast<int>(GetTickCount() - job.tick));
}

DWORD WINAPI LoadWork(LPVOID parameter) {
    std::unique_ptr<std::shared_ptr<LoadJob>> held(static_cast<std::shared_ptr<LoadJob>*>(parameter));
    std::shared_ptr<LoadJob> job = std::move(*held);
    try {
        job->array = EngineCreateObjectArray();
        job->tick = GetTickCount();
        TRACE_AT_LINE(kLoaderSource, 128, kTraceInfo, "[1] ObjectLoaderUser Load File [%s]", job->resolved.c_str());
        job->result = job->refusal.empty()
                          ? EngineContextLoadFile(job->context, job->resolved.c_str(), job->array, job->flags)
                          : ENGINE_ERR_PATH_REFUSED;
    } catch (const std::bad_alloc&) {
        job->result = ENGINE_ERR_OUT_OF_MEMORY;
    } catch (...) {
        job->threw = true;
    }
    EngineContext* context = job->context;
    EngineContextPostCall(context, [job] { CompleteLoad(*job); });
    return 0;
}

// Serves "Load" on the owner: reads the request, resolves and checks the path on this thread,
// raises busy and queues the load. Fires "Loading", or "Failed" when nothing could be queued.
void StartLoad(const EngineBehaviorContext& ctx, EngineBehavior* b) {
    LoaderSlot& slot = Loader();
    BehaviorActivateInput(b, kInLoad, false);
    BehaviorActivateInput(b, kInUnload, false);
    auto job = std::make_shared<LoadJob>();
    job->context = ctx.context;
    job->owner = b->GetID();
    job->level = slot.level;
    slot.dynamic = SettingInt(b, kSettingDynamic, 1) != 0;
    job->savedKeepSas = SaveAndSetKeepSas(ctx.context, SettingInt(b, kSettingKeepActivity, 0) != 0);
    slot.addToScene = InputInt(b, kParamAddToScene, 1) != 0;
    job->file = InputText(b, kParamFile);
    job->masterName = InputText(b, kParamMasterName);
    slot.filterClass = InputInt(b, kParamFilterClass, CKCID_3DOBJECT);
    job->addToScene = slot.addToScene != 0;
    job->filterClass = slot.filterClass;
    job->flags = slot.dynamic ? kLoadFlagsDynamic : kLoadFlags;
    EngineContextSetAutomaticLoadMode(ctx.context, 0, 0, InputInt(b, kParamReuseMeshes, 1) ? 3 : 0,
                                      InputInt(b, kParamReuseMaterials, 1) ? 3 : 0);
    if (!ResolveHostPath(ctx.context, job->file, &job->resolved, &job->refusal) && job->refusal.empty())
        job->refusal = "no path";
    slot.busy = true;
    auto* handed = new std::shared_ptr<LoadJob>(job);
    if (!QueueUserWorkItem(LoadWork, handed, WT_EXECUTELONGFUNCTION)) {
        delete handed;
        job->completed = true;  // nothing is in flight
        slot.busy = false;
        RestoreKeepSas(ctx.context, job->savedKeepSas);
        TRACE_AT(kLoaderSource, kTraceError, "ObjectLoaderUser: the load of [%s] could not be queued", job->file.c_str());
        BehaviorActivateOutput(b, kOutFailed, true);
        return;
    }
    BehaviorActivateOutput(b, kOutLoading, true);
}

// ---- the copier's slot ----------------------------------------------------------------------

struct alignas(kSlotAlignment) CopierSlot {
    EngineContext* context = nullptr;
    EngineObjectId owner = 0;
    std::atomic<bool> busy{false};
    Outcome outcome = Outcome::kNone;
};

CopierSlot& Copier() {
    static CopierSlot slot;
    return slot;
}

struct CopyJob {
    EngineContext* context = nullptr;
    EngineObjectId owner = 0;
    std::vector<EngineObjectId> originals;
    int32_t dependencies = 0;
    uint32_t flags = 0;
    bool completed = false;
    ~CopyJob() {
        if (!completed) Copier().busy = false;
    }
};

void CompleteCopy(CopyJob& job) {
    job.completed = true;
    CopierSlot& slot = Copier();
    EngineContext* c = job.context;
    EngineBehavior* owner = Resolve(c, job.owner);
    if (!owner) {
        slot.busy = false;
        TRACE_AT(kCopySource, kTraceError, "ObjectCopierUser: copy dropped, its behaviour is gone");
        return;
    }
    auto finish = [&](Outcome o) {
        slot.busy = false;
        if (slot.owner == job.owner) slot.outcome = o;
    };
    try {
        EngineObjectArray list;
        for (EngineObjectId id : job.originals)
            if (EngineContextGetObject(c, id)) ObjectArrayAddObject(&list, id);
        if (ObjectArrayGetCount(&list) == 0) {
            finish(Outcome::kDone);
            return;
        }
        std::unique_ptr<EngineObjectArray, void (*)(EngineObjectArray*)> copies(
            EngineContextCopyObjects(c, &list, job.dependencies, job.flags, 0), EngineDeleteObjectArray);
        bool whole = copies && ObjectArrayGetCount(copies.get()) == ObjectArrayGetCount(&list);
        for (int j = 0; whole && j < ObjectArrayGetCount(copies.get()); ++j)
            whole = ObjectArrayGetObject(copies.get(), c, j) != nullptr;
        if (!whole) {
            // A copy the engine could not make: nothing half made stays, the outputs stay.
            if (copies && ObjectArrayGetCount(copies.get()) > 0)
                EngineContextDestroyObjects(c, copies->ids.data(), ObjectArrayGetCount(copies.get()), 0, nullptr);
            TRACE_AT(kCopySource, kTraceError, "ObjectCopierUser: the engine could not copy the objects");
            finish(Outcome::kFailed);
            return;
        }
        const int outputs = BehaviorGetOutputParameterCount(owner);
        for (int j = 0; j < ObjectArrayGetCount(copies.get()) && j < outputs; ++j)
            BehaviorSetOutputObject(owner, j, ObjectArrayGetObject(copies.get(), c, j));
        finish(Outcome::kDone);
    } catch (...) {
        TRACE_AT(kCopySource, kTraceError, "ObjectCopierUser: the copy failed");
        finish(Outcome::kFailed);
    }
}

DWORD WINAPI CopyWork(LPVOID parameter) {
    std::unique_ptr<std::shared_ptr<CopyJob>> held(static_cast<std::shared_ptr<CopyJob>*>(parameter));
    std::shared_ptr<CopyJob> job = std::move(*held);
    EngineContext* context = job->context;
    EngineContextPostCall(context, [job] { CompleteCopy(*job); });
    return 0;
}

}  // namespace

// ---- "UserBB Object Loader" -------------------------------------------------------------------

int ObjectLoaderBehavior(const EngineBehaviorContext& ctx) {
    EngineBehavior* b = ctx.behavior;
    LoaderSlot& slot = Loader();
    FillLoaderSlot(ctx);
    if (slot.owner != b->GetID()) {
        // Another instance holds the slot: it reports and serves its own requests. This one
        // waits until the slot is idle, then takes it.
        EngineBehavior* owner = Resolve(ctx.context, slot.owner);
        if (slot.busy) return ENGINE_BEHAVIOR_AGAIN;
        if (owner && (slot.outcome != Outcome::kNone || BehaviorIsInputActive(owner, kInLoad) ||
                      BehaviorIsInputActive(owner, kInUnload)))
            return ENGINE_BEHAVIOR_DONE;
        ClearLoaderSlot();
        FillLoaderSlot(ctx);
    }
    // The end of the last request, fired in this run so that it follows the output's links.
    if (slot.outcome != Outcome::kNone) {
        BehaviorActivateOutput(b, slot.outcome == Outcome::kDone ? kOutLoaded : kOutFailed, true);
        slot.outcome = Outcome::kNone;
    }
    if (slot.busy) {
        if (BehaviorIsInputActive(b, kInLoad)) {
            TRACE_AT_LINE(kLoaderSource, 266, kTraceError, cp936::kLoaderBusyLoad, InputText(b, kParamFile).c_str());
            BehaviorActivateOutput(b, kOutFailed, true);
        } else if (BehaviorIsInputActive(b, kInUnload)) {
            TRACE_AT_LINE(kLoaderSource, 271, kTraceError, "%s", cp936::kLoaderBusyUnload);
            BehaviorActivateOutput(b, kOutFailed, true);
        }
        return ENGINE_BEHAVIOR_AGAIN;
    }
    if (BehaviorIsInputActive(b, kInLoad)) {
        StartLoad(ctx, b);
    } else if (BehaviorIsInputActive(b, kInUnload)) {
        BehaviorActivateInput(b, kInLoad, false);
        BehaviorActivateInput(b, kInUnload, false);
        UnloadListedObjects(ctx.context, b);
        BehaviorActivateOutput(b, kOutUnloaded, true);
        return ENGINE_BEHAVIOR_DONE;
    }
    if (!slot.busy) {
        ClearLoaderSlot();
        return ENGINE_BEHAVIOR_DONE;
    }
    return ENGINE_BEHAVIOR_AGAIN;
}

int ObjectLoaderCallback(const EngineBehaviorContext& ctx) {
    LoaderSlot& slot = Loader();
    EngineBehavior* b = ctx.behavior;
    if (ctx.callbackMessage == ENGINE_MSG_DESTROYED) {
        // The owner goes: another instance may take the slot, but busy stays until the load's
        // completion has run.
        if (slot.context == ctx.context && b && slot.owner == b->GetID()) {
            slot.owner = 0;
            slot.outcome = Outcome::kNone;
        }
        return ENGINE_BEHAVIOR_DONE;
    }
    if (slot.context == ctx.context || !slot.busy) FillLoaderSlot(ctx);
    if (ctx.callbackMessage == ENGINE_MSG_RESET_DONE) ClearLoadedObjects(b);
    return ENGINE_BEHAVIOR_DONE;
}

// ---- "UserBB Object Copy" ---------------------------------------------------------------------

int ObjectCopyBehavior(const EngineBehaviorContext& ctx) {
    EngineBehavior* b = ctx.behavior;
    CopierSlot& slot = Copier();
    if (slot.context != ctx.context) {
        slot.context = ctx.context;
        slot.owner = 0;
        slot.outcome = Outcome::kNone;
    }
    if (!Resolve(ctx.context, slot.owner)) {
        slot.owner = b->GetID();
        slot.outcome = Outcome::kNone;
    }
    if (slot.owner != b->GetID()) {
        if (!slot.busy && slot.outcome == Outcome::kNone) {
            slot.owner = b->GetID();
        } else {
            if (slot.busy && BehaviorIsInputActive(b, kCopyIn)) {
                TRACE_AT_LINE(kCopySource, 169, kTraceError, "%s", cp936::kCopierBusy);
                BehaviorActivateOutput(b, kCopyOutFailed, true);
            }
            return ENGINE_BEHAVIOR_AGAIN;
        }
    }
    if (slot.outcome != Outcome::kNone) {
        BehaviorActivateOutput(b, slot.outcome == Outcome::kDone ? kCopyOutCopied : kCopyOutFailed, true);
        slot.outcome = Outcome::kNone;
    }
    if (slot.busy) {
        if (BehaviorIsInputActive(b, kCopyIn)) {
            TRACE_AT_LINE(kCopySource, 169, kTraceError, "%s", cp936::kCopierBusy);
            BehaviorActivateOutput(b, kCopyOutFailed, true);
        }
        return ENGINE_BEHAVIOR_AGAIN;
    }
    if (BehaviorIsInputActive(b, kCopyIn)) {
        // The ids and options as they are now; the copy itself runs on this thread in the
        // completion, on what still exists then.
        auto job = std::make_shared<CopyJob>();
        job->context = ctx.context;
        job->owner = b->GetID();
        for (int i = 1; i < BehaviorGetInputParameterCount(b); ++i) {
            CKObject* o = BehaviorGetInputObject(b, i);
            if (o && !EngineIsKindOf(o, CKCID_LEVEL)) job->originals.push_back(o->GetID());
        }
        job->dependencies = InputInt(b, kCopyParamDependencies, 0);
        const bool dynamic = SettingInt(b, kCopySettingDynamic, 1) != 0;
        const bool awake = BehaviorGetVersion(b) < 0x00020000 || SettingInt(b, kCopySettingAwake, 1) != 0;
        job->flags = (awake ? 0x20u : 0u) | (dynamic ? 0x10u : 0u);
        slot.busy = true;
        auto* handed = new std::shared_ptr<CopyJob>(job);
        if (QueueUserWorkItem(CopyWork, handed, WT_EXECUTELONGFUNCTION)) {
            BehaviorActivateOutput(b, kCopyOutCopying, true);
        } else {
            delete handed;
            job->completed = true;
            slot.busy = false;
            BehaviorActivateOutput(b, kCopyOutFailed, true);
        }
        BehaviorActivateInput(b, kCopyIn, false);
    }
    if (slot.busy) return ENGINE_BEHAVIOR_AGAIN;
    slot.owner = 0;
    return ENGINE_BEHAVIOR_DONE;
}

int ObjectCopyCallback(const EngineBehaviorContext& ctx) {
    if (ctx.callbackMessage != ENGINE_MSG_PARAMS_EDITED) return ENGINE_BEHAVIOR_DONE;
    EngineBehavior* b = ctx.behavior;
    // One output per original: output i-1 takes the type and name of input i.
    for (int i = 1; i < BehaviorGetInputParameterCount(b); ++i) {
        EngineParameter* in = BehaviorGetInputParameter(b, i);
        const EngineGuid type = ParameterGetType(in);
        if (i - 1 < BehaviorGetOutputParameterCount(b)) {
            EngineParameter* out = BehaviorGetOutputParameter(b, i - 1);
            if (ParameterGetType(out) != type) {
                ParameterSetType(out, type);
                out->SetName(in->GetName());
            }
        } else {
            BehaviorCreateOutputParameter(b, in->GetName(), type);
        }
    }
    return ENGINE_BEHAVIOR_DONE;
}

// ---- "UserBB UnLoad All Objects" --------------------------------------------------------------

int UnloadAllObjectsBehavior(const EngineBehaviorContext& ctx) {
    EngineBehavior* b = ctx.behavior;
    BehaviorActivateInput(b, 0, false);
    CKERROR r = ENGINE_OK;
    try {
        // Inside a run the engine destroys everything once this run returns, this behaviour
        // included, so firing an output below is harmless.
        r = EngineContextClearAll(ctx.context);
    } catch (...) {
        TRACE_AT(kLoaderSource, kTraceError, "UnLoad All Objects: the engine failed to clear its objects");
        r = ENGINE_ERR_INVALID_ARGUMENT;
    }
    BehaviorActivateOutput(b, r == ENGINE_OK ? 0 : 1, true);
    return ENGINE_BEHAVIOR_DONE;
}

namespace object_blocks {

bool LoaderBusy() { return Loader().busy; }
bool CopierBusy() { return Copier().busy; }

}  // namespace object_blocks
