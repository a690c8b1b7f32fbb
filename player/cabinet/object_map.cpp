/*
 * Scans a constant table for the class id, asks the matching row for its class factory and lets
 * that factory build the object, so a new class needs only another row.
 */
#include "player/cabinet/object_map.h"

#include "platform/com/factory.h"
#include "player/cabinet/serial_port.h"

namespace cabinet {
namespace {

struct ObjectMapEntry {
    const CLSID* clsid;
    HRESULT (*getClassObject)(REFIID riid, void** out);
};

const ObjectMapEntry kObjectMap[] = {
    {&CLSID_SerialPort, &plat::com::ClassFactory<CSerialPort>::GetClassObject},
};

}  // namespace

HRESULT CreatePlayerObject(REFCLSID clsid, IUnknown* outer, REFIID riid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    for (const ObjectMapEntry& entry : kObjectMap) {
        if (!IsEqualCLSID(*entry.clsid, clsid)) continue;
        IClassFactory* factory = nullptr;
        HRESULT hr = entry.getClassObject(IID_IClassFactory, reinterpret_cast<void**>(&factory));
        if (FAILED(hr)) return hr;
        hr = factory->CreateInstance(outer, riid, out);
        // Released whether or not CreateInstance succeeded, since getClassObject handed over a
        // reference of its own.
        factory->Release();
        return hr;
    }
    return REGDB_E_CLASSNOTREG;
}

}  // namespace cabinet
