// The module object and the library's COM server exports: lock count, class objects and
// self-registration against the registry.
#include "framework/core/module.h"

#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "framework/core/class_map.h"
#include "framework/include/velmora/clsid.h"
#include "platform/com/guid_text.h"
#include "platform/com/module_lock.h"
#include "platform/win32/locale.h"
#include "platform/win32/module.h"
#include "platform/win32/registry.h"
#include "platform/win32/resource.h"
#include "platform/win32/wstr.h"

namespace velmora {
namespace {

// An object of the library: its address finds the library's own module.
const char kModuleAnchor = 0;

// --- Registry scripts ----------------------------------------------------------------------------
// A registry script is a list of keys below the classes root (HKEY_CLASSES_ROOT, or the user's
// HKEY_CURRENT_USER\Software\Classes), each with at most one string value. "%APPID%" in a path or
// a value stands for the application id. Registering creates the keys and sets the values in
// order; unregistering deletes, in reverse order, every key not marked to be kept (with what is
// below it).

struct ScriptKey {
    const WCHAR* path;
    bool keep;                // shared with other servers: never deleted
    const WCHAR* valueName;   // null: the key has no value; u"": its default value
    const WCHAR* value;
};

struct RegistryScript {
    UINT id;
    std::span<const ScriptKey> keys;
};

// Script 101, the application id.
constexpr ScriptKey kAppIdKeys[] = {
    {u"AppID", true, nullptr, nullptr},
    {u"AppID\\%APPID%", false, u"", u"Velmora"},
    {u"AppID\\Velmora.DLL", false, u"AppID", u"%APPID%"},
};
constexpr UINT kAppIdScript = 101;

// The scripts the library holds. The classes of the class map declare other ids, which name no
// script: such a class has nothing to register.
constexpr RegistryScript kScripts[] = {
    {kAppIdScript, kAppIdKeys},
};

const RegistryScript* FindScript(UINT id) {
    for (const RegistryScript& script : kScripts)
        if (script.id == id) return &script;
    return nullptr;
}

std::u16string Expand(const WCHAR* text) {
    static constexpr std::u16string_view kPlaceholder = u"%APPID%";
    std::u16string out = text;
    const std::u16string appId = plat::GuidToString(APPID_Velmora);
    for (size_t at = out.find(kPlaceholder); at != std::u16string::npos; at = out.find(kPlaceholder, at)) {
        out.replace(at, kPlaceholder.size(), appId);
        at += appId.size();
    }
    return out;
}

HRESULT FromRegistry(LONG error) { return error == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(error)); }

// The classes root of a registration: the machine's merged view or the user's own classes.
class ClassesRoot {
public:
    explicit ClassesRoot(bool perUser) {
        if (!perUser) {
            key_ = HKEY_CLASSES_ROOT;
            return;
        }
        error_ = RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classes", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_ALL_ACCESS, nullptr, &key_, nullptr);
        owned_ = error_ == ERROR_SUCCESS;
    }
    ~ClassesRoot() {
        if (owned_) RegCloseKey(key_);
    }
    ClassesRoot(const ClassesRoot&) = delete;
    ClassesRoot& operator=(const ClassesRoot&) = delete;

    HKEY key() const { return key_; }
    HRESULT status() const { return FromRegistry(error_); }

private:
    HKEY key_ = nullptr;
    LONG error_ = ERROR_SUCCESS;
    bool owned_ = false;
};

// Sets the string value `name` of `subKey` below `root`, creating the key.
LONG SetString(HKEY root, const std::u16string& subKey, const WCHAR* name, const std::u16string& value) {
    HKEY key = nullptr;
    LONG error = RegCreateKeyExW(root, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                 nullptr, &key, nullptr);
    if (error != ERROR_SUCCESS) return error;
    if (name != nullptr) {
        error = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                               static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
    }
    RegCloseKey(key);
    return error;
}

// Deletes `subKey` below `root` with everything under it; a key that is not there counts as
// deleted.
LONG DeleteTree(HKEY root, const std::u16string& subKey) {
    const LONG error = RegDeleteTreeW(root, subKey.c_str());
    return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
}

HRESULT RunScript(const RegistryScript& script, HKEY root, bool registering) {
    if (registering) {
        for (const ScriptKey& k : script.keys) {
            const LONG error = SetString(root, Expand(k.path), k.valueName, k.value ? Expand(k.value) : u"");
            if (error != ERROR_SUCCESS) return FromRegistry(error);
        }
        return S_OK;
    }
    HRESULT first = S_OK;
    for (auto k = script.keys.rbegin(); k != script.keys.rend(); ++k) {
        if (k->keep) continue;
        const HRESULT hr = FromRegistry(DeleteTree(root, Expand(k->path)));
        if (SUCCEEDED(first)) first = hr;
    }
    return first;
}

// --- Type library --------------------------------------------------------------------------------
// The library's type library describes the library and no interfaces, so registering it writes
// only its own entry, TypeLib\{module id}\1.0: the name, the file for win32 under locale 0, the
// flags and the help directory.

constexpr const WCHAR* kTypeLibVersion = u"1.0";
constexpr const WCHAR* kTypeLibName = u"Velmora 1.0 Type Library";

std::u16string TypeLibKey() { return u"TypeLib\\" + plat::GuidToString(VelmoraModuleId); }

// The library's own file, or empty when it cannot be found.
std::u16string OwnFile(HMODULE instance) {
    WCHAR path[MAX_PATH];
    const DWORD length = instance ? GetModuleFileNameW(instance, path, MAX_PATH) : 0;
    if (length == 0 || length >= MAX_PATH) return std::u16string();
    return std::u16string(path, length);
}

HRESULT RegisterTypeLibrary(HKEY root, HMODULE instance) {
    const std::u16string file = OwnFile(instance);
    if (file.empty()) return SELFREG_E_TYPELIB;
    const size_t cut = file.find_last_of(u"/\\");
    const std::u16string helpDir = cut == std::u16string::npos ? std::u16string() : file.substr(0, cut + 1);
    const std::u16string version = TypeLibKey() + u"\\" + kTypeLibVersion;
    for (LONG error : {SetString(root, version, u"", kTypeLibName), SetString(root, version + u"\\0\\win32", u"", file),
                       SetString(root, version + u"\\FLAGS", u"", u"0"),
                       SetString(root, version + u"\\HELPDIR", u"", helpDir)}) {
        if (error != ERROR_SUCCESS) return SELFREG_E_TYPELIB;
    }
    return S_OK;
}

HRESULT UnregisterTypeLibrary(HKEY root) {
    if (DeleteTree(root, TypeLibKey() + u"\\" + kTypeLibVersion) != ERROR_SUCCESS) return SELFREG_E_TYPELIB;
    // The library id's key goes too once no other version is registered under it.
    const LONG error = RegDeleteKeyW(root, TypeLibKey().c_str());
    return error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND || error == ERROR_ACCESS_DENIED
               ? S_OK
               : SELFREG_E_TYPELIB;
}

// Sets the calling thread's locale to the system default while registration runs.
class SystemLocaleScope {
public:
    SystemLocaleScope() : saved_(GetThreadLocale()) { SetThreadLocale(LOCALE_SYSTEM_DEFAULT); }
    ~SystemLocaleScope() { SetThreadLocale(saved_); }
    SystemLocaleScope(const SystemLocaleScope&) = delete;
    SystemLocaleScope& operator=(const SystemLocaleScope&) = delete;

private:
    LCID saved_;
};

}  // namespace

// --- The module object ---------------------------------------------------------------------------

CVelmoraModule& VelmoraModule() {
    static CVelmoraModule module;
    return module;
}

CVelmoraModule::CVelmoraModule() {
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&kModuleAnchor), &instance_)) {
        instance_ = nullptr;
    }
    size_t count = 0;
    const plat::StringResource* table = StringTable(&count);
    if (instance_ != nullptr) plat::SetModuleStrings(instance_, table, count);
}

CVelmoraModule::~CVelmoraModule() {
    // The table is this library's array, which goes away with it.
    if (instance_ != nullptr) plat::ClearModuleStrings(instance_);
}

LONG CVelmoraModule::Lock() { return plat::com::ThisModuleLock().Lock(); }
LONG CVelmoraModule::Unlock() { return plat::com::ThisModuleLock().Unlock(); }
LONG CVelmoraModule::LockCount() const { return plat::com::ThisModuleLock().Count(); }
HRESULT CVelmoraModule::CanUnloadNow() const { return plat::com::ThisModuleLock().CanUnloadNow(); }

const GUID& CVelmoraModule::ModuleId() const { return VelmoraModuleId; }
const GUID& CVelmoraModule::AppId() const { return APPID_Velmora; }

bool CVelmoraModule::PerUser() const { return perUser_.load(std::memory_order_acquire); }
void CVelmoraModule::SetPerUser(bool perUser) { perUser_.store(perUser, std::memory_order_release); }

HRESULT CVelmoraModule::GetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    const ClassMapEntry* entry = FindClass(clsid);
    if (entry == nullptr || entry->getClassObject == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
    const HRESULT hr = entry->getClassObject(iid, out);
    if (SUCCEEDED(hr) && *out == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
    return hr;
}

HRESULT CVelmoraModule::UpdateRegistry(bool registering) {
    std::lock_guard<std::recursive_mutex> serialised(lock_);
    SystemLocaleScope locale;
    ClassesRoot root(PerUser());
    if (FAILED(root.status())) return root.status();
    const RegistryScript& appId = *FindScript(kAppIdScript);

    if (registering) {
        HRESULT hr = RunScript(appId, root.key(), true);
        if (FAILED(hr)) return hr;
        for (const ClassMapEntry& entry : ClassMap()) {
            // No class declares component categories, so a class's script is all it registers.
            const RegistryScript* script = FindScript(entry.scriptId);
            if (script == nullptr) continue;
            hr = RunScript(*script, root.key(), true);
            if (FAILED(hr)) return hr;
        }
        return RegisterTypeLibrary(root.key(), instance_);
    }

    HRESULT first = S_OK;
    auto note = [&first](HRESULT hr) {
        if (SUCCEEDED(first) && FAILED(hr)) first = hr;
    };
    for (const ClassMapEntry& entry : ClassMap()) {
        const RegistryScript* script = FindScript(entry.scriptId);
        if (script != nullptr) note(RunScript(*script, root.key(), false));
    }
    note(UnregisterTypeLibrary(root.key()));
    note(RunScript(appId, root.key(), false));
    return first;
}

HRESULT CVelmoraModule::RegisterServer() { return UpdateRegistry(true); }

HRESULT CVelmoraModule::UnregisterServer() { return UpdateRegistry(false); }

HRESULT CVelmoraModule::Install(BOOL install, const WCHAR* commandLine) {
    // The switch holds for this call only, so a later call for the machine is not redirected.
    const bool perUser = commandLine != nullptr && plat::StrNICmp(commandLine, u"user", 5) == 0;
    std::lock_guard<std::recursive_mutex> serialised(lock_);
    const bool saved = PerUser();
    SetPerUser(perUser);
    HRESULT hr;
    if (!install) {
        hr = UnregisterServer();
    } else {
        hr = RegisterServer();
        if (FAILED(hr)) UnregisterServer();
    }
    SetPerUser(saved);
    return hr;
}

}  // namespace velmora

// --- Exports -------------------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE DllCanUnloadNow() { return velmora::VelmoraModule().CanUnloadNow(); }

HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    return velmora::VelmoraModule().GetClassObject(clsid, iid, out);
}

HRESULT STDMETHODCALLTYPE DllRegisterServer() { return velmora::VelmoraModule().RegisterServer(); }

HRESULT STDMETHODCALLTYPE DllUnregisterServer() { return velmora::VelmoraModule().UnregisterServer(); }

HRESULT STDMETHODCALLTYPE DllInstall(BOOL install, const WCHAR* commandLine) {
    return velmora::VelmoraModule().Install(install, commandLine);
}
