/*
 * Derives the counter, wall time, tick counts and sleeps from one shared state that either follows
 * the host's clocks or holds stored values. Readers check the mode, then take the stored value or
 * compute one from the host. The tick counts are divided from the counter and Sleep becomes a wait
 * without objects, so they obey the same mode. A setter that moves the counter takes the wait
 * lock, tests the mode under it, stores the new value and then ends the waits that have become
 * due.
 */
#include "platform/win32/clock.h"

#include <sched.h>
#include <time.h>

#include <atomic>

#include "platform/win32/errors.h"
#include "platform/win32/waitable.h"

namespace {

// The clock's state. Readers load it without a lock; every change is made with the wait lock
// held, so waits see the mode and the manual values change in step with their own checks.
// In manual mode the manual values are written before `manual` turns on, so a reader that sees
// the flag also sees them.
struct ClockState {
    std::atomic<bool> manual{false};
    std::atomic<LONGLONG> counterOffset{0};  // real mode: counter = monotonic + offset
    std::atomic<LONGLONG> manualCounter{0};
    std::atomic<LONGLONG> manualWall{0};  // FILETIME ticks
};

ClockState g_clock;

// Whole seconds are scaled and nanoseconds cut down to 100-ns units: 1 s and 250 ns give
// 10,000,002.
LONGLONG Ticks(const timespec& ts) {
    return static_cast<LONGLONG>(ts.tv_sec) * plat::kClockTicksPerSecond + ts.tv_nsec / 100;
}

LONGLONG MonotonicTicks() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Ticks(ts);
}

LONGLONG RealWallTime() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return Ticks(ts) + plat::kFileTimeUnixEpoch;
}

}  // namespace

namespace plat {

LONGLONG ClockCounter() {
    if (g_clock.manual.load()) return g_clock.manualCounter.load();
    return MonotonicTicks() + g_clock.counterOffset.load();
}

LONGLONG ClockWallTime() {
    if (g_clock.manual.load()) return g_clock.manualWall.load();
    return RealWallTime();
}

void ClockSetManual(bool on) {
    auto lock = LockWaits();
    if (on == g_clock.manual.load()) return;
    if (on) {
        // The offset is included, so a second manual session starts from the counter callers last
        // saw, not from the bare monotonic clock.
        g_clock.manualCounter.store(MonotonicTicks() + g_clock.counterOffset.load());
        g_clock.manualWall.store(RealWallTime());
        g_clock.manual.store(true);
        // A wait filed in real mode may already be due at the frozen instant, and the stopped
        // clock would not reach its deadline again.
        ExpireTimedWaits(g_clock.manualCounter.load());
    } else {
        // With a manual counter of 500 and a monotonic clock at 200 the offset becomes 300, so the
        // next real reading starts at 500. It is stored before the flag drops, so a reader that
        // sees real mode uses it.
        g_clock.counterOffset.store(g_clock.manualCounter.load() - MonotonicTicks());
        g_clock.manual.store(false);
        RecheckTimedWaits();
    }
}

bool ClockIsManual() { return g_clock.manual.load(); }

bool ClockAdvance(LONGLONG ticks) {
    if (ticks < 0) return false;
    auto lock = LockWaits();
    if (!g_clock.manual.load()) return false;
    // fetch_add returns the old value, so the amount is added again to get the new counter.
    LONGLONG counter = g_clock.manualCounter.fetch_add(ticks) + ticks;
    g_clock.manualWall.fetch_add(ticks);
    ExpireTimedWaits(counter);
    return true;
}

bool ClockSetCounter(LONGLONG ticks) {
    if (ticks < 0) return false;
    auto lock = LockWaits();
    if (!g_clock.manual.load()) return false;
    g_clock.manualCounter.store(ticks);
    ExpireTimedWaits(ticks);
    return true;
}

bool ClockSetWallTime(const FILETIME& time) {
    // Values with the top bit set turn negative here and are refused below.
    LONGLONG value = static_cast<LONGLONG>((static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    if (value < 0) return false;
    auto lock = LockWaits();
    if (!g_clock.manual.load()) return false;
    g_clock.manualWall.store(value);
    return true;
}

bool ClockSetWallTimeUnix(LONGLONG seconds) {
    // The bounds keep the product plus the epoch between 0 and INT64_MAX. The lowest second
    // accepted, -11644473600, gives exactly 0.
    const LONGLONG limit = (INT64_MAX - kFileTimeUnixEpoch) / kClockTicksPerSecond;
    if (seconds < -kFileTimeUnixEpoch / kClockTicksPerSecond || seconds > limit) return false;
    ULONGLONG value = static_cast<ULONGLONG>(seconds * kClockTicksPerSecond + kFileTimeUnixEpoch);
    FILETIME time{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
    return ClockSetWallTime(time);
}

}  // namespace plat

extern "C" {

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (!frequency) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    frequency->QuadPart = plat::kClockTicksPerSecond;
    return TRUE;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* counter) {
    if (!counter) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    counter->QuadPart = plat::ClockCounter();
    return TRUE;
}

ULONGLONG GetTickCount64() {
    // One millisecond is 10,000 ticks and the remainder is dropped: 15,999 ticks read as 1.
    return static_cast<ULONGLONG>(plat::ClockCounter() / (plat::kClockTicksPerSecond / 1000));
}

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

DWORD timeGetTime() { return GetTickCount(); }

MMRESULT timeBeginPeriod(UINT period) { return period == 0 ? TIMERR_NOCANDO : TIMERR_NOERROR; }

MMRESULT timeEndPeriod(UINT period) { return period == 0 ? TIMERR_NOCANDO : TIMERR_NOERROR; }

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    // With no objects to signal, the time-out is what ends this wait, on whichever clock is in
    // force.
    plat::WaitForObjects(nullptr, 0, false, milliseconds);
}

DWORD SleepEx(DWORD milliseconds, BOOL) {
    Sleep(milliseconds);
    return 0;
}

BOOL SwitchToThread() {
    sched_yield();
    return TRUE;
}

}
