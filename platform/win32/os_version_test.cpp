/*
 * These tests check the version identity the platform reports and the comparisons made against it.
 * A test puts the identity in place through setting overrides or a forced record, then reads it
 * back with GetVersionExW or questions it with VerifyVersionInfoW, whose condition masks come from
 * VerSetConditionMask. Overrides and forced record live outside the fixture object, so the fixture
 * puts them back after each test. A forced record takes precedence over the settings, so a test
 * that uses both has to set the settings' cases first.
 */
#include "platform/win32/os_version.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/errors.h"
#include "platform/win32/settings.h"

namespace {

class OsVersion : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends a test early, so a forced identity or override can't leak into
    // the next test.
    void TearDown() override {
        plat::SetOsIdentityForTesting(std::nullopt);
        plat::ClearSettingOverride("VELMORA_OS_VERSION");
        plat::ClearSettingOverride("VELMORA_OS_SERVICE_PACK");
    }
    // All four fields need VER_GREATER_EQUAL: that is what makes them compare as one version
    // instead of field by field.
    static ULONGLONG AllGreaterEqual() {
        ULONGLONG mask = 0;
        for (DWORD bit : {VER_MAJORVERSION, VER_MINORVERSION, VER_SERVICEPACKMAJOR, VER_SERVICEPACKMINOR}) {
            mask = VerSetConditionMask(mask, bit, VER_GREATER_EQUAL);
        }
        return mask;
    }
    // Asks whether the identity is at least the given version. Build, platform and the other
    // fields stay zero, which is harmless because the type mask leaves them out.
    static BOOL AtLeast(DWORD major, DWORD minor, WORD spMajor, WORD spMinor) {
        OSVERSIONINFOEXW want{};
        want.dwOSVersionInfoSize = sizeof(want);
        want.dwMajorVersion = major;
        want.dwMinorVersion = minor;
        want.wServicePackMajor = spMajor;
        want.wServicePackMinor = spMinor;
        return VerifyVersionInfoW(
            &want, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR, AllGreaterEqual());
    }
};

TEST_F(OsVersion, DefaultIdentityInBothRecords) {
    OSVERSIONINFOEXW ex{};
    ex.dwOSVersionInfoSize = sizeof(ex);
    // The cast works because the extended record begins with the plain one's fields; the size set
    // above tells the call which of the two it got.
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex)));
    EXPECT_EQ(ex.dwMajorVersion, 6u);
    EXPECT_EQ(ex.dwMinorVersion, 1u);
    EXPECT_EQ(ex.dwBuildNumber, 7601u);
    EXPECT_EQ(ex.dwPlatformId, DWORD(VER_PLATFORM_WIN32_NT));
    EXPECT_EQ(std::u16string(ex.szCSDVersion), u"Service Pack 1");
    EXPECT_EQ(ex.wServicePackMajor, 1);
    EXPECT_EQ(ex.wServicePackMinor, 0);
    EXPECT_EQ(ex.wSuiteMask, 0x100);
    EXPECT_EQ(ex.wProductType, VER_NT_WORKSTATION);

    OSVERSIONINFOW plain{};
    plain.dwOSVersionInfoSize = sizeof(plain);
    ASSERT_TRUE(GetVersionExW(&plain));
    EXPECT_EQ(plain.dwBuildNumber, 7601u);

    // 277 bytes matches neither the plain record (276) nor the extended one (284).
    plain.dwOSVersionInfoSize = sizeof(plain) + 1;
    EXPECT_FALSE(GetVersionExW(&plain));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_FALSE(GetVersionExW(nullptr));
}

TEST_F(OsVersion, SettingsAndRefusals) {
    plat::SetSettingOverride("VELMORA_OS_VERSION", "5.1.2600");
    plat::SetSettingOverride("VELMORA_OS_SERVICE_PACK", "Service Pack 3");
    OSVERSIONINFOEXW ex{};
    ex.dwOSVersionInfoSize = sizeof(ex);
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex)));
    EXPECT_EQ(ex.dwMajorVersion, 5u);
    EXPECT_EQ(ex.dwMinorVersion, 1u);
    EXPECT_EQ(ex.dwBuildNumber, 2600u);
    EXPECT_EQ(std::u16string(ex.szCSDVersion), u"Service Pack 3");
    EXPECT_EQ(ex.wServicePackMajor, 3);
    // 5 is below 6 in the major version, so the identity's higher minor and service pack don't
    // count.
    EXPECT_FALSE(AtLeast(6, 0, 0, 0));

    // A malformed version keeps the default.
    plat::SetSettingOverride("VELMORA_OS_VERSION", "6.x");
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex)));
    EXPECT_EQ(ex.dwBuildNumber, 7601u);

    // A default record is passed since nullopt would mean the settings again; the flags refuse the
    // extended form first, then both.
    plat::SetOsIdentityForTesting(plat::OsIdentity{}, true, false);
    EXPECT_FALSE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex)));
    OSVERSIONINFOW plain{};
    plain.dwOSVersionInfoSize = sizeof(plain);
    EXPECT_TRUE(GetVersionExW(&plain));
    plat::SetOsIdentityForTesting(plat::OsIdentity{}, true, true);
    EXPECT_FALSE(GetVersionExW(&plain));
}

// The first differing field decides: 6.0 service pack 5 passes because minor 1 exceeds 0, while
// 6.1 service pack 1.1 ties until the last field and fails there, 0 against 1.
TEST_F(OsVersion, VerifyComparesTheVersionInOrder) {
    struct Case {
        DWORD major, minor;
        WORD spMajor, spMinor;
        BOOL expected;
    };
    // The identity is 6.1 service pack 1.0.
    const Case cases[] = {
        {6, 0, 0, 0, TRUE}, {6, 1, 1, 0, TRUE},  {6, 1, 1, 1, FALSE}, {6, 1, 2, 0, FALSE},
        {6, 2, 0, 0, FALSE}, {5, 9, 9, 9, TRUE}, {7, 0, 0, 0, FALSE}, {6, 0, 5, 0, TRUE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AtLeast(c.major, c.minor, c.spMajor, c.spMinor), c.expected)
            << c.major << "." << c.minor << " sp " << c.spMajor << "." << c.spMinor;
        if (!c.expected) {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_OLD_WIN_VERSION));
        }
    }
}

TEST_F(OsVersion, VerifySingleFieldsAndBadArguments) {
    OSVERSIONINFOEXW want{};
    want.dwOSVersionInfoSize = sizeof(want);
    want.dwMajorVersion = 6;
    want.dwBuildNumber = 7601;
    want.wProductType = VER_NT_SERVER;
    want.wSuiteMask = 0x100;
    EXPECT_TRUE(VerifyVersionInfoW(&want, VER_MAJORVERSION, VerSetConditionMask(0, VER_MAJORVERSION, VER_EQUAL)));
    // The identity is the left operand, so this asks 6 > 6.
    EXPECT_FALSE(VerifyVersionInfoW(&want, VER_MAJORVERSION, VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER)));
    EXPECT_TRUE(VerifyVersionInfoW(&want, VER_BUILDNUMBER, VerSetConditionMask(0, VER_BUILDNUMBER, VER_LESS_EQUAL)));
    EXPECT_FALSE(VerifyVersionInfoW(&want, VER_PRODUCT_TYPE, VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL)));
    EXPECT_TRUE(VerifyVersionInfoW(&want, VER_SUITENAME, VerSetConditionMask(0, VER_SUITENAME, VER_EQUAL)));
    want.wSuiteMask = 0x300;
    // The identity's 0x100 has only one of the two bits in 0x300, and all of them must be present.
    EXPECT_FALSE(VerifyVersionInfoW(&want, VER_SUITENAME, VerSetConditionMask(0, VER_SUITENAME, VER_EQUAL)));

    EXPECT_FALSE(VerifyVersionInfoW(nullptr, VER_MAJORVERSION, VerSetConditionMask(0, VER_MAJORVERSION, VER_EQUAL)));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_ARGUMENTS));
    EXPECT_FALSE(VerifyVersionInfoW(&want, 0, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_ARGUMENTS));
    EXPECT_FALSE(VerifyVersionInfoW(&want, VER_MAJORVERSION, 0));  // no condition for the field
    EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_ARGUMENTS));

    // The mask keeps three bits per field; a bad bit or condition leaves it.
    const ULONGLONG m = VerSetConditionMask(0, VER_MINORVERSION, VER_LESS);
    // The minor version is bit 0, so its condition sits unshifted in the lowest three bits.
    EXPECT_EQ(m, ULONGLONG{VER_LESS});
    EXPECT_EQ(VerSetConditionMask(m, VER_MINORVERSION | VER_MAJORVERSION, VER_EQUAL), m);
    // 6 would fit in three bits but is no condition.
    EXPECT_EQ(VerSetConditionMask(m, VER_MAJORVERSION, 6), m);
    // A second condition replaces the first; merging the bits would give 4 | 1 = 5,
    // VER_LESS_EQUAL.
    EXPECT_EQ(VerSetConditionMask(m, VER_MINORVERSION, VER_EQUAL), ULONGLONG{VER_EQUAL});
}

}  // namespace
