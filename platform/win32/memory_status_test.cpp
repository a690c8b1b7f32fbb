/*
 * Checks GlobalMemoryStatusEx on the running machine. Since real figures vary, the tests compare
 * them with each other and not with fixed numbers.
 */
#include "platform/win32/memory_status.h"

#include <gtest/gtest.h>

#include "platform/win32/errors.h"

namespace {

TEST(GlobalMemoryStatus, FiguresAreConsistent) {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    ASSERT_TRUE(GlobalMemoryStatusEx(&status));
    EXPECT_GT(status.ullTotalPhys, 0u);
    EXPECT_GT(status.ullAvailPhys, 0u);
    EXPECT_LE(status.ullAvailPhys, status.ullTotalPhys);
    EXPECT_LE(status.dwMemoryLoad, 100u);
    EXPECT_GE(status.ullTotalPageFile, status.ullTotalPhys);
    // Holds because available memory is capped at the total and free swap cannot exceed total
    // swap.
    EXPECT_LE(status.ullAvailPageFile, status.ullTotalPageFile);
}

TEST(GlobalMemoryStatus, RefusesNullAndWrongLength) {
    SetLastError(0);
    EXPECT_FALSE(GlobalMemoryStatusEx(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    MEMORYSTATUSEX status{};
    status.dwLength = 32;  // the older, shorter record
    SetLastError(0);
    EXPECT_FALSE(GlobalMemoryStatusEx(&status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The record was zeroed above, so a zero here shows that the refused call wrote nothing.
    EXPECT_EQ(status.ullTotalPhys, 0u);
}

}  // namespace
