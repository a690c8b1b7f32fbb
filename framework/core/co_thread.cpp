/*
 * Runs a caller's routine on a Win32 thread owned by a COM object, which also offers keyed pointer
 * stores, tracked events and semaphores, and waits that end when the object goes away. Start can
 * create the thread once, and the static entry function then calls the routine with the object.
 * FinalRelease raises a stop flag, wakes the waits, lets the thread finish and only then closes
 * the handles. One critical section guards the stores and is also lent to callers through Lock and
 * Unlock, while a separate mutex guards the handle lists.
 */
#include "framework/core/co_thread.h"

#include <cxxabi.h>

#include <algorithm>

#include "platform/com/factory.h"
#include "platform/com/module_lock.h"
#include "platform/win32/clock.h"
#include "platform/win32/handle.h"
#include "platform/win32/thread.h"
#include "platform/win32/waitable.h"

namespace velmora {

namespace {

// Holds the thread lock for one scope.
class Locked {
public:
    explicit Locked(CRITICAL_SECTION& cs) : cs_(cs) { EnterCriticalSection(&cs_); }
    ~Locked() { LeaveCriticalSection(&cs_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    CRITICAL_SECTION& cs_;
};

// Both stores start with 17 buckets and give buckets back once they are mostly empty.
constexpr std::size_t kStoreBuckets = 17;

// Shrinks only when fewer than a quarter of the buckets are used, and then asks for twice the
// entry count, so a store near the limit does not rehash on every call. With 10 entries in 67
// buckets, 40 is below 67 and 20 buckets are requested; the request never falls below 17.
template <class Store>
void ShrinkAfterRemove(Store& store) {
    if (store.bucket_count() <= kStoreBuckets || store.size() * 4 >= store.bucket_count()) return;
    try {
        store.rehash(std::max(kStoreBuckets, store.size() * 2));
    } catch (...) {
        // Keeping the larger table is always correct.
    }
}

// Removes `key` from `store`: its value, or `fallback` when it is not stored.
template <class Store, class Key>
void* Remove(Store& store, const Key& key, void* fallback) {
    auto it = store.find(key);
    if (it == store.end()) return fallback;
    // Copied out first, because erasing invalidates the iterator. The pointer is handed back to
    // the caller and not freed.
    void* value = it->second;
    store.erase(it);
    ShrinkAfterRemove(store);
    return value;
}

template <class Store, class Key>
void* Find(const Store& store, const Key& key, void* fallback) {
    auto it = store.find(key);
    // The fallback means "not stored": a key stored with a null value gives null, not the
    // fallback.
    return it == store.end() ? fallback : it->second;
}

}  // namespace

// Multiplies by 33 and adds each character, wrapping on overflow: "ab" gives 97 × 33 + 98 = 3299.
// The cast to signed char makes bytes above 127 hash alike whether or not the platform's plain
// char is signed.
std::size_t CCoThread::NameHash::operator()(std::string_view name) const noexcept {
    std::size_t h = 0;
    for (char c : name) h = h * 33 + static_cast<std::size_t>(static_cast<signed char>(c));
    return h;
}

CCoThread::CCoThread() : data_(kStoreBuckets), namedData_(kStoreBuckets), priority_(THREAD_PRIORITY_NORMAL) {
    InitializeCriticalSection(&lock_);
}

CCoThread::~CCoThread() { DeleteCriticalSection(&lock_); }

HRESULT CCoThread::FinalConstruct() {
    wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return wake_ ? S_OK : E_OUTOFMEMORY;
}

void CCoThread::FinalRelease() {
    // Set before anything is signalled, so that a wait woken below sees the flag in WaitResult and
    // fails instead of reporting a real signal.
    stopping_.store(true, std::memory_order_release);
    {
        // Wakes every wait on the object's handles; a wait that starts later fails at once.
        std::lock_guard<std::mutex> lists(listsLock_);
        for (HANDLE s : semaphores_) ::ReleaseSemaphore(s, 1, nullptr);
        for (HANDLE e : events_) ::SetEvent(e);
    }
    if (wake_) ::SetEvent(wake_);

    if (HANDLE thread = thread_.load(std::memory_order_acquire)) {
        // Once for a thread held at its start; the routine then sees its first wait fail.
        ::ResumeThread(thread);
        // A thread waiting for its own end would never return, so the wait is skipped when the
        // routine itself releases the object.
        if (::GetCurrentThreadId() != threadId_.load(std::memory_order_acquire)) {
            ::WaitForSingleObject(thread, INFINITE);
        }
        // Closing the handle leaves a thread that is still running (the routine that released
        // its own object) to end on its own.
        ::CloseHandle(thread);
        thread_.store(nullptr, std::memory_order_release);
    }

    // Taken anew and not held across the wait above: the routine may still create or close handles
    // on its way out, which needs this mutex, and holding it would deadlock. The handles are
    // closed only now so that they stay valid until the wait is over.
    std::lock_guard<std::mutex> lists(listsLock_);
    for (HANDLE s : semaphores_) ::CloseHandle(s);
    for (HANDLE e : events_) ::CloseHandle(e);
    semaphores_.clear();
    events_.clear();
    if (wake_) ::CloseHandle(wake_);
    wake_ = nullptr;
}

HRESULT CCoThread::Start(void* parameter, void* context, CoThreadRoutine routine, bool suspended,
                         DWORD stackSize) {
    if (!routine) return E_POINTER;
    // Marks the attempt, not the success: after a failed thread creation a second Start fails too.
    // A null routine is turned away earlier and does not use up the attempt.
    if (startTried_.exchange(true)) return E_FAIL;
    parameter_ = parameter;
    context_ = context;
    routine_ = routine;
    // Always made held, so the handle and the id are stored before the routine can ask for them.
    DWORD id = 0;
    HANDLE thread = ::CreateThread(nullptr, stackSize, &CCoThread::ThreadStartRoutine, this, CREATE_SUSPENDED, &id);
    if (!thread) return E_FAIL;
    // Stored before the handle, so whoever sees a non-null handle, as FinalRelease does, also sees
    // the matching id.
    threadId_.store(id, std::memory_order_release);
    thread_.store(thread, std::memory_order_release);
    if (!suspended) ::ResumeThread(thread);
    return S_OK;
}

DWORD CCoThread::ThreadStartRoutine(LPVOID argument) {
    auto* self = static_cast<CCoThread*>(argument);
    // The library's code runs on this thread until it ends, also after a routine that released
    // its own object has come back here.
    plat::com::ModuleLockHold hold;
    // Picks up a priority that was set while the thread was still held at its start.
    self->priority_.store(::GetThreadPriority(::GetCurrentThread()), std::memory_order_relaxed);
    try {
        // The routine may release the object, so nothing after this call may touch self.
        self->routine_(self->context_, self, self->parameter_);
    } catch (abi::__forced_unwind&) {
        throw;  // ExitThread on the way out: the unwinding must go on
    } catch (...) {
        // A routine's exception ends its thread, not the process.
    }
    return 0;
}

std::size_t CCoThread::ListedEvents() {
    std::lock_guard<std::mutex> lists(listsLock_);
    return events_.size();
}

std::size_t CCoThread::ListedSemaphores() {
    std::lock_guard<std::mutex> lists(listsLock_);
    return semaphores_.size();
}

// Adds a new handle to its list, or closes it and returns null if the list cannot grow. A handle
// that reaches the caller is thus always one that FinalRelease will close unless CloseListed does
// so first.
HANDLE CCoThread::Listed(std::vector<HANDLE>& list, HANDLE made) {
    if (!made) return nullptr;
    try {
        std::lock_guard<std::mutex> lists(listsLock_);
        list.push_back(made);
    } catch (...) {
        ::CloseHandle(made);
        return nullptr;
    }
    return made;
}

HRESULT CCoThread::CloseListed(HANDLE handle) {
    if (!handle) return E_FAIL;
    {
        // Delisting comes before closing, so FinalRelease cannot signal or close a handle value
        // that is no longer valid. Both lists are searched, so either kind of handle may be
        // passed.
        std::lock_guard<std::mutex> lists(listsLock_);
        for (auto* list : {&events_, &semaphores_}) {
            list->erase(std::remove(list->begin(), list->end(), handle), list->end());
        }
    }
    return ::CloseHandle(handle) ? S_OK : E_FAIL;
}

HANDLE CCoThread::CreateEvent(bool manualReset, bool initiallySet) {
    return Listed(events_, CreateEventW(nullptr, manualReset, initiallySet, nullptr));
}

HANDLE CCoThread::CreateSemaphore(LONG initialCount, LONG maximumCount) {
    return Listed(semaphores_, CreateSemaphoreW(nullptr, initialCount, maximumCount, nullptr));
}

HRESULT CCoThread::CloseEvent(HANDLE event) { return CloseListed(event); }

HRESULT CCoThread::CloseSemaphore(HANDLE semaphore) { return CloseListed(semaphore); }

// This is the same critical section the data methods use. It is recursive, so a caller may hold it
// across GetData and SetData to make the pair one step; each Lock needs an Unlock on the same
// thread.
HRESULT CCoThread::Lock() {
    EnterCriticalSection(&lock_);
    return S_OK;
}

HRESULT CCoThread::Unlock() {
    LeaveCriticalSection(&lock_);
    return S_OK;
}

BOOL CCoThread::TryLock() { return TryEnterCriticalSection(&lock_); }

void* CCoThread::RemoveData(UINT key, void* fallback) {
    Locked locked(lock_);
    return Remove(data_, key, fallback);
}

void* CCoThread::RemoveNamedData(const char* name, void* fallback) {
    if (!name) return fallback;
    Locked locked(lock_);
    return Remove(namedData_, std::string_view(name), fallback);
}

void* CCoThread::GetData(UINT key, void* fallback) {
    Locked locked(lock_);
    return Find(data_, key, fallback);
}

void* CCoThread::GetNamedData(const char* name, void* fallback) {
    if (!name) return fallback;
    Locked locked(lock_);
    return Find(namedData_, std::string_view(name), fallback);
}

HRESULT CCoThread::SetData(UINT key, void* value) {
    Locked locked(lock_);
    try {
        data_[key] = value;  // a failed insertion leaves the store as it was
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CCoThread::SetNamedData(const char* name, void* value) {
    if (!name) return E_INVALIDARG;
    Locked locked(lock_);
    try {
        // Looking the name up first means that replacing a value inserts nothing; only a new name
        // goes through emplace.
        auto it = namedData_.find(std::string_view(name));
        if (it != namedData_.end()) {
            it->second = value;
        } else {
            namedData_.emplace(name, value);
        }
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Returns the remembered value without asking the system; SetPriority updates it only after the
// system has accepted the change.
INT CCoThread::GetPriority() { return priority_.load(std::memory_order_relaxed); }

HRESULT CCoThread::SetPriority(INT priority) {
    if (!::SetThreadPriority(thread_.load(std::memory_order_acquire), priority)) return E_FAIL;
    priority_.store(priority, std::memory_order_relaxed);
    return S_OK;
}

// Null before a successful Start. The object keeps ownership and closes the handle in
// FinalRelease, so callers must not close it.
HANDLE CCoThread::GetHandle() { return thread_.load(std::memory_order_acquire); }

DWORD CCoThread::GetThreadId() { return threadId_.load(std::memory_order_acquire); }

// The system call returns the previous suspend count, or -1 on failure, so resuming a thread that
// was not suspended also counts as success.
bool CCoThread::Resume() { return ::ResumeThread(thread_.load(std::memory_order_acquire)) != static_cast<DWORD>(-1); }

bool CCoThread::Suspend() { return ::SuspendThread(thread_.load(std::memory_order_acquire)) != static_cast<DWORD>(-1); }

// The leading :: selects the system function; without it this method's own name would be found
// instead. The same holds for the wrappers below.
BOOL CCoThread::PulseEvent(HANDLE event) { return ::PulseEvent(Own(event)); }

BOOL CCoThread::ResetEvent(HANDLE event) { return ::ResetEvent(Own(event)); }

BOOL CCoThread::SetEvent(HANDLE event) { return ::SetEvent(Own(event)); }

BOOL CCoThread::ReleaseSemaphore(HANDLE semaphore, LONG count, LONG* previous) {
    return ::ReleaseSemaphore(semaphore, count, previous);
}

HRESULT CCoThread::WaitResult(DWORD result, DWORD count) const {
    // Checked before the result, because FinalRelease signals the handles to wake waiters and such
    // a wake-up looks like success.
    if (Stopping()) return E_FAIL;
    // The cap of 64 keeps other codes from passing as an index: with a count of 200, an abandoned
    // result of 128 would otherwise count as signalled. The unsigned subtraction also leaves
    // WAIT_FAILED far above the range.
    if (result - WAIT_OBJECT_0 < std::min<DWORD>(count, MAXIMUM_WAIT_OBJECTS)) return S_OK;
    return result == WAIT_TIMEOUT ? S_FALSE : E_FAIL;
}

HRESULT CCoThread::Wait(HANDLE handle, DWORD milliseconds) {
    if (Stopping()) return E_FAIL;
    return WaitResult(::WaitForSingleObject(Own(handle), milliseconds), 1);
}

// Reports only that the wait was satisfied, not which handle did it. The flag is tested before and
// after waiting, as in Wait.
HRESULT CCoThread::WaitMultiple(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds) {
    if (Stopping()) return E_FAIL;
    return WaitResult(::WaitForMultipleObjects(count, handles, waitAll, milliseconds), count);
}

HRESULT StartThread(ICoThread* thread, void* parameter, void* context, CoThreadRoutine routine, bool suspended,
                    DWORD stackSize) {
    if (!thread) return E_POINTER;
    // Start belongs to the class and not to the interface, so another implementation of ICoThread
    // is refused with E_INVALIDARG.
    auto* object = dynamic_cast<CCoThread*>(thread);
    if (!object) return E_INVALIDARG;
    return object->Start(parameter, context, routine, suspended, stackSize);
}

HRESULT CreateCoThread(ICoThread** out) {
    return plat::com::CreateInstance<CCoThread>(nullptr, IID_ICoThread, reinterpret_cast<void**>(out));
}

HRESULT CoThreadClassObject(REFIID riid, void** out) {
    return plat::com::ClassFactory<CCoThread, plat::com::FactoryCreation::kAggregatedOnly>::GetClassObject(riid,
                                                                                                          out);
}

}  // namespace velmora
