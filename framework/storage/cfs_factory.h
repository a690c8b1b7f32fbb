// CCoFS, the archive factory (ICoFS): creates, opens, saves and packs archives on host files and
// hands them out as archive storages (CCoCFS). It lives inside the utility object and shares its
// identity; it keeps one reference on the framework file system, through which host paths are
// opened first (mount names and search paths apply), falling back to the host directly. Each call
// makes its own objects, so calls from several threads do not meet; Bind comes before any.
#pragma once

#include "framework/include/velmora/file_system.h"
#include "framework/include/velmora/utility.h"
#include "platform/com/com_ptr.h"
#include "platform/com/object.h"

namespace velmora {

// Opens the host file of an archive: through `fileSystem` (may be null) with `access` and
// `disposition`; when that fails and the file system says the path exists, E_FAIL; otherwise the
// path directly as a host file (its Win32 failure, 0x80070002 for a missing file). *out null
// first. E_POINTER for null arguments.
HRESULT OpenArchiveHostFile(ICoFileSystem* fileSystem, const WCHAR* path, DWORD access, DWORD disposition,
                            ICoFile** out);

class CCoFS final : public plat::com::SubObject<ICoFS> {
public:
    explicit CCoFS(IUnknown* owner) : SubObject(owner) {}

    // Keeps `fileSystem` (a reference; null: host paths only) for the host-file rule.
    void Bind(ICoFileSystem* fileSystem) { fileSystem_ = plat::com::ComPtr<ICoFileSystem>(fileSystem); }
    // Drops the file system.
    void Unbind() { fileSystem_.Reset(); }

    // ICoFS (framework/include/velmora/utility.h). Null out-pointers and paths give E_POINTER,
    // a null source E_INVALIDARG. CreateArchive checks its sizes before it touches any file;
    // OpenArchive opens read-only for any non-zero `readOnly`.
    HRESULT STDMETHODCALLTYPE PackArchive(ICoStorage* source, const WCHAR* path, ICoCopyProgress* progress) override;
    HRESULT STDMETHODCALLTYPE CreateArchive(ICoStorage** storage, const WCHAR* path, ULONGLONG maxSize,
                                            DWORD blockSize) override;
    HRESULT STDMETHODCALLTYPE OpenArchive(ICoStorage** storage, const WCHAR* path, BOOL readOnly) override;
    HRESULT STDMETHODCALLTYPE SaveArchive(ICoStorage* source, const WCHAR* path, ICoCopyProgress* progress) override;

private:
    plat::com::ComPtr<ICoFileSystem> fileSystem_;
};

}  // namespace velmora
