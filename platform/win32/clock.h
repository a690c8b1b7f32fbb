// The process clock: the one source behind the performance counter, the tick counts, system and
// local time, wait time-outs and Sleep, counting in 100-ns ticks. In real mode the counter follows
// CLOCK_MONOTONIC and wall time CLOCK_REALTIME. Tests switch it to manual mode, where both stand
// still until the test sets or advances them, and advancing wakes exactly the waits whose time-out
// has passed. Thread-safe; reading the clock takes no lock.
#pragma once

#include "platform/win32/types.h"

#define INFINITE 0xFFFFFFFFu

typedef UINT MMRESULT;
#define TIMERR_NOERROR 0
#define TIMERR_NOCANDO 97

extern "C" {

// The counter frequency: 10,000,000 ticks per second, always. Both return FALSE with
// ERROR_INVALID_PARAMETER for a null pointer.
PLAT_API BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
// The counter in 100-ns ticks. It never runs backwards on its own (only a manual setting does).
PLAT_API BOOL QueryPerformanceCounter(LARGE_INTEGER* counter);

// Milliseconds of the counter: the 32-bit form wraps after 49.7 days.
PLAT_API DWORD GetTickCount();
PLAT_API ULONGLONG GetTickCount64();
// The multimedia timer: the same milliseconds as GetTickCount.
PLAT_API DWORD timeGetTime();
// Timer resolution requests: the counter already has full resolution, so these only check the
// period (0 gives TIMERR_NOCANDO).
PLAT_API MMRESULT timeBeginPeriod(UINT period);
PLAT_API MMRESULT timeEndPeriod(UINT period);

// Blocks the calling thread for `milliseconds` of the process clock (INFINITE: for ever). Sleep(0)
// gives the processor to another ready thread. A sleeping thread counts as a pending timed wait.
PLAT_API void Sleep(DWORD milliseconds);
// As Sleep; there are no asynchronous procedure calls, so it always returns 0.
PLAT_API DWORD SleepEx(DWORD milliseconds, BOOL alertable);
// Yields the processor; TRUE (another thread may have run).
PLAT_API BOOL SwitchToThread();

}

namespace plat {

// 100-ns ticks per second of every time source.
constexpr LONGLONG kClockTicksPerSecond = 10'000'000;
// FILETIME of 1970-01-01 00:00:00 UTC (100-ns ticks since 1601-01-01).
constexpr LONGLONG kFileTimeUnixEpoch = 116'444'736'000'000'000;

// The counter now, in 100-ns ticks (what QueryPerformanceCounter returns).
PLAT_API LONGLONG ClockCounter();

// Wall time now as a FILETIME value (100-ns ticks since 1601-01-01 UTC).
PLAT_API LONGLONG ClockWallTime();

// Switches manual mode on or off. Switching it on freezes the counter and wall time at their
// values of that instant. Switching it off returns wall time to the host's clock, while the
// counter goes on from its manual value at real speed, so it never jumps back on its own and
// pending time-outs stay measured on one scale. Every test that switches it on switches it off.
PLAT_API void ClockSetManual(bool on);
PLAT_API bool ClockIsManual();

// In manual mode: moves counter and wall time forward by `ticks` (>= 0) and ends the timed waits
// and sleeps whose time-out has now passed, and no other. False (nothing changes) in real mode
// or for a negative amount.
PLAT_API bool ClockAdvance(LONGLONG ticks);
// In manual mode: sets the counter to `ticks` (>= 0); the waits whose deadline it reaches end.
// False (nothing changes) in real mode or for a negative value.
PLAT_API bool ClockSetCounter(LONGLONG ticks);
// In manual mode: sets wall time, as a FILETIME or as seconds since 1970-01-01 UTC; the counter
// is not touched. False in real mode or for a time before 1601.
PLAT_API bool ClockSetWallTime(const FILETIME& time);
PLAT_API bool ClockSetWallTimeUnix(LONGLONG seconds);

// The number of threads blocked right now in a wait or Sleep, and how many of those have a
// time-out. A thread counts from the moment its wait is filed, so once a test sees its threads
// counted, a signal or ClockAdvance reaches them. Tests spin on these (with sched_yield).
PLAT_API int PendingWaits();
PLAT_API int PendingTimedWaits();

}  // namespace plat
