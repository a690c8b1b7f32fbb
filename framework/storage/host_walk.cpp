// The tree copy's host directories.
#include "framework/storage/host_walk.h"

#include <algorithm>

#include "framework/storage/std_fs_file.h"
#include "framework/storage/std_fs_find.h"

namespace velmora {

// MapDirectory fills both the host path and the fence that List filters with, so a directory has
// to be opened before it is listed.
HRESULT HostWalkDirectory::Open(const CCoStdFS& storage, const WCHAR* path) {
    std::u16string host;
    const HRESULT hr = storage.MapDirectory(path, &host, &fence_);
    if (FAILED(hr)) return hr;
    const DWORD error = directory_.Open(host.c_str());
    if (error == ERROR_SUCCESS) return S_OK;
    // The platform call hands its error back as a value, so it is stored here for callers that see
    // only E_FAIL.
    SetLastError(error);
    return E_FAIL;
}

HRESULT HostWalkDirectory::List(std::u16string_view pattern, bool namesAndKinds,
                                std::vector<plat::ListedEntry>* entries) const {
    const DWORD error = directory_.List(pattern, namesAndKinds, entries);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return E_FAIL;
    }
    // Links are always looked at, so their reparse tag is known whatever the detail.
    if (fence_.Active()) {
        // An entry is dropped only if it is a symbolic link and the fence does not admit it; other
        // entries skip the second check.
        const auto fenced = [&](const plat::ListedEntry& entry) {
            return entry.info.reparseTag == IO_REPARSE_TAG_SYMLINK &&
                   !fence_.AdmitsEntry(directory_.HostPath(), entry.name);
        };
        entries->erase(std::remove_if(entries->begin(), entries->end(), fenced), entries->end());
    }
    return S_OK;
}

HRESULT HostWalkDirectory::OpenFile(std::u16string_view name, ICoFile** file) const {
    *file = nullptr;
    HANDLE handle = directory_.OpenFile(name, GENERIC_READ, FILE_SHARE_READ);
    // The last error must reach the caller as the open left it, so nothing may run between the
    // two.
    if (handle == INVALID_HANDLE_VALUE) return E_FAIL;
    return NewStorageFile(handle, file);
}

void FindRecordOf(const plat::ListedEntry& entry, CoFindData* record) {
    WIN32_FIND_DATAW data;
    plat::ToFindData(entry, &data);
    FillFindRecord(data, record);
}

}  // namespace velmora
