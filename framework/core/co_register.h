// CCoRegister, the library's own registration object: the framework library is a plug-in
// library like any other, so the registry can register its file; it lists no class, so the
// registration leaves no module behind. Stateless and thread-safe.
#pragma once

#include "framework/include/velmora/plugin.h"
#include "platform/com/object.h"

namespace velmora {

class CCoRegister final : public plat::com::Object<CCoRegister, plat::com::Entry<ICoRegister, IID_ICoRegister>> {
public:
    // No class: E_NOINTERFACE for every index, the out-values untouched.
    HRESULT STDMETHODCALLTYPE GetClass(CLSID* classId, IID* interfaceId, int index) override;
    // VelmoraModuleId.
    const GUID* STDMETHODCALLTYPE GetId() override;
    // The library's description (static strings); E_POINTER for a null out, else S_OK.
    HRESULT STDMETHODCALLTYPE GetInfo(CoPluginInfo* out) override;
};

// The class map entry of CLSID_CoRegister: its class factory, which makes the object alone (an
// outer object is refused).
HRESULT CoRegisterClassObject(REFIID iid, void** out);

}  // namespace velmora
