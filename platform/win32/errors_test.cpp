#include "platform/win32/errors.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/win32/file.h"

namespace {

// The recent error keeps what a failing call reported while later calls succeed and clear the
// last error, until it is cleared; it is per thread, as the last error is.
TEST(RecentError, OutlivesTheSuccessesAfterAFailureUntilCleared) {
    plat::ClearRecentError();
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(plat::RecentError(), static_cast<DWORD>(ERROR_SUCCESS));

    const HANDLE missing = CreateFileW(u"/no/such/directory/file", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_EQ(missing, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    SetLastError(ERROR_SUCCESS);  // what a later call that succeeds leaves
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(plat::RecentError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

    SetLastError(ERROR_DISK_FULL);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(plat::RecentError(), static_cast<DWORD>(ERROR_DISK_FULL)) << "the latest failure counts";

    DWORD other = 1;
    std::thread([&] { other = plat::RecentError(); }).join();
    EXPECT_EQ(other, static_cast<DWORD>(ERROR_SUCCESS)) << "another thread sees none";

    plat::ClearRecentError();
    EXPECT_EQ(plat::RecentError(), static_cast<DWORD>(ERROR_SUCCESS));
}

}  // namespace
