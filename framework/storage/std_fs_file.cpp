// The storage file: a host file bound to a handle its storage opened. Its operations are those
// of HostFile (std_file.cpp), instantiated there with PlainFailures.
#include "framework/storage/std_fs_file.h"

#include "platform/com/factory.h"

namespace velmora {

void CCoStdFSFile::Bind(HANDLE handle) {
    services_.BindPublished();
    file_.Adopt(handle);
}

HRESULT NewStorageFile(HANDLE handle, ICoFile** file) {
    *file = nullptr;
    CCoStdFSFile* opened = nullptr;
    const HRESULT hr = plat::com::CreateObject(&opened);
    if (FAILED(hr)) {
        CloseHandle(handle);
        return hr;
    }
    opened->Bind(handle);
    *file = opened;
    return S_OK;
}

HRESULT CoStdFSFileClassObject(REFIID iid, void** out) {
    return plat::com::ClassFactory<CCoStdFSFile, plat::com::FactoryCreation::kAggregatedOnly>::GetClassObject(iid,
                                                                                                           out);
}

}  // namespace velmora
