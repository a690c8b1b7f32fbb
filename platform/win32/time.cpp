/*
 * Converts between FILETIME tick counts, calendar fields and local time. A conversion splits the
 * 64-bit value into whole days and a rest, and the two civil-date helpers turn days into year,
 * month and day and back. Zone offsets come from `localtime_r` and are added or removed as ticks,
 * with a range check. The BOOL functions validate first and write their output only on success; on
 * failure they go through `Fail`, which sets the last error.
 */
#include "platform/win32/time.h"

#include <time.h>

#include <optional>

#include "platform/win32/clock.h"
#include "platform/win32/errors.h"

namespace {

constexpr LONGLONG kTicksPerMs = plat::kClockTicksPerSecond / 1000;
constexpr LONGLONG kTicksPerDay = plat::kClockTicksPerSecond * 86400;
// Values up to this one fit a signed LONGLONG, so the casts after each range check cannot turn
// negative.
constexpr ULONGLONG kLargestFileTime = 0x7FFFFFFFFFFFFFFFull;
// 369 years of 365 days make 134685, plus 89 leap days (92 multiples of four, less 1700, 1800 and
// 1900).
constexpr LONGLONG kDaysFrom1601To1970 = 134774;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back (the
// era-of-400-years method, exact for every year of a FILETIME).
LONGLONG DaysFromCivil(LONGLONG y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the very end. January and February
    // therefore belong to the year before: 2000-02-29 is handled as a day of 1999.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down.
    const LONGLONG era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The fraction gives the days before a month counted from March: 0 for March, 31 for April,
    // 337 for February. For 2000-02-29 `doy` is 337 + 29 - 1 = 365.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years, and 719468 the days from 0000-03-01 to
    // 1970-01-01. For 2000-02-29 this is 4 * 146097 + 146096 - 719468 = 11016.
    return era * 146097 + static_cast<LONGLONG>(doe) - 719468;
}

void CivilFromDays(LONGLONG z, LONGLONG* year, unsigned* month, unsigned* day) {
    z += 719468;
    const LONGLONG era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The leap days are taken out before dividing by 365. On the last day of an era, 146096, this
    // gives (146096 - 100 + 4 - 1) / 365 = 399 and not 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<LONGLONG>(yoe) + era * 400 + (*month <= 2);
}

bool IsLeapYear(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1..12, as it indexes the table. The caller tests the month earlier in the same
// condition.
unsigned DaysInMonth(unsigned y, unsigned m) {
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Seconds since 1970 of a FILETIME value, rounded down.
LONGLONG UnixSeconds(LONGLONG fileTime) {
    LONGLONG t = fileTime - plat::kFileTimeUnixEpoch;
    LONGLONG s = t / plat::kClockTicksPerSecond;
    // Division truncates toward zero, so a negative remainder needs one second less: half a second
    // before 1970 gives -1, not 0.
    return (t % plat::kClockTicksPerSecond < 0) ? s - 1 : s;
}

// The host zone's offset from UTC, in seconds, at `unixSeconds`.
std::optional<LONGLONG> ZoneOffset(LONGLONG unixSeconds) {
    std::tm tm;
    if (!plat::LocalTimeBreakdown(unixSeconds, &tm)) return std::nullopt;
    return tm.tm_gmtoff;
}

// `value` + `delta` as a FILETIME value, or nullopt when that leaves 0..2^63-1.
std::optional<LONGLONG> ShiftFileTime(LONGLONG value, LONGLONG delta) {
    // Compared by subtraction because the sum could overflow. A negative `delta` cannot, since
    // callers pass a `value` of 0 or more.
    if (delta > 0 && value > static_cast<LONGLONG>(kLargestFileTime) - delta) return std::nullopt;
    if (value + delta < 0) return std::nullopt;
    return value + delta;
}

// Returns false so that callers can set the error and leave in one statement.
bool Fail() {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
}

void FillSystemTime(const std::tm& tm, int milliseconds, SYSTEMTIME* st) {
    st->wYear = static_cast<WORD>(tm.tm_year + 1900);
    st->wMonth = static_cast<WORD>(tm.tm_mon + 1);
    st->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    st->wDay = static_cast<WORD>(tm.tm_mday);
    st->wHour = static_cast<WORD>(tm.tm_hour);
    st->wMinute = static_cast<WORD>(tm.tm_min);
    st->wSecond = static_cast<WORD>(tm.tm_sec);
    st->wMilliseconds = static_cast<WORD>(milliseconds);
}

}  // namespace

namespace plat {

bool LocalTimeBreakdown(LONGLONG unixSeconds, std::tm* out) {
    if (!out) return false;
    time_t t = static_cast<time_t>(unixSeconds);
    return localtime_r(&t, out) != nullptr;
}

bool LocalTimeNow(std::tm* out, int* milliseconds) {
    // One reading supplies both the seconds and the milliseconds, so they cannot disagree when a
    // second is just passing.
    LONGLONG wall = ClockWallTime();
    if (milliseconds) *milliseconds = static_cast<int>((wall % kClockTicksPerSecond) / kTicksPerMs);
    return LocalTimeBreakdown(UnixSeconds(wall), out);
}

}  // namespace plat

extern "C" {

void GetSystemTimeAsFileTime(FILETIME* time) {
    if (time) *time = plat::MakeFileTime(static_cast<ULONGLONG>(plat::ClockWallTime()));
}

void GetSystemTime(SYSTEMTIME* time) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    FileTimeToSystemTime(&now, time);
}

void GetLocalTime(SYSTEMTIME* time) {
    if (!time) return;
    std::tm tm;
    int milliseconds = 0;
    if (plat::LocalTimeNow(&tm, &milliseconds)) {
        FillSystemTime(tm, milliseconds, time);
    } else {
        GetSystemTime(time);  // no zone information: UTC is the best answer left
    }
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* st) {
    if (!fileTime || !st) return Fail();
    ULONGLONG value = plat::FileTimeValue(*fileTime);
    if (value > kLargestFileTime) return Fail();
    // For 125963012967890000 there are 145790 whole days, so `days` is 11016, or 2000-02-29. The
    // rest of 452967890000 ticks is 12:34:56.789.
    LONGLONG days = static_cast<LONGLONG>(value / kTicksPerDay) - kDaysFrom1601To1970;
    LONGLONG rest = static_cast<LONGLONG>(value % kTicksPerDay);
    LONGLONG year;
    unsigned month, day;
    CivilFromDays(days, &year, &month, &day);
    st->wYear = static_cast<WORD>(year);
    st->wMonth = static_cast<WORD>(month);
    st->wDay = static_cast<WORD>(day);
    // 1970-01-01 was a Thursday; `days` is never below the Monday 1601-01-01.
    st->wDayOfWeek = static_cast<WORD>((days + kDaysFrom1601To1970 + 1) % 7);
    st->wHour = static_cast<WORD>(rest / (3600 * plat::kClockTicksPerSecond));
    st->wMinute = static_cast<WORD>(rest / (60 * plat::kClockTicksPerSecond) % 60);
    st->wSecond = static_cast<WORD>(rest / plat::kClockTicksPerSecond % 60);
    st->wMilliseconds = static_cast<WORD>(rest / kTicksPerMs % 1000);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* fileTime) {
    if (!st || !fileTime) return Fail();
    // The month is tested before `DaysInMonth` uses it. The year stops at 30827 because the tick
    // range ends during 30828, so every accepted date has a FILETIME.
    if (st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
        st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 ||
        st->wSecond > 59 || st->wMilliseconds > 999) {
        return Fail();
    }
    LONGLONG days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) + kDaysFrom1601To1970;
    LONGLONG seconds = (st->wHour * 60 + st->wMinute) * 60 + st->wSecond;
    LONGLONG value = days * kTicksPerDay + seconds * plat::kClockTicksPerSecond + st->wMilliseconds * kTicksPerMs;
    *fileTime = plat::MakeFileTime(static_cast<ULONGLONG>(value));
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) {
    if (!utc || !local) return Fail();
    ULONGLONG value = plat::FileTimeValue(*utc);
    if (value > kLargestFileTime) return Fail();
    auto offset = ZoneOffset(UnixSeconds(static_cast<LONGLONG>(value)));
    if (!offset) return Fail();
    auto shifted = ShiftFileTime(static_cast<LONGLONG>(value), *offset * plat::kClockTicksPerSecond);
    if (!shifted) return Fail();
    *local = plat::MakeFileTime(static_cast<ULONGLONG>(*shifted));
    return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc) {
    if (!local || !utc) return Fail();
    ULONGLONG value = plat::FileTimeValue(*local);
    if (value > kLargestFileTime) return Fail();
    const LONGLONG localTicks = static_cast<LONGLONG>(value);
    // The offsets in force a day before and a day after bound the candidates: a local time maps
    // back with an offset that holds at the UTC instant it gives.
    const LONGLONG localSeconds = UnixSeconds(localTicks);
    auto before = ZoneOffset(localSeconds - 86400);
    auto after = ZoneOffset(localSeconds + 86400);
    if (!before || !after) return Fail();
    std::optional<LONGLONG> result;
    // With +2 before and +1 after, local 02:30 gives 00:30 and 01:30 UTC. If the change is at
    // 01:00 UTC, both offsets hold at their own instant and the earlier wins. With +1 before and
    // +2 after, the candidates 01:30 and 00:30 UTC both meet the other offset, so neither is kept.
    for (LONGLONG offset : {*before, *after}) {
        auto candidate = ShiftFileTime(localTicks, -offset * plat::kClockTicksPerSecond);
        if (!candidate) continue;
        auto actual = ZoneOffset(UnixSeconds(*candidate));
        if (actual && *actual == offset && (!result || *candidate < *result)) result = candidate;
    }
    // A local time in a skipped hour has no UTC instant; it takes the offset before the change.
    if (!result) result = ShiftFileTime(localTicks, -*before * plat::kClockTicksPerSecond);
    if (!result) return Fail();
    *utc = plat::MakeFileTime(static_cast<ULONGLONG>(*result));
    return TRUE;
}

// Both pointers must be valid. The values are compared, not subtracted, as a 64-bit difference
// does not fit the result.
LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
    ULONGLONG x = plat::FileTimeValue(*a);
    ULONGLONG y = plat::FileTimeValue(*b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

TIME64 _time64(TIME64* time) {
    TIME64 now = UnixSeconds(plat::ClockWallTime());
    if (time) *time = now;
    return now;
}

}
