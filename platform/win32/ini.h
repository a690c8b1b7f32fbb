// INI profile files with the Windows profile semantics: "[section]" lines and "key=value" lines,
// section and key names matched without regard to the case of A-Z, blanks around names and values
// trimmed, one pair of matching surrounding quotes (" or ') removed from a value, lines whose first
// non-blank is ';' are comments, and the first matching section and key win. Text is bytes of the
// ANSI code page; cuts fall between whole characters. A bare file name (no '\' or '/') names that
// file in the Windows directory; any other path is mapped as file paths are. A write rewrites the
// whole file through a temporary file beside it that is flushed and renamed into place, so the old
// file stays whole when anything fails; every byte it does not change stays as it was. Writes to
// one path are serialised within the process. Files above 16 MiB count as unreadable.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32/types.h"

extern "C" {

// Copies the value of `key` in `section` of `fileName` into `buffer` (at most size - 1 bytes of
// whole characters, terminated) and returns the bytes copied. A missing file, section or key gives
// `defaultValue` (null counts as "") without its trailing blanks; a key with an empty value gives
// "". The last error is ERROR_FILE_NOT_FOUND when the file could not be read, else ERROR_SUCCESS.
// The enumeration forms (null section or key) are not offered: 0, an empty buffer and
// ERROR_NOT_SUPPORTED. A null buffer or size 0 returns 0 (ERROR_INVALID_PARAMETER).
PLAT_API DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer,
                                        DWORD size, LPCSTR fileName);

// The value of `key` read as an integer: an optional sign and the leading decimal digits ("12abc"
// is 12, "abc" and "0x10" are 0), as a 32-bit value (negative numbers as two's complement). A
// missing key or an empty value gives `defaultValue`.
PLAT_API UINT GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT defaultValue, LPCSTR fileName);

// Sets `key` in `section` to `value`: replaces the first matching key's line in place, or adds
// "key=value" after the section's last key, or adds the section at the end of the file; a missing
// file is created (missing directories are not). A null `value` deletes the key, a null `key` the
// whole section. New lines end in CR LF. FALSE with the Win32 code on failure, the old file then
// untouched: ERROR_ACCESS_DENIED for a target without write permission in its mode bits (checked
// before anything is written, whoever the caller is) or a directory, ERROR_PATH_NOT_FOUND for a
// missing directory, ERROR_FILE_TOO_LARGE when the file is or would grow above the bound,
// ERROR_INVALID_PARAMETER for a null section, a CR or LF in any text, '=' in the key or ']' in the
// section (each would change what the file says beyond this one key).
PLAT_API BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR fileName);

}

namespace plat::ini {

// The largest file the profile functions read or write.
constexpr size_t kMaxFileSize = 16 * 1024 * 1024;

// The value of `key` in `section` of the file text `file` (trimmed, unquoted), or false when the
// section or key is missing. Pure.
PLAT_API bool FindValue(std::string_view file, std::string_view section, std::string_view key,
                        UINT codePage, std::string* value);

// `file` with the change WritePrivateProfileStringA makes (null key: delete the section; null
// value: delete the key). Returns false when nothing changes (a delete of what is missing). Pure.
PLAT_API bool Rewrite(std::string_view file, std::string_view section, const char* key, const char* value,
                      UINT codePage, std::string* out);
}  // namespace plat::ini
