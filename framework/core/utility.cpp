// The utility service: its helpers as members, its set-up, and the staging section through which
// it reaches the parts of the framework that are not built yet.
#include "framework/core/utility.h"

#include "framework/core/published.h"
#include "platform/com/factory.h"
#include "platform/win32/clock.h"

namespace velmora {
namespace {

// --- Staging: the parts of the utility that later work builds ----------------------------------
// The one place where the utility reaches what does not exist yet. Each answer is what a caller
// sees without that part; the work that builds a part replaces its function here (and, for a
// helper, adds the member and its getter).
//   - Helpers: system information (ICoInfo), the performance-counter timer (ICoTimer), the crash
//     handler (ICoSEH), the object factory (ICoMisc) and the archive factory (ICoFS). Their
//     getters answer null.
//   - The framework clock on a looping sound buffer: without it the clock is the performance
//     counter, which is also what the utility falls back to when the sound device is missing.
//   - The script objects, defined once the script system exists: "seh" (tag 3; methods Enable,
//     SetDumpFile, SetSendEmail), "info" (tag 1; live cpuFrequency, Counter, dxMajor, dxMinor,
//     then the fixed processor and operating-system facts), the global CPU_ constants, "mem"
//     (tag 2; live Available and Total) and the class "timer" (tag 4; prototype property
//     Counter), all with the utility's script sink. The sink face (ICoScriptSink) comes with them:
//     until then QueryInterface does not answer it.

// Starts the performance-counter timer at the current count. Nothing to start yet.
void StartCpuTimer() {}

// Starts the framework clock on the sound device. Not built: the clock stays on the performance
// counter.
HRESULT StartFrameworkClock() { return E_NOTIMPL; }

// Releases whatever the framework clock set up. Nothing is ever set up yet.
void StopFrameworkClock() {}

// Binds the object factory to the published file system and memory service, and the archive
// factory to the file system. Neither exists yet.
void BindLaterHelpers(const PublishedServices& /*services*/) {}

// Defines the utility's script objects in the published script system. Without a script system
// there is nothing to define on; a script system that exists while the definitions do not is a
// wiring fault, which fails the set-up rather than leaving scripts without their objects.
HRESULT DefineScriptObjects(const PublishedServices& services) {
    return services.scriptSystem == nullptr ? S_OK : E_NOTIMPL;
}

}  // namespace

CCoUtility::CCoUtility()
    : encrypt_(static_cast<ICoUtility*>(this)),
      code_(static_cast<ICoUtility*>(this)),
      rsa_(static_cast<ICoUtility*>(this)),
      zip_(static_cast<ICoUtility*>(this)) {}

HRESULT CCoUtility::Create(ICoUtility** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    CCoUtility* utility = nullptr;
    const HRESULT hr = plat::com::CreateObject(&utility);
    if (SUCCEEDED(hr)) *out = utility;
    return hr;
}

HRESULT CCoUtility::Init() {
    LARGE_INTEGER frequency{};
    if (QueryPerformanceFrequency(&frequency)) {
        StartCpuTimer();
        clockFrequency_ = frequency.QuadPart;
    }
    // A clock that cannot start leaves nothing behind and the performance counter in its place.
    if (FAILED(StartFrameworkClock())) StopFrameworkClock();

    plat::com::ComPtr<ICoMemory> memory = HoldPublished(&PublishedServices::memory);
    zip_.BindMemory(memory.Get());
    const PublishedServices services = Published();
    BindLaterHelpers(services);
    return DefineScriptObjects(services);
}

void CCoUtility::FinalRelease() { StopFrameworkClock(); }

ICoCode* CCoUtility::GetCode() { return &code_; }
ICoEncrypt* CCoUtility::GetEncrypt() { return &encrypt_; }
ICoRSA* CCoUtility::GetRSA() { return &rsa_; }
ICoZIP* CCoUtility::GetZIP() { return &zip_; }

// Helpers not built yet (see the staging section).
ICoFS* CCoUtility::GetFS() { return nullptr; }
ICoInfo* CCoUtility::GetInfo() { return nullptr; }
ICoMisc* CCoUtility::GetMisc() { return nullptr; }
ICoSEH* CCoUtility::GetSEH() { return nullptr; }
ICoTimer* CCoUtility::GetTimer() { return nullptr; }

HRESULT CoUtilityClassObject(REFIID iid, void** out) {
    return plat::com::ClassFactory<CCoUtility, plat::com::FactoryCreation::kAggregatedOnly>::GetClassObject(iid,
                                                                                                          out);
}

}  // namespace velmora
