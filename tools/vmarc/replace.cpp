// The replacement of an archive through a temporary file beside it, the removal of what killed
// runs left, and the test-only stop points.
#include "tools/vmarc/replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/file.h"
#include "platform/win32/path.h"
#include "platform/win32/settings.h"
#include "platform/win32/wstr.h"
#include "tools/vmarc/framework.h"

namespace vmarc {

namespace {

constexpr const char* kStopSetting = "VELMORA_VMARC_TEST_STOP";
constexpr const char* kMarker = ".vmarc-";
constexpr const char* kSuffix = ".tmp";
// Room the marker, a pid, the random part and the suffix take in a name.
constexpr size_t kTemporaryExtra = 7 + 10 + 1 + 8 + 4;

// --- Signals -----------------------------------------------------------------------------------

// The signals that end the process unless handled; on each the temporary file goes first.
constexpr int kSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};

// What the handler removes. Written before the handler is armed, read only by the handler.
char g_temporary[PATH_MAX + 1];
volatile sig_atomic_t g_armed = 0;
struct sigaction g_previous[sizeof(kSignals) / sizeof(kSignals[0])];

void OnSignal(int signal) {
    if (g_armed != 0) unlink(g_temporary);
    // The handler was reset to the default by SA_RESETHAND: the signal ends the process as it
    // would have, once the handler returns.
    raise(signal);
}

void ArmSignals(const std::string& temporary) {
    std::snprintf(g_temporary, sizeof(g_temporary), "%s", temporary.c_str());
    struct sigaction action {};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : kSignals) sigaddset(&action.sa_mask, signal);
    for (size_t i = 0; i < sizeof(kSignals) / sizeof(kSignals[0]); ++i) sigaction(kSignals[i], &action, &g_previous[i]);
    g_armed = 1;
}

void DisarmSignals() {
    if (g_armed == 0) return;
    for (size_t i = 0; i < sizeof(kSignals) / sizeof(kSignals[0]); ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
    g_armed = 0;
}

// --- Test stop points --------------------------------------------------------------------------

struct StopPoint {
    enum Kind { kNone, kBytes, kRename } kind = kNone;
    unsigned long long bytes = 0;
    bool done = false;
};

StopPoint& TestStop() {
    static StopPoint point = [] {
        StopPoint parsed;
        const std::optional<std::string> value = plat::GetSetting(kStopSetting);
        if (!value || value->empty()) return parsed;
        const std::string bytesPrefix = "bytes:";
        if (*value == "rename") {
            parsed.kind = StopPoint::kRename;
        } else if (value->rfind(bytesPrefix, 0) == 0 && value->size() > bytesPrefix.size() && value->size() < 26 &&
                   value->find_first_not_of("0123456789", bytesPrefix.size()) == std::string::npos) {
            parsed.kind = StopPoint::kBytes;
            parsed.bytes = std::stoull(value->substr(bytesPrefix.size()));
        } else {
            Report(kStopSetting, *value, "not understood (\"bytes:N\" or \"rename\"); ignored");
        }
        return parsed;
    }();
    return point;
}

void StopHere() {
    ClearProgressLine();
    std::fflush(stderr);
    raise(SIGSTOP);
}

// --- Host probes -------------------------------------------------------------------------------

std::u16string Wide(const std::string& path) {
    std::u16string wide;
    plat::Utf8ToUtf16(path, wide);
    return wide;
}

// True when a handle of any process holds the file open: an open for writing that shares only
// reading is then refused with the sharing error (the platform's share-mode lock).
bool HeldOpen(const std::u16string& path) {
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(handle);
    return false;
}

bool ProcessAlive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// The pid in the temporary name `entry` of an archive whose temporary names begin `prefix`, or
// 0 when `entry` is not such a name.
pid_t TemporaryPid(const std::string& entry, const std::string& prefix) {
    if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0) return 0;
    const std::string rest = entry.substr(prefix.size());
    const size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos || dash > 10) return 0;
    if (rest.find_first_not_of("0123456789") != dash) return 0;
    const std::string tail = rest.substr(dash + 1);
    if (tail.size() != 8 + std::strlen(kSuffix) || tail.compare(8, std::string::npos, kSuffix) != 0) return 0;
    if (tail.find_first_not_of("0123456789abcdef") != 8) return 0;
    const unsigned long long pid = std::stoull(rest.substr(0, dash));
    return pid > 0 && pid <= static_cast<unsigned long long>(INT_MAX) ? static_cast<pid_t>(pid) : 0;
}

// The name `name` cut to at most `limit` bytes without splitting a UTF-8 character.
std::string CutName(const std::string& name, size_t limit) {
    if (name.size() <= limit) return name;
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return name.substr(0, end);
}

}  // namespace

void StopForTestAfterBytes(ULONGLONG copied) {
    // Only a run that replaces an archive stops; other commands never read the setting.
    if (g_armed == 0) return;
    StopPoint& point = TestStop();
    if (point.kind != StopPoint::kBytes || point.done || copied < point.bytes) return;
    point.done = true;
    StopHere();
}

ArchiveReplacement::~ArchiveReplacement() {
    if (created_ && !renamed_) Remove();
    DisarmSignals();
}

bool ArchiveReplacement::Begin() {
    const std::u16string asNamed = Wide(target_);
    if (DWORD error = plat::HostPathOf(asNamed.c_str(), &hostTarget_)) {
        Report("cannot create archive", target_, "", E_FAIL, error);
        return false;
    }
    // A link is followed, as writing through it always did: the file it names is replaced.
    hostTarget_ = ResolvedPath(hostTarget_);
    const size_t slash = hostTarget_.find_last_of('/');
    folder_ = slash == 0 ? "/" : hostTarget_.substr(0, slash);
    const std::string name = hostTarget_.substr(slash + 1);
    targetWide_ = Wide(hostTarget_);

    struct stat info {};
    if (lstat(hostTarget_.c_str(), &info) == 0) {
        existed_ = true;
        if (!S_ISREG(info.st_mode)) {
            Report("cannot create archive", target_, "it is not a regular file");
            return false;
        }
        if (access(hostTarget_.c_str(), W_OK) != 0) {
            Report("cannot create archive", target_, ErrnoText(errno, hostTarget_));
            return false;
        }
        if (HeldOpen(targetWide_)) {
            Report("cannot create archive", target_, "", E_FAIL, ERROR_SHARING_VIOLATION);
            return false;
        }
    } else if (errno != ENOENT) {
        Report("cannot create archive", target_, ErrnoText(errno, hostTarget_));
        return false;
    }

    // The temporary files of this archive that earlier runs left: one held open belongs to a run
    // that is writing now; one whose process is gone is a leftover and goes.
    const std::string prefix = CutName(name, NAME_MAX - kTemporaryExtra) + kMarker;
    bool inUse = false;
    if (DIR* stream = opendir(folder_.c_str())) {
        std::vector<std::pair<std::string, pid_t>> found;
        while (const dirent* entry = readdir(stream)) {
            if (const pid_t pid = TemporaryPid(entry->d_name, prefix)) found.emplace_back(entry->d_name, pid);
        }
        closedir(stream);
        for (const auto& [entry, pid] : found) {
            const std::string path = folder_ + (folder_ == "/" ? "" : "/") + entry;
            if (HeldOpen(Wide(path))) {
                inUse = true;
            } else if (pid != getpid() && !ProcessAlive(pid)) {
                if (DeleteFileW(Wide(path).c_str())) Report("create", path, "removed: left by an earlier run that was killed");
            }
        }
    }
    if (inUse) {
        Report("cannot create archive", target_, "", E_FAIL, ERROR_SHARING_VIOLATION);
        return false;
    }

    // CREATE_NEW: a name that exists already is never taken over, however it came to be there.
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned random = 0;
        if (getrandom(&random, sizeof(random), GRND_NONBLOCK) != sizeof(random)) {
            random = static_cast<unsigned>(getpid()) * 2654435761u + static_cast<unsigned>(attempt);
        }
        char tail[32];
        std::snprintf(tail, sizeof(tail), "%d-%08x%s", static_cast<int>(getpid()), random, kSuffix);
        temporary_ = folder_ + (folder_ == "/" ? "" : "/") + prefix + tail;
        temporaryWide_ = Wide(temporary_);
        ArmSignals(temporary_);
        // No data access: the handle takes no lock, so the framework's own open can follow.
        const HANDLE handle = CreateFileW(temporaryWide_.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
            created_ = true;
            break;
        }
        const DWORD error = TakeLastError();
        DisarmSignals();
        if (error != ERROR_FILE_EXISTS) {
            Report("cannot create archive", target_, "", E_FAIL, error);
            return false;
        }
    }
    if (!created_) {
        Report("cannot create archive", target_, "no free name for the temporary file in " + folder_);
        return false;
    }
    if (existed_) {
        // The new archive keeps the owner, group and permissions of the one it replaces, as far
        // as this user may give them.
        if (info.st_uid != geteuid() || info.st_gid != getegid()) {
            if (chown(temporary_.c_str(), info.st_uid, info.st_gid) != 0) {
                (void)!chown(temporary_.c_str(), static_cast<uid_t>(-1), info.st_gid);
            }
        }
        if (chmod(temporary_.c_str(), info.st_mode & 0777) != 0) {
            Report("cannot create archive", temporary_, "cannot give it the archive's mode: " + ErrnoText(errno));
            return false;
        }
    }
    temporaryForFramework_ = Session::ArchivePath(temporaryWide_);
    return true;
}

bool ArchiveReplacement::Commit() {
    // The data reaches the device before the name does, so the rename never shows a file whose
    // content is still only in memory.
    const int fd = open(temporary_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) {
        Report("cannot write archive", target_, ErrnoText(errno, temporary_));
        if (fd >= 0) close(fd);
        return false;
    }
    close(fd);

    StopPoint& point = TestStop();
    if (point.kind == StopPoint::kRename && !point.done) {
        point.done = true;
        StopHere();
    }
    if (!MoveFileExW(temporaryWide_.c_str(), targetWide_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        Report("cannot replace archive", target_, "", E_FAIL, TakeLastError());
        return false;
    }
    renamed_ = true;
    DisarmSignals();

    // The rename itself is kept only once the folder is on the device.
    const int folder = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || (fsync(folder) != 0 && errno != EINVAL)) {
        Report("cannot flush folder", folder_, ErrnoText(errno, folder_));
        if (folder >= 0) close(folder);
        return false;
    }
    close(folder);
    return true;
}

void ArchiveReplacement::Abandon() {
    if (!created_ || renamed_) return;
    Remove();
    if (existed_) Report("create", target_, "the archive is left as it was");
}

void ArchiveReplacement::Remove() {
    if (!DeleteFileW(temporaryWide_.c_str())) unlink(temporary_.c_str());
    created_ = false;
    DisarmSignals();
}

}  // namespace vmarc
