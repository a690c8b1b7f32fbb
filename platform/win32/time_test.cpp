/*
 * Checks the FILETIME and SYSTEMTIME conversions against fixed values, then local time and the
 * current time. Small helpers build dates, convert them and print them as text, so most tests
 * reduce to comparing tick counts or strings. The local-time tests share a fixture that changes
 * the process's TZ variable and may put the clock in manual mode, and both are put back after each
 * test. The last test needs the real clock and compares it with the host's.
 */
#include "platform/win32/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/win32/errors.h"
#include "platform/win32/wait_testing.h"

namespace {

// Leaves the day of week at 0, so a test that compares it has to fill it in.
SYSTEMTIME St(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
    SYSTEMTIME st{};
    st.wYear = y;
    st.wMonth = mo;
    st.wDay = d;
    st.wHour = h;
    st.wMinute = mi;
    st.wSecond = s;
    st.wMilliseconds = ms;
    return st;
}

// The helpers use EXPECT because the ASSERT forms cannot be used in a function that returns a
// value. If the conversion fails, the test is marked failed and goes on with 0.
ULONGLONG ToFileTime(const SYSTEMTIME& st) {
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
    return plat::FileTimeValue(ft);
}

SYSTEMTIME ToSystemTime(ULONGLONG value) {
    FILETIME ft = plat::MakeFileTime(value);
    SYSTEMTIME st{};
    EXPECT_TRUE(FileTimeToSystemTime(&ft, &st));
    return st;
}

// Gives the fields as one string, so a single comparison covers them all and a failure shows the
// whole date.
std::string Describe(const SYSTEMTIME& s) {
    char buf[64];
    snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u dow %u", s.wYear, s.wMonth, s.wDay, s.wHour,
             s.wMinute, s.wSecond, s.wMilliseconds, s.wDayOfWeek);
    return buf;
}

// Expected values computed independently (Python's datetime on the proleptic Gregorian calendar).
TEST(FileTime, SystemTimeRoundTripsOnTableOfDates) {
    struct Case {
        SYSTEMTIME st;
        WORD dayOfWeek;
        ULONGLONG fileTime;
    } cases[] = {
        {St(1601, 1, 1), 1, 0ull},
        {St(1900, 3, 1, 0, 0, 0, 1), 4, 94405824000010000ull},  // 1900 is no leap year
        {St(1970, 1, 1), 4, 116444736000000000ull},
        {St(2000, 2, 29, 12, 34, 56, 789), 2, 125963012967890000ull},  // 2000 is one
        {St(2024, 12, 31, 23, 59, 59, 999), 2, 133801631999990000ull},
        {St(2038, 1, 19, 3, 14, 7), 2, 137919572470000000ull},
        {St(9999, 12, 31, 23, 59, 59, 999), 5, 2650467743999990000ull},
    };
    // Each row is checked in both directions. The expected day of week comes from its own column,
    // as it is an output only.
    for (const auto& c : cases) {
        SCOPED_TRACE(Describe(c.st));
        EXPECT_EQ(ToFileTime(c.st), c.fileTime);
        SYSTEMTIME back = ToSystemTime(c.fileTime);
        SYSTEMTIME expected = c.st;
        expected.wDayOfWeek = c.dayOfWeek;
        EXPECT_EQ(Describe(back), Describe(expected));
    }
}

TEST(FileTime, SubMillisecondTicksAreDroppedAndDayOfWeekIgnoredOnInput) {
    // 9999 ticks past a millisecond still belong to it.
    SYSTEMTIME st = ToSystemTime(125963012967890000ull + 9999);
    // One more tick, 10000 in all, would make it 790.
    EXPECT_EQ(st.wMilliseconds, 789);
    SYSTEMTIME in = St(2000, 2, 29, 12, 34, 56, 789);
    in.wDayOfWeek = 6;  // wrong on purpose: not read
    EXPECT_EQ(ToFileTime(in), 125963012967890000ull);
}

TEST(FileTime, LargestValueConvertsAndAnythingAboveFails) {
    SYSTEMTIME st = ToSystemTime(0x7FFFFFFFFFFFFFFFull);
    // The five-digit year makes date and time 24 characters long; the cut drops the day of week.
    EXPECT_EQ(Describe(st).substr(0, 24), "30828-09-14 02:48:05.477");
    FILETIME tooBig = plat::MakeFileTime(0x8000000000000000ull);
    SetLastError(0);
    EXPECT_FALSE(FileTimeToSystemTime(&tooBig, &st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(FileTime, InvalidSystemTimeFieldsAreRefused) {
    // Each entry has one field just outside its range, with the rest valid. 1900-02-29 and
    // 2000-02-30 test both sides of the century leap-year rule.
    const SYSTEMTIME cases[] = {
        St(1600, 12, 31),  St(30828, 1, 1),          St(2000, 0, 1),           St(2000, 13, 1),
        St(2000, 1, 0),    St(2000, 1, 32),          St(1900, 2, 29),          St(2000, 2, 30),
        St(2023, 4, 31),   St(2000, 1, 1, 24),       St(2000, 1, 1, 0, 60),    St(2000, 1, 1, 0, 0, 60),
        St(2000, 1, 1, 0, 0, 0, 1000),
    };
    for (const auto& st : cases) {
        SCOPED_TRACE(Describe(st));
        FILETIME ft{123, 456};
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    // The last valid date converts and comes back (a Friday).
    EXPECT_EQ(Describe(ToSystemTime(ToFileTime(St(30827, 12, 31, 23, 59, 59, 999)))),
              "30827-12-31 23:59:59.999 dow 5");
}

TEST(FileTime, CompareOrdersByTheWhole64BitValue) {
    // The initialisers give the low half first, so {0, 1} is 2^32 and {0xFFFFFFFF, 0} is one less.
    struct Case {
        FILETIME a, b;
        LONG expected;
    } cases[] = {
        {{0, 1}, {0xFFFFFFFF, 0}, 1},  // the high half decides before the low half
        {{0xFFFFFFFF, 0}, {0, 1}, -1},
        {{5, 7}, {5, 7}, 0},
        {{4, 7}, {5, 7}, -1},
        {{0, 0x80000000}, {0, 0x7FFFFFFF}, 1},  // unsigned, not signed
    };
    for (const auto& c : cases) EXPECT_EQ(CompareFileTime(&c.a, &c.b), c.expected);
}

// Runs each test in a named host time zone, restoring the previous one afterwards.
class LocalTime : public ::testing::Test {
protected:
    // `tzset` has to follow the change, as `localtime_r` need not read TZ again by itself. The
    // setting holds for the whole process.
    void UseZone(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
    }
    // Runs even when a test stops at a failed ASSERT, so neither the zone nor a manual clock
    // reaches the next test.
    void TearDown() override {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
        plat::ClockSetManual(false);
    }
    ULONGLONG ToLocal(ULONGLONG utc) {
        FILETIME in = plat::MakeFileTime(utc), out{};
        EXPECT_TRUE(FileTimeToLocalFileTime(&in, &out));
        return plat::FileTimeValue(out);
    }
    ULONGLONG ToUtc(ULONGLONG local) {
        FILETIME in = plat::MakeFileTime(local), out{};
        EXPECT_TRUE(LocalFileTimeToFileTime(&in, &out));
        return plat::FileTimeValue(out);
    }
    // Empty when TZ was not set at all, in which case it is removed again. It holds a copy because
    // `setenv` may invalidate the pointer that `getenv` gave.
    std::optional<std::string> saved_;
};

// One hour in ticks: 3600 seconds of 10,000,000 each.
constexpr ULONGLONG kHour = 36'000'000'000ull;

TEST_F(LocalTime, OffsetIsTheOneInForceAtThatInstant) {
    // A POSIX rule counts offsets westward, so -1 means one hour ahead of UTC. Summer time runs
    // from the last Sunday of March, at 02:00 by default, to the last Sunday of October at 03:00.
    // Spelling the rule out avoids any need for an installed zone database.
    UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
    const ULONGLONG winter = ToFileTime(St(2021, 1, 15, 12));
    const ULONGLONG summer = ToFileTime(St(2021, 7, 15, 12));
    EXPECT_EQ(ToLocal(winter), winter + kHour);
    EXPECT_EQ(ToLocal(summer), summer + 2 * kHour);
    EXPECT_EQ(ToUtc(winter + kHour), winter);
    EXPECT_EQ(ToUtc(summer + 2 * kHour), summer);
    // Summer time begins 2021-03-28 at 01:00 UTC; one tick before it the offset is still +1.
    const ULONGLONG change = ToFileTime(St(2021, 3, 28, 1));
    EXPECT_EQ(ToLocal(change - 1), change - 1 + kHour);
    EXPECT_EQ(ToLocal(change), change + 2 * kHour);
}

TEST_F(LocalTime, SkippedAndRepeatedLocalHoursMapPredictably) {
    UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
    // 02:30 on 2021-03-28 does not exist locally: the offset before the change (+1) applies.
    EXPECT_EQ(ToUtc(ToFileTime(St(2021, 3, 28, 2, 30))), ToFileTime(St(2021, 3, 28, 1, 30)));
    // 02:30 on 2021-10-31 happens twice: the first time, still in summer time (+2).
    EXPECT_EQ(ToUtc(ToFileTime(St(2021, 10, 31, 2, 30))), ToFileTime(St(2021, 10, 31, 0, 30)));
}

TEST_F(LocalTime, ResultsOutsideTheFileTimeRangeFail) {
    // A fixed nine hours ahead of UTC, so each end of the range can be passed in one direction
    // only.
    UseZone("JST-9");
    FILETIME start = plat::MakeFileTime(0), out{};
    SetLastError(0);
    EXPECT_FALSE(LocalFileTimeToFileTime(&start, &out));  // would lie before 1601
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    FILETIME last = plat::MakeFileTime(0x7FFFFFFFFFFFFFFFull);
    EXPECT_FALSE(FileTimeToLocalFileTime(&last, &out));  // would pass 2^63
    // The same start value is fine the other way, as adding nine hours stays in range.
    EXPECT_EQ(ToLocal(0), 9 * kHour);
}

TEST_F(LocalTime, NowFollowsTheManualClockInEveryForm) {
    UseZone("JST-9");
    plat::ClockSetManual(true);
    ASSERT_TRUE(plat::ClockSetWallTimeUnix(951782400));  // 2000-02-29 00:00:00 UTC
    // The extra half second shows that whole seconds are rounded down, while the other forms keep
    // the 500 milliseconds.
    ASSERT_TRUE(plat::ClockAdvance(plat::testing::Ms(1500)));

    EXPECT_EQ(_time64(nullptr), 951782401);
    TIME64 stored = 0;
    EXPECT_EQ(_time64(&stored), 951782401);
    EXPECT_EQ(stored, 951782401);

    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    EXPECT_EQ(plat::FileTimeValue(ft), ToFileTime(St(2000, 2, 29, 0, 0, 1, 500)));

    SYSTEMTIME utc{}, local{};
    GetSystemTime(&utc);
    EXPECT_EQ(Describe(utc), "2000-02-29 00:00:01.500 dow 2");
    GetLocalTime(&local);
    EXPECT_EQ(Describe(local), "2000-02-29 09:00:01.500 dow 2");

    std::tm tm{};
    // Starts at a value that no time can have, so the call must have written the 500.
    int ms = -1;
    ASSERT_TRUE(plat::LocalTimeNow(&tm, &ms));
    EXPECT_EQ(tm.tm_hour, 9);
    EXPECT_EQ(tm.tm_gmtoff, 9 * 3600);
    EXPECT_EQ(ms, 500);

    // Before 1970 the seconds round down, not toward zero.
    ASSERT_TRUE(plat::ClockSetWallTime(plat::MakeFileTime(plat::kFileTimeUnixEpoch - 5'000'000)));
    // The clock stands 5,000,000 ticks, or half a second, before 1970.
    EXPECT_EQ(_time64(nullptr), -1);
}

TEST(SystemTime, RealClockAgreesWithTheHost) {
    // CLOCK_REALTIME itself, not time(), which may read a coarser clock a little behind it.
    auto hostSeconds = [] {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<TIME64>(ts.tv_sec);
    };
    // Host readings on both sides bracket the call, so the test holds even if a second passes in
    // between. This needs the clock out of manual mode, which is how the fixture above leaves it.
    TIME64 before = hostSeconds();
    TIME64 now = _time64(nullptr);
    TIME64 after = hostSeconds();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

}  // namespace
