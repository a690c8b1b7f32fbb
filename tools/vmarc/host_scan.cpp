// The scan of a host folder before vmarc create packs it. The names it refuses are the host
// listing's own rule (plat::Utf8ToUtf16 and plat::IsWindowsName), so the report and the
// listing cannot drift apart; the limits are those of the walk that will run.
#include "tools/vmarc/host_scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/win32/path.h"
#include "platform/win32/wstr.h"
#include "tools/vmarc/walk.h"

namespace vmarc {

namespace {

// The framework's tree copy enters directories down to this level and takes paths this long
// (counted with the leading separator it puts before a path).
constexpr int kFrameworkDepth = 128;
constexpr size_t kFrameworkPath = 4096;

using DirectoryId = std::pair<dev_t, ino_t>;

std::string HostChild(const std::string& directory, const std::string& name) {
    return directory == "/" ? directory + name : directory + "/" + name;
}

// One name of a directory that the host listing shows.
struct Listed {
    std::u16string folded;  // the sort key of the listing
    std::u16string name;
    std::string hostName;
    bool regular = false;  // the listing itself says it is a regular file (no stat needed)
};

class Scanner {
public:
    Scanner(std::string top, const WalkRules& rules) : top_(std::move(top)), rules_(rules) {}

    ScanResult Run() {
        struct stat info;
        if (stat(top_.c_str(), &info) == 0) {
            const DirectoryId id{info.st_dev, info.st_ino};
            entered_.insert(id);
            Scan(top_, u"", 0);
        }
        return std::move(result_);
    }

private:
    void Report(const std::string& hostPath, std::string reason) {
        result_.leftOut.push_back({ShownHostPath(hostPath), std::move(reason)});
    }

    // Scans the directory at `hostPath`, `path` below the top (empty for the top), `level`
    // levels down.
    void Scan(const std::string& hostPath, const std::u16string& path, int level) {
        std::vector<Listed> listed;
        if (!ReadDirectory(hostPath, &listed)) return;
        for (const Listed& entry : listed) {
            const std::u16string entryPath = path.empty() ? entry.name : path + u"/" + entry.name;
            const std::string entryHost = HostChild(hostPath, entry.hostName);
            // The walk refuses (and reports) what lies past its limits.
            if (entryPath.size() + rules_.pathExtra > rules_.pathLimit || taken_ >= rules_.entryLimit) continue;
            ++taken_;
            // A regular file is what the walk takes as it is: nothing to report or enter.
            if (entry.regular) continue;
            struct stat info;
            if (lstat(entryHost.c_str(), &info) != 0) continue;  // gone since the listing
            if (S_ISLNK(info.st_mode) && stat(entryHost.c_str(), &info) != 0) {
                PassOver(entryHost, entryPath, "broken link");
            } else if (S_ISDIR(info.st_mode)) {
                Enter(entryHost, entryPath, level + 1, {info.st_dev, info.st_ino});
            } else if (!S_ISREG(info.st_mode)) {
                PassOver(entryHost, entryPath, "not a regular file or directory");
            }
        }
    }

    // The names of the directory the host listing shows, in its order; those it never shows
    // are reported here. False (reported) when the directory cannot be read.
    bool ReadDirectory(const std::string& hostPath, std::vector<Listed>* listed) {
        DIR* stream = opendir(hostPath.c_str());
        if (stream == nullptr) {
            Report(hostPath, "what it holds: cannot read the directory: " + ErrnoText(errno, hostPath));
            return false;
        }
        std::vector<std::pair<std::string, const char*>> refused;
        while (const dirent* host = readdir(stream)) {
            if (std::strcmp(host->d_name, ".") == 0 || std::strcmp(host->d_name, "..") == 0) continue;
            Listed entry;
            entry.hostName = host->d_name;
            entry.regular = host->d_type == DT_REG;
            if (!plat::Utf8ToUtf16(entry.hostName, entry.name)) {
                refused.emplace_back(entry.hostName, "name not valid UTF-8");
            } else if (!plat::IsWindowsName(entry.name)) {
                refused.emplace_back(entry.hostName, "name not allowed in an archive");
            } else {
                entry.folded = entry.name;
                for (WCHAR& c : entry.folded) c = plat::FoldCase(c);
                listed->push_back(std::move(entry));
            }
        }
        closedir(stream);
        // Reported in a fixed order, whatever order the host lists them in.
        std::sort(refused.begin(), refused.end());
        for (const auto& [name, reason] : refused) Report(HostChild(hostPath, name), reason);
        std::sort(listed->begin(), listed->end(), [](const Listed& a, const Listed& b) {
            return a.folded != b.folded ? a.folded < b.folded : a.name < b.name;
        });
        return true;
    }

    void PassOver(const std::string& hostPath, const std::u16string& path, const char* reason) {
        Report(hostPath, reason);
        result_.passOver.insert(path);
    }

    // Enters a directory the way the walk does: not past its depth, not into a directory it
    // is inside (or, entering each once, one it has been in).
    void Enter(const std::string& hostPath, const std::u16string& path, int level, DirectoryId id) {
        if (level >= rules_.depthLimit || !entered_.insert(id).second) return;
        Scan(hostPath, path, level);
        if (!rules_.enterOnce) entered_.erase(id);
    }

    const std::string top_;
    const WalkRules rules_;
    ScanResult result_;
    std::set<DirectoryId> entered_;
    size_t taken_ = 0;
};

// The length of the UTF-8 sequence at the start of `s`, 0 when it is not one. The lead byte
// tells the length; the platform's own decoder says whether the sequence is well formed.
size_t Utf8Sequence(std::string_view s) {
    const unsigned char lead = static_cast<unsigned char>(s[0]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
    std::u16string decoded;
    return length != 0 && length <= s.size() && plat::Utf8ToUtf16(s.substr(0, length), decoded) ? length : 0;
}

}  // namespace

WalkRules WalkRules::FrameworkCopy() {
    WalkRules rules;
    rules.enterOnce = true;
    rules.depthLimit = kFrameworkDepth + 1;
    rules.pathLimit = kFrameworkPath;
    rules.pathExtra = 1;
    return rules;
}

WalkRules WalkRules::ToolWalk() {
    WalkRules rules;
    rules.depthLimit = kMaxDepth;
    rules.pathLimit = kMaxPath;
    rules.entryLimit = kMaxEntries;
    return rules;
}

ScanResult ScanHostFolder(const std::string& folder, const WalkRules& rules) {
    return Scanner(folder, rules).Run();
}

std::string ShownHostPath(const std::string& path) {
    std::string out;
    std::string_view rest(path);
    while (!rest.empty()) {
        const unsigned char c = static_cast<unsigned char>(rest[0]);
        const size_t length = c < 0x20 || c == 0x7F ? 0 : Utf8Sequence(rest);
        if (c == '\\') {
            out += "\\\\";
        } else if (length == 0) {
            char hex[5];
            std::snprintf(hex, sizeof(hex), "\\x%02X", c);
            out += hex;
        } else {
            out.append(rest.substr(0, length));
            rest.remove_prefix(length - 1);
        }
        rest.remove_prefix(1);
    }
    return out;
}

}  // namespace vmarc
