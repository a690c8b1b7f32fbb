// Tokens and power-off: off by default, on with a test handler or the operator's command, and
// never for another privilege.
#include "platform/win32/power.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/file_testing.h"
#include "platform/win32/handle.h"
#include "platform/win32/settings.h"

namespace {

using plat::testing::TempDirTest;

// Drives the token and power-off calls in the order a program makes them, with power-off switched
// on by a recording handler or by a harmless shell command. EnableShutdown does the token, look-up
// and enabling steps, and the tests then call ExitWindowsEx and compare its answer, the last error
// and what the recorder saw. The privilege and the handler are process-wide, so TearDown has to
// reset both for the next test to start from a refused state.
class PowerTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // An empty command counts as switched off, so a test that installs nothing must be
        // refused.
        plat::SetSettingOverride("VELMORA_POWER_OFF_COMMAND", "");
    }
    void TearDown() override {
        // The recorder captures this fixture, so it must not stay installed after the test. The
        // call also clears the privilege when no handler was installed, as after the test of the
        // operator's command.
        plat::SetPowerOffHandlerForTesting({});
        plat::ClearSettingOverride("VELMORA_POWER_OFF_COMMAND");
        TempDirTest::TearDown();
    }
    // Switches power-off on without a command: the handler notes each call and answers true, which
    // makes ExitWindowsEx answer TRUE.
    void InstallRecorder() {
        plat::SetPowerOffHandlerForTesting([this](UINT flags, DWORD reason) {
            calls_.push_back({flags, reason});
            return true;
        });
    }
    // The shutdown sequence a caller runs: token, look-up, enable. False at the first refusal,
    // with that call's error in *error.
    static bool EnableShutdown(DWORD* error, const char* privilege = SE_SHUTDOWN_NAME) {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
            *error = GetLastError();
            return false;
        }
        TOKEN_PRIVILEGES tp{};
        // The identifier goes straight into the entry that AdjustTokenPrivileges reads below; the
        // count stays 0 until the look-up has succeeded.
        bool ok = LookupPrivilegeValueA(nullptr, privilege, &tp.Privileges[0].Luid) != FALSE;
        *error = GetLastError();
        if (ok) {
            tp.PrivilegeCount = 1;
            tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
            // The last error is read right after this call, before CloseHandle has a chance to
            // change it.
            ok = AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr) != FALSE;
            *error = GetLastError();
        }
        EXPECT_TRUE(CloseHandle(token));
        // A TRUE answer is not enough, because AdjustTokenPrivileges also gives TRUE with
        // ERROR_NOT_ALL_ASSIGNED.
        return ok && *error == ERROR_SUCCESS;
    }

    struct Call {
        UINT flags;
        DWORD reason;
    };
    std::vector<Call> calls_;
};

TEST_F(PowerTest, OffByDefaultNothingCanPowerOff) {
    EXPECT_FALSE(plat::PowerOffEnabled());
    DWORD error = 0;
    EXPECT_FALSE(EnableShutdown(&error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE));
    EXPECT_FALSE(ExitWindowsEx(EWX_SHUTDOWN | EWX_POWEROFF, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
}

TEST_F(PowerTest, TheHandlerSeesExactlyOnePowerOffAfterThePrivilegeIsEnabled) {
    InstallRecorder();
    EXPECT_TRUE(plat::PowerOffEnabled());
    // Not enabled yet: refused, the handler sees nothing.
    EXPECT_FALSE(ExitWindowsEx(EWX_SHUTDOWN | EWX_POWEROFF, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
    DWORD error = 0;
    ASSERT_TRUE(EnableShutdown(&error)) << error;
    // A reason other than 0 shows that the argument itself reaches the handler, not a default.
    EXPECT_TRUE(ExitWindowsEx(EWX_SHUTDOWN | EWX_POWEROFF, 7));
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].flags, EWX_SHUTDOWN | EWX_POWEROFF);
    EXPECT_EQ(calls_[0].reason, 7u);
    // Log-off and reboot are not offered.
    for (UINT flags : {EWX_LOGOFF, EWX_REBOOT, EWX_REBOOT | EWX_FORCE}) {
        EXPECT_FALSE(ExitWindowsEx(flags, 0)) << flags;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED)) << flags;
    }
    // The privilege is still enabled here, so the unchanged count shows that the flags were
    // refused before the handler was reached.
    EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(PowerTest, NoOtherPrivilegeExistsEvenWhilePowerOffIsOn) {
    InstallRecorder();
    // The name with the extra X guards against a prefix match. The empty name is not a null one,
    // so it gets as far as the comparison and fails as an unknown privilege.
    for (const char* name : {"SeDebugPrivilege", "SeBackupPrivilege", "SeShutdownPrivilegeX", ""}) {
        LUID luid{};
        EXPECT_FALSE(LookupPrivilegeValueA(nullptr, name, &luid)) << name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE)) << name;
    }
    LUID luid{};
    // An empty system name means this machine, and the lower-case name must match.
    EXPECT_TRUE(LookupPrivilegeValueA("", "seshutdownprivilege", &luid));
    EXPECT_FALSE(LookupPrivilegeValueA("OTHERHOST", SE_SHUTDOWN_NAME, &luid));
    // A made-up identifier is not assigned: TRUE with ERROR_NOT_ALL_ASSIGNED, nothing enabled.
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
    // 20 is next to the accepted identifier 19, so only an exact comparison refuses it.
    TOKEN_PRIVILEGES tp{1, {{{20, 0}, SE_PRIVILEGE_ENABLED}}};
    EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));
    EXPECT_TRUE(CloseHandle(token));
    EXPECT_FALSE(ExitWindowsEx(EWX_SHUTDOWN | EWX_POWEROFF, 0));
    EXPECT_TRUE(calls_.empty());
}

TEST_F(PowerTest, TokenHandlesAreCheckedAndClosed) {
    HANDLE token = nullptr;
    EXPECT_FALSE(OpenProcessToken(reinterpret_cast<HANDLE>(0x1234), TOKEN_QUERY, &token));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(token, nullptr);
    EXPECT_FALSE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, nullptr));
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    // The identifier is the right one, so what is refused is the token's access: it was opened
    // with TOKEN_QUERY only, and that check comes before the entries are read.
    TOKEN_PRIVILEGES tp{1, {{{19, 0}, SE_PRIVILEGE_ENABLED}}};
    EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(CloseHandle(token));
    // The first close ended the handle, so a second close and a later use must both fail.
    EXPECT_FALSE(CloseHandle(token));
    EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(PowerTest, TheOperatorsCommandRunsAndItsStatusIsTheAnswer) {
    struct Case {
        const char* exitCode;
        BOOL answer;
    } cases[] = {{"0", TRUE}, {"1", FALSE}};
    for (const Case& c : cases) {
        // Each round has its own marker file, so the second cannot pass on what the first one
        // wrote.
        const std::string marker = Host(std::string("ran-") + c.exitCode);
        plat::SetSettingOverride("VELMORA_POWER_OFF_COMMAND",
                                 "echo off > '" + marker + "'; exit " + c.exitCode);
        DWORD error = 0;
        ASSERT_TRUE(EnableShutdown(&error)) << error;
        EXPECT_EQ(ExitWindowsEx(EWX_SHUTDOWN | EWX_POWEROFF, 0), c.answer) << c.exitCode;
        // The file can be read at once because ExitWindowsEx waits for the command. With exit code
        // 1 the marker still holds "off", which shows that the command ran and only its status
        // made the answer FALSE.
        EXPECT_EQ(plat::testing::ReadHostFile(marker), "off\n") << c.exitCode;
    }
}

}  // namespace
