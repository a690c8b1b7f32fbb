// A printf-style formatter for UTF-16 text with the semantics of the Windows wide functions:
// in a wide format `%s` and `%c` take wide text (`%hs`/`%S`/`%hc`/`%C` take 8-bit text, read as
// the ANSI code page), `%ls`/`%ws` wide, `%ld` a 32-bit LONG, `%I64d`/`%lld` 64-bit values,
// `%Id`/`%zd` pointer-sized values. `%n` is refused. Never pass outside text as the format.
// Flags - + space # 0, width and precision (also `*`), modifiers h hh l ll w I I32 I64 z j t L
// and the conversions d i u o x X c C s S p e E f F g G a A % are understood. Integers are
// converted here; floating-point values by the C library under the "C" locale, so the decimal
// separator is always '.'. A null string prints "(null)". With `%hs`/`%S` the precision counts
// bytes of the 8-bit text (which then need not be terminated); a character cut by it shows as
// U+FFFD, and so do bytes that are not characters of the ANSI code page. `%p` prints 16
// upper-case hex digits. `%n` consumes its pointer and writes nothing through it. Thread-safe.
#pragma once

#include <cstdarg>
#include <string>

#include "platform/win32/types.h"

namespace plat {

// Formats into a new string. A malformed conversion (unknown conversion or modifier, a width
// beyond the int range, a format ending in the middle) is copied to the output as written,
// through the unit that made it malformed. A null format gives the empty string.
PLAT_API std::u16string Format(const WCHAR* fmt, ...);
PLAT_API std::u16string FormatV(const WCHAR* fmt, va_list args);

// Formats into `buf` of `capacity` units, always terminated when capacity > 0. Returns the
// number of units written without the terminator, or -1 when the text did not fit (then `buf`
// holds the truncated, terminated text), as _vsnwprintf_s with _TRUNCATE does. A cut that would
// leave the high half of a surrogate pair at the end drops it. A null or empty buffer or a null
// format returns -1.
PLAT_API int FormatTo(WCHAR* buf, size_t capacity, const WCHAR* fmt, ...);
PLAT_API int FormatToV(WCHAR* buf, size_t capacity, const WCHAR* fmt, va_list args);

}  // namespace plat

extern "C" {
// Windows names over the same formatter.
// wsprintfW writes at most 1024 units including the terminator, as on Windows, and returns the
// units stored without the terminator (0 for a null buffer or format).
// _snwprintf follows the Microsoft run-time: writes at most `count` units; returns the length
// when it fits (terminated only when there was room for the terminator too), or -1 when the
// text was longer than `count` (no terminator then). A null buffer with count 0 returns the
// length the text needs.
PLAT_API int wsprintfW(LPWSTR buf, LPCWSTR fmt, ...);
PLAT_API int wvsprintfW(LPWSTR buf, LPCWSTR fmt, va_list args);
PLAT_API int _snwprintf(WCHAR* buf, size_t count, const WCHAR* fmt, ...);
PLAT_API int _vsnwprintf(WCHAR* buf, size_t count, const WCHAR* fmt, va_list args);
}
