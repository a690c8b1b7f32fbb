// Kernel objects and the handles that name them. Every HANDLE the platform hands out is an entry
// of one process-wide handle table that holds a reference to a kernel object; handle values are
// never reused, so a closed or made-up handle is refused, never dereferenced. Thread-safe.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include "platform/win32/types.h"

#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002

extern "C" {

// Closes `handle`: drops the table's reference to its object, which lives on while other handles,
// a running thread or a wait still hold it. A handle that is not open (null, closed, invented)
// gives FALSE with ERROR_INVALID_HANDLE. The pseudo handles of the current process and thread
// need no closing: closing them does nothing and succeeds.
PLAT_API BOOL CloseHandle(HANDLE handle);

// Makes a second handle to the object of `source` in *target. Both process handles must be
// GetCurrentProcess(). The source may be GetCurrentThread(), giving a real handle to the calling
// thread. With DUPLICATE_CLOSE_SOURCE the source is closed as well, whether or not the copy is
// made (then `target` may be null). Access rights and inheritance have no meaning here.
PLAT_API BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess,
                              LPHANDLE target, DWORD desiredAccess, BOOL inheritHandle, DWORD options);

// The pseudo handle (HANDLE)-1 that stands for the current process.
PLAT_API HANDLE GetCurrentProcess();

}

namespace plat {

// What a kernel object is. Named objects of different kinds share one name space, so the kind
// also tells a name clash apart from a second open of the same object.
enum class ObjectType : DWORD {
    Event = 1,
    Semaphore = 2,
    Mutex = 3,
    Thread = 4,
    File = 5,
    FileMapping = 6,
    Other = 7,
};

class Waitable;

// The base of every kernel object: a type tag and an atomic reference count. An object starts
// with one reference (its creator's) and deletes itself when the last one is released. Derive
// from it, give the class `static constexpr ObjectType kType`, and hand it out with NewHandle.
class KernelObject {
public:
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    ObjectType type() const { return type_; }

    // The object as a waitable one, or null when a wait cannot use it.
    virtual Waitable* AsWaitable() { return nullptr; }

    void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference; the last one unregisters the object's name and deletes it.
    void Release();
    // Adds a reference unless the object is already being destroyed. For lookups that found
    // the object through a table that does not own it (the name table).
    bool TryAddRef();

    // The object's name in the name table, empty when it has none.
    const std::u16string& name() const { return name_; }

protected:
    explicit KernelObject(ObjectType type) : type_(type) {}
    virtual ~KernelObject() = default;

    // Runs once, when the last handle to the object closes (references held elsewhere may keep
    // the object alive). A device ends the transfers and waits still running on it here, as
    // Windows cancels a handle's I/O when the handle closes. Runs outside the handle table lock.
    virtual void OnLastHandleClosed() {}

private:
    friend class NameTableAccess;
    friend class HandleTableAccess;
    const ObjectType type_;
    std::atomic<LONG> refs_{1};
    std::atomic<LONG> handles_{0};  // open handles naming the object
    std::u16string name_;
};

// An owning pointer to a kernel object: holds one reference and releases it on destruction.
template <class T>
class ObjectRef {
public:
    ObjectRef() = default;
    // Takes over one reference the caller already holds.
    static ObjectRef Adopt(T* object) { ObjectRef r; r.p_ = object; return r; }
    ObjectRef(const ObjectRef& o) : p_(o.p_) { if (p_) p_->AddRef(); }
    ObjectRef(ObjectRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ObjectRef& operator=(ObjectRef o) noexcept { std::swap(p_, o.p_); return *this; }
    ~ObjectRef() { if (p_) p_->Release(); }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Gives up the reference without releasing it.
    T* Detach() { return std::exchange(p_, nullptr); }

private:
    T* p_ = nullptr;
};

// Creates a new T with its one reference owned by the result.
template <class T, class... Args>
ObjectRef<T> MakeObject(Args&&... args) {
    return ObjectRef<T>::Adopt(new T(std::forward<Args>(args)...));
}

// Enters `object` into the handle table and returns the new handle; the table takes a reference
// of its own (the caller keeps its reference).
HANDLE NewHandle(KernelObject* object);

// The object of an open handle with a reference for the caller, or null when `handle` is not
// open. GetCurrentThread() resolves to the calling thread's object; GetCurrentProcess() to null.
ObjectRef<KernelObject> ReferenceHandle(HANDLE handle);

// The object of `handle` when it is open and of type T::kType, else null.
template <class T>
ObjectRef<T> ReferenceHandleAs(HANDLE handle) {
    ObjectRef<KernelObject> object = ReferenceHandle(handle);
    if (!object || object->type() != T::kType) return {};
    return ObjectRef<T>::Adopt(static_cast<T*>(object.Detach()));
}

// The result of opening a named object.
struct NamedObject {
    ObjectRef<KernelObject> object;  // null when nothing was found or made
    bool existed = false;            // the name was already taken (by any type of object)
};

// Finds the live object named `name` or, when there is none, makes one with `make` (called with
// the name table locked, so two creators of one name get one object) and names it. A name that
// is taken gives that object whatever its type; the caller checks the type. The prefixes
// "Global\" and "Local\" name the same single name space of the process.
template <class Make>
NamedObject FindOrCreateNamed(std::u16string_view name, Make make);

// The live object named `name`, or null.
ObjectRef<KernelObject> FindNamed(std::u16string_view name);

// Internal to the named-object helpers; not for other callers.
class NameTableAccess {
public:
    // Locks the name table, looks `name` up and, when absent, registers the object `make` returns.
    static NamedObject FindOrCreate(std::u16string_view name, KernelObject* (*make)(void*), void* context);
};

template <class Make>
NamedObject FindOrCreateNamed(std::u16string_view name, Make make) {
    auto trampoline = [](void* context) -> KernelObject* { return (*static_cast<Make*>(context))(); };
    return NameTableAccess::FindOrCreate(name, trampoline, &make);
}

}  // namespace plat
