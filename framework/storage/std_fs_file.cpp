// The storage file: a host file bound to a handle its storage opened. Its operations are those
// of HostFile (std_file.cpp), instantiated there with PlainFailures.
#include "framework/storage/std_fs_file.h"

#include "platform/com/factory.h"

namespace velmora {

void CCoStdFSFile::Bind(HANDLE handle) {
    services_.BindPublished();
    file_.Adopt(handle);
}

HRESULT CoStdFSFileClassObject(REFIID iid, void** out) {
    return plat::com::ClassFactory<CCoStdFSFile, plat::com::FactoryCreation::kAggregatedOnly>::GetClassObject(iid,
                                                                                                           out);
}

}  // namespace velmora
