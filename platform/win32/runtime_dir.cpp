/*
 * Chooses the per-user runtime directory, creates it when missing and refuses it unless it is
 * private to the effective user. RuntimeDirectory works out the wanted path from the settings, has
 * CheckRuntimeDirectory judge it and keeps the verdict in one process-wide cache keyed by that
 * path.
 */
#include "platform/win32/runtime_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/win32/settings.h"

namespace plat {
namespace {

// An empty variable counts as unset. The fallback carries the user id because a temporary
// directory may be shared: with neither variable set, uid 1000 gets /tmp/velmora-1000.
std::string DefaultRuntimeDirectory() {
    const std::optional<std::string> xdg = GetSetting("XDG_RUNTIME_DIR");
    if (xdg && !xdg->empty()) return *xdg + "/velmora";
    std::optional<std::string> tmp = GetSetting("TMPDIR");
    if (!tmp || tmp->empty()) tmp = "/tmp";
    return *tmp + "/velmora-" + std::to_string(geteuid());
}

// A lone "/" is kept. The slash must go because a path ending in one makes open follow a link in
// spite of O_NOFOLLOW.
std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

struct Cache {
    std::mutex lock;
    bool valid = false;
    std::string setting;                // the value the answer was made for
    std::optional<std::string> answer;
    std::set<std::string> reported;     // refused paths already named on stderr
};

Cache& TheCache() {
    static Cache cache;
    return cache;
}

}  // namespace

std::string CheckRuntimeDirectory(const std::string& path) {
    if (path.empty() || path[0] != '/') return "not an absolute path";
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::string("cannot be created (") + std::strerror(errno) + ")";
    }
    // O_NOFOLLOW: a link planted at the name (in a shared /tmp) is refused, not followed.
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::string("cannot be opened as a directory (") + std::strerror(errno) + ")";
    // Examines the opened descriptor and not the name, so owner and mode belong to the very
    // directory that passed the open.
    struct stat st {};
    const int rc = fstat(fd, &st);
    close(fd);
    if (rc != 0) return std::string("cannot be examined (") + std::strerror(errno) + ")";
    if (st.st_uid != geteuid()) return "owned by another user (uid " + std::to_string(st.st_uid) + ")";
    // An existing directory keeps its mode, so it is tested here: 0750 & 077 leaves 050, and the
    // directory is refused as "mode 0750".
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("open to group or others (mode ") + mode + ")";
    }
    return "";
}

std::optional<std::string> RuntimeDirectory() {
    const std::optional<std::string> setting = GetSetting("VELMORA_RUNTIME_DIR");
    const std::string wanted = WithoutTrailingSlash(setting && !setting->empty() ? *setting : DefaultRuntimeDirectory());
    Cache& cache = TheCache();
    std::lock_guard<std::mutex> guard(cache.lock);
    // Refusals are cached too: a directory put right afterwards is examined again only once the
    // wanted path has changed.
    if (cache.valid && cache.setting == wanted) return cache.answer;
    const std::string why = CheckRuntimeDirectory(wanted);
    cache.valid = true;
    cache.setting = wanted;
    if (why.empty()) {
        cache.answer = wanted;
    } else {
        cache.answer.reset();
        // The set outlives changes of the setting, so going from one refused path to another and
        // back prints each only once.
        if (cache.reported.insert(wanted).second) {
            std::fprintf(stderr,
                         "velmora: runtime directory %s refused: %s; windows and mutexes of other processes are "
                         "not seen\n",
                         wanted.c_str(), why.c_str());
        }
    }
    return cache.answer;
}

}  // namespace plat
