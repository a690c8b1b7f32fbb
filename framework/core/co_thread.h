// The framework's thread object: CCoThread implements ICoThread over one platform thread, with
// its wake event, its lock, the events and semaphores it makes for its users and two keyed stores.
// Every method may be called from any thread. The last release stops and joins the thread (on the
// thread itself it cannot join and does not), then closes every handle the object still holds.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/include/velmora/thread.h"
#include "platform/com/object.h"
#include "platform/win32/sync.h"

namespace velmora {

class CCoThread final : public plat::com::Object<CCoThread, plat::com::Entry<ICoThread, IID_ICoThread>> {
public:
    // Only the class map makes it with an outer object; such an object is never started.
    static constexpr bool kAggregatable = true;

    CCoThread();
    ~CCoThread();

    // Makes the wake event, so the own event works before the thread is started. E_OUTOFMEMORY
    // when it cannot be made.
    HRESULT FinalConstruct();

    // Shutdown, run by the last release: sets the stop flag, releases every listed semaphore
    // once, sets every listed event and the wake event, resumes the thread once and waits for it
    // without time-out, then closes the thread handle, the listed handles and the wake event.
    // On the object's own thread (the routine dropped the last reference) it does not wait: the
    // routine is still running, and the wait would be for itself. The thread then goes on
    // without the object and must not touch it after that Release returns.
    void FinalRelease();

    // Starts the thread: stores the arguments and runs routine(context, this, parameter) on a new
    // thread with `stackSize` bytes of stack (0: the default), held at its start until Resume
    // when `suspended` is set. S_OK; E_POINTER for a null routine; E_FAIL when the thread cannot
    // be made or the object was started (or tried to start) before: there is no restart, and an
    // object whose start failed can only be released. The handle and the id are known to the
    // routine from its first instruction on.
    HRESULT Start(void* parameter, void* context, CoThreadRoutine routine, bool suspended, DWORD stackSize);

    // How many handles made by CreateEvent / CreateSemaphore are still listed for closing.
    // Diagnostics only: the lists change under other threads.
    std::size_t ListedEvents();
    std::size_t ListedSemaphores();

    // ICoThread. A null handle stands for the wake event where ICoThread says so; CloseEvent and
    // CloseSemaphore answer E_FAIL also for a handle that is not open (nothing was closed).
    HANDLE STDMETHODCALLTYPE CreateEvent(bool manualReset, bool initiallySet) override;
    HANDLE STDMETHODCALLTYPE CreateSemaphore(LONG initialCount, LONG maximumCount) override;
    HRESULT STDMETHODCALLTYPE CloseEvent(HANDLE event) override;
    HRESULT STDMETHODCALLTYPE CloseSemaphore(HANDLE semaphore) override;
    HRESULT STDMETHODCALLTYPE Lock() override;
    // A null name is no key: the named operations answer `fallback` for it, and SetNamedData
    // E_INVALIDARG.
    void* STDMETHODCALLTYPE RemoveData(UINT key, void* fallback) override;
    void* STDMETHODCALLTYPE RemoveNamedData(const char* name, void* fallback) override;
    INT STDMETHODCALLTYPE GetPriority() override;
    HANDLE STDMETHODCALLTYPE GetHandle() override;
    DWORD STDMETHODCALLTYPE GetThreadId() override;
    HRESULT STDMETHODCALLTYPE Unlock() override;
    BOOL STDMETHODCALLTYPE PulseEvent(HANDLE event) override;
    void* STDMETHODCALLTYPE GetData(UINT key, void* fallback) override;
    void* STDMETHODCALLTYPE GetNamedData(const char* name, void* fallback) override;
    BOOL STDMETHODCALLTYPE ReleaseSemaphore(HANDLE semaphore, LONG count, LONG* previous) override;
    BOOL STDMETHODCALLTYPE ResetEvent(HANDLE event) override;
    bool STDMETHODCALLTYPE Resume() override;
    BOOL STDMETHODCALLTYPE SetEvent(HANDLE event) override;
    HRESULT STDMETHODCALLTYPE SetData(UINT key, void* value) override;
    HRESULT STDMETHODCALLTYPE SetNamedData(const char* name, void* value) override;
    HRESULT STDMETHODCALLTYPE SetPriority(INT priority) override;
    bool STDMETHODCALLTYPE Suspend() override;
    BOOL STDMETHODCALLTYPE TryLock() override;
    HRESULT STDMETHODCALLTYPE WaitMultiple(DWORD count, const HANDLE* handles, bool waitAll,
                                           DWORD milliseconds) override;
    HRESULT STDMETHODCALLTYPE Wait(HANDLE handle, DWORD milliseconds) override;

private:
    // Names hash as h = h * 33 + c over their bytes taken as signed; lookups take a view, so
    // reading a store never allocates.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept;
    };
    using IntStore = std::unordered_map<UINT, void*>;
    using NameStore = std::unordered_map<std::string, void*, NameHash, std::equal_to<>>;

    // The thread procedure: records the thread's priority, then runs the routine.
    static DWORD ThreadStartRoutine(LPVOID self);

    bool Stopping() const { return stopping_.load(std::memory_order_acquire); }
    // Maps a wait result over `count` handles to S_OK / S_FALSE / E_FAIL, E_FAIL also when the
    // stop flag was set meanwhile.
    HRESULT WaitResult(DWORD result, DWORD count) const;
    HANDLE Own(HANDLE event) const { return event ? event : wake_; }
    // Lists a handle just made; closes it and answers null when the list cannot grow.
    HANDLE Listed(std::vector<HANDLE>& list, HANDLE made);
    // Takes `handle` off both lists and closes it.
    HRESULT CloseListed(HANDLE handle);

    IntStore data_;
    NameStore namedData_;
    // The handle lists have a lock of their own rather than the thread lock: the routine may hold
    // the thread lock while it waits, and shutdown must still reach its handles to wake it.
    std::mutex listsLock_;
    std::vector<HANDLE> semaphores_;
    std::vector<HANDLE> events_;
    CRITICAL_SECTION lock_;  // guards the two stores; offered to users by Lock / Unlock / TryLock
    std::atomic<bool> stopping_{false};
    std::atomic<bool> startTried_{false};
    std::atomic<DWORD> threadId_{0};
    std::atomic<INT> priority_;
    std::atomic<HANDLE> thread_{nullptr};
    HANDLE wake_ = nullptr;
    void* parameter_ = nullptr;
    void* context_ = nullptr;
    CoThreadRoutine routine_ = nullptr;
};

// Starts `thread`, which must be a CCoThread of this library (see CCoThread::Start): E_POINTER
// for a null thread, E_INVALIDARG for a thread object of another implementation. The framework
// object, the log and the utility start theirs with stack size 0, not suspended, parameter null
// and themselves as the context.
HRESULT StartThread(ICoThread* thread, void* parameter, void* context, CoThreadRoutine routine, bool suspended,
                    DWORD stackSize);

// Makes a new, unstarted thread object and stores it in *out with one reference. E_POINTER for a
// null out; otherwise the failure of construction with *out null.
HRESULT CreateCoThread(ICoThread** out);

// The class map entry of CLSID_CoThread: the class factory, which makes thread objects only as
// a part of an outer object (without one: E_FAIL, out null). What DllGetClassObject answers.
HRESULT CoThreadClassObject(REFIID riid, void** out);

}  // namespace velmora
