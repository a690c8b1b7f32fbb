// HelperHost<T>: a lone owner for one helper of the utility object (CCoCode, CCoEncrypt,
// CCoRSA, CCoZIP), so that tests, benchmarks and fuzz targets can use a helper without the
// utility. The host is an ordinary reference-counted object whose identity answers only
// IUnknown; the helper lives in it as a member with the host as its owner, exactly as it lives
// in the utility. Reference counting is thread-safe; the helper's own rules apply to the rest.
#pragma once

#include <utility>

#include "platform/com/object.h"

namespace velmora {

template <class T>
class HelperHost final : public plat::com::Object<HelperHost<T>, plat::com::Entry<IUnknown, IID_IUnknown>> {
public:
    template <class... Args>
    explicit HelperHost(Args&&... args) : helper_(static_cast<IUnknown*>(this), std::forward<Args>(args)...) {}

    // Makes a host with one reference for the caller in *out; the arguments after the owner go
    // to the helper's constructor. E_POINTER for a null out, E_OUTOFMEMORY without memory.
    template <class... Args>
    static HRESULT Create(HelperHost** out, Args&&... args) {
        return plat::com::CreateObject(out, std::forward<Args>(args)...);
    }

    // The hosted helper.
    T& Helper() { return helper_; }

private:
    T helper_;
};

}  // namespace velmora
