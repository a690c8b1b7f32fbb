// CCoUtility (ICoUtility), the framework's utility service: one aggregatable object that bundles
// the framework's helpers as members sharing its identity. Each helper's AddRef, Release and
// QueryInterface act on the utility (or, when it is aggregated, on its outer object), so a
// helper pointer keeps the whole utility alive and answers only what the utility answers. The
// getters and the helpers may be called from any thread once Init has run.
//
// Helpers that later parts of the framework build (system information, the performance-counter
// timer and the framework clock, the crash handler, the object factory, the archive factory)
// and the script objects the utility publishes are reached through one staging section of
// utility.cpp: until they exist their getters answer null, the clock falls back to the
// performance counter and no script object is defined.
#pragma once

#include "framework/core/code.h"
#include "framework/core/encrypt.h"
#include "framework/core/zip_block.h"
#include "framework/include/velmora/utility.h"
#include "platform/com/object.h"

namespace velmora {

class CCoUtility final : public plat::com::Object<CCoUtility, plat::com::Entry<ICoUtility, IID_ICoUtility>> {
public:
    // The framework object makes it alone; the class map only inside an outer object.
    static constexpr bool kAggregatable = true;

    CCoUtility();

    // The service as the framework object makes it, not yet initialised. Stores one reference in
    // *out (null first); E_POINTER for a null out, or the failure of object creation.
    static HRESULT Create(ICoUtility** out);

    // The set-up after the framework's services are published, in order: reads the
    // performance-counter frequency, starts the framework clock (a failure falls back to the
    // performance counter and is not an error), binds the compressed blocks to the published
    // memory service (and the helpers built later to theirs), then defines the script objects;
    // their result is Init's. Run once, before the helpers are handed out.
    HRESULT Init();

    // Stops the framework clock; the helpers release their services as members.
    void FinalRelease();

    // The performance-counter frequency Init read (counts per second), 0 before Init.
    LONGLONG ClockFrequency() const { return clockFrequency_; }

    // ICoUtility (see framework/include/velmora/utility.h). The getters of helpers not built yet
    // answer null.
    ICoCode* STDMETHODCALLTYPE GetCode() override;
    ICoEncrypt* STDMETHODCALLTYPE GetEncrypt() override;
    ICoFS* STDMETHODCALLTYPE GetFS() override;
    ICoInfo* STDMETHODCALLTYPE GetInfo() override;
    ICoMisc* STDMETHODCALLTYPE GetMisc() override;
    ICoRSA* STDMETHODCALLTYPE GetRSA() override;
    ICoSEH* STDMETHODCALLTYPE GetSEH() override;
    ICoTimer* STDMETHODCALLTYPE GetTimer() override;
    ICoZIP* STDMETHODCALLTYPE GetZIP() override;

private:
    // The helpers, each owned by the utility's ICoUtility face, which delegates to the outer
    // object when the utility is aggregated.
    CCoEncrypt encrypt_;
    CCoCode code_;
    CCoRSA rsa_;
    CCoZIP zip_;
    LONGLONG clockFrequency_ = 0;
};

// The class map entry of CLSID_CoUtility: its class factory, which makes the utility only as a
// part of an outer object (without one: E_FAIL, out null), without Init.
HRESULT CoUtilityClassObject(REFIID iid, void** out);

}  // namespace velmora
