// The host storage. Every operation maps its path arguments (std_fs.h), then makes one Win32
// call on root + mapped path; the checks of a rooted storage come before any host access.
#include "framework/storage/std_fs.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "framework/storage/std_fs_file.h"
#include "framework/storage/std_fs_find.h"
#include "framework/storage/tree_copy.h"
#include "platform/com/factory.h"
#include "platform/win32/file.h"
#include "platform/win32/find.h"
#include "platform/win32/path.h"
#include "platform/win32/wstr.h"

namespace velmora {

namespace {

bool IsSeparator(WCHAR c) { return c == u'/' || c == u'\\'; }

bool HasWildcard(std::u16string_view text) { return text.find_first_of(u"*?") != std::u16string_view::npos; }

// "X:" followed by nothing but separators: a drive's root directory.
bool IsDriveRoot(std::u16string_view path) {
    // Cuts both short text and relative names: "c:" and "C:\\/" pass, while "c:save" fails at the
    // first character after the colon that is no separator.
    if (path.size() < 2 || path[1] != u':') return false;
    const WCHAR letter = path[0];
    if (!((letter >= u'a' && letter <= u'z') || (letter >= u'A' && letter <= u'Z'))) return false;
    for (size_t i = 2; i < path.size(); ++i) {
        if (!IsSeparator(path[i])) return false;
    }
    return true;
}

// True when FindFirstFileW would find anything for `pattern`; asked without reading and
// sorting the whole directory.
bool FindsSomething(const std::u16string& pattern) { return plat::FindsAnyEntry(pattern.c_str()); }

// The canonical form of the host path `path`, or empty when it cannot be resolved.
std::string RealPath(const std::string& path) {
    // With a null second argument, realpath allocates the result itself, so the pointer is
    // released with free. It fails when a component is missing, which gives the empty string here.
    std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

// True when the link `link` resolves to a place inside `realRoot` (a canonical path).
bool LeadsInside(const std::string& link, const std::string& realRoot) {
    const std::string target = RealPath(link);
    // A dangling link has no canonical target and so counts as leading outside. Otherwise a create
    // through it could place a file beyond the root.
    return !target.empty() && HostPathInside(target, realRoot);
}

// Brings its own separator, so it is appended to a directory path whose trailing separator has
// been cut.
const std::u16string kAllEntries = u"\\*.*";

}  // namespace

// --- Path rules ----------------------------------------------------------------------------------

HRESULT CopyPathOut(std::u16string_view text, DWORD bufferChars, WCHAR* buffer) {
    // Copies all of the text or none of it. The terminator needs a place too, so three characters
    // need bufferChars of at least 4; with 3 the buffer is filled with zeros and E_OUTOFMEMORY is
    // returned. On success the rest of the buffer is zeroed as well.
    if (buffer == nullptr) return E_POINTER;
    const bool fits = text.size() < bufferChars;
    const size_t copied = fits ? text.size() : 0;
    for (size_t i = 0; i < copied; ++i) buffer[i] = text[i];
    for (size_t i = copied; i < bufferChars; ++i) buffer[i] = 0;
    return fits ? S_OK : E_OUTOFMEMORY;
}

// Joins a path with the current directory by text alone: "." and ".." stay as they are, and a path
// that starts with a separator ignores `current`.
std::u16string MapStoragePath(std::u16string_view path, std::u16string_view current, PathForm form,
                              WCHAR separator) {
    if (form == PathForm::kDirectory) {
        if (path.empty()) return std::u16string(current);
        // Drops a single trailing separator, so "save/" becomes "save" but "save//" keeps one. The
        // size test leaves "/" whole.
        if (path.size() > 1 && IsSeparator(path.back())) path.remove_suffix(1);
    }
    if (!path.empty() && IsSeparator(path.front())) return std::u16string(path);
    std::u16string out(current);
    // A current directory that ends with a separator ("/") needs none inserted.
    if (!current.empty() && !IsSeparator(current.back())) out += separator;
    out += path;
    return out;
}

// Resolves a path lexically, with a stack of components, and writes it with "/" separators:
// "\\a\\.\\b\\..\\c" becomes "/a/c". A trailing separator survives as one "/", and an empty path
// becomes "/". On false, `out` is left untouched. The stack holds views into `path`, so `out` must
// not be the string that `path` views.
bool NormalizeRootedPath(std::u16string_view path, std::u16string* out) {
    std::vector<std::u16string_view> stack;
    size_t start = 0;
    // Runs one step past the end, so that the last component is handled like those followed by a
    // separator.
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && !IsSeparator(path[i])) continue;
        const std::u16string_view part = path.substr(start, i - start);
        start = i + 1;
        if (part.empty() || part == u".") continue;
        if (part == u"..") {
            // A ".." with nothing left to pop would climb above the root: "/a/../../b" fails here
            // instead of being clamped to "/b".
            if (stack.empty()) return false;
            stack.pop_back();
            continue;
        }
        // A colon is refused in a component, so a drive or mount prefix cannot slip into the
        // middle of a rooted path.
        if (part.find(u':') != std::u16string_view::npos) return false;
        stack.push_back(part);
    }
    out->clear();
    for (std::u16string_view part : stack) {
        out->push_back(u'/');
        out->append(part);
    }
    if (out->empty() || (!path.empty() && IsSeparator(path.back()))) out->push_back(u'/');
    return true;
}

// Keeps everything up to the first colon as a prefix and completes the rest from `current`:
// "x:a.txt" with current "/save" gives "x:/save/a.txt". When rooted, the part behind the prefix is
// normalized, and a path that climbs out returns E_ACCESSDENIED with the outputs unset.
HRESULT FullStoragePath(std::u16string_view path, std::u16string_view current, bool rooted, std::u16string* out,
                        size_t* filePart) {
    const size_t colon = path.find(u':');
    const size_t prefixLength = colon == std::u16string_view::npos ? 0 : colon + 1;
    const std::u16string_view rest = path.substr(prefixLength);
    const bool absolute = !rest.empty() && IsSeparator(rest.front());

    std::u16string joined;
    if (!absolute) {
        joined = current;
        if (!current.empty() && !IsSeparator(current.back())) joined += u'/';
    }
    joined += rest;

    std::u16string result(path.substr(0, prefixLength));
    if (rooted) {
        std::u16string normal;
        if (!NormalizeRootedPath(joined, &normal)) return E_ACCESSDENIED;
        result += normal;
    } else {
        result += joined;
    }

    size_t part = 0;
    // Searches backwards for a character that follows a separator and is none itself, the start of
    // the last component. "/a/b" gives 3; "/save/" gives 1, as trailing separators are passed
    // over; "/" gives 0.
    for (size_t i = result.size(); i > 1; --i) {
        if (IsSeparator(result[i - 2]) && !IsSeparator(result[i - 1])) {
            part = i - 1;
            break;
        }
    }
    *out = std::move(result);
    *filePart = part;
    return S_OK;
}

// Turns a computed path into the caller's buffer and file part pointer. A failed `computed` still
// clears the buffer, and any failure, a buffer that is too small included, points `filePart` at
// the start of the buffer.
HRESULT FullPathOut(HRESULT computed, const std::u16string& text, size_t part, DWORD bufferChars, WCHAR* buffer,
                    WCHAR** filePart) {
    HRESULT hr = computed;
    if (SUCCEEDED(hr)) {
        hr = CopyPathOut(text, bufferChars, buffer);
    } else if (buffer != nullptr) {
        CopyPathOut(u"", bufferChars, buffer);
    }
    if (filePart != nullptr) *filePart = SUCCEEDED(hr) ? buffer + part : buffer;
    return hr;
}

bool HostPathInside(std::string_view path, std::string_view directory) {
    if (directory.empty() || path.substr(0, directory.size()) != directory) return false;
    // A shared prefix is not enough, the match must end at a component boundary: "/srv/data2" is
    // not inside "/srv/data", while "/srv/data" itself and "/srv/data/x" are.
    return path.size() == directory.size() || directory.back() == '/' || path[directory.size()] == '/';
}

// --- RootFence -----------------------------------------------------------------------------------

RootFence RootFence::Around(const std::u16string& root) {
    RootFence fence;
    fence.root_ = root.empty() ? u"/" : root;
    // Win32 reads a bare "C:" as the current directory of that drive, so the fence names the root
    // directory with "C:/".
    if (IsDriveRoot(fence.root_)) fence.root_ += u'/';
    // Nothing lies outside "/".
    fence.active_ = fence.root_ != u"/";
    return fence;
}

// Gives the root in two forms: `host` as mapped, to compare with mapped paths, and `real` with
// links resolved, to compare with link targets. The root itself may lie behind a link, so the two
// can differ.
void RootFence::Locate(std::string* host, std::string* real) const {
    if (plat::HostPathOf(root_.c_str(), host) != ERROR_SUCCESS) *host = plat::ToUtf8(root_);
    // Check starts its walk at the length of this string and HostPathInside compares against it,
    // so the form without trailing slash is used, except for "/".
    if (host->size() > 1 && host->back() == '/') host->pop_back();
    *real = RealPath(*host);
    // A root that cannot be resolved is compared under its mapped name.
    if (real->empty()) *real = *host;
}

// Walks the host path below the root component by component and refuses links that resolve
// outside. `followLast` tells whether the host call will follow a link in the last component; if
// not, that component is left unchecked, since the call acts on the link itself.
HRESULT RootFence::Check(const std::u16string& path, bool followLast) const {
    if (!active_) return S_OK;
    std::u16string text = path;
    const size_t slash = text.find_last_of(u"/\\");
    if (HasWildcard(slash == std::u16string::npos ? text : text.substr(slash + 1))) {
        // A pattern: its directory is followed, its last component is no name on the host.
        text.resize(slash == std::u16string::npos ? 0 : slash + 1);
        followLast = true;
    }
    std::string host;
    // A path the platform cannot map fails the host call in the same way; nothing to police.
    if (text.empty() || plat::HostPathOf(text.c_str(), &host) != ERROR_SUCCESS) return S_OK;
    std::string rootHost, rootReal;
    Locate(&rootHost, &rootReal);
    if (!HostPathInside(host, rootHost)) return E_ACCESSDENIED;
    // For root "/srv/d" and path "/srv/d/a/b", the prefixes tested are "/srv/d/a" and then
    // "/srv/d/a/b". The root's own components are not tested, as links above it belong to the
    // root's location.
    for (size_t pos = rootHost.size(); pos < host.size();) {
        while (pos < host.size() && host[pos] == '/') ++pos;
        if (pos >= host.size()) break;
        size_t end = host.find('/', pos);
        if (end == std::string::npos) end = host.size();
        // Trailing slashes do not make another component, so "a" is the last one in both
        // "/srv/d/a" and "/srv/d/a/".
        const bool last = host.find_first_not_of('/', end) == std::string::npos;
        if (last && !followLast) break;
        const std::string prefix = host.substr(0, end);
        // lstat looks at the link itself; stat would follow it and the S_ISLNK test could not
        // succeed.
        struct stat st;
        // From the first missing component on, nothing exists that could lead anywhere.
        if (lstat(prefix.c_str(), &st) != 0) break;
        if (S_ISLNK(st.st_mode) && !LeadsInside(prefix, rootReal)) return E_ACCESSDENIED;
        pos = end;
    }
    return S_OK;
}

// Tests a single entry of a host directory and does not check `directory` itself. Entries that are
// no links, or that lstat cannot find, are admitted; a link is admitted when its target resolves
// inside the root.
bool RootFence::AdmitsEntry(const std::string& directory, std::u16string_view name) const {
    if (!active_) return true;
    std::string path = directory;
    if (path.empty() || path.back() != '/') path += '/';
    path += plat::ToUtf8(name);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    std::string rootHost, rootReal;
    Locate(&rootHost, &rootReal);
    return LeadsInside(path, rootReal);
}

// --- CCoStdFS ------------------------------------------------------------------------------------

CCoStdFS* CCoStdFS::FromStorage(ICoStorage* storage) { return dynamic_cast<CCoStdFS*>(storage); }

// Copies the whole state under the lock. An operation that works from one copy sees a root,
// current directory and fence that belong together, and holds no lock during host calls.
CCoStdFS::State CCoStdFS::Snapshot() const {
    std::lock_guard<std::mutex> guard(lock_);
    return state_;
}

bool CCoStdFS::IsRooted() const { return Snapshot().rooted; }

std::u16string CCoStdFS::Root() const { return Snapshot().root; }

// Makes `path` the root. The root is stored without trailing separator, because mapped paths bring
// their own: "/srv/d/" is kept as "/srv/d".
HRESULT CCoStdFS::SetRoot(const WCHAR* path) {
    if (path == nullptr) return E_POINTER;
    WCHAR full[MAX_PATH];
    const DWORD length = GetFullPathNameW(path, MAX_PATH, full, nullptr);
    // When the buffer is too small, GetFullPathNameW returns the size it needs, so a length of
    // MAX_PATH or more means `full` holds no result.
    if (length == 0 || length >= MAX_PATH) return E_FAIL;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The reset comes before the directory is looked up, so the current directory is "/" even
        // when the lookup returns E_FAIL.
        state_.current = u"/";
    }
    std::u16string root;
    if (IsDriveRoot(path)) {
        // The drive itself, as Win32 takes it in front of a path.
        root.assign(path, 2);
    } else {
        root.assign(full, length);
        if (!root.empty() && IsSeparator(root.back())) root.pop_back();
        if (!FindsSomething(root + kAllEntries)) return E_FAIL;
    }
    RootFence fence = RootFence::Around(root);
    // Root, flag and fence change under one lock, so no Snapshot can pair a new root with an old
    // fence.
    std::lock_guard<std::mutex> guard(lock_);
    state_.root = std::move(root);
    state_.rooted = true;
    state_.fence = std::move(fence);
    return S_OK;
}

// The common path step of the operations: join with the current directory, normalize if rooted,
// prepend the root, then check links. With root "/srv/d" and current "/save", "a.txt" gives mapped
// "/save/a.txt" and host "/srv/d/save/a.txt". `host` may be set even on failure, so callers must
// test the result first; `mapped` is set on success alone.
HRESULT CCoStdFS::Map(const State& state, const WCHAR* path, PathForm form, bool followLast, std::u16string* host,
                      std::u16string* mapped) {
    if (path == nullptr) return E_POINTER;
    // The separator chosen here shows in unrooted paths; a rooted path is rewritten with "/"
    // below.
    std::u16string m = MapStoragePath(path, state.current, form, form == PathForm::kFile ? u'/' : u'\\');
    if (state.rooted) {
        std::u16string normal;
        if (!NormalizeRootedPath(m, &normal)) return E_ACCESSDENIED;
        m = std::move(normal);
    }
    *host = state.root + m;
    if (state.rooted) {
        const HRESULT hr = state.fence.Check(*host, followLast);
        if (FAILED(hr)) return hr;
    }
    if (mapped != nullptr) *mapped = std::move(m);
    return S_OK;
}

// Resolves a storage directory to its canonical host path, links included. It must exist and be a
// directory; on failure `out` is left empty.
HRESULT CCoStdFS::CanonicalDirectory(const WCHAR* path, std::string* out) const {
    if (out == nullptr) return E_POINTER;
    out->clear();
    std::u16string host;
    const HRESULT hr = Map(Snapshot(), path, PathForm::kDirectory, true, &host);
    if (FAILED(hr)) return hr;
    std::string native;
    if (host.empty() || plat::HostPathOf(host.c_str(), &native) != ERROR_SUCCESS) return E_FAIL;
    const std::string real = RealPath(native);
    struct stat st;
    if (real.empty() || stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return E_FAIL;
    *out = real;
    return S_OK;
}

HRESULT CCoStdFS::MapDirectory(const WCHAR* path, std::u16string* host, RootFence* fence) const {
    if (host == nullptr || fence == nullptr) return E_POINTER;
    // Path and fence are taken from the same snapshot, so the fence returned is the one the path
    // was checked against.
    const State state = Snapshot();
    const HRESULT hr = Map(state, path, PathForm::kDirectory, true, host);
    if (SUCCEEDED(hr)) *fence = state.fence;
    return hr;
}

HRESULT CCoStdFS::CopyTo(const WCHAR* pattern, ICoStorage* destination, ICoCopyProgress* progress) {
    return CopyStorageTree(this, pattern, destination, progress);
}

HRESULT CCoStdFS::OpenFile(ICoFile** file, const WCHAR* path, DWORD access, DWORD disposition) {
    if (file == nullptr) return E_POINTER;
    *file = nullptr;
    std::u16string host;
    HRESULT hr = Map(Snapshot(), path, PathForm::kFile, true, &host);
    if (FAILED(hr)) return hr;
    // Zero for access or disposition selects the default: open an existing file for reading.
    // Opening follows a link in the last component, hence the `true` passed to Map.
    HANDLE handle = CreateFileW(host.c_str(), access != 0 ? access : GENERIC_READ, FILE_SHARE_READ, nullptr,
                                disposition != 0 ? disposition : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return E_FAIL;
    return NewStorageFile(handle, file);
}

HRESULT CCoStdFS::CreateDirectory(const WCHAR* path) {
    std::u16string host;
    const HRESULT hr = Map(Snapshot(), path, PathForm::kDirectory, false, &host);
    if (FAILED(hr)) return hr;
    // A directory that already exists counts as success. GetLastError must be read directly after
    // the call, before another call can replace it.
    return CreateDirectoryW(host.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS ? S_OK : E_FAIL;
}

HRESULT CCoStdFS::DeleteFile(const WCHAR* path) {
    std::u16string host;
    // Deleting removes a link and not its target, so the last component is not followed, and a
    // link that leads outside can still be deleted.
    const HRESULT hr = Map(Snapshot(), path, PathForm::kFile, false, &host);
    if (FAILED(hr)) return hr;
    return DeleteFileW(host.c_str()) ? S_OK : E_FAIL;
}

HRESULT CCoStdFS::RemoveDirectory(const WCHAR* path) {
    std::u16string host;
    const HRESULT hr = Map(Snapshot(), path, PathForm::kDirectory, false, &host);
    if (FAILED(hr)) return hr;
    return RemoveDirectoryW(host.c_str()) ? S_OK : E_FAIL;
}

HRESULT CCoStdFS::FindFiles(ICoFileFind** find, const WCHAR* pattern) {
    if (find == nullptr) return E_POINTER;
    *find = nullptr;
    const State state = Snapshot();
    std::u16string host;
    HRESULT hr = Map(state, pattern, PathForm::kFile, true, &host);
    if (FAILED(hr)) return hr;
    CCoStdFSFind* found = nullptr;
    hr = plat::com::CreateObject(&found);
    if (FAILED(hr)) return hr;
    // The search gets the fence that its pattern was checked against. Init must come before Reset,
    // whose failure releases the new object and leaves `*find` null.
    found->Init(std::move(host), state.fence);
    hr = found->Reset();
    if (FAILED(hr)) {
        found->Release();
        return hr;
    }
    *find = found;
    return S_OK;
}

HRESULT CCoStdFS::Commit() { return S_OK; }

HRESULT CCoStdFS::GetCurrentDirectory(DWORD bufferChars, WCHAR* buffer) {
    return CopyPathOut(Snapshot().current, bufferChars, buffer);
}

HRESULT CCoStdFS::GetFullPathName(const WCHAR* path, DWORD bufferChars, WCHAR* buffer, WCHAR** filePart) {
    if (path == nullptr) return FullPathOut(E_POINTER, {}, 0, bufferChars, buffer, filePart);
    const State state = Snapshot();
    std::u16string full;
    size_t part = 0;
    HRESULT hr = FullStoragePath(path, state.current, state.rooted, &full, &part);
    if (SUCCEEDED(hr) && state.rooted) {
        // The rest behind a mount prefix is a path of this storage: its links are checked too.
        const size_t colon = full.find(u':');
        // For "x:/save/a.txt" the part checked is "/save/a.txt" behind the root. A refusal here
        // still passes through FullPathOut, which clears the buffer.
        hr = state.fence.Check(state.root + full.substr(colon == std::u16string::npos ? 0 : colon + 1), true);
    }
    return FullPathOut(hr, full, part, bufferChars, buffer, filePart);
}

BOOL CCoStdFS::IsCompact() { return FALSE; }

BOOL CCoStdFS::Exists(const WCHAR* path) {
    std::u16string host;
    if (FAILED(Map(Snapshot(), path, PathForm::kDirectory, false, &host))) return FALSE;
    // The mapped path is itself used as the search pattern, so a path with wildcards exists when
    // some entry matches.
    return FindsSomething(host) ? TRUE : FALSE;
}

BOOL CCoStdFS::IsDirectory(const WCHAR* path) {
    // A lone separator is answered without a lookup. path[1] is read only after path[0] proved to
    // be a separator, so the read stays within the terminated string.
    if (path == nullptr || (IsSeparator(path[0]) && path[1] == 0)) return FALSE;
    std::u16string host, mapped;
    if (FAILED(Map(Snapshot(), path, PathForm::kDirectory, true, &host, &mapped)) || mapped.empty()) return FALSE;
    return FindsSomething(host + kAllEntries) ? TRUE : FALSE;
}

HRESULT CCoStdFS::MoveFile(const WCHAR* oldPath, const WCHAR* newPath) {
    // Both names are mapped from one snapshot, so a root change by another thread cannot split the
    // move between two roots. Neither last component is followed, as a rename acts on the names
    // themselves.
    const State state = Snapshot();
    std::u16string from, to;
    HRESULT hr = Map(state, oldPath, PathForm::kFile, false, &from);
    if (SUCCEEDED(hr)) hr = Map(state, newPath, PathForm::kFile, false, &to);
    if (FAILED(hr)) return hr;
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) ? S_OK : E_FAIL;
}

HRESULT CCoStdFS::SaveAsArchive(ICoFile* hostFile, ICoCopyProgress* progress) {
    return SaveStorageTree(this, hostFile, progress);
}

HRESULT CCoStdFS::SetCurrentDirectory(const WCHAR* path) {
    const State state = Snapshot();
    std::u16string host, mapped;
    const HRESULT hr = Map(state, path, PathForm::kDirectory, true, &host, &mapped);
    if (FAILED(hr)) return hr;
    if (!FindsSomething(host + kAllEntries)) return E_FAIL;
    // A rooted current directory is kept in its normal form, without trailing separator.
    if (state.rooted && mapped.size() > 1 && mapped.back() == u'/') mapped.pop_back();
    std::lock_guard<std::mutex> guard(lock_);
    state_.current = std::move(mapped);
    return S_OK;
}

HRESULT CreateStdFS(ICoStorage** out, const WCHAR* root) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    CCoStdFS* storage = nullptr;
    HRESULT hr = plat::com::CreateObject(&storage);
    if (FAILED(hr)) return hr;
    // A null root skips SetRoot. If SetRoot fails, the new object is released and `*out` stays
    // null.
    if (root != nullptr) {
        hr = storage->SetRoot(root);
        if (FAILED(hr)) {
            storage->Release();
            return hr;
        }
    }
    *out = storage;
    return S_OK;
}

HRESULT CoStdFSClassObject(REFIID iid, void** out) {
    return plat::com::ClassFactory<CCoStdFS, plat::com::FactoryCreation::kAggregatedOnly>::GetClassObject(iid, out);
}

}  // namespace velmora
