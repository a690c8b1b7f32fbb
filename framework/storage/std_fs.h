// CCoStdFS, the host-directory storage (ICoStorage over the host file system), and the path rules
// the three storage kinds share: mapping against a current directory, the lexical normalisation
// of rooted storages, the full-path algorithm and the copying of paths into caller buffers.
//
// A storage without root ("com") hands host paths to the platform unchanged, as designed: it
// gives access to the whole host. A storage with a root (SetRoot) stays inside it: every path is
// normalised lexically ('/' and '\' separate, "." is dropped, ".." pops a component) and a path
// that would climb above the root or holds a ':' (a drive) is refused with E_ACCESSDENIED; a
// link inside the root that leads out of it is refused too when a path goes through it. That
// check is made at each call: a link that someone who can write inside the root swaps in
// between the check and the host call, and hard links, are not policed.
// Thread-safe: the root and the current directory (one per storage, shared by its threads) are
// guarded by one lock; files and enumerators it opens are independent of it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "framework/include/velmora/storage.h"
#include "platform/com/object.h"

namespace velmora {

// --- Path rules shared by the storages ----------------------------------------------------------

// Copies `text` into `buffer` of `bufferChars` units, terminated, the rest of the buffer cleared.
// S_OK; E_OUTOFMEMORY, with an empty buffer, when the text and its terminator do not fit;
// E_POINTER for a null buffer.
HRESULT CopyPathOut(std::u16string_view text, DWORD bufferChars, WCHAR* buffer);

// How a path argument is mapped against the current directory.
enum class PathForm {
    kFile,       // OpenFile, DeleteFile, FindFiles, MoveFile
    kDirectory,  // CreateDirectory, RemoveDirectory, Exists, IsDirectory, SetCurrentDirectory
};

// The storage path `path` names, by plain text: a path that begins with '/' or '\' as it is;
// otherwise `current`, then `separator` when `current` is longer than one character, then the
// path. A directory path first loses one trailing separator (when it is longer than one
// character), and an empty one gives `current`.
std::u16string MapStoragePath(std::u16string_view path, std::u16string_view current, PathForm form,
                              WCHAR separator);

// The lexical normal form of the storage path `path` of a rooted storage: "/" followed by the
// components joined with '/', "." dropped and ".." popping one; a trailing separator is kept.
// False when a ".." would climb above the top or a component holds a ':'.
bool NormalizeRootedPath(std::u16string_view path, std::u16string* out);

// The full path of `path` as every storage's GetFullPathName gives it: the prefix up to the
// first ':' is kept; a rest that begins with a separator stays as it is, any other rest is put
// behind `current` (with a '/' between unless `current` is empty or ends with one). A rooted
// storage (`rooted`) normalises the rest against its current directory: E_ACCESSDENIED when it
// leaves the top. *filePart is the index just after the last separator that more text follows,
// 0 when there is none.
HRESULT FullStoragePath(std::u16string_view path, std::u16string_view current, bool rooted, std::u16string* out,
                        size_t* filePart);

// Hands a full path to the caller of GetFullPathName: on success of `computed`, copies `text`
// (CopyPathOut) and points *filePart (when not null) at index `part` of `buffer`; on any
// failure leaves an empty buffer and *filePart at `buffer`. The result of the whole.
HRESULT FullPathOut(HRESULT computed, const std::u16string& text, size_t part, DWORD bufferChars, WCHAR* buffer,
                    WCHAR** filePart);

// True when the host path `path` is `directory` or lies below it (compared by whole components).
bool HostPathInside(std::string_view path, std::string_view directory);

// --- Links of a rooted host storage -------------------------------------------------------------

// Where the links inside a host root may lead: inside the root. The root is looked up on the
// host at each check, so a drive whose directory appears later, or a root that is renamed, is
// policed where it is now. An empty fence lets everything through (a storage without root, or
// rooted at "/").
class RootFence {
public:
    RootFence() = default;

    // A fence around the host directory `root` (a native path, or a drive "X:").
    static RootFence Around(const std::u16string& root);

    bool Active() const { return active_; }

    // S_OK when no component of the host path `path` below the root is a link that leads out
    // of the root or nowhere; E_ACCESSDENIED otherwise. The last component is looked at only
    // when `followLast` (an operation that acts on a link itself, such as a delete, leaves it
    // out); a last component with wildcards is a pattern and never looked at.
    HRESULT Check(const std::u16string& path, bool followLast) const;

    // True unless the entry `name` of the host directory `directory` (UTF-8) is a link that
    // leads out of the root or nowhere.
    bool AdmitsEntry(const std::string& directory, std::u16string_view name) const;

private:
    // The root's host path as the platform finds it now and its canonical form (the host path
    // itself when it cannot be resolved).
    void Locate(std::string* host, std::string* real) const;

    std::u16string root_;  // "/"-terminated native path, or a drive "X:/"
    bool active_ = false;
};

// --- The host storage ---------------------------------------------------------------------------

class CCoStdFS final : public plat::com::Object<CCoStdFS, plat::com::Entry<ICoStorage, IID_ICoStorage>> {
public:
    // The class map makes it only inside an outer object; CreateStdFS makes it alone.
    static constexpr bool kAggregatable = true;

    // The host storage behind `storage`, or null when it is another kind. No reference.
    static CCoStdFS* FromStorage(ICoStorage* storage);

    // Roots the storage at the host directory `path` (mapped by GetFullPathNameW, so drives and
    // relative paths work): the current directory becomes "/" and the root the full path without
    // its trailing separator; a drive's root ("C:\") becomes the drive "C:" without further
    // checks. E_FAIL when the path cannot be mapped or is no directory: the root stays as it was
    // (the current directory is "/" all the same). E_POINTER for a null path.
    HRESULT SetRoot(const WCHAR* path);

    // True once SetRoot has succeeded.
    bool IsRooted() const;
    // The root as SetRoot keeps it: a native host path without trailing '/', a drive "X:", or
    // empty (no root, or the root "/").
    std::u16string Root() const;

    // The canonical host directory (UTF-8, links resolved) that the directory path `path` of this
    // storage names, for comparing where two storages overlap. E_ACCESSDENIED for a path that
    // leaves the root, E_FAIL when it names no existing directory, E_POINTER for null arguments.
    HRESULT CanonicalDirectory(const WCHAR* path, std::string* out) const;

    // The host path of the directory path `path` of this storage and the fence of its root, as
    // FindFiles maps and checks the directory of a pattern: for a walk that opens the directory
    // itself (host_walk.h). E_ACCESSDENIED for a path that leaves the root, E_POINTER for null
    // arguments.
    HRESULT MapDirectory(const WCHAR* path, std::u16string* host, RootFence* fence) const;

    // ICoStorage (see framework/include/velmora/storage.h). Host failures are E_FAIL; paths that
    // leave the root E_ACCESSDENIED; null out-pointers and paths E_POINTER (0 from Exists and
    // IsDirectory). CreateDirectory answers S_OK when a file of that name exists. Exists looks at
    // a link itself, not at where it leads. FindFiles skips "." and "..", and on a rooted
    // storage the links that lead out of the root. CopyTo and SaveAsArchive run the tree copy
    // and the tree save (tree_copy.h).
    HRESULT STDMETHODCALLTYPE CopyTo(const WCHAR* pattern, ICoStorage* destination,
                                     ICoCopyProgress* progress) override;
    HRESULT STDMETHODCALLTYPE OpenFile(ICoFile** file, const WCHAR* path, DWORD access,
                                       DWORD disposition) override;
    HRESULT STDMETHODCALLTYPE CreateDirectory(const WCHAR* path) override;
    HRESULT STDMETHODCALLTYPE DeleteFile(const WCHAR* path) override;
    HRESULT STDMETHODCALLTYPE RemoveDirectory(const WCHAR* path) override;
    HRESULT STDMETHODCALLTYPE FindFiles(ICoFileFind** find, const WCHAR* pattern) override;
    HRESULT STDMETHODCALLTYPE Commit() override;
    HRESULT STDMETHODCALLTYPE GetCurrentDirectory(DWORD bufferChars, WCHAR* buffer) override;
    HRESULT STDMETHODCALLTYPE GetFullPathName(const WCHAR* path, DWORD bufferChars, WCHAR* buffer,
                                              WCHAR** filePart) override;
    BOOL STDMETHODCALLTYPE IsCompact() override;
    BOOL STDMETHODCALLTYPE Exists(const WCHAR* path) override;
    BOOL STDMETHODCALLTYPE IsDirectory(const WCHAR* path) override;
    HRESULT STDMETHODCALLTYPE MoveFile(const WCHAR* oldPath, const WCHAR* newPath) override;
    HRESULT STDMETHODCALLTYPE SaveAsArchive(ICoFile* hostFile, ICoCopyProgress* progress) override;
    HRESULT STDMETHODCALLTYPE SetCurrentDirectory(const WCHAR* path) override;

private:
    // What a call works with, copied under the lock.
    struct State {
        std::u16string root;
        std::u16string current;
        bool rooted = false;
        RootFence fence;
    };
    State Snapshot() const;

    // The host path (root + mapped path) for `path` in `form` and, in *mapped when not null, the
    // mapped path itself, after the checks of a rooted storage (see RootFence::Check for
    // `followLast`). S_OK, E_ACCESSDENIED or E_POINTER.
    static HRESULT Map(const State& state, const WCHAR* path, PathForm form, bool followLast, std::u16string* host,
                       std::u16string* mapped = nullptr);

    mutable std::mutex lock_;
    State state_;
};

// Makes a host storage and stores it in *out with one reference (null first, and on failure):
// without root when `root` is null, else rooted there (the failure of SetRoot). E_POINTER for a
// null out. What the framework object ("com", "root") and ICoMisc::CreateStorage call.
HRESULT CreateStdFS(ICoStorage** out, const WCHAR* root);

// The class map's entry of CLSID_CoStdFS: its factory, which makes storages without root only as
// a part of an outer object (without one: E_FAIL, out null).
HRESULT CoStdFSClassObject(REFIID iid, void** out);

}  // namespace velmora
