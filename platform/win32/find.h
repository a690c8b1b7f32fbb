// Directory enumeration under the Windows names: FindFirstFileW, FindNextFileW and FindClose.
// A search takes a snapshot of the matching entries when it starts and hands them out sorted
// by name without regard to case, as NTFS does, with "." and ".." first for every directory but
// "/" and a drive's root. Host names that a Windows name cannot hold (a '\', ':', control or
// wildcard character, or bytes that are not UTF-8) are never reported. A search handle is a
// kernel object; it is used by one thread at a time.
#pragma once

#include <string_view>

#include "platform/win32/file.h"
#include "platform/win32/types.h"

// One entry of a search, in the Windows layout. Sizes are 0 for directories; cAlternateFileName
// (the 8.3 name) is always empty; dwReserved0 holds IO_REPARSE_TAG_SYMLINK for a link.
struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};
static_assert(sizeof(WIN32_FIND_DATAW) == 592);
typedef WIN32_FIND_DATAW* LPWIN32_FIND_DATAW;

extern "C" {

// Starts a search for `pattern`, a path whose last component may hold wildcards: '*' matches
// any run of characters, '?' exactly one, "*.*" every name, all without regard to case. Without
// wildcards the search finds the named entry itself (under its name on the disk). Stores the
// first entry in *data and returns the search handle, or INVALID_HANDLE_VALUE with the last
// error: ERROR_FILE_NOT_FOUND when nothing matches or the pattern ends with a separator,
// ERROR_PATH_NOT_FOUND when the directory is missing, ERROR_INVALID_NAME for wildcards before
// the last component, ERROR_INVALID_PARAMETER for null arguments.
PLAT_API HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);

// Stores the next entry of the search in *data. FALSE with ERROR_NO_MORE_FILES after the last.
PLAT_API BOOL FindNextFileW(HANDLE search, LPWIN32_FIND_DATAW data);

// Ends the search. FALSE with ERROR_INVALID_HANDLE when `search` is not a search handle.
PLAT_API BOOL FindClose(HANDLE search);

}

namespace plat {

// True when `name` matches the find pattern `pattern` as FindFirstFileW matches the last
// component: '*' any run, '?' one unit, "*.*" everything, case folded as in path.h.
PLAT_API bool MatchFindPattern(std::u16string_view pattern, std::u16string_view name);

// True exactly when FindFirstFileW(`pattern`) would find an entry now, with the same last error
// when it would not (ERROR_SUCCESS when it would). Stops at the first entry it finds instead of
// reading and sorting the whole directory: the cheap way to ask whether a directory can be
// listed.
PLAT_API bool FindsAnyEntry(LPCWSTR pattern);

}  // namespace plat
