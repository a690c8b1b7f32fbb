// CCoUtility (ICoUtility), the framework's utility service: one aggregatable object that bundles
// the framework's helpers as members sharing its identity. Each helper's AddRef, Release and
// QueryInterface act on the utility (or, when it is aggregated, on its outer object), so a
// helper pointer keeps the whole utility alive and answers only what the utility answers. The
// getters and the helpers may be called from any thread once Init has run.
//
// System information (CCoInfo, system_info.h) and the performance-counter timer (CCoCPUTimer,
// timers.h) are helpers like the others. The framework clock (sound_clock.h) belongs to the
// system information: Init starts it on the sound device when "dsound.dll" can be loaded, else
// it is the performance counter; the last release stops it first. The object factory
// (misc.h) asks the staging section, utility_staging.h, for what it makes through others. Inside a framework object the utility
// defines its script objects in that framework object's own script system at every start-up; a
// utility made on its own defines them in the published script system, and none without one.
//
// The script objects: the live "info" properties read the system information at each read and
// its fixed facts are defined once with the object; the "timer" prototype's "Counter" reads the
// framework clock count; without a published memory service the "mem" properties read undefined.
// The "seh" methods answer the crash handler's results (seh.h).
#pragma once

#include <string>

#include "framework/core/code.h"
#include "framework/core/encrypt.h"
#include "framework/core/misc.h"
#include "framework/core/seh.h"
#include "framework/core/system_info.h"
#include "framework/core/timers.h"
#include "framework/core/zip_block.h"
#include "framework/storage/cfs_factory.h"
#include "framework/include/velmora/script.h"
#include "framework/include/velmora/utility.h"
#include "platform/com/com_ptr.h"
#include "platform/com/object.h"

namespace velmora {

class CCoUtility final : public plat::com::Object<CCoUtility, plat::com::Entry<ICoUtility, IID_ICoUtility>,
                                                  plat::com::Entry<ICoScriptSink, IID_ICoScriptSink>> {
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
    // memory service, the archive factory to the published file system and the object factory
    // to both (the helpers built later to theirs), then defines the script objects in
    // the published script system; their result is Init's. Without a published script system
    // nothing is defined and the script part answers S_OK. Run once, before the helpers are
    // handed out.
    HRESULT Init();
    // As Init inside a framework object: the script objects go into `ownScriptSystem`, the
    // operator of the utility's own framework object (none when it has none).
    HRESULT Init(ICoScriptSystem* ownScriptSystem);

    // Publishes the utility's script objects in `system` with the utility's sink, in this order:
    // "seh" (tag 3; methods Enable, SetDumpFile, SetSendEmail), "info" (tag 1; live cpuFrequency,
    // Counter, dxMajor, dxMinor, then the fixed facts of DefineInfoFacts), the CPU_ constants on
    // the system's global object, "mem" (tag 2; live Available, Total) and the class "timer"
    // (tag 4; live Counter on its prototype). Returns the first failure and stops there: a failed
    // "seh" or "info" leaves the constants, "mem" and "timer" undefined, a failed "mem" leaves
    // its properties and "timer" undefined. Nothing defined before a failure is undone. The
    // global object is asked for first (ICoScriptObject of the system); without it nothing is
    // defined and its failure is returned. E_POINTER for a null system.
    HRESULT DefineScriptObjects(ICoScriptSystem* system);

    // Stops the framework clock and releases the script objects; the helpers release their
    // services as members.
    void FinalRelease();

    // The performance-counter frequency Init read (counts per second), 0 before Init.
    LONGLONG ClockFrequency() const { return clockFrequency_; }

    // ICoUtility (see framework/include/velmora/utility.h).
    ICoCode* STDMETHODCALLTYPE GetCode() override;
    ICoEncrypt* STDMETHODCALLTYPE GetEncrypt() override;
    ICoFS* STDMETHODCALLTYPE GetFS() override;
    ICoInfo* STDMETHODCALLTYPE GetInfo() override;
    ICoMisc* STDMETHODCALLTYPE GetMisc() override;
    ICoRSA* STDMETHODCALLTYPE GetRSA() override;
    ICoSEH* STDMETHODCALLTYPE GetSEH() override;
    ICoTimer* STDMETHODCALLTYPE GetTimer() override;
    ICoZIP* STDMETHODCALLTYPE GetZIP() override;

    // ICoScriptSink: the hooks of the utility's script objects. Scripts cannot construct a
    // "timer" (OnConstruct answers E_FAIL); the objects have no native instances, so the other
    // two hooks do nothing and answer S_OK.
    HRESULT STDMETHODCALLTYPE OnConstruct(ICoScriptHandler* handler) override;
    HRESULT STDMETHODCALLTYPE OnFinalize(ICoScriptHandler* handler) override;
    HRESULT STDMETHODCALLTYPE OnAssign(ICoScriptHandler* handler) override;

private:
    HRESULT InitWith(bool inFramework, ICoScriptSystem* ownScriptSystem);
    // The helpers, each owned by the utility's ICoUtility face, which delegates to the outer
    // object when the utility is aggregated.
    CCoEncrypt encrypt_;
    CCoCode code_;
    CCoRSA rsa_;
    CCoZIP zip_;
    CCoFS fs_;  // bound to the published file system by Init
    CCoMisc misc_;  // bound to the published file system and memory service by Init
    CCoSEH seh_;  // process-wide state; the member keeps only the "looked up" flag
    CCoInfo info_;  // the machine's facts, gathered here
    CCoCPUTimer timer_;  // started by Init
    LONGLONG clockFrequency_ = 0;
    // The published script objects, empty until defined.
    plat::com::ComPtr<ICoScriptObject> timerObject_;
    plat::com::ComPtr<ICoScriptObject> infoObject_;
    plat::com::ComPtr<ICoScriptObject> sehObject_;
    plat::com::ComPtr<ICoScriptObject> memObject_;
};

// Defines the fixed facts of the "info" script object from `facts`, each taken once, in order:
// cpuFeature, cpuThreads, cpuCores (integers), cpuVendor, cpuName (of processor 0),
// osDescription, osDirectory, osSystemDir (wide texts), osMajor (version >> 8), osMinor (its low
// 8 bits). Returns the first failure of a definition and stops there; E_POINTER for a null
// argument.
HRESULT DefineInfoFacts(ICoScriptObject* info, ICoInfo* facts);

// The crash-dump path a script may choose: `name` must be a bare file name (no separator, no
// drive prefix, not "." or "..", no control character) and is placed in the framework's home
// directory `home` (a separator is added when it has none). An empty name gives the empty path,
// which means "no dump". S_OK with *path set; E_INVALIDARG for a name that is not bare or a
// result of MAX_PATH characters or more; E_FAIL for a null or empty home; E_POINTER for a null
// name or path. The crash handler creates every dump with O_CREAT, O_TRUNC and O_NOFOLLOW and
// mode 0600, so that a link planted under the name is not followed and the process memory in it
// is readable by the user only.
HRESULT ResolveScriptDumpFile(const WCHAR* home, const WCHAR* name, std::u16string* path);

// The class map entry of CLSID_CoUtility: its class factory, which makes the utility only as a
// part of an outer object (without one: E_FAIL, out null), without Init.
HRESULT CoUtilityClassObject(REFIID iid, void** out);

}  // namespace velmora
