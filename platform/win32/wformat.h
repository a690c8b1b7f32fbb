// A printf-style formatter for UTF-16 text with the semantics of the Windows wide functions:
// in a wide format `%s` and `%c` take wide text (`%hs`/`%S`/`%hc`/`%C` take 8-bit text, read as
// the ANSI code page), `%ls`/`%ws` wide, `%ld` a 32-bit LONG, `%I64d`/`%lld` 64-bit values,
// `%Id`/`%zd` pointer-sized values. `%n` is refused. Never pass outside text as the format.
#pragma once

#include <cstdarg>
#include <string>

#include "platform/win32/types.h"

namespace plat {

// Formats into a new string. A malformed conversion is copied to the output as written.
PLAT_API std::u16string Format(const WCHAR* fmt, ...);
PLAT_API std::u16string FormatV(const WCHAR* fmt, va_list args);

// Formats into `buf` of `capacity` units, always terminated when capacity > 0. Returns the
// number of units written without the terminator, or -1 when the text did not fit (then `buf`
// holds the truncated, terminated text), as _vsnwprintf_s with _TRUNCATE does.
PLAT_API int FormatTo(WCHAR* buf, size_t capacity, const WCHAR* fmt, ...);
PLAT_API int FormatToV(WCHAR* buf, size_t capacity, const WCHAR* fmt, va_list args);

}  // namespace plat

extern "C" {
// Windows names over the same formatter. wsprintfW writes at most 1024 units as on Windows.
PLAT_API int wsprintfW(LPWSTR buf, LPCWSTR fmt, ...);
PLAT_API int wvsprintfW(LPWSTR buf, LPCWSTR fmt, va_list args);
PLAT_API int _snwprintf(WCHAR* buf, size_t count, const WCHAR* fmt, ...);
PLAT_API int _vsnwprintf(WCHAR* buf, size_t count, const WCHAR* fmt, va_list args);
}
