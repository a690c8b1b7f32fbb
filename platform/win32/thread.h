// Threads behind handles. A thread is a detached pthread; its object lives while a handle or the
// running thread holds it, and its handle is waitable, signalled once the thread has ended.
// Closing the handle does not stop the thread. Priorities are recorded and applied best effort
// as nice values. Thread ids are Linux thread ids (gettid). Thread-safe.
#pragma once

#include "platform/win32/handle.h"
#include "platform/win32/types.h"

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID parameter);

#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u
#define STILL_ACTIVE 259u
#define MAXIMUM_SUSPEND_COUNT 127u

#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

extern "C" {

// Starts a thread that runs start(parameter); its return value becomes the exit code. Returns a
// handle (null with the last error on failure: ERROR_INVALID_PARAMETER for a null routine,
// ERROR_NOT_ENOUGH_MEMORY when the host refuses a thread) and stores the thread's id in *threadId
// (may be null); the id is what GetCurrentThreadId returns inside the thread. `stackSize` 0 gives
// the default stack. A larger size is honoured (rounded up to whole pages); a smaller one keeps the
// default, as Windows keeps its default reservation, unless STACK_SIZE_PARAM_IS_A_RESERVATION makes
// it the whole stack (never below PTHREAD_STACK_MIN). With CREATE_SUSPENDED the thread exists and
// has its id but runs the routine only once ResumeThread has brought its suspend count to 0.
// Security attributes are ignored.
PLAT_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                             LPVOID parameter, DWORD creationFlags, LPDWORD threadId);

// Lowers the suspend count of a thread held at its start and lets it run when the count reaches 0.
// Returns the count before the call: 0 for a thread that already runs (or ended), (DWORD)-1 with
// ERROR_INVALID_HANDLE for a handle that is not a thread.
PLAT_API DWORD ResumeThread(HANDLE thread);

// Raises the suspend count of a thread that has not started running yet (created suspended) and
// returns the count before the call. A running thread, the caller included, cannot be stopped
// safely at an arbitrary point with POSIX threads: that gives (DWORD)-1 with ERROR_NOT_SUPPORTED.
// Past MAXIMUM_SUSPEND_COUNT: (DWORD)-1 with ERROR_SIGNAL_REFCOUNT_EXCEEDED.
PLAT_API DWORD SuspendThread(HANDLE thread);

// Stores the exit code of the thread in *exitCode, or STILL_ACTIVE while it has not ended.
PLAT_API BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);

// Ends the calling thread with `exitCode`. It leaves through pthread_exit, whose unwinding runs
// the destructors of every frame on the way out, so nothing the thread owns on its stack leaks.
// Hence a `catch (...)` on the way must rethrow, and no noexcept function may be on the way: the
// C++ run-time aborts the process otherwise. A thread the platform did not start ends the same way.
[[noreturn]] PLAT_API void ExitThread(DWORD exitCode);

// The recorded priority of the thread (THREAD_PRIORITY_*), or THREAD_PRIORITY_ERROR_RETURN with
// ERROR_INVALID_HANDLE.
PLAT_API INT GetThreadPriority(HANDLE thread);

// Records `priority` (one of the THREAD_PRIORITY_* values, else ERROR_INVALID_PARAMETER) and
// applies it as the thread's nice value where the host allows; raising needs a privilege this
// process rarely has, and that refusal does not fail the call.
PLAT_API BOOL SetThreadPriority(HANDLE thread, INT priority);

// The pseudo handle (HANDLE)-2 that stands for the calling thread in thread, wait and handle calls.
PLAT_API HANDLE GetCurrentThread();

// The Linux thread id of the calling thread.
PLAT_API DWORD GetCurrentThreadId();

// The id of the thread of `thread`, or 0 with ERROR_INVALID_HANDLE.
PLAT_API DWORD GetThreadId(HANDLE thread);

// The process id.
PLAT_API DWORD GetCurrentProcessId();

}

namespace plat {

// Internal to the platform library (not exported): the calling thread's object with a reference
// for the caller. A thread the platform did not start gets one on first use, signalled when the
// thread ends (its exit code then is 0 unless it left through ExitThread).
ObjectRef<KernelObject> CurrentThreadObject();

}  // namespace plat
