// The base of every COM object of the system: an atomic reference count, an interface map
// answered by QueryInterface, optional aggregation by a controlling outer object, and one lock
// on the object's module for as long as it lives. AddRef, Release and QueryInterface are
// thread-safe; everything else about an object is the class's own business.
//
// A class lists the interfaces it answers, first the primary one:
//
//     class CCoList : public plat::com::Object<CCoList, plat::com::Entry<ICoList, IID_ICoList>,
//                                              plat::com::Entry<ICoScriptSink, IID_ICoScriptSink>> {
//     public:
//         static constexpr bool kAggregatable = true;   // optional, default false
//         HRESULT FinalConstruct();                     // optional: second-phase set-up
//         void FinalRelease();                          // optional: runs before the destructor
//         HRESULT QueryExtraInterface(REFIID, void**);  // optional: answers beyond the map
//         ... the methods of ICoList and ICoScriptSink ...
//     };
//
// The optional hooks are found by name and must be public. FinalConstruct runs with one
// reference held and the outer known; its failure (or exception) fails the creation.
// FinalRelease runs whenever the object goes, also after a failed FinalConstruct.
// QueryExtraInterface is asked after the map (for example to hand out an aggregated inner
// object's interfaces); it stores one new reference on success and leaves *out null otherwise.
//
// Objects are made only through CreateInstance or CreateObject below (or a ClassFactory), never
// with `new` or on the stack. The class given as Object's first argument must be the class that
// is made (the most-derived one), because the last Release deletes it as that class.
#pragma once

#include <atomic>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/com/com_error.h"
#include "platform/com/module_lock.h"
#include "platform/com/unknown.h"

// Templates of this header are instantiated in, and belong to, each module that uses them.
#pragma GCC visibility push(hidden)

namespace plat::com {

// One entry of an interface map: the object answers `iid` with its `I` face. An interface that
// is a base of another listed interface may be listed too (it is then reached through that
// one); listing one interface under two IIDs answers both with the same pointer.
template <class I, GUID iid>
struct Entry {
    static_assert(std::is_base_of_v<IUnknown, I>, "an interface derives from IUnknown");
    using Interface = I;
    static constexpr GUID kIid = iid;
};

namespace detail {

struct Creator;

template <std::size_t N>
struct NotABase {};

// True when entry N must not become a base of its own: its interface is a proper base of another
// listed interface, or an earlier entry already brings the same interface.
template <std::size_t N, class... Es>
inline constexpr bool kReachedThroughOther = [] {
    using I = typename std::tuple_element_t<N, std::tuple<Es...>>::Interface;
    bool other = false;
    std::size_t k = 0;
    ((other = other || (std::is_base_of_v<I, typename Es::Interface> &&
                        (!std::is_same_v<I, typename Es::Interface> || k < N)),
      ++k),
     ...);
    return other;
}();

template <std::size_t N, class... Es>
using BaseFor = std::conditional_t<kReachedThroughOther<N, Es...>, NotABase<N>,
                                   typename std::tuple_element_t<N, std::tuple<Es...>>::Interface>;

template <class Seq, class... Es>
struct InterfaceBases;
template <std::size_t... N, class... Es>
struct InterfaceBases<std::index_sequence<N...>, Es...> : BaseFor<N, Es...>... {};

template <class D>
constexpr bool Aggregatable() {
    if constexpr (requires { D::kAggregatable; }) {
        return D::kAggregatable;
    } else {
        return false;
    }
}

}  // namespace detail

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

template <class D, class... Entries>
class Object : public detail::InterfaceBases<std::index_sequence_for<Entries...>, Entries...> {
    static_assert(sizeof...(Entries) > 0, "an object answers at least one interface");
    using Primary = typename std::tuple_element_t<0, std::tuple<Entries...>>::Interface;

public:
    using ObjectClass = D;

    // IUnknown of every listed interface. Alone, they act on this object; aggregated, they
    // delegate to the controlling outer object, so the object shows the outer's identity.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        return outer_ ? outer_->QueryInterface(riid, out) : InternalQueryInterface(riid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return outer_ ? outer_->AddRef() : InternalAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return outer_ ? outer_->Release() : InternalRelease(); }

    // The IUnknown that stands for this object: the outer object when aggregated, else this
    // object's own IUnknown. No reference is added. Valid from FinalConstruct on (not in the
    // constructor, where the outer is not known yet).
    IUnknown* ControllingUnknown() { return outer_ ? outer_ : CanonicalUnknown(); }

    // True when the object lives inside an outer object.
    bool IsAggregated() const { return outer_ != nullptr; }

protected:
    Object() = default;
    ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // Defaults of the hooks a class may hide with its own (public) versions.
    HRESULT FinalConstruct() { return S_OK; }
    void FinalRelease() {}
    HRESULT QueryExtraInterface(REFIID, void**) { return E_NOINTERFACE; }

    // The map lookup itself, without delegation: IID_IUnknown gives the canonical IUnknown (the
    // non-delegating one when aggregated), a listed IID its interface, then the class's
    // QueryExtraInterface. On success *out holds one new reference; otherwise it is null. An
    // exception from the class's hook is answered as its HRESULT, and whatever the hook had
    // stored is released.
    HRESULT InternalQueryInterface(REFIID riid, void** out) {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        IUnknown* found = nullptr;
        if (IsEqualIID(riid, IID_IUnknown)) {
            found = outer_ ? static_cast<IUnknown*>(&inner_) : CanonicalUnknown();
        } else {
            // The first listed entry with this IID wins.
            auto match = [&](IUnknown* face, REFIID iid) {
                if (found == nullptr && IsEqualIID(riid, iid)) found = face;
            };
            (match(static_cast<typename Entries::Interface*>(this), Entries::kIid), ...);
        }
        if (found != nullptr) {
            found->AddRef();
            *out = found;
            return S_OK;
        }
        HRESULT hr;
        try {
            hr = static_cast<D*>(this)->QueryExtraInterface(riid, out);
        } catch (...) {
            hr = HResultFromCurrentException();
            if (*out != nullptr) static_cast<IUnknown*>(*out)->Release();
            *out = nullptr;
        }
        if (FAILED(hr) || *out == nullptr) {
            *out = nullptr;
            return FAILED(hr) ? hr : E_NOINTERFACE;
        }
        return hr;
    }

    ULONG InternalAddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

    ULONG InternalRelease() {
        ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) Destroy();
        return left;
    }

private:
    friend struct detail::Creator;

    // The inner IUnknown an aggregating outer object holds: it never delegates.
    class NonDelegating final : public IUnknown {
    public:
        explicit NonDelegating(Object* self) : self_(self) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
            return self_->InternalQueryInterface(riid, out);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return self_->InternalAddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return self_->InternalRelease(); }

    private:
        Object* self_;
    };

    IUnknown* CanonicalUnknown() { return static_cast<Primary*>(this); }

    void Destroy() {
        D* self = static_cast<D*>(this);
        // A FinalRelease that hands itself around (AddRef and Release) must not destroy twice.
        refs_.store(1, std::memory_order_relaxed);
        try {
            self->FinalRelease();
        } catch (...) {
            // Teardown cannot fail; the object goes away whatever FinalRelease ran into.
        }
        delete self;
    }

    // First member: the module is held before anything else exists and after everything is gone.
    ModuleLockHold moduleHold_;
    std::atomic<ULONG> refs_{0};
    IUnknown* outer_ = nullptr;
    NonDelegating inner_{this};
};

// A helper face of an owner object: an interface without an IID of its own, implemented by a
// member of the owner. Its AddRef, Release and QueryInterface act on the owner's identity, so
// holding the helper keeps the owner alive and QueryInterface answers what the owner answers.
// The owner passes one of its own interfaces (which delegate further when it is aggregated).
template <class I>
class SubObject : public I {
    static_assert(std::is_base_of_v<IUnknown, I>, "an interface derives from IUnknown");

public:
    explicit SubObject(IUnknown* owner) : owner_(owner) {}
    SubObject(const SubObject&) = delete;
    SubObject& operator=(const SubObject&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        return owner_->QueryInterface(riid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return owner_->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return owner_->Release(); }

protected:
    ~SubObject() = default;
    IUnknown* Owner() const { return owner_; }

private:
    IUnknown* owner_;
};

// The base of an object that lives as long as its module or the process (a class factory, the
// task allocator): defined as a static, never deleted. It answers IUnknown and `iid` with its
// one interface; AddRef and Release only count, for diagnostics.
template <class I, GUID iid>
class StaticObject : public I {
    static_assert(std::is_base_of_v<IUnknown, I>, "an interface derives from IUnknown");

public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, iid)) return E_NOINTERFACE;
        AddRef();
        *out = static_cast<I*>(this);
        return S_OK;
    }
    // Counted from 1, the reference the static itself stands for.
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 2; }
    ULONG STDMETHODCALLTYPE Release() override { return refs_.fetch_sub(1, std::memory_order_relaxed); }

protected:
    constexpr StaticObject() = default;
    ~StaticObject() = default;
    StaticObject(const StaticObject&) = delete;
    StaticObject& operator=(const StaticObject&) = delete;

private:
    std::atomic<ULONG> refs_{0};
};

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace detail {

struct Creator {
    // Builds a D with one reference (the caller's) and runs its FinalConstruct. On failure the
    // half-made object is released (FinalRelease and destructor run) and the failure returned.
    template <class D, class... Args>
    static HRESULT Make(IUnknown* outer, D** out, Args&&... args) {
        static_assert(std::is_same_v<typename D::ObjectClass, D>,
                      "make the class given as the first argument of its Object<> base");
        D* object;
        try {
            object = new D(std::forward<Args>(args)...);
        } catch (...) {
            return HResultFromCurrentException();
        }
        object->outer_ = outer;
        object->InternalAddRef();
        HRESULT hr;
        try {
            hr = object->FinalConstruct();
        } catch (...) {
            hr = HResultFromCurrentException();
        }
        if (FAILED(hr)) {
            object->InternalRelease();
            return hr;
        }
        *out = object;
        return S_OK;
    }

    template <class D>
    static HRESULT QueryAndRelease(D* object, REFIID riid, void** out) {
        HRESULT hr = object->InternalQueryInterface(riid, out);
        object->InternalRelease();
        return hr;
    }
};

}  // namespace detail

// Makes a new D and stores its `riid` face in *out with one reference. With an outer object the
// new object is aggregated: only IID_IUnknown may be asked for and *out receives the inner,
// non-delegating IUnknown, which the outer keeps (the inner holds no reference on the outer).
// Answers E_POINTER for a null out, CLASS_E_NOAGGREGATION for an outer with a class that is not
// aggregatable or with another IID, E_NOINTERFACE for an IID the object does not answer, or the
// failure of construction (an exception counts as its HRESULT). *out is null on every failure
// and nothing is left behind: no object, no reference, no module lock.
template <class D, class... Args>
HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** out, Args&&... args) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr && (!detail::Aggregatable<D>() || !IsEqualIID(riid, IID_IUnknown))) {
        return CLASS_E_NOAGGREGATION;
    }
    D* object = nullptr;
    HRESULT hr = detail::Creator::Make(outer, &object, std::forward<Args>(args)...);
    if (FAILED(hr)) return hr;
    return detail::Creator::QueryAndRelease(object, riid, out);
}

// Makes a new D alone and stores it in *out with one reference, for the code of its own module
// that needs the class itself (to call set-up methods beyond its interfaces). Answers E_POINTER
// for a null out or the failure of construction, with *out null.
template <class D, class... Args>
HRESULT CreateObject(D** out, Args&&... args) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    return detail::Creator::Make(nullptr, out, std::forward<Args>(args)...);
}

// Makes a D and hands it out as its interface I (one reference), for creators that need no
// set-up between construction and handing out. Same answers as CreateObject.
template <class D, class I, class... Args>
HRESULT CreateObjectAs(I** out, Args&&... args) {
    if (out == nullptr) return E_POINTER;
    D* made = nullptr;
    const HRESULT hr = CreateObject(&made, std::forward<Args>(args)...);
    *out = made;
    return hr;
}

}  // namespace plat::com

#pragma GCC visibility pop
