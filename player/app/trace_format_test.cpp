/*
 * Checks the trace message formatter byte for byte, from its header layout to its two size limits.
 * Format calls the real formatter on a guarded buffer and returns the text, which the tests
 * compare with a prefix from Header or with a literal. The last test drives FormatCutLength
 * directly with a table of formats and limits, since the cut decides which conversions reach
 * vsnprintf.
 */
#include "player/app/trace_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "player/app/debug_trace.h"

namespace {

std::string Format(const TraceSite& site, const char* format, ...) {
    // The 16 extra bytes lie past the size the formatter may use; the '#' fill makes a write to
    // the first of them visible below.
    std::vector<char> out(trace::kMessageBufferSize + 16, '#');
    va_list args;
    va_start(args, format);
    size_t n = trace::FormatTraceMessage(site, format, args, out.data());
    va_end(args);
    EXPECT_LE(n, trace::kMessageMax);
    EXPECT_EQ(out[n], '\0') << "the message is terminated";
    EXPECT_EQ(out[trace::kMessageBufferSize], '#') << "nothing written past the buffer";
    return std::string(out.data(), n);
}

// Spells the header out without the formatter's cut, so it matches only while the header fits in
// kPatternMax.
std::string Header(const char* file, int line, int level) {
    return "$$@@" + std::string(file) + "(" + std::to_string(line) + ")$$@@" + std::to_string(level) + "$$@@";
}

TEST(TraceFormat, HeaderAndArguments) {
    const TraceSite launch{"GameLaunch", 557, kTraceInfo};
    const TraceSite motion{"Motion", 443, kTraceError};
    EXPECT_EQ(Format(launch, "res = %d", 0), "$$@@GameLaunch(557)$$@@4096$$@@res = 0");
    EXPECT_EQ(Format(launch, "Load Ok"), "$$@@GameLaunch(557)$$@@4096$$@@Load Ok");
    EXPECT_EQ(Format(motion, "port %s: %u", "COM1", 19200u), "$$@@Motion(443)$$@@16$$@@port COM1: 19200");
    EXPECT_EQ(Format(motion, "100%%"), "$$@@Motion(443)$$@@16$$@@100%");
}

// Had the name been read as a format, its %d would have taken the 5 meant for x.
TEST(TraceFormat, PercentInFileNameIsData) {
    const TraceSite site{"50%d_%s%n", 7, kTraceInfo};
    EXPECT_EQ(Format(site, "x=%d", 5), "$$@@50%d_%s%n(7)$$@@4096$$@@x=5");
}

TEST(TraceFormat, NullFileAndFormat) {
    const TraceSite site{nullptr, 1, kTraceError};
    EXPECT_EQ(Format(site, "a"), "$$@@(1)$$@@16$$@@a");
    const TraceSite named{"UserDT", 2, kTraceInfo};
    EXPECT_EQ(Format(named, nullptr), Header("UserDT", 2, 4096));
}

// vsnprintf returns the uncut length, 70000, so the formatter must clamp it: after the 26-byte
// header, 65509 x's remain.
TEST(TraceFormat, MessageCutAt65535) {
    const TraceSite site{"UserDT", 12, kTraceInfo};
    std::string big(70000, 'x');
    std::string got = Format(site, "%s", big.c_str());
    std::string header = Header("UserDT", 12, 4096);
    ASSERT_EQ(got.size(), trace::kMessageMax);
    EXPECT_EQ(got, header + big.substr(0, trace::kMessageMax - header.size()));
}

TEST(TraceFormat, PatternCutAt1023) {
    const TraceSite site{"GameLaunch", 557, kTraceInfo};
    const std::string header = Header("GameLaunch", 557, 4096);
    // The header takes 31 bytes here, which leaves 992 for the format.
    const size_t room = trace::kPatternMax - header.size();

    // A plain format of 2,000 bytes keeps exactly 1,023 bytes of header and format.
    std::string plain(2000, 'a');
    EXPECT_EQ(Format(site, "%s", ""), header);
    std::string got = Format(site, plain.c_str());
    EXPECT_EQ(got, header + plain.substr(0, room));

    // A conversion that would cross the limit is dropped whole, and its argument is not used.
    std::string crossing = std::string(room - 1, 'b') + "%d tail";
    // The 991 b's fit, but %d would end at 993, past 992, so the cut falls back to 991.
    EXPECT_EQ(Format(site, crossing.c_str(), 42), header + std::string(room - 1, 'b'));
    std::string crossingPercent = std::string(room - 1, 'c') + "%%";
    EXPECT_EQ(Format(site, crossingPercent.c_str()), header + std::string(room - 1, 'c'));

    // One that ends exactly at the limit is kept.
    std::string fitting = std::string(room - 2, 'd') + "%d";
    EXPECT_EQ(Format(site, fitting.c_str(), 7), header + std::string(room - 2, 'd') + "7");
    // The %s ends exactly at 992, so "zzz" is cut off while the argument's 5000 bytes still come
    // out whole.
    std::string fittingArg = std::string(room - 2, 'e') + "%s" + "zzz";
    std::string arg(5000, 'f');
    EXPECT_EQ(Format(site, fittingArg.c_str(), arg.c_str()), header + std::string(room - 2, 'e') + arg)
        << "the 1,023 limit binds the format, not its output";
}

// "$$@@" and 1019 F's fill the 1023 bytes, so line, level and format all get no room.
TEST(TraceFormat, LongFileNameLeavesNoRoomForFormat) {
    std::string file(1500, 'F');
    const TraceSite site{file.c_str(), 1, kTraceInfo};
    std::string got = Format(site, "%d", 1);
    EXPECT_EQ(got, ("$$@@" + file).substr(0, trace::kPatternMax));
}

TEST(TraceFormat, CutLengthStopsAtConversionBoundaries) {
    struct Case {
        const char* format;
        size_t limit;
        size_t expected;
    };
    // "%lld%hhu" with limit 7 gives 4: the second conversion ends at 8 and is dropped whole. An
    // unfinished one, as in "ab%" or "x%5", ends at the terminator and is kept if it fits.
    const Case cases[] = {
        {"abc", 10, 3},        {"abc", 2, 2},         {"abc%d", 4, 3},       {"abc%d", 5, 5},
        {"%-08.3lf", 7, 0},    {"%-08.3lf", 8, 8},    {"%%x", 1, 0},         {"%%x", 2, 2},
        {"%%x", 3, 3},         {"ab%", 3, 3},         {"%*d", 2, 0},         {"%*.*s|", 5, 5},
        {"%lld%hhu", 4, 4},    {"%lld%hhu", 7, 4},    {"%lld%hhu", 8, 8},    {"", 5, 0},
        {"x%5", 10, 3},        {"%'d", 2, 0},         {"%zu", 3, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trace::FormatCutLength(c.format, c.limit), c.expected)
            << "\"" << c.format << "\" limit " << c.limit;
    }
    EXPECT_EQ(trace::FormatCutLength(nullptr, 10), 0u);
}

}  // namespace
