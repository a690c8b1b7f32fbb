// The archive factory.
#include "framework/storage/cfs_factory.h"

#include "framework/storage/cfs.h"
#include "framework/storage/std_file.h"
#include "framework/storage/tree_copy.h"
#include "platform/win32/errors.h"
#include "platform/win32/file.h"

namespace velmora {

using plat::com::ComPtr;

HRESULT OpenArchiveHostFile(ICoFileSystem* fileSystem, const WCHAR* path, DWORD access, DWORD disposition,
                            ICoFile** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (path == nullptr) return E_POINTER;
    if (fileSystem != nullptr) {
        // Success ends here with the file system's own file, so mount names and search paths win
        // over a direct open of the same text.
        if (SUCCEEDED(fileSystem->OpenFile(out, path, access, disposition))) return S_OK;
        *out = nullptr;
        // The open's cause (a file another program holds, a denied access) stays the thread's
        // last error for the caller; the probe after it must not replace it.
        const DWORD cause = GetLastError();
        // Something the file system knows but could not open, such as a folder with that name,
        // stops with E_FAIL and is not tried again as a plain host path.
        if (fileSystem->Exists(path)) {
            SetLastError(cause);
            return E_FAIL;
        }
    }
    // Reached with no file system, or when it reports no such path. The result goes back
    // unchanged, which is how a missing file under OPEN_EXISTING gives 0x80070002.
    return OpenStdFile(out, path, access, disposition);
}

HRESULT CCoFS::PackArchive(ICoStorage* source, const WCHAR* path, ICoCopyProgress* progress) {
    // Tested before the open, since CREATE_ALWAYS would already have emptied an existing file at
    // `path`.
    if (source == nullptr) return E_INVALIDARG;
    ComPtr<ICoFile> host;
    HRESULT hr = OpenArchiveHostFile(fileSystem_.Get(), path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS,
                                     host.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    return SaveTreeAsArchive(source, host.Get(), progress, nullptr, true);
}

HRESULT CCoFS::CreateArchive(ICoStorage** storage, const WCHAR* path, ULONGLONG maxSize, DWORD blockSize) {
    if (storage == nullptr) return E_POINTER;
    *storage = nullptr;
    // Bad sizes are refused before the host file is opened (and emptied).
    HRESULT hr = cfs::CheckCreateParameters(FALSE, maxSize, blockSize);
    if (FAILED(hr)) return hr;
    ComPtr<ICoFile> host;
    // From here an existing file loses its contents, so a check that can refuse the call belongs
    // above this line.
    hr = OpenArchiveHostFile(fileSystem_.Get(), path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS,
                             host.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    ComPtr<CCoCFS> archive;
    hr = CreateCFS(archive.ReleaseAndGetAddressOf());
    if (SUCCEEDED(hr)) hr = CCoCFS::CreateOn(archive.Get(), host.Get(), maxSize, blockSize, FALSE);
    // On failure the ComPtrs drop the archive and the host file, and the caller's pointer is still
    // null.
    if (FAILED(hr)) return hr;
    *storage = static_cast<ICoStorage*>(archive.Get());
    (*storage)->AddRef();
    return S_OK;
}

HRESULT CCoFS::OpenArchive(ICoStorage** storage, const WCHAR* path, BOOL readOnly) {
    if (storage == nullptr) return E_POINTER;
    *storage = nullptr;
    // Compared with zero, not with TRUE, so 0x100 or -1 also asks for read access alone.
    const DWORD access = readOnly != 0 ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    ComPtr<ICoFile> host;
    HRESULT hr = OpenArchiveHostFile(fileSystem_.Get(), path, access, OPEN_EXISTING, host.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    ComPtr<CCoCFS> archive;
    hr = CreateCFS(archive.ReleaseAndGetAddressOf());
    // The archive gets the same flag that chose the host access, so it does not attempt changes on
    // a file opened without GENERIC_WRITE.
    if (SUCCEEDED(hr)) hr = archive->OpenOn(host.Get(), readOnly);
    if (FAILED(hr)) return hr;
    *storage = static_cast<ICoStorage*>(archive.Get());
    (*storage)->AddRef();
    return S_OK;
}

HRESULT CCoFS::SaveArchive(ICoStorage* source, const WCHAR* path, ICoCopyProgress* progress) {
    if (source == nullptr) return E_INVALIDARG;
    ComPtr<ICoFile> host;
    HRESULT hr = OpenArchiveHostFile(fileSystem_.Get(), path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS,
                                     host.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    // The source writes itself here, whereas PackArchive hands it to SaveTreeAsArchive.
    return source->SaveAsArchive(host.Get(), progress);
}

}  // namespace velmora
