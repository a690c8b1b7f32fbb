// ComPtr<T>: owns one reference to a COM interface and releases it when it goes. Copying adds a
// reference, moving hands it over. Not thread-safe: one ComPtr is used by one thread at a time
// (the object it points to may be shared).
#pragma once

#include <cstddef>
#include <utility>

#include "platform/com/unknown.h"

namespace plat::com {

template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Shares `p`: adds a reference of its own.
    explicit ComPtr(T* p) : p_(p) {
        if (p_) p_->AddRef();
    }
    ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
    ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ~ComPtr() { Reset(); }

    ComPtr& operator=(const ComPtr& other) {
        ComPtr(other).Swap(*this);
        return *this;
    }
    ComPtr& operator=(ComPtr&& other) noexcept {
        ComPtr(std::move(other)).Swap(*this);
        return *this;
    }
    ComPtr& operator=(std::nullptr_t) {
        Reset();
        return *this;
    }

    // Takes over a reference the caller owns (no AddRef), releasing the one held before.
    void Attach(T* p) {
        T* old = std::exchange(p_, p);
        if (old) old->Release();
    }
    // Hands the held reference to the caller and forgets it.
    T* Detach() { return std::exchange(p_, nullptr); }

    // Releases the held reference, if any.
    void Reset() { Attach(nullptr); }

    // For out-parameters of type T**: releases what is held and returns the slot to fill.
    T** ReleaseAndGetAddressOf() {
        Reset();
        return &p_;
    }

    // Asks the object for another interface; `out` receives it (or is emptied on failure).
    template <class U>
    HRESULT As(REFIID iid, ComPtr<U>* out) const {
        if (out == nullptr) return E_POINTER;
        out->Reset();
        if (p_ == nullptr) return E_POINTER;
        void* raw = nullptr;
        HRESULT hr = p_->QueryInterface(iid, &raw);
        if (SUCCEEDED(hr)) out->Attach(static_cast<U*>(raw));
        return hr;
    }

    // Gives the caller its own reference in *out (null when empty); S_OK, or E_POINTER for a
    // null out.
    HRESULT CopyTo(T** out) const {
        if (out == nullptr) return E_POINTER;
        *out = p_;
        if (p_) p_->AddRef();
        return S_OK;
    }

    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

    void Swap(ComPtr& other) noexcept { std::swap(p_, other.p_); }

private:
    T* p_ = nullptr;
};

template <class T, class U>
bool operator==(const ComPtr<T>& a, const ComPtr<U>& b) {
    return a.Get() == b.Get();
}
template <class T>
bool operator==(const ComPtr<T>& a, std::nullptr_t) {
    return a.Get() == nullptr;
}

}  // namespace plat::com
