// Rooted views: the lexical path mapping, the bind and the ICoStorage operations forwarded to the
// target.
#include "framework/storage/vr_fs.h"

#include "framework/storage/std_fs.h"
#include "framework/storage/tree_copy.h"
#include "framework/storage/vr_fs_find.h"
#include "platform/com/factory.h"
#include "platform/win32/types.h"

namespace velmora {
namespace {

// Serves storage calls by rewriting each view path into a path below the viewed directory and
// passing it to the target. TargetPath is the shared route: it checks the binding, has MapViewPath
// resolve the text against current_, then puts base_ in front. Bind sets target_, base_ and
// current_, and has to succeed before the forwarding methods can work; after that only
// SetCurrentDirectory changes current_. GetCurrentDirectory and GetFullPathName answer in the
// view's own terms and leave base_ out.
bool IsSeparator(WCHAR c) { return c == u'/' || c == u'\\'; }

}  // namespace

HRESULT MapViewPath(std::u16string_view current, std::u16string_view path, ViewPathKind kind, std::u16string* out) {
    out->clear();
    try {
        const PathForm form = kind == ViewPathKind::kDirectory ? PathForm::kDirectory : PathForm::kFile;
        // With `current` "/a/b", the path "../c" comes out as "/a/c", while "../../../c" climbs
        // past the root and is refused. The refusal rests on the text alone, before the target is
        // asked anything.
        if (!NormalizeRootedPath(MapStoragePath(path, current, form, u'\\'), out)) {
            out->clear();
            return E_ACCESSDENIED;
        }
        return S_OK;
    } catch (...) {
        out->clear();
        return E_OUTOFMEMORY;
    }
}

HRESULT CCoVrFS::Bind(const WCHAR* path, ICoStorage* target) {
    // The old binding goes before any check, so a failed rebind leaves the view unbound instead of
    // still showing the previous directory.
    target_.Reset();
    current_.clear();
    base_.clear();
    if (path == nullptr || target == nullptr) return E_POINTER;
    WCHAR full[MAX_PATH];
    HRESULT hr = target->GetFullPathName(path, MAX_PATH, full, nullptr);
    if (FAILED(hr)) return hr;
    // Guarantees a terminator inside the buffer, because the string built from `full` below reads
    // up to the first zero.
    full[MAX_PATH - 1] = 0;
    return GuardedStorageCall([&]() -> HRESULT {
        std::u16string base(full);
        // "/" or "\" (or nothing): the view shows the target's root.
        if (base.size() > 1) {
            // Mapped paths start with '/', so the base must not end in a separator: "/pack/"
            // becomes "/pack", and "/x" then joins as "/pack/x".
            if (IsSeparator(base.back())) base.pop_back();
            if (!target->IsDirectory(base.c_str())) return E_FAIL;
        } else {
            base.clear();
        }
        // A non-null target_ is what marks the view as bound, so it is set only after the
        // directory check has passed.
        target_ = plat::com::ComPtr<ICoStorage>(target);
        current_.assign(1, u'/');
        base_ = std::move(base);
        return S_OK;
    });
}

HRESULT CCoVrFS::TargetPath(const WCHAR* path, ViewPathKind kind, std::u16string* out) const {
    // The binding is tested before the path, so a null path on an unbound view gives E_FAIL.
    // Callers rely on this test: once TargetPath succeeds they use target_ without checking it
    // again.
    if (!target_) return E_FAIL;
    if (path == nullptr) return E_POINTER;
    std::u16string mapped;
    const HRESULT hr = MapViewPath(current_, path, kind, &mapped);
    if (FAILED(hr)) return hr;
    return GuardedStorageCall([&] {
        *out = base_ + mapped;
        return S_OK;
    });
}

HRESULT CCoVrFS::CopyTo(const WCHAR* pattern, ICoStorage* destination, ICoCopyProgress* progress) {
    if (!target_) return E_FAIL;
    // The source is the view, not target_, so `pattern` is a view path and stays subject to the
    // view's mapping.
    return CopyStorageTree(this, pattern, destination, progress);
}

HRESULT CCoVrFS::OpenFile(ICoFile** file, const WCHAR* path, DWORD access, DWORD disposition) {
    if (file == nullptr) return E_POINTER;
    *file = nullptr;
    std::u16string target;
    const HRESULT hr = TargetPath(path, ViewPathKind::kFile, &target);
    return FAILED(hr) ? hr : target_->OpenFile(file, target.c_str(), access, disposition);
}

HRESULT CCoVrFS::CreateDirectory(const WCHAR* path) {
    std::u16string target;
    const HRESULT hr = TargetPath(path, ViewPathKind::kDirectory, &target);
    return FAILED(hr) ? hr : target_->CreateDirectory(target.c_str());
}

HRESULT CCoVrFS::DeleteFile(const WCHAR* path) {
    std::u16string target;
    const HRESULT hr = TargetPath(path, ViewPathKind::kFile, &target);
    return FAILED(hr) ? hr : target_->DeleteFile(target.c_str());
}

HRESULT CCoVrFS::RemoveDirectory(const WCHAR* path) {
    std::u16string target;
    const HRESULT hr = TargetPath(path, ViewPathKind::kDirectory, &target);
    return FAILED(hr) ? hr : target_->RemoveDirectory(target.c_str());
}

HRESULT CCoVrFS::FindFiles(ICoFileFind** find, const WCHAR* pattern) {
    if (find == nullptr) return E_POINTER;
    *find = nullptr;
    std::u16string target;
    const HRESULT hr = TargetPath(pattern, ViewPathKind::kFile, &target);
    if (FAILED(hr)) return hr;
    return GuardedStorageCall([&] { return CreateViewFind(target_.Get(), std::move(target), find); });
}

HRESULT CCoVrFS::Commit() { return S_OK; }

HRESULT CCoVrFS::GetCurrentDirectory(DWORD bufferChars, WCHAR* buffer) {
    // The copy runs first, so its own failure is reported even on an unbound view; E_FAIL replaces
    // only a successful copy of the empty current_.
    const HRESULT hr = CopyPathOut(current_, bufferChars, buffer);
    return SUCCEEDED(hr) && !target_ ? E_FAIL : hr;
}

HRESULT CCoVrFS::GetFullPathName(const WCHAR* path, DWORD bufferChars, WCHAR* buffer, WCHAR** filePart) {
    // A view path: the view is the root of what it shows.
    return GuardedStorageCall([&] {
        std::u16string full;
        size_t part = 0;
        // A failure is not returned here but handed to FullPathOut with `full` empty and `part` 0,
        // so one call deals with the caller's output arguments in both cases.
        const HRESULT hr = !target_          ? E_FAIL
                           : path == nullptr ? E_POINTER
                                             : FullStoragePath(path, current_, true, &full, &part);
        return FullPathOut(hr, full, part, bufferChars, buffer, filePart);
    });
}

BOOL CCoVrFS::IsCompact() { return target_ ? target_->IsCompact() : FALSE; }

BOOL CCoVrFS::Exists(const WCHAR* path) {
    std::u16string target;
    // The name may be a file or a directory; the directory kind is used so that an empty path asks
    // about the current directory.
    return SUCCEEDED(TargetPath(path, ViewPathKind::kDirectory, &target)) ? target_->Exists(target.c_str()) : FALSE;
}

BOOL CCoVrFS::IsDirectory(const WCHAR* path) {
    std::u16string target;
    return SUCCEEDED(TargetPath(path, ViewPathKind::kDirectory, &target)) ? target_->IsDirectory(target.c_str())
                                                                          : FALSE;
}

HRESULT CCoVrFS::MoveFile(const WCHAR* oldPath, const WCHAR* newPath) {
    std::u16string from, to;
    HRESULT hr = TargetPath(oldPath, ViewPathKind::kFile, &from);
    // The second path is mapped only if the first succeeded, so the old path's error wins. Both
    // ends get base_, which keeps a move inside the viewed directory.
    if (SUCCEEDED(hr)) hr = TargetPath(newPath, ViewPathKind::kFile, &to);
    return FAILED(hr) ? hr : target_->MoveFile(from.c_str(), to.c_str());
}

HRESULT CCoVrFS::SaveAsArchive(ICoFile* hostFile, ICoCopyProgress* progress) {
    if (!target_) return E_FAIL;
    return SaveStorageTree(this, hostFile, progress);
}

HRESULT CCoVrFS::SetCurrentDirectory(const WCHAR* path) {
    if (!target_) return E_FAIL;
    if (path == nullptr) return E_POINTER;
    return GuardedStorageCall([&]() -> HRESULT {
        std::u16string mapped;
        const HRESULT hr = MapViewPath(current_, path, ViewPathKind::kDirectory, &mapped);
        if (FAILED(hr)) return hr;
        // The view's own root is a directory whatever the target says of its lone "/".
        if (mapped != u"/" && !target_->IsDirectory((base_ + mapped).c_str())) return E_FAIL;
        // Replaced last, so a refused or failed change leaves the previous current directory in
        // force.
        current_ = std::move(mapped);
        return S_OK;
    });
}

HRESULT CreateView(ICoStorage* target, const WCHAR* path, ICoStorage** view) {
    if (view == nullptr) return E_POINTER;
    *view = nullptr;
    CCoVrFS* made = nullptr;
    HRESULT hr = plat::com::CreateObject(&made);
    if (FAILED(hr)) return hr;
    hr = made->Bind(path, target);
    if (FAILED(hr)) {
        // Gives back the reference from CreateObject, so a view that could not be bound does not
        // outlive this call.
        made->Release();
        return hr;
    }
    *view = made;
    return hr;
}

HRESULT CoVrFSClassObject(REFIID iid, void** out) {
    return plat::com::ClassFactory<CCoVrFS, plat::com::FactoryCreation::kAggregatedOnly>::GetClassObject(iid, out);
}

}  // namespace velmora
