/*
 * Checks the locale ids that the Win32 layer reports and accepts, with the setting VELMORA_LCID as
 * the source of the default. The fixture clears the setting's override around each test, and the
 * tests then install their own. Every thread that sets a locale, or reads one as a newcomer, is
 * joined before its results are compared or the override is cleared.
 */
#include "platform/win32/locale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/win32/errors.h"
#include "platform/win32/settings.h"

namespace {

// Locales are set only on threads of the tests' own: a thread cannot go back to following the
// default once it has set one.
class Locale : public ::testing::Test {
protected:
    void SetUp() override { plat::ClearSettingOverride("VELMORA_LCID"); }
    void TearDown() override { plat::ClearSettingOverride("VELMORA_LCID"); }
};

template <typename F>
void OnOwnThread(F f) {
    // The join keeps variables captured by reference alive while f runs. A failed ASSERT inside f
    // leaves only f, not the test that called it.
    std::thread(f).join();
}

// The locale a thread that never set one sees.
LCID FreshThreadLocale() {
    LCID seen = 0;
    std::thread([&] { seen = GetThreadLocale(); }).join();
    return seen;
}

TEST_F(Locale, DefaultIsChinesePrcMatchingCodePage936) {
    // The fixture clears only the override, so a value in the environment could still replace the
    // built-in default checked here.
    if (std::getenv("VELMORA_LCID") != nullptr) GTEST_SKIP() << "VELMORA_LCID is set in the environment";
    EXPECT_EQ(GetSystemDefaultLCID(), 0x0804u);
    EXPECT_EQ(GetUserDefaultLCID(), 0x0804u);
    // The sublanguage sits above the ten bits of the primary language: (2 << 10) | 4 is 0x0804.
    EXPECT_EQ(GetSystemDefaultLangID(), MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED));
    EXPECT_EQ(MAKELCID(MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED), SORT_DEFAULT), 0x0804u);
    EXPECT_EQ(FreshThreadLocale(), 0x0804u);
}

TEST_F(Locale, SettingOverridesTheDefault) {
    // Decimal and hexadecimal are both accepted: 1033 is 0x0409. 0x00010407 is language 0x0407
    // with sort id 1. The texts expected to give 0x0804 are refused: no number, no digits, zero, a
    // bit above the four sort bits, a sign, a primary language of 0 (0x0400), and more than 32
    // bits.
    struct Case {
        const char* text;
        LCID expected;
    } cases[] = {
        {"1033", 0x0409},   {"0x0409", 0x0409}, {"0X040C", 0x040C}, {"0x00010407", 0x00010407},
        {"abc", 0x0804},    {"0x", 0x0804},     {"0", 0x0804},      {"0x00100409", 0x0804},
        {"-1033", 0x0804},  {"0x0400", 0x0804}, {"0x123456789", 0x0804},
    };
    for (const Case& c : cases) {
        plat::SetSettingOverride("VELMORA_LCID", c.text);
        EXPECT_EQ(GetSystemDefaultLCID(), c.expected) << c.text;
        EXPECT_EQ(FreshThreadLocale(), c.expected) << c.text;
    }
}

TEST_F(Locale, EachThreadHasItsOwnLocale) {
    OnOwnThread([] {
        ASSERT_TRUE(SetThreadLocale(0x0409));
        EXPECT_EQ(GetThreadLocale(), 0x0409u);
        LCID other = 0, afterSet = 0;
        // The inner thread starts from the default and does not inherit 0x0409 from the thread
        // that created it.
        std::thread([&] {
            other = GetThreadLocale();
            SetThreadLocale(0x0411);
            afterSet = GetThreadLocale();
        }).join();
        EXPECT_EQ(other, GetSystemDefaultLCID());
        EXPECT_EQ(afterSet, 0x0411u);
        EXPECT_EQ(GetThreadLocale(), 0x0409u) << "another thread's change does not reach this one";
        plat::SetSettingOverride("VELMORA_LCID", "0x0407");
        EXPECT_EQ(GetThreadLocale(), 0x0409u) << "a locale the thread set does not follow the default";
    });
}

TEST_F(Locale, ThreadWithoutItsOwnFollowsTheDefault) {
    LCID before = 0, after = 0;
    std::thread([&] {
        // Reading before and after on one thread shows that the first read does not pin the
        // default.
        before = GetThreadLocale();
        plat::SetSettingOverride("VELMORA_LCID", "1033");
        after = GetThreadLocale();
    }).join();
    EXPECT_EQ(after, 0x0409u);
    // The starting default may come from the environment, so only a nonzero id can be expected.
    EXPECT_NE(before, 0u);
}

TEST_F(Locale, SetResolvesDefaultsAndRefusesInvalidIds) {
    plat::SetSettingOverride("VELMORA_LCID", "0x0407");
    OnOwnThread([] {
        ASSERT_TRUE(SetThreadLocale(LOCALE_SYSTEM_DEFAULT));
        EXPECT_EQ(GetThreadLocale(), 0x0407u);
        // Moves away from 0x0407, so that the next check proves LOCALE_USER_DEFAULT was resolved
        // and not merely left over from the call before.
        ASSERT_TRUE(SetThreadLocale(0x0409));
        ASSERT_TRUE(SetThreadLocale(LOCALE_USER_DEFAULT));
        EXPECT_EQ(GetThreadLocale(), 0x0407u);
        for (LCID bad : {0x0u, 0x0C00u, 0x00100409u, 0xFFFFFFFFu}) {
            // Cleared on each round, so the code read below must come from this refusal and not
            // from the previous one.
            SetLastError(0);
            EXPECT_FALSE(SetThreadLocale(bad)) << bad;
            EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << bad;
        }
        EXPECT_EQ(GetThreadLocale(), 0x0407u) << "a refused id changes nothing";
    });
}

}  // namespace
