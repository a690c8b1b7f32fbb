// The framework object: start-up, the IVelmora operations, QueryInterface for the services and
// release; and the creation export VelmoraCreate.
#include "framework/core/velmora_manager.h"

#include "framework/core/co_thread.h"
#include "framework/core/module.h"
#include "platform/com/factory.h"
#include "platform/win32/clock.h"
#include "platform/win32/module.h"
#include "platform/win32/thread.h"

namespace velmora {
namespace {

size_t Index(ServiceId id) { return static_cast<size_t>(id); }

// Calls a creator or set-up of the service table; an exception counts as its HRESULT.
template <class Call>
HRESULT Guarded(Call call) {
    try {
        return call();
    } catch (...) {
        return plat::com::HResultFromCurrentException();
    }
}

}  // namespace

CVelmoraManager::CVelmoraManager()
    : instance_(VelmoraModule().Instance()), registry_(static_cast<IVelmora*>(this), OfferCodec, this) {}

CVelmoraManager::~CVelmoraManager() = default;

HRESULT CVelmoraManager::FinalConstruct() {
    HRESULT hr = GetModulePaths();
    if (FAILED(hr)) return hr;
    hr = CreateServices();
    if (FAILED(hr)) return hr;
    hr = StartHousekeepingThread();
    if (FAILED(hr)) return hr;
    // The library registers its own file like any plug-in. Its registration object lists no
    // class, so nothing stays registered, and the answer does not matter. Silent: a program
    // linked with the static library registers its own file, which the loader refuses.
    {
        std::lock_guard<std::recursive_mutex> lock(moduleListLock_);
        registry_.RegisterPlugins(modulePath_.c_str(), PluginRegistry::Warnings::kSilent);
    }
    return S_OK;
}

HRESULT CVelmoraManager::GetModulePaths() {
    WCHAR path[MAX_PATH];
    const DWORD length = instance_ != nullptr ? GetModuleFileNameW(instance_, path, MAX_PATH) : 0;
    // Module paths are absolute host paths; anything else (or a path cut short) is no use.
    if (length == 0 || length >= MAX_PATH || path[0] != u'/') return E_FAIL;
    modulePath_.assign(path, length);
    const size_t cut = modulePath_.find_last_of(u"/\\");
    homeDirectory_ = modulePath_.substr(0, cut + 1);
    return S_OK;
}

HRESULT CVelmoraManager::CreateServices() {
    for (ServiceId id : CreationOrder()) {
        const ServiceCreator create = CreatorOf(id);
        if (create == nullptr) continue;  // not built yet
        IUnknown* made = nullptr;
        const HRESULT hr = Guarded([&] { return create(&made); });
        if (FAILED(hr) || made == nullptr) {
            if (made != nullptr) made->Release();
            // No log exists during start-up, so the message goes nowhere; the failure is ours.
            ReportById(Service(id).reportId);
            return E_FAIL;
        }
        services_[Index(id)].Attach(made);
    }

    IUnknown* fileSystem = HeldService(ServiceId::kFileSystem);
    HRESULT hr = MountComStorage(fileSystem, &com_);
    if (FAILED(hr)) return hr;
    hr = MountRootStorage(fileSystem, homeDirectory_.c_str(), &root_);
    if (FAILED(hr)) return hr;

    const PublishedServices own = ServicesToPublish();
    hr = PublishServices(this, own);
    if (FAILED(hr)) return hr;

    for (ServiceId id : InitOrder()) {
        const ServiceInit init = InitOf(id);
        IUnknown* service = HeldService(id);
        if (init == nullptr || service == nullptr) continue;
        if (FAILED(Guarded([&] { return init(service, own); }))) {
            ReportById(Service(id).reportId);
            return E_FAIL;
        }
    }
    return S_OK;
}

PublishedServices CVelmoraManager::ServicesToPublish() {
    PublishedServices published;
    for (ServiceId id : CreationOrder()) {
        const ServicePublisher publish = PublisherOf(id);
        IUnknown* service = HeldService(id);
        if (publish != nullptr && service != nullptr) publish(service, &published);
    }
    PublishStorages(root_.Get(), com_.Get(), &published);
    published.framework = this;
    return published;
}

HRESULT CVelmoraManager::StartHousekeepingThread() {
    plat::com::ComPtr<ICoThread> thread;
    HRESULT hr = CreateCoThread(thread.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return E_FAIL;
    hr = StartThread(thread.Get(), nullptr, static_cast<IVelmora*>(this), HousekeepingLoop, false, 0);
    if (FAILED(hr)) return E_FAIL;  // `thread` goes with its reference
    housekeeping_ = std::move(thread);
    return S_OK;
}

DWORD STDMETHODCALLTYPE CVelmoraManager::HousekeepingLoop(void* context, ICoThread* thread, void* /*parameter*/) {
    auto* framework = static_cast<IVelmora*>(context);
    thread->SetPriority(THREAD_PRIORITY_LOWEST);
    // Nothing in the framework signals the wake event; the wait ends for good when the thread
    // object shuts down at the framework object's release, and then no sweep runs.
    while (thread->Wait(nullptr, INFINITE) == S_OK) framework->FreeUnusedModules();
    return 0;
}

HRESULT CVelmoraManager::OfferCodec(void* context, REFIID kind, IUnknown* codec) {
    auto* self = static_cast<CVelmoraManager*>(context);
    ServiceId host;
    if (!CodecHostOf(kind, &host)) return E_NOINTERFACE;
    return OfferCodecToHost(self->HeldService(host), kind, codec);
}

void CVelmoraManager::FinalRelease() {
    // First of all: hosts that codecs keep alive must not create codecs through this object.
    for (ServiceId id : ReleaseOrder()) DetachService(id, HeldService(id));
    // The thread object's shutdown stops the loop and joins the thread.
    housekeeping_.Reset();
    FreeUnusedModules();
    // Before any service goes: no object of the library may reach them from here on.
    WithdrawServices(this);
    UnmountAll(HeldService(ServiceId::kFileSystem));
    root_.Reset();
    com_.Reset();
    for (ServiceId id : ReleaseOrder()) services_[Index(id)].Reset();
}

HRESULT CVelmoraManager::QueryExtraInterface(REFIID riid, void** out) {
    for (ServiceId id : QueryOrder()) {
        const IID* iid = Service(id).iid;
        if (iid == nullptr || !IsEqualIID(*iid, riid)) continue;
        IUnknown* service = HeldService(id);
        return service != nullptr ? service->QueryInterface(riid, out) : E_NOINTERFACE;
    }
    return E_NOINTERFACE;
}

// --- IVelmora: the registry operations, under the module-list lock ----------------------------

HRESULT CVelmoraManager::CreateInstance(REFCLSID clsid, IUnknown** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    std::lock_guard<std::recursive_mutex> lock(moduleListLock_);
    registry_.UnloadUnusedModules();
    return registry_.CreateInstance(clsid, out);
}

HRESULT CVelmoraManager::CreateInterface(REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    std::lock_guard<std::recursive_mutex> lock(moduleListLock_);
    registry_.UnloadUnusedModules();
    return registry_.CreateInterface(iid, out);
}

HRESULT CVelmoraManager::GetClassEntry(const GUID* moduleId, UINT index, IID* out) {
    if (out == nullptr) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(moduleListLock_);
    return registry_.GetClassEntry(moduleId, index, out);
}

HRESULT CVelmoraManager::GetModuleInfo(CoModuleInfo* out, UINT index) {
    if (out == nullptr) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(moduleListLock_);
    return registry_.GetModuleInfo(out, index);
}

const WCHAR* STDMETHODCALLTYPE CVelmoraManager::GetStartupPath() { return homeDirectory_.c_str(); }

UINT STDMETHODCALLTYPE CVelmoraManager::GetVersion() { return VELMORA_VERSION; }

HRESULT CVelmoraManager::FreeUnusedModules() {
    std::lock_guard<std::recursive_mutex> lock(moduleListLock_);
    registry_.UnloadUnusedModules();
    return S_OK;
}

HRESULT CVelmoraManager::RegisterPlugins(const WCHAR* pattern) {
    std::lock_guard<std::recursive_mutex> lock(moduleListLock_);
    return registry_.RegisterPlugins(pattern);
}

HRESULT STDMETHODCALLTYPE CVelmoraManager::Notify(DWORD /*value*/) { return S_OK; }

HRESULT VelmoraManagerClassObject(REFIID iid, void** out) {
    return plat::com::ClassFactory<CVelmoraManager, plat::com::FactoryCreation::kAlone>::GetClassObject(iid, out);
}

}  // namespace velmora

HRESULT STDMETHODCALLTYPE VelmoraCreate(IVelmora** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    const HRESULT hr =
        plat::com::CreateInstance<velmora::CVelmoraManager>(nullptr, IID_IVelmora, reinterpret_cast<void**>(out));
    return SUCCEEDED(hr) ? S_OK : hr;
}
