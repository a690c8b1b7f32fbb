// The work-item pool: one detached thread per item, counted under one lock so that
// WaitForWorkItems can wait for the count to reach zero.
#include "platform/win32/work_item.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/win32/errors.h"

namespace {

struct Pool {
    std::mutex mutex;
    std::condition_variable idle;
    int pending = 0;
    int waiters = 0;
    std::atomic<bool> failQueue{false};
};

// Never destroyed: an item still finishing while the process exits must find it intact.
Pool& ThePool() {
    static Pool* pool = new Pool;
    return *pool;
}

void Finished(Pool& pool) {
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (--pool.pending == 0) pool.idle.notify_all();
}

}  // namespace

BOOL QueueUserWorkItem(LPTHREAD_START_ROUTINE function, PVOID context, ULONG) {
    if (function == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Pool& pool = ThePool();
    if (pool.failQueue.load()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        ++pool.pending;
    }
    try {
        std::thread([&pool, function, context] {
            // An exception must not end the process from a pool thread; the item's own code
            // handles what it can, the rest is dropped here.
            try {
                function(context);
            } catch (...) {
            }
            Finished(pool);
        }).detach();
    } catch (const std::system_error&) {
        Finished(pool);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

namespace plat {

void WaitForWorkItems() {
    Pool& pool = ThePool();
    std::unique_lock<std::mutex> lock(pool.mutex);
    ++pool.waiters;
    pool.idle.wait(lock, [&] { return pool.pending == 0; });
    --pool.waiters;
}

int PendingWorkItems() {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    return pool.pending;
}

namespace testing {

void SetWorkItemQueueFails(bool fail) { ThePool().failQueue = fail; }

int WorkItemWaiters() {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    return pool.waiters;
}

}  // namespace testing
}  // namespace plat
