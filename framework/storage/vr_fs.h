// CCoVrFS, a rooted view: an ICoStorage that shows one directory of another storage (its
// target: a host directory, an archive or another view) as if it were a storage root, with a
// current directory of its own. Paths are normalised lexically before they reach the target, and
// nothing that would lead above the viewed directory ever does: "..", a ':' (drive, stream or
// mount syntax) or an entry name with a separator. The view keeps its target alive. It takes no
// lock: its current directory is shared by all its users, one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "framework/include/velmora/storage.h"
#include "platform/com/com_error.h"
#include "platform/com/com_ptr.h"
#include "platform/com/object.h"

namespace velmora {

// Runs `body`, a COM method's work on path strings, and answers its HRESULT; an exception (a
// failed allocation) is answered as its HRESULT (E_OUTOFMEMORY) instead of leaving the method.
template <class Body>
HRESULT GuardedStorageCall(Body body) {
    try {
        return body();
    } catch (...) {
        return plat::com::HResultFromCurrentException();
    }
}

// How a path argument of a view is read.
enum class ViewPathKind {
    kFile,       // a path beginning with '/' or '\' is taken from the root, others from `current`
    kDirectory,  // as kFile, but an empty path names `current` itself
};

// Maps `path` against the view's current directory `current` ("/" or "/a/b", as this function
// makes it) into *out: "/" or "/c1/.../cn" with '/' between the components, "." dropped and ".."
// taking one component back. A file path that ended in a separator keeps one at the end.
// E_ACCESSDENIED (and *out empty) when ".." would climb above the root or a component holds ':';
// E_OUTOFMEMORY when the text cannot be held. Pure: looks at nothing but its arguments.
HRESULT MapViewPath(std::u16string_view current, std::u16string_view path, ViewPathKind kind, std::u16string* out);

class CCoVrFS final : public plat::com::Object<CCoVrFS, plat::com::Entry<ICoStorage, IID_ICoStorage>> {
public:
    // The class map makes it only inside an outer object; views are normally made by CreateView.
    static constexpr bool kAggregatable = true;

    // Makes the view see the directory `path` of `target` (which it keeps a reference on): the
    // target's GetFullPathName of `path` becomes the base (without a trailing separator; empty
    // for the target's root) and the current directory becomes "/". E_POINTER for a null path or
    // target; the failure of GetFullPathName; E_FAIL when the full path names no directory of
    // the target. A view whose bind failed, or that was never bound, answers E_FAIL (0) to
    // everything but Commit.
    HRESULT Bind(const WCHAR* path, ICoStorage* target);

    // The target-side path of the viewed directory ("" for the target's root).
    const std::u16string& Base() const { return base_; }

    // The storage the view shows (null before a successful Bind); no reference is added.
    ICoStorage* Target() const { return target_.Get(); }

    // The target-side path of the directory path `path` of the view (as every directory operation
    // forwards it). E_FAIL unbound, E_POINTER for null, or the mapping's failure.
    HRESULT TargetDirectory(const WCHAR* path, std::u16string* out) const {
        return TargetPath(path, ViewPathKind::kDirectory, out);
    }

    // ICoStorage over the target. Every forwarded path is base + MapViewPath(current, path);
    // a mapping failure is the operation's answer (E_ACCESSDENIED, 0 for Exists and
    // IsDirectory). Null path arguments give E_POINTER (0). CopyTo and SaveAsArchive run the
    // tree copy with this view as source. Commit answers S_OK and forwards nothing (the target
    // is committed by its owner). GetFullPathName answers a view path, not a target path.
    // SetCurrentDirectory takes the mapped path when the target confirms it is a directory,
    // else E_FAIL.
    HRESULT STDMETHODCALLTYPE CopyTo(const WCHAR* pattern, ICoStorage* destination,
                                     ICoCopyProgress* progress) override;
    HRESULT STDMETHODCALLTYPE OpenFile(ICoFile** file, const WCHAR* path, DWORD access, DWORD disposition) override;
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
    // base + MapViewPath(current, path) into *out; E_FAIL without a target, E_POINTER for a null
    // path, or the mapping's failure.
    HRESULT TargetPath(const WCHAR* path, ViewPathKind kind, std::u16string* out) const;

    plat::com::ComPtr<ICoStorage> target_;
    std::u16string current_;  // "/" once bound
    std::u16string base_;
};

// Stores in *view (null first) a new view of the directory `path` of `target`, bound (see Bind);
// one reference for the caller. The bind's failure, with no view.
HRESULT CreateView(ICoStorage* target, const WCHAR* path, ICoStorage** view);

// The class map's entry of CLSID_CoVrFS: its factory, which makes unbound views only as a part of
// an outer object (without one: E_FAIL, out null).
HRESULT CoVrFSClassObject(REFIID iid, void** out);

}  // namespace velmora
