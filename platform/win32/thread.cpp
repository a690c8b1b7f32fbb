#include "platform/win32/thread.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <optional>

#include "platform/win32/errors.h"
#include "platform/win32/exception.h"
#include "platform/win32/waitable.h"

namespace {

const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

// One thread. The fields marked "wait lock" change only with the wait lock held, so a wait on the
// thread sees its end in step with everything else it waits for.
class ThreadObject final : public plat::Waitable {
public:
    static constexpr plat::ObjectType kType = plat::ObjectType::Thread;
    ThreadObject(LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD suspendCount)
        : Waitable(kType), start(start), parameter(parameter), suspendCount(suspendCount) {}

    bool IsSignalled(DWORD) const override { return finished; }
    bool Acquire(DWORD) override { return false; }  // an ended thread stays signalled

    const LPTHREAD_START_ROUTINE start;  // null for a thread the platform did not start
    const LPVOID parameter;
    DWORD threadId = 0;          // wait lock; 0 until the thread has reported it
    DWORD suspendCount;          // wait lock; the routine runs once this is 0
    bool finished = false;       // wait lock
    DWORD exitCode = STILL_ACTIVE;  // wait lock
    INT priority = THREAD_PRIORITY_NORMAL;  // wait lock
    std::condition_variable gate;  // the id is known, or the suspend count reached 0
};

// The calling thread's object, and the reference that the running thread holds on it. The
// reference goes when the thread's thread-local storage is torn down, after the routine.
struct RunningThread {
    ThreadObject* object = nullptr;
    ~RunningThread();
};
thread_local RunningThread t_running;
thread_local DWORD t_threadId = 0;
thread_local std::optional<DWORD> t_exitThreadCode;  // set by ExitThread

// Marks `t` ended with `code` and satisfies the waits on it. Wait lock held.
void MarkFinished(ThreadObject& t, DWORD code) {
    t.exitCode = code;
    t.finished = true;
    plat::WakeWaiters();
}

RunningThread::~RunningThread() {
    if (!object) return;
    {
        auto lock = plat::LockWaits();
        if (!object->finished) MarkFinished(*object, t_exitThreadCode.value_or(0));
    }
    object->Release();
    object = nullptr;
}

// Nice value offsets of the priority levels, relative to the process's own.
int NiceOffset(INT priority) {
    switch (priority) {
        case THREAD_PRIORITY_IDLE: return 19;
        case THREAD_PRIORITY_LOWEST: return 10;
        case THREAD_PRIORITY_BELOW_NORMAL: return 5;
        case THREAD_PRIORITY_ABOVE_NORMAL: return -5;
        case THREAD_PRIORITY_HIGHEST: return -10;
        case THREAD_PRIORITY_TIME_CRITICAL: return -20;
        default: return 0;
    }
}

bool IsPriority(INT priority) {
    switch (priority) {
        case THREAD_PRIORITY_IDLE:
        case THREAD_PRIORITY_LOWEST:
        case THREAD_PRIORITY_BELOW_NORMAL:
        case THREAD_PRIORITY_NORMAL:
        case THREAD_PRIORITY_ABOVE_NORMAL:
        case THREAD_PRIORITY_HIGHEST:
        case THREAD_PRIORITY_TIME_CRITICAL:
            return true;
        default:
            return false;
    }
}

// The timer slack of the process as the library found it at load time. A new thread inherits
// its creator's current slack as its own default, so "back to the default" must name this value
// rather than ask the kernel for the thread's default (a thread made by a time-critical thread
// would otherwise keep 1 ns).
const unsigned long g_processTimerSlack = [] {
    const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    return slack > 0 ? static_cast<unsigned long>(slack) : 50000UL;
}();
unsigned long ProcessTimerSlack() { return g_processTimerSlack; }

// Sets the nice value of the live thread `t` for its recorded priority. Raising needs
// CAP_SYS_NICE or a nice limit, so a refusal is expected and ignored. Called with the wait lock
// held and the thread not finished, so its id cannot have been reused.
void ApplyPriority(const ThreadObject& t) {
    // A time-critical thread wakes from its timed waits without the kernel's default 50 us of
    // timer slack. The slack can only be set by the thread itself, so a priority given by another
    // thread takes effect on the slack when the thread starts or sets its own priority.
    if (t.threadId == GetCurrentThreadId()) {
        const unsigned long slack = t.priority == THREAD_PRIORITY_TIME_CRITICAL ? 1UL : ProcessTimerSlack();
        (void)prctl(PR_SET_TIMERSLACK, slack, 0UL, 0UL, 0UL);
    }
    static const int processNice = [] {
        errno = 0;
        int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
        return errno == 0 ? nice : 0;
    }();
    int target = std::clamp(processNice + NiceOffset(t.priority), -20, 19);
    errno = 0;
    int current = getpriority(PRIO_PROCESS, static_cast<id_t>(t.threadId));
    if (errno == 0 && current == target) return;
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(t.threadId), target);
}

// The start of every thread the platform starts. Not noexcept: ExitThread leaves through here.
void* ThreadMain(void* argument) {
    auto* t = static_cast<ThreadObject*>(argument);
    t_running.object = t;
    // Every platform thread has an alternate signal stack, so a stack overflow is reported too.
    struct SignalStack {
        SignalStack() { plat::EnsureSignalStack(); }
        ~SignalStack() { plat::ReleaseSignalStack(); }
    } signalStack;
    {
        auto lock = plat::LockWaits();
        t->threadId = GetCurrentThreadId();
        t->gate.notify_all();
        // A new thread inherits its creator's nice value; give it the one of its own priority.
        ApplyPriority(*t);
        t->gate.wait(lock, [t] { return t->suspendCount == 0; });
        // A priority given while the thread was suspended reaches its timer slack here.
        ApplyPriority(*t);
    }
    // Marks the thread ended when the routine returns, and also when ExitThread unwinds it.
    struct End {
        ThreadObject* t;
        DWORD code = 0;
        ~End() {
            auto lock = plat::LockWaits();
            MarkFinished(*t, t_exitThreadCode.value_or(code));
        }
    } end{t};
    end.code = t->start(t->parameter);
    return nullptr;
}

plat::ObjectRef<ThreadObject> ReferenceThread(HANDLE handle) {
    plat::ObjectRef<ThreadObject> t = plat::ReferenceHandleAs<ThreadObject>(handle);
    if (!t) SetLastError(ERROR_INVALID_HANDLE);
    return t;
}

// The stack size a thread gets for a request of `requested` bytes (0: the default).
size_t StackSize(SIZE_T requested, bool reservation, const pthread_attr_t& attr) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t size = std::max<size_t>(requested, static_cast<size_t>(PTHREAD_STACK_MIN));
    size = (size + page - 1) / page * page;
    if (!reservation) {
        size_t defaultSize = 0;
        pthread_attr_getstacksize(&attr, &defaultSize);
        size = std::max(size, defaultSize);
    }
    return size;
}

}  // namespace

namespace plat {

ObjectRef<KernelObject> CurrentThreadObject() {
    if (!t_running.object) {
        auto* t = new ThreadObject(nullptr, nullptr, 0);
        t->threadId = GetCurrentThreadId();
        t_running.object = t;
    }
    t_running.object->AddRef();
    return ObjectRef<KernelObject>::Adopt(t_running.object);
}

}  // namespace plat

extern "C" {

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId) {
    if (!start) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto t = plat::MakeObject<ThreadObject>(start, parameter, (creationFlags & CREATE_SUSPENDED) ? 1u : 0u);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = 0;
    if (stackSize != 0) {
        rc = pthread_attr_setstacksize(&attr, StackSize(stackSize, creationFlags & STACK_SIZE_PARAM_IS_A_RESERVATION, attr));
    }
    if (rc == 0) {
        t->AddRef();  // the running thread's reference, handed to ThreadMain
        pthread_t pthread;
        rc = pthread_create(&pthread, &attr, ThreadMain, t.get());
        if (rc != 0) t->Release();
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        SetLastError(rc == EINVAL ? ERROR_INVALID_PARAMETER : ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    DWORD id;
    {
        auto lock = plat::LockWaits();
        t->gate.wait(lock, [&] { return t->threadId != 0; });
        id = t->threadId;
    }
    HANDLE handle = plat::NewHandle(t.get());
    if (threadId) *threadId = id;
    return handle;
}

DWORD ResumeThread(HANDLE thread) {
    auto t = ReferenceThread(thread);
    if (!t) return static_cast<DWORD>(-1);
    auto lock = plat::LockWaits();
    DWORD previous = t->suspendCount;
    if (previous > 0 && --t->suspendCount == 0) t->gate.notify_all();
    return previous;
}

DWORD SuspendThread(HANDLE thread) {
    auto t = ReferenceThread(thread);
    if (!t) return static_cast<DWORD>(-1);
    auto lock = plat::LockWaits();
    // Only a thread still held at its start can be held longer; a count of 0 means it runs.
    if (t->suspendCount == 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return static_cast<DWORD>(-1);
    }
    if (t->suspendCount >= MAXIMUM_SUSPEND_COUNT) {
        SetLastError(ERROR_SIGNAL_REFCOUNT_EXCEEDED);
        return static_cast<DWORD>(-1);
    }
    return t->suspendCount++;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    auto t = ReferenceThread(thread);
    if (!t) return FALSE;
    if (!exitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto lock = plat::LockWaits();
    *exitCode = t->finished ? t->exitCode : STILL_ACTIVE;
    return TRUE;
}

void ExitThread(DWORD exitCode) {
    t_exitThreadCode = exitCode;
    pthread_exit(nullptr);
}

INT GetThreadPriority(HANDLE thread) {
    auto t = ReferenceThread(thread);
    if (!t) return THREAD_PRIORITY_ERROR_RETURN;
    auto lock = plat::LockWaits();
    return t->priority;
}

BOOL SetThreadPriority(HANDLE thread, INT priority) {
    auto t = ReferenceThread(thread);
    if (!t) return FALSE;
    if (!IsPriority(priority)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto lock = plat::LockWaits();
    t->priority = priority;
    if (!t->finished) ApplyPriority(*t);
    return TRUE;
}

HANDLE GetCurrentThread() { return kCurrentThread; }

DWORD GetCurrentThreadId() {
    if (t_threadId == 0) t_threadId = static_cast<DWORD>(gettid());
    return t_threadId;
}

DWORD GetThreadId(HANDLE thread) {
    auto t = ReferenceThread(thread);
    if (!t) return 0;
    auto lock = plat::LockWaits();
    return t->threadId;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

}
