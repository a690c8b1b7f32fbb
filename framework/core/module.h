// The framework library as an in-process COM server: its one module object (lock count, module
// id, application id, per-user registration switch, own module handle and string table) and the
// work behind the library's exports. The module object is made on first use by any export or
// object and lives until the library is unloaded. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "framework/include/velmora/base.h"
#include "platform/win32/resource.h"
#include "platform/win32/types.h"

// The registration exports beside base.h's DllGetClassObject and DllCanUnloadNow.

// Writes the library's registry entries: its application id, the entries of each class of the
// class map (a class without a registry script of its own has nothing to write) and its type
// library, under HKEY_CLASSES_ROOT, or under HKEY_CURRENT_USER\Software\Classes while the
// per-user switch is on. The first failure ends the registration and is returned; S_OK otherwise.
VELMORA_EXPORT HRESULT STDMETHODCALLTYPE DllRegisterServer();

// Removes what DllRegisterServer writes, except the AppID key itself, which other servers share.
// Entries that are already gone count as removed. The first failure, or S_OK.
VELMORA_EXPORT HRESULT STDMETHODCALLTYPE DllUnregisterServer();

// Registers (`install` true) or unregisters the library. A command line of "user" (compared
// without regard to case over five units, so nothing may follow it) does it per user, under
// HKEY_CURRENT_USER\Software\Classes, for this call. A failed registration is undone with
// DllUnregisterServer and its failure returned.
VELMORA_EXPORT HRESULT STDMETHODCALLTYPE DllInstall(BOOL install, const WCHAR* commandLine);

namespace velmora {

// Ids of the library's string table (string_table.cpp).
enum MessageId : UINT {
    kMsgProjectName = 100,          // "Velmora"
    kMsgFileSystemFailed = 401,     // a built-in service could not be created or started ...
    kMsgScriptSystemFailed = 402,
    kMsgOptionsFailed = 403,
    kMsgPluginLoadFailed = 404,     // a plug-in library could not be loaded or queried
    kMsgPluginBusy = 405,           // (not used)
    kMsgReportDirFailed = 406,      // (not used)
    kMsgUtilityFailed = 407,
    kMsgReportFailed = 408,
    kMsgPluginInfoFailed = 409,     // a plug-in's description could not be read
    kMsgPluginCreateFailed = 410,   // a plug-in object could not be created
    kMsgImageHostFailed = 411,
    kMsgMemoryFailed = 412,
    kMsgMediaHostFailed = 413,
    kMsgMusicHostFailed = 414,
    kMsgPluginRegistered = 601,     // with the module's path
    kMsgPluginUnloaded = 602,
    kMsgPluginLoaded = 603,
};

class CVelmoraModule {
public:
    CVelmoraModule(const CVelmoraModule&) = delete;
    CVelmoraModule& operator=(const CVelmoraModule&) = delete;

    // The library's string table, the ids of its messages (string_table.cpp).
    static const plat::StringResource* StringTable(size_t* count);

    // Raises / lowers the module lock count (the count every object of the library holds one
    // of while it lives) and returns the new value. Unlock never goes below 0 (then -1).
    LONG Lock();
    LONG Unlock();
    // The current lock count; a snapshot while other threads create and release objects.
    LONG LockCount() const;

    // S_OK when the lock count is 0 (nothing needs the library), otherwise S_FALSE.
    HRESULT CanUnloadNow() const;

    // The module id: the id of the library's type library and registration object.
    const GUID& ModuleId() const;
    // The application id written by the registration.
    const GUID& AppId() const;

    // The module handle of the library's own file (the program's, when the library's code is
    // linked into a program), null when it could not be found.
    HMODULE Instance() const { return instance_; }

    // Whether registration writes per user (HKEY_CURRENT_USER\Software\Classes).
    bool PerUser() const;
    void SetPerUser(bool perUser);

    // DllGetClassObject: the cached factory of class `clsid` of the class map asked for `iid`.
    // E_POINTER for a null out; *out null first; CLASS_E_CLASSNOTAVAILABLE for a class id not
    // in the class map, a class not built yet, or a factory that handed out nothing; else the
    // factory's QueryInterface result. (The module cannot fail to set itself up, so the
    // E_UNEXPECTED of a module without its lock never arises.)
    HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** out);

    // The three registration calls (see the exports above).
    HRESULT RegisterServer();
    HRESULT UnregisterServer();
    HRESULT Install(BOOL install, const WCHAR* commandLine);

private:
    friend CVelmoraModule& VelmoraModule();
    CVelmoraModule();
    ~CVelmoraModule();

    HRESULT UpdateRegistry(bool registering);

    std::recursive_mutex lock_;  // serialises registration
    HMODULE instance_ = nullptr;
    std::atomic<bool> perUser_{false};
};

// The one module object of the library, made on first use: it finds its own module handle and
// hands its string table to the platform.
CVelmoraModule& VelmoraModule();

}  // namespace velmora
