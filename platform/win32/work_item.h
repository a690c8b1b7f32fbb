// The system thread pool as the player's building blocks use it: QueueUserWorkItem runs a
// function on a pool thread while the caller goes on. Items never wait for each other: an item
// that finds no idle thread gets a new one. A thread whose item has returned waits up to five
// seconds for another before it ends (at most four wait), as the system pool keeps its threads,
// so queuing does not start a thread each time. The platform counts the items that have not
// returned yet, so shut-down and tests can wait until none is left. Thread-safe.
#pragma once

#include "platform/win32/thread.h"
#include "platform/win32/types.h"

#define WT_EXECUTEDEFAULT 0x00000000u
#define WT_EXECUTELONGFUNCTION 0x00000010u

extern "C" {

// Queues function(context) on a pool thread and returns TRUE at once; the function's result is
// ignored. Flags are accepted as given (WT_EXECUTELONGFUNCTION is what the callers pass; every
// item runs on its own thread anyway). FALSE with ERROR_INVALID_PARAMETER for a null function,
// with ERROR_NOT_ENOUGH_MEMORY when no thread can be started (or the test hook says so); the
// function is then never called.
PLAT_API BOOL QueueUserWorkItem(LPTHREAD_START_ROUTINE function, PVOID context, ULONG flags);

}  // extern "C"

namespace plat {

// Blocks until every queued item has returned, including items queued while it waits. Must not
// be called from inside an item (it would wait for itself).
PLAT_API void WaitForWorkItems();
// The number of queued items that have not returned yet.
PLAT_API int PendingWorkItems();

namespace testing {
// While on, QueueUserWorkItem fails as when no thread can be started.
PLAT_API void SetWorkItemQueueFails(bool fail);
// The number of threads blocked in WaitForWorkItems, so a test can see shut-down waiting.
PLAT_API int WorkItemWaiters();
// The number of pool threads waiting for an item that none has been handed yet.
PLAT_API int IdleWorkItemThreads();
// How long a thread waits for another item, in milliseconds; threads waiting already measure
// their wait against the new value. Negative: back to the five seconds.
PLAT_API void SetWorkItemIdleWait(int milliseconds);
}  // namespace testing

}  // namespace plat
