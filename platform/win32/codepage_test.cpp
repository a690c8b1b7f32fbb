/*
 * Checks the code-page calls against byte and unit sequences written out by hand, together with
 * the wide string functions. Two helpers do the round most callers do, a size query followed by a
 * conversion into a buffer of that size, and require both calls to agree. Tables of cases cover
 * replacement, default characters and errors, clearing the last error before each failing call.
 * Buffers filled with '#' show where writing stopped. The fixture pins the ANSI code page, because
 * the calls read that setting anew each time.
 */
#include "platform/win32/codepage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/settings.h"
#include "platform/win32/wstr.h"

namespace {

const char* const kAcpSetting = "VELMORA_ANSI_CODEPAGE";

// Tests that change the ANSI code page do it through an override, removed again afterwards.
class CodePageTest : public testing::Test {
  protected:
    // Pins 936 so the results don't depend on the environment of the test run. A test may override
    // it again, and TearDown removes whatever value is left.
    void SetUp() override { plat::SetSettingOverride(kAcpSetting, "936"); }
    void TearDown() override { plat::ClearSettingOverride(kAcpSetting); }
};

// Converts with a buffer of exactly the size the size query reports.
std::u16string ToWide(UINT cp, DWORD flags, const std::string& bytes) {
    // The explicit length keeps embedded zeros as text and leaves the terminator out of the
    // result.
    const int len = static_cast<int>(bytes.size());
    int n = MultiByteToWideChar(cp, flags, bytes.data(), len, nullptr, 0);
    // Makes a failed conversion show up as a plain mismatch. Empty input ends here too, since a
    // length of 0 is refused.
    if (n == 0) return u"<failed>";
    std::u16string out(static_cast<size_t>(n), u'\0');
    // The buffer has no spare unit, so this also proves that an exact fit is accepted and that the
    // query reported the true size.
    EXPECT_EQ(MultiByteToWideChar(cp, flags, bytes.data(), len, out.data(), n), n);
    return out;
}

// The default character and the flag pointer go to both calls, because the size query substitutes
// too: a two-byte default changes the size.
std::string ToBytes(UINT cp, DWORD flags, const std::u16string& wide, LPCSTR def = nullptr,
                    LPBOOL used = nullptr) {
    const int len = static_cast<int>(wide.size());
    int n = WideCharToMultiByte(cp, flags, wide.data(), len, nullptr, 0, def, used);
    if (n == 0) return "<failed>";
    std::string out(static_cast<size_t>(n), '\0');
    EXPECT_EQ(WideCharToMultiByte(cp, flags, wide.data(), len, out.data(), n, def, used), n);
    return out;
}

TEST_F(CodePageTest, AnsiCodePageFollowsTheSetting) {
    struct Case {
        const char* value;
        UINT acp;
    };
    // Values that are no number, are negative or empty, lie beyond 32 bits or name an unsupported
    // page must give 936, so that ANSI conversions keep working.
    const Case cases[] = {
        {"936", 936}, {"1252", 1252}, {"65001", 65001}, {"20127", 20127}, {"28591", 28591},
        {"1251", 936},  // not supported: stays 936
        {"abc", 936},  {"-1", 936}, {"", 936}, {"4294968232", 936},  // 2^32 + 936
    };
    for (const auto& c : cases) {
        // No reload is needed between rows, because GetACP looks the setting up on each call.
        plat::SetSettingOverride(kAcpSetting, c.value);
        EXPECT_EQ(GetACP(), c.acp) << c.value;
        EXPECT_EQ(GetOEMCP(), c.acp) << c.value;
    }
}

TEST(CodePageDefault, AnsiCodePageIs936WithoutSetting) {
    // Stands outside the fixture, whose override would hide the default. A value in the
    // environment would do the same, so the test is skipped then.
    if (std::getenv(kAcpSetting) != nullptr) GTEST_SKIP() << kAcpSetting << " is set";
    EXPECT_EQ(GetACP(), 936u);
}

TEST_F(CodePageTest, AnsiAliasesConvertWithTheCurrentCodePage) {
    // In 1252 this byte is a whole character, but in 936 it is a lead byte without its trail, so a
    // right result proves that the alias followed the setting.
    const std::string e9 = "\xE9";
    plat::SetSettingOverride(kAcpSetting, "1252");
    for (UINT alias : {CP_ACP, CP_OEMCP, CP_THREAD_ACP}) {
        EXPECT_EQ(ToWide(alias, 0, e9), u"\u00E9") << alias;
        EXPECT_EQ(ToBytes(alias, 0, u"\u00E9"), e9) << alias;
    }
    plat::SetSettingOverride(kAcpSetting, "65001");
    // The same letter as above now takes two bytes, as the UTF-8 page requires.
    EXPECT_EQ(ToWide(CP_ACP, 0, "\xC3\xA9"), u"\u00E9");
    plat::SetSettingOverride(kAcpSetting, "936");
    EXPECT_EQ(ToWide(CP_ACP, 0, "\xD6\xD0\xCE\xC4"), u"中文");
    EXPECT_EQ(ToBytes(CP_THREAD_ACP, 0, u"中文"), "\xD6\xD0\xCE\xC4");
}

TEST_F(CodePageTest, MultiByteSizesAndBuffers) {
    const char* text = "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4";  // 中文测试
    // Eight bytes are four double-byte characters, so four units are needed. A length of -1 adds
    // the terminator and makes it five.
    EXPECT_EQ(MultiByteToWideChar(936, 0, text, 8, nullptr, 0), 4);
    EXPECT_EQ(MultiByteToWideChar(936, 0, text, -1, nullptr, 0), 5);  // terminator counted

    WCHAR buf[8];
    std::fill(std::begin(buf), std::end(buf), u'#');
    ASSERT_EQ(MultiByteToWideChar(936, 0, text, -1, buf, 8), 5);
    EXPECT_EQ(std::u16string(buf, 5), std::u16string(u"中文测试", 5));  // includes the 0
    // The unit after the terminator keeps its filler: a larger buffer is not padded or cleared.
    EXPECT_EQ(buf[5], u'#');

    std::fill(std::begin(buf), std::end(buf), u'#');
    // With an explicit length the result has no terminator, so four units suffice and callers must
    // keep the count.
    ASSERT_EQ(MultiByteToWideChar(936, 0, text, 8, buf, 4), 4);  // exact fit, no terminator
    EXPECT_EQ(std::u16string(buf, 4), u"中文测试");
    EXPECT_EQ(buf[4], u'#');

    std::fill(std::begin(buf), std::end(buf), u'#');
    SetLastError(0);
    // Five units are needed and four are there. The call copies a complete result or nothing, so
    // even the four characters that would fit are not written.
    EXPECT_EQ(MultiByteToWideChar(936, 0, text, -1, buf, 4), 0);  // terminator does not fit
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    for (WCHAR c : buf) EXPECT_EQ(c, u'#');  // untouched

    // UTF-8 with a surrogate pair: 4 bytes become 2 units.
    EXPECT_EQ(ToWide(CP_UTF8, 0, "\xF0\x9F\x98\x80!"), u"\U0001F600!");
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\0b", 3, nullptr, 0), 3);  // embedded 0 is text
}

TEST_F(CodePageTest, MultiByteParameterAndFlagErrors) {
    WCHAR buf[8];
    // Serves as both input and output in the row for equal pointers, which the call refuses before
    // it reads any text.
    char same[8] = "abc";
    struct Case {
        const char* name;
        UINT cp;
        DWORD flags;
        LPCSTR mb;
        int cb;
        LPWSTR wide;
        int cch;
        DWORD error;
    };
    // Each row breaks one rule and is otherwise valid, so the expected error can come from that
    // rule alone. Strict rows fail on their content even as a size query, because the text is
    // converted before the capacity is looked at. In the last row -1 takes in the terminator, and
    // a 0 is no valid trail byte for the lead D6.
    const Case cases[] = {
        {"null input", CP_UTF8, 0, nullptr, 3, buf, 8, ERROR_INVALID_PARAMETER},
        {"zero length", CP_UTF8, 0, "abc", 0, buf, 8, ERROR_INVALID_PARAMETER},
        {"length below -1", CP_UTF8, 0, "abc", -2, buf, 8, ERROR_INVALID_PARAMETER},
        {"negative capacity", CP_UTF8, 0, "abc", 3, buf, -1, ERROR_INVALID_PARAMETER},
        {"null output", CP_UTF8, 0, "abc", 3, nullptr, 8, ERROR_INVALID_PARAMETER},
        {"same buffer", CP_UTF8, 0, same, 3, reinterpret_cast<LPWSTR>(same), 4, ERROR_INVALID_PARAMETER},
        {"unsupported page", 1251, 0, "abc", 3, buf, 8, ERROR_INVALID_PARAMETER},
        {"UTF-7", CP_UTF7, 0, "abc", 3, buf, 8, ERROR_INVALID_PARAMETER},
        {"Mac page", CP_MACCP, 0, "abc", 3, buf, 8, ERROR_INVALID_PARAMETER},
        {"UTF-8 precomposed", CP_UTF8, MB_PRECOMPOSED, "abc", 3, buf, 8, ERROR_INVALID_FLAGS},
        {"unknown flag", 936, 0x100, "abc", 3, buf, 8, ERROR_INVALID_FLAGS},
        {"strict UTF-8", CP_UTF8, MB_ERR_INVALID_CHARS, "a\xC0\x80", 3, buf, 8, ERROR_NO_UNICODE_TRANSLATION},
        {"strict size query", CP_UTF8, MB_ERR_INVALID_CHARS, "\xE4\xB8", 2, nullptr, 0, ERROR_NO_UNICODE_TRANSLATION},
        {"strict 936", 936, MB_ERR_INVALID_CHARS, "\xD6\xD0\xFF", 3, buf, 8, ERROR_NO_UNICODE_TRANSLATION},
        {"strict 936 cut", 936, MB_ERR_INVALID_CHARS | MB_PRECOMPOSED, "\xD6", -1, buf, 8, ERROR_NO_UNICODE_TRANSLATION},
    };
    for (const auto& c : cases) {
        // Clears the error so that one left by the row before can't satisfy the check.
        SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(c.cp, c.flags, c.mb, c.cb, c.wide, c.cch), 0) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    // Both flags are accepted for 936 and leave valid text unchanged.
    EXPECT_EQ(ToWide(936, MB_PRECOMPOSED, "\xD6\xD0"), u"中");
    EXPECT_EQ(ToWide(936, MB_ERR_INVALID_CHARS, "\xD6\xD0"), u"中");
}

TEST_F(CodePageTest, MultiByteReplacesInvalidInput) {
    struct Case {
        UINT cp;
        std::string bytes;
        std::u16string wide;
    };
    // The number of U+FFFD is what matters. C0 can start no character and 80 is a stray
    // continuation byte, so they give two. ED A0 80 would encode a surrogate and F4 90 80 80 a
    // value above U+10FFFF, so each of their bytes is replaced. E4 B8 is a valid start cut short
    // and gives one, with the following letter kept.
    const Case cases[] = {
        {CP_UTF8, "a\xC0\x80z", u"a\uFFFD\uFFFDz"},
        {CP_UTF8, "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {CP_UTF8, "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {CP_UTF8, "\xE4\xB8" "b", u"\uFFFDb"},
        {936, "\xD6\xD0\xFF\xCE\xC4", u"中\uFFFD文"},
        {936, "x\xD6", u"x\uFFFD"},
        {20127, "\x80" "a", u"\uFFFDa"},
    };
    for (const auto& c : cases) {
        // Prints the bytes in escaped form, since many of them are not readable text.
        EXPECT_EQ(ToWide(c.cp, 0, c.bytes), c.wide) << testing::PrintToString(c.bytes);
    }
}

TEST_F(CodePageTest, WideToMultiByteSizesAndBuffers) {
    const WCHAR* text = u"中文测试";
    // Four characters of two bytes make 8; the terminator adds a single byte and makes 9.
    EXPECT_EQ(WideCharToMultiByte(936, 0, text, 4, nullptr, 0, nullptr, nullptr), 8);
    EXPECT_EQ(WideCharToMultiByte(936, 0, text, -1, nullptr, 0, nullptr, nullptr), 9);
    char buf[12];
    std::fill(std::begin(buf), std::end(buf), '#');
    ASSERT_EQ(WideCharToMultiByte(936, 0, text, -1, buf, 12, nullptr, nullptr), 9);
    EXPECT_EQ(std::string(buf, 9), std::string("\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4", 9));
    EXPECT_EQ(buf[9], '#');

    std::fill(std::begin(buf), std::end(buf), '#');
    SetLastError(0);
    // Seven bytes would hold three characters and half of the fourth. Nothing is written, so the
    // caller never gets a split character.
    EXPECT_EQ(WideCharToMultiByte(936, 0, text, 4, buf, 7, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    for (char c : buf) EXPECT_EQ(c, '#');

    // Two units of a surrogate pair become one 4-byte sequence, followed by the 3-byte form of the
    // second character.
    EXPECT_EQ(ToBytes(CP_UTF8, 0, u"\U0001F600中"), "\xF0\x9F\x98\x80\xE4\xB8\xAD");
    // Three bytes for the character and one for the terminator.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u4E2D", -1, nullptr, 0, nullptr, nullptr), 4);
}

TEST_F(CodePageTest, WideToMultiByteDefaultCharacter) {
    struct Case {
        const char* name;
        std::u16string wide;
        LPCSTR def;
        std::string bytes;
        BOOL used;
    };
    const std::u16string lone(1, char16_t(0xD800));
    // A surrogate pair counts as one character and gets one substitute, while a lone surrogate
    // gets its own. In the last row A1 is a 936 lead byte followed by a nonzero byte, so both
    // bytes are taken as the default, and two characters give four bytes.
    const Case cases[] = {
        {"mappable", u"中a", nullptr, "\xD6\xD0" "a", FALSE},
        {"emoji", u"a\U0001F600b", nullptr, "a?b", TRUE},  // one '?' for the pair
        {"Hangul", u"\uAC00", nullptr, "?", TRUE},
        {"lone surrogate", u"x" + lone, nullptr, "x?", TRUE},
        {"own default", u"\U0001F600", "*", "*", TRUE},
        {"double-byte default", u"\uAC00\uAC00", "\xA1\xF6", "\xA1\xF6\xA1\xF6", TRUE},  // ■■
    };
    for (const auto& c : cases) {
        // Neither TRUE nor FALSE, so the comparison below also proves that the call wrote the flag
        // when nothing was replaced.
        BOOL used = 7;
        EXPECT_EQ(ToBytes(936, 0, c.wide, c.def, &used), c.bytes) << c.name;
        EXPECT_EQ(used, c.used) << c.name;
    }
    BOOL used = FALSE;
    // The accented letter exists in 1252 as E9 and stays; only the Chinese character becomes '?',
    // which is enough to set the flag.
    EXPECT_EQ(ToBytes(1252, WC_NO_BEST_FIT_CHARS, u"caf\u00E9\u4E2D", nullptr, &used), "caf\xE9?");
    EXPECT_EQ(used, TRUE);
    // U+00FF is the last character 28591 can hold and U+0100 the first it can't. The flag pointer
    // is null here, which is allowed even when something is replaced.
    EXPECT_EQ(ToBytes(28591, 0, u"\u00FF\u0100", "_"), "\xFF_");
}

TEST_F(CodePageTest, WideToUtf8RulesAndErrors) {
    const std::u16string lone = u"a" + std::u16string(1, char16_t(0xDC00)) + u"b";
    // Without the strict flag the lone surrogate becomes EF BF BD, the UTF-8 form of U+FFFD, and
    // its neighbours are kept.
    EXPECT_EQ(ToBytes(CP_UTF8, 0, lone), "a\xEF\xBF\xBD" "b");

    char buf[16];
    BOOL used = FALSE;
    char same[16] = {};
    struct Case {
        const char* name;
        UINT cp;
        DWORD flags;
        LPCWSTR wide;
        int cch;
        LPSTR mb;
        int cb;
        LPCSTR def;
        LPBOOL used;
        DWORD error;
    };
    // For UTF-8 either of the two default-character arguments is refused on its own, even where
    // the text would need no substitute. The strict flag belongs to UTF-8 and the best-fit flag to
    // the other pages, so each is an invalid flag on the opposite side. The size query with the
    // lone surrogate fails as the full conversion does, so a caller learns of bad text before
    // allocating.
    const Case cases[] = {
        {"strict lone surrogate", CP_UTF8, WC_ERR_INVALID_CHARS, lone.c_str(), 3, buf, 16, nullptr, nullptr, ERROR_NO_UNICODE_TRANSLATION},
        {"strict size query", CP_UTF8, WC_ERR_INVALID_CHARS, lone.c_str(), -1, nullptr, 0, nullptr, nullptr, ERROR_NO_UNICODE_TRANSLATION},
        {"UTF-8 default char", CP_UTF8, 0, u"a", 1, buf, 16, "?", nullptr, ERROR_INVALID_PARAMETER},
        {"UTF-8 used flag", CP_UTF8, 0, u"a", 1, buf, 16, nullptr, &used, ERROR_INVALID_PARAMETER},
        {"UTF-8 best fit", CP_UTF8, WC_NO_BEST_FIT_CHARS, u"a", 1, buf, 16, nullptr, nullptr, ERROR_INVALID_FLAGS},
        {"936 strict flag", 936, WC_ERR_INVALID_CHARS, u"a", 1, buf, 16, nullptr, nullptr, ERROR_INVALID_FLAGS},
        {"null input", 936, 0, nullptr, 1, buf, 16, nullptr, nullptr, ERROR_INVALID_PARAMETER},
        {"zero length", 936, 0, u"a", 0, buf, 16, nullptr, nullptr, ERROR_INVALID_PARAMETER},
        {"length below -1", 936, 0, u"a", -5, buf, 16, nullptr, nullptr, ERROR_INVALID_PARAMETER},
        {"negative capacity", 936, 0, u"a", 1, buf, -1, nullptr, nullptr, ERROR_INVALID_PARAMETER},
        {"null output", 936, 0, u"a", 1, nullptr, 16, nullptr, nullptr, ERROR_INVALID_PARAMETER},
        {"same buffer", 936, 0, reinterpret_cast<LPCWSTR>(same), 1, same, 16, nullptr, nullptr, ERROR_INVALID_PARAMETER},
        {"unsupported page", 1251, 0, u"a", 1, buf, 16, nullptr, nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(WideCharToMultiByte(c.cp, c.flags, c.wide, c.cch, c.mb, c.cb, c.def, c.used), 0) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
}

// Needs no fixture, because these functions work on UTF-16 units and never ask for a code page.
TEST(CodePageLstr, LengthCompareAndCopy) {
    EXPECT_EQ(lstrlenW(nullptr), 0);
    EXPECT_EQ(lstrlenW(u"中文"), 2);

    struct Case {
        const char16_t* a;
        const char16_t* b;
        int cmp;
        int icmp;
    };
    // The first differing unit decides, not the length: "b" is above "abc". Upper case sorts below
    // lower case, as 0x41 is less than 0x61, until lstrcmpiW folds it. The accented pair stays
    // unequal in both columns, because folding stops at A-Z.
    const Case cases[] = {
        {u"abc", u"abc", 0, 0},     {u"abc", u"abd", -1, -1},      {u"b", u"abc", 1, 1},
        {u"ABC", u"abc", -1, 0},    {u"\u00C9", u"\u00E9", -1, -1}, {u"", u"", 0, 0},
        {u"Path\\A", u"path\\a", -1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lstrcmpW(c.a, c.b), c.cmp) << plat::ToUtf8(c.a) << " vs " << plat::ToUtf8(c.b);
        EXPECT_EQ(lstrcmpiW(c.a, c.b), c.icmp) << plat::ToUtf8(c.a) << " vs " << plat::ToUtf8(c.b);
    }
    // Null compares equal to the empty string, and so below any text that is not empty.
    EXPECT_EQ(lstrcmpW(nullptr, u""), 0);
    EXPECT_EQ(lstrcmpiW(u"a", nullptr), 1);

    WCHAR buf[16];
    EXPECT_EQ(lstrcpyW(buf, u"hello"), buf);
    EXPECT_EQ(std::u16string(buf), u"hello");
    // The three added units start on the old terminator, giving eight units and a new terminator,
    // well inside the 16 of the buffer.
    EXPECT_EQ(lstrcatW(buf, u" 世界"), buf);
    EXPECT_EQ(std::u16string(buf), u"hello 世界");
    EXPECT_EQ(lstrcpyW(nullptr, u"x"), nullptr);
    EXPECT_EQ(lstrcatW(buf, nullptr), nullptr);

    struct CopyN {
        int max;
        const char16_t* expected;
    };
    // The maximum includes the terminator: 6 just holds the five letters, 5 cuts to four, and 1
    // leaves room for the terminator alone.
    const CopyN copies[] = {{10, u"hello"}, {6, u"hello"}, {5, u"hell"}, {2, u"h"}, {1, u""}};
    for (const auto& c : copies) {
        std::fill(std::begin(buf), std::end(buf), u'#');
        EXPECT_EQ(lstrcpynW(buf, u"hello", c.max), buf);
        EXPECT_EQ(std::u16string(buf), c.expected) << c.max;
        EXPECT_EQ(buf[c.max], u'#') << c.max;  // nothing written past max units
    }
    std::fill(std::begin(buf), std::end(buf), u'#');
    // A maximum of 0 leaves no room even for a terminator, so the filler stays, yet the
    // destination is still returned.
    EXPECT_EQ(lstrcpynW(buf, u"hello", 0), buf);
    EXPECT_EQ(buf[0], u'#');
    EXPECT_EQ(lstrcpynW(buf, nullptr, 4), nullptr);
}

}  // namespace
