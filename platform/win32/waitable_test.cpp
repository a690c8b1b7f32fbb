/*
 * Exercises events, semaphores, waits and named objects through the exported functions, both by
 * polling on the test's own thread and with threads that really block. A poll is a wait with
 * time-out 0; it consumes what it acquires, so the order of polls is part of each test. Tests with
 * blocked threads start Waiters, spin until the expected number of waits is pending, change an
 * object, then compare plat::PendingWaits() with the number that should remain. That count is not
 * tied to an object, so waiters left over from one step would distort the next.
 */
#include "platform/win32/waitable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/handle.h"
#include "platform/win32/wait_testing.h"

namespace {

using plat::testing::JoinThread;
using plat::testing::SpinUntilPendingWaits;
using plat::testing::StartThread;

DWORD Error() { return GetLastError(); }

// Threads that each wait without time-out on `handles` (any or all) and count their returns.
class Waiters {
public:
    // The threads start in the body, once every member is initialised, and reach handles_ and
    // returned_ through `this`. The object must therefore stay at its address, with handles_
    // unchanged, until they are joined.
    Waiters(std::vector<HANDLE> handles, bool waitAll, int count) : handles_(std::move(handles)) {
        for (int i = 0; i < count; ++i) {
            // `waitAll` is captured by value because the parameter may be gone by the time the
            // thread runs.
            threads_.push_back(StartThread([this, waitAll] {
                DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles_.size()), handles_.data(), waitAll, INFINITE);
                returned_.fetch_add(1);
                return r;
            }));
        }
    }
    // Joins what Join() has not, for instance when a fatal assertion leaves the test early, since
    // the threads use members of this object. The waits have no time-out, so every waiter must be
    // released before the object goes out of scope.
    ~Waiters() {
        for (HANDLE t : threads_) {
            if (t) JoinThread(t);
        }
    }
    int returned() const { return returned_.load(); }
    HANDLE thread(size_t i) const { return threads_[i]; }

    // Joins every thread and returns their wait results in order.
    std::vector<DWORD> Join() {
        std::vector<DWORD> results;
        // By reference, so that clearing the entry reaches threads_ and the destructor does not
        // join the same handle again. Results come in the order the threads were started, not the
        // order they woke.
        for (HANDLE& t : threads_) {
            results.push_back(JoinThread(t));
            t = nullptr;
        }
        return results;
    }

private:
    std::vector<HANDLE> handles_;
    std::vector<HANDLE> threads_;
    std::atomic<int> returned_{0};
};

// Both events start signalled, so only the second poll of each tells the reset modes apart. The
// two sets in a row show that an event is a flag and not a count: one poll succeeds and the next
// times out.
TEST(Event, AutoResetIsTakenByOneWaitManualResetByAll) {
    HANDLE autoEvent = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    HANDLE manualEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_TRUE(autoEvent && manualEvent);

    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);  // the first wait reset it
    EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_OBJECT_0);  // stays signalled

    ASSERT_TRUE(ResetEvent(manualEvent));
    EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(autoEvent));
    ASSERT_TRUE(SetEvent(autoEvent));  // a second set while signalled adds nothing
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);
    CloseHandle(autoEvent);
    CloseHandle(manualEvent);
}

// Set and pulse with waiters that are really blocked: how many are released, and the state the
// event is left in. Whoever is still waiting is released by a set afterwards.
TEST(Event, SetAndPulseReleaseTheRightNumberOfBlockedWaiters) {
    struct Case {
        const char* what;
        BOOL (*signal)(HANDLE);
        BOOL manualReset;
        int waiters;
        // The pending count right after the signal, and also the number of further sets needed to
        // free the rest. For "set auto", 2 waiters less the one released leaves 1, which one more
        // set releases.
        int stillWaiting;
        DWORD stateAfter;  // the result of a wait with no time-out
    } cases[] = {
        {"set auto", SetEvent, FALSE, 2, 1, WAIT_TIMEOUT},  // one released; it consumed the signal
        {"set manual", SetEvent, TRUE, 3, 0, WAIT_OBJECT_0},
        {"pulse auto", PulseEvent, FALSE, 2, 1, WAIT_TIMEOUT},  // at most one
        {"pulse manual", PulseEvent, TRUE, 3, 0, WAIT_TIMEOUT},  // every current waiter, then reset
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE e = CreateEventW(nullptr, c.manualReset, FALSE, nullptr);
        Waiters w({e}, false, c.waiters);
        // The signal must find every thread already blocked. A pulse that came earlier would be
        // missed by the late threads, and a set would find fewer waits to release than the row
        // expects.
        SpinUntilPendingWaits(c.waiters);
        ASSERT_TRUE(c.signal(e));
        // Read once, without spinning: the signalling call satisfies the waits itself, so the
        // count is already right even if the woken threads have not run yet.
        EXPECT_EQ(plat::PendingWaits(), c.stillWaiting);
        EXPECT_EQ(WaitForSingleObject(e, 0), c.stateAfter);
        // Runs only for the auto-reset rows, where each set frees exactly one waiter; the
        // manual-reset rows have none left.
        for (int i = 0; i < c.stillWaiting; ++i) ASSERT_TRUE(SetEvent(e));
        EXPECT_EQ(w.Join(), std::vector<DWORD>(c.waiters, WAIT_OBJECT_0));
        CloseHandle(e);
    }
}

// Unlike a set, a pulse that meets no waiter leaves nothing behind for a later wait, in either
// reset mode.
TEST(Event, PulseWithoutWaitersChangesNothing) {
    for (BOOL manual : {FALSE, TRUE}) {
        HANDLE e = CreateEventW(nullptr, manual, FALSE, nullptr);
        ASSERT_TRUE(PulseEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT) << "manual " << manual;
        CloseHandle(e);
    }
}

TEST(Event, WaitForAllCountsAPulseOnlyWhenItsOtherObjectsAreSignalled) {
    // Manual-reset, so the single set below keeps the gate signalled until the second pulse
    // arrives.
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE pulsed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    Waiters w({gate, pulsed}, true, 1);
    SpinUntilPendingWaits(1);
    ASSERT_TRUE(PulseEvent(pulsed));  // gate unset: the pulse passes by
    EXPECT_EQ(plat::PendingWaits(), 1);
    ASSERT_TRUE(SetEvent(gate));  // the pulse was not remembered
    EXPECT_EQ(plat::PendingWaits(), 1);
    // The gate is now signalled, so for the instant of the pulse both objects are available and
    // the wait takes them together.
    ASSERT_TRUE(PulseEvent(pulsed));
    EXPECT_EQ(w.Join(), std::vector<DWORD>{WAIT_OBJECT_0});
    CloseHandle(gate);
    CloseHandle(pulsed);
}

TEST(Wait, AnyReturnsTheLowestSignalledIndexAndTakesOnlyThatObject) {
    HANDLE e[3];
    // `i > 0` leaves e[0] unsignalled and signals e[1] and e[2]. The waits therefore give index 1,
    // then 2, then a time-out; had the first wait consumed both events, the second would already
    // time out.
    for (int i = 0; i < 3; ++i) e[i] = CreateEventW(nullptr, FALSE, i > 0, nullptr);
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_TIMEOUT);
    // A handle may appear twice in a wait for any.
    HANDLE twice[2] = {e[0], e[0]};
    SetEvent(e[0]);
    EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);
    for (HANDLE h : e) CloseHandle(h);
}

TEST(Wait, AllTakesEverythingAtOnceOrNothing) {
    HANDLE sem = CreateSemaphoreW(nullptr, 1, 5, nullptr);
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE both[2] = {sem, ev};
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
    LONG previous = -1;
    // The count is read through a release, which reports the value before it: 0 here would mean
    // the failed wait had kept a unit. The release also raises the count from 1 to 2, so the
    // successful wait below brings it back to 1.
    ASSERT_TRUE(ReleaseSemaphore(sem, 1, &previous));
    EXPECT_EQ(previous, 1);  // the failed wait took nothing

    SetEvent(ev);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ReleaseSemaphore(sem, 1, &previous));
    EXPECT_EQ(previous, 1);  // one of two taken
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);  // the auto event reset
    CloseHandle(sem);
    CloseHandle(ev);
}

TEST(Wait, ABlockedWaitForAllDoesNotHoldBackALaterWaitForOne) {
    HANDLE a = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE b = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    Waiters all({a, b}, true, 1);
    // Fixes the arrival order: the wait for both objects must be first in the list before the wait
    // for `b` alone joins it, or the test would not show a later wait overtaking an earlier one.
    SpinUntilPendingWaits(1);
    Waiters one({b}, false, 1);
    SpinUntilPendingWaits(2);
    ASSERT_TRUE(SetEvent(b));  // the first waiter cannot use b alone; the second takes it
    EXPECT_EQ(one.Join(), std::vector<DWORD>{WAIT_OBJECT_0});
    EXPECT_EQ(plat::PendingWaits(), 1);
    ASSERT_TRUE(SetEvent(a));
    EXPECT_EQ(plat::PendingWaits(), 1);  // b was consumed, so a alone is not enough either
    // `a` is still signalled, because no wait could take it, so this set completes the pair.
    ASSERT_TRUE(SetEvent(b));
    EXPECT_EQ(all.Join(), std::vector<DWORD>{WAIT_OBJECT_0});
    CloseHandle(a);
    CloseHandle(b);
}

TEST(Wait, BadArgumentsFailWithTheRightError) {
    HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    // The table needs this value to stay closed, so the handle opened next must not receive the
    // same one.
    HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    CloseHandle(closed);
    HANDLE copy = nullptr;
    // A different handle value for the same object, used to show that a wait for all compares
    // objects and not handle values.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
    // One entry above the limit serves two checks: the full array must be refused, and its first
    // MAXIMUM_WAIT_OBJECTS entries must be accepted at the end.
    HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
    for (HANDLE& h : many) h = e;

    struct Case {
        const char* what;
        DWORD count;
        std::vector<HANDLE> handles;
        BOOL waitAll;
        DWORD error;
    } cases[] = {
        {"no handles", 0, {e}, FALSE, ERROR_INVALID_PARAMETER},
        {"too many", MAXIMUM_WAIT_OBJECTS + 1, std::vector<HANDLE>(many, many + MAXIMUM_WAIT_OBJECTS + 1), FALSE,
         ERROR_INVALID_PARAMETER},
        {"null handle", 2, {e, nullptr}, FALSE, ERROR_INVALID_HANDLE},
        {"closed handle", 2, {e, closed}, FALSE, ERROR_INVALID_HANDLE},
        {"invented handle", 1, {reinterpret_cast<HANDLE>(0x7777770)}, FALSE, ERROR_INVALID_HANDLE},
        {"process pseudo handle", 1, {GetCurrentProcess()}, FALSE, ERROR_INVALID_HANDLE},
        {"same handle twice, all", 2, {e, e}, TRUE, ERROR_INVALID_PARAMETER},
        {"same object twice, all", 2, {e, copy}, TRUE, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        // `e` is signalled and comes first in the rows that mix it with a bad handle, so a wait
        // that stopped at the first signalled object would succeed. Failure shows that every
        // handle is checked before anything is acquired.
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles.data(), c.waitAll, 0), WAIT_FAILED) << c.what;
        EXPECT_EQ(Error(), c.error) << c.what;
    }
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(1, nullptr, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(Error(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(WaitForSingleObject(closed, INFINITE), WAIT_FAILED);  // fails at once, never blocks
    EXPECT_EQ(Error(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The largest legal wait works.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0), WAIT_OBJECT_0);
    CloseHandle(copy);
    CloseHandle(e);
}

TEST(Wait, ObjectChangesOfTheWrongKindAreRefused) {
    // Starts at 0 with room for one unit, so the last poll would succeed if SetEvent had wrongly
    // counted as a release.
    HANDLE sem = CreateSemaphoreW(nullptr, 0, 1, nullptr);
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetLastError(0);
    EXPECT_FALSE(SetEvent(sem));
    EXPECT_EQ(Error(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(PulseEvent(nullptr));
    EXPECT_FALSE(ReleaseSemaphore(ev, 1, nullptr));
    EXPECT_EQ(Error(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);  // untouched
    CloseHandle(sem);
    CloseHandle(ev);
}

TEST(Semaphore, CountsDownOnWaitsAndNeverPassesItsMaximum) {
    HANDLE sem = CreateSemaphoreW(nullptr, 2, 3, nullptr);
    ASSERT_TRUE(sem);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);

    LONG previous = -1;
    ASSERT_TRUE(ReleaseSemaphore(sem, 2, &previous));
    EXPECT_EQ(previous, 0);
    SetLastError(0);
    // Set to a value no count can have, to show that a failed release does not write the previous
    // count.
    previous = -1;
    EXPECT_FALSE(ReleaseSemaphore(sem, 2, &previous));  // 2 + 2 > 3
    EXPECT_EQ(Error(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
    EXPECT_EQ(previous, -1);
    EXPECT_FALSE(ReleaseSemaphore(sem, 0, nullptr));
    EXPECT_EQ(Error(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // 2 + 0x7FFFFFFF does not fit in a LONG; wrapped round it would be negative and seem to lie
    // below the maximum of 3.
    EXPECT_FALSE(ReleaseSemaphore(sem, 0x7FFFFFFF, nullptr));  // no overflow into a small count
    EXPECT_EQ(Error(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
    // 2 + 1 reaches the maximum of 3 exactly, which is still allowed.
    ASSERT_TRUE(ReleaseSemaphore(sem, 1, &previous));
    EXPECT_EQ(previous, 2);  // the failed releases changed nothing
    CloseHandle(sem);
}

TEST(Semaphore, ReleasingNWakesNWaiters) {
    HANDLE sem = CreateSemaphoreW(nullptr, 0, 10, nullptr);
    Waiters w({sem}, false, 3);
    SpinUntilPendingWaits(3);
    // The count goes from 0 to 2 and back to 0 within this call, as two of the three blocked waits
    // take a unit each.
    ASSERT_TRUE(ReleaseSemaphore(sem, 2, nullptr));
    EXPECT_EQ(plat::PendingWaits(), 1);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);  // both units went to waiters
    ASSERT_TRUE(ReleaseSemaphore(sem, 1, nullptr));
    EXPECT_EQ(w.Join(), std::vector<DWORD>(3, WAIT_OBJECT_0));
    CloseHandle(sem);
}

TEST(Semaphore, BadCountsAreRefused) {
    // {0, 0} satisfies initial <= maximum and fails only because the maximum must be above 0. The
    // others have an initial count above the maximum, a negative maximum and a negative initial
    // count.
    struct Case {
        LONG initial, maximum;
    } cases[] = {{2, 1}, {0, 0}, {0, -1}, {-1, 5}};
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(CreateSemaphoreW(nullptr, c.initial, c.maximum, nullptr), nullptr) << c.initial << "/" << c.maximum;
        EXPECT_EQ(Error(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
}

TEST(NamedObject, SecondCreateOpensTheSameObject) {
    SetLastError(ERROR_ALREADY_EXISTS);  // a fresh creation must clear a stale value
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, u"waitable-test-named-event");
    ASSERT_TRUE(first);
    EXPECT_EQ(Error(), static_cast<DWORD>(ERROR_SUCCESS));
    // The arguments differ from the first call on purpose: had they been applied, the poll below
    // would succeed at once and a later one would find the event reset.
    HANDLE second = CreateEventW(nullptr, FALSE, TRUE, u"waitable-test-named-event");
    ASSERT_TRUE(second);
    EXPECT_EQ(Error(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_NE(first, second);
    // One object: the second call's reset mode and initial state were not applied.
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(first));
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);  // still manual-reset

    HANDLE opened = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"waitable-test-named-event");
    ASSERT_TRUE(opened);
    HANDLE viaAnsi = OpenEventA(SYNCHRONIZE, FALSE, "waitable-test-named-event");
    ASSERT_TRUE(viaAnsi);
    // The `Global\` prefix leads to the same object as the bare name, as the reset through this
    // handle and the poll through `first` confirm.
    HANDLE global = CreateEventW(nullptr, TRUE, FALSE, u"Global\\waitable-test-named-event");
    EXPECT_EQ(Error(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    ASSERT_TRUE(ResetEvent(global));
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);
    // All five handles must go, since one left open would keep the name alive and the lookup below
    // would succeed.
    for (HANDLE h : {first, second, opened, viaAnsi, global}) CloseHandle(h);

    // The name went with the last handle.
    SetLastError(0);
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"waitable-test-named-event"), nullptr);
    EXPECT_EQ(Error(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The old event was last seen unsignalled, so a successful poll shows a new object built from
    // this call's own arguments.
    HANDLE again = CreateEventA(nullptr, TRUE, TRUE, "waitable-test-named-event");
    EXPECT_EQ(Error(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
    CloseHandle(again);
}

TEST(NamedObject, ANameHeldByAnotherKindFails) {
    HANDLE sem = CreateSemaphoreW(nullptr, 1, 1, u"waitable-test-shared-name");
    ASSERT_TRUE(sem);
    SetLastError(0);
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"waitable-test-shared-name"), nullptr);
    EXPECT_EQ(Error(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"waitable-test-shared-name"), nullptr);
    EXPECT_EQ(Error(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // The counts 0 and 7 are ignored: the semaphore keeps its 1 of 1, which the polls through sem3
    // and sem2 then use up between them.
    HANDLE sem2 = CreateSemaphoreA(nullptr, 0, 7, "waitable-test-shared-name");
    EXPECT_EQ(Error(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    HANDLE sem3 = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, u"waitable-test-shared-name");
    ASSERT_TRUE(sem2 && sem3);
    EXPECT_EQ(WaitForSingleObject(sem3, 0), WAIT_OBJECT_0);  // the one unit of the first create
    EXPECT_EQ(WaitForSingleObject(sem2, 0), WAIT_TIMEOUT);
    // The count is 0 here, so a release of 2 would fit a maximum of 7 but not one of 1.
    EXPECT_FALSE(ReleaseSemaphore(sem2, 2, nullptr));  // its maximum is still 1
    for (HANDLE h : {sem, sem2, sem3}) CloseHandle(h);

    SetLastError(0);
    // Opening needs a name, whereas a create call takes null to mean an unnamed object.
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, nullptr), nullptr);
    EXPECT_EQ(Error(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // One character above MAX_PATH; the name is refused rather than cut short.
    std::u16string longName(MAX_PATH + 1, u'n');
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, longName.c_str()), nullptr);
    EXPECT_EQ(Error(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

TEST(NamedObject, ConcurrentCreatorsOfOneNameShareOneObject) {
    constexpr int kThreads = 8;
    HANDLE handles[kThreads];
    std::atomic<int> created{0};
    std::vector<HANDLE> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.push_back(StartThread([&, i] {
            handles[i] = CreateSemaphoreW(nullptr, 0, kThreads, u"waitable-test-race");
            // The last error belongs to the calling thread, so it is read here, straight after the
            // call. The one creator sees ERROR_SUCCESS and the other seven ERROR_ALREADY_EXISTS.
            if (GetLastError() == ERROR_SUCCESS) created.fetch_add(1);
            return DWORD{0};
        }));
    }
    // Each thread writes only its own element of `handles`; joining them all makes those writes
    // complete before the array is read.
    for (HANDLE t : threads) JoinThread(t);
    EXPECT_EQ(created.load(), 1);
    // Every handle reaches the same count.
    ASSERT_TRUE(ReleaseSemaphore(handles[0], kThreads, nullptr));
    for (HANDLE h : handles) EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(handles[kThreads - 1], 0), WAIT_TIMEOUT);
    for (HANDLE h : handles) CloseHandle(h);
}

}  // namespace
