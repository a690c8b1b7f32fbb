// Class factories for classes built on object.h. Each class has one factory per module, made
// on first use and kept for the life of the module, as DllGetClassObject hands it out. A factory
// holds no module lock of its own: the module stays loaded for it only while a client has called
// LockServer(TRUE). Thread-safe.
#pragma once

#include "platform/com/module_lock.h"
#include "platform/com/object.h"
#include "platform/com/unknown.h"

#pragma GCC visibility push(hidden)

namespace plat::com {

// How a factory's CreateInstance treats the outer object.
enum class FactoryCreation {
    kAlone,               // an outer object is refused with CLASS_E_NOAGGREGATION
    kAloneOrAggregated,   // both; the class must be aggregatable
    kAggregatedOnly,      // without an outer object: E_FAIL and a null out-pointer
};

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

template <class D, FactoryCreation kMode = detail::Aggregatable<D>() ? FactoryCreation::kAloneOrAggregated
                                                                       : FactoryCreation::kAlone>
class ClassFactory final : public StaticObject<IClassFactory, IID_IClassFactory> {
    static_assert(kMode == FactoryCreation::kAlone || detail::Aggregatable<D>(),
                  "only an aggregatable class can be made with an outer object");

public:
    // The module's one factory for D, asked for `riid` (IID_IUnknown or IID_IClassFactory);
    // what DllGetClassObject answers for D's class id. E_POINTER for a null out; E_NOINTERFACE
    // with *out null for another IID.
    static HRESULT GetClassObject(REFIID riid, void** out) { return Instance().QueryInterface(riid, out); }

    // The module's one factory for D. It lives as long as the module; AddRef and Release only
    // answer counts.
    static ClassFactory& Instance() {
        static constinit ClassFactory factory;
        return factory;
    }

    // Makes a new D (see CreateInstance in object.h) after the factory's own rule on the outer
    // object: null out E_POINTER; kAlone with an outer CLASS_E_NOAGGREGATION; kAggregatedOnly
    // without one E_FAIL. *out is null first and on every failure.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (kMode == FactoryCreation::kAlone && outer != nullptr) return CLASS_E_NOAGGREGATION;
        if (kMode == FactoryCreation::kAggregatedOnly && outer == nullptr) return E_FAIL;
        return plat::com::CreateInstance<D>(outer, riid, out);
    }

    // TRUE raises the module's lock count, FALSE lowers it. FALSE on a module whose count is
    // already 0 changes nothing and answers E_UNEXPECTED.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock) {
            ThisModuleLock().Lock();
            return S_OK;
        }
        return ThisModuleLock().Unlock() < 0 ? E_UNEXPECTED : S_OK;
    }

private:
    constexpr ClassFactory() = default;
};

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace plat::com

#pragma GCC visibility pop
