/*
 * Drives the thread object through its interface and checks its waits, life cycle, start rules,
 * keyed stores, handle lists, lock and aggregation. Most tests make an object with one reference,
 * start a routine with a record on the test's stack as the context, and end with Release. That
 * Release stops and joins the routine, so the record may be read without a lock afterwards and
 * must outlive it. Where a routine has to be blocked first, the test spins until its wait is
 * pending. Results start out with values the call should not give, so that a missing write shows.
 */
#include "framework/core/co_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/com/com_ptr.h"
#include "platform/com/module_lock.h"
#include "platform/win32/errors.h"
#include "platform/win32/handle.h"
#include "platform/win32/thread.h"
#include "platform/win32/wait_testing.h"
#include "platform/win32/waitable.h"

#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace {

using plat::com::ComPtr;
using plat::com::ThisModuleLock;
using plat::testing::JoinThread;
using plat::testing::Ms;
using plat::testing::SpinUntilPendingTimedWaits;
using plat::testing::SpinUntilPendingWaits;
using velmora::CCoThread;
using velmora::CreateCoThread;
using velmora::StartThread;

// The caller owns the one reference and drops it by hand rather than through a smart pointer,
// because the moment of the last release is itself under test.
ICoThread* NewThread() {
    ICoThread* thread = nullptr;
    EXPECT_EQ(CreateCoThread(&thread), S_OK);
    return thread;
}

// True when `handle` is no longer open (closes it when it still was).
bool IsClosed(HANDLE handle) { return !CloseHandle(handle) && GetLastError() == ERROR_INVALID_HANDLE; }

// The zero wait is a real wait: it takes the signal of an auto-reset event or one count of a
// semaphore, so a second call on the same handle can answer differently.
bool Signalled(HANDLE handle) { return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }

// A second handle to the thread of `thread`, which outlives the object's own.
HANDLE DuplicateThreadHandle(ICoThread* thread) {
    HANDLE copy = nullptr;
    // This has to run before the last release, which closes the source handle. The caller closes
    // the copy.
    EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), thread->GetHandle(), GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    return copy;
}

// What a routine saw, filled on its thread; the test reads it after the release has joined.
struct Seen {
    void* context = nullptr;
    void* parameter = nullptr;
    ICoThread* thread = nullptr;
    DWORD threadId = 0;
    HANDLE handle = nullptr;
    INT priority = 0;
    // Not guarded: the routine's thread alone appends, and the test reads only once that thread
    // has ended.
    std::vector<HRESULT> results;
    // Atomic because a test also reads it while the thread exists, to show that a held routine has
    // not begun.
    std::atomic<bool> ran{false};
    HANDLE ranEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // set once the routine has begun
    ~Seen() { CloseHandle(ranEvent); }
    void MarkRan() {
        // The flag goes first, so a test woken by the event finds it set already.
        ran = true;
        SetEvent(ranEvent);
    }
};

// Valid only for routines started with a Seen as their context; the cast is unchecked.
Seen& SeenOf(void* context) { return *static_cast<Seen*>(context); }

// Waits on the own event until a wait fails, recording every result.
DWORD WaitUntilStopped(void* context, ICoThread* thread, void*) {
    Seen& seen = SeenOf(context);
    seen.MarkRan();
    HRESULT hr;
    do {
        // The own event is auto-reset, so a successful wait uses up its signal and the next turn
        // blocks again instead of spinning.
        hr = thread->Wait(nullptr, INFINITE);
        // Recorded before the loop condition is checked, so the failure that ends the loop is kept
        // too. A routine that is only ever stopped leaves exactly one entry, E_FAIL.
        seen.results.push_back(hr);
    } while (hr == S_OK);
    // Deliberately not zero: the release test expects exit code 0, which shows that the routine's
    // answer is not passed on.
    return 7;
}

TEST(CoThreadWait, OwnEventIsAutoResetAndUsableBeforeStart) {
    ICoThread* thread = NewThread();
    EXPECT_EQ(thread->Wait(nullptr, 0), S_FALSE);
    EXPECT_TRUE(thread->SetEvent(nullptr));
    EXPECT_EQ(thread->Wait(nullptr, 0), S_OK);
    // The wait before took the signal, so the event is off again without a reset.
    EXPECT_EQ(thread->Wait(nullptr, 0), S_FALSE);

    EXPECT_TRUE(thread->SetEvent(nullptr));
    EXPECT_TRUE(thread->ResetEvent(nullptr));
    EXPECT_EQ(thread->Wait(nullptr, 0), S_FALSE);
    // A pulse with nobody waiting leaves nothing behind.
    EXPECT_TRUE(thread->PulseEvent(nullptr));
    EXPECT_EQ(thread->Wait(nullptr, 0), S_FALSE);
    thread->Release();
}

class CoThreadTimedWait : public plat::testing::ManualClockTest {};

TEST_F(CoThreadTimedWait, TimeOutIsSFalseAndSignalIsSOk) {
    ICoThread* thread = NewThread();
    // A value that neither outcome of the wait gives, so a result that was never stored fails the
    // check.
    HRESULT timedOut = E_UNEXPECTED;
    HANDLE waiter = plat::testing::StartThread([&] {
        timedOut = thread->Wait(nullptr, 50);
        return 0u;
    });
    // The wait must be pending before the clock moves. If it began afterwards, its 50 ms would
    // count from the new time and the join would hang.
    SpinUntilPendingTimedWaits(1);
    plat::ClockAdvance(Ms(50));
    JoinThread(waiter);
    EXPECT_EQ(timedOut, S_FALSE);

    HRESULT woken = E_UNEXPECTED;
    waiter = plat::testing::StartThread([&] {
        woken = thread->Wait(nullptr, 50);
        return 0u;
    });
    // The clock is not advanced in this half, so only the event can end the wait.
    SpinUntilPendingTimedWaits(1);
    EXPECT_TRUE(thread->SetEvent(nullptr));
    JoinThread(waiter);
    EXPECT_EQ(woken, S_OK);
    thread->Release();
}

// Handles of a WaitMultiple case, made through the thread object in these states.
enum class Made { kManualOff, kManualOn, kAutoOn, kSemaphoreEmpty, kSemaphoreOne };

// The handles go on the object's lists, so its release closes them and the cases need no clean-up.
HANDLE Make(ICoThread* thread, Made kind) {
    switch (kind) {
        case Made::kManualOff: return thread->CreateEvent(true, false);
        case Made::kManualOn: return thread->CreateEvent(true, true);
        case Made::kAutoOn: return thread->CreateEvent(false, true);
        case Made::kSemaphoreEmpty: return thread->CreateSemaphore(0, 4);
        case Made::kSemaphoreOne: return thread->CreateSemaphore(1, 4);
    }
    return nullptr;
}

TEST(CoThreadWait, WaitMultipleOverEventsAndSemaphores) {
    using enum Made;
    struct Case {
        const char* what;
        std::vector<Made> handles;
        bool waitAll;
        HRESULT expected;
        // Shows what the wait consumed. In the second case index 1 is the lowest signalled handle:
        // its semaphore drops from 1 to 0 and reads false, while the auto-reset event at index 2
        // is untouched and reads true.
        std::vector<bool> signalledAfter;  // what a zero wait on each handle sees afterwards
    };
    const Case cases[] = {
        {"any: a manual event", {kManualOff, kManualOn}, false, S_OK, {false, true}},
        {"any: only the lowest signalled is taken", {kSemaphoreEmpty, kSemaphoreOne, kAutoOn}, false, S_OK,
         {false, false, true}},
        {"any: nothing signalled", {kManualOff, kSemaphoreEmpty}, false, S_FALSE, {false, false}},
        {"all: every one signalled, each taken", {kManualOn, kSemaphoreOne, kAutoOn}, true, S_OK,
         {true, false, false}},
        {"all: one missing, none taken", {kAutoOn, kSemaphoreOne, kManualOff}, true, S_FALSE, {true, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh object for each case, so no signal left from one case can reach the next.
        ICoThread* thread = NewThread();
        std::vector<HANDLE> handles;
        for (Made kind : c.handles) handles.push_back(Make(thread, kind));
        EXPECT_EQ(thread->WaitMultiple(static_cast<DWORD>(handles.size()), handles.data(), c.waitAll, 0), c.expected);
        // Each handle is probed once only, since the probe itself takes auto-reset signals and
        // semaphore counts.
        for (size_t i = 0; i < handles.size(); ++i) EXPECT_EQ(Signalled(handles[i]), c.signalledAfter[i]) << i;
        thread->Release();
    }
}

TEST(CoThreadWait, WaitsThatCannotBeMadeFail) {
    ICoThread* thread = NewThread();
    HANDLE event = thread->CreateEvent(true, true);
    // Made while `event` is already open, so the number that is free after the close cannot be the
    // one `event` has.
    HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    CloseHandle(closed);
    HANDLE twice[] = {event, event};
    // The first handle is signalled, yet the wait must fail for the second: handles are checked
    // before any signal is taken.
    HANDLE withClosed[] = {event, closed};

    EXPECT_EQ(thread->Wait(closed, 0), E_FAIL);
    EXPECT_EQ(thread->WaitMultiple(0, twice, false, 0), E_FAIL);
    EXPECT_EQ(thread->WaitMultiple(2, nullptr, false, 0), E_FAIL);
    // Waiting for all with the same handle listed twice is refused by the platform, even though
    // the event is on.
    EXPECT_EQ(thread->WaitMultiple(2, twice, true, 0), E_FAIL);
    EXPECT_EQ(thread->WaitMultiple(2, withClosed, false, 0), E_FAIL);
    thread->Release();
}

TEST(CoThreadWait, BlockedWaitMultipleWakesOnSemaphoreRelease) {
    ICoThread* thread = NewThread();
    HANDLE handles[] = {thread->CreateEvent(false, false), thread->CreateSemaphore(0, 1)};
    HRESULT result = E_UNEXPECTED;
    HANDLE waiter = plat::testing::StartThread([&] {
        result = thread->WaitMultiple(2, handles, false, INFINITE);
        return 0u;
    });
    // Ensures that the release wakes a blocked waiter rather than leaving a count for a wait that
    // starts later.
    SpinUntilPendingWaits(1);
    LONG previous = -1;
    EXPECT_TRUE(thread->ReleaseSemaphore(handles[1], 1, &previous));
    EXPECT_EQ(previous, 0);
    JoinThread(waiter);
    EXPECT_EQ(result, S_OK);
    // The count went from 0 to 1 by the release and back to 0 when the waiter took it.
    EXPECT_FALSE(Signalled(handles[1]));
    thread->Release();
}

TEST(CoThreadLife, ReleaseStopsTheRoutineJoinsItAndClosesItsHandles) {
    // A baseline, not zero: other live objects may hold the module, so only differences are
    // compared.
    const LONG locksBefore = ThisModuleLock().Count();
    Seen seen;
    int parameter = 0;
    ICoThread* thread = NewThread();
    EXPECT_EQ(ThisModuleLock().Count(), locksBefore + 1);
    HANDLE event = thread->CreateEvent(true, false);
    HANDLE semaphore = thread->CreateSemaphore(0, 1);
    // The plus turns the lambda into a plain function pointer, which works only while it captures
    // nothing. All state therefore travels through the context.
    auto routine = +[](void* context, ICoThread* self, void* parameter) -> DWORD {
        Seen& s = SeenOf(context);
        s.context = context;
        s.parameter = parameter;
        s.thread = self;
        s.threadId = GetCurrentThreadId();
        s.handle = self->GetHandle();
        return WaitUntilStopped(context, self, parameter);
    };
    ASSERT_EQ(StartThread(thread, &parameter, &seen, routine, false, 0), S_OK);
    // The id, the handle and the copy are taken now because the object may not be touched after
    // the release.
    const DWORD id = thread->GetThreadId();
    const HANDLE handle = thread->GetHandle();
    HANDLE copy = DuplicateThreadHandle(thread);
    // Once the routine is blocked, its fields are filled and the wait that shutdown ends is the
    // one being recorded.
    SpinUntilPendingWaits(1);

    thread->Release();
    // The release came back only after the routine had returned.
    EXPECT_TRUE(Signalled(copy));
    // The platform reports this value for a running thread, so the check below cannot pass without
    // a real exit code.
    DWORD exitCode = STILL_ACTIVE;
    EXPECT_TRUE(GetExitCodeThread(copy, &exitCode));
    EXPECT_EQ(exitCode, 0u);  // whatever the routine answered
    CloseHandle(copy);

    EXPECT_EQ(seen.context, &seen);
    EXPECT_EQ(seen.parameter, &parameter);
    // Compares addresses only; the object is gone by now and must not be dereferenced.
    EXPECT_EQ(seen.thread, thread);
    EXPECT_EQ(seen.threadId, id);
    EXPECT_EQ(seen.handle, handle);
    // Shutdown sets the wake event, but the stop flag was set before it, so the woken wait answers
    // E_FAIL and not S_OK.
    EXPECT_EQ(seen.results, std::vector<HRESULT>{E_FAIL});
    EXPECT_TRUE(IsClosed(event));
    EXPECT_TRUE(IsClosed(semaphore));
    EXPECT_TRUE(IsClosed(handle));
    EXPECT_EQ(ThisModuleLock().Count(), locksBefore);
}

// The routine's waits after the release has begun: on a listed event that shutdown sets while
// the routine waits, then on handles that are signalled already.
struct StopProbe {
    Seen seen;
    HANDLE gate = nullptr;                                             // listed, set by shutdown
    HANDLE signalled = CreateEventW(nullptr, TRUE, TRUE, nullptr);     // not the object's
    // Its single count is the evidence at the end: a failing wait that still took it would leave
    // the semaphore empty.
    HANDLE counted = CreateSemaphoreW(nullptr, 1, 1, nullptr);         // not the object's
    ~StopProbe() {
        CloseHandle(signalled);
        CloseHandle(counted);
    }
};

TEST(CoThreadLife, EveryWaitFailsOnceTheReleaseHasBegun) {
    StopProbe probe;
    ICoThread* thread = NewThread();
    probe.gate = thread->CreateEvent(true, false);
    auto routine = +[](void* context, ICoThread* self, void*) -> DWORD {
        auto& p = *static_cast<StopProbe*>(context);
        // Blocks until shutdown sets the gate. The stop flag is set before that, so this wait and
        // the four after it run with the flag on.
        p.seen.results.push_back(self->Wait(p.gate, INFINITE));
        p.seen.results.push_back(self->Wait(p.signalled, 0));
        // The handle is on, so this returns at once even with no time limit; what is tested is
        // that the answer is still a failure.
        p.seen.results.push_back(self->WaitMultiple(1, &p.signalled, true, INFINITE));
        p.seen.results.push_back(self->Wait(p.counted, INFINITE));
        p.seen.results.push_back(self->Wait(nullptr, 0));
        return 0;
    };
    ASSERT_EQ(StartThread(thread, nullptr, &probe, routine, false, 0), S_OK);
    SpinUntilPendingWaits(1);
    thread->Release();

    EXPECT_EQ(probe.seen.results, std::vector<HRESULT>(5, E_FAIL));
    // A failed wait took nothing: the semaphore still has its count.
    EXPECT_TRUE(Signalled(probe.counted));
}

// Plain platform waits on the object's own handles end too, because shutdown signals them.
TEST(CoThreadLife, ReleaseWakesWaitsOnListedHandles) {
    struct Probe {
        HANDLE event, semaphore;
        DWORD onSemaphore = 0, onEvent = 0;
    } probe{};
    ICoThread* thread = NewThread();
    probe.event = thread->CreateEvent(false, false);
    // Room for counts up to 3 with none available, so shutdown's single release fits and lets
    // exactly one wait through.
    probe.semaphore = thread->CreateSemaphore(0, 3);
    auto routine = +[](void* context, ICoThread*, void*) -> DWORD {
        auto& p = *static_cast<Probe*>(context);
        p.onSemaphore = WaitForSingleObject(p.semaphore, INFINITE);
        // Shutdown may set this event before the routine gets here. An auto-reset event keeps its
        // signal until a wait takes it, so the order does not matter.
        p.onEvent = WaitForSingleObject(p.event, INFINITE);
        return 0;
    };
    ASSERT_EQ(StartThread(thread, nullptr, &probe, routine, false, 0), S_OK);
    SpinUntilPendingWaits(1);
    thread->Release();
    EXPECT_EQ(probe.onSemaphore, WAIT_OBJECT_0);
    EXPECT_EQ(probe.onEvent, WAIT_OBJECT_0);
}

TEST(CoThreadLife, ReleaseDoesNotWaitForTheLockTheRoutineHolds) {
    Seen seen;
    ICoThread* thread = NewThread();
    auto routine = +[](void* context, ICoThread* self, void*) -> DWORD {
        // Held across the endless wait. A shutdown that needed this lock would wait for the
        // routine while the routine waited for shutdown.
        self->Lock();
        SeenOf(context).results.push_back(self->Wait(nullptr, INFINITE));
        self->Unlock();
        return 0;
    };
    ASSERT_EQ(StartThread(thread, nullptr, &seen, routine, false, 0), S_OK);
    SpinUntilPendingWaits(1);
    thread->Release();
    EXPECT_EQ(seen.results, std::vector<HRESULT>{E_FAIL});
}

TEST(CoThreadLife, ReleaseOnTheObjectsOwnThreadDoesNotHang) {
    const LONG locksBefore = ThisModuleLock().Count();
    struct Probe {
        // Holds the routine back until the test has its copy of the thread handle; released
        // earlier, the object could be gone during the duplication.
        HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE listed = nullptr;
        // Any value but zero, so that the zero expected later proves that Release returned to the
        // routine.
        ULONG left = 99;
        ~Probe() { CloseHandle(go); }
    } probe;
    ICoThread* thread = NewThread();
    probe.listed = thread->CreateEvent(true, false);
    auto routine = +[](void* context, ICoThread* self, void*) -> DWORD {
        auto& p = *static_cast<Probe*>(context);
        WaitForSingleObject(p.go, INFINITE);
        p.left = self->Release();  // the last reference: the object goes while its routine runs
        return 0;
    };
    ASSERT_EQ(StartThread(thread, nullptr, &probe, routine, false, 0), S_OK);
    HANDLE copy = DuplicateThreadHandle(thread);
    // The routine now owns the only reference.
    SetEvent(probe.go);
    // The release does not join on the object's own thread, so the test waits on its copy before
    // it reads the probe.
    EXPECT_EQ(WaitForSingleObject(copy, INFINITE), WAIT_OBJECT_0);
    CloseHandle(copy);
    EXPECT_EQ(probe.left, 0u);
    EXPECT_TRUE(IsClosed(probe.listed));
    // The object and the thread that ran library code both gave the module back.
    EXPECT_EQ(ThisModuleLock().Count(), locksBefore);
}

TEST(CoThreadLife, ARoutineThatThrowsEndsOnlyItsThread) {
    Seen seen;
    ICoThread* thread = NewThread();
    auto routine = +[](void* context, ICoThread*, void*) -> DWORD {
        SeenOf(context).MarkRan();
        // Leaves the routine uncaught. The test expects the thread to end with exit code 0 and the
        // process to go on.
        throw std::runtime_error("routine failed");
    };
    ASSERT_EQ(StartThread(thread, nullptr, &seen, routine, false, 0), S_OK);
    HANDLE copy = DuplicateThreadHandle(thread);
    EXPECT_EQ(WaitForSingleObject(copy, INFINITE), WAIT_OBJECT_0);
    DWORD exitCode = STILL_ACTIVE;
    EXPECT_TRUE(GetExitCodeThread(copy, &exitCode));
    EXPECT_EQ(exitCode, 0u);
    CloseHandle(copy);
    EXPECT_TRUE(seen.ran);
    // The thread has ended already, so the join inside this release has nothing to wait for.
    thread->Release();
}

TEST(CoThreadStart, SuspendedThreadRunsOnlyOnceResumed) {
    Seen seen;
    ICoThread* thread = NewThread();
    ASSERT_EQ(StartThread(thread, nullptr, &seen, WaitUntilStopped, true, 0), S_OK);
    ASSERT_NE(thread->GetHandle(), nullptr);
    // Suspending works only on a thread still held at its start: one more hold, one less.
    EXPECT_TRUE(thread->Suspend());
    // Holds go from 1 at the start to 2 by Suspend and back to 1 here, so the routine still may
    // not run.
    EXPECT_TRUE(thread->Resume());
    EXPECT_FALSE(seen.ran);
    // The last hold goes from 1 to 0 and the thread starts.
    EXPECT_TRUE(thread->Resume());
    // Without this wait the next Suspend could meet a thread that has not reached its routine yet.
    EXPECT_EQ(WaitForSingleObject(seen.ranEvent, INFINITE), WAIT_OBJECT_0);
    // A running thread cannot be suspended here; resuming it changes nothing and succeeds.
    EXPECT_FALSE(thread->Suspend());
    EXPECT_TRUE(thread->Resume());
    thread->Release();
    EXPECT_EQ(seen.results, std::vector<HRESULT>{E_FAIL});
}

TEST(CoThreadStart, SuspendedThreadRunsWhenReleasedAndSeesItsWaitFail) {
    Seen seen;
    ICoThread* thread = NewThread();
    ASSERT_EQ(StartThread(thread, nullptr, &seen, WaitUntilStopped, true, 0), S_OK);
    // Shutdown sets the stop flag before it resumes the thread, so the routine does run, but its
    // first wait fails already.
    thread->Release();
    EXPECT_TRUE(seen.ran);
    EXPECT_EQ(seen.results, std::vector<HRESULT>{E_FAIL});
}

TEST(CoThreadStart, PriorityIsReadByTheThreadAndReplacedBySetPriority) {
    Seen seen;
    ICoThread* thread = NewThread();
    EXPECT_EQ(thread->SetPriority(THREAD_PRIORITY_ABOVE_NORMAL), E_FAIL);  // no thread yet
    EXPECT_EQ(thread->GetPriority(), THREAD_PRIORITY_NORMAL);
    auto routine = +[](void* context, ICoThread* self, void*) -> DWORD {
        SeenOf(context).priority = self->GetPriority();
        // Marked after the priority is stored, so the test woken by the event can read it while
        // the thread runs. WaitUntilStopped marks again, which changes nothing.
        SeenOf(context).MarkRan();
        return WaitUntilStopped(context, self, nullptr);
    };
    // Held at its start so that the priority can be changed before the thread reads it.
    ASSERT_EQ(StartThread(thread, nullptr, &seen, routine, true, 0), S_OK);
    // Changed behind the object's back: only the thread's own reading at its start can know.
    ASSERT_TRUE(SetThreadPriority(thread->GetHandle(), THREAD_PRIORITY_LOWEST));
    EXPECT_TRUE(thread->Resume());
    EXPECT_EQ(WaitForSingleObject(seen.ranEvent, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(seen.priority, THREAD_PRIORITY_LOWEST);
    EXPECT_EQ(thread->GetPriority(), THREAD_PRIORITY_LOWEST);

    EXPECT_EQ(thread->SetPriority(2), S_OK);
    EXPECT_EQ(thread->GetPriority(), 2);
    EXPECT_EQ(GetThreadPriority(thread->GetHandle()), 2);
    EXPECT_EQ(thread->SetPriority(7), E_FAIL);  // not a priority level
    // The refused call must leave the remembered value alone.
    EXPECT_EQ(thread->GetPriority(), 2);
    thread->Release();
}

TEST(CoThreadStart, StartArgumentsAndRestartAreRefused) {
    Seen seen;
    ICoThread* thread = NewThread();
    EXPECT_EQ(thread->GetHandle(), nullptr);
    EXPECT_EQ(thread->GetThreadId(), 0u);
    EXPECT_FALSE(thread->Resume());
    EXPECT_FALSE(thread->Suspend());
    EXPECT_EQ(StartThread(nullptr, nullptr, &seen, WaitUntilStopped, false, 0), E_POINTER);
    EXPECT_EQ(StartThread(thread, nullptr, &seen, nullptr, false, 0), E_POINTER);
    // Succeeds after the null routine was refused, so that refusal does not use up the object's
    // one start.
    ASSERT_EQ(StartThread(thread, nullptr, &seen, WaitUntilStopped, false, 256 * 1024), S_OK);
    const HANDLE first = thread->GetHandle();
    EXPECT_EQ(StartThread(thread, nullptr, &seen, WaitUntilStopped, false, 0), E_FAIL);
    EXPECT_EQ(thread->GetHandle(), first);
    thread->Release();
    // One entry means one routine ran: the refused second start did not launch another on the same
    // record.
    EXPECT_EQ(seen.results, std::vector<HRESULT>{E_FAIL});
}

TEST(CoThreadData, IntegerStoreAnswersFallbackUnlessStored) {
    ICoThread* thread = NewThread();
    // Only the addresses matter; they serve as three distinguishable values.
    int a = 0, b = 0, fallback = 0;
    EXPECT_EQ(thread->GetData(5, &fallback), &fallback);
    EXPECT_EQ(thread->SetData(5, &a), S_OK);
    EXPECT_EQ(thread->GetData(5, &fallback), &a);
    EXPECT_EQ(thread->GetData(6, &fallback), &fallback);
    EXPECT_EQ(thread->SetData(5, &b), S_OK);  // replaces
    EXPECT_EQ(thread->RemoveData(5, &fallback), &b);
    EXPECT_EQ(thread->RemoveData(5, &fallback), &fallback);
    EXPECT_EQ(thread->GetData(5, &fallback), &fallback);
    // Null is a value like any other.
    EXPECT_EQ(thread->SetData(0, nullptr), S_OK);
    EXPECT_EQ(thread->GetData(0, &fallback), nullptr);
    thread->Release();
}

TEST(CoThreadData, NamedStoreCopiesNamesAndComparesThemExactly) {
    ICoThread* thread = NewThread();
    int upper = 0, lower = 0, fallback = 0;
    char name[] = "Name";
    EXPECT_EQ(thread->SetNamedData(name, &upper), S_OK);
    name[0] = 'n';  // the store kept its own copy
    EXPECT_EQ(thread->GetNamedData("Name", &fallback), &upper);
    EXPECT_EQ(thread->GetNamedData("name", &fallback), &fallback);
    EXPECT_EQ(thread->SetNamedData("name", &lower), S_OK);
    EXPECT_EQ(thread->GetNamedData("name", &fallback), &lower);
    EXPECT_EQ(thread->GetNamedData("Name", &fallback), &upper);
    EXPECT_EQ(thread->GetNamedData("Name ", &fallback), &fallback);
    EXPECT_EQ(thread->GetNamedData("", &fallback), &fallback);
    EXPECT_EQ(thread->RemoveNamedData("Name", &fallback), &upper);
    EXPECT_EQ(thread->RemoveNamedData("Name", &fallback), &fallback);
    EXPECT_EQ(thread->GetNamedData("name", &fallback), &lower);
    // The integer store is a store of its own.
    EXPECT_EQ(thread->GetData(0, &fallback), &fallback);

    EXPECT_EQ(thread->SetNamedData(nullptr, &upper), E_INVALIDARG);
    EXPECT_EQ(thread->GetNamedData(nullptr, &fallback), &fallback);
    EXPECT_EQ(thread->RemoveNamedData(nullptr, &fallback), &fallback);
    thread->Release();
}

TEST(CoThreadData, StoresKeepEveryEntryWhileGrowingAndShrinking) {
    ICoThread* thread = NewThread();
    // Sized once and never grown, so the addresses stored below stay valid.
    std::vector<int> values(2000);
    int fallback = 0;
    for (UINT i = 0; i < values.size(); ++i) {
        // Spreads the keys out. The largest is 1999 * 7919 = 15830081, which fits in a UINT, so no
        // two indexes share a key.
        ASSERT_EQ(thread->SetData(i * 7919u, &values[i]), S_OK);
        ASSERT_EQ(thread->SetNamedData(("k" + std::to_string(i)).c_str(), &values[i]), S_OK);
    }
    // Removes the even indexes, so entry 3 must survive and entry 4 must answer the fallback.
    for (UINT i = 0; i < values.size(); i += 2) {
        ASSERT_EQ(thread->RemoveData(i * 7919u, &fallback), &values[i]);
        ASSERT_EQ(thread->RemoveNamedData(("k" + std::to_string(i)).c_str(), &fallback), &values[i]);
    }
    for (UINT i = 0; i < values.size(); ++i) {
        void* expected = i % 2 ? &values[i] : static_cast<void*>(&fallback);
        ASSERT_EQ(thread->GetData(i * 7919u, &fallback), expected) << i;
        ASSERT_EQ(thread->GetNamedData(("k" + std::to_string(i)).c_str(), &fallback), expected) << i;
    }
    thread->Release();
}

TEST(CoThreadHandles, ClosingTakesHandlesOffTheLists) {
    CCoThread* thread = nullptr;
    // Made as the class itself because the list counts are not part of ICoThread.
    ASSERT_EQ(plat::com::CreateObject(&thread), S_OK);
    HANDLE events[] = {thread->CreateEvent(true, false), thread->CreateEvent(false, true)};
    HANDLE semaphore = thread->CreateSemaphore(0, 2);
    ASSERT_TRUE(events[0] && events[1] && semaphore);
    EXPECT_EQ(thread->ListedEvents(), 2u);
    EXPECT_EQ(thread->ListedSemaphores(), 1u);

    EXPECT_EQ(thread->CloseEvent(events[0]), S_OK);
    EXPECT_EQ(thread->ListedEvents(), 1u);
    EXPECT_TRUE(IsClosed(events[0]));
    EXPECT_EQ(thread->CloseSemaphore(semaphore), S_OK);
    EXPECT_EQ(thread->ListedSemaphores(), 0u);
    EXPECT_TRUE(IsClosed(semaphore));

    // Nothing left to close: an error, not a success.
    EXPECT_EQ(thread->CloseEvent(events[0]), E_FAIL);
    // Null stands for the wake event in the signal and wait calls, but not here: closing null
    // closes nothing.
    EXPECT_EQ(thread->CloseEvent(nullptr), E_FAIL);
    EXPECT_EQ(thread->CloseSemaphore(nullptr), E_FAIL);

    // A handle the object did not make is closed as well.
    HANDLE foreign = CreateSemaphoreW(nullptr, 0, 1, nullptr);
    EXPECT_EQ(thread->CloseSemaphore(foreign), S_OK);
    EXPECT_TRUE(IsClosed(foreign));

    // What could not be made is not listed.
    EXPECT_EQ(thread->CreateSemaphore(2, 1), nullptr);
    EXPECT_EQ(thread->ListedSemaphores(), 0u);

    thread->Release();
    // The one event never closed by hand was still listed, so the release closed it.
    EXPECT_TRUE(IsClosed(events[1]));
}

TEST(CoThreadLock, LockIsReentrantAndExcludesOtherThreads) {
    ICoThread* thread = NewThread();
    // The attempt needs another thread, because the lock lets its holder in again and a try from
    // this thread would succeed.
    auto tryFromOtherThread = [&] {
        BOOL got = FALSE;
        JoinThread(plat::testing::StartThread([&] {
            got = thread->TryLock();
            // Unlocked on the thread that took it, as a critical section requires.
            if (got) thread->Unlock();
            return 0u;
        }));
        return got;
    };
    EXPECT_EQ(thread->Lock(), S_OK);
    EXPECT_TRUE(thread->TryLock());
    EXPECT_FALSE(tryFromOtherThread());
    EXPECT_EQ(thread->Unlock(), S_OK);
    // Lock and TryLock made two holds and one Unlock removed one, so the lock is still taken; the
    // next Unlock frees it.
    EXPECT_FALSE(tryFromOtherThread());
    EXPECT_EQ(thread->Unlock(), S_OK);
    EXPECT_TRUE(tryFromOtherThread());
    thread->Release();
}

// An outer object that aggregates a thread object made by the class factory.
struct IProbe : IUnknown {
    virtual int STDMETHODCALLTYPE Probe() = 0;
};
VELMORA_GUID(IID_IProbe, 0x3F0C8E21, 0x5B7A, 0x4D19, 0x9E, 0x4C, 0x21, 0x77, 0x0A, 0x6B, 0xD2, 0x58);

class Outer final : public plat::com::Object<Outer, plat::com::Entry<IProbe, IID_IProbe>> {
public:
    HRESULT FinalConstruct() {
        ComPtr<IClassFactory> factory;
        HRESULT hr = velmora::CoThreadClassObject(IID_IClassFactory, reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf()));
        if (FAILED(hr)) return hr;
        // COM requires IID_IUnknown when an outer object is given. The pointer that comes back is
        // the inner object's own unknown, whose references count on the inner object and not on
        // this one.
        return factory->CreateInstance(ControllingUnknown(), IID_IUnknown, reinterpret_cast<void**>(&inner_));
    }
    void FinalRelease() {
        // Null when the construction failed before the inner object was made.
        if (inner_) inner_->Release();
    }
    // Passes requests on to the inner object, which is how a query on the outer object reaches
    // ICoThread.
    HRESULT QueryExtraInterface(REFIID riid, void** out) { return inner_->QueryInterface(riid, out); }
    int STDMETHODCALLTYPE Probe() override { return 42; }

private:
    IUnknown* inner_ = nullptr;
};

TEST(CoThreadClass, FactoryMakesThreadObjectsOnlyInsideAnOuterObject) {
    const LONG locksBefore = ThisModuleLock().Count();
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(velmora::CoThreadClassObject(IID_IClassFactory, reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())),
              S_OK);
    // Starts as a non-null pointer, its own address, so the null expected later must have been
    // written by the failing call.
    void* alone = &alone;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_ICoThread, &alone), E_FAIL);
    EXPECT_EQ(alone, nullptr);

    IProbe* outer = nullptr;
    ASSERT_EQ(plat::com::CreateInstance<Outer>(nullptr, IID_IProbe, reinterpret_cast<void**>(&outer)), S_OK);
    ICoThread* thread = nullptr;
    ASSERT_EQ(outer->QueryInterface(IID_ICoThread, reinterpret_cast<void**>(&thread)), S_OK);
    // The wait works without a start, so the aggregated object has its wake event too.
    EXPECT_EQ(thread->Wait(nullptr, 0), S_FALSE);
    // The thread object shows the outer object's identity.
    IProbe* probe = nullptr;
    ASSERT_EQ(thread->QueryInterface(IID_IProbe, reinterpret_cast<void**>(&probe)), S_OK);
    EXPECT_EQ(probe->Probe(), 42);
    probe->Release();
    thread->Release();
    outer->Release();
    // The factory is still held here, so the equal count also shows that holding it does not add
    // to the module count.
    EXPECT_EQ(ThisModuleLock().Count(), locksBefore);
}

}  // namespace
