// The mount table: the path grammar, the table and search paths under one lock, the forwarding
// of every path operation with a reference on its storage, the tree copy through a view, SaveFile.
#include "framework/storage/file_system.h"

#include <algorithm>
#include <utility>

#include "framework/base/published.h"
#include "framework/storage/std_fs.h"
#include "framework/storage/vr_fs.h"
#include "platform/com/factory.h"
#include "platform/win32/file.h"

namespace velmora {
namespace {

using plat::com::ComPtr;

// The directory a find pattern lists: the pattern without its last component, "." (the current
// directory, also on a storage whose current directory is the process's) when it has none.
std::u16string PatternDirectory(std::u16string_view pattern) {
    // The separator is kept, so a pattern directly below the root still names the root: "/x*"
    // gives "/", "a/b*" gives "a/" and "*.txt" gives ".".
    const size_t cut = pattern.find_last_of(u"/\\");
    return cut == std::u16string_view::npos ? std::u16string(u".") : std::u16string(pattern.substr(0, cut + 1));
}

}  // namespace

// Every access to the mount table goes through this key, so "Data" and "DATA" share one entry.
// Only a to z are folded; other letters must match exactly, whatever the locale.
std::u16string MountKey(std::u16string_view name) {
    std::u16string key(name);
    for (WCHAR& c : key)
        if (c >= u'a' && c <= u'z') c = static_cast<WCHAR>(c - u'a' + u'A');
    return key;
}

// Splits at the first ':' only: "data:a/b" gives the key "DATA" and offset 5, and in "a:b:c" the
// rest is "b:c". A path without ':' or with one at its start has no prefix, which the empty key
// tells.
MountPrefix ParseMountPrefix(std::u16string_view path) {
    const size_t colon = path.find(u':');
    if (colon == std::u16string_view::npos || colon == 0) return {};
    return {MountKey(path.substr(0, colon)), colon + 1};
}

// --- Life ------------------------------------------------------------------------------------------

HRESULT CCoFileSystem::Create(ICoFileSystem** out) {
    return plat::com::CreateObjectAs<CCoFileSystem>(out);
}

// The pointer returned is borrowed: the references taken here end with the call, so the caller's
// own must keep the object alive. Another implementation of the interface gives null through the
// dynamic_cast.
CCoFileSystem* CCoFileSystem::FromUnknown(IUnknown* fileSystem) {
    if (fileSystem == nullptr) return nullptr;
    ComPtr<IUnknown> unknown(fileSystem);
    ComPtr<ICoFileSystem> face;
    if (FAILED(unknown.As(IID_ICoFileSystem, &face))) return nullptr;
    return dynamic_cast<CCoFileSystem*>(face.Get());
}

// SaveFile depends on this call, since it takes its buffer from the service stored here and
// answers E_OUTOFMEMORY without one. A later call replaces the service.
HRESULT CCoFileSystem::Init() {
    ComPtr<ICoMemory> memory = HoldPublished(&PublishedServices::memory);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    memory_.Swap(memory);
    return S_OK;  // the memory service held before goes with `memory`, outside the lock
}

HRESULT CCoFileSystem::UnmountAll() {
    std::unordered_map<std::u16string, ComPtr<ICoStorage>> gone;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        // Taking the whole table out in one step leaves an empty table for other threads at once.
        // The search paths stay.
        gone.swap(mounts_);
    }
    return S_OK;  // the storages are released here, with no lock held
}

void CCoFileSystem::FinalRelease() {
    UnmountAll();
    memory_.Reset();
}

// --- Resolution -------------------------------------------------------------------------------

CCoFileSystem::Resolved CCoFileSystem::Resolve(const WCHAR* path) {
    // With DATA mounted, "data:a/b" gives that storage and "a/b". Without it the published com
    // storage gets the whole "data:a/b", and a path without a prefix goes whole to the published
    // root. The result holds a reference, so the storage survives an Unmount during the call, but
    // rest points into path, which must outlive it.
    Resolved resolved;
    const MountPrefix prefix = ParseMountPrefix(path);
    if (!prefix.key.empty()) {
        // The lock covers only the lookup and the taking of the reference; the caller uses the
        // storage after it is released.
        std::lock_guard<std::recursive_mutex> guard(lock_);
        const auto found = mounts_.find(prefix.key);
        if (found != mounts_.end()) {
            resolved.storage = found->second;
            resolved.rest = path + prefix.restOffset;
        }
    }
    if (!resolved.storage) {
        // The defaults are the published storages, not the table entries of the same names.
        resolved.storage = HoldPublished(prefix.key.empty() ? &PublishedServices::root : &PublishedServices::com);
        resolved.rest = path;
    }
    // Compares objects and not names, so a mounted storage that is also the published root counts
    // as root.
    resolved.isRoot = resolved.storage && resolved.storage.Get() == Published().root;
    return resolved;
}

std::vector<std::u16string> CCoFileSystem::SearchPaths() {
    // Returns a copy made under the lock, so the caller can walk it while others change the list.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return searchPaths_;
}

// --- The table and the search paths ---------------------------------------------------------------

HRESULT CCoFileSystem::Mount(const WCHAR* name, ICoStorage* storage) {
    if (name == nullptr) return E_POINTER;
    const std::u16string_view text(name);
    // A name with ':' could never be reached: the grammar ends the name at the first one.
    if (text.empty() || text.find(u':') != std::u16string_view::npos || storage == nullptr) return E_INVALIDARG;
    // Declared outside the lambda so that it outlives the lock guard inside.
    ComPtr<ICoStorage> replaced;
    const HRESULT hr = GuardedStorageCall([&] {
        std::u16string key = MountKey(text);
        std::lock_guard<std::recursive_mutex> guard(lock_);
        // A new name gets an empty slot here, and then there is nothing to release afterwards.
        ComPtr<ICoStorage>& slot = mounts_[std::move(key)];
        replaced = std::move(slot);
        slot = ComPtr<ICoStorage>(storage);
        return S_OK;
    });
    return hr;  // a replaced storage is released here, outside the lock
}

HRESULT CCoFileSystem::Unmount(const WCHAR* name) {
    if (name == nullptr) return E_POINTER;
    ComPtr<ICoStorage> removed;
    return GuardedStorageCall([&] {
        // Empty names and names with ':' need no check of their own: Mount lets none in, so they
        // are simply not found.
        const std::u16string key = MountKey(name);
        std::lock_guard<std::recursive_mutex> guard(lock_);
        const auto found = mounts_.find(key);
        if (found == mounts_.end()) return E_FAIL;
        // Moved out before the erase, so the table's reference is dropped after the lock guard has
        // gone.
        removed = std::move(found->second);
        mounts_.erase(found);
        return S_OK;
    });
}

HRESULT CCoFileSystem::GetMount(ICoStorage** storage, const WCHAR* name) {
    if (storage == nullptr) return E_POINTER;
    *storage = nullptr;
    if (name == nullptr) return E_POINTER;
    return GuardedStorageCall([&] {
        const std::u16string key = MountKey(name);
        std::lock_guard<std::recursive_mutex> guard(lock_);
        // Looks in the table only. Unlike Resolve it does not fall back to the published storages.
        const auto found = mounts_.find(key);
        if (found == mounts_.end()) return E_FAIL;
        *storage = found->second.Get();  // borrowed: valid while it stays mounted
        return S_OK;
    });
}

HRESULT CCoFileSystem::AddSearchPath(const WCHAR* path) {
    if (path == nullptr) return E_POINTER;
    return GuardedStorageCall([&] {
        const Resolved resolved = Resolve(path);
        if (!resolved.storage) return E_FAIL;
        WCHAR full[MAX_PATH];
        const HRESULT hr = resolved.storage->GetFullPathName(path, MAX_PATH, full, nullptr);
        if (FAILED(hr)) return hr;
        // Guarantees a terminator before the buffer is read as a string.
        full[MAX_PATH - 1] = 0;
        // The full name is resolved from the start here, as it will be when an open tries this
        // search path.
        if (!IsDirectory(full)) return E_FAIL;
        std::lock_guard<std::recursive_mutex> guard(lock_);
        // Adding a path twice succeeds but keeps its first place, and the order of the list is the
        // order of the search. The comparison is exact, so another spelling is another entry.
        if (std::find(searchPaths_.begin(), searchPaths_.end(), full) == searchPaths_.end())
            searchPaths_.emplace_back(full);
        return S_OK;
    });
}

HRESULT CCoFileSystem::RemoveSearchPath(const WCHAR* path) {
    if (path == nullptr) return E_POINTER;
    return GuardedStorageCall([&] {
        const std::u16string_view text(path);
        std::lock_guard<std::recursive_mutex> guard(lock_);
        // Compared with the stored text, which is the full name AddSearchPath got from the storage
        // and not the path it was called with.
        const auto found = std::find(searchPaths_.begin(), searchPaths_.end(), text);
        if (found == searchPaths_.end()) return E_FAIL;
        searchPaths_.erase(found);
        return S_OK;
    });
}

// --- Forwarded operations ---------------------------------------------------------------------------

HRESULT CCoFileSystem::OpenFile(ICoFile** file, const WCHAR* path, DWORD access, DWORD disposition) {
    if (file == nullptr) return E_POINTER;
    *file = nullptr;
    if (path == nullptr) return E_POINTER;
    return GuardedStorageCall([&] {
        const Resolved resolved = Resolve(path);
        if (!resolved.storage) return E_FAIL;
        const HRESULT hr = resolved.storage->OpenFile(file, resolved.rest, access, disposition);
        if (SUCCEEDED(hr)) return hr;
        *file = nullptr;
        // The storage's own error code is not passed on; a failed open answers E_FAIL on every
        // storage.
        if (!resolved.isRoot) return E_FAIL;

        // The search paths rescue opens on "root" only; the lock is held for the whole retry.
        std::lock_guard<std::recursive_mutex> guard(lock_);
        // A copy, because the recursive lock lets this same thread change the list if a storage
        // calls back during an open, which would invalidate the loop's iterators.
        const std::vector<std::u16string> paths = searchPaths_;
        const std::u16string_view rest(resolved.rest);
        for (const std::u16string& searchPath : paths) {
            std::u16string joined = searchPath;
            // Search path "data:dir" and rest "a/b" give "data:dir/a/b". A rest that begins with a
            // separator is appended as it is.
            if (rest.empty() || (rest.front() != u'/' && rest.front() != u'\\')) joined.push_back(u'/');
            joined.append(rest);
            // The first search path that opens wins; the errors of those before it are dropped.
            if (SUCCEEDED(OpenOn(file, joined, access, disposition))) return S_OK;
        }
        return E_FAIL;
    });
}

HRESULT CCoFileSystem::OpenOn(ICoFile** file, const std::u16string& path, DWORD access, DWORD disposition) {
    // The joined path may lead to any mount, so it is resolved anew. This takes the lock OpenFile
    // already holds, which is why the mutex must be recursive. No search paths are tried from
    // here, so the retry cannot nest.
    const Resolved resolved = Resolve(path.c_str());
    if (!resolved.storage) return E_FAIL;
    const HRESULT hr = resolved.storage->OpenFile(file, resolved.rest, access, disposition);
    if (FAILED(hr)) *file = nullptr;
    return hr;
}

// Resolves the path and runs `call` on the storage with no lock held, while the local reference
// keeps the storage alive. `refused` is the answer to a null path and `noStorage` the one when
// nothing resolves.
template <class T, class Call>
T CCoFileSystem::Forward(const WCHAR* path, T refused, T noStorage, Call call) {
    if (path == nullptr) return refused;
    try {
        const Resolved resolved = Resolve(path);
        return resolved.storage ? call(resolved.storage.Get(), resolved.rest) : noStorage;
    } catch (...) {
        // `refused` also tells the two kinds of callers apart. Those returning BOOL pass FALSE and
        // must get FALSE, since an error code is nonzero and would read as true; those returning
        // HRESULT pass E_POINTER and get the exception's code.
        return refused == FALSE ? FALSE : plat::com::HResultFromCurrentException();
    }
}

HRESULT CCoFileSystem::CreateDirectory(const WCHAR* path) {
    return Forward(path, E_POINTER, E_FAIL, [](ICoStorage* s, const WCHAR* rest) { return s->CreateDirectory(rest); });
}

HRESULT CCoFileSystem::DeleteFile(const WCHAR* path) {
    return Forward(path, E_POINTER, E_FAIL, [](ICoStorage* s, const WCHAR* rest) { return s->DeleteFile(rest); });
}

HRESULT CCoFileSystem::RemoveDirectory(const WCHAR* path) {
    return Forward(path, E_POINTER, E_FAIL, [](ICoStorage* s, const WCHAR* rest) { return s->RemoveDirectory(rest); });
}

HRESULT CCoFileSystem::FindFiles(ICoFileFind** find, const WCHAR* pattern) {
    if (find == nullptr) return E_POINTER;
    *find = nullptr;
    return Forward(pattern, E_POINTER, E_FAIL, [&](ICoStorage* s, const WCHAR* rest) { return s->FindFiles(find, rest); });
}

BOOL CCoFileSystem::Exists(const WCHAR* path) {
    return Forward(path, FALSE, FALSE, [](ICoStorage* s, const WCHAR* rest) { return s->Exists(rest); });
}

BOOL CCoFileSystem::IsDirectory(const WCHAR* path) {
    return Forward(path, FALSE, FALSE, [](ICoStorage* s, const WCHAR* rest) { return s->IsDirectory(rest); });
}

// --- Whole-tree and whole-file operations ------------------------------------------------------------

HRESULT CheckCopyOverlap(ICoStorage* source, const WCHAR* sourcePattern, ICoStorage* destination,
                         const WCHAR* destinationDirectory) {
    // Two different storage objects can reach the same host directory, which comparing their
    // pointers in Copy does not show. Only when both are CCoStdFS can their host paths be
    // compared; other pairs pass.
    const CCoStdFS* from = CCoStdFS::FromStorage(source);
    const CCoStdFS* to = CCoStdFS::FromStorage(destination);
    if (from == nullptr || to == nullptr) return S_OK;
    return GuardedStorageCall([&] {
        std::string listed, target;
        // A directory that cannot be made canonical gives nothing to compare, so the copy goes on
        // and meets the problem itself.
        if (FAILED(from->CanonicalDirectory(PatternDirectory(sourcePattern).c_str(), &listed))) return S_OK;
        const WCHAR* into = destinationDirectory[0] != 0 ? destinationDirectory : u".";
        if (FAILED(to->CanonicalDirectory(into, &target))) return S_OK;
        // Listing "/a" into "/a/b" is refused, as the copy could come upon its own output. The
        // other direction, from "/a/b" into "/a", is not what this asks about.
        return HostPathInside(target, listed) ? E_INVALIDARG : S_OK;
    });
}

HRESULT CCoFileSystem::Copy(const WCHAR* sourcePattern, const WCHAR* destinationDirectory,
                            ICoCopyProgress* progress) {
    if (sourcePattern == nullptr || destinationDirectory == nullptr) return E_POINTER;
    return GuardedStorageCall([&] {
        const Resolved source = Resolve(sourcePattern);
        const Resolved destination = Resolve(destinationDirectory);
        if (!source.storage || !destination.storage) return E_FAIL;
        // One storage object cannot be both source and destination, whatever the two paths are.
        if (source.storage == destination.storage) return E_INVALIDARG;
        HRESULT hr = CheckCopyOverlap(source.storage.Get(), source.rest, destination.storage.Get(), destination.rest);
        if (FAILED(hr)) return hr;
        ComPtr<ICoStorage> view;
        // CopyTo takes a storage but no destination path, so the view stands for the destination
        // directory.
        hr = CreateView(destination.storage.Get(), destination.rest, view.ReleaseAndGetAddressOf());
        if (FAILED(hr)) return hr;
        return source.storage->CopyTo(source.rest, view.Get(), progress);
    });
}

// Copies from the start of the source, whatever its position was, and leaves that position moved.
// The size is read once, so a source of size 0 succeeds without a read or write.
HRESULT CCoFileSystem::CopyWhole(ICoFile* source, ICoFile* target, void* buffer) {
    HRESULT hr = source->Seek(0, 0);
    if (FAILED(hr)) return hr;
    ULONGLONG remaining = 0;
    hr = source->GetSize(&remaining);
    if (FAILED(hr)) return hr;
    while (remaining != 0) {
        // A source of two and a half pieces takes three rounds when its reads are full, the last
        // asking for half a piece.
        const DWORD asked = static_cast<DWORD>(std::min<ULONGLONG>(remaining, kSaveFilePiece));
        DWORD read = 0;
        hr = source->Read(buffer, asked, &read);
        if (FAILED(hr)) return hr;
        // A source that ends before its size (or answers more than was asked) is not copied whole.
        if (read == 0 || read > asked) return E_FAIL;
        DWORD written = 0;
        hr = target->Write(buffer, read, &written);
        if (FAILED(hr)) return hr;
        if (written < read) return E_FAIL;
        // Counts what was read and not what was asked: with 100 bytes left, a read of 40 leaves 60
        // for later rounds.
        remaining -= read;
    }
    return S_OK;
}

HRESULT CCoFileSystem::SaveFile(const WCHAR* path, ICoFile* source) {
    if (path == nullptr || source == nullptr) return E_POINTER;
    // An own reference, because the buffer must go back to the service it came from, even if Init
    // replaces memory_ in the meantime.
    ComPtr<ICoMemory> memory;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        memory = memory_;
    }
    // The buffer first: without one the destination is not even opened (and so not truncated).
    void* buffer = memory ? memory->Alloc(kSaveFilePiece) : nullptr;
    if (buffer == nullptr) return E_OUTOFMEMORY;
    ComPtr<ICoFile> target;
    // Goes through this class's OpenFile, so the path may carry a mount name, and a failed open on
    // root is tried on the search paths too.
    HRESULT hr = OpenFile(target.ReleaseAndGetAddressOf(), path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    if (SUCCEEDED(hr)) {
        hr = CopyWhole(source, target.Get(), buffer);
        // Errors that would otherwise surface only when the file is closed are reported here.
        const HRESULT flushed = target->Flush();
        // The first error is kept: a failed flush is reported only when the copy itself succeeded.
        if (SUCCEEDED(hr) && FAILED(flushed)) hr = flushed;
        // Turns any other success code into plain S_OK.
        if (SUCCEEDED(hr)) hr = S_OK;
        // Gives up the target before returning, so this call no longer holds the file when the
        // caller sees the result.
        target.Reset();
    }
    memory->Free(buffer);
    return hr;
}

HRESULT CoFileSystemClassObject(REFIID iid, void** out) {
    return plat::com::ClassFactory<CCoFileSystem, plat::com::FactoryCreation::kAggregatedOnly>::GetClassObject(iid,
                                                                                                              out);
}

}  // namespace velmora
