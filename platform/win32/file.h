// Files and directories under the Windows names: CreateFileW and the calls on its handles, and
// the calls that delete, move, create and remove by name. Paths are mapped as path.h describes
// (both separators, drives, names found without regard to case). Share modes are real, within
// a process and across processes: every open handle holds a whole-file open-file-description
// lock (fcntl F_OFD_SETLK). A handle that may write and does not share writing holds it
// exclusively; every other handle that reads or writes holds it shared. So with FILE_SHARE_READ,
// as the system opens its files, there are any number of handles that only read, or one handle
// that writes and no other. A conflicting open, and DeleteFileW or MoveFileExW of a file that
// any handle holds, fail with ERROR_SHARING_VIOLATION. Failures set the thread's last error
// from the one errno table (file_error.h). Handles are kernel objects (CloseHandle closes
// them); one handle is used by one thread at a time, as on Windows.
#pragma once

#include "platform/win32/handle.h"
#include "platform/win32/types.h"

// Access rights. GENERIC_ALL is read and write; other rights give no data access.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

// Creation dispositions.
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
// The reparse tag (WIN32_FIND_DATAW::dwReserved0) of a symbolic link.
#define IO_REPARSE_TAG_SYMLINK 0xA000000Cu

// Seek origins.
#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu

#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_WRITE_THROUGH 0x00000008u

// A positioned or overlapped transfer: a host file reads or writes at Offset/OffsetHigh; a serial
// port ignores the offset. Every transfer completes at once and stores its count in InternalHigh
// and its Win32 error code (0 for success) in Internal; a serial transfer also resets hEvent at
// its start and sets it when done. (Layout of 64-bit Windows.)
struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
typedef OVERLAPPED* LPOVERLAPPED;

extern "C" {

// Opens or creates the file `name` and returns a handle, or INVALID_HANDLE_VALUE with the last
// error. `access`: GENERIC_READ and/or GENERIC_WRITE (0: the handle can only be asked for size
// and times). `disposition`: CREATE_NEW (ERROR_FILE_EXISTS when the name exists), CREATE_ALWAYS
// (truncates), OPEN_EXISTING, OPEN_ALWAYS, TRUNCATE_EXISTING (needs GENERIC_WRITE); any other
// value, and TRUNCATE_EXISTING without write access, give ERROR_INVALID_PARAMETER. The share
// check comes before any truncation, so a refused open changes nothing. CREATE_ALWAYS and
// OPEN_ALWAYS leave ERROR_ALREADY_EXISTS as the last error when the file existed, else 0. A
// name that differs from an existing one only in case opens that file. A directory gives
// ERROR_ACCESS_DENIED; a missing file ERROR_FILE_NOT_FOUND, a missing directory on the way
// ERROR_PATH_NOT_FOUND. Of the device names ("\\.\COM1", "COM1", "NUL" ...) only the serial ports
// "\\.\COMn" (n 1 to 255) and COM1 to COM9 open (serial.h: the host device named by the setting
// VELMORA_COMn, OPEN_EXISTING only); the others give ERROR_FILE_NOT_FOUND. A host path that names a
// terminal device opens as a serial port too. Security attributes, attributes, flags and the
// template are ignored.
PLAT_API HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                            DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile);
// As CreateFileW, the name in the ANSI code page (ERROR_INVALID_NAME when it cannot be read).
PLAT_API HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                            DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile);

// Reads up to `length` bytes at the file position (or at the offset of `overlapped`) and moves
// the position past them; short host reads are continued, so fewer bytes mean the end of the
// file (for pipes and devices: what was available). At the end: TRUE with 0 bytes. *done (may
// be null) receives the count, also on failure. A handle without read access gives
// ERROR_ACCESS_DENIED.
PLAT_API BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD length, LPDWORD done, LPOVERLAPPED overlapped);
// Writes `length` bytes at the file position (or at the offset of `overlapped`), all of them or
// fails (the count then tells how many went out). ERROR_ACCESS_DENIED without write access,
// ERROR_DISK_FULL when the host has no room.
PLAT_API BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD length, LPDWORD done, LPOVERLAPPED overlapped);

// Moves the file position by a signed distance from FILE_BEGIN, FILE_CURRENT or FILE_END and
// returns the low half of the new position; with `distanceHigh` the distance is 64-bit (its high
// half read from and the new high half written to *distanceHigh), without it the low half is a
// signed 32-bit distance and a target that needs more than 32 bits is refused with
// ERROR_INVALID_PARAMETER. Positions past the end are allowed. A negative target fails with
// ERROR_NEGATIVE_SEEK and leaves the position as it was. INVALID_SET_FILE_POINTER is also a
// valid low half, so success always sets the last error to 0 and failure to its code.
PLAT_API DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD origin);

// The file size: returns the low half and stores the high half in *sizeHigh (may be null).
// Success sets the last error to 0; failure returns INVALID_FILE_SIZE with the error.
PLAT_API DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);

// Makes the current position the end of the file, cutting it or extending it with zeros; the
// position stays. Needs write access (ERROR_ACCESS_DENIED).
PLAT_API BOOL SetEndOfFile(HANDLE file);

// Writes the file's data through to the device (fsync). Needs write access. On a serial port:
// waits until the device reports its output queue empty, at most the write time-out.
PLAT_API BOOL FlushFileBuffers(HANDLE file);

// The result of an overlapped transfer on any handle: the count from InternalHigh into *done
// (may be null) and TRUE, or FALSE with the transfer's error. Transfers complete at once here,
// so `wait` changes nothing and ERROR_IO_INCOMPLETE is never answered.
PLAT_API BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD done, BOOL wait);

// The creation (birth time when the host records one, else the last write), last-access and
// last-write times as FILETIME; null pointers are skipped.
PLAT_API BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite);
// Sets the last-access and last-write times that are not null, to the 100 ns (the host keeps
// nanoseconds). The creation time cannot be set on the host and is ignored. Needs write access;
// a time of 2^63 or more gives ERROR_INVALID_PARAMETER.
PLAT_API BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess,
                          const FILETIME* lastWrite);

// Deletes the file `name`. A directory gives ERROR_ACCESS_DENIED, a file that any handle holds
// open ERROR_SHARING_VIOLATION. A link is deleted itself, not its target.
PLAT_API BOOL DeleteFileW(LPCWSTR name);

// Renames or moves a file or directory (rename(2), no copying: another file system gives
// ERROR_NOT_SAME_DEVICE). An existing target gives ERROR_ALREADY_EXISTS unless
// MOVEFILE_REPLACE_EXISTING is given; even then a directory is never replaced, nor a file by
// a directory (ERROR_ACCESS_DENIED). A source or target file that any handle holds open gives
// ERROR_SHARING_VIOLATION. Renaming to the same name in another case changes the case.
// Flags other than MOVEFILE_REPLACE_EXISTING, MOVEFILE_COPY_ALLOWED and MOVEFILE_WRITE_THROUGH
// give ERROR_INVALID_PARAMETER.
PLAT_API BOOL MoveFileExW(LPCWSTR existing, LPCWSTR target, DWORD flags);

// Creates one directory. ERROR_ALREADY_EXISTS when a file or directory of that name exists (in
// any case), ERROR_PATH_NOT_FOUND when its parent is missing. Security attributes are ignored.
PLAT_API BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES security);

// Removes an empty directory: ERROR_DIR_NOT_EMPTY when it holds anything, ERROR_DIRECTORY when
// the name is not a directory.
PLAT_API BOOL RemoveDirectoryW(LPCWSTR name);

// FILE_ATTRIBUTE_DIRECTORY for a directory, FILE_ATTRIBUTE_ARCHIVE for anything else, plus
// FILE_ATTRIBUTE_REPARSE_POINT when the name is a symbolic link (the rest describes its
// target, or the link itself when the target is missing). INVALID_FILE_ATTRIBUTES with the
// last error when the name does not exist.
PLAT_API DWORD GetFileAttributesW(LPCWSTR name);
// As GetFileAttributesW, the name in the ANSI code page.
PLAT_API DWORD GetFileAttributesA(LPCSTR name);

}

namespace plat {

// The kernel object behind every handle of type ObjectType::File. Host files derive from it,
// and so must any other object that ReadFile, WriteFile and the other handle calls accept
// (devices such as serial ports): the calls reach it only through these methods. Each returns
// ERROR_SUCCESS or a Win32 error code; the base answers ERROR_INVALID_FUNCTION to everything.
class FileObject : public KernelObject {
public:
    static constexpr ObjectType kType = ObjectType::File;

    // See ReadFile / WriteFile; *done is always set.
    virtual DWORD Read(void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped);
    virtual DWORD Write(const void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped);
    // Moves the position to origin + distance; a negative target is ERROR_NEGATIVE_SEEK and a
    // target above `limit` ERROR_INVALID_PARAMETER, both leaving the position unchanged.
    virtual DWORD Seek(LONGLONG distance, DWORD origin, ULONGLONG limit, ULONGLONG* position);
    virtual DWORD GetSize(ULONGLONG* size);
    virtual DWORD SetEnd();
    virtual DWORD Flush();
    virtual DWORD GetTimes(FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite);
    virtual DWORD SetTimes(const FILETIME* lastAccess, const FILETIME* lastWrite);

protected:
    FileObject() : KernelObject(kType) {}
};

// What the platform reports about a directory entry: attributes as GetFileAttributesW gives
// them, the reparse tag of a link (else 0), the size (0 for a directory) and the times.
struct EntryInfo {
    DWORD attributes = 0;
    DWORD reparseTag = 0;
    ULONGLONG size = 0;
    FILETIME creation{}, lastAccess{}, lastWrite{};
};

// Reads the entry `path` (relative to the directory `dirFd`, or AT_FDCWD). Links are followed
// for everything but the reparse bit; a link whose target is missing describes itself.
// Returns 0 or the errno.
int StatEntry(int dirFd, const char* path, EntryInfo* info);

// The FILETIME of a host time (seconds and nanoseconds since 1970-01-01 UTC): 100 ns units
// since 1601-01-01 UTC, nanoseconds rounded down; 0 for times before 1601.
PLAT_API ULONGLONG FileTimeFromUnix(LONGLONG seconds, LONG nanoseconds);

// The host time of a FILETIME value below 2^63 (seconds rounded down, nanoseconds 0..999999900).
PLAT_API void UnixFromFileTime(ULONGLONG fileTime, LONGLONG* seconds, LONG* nanoseconds);

}  // namespace plat
