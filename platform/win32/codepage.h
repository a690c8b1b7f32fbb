// The Windows code-page conversion calls over the string kit. The "ANSI" code page of this
// platform is 936 unless the setting VELMORA_ANSI_CODEPAGE names another; the thread code page
// is the same. The OEM code page is the ANSI one.
#pragma once

#include <string_view>

#include "platform/win32/types.h"

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_MACCP 2
#define CP_THREAD_ACP 3
#define CP_UTF7 65000
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_NO_BEST_FIT_CHARS 0x00000400
#define WC_ERR_INVALID_CHARS 0x00000080

extern "C" {

// The ANSI and OEM code pages: the setting VELMORA_ANSI_CODEPAGE, read on every call, when it
// names a code page the string kit supports (936, 65001, 1252, 20127, 28591), else 936.
PLAT_API UINT GetACP();
PLAT_API UINT GetOEMCP();

// Converts `cbMultiByte` bytes (-1: up to and including the terminating 0) to UTF-16.
// CP_ACP, CP_OEMCP and CP_THREAD_ACP mean GetACP(). With `cchWideChar` 0 returns the units
// needed. Returns the units written, or 0 with the last error ERROR_INSUFFICIENT_BUFFER (the
// buffer is left untouched), ERROR_INVALID_PARAMETER (null or empty input, a negative size, the
// same buffer for both sides, an unsupported code page), ERROR_INVALID_FLAGS (for CP_UTF8 any
// flag but MB_ERR_INVALID_CHARS, else any but that and MB_PRECOMPOSED) or, with
// MB_ERR_INVALID_CHARS, ERROR_NO_UNICODE_TRANSLATION. Without that flag invalid input becomes
// U+FFFD: for UTF-8 one per byte that starts no character and one per truncated sequence, for
// CP936 one per byte that is not a character or the lead of one.
PLAT_API int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR mb, int cbMultiByte,
                                 LPWSTR wide, int cchWideChar);

// Converts `cchWideChar` units (-1: up to and including the terminator) to the code page. With
// `cbMultiByte` 0 returns the bytes needed. Characters the code page cannot hold (lone
// surrogates included) become `defaultChar` (its first character: one byte, or two for a CP936
// double-byte character) or '?', and *usedDefaultChar tells whether that happened. For CP_UTF8
// both must be null (else ERROR_INVALID_PARAMETER), the only flag is WC_ERR_INVALID_CHARS, and
// lone surrogates become U+FFFD (EF BF BD) unless that flag refuses them with
// ERROR_NO_UNICODE_TRANSLATION. Other code pages accept only WC_NO_BEST_FIT_CHARS, which is
// always in effect: nothing is replaced by a look-alike. Errors as for MultiByteToWideChar.
PLAT_API int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int cchWideChar,
                                 LPSTR mb, int cbMultiByte, LPCSTR defaultChar,
                                 LPBOOL usedDefaultChar);

// Windows string calls on wide text. Comparisons are ordinal by code unit and return -1, 0 or
// 1; lstrcmpiW folds only A-Z (not the locale-aware folding of Windows). A null argument gives
// 0 from lstrlenW, compares as the empty string, and makes the copy functions return null.
// lstrcpynW copies at most max-1 units and always terminates (max <= 0: nothing is written).
PLAT_API int lstrlenW(LPCWSTR s);
PLAT_API int lstrcmpW(LPCWSTR a, LPCWSTR b);
PLAT_API int lstrcmpiW(LPCWSTR a, LPCWSTR b);
PLAT_API LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src);
PLAT_API LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int max);
PLAT_API LPWSTR lstrcatW(LPWSTR dst, LPCWSTR src);

}

namespace plat {

// The byte length of the character of code page `codePage` that starts at `text[pos]` (pos <
// text.size()): 2 for a CP936 lead byte followed by a valid trail byte, the length of a whole
// UTF-8 sequence, else 1. Cuts of ANSI text at whole characters step with it.
PLAT_API size_t MultiByteCharLength(std::string_view text, size_t pos, UINT codePage);

}  // namespace plat
