/*
 * Tests critical sections for ownership and mutual exclusion, and interlocked operations for their
 * return values and atomicity. Ownership is probed from a helper thread, since the owner's own
 * attempt would succeed on a recursive section. The contention tests join their workers before
 * reading the total, so the final value is complete.
 */
#include "platform/win32/sync.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// TryEnter from a second thread: true when it got the section (it leaves again at once).
bool OtherThreadCanEnter(CRITICAL_SECTION* cs) {
    bool entered = false;
    std::thread([&] {
        entered = TryEnterCriticalSection(cs) != FALSE;
        // The leave must happen on this thread, because it is the one that owns the entry.
        if (entered) LeaveCriticalSection(cs);
    }).join();
    return entered;
}

TEST(CriticalSection, IsReentrantAndHeldUntilLeftAsOftenAsEntered) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EXPECT_TRUE(TryEnterCriticalSection(&cs));  // the owner may always enter again
    // Three entries are held here, counting the successful try. The leaves bring that to 2, 1 and
    // 0, and another thread gets in only at 0.
    LeaveCriticalSection(&cs);
    EXPECT_FALSE(OtherThreadCanEnter(&cs));
    LeaveCriticalSection(&cs);
    EXPECT_FALSE(OtherThreadCanEnter(&cs));  // still entered once
    LeaveCriticalSection(&cs);
    EXPECT_TRUE(OtherThreadCanEnter(&cs));
    DeleteCriticalSection(&cs);
}

TEST(CriticalSection, SerialisesThreads) {
    CRITICAL_SECTION cs;
    ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, 4000));
    long long total = 0;  // deliberately not atomic: only the section protects it
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                EnterCriticalSection(&cs);
                total = total + 1;
                LeaveCriticalSection(&cs);
            }
        });
    }
    for (auto& t : threads) t.join();
    // The sum is 160000; two threads reading the same total before writing it back would make it
    // smaller.
    EXPECT_EQ(total, 8 * 20000);
    DeleteCriticalSection(&cs);
}

TEST(Interlocked, ReturnTheNewOrThePreviousValueAsWindowsDoes) {
    volatile LONG v = 5;
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    // Returns the 5 from before the addition and leaves 15, which the exchange below then returns
    // while storing 1.
    EXPECT_EQ(InterlockedExchangeAdd(&v, 10), 5);
    EXPECT_EQ(InterlockedExchange(&v, 1), 15);
    EXPECT_EQ(InterlockedCompareExchange(&v, 9, 2), 1);  // no match: unchanged, previous returned
    EXPECT_EQ(v, 1);
    EXPECT_EQ(InterlockedCompareExchange(&v, 9, 1), 1);
    EXPECT_EQ(v, 9);
    // This value needs 33 bits, so an operation that worked on 32 bits would give a wrong result.
    volatile LONGLONG w = 0x100000000ll;
    EXPECT_EQ(InterlockedIncrement64(&w), 0x100000001ll);
    EXPECT_EQ(InterlockedCompareExchange64(&w, 0, 0x100000001ll), 0x100000001ll);
    EXPECT_EQ(w, 0);
    int a = 0, b = 0;
    PVOID volatile p = &a;
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, &b, &a), &a);
    EXPECT_EQ(p, &b);
}

TEST(Interlocked, IncrementsFromManyThreadsAreNotLost) {
    volatile LONG count = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // No lock is taken here, so reaching 400000 depends on each increment being atomic.
            for (int i = 0; i < 50000; ++i) InterlockedIncrement(&count);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(count, 8 * 50000);
}

}  // namespace
