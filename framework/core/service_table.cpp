// The staging place: which built-in services exist, and the answers of the parts that do not
// exist yet.
#include "framework/core/service_table.h"

#include <array>
#include <atomic>

#include "framework/core/memory_service.h"
#include "framework/core/module.h"

namespace velmora {
namespace {

// --- The services that exist -----------------------------------------------------------------

HRESULT CreateMemoryService(IUnknown** out) {
    ICoMemory* memory = nullptr;
    const HRESULT hr = CCoMemory::Create(&memory);
    *out = memory;
    return hr;
}

void PublishMemory(IUnknown* service, PublishedServices* out) { out->memory = static_cast<ICoMemory*>(service); }

// --- The table -------------------------------------------------------------------------------
// In creation order, with the message of a failed creation or set-up. Entries
// without a creator are the services that later parts of the library build:
//   options (CCoOptions), file system (CCoFileSystem), utility (CCoUtility), log (CCoReport),
//   image, media and music codec hosts (CCoImageFile, CCoMediaFile, CCoMusicFile),
//   script-system operator (CCoScriptSystemOperator).
constexpr ServiceEntry kServices[kServiceCount] = {
    {ServiceId::kOptions, "CCoOptions", kMsgOptionsFailed, nullptr, nullptr, nullptr, nullptr},
    {ServiceId::kMemory, "CCoMemory", kMsgMemoryFailed, &IID_ICoMemory, CreateMemoryService, nullptr, PublishMemory},
    {ServiceId::kFileSystem, "CCoFileSystem", kMsgFileSystemFailed, nullptr, nullptr, nullptr, nullptr},
    {ServiceId::kUtility, "CCoUtility", kMsgUtilityFailed, nullptr, nullptr, nullptr, nullptr},
    {ServiceId::kLog, "CCoReport", kMsgReportFailed, nullptr, nullptr, nullptr, nullptr},
    {ServiceId::kImageHost, "CCoImageFile", kMsgImageHostFailed, nullptr, nullptr, nullptr, nullptr},
    {ServiceId::kMediaHost, "CCoMediaFile", kMsgMediaHostFailed, nullptr, nullptr, nullptr, nullptr},
    {ServiceId::kMusicHost, "CCoMusicFile", kMsgMusicHostFailed, nullptr, nullptr, nullptr, nullptr},
    {ServiceId::kScriptSystem, "CCoScriptSystemOperator", kMsgScriptSystemFailed, nullptr, nullptr, nullptr, nullptr},
};

constexpr ServiceId kCreationOrder[] = {
    ServiceId::kOptions,   ServiceId::kMemory,    ServiceId::kFileSystem,
    ServiceId::kUtility,   ServiceId::kLog,       ServiceId::kImageHost,
    ServiceId::kMediaHost, ServiceId::kMusicHost, ServiceId::kScriptSystem,
};
constexpr ServiceId kInitOrder[] = {
    ServiceId::kFileSystem, ServiceId::kScriptSystem, ServiceId::kOptions,   ServiceId::kUtility,
    ServiceId::kLog,        ServiceId::kImageHost,    ServiceId::kMediaHost, ServiceId::kMusicHost,
};
constexpr ServiceId kQueryOrder[] = {
    ServiceId::kImageHost,    ServiceId::kMediaHost,  ServiceId::kMusicHost,
    ServiceId::kUtility,      ServiceId::kScriptSystem, ServiceId::kFileSystem,
    ServiceId::kOptions,      ServiceId::kLog,        ServiceId::kMemory,
};
constexpr ServiceId kReleaseOrder[] = {
    ServiceId::kImageHost, ServiceId::kMediaHost,    ServiceId::kMusicHost,
    ServiceId::kOptions,   ServiceId::kLog,          ServiceId::kUtility,
    ServiceId::kScriptSystem, ServiceId::kFileSystem, ServiceId::kMemory,
};

constexpr bool TableInOrder() {
    for (size_t i = 0; i < kServiceCount; ++i)
        if (static_cast<size_t>(kServices[i].id) != i || kCreationOrder[i] != kServices[i].id) return false;
    return true;
}
static_assert(TableInOrder(), "the table is indexed by ServiceId, in creation order");

struct Override {
    std::atomic<ServiceCreator> create{nullptr};
    std::atomic<ServiceInit> init{nullptr};
};
std::array<Override, kServiceCount> g_overrides;

size_t Index(ServiceId id) { return static_cast<size_t>(id); }

}  // namespace

const ServiceEntry& Service(ServiceId id) { return kServices[Index(id)]; }

std::span<const ServiceId> CreationOrder() { return kCreationOrder; }
std::span<const ServiceId> InitOrder() { return kInitOrder; }
std::span<const ServiceId> QueryOrder() { return kQueryOrder; }
std::span<const ServiceId> ReleaseOrder() { return kReleaseOrder; }

ServiceCreator CreatorOf(ServiceId id) {
    const ServiceCreator override = g_overrides[Index(id)].create.load(std::memory_order_acquire);
    return override ? override : Service(id).create;
}

ServiceInit InitOf(ServiceId id) {
    const ServiceInit override = g_overrides[Index(id)].init.load(std::memory_order_acquire);
    return override ? override : Service(id).init;
}

ServicePublisher PublisherOf(ServiceId id) {
    const bool overridden = g_overrides[Index(id)].create.load(std::memory_order_acquire) != nullptr;
    return overridden ? nullptr : Service(id).publish;
}

ScopedServiceOverride::ScopedServiceOverride(ServiceId id, ServiceCreator create, ServiceInit init) : id_(id) {
    g_overrides[Index(id)].create.store(create, std::memory_order_release);
    g_overrides[Index(id)].init.store(init, std::memory_order_release);
}

ScopedServiceOverride::~ScopedServiceOverride() {
    g_overrides[Index(id_)].create.store(nullptr, std::memory_order_release);
    g_overrides[Index(id_)].init.store(nullptr, std::memory_order_release);
}

// --- Mounts: the file system and the host storage are not built yet. ---------------------------

HRESULT MountComStorage(IUnknown* /*fileSystem*/, plat::com::ComPtr<IUnknown>* storage) {
    storage->Reset();
    return S_OK;
}

HRESULT MountRootStorage(IUnknown* /*fileSystem*/, const WCHAR* /*home*/, plat::com::ComPtr<IUnknown>* storage) {
    storage->Reset();
    return S_OK;
}

void UnmountAll(IUnknown* /*fileSystem*/) {}

void PublishStorages(IUnknown* /*root*/, IUnknown* /*com*/, PublishedServices* /*out*/) {}

// --- Messages: the log is not built yet, so no message has anywhere to go. ---------------------

HRESULT ReportById(UINT /*id*/, ...) { return E_FAIL; }

// --- Plug-in registry: not built yet; no module is ever registered. ------------------------------

HRESULT RegistryCreateInstance(REFCLSID /*clsid*/, IUnknown** /*out*/) { return E_NOINTERFACE; }
HRESULT RegistryCreateInterface(REFIID /*iid*/, void** /*out*/) { return E_NOINTERFACE; }
HRESULT RegistryGetClassEntry(const GUID* /*moduleId*/, UINT /*index*/, IID* /*out*/) { return E_NOINTERFACE; }
HRESULT RegistryGetModuleInfo(CoModuleInfo* /*out*/, UINT /*index*/) { return E_NOINTERFACE; }
HRESULT RegistryUnloadUnused() { return S_OK; }
HRESULT RegistryRegisterPlugins(const WCHAR* /*pattern*/) { return E_NOTIMPL; }

}  // namespace velmora
