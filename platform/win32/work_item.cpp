// The work-item pool: a thread per item that finds no idle one, counted under one lock so that
// WaitForWorkItems can wait for the count to reach zero. A thread whose item has returned waits
// a while for the next one before it ends, as the system pool keeps its threads, so a game that
// queues a load now and then does not start a thread in the frame that asks for each one.
#include "platform/win32/work_item.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/win32/errors.h"

namespace {

// How long a thread waits for another item (a test may change it), and how many wait at most.
constexpr std::chrono::milliseconds kIdleWait{5000};
constexpr int kMaxIdle = 4;

struct Item {
    LPTHREAD_START_ROUTINE function;
    PVOID context;
};

struct Pool {
    std::mutex mutex;
    std::condition_variable idle;  // pending reached 0
    std::condition_variable work;  // an item was handed to the waiting threads
    int pending = 0;
    int waiters = 0;
    int idleThreads = 0;
    std::deque<Item> handed;  // never more than idleThreads
    std::chrono::milliseconds idleWait = kIdleWait;
    std::atomic<bool> failQueue{false};
};

// Never destroyed: an item still finishing while the process exits must find it intact.
Pool& ThePool() {
    static Pool* pool = new Pool;
    return *pool;
}

void Run(const Item& item) {
    // An exception must not end the process from a pool thread; the item's own code handles
    // what it can, the rest is dropped here.
    try {
        item.function(item.context);
    } catch (...) {
    }
}

// Runs `first`, then the items handed to it while it waits, until it has waited kIdleWait for
// nothing (or enough threads wait already).
void Worker(Pool& pool, Item first) {
    Item item = first;
    for (;;) {
        Run(item);
        std::unique_lock<std::mutex> lock(pool.mutex);
        if (--pool.pending == 0) pool.idle.notify_all();
        if (pool.idleThreads >= kMaxIdle) return;
        ++pool.idleThreads;
        // The wait is measured from its start against the idle time as it is now (a test may
        // shorten it while threads wait).
        const auto since = std::chrono::steady_clock::now();
        for (;;) {
            if (!pool.handed.empty()) break;
            const auto waited = std::chrono::steady_clock::now() - since;
            if (waited >= pool.idleWait) break;
            pool.work.wait_for(lock, pool.idleWait - waited);
        }
        --pool.idleThreads;
        if (pool.handed.empty()) return;
        item = pool.handed.front();
        pool.handed.pop_front();
    }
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
    const Item item{function, context};
    {
        std::unique_lock<std::mutex> lock(pool.mutex);
        ++pool.pending;
        // A waiting thread that has no item yet takes this one. It is woken after the lock is
        // let go, so that it does not wake only to wait for the lock.
        if (pool.handed.size() < static_cast<size_t>(pool.idleThreads)) {
            pool.handed.push_back(item);
            lock.unlock();
            pool.work.notify_one();
            return TRUE;
        }
    }
    try {
        std::thread([&pool, item] { Worker(pool, item); }).detach();
    } catch (const std::system_error&) {
        {
            std::lock_guard<std::mutex> lock(pool.mutex);
            if (--pool.pending == 0) pool.idle.notify_all();
        }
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

void SetWorkItemIdleWait(int milliseconds) {
    Pool& pool = ThePool();
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        pool.idleWait = milliseconds < 0 ? kIdleWait : std::chrono::milliseconds(milliseconds);
    }
    pool.work.notify_all();
}

int IdleWorkItemThreads() {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    return pool.idleThreads - static_cast<int>(pool.handed.size());
}

}  // namespace testing
}  // namespace plat
