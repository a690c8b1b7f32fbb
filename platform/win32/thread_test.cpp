/*
 * Exercises the Win32-style thread calls on a Linux host, from creation through suspension,
 * priority and stack size to the exit code. Tests with a running thread mostly park it on an
 * event, inspect it through its handle, then set the event and collect the result with a wait or
 * `JoinThread`. Objects that a thread uses by pointer or reference live on the test's stack, so
 * the test has to see the thread finish before they go out of scope. Several checks compare
 * against the host directly through `gettid`, `getpriority`, `prctl` and the pthread attributes.
 */
#include "platform/win32/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/wait_testing.h"
#include "platform/win32/waitable.h"

namespace {

using plat::testing::JoinThread;
using plat::testing::SpinUntilPendingWaits;
using plat::testing::StartThread;

// The value `SuspendThread` and `ResumeThread` give on failure. It is typed as DWORD so that it
// compares with their unsigned result.
constexpr DWORD kFailed = static_cast<DWORD>(-1);

struct Start {
    DWORD seenId = 0;
    DWORD value = 0;
};

// Doubles the input so that the exit code proves two things at once: the argument reached the
// routine, and its return value came back. An input of 21 must end as 42.
DWORD RecordAndReturn(LPVOID p) {
    auto* s = static_cast<Start*>(p);
    s->seenId = GetCurrentThreadId();
    return s->value * 2;
}

TEST(Thread, RunsTheRoutineAndEndsWithItsResult) {
    Start s{0, 21};
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, RecordAndReturn, &s, 0, &id);
    ASSERT_TRUE(t);
    // The wait must come before `s` is read, as the new thread writes `seenId` without any lock.
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // an ended thread stays signalled
    EXPECT_EQ(s.seenId, id);
    EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_EQ(GetThreadId(t), id);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    CloseHandle(t);

    // Ids are the kernel's own thread and process ids. The priority test depends on this when it
    // hands a thread id to `getpriority`.
    EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(gettid()));
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
    // The last error is cleared first, so a value left by an earlier call cannot satisfy the check
    // below.
    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Thread, IsStillActiveUntilItsRoutineReturns) {
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = StartThread([release] {
        WaitForSingleObject(release, INFINITE);
        return DWORD{5};
    });
    // Holds the test until the wait on `release` is pending, so the checks look at a thread that
    // is inside its routine and not one still starting up.
    SpinUntilPendingWaits(1);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    // A wait for any of an event and the thread sees the thread end.
    HANDLE other = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // `other` is never set, so the wait can only be satisfied by index 1, the thread.
    HANDLE either[2] = {other, t};
    SetEvent(release);
    EXPECT_EQ(WaitForMultipleObjects(2, either, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(JoinThread(t), 5u);
    CloseHandle(other);
    CloseHandle(release);
}

TEST(Thread, CreatedSuspendedRunsOnlyOnceResumedToZero) {
    HANDLE ran = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The routine captures this and `id` by reference, while `ran` is copied. The join at the end
    // keeps both variables alive for as long as the thread can touch them.
    std::atomic<DWORD> idInside{0};
    DWORD id = 0;
    HANDLE t = StartThread(
        [&, ran] {
            idInside = GetCurrentThreadId();
            SetEvent(ran);
            return DWORD{3};
        },
        CREATE_SUSPENDED, &id);
    ASSERT_TRUE(t);
    EXPECT_NE(id, 0u);  // it exists and has its id already
    EXPECT_EQ(GetThreadId(t), id);

    EXPECT_EQ(SuspendThread(t), 1u);  // held twice now
    // Both calls return the count from before the call. Creation leaves it at 1, the suspend
    // returns 1 and makes it 2, and this resume returns 2 and makes it 1. The thread is therefore
    // still held, and the checks that follow find that it has not run.
    EXPECT_EQ(ResumeThread(t), 2u);
    EXPECT_EQ(WaitForSingleObject(ran, 0), WAIT_TIMEOUT);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);

    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_EQ(WaitForSingleObject(ran, INFINITE), WAIT_OBJECT_0);
    // The routine stores its id before it sets `ran`, so the value is there once that wait has
    // returned.
    EXPECT_EQ(idInside.load(), id);
    EXPECT_EQ(ResumeThread(t), 0u);  // running or ended: nothing to resume
    EXPECT_EQ(JoinThread(t), 3u);
    CloseHandle(ran);
}

// A thread can be held before it starts, but not stopped once it runs. The refusal is the same for
// another thread and for the caller itself, and a resume of a running thread is no error: it
// reports a count of 0.
TEST(Thread, SuspendingARunningThreadIsRefused) {
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = StartThread([release] { return WaitForSingleObject(release, INFINITE); });
    SpinUntilPendingWaits(1);
    for (HANDLE h : {t, GetCurrentThread()}) {
        SetLastError(0);
        EXPECT_EQ(SuspendThread(h), kFailed);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    }
    EXPECT_EQ(ResumeThread(t), 0u);
    // One handle is valid but names an event, the other is null. Both must be refused, and each
    // function has its own way to say so: `kFailed`, the priority error value or FALSE.
    for (HANDLE bad : {release, static_cast<HANDLE>(nullptr)}) {
        SetLastError(0);
        EXPECT_EQ(ResumeThread(bad), kFailed);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(SuspendThread(bad), kFailed);
        EXPECT_EQ(GetThreadPriority(bad), THREAD_PRIORITY_ERROR_RETURN);
        DWORD code;
        EXPECT_FALSE(GetExitCodeThread(bad, &code));
    }
    SetEvent(release);
    // The routine returns the result of its wait, so the exit code also shows that the wait ended
    // through the event.
    EXPECT_EQ(JoinThread(t), WAIT_OBJECT_0);
    CloseHandle(release);
}

TEST(Thread, SuspendCountHasAMaximum) {
    HANDLE t = StartThread([] { return DWORD{0}; }, CREATE_SUSPENDED);
    // The count is already 1 from creation and each call returns the count before it, so after the
    // loop it stands exactly at the maximum.
    for (DWORD i = 1; i < MAXIMUM_SUSPEND_COUNT; ++i) ASSERT_EQ(SuspendThread(t), i);
    EXPECT_EQ(SuspendThread(t), kFailed);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SIGNAL_REFCOUNT_EXCEEDED));
    // The first resume must return the maximum, which shows that the refused suspend did not
    // change the count. The last one returns 1, drops the count to 0 and lets the thread run,
    // without which the join would never end.
    for (DWORD i = MAXIMUM_SUSPEND_COUNT; i > 0; --i) ASSERT_EQ(ResumeThread(t), i);
    JoinThread(t);
}

// Counts its destructions through a pointer, so the number can still be read after the thread's
// stack is gone.
struct Flag {
    std::atomic<int>* destroyed;
    ~Flag() { destroyed->fetch_add(1); }
};

void LeaveFromDeepInside(std::atomic<int>* destroyed, std::atomic<bool>* after) {
    Flag f{destroyed};
    ExitThread(42);
    *after = true;  // never reached
}

// There is one `Flag` in each of the two frames, so a count of 2 shows that both were unwound. An
// exit code of 42 instead of 1 shows that the routine's own return was not reached.
TEST(Thread, ExitThreadUnwindsTheStackAndSetsTheExitCode) {
    std::atomic<int> destroyed{0};
    std::atomic<bool> after{false};
    HANDLE t = StartThread([&] {
        Flag outer{&destroyed};
        LeaveFromDeepInside(&destroyed, &after);
        after = true;
        return DWORD{1};
    });
    EXPECT_EQ(JoinThread(t), 42u);
    EXPECT_EQ(destroyed.load(), 2);
    EXPECT_FALSE(after.load());
}

TEST(Thread, ClosingTheHandleDoesNotStopTheThread) {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = StartThread([go, done] {
        WaitForSingleObject(go, INFINITE);
        SetEvent(done);
        return DWORD{0};
    });
    SpinUntilPendingWaits(1);
    // After this the test has no handle to join with, so the `done` event is the only sign that
    // the thread went on.
    ASSERT_TRUE(CloseHandle(t));
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(done, INFINITE), WAIT_OBJECT_0);
    CloseHandle(go);
    CloseHandle(done);
}

TEST(Thread, AThreadTheplatformDidNotStartCanBeNamedAndWaitedFor) {
    HANDLE self = nullptr;
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread foreign([&] {
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
        // `GetCurrentThread` gives a pseudo handle that means whichever thread uses it.
        // Duplicating it gives a real handle that still names this thread when the test uses it.
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        SetEvent(go);
    });
    ASSERT_EQ(WaitForSingleObject(go, INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(self);
    // Joining first makes the zero-timeout wait below meaningful, since the event is set while the
    // thread is still running.
    foreign.join();
    EXPECT_EQ(WaitForSingleObject(self, 0), WAIT_OBJECT_0);  // ended with the std::thread
    // Preset to a value other than the expected 0, so the call has to write it.
    DWORD code = STILL_ACTIVE;
    EXPECT_TRUE(GetExitCodeThread(self, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(self);
    CloseHandle(go);
}

TEST(Thread, PrioritiesAreRecordedAndLoweringIsApplied) {
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE t = StartThread([release] { return WaitForSingleObject(release, INFINITE); }, 0, &id);
    SpinUntilPendingWaits(1);
    EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_NORMAL);
    const INT levels[] = {THREAD_PRIORITY_IDLE,         THREAD_PRIORITY_LOWEST,  THREAD_PRIORITY_BELOW_NORMAL,
                          THREAD_PRIORITY_NORMAL,       THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                          THREAD_PRIORITY_TIME_CRITICAL};
    for (INT p : levels) {
        EXPECT_TRUE(SetThreadPriority(t, p)) << p;  // raising without privilege still succeeds
        EXPECT_EQ(GetThreadPriority(t), p);
    }
    // 3 and -3 lie just past the highest and lowest ordinary levels, 16 and -16 just past
    // time-critical and idle. A refused level must leave the last accepted one in place, which the
    // loop above made time-critical.
    for (INT bad : {3, -3, 16, -16, 100}) {
        SetLastError(0);
        EXPECT_FALSE(SetThreadPriority(t, bad)) << bad;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_TIME_CRITICAL);
    }
    // Lowering needs no privilege, so the host's nice value of the thread follows.
    errno = 0;
    const int processNice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    ASSERT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_IDLE));
    // On Linux the nice value belongs to a thread, and `PRIO_PROCESS` accepts a thread id. Idle
    // adds 19 to the process's value, capped at 19: from 0 it gives 19, from -5 it gives 14.
    EXPECT_EQ(getpriority(PRIO_PROCESS, id), std::min(19, processNice + 19));
    SetEvent(release);
    JoinThread(t);
    CloseHandle(release);
}

TEST(Thread, TheCallingThreadsPseudoHandleCarriesItsPriority) {
    HANDLE t = StartThread([] {
        if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST)) return DWORD{1};
        return static_cast<DWORD>(GetThreadPriority(GetCurrentThread()));
    });
    // The level is negative, so it travels as a large DWORD exit code and is cast back to INT
    // here.
    EXPECT_EQ(static_cast<INT>(JoinThread(t)), THREAD_PRIORITY_LOWEST);
}

// Time-critical threads wait with 1 ns of timer slack; any other priority has the default back.
TEST(Thread, TimeCriticalThreadsWaitWithoutTimerSlack) {
    const long defaultSlack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    // With a default of 1 ns the raised and the normal state could not be told apart.
    ASSERT_GT(defaultSlack, 1);
    // Set by the thread itself, raised and lowered again.
    HANDLE own = StartThread([defaultSlack] {
        // Each step that can fail returns its own code, so a failed join shows which one it was.
        if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL)) return DWORD{10};
        if (prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0) != 1) return DWORD{11};
        if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST)) return DWORD{12};
        if (prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0) != defaultSlack) return DWORD{13};
        return DWORD{0};
    });
    EXPECT_EQ(JoinThread(own), 0u);
    // Given by the creator while the thread is suspended: the thread starts with it.
    long seen = 0;
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            *static_cast<long*>(p) = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
            return 0;
        },
        &seen, CREATE_SUSPENDED, nullptr);
    ASSERT_TRUE(t);
    ASSERT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_TIME_CRITICAL));
    ASSERT_EQ(ResumeThread(t), 1u);
    JoinThread(t);
    EXPECT_EQ(seen, 1);
    // The caller's own slack is untouched by priorities given to other threads.
    EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), defaultSlack);
    // A thread made by a time-critical thread starts with the process's slack, not its maker's.
    HANDLE maker = StartThread([defaultSlack] {
        if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL)) return DWORD{20};
        // Linux gives a new thread the current slack of its creator, which is 1 ns here. The
        // default is seen only if it is put back for the new thread.
        HANDLE inner = StartThread([] { return static_cast<DWORD>(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)); });
        const long innerSlack = static_cast<long>(JoinThread(inner));
        return innerSlack == defaultSlack ? DWORD{0} : DWORD{21};
    });
    EXPECT_EQ(JoinThread(maker), 0u);
}

// Creates a thread that reports the size of its own stack, and returns that after the join. The
// result is 0 if the thread could not be created.
size_t StackSizeOf(SIZE_T requested, DWORD flags) {
    size_t size = 0;
    HANDLE t = CreateThread(
        nullptr, requested,
        [](LPVOID p) -> DWORD {
            pthread_attr_t attr;
            pthread_getattr_np(pthread_self(), &attr);
            pthread_attr_getstacksize(&attr, static_cast<size_t*>(p));
            pthread_attr_destroy(&attr);
            return 0;
        },
        &size, flags, nullptr);
    EXPECT_TRUE(t);
    if (t) JoinThread(t);
    return size;
}

TEST(Thread, StackSizeIsHonoured) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t defaultSize = 0;
    pthread_attr_getstacksize(&attr, &defaultSize);
    pthread_attr_destroy(&attr);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));

    EXPECT_GE(StackSizeOf(0, 0), defaultSize);
    // The odd 12345 bytes make the request something other than a whole number of pages.
    size_t big = defaultSize * 2 + 12345;
    EXPECT_GE(StackSizeOf(big, 0), big);
    // A small size keeps the default, unless it is meant as the whole reservation.
    EXPECT_GE(StackSizeOf(4096, 0), defaultSize);
    // One byte over 256 KiB must take another whole page: with 4096-byte pages, 262145 becomes at
    // least 266240.
    size_t reserved = StackSizeOf(256 * 1024 + 1, STACK_SIZE_PARAM_IS_A_RESERVATION);
    EXPECT_GE(reserved, 256 * 1024 + page);  // whole pages
    // Not raised to the default (sanitizers may add their own share on top of the request).
    if (defaultSize >= 4 * 256 * 1024) {
        EXPECT_LT(reserved, defaultSize);
    }
    // A single byte is far below what a thread can run on, so the request is raised to the host's
    // minimum.
    EXPECT_GE(StackSizeOf(1, STACK_SIZE_PARAM_IS_A_RESERVATION), static_cast<size_t>(PTHREAD_STACK_MIN));
}

TEST(Thread, ManyThreadsEndAndAWaitForAllSeesThemAll) {
    // The largest number of handles that one wait accepts.
    constexpr int kThreads = MAXIMUM_WAIT_OBJECTS;
    std::atomic<int> ran{0};
    std::vector<HANDLE> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.push_back(StartThread([&ran] {
            ran.fetch_add(1);
            return DWORD{0};
        }));
        ASSERT_TRUE(threads.back());
    }
    EXPECT_EQ(WaitForMultipleObjects(kThreads, threads.data(), TRUE, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(ran.load(), kThreads);
    for (HANDLE t : threads) CloseHandle(t);
}

}  // namespace
