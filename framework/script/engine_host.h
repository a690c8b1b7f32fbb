// The engine host: the one owner of SpiderMonkey's process state (JS_Init once, JS_ShutDown at
// process exit) and of each thread's engine context. Every script system made on a thread shares
// that thread's host: one collected heap, one interrupt callback, one finalize queue, one stack of
// entered scripts. Engine work happens only on the host's own thread; other threads may only hand
// it objects to close (the deferred-close queue). Scripts are untrusted: the host bounds each
// outermost entry in time (VELMORA_SCRIPT_TIMEOUT_MS) and in resident memory
// (VELMORA_SCRIPT_MEMORY_MB) through a watchdog thread, and bounds recursion by the thread's stack.
#pragma once

#include <js/Class.h>
#include <js/GCAPI.h>
#include <js/TypeDecls.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/types.h"

namespace velmora::script {

class CCoScript;
class CCoScriptObject;
struct MemberTie;
struct ScriptRecord;

// Something the owner thread closes later, when its last reference went on another thread.
class DeferredClose {
public:
    virtual void CloseOnOwnerThread() = 0;

protected:
    ~DeferredClose() = default;
};

class EngineHost {
public:
    // The host of the calling thread, made (engine started, context created) when there is none.
    // Null when the engine cannot be started here: another copy of the framework in the process
    // started it, the context cannot be made, or too little of the thread's stack is left below
    // the calling frame. The caller holds one system count (Release).
    static EngineHost* Acquire();
    // The host of the calling thread, or null; no count is taken.
    static EngineHost* Current();
    // Drops one system count; the last one destroys the context (after a collection and a drain).
    void Release();

    JSContext* Context() const { return cx_; }
    // Inline and without a call: every argument getter and value maker asks.
    bool OnOwnerThread() const { return ThreadIdentity() == ownerThread_; }
    // The calling thread's identity while it runs: on x86-64 its thread pointer, one register
    // read (it is the thread's descriptor, the value pthread_self answers).
    static const void* ThreadIdentity() {
#if defined(__x86_64__)
        return __builtin_thread_pointer();
#else
        return reinterpret_cast<const void*>(pthread_self());
#endif
    }

    // --- Queues, drained at safe points on the owner thread --------------------------------
    // Queues a record whose engine object was swept (from the finalize hook: allocates nothing).
    void QueueFinalized(ScriptRecord* record);
    // Queues an object whose last reference went on another thread (any thread).
    void QueueClose(DeferredClose* object);
    // Takes the queued records of class `cls` out of the finalize queue (its withdrawal finalizes
    // them itself, also when it happens inside a drain); they stay linked through nextQueued.
    ScriptRecord* TakeQueuedOf(const CCoScriptObject* cls);
    // True when a drain may have work: one flag that every queueing sets and a drain clears
    // before it takes the queues, so a hook's entry reads one byte.
    bool HasQueued() const { return queued_.load(std::memory_order_relaxed); }
    // Runs the finalize steps of queued records and closes queued objects. Does nothing inside a
    // drain or while the engine collects.
    void Drain();
    // A full collection followed by a drain.
    void Collect();

    // --- Entered scripts: the top is the call context of native calls --------------------------
    void PushScript(CCoScript* script) {
        entered_.push_back(script);
        top_ = script;
    }
    void PopScript() {
        entered_.pop_back();
        top_ = entered_.empty() ? nullptr : entered_.back();
    }
    // Kept apart from the stack: every hook reads it.
    CCoScript* TopScript() const { return top_; }

    // --- Outermost entries and stops ----------------------------------------------------------
    // Begins an entry into the engine; the outermost one reads the settings and registers with
    // the watchdog. Returns true for the outermost entry.
    bool BeginEntry();
    // Ends an entry; the outermost one writes the stop line (if a stop happened) through
    // `report` (null: the line is dropped), unregisters and clears the stop. Answers true when
    // the entry was stopped.
    bool EndEntry(void (*report)(const std::u16string& line, void* context), void* context);
    // The entries in progress: 0 when no script code runs on this thread.
    int Depth() const { return depth_; }
    // True while a stop is in force: natives answer failure so the stop reaches the outermost entry.
    bool Stopping() const { return stop_.load(std::memory_order_acquire) != 0; }

    // The class records of this thread's engine objects; they live until the context is
    // destroyed, since the collector reads them until the last object of a class is swept.
    const JSClass* MakeClass(const char* name, uint32_t flags, const JSClassOps* ops);
    // A new, empty member tie, kept until the context is destroyed (functions that point at it
    // live at most as long); null without memory.
    MemberTie* MakeTie();

    // --- Bookkeeping read by tests --------------------------------------------------------------
    static int LiveHosts();
    int Systems() const { return systems_; }

    // The watchdog's side of a stop (any thread).
    void RequestStop(int cause, ULONGLONG detail);

private:
    EngineHost() = default;
    ~EngineHost();
    bool Start();
    static bool Interrupt(JSContext* cx);
    friend struct Watchdog;

    JSContext* cx_ = nullptr;
    std::unique_ptr<JS::AutoDisableGenerationalGC> noNursery_;
    const void* ownerThread_ = nullptr;
    int systems_ = 0;

    ScriptRecord* finalized_ = nullptr;  // intrusive list through ScriptRecord::nextQueued
    std::mutex closeLock_;
    std::vector<DeferredClose*> closes_;
    std::atomic<bool> closesPending_{false};
    std::atomic<bool> queued_{false};  // something may be in either queue
    bool draining_ = false;

    std::vector<CCoScript*> entered_;
    CCoScript* top_ = nullptr;  // entered_.back(), or null
    int depth_ = 0;
    // Stop state: cause 0 none, 1 time, 2 memory; set by the watchdog, read by the interrupt.
    std::atomic<int> stop_{0};
    std::atomic<ULONGLONG> stopDetail_{0};
    ULONGLONG entryStart_ = 0;
    ULONGLONG deadline_ = 0;  // 0: no time limit
    ULONGLONG timeoutMs_ = 0;
    ULONGLONG memoryLimitMb_ = 0;
    struct ClassRecord;
    std::vector<std::unique_ptr<ClassRecord>> classes_;
    std::vector<std::unique_ptr<MemberTie>> ties_;
    std::string stopFile_;
    unsigned stopLine_ = 0;
    bool stopRecorded_ = false;
};

// The engine state of the process. True once this copy of the framework has started the engine.
bool EngineStartedHere();

}  // namespace velmora::script
