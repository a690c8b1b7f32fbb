/*
 * Exercises the handle table through events: closing, duplicating, moving and waiting, checking
 * after each step which handle values still work and which error a refused one leaves. The tests
 * rely on a closed value staying dead, so a second CloseHandle that fails proves the entry is
 * gone. The last test adds a second thread, whose wait must be pending before the main thread
 * closes the handle it waits on.
 */
#include "platform/win32/handle.h"

#include <gtest/gtest.h>

#include "platform/win32/errors.h"
#include "platform/win32/wait_testing.h"
#include "platform/win32/waitable.h"

namespace {

using plat::testing::JoinThread;
using plat::testing::SpinUntilPendingWaits;
using plat::testing::StartThread;

// DuplicateHandle compares both process arguments with this value and refuses any other.
const HANDLE kProcess = GetCurrentProcess();

TEST(Handle, CloseRefusesEverythingThatIsNotAnOpenHandle) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(e);
    ASSERT_TRUE(CloseHandle(e));
    HANDLE other = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // may come from the same memory

    // The address of a local is a plausible pointer but no table key. CloseHandle looks the value
    // up as a number, so it fails without the int being read.
    int notAnObject = 0;
    const HANDLE bad[] = {nullptr, e, reinterpret_cast<HANDLE>(0x12345678), &notAnObject};
    for (HANDLE h : bad) {
        // Cleared on every pass, so an error left by the previous handle cannot satisfy the check
        // below.
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(h)) << h;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    // The stale value never reaches the newer object.
    EXPECT_NE(other, e);
    EXPECT_FALSE(SetEvent(e));
    EXPECT_TRUE(SetEvent(other));
    EXPECT_TRUE(CloseHandle(other));

    // Pseudo handles need no closing.
    EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
    EXPECT_EQ(GetCurrentProcess(), reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)));
    EXPECT_EQ(GetCurrentThread(), reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)));
}

TEST(Handle, DuplicateNamesTheSameObjectAndKeepsItAlive) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(kProcess, e, kProcess, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
    ASSERT_TRUE(copy);
    EXPECT_NE(copy, e);
    ASSERT_TRUE(SetEvent(e));
    // A timeout of 0 only polls. The event was set through `e`, so success through `copy` shows
    // that both values lead to one object.
    EXPECT_EQ(WaitForSingleObject(copy, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(CloseHandle(e));
    EXPECT_TRUE(ResetEvent(copy));  // the object outlives the first handle
    EXPECT_TRUE(CloseHandle(copy));
    EXPECT_FALSE(CloseHandle(copy));
}

TEST(Handle, DuplicateWithCloseSourceMovesTheHandle) {
    // Created signalled, so the poll of `moved` below succeeds without a SetEvent.
    HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    HANDLE moved = nullptr;
    // The source is referenced before it is closed, so the event survives the moment when no
    // handle names it.
    ASSERT_TRUE(DuplicateHandle(kProcess, e, kProcess, &moved, 0, FALSE, DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS));
    EXPECT_FALSE(CloseHandle(e));
    EXPECT_EQ(WaitForSingleObject(moved, 0), WAIT_OBJECT_0);
    // With no target, closing the source is all that happens.
    ASSERT_TRUE(DuplicateHandle(kProcess, moved, kProcess, nullptr, 0, FALSE, DUPLICATE_CLOSE_SOURCE));
    EXPECT_FALSE(CloseHandle(moved));
}

TEST(Handle, DuplicateRefusesBadArguments) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Starts non-null so that the check after the loop means something. The process checks return
    // before *target is touched; the closed-source case is the first to null it.
    HANDLE out = reinterpret_cast<HANDLE>(1);
    struct Case {
        const char* what;
        HANDLE sourceProcess, source, targetProcess;
        HANDLE* target;
        DWORD error;
    } cases[] = {
        {"other source process", e, e, kProcess, &out, ERROR_INVALID_HANDLE},
        {"other target process", kProcess, e, nullptr, &out, ERROR_INVALID_HANDLE},
        {"closed source", kProcess, reinterpret_cast<HANDLE>(0x4444440), kProcess, &out, ERROR_INVALID_HANDLE},
        {"no target", kProcess, e, kProcess, nullptr, ERROR_INVALID_PARAMETER},
        {"the process itself", kProcess, kProcess, kProcess, &out, ERROR_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(DuplicateHandle(c.sourceProcess, c.source, c.targetProcess, c.target, 0, FALSE,
                                     DUPLICATE_SAME_ACCESS))
            << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_EQ(out, nullptr);  // a failed copy leaves no stale value behind
    EXPECT_TRUE(CloseHandle(e));
}

TEST(Handle, AWaitKeepsItsObjectAliveAfterTheHandleIsClosed) {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(kProcess, e, kProcess, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
    HANDLE waiter = StartThread([e] { return WaitForSingleObject(e, INFINITE); });
    // Closing `e` before the waiter has looked it up would leave that thread with a value that
    // names nothing, so the close has to follow the pending wait.
    SpinUntilPendingWaits(1);
    ASSERT_TRUE(CloseHandle(e));
    // `e` is gone from the table, so the wake-up goes through `copy`, which names the same event.
    ASSERT_TRUE(SetEvent(copy));
    EXPECT_EQ(JoinThread(waiter), WAIT_OBJECT_0);
    CloseHandle(copy);
}

}  // namespace
