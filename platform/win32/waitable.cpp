/*
 * Blocks threads until waitable objects are signalled or a time-out passes, and implements events
 * and semaphores. One process-wide mutex, the wait lock, guards the state of these objects and the
 * list of blocked waits. A wait first tries to take its objects under that lock; failing that, it
 * files a record and sleeps on the record's condition variable. A thread that signals an object
 * changes its state and calls WakeWaiters under the same lock, which takes the objects on the
 * sleeper's behalf before waking it.
 */
#include "platform/win32/waitable.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <string>

#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"
#include "platform/win32/named_object.h"
#include "platform/win32/thread.h"
#include "platform/win32/wstr.h"

namespace {

// One blocked wait. It lives on the waiting thread's stack and sits in the wait list from the
// moment it is filed until it is satisfied or times out, always with the wait lock held.
struct WaitRecord {
    // Borrowed from the caller, whose array must last until the wait returns.
    plat::Waitable* const* objects = nullptr;
    DWORD count = 0;
    bool waitAll = false;
    // Kept because another thread may acquire the objects on this thread's behalf.
    DWORD threadId = 0;
    bool timed = false;
    LONGLONG deadline = 0;  // counter value at which the wait times out
    bool done = false;
    DWORD result = WAIT_FAILED;
    std::condition_variable wake;
    WaitRecord* prev = nullptr;
    WaitRecord* next = nullptr;
};

struct WaitList {
    std::mutex mutex;
    WaitRecord* head = nullptr;
    WaitRecord* tail = nullptr;
    // Read without the lock by tests that spin until their threads block.
    std::atomic<int> pending{0};
    std::atomic<int> pendingTimed{0};
};

// Never destroyed: threads may still wait or signal while the process exits.
WaitList& Waits() {
    static WaitList* list = new WaitList;
    return *list;
}

// Appends at the tail, so WakeWaiters tries the longest wait first. Wait lock held.
void Link(WaitRecord& r) {
    WaitList& w = Waits();
    r.prev = w.tail;
    r.next = nullptr;
    (w.tail ? w.tail->next : w.head) = &r;
    w.tail = &r;
    w.pending.fetch_add(1);
    if (r.timed) w.pendingTimed.fetch_add(1);
}

void Unlink(WaitRecord& r) {
    WaitList& w = Waits();
    (r.prev ? r.prev->next : w.head) = r.next;
    (r.next ? r.next->prev : w.tail) = r.prev;
    r.prev = r.next = nullptr;
    w.pending.fetch_sub(1);
    if (r.timed) w.pendingTimed.fetch_sub(1);
}

// Acquires what `r` waits for if it can be had now, and stores the result. Wait lock held.
bool TrySatisfy(WaitRecord& r) {
    // A wait without objects can end by its time-out alone.
    if (r.count == 0) return false;
    if (!r.waitAll) {
        // The lowest signalled index wins, and the other objects keep their signals: with 1 and 2
        // signalled, object 1 is taken.
        for (DWORD i = 0; i < r.count; ++i) {
            if (r.objects[i]->IsSignalled(r.threadId)) {
                bool abandoned = r.objects[i]->Acquire(r.threadId);
                r.result = (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
                return true;
            }
        }
        return false;
    }
    // Looks at every object before taking one, so a wait for all takes either everything or
    // nothing.
    for (DWORD i = 0; i < r.count; ++i) {
        if (!r.objects[i]->IsSignalled(r.threadId)) return false;
    }
    r.result = WAIT_OBJECT_0;
    for (DWORD i = 0; i < r.count; ++i) {
        // Acquire stands first in the condition so that it runs for each object. The index of the
        // first abandoned one is kept, since `result` then no longer equals WAIT_OBJECT_0.
        if (r.objects[i]->Acquire(r.threadId) && r.result == WAIT_OBJECT_0) r.result = WAIT_ABANDONED_0 + i;
    }
    return true;
}

// Ends the wait of a sleeping thread. The record is on that thread's stack, but the thread cannot
// return before it gets the wait lock back, so the record outlives the notification. Wait lock
// held.
void Finish(WaitRecord& r, DWORD result) {
    Unlink(r);
    r.result = result;
    r.done = true;
    r.wake.notify_one();
}

LONGLONG DeadlineAfter(DWORD milliseconds) {
    LONGLONG now = plat::ClockCounter();
    LONGLONG span = static_cast<LONGLONG>(milliseconds) * (plat::kClockTicksPerSecond / 1000);
    // A sum past the largest value is held at that value instead of overflowing.
    if (now > std::numeric_limits<LONGLONG>::max() - span) return std::numeric_limits<LONGLONG>::max();
    return now + span;
}

// ---- Events and semaphores ----

class EventObject final : public plat::Waitable {
public:
    static constexpr plat::ObjectType kType = plat::ObjectType::Event;
    EventObject(bool manualReset, bool signalled)
        : Waitable(kType), manualReset_(manualReset), signalled_(signalled) {}

    bool IsSignalled(DWORD) const override { return signalled_; }
    bool Acquire(DWORD) override {
        // An auto-reset event is used up by the wait that takes it, so one SetEvent releases one
        // such wait. The false result means not abandoned.
        if (!manualReset_) signalled_ = false;
        return false;
    }
    void Set(bool signalled) { signalled_ = signalled; }

private:
    const bool manualReset_;
    bool signalled_;  // wait lock
};

class SemaphoreObject final : public plat::Waitable {
public:
    static constexpr plat::ObjectType kType = plat::ObjectType::Semaphore;
    SemaphoreObject(LONG initial, LONG maximum) : Waitable(kType), count_(initial), maximum_(maximum) {}

    bool IsSignalled(DWORD) const override { return count_ > 0; }
    bool Acquire(DWORD) override {
        // Needs a positive count, which TrySatisfy checks under the same lock. The same semaphore
        // twice in a wait for all would break this, and WaitForMultipleObjectsEx refuses it.
        --count_;
        return false;
    }
    // Adds `n` unless that passes the maximum. Wait lock held.
    bool Post(LONG n, LONG* previous) {
        // Summed in 64 bits, so it cannot overflow. With a count of 3 and a maximum of 5, a
        // release of 3 makes 6 and is refused whole.
        if (static_cast<LONGLONG>(count_) + n > maximum_) return false;
        *previous = count_;
        count_ += n;
        return true;
    }

private:
    LONG count_;  // wait lock
    const LONG maximum_;
};

template <class T>
HANDLE OpenObject(LPCWSTR name) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    plat::ObjectRef<plat::KernelObject> object = plat::FindNamed(name);
    if (!object) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if (object->type() != T::kType) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return plat::NewHandle(object.get());
}

// Changes the state of the event of `handle` under the wait lock.
template <class Change>
BOOL ChangeEvent(HANDLE handle, Change change) {
    plat::ObjectRef<EventObject> event = plat::ReferenceHandleAs<EventObject>(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // `change` runs with the lock held, so it may call WakeWaiters but must not call LockWaits, as
    // the mutex is not recursive.
    auto lock = plat::LockWaits();
    change(*event);
    return TRUE;
}

}  // namespace

namespace plat {

std::unique_lock<std::mutex> LockWaits() { return std::unique_lock<std::mutex>(Waits().mutex); }

void WakeWaiters() {
    WaitRecord* r = Waits().head;
    while (r) {
        // Read first, because Finish clears the record's links.
        WaitRecord* next = r->next;
        if (TrySatisfy(*r)) Finish(*r, r->result);
        r = next;
    }
}

void ExpireTimedWaits(LONGLONG counter) {
    WaitRecord* r = Waits().head;
    while (r) {
        WaitRecord* next = r->next;
        if (r->timed && r->deadline <= counter) Finish(*r, WAIT_TIMEOUT);
        r = next;
    }
}

// Sets no result: the woken threads go round the loop in WaitForObjects and look at the clock and
// its mode again. Wait lock held.
void RecheckTimedWaits() {
    for (WaitRecord* r = Waits().head; r; r = r->next) {
        if (r->timed) r->wake.notify_one();
    }
}

DWORD WaitForObjects(Waitable* const* objects, DWORD count, bool waitAll, DWORD milliseconds) {
    WaitRecord r;
    r.objects = objects;
    r.count = count;
    r.waitAll = waitAll;
    r.threadId = GetCurrentThreadId();
    auto lock = LockWaits();
    // Tried before the time-out is looked at, so a time-out of 0 still takes a signalled object.
    if (TrySatisfy(r)) return r.result;
    if (milliseconds == 0) return WAIT_TIMEOUT;
    r.timed = milliseconds != INFINITE;
    if (r.timed) r.deadline = DeadlineAfter(milliseconds);
    // Filed under the same lock as the failed attempt, so no signal can slip in between.
    Link(r);
    // `done` decides, not the wake-up, so a spurious wake-up or one from RecheckTimedWaits just
    // leads to another turn.
    while (!r.done) {
        // Untimed waits, and timed ones while the clock is manual (which ends them itself), wait
        // for a notification. Otherwise the time-out runs on steady_clock, which is the same
        // CLOCK_MONOTONIC the counter follows.
        if (!r.timed || ClockIsManual()) {
            r.wake.wait(lock);
            continue;
        }
        LONGLONG now = ClockCounter();
        if (now >= r.deadline) {
            // No Finish has unlinked the record, so it must leave the list here, before its stack
            // frame ends.
            Unlink(r);
            return WAIT_TIMEOUT;
        }
        // A deadline far off (the counter was set back by hand) is approached in steps.
        LONGLONG left = std::min<LONGLONG>(r.deadline - now, 3600 * kClockTicksPerSecond);
        // One tick is 100 ns. A deadline three hours off sleeps for one hour, then the rest is
        // worked out anew; the cap also keeps the product within 64 bits.
        r.wake.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::nanoseconds(left * 100));
    }
    return r.result;
}

int PendingWaits() { return Waits().pending.load(); }
int PendingTimedWaits() { return Waits().pendingTimed.load(); }

}  // namespace plat

extern "C" {

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    return plat::CreateNamedObject<EventObject>(name, [&] {
        return plat::MakeObject<EventObject>(manualReset != FALSE, initialState != FALSE);
    });
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name) {
    return plat::WithWideName(name, [&](LPCWSTR wide) { return CreateEventW(attributes, manualReset, initialState, wide); });
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) { return OpenObject<EventObject>(name); }

HANDLE OpenEventA(DWORD access, BOOL inherit, LPCSTR name) {
    return plat::WithWideName(name, [&](LPCWSTR wide) { return OpenEventW(access, inherit, wide); });
}

// With a manual-reset event, every wait that can now be met ends; an auto-reset event goes to the
// first wait that can take it, or stays set.
BOOL SetEvent(HANDLE event) {
    return ChangeEvent(event, [](EventObject& e) {
        e.Set(true);
        plat::WakeWaiters();
    });
}

BOOL ResetEvent(HANDLE event) {
    return ChangeEvent(event, [](EventObject& e) { e.Set(false); });
}

// All three steps share one lock, so just the waits already in the list can see the signal;
// without one, the pulse is lost.
BOOL PulseEvent(HANDLE event) {
    return ChangeEvent(event, [](EventObject& e) {
        e.Set(true);
        plat::WakeWaiters();
        e.Set(false);
    });
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR name) {
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return plat::CreateNamedObject<SemaphoreObject>(name, [&] {
        return plat::MakeObject<SemaphoreObject>(initialCount, maximumCount);
    });
}

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount, LPCSTR name) {
    return plat::WithWideName(name, [&](LPCWSTR wide) { return CreateSemaphoreW(attributes, initialCount, maximumCount, wide); });
}

HANDLE OpenSemaphoreW(DWORD, BOOL, LPCWSTR name) { return OpenObject<SemaphoreObject>(name); }

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount) {
    plat::ObjectRef<SemaphoreObject> object = plat::ReferenceHandleAs<SemaphoreObject>(semaphore);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (releaseCount <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    LONG previous = 0;
    {
        // The inner scope releases the lock before the caller's memory is written.
        auto lock = plat::LockWaits();
        if (!object->Post(releaseCount, &previous)) {
            SetLastError(ERROR_TOO_MANY_POSTS);
            return FALSE;
        }
        plat::WakeWaiters();
    }
    if (previousCount) *previousCount = previous;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return WaitForMultipleObjectsEx(1, &handle, FALSE, milliseconds, FALSE);
}

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL) {
    return WaitForMultipleObjectsEx(1, &handle, FALSE, milliseconds, FALSE);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    return WaitForMultipleObjectsEx(count, handles, waitAll, milliseconds, FALSE);
}

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, BOOL) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // The references keep every object alive for the whole wait, even if its handle is closed.
    plat::ObjectRef<plat::KernelObject> refs[MAXIMUM_WAIT_OBJECTS];
    plat::Waitable* objects[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < count; ++i) {
        refs[i] = plat::ReferenceHandle(handles[i]);
        // A handle to an object that cannot be waited on counts as invalid.
        objects[i] = refs[i] ? refs[i]->AsWaitable() : nullptr;
        if (!objects[i]) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    if (waitAll) {
        // One object twice (through two handles, say) could never be taken "all at once".
        for (DWORD i = 0; i < count; ++i) {
            // Searches the entries before `i`; ending at `i` itself means no duplicate. A wait for
            // any may hold duplicates, as it takes one object.
            if (std::find(objects, objects + i, objects[i]) != objects + i) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return WAIT_FAILED;
            }
        }
    }
    return plat::WaitForObjects(objects, count, waitAll != FALSE, milliseconds);
}

}
