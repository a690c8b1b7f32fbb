// Events, semaphores and waits on kernel objects. Every waitable object, every blocked wait and
// every Sleep share one lock and one first-come list of waits: a change that signals an object
// satisfies, in arrival order, each wait that can now be satisfied, so no wake-up is lost and a
// wait for several objects takes all of them at once or none. Time-outs are measured on the
// process clock (clock.h). Thread-safe.
#pragma once

#include <mutex>

#include "platform/win32/clock.h"
#include "platform/win32/handle.h"
#include "platform/win32/types.h"

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

#define SYNCHRONIZE 0x00100000u
#define EVENT_MODIFY_STATE 0x00000002u
#define EVENT_ALL_ACCESS 0x001F0003u
#define SEMAPHORE_MODIFY_STATE 0x00000002u
#define SEMAPHORE_ALL_ACCESS 0x001F0003u

extern "C" {

// Creates an event: manual-reset (stays signalled until ResetEvent) or auto-reset (a wait that
// takes it resets it), signalled at once when `initialState` is set. With a name that a live
// event holds, returns a new handle to that event (its state unchanged) with the last error
// ERROR_ALREADY_EXISTS; a name that another kind of object holds fails with ERROR_INVALID_HANDLE.
// Otherwise the last error is 0. An empty name is no name. Security attributes are ignored.
PLAT_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                             LPCWSTR name);
// As CreateEventW with a name in the ANSI code page (ERROR_INVALID_NAME when it cannot be read).
PLAT_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                             LPCSTR name);

// A new handle to the live event named `name`: ERROR_FILE_NOT_FOUND when there is none,
// ERROR_INVALID_HANDLE when the name belongs to another kind of object.
PLAT_API HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
PLAT_API HANDLE OpenEventA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);

// Signals the event and satisfies the waits that can now be satisfied (an auto-reset event
// releases one waiter and resets, or stays signalled when nobody waits).
PLAT_API BOOL SetEvent(HANDLE event);
// Puts the event back into the unsignalled state.
PLAT_API BOOL ResetEvent(HANDLE event);
// Signals the event for the waits present at this instant only, then resets it: a manual-reset
// event releases every current waiter, an auto-reset event at most one; with no waiter nothing
// happens. A wait for several objects counts the pulse only if its other objects are signalled
// at that instant.
PLAT_API BOOL PulseEvent(HANDLE event);

// Creates a semaphore with `initialCount` of `maximumCount` (0 <= initial <= maximum, maximum > 0,
// else ERROR_INVALID_PARAMETER). Names behave as for CreateEventW.
PLAT_API HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount,
                                 LPCWSTR name);
PLAT_API HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount,
                                 LPCSTR name);
// A new handle to the live semaphore named `name` (errors as for OpenEventW).
PLAT_API HANDLE OpenSemaphoreW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);

// Adds `releaseCount` (> 0) to the semaphore and stores the count before it in *previousCount
// (may be null). A count that would pass the maximum changes nothing and fails with
// ERROR_TOO_MANY_POSTS.
PLAT_API BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount);

// Waits until `handle` is signalled and acquires it (an auto-reset event resets, a semaphore
// counts down; manual-reset events and finished threads stay signalled). Returns WAIT_OBJECT_0,
// WAIT_TIMEOUT after `milliseconds` on the process clock (INFINITE: never), or WAIT_FAILED with
// ERROR_INVALID_HANDLE for a handle that is not open or cannot be waited on.
PLAT_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// Waits for any (the lowest signalled index i: WAIT_OBJECT_0 + i) or all (WAIT_OBJECT_0, all
// acquired together, never some of them) of `count` handles. WAIT_FAILED with
// ERROR_INVALID_PARAMETER when `count` is 0 or above MAXIMUM_WAIT_OBJECTS, `handles` is null, or a
// wait for all names one object twice; with ERROR_INVALID_HANDLE when a handle is not waitable.
PLAT_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// The same waits; there are no asynchronous procedure calls here, so `alertable` changes nothing.
PLAT_API DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable);
PLAT_API DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll,
                                        DWORD milliseconds, BOOL alertable);

}

namespace plat {

// A kernel object that waits can acquire. Its signalled state may change only with the wait lock
// held (LockWaits), and after a change that may signal it the changer calls WakeWaiters.
class Waitable : public KernelObject {
public:
    Waitable* AsWaitable() override { return this; }

    // Whether a wait by thread `threadId` could acquire the object now. Wait lock held.
    virtual bool IsSignalled(DWORD threadId) const = 0;

    // Acquires the object for `threadId`, which IsSignalled allowed just before: consumes what
    // the kind consumes. Returns true when the acquisition is an abandoned one (a mutex whose
    // owner ended), reported as WAIT_ABANDONED_0 + index. Wait lock held.
    virtual bool Acquire(DWORD threadId) = 0;

protected:
    using KernelObject::KernelObject;
};

// Internal to the platform library (not exported).

// Takes the one lock of the wait layer.
std::unique_lock<std::mutex> LockWaits();

// Satisfies, in arrival order, every blocked wait that can be satisfied now, and wakes those.
// Wait lock held.
void WakeWaiters();

// Blocks the calling thread until it acquires any or all of `objects` or `milliseconds` pass on
// the process clock, as WaitForMultipleObjects does, with the arguments already checked. With
// `count` 0 it can only time out (Sleep). Takes the wait lock itself.
DWORD WaitForObjects(Waitable* const* objects, DWORD count, bool waitAll, DWORD milliseconds);

// Ends, with WAIT_TIMEOUT, every timed wait whose deadline is at or before `counter`; used while
// the clock is manual. Wait lock held.
void ExpireTimedWaits(LONGLONG counter);

// Wakes every timed wait so it measures its time-out again (after the clock changed mode).
// Wait lock held.
void RecheckTimedWaits();

}  // namespace plat
