#include "platform/win32/path.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"
#include "platform/win32/file_error.h"
#include "platform/win32/settings.h"
#include "platform/win32/wstr.h"

namespace plat {
namespace {

bool IsSeparator(WCHAR c) { return c == u'\\' || c == u'/'; }
bool IsWildcard(WCHAR c) { return c == u'*' || c == u'?'; }
// Characters no Windows name holds, wildcards apart.
bool IsForbidden(WCHAR c) { return c < 0x20 || c == u'"' || c == u'<' || c == u'>' || c == u'|'; }
bool IsAsciiLetter(WCHAR c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// Splits `text` at every unit for which `separator` holds, dropping empty pieces.
template <class Pred>
std::vector<std::u16string_view> Split(std::u16string_view text, Pred separator) {
    std::vector<std::u16string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || separator(text[i])) {
            if (i > start) parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Applies `parts` to `stack`: "." is dropped, ".." pops one component (never below the
// stack's start), anything else is pushed.
void Apply(const std::vector<std::u16string_view>& parts, std::vector<std::u16string_view>& stack) {
    for (std::u16string_view part : parts) {
        if (part == u".") continue;
        if (part == u"..") {
            if (!stack.empty()) stack.pop_back();
            continue;
        }
        stack.push_back(part);
    }
}

std::u16string Join(std::u16string_view root, const std::vector<std::u16string_view>& parts) {
    std::u16string out;
    if (root != u"/") out = root;
    for (std::u16string_view part : parts) {
        out.push_back(u'/');
        out.append(part);
    }
    if (out.empty()) out = u"/";
    return out;
}

DWORD CurrentDirectory(std::u16string* out) {
    std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
    if (!cwd) return Win32ErrorFromErrno(errno);
    if (!Utf8ToUtf16(cwd.get(), *out)) return ERROR_NO_UNICODE_TRANSLATION;
    return ERROR_SUCCESS;
}

// Copies `text` out under the Windows convention of the directory calls: the length when it
// fits, else the size needed (with the terminator) and an empty buffer.
template <class Char>
DWORD CopyOut(const std::basic_string<Char>& text, DWORD size, Char* buffer) {
    if (buffer != nullptr && text.size() < size) {
        text.copy(buffer, text.size());
        buffer[text.size()] = 0;
        return static_cast<DWORD>(text.size());
    }
    if (buffer != nullptr && size > 0) buffer[0] = 0;
    return static_cast<DWORD>(text.size() + 1);
}

// The last step of both forms of GetFullPathName: the error of a failed normalisation, or the
// full path `full` handed out with its file part.
template <class Char>
DWORD HandOutFullPath(DWORD error, const std::basic_string<Char>& full, DWORD size, Char* buffer, Char** filePart) {
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    const DWORD result = CopyOut(full, size, buffer);
    if (result == full.size() && filePart != nullptr && full.back() != Char('/')) {
        *filePart = buffer + full.rfind(Char('/')) + 1;
    }
    return result;
}

// The native form of a directory setting, without a trailing '/'.
DWORD DirectorySetting(const char* name, const std::string& fallback, std::u16string* out) {
    std::u16string value;
    if (!Utf8ToUtf16(GetSettingOr(name, fallback), value)) return ERROR_INVALID_NAME;
    NativePath native;
    if (DWORD error = NormalizePath(value, PathWildcards::Refuse, &native)) return error;
    *out = std::move(native.path);
    if (out->size() > 1 && out->back() == u'/') out->pop_back();
    return ERROR_SUCCESS;
}

const char kDefaultWindowsDir[] = "/usr/share/velmora/windows";

}  // namespace

bool NativePath::IsRoot() const {
    size_t length = path.size();
    if (length > rootLength && path[length - 1] == u'/') --length;
    return length <= rootLength;
}

WCHAR FoldCase(WCHAR c) {
    if (c < 0x80) return ToLowerAscii(c);
    auto evenUpper = [c] { return (c & 1) == 0 ? WCHAR(c + 1) : c; };
    auto oddUpper = [c] { return (c & 1) == 1 ? WCHAR(c + 1) : c; };
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return WCHAR(c + 0x20);             // Latin-1
    if (c >= 0x100 && c <= 0x12F) return evenUpper();                           // Latin Extended-A
    if (c >= 0x132 && c <= 0x137) return evenUpper();
    if (c >= 0x139 && c <= 0x148) return oddUpper();
    if (c >= 0x14A && c <= 0x177) return evenUpper();
    if (c == 0x178) return 0xFF;
    if (c >= 0x179 && c <= 0x17E) return oddUpper();
    if (c == 0x17F) return u's';
    if (c == 0x386) return 0x3AC;                                                // Greek
    if (c >= 0x388 && c <= 0x38A) return WCHAR(c + 37);
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return WCHAR(c + 63);
    if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return WCHAR(c + 0x20);
    if (c == 0x3C2) return 0x3C3;
    if (c >= 0x400 && c <= 0x40F) return WCHAR(c + 0x50);                        // Cyrillic
    if (c >= 0x410 && c <= 0x42F) return WCHAR(c + 0x20);
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF)) return evenUpper();
    if (c == 0x4C0) return 0x4CF;
    if (c >= 0x4C1 && c <= 0x4CE) return oddUpper();
    if (c >= 0x4D0 && c <= 0x52F) return evenUpper();
    if (c >= 0x531 && c <= 0x556) return WCHAR(c + 0x30);                        // Armenian
    if ((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) return evenUpper();
    if (c >= 0xFF21 && c <= 0xFF3A) return WCHAR(c + 0x20);                      // full-width
    return c;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldCase(a[i]) != FoldCase(b[i])) return false;
    }
    return true;
}

bool IsWindowsName(std::u16string_view name) {
    if (name.empty()) return false;
    for (WCHAR c : name) {
        if (IsSeparator(c) || c == u':' || IsWildcard(c) || IsForbidden(c)) return false;
    }
    return true;
}

DWORD DriveRoot(WCHAR letter, std::u16string* root) {
    if (!IsAsciiLetter(letter)) return ERROR_INVALID_DRIVE;
    const std::string name = std::string("VELMORA_DRIVE_") + static_cast<char>(ToUpperAscii(letter));
    std::u16string value;
    if (!Utf8ToUtf16(GetSettingOr(name.c_str(), "/"), value) || value.empty() || value[0] != u'/') {
        return ERROR_INVALID_DRIVE;
    }
    std::vector<std::u16string_view> stack;
    Apply(Split(value, [](WCHAR c) { return c == u'/'; }), stack);
    *root = Join(u"/", stack);
    return ERROR_SUCCESS;
}

DWORD NormalizePath(std::u16string_view path, PathWildcards wildcards, NativePath* out) {
    if (path.empty()) return ERROR_PATH_NOT_FOUND;

    std::u16string root = u"/";
    std::u16string base;  // the directory a relative path starts from, when there is one
    std::u16string_view rest = path;
    if (path.size() >= 2 && IsAsciiLetter(path[0]) && path[1] == u':') {
        if (DWORD error = DriveRoot(path[0], &root)) return error;
        rest = path.substr(2);  // "X:name" also starts at the drive's root
    } else if (!IsSeparator(path[0])) {
        if (DWORD error = CurrentDirectory(&base)) return error;
    }

    std::vector<std::u16string_view> parts = Split(rest, IsSeparator);
    for (size_t i = 0; i < parts.size(); ++i) {
        for (WCHAR c : parts[i]) {
            if (c == u':' || IsForbidden(c)) return ERROR_INVALID_NAME;
            if (IsWildcard(c) &&
                (wildcards == PathWildcards::Refuse ||
                 (wildcards == PathWildcards::LastComponent && i + 1 != parts.size()))) {
                return ERROR_INVALID_NAME;
            }
        }
    }

    // The current directory is a host path: only '/' separates it, and it may go up to "/".
    std::vector<std::u16string_view> stack;
    Apply(Split(base, [](WCHAR c) { return c == u'/'; }), stack);
    Apply(parts, stack);

    out->path = Join(root, stack);
    out->rootLength = root.size();
    if (IsSeparator(path.back()) && out->path.back() != u'/') out->path += u'/';
    return ERROR_SUCCESS;
}

namespace {

// Directory listings by folded name, so that looking for a case variant of a missing name does
// not read a large directory again for every new file made in it (an extraction of N files into
// one directory would otherwise read it N times). A listing is used only while the directory's
// identity and change times are those it was read at; this process's own creations keep it
// current (NoteHostEntryCreated), its removals drop it.
struct Listing {
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    timespec changed{};
    std::unordered_map<std::u16string, std::string> byFolded;  // folded name -> smallest real name
};

constexpr size_t kMaxListings = 32;
constexpr size_t kMaxListedEntries = 1 << 18;

std::mutex g_listingLock;
std::unordered_map<std::string, Listing>& Listings() {
    static auto* listings = new std::unordered_map<std::string, Listing>();
    return *listings;
}

std::u16string Folded(std::u16string_view name) {
    std::u16string out(name);
    for (WCHAR& c : out) c = FoldCase(c);
    return out;
}

bool SameTimes(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool IsCurrent(const Listing& listing, const struct stat& st) {
    return listing.device == st.st_dev && listing.inode == st.st_ino && SameTimes(listing.modified, st.st_mtim) &&
           SameTimes(listing.changed, st.st_ctim);
}

void Stamp(Listing* listing, const struct stat& st) {
    listing->device = st.st_dev;
    listing->inode = st.st_ino;
    listing->modified = st.st_mtim;
    listing->changed = st.st_ctim;
}

// Keeps `name` as the entry for its folded form when it is the smallest real name of that form.
void Offer(Listing* listing, const std::u16string& name, const char* real) {
    std::string& best = listing->byFolded[Folded(name)];
    if (best.empty() || std::string_view(real) < best) best = real;
}

// Reads the directory `dir` into a listing; false when it cannot be read or is too large to keep.
bool ReadListing(const std::string& dir, Listing* listing) {
    DIR* handle = opendir(dir.c_str());
    if (handle == nullptr) return false;
    bool kept = true;
    while (dirent* entry = readdir(handle)) {
        std::u16string name;
        if (!Utf8ToUtf16(entry->d_name, name) || !IsWindowsName(name)) continue;
        if (listing->byFolded.size() >= kMaxListedEntries) {
            kept = false;
            break;
        }
        Offer(listing, name, entry->d_name);
    }
    closedir(handle);
    return kept;
}

// The parent directory and last component of an absolute host path without trailing '/'.
bool SplitLast(std::string path, std::string* parent, std::string* name) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 >= path.size()) return false;
    *parent = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
    return true;
}

}  // namespace

std::string CaseVariant(const std::string& dir, std::u16string_view wanted) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    const std::u16string key = Folded(wanted);
    {
        std::lock_guard<std::mutex> guard(g_listingLock);
        auto found = Listings().find(dir);
        if (found != Listings().end() && IsCurrent(found->second, st)) {
            auto hit = found->second.byFolded.find(key);
            if (hit == found->second.byFolded.end()) return {};
            // Change times tick coarsely, so a name removed by another process in the same tick
            // leaves the times as they were: a name found is checked, and read again when gone.
            struct stat entry;
            const std::string path = (dir == "/" ? dir : dir + "/") + hit->second;
            if (lstat(path.c_str(), &entry) == 0) return hit->second;
        }
    }
    Listing listing;
    Stamp(&listing, st);
    const bool kept = ReadListing(dir, &listing);
    auto hit = listing.byFolded.find(key);
    std::string best = hit == listing.byFolded.end() ? std::string() : hit->second;
    // A listing read while the directory changed would be stale at once: keep it only when the
    // directory still shows the times it was read at.
    struct stat after;
    if (kept && stat(dir.c_str(), &after) == 0 && IsCurrent(listing, after)) {
        std::lock_guard<std::mutex> guard(g_listingLock);
        if (Listings().size() >= kMaxListings) Listings().clear();
        Listings()[dir] = std::move(listing);
    }
    return best;
}

void NoteHostEntryCreated(const std::string& hostPath) {
    std::string parent, name;
    std::u16string wide;
    if (!SplitLast(hostPath, &parent, &name) || !Utf8ToUtf16(name, wide) || !IsWindowsName(wide)) return;
    std::lock_guard<std::mutex> guard(g_listingLock);
    auto found = Listings().find(parent);
    if (found == Listings().end()) return;
    struct stat st;
    if (stat(parent.c_str(), &st) != 0) {
        Listings().erase(found);
        return;
    }
    Offer(&found->second, wide, name.c_str());
    Stamp(&found->second, st);
}

void NoteHostEntryRemoved(const std::string& hostPath) {
    std::string parent, name;
    if (!SplitLast(hostPath, &parent, &name)) return;
    std::lock_guard<std::mutex> guard(g_listingLock);
    Listings().erase(parent);
}

std::string MatchCase(const std::string& hostPath) {
    struct stat st;
    if (hostPath.empty() || lstat(hostPath.c_str(), &st) == 0 || errno != ENOENT) return hostPath;

    const bool trailing = hostPath.size() > 1 && hostPath.back() == '/';
    // The usual miss is a new name in a directory that exists as written: then only the last
    // component needs matching, and the walk below would come to the same answer with one lstat
    // per component.
    const size_t slash = hostPath.rfind('/');
    if (!trailing && hostPath[0] == '/' && slash > 0 && slash + 1 < hostPath.size() &&
        hostPath.find("//") == std::string::npos) {
        const std::string parent = hostPath.substr(0, slash);
        if (lstat(parent.c_str(), &st) == 0) {
            const std::string last = hostPath.substr(slash + 1);
            std::u16string wanted;
            const std::string best = Utf8ToUtf16(last, wanted) ? CaseVariant(parent, wanted) : std::string();
            return parent + "/" + (best.empty() ? last : best);
        }
    }
    std::string out;
    size_t pos = 0;
    bool matching = true;
    while (pos < hostPath.size()) {
        while (pos < hostPath.size() && hostPath[pos] == '/') ++pos;
        if (pos >= hostPath.size()) break;
        size_t end = hostPath.find('/', pos);
        if (end == std::string::npos) end = hostPath.size();
        const std::string part = hostPath.substr(pos, end - pos);
        pos = end;

        const std::string exact = out + "/" + part;
        if (matching && lstat(exact.c_str(), &st) != 0) {
            matching = false;
            std::u16string wanted;
            const std::string best = errno == ENOENT && Utf8ToUtf16(part, wanted)
                                         ? CaseVariant(out.empty() ? "/" : out, wanted)
                                         : std::string();
            if (!best.empty()) {
                out += "/" + best;
                matching = true;
                continue;
            }
        }
        out = exact;
    }
    if (out.empty()) out.assign(1, '/');  // not = "/": GCC 12 -O3 warns falsely (-Wrestrict)
    if (trailing && out.back() != '/') out += '/';
    return out;
}

bool KeptListingLacks(const std::string& hostPath) {
    // The paths MatchCase settles by the last component's listing alone.
    const size_t slash = hostPath.rfind('/');
    if (hostPath.empty() || hostPath[0] != '/' || hostPath.back() == '/' || slash == 0 ||
        hostPath.find("//") != std::string::npos) {
        return false;
    }
    const std::string parent = hostPath.substr(0, slash);
    std::u16string wanted;
    if (!Utf8ToUtf16(std::string_view(hostPath).substr(slash + 1), wanted)) return false;
    {
        std::lock_guard<std::mutex> guard(g_listingLock);
        if (Listings().find(parent) == Listings().end()) return false;  // no stat for nothing
    }
    struct stat st;
    if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::lock_guard<std::mutex> guard(g_listingLock);
    auto found = Listings().find(parent);
    return found != Listings().end() && IsCurrent(found->second, st) &&
           found->second.byFolded.find(Folded(wanted)) == found->second.byFolded.end();
}

DWORD ExactHostPathOf(const WCHAR* path, std::string* hostPath) {
    if (path == nullptr) return ERROR_INVALID_PARAMETER;
    NativePath native;
    if (DWORD error = NormalizePath(path, PathWildcards::Refuse, &native)) return error;
    if (!Utf16ToUtf8(native.path, *hostPath)) return ERROR_INVALID_NAME;
    return ERROR_SUCCESS;
}

DWORD HostPathOf(const WCHAR* path, std::string* hostPath) {
    std::string exact;
    if (DWORD error = ExactHostPathOf(path, &exact)) return error;
    *hostPath = MatchCase(exact);
    return ERROR_SUCCESS;
}

}  // namespace plat

extern "C" {

DWORD GetFullPathNameW(LPCWSTR path, DWORD size, LPWSTR buffer, LPWSTR* filePart) {
    if (filePart != nullptr) *filePart = nullptr;
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    plat::NativePath native;
    const DWORD error = plat::NormalizePath(path, plat::PathWildcards::Anywhere, &native);
    return plat::HandOutFullPath(error, native.path, size, buffer, filePart);
}

DWORD GetFullPathNameA(LPCSTR path, DWORD size, LPSTR buffer, LPSTR* filePart) {
    if (filePart != nullptr) *filePart = nullptr;
    std::u16string wide;
    if (path == nullptr || !plat::MultiByteToUtf16(GetACP(), path, wide)) {
        SetLastError(path == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_NAME);
        return 0;
    }
    plat::NativePath native;
    const DWORD error = plat::NormalizePath(wide, plat::PathWildcards::Anywhere, &native);
    std::string ansi;
    if (error == ERROR_SUCCESS) plat::Utf16ToMultiByteLossy(GetACP(), native.path, "?", ansi);
    return plat::HandOutFullPath(error, ansi, size, buffer, filePart);
}

DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer) {
    std::u16string cwd;
    if (DWORD error = plat::CurrentDirectory(&cwd)) {
        SetLastError(error);
        return 0;
    }
    return plat::CopyOut(cwd, size, buffer);
}

BOOL SetCurrentDirectoryW(LPCWSTR path) {
    std::string host;
    if (DWORD error = plat::HostPathOf(path, &host)) {
        SetLastError(error);
        return FALSE;
    }
    if (chdir(host.c_str()) == 0) return TRUE;
    const int error = errno;
    struct stat st;
    if (error == ENOTDIR && stat(host.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
    } else {
        plat::SetLastErrorFromErrno(error, host.c_str());
    }
    return FALSE;
}

BOOL SetCurrentDirectoryA(LPCSTR path) {
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string wide;
    if (!plat::MultiByteToUtf16(GetACP(), path, wide)) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    return SetCurrentDirectoryW(wide.c_str());
}

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
    std::u16string dir;
    if (DWORD error = plat::DirectorySetting("VELMORA_WINDOWS_DIR", plat::kDefaultWindowsDir, &dir)) {
        SetLastError(error);
        return 0;
    }
    return plat::CopyOut(dir, size, buffer);
}

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
    std::u16string windows;
    if (DWORD error = plat::DirectorySetting("VELMORA_WINDOWS_DIR", plat::kDefaultWindowsDir, &windows)) {
        SetLastError(error);
        return 0;
    }
    std::string fallback;
    plat::Utf16ToUtf8(windows + (windows == u"/" ? u"" : u"/") + u"system32", fallback);
    std::u16string dir;
    if (DWORD error = plat::DirectorySetting("VELMORA_SYSTEM_DIR", fallback, &dir)) {
        SetLastError(error);
        return 0;
    }
    return plat::CopyOut(dir, size, buffer);
}

}
