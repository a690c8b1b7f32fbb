/*
 * Checks the process clock in both modes through the Windows calls and the test controls. The
 * real-mode tests assert only bounds, since the host decides how much time passes, while the
 * manual ones assert exact ticks. Tests with waiting threads follow one order: start the thread,
 * spin until its wait is counted, move the clock or signal, then join. Advancing before the wait
 * is counted would let it measure its time-out from the later time and never come due.
 */
#include "platform/win32/clock.h"

#include <gtest/gtest.h>

#include "platform/win32/errors.h"
#include "platform/win32/thread.h"
#include "platform/win32/time.h"
#include "platform/win32/wait_testing.h"
#include "platform/win32/waitable.h"

namespace {

using plat::testing::JoinThread;
using plat::testing::ManualClockTest;
using plat::testing::Ms;
using plat::testing::SpinUntilPendingTimedWaits;
using plat::testing::SpinUntilPendingWaits;
using plat::testing::StartThread;

// Reads through the public call, so the tests cover its success result as well as the value.
LONGLONG Counter() {
    LARGE_INTEGER c;
    EXPECT_TRUE(QueryPerformanceCounter(&c));
    return c.QuadPart;
}

TEST(Clock, RealCounterRunsAtTenMegahertzAndTickCountsFollowIt) {
    LARGE_INTEGER f;
    ASSERT_TRUE(QueryPerformanceFrequency(&f));
    EXPECT_EQ(f.QuadPart, 10'000'000);
    // The counter is read between two tick counts, so its value in milliseconds must lie between
    // them, however long the thread is held up.
    ULONGLONG t1 = GetTickCount64();
    LONGLONG c = Counter();
    ULONGLONG t2 = GetTickCount64();
    EXPECT_LE(t1, static_cast<ULONGLONG>(c / 10000));
    EXPECT_LE(static_cast<ULONGLONG>(c / 10000), t2);
    EXPECT_LE(c, Counter());
    EXPECT_EQ(QueryPerformanceCounter(nullptr), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    EXPECT_EQ(timeBeginPeriod(0), static_cast<MMRESULT>(TIMERR_NOCANDO));
}

TEST(Clock, ManualSettersRefuseRealModeAndBadValues) {
    ASSERT_FALSE(plat::ClockIsManual());
    // The amounts here are valid, so real mode alone is the reason for refusal.
    EXPECT_FALSE(plat::ClockAdvance(Ms(1)));
    EXPECT_FALSE(plat::ClockSetCounter(0));
    EXPECT_FALSE(plat::ClockSetWallTimeUnix(0));
    plat::ClockSetManual(true);
    EXPECT_FALSE(plat::ClockAdvance(-1));
    EXPECT_FALSE(plat::ClockSetCounter(-1));
    // One second below the lowest accepted value: -11644473600 seconds maps to FILETIME 0, so this
    // one would be negative.
    EXPECT_FALSE(plat::ClockSetWallTimeUnix(-11644473601));  // before 1601
    EXPECT_FALSE(plat::ClockSetWallTime(plat::MakeFileTime(0x8000000000000000ull)));
    EXPECT_TRUE(plat::ClockSetWallTimeUnix(-11644473600));   // 1601 itself
    // This test has no fixture to restore the mode, so it must leave manual mode itself or later
    // real-time tests would stand still.
    plat::ClockSetManual(false);
}

TEST(Clock, RealWaitTimesOutNoEarlierThanAsked) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Read before the wait begins, so the measured span covers the whole wait. There is no upper
    // bound, because the scheduler may wake the thread late.
    LONGLONG start = Counter();
    EXPECT_EQ(WaitForSingleObject(e, 20), WAIT_TIMEOUT);
    EXPECT_GE(Counter() - start, Ms(20));
    CloseHandle(e);
}

TEST_F(ManualClockTest, CounterAndWallTimeStandStillUntilAdvanced) {
    LONGLONG c = Counter();
    FILETIME w1, w2;
    GetSystemTimeAsFileTime(&w1);
    // Lets real time and other threads run on, which would show if either clock still followed the
    // host.
    for (int i = 0; i < 1000; ++i) sched_yield();
    EXPECT_EQ(Counter(), c);
    GetSystemTimeAsFileTime(&w2);
    EXPECT_EQ(plat::FileTimeValue(w1), plat::FileTimeValue(w2));

    DWORD tick = GetTickCount();
    // 1500 ms at 10,000 ticks each is the 15,000,000 expected of both clocks below.
    ASSERT_TRUE(plat::ClockAdvance(Ms(1500)));
    EXPECT_EQ(Counter(), c + 15'000'000);
    GetSystemTimeAsFileTime(&w2);
    EXPECT_EQ(plat::FileTimeValue(w2), plat::FileTimeValue(w1) + 15'000'000);
    EXPECT_EQ(GetTickCount() - tick, 1500u);
    EXPECT_EQ(timeGetTime(), GetTickCount());

    // Setting wall time leaves the counter alone.
    ASSERT_TRUE(plat::ClockSetWallTimeUnix(0));
    EXPECT_EQ(Counter(), c + 15'000'000);
    GetSystemTimeAsFileTime(&w2);
    EXPECT_EQ(plat::FileTimeValue(w2), static_cast<ULONGLONG>(plat::kFileTimeUnixEpoch));
}

TEST_F(ManualClockTest, TickCountWrapsAfter32Bits) {
    // Puts the tick count on its last 32-bit value, so one more millisecond wraps it to 0 while
    // the 64-bit count goes on to 0x100000000.
    ASSERT_TRUE(plat::ClockSetCounter(Ms(0xFFFFFFFFll)));
    EXPECT_EQ(GetTickCount(), 0xFFFFFFFFu);
    ASSERT_TRUE(plat::ClockAdvance(Ms(1)));
    EXPECT_EQ(GetTickCount(), 0u);
    EXPECT_EQ(GetTickCount64(), 0x100000000ull);
}

// Three threads wait 100, 200 and 300 ms on events nobody sets, except the third one's.
TEST_F(ManualClockTest, AdvancingWakesExactlyTheWaitsWhoseTimeHasCome) {
    HANDLE events[3];
    HANDLE threads[3];
    const DWORD timeouts[3] = {100, 200, 300};
    for (int i = 0; i < 3; ++i) {
        events[i] = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        HANDLE e = events[i];
        DWORD ms = timeouts[i];
        threads[i] = StartThread([e, ms] { return WaitForSingleObject(e, ms); });
    }
    // All three deadlines must be filed at the same frozen instant for the steps of 150 and 100 ms
    // to fall between them.
    SpinUntilPendingTimedWaits(3);

    ASSERT_TRUE(plat::ClockAdvance(Ms(150)));
    EXPECT_EQ(plat::PendingTimedWaits(), 2);  // decided inside ClockAdvance, not later
    EXPECT_EQ(JoinThread(threads[0]), WAIT_TIMEOUT);
    // A zero time-out only polls the thread handle: it needs no clock movement, and WAIT_TIMEOUT
    // means the thread is still running.
    EXPECT_EQ(WaitForSingleObject(threads[1], 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(threads[2], 0), WAIT_TIMEOUT);

    ASSERT_TRUE(plat::ClockAdvance(Ms(100)));  // now 250 ms
    EXPECT_EQ(plat::PendingTimedWaits(), 1);
    EXPECT_EQ(JoinThread(threads[1]), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(threads[2], 0), WAIT_TIMEOUT);

    // At 250 ms the third wait has 50 ms left, so only the signal can end it, and the join then
    // reports WAIT_OBJECT_0. It also lets the thread finish before its event is closed.
    ASSERT_TRUE(SetEvent(events[2]));
    EXPECT_EQ(JoinThread(threads[2]), WAIT_OBJECT_0);
    for (HANDLE e : events) CloseHandle(e);
}

TEST_F(ManualClockTest, SleepLastsExactlyItsTimeOnTheManualClock) {
    Sleep(0);  // only yields, even with the clock stopped
    HANDLE sleeper = StartThread([] {
        Sleep(1000);
        return DWORD{7};
    });
    SpinUntilPendingTimedWaits(1);
    // One millisecond short must leave the sleeper pending; the next single millisecond reaches
    // the deadline exactly and ends it.
    ASSERT_TRUE(plat::ClockAdvance(Ms(999)));
    EXPECT_EQ(plat::PendingTimedWaits(), 1);
    EXPECT_EQ(WaitForSingleObject(sleeper, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(plat::ClockAdvance(Ms(1)));
    EXPECT_EQ(plat::PendingTimedWaits(), 0);
    EXPECT_EQ(JoinThread(sleeper), 7u);
}

TEST_F(ManualClockTest, WaitForAllOrAnyTimesOutWithoutTakingAnything) {
    HANDLE set = CreateEventW(nullptr, FALSE, TRUE, nullptr);   // auto-reset, signalled
    HANDLE unset = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE both[2] = {set, unset};
    // The lambda refers to the local array, so the join below must come before the array goes out
    // of scope.
    HANDLE all = StartThread([&] { return WaitForMultipleObjects(2, both, TRUE, 50); });
    SpinUntilPendingTimedWaits(1);
    ASSERT_TRUE(plat::ClockAdvance(Ms(49)));
    EXPECT_EQ(plat::PendingTimedWaits(), 1);
    ASSERT_TRUE(plat::ClockAdvance(Ms(1)));
    EXPECT_EQ(JoinThread(all), WAIT_TIMEOUT);
    // The signalled event was not consumed by the wait that gave up.
    EXPECT_EQ(WaitForSingleObject(set, 0), WAIT_OBJECT_0);

    HANDLE unsetOnly[1] = {unset};
    HANDLE any = StartThread([&] { return WaitForMultipleObjects(1, unsetOnly, FALSE, 10); });
    SpinUntilPendingTimedWaits(1);
    // Setting the counter onto the deadline itself is enough; it need not go past it.
    ASSERT_TRUE(plat::ClockSetCounter(Counter() + Ms(10)));
    EXPECT_EQ(JoinThread(any), WAIT_TIMEOUT);
    CloseHandle(set);
    CloseHandle(unset);
}

TEST_F(ManualClockTest, InfiniteWaitsNeverExpire) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE waiter = StartThread([e] { return WaitForSingleObject(e, INFINITE); });
    // An infinite wait is not counted as timed, so the test spins on the count of all waits.
    SpinUntilPendingWaits(1);
    EXPECT_EQ(plat::PendingTimedWaits(), 0);
    // Ten years of ticks is about 3.2e15, far within 64 bits.
    ASSERT_TRUE(plat::ClockAdvance(plat::kClockTicksPerSecond * 86400 * 365 * 10));
    EXPECT_EQ(plat::PendingWaits(), 1);
    ASSERT_TRUE(SetEvent(e));
    EXPECT_EQ(JoinThread(waiter), WAIT_OBJECT_0);
    CloseHandle(e);
}

TEST_F(ManualClockTest, LeavingManualModeKeepsTheCounterMonotonicAndEndsDueWaits) {
    // An hour ahead of the host, the counter would fall back on leaving manual mode if the offset
    // were not recomputed.
    ASSERT_TRUE(plat::ClockAdvance(plat::kClockTicksPerSecond * 3600));
    LONGLONG manual = Counter();
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE waiter = StartThread([e] { return WaitForSingleObject(e, 5); });
    SpinUntilPendingTimedWaits(1);
    plat::ClockSetManual(false);
    EXPECT_GE(Counter(), manual);
    // The wait filed on the manual clock now runs out in real time.
    EXPECT_EQ(JoinThread(waiter), WAIT_TIMEOUT);
    CloseHandle(e);
}

TEST_F(ManualClockTest, RealWaitFiledBeforeManualModeIsHeldByIt) {
    // The fixture starts in manual mode, so the test leaves it to file a wait against the real
    // counter.
    plat::ClockSetManual(false);
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE waiter = StartThread([e] { return WaitForSingleObject(e, 60'000); });
    SpinUntilPendingTimedWaits(1);
    // From here on only the manual clock measures the minute.
    plat::ClockSetManual(true);
    // Real time spent before the freeze counts towards the minute, so the first step stops ten
    // seconds short of it. The second step brings the manual part alone to 60 seconds, which must
    // end the wait.
    ASSERT_TRUE(plat::ClockAdvance(plat::kClockTicksPerSecond * 50));
    EXPECT_EQ(plat::PendingTimedWaits(), 1);
    ASSERT_TRUE(plat::ClockAdvance(plat::kClockTicksPerSecond * 10));
    EXPECT_EQ(JoinThread(waiter), WAIT_TIMEOUT);
    CloseHandle(e);
}

}  // namespace
