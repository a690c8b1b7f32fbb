#include "platform/win32/find.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/file_error.h"
#include "platform/win32/host_directory.h"
#include "platform/win32/path.h"
#include "platform/win32/wstr.h"

namespace plat {
namespace {

using FoundEntry = ListedEntry;

// A running search: its snapshot of entries and how far it has got.
class FindObject final : public KernelObject {
public:
    explicit FindObject(std::vector<FoundEntry> entries)
        : KernelObject(ObjectType::Other), entries_(std::move(entries)) {}

    // The next entry, or null when every one has been handed out.
    const FoundEntry* Next() {
        std::lock_guard<std::mutex> lock(mutex_);
        return next_ < entries_.size() ? &entries_[next_++] : nullptr;
    }

private:
    std::mutex mutex_;
    const std::vector<FoundEntry> entries_;
    size_t next_ = 0;
};

ObjectRef<FindObject> ReferenceSearch(HANDLE search) {
    ObjectRef<KernelObject> object = ReferenceHandle(search);
    if (!object || dynamic_cast<FindObject*>(object.get()) == nullptr) return {};
    return ObjectRef<FindObject>::Adopt(static_cast<FindObject*>(object.Detach()));
}

}  // namespace

void ToFindData(const ListedEntry& entry, WIN32_FIND_DATAW* data) {
    std::memset(data, 0, sizeof(*data));
    data->dwFileAttributes = entry.info.attributes;
    data->ftCreationTime = entry.info.creation;
    data->ftLastAccessTime = entry.info.lastAccess;
    data->ftLastWriteTime = entry.info.lastWrite;
    data->nFileSizeHigh = static_cast<DWORD>(entry.info.size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(entry.info.size);
    data->dwReserved0 = entry.info.reparseTag;
    // Host names are at most 255 bytes, so at most 255 units.
    const size_t length = std::min<size_t>(entry.name.size(), MAX_PATH - 1);
    entry.name.copy(data->cFileName, length);
}

namespace {

bool HasWildcard(std::u16string_view s) { return s.find_first_of(u"*?") != std::u16string_view::npos; }

std::u16string Folded(std::u16string_view name) {
    std::u16string out(name);
    for (WCHAR& c : out) c = FoldCase(c);
    return out;
}

// What a listing learns of each entry.
enum class Detail {
    kComplete,       // everything FindFirstFileW reports: each entry is looked at
    kNamesAndKinds,  // the kind the directory records, looking only at entries it cannot tell
};

// The kind the directory itself records for an entry, when that is all a names-and-kinds
// listing needs: a plain file or a directory. False for anything else (a link, whose target
// decides, a device, an unknown kind), which is looked at.
bool KindFromListing(unsigned char type, EntryInfo* info) {
    if (type != DT_REG && type != DT_DIR) return false;
    *info = EntryInfo{};
    info->attributes = type == DT_DIR ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    return true;
}

// Stores in *out (empty) the entries of the directory stream `stream` whose names match
// `pattern`, sorted by folded name (then by name), with "." and ".." first unless the directory
// is a root or `skipDots`; with `firstOnly`, whichever entry is found first and no more
// (unsorted: enough to tell whether the search finds anything). Closes the stream.
void ReadDirectory(DIR* stream, std::u16string_view pattern, bool isRoot, bool skipDots, bool firstOnly,
                   Detail detail, std::vector<FoundEntry>* out) {
    if (!isRoot && !skipDots) {
        for (const char* dot : {".", ".."}) {
            FoundEntry entry{FromUtf8(dot), {}};
            if (MatchFindPattern(pattern, entry.name) && StatEntry(dirfd(stream), dot, &entry.info) == 0) {
                out->push_back(std::move(entry));
            }
        }
    }
    const size_t dots = out->size();
    while (!firstOnly || out->empty()) {
        dirent* host = readdir(stream);
        if (host == nullptr) break;
        if (std::strcmp(host->d_name, ".") == 0 || std::strcmp(host->d_name, "..") == 0) continue;
        FoundEntry entry;
        if (!Utf8ToUtf16(host->d_name, entry.name) || !IsWindowsName(entry.name) ||
            !MatchFindPattern(pattern, entry.name)) {
            continue;
        }
        if (detail == Detail::kNamesAndKinds && KindFromListing(host->d_type, &entry.info)) {
            entry.complete = false;
            out->push_back(std::move(entry));
            continue;
        }
        // An entry removed since readdir saw it is simply not reported.
        if (StatEntry(dirfd(stream), host->d_name, &entry.info) == 0) out->push_back(std::move(entry));
    }
    closedir(stream);
    std::vector<std::pair<std::u16string, size_t>> keys;
    for (size_t i = dots; i < out->size(); ++i) keys.emplace_back(Folded((*out)[i].name), i);
    std::sort(keys.begin(), keys.end(), [out](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : (*out)[a.second].name < (*out)[b.second].name;
    });
    std::vector<FoundEntry> sorted(std::make_move_iterator(out->begin()),
                                   std::make_move_iterator(out->begin() + static_cast<ptrdiff_t>(dots)));
    for (const auto& key : keys) sorted.push_back(std::move((*out)[key.second]));
    *out = std::move(sorted);
}

// The entries of the directory `dir` whose names match `pattern`, as ReadDirectory lists them
// (with the dots, complete). Returns 0 or the errno of opening the directory.
int ListDirectory(const std::string& dir, std::u16string_view pattern, bool isRoot, bool firstOnly,
                  std::vector<FoundEntry>* out) {
    DIR* stream = opendir(dir.c_str());
    if (stream == nullptr) return errno;
    ReadDirectory(stream, pattern, isRoot, false, firstOnly, Detail::kComplete, out);
    return 0;
}

// The entries `pattern` finds (with `firstOnly`, at most one: see ListDirectory), or the Win32
// error.
DWORD Search(const WCHAR* pattern, bool firstOnly, std::vector<FoundEntry>* entries) {
    const std::u16string_view text(pattern);
    if (!text.empty() && (text.back() == u'\\' || text.back() == u'/')) return ERROR_FILE_NOT_FOUND;
    NativePath native;
    if (DWORD error = NormalizePath(text, PathWildcards::LastComponent, &native)) return error;
    if (native.IsRoot()) return ERROR_FILE_NOT_FOUND;  // no entry name left ("C:", "\\..")

    const size_t slash = native.path.rfind(u'/');
    const std::u16string last = native.path.substr(slash + 1);
    if (!HasWildcard(last)) {
        std::string whole;
        if (!Utf16ToUtf8(native.path, whole)) return ERROR_INVALID_NAME;
        whole = MatchCase(whole);
        FoundEntry entry;
        if (int error = StatEntry(AT_FDCWD, whole.c_str(), &entry.info)) {
            return Win32ErrorFromErrno(error, whole.c_str());
        }
        entry.name = FromUtf8(whole.substr(whole.rfind('/') + 1));
        entries->push_back(std::move(entry));
        return ERROR_SUCCESS;
    }
    std::string dir;
    if (!Utf16ToUtf8(native.path.substr(0, std::max<size_t>(slash, 1)), dir)) return ERROR_INVALID_NAME;
    if (int error = ListDirectory(MatchCase(dir), last, slash <= native.rootLength, firstOnly, entries)) {
        // The directory part is what is missing here.
        return (error == ENOENT || error == ENOTDIR) ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(error);
    }
    return entries->empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}

}  // namespace

bool MatchFindPattern(std::u16string_view pattern, std::u16string_view name) {
    if (pattern == u"*.*") return true;
    // Greedy matching with one back-tracking point: the last '*' seen.
    size_t p = 0, n = 0, star = std::u16string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && (pattern[p] == u'?' || FoldCase(pattern[p]) == FoldCase(name[n]))) {
            ++p;
            ++n;
        } else if (star != std::u16string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    return p == pattern.size();
}

bool FindsAnyEntry(LPCWSTR pattern) {
    if (pattern == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::vector<FoundEntry> entries;
    if (DWORD error = Search(pattern, true, &entries)) {
        SetLastError(error);
        return false;
    }
    SetLastError(ERROR_SUCCESS);
    return true;
}

HostDirectory::~HostDirectory() { Close(); }

HostDirectory::HostDirectory(HostDirectory&& other) noexcept
    : fd_(other.fd_), hostPath_(std::move(other.hostPath_)) {
    other.fd_ = -1;
    other.hostPath_.clear();
}

HostDirectory& HostDirectory::operator=(HostDirectory&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        hostPath_ = std::move(other.hostPath_);
        other.fd_ = -1;
        other.hostPath_.clear();
    }
    return *this;
}

void HostDirectory::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    hostPath_.clear();
}

DWORD HostDirectory::Open(LPCWSTR path) {
    Close();
    if (path == nullptr) return ERROR_INVALID_PARAMETER;
    NativePath native;
    if (DWORD error = NormalizePath(path, PathWildcards::Refuse, &native)) return error;
    std::string host;
    if (!Utf16ToUtf8(native.path, host)) return ERROR_INVALID_NAME;
    while (host.size() > 1 && host.back() == '/') host.pop_back();
    // Found as the directory of a find pattern is found.
    host = MatchCase(host);
    const int fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return (errno == ENOENT || errno == ENOTDIR) ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno);
    fd_ = fd;
    hostPath_ = std::move(host);
    return ERROR_SUCCESS;
}

DWORD HostDirectory::List(std::u16string_view pattern, bool namesAndKinds, std::vector<ListedEntry>* entries) const {
    entries->clear();
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    // A description of its own, so no listing starts where another left the read position.
    const int fd = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Win32ErrorFromErrno(errno);
    DIR* stream = fdopendir(fd);
    if (stream == nullptr) {
        const int error = errno;
        close(fd);
        return Win32ErrorFromErrno(error);
    }
    ReadDirectory(stream, pattern, false, true, false, namesAndKinds ? Detail::kNamesAndKinds : Detail::kComplete,
                  entries);
    return ERROR_SUCCESS;
}

}  // namespace plat

extern "C" {

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
    if (pattern == nullptr || data == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::vector<plat::FoundEntry> entries;
    if (DWORD error = plat::Search(pattern, false, &entries)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    auto search = plat::MakeObject<plat::FindObject>(std::move(entries));
    plat::ToFindData(*search->Next(), data);
    SetLastError(ERROR_SUCCESS);
    return plat::NewHandle(search.get());
}

BOOL FindNextFileW(HANDLE search, LPWIN32_FIND_DATAW data) {
    plat::ObjectRef<plat::FindObject> object = plat::ReferenceSearch(search);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (data == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const plat::FoundEntry* entry = object->Next();
    if (entry == nullptr) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    plat::ToFindData(*entry, data);
    return TRUE;
}

BOOL FindClose(HANDLE search) {
    if (!plat::ReferenceSearch(search)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(search);
}

}
