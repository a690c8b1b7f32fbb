// CoCreateInstance over the built-in modules' class-object exports.
#include "platform/com/create_instance.h"

#include "platform/com/com_ptr.h"
#include "platform/win32/builtin_modules.h"

extern "C" {

// Walks the module table in order; the first module whose answer is not CLASS_E_CLASSNOTAVAILABLE
// decides the result, and later modules are not asked.
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // CLSCTX_ALL is 0x17 and contains bit 0x1, so it passes; CLSCTX_LOCAL_SERVER alone is 0x4, and
    // 0x4 & 0x1 is 0.
    if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
    for (size_t i = 0; i < plat::BuiltinModuleCount(); ++i) {
        const plat::BuiltinModule* module = plat::BuiltinModuleAt(i);
        if (!plat::IsBuiltinModuleEnabled(module->name)) continue;
        FARPROC proc = plat::BuiltinModuleExport(module, "DllGetClassObject");
        if (proc == nullptr) continue;
        auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(reinterpret_cast<void (*)()>(proc));
        plat::com::ComPtr<IClassFactory> factory;
        const HRESULT hr =
            getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf()));
        // Only this answer continues the search; another failure goes to the caller unchanged.
        if (hr == CLASS_E_CLASSNOTAVAILABLE) continue;
        if (FAILED(hr)) return hr;
        // A success code without a factory would otherwise end in a call through null.
        if (factory == nullptr) return E_UNEXPECTED;
        return factory->CreateInstance(outer, iid, out);
    }
    return REGDB_E_CLASSNOTREG;
}

}
