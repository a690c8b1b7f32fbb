// Test support for code that waits on kernel objects and the process clock: starting a platform
// thread on a lambda, spin-waits that return once the test's threads are really blocked in a wait
// (so a test never sleeps to wait for time), and a GoogleTest fixture that runs each test with the
// clock in manual mode and always returns it to real mode.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>

#include <functional>
#include <memory>
#include <utility>

#include "platform/win32/clock.h"
#include "platform/win32/thread.h"
#include "platform/win32/waitable.h"

namespace plat::testing {

// Spins (yielding) until at least `count` threads are blocked in a wait or Sleep.
inline void SpinUntilPendingWaits(int count) {
    while (PendingWaits() < count) sched_yield();
}

// Spins (yielding) until at least `count` threads are blocked in a wait or Sleep with a time-out.
inline void SpinUntilPendingTimedWaits(int count) {
    while (PendingTimedWaits() < count) sched_yield();
}

// Starts a platform thread (CreateThread) that runs `body` and ends with its result. Returns the
// thread's handle, which the caller waits for and closes.
inline HANDLE StartThread(std::function<DWORD()> body, DWORD flags = 0, DWORD* threadId = nullptr) {
    auto* heap = new std::function<DWORD()>(std::move(body));
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            // Freed also when the body leaves through ExitThread.
            std::unique_ptr<std::function<DWORD()>> f(static_cast<std::function<DWORD()>*>(p));
            return (*f)();
        },
        heap, flags, threadId);
    if (!thread) delete heap;
    return thread;
}

// Waits for the thread of `thread` to end, closes the handle and returns the exit code.
inline DWORD JoinThread(HANDLE thread) {
    DWORD code = 0;
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_TRUE(CloseHandle(thread));
    return code;
}

// 100-ns clock ticks of `ms` milliseconds.
constexpr LONGLONG Ms(LONGLONG ms) { return ms * (kClockTicksPerSecond / 1000); }

// Runs the test with the process clock in manual mode.
class ManualClockTest : public ::testing::Test {
protected:
    void SetUp() override { ClockSetManual(true); }
    void TearDown() override { ClockSetManual(false); }
};

}  // namespace plat::testing
