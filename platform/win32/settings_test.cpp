/*
 * Checks the precedence of overrides over the environment, the difference between empty and
 * missing, and strict integer parsing. Overrides outlive a test because their table belongs to the
 * process, so the tests that set a named one also clear it.
 */
#include "platform/win32/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Each test uses its own variable names, so no test depends on another's environment.
TEST(Settings, OverrideWinsOverEnvironmentAndClearRestoresIt) {
    ::setenv("VELMORA_TEST_SETTING_A", "from-env", 1);
    EXPECT_EQ(plat::GetSettingOr("VELMORA_TEST_SETTING_A", "dflt"), "from-env");
    plat::SetSettingOverride("VELMORA_TEST_SETTING_A", "from-override");
    EXPECT_EQ(plat::GetSettingOr("VELMORA_TEST_SETTING_A", "dflt"), "from-override");
    plat::ClearSettingOverride("VELMORA_TEST_SETTING_A");
    EXPECT_EQ(plat::GetSettingOr("VELMORA_TEST_SETTING_A", "dflt"), "from-env");
    ::unsetenv("VELMORA_TEST_SETTING_A");
    // With both the override and the variable gone, the lookup has no source left and the fallback
    // applies.
    EXPECT_FALSE(plat::GetSetting("VELMORA_TEST_SETTING_A").has_value());
    EXPECT_EQ(plat::GetSettingOr("VELMORA_TEST_SETTING_A", "dflt"), "dflt");
}

TEST(Settings, EmptyValueIsSetNotMissing) {
    plat::SetSettingOverride("VELMORA_TEST_SETTING_B", "");
    auto v = plat::GetSetting("VELMORA_TEST_SETTING_B");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, "");
    // An empty value is not a number, so the numeric form falls back.
    EXPECT_EQ(plat::GetSettingInt("VELMORA_TEST_SETTING_B", 7), 7);
    plat::ClearSettingOverride("VELMORA_TEST_SETTING_B");
}

// The expected -1 doubles as the fallback, so it marks the rejected texts: "12abc" and "12 " leave
// characters after the digits, " 12" starts with a space, "0x10" stops at the x in base 10, and
// the twenty nines overflow.
TEST(Settings, IntegerParsingAcceptsOnlyWholeNumbers) {
    struct Case {
        const char* text;
        long long expected;
    } cases[] = {
        {"936", 936},       {"-2", -2},          {"+15", 15},        {"0", 0},
        {"65001", 65001},   {"12abc", -1},       {" 12", -1},        {"12 ", -1},
        {"abc", -1},        {"0x10", -1},        {"99999999999999999999", -1},
    };
    for (const auto& c : cases) {
        // Setting the same name again replaces the previous text, so no clear is needed between
        // cases.
        plat::SetSettingOverride("VELMORA_TEST_SETTING_C", c.text);
        EXPECT_EQ(plat::GetSettingInt("VELMORA_TEST_SETTING_C", -1), c.expected) << c.text;
    }
    plat::ClearSettingOverride("VELMORA_TEST_SETTING_C");
    EXPECT_EQ(plat::GetSettingInt("VELMORA_TEST_SETTING_C", 42), 42);
}

TEST(Settings, NullNameIsNeverSet) {
    EXPECT_FALSE(plat::GetSetting(nullptr).has_value());
    // Nothing is stored for a null name, so there is nothing to clear afterwards.
    plat::SetSettingOverride(nullptr, "x");  // ignored, must not crash
    EXPECT_EQ(plat::GetSettingOr(nullptr, "fallback"), "fallback");
}

}  // namespace
