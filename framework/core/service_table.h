// The staging place of the framework object: the one table of its nine built-in services (how
// each is created, initialised, published and asked for its interface, and the order of each
// of those steps), the two storage mounts, the log messages of start-up and the hand-over of
// plug-in codecs to the codec hosts. A service without a creator would be skipped by the framework
// object, and QueryInterface for its interface would answer E_NOINTERFACE. Likewise the mounts
// are skipped without a file system, messages go nowhere until a client opens the log's file
// (ReportById answers E_FAIL), and codecs are refused while no host takes them. The plug-in registry itself is framework/core/plugin_registry.h. The
// tables are constant; the test overrides are atomic. Thread-safe.
#pragma once

#include <cstddef>
#include <span>

#include "framework/base/published.h"
#include "framework/core/report.h"
#include "framework/include/velmora/velmora.h"
#include "platform/com/com_ptr.h"

namespace velmora {

// The built-in services, in the order the framework object creates them.
enum class ServiceId : size_t {
    kOptions,
    kMemory,
    kFileSystem,
    kUtility,
    kLog,
    kImageHost,
    kMediaHost,
    kMusicHost,
    kScriptSystem,  // the script-system operator
    kCount,
};
inline constexpr size_t kServiceCount = static_cast<size_t>(ServiceId::kCount);

// Makes the service and stores its interface (the one named by the entry's iid) in *out with one
// reference; *out is null on failure.
typedef HRESULT (*ServiceCreator)(IUnknown** out);
// The service's set-up after publication, reading the services it needs from Published().
// `own` is the set its framework object offered for publication: a service publishes its script
// objects into its own framework object's script system, never into another one's.
typedef HRESULT (*ServiceInit)(IUnknown* service, const PublishedServices& own);
// Stores the service's pointer in its field of *out.
typedef void (*ServicePublisher)(IUnknown* service, PublishedServices* out);

struct ServiceEntry {
    ServiceId id;
    const char* name;     // the class, for messages and tests
    UINT reportId;        // the message of a failed creation or set-up
    const IID* iid;       // the interface QueryInterface hands out; null until it exists
    ServiceCreator create;       // null: not built yet, skipped
    ServiceInit init;            // null: nothing to set up
    ServicePublisher publish;    // null: nothing to publish
};

// The entry of `id`.
const ServiceEntry& Service(ServiceId id);

// The services in creation order (steps 1-9 of start-up).
std::span<const ServiceId> CreationOrder();
// The set-up steps after publication (13-20): file system, script system, options, utility,
// log, image, media and music host.
std::span<const ServiceId> InitOrder();
// The order QueryInterface asks in: image, media, music host, utility, script system, file
// system, options, log, memory.
std::span<const ServiceId> QueryOrder();
// The release order: image, media, music host, options, log, utility, script system, file
// system, memory.
std::span<const ServiceId> ReleaseOrder();

// The creator / set-up of `id` now: a test override if one is in place, else the entry's.
ServiceCreator CreatorOf(ServiceId id);
ServiceInit InitOf(ServiceId id);
// The publisher of `id`: the entry's, or null while a test override stands in for the service
// (its object is not of the service's type).
ServicePublisher PublisherOf(ServiceId id);

// Replaces the creator and the set-up of one service while it lives (tests: a service that
// fails, or one that stands in for a service not built yet). A null member keeps the entry's.
// Not nestable for one service.
class ScopedServiceOverride {
public:
    ScopedServiceOverride(ServiceId id, ServiceCreator create, ServiceInit init = nullptr);
    ~ScopedServiceOverride();
    ScopedServiceOverride(const ScopedServiceOverride&) = delete;
    ScopedServiceOverride& operator=(const ScopedServiceOverride&) = delete;

private:
    ServiceId id_;
};

// --- Mounts ----------------------------------------------------------------------------------
// Step 10: a host storage without a root, mounted as "com" in `fileSystem`; step 11: one rooted
// at `home`, mounted as "root". The storage made is kept in *storage even when the mount fails;
// the result is the mount's own; a root that SetRoot refuses gives SetRoot's failure and no
// mount. Skipped (S_OK, nothing kept) without a file system (null, or a test's stand-in for it).
HRESULT MountComStorage(IUnknown* fileSystem, plat::com::ComPtr<IUnknown>* storage);
HRESULT MountRootStorage(IUnknown* fileSystem, const WCHAR* home, plat::com::ComPtr<IUnknown>* storage);
// Release step 3: unmounts everything from `fileSystem` (nothing without one).
void UnmountAll(IUnknown* fileSystem);
// Stores the "root" and "com" storages kept by the mounts (either may be null) in their fields
// of *out.
void PublishStorages(IUnknown* root, IUnknown* com, PublishedServices* out);

// --- Messages --------------------------------------------------------------------------------
// ReportById (framework/core/report.h) writes the messages of start-up to the published log.

// --- Codec hand-over -----------------------------------------------------------------------
// The registry creates each plug-in codec once, when its module registers, and offers it to the
// framework's host for its kind.

// The host service of the codec plug-in kind `kind` (IID_ICoImagePlugin: image host,
// IID_ICoMediaPlugin: media host, IID_ICoMusicPlugin: music host); false for another id.
bool CodecHostOf(REFIID kind, ServiceId* host);

// Hands `codec` of plug-in kind `kind` to `host` (the framework object's held host service, null
// while it does not hold one): asks the host for its host interface and the codec for `kind`,
// then calls the host's AddPlugin, which records the codec's formats (the codec is not kept).
// AddPlugin's result; E_NOINTERFACE without a host, for a host or codec that does not answer
// those interfaces, or for another kind; E_FAIL when the codec throws.
HRESULT OfferCodecToHost(IUnknown* host, REFIID kind, IUnknown* codec);

// The framework object's last word to a service before it releases it: a codec host creates no
// codec after this (it may outlive the framework object while codecs hold it) and the image host
// releases its script class and the services it bound. Nothing for the other services or a
// test's stand-in.
void DetachService(ServiceId id, IUnknown* service);

}  // namespace velmora
