// The synchronised-file placeholder: only its creation and its services are real.
#include "framework/storage/sync_file.h"

#include "platform/com/factory.h"

namespace velmora {

// Binds the published services on construction, drops them on final release, and makes the object
// either alone or, through the class factory, inside an outer one.
HRESULT CCoSyncFile::FinalConstruct() {
    services_.BindPublished();
    return S_OK;
}

void CCoSyncFile::FinalRelease() { services_ = FileServices{}; }

HRESULT CreateSyncFile(ICoSyncFile** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    CCoSyncFile* file = nullptr;
    const HRESULT hr = plat::com::CreateObject(&file);
    // No AddRef here: the one reference from creation passes to the caller. On failure *out keeps
    // the null stored above.
    if (SUCCEEDED(hr)) *out = file;
    return hr;
}

HRESULT CoSyncFileClassObject(REFIID iid, void** out) {
    return plat::com::ClassFactory<CCoSyncFile, plat::com::FactoryCreation::kAggregatedOnly>::GetClassObject(iid, out);
}

}  // namespace velmora
