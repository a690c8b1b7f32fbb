// CCoFileSystem, the framework's one file system (ICoFileSystem): the mount table of named
// storages, the path grammar that picks a storage for every path, the search paths of the
// "root" storage, the tree copy between storages and SaveFile. The framework object makes one,
// mounts "com" and "root" on it and binds it to the memory service (Init); its release empties
// the table (UnmountAll). Thread-safe: one re-entrant lock guards the table and the search paths,
// and every forwarded call holds a reference on its storage, so an Unmount on another thread
// cannot free a storage that is in use.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/include/velmora/file_system.h"
#include "framework/include/velmora/memory.h"
#include "platform/com/com_ptr.h"
#include "platform/com/object.h"

namespace velmora {

// The mount key of `name`: its letters a-z upper-cased, nothing else changed.
std::u16string MountKey(std::u16string_view name);

// What the path grammar reads in a path, before any table is asked.
struct MountPrefix {
    // The mount key the path names (the text before its first ':', upper-cased), or empty when
    // the path goes to the "root" storage whole: it is empty, has no ':' or begins with one.
    std::u16string key;
    // Where the rest starts when the key is mounted (just after that ':'); 0 for an empty key.
    size_t restOffset = 0;
};
MountPrefix ParseMountPrefix(std::u16string_view path);

// The size of the pieces SaveFile copies in.
inline constexpr DWORD kSaveFilePiece = 0x80000;

class CCoFileSystem final
    : public plat::com::Object<CCoFileSystem, plat::com::Entry<ICoFileSystem, IID_ICoFileSystem>> {
public:
    // The class map makes it only inside an outer object; the framework object makes it alone.
    static constexpr bool kAggregatable = true;

    // Makes a file system with an empty table, no search paths and no memory service, and stores
    // it in *out with one reference (null first). E_POINTER for a null out.
    static HRESULT Create(ICoFileSystem** out);

    // The file system behind `fileSystem` (any of its interfaces), or null when it is none. No
    // reference is added.
    static CCoFileSystem* FromUnknown(IUnknown* fileSystem);

    // Binds the published memory service (replacing one held), which SaveFile takes its buffer
    // from. S_OK, also when none is published (SaveFile then answers E_OUTOFMEMORY).
    HRESULT Init();

    // Empties the mount table, releasing every storage (outside the lock). S_OK.
    HRESULT UnmountAll();

    // Release: empties the table and lets go of the memory service.
    void FinalRelease();

    // A path resolved by the grammar: the storage (with a reference of its own; empty when no
    // storage serves the path), the text handed to it, and whether it is the published "root"
    // storage (also when reached through a mount of that storage).
    struct Resolved {
        plat::com::ComPtr<ICoStorage> storage;
        const WCHAR* rest = nullptr;
        bool isRoot = false;
    };
    // Resolves `path` (not null) under the lock: a mounted name gives its storage and the text
    // after the ':'; everything else goes whole to the published "root" or "com" storage.
    Resolved Resolve(const WCHAR* path);

    // The search paths, in order (a copy; for diagnostics and tests).
    std::vector<std::u16string> SearchPaths();

    // ICoFileSystem (framework/include/velmora/file_system.h).
    HRESULT STDMETHODCALLTYPE AddSearchPath(const WCHAR* path) override;
    HRESULT STDMETHODCALLTYPE Mount(const WCHAR* name, ICoStorage* storage) override;
    HRESULT STDMETHODCALLTYPE Copy(const WCHAR* sourcePattern, const WCHAR* destinationDirectory,
                                   ICoCopyProgress* progress) override;
    HRESULT STDMETHODCALLTYPE OpenFile(ICoFile** file, const WCHAR* path, DWORD access, DWORD disposition) override;
    HRESULT STDMETHODCALLTYPE CreateDirectory(const WCHAR* path) override;
    HRESULT STDMETHODCALLTYPE DeleteFile(const WCHAR* path) override;
    HRESULT STDMETHODCALLTYPE RemoveDirectory(const WCHAR* path) override;
    HRESULT STDMETHODCALLTYPE FindFiles(ICoFileFind** find, const WCHAR* pattern) override;
    HRESULT STDMETHODCALLTYPE GetMount(ICoStorage** storage, const WCHAR* name) override;
    BOOL STDMETHODCALLTYPE Exists(const WCHAR* path) override;
    BOOL STDMETHODCALLTYPE IsDirectory(const WCHAR* path) override;
    HRESULT STDMETHODCALLTYPE RemoveSearchPath(const WCHAR* path) override;
    HRESULT STDMETHODCALLTYPE Unmount(const WCHAR* name) override;
    HRESULT STDMETHODCALLTYPE SaveFile(const WCHAR* path, ICoFile* source) override;

private:
    // Resolves `path` and runs call(storage, rest) with the storage held; `noStorage` when no
    // storage serves the path, `refused` for a null path. An exception gives FALSE for the BOOL
    // operations (`refused` FALSE) and its HRESULT for the others.
    template <class T, class Call>
    T Forward(const WCHAR* path, T refused, T noStorage, Call call);
    // Resolves `path` again and opens it on that storage alone (no search paths).
    HRESULT OpenOn(ICoFile** file, const std::u16string& path, DWORD access, DWORD disposition);
    // The copy loop of SaveFile into the opened `target`, through `buffer` of kSaveFilePiece bytes.
    static HRESULT CopyWhole(ICoFile* source, ICoFile* target, void* buffer);

    std::recursive_mutex lock_;
    std::unordered_map<std::u16string, plat::com::ComPtr<ICoStorage>> mounts_;
    std::vector<std::u16string> searchPaths_;
    plat::com::ComPtr<ICoMemory> memory_;
};

// Refuses a tree copy from `sourcePattern` on `source` into `destinationDirectory` on
// `destination` that would see its own output: E_INVALIDARG when both are host storages and
// the destination directory is the source's directory (the one the pattern lists) or lies below
// it on the host, links resolved. S_OK otherwise, also when either is no host storage or a
// directory cannot be found (the copy itself then fails).
HRESULT CheckCopyOverlap(ICoStorage* source, const WCHAR* sourcePattern, ICoStorage* destination,
                         const WCHAR* destinationDirectory);

// The class map's entry of CLSID_CoFileSystem: its factory, which makes file systems only as a
// part of an outer object (without one: E_FAIL, out null).
HRESULT CoFileSystemClassObject(REFIID iid, void** out);

}  // namespace velmora
