// The engine host: process start and exit of the engine, each thread's context, the watchdog
// that stops runaway scripts, and the queues drained at safe points.
#include "framework/script/engine_host.h"

#include <jsapi.h>
#include <js/ArrayBuffer.h>
#include <js/Context.h>
#include <js/GCAPI.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/Stack.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "framework/script/script_record.h"
#include "platform/win32/clock.h"
#include "platform/win32/handle.h"
#include "platform/win32/memory_status.h"
#include "platform/win32/module.h"
#include "platform/win32/settings.h"
#include "platform/win32/waitable.h"
#include "platform/win32/wstr.h"

namespace velmora::script {

namespace {

constexpr uint32_t kHeapCap = 64u << 20;      // the collected heap's cap, in bytes
constexpr DWORD kMemorySampleMs = 10;         // how often the watchdog reads the resident size
constexpr ULONGLONG kDefaultTimeoutMs = 10000;

thread_local EngineHost* t_host = nullptr;
std::atomic<int> g_liveHosts{0};

// --- Process state ------------------------------------------------------------------------------
std::mutex g_processLock;
// Written under g_processLock; read without it on the hot paths.
std::atomic<bool> g_started{false};  // this copy ran JS_Init
std::atomic<bool> g_gone{false};     // JS_ShutDown ran: teardowns do their native part only
bool g_refused = false;  // another copy had started the engine

ULONGLONG ResidentMb() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long long size = 0, resident = 0;
    const int n = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    if (n != 2) return 0;
    return resident * static_cast<ULONGLONG>(sysconf(_SC_PAGESIZE)) >> 20;
}

}  // namespace

// The one watchdog of the process: wakes at the earliest deadline of an entry, or every 10 ms
// while an entry has a memory ceiling, and asks the host concerned to stop.
struct Watchdog {
    std::mutex lock;
    std::vector<EngineHost*> active;
    HANDLE wake = nullptr;
    bool quit = false;
    std::thread thread;

    void Start() {
        wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        thread = std::thread([this] { Run(); });
    }
    void Stop() {
        {
            std::lock_guard<std::mutex> guard(lock);
            quit = true;
        }
        if (wake != nullptr) SetEvent(wake);
        if (thread.joinable()) thread.join();
        if (wake != nullptr) CloseHandle(wake);
        wake = nullptr;
    }
    void Add(EngineHost* host) {
        {
            std::lock_guard<std::mutex> guard(lock);
            active.push_back(host);
        }
        SetEvent(wake);
    }
    void Remove(EngineHost* host) {
        std::lock_guard<std::mutex> guard(lock);
        active.erase(std::remove(active.begin(), active.end(), host), active.end());
    }
    void Run() {
        for (;;) {
            DWORD wait = INFINITE;
            {
                std::lock_guard<std::mutex> guard(lock);
                if (quit) return;
                const ULONGLONG now = GetTickCount64();
                ULONGLONG resident = 0;
                bool sampled = false;
                for (EngineHost* host : active) {
                    if (host->stop_.load(std::memory_order_acquire) != 0) continue;
                    if (host->deadline_ != 0) {
                        if (now >= host->deadline_) {
                            host->RequestStop(1, now - host->entryStart_);
                            continue;
                        }
                        wait = std::min<DWORD>(wait, static_cast<DWORD>(std::min<ULONGLONG>(host->deadline_ - now, 0x7FFFFFFF)));
                    }
                    if (host->memoryLimitMb_ != 0) {
                        if (!sampled) resident = ResidentMb(), sampled = true;
                        if (resident > host->memoryLimitMb_) {
                            host->RequestStop(2, resident);
                            continue;
                        }
                        wait = std::min(wait, kMemorySampleMs);
                    }
                }
            }
            WaitForSingleObject(wake, wait);
        }
    }
};

namespace {

Watchdog g_watchdog;

void ShutDownAtExit() {
    g_watchdog.Stop();
    std::lock_guard<std::mutex> guard(g_processLock);
    g_gone = true;
    JS_ShutDown();
}

// JS_Init once per process. The library that holds this code is pinned first, so an unload
// cannot take the exit handler's code away.
bool StartProcess() {
    std::lock_guard<std::mutex> guard(g_processLock);
    if (g_started) return !g_gone;
    if (g_refused || JS_IsInitialized()) {
        g_refused = true;
        return false;
    }
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCWSTR>(&StartProcess), &self);
    if (!JS_Init()) return false;
    // Array buffers of 2 GB and more stay off: their contents live outside the capped heap.
    JS::SetLargeArrayBuffersEnabled(false);
    g_watchdog.Start();
    std::atexit(ShutDownAtExit);
    g_started = true;
    return true;
}

// The native stack quota of a context made in the calling frame, or 0 when the stack left below
// that frame is too small for the engine to start (its own start then fails its recursion check
// and crashes the process). The engine measures the quota down from the top of the thread's
// stack block, as pthread_getattr_np gives it; that top holds the thread's static TLS and
// descriptor, a few KB normally but most of a small stack under ThreadSanitizer, whose thread
// state lives there, and the frames already on the stack. So the margin left below the
// engine's checks for the native code that runs between them, max(64 KB, room / 8), is taken
// from the room really left below this frame, and the limit lies that far above the stack's end.
size_t StackQuota() {
    constexpr size_t kMinMargin = 64u << 10;
    constexpr size_t kStartRoom = 32u << 10;  // the engine's start runs about 19 KB deep
    pthread_attr_t attr;
    void* low = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        if (pthread_attr_getstack(&attr, &low, &size) != 0) size = 0;
        pthread_attr_destroy(&attr);
    }
    if (size == 0) return (1u << 20) - std::max<size_t>(kMinMargin, (1u << 20) / 8);  // nothing known
    const auto end = reinterpret_cast<uintptr_t>(low);
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const size_t room = here > end && here - end < size ? here - end : size;
    const size_t margin = std::max(kMinMargin, room / 8);
    if (room < margin + kStartRoom) return 0;
    return size - margin;
}

}  // namespace

bool EngineStartedHere() { return g_started.load(std::memory_order_acquire) && !g_gone.load(std::memory_order_acquire); }

struct EngineHost::ClassRecord {
    std::string name;
    JSClass cls;
};

EngineHost* EngineHost::Current() { return t_host; }

EngineHost* EngineHost::Acquire() {
    if (t_host != nullptr) {
        ++t_host->systems_;
        return t_host;
    }
    if (!StartProcess()) return nullptr;
    auto* host = new EngineHost();
    if (!host->Start()) {
        delete host;
        return nullptr;
    }
    host->systems_ = 1;
    t_host = host;
    return host;
}

bool EngineHost::Start() {
    ownerThread_ = ThreadIdentity();
    g_liveHosts.fetch_add(1);
    const size_t quota = StackQuota();
    if (quota == 0) return false;  // too little stack left on this thread for the engine
    cx_ = JS_NewContext(kHeapCap);
    if (cx_ == nullptr) return false;
    JS_SetContextPrivate(cx_, this);
    JS_SetNativeStackQuota(cx_, quota);
    // Native code keeps engine objects as raw handles across allocations: nothing may move.
    noNursery_ = std::make_unique<JS::AutoDisableGenerationalGC>(cx_);
    JS_SetGCParameter(cx_, JSGC_INCREMENTAL_GC_ENABLED, 0);
    JS_SetGCParameter(cx_, JSGC_COMPACTING_ENABLED, 0);
    if (!JS::InitSelfHostedCode(cx_)) return false;
    return JS_AddInterruptCallback(cx_, &EngineHost::Interrupt);
}

EngineHost::~EngineHost() {
    if (cx_ != nullptr) {
        std::lock_guard<std::mutex> guard(g_processLock);
        if (!g_gone) {
            noNursery_.reset();
            JS_DestroyContext(cx_);
        } else {
            (void)noNursery_.release();  // the engine is gone; its state went with it
        }
    }
    if (t_host == this) t_host = nullptr;
    g_liveHosts.fetch_sub(1);
}

void EngineHost::Release() {
    if (--systems_ > 0) return;
    if (!g_gone) Collect();
    delete this;
}

int EngineHost::LiveHosts() { return g_liveHosts.load(); }

const JSClass* EngineHost::MakeClass(const char* name, uint32_t flags, const JSClassOps* ops) {
    try {
        auto record = std::make_unique<ClassRecord>();
        record->name = name;
        record->cls = JSClass{record->name.c_str(), flags, ops, nullptr, nullptr, nullptr};
        classes_.push_back(std::move(record));
    } catch (...) {
        return nullptr;  // out of memory: the caller answers E_OUTOFMEMORY
    }
    return &classes_.back()->cls;
}

MemberTie* EngineHost::MakeTie() {
    try {
        ties_.push_back(std::make_unique<MemberTie>());
    } catch (...) {
        return nullptr;
    }
    return ties_.back().get();
}

void EngineHost::QueueFinalized(ScriptRecord* record) {
    record->nextQueued = finalized_;
    finalized_ = record;
    queued_.store(true, std::memory_order_relaxed);
}

ScriptRecord* EngineHost::TakeQueuedOf(const CCoScriptObject* cls) {
    ScriptRecord* taken = nullptr;
    ScriptRecord** link = &finalized_;
    while (*link != nullptr) {
        ScriptRecord* record = *link;
        if (record->cls == cls) {
            *link = record->nextQueued;
            record->nextQueued = taken;
            taken = record;
        } else {
            link = &record->nextQueued;
        }
    }
    return taken;
}

void EngineHost::QueueClose(DeferredClose* object) {
    std::lock_guard<std::mutex> guard(closeLock_);
    closes_.push_back(object);
    closesPending_.store(true, std::memory_order_release);
    queued_.store(true, std::memory_order_release);  // after the push: a drain that sees it takes the lock
}

void EngineHost::Drain() {
    if (draining_ || JS::RuntimeHeapIsBusy()) return;
    draining_ = true;
    // Cleared before the queues are taken: whatever is queued from here on sets it again.
    // An exchange, not a store: it is ordered before the reads below, so a close queued on
    // another thread in between is either seen by them or leaves the flag set.
    queued_.exchange(false, std::memory_order_acq_rel);
    while (finalized_ != nullptr || closesPending_.load(std::memory_order_acquire)) {
        while (finalized_ != nullptr) {
            ScriptRecord* record = finalized_;
            finalized_ = record->nextQueued;
            record->nextQueued = nullptr;
            FinalizeQueuedRecord(record);
        }
        std::vector<DeferredClose*> closes;
        {
            std::lock_guard<std::mutex> guard(closeLock_);
            closes.swap(closes_);
            closesPending_.store(false, std::memory_order_release);
        }
        for (DeferredClose* object : closes) object->CloseOnOwnerThread();
    }
    draining_ = false;
}

void EngineHost::Collect() {
    if (cx_ != nullptr && !g_gone) JS_GC(cx_);
    Drain();
}

bool EngineHost::BeginEntry() {
    if (depth_++ > 0) return false;
    timeoutMs_ = static_cast<ULONGLONG>(std::max(0LL, plat::GetSettingInt("VELMORA_SCRIPT_TIMEOUT_MS", kDefaultTimeoutMs)));
    long long memory = plat::GetSettingInt("VELMORA_SCRIPT_MEMORY_MB", -1);
    if (memory < 0) {
        // The default, three quarters of physical memory, is read once: the figure does not change.
        static const long long kDefault = [] {
            MEMORYSTATUSEX status{};
            status.dwLength = sizeof(status);
            return GlobalMemoryStatusEx(&status) ? static_cast<long long>((status.ullTotalPhys >> 20) * 3 / 4) : 0LL;
        }();
        memory = kDefault;
    }
    memoryLimitMb_ = static_cast<ULONGLONG>(memory);
    entryStart_ = GetTickCount64();
    deadline_ = timeoutMs_ != 0 ? entryStart_ + timeoutMs_ : 0;
    stopRecorded_ = false;
    if (deadline_ != 0 || memoryLimitMb_ != 0) g_watchdog.Add(this);
    return true;
}

bool EngineHost::EndEntry(void (*report)(const std::u16string& line, void* context), void* context) {
    if (--depth_ > 0) return Stopping();
    g_watchdog.Remove(this);
    const int cause = stop_.exchange(0, std::memory_order_acq_rel);
    if (cause == 0) return false;
    if (cx_ != nullptr) JS_ClearPendingException(cx_);
    std::string text = "Script: " + (stopFile_.empty() ? std::string("(null)") : stopFile_) + "(" +
                       std::to_string(stopLine_) + ") : ";
    const ULONGLONG detail = stopDetail_.load(std::memory_order_acquire);
    if (cause == 1) {
        text += "script stopped after " + std::to_string(detail) + " ms (VELMORA_SCRIPT_TIMEOUT_MS)";
    } else {
        text += "out of memory (" + std::to_string(detail) + " MB resident, limit " + std::to_string(memoryLimitMb_) +
                " MB)";
        Collect();
        malloc_trim(0);
    }
    std::u16string line = plat::FromUtf8(text);
    if (report != nullptr) report(line, context);
    stopFile_.clear();
    stopLine_ = 0;
    return true;
}

void EngineHost::RequestStop(int cause, ULONGLONG detail) {
    stopDetail_.store(detail, std::memory_order_release);
    stop_.store(cause, std::memory_order_release);
    JS_RequestInterruptCallback(cx_);
}

bool EngineHost::Interrupt(JSContext* cx) {
    try {
        auto* host = static_cast<EngineHost*>(JS_GetContextPrivate(cx));
        if (host == nullptr || !host->Stopping()) return true;
        if (!host->stopRecorded_) {
            host->stopRecorded_ = true;
            JS::AutoFilename file;
            unsigned line = 0;
            if (JS::DescribeScriptedCaller(cx, &file, &line) && file.get() != nullptr) {
                host->stopFile_ = file.get();
            }
            host->stopLine_ = line;
        }
        return false;
    } catch (...) {
        return false;
    }
}

}  // namespace velmora::script
