// Paths: how a Windows path given to the platform becomes a host path. Either '\' or '/'
// separates components; a leading drive "X:" stands for the host directory the setting
// VELMORA_DRIVE_X names (default "/"); a relative path is taken from the process's current
// directory; "." and ".." are resolved lexically (links are not followed) and ".." never climbs
// above "/" or above a drive's root. Paths the platform hands out are native ("/a/b"). When a
// component does not exist with the exact name, an existing name that differs only in case is
// used, as Windows finds names; a new name is created as given. Thread-safe; the current
// directory is the process's, as on Windows.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32/types.h"

extern "C" {

// Writes the absolute native form of `path` (drive mapped, current directory prepended, "." and
// ".." resolved, separators collapsed to '/', a trailing separator kept) into `buffer`. Nothing
// on the disk is looked at. Returns the length without the terminator and sets *filePart (when
// not null) to the last component in `buffer`, or to null when the result ends with '/'. When
// `size` units are too few, returns the size needed with the terminator and leaves `buffer`
// empty (terminated) when it has room for that. 0 with the last error on failure: a null path
// ERROR_INVALID_PARAMETER, an empty one ERROR_PATH_NOT_FOUND, a ':' after the drive, a control
// character or one of " < > | ERROR_INVALID_NAME (the wildcards * and ? are accepted), a drive
// whose setting is not an absolute host path ERROR_INVALID_DRIVE.
PLAT_API DWORD GetFullPathNameW(LPCWSTR path, DWORD size, LPWSTR buffer, LPWSTR* filePart);
// As GetFullPathNameW, with text in the ANSI code page (a character of the result that it cannot
// hold becomes '?') and sizes in bytes.
PLAT_API DWORD GetFullPathNameA(LPCSTR path, DWORD size, LPSTR buffer, LPSTR* filePart);

// The process's current directory, native, without a trailing '/' (except "/" itself). Returns
// the length without the terminator, or, when `size` units are too few (or `buffer` is null),
// the size needed with the terminator, leaving `buffer` empty when it has room. 0 with the last
// error when the host cannot tell it (a removed directory, a name that is not UTF-8).
PLAT_API DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer);

// Makes `path` (mapped as above, matched without regard to case) the process's current
// directory. FALSE with the last error: a missing directory ERROR_FILE_NOT_FOUND (its parent
// exists) or ERROR_PATH_NOT_FOUND, a file ERROR_DIRECTORY, and the errors of GetFullPathNameW.
PLAT_API BOOL SetCurrentDirectoryW(LPCWSTR path);
// As SetCurrentDirectoryW, the path in the ANSI code page (ERROR_INVALID_NAME when it is not such text).
PLAT_API BOOL SetCurrentDirectoryA(LPCSTR path);

// The Windows directory and the System directory: the settings VELMORA_WINDOWS_DIR (default
// /usr/share/velmora/windows) and VELMORA_SYSTEM_DIR (default the Windows directory's
// "system32"), mapped as paths and without a trailing '/'. The directories need not exist.
// Sizes and results as for GetCurrentDirectoryW; 0 with the last error when the setting is
// not a usable path.
PLAT_API UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
PLAT_API UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);

}

namespace plat {

// Where wildcards (* and ?) may stand in a path.
enum class PathWildcards {
    Refuse,         // nowhere: ERROR_INVALID_NAME
    LastComponent,  // in the last component only (find patterns)
    Anywhere,       // anywhere (GetFullPathNameW is purely lexical)
};

// A path in its absolute native form.
struct NativePath {
    std::u16string path;    // "/a/b", or "/a/b/" when the input ended with a separator
    size_t rootLength = 1;  // the leading units that are the root ("/" or the drive's root)
    // True when nothing follows the root: the path names "/" or the drive's root directory.
    bool IsRoot() const;
};

// The absolute native form of `path`, with the errors GetFullPathNameW reports (it returns
// ERROR_SUCCESS or the Win32 error code). Looks at nothing on the disk but the current
// directory.
PLAT_API DWORD NormalizePath(std::u16string_view path, PathWildcards wildcards, NativePath* out);

// The host path (UTF-8) that `path` names: NormalizePath, then MatchCase. Returns ERROR_SUCCESS
// or the Win32 error code; ERROR_INVALID_NAME also for text that is not valid UTF-16.
PLAT_API DWORD HostPathOf(const WCHAR* path, std::string* hostPath);

// As HostPathOf without MatchCase: the host path of `path` with every component as written.
// A caller that opens this path and succeeds has what MatchCase would answer (an existing path
// matches itself); only a path that does not open as written needs MatchCase.
PLAT_API DWORD ExactHostPathOf(const WCHAR* path, std::string* hostPath);

// True when a kept, current listing of the directory of `hostPath` (absolute, no trailing '/')
// holds no name equal to its last component without regard to case: MatchCase would then
// answer `hostPath` itself, and a create may go ahead under the name as written. False when no
// listing is kept or it is out of date (nothing is read then but the directory's times).
PLAT_API bool KeptListingLacks(const std::string& hostPath);

// `hostPath` (absolute) with each component that does not exist as written replaced by an
// existing name of its directory that differs from it only in case (the smallest such name in
// byte order when there are several). From the first component that matches nothing on, the
// rest stays as given, so a new name is created as written. A trailing '/' is kept.
PLAT_API std::string MatchCase(const std::string& hostPath);

// The existing name in the host directory `dir` that equals `wanted` without regard to case (the
// smallest in byte order when there are several), or "" when there is none. Directory listings
// are kept by folded name while the directory's identity and change times stay as read, so
// repeated asks about one large directory read it once. A name found in a kept listing is
// checked to exist before it is answered. Directory times tick coarsely: a case variant another
// process makes in the same tick as the listing was read or last changed here can go unseen
// until the directory changes again (the name asked for is then made as written, as it would be
// had the other process been a moment later).
PLAT_API std::string CaseVariant(const std::string& dir, std::u16string_view wanted);

// Tell the listings kept by CaseVariant that this process made (NoteHostEntryCreated) or removed
// or renamed away (NoteHostEntryRemoved) the entry `hostPath`, so a listing stays usable across
// the process's own changes.
PLAT_API void NoteHostEntryCreated(const std::string& hostPath);
PLAT_API void NoteHostEntryRemoved(const std::string& hostPath);

// The root directory (absolute, native, normalised) that the drive `letter` (A-Z, any case)
// stands for; ERROR_SUCCESS, or ERROR_INVALID_DRIVE when its setting is not an absolute host
// path in UTF-8 or `letter` is not a letter.
PLAT_API DWORD DriveRoot(WCHAR letter, std::u16string* root);

// The unit `c` folded for name matching: the upper-case letters of ASCII, Latin-1, Latin
// Extended-A and Additional, Greek, Cyrillic, Armenian and full-width Latin become lower case;
// everything else is unchanged.
PLAT_API WCHAR FoldCase(WCHAR c);

// True when `a` and `b` are the same name without regard to case (FoldCase unit by unit).
PLAT_API bool EqualNoCase(std::u16string_view a, std::u16string_view b);

// True when a Windows name can hold `name`: not empty and no '\', '/', ':', control character
// or any of * ? " < > |. Host names that fail this are skipped in enumerations and matching.
PLAT_API bool IsWindowsName(std::u16string_view name);

}  // namespace plat
