// The library's own registration object.
#include "framework/core/co_register.h"

#include "framework/include/velmora/clsid.h"
#include "platform/com/factory.h"

namespace velmora {

// Answers the plug-in registration calls from fixed data and supplies the class factory for the
// object that does so; no call here keeps state, so calls may come in any order and from several
// threads.
HRESULT CCoRegister::GetClass(CLSID* /*classId*/, IID* /*interfaceId*/, int /*index*/) { return E_NOINTERFACE; }

const GUID* CCoRegister::GetId() { return &VelmoraModuleId; }

HRESULT CCoRegister::GetInfo(CoPluginInfo* out) {
    if (out == nullptr) return E_POINTER;
    out->description = u"Velmora Plugins Management";
    out->product = u"Velmora";
    out->copyright = u"Copyright (C) The Velmora Project";
    out->company = u"The Velmora Project";
    out->version = u"3.2.0.0";
    out->author = u"The Velmora developers";
    return S_OK;
}

// The interface asked for by iid is one of the class factory, not of CCoRegister itself.
HRESULT CoRegisterClassObject(REFIID iid, void** out) {
    return plat::com::ClassFactory<CCoRegister, plat::com::FactoryCreation::kAlone>::GetClassObject(iid, out);
}

}  // namespace velmora
