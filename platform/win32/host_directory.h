// An open host directory for a walk that lists it and then opens the files it listed, as tar and
// rsync do: the directory is found once (mapped and matched without regard to case as path.h
// describes), its files are opened relative to its descriptor under their exact listed names, so
// a file costs no walk of the whole path and no case matching, and a directory renamed during the
// walk keeps being read where it was listed. A listing may leave out what a caller that needs only
// names and kinds never reads (sizes and times), which saves a look at every entry. Everything
// else about the entries and the files opened is as FindFirstFileW and CreateFileW hand it out.
// One object is used by one thread at a time; the files it opens are independent of it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/file.h"
#include "platform/win32/find.h"
#include "platform/win32/types.h"

namespace plat {

// One entry of a listing. `info` is complete (as FindFirstFileW reports it) when `complete`;
// otherwise only its attributes are set, from the kind the directory itself records for the
// entry (a plain file or a directory), and its size and times are 0.
struct ListedEntry {
    std::u16string name;
    EntryInfo info;
    bool complete = true;
};

// The WIN32_FIND_DATAW that FindFirstFileW and FindNextFileW hand out for `entry`.
PLAT_API void ToFindData(const ListedEntry& entry, WIN32_FIND_DATAW* data);

class PLAT_API HostDirectory {
public:
    HostDirectory() = default;
    ~HostDirectory();
    HostDirectory(HostDirectory&& other) noexcept;
    HostDirectory& operator=(HostDirectory&& other) noexcept;
    HostDirectory(const HostDirectory&) = delete;
    HostDirectory& operator=(const HostDirectory&) = delete;

    // Opens the directory `path` (a Windows path, no wildcards), closing one held before: the
    // directory a FindFirstFileW pattern in it would list. ERROR_SUCCESS, or the Win32 error
    // with nothing open: ERROR_PATH_NOT_FOUND when it is missing or not a directory, the
    // errors of GetFullPathNameW for bad paths (ERROR_INVALID_NAME for wildcards too).
    DWORD Open(LPCWSTR path);

    bool IsOpen() const { return fd_ >= 0; }

    // The host path (UTF-8, names as they are on the disk) the directory was opened under.
    const std::string& HostPath() const { return hostPath_; }

    // Replaces *entries with the entries of the directory whose names match `pattern` (one
    // component, with the wildcards of a find pattern) in the order FindFirstFileW reports them,
    // without "." and "..". Host names that a Windows name cannot hold are left out, as in a
    // find. Every entry is complete unless `namesAndKinds`: then a plain file or a directory
    // comes only with its kind from the listing itself, and only the entries the listing cannot
    // tell (links, devices, entries of unknown kind) are looked at, complete; an entry removed
    // between the listing and that look is left out. Each call reads the directory afresh.
    // ERROR_SUCCESS (also for no match), ERROR_INVALID_HANDLE when nothing is open, or the
    // errno's Win32 code when the directory cannot be read.
    DWORD List(std::u16string_view pattern, bool namesAndKinds, std::vector<ListedEntry>* entries) const;

    // Opens the existing regular file `name` of the directory (one component, exactly as the
    // host spells it: no case matching) for reading, as CreateFileW(GENERIC_READ, `shareMode`,
    // OPEN_EXISTING) opens it, share-mode lock included; the handle's plat::SizeAtOpen and
    // plat::LastWriteAtOpen answer from the open. A link is never followed. INVALID_HANDLE_VALUE
    // with the last error: ERROR_INVALID_HANDLE when nothing is open, ERROR_INVALID_PARAMETER
    // for access other than GENERIC_READ, ERROR_INVALID_NAME for a name that is not one plain
    // component, ERROR_FILE_NOT_FOUND when it is missing, ERROR_CANT_RESOLVE_FILENAME for a
    // link, ERROR_ACCESS_DENIED for a directory or a file the host will not open,
    // ERROR_NOT_SUPPORTED for any other kind of file (a device, a pipe: CreateFileW opens those),
    // ERROR_SHARING_VIOLATION when the share modes conflict.
    HANDLE OpenFile(std::u16string_view name, DWORD access, DWORD shareMode) const;

private:
    void Close();

    int fd_ = -1;
    std::string hostPath_;
};

}  // namespace plat
