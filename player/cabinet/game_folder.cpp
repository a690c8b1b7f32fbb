// The game-folder rule. The name is converted from the ANSI code page before it is split, since
// a CP936 trail byte may be 0x5C and must not count as a separator; the lexical checks then run
// on UTF-16 and the canonical check on the host path, with links resolved by the host.
#include "player/cabinet/game_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/win32/codepage.h"
#include "platform/win32/path.h"
#include "platform/win32/wstr.h"

namespace cabinet {
namespace {

constexpr size_t kMaxPathBytes = 259;

GamePath Refuse(std::string cause) {
    GamePath r;
    r.cause = std::move(cause);
    return r;
}

bool ForbiddenUnit(char16_t c) {
    if (c < 0x20 || c == 0x7F) return true;
    switch (c) {
        case u':':
        case u'*':
        case u'?':
        case u'"':
        case u'<':
        case u'>':
        case u'|':
            return true;
        default:
            return false;
    }
}

// The host path (UTF-8) of an ANSI path, or "" when it has none: case matched (HostOf), or with
// every component as written (ExactHostOf, no look at the disk for an absolute path). When the
// exact path exists, case matching would answer it unchanged.
std::string HostOf(const std::string& ansi, bool matchCase = true) {
    std::u16string wide;
    if (!plat::MultiByteToUtf16(GetACP(), ansi, wide)) return {};
    std::string host;
    const DWORD error = matchCase ? plat::HostPathOf(wide.c_str(), &host) : plat::ExactHostPathOf(wide.c_str(), &host);
    return error == 0 ? host : std::string();
}

std::string ExactHostOf(const std::string& ansi) { return HostOf(ansi, false); }

std::string RealPath(const std::string& host, int* error) {
    char buffer[PATH_MAX];
    if (!realpath(host.c_str(), buffer)) {
        *error = errno;
        return {};
    }
    *error = 0;
    return buffer;
}

// The canonical form of a folder of the list, or "" when it does not resolve (it then counts for
// nothing). The exact host path is resolved first: when it resolves it exists as written, so
// case matching would answer it unchanged; only a folder that does not is case matched.
std::string FolderCanonical(const std::string& folder, const std::string& exact) {
    int error = 0;
    if (!exact.empty()) {
        std::string real = RealPath(exact, &error);
        if (!real.empty()) return real;
    }
    const std::string host = HostOf(folder);
    if (host.empty()) return {};
    return RealPath(host, &error);
}

// The canonical location of `host` (absolute): its deepest existing ancestor with links
// resolved, followed by the components that do not exist yet. "" with the cause in *cause when
// the path cannot be placed (a dangling link, a file used as a folder, a loop of links).
// `knownError`, when not 0, is the error realpath has just given for `host` itself, so the walk
// does not ask again.
std::string CanonicalLocation(const std::string& host, std::string* cause, int knownError = 0) {
    std::string prefix = host;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    std::string tail;
    for (;;) {
        int error = knownError;
        knownError = 0;
        std::string real = error != 0 ? std::string() : RealPath(prefix, &error);
        if (!real.empty()) {
            if (tail.empty()) return real;
            return real == "/" ? real + tail : real + "/" + tail;
        }
        if (error != ENOENT) {
            *cause = error == ENOTDIR ? "a file stands where the name needs a folder"
                                      : std::string("the path cannot be resolved: ") + std::strerror(error);
            return {};
        }
        struct stat st;
        if (lstat(prefix.c_str(), &st) == 0) {
            *cause = "the name passes a link that leads nowhere";
            return {};
        }
        const size_t slash = prefix.rfind('/');
        if (slash == std::string::npos || prefix.size() <= 1) {
            *cause = "the path has no existing folder";
            return {};
        }
        const std::string last = prefix.substr(slash + 1);
        tail = tail.empty() ? last : last + "/" + tail;
        prefix = slash == 0 ? "/" : prefix.substr(0, slash);
    }
}

bool Inside(const std::string& canonical, const std::string& folder) {
    if (folder == "/") return canonical.size() > 1 && canonical[0] == '/';
    return canonical.size() > folder.size() + 1 && canonical.compare(0, folder.size(), folder) == 0 &&
           canonical[folder.size()] == '/';
}

// Where the joined path leads. A path that resolves as written exists (its host path is then the
// exact one, as case matching would answer); any other (a new name, a name in another case, a
// dangling link, a file used as a folder) is case matched and placed by the walk to its deepest
// existing ancestor.
struct Location {
    std::string host;
    std::string canonical;  // "" when the path cannot be placed, with the cause in `cause`
    std::string cause;
    bool exists = false;    // resolved as written: the last component exists
};

Location Locate(const std::string& path) {
    Location at;
    const std::string exact = ExactHostOf(path);
    int error = 0;
    if (!exact.empty()) {
        at.canonical = RealPath(exact, &error);
        if (!at.canonical.empty()) {
            at.host = exact;
            at.exists = true;
            return at;
        }
    }
    at.host = HostOf(path);
    if (at.host.empty()) return at;
    // Case matching that answered the exact path unchanged leaves realpath's answer as it was
    // (the walk asks without a trailing '/', which can change the answer).
    const bool same = at.host == exact && !exact.empty() && exact.back() != '/';
    at.canonical = CanonicalLocation(at.host, &at.cause, same ? error : 0);
    return at;
}

// True when `canonical` lies inside one of `folders`. Every folder counts alike, so the folders
// whose exact host path already holds the target (the usual hit) are resolved first and the
// others only when those fail.
bool InsideAnyFolder(const std::string& canonical, const std::string& host, const std::vector<std::string>& folders) {
    std::vector<std::string> exact(folders.size());
    std::vector<bool> likely(folders.size());
    for (size_t i = 0; i < folders.size(); ++i) {
        exact[i] = ExactHostOf(folders[i]);
        likely[i] = !exact[i].empty() && (Inside(canonical, exact[i]) || Inside(host, exact[i]));
    }
    for (const bool pass : {true, false}) {
        for (size_t i = 0; i < folders.size(); ++i) {
            if (likely[i] != pass) continue;
            const std::string real = FolderCanonical(folders[i], exact[i]);
            if (!real.empty() && Inside(canonical, real)) return true;
        }
    }
    return false;
}

}  // namespace

GamePath ResolveGamePath(std::string_view name, const std::function<std::string(const std::string&)>& join,
                         const std::vector<std::string>& folders, GameFileKind kind) {
    const UINT codePage = GetACP();
    std::u16string wide;
    if (!plat::MultiByteToUtf16(codePage, name, wide)) return Refuse("the name is not text of the ANSI code page");
    for (char16_t c : wide)
        if (ForbiddenUnit(c)) return Refuse("the name holds a control character, ':' or one of * ? \" < > |");

    std::u16string clean;
    size_t start = 0;
    while (start <= wide.size()) {
        size_t end = start;
        while (end < wide.size() && wide[end] != u'\\' && wide[end] != u'/') ++end;
        const std::u16string_view part(wide.data() + start, end - start);
        if (part == u"..") return Refuse("the name climbs out of its folder with \"..\"");
        if (!part.empty() && part != u".") {
            if (!clean.empty()) clean += u'\\';
            clean += part;
        }
        start = end + 1;
    }
    if (clean.empty()) return Refuse("the name is empty");

    std::string cleanAnsi;
    if (!plat::Utf16ToMultiByte(codePage, clean, cleanAnsi)) return Refuse("the name is not text of the ANSI code page");
    GamePath result;
    result.path = join(cleanAnsi);
    if (result.path.size() > kMaxPathBytes) return Refuse("the path is longer than 259 characters");

    const Location at = Locate(result.path);
    if (at.host.empty()) return Refuse("the path names no place on this machine");
    if (at.canonical.empty()) return Refuse(at.cause);
    if (!InsideAnyFolder(at.canonical, at.host, folders)) return Refuse("the path leads outside the game folder");

    // An existing last component must be of `kind`. For a path known to exist one call answers:
    // stat for a file that may be reached through a link, lstat (a link is refused, anything else
    // is what lstat shows) for one that may not.
    struct stat st;
    if (at.exists && kind == GameFileKind::kFile) {
        if (stat(at.host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Refuse("the target is not a regular file");
    } else if (lstat(at.host.c_str(), &st) == 0) {
        if (kind == GameFileKind::kFileNotLink && S_ISLNK(st.st_mode)) return Refuse("the target is a link");
        if (S_ISLNK(st.st_mode) && stat(at.host.c_str(), &st) != 0) return Refuse("the target is not a regular file");
        if (!S_ISREG(st.st_mode)) return Refuse("the target is not a regular file");
    }
    result.hostPath = at.host;
    result.ok = true;
    return result;
}

}  // namespace cabinet
