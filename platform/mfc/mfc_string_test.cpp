/*
 * Checks CString through its public interface, mostly by comparing whole results with literal
 * text. The cases concentrate on edges: counts outside the string, missing matches, null input,
 * long output and absent resources. The resource test installs its own string table for the main
 * program and removes it at the end, so no other test sees it.
 */
#include "platform/mfc/mfc_string.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/resource.h"

namespace {

TEST(CString, PartsClampToTheString) {
    const CString s("GameLaunch");
    struct Case {
        CString got;
        const char* expected;
    };
    const Case cases[] = {
        {s.Left(4), "Game"},    {s.Left(-1), ""},        {s.Left(99), "GameLaunch"}, {s.Right(6), "Launch"},
        {s.Right(99), "GameLaunch"}, {s.Right(-3), ""},  {s.Mid(4), "Launch"},       {s.Mid(4, 2), "La"},
        {s.Mid(-2, 3), "Gam"},  {s.Mid(20), ""},         {s.Mid(8, 50), "ch"},
    };
    for (const Case& c : cases) {
        // STREQ takes C strings, so this also uses the implicit conversion to const char* and
        // compares contents, not addresses.
        EXPECT_STREQ(c.got, c.expected);
    }
}

TEST(CString, SearchAndCompare) {
    // The escaped backslash is one byte, which puts the separators at 0, 4, 9 and 13.
    const CString path("/opt/game\\sub/tolvane");
    EXPECT_EQ(path.ReverseFind('/'), 13);
    EXPECT_EQ(path.ReverseFind('\\'), 9);
    EXPECT_EQ(path.ReverseFind('#'), -1);
    EXPECT_EQ(path.Find('/'), 0);
    EXPECT_EQ(path.Find('/', 1), 4);
    EXPECT_EQ(path.Find("game"), 5);
    EXPECT_EQ(path.Find("game", 6), -1);
    EXPECT_EQ(path.Find('o', 99), -1);
    EXPECT_EQ(CString("abc").CompareNoCase("ABC"), 0);
    EXPECT_LT(CString("abc").CompareNoCase("ABD"), 0);
    EXPECT_GT(CString("b").Compare("a"), 0);
    // Only A-Z fold: bytes of CP936 characters compare as they are.
    EXPECT_NE(CString("\xC8\xB7").CompareNoCase("\xE8\xB7"), 0);
    EXPECT_EQ(CString("x").GetAt(5), 0);
}

TEST(CString, FormatBuildsAndAppends) {
    CString s;
    // The second number needs five characters, more than its width of 4, so it is neither padded
    // nor cut.
    s.Format("%0.2f|%4.3lf|%d", 65.0, 0.001, 32);
    EXPECT_STREQ(s, "65.00|0.001|32");
    s.AppendFormat("%s", "%d");  // outside text goes through %s and stays as it is
    EXPECT_STREQ(s, "65.00|0.001|32%d");
    std::string big(100000, 'z');
    s.Format("%s", big.c_str());
    EXPECT_EQ(s.GetLength(), 100000);
    CString joined = CString("a") + "b" + CString('c', 3);
    joined += 'd';
    EXPECT_STREQ(joined, "abcccd");
    CString nul(static_cast<const char*>(nullptr));
    EXPECT_TRUE(nul.IsEmpty());
}

TEST(CString, BufferRoundTrip) {
    CString s("abc");
    char* buf = s.GetBuffer(10);
    // The size is 11 because the buffer has room for 10 bytes and the terminator. Seven digits and
    // a 0 are written, so ReleaseBuffer without a length finds 7.
    std::snprintf(buf, 11, "%s", "0123456");
    s.ReleaseBuffer();
    EXPECT_STREQ(s, "0123456");
    EXPECT_EQ(s.GetLength(), 7);
    // Asking for 3 bytes when 7 are there keeps the contents, so cutting to 2 leaves "01".
    buf = s.GetBuffer(3);
    s.ReleaseBuffer(2);
    EXPECT_STREQ(s, "01");
}

TEST(CString, LoadStringFromTheProgramTable) {
    static const plat::StringResource table[] = {
        {128, u"Strandview"},
        {129, u"Program is Running,Wait for a moment please!"},
        {200, u"\u786E\u5B9A"},  // 确定, CP936 C8 B7 B6 A8
    };
    // The null module stands for the main program, the same one CString::LoadString looks in.
    ASSERT_TRUE(plat::SetModuleStrings(nullptr, table, 3));
    CString s("unchanged");
    EXPECT_TRUE(s.LoadString(128));
    EXPECT_STREQ(s, "Strandview");
    EXPECT_TRUE(s.LoadString(200));
    EXPECT_STREQ(s, "\xC8\xB7\xB6\xA8");
    EXPECT_FALSE(s.LoadString(100));
    EXPECT_STREQ(s, "\xC8\xB7\xB6\xA8") << "a missing string leaves the text";
    plat::ClearModuleStrings(nullptr);
}

}  // namespace
