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

// The host path (UTF-8, case matched) of an ANSI path, or "" when it has none.
std::string HostOf(const std::string& ansi) {
    std::u16string wide;
    if (!plat::MultiByteToUtf16(GetACP(), ansi, wide)) return {};
    std::string host;
    if (plat::HostPathOf(wide.c_str(), &host) != 0) return {};
    return host;
}

std::string RealPath(const std::string& host, int* error) {
    char buffer[PATH_MAX];
    if (!realpath(host.c_str(), buffer)) {
        *error = errno;
        return {};
    }
    *error = 0;
    return buffer;
}

// The canonical location of `host` (absolute): its deepest existing ancestor with links
// resolved, followed by the components that do not exist yet. "" with the cause in *cause when
// the path cannot be placed (a dangling link, a file used as a folder, a loop of links).
std::string CanonicalLocation(const std::string& host, std::string* cause) {
    std::string prefix = host;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    std::string tail;
    for (;;) {
        int error = 0;
        std::string real = RealPath(prefix, &error);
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

    const std::string host = HostOf(result.path);
    if (host.empty()) return Refuse("the path names no place on this machine");
    std::string cause;
    const std::string canonical = CanonicalLocation(host, &cause);
    if (canonical.empty()) return Refuse(cause);

    bool inside = false;
    for (const std::string& folder : folders) {
        const std::string folderHost = HostOf(folder);
        if (folderHost.empty()) continue;
        int error = 0;
        const std::string folderReal = RealPath(folderHost, &error);
        if (!folderReal.empty() && Inside(canonical, folderReal)) {
            inside = true;
            break;
        }
    }
    if (!inside) return Refuse("the path leads outside the game folder");

    struct stat st;
    if (lstat(host.c_str(), &st) == 0) {
        if (kind == GameFileKind::kFileNotLink && S_ISLNK(st.st_mode)) return Refuse("the target is a link");
        if (stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Refuse("the target is not a regular file");
    }
    result.hostPath = host;
    result.ok = true;
    return result;
}

}  // namespace cabinet
