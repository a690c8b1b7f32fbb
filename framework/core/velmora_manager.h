// CVelmoraManager, the framework object: the one object a host creates from the library (with
// VelmoraCreate or through the class factory of CLSID_VelmoraManager) and the owner of every
// built-in service. Its start-up creates the services, publishes them, sets them up and starts a
// housekeeping thread; its release stops the thread and releases everything in a fixed order.
// IVelmora may be called from any thread; the object's own fields change only during start-up
// and release, and the registry operations are serialised by its module-list lock.
#pragma once

#include <mutex>
#include <string>

#include "framework/core/plugin_registry.h"
#include "framework/core/service_table.h"
#include "framework/include/velmora/thread.h"
#include "framework/include/velmora/velmora.h"
#include "platform/com/com_ptr.h"
#include "platform/com/object.h"

namespace velmora {

class CVelmoraManager final
    : public plat::com::Object<CVelmoraManager, plat::com::Entry<IVelmora, IID_IVelmora>,
                               plat::com::Entry<IVelmoraSink, IID_IVelmoraSink>> {
public:
    CVelmoraManager();
    ~CVelmoraManager();

    // Start-up, run once right after construction; the first failing step ends it with its
    // result, and the object is then released (FinalRelease). The steps: the paths of the
    // library's own file (E_FAIL when unknown); the services of the service table in creation
    // order (a failure reports its message and gives E_FAIL), the "com" and "root" mounts (their
    // own result), publication, the set-up of the services (as creation); the housekeeping thread
    // (E_FAIL when it cannot start); the registration of the library's own file as a plug-in
    // (its result is ignored).
    HRESULT FinalConstruct();

    // Release, also after a failed start-up: detaches the services (codec hosts that codecs keep
    // alive create no codecs through this object afterwards), stops and joins the housekeeping
    // thread, runs the unload sweep, withdraws this object's publication, unmounts, releases the
    // "root" and "com" storages and the services in the release order of the service table.
    void FinalRelease();

    // The nine service interfaces, each answered by the service itself (its own identity, with a
    // reference on it); E_NOINTERFACE while the service is not held.
    HRESULT QueryExtraInterface(REFIID riid, void** out);

    // IVelmora (framework/include/velmora/velmora.h). Null out-pointers give E_POINTER.
    HRESULT STDMETHODCALLTYPE CreateInstance(REFCLSID clsid, IUnknown** out) override;
    HRESULT STDMETHODCALLTYPE CreateInterface(REFIID iid, void** out) override;
    HRESULT STDMETHODCALLTYPE GetClassEntry(const GUID* moduleId, UINT index, IID* out) override;
    HRESULT STDMETHODCALLTYPE GetModuleInfo(CoModuleInfo* out, UINT index) override;
    const WCHAR* STDMETHODCALLTYPE GetStartupPath() override;
    UINT STDMETHODCALLTYPE GetVersion() override;
    HRESULT STDMETHODCALLTYPE FreeUnusedModules() override;
    HRESULT STDMETHODCALLTYPE RegisterPlugins(const WCHAR* pattern) override;

    // IVelmoraSink: does nothing, S_OK.
    HRESULT STDMETHODCALLTYPE Notify(DWORD value) override;

    // For diagnostics and tests: the full path of the library's own file, the service `id`
    // (null while not held; no reference added) and the housekeeping thread object (null while
    // it does not run).
    const std::u16string& ModulePath() const { return modulePath_; }
    IUnknown* HeldService(ServiceId id) const { return services_[static_cast<size_t>(id)].Get(); }
    ICoThread* HousekeepingThread() const { return housekeeping_.Get(); }
    // The plug-in registry; call it only with ModuleListLock() held.
    PluginRegistry& Registry() { return registry_; }
    std::recursive_mutex& ModuleListLock() { return moduleListLock_; }

private:
    HRESULT GetModulePaths();
    HRESULT CreateServices();
    HRESULT StartHousekeepingThread();
    // The services held, as they are published.
    PublishedServices ServicesToPublish();

    // The thread routine: lowest priority, then an unload sweep each time the thread's wake
    // event is signalled, until a wait fails because the thread object shuts down.
    static DWORD STDMETHODCALLTYPE HousekeepingLoop(void* context, ICoThread* thread, void* parameter);
    // The registry's hand-over of a codec: to the held host of its kind.
    static HRESULT OfferCodec(void* context, REFIID kind, IUnknown* codec);

    plat::com::ComPtr<IUnknown> services_[kServiceCount];
    plat::com::ComPtr<IUnknown> root_;  // the "root" storage
    plat::com::ComPtr<IUnknown> com_;   // the "com" storage
    HMODULE instance_ = nullptr;        // the library's own module
    std::recursive_mutex moduleListLock_;  // guards registry_
    PluginRegistry registry_;
    plat::com::ComPtr<ICoThread> housekeeping_;
    std::u16string modulePath_;
    std::u16string homeDirectory_;
};

// The class map entry of CLSID_VelmoraManager: its class factory, which makes the object alone
// (an outer object is refused) and runs the same start-up as VelmoraCreate.
HRESULT VelmoraManagerClassObject(REFIID iid, void** out);

}  // namespace velmora
