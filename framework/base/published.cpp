// The published services: a line of the framework objects that offered their services, in the
// order they offered them; the first in line is the published one. The lock and the head of the
// line are constant-initialised and have no destructor, so they work from the first call to the
// last, also while the process exits; the places in line exist only while their framework object
// is offered, so an unloaded library leaves nothing behind.
#include "framework/base/published.h"

#include <mutex>
#include <new>

namespace velmora {
namespace {

struct Place {
    PublishedServices services;
    Place* next;
};

constinit std::mutex g_lock;
constinit Place* g_first = nullptr;

const PublishedServices& Current() {
    static constexpr PublishedServices kNothing{};
    return g_first != nullptr ? g_first->services : kNothing;
}

}  // namespace

PublishedServices Published() {
    std::lock_guard<std::mutex> guard(g_lock);
    return Current();
}

HRESULT PublishServices(IVelmora* owner, const PublishedServices& services) {
    if (owner == nullptr) return E_POINTER;
    PublishedServices offered = services;
    offered.framework = owner;
    std::lock_guard<std::mutex> guard(g_lock);
    Place** end = &g_first;
    for (; *end != nullptr; end = &(*end)->next) {
        if ((*end)->services.framework == owner) {
            (*end)->services = offered;
            return S_OK;
        }
    }
    *end = new (std::nothrow) Place{offered, nullptr};
    return *end != nullptr ? S_OK : E_OUTOFMEMORY;
}

void WithdrawServices(IVelmora* owner) {
    if (owner == nullptr) return;
    std::lock_guard<std::mutex> guard(g_lock);
    for (Place** link = &g_first; *link != nullptr; link = &(*link)->next) {
        if ((*link)->services.framework == owner) {
            Place* place = *link;
            *link = place->next;
            delete place;
            return;
        }
    }
}

namespace detail {

void WithPublished(void (*hold)(const PublishedServices&, void*), void* context) {
    std::lock_guard<std::mutex> guard(g_lock);
    hold(Current(), context);
}

}  // namespace detail

}  // namespace velmora
