#include "platform/win32/work_item.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/win32/errors.h"

namespace {

// A gate that items wait at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> entered{0};
    std::atomic<int> done{0};
    std::atomic<DWORD> thread{0};
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

DWORD WaitAtGate(LPVOID p) {
    auto* g = static_cast<Gate*>(p);
    g->thread = GetCurrentThreadId();
    ++g->entered;
    std::unique_lock<std::mutex> lock(g->mutex);
    g->cv.wait(lock, [&] { return g->open; });
    ++g->done;
    return 0;
}

DWORD Throws(LPVOID p) {
    ++static_cast<Gate*>(p)->done;
    throw std::runtime_error("item fails");
}

template <class F>
void SpinUntil(F f) {
    while (!f()) std::this_thread::yield();
}

TEST(WorkItem, RunsOnAnotherThreadAndTheWaitCoversEveryItem) {
    Gate gate;
    ASSERT_EQ(plat::PendingWorkItems(), 0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(QueueUserWorkItem(WaitAtGate, &gate, WT_EXECUTELONGFUNCTION));
    SpinUntil([&] { return gate.entered.load() == 3; });
    EXPECT_NE(gate.thread.load(), GetCurrentThreadId());
    EXPECT_EQ(plat::PendingWorkItems(), 3);

    // A waiter blocks until the last item has returned, and is visible while it waits.
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        plat::WaitForWorkItems();
        waited = true;
    });
    SpinUntil([] { return plat::testing::WorkItemWaiters() == 1; });
    EXPECT_FALSE(waited.load());
    gate.Open();
    waiter.join();
    EXPECT_TRUE(waited.load());
    EXPECT_EQ(gate.done.load(), 3);
    EXPECT_EQ(plat::PendingWorkItems(), 0);
    EXPECT_EQ(plat::testing::WorkItemWaiters(), 0);
}

TEST(WorkItem, RefusalsNeverRunTheFunction) {
    Gate gate;
    SetLastError(0);
    EXPECT_FALSE(QueueUserWorkItem(nullptr, &gate, WT_EXECUTELONGFUNCTION));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    plat::testing::SetWorkItemQueueFails(true);
    EXPECT_FALSE(QueueUserWorkItem(WaitAtGate, &gate, WT_EXECUTELONGFUNCTION));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    plat::testing::SetWorkItemQueueFails(false);
    EXPECT_EQ(plat::PendingWorkItems(), 0);
    plat::WaitForWorkItems();  // nothing queued: returns at once
    EXPECT_EQ(gate.entered.load(), 0);
}

DWORD RecordThread(LPVOID p) {
    static_cast<Gate*>(p)->thread = GetCurrentThreadId();
    ++static_cast<Gate*>(p)->done;
    return 0;
}

// A thread whose item has returned takes the next item; items never wait for each other; a
// thread that waited its idle time for nothing ends.
TEST(WorkItem, ThreadsWaitForTheNextItemThenEnd) {
    // No thread from earlier tests waits.
    plat::testing::SetWorkItemIdleWait(0);
    SpinUntil([] { return plat::testing::IdleWorkItemThreads() == 0; });
    plat::testing::SetWorkItemIdleWait(60 * 60 * 1000);

    Gate first;
    ASSERT_TRUE(QueueUserWorkItem(RecordThread, &first, WT_EXECUTELONGFUNCTION));
    plat::WaitForWorkItems();
    EXPECT_EQ(plat::testing::IdleWorkItemThreads(), 1);
    Gate second;
    ASSERT_TRUE(QueueUserWorkItem(RecordThread, &second, WT_EXECUTELONGFUNCTION));
    plat::WaitForWorkItems();
    EXPECT_EQ(second.done.load(), 1);
    EXPECT_EQ(second.thread.load(), first.thread.load());
    EXPECT_NE(second.thread.load(), GetCurrentThreadId());

    // Two long items while one thread waits: the second gets a thread of its own, so both run
    // at once.
    Gate gate;
    ASSERT_TRUE(QueueUserWorkItem(WaitAtGate, &gate, WT_EXECUTELONGFUNCTION));
    ASSERT_TRUE(QueueUserWorkItem(WaitAtGate, &gate, WT_EXECUTELONGFUNCTION));
    SpinUntil([&] { return gate.entered.load() == 2; });
    EXPECT_EQ(plat::PendingWorkItems(), 2);
    gate.Open();
    plat::WaitForWorkItems();
    EXPECT_EQ(gate.done.load(), 2);
    EXPECT_EQ(plat::testing::IdleWorkItemThreads(), 2);

    // With no idle time the waiting threads end, and a new item starts a thread again.
    plat::testing::SetWorkItemIdleWait(0);
    SpinUntil([] { return plat::testing::IdleWorkItemThreads() == 0; });
    Gate third;
    ASSERT_TRUE(QueueUserWorkItem(RecordThread, &third, WT_EXECUTELONGFUNCTION));
    plat::WaitForWorkItems();
    EXPECT_EQ(third.done.load(), 1);
    SpinUntil([] { return plat::testing::IdleWorkItemThreads() == 0; });
    plat::testing::SetWorkItemIdleWait(-1);
}

TEST(WorkItem, AnItemThatThrowsStillCountsAsReturned) {
    Gate gate;
    ASSERT_TRUE(QueueUserWorkItem(Throws, &gate, WT_EXECUTEDEFAULT));
    plat::WaitForWorkItems();
    EXPECT_EQ(gate.done.load(), 1);
    EXPECT_EQ(plat::PendingWorkItems(), 0);
}

}  // namespace
