// The staging place: which built-in services exist, and the answers of the parts that do not
// exist yet.
#include "framework/core/service_table.h"

#include <array>
#include <atomic>

#include "framework/core/memory_service.h"
#include "framework/core/module.h"
#include "framework/core/options.h"
#include "framework/core/report.h"
#include "framework/core/utility.h"
#include "framework/include/velmora/codec.h"
#include "framework/include/velmora/plugin.h"
#include "framework/script/codec_host.h"
#include "framework/script/script_operator.h"
#include "framework/storage/file_system.h"
#include "framework/storage/std_fs.h"

namespace velmora {
namespace {

// --- The services that exist -----------------------------------------------------------------

HRESULT CreateOptionsService(IUnknown** out) {
    // The local starts null and is copied to *out whatever the result, so a Create that fails
    // without writing to it still leaves *out null, as ServiceCreator promises. The creators below
    // that hand a pointer to a Create work the same way.
    ICoOptions* options = nullptr;
    const HRESULT hr = CCoOptions::Create(&options);
    *out = options;
    return hr;
}

// Keeps its own framework object's utility, through which Load makes its XML documents. A
// test's stand-in for the service has nothing to keep.
HRESULT InitOptions(IUnknown* service, const PublishedServices& own) {
    plat::com::ComPtr<ICoOptions> face;
    // A service that does not answer the interface counts as set up, not as failed. The reference
    // that QueryInterface adds is dropped by the ComPtr on return.
    if (FAILED(service->QueryInterface(IID_ICoOptions, reinterpret_cast<void**>(face.ReleaseAndGetAddressOf()))))
        return S_OK;
    CCoOptions* options = dynamic_cast<CCoOptions*>(face.Get());
    return options != nullptr ? options->Init(own.utility) : S_OK;
}

void PublishOptions(IUnknown* service, PublishedServices* out) { out->options = static_cast<ICoOptions*>(service); }

HRESULT CreateMemoryService(IUnknown** out) {
    ICoMemory* memory = nullptr;
    const HRESULT hr = CCoMemory::Create(&memory);
    *out = memory;
    return hr;
}

void PublishMemory(IUnknown* service, PublishedServices* out) { out->memory = static_cast<ICoMemory*>(service); }

HRESULT CreateFileSystemService(IUnknown** out) {
    ICoFileSystem* fileSystem = nullptr;
    const HRESULT hr = CCoFileSystem::Create(&fileSystem);
    *out = fileSystem;
    return hr;
}

// Binds the published memory service. A test's stand-in for the file system has nothing to bind.
HRESULT InitFileSystem(IUnknown* service, const PublishedServices& /*own*/) {
    CCoFileSystem* fileSystem = CCoFileSystem::FromUnknown(service);
    return fileSystem != nullptr ? fileSystem->Init() : S_OK;
}

void PublishFileSystem(IUnknown* service, PublishedServices* out) {
    out->fileSystem = static_cast<ICoFileSystem*>(service);
}

HRESULT CreateUtilityService(IUnknown** out) {
    ICoUtility* utility = nullptr;
    const HRESULT hr = CCoUtility::Create(&utility);
    *out = utility;
    return hr;
}

// The utility publishes its script objects into its own framework object's operator.
HRESULT InitUtility(IUnknown* service, const PublishedServices& own) {
    // The casts are unchecked, so the object must be a CCoUtility. An override that creates
    // another type here must bring its own set-up, because InitOf falls back to this function when
    // the override's init is null. InitLog and InitScriptSystem have the same precondition.
    return static_cast<CCoUtility*>(static_cast<ICoUtility*>(service))->Init(own.scriptSystem);
}

void PublishUtility(IUnknown* service, PublishedServices* out) { out->utility = static_cast<ICoUtility*>(service); }

HRESULT CreateLogService(IUnknown** out) {
    ICoReport* log = nullptr;
    const HRESULT hr = CCoReport::CreateLog(&log);
    *out = log;
    return hr;
}

HRESULT InitLog(IUnknown* service, const PublishedServices& /*own*/) { return static_cast<CCoReport*>(static_cast<ICoReport*>(service))->Init(); }

void PublishLog(IUnknown* service, PublishedServices* out) { out->log = static_cast<ICoReport*>(service); }

// The operator is made stopped and started after publication, when the file system is there.
HRESULT CreateScriptSystemOperator(IUnknown** out) {
    // This Create returns the object itself and no HRESULT, so null is the one sign of failure and
    // is reported as E_OUTOFMEMORY. Casting a null pointer gives null, so *out is correct before
    // the check.
    script::CCoScriptSystemOperator* service = script::CCoScriptSystemOperator::Create();
    *out = static_cast<ICoScriptSystem*>(service);
    return service != nullptr ? S_OK : E_OUTOFMEMORY;
}

// "cf" acts on the operator's own framework object.
HRESULT InitScriptSystem(IUnknown* service, const PublishedServices& own) {
    return static_cast<script::CCoScriptSystemOperator*>(static_cast<ICoScriptSystem*>(service))->Startup(own.framework);
}

void PublishScriptSystem(IUnknown* service, PublishedServices* out) {
    out->scriptSystem = static_cast<ICoScriptSystem*>(service);
}

// The three codec hosts. Each creates its codecs through its own framework object (`own`), which
// detaches it before releasing it (DetachService). A test's stand-in has nothing to set up.
template <class Host, class Face>
HRESULT CreateCodecHost(IUnknown** out) {
    Face* host = nullptr;
    const HRESULT hr = Host::Create(&host);
    *out = host;
    return hr;
}

// The host behind a held service, or null for a test's stand-in (asked through QueryInterface,
// so an object of another type is never cast).
template <class Host, class Face, GUID kIid>
Host* CodecHostOfService(IUnknown* service) {
    plat::com::ComPtr<Face> face;
    if (FAILED(service->QueryInterface(kIid, reinterpret_cast<void**>(face.ReleaseAndGetAddressOf()))))
        return nullptr;
    // The reference held by face ends with this return, so the result is a borrowed pointer: the
    // caller must keep its own hold on service for as long as it uses the host.
    return dynamic_cast<Host*>(face.Get());  // the service holds the object alive
}

// The interface id is a template argument so that each host gets a plain function matching
// ServiceInit, which the table can store. Host, Face and kIid must belong together, as nothing
// checks that the id names Face.
template <class Host, class Face, GUID kIid>
HRESULT InitCodecHost(IUnknown* service, const PublishedServices& own) {
    Host* host = CodecHostOfService<Host, Face, kIid>(service);
    return host != nullptr ? host->Init(own) : S_OK;
}

void PublishImageHost(IUnknown* service, PublishedServices* out) { out->imageHost = static_cast<ICoImageFile*>(service); }
void PublishMediaHost(IUnknown* service, PublishedServices* out) { out->mediaHost = static_cast<ICoMediaFile*>(service); }
void PublishMusicHost(IUnknown* service, PublishedServices* out) { out->musicHost = static_cast<ICoMusicFile*>(service); }

// --- The table -------------------------------------------------------------------------------
// In creation order, with the message of a failed creation or set-up.
constexpr ServiceEntry kServices[kServiceCount] = {
    {ServiceId::kOptions, "CCoOptions", kMsgOptionsFailed, &IID_ICoOptions, CreateOptionsService, InitOptions,
     PublishOptions},
    {ServiceId::kMemory, "CCoMemory", kMsgMemoryFailed, &IID_ICoMemory, CreateMemoryService, nullptr, PublishMemory},
    {ServiceId::kFileSystem, "CCoFileSystem", kMsgFileSystemFailed, &IID_ICoFileSystem, CreateFileSystemService,
     InitFileSystem, PublishFileSystem},
    {ServiceId::kUtility, "CCoUtility", kMsgUtilityFailed, &IID_ICoUtility, CreateUtilityService, InitUtility,
     PublishUtility},
    {ServiceId::kLog, "CCoReport", kMsgReportFailed, &IID_ICoReport, CreateLogService, InitLog, PublishLog},
    {ServiceId::kImageHost, "CCoImageFile", kMsgImageHostFailed, &IID_ICoImageFile,
     CreateCodecHost<script::CCoImageFile, ICoImageFile>, InitCodecHost<script::CCoImageFile, ICoImageFile, IID_ICoImageFile>,
     PublishImageHost},
    {ServiceId::kMediaHost, "CCoMediaFile", kMsgMediaHostFailed, &IID_ICoMediaFile,
     CreateCodecHost<script::CCoMediaFile, ICoMediaFile>, InitCodecHost<script::CCoMediaFile, ICoMediaFile, IID_ICoMediaFile>,
     PublishMediaHost},
    {ServiceId::kMusicHost, "CCoMusicFile", kMsgMusicHostFailed, &IID_ICoMusicFile,
     CreateCodecHost<script::CCoMusicFile, ICoMusicFile>, InitCodecHost<script::CCoMusicFile, ICoMusicFile, IID_ICoMusicFile>,
     PublishMusicHost},
    {ServiceId::kScriptSystem, "CCoScriptSystemOperator", kMsgScriptSystemFailed, &IID_ICoScriptSystem,
     CreateScriptSystemOperator, InitScriptSystem, PublishScriptSystem},
};

// Repeats the ids of kServices because CreationOrder hands out a span of ids, not of entries.
// TableInOrder compares the two, so a new service has to be added at the same position in both.
constexpr ServiceId kCreationOrder[] = {
    ServiceId::kOptions,   ServiceId::kMemory,    ServiceId::kFileSystem,
    ServiceId::kUtility,   ServiceId::kLog,       ServiceId::kImageHost,
    ServiceId::kMediaHost, ServiceId::kMusicHost, ServiceId::kScriptSystem,
};
// Eight ids, not nine: memory has no set-up. The operator comes after the file system it starts
// with and before the utility, which publishes its script objects into it. Options is handed
// own.utility before InitUtility has run, so its Init can keep the pointer but not count on a
// utility that is set up. No assertion guards this order.
constexpr ServiceId kInitOrder[] = {
    ServiceId::kFileSystem, ServiceId::kScriptSystem, ServiceId::kOptions,   ServiceId::kUtility,
    ServiceId::kLog,        ServiceId::kImageHost,    ServiceId::kMediaHost, ServiceId::kMusicHost,
};
// Holds all nine services. TableInOrder does not look at this list, so a service left out here
// would still compile but would not be among those asked for an interface.
constexpr ServiceId kQueryOrder[] = {
    ServiceId::kImageHost,    ServiceId::kMediaHost,  ServiceId::kMusicHost,
    ServiceId::kUtility,      ServiceId::kScriptSystem, ServiceId::kFileSystem,
    ServiceId::kOptions,      ServiceId::kLog,        ServiceId::kMemory,
};
// Not the reverse of creation: users go before what they use. Options goes before the utility it
// keeps, the utility before the operator that holds its script objects, and the file system before
// the memory service it binds. As with the query order, completeness is not checked at compile
// time.
constexpr ServiceId kReleaseOrder[] = {
    ServiceId::kImageHost, ServiceId::kMediaHost,    ServiceId::kMusicHost,
    ServiceId::kOptions,   ServiceId::kLog,          ServiceId::kUtility,
    ServiceId::kScriptSystem, ServiceId::kFileSystem, ServiceId::kMemory,
};

constexpr bool TableInOrder() {
    // Service() indexes the table by the id's number, so position and id must agree. If the log
    // (4) and image host (5) entries changed places, i = 4 would find id 5 and the build would
    // stop. A kCreationOrder that is too short also fails, since reading past its end is not a
    // constant expression.
    for (size_t i = 0; i < kServiceCount; ++i)
        if (static_cast<size_t>(kServices[i].id) != i || kCreationOrder[i] != kServices[i].id) return false;
    return true;
}
static_assert(TableInOrder(), "the table is indexed by ServiceId, in creation order");

// One slot for each service. A null pointer means the table's entry applies, and the two members
// are decided separately, so a creator can be replaced while the set-up stays.
struct Override {
    std::atomic<ServiceCreator> create{nullptr};
    std::atomic<ServiceInit> init{nullptr};
};
// Constant-initialised with null pointers, so the slots can be read even while other static
// objects are still being constructed.
std::array<Override, kServiceCount> g_overrides;

// No range check: id must be one of the nine services. kCount converts to 9, one past the end of
// both the table and the overrides.
size_t Index(ServiceId id) { return static_cast<size_t>(id); }

}  // namespace

// The reference points into the constant table and stays valid for the whole run.
const ServiceEntry& Service(ServiceId id) { return kServices[Index(id)]; }

// The four spans view static arrays, so callers may keep them. Their lengths differ: InitOrder has
// eight elements, the others nine.
std::span<const ServiceId> CreationOrder() { return kCreationOrder; }
std::span<const ServiceId> InitOrder() { return kInitOrder; }
std::span<const ServiceId> QueryOrder() { return kQueryOrder; }
std::span<const ServiceId> ReleaseOrder() { return kReleaseOrder; }

ServiceCreator CreatorOf(ServiceId id) {
    // The acquire load pairs with the release store in ScopedServiceOverride, so a thread that
    // sees the override's function also sees what was written before it was put in place.
    const ServiceCreator override = g_overrides[Index(id)].create.load(std::memory_order_acquire);
    return override ? override : Service(id).create;
}

ServiceInit InitOf(ServiceId id) {
    const ServiceInit override = g_overrides[Index(id)].init.load(std::memory_order_acquire);
    return override ? override : Service(id).init;
}

ServicePublisher PublisherOf(ServiceId id) {
    // Only the creator decides: an override that replaces just the set-up leaves an object of the
    // real type, so the entry's publisher still applies.
    const bool overridden = g_overrides[Index(id)].create.load(std::memory_order_acquire) != nullptr;
    return overridden ? nullptr : Service(id).publish;
}

ScopedServiceOverride::ScopedServiceOverride(ServiceId id, ServiceCreator create, ServiceInit init) : id_(id) {
    g_overrides[Index(id)].create.store(create, std::memory_order_release);
    g_overrides[Index(id)].init.store(init, std::memory_order_release);
}

// Sets both slots to null and does not restore earlier values, so the end of an inner override for
// the same service would also remove the outer one.
ScopedServiceOverride::~ScopedServiceOverride() {
    g_overrides[Index(id_)].create.store(nullptr, std::memory_order_release);
    g_overrides[Index(id_)].init.store(nullptr, std::memory_order_release);
}

// --- Mounts: host storages on the file system ----------------------------------------------------

namespace {

// Makes a host storage (rooted at `root` when not null), keeps it in *storage as its ICoStorage
// and mounts it as `name`. Nothing is made on a test's stand-in for the file system.
HRESULT MountHostStorage(IUnknown* fileSystem, const WCHAR* name, const WCHAR* root,
                         plat::com::ComPtr<IUnknown>* storage) {
    // Cleared first, so each early return below leaves *storage null and no storage of an earlier
    // mount remains in it.
    storage->Reset();
    CCoFileSystem* mountTable = CCoFileSystem::FromUnknown(fileSystem);
    if (mountTable == nullptr) return S_OK;
    ICoStorage* made = nullptr;
    const HRESULT hr = CreateStdFS(&made, root);  // SetRoot's failure ends here, nothing mounted
    if (FAILED(hr)) return hr;
    // Attach takes over the reference from CreateStdFS without adding one. It comes before Mount
    // so that the storage has an owner whatever Mount answers, and made stays usable for that
    // call.
    storage->Attach(made);
    return mountTable->Mount(name, made);
}

}  // namespace

HRESULT MountComStorage(IUnknown* fileSystem, plat::com::ComPtr<IUnknown>* storage) {
    return MountHostStorage(fileSystem, u"com", nullptr, storage);
}

HRESULT MountRootStorage(IUnknown* fileSystem, const WCHAR* home, plat::com::ComPtr<IUnknown>* storage) {
    return MountHostStorage(fileSystem, u"root", home, storage);
}

void UnmountAll(IUnknown* fileSystem) {
    if (CCoFileSystem* mountTable = CCoFileSystem::FromUnknown(fileSystem)) mountTable->UnmountAll();
}

// The storages are kept as their ICoStorage (MountHostStorage).
void PublishStorages(IUnknown* root, IUnknown* com, PublishedServices* out) {
    // A null storage casts to null, so the field is overwritten with null and does not keep an
    // older pointer.
    out->root = static_cast<ICoStorage*>(root);
    out->com = static_cast<ICoStorage*>(com);
}

// --- Codec hand-over ---------------------------------------------------------------------------

bool CodecHostOf(REFIID kind, ServiceId* host) {
    // *host is written only on a match; on false it keeps the caller's value, so the result must
    // be checked before it is used.
    if (IsEqualIID(kind, IID_ICoImagePlugin)) *host = ServiceId::kImageHost;
    else if (IsEqualIID(kind, IID_ICoMediaPlugin)) *host = ServiceId::kMediaHost;
    else if (IsEqualIID(kind, IID_ICoMusicPlugin)) *host = ServiceId::kMusicHost;
    else return false;
    return true;
}

namespace {

// The host interface and the codec's plug-in interface of a kind, and the host's AddPlugin.
template <class HostFace, class Plugin>
HRESULT AddTo(IUnknown* host, REFIID hostIid, REFIID kind, IUnknown* codec) {
    plat::com::ComPtr<HostFace> face;
    // The pointer is written through void**, so the compiler cannot check that hostIid names
    // HostFace or that kind names Plugin. OfferCodecToHost has to pair them correctly.
    HRESULT hr = host->QueryInterface(hostIid, reinterpret_cast<void**>(face.ReleaseAndGetAddressOf()));
    // A success code with a null pointer is treated as a refusal too, and the object's own failure
    // code is replaced by E_NOINTERFACE.
    if (FAILED(hr) || face == nullptr) return E_NOINTERFACE;
    plat::com::ComPtr<Plugin> plugin;
    hr = codec->QueryInterface(kind, reinterpret_cast<void**>(plugin.ReleaseAndGetAddressOf()));
    if (FAILED(hr) || plugin == nullptr) return E_NOINTERFACE;
    return face->AddPlugin(plugin.Get());
}

}  // namespace

HRESULT OfferCodecToHost(IUnknown* host, REFIID kind, IUnknown* codec) {
    if (host == nullptr || codec == nullptr) return E_NOINTERFACE;
    // Keeps exceptions from reaching the caller. The ComPtrs in AddTo release their references
    // while the exception unwinds, so a codec that throws leaves no reference of theirs behind.
    try {
        if (IsEqualIID(kind, IID_ICoImagePlugin)) return AddTo<ICoImageFile, ICoImagePlugin>(host, IID_ICoImageFile, kind, codec);
        if (IsEqualIID(kind, IID_ICoMediaPlugin)) return AddTo<ICoMediaFile, ICoMediaPlugin>(host, IID_ICoMediaFile, kind, codec);
        if (IsEqualIID(kind, IID_ICoMusicPlugin)) return AddTo<ICoMusicFile, ICoMusicPlugin>(host, IID_ICoMusicFile, kind, codec);
    } catch (...) {
        return E_FAIL;  // the codec's QueryInterface or GetFormat threw
    }
    return E_NOINTERFACE;
}

void DetachService(ServiceId id, IUnknown* service) {
    if (service == nullptr) return;
    // Only the codec hosts have something to detach. A new service that holds on to its framework
    // object needs its own case here, since the default does nothing.
    switch (id) {
        case ServiceId::kImageHost:
            // The host is a borrowed pointer, so the caller must still hold service during Detach
            // and release it only afterwards.
            if (auto* host = CodecHostOfService<script::CCoImageFile, ICoImageFile, IID_ICoImageFile>(service)) host->Detach();
            break;
        case ServiceId::kMediaHost:
            if (auto* host = CodecHostOfService<script::CCoMediaFile, ICoMediaFile, IID_ICoMediaFile>(service)) host->Detach();
            break;
        case ServiceId::kMusicHost:
            if (auto* host = CodecHostOfService<script::CCoMusicFile, ICoMusicFile, IID_ICoMusicFile>(service)) host->Detach();
            break;
        default:
            break;
    }
}

}  // namespace velmora
