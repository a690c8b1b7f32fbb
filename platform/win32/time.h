// System and local time: FILETIME (100-ns ticks since 1601-01-01 UTC) and SYSTEMTIME values, their
// exact conversions in the proleptic Gregorian calendar, and the host's time zone for local time.
// "Now" is the wall time of the process clock (clock.h), so manual mode moves it too. Thread-safe.
#pragma once

#include <ctime>

#include "platform/win32/types.h"

// Seconds since 1970-01-01 UTC, as the C run-time's 64-bit time.
typedef LONGLONG TIME64;

extern "C" {

// Wall time now.
PLAT_API void GetSystemTimeAsFileTime(FILETIME* time);
// Wall time now as UTC and as local time of the host's zone, with milliseconds and day of week.
PLAT_API void GetSystemTime(SYSTEMTIME* time);
PLAT_API void GetLocalTime(SYSTEMTIME* time);

// Breaks a FILETIME down into its date (with day of week, 0 = Sunday) and time. FALSE with
// ERROR_INVALID_PARAMETER for values of 2^63 and above (as Windows) or null pointers.
PLAT_API BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);

// The FILETIME of a date and time; the day of week is not read. FALSE with ERROR_INVALID_PARAMETER
// when a field is out of range: year 1601..30827, month 1..12, a day that the month has (leap
// years counted), hour < 24, minute < 60, second < 60, milliseconds < 1000.
PLAT_API BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);

// UTC to local time of the host's zone (TZ), with the zone's offset in force at that instant, and
// back. Around a change of offset the local time of a skipped hour maps with the offset before the
// change, and a repeated hour to its first occurrence. FALSE with ERROR_INVALID_PARAMETER when the
// result would fall outside 1601..2^63 ticks, or for null pointers.
PLAT_API BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local);
PLAT_API BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc);

// -1, 0 or 1 as `a` is earlier than, equal to or later than `b`.
PLAT_API LONG CompareFileTime(const FILETIME* a, const FILETIME* b);

// Seconds since 1970-01-01 UTC now (rounded down), also stored in *time unless it is null.
PLAT_API TIME64 _time64(TIME64* time);

}

namespace plat {

// Breaks `unixSeconds` down into local time of the host's zone, as localtime_r does (including
// tm_gmtoff and tm_isdst). False when the host cannot represent the instant.
PLAT_API bool LocalTimeBreakdown(LONGLONG unixSeconds, std::tm* out);

// The process clock's wall time now in local time, with its milliseconds in *milliseconds (may be
// null). False only when the host cannot break the time down.
PLAT_API bool LocalTimeNow(std::tm* out, int* milliseconds);

// A FILETIME as one 64-bit value, and back.
inline ULONGLONG FileTimeValue(const FILETIME& t) {
    return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}
inline FILETIME MakeFileTime(ULONGLONG value) {
    return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

}  // namespace plat
