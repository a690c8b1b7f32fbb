// A test plug-in library, built several times with different definitions:
//   PLUGIN_VARIANT      its number (class ids and module id), PLUGIN_KEY its registry key name;
//   PLUGIN_NO_CAN_UNLOAD  without the DllCanUnloadNow export;
//   PLUGIN_UNRESOLVED     with a reference to a symbol nothing defines (the loader refuses it).
// It is built as an outside plug-in is: on the platform's COM templates and the framework's
// public headers only.
#include "framework/core/testplugin/test_plugin.h"

#include <new>
#include <stdexcept>
#include <string>

#include "framework/include/velmora/velmora.h"
#include "platform/com/factory.h"
#include "platform/com/object.h"
#include "platform/win32/registry.h"

#ifndef PLUGIN_VARIANT
#error "PLUGIN_VARIANT must be defined"
#endif

#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace {

using namespace testplugin;

constexpr int kVariant = PLUGIN_VARIANT;
constexpr GUID kModuleId = ModuleId(kVariant);

bool g_testMode = false;

// --- The registry key of this variant -----------------------------------------------------------

std::u16string KeyPath() { return std::u16string(kRegistryRoot) + u"\\" + PLUGIN_KEY; }

DWORD ReadValue(const WCHAR* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, KeyPath().c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
    DWORD value = 0, size = sizeof value, type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        value = 0;
    RegCloseKey(key);
    return value;
}

std::u16string ReadText(const WCHAR* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, KeyPath().c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
    WCHAR text[512] = {};
    DWORD size = sizeof text - sizeof(WCHAR), type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        text[0] = 0;
    RegCloseKey(key);
    return text;
}

void WriteValue(const WCHAR* name, DWORD value) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, KeyPath().c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return;
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

bool Switch(const WCHAR* name) { return g_testMode && ReadValue(name) != 0; }
void Count(const WCHAR* name) {
    if (g_testMode) WriteValue(name, ReadValue(name) + 1);
}

__attribute__((constructor)) void OnLoad() {
    g_testMode = ReadValue(kTestMode) != 0;
    Count(kLoads);
}

// --- The objects --------------------------------------------------------------------------------

template <int K>
class TestObject final : public plat::com::Object<TestObject<K>, plat::com::Entry<ITestObject, kClassIids[K]>,
                                                  plat::com::Entry<ICoPluginSite, IID_ICoPluginSite>,
                                                  plat::com::Entry<ICoPluginInit, IID_ICoPluginInit>> {
public:
    TestObject() {
        Count(kConstructed);
        if (K == kCodec) Count(kCodecsMade);
    }

    int STDMETHODCALLTYPE Value() override { return 100 * kVariant + K; }

    HRESULT STDMETHODCALLTYPE Attach(IVelmora* framework) override {
        Count(kAttached);
        attached_ = framework != nullptr;
        if ((K == kReentrant || (K == kCodec && Switch(kCodecCallsBack))) && framework != nullptr && g_testMode)
            CallBack(framework);
        return E_FAIL;  // ignored by the framework
    }

    HRESULT STDMETHODCALLTYPE Initialize() override {
        if (!attached_) Count(kInitNotAttached);
        if (K == kDual0 && Switch(kFailInit0)) return E_FAIL;
        if (K == kDual1 && Switch(kFailInit1)) return E_FAIL;
        if (K == kCodec && Switch(kHoldCodec)) plat::com::ThisModuleLock().Lock();
        return S_OK;
    }

private:
    bool attached_ = false;

    static void CallBack(IVelmora* framework) {
        IUnknown* other = nullptr;
        const HRESULT created = framework->CreateInstance(ClassId(kVariant, kAlpha), &other);
        if (other != nullptr) other->Release();
        WriteValue(kReentrantCreate, DWORD(created));
        WriteValue(kReentrantFree, DWORD(framework->FreeUnusedModules()));
        const std::u16string pattern = ReadText(kReentrantPattern);
        WriteValue(kReentrantRegister, DWORD(framework->RegisterPlugins(pattern.c_str())));
    }
};

// The factory of kThrowing: creation raises an exception.
class ThrowingFactory final : public plat::com::StaticObject<IClassFactory, IID_IClassFactory> {
public:
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, void**) override { throw std::bad_alloc(); }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};
ThrowingFactory g_throwingFactory;

// --- The registration object --------------------------------------------------------------------

class TestRegister final : public plat::com::Object<TestRegister, plat::com::Entry<ICoRegister, IID_ICoRegister>> {
public:
    ~TestRegister() {
        if (g_testMode) WriteValue(kGetClassCalls, calls_);
    }

    HRESULT STDMETHODCALLTYPE GetClass(CLSID* classId, IID* interfaceId, int index) override {
        ++calls_;
        if (Switch(kEndlessClasses)) {
            *classId = ClassId(kVariant, index % kClassCount);
            *interfaceId = kClassIids[index % kClassCount];
            return S_OK;
        }
        if (index < 0 || index >= kClassCount) return E_NOINTERFACE;
        *classId = ClassId(kVariant, index);
        *interfaceId = kClassIids[index];
        return S_OK;
    }

    const GUID* STDMETHODCALLTYPE GetId() override { return &kModuleId; }

    HRESULT STDMETHODCALLTYPE GetInfo(CoPluginInfo* out) override {
        const DWORD mode = g_testMode ? ReadValue(kGetInfo) : 0;
        if (mode == 1) return E_ACCESSDENIED;
        if (mode == 2) throw std::runtime_error("GetInfo throws");
        out->description = u"Velmora test plug-in";
        out->product = PLUGIN_KEY;
        out->copyright = nullptr;  // a null string reaches the framework as empty text
        out->company = u"Test company";
        out->version = u"1.0";
        out->author = u"Test author";
        return S_OK;
    }

private:
    DWORD calls_ = 0;
};

template <int K>
HRESULT ClassObjectOf(REFCLSID clsid, REFIID iid, void** out) {
    if constexpr (K < kClassCount) {
        if (!IsEqualCLSID(clsid, ClassId(kVariant, K))) return ClassObjectOf<K + 1>(clsid, iid, out);
        if constexpr (K == kThrowing) return g_throwingFactory.QueryInterface(iid, out);
        else return plat::com::ClassFactory<TestObject<K>>::GetClassObject(iid, out);
    } else {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
}

}  // namespace

#ifdef PLUGIN_UNRESOLVED
extern "C" int velmora_test_symbol_nothing_defines();
VELMORA_EXPORT int TestPluginUnresolved() { return velmora_test_symbol_nothing_defines(); }
#endif

VELMORA_EXPORT HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (IsEqualCLSID(clsid, CLSID_CoRegister)) {
        if (Switch(kRefuseRegistration)) return CLASS_E_CLASSNOTAVAILABLE;
        return plat::com::ClassFactory<TestRegister>::GetClassObject(iid, out);
    }
    return ClassObjectOf<0>(clsid, iid, out);
}

#ifndef PLUGIN_NO_CAN_UNLOAD
VELMORA_EXPORT HRESULT STDMETHODCALLTYPE DllCanUnloadNow() {
    if (Switch(kBusy)) return S_FALSE;
    return plat::com::ThisModuleLock().CanUnloadNow();
}
#endif

VELMORA_EXPORT void TestPluginReleaseHold() { plat::com::ThisModuleLock().Unlock(); }
