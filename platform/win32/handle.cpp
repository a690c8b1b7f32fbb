#include "platform/win32/handle.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/win32/errors.h"
#include "platform/win32/thread.h"

namespace {

// Handle values step by 4 like the kernel's and are never reused, so a stale handle can never
// name a newer object. They stay small, away from the pseudo handles -1 and -2.
constexpr uintptr_t kHandleStep = 4;

struct HandleTable {
    std::shared_mutex mutex;
    std::unordered_map<uintptr_t, plat::KernelObject*> entries;
    uintptr_t next = kHandleStep;
};

// Both tables are never destroyed: threads may still close handles while the process exits.
HandleTable& Handles() {
    static HandleTable* table = new HandleTable;
    return *table;
}

struct NameTable {
    std::mutex mutex;
    std::unordered_map<std::u16string, plat::KernelObject*> entries;
};

NameTable& Names() {
    static NameTable* table = new NameTable;
    return *table;
}

// The name under which `name` is filed: the session prefixes all lead to the one name space.
std::u16string_view NameKey(std::u16string_view name) {
    for (std::u16string_view prefix : {std::u16string_view(u"Global\\"), std::u16string_view(u"Local\\")}) {
        if (name.substr(0, prefix.size()) == prefix) return name.substr(prefix.size());
    }
    return name;
}

const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

bool IsPseudoHandle(HANDLE h) { return h == kCurrentProcess || h == GetCurrentThread(); }

}  // namespace

namespace plat {

// Counts the handles of an object, so its last CloseHandle can tell it.
class HandleTableAccess {
public:
    static void Opened(KernelObject* object) { object->handles_.fetch_add(1, std::memory_order_relaxed); }
    static void Closed(KernelObject* object) {
        if (object->handles_.fetch_sub(1, std::memory_order_acq_rel) == 1) object->OnLastHandleClosed();
    }
};

void KernelObject::Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (!name_.empty()) {
        // A lookup that raced with the last release may already have filed a new object under
        // this name; only this object's own entry goes.
        NameTable& names = Names();
        std::lock_guard<std::mutex> lock(names.mutex);
        auto it = names.entries.find(std::u16string(NameKey(name_)));
        if (it != names.entries.end() && it->second == this) names.entries.erase(it);
    }
    delete this;
}

bool KernelObject::TryAddRef() {
    LONG refs = refs_.load(std::memory_order_relaxed);
    while (refs > 0) {
        if (refs_.compare_exchange_weak(refs, refs + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
}

HANDLE NewHandle(KernelObject* object) {
    object->AddRef();
    HandleTableAccess::Opened(object);
    HandleTable& table = Handles();
    std::unique_lock lock(table.mutex);
    uintptr_t value = table.next;
    table.next += kHandleStep;
    table.entries.emplace(value, object);
    return reinterpret_cast<HANDLE>(value);
}

ObjectRef<KernelObject> ReferenceHandle(HANDLE handle) {
    if (handle == GetCurrentThread()) return CurrentThreadObject();
    HandleTable& table = Handles();
    std::shared_lock lock(table.mutex);
    auto it = table.entries.find(reinterpret_cast<uintptr_t>(handle));
    if (it == table.entries.end()) return {};
    it->second->AddRef();
    return ObjectRef<KernelObject>::Adopt(it->second);
}

NamedObject NameTableAccess::FindOrCreate(std::u16string_view name, KernelObject* (*make)(void*),
                                          void* context) {
    NameTable& names = Names();
    std::u16string key(NameKey(name));
    std::lock_guard<std::mutex> lock(names.mutex);
    auto it = names.entries.find(key);
    if (it != names.entries.end() && it->second->TryAddRef()) {
        return {ObjectRef<KernelObject>::Adopt(it->second), true};
    }
    KernelObject* object = make(context);
    if (!object) return {};
    object->name_ = std::u16string(name);
    names.entries[key] = object;
    return {ObjectRef<KernelObject>::Adopt(object), false};
}

ObjectRef<KernelObject> FindNamed(std::u16string_view name) {
    NameTable& names = Names();
    std::lock_guard<std::mutex> lock(names.mutex);
    auto it = names.entries.find(std::u16string(NameKey(name)));
    if (it == names.entries.end() || !it->second->TryAddRef()) return {};
    return ObjectRef<KernelObject>::Adopt(it->second);
}

}  // namespace plat

extern "C" {

BOOL CloseHandle(HANDLE handle) {
    if (IsPseudoHandle(handle)) return TRUE;
    plat::KernelObject* object = nullptr;
    {
        HandleTable& table = Handles();
        std::unique_lock lock(table.mutex);
        auto it = table.entries.find(reinterpret_cast<uintptr_t>(handle));
        if (it != table.entries.end()) {
            object = it->second;
            table.entries.erase(it);
        }
    }
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Outside the table lock: the last release may run a destructor that closes other handles.
    plat::HandleTableAccess::Closed(object);
    object->Release();
    return TRUE;
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target,
                     DWORD, BOOL, DWORD options) {
    if (sourceProcess != kCurrentProcess || targetProcess != kCurrentProcess) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (target) *target = nullptr;
    plat::ObjectRef<plat::KernelObject> object = plat::ReferenceHandle(source);
    if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(source);
    if (!object) {
        // The current process has no object of its own to hand out.
        SetLastError(source == kCurrentProcess ? ERROR_NOT_SUPPORTED : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!target) {
        if (options & DUPLICATE_CLOSE_SOURCE) return TRUE;
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *target = plat::NewHandle(object.get());
    return TRUE;
}

HANDLE GetCurrentProcess() { return kCurrentProcess; }

}
