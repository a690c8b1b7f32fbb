// The published services: process-wide pointers through which the library's own objects (files,
// lists, the log, the script system ...) reach the framework services without holding the
// framework object. The pointers carry no references. A framework object publishes its services
// once they exist and withdraws them before it releases them, so a pointer read here never
// names a released service while its publisher lives. When the publisher goes while another
// framework object that has got as far lives, that object's services become the published ones.
// Thread-safe: publication, withdrawal and every read take one lock.
#pragma once

#include "framework/include/velmora/memory.h"
#include "framework/include/velmora/velmora.h"
#include "platform/com/com_ptr.h"

// Interfaces of services that later parts of the library build; only pointers are kept here.
struct ICoImageFile;
struct ICoMediaFile;
struct ICoMusicFile;
struct ICoUtility;
struct ICoScriptSystem;
struct ICoFileSystem;
struct ICoOptions;
struct ICoReport;
struct ICoStorage;

namespace velmora {

// The twelve pointers, null where a service does not exist (yet).
struct PublishedServices {
    ICoImageFile* imageHost = nullptr;
    ICoMediaFile* mediaHost = nullptr;
    ICoMusicFile* musicHost = nullptr;
    ICoUtility* utility = nullptr;
    ICoMemory* memory = nullptr;
    ICoScriptSystem* scriptSystem = nullptr;  // the script-system operator
    ICoFileSystem* fileSystem = nullptr;
    ICoOptions* options = nullptr;
    ICoReport* log = nullptr;
    ICoStorage* root = nullptr;  // the "root" storage: the library's own directory
    ICoStorage* com = nullptr;   // the "com" storage: the host file system
    IVelmora* framework = nullptr;  // the publisher; null while nothing is published
};

// A copy of what is published now (all null when nothing is). The pointers stay valid only while
// their publisher lives; code that keeps using a service across a call that might release the
// framework object takes a reference with HoldPublished.
PublishedServices Published();

// Offers `services` of the framework object `owner` for publication: published now when nothing
// is published, otherwise kept in line for when the owners before it withdraw. Offering for the
// same owner again replaces its services where they stand in line. services.framework is set to
// `owner`. S_OK; E_OUTOFMEMORY (and nothing offered) when its place in line cannot be made;
// E_POINTER for a null owner.
HRESULT PublishServices(IVelmora* owner, const PublishedServices& services);

// Withdraws what `owner` offered. When it was the published set, the next owner in line (in the
// order they offered) becomes published, or nothing is. An owner that offered nothing changes
// nothing. Call it before releasing the services.
void WithdrawServices(IVelmora* owner);

// A reference on the published service `member` (for example &PublishedServices::memory), taken
// under the publication lock, so the service outlives a withdrawal that comes while it is used.
// Empty when that service is not published.
template <class I>
plat::com::ComPtr<I> HoldPublished(I* PublishedServices::*member);

namespace detail {
// Runs `hold` on the current publication under the publication lock.
void WithPublished(void (*hold)(const PublishedServices&, void*), void* context);
}  // namespace detail

template <class I>
plat::com::ComPtr<I> HoldPublished(I* PublishedServices::*member) {
    struct Context {
        I* PublishedServices::*member;
        plat::com::ComPtr<I> held;
    } context{member, nullptr};
    detail::WithPublished(
        [](const PublishedServices& services, void* raw) {
            auto* c = static_cast<Context*>(raw);
            c->held = plat::com::ComPtr<I>(services.*(c->member));
        },
        &context);
    return context.held;
}

}  // namespace velmora
