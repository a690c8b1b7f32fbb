#include "platform/win32/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"
#include "platform/win32/file_error.h"
#include "platform/win32/host_directory.h"
#include "platform/win32/host_file_info.h"
#include "platform/win32/path.h"
#include "platform/win32/serial.h"
#include "platform/win32/time.h"
#include "platform/win32/wstr.h"

namespace plat {

DWORD FileObject::Read(void*, DWORD, DWORD* done, OVERLAPPED*) {
    *done = 0;
    return ERROR_INVALID_FUNCTION;
}
DWORD FileObject::Write(const void*, DWORD, DWORD* done, OVERLAPPED*) {
    *done = 0;
    return ERROR_INVALID_FUNCTION;
}
DWORD FileObject::Seek(LONGLONG, DWORD, ULONGLONG, ULONGLONG*) { return ERROR_INVALID_FUNCTION; }
DWORD FileObject::GetSize(ULONGLONG*) { return ERROR_INVALID_FUNCTION; }
DWORD FileObject::SetEnd() { return ERROR_INVALID_FUNCTION; }
DWORD FileObject::Flush() { return ERROR_INVALID_FUNCTION; }
DWORD FileObject::GetTimes(FILETIME*, FILETIME*, FILETIME*) { return ERROR_INVALID_FUNCTION; }
DWORD FileObject::SetTimes(const FILETIME*, const FILETIME*) { return ERROR_INVALID_FUNCTION; }

namespace {

// Seconds from 1601-01-01 to 1970-01-01, and FILETIME units per second.
constexpr LONGLONG kEpochDelta = 11644473600LL;
constexpr LONGLONG kTicksPerSecond = 10000000LL;

FILETIME FileTimeOf(const struct statx_timestamp& t) {
    return MakeFileTime(FileTimeFromUnix(t.tv_sec, static_cast<LONG>(t.tv_nsec)));
}

void FillInfo(const struct statx& st, EntryInfo* info) {
    const bool directory = S_ISDIR(st.stx_mode);
    info->attributes |= directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    info->size = directory ? 0 : st.stx_size;
    info->lastAccess = FileTimeOf(st.stx_atime);
    info->lastWrite = FileTimeOf(st.stx_mtime);
    info->creation = (st.stx_mask & STATX_BTIME) ? FileTimeOf(st.stx_btime) : info->lastWrite;
}

constexpr unsigned kStatMask = STATX_BASIC_STATS | STATX_BTIME;

// True when some handle, of this process or another, holds the file open (its lock would
// conflict with a writer's). Links are not followed: deleting or renaming a link leaves its
// target alone, so handles on the target do not count.
bool HeldOpen(const std::string& host) {
    const int fd = open(host.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const bool held = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    close(fd);
    return held;
}

bool Fail(DWORD error) {
    SetLastError(error);
    return false;
}

// The host path of the existing entry `name` (a link itself, not its target) and its lstat;
// false with the last error set when there is none.
bool FindEntry(const WCHAR* name, std::string* host, struct stat* st) {
    if (DWORD error = HostPathOf(name, host)) return Fail(error);
    if (lstat(host->c_str(), st) == 0) return true;
    SetLastErrorFromErrno(errno, host->c_str());
    return false;
}

// What an open saw of an existing regular file it did not empty: its size and last-write time.
struct SeenAtOpen {
    LONGLONG size = -1;                 // -1: not seen
    ULONGLONG lastWrite = kNotSeen;     // a FILETIME value, or kNotSeen
    static constexpr ULONGLONG kNotSeen = ~0ull;

    static SeenAtOpen Of(const struct stat& st) {
        return {static_cast<LONGLONG>(st.st_size),
                FileTimeFromUnix(st.st_mtim.tv_sec, static_cast<LONG>(st.st_mtim.tv_nsec))};
    }
};

// A file of the host behind a handle. The descriptor is this object's own, so its lock goes
// away with it.
class HostFile final : public FileObject {
public:
    HostFile(int fd, bool canRead, bool canWrite, bool regular, SeenAtOpen seen)
        : fd_(fd),
          canRead_(canRead),
          canWrite_(canWrite),
          regular_(regular),
          openSize_(seen.size),
          openLastWrite_(seen.lastWrite) {}
    ~HostFile() override { close(fd_); }

    DWORD Read(void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped) override {
        *done = 0;
        if (!canRead_) return ERROR_ACCESS_DENIED;
        return Transfer(static_cast<char*>(buffer), length, done, overlapped, false);
    }

    DWORD Write(const void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped) override {
        *done = 0;
        if (!canWrite_) return ERROR_ACCESS_DENIED;
        ForgetOpen();
        const DWORD error = Transfer(static_cast<char*>(const_cast<void*>(buffer)), length, done, overlapped, true);
        if (regular_) WroteBehind(*done);
        return error;
    }

    DWORD Seek(LONGLONG distance, DWORD origin, ULONGLONG limit, ULONGLONG* position) override {
        LONGLONG base = 0;
        if (origin == FILE_CURRENT) {
            base = lseek(fd_, 0, SEEK_CUR);
        } else if (origin == FILE_END) {
            struct stat st;
            base = fstat(fd_, &st) == 0 ? st.st_size : -1;
        } else if (origin != FILE_BEGIN) {
            return ERROR_INVALID_PARAMETER;
        }
        if (base < 0) return Win32ErrorFromErrno(errno);
        LONGLONG target = 0;
        if (__builtin_add_overflow(base, distance, &target)) return ERROR_INVALID_PARAMETER;
        if (target < 0) return ERROR_NEGATIVE_SEEK;
        if (static_cast<ULONGLONG>(target) > limit) return ERROR_INVALID_PARAMETER;
        if (lseek(fd_, target, SEEK_SET) < 0) return Win32ErrorFromErrno(errno);
        *position = static_cast<ULONGLONG>(target);
        return ERROR_SUCCESS;
    }

    DWORD GetSize(ULONGLONG* size) override {
        struct stat st;
        if (fstat(fd_, &st) != 0) return Win32ErrorFromErrno(errno);
        *size = static_cast<ULONGLONG>(st.st_size);
        return ERROR_SUCCESS;
    }

    DWORD SetEnd() override {
        if (!canWrite_) return ERROR_ACCESS_DENIED;
        ForgetOpen();
        const off_t position = lseek(fd_, 0, SEEK_CUR);
        if (position < 0 || ftruncate(fd_, position) != 0) return Win32ErrorFromErrno(errno);
        return ERROR_SUCCESS;
    }

    DWORD Flush() override {
        if (!canWrite_) return ERROR_ACCESS_DENIED;
        return fsync(fd_) == 0 ? ERROR_SUCCESS : plat::Win32ErrorFromErrno(errno);
    }

    DWORD GetTimes(FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) override {
        struct statx st;
        if (statx(fd_, "", AT_EMPTY_PATH, kStatMask, &st) != 0) return Win32ErrorFromErrno(errno);
        EntryInfo info;
        FillInfo(st, &info);
        if (creation) *creation = info.creation;
        if (lastAccess) *lastAccess = info.lastAccess;
        if (lastWrite) *lastWrite = info.lastWrite;
        return ERROR_SUCCESS;
    }

    DWORD SetTimes(const FILETIME* lastAccess, const FILETIME* lastWrite) override {
        if (!canWrite_) return ERROR_ACCESS_DENIED;
        openLastWrite_.store(SeenAtOpen::kNotSeen, std::memory_order_relaxed);
        struct timespec times[2];
        const FILETIME* given[2] = {lastAccess, lastWrite};
        for (int i = 0; i < 2; ++i) {
            if (given[i] == nullptr) {
                times[i].tv_sec = 0;
                times[i].tv_nsec = UTIME_OMIT;
                continue;
            }
            const ULONGLONG value = FileTimeValue(*given[i]);
            if (value >> 63) return ERROR_INVALID_PARAMETER;
            LONGLONG seconds = 0;
            LONG nanoseconds = 0;
            UnixFromFileTime(value, &seconds, &nanoseconds);
            times[i].tv_sec = seconds;
            times[i].tv_nsec = nanoseconds;
        }
        return futimens(fd_, times) == 0 ? ERROR_SUCCESS : plat::Win32ErrorFromErrno(errno);
    }

private:
    // Moves `length` bytes between `buffer` and the file, continuing short transfers (a read
    // from a pipe or device answers with what it has).
    DWORD Transfer(char* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped, bool write) {
        if (buffer == nullptr && length > 0) return ERROR_NOACCESS;
        off_t offset = 0;
        if (overlapped) {
            const ULONGLONG at = (static_cast<ULONGLONG>(overlapped->OffsetHigh) << 32) | overlapped->Offset;
            if (at > static_cast<ULONGLONG>(LLONG_MAX)) return ERROR_INVALID_PARAMETER;
            offset = static_cast<off_t>(at);
        }
        DWORD error = ERROR_SUCCESS;
        DWORD total = 0;
        bool blocking = !regular_;  // non-regular files had O_NONBLOCK cleared at the open
        while (total < length) {
            const size_t want = length - total;
            const ssize_t n = write ? (overlapped ? pwrite(fd_, buffer + total, want, offset + total)
                                                  : ::write(fd_, buffer + total, want))
                                    : (overlapped ? pread(fd_, buffer + total, want, offset + total)
                                                  : ::read(fd_, buffer + total, want));
            if (n < 0 && errno == EINTR) continue;
            // A regular file keeps O_NONBLOCK from its open, which files of disks ignore; a kernel
            // file that honours it (in /proc or tracefs) waits as it would have.
            if (n < 0 && errno == EAGAIN && !blocking) {
                blocking = true;
                if (fcntl(fd_, F_SETFL, 0) == 0) continue;
                errno = EAGAIN;
            }
            if (n < 0) {
                error = Win32ErrorFromErrno(errno);
                break;
            }
            if (n == 0) {
                if (write) error = ERROR_WRITE_FAULT;  // a write that moves nothing never ends
                break;
            }
            total += static_cast<DWORD>(n);
            if (!regular_ && !write) break;
        }
        *done = total;
        if (overlapped) {
            lseek(fd_, offset + total, SEEK_SET);  // a synchronous handle's position follows
            overlapped->Internal = error == ERROR_SUCCESS ? 0 : error;
            overlapped->InternalHigh = total;
        }
        return error;
    }

public:
    // See SizeAtOpen (host_file_info.h).
    bool SizeAtOpen(ULONGLONG* size) const {
        const LONGLONG known = openSize_.load(std::memory_order_relaxed);
        if (known < 0) return false;
        *size = static_cast<ULONGLONG>(known);
        return true;
    }

    // See LastWriteAtOpen (host_file_info.h).
    bool LastWriteAtOpen(ULONGLONG* fileTime) const {
        const ULONGLONG known = openLastWrite_.load(std::memory_order_relaxed);
        if (known == SeenAtOpen::kNotSeen) return false;
        *fileTime = known;
        return true;
    }

private:
    // Bytes a handle writes before it asks the host to start putting them on the device.
    static constexpr ULONGLONG kWriteBehind = 8u << 20;

    // Once a handle has written kWriteBehind bytes more, the host starts writing the file's dirty
    // pages to the device (without waiting for them), so a FlushFileBuffers at the end of a large
    // file waits only for the rest, and the device works while the writer still produces data.
    // Only a hint: its failure changes nothing, and the bytes are the same either way.
    void WroteBehind(DWORD bytes) {
        const ULONGLONG before = unsent_.fetch_add(bytes, std::memory_order_relaxed);
        if (before + bytes < kWriteBehind) return;
        unsent_.store(0, std::memory_order_relaxed);
        sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    }

    // What the open saw no longer holds once this handle changes the file.
    void ForgetOpen() {
        openSize_.store(-1, std::memory_order_relaxed);
        openLastWrite_.store(SeenAtOpen::kNotSeen, std::memory_order_relaxed);
    }

    const int fd_;
    const bool canRead_;
    const bool canWrite_;
    const bool regular_;
    // Unknown once the handle changed the file; atomic, since a handle may be shared by threads.
    std::atomic<LONGLONG> openSize_;
    std::atomic<ULONGLONG> openLastWrite_;
    std::atomic<ULONGLONG> unsent_{0};  // bytes written since the device was last asked to take them
};

// Names that Windows keeps for devices. Of these only the serial ports are offered: OpenDevice
// opens them and hands back the serial stand-in's FileObject.
bool IsDeviceName(std::u16string_view name) {
    auto separator = [](WCHAR c) { return c == u'\\' || c == u'/'; };
    if (name.size() >= 4 && separator(name[0]) && separator(name[1]) && name[2] == u'.' && separator(name[3])) {
        return true;  // "\\.\NAME"
    }
    static const char16_t* const kNames[] = {u"CON", u"NUL", u"AUX", u"PRN"};
    for (const char16_t* device : kNames) {
        if (EqualNoCase(name, device)) return true;
    }
    return name.size() == 4 && (EqualNoCase(name.substr(0, 3), u"COM") || EqualNoCase(name.substr(0, 3), u"LPT")) &&
           name[3] >= u'1' && name[3] <= u'9';
}

// The port number of "COMn" (1 to 255, decimal without leading zeros), or 0.
int SerialPortNumber(std::u16string_view name) {
    if (name.size() < 4 || name.size() > 6 || !EqualNoCase(name.substr(0, 3), u"COM") || name[3] == u'0') return 0;
    int n = 0;
    for (WCHAR c : name.substr(3)) {
        if (c < u'0' || c > u'9') return 0;
        n = n * 10 + (c - u'0');
    }
    return n <= 255 ? n : 0;
}

// Opens a device name: "\\.\COMn" and the bare COM1 to COM9 are the serial ports, mapped to host
// devices by their settings; every other device answers ERROR_FILE_NOT_FOUND.
HANDLE OpenDevice(std::u16string_view name, DWORD disposition) {
    const bool prefixed = name.size() > 4 && name[2] == u'.';
    const int port = SerialPortNumber(prefixed ? name.substr(4) : name);
    if (port == 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (disposition != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::string host = SerialDevicePath(port);
    if (host.empty() || host[0] != '/') {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return OpenSerialDevice(host);
}

HANDLE Invalid(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

// Runs one of the handle calls on the file object of `file`, setting the last error.
template <class Call>
bool OnFile(HANDLE file, Call call) {
    ObjectRef<FileObject> object = ReferenceHandleAs<FileObject>(file);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    const DWORD error = call(*object);
    SetLastError(error);
    return error == ERROR_SUCCESS;
}

}  // namespace

bool SizeAtOpen(HANDLE file, ULONGLONG* size) {
    ObjectRef<FileObject> object = ReferenceHandleAs<FileObject>(file);
    const auto* host = object ? dynamic_cast<const HostFile*>(object.get()) : nullptr;
    return host != nullptr && host->SizeAtOpen(size);
}

bool LastWriteAtOpen(HANDLE file, ULONGLONG* fileTime) {
    ObjectRef<FileObject> object = ReferenceHandleAs<FileObject>(file);
    const auto* host = object ? dynamic_cast<const HostFile*>(object.get()) : nullptr;
    return host != nullptr && host->LastWriteAtOpen(fileTime);
}

int StatEntry(int dirFd, const char* path, EntryInfo* info) {
    *info = EntryInfo{};
    struct statx st;
    if (statx(dirFd, path, AT_SYMLINK_NOFOLLOW, kStatMask, &st) != 0) return errno;
    if (S_ISLNK(st.stx_mode)) {
        info->attributes = FILE_ATTRIBUTE_REPARSE_POINT;
        info->reparseTag = IO_REPARSE_TAG_SYMLINK;
        struct statx target;
        if (statx(dirFd, path, 0, kStatMask, &target) == 0) st = target;
    }
    FillInfo(st, info);
    return 0;
}

ULONGLONG FileTimeFromUnix(LONGLONG seconds, LONG nanoseconds) {
    if (seconds < -kEpochDelta) return 0;
    const ULONGLONG since1601 = static_cast<ULONGLONG>(seconds + kEpochDelta);
    if (since1601 > (~0ULL - 9999999) / kTicksPerSecond) return ~0ULL >> 1;  // far beyond any host time
    return since1601 * kTicksPerSecond + static_cast<ULONGLONG>(nanoseconds) / 100;
}

void UnixFromFileTime(ULONGLONG fileTime, LONGLONG* seconds, LONG* nanoseconds) {
    *seconds = static_cast<LONGLONG>(fileTime / kTicksPerSecond) - kEpochDelta;
    *nanoseconds = static_cast<LONG>(fileTime % kTicksPerSecond) * 100;
}

}  // namespace plat

namespace {

// The lock a new handle holds, or F_UNLCK for none (a handle without data access).
short LockFor(bool canRead, bool canWrite, DWORD shareMode) {
    if (canWrite) return (shareMode & FILE_SHARE_WRITE) ? F_RDLCK : F_WRLCK;
    return canRead ? F_RDLCK : F_UNLCK;
}

// Truncates the open file to 0 bytes. A file that is empty already only has its change time
// set, as the truncation would: truncating an empty file makes ext4 flush it to the device when
// it is closed (its guard for files replaced by truncation), which costs a disk write per file
// when many new files are created and written.
DWORD EmptyFile(int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
        return futimens(fd, times) == 0 ? ERROR_SUCCESS : plat::Win32ErrorFromErrno(errno);
    }
    return ftruncate(fd, 0) == 0 ? ERROR_SUCCESS : plat::Win32ErrorFromErrno(errno);
}

// A descriptor for a host path, or fd -1 and the errno of the failure.
struct HostOpen {
    int fd = -1;
    int error = 0;
    bool existed = true;  // false when this open made the file
};

// Opens `host` as `disposition` asks. CREATE_ALWAYS and OPEN_ALWAYS open first and create only
// when missing, so the caller learns whether the file existed; `createFirst` starts with the
// create when the name is known to be missing.
HostOpen OpenHostPath(const std::string& host, DWORD disposition, int flags, bool createFirst) {
    HostOpen out;
    if (disposition == CREATE_NEW) {
        out.fd = open(host.c_str(), flags | O_CREAT | O_EXCL, 0666);
        out.existed = false;
    } else if (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) {
        for (int attempt = 0; out.fd < 0 && attempt < 16; ++attempt) {
            if (attempt > 0 || !createFirst) {
                out.fd = open(host.c_str(), flags);
                if (out.fd >= 0 || errno != ENOENT) break;
            }
            out.fd = open(host.c_str(), flags | O_CREAT | O_EXCL, 0666);
            out.existed = out.fd < 0;
            if (out.fd < 0 && errno != EEXIST) break;
        }
    } else {
        out.fd = open(host.c_str(), flags);
    }
    if (out.fd < 0) out.error = errno;
    return out;
}

bool SetLock(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;  // start 0, length 0: the whole file, however long it grows
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// The Win32 error of a SetLock that failed: another handle's lock is a sharing violation.
DWORD LockError() {
    return (errno == EAGAIN || errno == EACCES) ? ERROR_SHARING_VIOLATION : plat::Win32ErrorFromErrno(errno);
}

}  // namespace

HANDLE plat::HostDirectory::OpenFile(std::u16string_view name, DWORD access, DWORD shareMode) const {
    if (fd_ < 0) return Invalid(ERROR_INVALID_HANDLE);
    if (access != GENERIC_READ) return Invalid(ERROR_INVALID_PARAMETER);
    std::string host;
    if (!IsWindowsName(name) || name == u"." || name == u".." || !Utf16ToUtf8(name, host)) {
        return Invalid(ERROR_INVALID_NAME);
    }
    // The listed name itself: nothing to match, and a link (swapped in since the listing, say) is
    // refused rather than followed, so a caller can take the path that polices where links lead.
    const int fd = openat(fd_, host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // The directory is held open and the name has no separator, so a missing entry is a
        // missing file, even when the directory's old path is gone (renamed away since).
        SetLastErrorFromErrno(errno, nullptr);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    DWORD error = ERROR_SUCCESS;
    if (fstat(fd, &st) != 0) {
        error = Win32ErrorFromErrno(errno);
    } else if (S_ISDIR(st.st_mode)) {
        error = ERROR_ACCESS_DENIED;
    } else if (!S_ISREG(st.st_mode)) {
        error = ERROR_NOT_SUPPORTED;  // devices and pipes: CreateFileW knows how to open them
    } else if (!SetLock(fd, LockFor(true, false, shareMode))) {
        error = LockError();
    }
    if (error != ERROR_SUCCESS) {
        close(fd);
        return Invalid(error);
    }
    ObjectRef<HostFile> file = MakeObject<HostFile>(fd, true, false, true, SeenAtOpen::Of(st));
    HANDLE handle = NewHandle(file.get());
    SetLastError(ERROR_SUCCESS);
    return handle;
}

extern "C" {

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES, DWORD disposition,
                   DWORD, HANDLE) {
    using namespace plat;
    const bool canRead = access & (GENERIC_READ | GENERIC_ALL);
    const bool canWrite = access & (GENERIC_WRITE | GENERIC_ALL);
    if (name == nullptr || disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING ||
        (disposition == TRUNCATE_EXISTING && !canWrite)) {
        return Invalid(ERROR_INVALID_PARAMETER);
    }
    if (IsDeviceName(name)) return OpenDevice(name, disposition);
    std::string exact;
    if (DWORD error = ExactHostPathOf(name, &exact)) return Invalid(error);

    const bool truncate = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    const bool creates = disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
    // Truncation needs a writable descriptor even when the handle only reads.
    const int flags = ((canWrite || truncate) ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // The name as written is tried first: a path that opens so is the one case matching would
    // choose, and only a missing one needs matching. A create must not make a second entry
    // beside one of another case, so it goes ahead as written only when the directory's kept
    // listing has no such name, and otherwise matches first.
    std::string host = exact;
    HostOpen opened;
    if (creates && KeptListingLacks(exact)) {
        opened = OpenHostPath(host, disposition, flags, true);
    } else if (disposition == CREATE_NEW) {
        host = MatchCase(exact);
        opened = OpenHostPath(host, disposition, flags, false);
    } else {
        opened = OpenHostPath(host, creates ? OPEN_EXISTING : disposition, flags, false);
        if (opened.fd < 0 && opened.error == ENOENT) {
            host = MatchCase(exact);
            // A create under the name as written: case matching found no entry of another case.
            if (host != exact || creates) opened = OpenHostPath(host, disposition, flags, host == exact);
        }
    }
    if (opened.fd < 0) {
        SetLastErrorFromErrno(opened.error, host.c_str(),
                              disposition == CREATE_NEW ? FileCall::CreateNew : FileCall::Other);
        return INVALID_HANDLE_VALUE;
    }
    const int fd = opened.fd;
    const bool existed = opened.existed;
    if (!existed) NoteHostEntryCreated(host);

    // A file this call made (O_CREAT | O_EXCL) is a new, empty regular file: nothing to look at.
    struct stat st {};
    st.st_mode = S_IFREG;
    DWORD error = ERROR_SUCCESS;
    const bool statted = !existed || fstat(fd, &st) == 0;
    if (statted && S_ISCHR(st.st_mode) && isatty(fd)) {
        // A terminal device is a serial port: opened again as one, exclusively and in raw mode.
        close(fd);
        if (disposition != OPEN_EXISTING) return Invalid(ERROR_INVALID_PARAMETER);
        return OpenSerialDevice(host);
    }
    // O_NONBLOCK keeps the open itself from waiting (a FIFO without a writer); reads and writes
    // of a regular file ignore it, so only other files have it cleared. The status flags are
    // known from the open: F_SETFL ignores the access mode and the creation flags in `flags`.
    if (!statted) {
        error = Win32ErrorFromErrno(errno);
    } else if (S_ISDIR(st.st_mode)) {
        error = ERROR_ACCESS_DENIED;
    } else if (!S_ISREG(st.st_mode) && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = Win32ErrorFromErrno(errno);
    }
    // The share check comes before truncation: a truncating open must hold the file alone. A
    // file just made has nothing to truncate and takes its own lock at once.
    const short lock = LockFor(canRead, canWrite, shareMode);
    const bool empties = truncate && existed;
    if (error == ERROR_SUCCESS && (lock != F_UNLCK || empties) && !SetLock(fd, empties ? F_WRLCK : lock)) {
        error = LockError();
    }
    if (error == ERROR_SUCCESS && empties) error = EmptyFile(fd);
    if (error == ERROR_SUCCESS && empties && lock != F_WRLCK && !SetLock(fd, lock)) error = Win32ErrorFromErrno(errno);
    if (error != ERROR_SUCCESS) {
        close(fd);
        return Invalid(error);
    }

    const SeenAtOpen seen = existed && !empties && S_ISREG(st.st_mode) ? SeenAtOpen::Of(st) : SeenAtOpen{};
    ObjectRef<HostFile> file = MakeObject<HostFile>(fd, canRead, canWrite, S_ISREG(st.st_mode), seen);
    HANDLE handle = NewHandle(file.get());
    SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                        : ERROR_SUCCESS);
    return handle;
}

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
    if (name == nullptr) return plat::Invalid(ERROR_INVALID_PARAMETER);
    std::u16string wide;
    if (!plat::MultiByteToUtf16(GetACP(), name, wide)) return plat::Invalid(ERROR_INVALID_NAME);
    return CreateFileW(wide.c_str(), access, shareMode, security, disposition, flagsAndAttributes, templateFile);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD length, LPDWORD done, LPOVERLAPPED overlapped) {
    DWORD count = 0;
    const bool ok = plat::OnFile(file, [&](plat::FileObject& f) { return f.Read(buffer, length, &count, overlapped); });
    if (done) *done = count;
    return ok;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD length, LPDWORD done, LPOVERLAPPED overlapped) {
    DWORD count = 0;
    const bool ok = plat::OnFile(file, [&](plat::FileObject& f) { return f.Write(buffer, length, &count, overlapped); });
    if (done) *done = count;
    return ok;
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD origin) {
    LONGLONG move = distance;
    ULONGLONG limit = 0xFFFFFFFFull;
    if (distanceHigh) {
        move = static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<DWORD>(*distanceHigh)) << 32) |
                                     static_cast<DWORD>(distance));
        limit = ~0ull;
    }
    ULONGLONG position = 0;
    if (!plat::OnFile(file, [&](plat::FileObject& f) { return f.Seek(move, origin, limit, &position); })) {
        return INVALID_SET_FILE_POINTER;
    }
    if (distanceHigh) *distanceHigh = static_cast<LONG>(position >> 32);
    return static_cast<DWORD>(position);
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
    ULONGLONG size = 0;
    if (!plat::OnFile(file, [&](plat::FileObject& f) { return f.GetSize(&size); })) return INVALID_FILE_SIZE;
    if (sizeHigh) *sizeHigh = static_cast<DWORD>(size >> 32);
    return static_cast<DWORD>(size);
}

BOOL SetEndOfFile(HANDLE file) {
    return plat::OnFile(file, [](plat::FileObject& f) { return f.SetEnd(); });
}

BOOL FlushFileBuffers(HANDLE file) {
    return plat::OnFile(file, [](plat::FileObject& f) { return f.Flush(); });
}

BOOL GetOverlappedResult(HANDLE, LPOVERLAPPED overlapped, LPDWORD done, BOOL) {
    if (overlapped == nullptr) return plat::Fail(ERROR_INVALID_PARAMETER);
    if (done) *done = static_cast<DWORD>(overlapped->InternalHigh);
    const DWORD error = static_cast<DWORD>(overlapped->Internal);
    SetLastError(error);
    return error == ERROR_SUCCESS;
}

BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) {
    return plat::OnFile(file, [&](plat::FileObject& f) { return f.GetTimes(creation, lastAccess, lastWrite); });
}

BOOL SetFileTime(HANDLE file, const FILETIME*, const FILETIME* lastAccess, const FILETIME* lastWrite) {
    return plat::OnFile(file, [&](plat::FileObject& f) { return f.SetTimes(lastAccess, lastWrite); });
}

BOOL DeleteFileW(LPCWSTR name) {
    std::string host;
    struct stat st;
    if (!plat::FindEntry(name, &host, &st)) return FALSE;
    if (S_ISDIR(st.st_mode)) return plat::Fail(ERROR_ACCESS_DENIED);
    if (S_ISREG(st.st_mode) && plat::HeldOpen(host)) return plat::Fail(ERROR_SHARING_VIOLATION);
    if (unlink(host.c_str()) != 0) {
        plat::SetLastErrorFromErrno(errno, host.c_str());
        return FALSE;
    }
    plat::NoteHostEntryRemoved(host);
    return TRUE;
}

BOOL MoveFileExW(LPCWSTR existing, LPCWSTR target, DWORD flags) {
    using namespace plat;
    if (flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::string from, to;
    struct stat source;
    if (!FindEntry(existing, &from, &source)) return FALSE;
    if (DWORD error = HostPathOf(target, &to)) return Fail(error);
    if (S_ISREG(source.st_mode) && HeldOpen(from)) return Fail(ERROR_SHARING_VIOLATION);

    if (to == from) {
        // The target matched the source without regard to case: a rename to another case.
        // Keep the target's last component as written.
        NativePath native;
        std::string written;
        if (NormalizePath(target, PathWildcards::Refuse, &native) != ERROR_SUCCESS ||
            !Utf16ToUtf8(native.path, written)) {
            return Fail(ERROR_INVALID_NAME);
        }
        while (written.size() > 1 && written.back() == '/') written.pop_back();
        while (to.size() > 1 && to.back() == '/') to.pop_back();
        to = to.substr(0, to.rfind('/') + 1) + written.substr(written.rfind('/') + 1);
        if (to == from) return TRUE;
    } else {
        struct stat existingTarget;
        if (lstat(to.c_str(), &existingTarget) == 0) {
            if (!(flags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
            if (S_ISDIR(existingTarget.st_mode) || S_ISDIR(source.st_mode)) return Fail(ERROR_ACCESS_DENIED);
            if (S_ISREG(existingTarget.st_mode) && HeldOpen(to)) return Fail(ERROR_SHARING_VIOLATION);
        } else if (!(flags & MOVEFILE_REPLACE_EXISTING)) {
            // No target: refuse atomically should one appear meanwhile.
            if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
                NoteHostEntryRemoved(from);
                NoteHostEntryRemoved(to);
                return TRUE;
            }
            if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
            if (errno != EINVAL && errno != ENOSYS) {  // else the file system cannot: plain rename
                SetLastErrorFromErrno(errno, to.c_str());
                return FALSE;
            }
        }
    }
    if (rename(from.c_str(), to.c_str()) != 0) {
        SetLastErrorFromErrno(errno, to.c_str());
        return FALSE;
    }
    NoteHostEntryRemoved(from);
    NoteHostEntryRemoved(to);
    return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES) {
    std::string host;
    if (DWORD error = plat::HostPathOf(name, &host)) return plat::Fail(error);
    if (mkdir(host.c_str(), 0777) != 0) {
        plat::SetLastErrorFromErrno(errno, host.c_str(), plat::FileCall::CreateDirectory);
        return FALSE;
    }
    plat::NoteHostEntryCreated(host);
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR name) {
    std::string host;
    struct stat st;
    if (!plat::FindEntry(name, &host, &st)) return FALSE;
    if (!S_ISDIR(st.st_mode)) return plat::Fail(ERROR_DIRECTORY);
    if (rmdir(host.c_str()) != 0) {
        plat::SetLastErrorFromErrno(errno, host.c_str(), plat::FileCall::RemoveDirectory);
        return FALSE;
    }
    plat::NoteHostEntryRemoved(host);
    return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR name) {
    std::string host;
    plat::EntryInfo info;
    DWORD error = plat::HostPathOf(name, &host);
    if (error == ERROR_SUCCESS) {
        if (int e = plat::StatEntry(AT_FDCWD, host.c_str(), &info)) error = plat::Win32ErrorFromErrno(e, host.c_str());
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return INVALID_FILE_ATTRIBUTES;
    }
    return info.attributes;
}

DWORD GetFileAttributesA(LPCSTR name) {
    std::u16string wide;
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    if (!plat::MultiByteToUtf16(GetACP(), name, wide)) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_FILE_ATTRIBUTES;
    }
    return GetFileAttributesW(wide.c_str());
}

}
