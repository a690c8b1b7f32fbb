// The base of a codec object in a plug-in library, with the reference count of the codec contract
// (codec.h): the last Release first removes the codec from its host's cache and only then lets the
// count reach 0, so a host lookup on another thread either finds the codec alive (and its
// reference keeps it so) or does not find it at all. Decrements from above 1 use compare-and-swap,
// so exactly one releaser sees the last reference. The object holds its module's lock while it
// lives, as every object of the platform's templates does.
//
//     class MyCodec final
//         : public CoCodecObject<MyCodec, plat::com::Entry<ICoImagePlugin, IID_ICoImagePlugin>,
//                                plat::com::Entry<ICoPluginSite, IID_ICoPluginSite>> {
//         // Attach: SetSink(the host's plug-in sink); ... the codec's methods ...
//     };
//     DllGetClassObject: CoCodecFactory<MyCodec>::GetClassObject(iid, out)
//
// The interfaces are listed as plat::com::Entry types, none a base of another; IUnknown answers
// the first. A codec is never aggregated. The optional public hook `void FinalRelease()` runs after
// the host has been told, before the destructor; the sink is released last.
#pragma once

#include <atomic>
#include <tuple>
#include <type_traits>
#include <utility>

#include "framework/include/velmora/codec.h"
#include "platform/com/module_lock.h"
#include "platform/com/object.h"

#pragma GCC visibility push(hidden)

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

template <class D, class... Entries>
class CoCodecObject : public Entries::Interface... {
    using Primary = typename std::tuple_element_t<0, std::tuple<Entries...>>::Interface;

public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        IUnknown* found = nullptr;
        if (IsEqualIID(riid, IID_IUnknown)) found = static_cast<Primary*>(this);
        auto match = [&](IUnknown* face, REFIID iid) {
            if (found == nullptr && IsEqualIID(riid, iid)) found = face;
        };
        (match(static_cast<typename Entries::Interface*>(this), Entries::kIid), ...);
        if (found == nullptr) return E_NOINTERFACE;
        AddRef();
        *out = found;
        return S_OK;
    }

    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

    ULONG STDMETHODCALLTYPE Release() override {
        ULONG current = refs_.load(std::memory_order_acquire);
        for (;;) {
            if (current == 0) return 0;  // an unbalanced Release: nothing left to give back
            if (current == 1) {
                // The last reference: out of the cache first. A lookup that found the codec before
                // this took its reference under the host lock, which RemovePlugin waits for.
                TellHost();
                if (refs_.compare_exchange_strong(current, 0, std::memory_order_acq_rel)) {
                    Destroy();
                    return 0;
                }
                continue;  // someone took a reference meanwhile; `current` is the new count
            }
            if (refs_.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) return current - 1;
        }
    }

    // Makes a D with `args` and stores it in *out with one reference; E_OUTOFMEMORY (or the
    // constructor's exception's failure) with *out null.
    template <class... Args>
    static HRESULT Make(D** out, Args&&... args) {
        if (out == nullptr) return E_POINTER;
        try {
            *out = new D(std::forward<Args>(args)...);
            return S_OK;
        } catch (...) {
            *out = nullptr;
            return plat::com::HResultFromCurrentException();
        }
    }

protected:
    CoCodecObject() = default;
    ~CoCodecObject() {
        if (sink_ != nullptr) sink_->Release();
    }
    CoCodecObject(const CoCodecObject&) = delete;
    CoCodecObject& operator=(const CoCodecObject&) = delete;

    // The host's sink the codec reports to (one reference taken; a second call replaces it).
    // Call it from Attach, before the codec can be cached.
    void SetSink(ICoCodecPluginSink* sink) {
        if (sink != nullptr) sink->AddRef();
        if (sink_ != nullptr) sink_->Release();
        sink_ = sink;
    }
    ICoCodecPluginSink* Sink() const { return sink_; }

private:
    void TellHost() {
        if (sink_ == nullptr) return;
        try {
            const CLSID* id = static_cast<D*>(this)->GetClassId();
            if (id != nullptr) sink_->RemovePlugin(*id);
        } catch (...) {
            // The release goes on regardless.
        }
    }

    void Destroy() {
        D* self = static_cast<D*>(this);
        refs_.store(1, std::memory_order_relaxed);  // a FinalRelease that hands itself around
        if constexpr (requires { self->FinalRelease(); }) {
            try {
                self->FinalRelease();
            } catch (...) {
            }
        }
        delete self;
    }

    plat::com::ModuleLockHold moduleHold_;  // first member: held before and after everything else
    std::atomic<ULONG> refs_{1};            // the creation reference
    ICoCodecPluginSink* sink_ = nullptr;
};

// The class factory of a codec class D: made once per module, as DllGetClassObject hands it out.
// An outer object is refused (CLASS_E_NOAGGREGATION). Thread-safe.
template <class D>
class CoCodecFactory final : public plat::com::StaticObject<IClassFactory, IID_IClassFactory> {
public:
    static HRESULT GetClassObject(REFIID riid, void** out) { return Instance().QueryInterface(riid, out); }

    static CoCodecFactory& Instance() {
        static constinit CoCodecFactory factory;
        return factory;
    }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        D* made = nullptr;
        const HRESULT hr = D::Make(&made);
        if (FAILED(hr)) return hr;
        const HRESULT answer = made->QueryInterface(riid, out);
        made->Release();
        return answer;
    }

    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock) {
            plat::com::ThisModuleLock().Lock();
            return S_OK;
        }
        return plat::com::ThisModuleLock().Unlock() < 0 ? E_UNEXPECTED : S_OK;
    }

private:
    constexpr CoCodecFactory() = default;
};

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#pragma GCC visibility pop
