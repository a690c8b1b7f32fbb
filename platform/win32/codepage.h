// The Windows code-page conversion calls over the string kit. The "ANSI" code page of this
// platform is 936 unless the setting VELMORA_ANSI_CODEPAGE names another; the thread code page
// is the same. The OEM code page is the ANSI one.
#pragma once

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

// The ANSI and OEM code pages (936 by default).
PLAT_API UINT GetACP();
PLAT_API UINT GetOEMCP();

// Converts `cbMultiByte` bytes (-1: up to and including the terminating 0) to UTF-16.
// With `cchWideChar` 0 returns the units needed. Returns the units written, or 0 with the last
// error ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER, ERROR_INVALID_FLAGS or (with
// MB_ERR_INVALID_CHARS) ERROR_NO_UNICODE_TRANSLATION. Without that flag invalid input becomes
// U+FFFD, one per bad byte.
PLAT_API int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR mb, int cbMultiByte,
                                 LPWSTR wide, int cchWideChar);

// Converts `cchWideChar` units (-1: up to and including the terminator) to the code page. With
// `cbMultiByte` 0 returns the bytes needed. Characters the code page cannot hold become
// `defaultChar` (or '?') and set *usedDefaultChar; for CP_UTF8 both must be null and lone
// surrogates become U+FFFD unless WC_ERR_INVALID_CHARS refuses them.
PLAT_API int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int cchWideChar,
                                 LPSTR mb, int cbMultiByte, LPCSTR defaultChar,
                                 LPBOOL usedDefaultChar);

// Windows string calls on wide text.
PLAT_API int lstrlenW(LPCWSTR s);
PLAT_API int lstrcmpW(LPCWSTR a, LPCWSTR b);
PLAT_API int lstrcmpiW(LPCWSTR a, LPCWSTR b);
PLAT_API LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src);
PLAT_API LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int max);
PLAT_API LPWSTR lstrcatW(LPWSTR dst, LPCWSTR src);

}
