/*
 * Checks the wide formatter by comparing whole results with literal UTF-16 text. The table tests
 * build rows of Case, so the Format calls in a table have already run when ExpectAll starts
 * comparing. The narrow-text tests override the ANSI code page first and clear it last, because
 * the formatter asks for the code page during the call. The buffer tests write into a Guarded
 * buffer, whose extra unit after the stated capacity reveals an overrun.
 */
#include "platform/win32/wformat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/win32/settings.h"

namespace {

using plat::Format;

// One formatted result beside the text it should be.
struct Case {
    const char* name;
    std::u16string got;
    std::u16string want;
};

// EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing row, told apart
// by its name.
void ExpectAll(const std::initializer_list<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// A precision turns zero padding off: [%08.3d] with 42 has two digits, one precision zero and five
// spaces. %hu keeps the low 16 bits, so 70000 gives 70000 - 65536 = 4464. The # flag on %o adds a
// digit only when the precision has not already supplied a leading zero, which is why %#.0o of 0
// still prints a single 0.
TEST(WformatIntegers, ConversionsFlagsWidthAndPrecision) {
    ExpectAll({
        {"d", Format(u"%d", 42), u"42"},
        {"i negative", Format(u"%i", -42), u"-42"},
        {"d INT_MIN", Format(u"%d", INT32_MIN), u"-2147483648"},
        {"width", Format(u"[%5d]", 42), u"[   42]"},
        {"left", Format(u"[%-5d]", -42), u"[-42  ]"},
        {"zero pad", Format(u"[%05d]", -42), u"[-0042]"},
        {"plus", Format(u"%+d %+d", 5, -5), u"+5 -5"},
        {"space", Format(u"[% d]", 5), u"[ 5]"},
        {"plus beats space", Format(u"[%+ d]", 5), u"[+5]"},
        {"precision", Format(u"%.3d", 7), u"007"},
        {"precision 0, value 0", Format(u"[%.0d]", 0), u"[]"},
        {"zero ignored with precision", Format(u"[%08.3d]", 42), u"[     042]"},
        {"zero ignored with left", Format(u"[%-05d]", 42), u"[42   ]"},
        {"star width", Format(u"[%*d]", 4, 1), u"[   1]"},
        {"negative star width is left", Format(u"[%*d]", -4, 1), u"[1   ]"},
        {"star precision", Format(u"%.*d", 4, 1), u"0001"},
        {"negative star precision is none", Format(u"%.*d", -1, 0), u"0"},
        {"u of -1", Format(u"%u", -1), u"4294967295"},
        {"x", Format(u"%x %X", 0xBEEFu, 0xBEEFu), u"beef BEEF"},
        {"alt x", Format(u"%#x %#X %#x", 255u, 255u, 0u), u"0xff 0XFF 0"},
        {"alt zero padded x", Format(u"%#06x", 255u), u"0x00ff"},
        {"o", Format(u"%o %#o %#o %#.0o", 8u, 8u, 0u, 0u), u"10 010 0 0"},
        {"hd", Format(u"%hd", 65535), u"-1"},
        {"hu", Format(u"%hu", 70000), u"4464"},
        {"hhd", Format(u"%hhd %hhu", 255, 257), u"-1 1"},
        {"ld is a 32-bit LONG", Format(u"%ld|%d", LONG(-5), 7), u"-5|7"},
        {"lu", Format(u"%lu %lx", LONG(-1), ULONG(0xABCDEF01u)), u"4294967295 abcdef01"},
        {"lld", Format(u"%lld", INT64_MIN), u"-9223372036854775808"},
        {"I64d", Format(u"%I64d|%d", INT64_MIN, 3), u"-9223372036854775808|3"},
        {"I64u", Format(u"%I64u", UINT64_MAX), u"18446744073709551615"},
        {"I64X", Format(u"%I64X", 0x0123456789ABCDEFull), u"123456789ABCDEF"},
        {"I32d", Format(u"%I32d %I32u", -1, 0xFFFFFFFFu), u"-1 4294967295"},
        {"Id", Format(u"%Id %Iu", intptr_t{-3}, uintptr_t{1} << 40), u"-3 1099511627776"},
        {"zu", Format(u"%zu %zd", size_t{1} << 33, ptrdiff_t{-9}), u"8589934592 -9"},
        {"jd td", Format(u"%jd %td", intmax_t{INT64_MAX}, ptrdiff_t{-1}), u"9223372036854775807 -1"},
        {"p", Format(u"%p", reinterpret_cast<void*>(0x1234abcd)), u"000000001234ABCD"},
        {"p null", Format(u"%p", nullptr), u"0000000000000000"},
    });
}

// In code page 936 the two characters take two bytes each, D6 D0 and CE C4. A precision of 2 on
// %hs therefore yields one whole character, while %hc with D6 alone is a lead byte without its
// partner and yields U+FFFD.
TEST(WformatText, CharactersAndStrings) {
    plat::SetSettingOverride("VELMORA_ANSI_CODEPAGE", "936");
    const char cp936[] = "\xD6\xD0\xCE\xC4";  // 中文
    const std::vector<char> unterminated = {'a', 'b', 'c'};  // on the heap, for the sanitizer
    // FormatString tests for null before it chooses between wide and 8-bit text, so both pointer
    // types must print the same (null).
    const char16_t* nullWide = nullptr;
    const char* nullNarrow = nullptr;
    ExpectAll({
        {"c", Format(u"%c%c", u'A', u'中'), u"A中"},
        {"lc wc", Format(u"%lc%wc", u'x', u'y'), u"xy"},
        {"hc C", Format(u"%hc%C", 'a', 'b'), u"ab"},
        {"c width", Format(u"[%3c][%-3c]", u'a', u'b'), u"[  a][b  ]"},
        {"s is wide", Format(u"%s", u"wide 中文"), u"wide 中文"},
        {"ls ws", Format(u"%ls|%ws", u"l", u"w"), u"l|w"},
        {"hs S narrow", Format(u"%hs|%S", "narrow", "too"), u"narrow|too"},
        {"lS is wide", Format(u"%lS", u"w"), u"w"},
        {"hs CP936", Format(u"%hs", cp936), u"中文"},
        {"S CP936", Format(u"[%S]", cp936), u"[中文]"},
        {"hs invalid byte", Format(u"%hs", "a\xFF" "b"), u"a\uFFFDb"},
        {"hc lead byte alone", Format(u"%hc", '\xD6'), u"\uFFFD"},
        {"s null", Format(u"%s", nullWide), u"(null)"},
        {"hs null", Format(u"%hs", nullNarrow), u"(null)"},
        {"s precision", Format(u"%.2s", u"abcdef"), u"ab"},
        {"s width", Format(u"[%6s][%-6s]", u"ab", u"中文"), u"[    ab][中文    ]"},
        {"s width smaller than text", Format(u"[%2s]", u"abcdef"), u"[abcdef]"},
        {"hs precision counts bytes", Format(u"%.2hs", cp936), u"中"},
        {"hs precision on unterminated", Format(u"%.3hs", unterminated.data()), u"abc"},
        {"surrogate pair", Format(u"%s", u"\U0001F600"), u"\U0001F600"},
    });
    plat::ClearSettingOverride("VELMORA_ANSI_CODEPAGE");
}

// The bytes E4 B8 AD are one character in UTF-8, which is code page 65001. In 1252 each byte
// stands alone: E9 is é and 80 is €. The char 80 may arrive as a negative int, and the cast back
// to char in FormatChar restores the byte.
TEST(WformatText, NarrowTextFollowsTheAnsiCodePage) {
    plat::SetSettingOverride("VELMORA_ANSI_CODEPAGE", "65001");
    EXPECT_EQ(Format(u"%hs", "\xE4\xB8\xAD"), u"中");
    plat::SetSettingOverride("VELMORA_ANSI_CODEPAGE", "1252");
    EXPECT_EQ(Format(u"%hs %C", "caf\xE9", '\x80'), u"café €");
    plat::ClearSettingOverride("VELMORA_ANSI_CODEPAGE");
}

TEST(WformatFloat, Conversions) {
    const double inf = std::numeric_limits<double>::infinity();
    ExpectAll({
        {"f", Format(u"%f", 1.5), u"1.500000"},
        {"lf", Format(u"%lf", 1.5), u"1.500000"},
        {"precision", Format(u"%.2f", 3.14159), u"3.14"},
        {"width", Format(u"[%8.3f]", -2.5), u"[  -2.500]"},
        {"left", Format(u"[%-7.1f]", 2.25), u"[2.2    ]"},
        {"zero pad", Format(u"%06.1f", 1.5), u"0001.5"},
        {"plus", Format(u"%+.1f", 1.0), u"+1.0"},
        {"alt", Format(u"%#.0f", 1.0), u"1."},
        {"star", Format(u"[%*.*f]", 6, 2, 1.0), u"[  1.00]"},
        {"e", Format(u"%e", 12345.678), u"1.234568e+04"},
        {"E", Format(u"%.2E", 0.000123), u"1.23E-04"},
        {"g", Format(u"%g %g", 0.0001, 1e20), u"0.0001 1e+20"},
        {"G", Format(u"%G", 1e-10), u"1E-10"},
        {"a", Format(u"%a", 1.0), u"0x1p+0"},
        {"A", Format(u"%.1A", 1.5), u"0X1.8P+0"},
        {"L", Format(u"%Lf", 2.5L), u"2.500000"},
        {"inf", Format(u"%f %F", inf, -inf), u"inf -INF"},
        {"nan", Format(u"%f", std::nan("")), u"nan"},
        {"negative zero", Format(u"%.1f", -0.0), u"-0.0"},
        {"mixed with ints", Format(u"%d %.1f %d", 1, 2.0, 3), u"1 2.0 3"},
        {"long output", Format(u"%.0f", 1e300).size() == 301 ? u"ok" : u"bad", u"ok"},
    });
}

// The malformed conversions here read no argument, so in the %hy row the following %d still gets
// its 2. The oversized width fails at the digit that takes it past INT_MAX; the text up to there
// is copied and the rest follows as ordinary text. A percent sign needs two adjacent % units, so
// %5% comes out as written.
TEST(WformatMisc, PercentMalformedAndRefusedN) {
    // A store through the %n pointer would change this 77, which is checked after the table.
    int n = 77;
    ExpectAll({
        {"percent", Format(u"100%%"), u"100%"},
        {"unknown conversion", Format(u"%y|%d", 5), u"%y|5"},
        {"trailing percent", Format(u"abc%"), u"abc%"},
        {"trailing flags", Format(u"abc%-5"), u"abc%-5"},
        {"bad modifier", Format(u"%hy %d", 2), u"%hy 2"},
        {"ll on a string", Format(u"%lls"), u"%lls"},
        {"w on an integer", Format(u"%wd"), u"%wd"},
        {"width too large", Format(u"%99999999999d"), u"%99999999999d"},
        {"flags on percent", Format(u"%5%"), u"%5%"},
        {"n writes nothing", Format(u"a%nb", &n), u"ab"},
        {"n keeps arguments aligned", Format(u"%n%d", &n, 3), u"3"},
        {"line", Format(u"%s(%d) : %s", u"file.cpp", 12, u"错误"), u"file.cpp(12) : 错误"},
    });
    EXPECT_EQ(n, 77);
    EXPECT_EQ(Format(nullptr), u"");
}

TEST(WformatMisc, VeryLongArguments) {
    const std::u16string big(100000, u'x');
    std::u16string out = Format(u"<%s>", big.c_str());
    // ASSERT ends the test on a wrong size, because front() and back() are undefined on an empty
    // string.
    ASSERT_EQ(out.size(), 100002u);
    EXPECT_EQ(out.front(), u'<');
    EXPECT_EQ(out.back(), u'>');
    EXPECT_EQ(Format(u"%5000d", 1).size(), 5000u);
}

// A buffer with a guard unit after `capacity` units, to see that nothing is written past it.
class Guarded {
  public:
    // The fill is not zero, so a missing terminator shows up in Text() as trailing # units.
    explicit Guarded(size_t capacity) : units_(capacity + 1, u'#'), capacity_(capacity) {}
    WCHAR* data() { return units_.data(); }
    bool GuardIntact() const { return units_[capacity_] == u'#'; }
    // Reads up to the first zero unit, so it suits calls that terminate; Units() serves results
    // that may have no terminator.
    std::u16string Text() const { return std::u16string(units_.data()); }
    std::u16string Units(size_t n) const { return units_.substr(0, n); }

  private:
    std::u16string units_;
    size_t capacity_;
};

TEST(WformatBuffers, FormatToTruncates) {
    struct BufCase {
        size_t capacity;
        int result;
        std::u16string text;
    };
    // "value=42" has 8 units.
    const BufCase cases[] = {{20, 8, u"value=42"}, {9, 8, u"value=42"}, {8, -1, u"value=4"},
                             {2, -1, u"v"},        {1, -1, u""}};
    // FormatTo stores at most capacity - 1 units of text. Capacity 9 just holds the 8 units and
    // the terminator, capacity 8 keeps 7 and returns -1, and capacity 1 has room for the
    // terminator alone.
    for (const auto& c : cases) {
        Guarded buf(c.capacity);
        EXPECT_EQ(plat::FormatTo(buf.data(), c.capacity, u"value=%d", 42), c.result) << c.capacity;
        EXPECT_EQ(buf.Text(), c.text) << c.capacity;
        EXPECT_TRUE(buf.GuardIntact()) << c.capacity;
    }
    Guarded none(0);
    EXPECT_EQ(plat::FormatTo(none.data(), 0, u"x"), -1);
    EXPECT_TRUE(none.GuardIntact());
    // A cut between the halves of a surrogate pair drops the high half.
    Guarded pair(3);
    // Two of the three units fit before the terminator: the letter a and the high half D83D.
    // TerminateCut then takes D83D away.
    EXPECT_EQ(plat::FormatTo(pair.data(), 3, u"a%s", u"\U0001F600"), -1);
    EXPECT_EQ(pair.Text(), u"a");
}

TEST(WformatBuffers, SnwprintfFollowsTheRuntimeContract) {
    struct BufCase {
        size_t count;
        int result;
        std::u16string units;  // the first units of the buffer afterwards
    };
    // The explicit length 6 keeps the zero unit in the expected string, so the first row checks
    // the terminator itself.
    const BufCase cases[] = {
        {10, 5, std::u16string(u"ab-12\0", 6)},  // room: terminated
        {5, 5, u"ab-12"},                         // exact fit: no terminator
        {3, -1, u"ab-"},                          // truncated: count units, no terminator
    };
    for (const auto& c : cases) {
        Guarded buf(c.count);
        EXPECT_EQ(_snwprintf(buf.data(), c.count, u"%hs-%d", "ab", 12), c.result) << c.count;
        EXPECT_EQ(buf.Units(c.units.size()), c.units) << c.count;
        EXPECT_TRUE(buf.GuardIntact()) << c.count;
    }
    // key=1234 is 8 units; with limit 0 the sink counts them and stores nothing, so the null
    // pointer is not written through.
    EXPECT_EQ(_snwprintf(nullptr, 0, u"%s=%d", u"key", 1234), 8);  // length query
    EXPECT_EQ(_snwprintf(nullptr, 4, u"x"), -1);
}

TEST(WformatBuffers, WsprintfCapsAt1024Units) {
    Guarded buf(2000);
    EXPECT_EQ(wsprintfW(buf.data(), u"%s=%d", u"key", 5), 5);
    EXPECT_EQ(buf.Text(), u"key=5");

    const std::u16string big(5000, u'z');
    Guarded capped(1024);
    // The whole text is 5002 units. The 1023 kept are the bracket and 1022 z, and the terminator
    // takes the last unit before the guard.
    EXPECT_EQ(wsprintfW(capped.data(), u"[%s]", big.c_str()), 1023);
    EXPECT_EQ(capped.Text(), u"[" + std::u16string(1022, u'z'));
    EXPECT_TRUE(capped.GuardIntact());
}

}  // namespace
