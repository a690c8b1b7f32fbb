/*
 * Checks the string kit against tables of inputs and expected results: basic string calls first,
 * then number parsing, UTF-8, CP936 and the other code pages, and at last conversions on several
 * threads. The tests keep no state between them and can run in any order; they have in common only
 * constant tables, one of valid Chinese texts and one of malformed UTF-8. The malformed table is
 * read twice, once where strict decoding must refuse each row and once where lossy decoding must
 * repair it. Outputs are often filled with junk, or a flag with the opposite value, before a call,
 * so that a call which leaves its output untouched fails the test.
 */
#include "platform/win32/wstr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace {

using plat::StrCmp;
using plat::StrICmp;

// Chinese texts with their CP936 bytes (checked with `iconv -f UTF-8 -t CP936`).
struct ChineseText {
    // The three fields spell the same text. They are read as terminated strings, so a row cannot
    // contain a zero byte or unit.
    const char* utf8;
    const char16_t* utf16;
    const char* cp936;
};
// Each row must be valid in all three encodings and convert back to exactly the same bytes, since
// the UTF-8 and CP936 round trips both use the table. The thread test uses only the first two
// rows, which must stay different from each other.
const ChineseText kChinese[] = {
    {"中文测试", u"中文测试", "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4"},
    {"你好，世界", u"你好，世界", "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7"},
    {"A中B", u"A中B", "\x41\xD6\xD0\x42"},
    {"€", u"\u20AC", "\x80"},
};

// The comparisons promise only the sign of their result, so tests reduce it to -1, 0 or 1 before
// comparing. For v = -7 this is 0 - 1 = -1.
int Sign(int v) { return (v > 0) - (v < 0); }

TEST(WstrBasics, LengthCopyAndAppend) {
    EXPECT_EQ(plat::StrLen(nullptr), 0u);
    // Length counts units, not characters: two for the Chinese characters and two for the
    // surrogate pair of the emoji.
    EXPECT_EQ(plat::StrLen(u"中文\U0001F600"), 4u);
    EXPECT_EQ(plat::StrLenN(u"abcdef", 3), 3u);
    EXPECT_EQ(plat::StrLenN(u"ab", 10), 2u);
    // On the heap, so that the address sanitizer sees a read past its end.
    const std::vector<WCHAR> unterminated = {u'a', u'b', u'c'};
    // The limit has to be tested before the unit is read; the other order would read a fourth unit
    // that does not exist.
    EXPECT_EQ(plat::StrLenN(unterminated.data(), 3), 3u);

    // Room for three characters and the terminator, so "abc" is the longest text that fits.
    WCHAR buf[4];
    EXPECT_TRUE(plat::StrCopy(buf, 4, u"abc"));
    EXPECT_EQ(StrCmp(buf, u"abc"), 0);
    EXPECT_FALSE(plat::StrCopy(buf, 4, u"abcd"));  // the terminator does not fit
    EXPECT_EQ(buf[0], 0);
    // With capacity 0 even the empty string fails, because its terminator needs one unit.
    EXPECT_FALSE(plat::StrCopy(buf, 0, u""));

    // "abcd" takes 5 of the 6 units with its terminator. That leaves room for exactly one more
    // character, so appending "e" below is the exact fit.
    WCHAR cat[6] = u"ab";
    EXPECT_TRUE(plat::StrAppend(cat, 6, u"cd"));
    EXPECT_EQ(StrCmp(cat, u"abcd"), 0);
    EXPECT_FALSE(plat::StrAppend(cat, 6, u"ef"));  // would need 7 units
    EXPECT_EQ(StrCmp(cat, u"abcd"), 0);            // left as it was
    EXPECT_TRUE(plat::StrAppend(cat, 6, u"e"));
    EXPECT_EQ(StrCmp(cat, u"abcde"), 0);
    // The search for the end of the existing text must stop at the capacity. Finding no terminator
    // there is a failure even though nothing would be added.
    WCHAR full[2] = {u'x', u'y'};  // not terminated within its capacity
    EXPECT_FALSE(plat::StrAppend(full, 2, u""));
}

TEST(WstrBasics, ComparisonsAreOrdinalAndFoldOnlyAsciiLetters) {
    struct Case {
        const char16_t* a;
        const char16_t* b;
        int cmp;   // sign of StrCmp
        int icmp;  // sign of StrICmp
    };
    const Case cases[] = {
        {u"abc", u"abc", 0, 0},
        {u"abc", u"abd", -1, -1},
        {u"abc", u"ab", 1, 1},
        {u"", u"a", -1, -1},
        {u"ABC", u"abc", -1, 0},
        {u"Zebra", u"apple", -1, 1},      // 'Z' < 'a' by unit, 'z' > 'a' folded
        {u"\u00C4", u"\u00E4", -1, -1},   // Ä and ä: not folded
        {u"[", u"a", -1, -1},             // '[' lies between 'Z' and 'a' and is not folded
        {u"\uFFFF", u"\U0001F600", 1, 1}, // by code unit: FFFF > D83D
        {u"\u4E2D", u"\u6587", -1, -1},
    };
    // StrCmp is also called with its operands swapped, which must turn the sign around; each row
    // therefore tests both directions.
    for (const auto& c : cases) {
        EXPECT_EQ(Sign(StrCmp(c.a, c.b)), c.cmp) << testing::PrintToString(std::u16string(c.a));
        EXPECT_EQ(Sign(StrCmp(c.b, c.a)), -c.cmp);
        EXPECT_EQ(Sign(StrICmp(c.a, c.b)), c.icmp) << testing::PrintToString(std::u16string(c.a));
    }
    EXPECT_EQ(StrCmp(nullptr, u""), 0);
    EXPECT_LT(StrCmp(nullptr, u"a"), 0);
    // The texts differ only at index 3, so a limit of 3 ends just before the difference and a
    // limit of 4 includes it.
    EXPECT_EQ(plat::StrCmpN(u"abcX", u"abcY", 3), 0);
    EXPECT_NE(plat::StrCmpN(u"abcX", u"abcY", 4), 0);
    EXPECT_EQ(plat::StrCmpN(u"ab", u"ab", 10), 0);  // stops at the terminator
    // The first text has 11 units. With a limit of 12 its terminator is compared with '!', and the
    // texts differ.
    EXPECT_EQ(plat::StrNICmp(u"HELLO world", u"hello WORLD!", 11), 0);
    EXPECT_NE(plat::StrNICmp(u"HELLO world", u"hello WORLD!", 12), 0);
}

TEST(WstrBasics, Search) {
    // Seven units: the slashes stand at 1 and 5, the terminator at 7. The backslash at 3 must not
    // count as a slash.
    const WCHAR* s = u"a/b\\c/d";
    EXPECT_EQ(plat::StrChr(s, u'/'), s + 1);
    EXPECT_EQ(plat::StrRChr(s, u'/'), s + 5);
    EXPECT_EQ(plat::StrChr(s, u'x'), nullptr);
    EXPECT_EQ(plat::StrRChr(s, u'x'), nullptr);
    EXPECT_EQ(plat::StrChr(s, 0), s + 7);
    EXPECT_EQ(plat::StrChr(nullptr, u'a'), nullptr);

    const WCHAR* t = u"中文测试中文";
    EXPECT_EQ(plat::StrStr(t, u"测试"), t + 2);
    EXPECT_EQ(plat::StrStr(t, u"试中"), t + 3);
    // Starting one unit later skips the match at 0, so the result must be the second occurrence,
    // at 4 from the start of the text.
    EXPECT_EQ(plat::StrStr(t + 1, u"中文"), t + 4);
    EXPECT_EQ(plat::StrStr(t, u""), t);
    EXPECT_EQ(plat::StrStr(t, u"试试"), nullptr);
    const WCHAR* u = u"aaab";
    EXPECT_EQ(plat::StrStr(u, u"aab"), u + 1);  // a partial match at 0 must not hide the one at 1
}

TEST(WstrNumbers, StrToLTable) {
    struct Case {
        const char16_t* text;
        int base;
        LONG value;
        // Units from the start of the text to `end`, with white space, sign and prefix included: "
        // -17xyz" gives 2 + 1 + 2 = 5. A value of 0 means that no number was found and `end` is
        // the start of the text, even if white space or a sign came first.
        size_t consumed;
    };
    const Case cases[] = {
        {u"42", 10, 42, 2},
        {u"  -17xyz", 10, -17, 5},
        {u"\t+8", 10, 8, 3},
        {u"0x1A", 0, 26, 4},
        {u"0X1a", 16, 26, 4},
        {u"1a", 16, 26, 2},
        {u"010", 0, 8, 3},
        {u"019", 0, 1, 2},            // octal stops at 9
        {u"0x", 0, 0, 1},             // the 0 is the number, "x" is left
        {u"0xg", 16, 0, 1},
        {u"z", 36, 35, 1},
        {u"101", 2, 5, 3},
        {u"12", 1, 0, 0},             // bad base
        {u"12", 37, 0, 0},
        {u"", 10, 0, 0},
        {u"+", 10, 0, 0},
        {u" - 1", 10, 0, 0},
        {u"\uFF11\uFF12", 10, 0, 0},  // full-width digits are not digits
        {u"\u00A012", 10, 0, 0},      // no-break space is not ASCII white space
        {u"2147483647", 10, INT32_MAX, 10},
        {u"2147483648", 10, INT32_MAX, 10},
        {u"-2147483648", 10, INT32_MIN, 11},
        {u"-2147483649", 10, INT32_MIN, 11},
        {u"99999999999999999999999", 10, INT32_MAX, 23},
        {u"-0xFFFFFFFFFFFFFFFFFF", 0, INT32_MIN, 21},
    };
    for (const auto& c : cases) {
        const WCHAR* end = nullptr;
        // An arbitrary marker that shows both kinds of interference: an error code stored on
        // overflow and a reset to 0. It is set again for each row because other calls in the loop
        // may change errno.
        errno = 1234;
        EXPECT_EQ(plat::StrToL(c.text, &end, c.base), c.value) << plat::ToUtf8(c.text);
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << plat::ToUtf8(c.text);
        EXPECT_EQ(errno, 1234);
    }
    // Null text parses as 0, and `end` may be null when the caller does not need it.
    EXPECT_EQ(plat::StrToL(nullptr, nullptr, 10), 0);
}

TEST(WstrNumbers, StrToULAndStrToLL) {
    const WCHAR* end = nullptr;
    EXPECT_EQ(plat::StrToUL(u"4294967295", &end, 10), 0xFFFFFFFFu);
    // One past the largest value must saturate; keeping only the low 32 bits would give 0.
    EXPECT_EQ(plat::StrToUL(u"4294967296", &end, 10), 0xFFFFFFFFu);
    EXPECT_EQ(plat::StrToUL(u"-1", &end, 10), 0xFFFFFFFFu);
    // A minus sign negates modulo 2^32, so "-2" becomes 4294967296 - 2 = 0xFFFFFFFE and does not
    // saturate.
    EXPECT_EQ(plat::StrToUL(u"-2", &end, 10), 0xFFFFFFFEu);
    EXPECT_EQ(plat::StrToUL(u"0xDEADbeef", &end, 0), 0xDEADBEEFu);
    EXPECT_EQ(*end, 0);

    EXPECT_EQ(plat::StrToLL(u"9223372036854775807", &end, 10), INT64_MAX);
    EXPECT_EQ(plat::StrToLL(u"9223372036854775808", &end, 10), INT64_MAX);
    EXPECT_EQ(plat::StrToLL(u"-9223372036854775808", &end, 10), INT64_MIN);
    EXPECT_EQ(plat::StrToLL(u"-9223372036854775809", &end, 10), INT64_MIN);
    // This is -2^32, whose low 32 bits are all zero. A result that passed through a 32-bit type
    // would come out as 0.
    EXPECT_EQ(plat::StrToLL(u"-4294967296", &end, 10), -4294967296LL);
    // 2^64, a number of 20 digits. An unchecked 64-bit sum would wrap to 0 here, so the row tests
    // that overflow is noticed while digits are still being read.
    const WCHAR* big = u"18446744073709551616 rest";
    EXPECT_EQ(plat::StrToLL(big, &end, 10), INT64_MAX);
    EXPECT_EQ(end, big + 20);  // every digit is consumed even past the range
}

TEST(WstrNumbers, StrToD) {
    struct Case {
        const char16_t* text;
        double value;
        // Counted in units of the UTF-16 text, as for the integers: "  -1e3x" gives 2 + 4 = 6, and
        // the "x" is left.
        size_t consumed;
    };
    const Case cases[] = {
        {u"3.25", 3.25, 4},
        {u"  -1e3x", -1000.0, 6},
        {u"1,5", 1.0, 1},             // ',' is never a decimal separator
        {u".5", 0.5, 2},
        {u"1e", 1.0, 1},              // an exponent without digits is not read
        {u"0x10", 16.0, 4},
        {u"abc", 0.0, 0},
        {u"", 0.0, 0},
        {u"\uFF11.5", 0.0, 0},        // full-width digit
        {u"2.5\u4E2D", 2.5, 3},
    };
    for (const auto& c : cases) {
        const WCHAR* end = nullptr;
        EXPECT_DOUBLE_EQ(plat::StrToD(c.text, &end), c.value) << plat::ToUtf8(c.text);
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << plat::ToUtf8(c.text);
    }
    const WCHAR* end = nullptr;
    errno = 1234;
    // 1e999 is far beyond the largest double, about 1.8e308, so the result is infinity. The C
    // library reports this through errno, which must still hold the marker afterwards.
    EXPECT_TRUE(std::isinf(plat::StrToD(u"1e999", &end)));
    EXPECT_EQ(errno, 1234);
    // NaN is unequal to itself, so only isnan can test for it.
    EXPECT_TRUE(std::isnan(plat::StrToD(u"nan", &end)));
}

// ---------------------------------------------------------------------------------------------
// UTF-8

TEST(WstrUtf8, RoundTrips) {
    // The fields are string objects, not pointers, so that the row with a zero in the middle keeps
    // its length of 3.
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    std::vector<Case> cases = {
        {"", u""},
        {"plain ASCII\r\n", u"plain ASCII\r\n"},
        {"\xC2\x80", u"\u0080"},
        {"\xDF\xBF", u"\u07FF"},
        {"\xE0\xA0\x80", u"\u0800"},
        {"\xEF\xBF\xBF", u"\uFFFF"},
        {"\xEE\x80\x80", u"\uE000"},
        {"\xF0\x90\x80\x80", u"\U00010000"},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"\xF0\x9F\x98\x80 smile", u"\U0001F600 smile"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& t : kChinese) cases.push_back({t.utf8, t.utf16});
    for (const auto& c : cases) {
        std::u16string wide = u"junk";
        ASSERT_TRUE(plat::Utf8ToUtf16(c.utf8, wide)) << c.utf8;
        EXPECT_EQ(wide, c.utf16) << c.utf8;
        std::string narrow = "junk";
        ASSERT_TRUE(plat::Utf16ToUtf8(c.utf16, narrow)) << c.utf8;
        EXPECT_EQ(narrow, c.utf8);
        // For valid input the convenience forms must agree with the checked ones; they differ only
        // in how they report failure.
        EXPECT_EQ(plat::FromUtf8(c.utf8), c.utf16);
        EXPECT_EQ(plat::ToUtf8(c.utf16), c.utf8);
    }
}

// Invalid UTF-8 with what the lossy decoder makes of it (one U+FFFD per byte that starts no
// character and per truncated sequence).
struct BadUtf8 {
    const char* bytes;
    // A prefix is merged into one U+FFFD only while it could still begin a valid character. E4 B8
    // can, so E4 B8 E4 B8 AD gives one U+FFFD and then U+4E2D. E0 cannot be followed by 80, so E0
    // 80 80 gives three.
    const char16_t* lossy;
};
// Every row must be invalid somewhere, because the strict test expects a refusal and the lossy
// test expects the replaced flag to be set.
const BadUtf8 kBadUtf8[] = {
    {"\xC0\x80", u"\uFFFD\uFFFD"},                    // overlong NUL
    {"\xC1\xBF", u"\uFFFD\uFFFD"},                    // overlong
    {"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},          // overlong 3-byte
    {"\xF0\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},// overlong 4-byte
    {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},          // encoded surrogate D800
    {"\xED\xBF\xBF", u"\uFFFD\uFFFD\uFFFD"},          // encoded surrogate DFFF
    {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},// above U+10FFFF
    {"\xF5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"\xE4\xB8", u"\uFFFD"},                          // truncated 中
    {"\xE4\xB8" "A", u"\uFFFDA"},
    {"\xE4\xB8\xE4\xB8\xAD", u"\uFFFD\u4E2D"},
    {"\xF0\x9F\x98", u"\uFFFD"},                      // truncated emoji
    {"\x80", u"\uFFFD"},                              // lone continuation byte
    {"a\xBF\xBF" "b", u"a\uFFFD\uFFFDb"},
    {"\xFF\xFE", u"\uFFFD\uFFFD"},
};

TEST(WstrUtf8, InvalidInputIsRefused) {
    for (const auto& c : kBadUtf8) {
        std::u16string out = u"junk";
        EXPECT_FALSE(plat::Utf8ToUtf16(c.bytes, out)) << testing::PrintToString(std::string(c.bytes));
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(plat::FromUtf8(c.bytes).empty());
    }
    const std::u16string badUtf16[] = {
        std::u16string(1, char16_t(0xD800)),
        std::u16string(1, char16_t(0xDC00)),
        u"a" + std::u16string(1, char16_t(0xD83D)),            // high surrogate at the end
        u"a" + std::u16string(1, char16_t(0xD83D)) + u"b",
        std::u16string{char16_t(0xDE00), char16_t(0xD83D)},      // pair in the wrong order
    };
    for (const auto& c : badUtf16) {
        std::string out = "junk";
        EXPECT_FALSE(plat::Utf16ToUtf8(c, out));
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(plat::ToUtf8(c).empty());
    }
}

TEST(WstrUtf8, LossyDecodingReplacesEachBadSequence) {
    for (const auto& c : kBadUtf8) {
        std::u16string out;
        bool replaced = false;
        ASSERT_TRUE(plat::MultiByteToUtf16Lossy(65001, c.bytes, out, &replaced));
        EXPECT_EQ(out, c.lossy) << testing::PrintToString(std::string(c.bytes));
        EXPECT_TRUE(replaced);
    }
    std::u16string out;
    // Starts as true, the reverse of the loop above, to show that clean input makes the call write
    // false and not just leave the flag alone.
    bool replaced = true;
    ASSERT_TRUE(plat::MultiByteToUtf16Lossy(65001, "fine \xE4\xB8\xAD", out, &replaced));
    EXPECT_EQ(out, u"fine 中");
    EXPECT_FALSE(replaced);

    std::string bytes;
    // The units are 0061, DC00, D83D, DE00. The low surrogate stands before a high one and pairs
    // with nothing, while the next two form a valid pair that must survive. The output is 1 + 3 +
    // 4 = 8 bytes.
    const std::u16string lone = u"a" + std::u16string(1, char16_t(0xDC00)) + u"\U0001F600";
    ASSERT_TRUE(plat::Utf16ToMultiByteLossy(65001, lone, "?", bytes, &replaced));
    EXPECT_EQ(bytes, "a\xEF\xBF\xBD\xF0\x9F\x98\x80");  // U+FFFD, never the substitute
    EXPECT_TRUE(replaced);
}

// ---------------------------------------------------------------------------------------------
// CP936 and the other code pages

TEST(WstrCp936, RoundTrips) {
    for (const auto& t : kChinese) {
        std::u16string wide;
        ASSERT_TRUE(plat::Cp936ToUtf16(t.cp936, wide)) << t.utf8;
        EXPECT_EQ(wide, t.utf16) << t.utf8;
        std::string bytes;
        ASSERT_TRUE(plat::Utf16ToCp936(t.utf16, bytes)) << t.utf8;
        EXPECT_EQ(bytes, t.cp936) << t.utf8;
        // The general function with number 936 must give the same text as the function dedicated
        // to CP936.
        ASSERT_TRUE(plat::MultiByteToUtf16(936, t.cp936, wide));
        EXPECT_EQ(wide, t.utf16);
    }
    // Long text: more than any first guess of the output size.
    std::u16string text;
    std::string bytes;
    // Each round adds 7 units: four Chinese characters of two bytes and three ASCII letters of
    // one, so 11 bytes. The total is 55000 bytes, and comparing the text after the way back shows
    // whether any piece was lost or doubled.
    for (int i = 0; i < 5000; ++i) text += u"中文测试abc";
    ASSERT_TRUE(plat::Utf16ToCp936(text, bytes));
    EXPECT_EQ(bytes.size(), 5000u * 11);
    std::u16string back;
    ASSERT_TRUE(plat::Cp936ToUtf16(bytes, back));
    EXPECT_EQ(back, text);
}

TEST(WstrCp936, InvalidInputIsRefusedOrReplaced) {
    struct Case {
        const char* bytes;
        const char16_t* lossy;
    };
    // After a bad lead byte decoding resumes at the very next byte. In 81 20 only the 81 is
    // replaced and the 20 is still a space; in D6 D0 FF 41 the good pair before the bad byte and
    // the letter after it are both kept.
    const Case cases[] = {
        {"\xFF", u"\uFFFD"},
        {"\xD6", u"\uFFFD"},                          // lead byte cut off by the end
        {"\xD6\xD0\xD6", u"中\uFFFD"},
        {"\x81\x20", u"\uFFFD "},                     // bad trail byte: read again as ASCII
        {"\xD6\xD0\xFF\x41", u"中\uFFFDA"},
    };
    for (const auto& c : cases) {
        std::u16string out = u"junk";
        EXPECT_FALSE(plat::Cp936ToUtf16(c.bytes, out)) << testing::PrintToString(std::string(c.bytes));
        EXPECT_TRUE(out.empty());
        bool replaced = false;
        ASSERT_TRUE(plat::MultiByteToUtf16Lossy(936, c.bytes, out, &replaced));
        EXPECT_EQ(out, c.lossy) << testing::PrintToString(std::string(c.bytes));
        EXPECT_TRUE(replaced);
    }
    // The last row begins with a character that CP936 can hold, so the output must be emptied even
    // after part of the text has converted.
    const std::u16string unmappable[] = {
        u"\U0001F600", u"\uAC00" /* Hangul */, std::u16string(1, char16_t(0xD800)),
        u"中" + std::u16string(1, char16_t(0xDC00))};
    for (const auto& c : unmappable) {
        std::string out = "junk";
        EXPECT_FALSE(plat::Utf16ToCp936(c, out));
        EXPECT_TRUE(out.empty());
    }
    std::string out;
    bool replaced = false;
    // D800 is followed by an ordinary character, which must not be swallowed as the missing half
    // of a pair. The five units give 2 + 1 + 1 + 2 = 6 bytes.
    const std::u16string mixed = u"中\U0001F600" + std::u16string(1, char16_t(0xD800)) + u"文";
    ASSERT_TRUE(plat::Utf16ToMultiByteLossy(936, mixed, "?", out, &replaced));
    EXPECT_EQ(out, "\xD6\xD0??\xCE\xC4");  // the pair is one character, the lone surrogate another
    EXPECT_TRUE(replaced);
}

TEST(WstrCodePages, TableOfCodePages) {
    // The tables of failures below fill only the side they convert from and leave the other empty;
    // the empty side is not compared with anything.
    struct Case {
        UINT codePage;
        std::string bytes;
        std::u16string wide;
    };
    // Byte 0x80 tells 1252 and 28591 apart: it is the euro sign in the first and the control
    // character U+0080 in the second.
    const Case good[] = {
        {1252, "caf\xE9 \x80", u"café €"},
        {20127, "plain\x7F", u"plain\u007F"},
        {28591, "\xE9\xFF\x80", u"\u00E9\u00FF\u0080"},
        {65001, "\xE4\xB8\xAD", u"中"},
        {936, "\xD6\xD0", u"中"},
    };
    for (const auto& c : good) {
        std::u16string wide;
        std::string bytes;
        ASSERT_TRUE(plat::MultiByteToUtf16(c.codePage, c.bytes, wide)) << c.codePage;
        EXPECT_EQ(wide, c.wide) << c.codePage;
        ASSERT_TRUE(plat::Utf16ToMultiByte(c.codePage, c.wide, bytes)) << c.codePage;
        EXPECT_EQ(bytes, c.bytes) << c.codePage;
    }
    const Case badBytes[] = {{1252, "\x81", u""}, {20127, "\x80", u""}};
    for (const auto& c : badBytes) {
        std::u16string wide;
        EXPECT_FALSE(plat::MultiByteToUtf16(c.codePage, c.bytes, wide)) << c.codePage;
    }
    // U+0100 is the first character past Latin-1, which ends at U+00FF.
    const Case badText[] = {{1252, "", u"\u4E2D"}, {20127, "", u"\u00E9"}, {28591, "", u"\u0100"}};
    for (const auto& c : badText) {
        std::string bytes;
        EXPECT_FALSE(plat::Utf16ToMultiByte(c.codePage, c.wide, bytes)) << c.codePage;
        bool replaced = false;
        // Four units but three characters: the letter, the one that does not fit, and a surrogate
        // pair that takes a single substitute. Hence "a##".
        ASSERT_TRUE(plat::Utf16ToMultiByteLossy(c.codePage, u"a" + c.wide + u"\U0001F600", "#", bytes, &replaced));
        EXPECT_EQ(bytes, "a##") << c.codePage;
        EXPECT_TRUE(replaced);
    }
    // The input "a" is plain ASCII, so a refusal can only come from the number. Code page 0, which
    // Windows takes as the system default, is not mapped to any default here.
    for (UINT unsupported : {0u, 1251u, 65000u, 50220u}) {
        std::u16string wide = u"junk";
        std::string bytes = "junk";
        EXPECT_FALSE(plat::IsSupportedCodePage(unsupported));
        EXPECT_FALSE(plat::MultiByteToUtf16(unsupported, "a", wide));
        EXPECT_TRUE(wide.empty());
        EXPECT_FALSE(plat::Utf16ToMultiByte(unsupported, u"a", bytes));
        // Lossy conversion replaces bad characters but not a bad code page, so it fails here as
        // well.
        EXPECT_FALSE(plat::MultiByteToUtf16Lossy(unsupported, "a", wide));
        EXPECT_FALSE(plat::Utf16ToMultiByteLossy(unsupported, u"a", "?", bytes));
    }
}

// Each thread keeps its own iconv handles; a shared handle would mix up the conversions.
TEST(WstrCp936, ConcurrentConversionsStayCorrect) {
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized. Each thread writes only its own element,
    // so no lock is needed.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The index is captured by value because the loop changes it while threads run. The
        // counters are captured by reference and outlive the threads, which are joined below.
        threads.emplace_back([t, &failures] {
            // Threads 0 and 2 convert one text, 1 and 3 another. With different texts at the same
            // time, state leaking between threads shows up as a wrong result.
            const ChineseText& text = kChinese[t % 2];
            for (int i = 0; i < 2000; ++i) {
                std::u16string wide;
                std::string bytes;
                if (!plat::Cp936ToUtf16(text.cp936, wide) || wide != text.utf16) ++failures[t];
                if (!plat::Utf16ToCp936(text.utf16, bytes) || bytes != text.cp936) ++failures[t];
            }
        });
    }
    // Joining must come before the counters are read, since it makes the threads' writes visible
    // here. Destroying a thread that is still joinable would end the process.
    for (auto& th : threads) th.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
