/*
 * Runs ResolveScriptPluginPattern over a table of patterns under one fixed home, then over a home
 * without a separator and over missing arguments. The function works on strings alone, so
 * /opt/game need not exist on the machine.
 */
#include "framework/base/script_paths.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/errors.h"
#include "platform/win32/wstr.h"

namespace {

using velmora::ResolveScriptPluginPattern;

TEST(ScriptPluginPattern, RelativePatternsResolveUnderHomeAndOthersAreRefused) {
    // `full` is compared only in rows that expect S_OK; in the refused rows it is a filler. The
    // last two rows sit on either side of the length limit: the home has 10 characters, so 249
    // more make 259, which passes, and 250 make 260, which does not.
    struct Case {
        std::u16string pattern;
        HRESULT result;
        std::u16string full;
    } cases[] = {
        {u"codecs/*.so", S_OK, u"/opt/game/codecs/*.so"},
        {u"*.so", S_OK, u"/opt/game/*.so"},
        {u"a\\b\\c?.so", S_OK, u"/opt/game/a/b/c?.so"},
        {u"plugin.so", S_OK, u"/opt/game/plugin.so"},
        {u"..x.so", S_OK, u"/opt/game/..x.so"},  // a name that only begins with dots
        {u"../x.so", E_INVALIDARG, u""},
        {u"/x.so", E_INVALIDARG, u""},
        {u"\\x.so", E_INVALIDARG, u""},
        {u"C:\\x.so", E_INVALIDARG, u""},
        {u"root:x.so", E_INVALIDARG, u""},
        {u"a/../b.so", E_INVALIDARG, u""},
        {u"a\\..\\b.so", E_INVALIDARG, u""},
        {u"a/./b.so", E_INVALIDARG, u""},
        {u"a//b.so", E_INVALIDARG, u""},
        {u"a/", E_INVALIDARG, u""},
        {u"..", E_INVALIDARG, u""},
        {u"", E_INVALIDARG, u""},
        {u".", E_INVALIDARG, u""},
        {u"*/x.so", E_INVALIDARG, u""},
        {u"a?/x.so", E_INVALIDARG, u""},
        {u"x\u0001.so", E_INVALIDARG, u""},
        {u"x\u007F.so", E_INVALIDARG, u""},
        {u"a\nb.so", E_INVALIDARG, u""},
        {std::u16string(250, u'x'), E_INVALIDARG, u""},  // 10 + 250 >= MAX_PATH
        {std::u16string(249, u'x'), S_OK, u"/opt/game/" + std::u16string(249, u'x')},
    };
    for (const Case& c : cases) {
        // Set afresh for each row, so that a refusal that wrote to the output, or a success that
        // did not, is noticed.
        std::u16string full = u"unchanged";
        EXPECT_EQ(ResolveScriptPluginPattern(u"/opt/game/", c.pattern.c_str(), &full), c.result)
            << plat::ToUtf8(c.pattern);
        EXPECT_EQ(full, c.result == S_OK ? c.full : u"unchanged") << plat::ToUtf8(c.pattern);
    }
}

TEST(ScriptPluginPattern, HomeWithoutSeparatorAndBadArguments) {
    std::u16string full;
    // The separator is added here, giving the same path as the table's home that already ends with
    // one.
    EXPECT_EQ(ResolveScriptPluginPattern(u"/opt/game", u"*.so", &full), S_OK);
    EXPECT_EQ(full, u"/opt/game/*.so");
    EXPECT_EQ(ResolveScriptPluginPattern(u"", u"*.so", &full), E_FAIL);
    EXPECT_EQ(ResolveScriptPluginPattern(nullptr, u"*.so", &full), E_FAIL);
    // The home is valid in these two calls, so E_POINTER can come only from the null pattern or
    // output.
    EXPECT_EQ(ResolveScriptPluginPattern(u"/opt/game/", nullptr, &full), E_POINTER);
    EXPECT_EQ(ResolveScriptPluginPattern(u"/opt/game/", u"*.so", nullptr), E_POINTER);
}

}  // namespace
