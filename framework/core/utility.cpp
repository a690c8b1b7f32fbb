// The utility service: its helpers as members, its set-up and its script objects. What it reaches
// of the parts of the framework that are not built yet goes through utility_staging.h.
#include "framework/core/utility.h"

#include <span>
#include <string>
#include <utility>

#include "framework/base/published.h"
#include "framework/base/script_paths.h"
#include "framework/core/utility_staging.h"
#include "platform/com/factory.h"
#include "platform/win32/clock.h"

namespace velmora {
namespace {

// The script system the utility's objects go into: its own framework object's operator when it
// runs inside one (`inFramework`), else the published one; empty while there is none.
plat::com::ComPtr<ICoScriptSystem> FrameworkScriptSystem(bool inFramework, ICoScriptSystem* own) {
    if (inFramework) return plat::com::ComPtr<ICoScriptSystem>(own);
    return HoldPublished(&PublishedServices::scriptSystem);
}

// --- The script objects' callbacks ---------------------------------------------------------------
// Each gets the utility's ICoUtility face as `self` and reads through the utility's own getters.

ICoUtility* Self(void* self) { return static_cast<ICoUtility*>(self); }

// The "seh" methods answer true when the argument was read and the crash handler took it.

// "seh".Enable(flag).
CoJSValue SehEnable(void* self, ICoScriptHandler* handler) {
    bool on = false;
    ICoSEH* seh = Self(self)->GetSEH();
    return handler->BoolValue(handler->GetArgBool(0, &on) && seh != nullptr && SUCCEEDED(seh->Enable(on)));
}

// "seh".SetDumpFile(name): a script names only a bare file, placed in the framework's home
// directory, so it can never aim the dump at another file of the host.
CoJSValue SehSetDumpFile(void* self, ICoScriptHandler* handler) {
    const WCHAR* name = nullptr;
    ICoSEH* seh = Self(self)->GetSEH();
    if (!handler->GetArgUCString(0, &name) || seh == nullptr) return handler->BoolValue(false);
    plat::com::ComPtr<IVelmora> framework = HoldPublished(&PublishedServices::framework);
    std::u16string path;
    if (framework == nullptr || FAILED(ResolveScriptDumpFile(framework->GetStartupPath(), name, &path))) {
        return handler->BoolValue(false);
    }
    return handler->BoolValue(SUCCEEDED(seh->SetDumpFile(path.c_str())));
}

// "seh".SetSendEmail(text).
CoJSValue SehSetSendEmail(void* self, ICoScriptHandler* handler) {
    const WCHAR* text = nullptr;
    ICoSEH* seh = Self(self)->GetSEH();
    return handler->BoolValue(handler->GetArgUCString(0, &text) && seh != nullptr &&
                              SUCCEEDED(seh->SetSendEmail(text)));
}

// The live properties are read-only: a write changes nothing and yields undefined, and so does a
// read whose source does not exist.
template <class Source, class Read>
CoJSValue LiveProperty(ICoScriptHandler* handler, Source* source, Read read) {
    if (!handler->IsGetter() || source == nullptr) return handler->VoidValue();
    return read(source);
}

CoJSValue InfoCpuFrequency(void* self, ICoScriptHandler* handler) {
    return LiveProperty(handler, Self(self)->GetInfo(),
                        [&](ICoInfo* info) { return handler->FloatValue(info->GetCPUFrequency()); });
}

// The framework clock count, as a signed 64-bit count; "info".Counter and "timer".Counter.
CoJSValue ClockCounter(void* self, ICoScriptHandler* handler) {
    return LiveProperty(handler, Self(self)->GetInfo(), [&](ICoInfo* info) {
        return handler->DoubleValue(static_cast<double>(static_cast<LONGLONG>(info->GetClockCounter())));
    });
}

CoJSValue InfoDxMajor(void* self, ICoScriptHandler* handler) {
    return LiveProperty(handler, Self(self)->GetInfo(), [&](ICoInfo* info) {
        return handler->IntValue(static_cast<INT>(info->GetDXVersion() >> 16));
    });
}

CoJSValue InfoDxMinor(void* self, ICoScriptHandler* handler) {
    return LiveProperty(handler, Self(self)->GetInfo(), [&](ICoInfo* info) {
        return handler->IntValue(static_cast<INT>((info->GetDXVersion() >> 8) & 0xFF));
    });
}

// "mem".Available and "mem".Total, in megabytes, from the framework's memory service.
CoJSValue MemAvailable(void* /*self*/, ICoScriptHandler* handler) {
    plat::com::ComPtr<ICoMemory> memory = HoldPublished(&PublishedServices::memory);
    return LiveProperty(handler, memory.Get(), [&](ICoMemory* m) { return handler->FloatValue(m->Available()); });
}

CoJSValue MemTotal(void* /*self*/, ICoScriptHandler* handler) {
    plat::com::ComPtr<ICoMemory> memory = HoldPublished(&PublishedServices::memory);
    return LiveProperty(handler, memory.Get(), [&](ICoMemory* m) { return handler->FloatValue(m->Total()); });
}

// The processor feature bits as the scripts' global constants.
struct Constant {
    const char* name;
    INT value;
};
constexpr Constant kCpuConstants[] = {
    {"CPU_CPUID", 1},       {"CPU_STD", 2},       {"CPU_EXT", 4},       {"CPU_TSC", 16},    {"CPU_MMX", 32},
    {"CPU_CMOV", 64},       {"CPU_3DNOW", 128},   {"CPU_3DNOWEXT", 256}, {"CPU_MMXEXT", 512}, {"CPU_SSEFP", 1024},
    {"CPU_K6MTRR", 2048},   {"CPU_P6MTRR", 4096}, {"CPU_SSE", 8192},    {"CPU_SSE2", 16384},
};

struct Member {
    const char* name;
    CoScriptCallback callback;
};

// One script object of the utility: its name, tag and kind, and its methods or properties.
struct ScriptObject {
    const char* name;
    INT tag;
    bool isClass;
    bool methods;  // the members are methods (else live properties)
    std::span<const Member> members;
};

constexpr Member kSehMethods[] = {{"Enable", SehEnable}, {"SetDumpFile", SehSetDumpFile},
                                  {"SetSendEmail", SehSetSendEmail}};
constexpr Member kInfoProperties[] = {{"cpuFrequency", InfoCpuFrequency}, {"Counter", ClockCounter},
                                      {"dxMajor", InfoDxMajor}, {"dxMinor", InfoDxMinor}};
constexpr Member kMemProperties[] = {{"Available", MemAvailable}, {"Total", MemTotal}};
constexpr Member kTimerProperties[] = {{"Counter", ClockCounter}};

constexpr ScriptObject kSeh = {"seh", 3, false, true, kSehMethods};
constexpr ScriptObject kInfo = {"info", 1, false, false, kInfoProperties};
constexpr ScriptObject kMem = {"mem", 2, false, false, kMemProperties};
constexpr ScriptObject kTimer = {"timer", 4, true, false, kTimerProperties};

// Publishes `object` under "Global" with `sink`, keeps it in *out and defines its members with
// `self` as their context. The first failure stops it.
HRESULT Publish(ICoScriptSystem* system, ICoScriptSink* sink, void* self, const ScriptObject& object,
                plat::com::ComPtr<ICoScriptObject>* out) {
    HRESULT hr =
        system->CreateObject(out->ReleaseAndGetAddressOf(), nullptr, sink, object.name, object.tag, object.isClass);
    for (auto member = object.members.begin(); SUCCEEDED(hr) && member != object.members.end(); ++member) {
        hr = object.methods ? (*out)->DefineMethod(member->name, self, member->callback)
                            : (*out)->DefineProperty(member->name, self, member->callback);
    }
    return hr;
}

}  // namespace

CCoUtility::CCoUtility()
    : encrypt_(static_cast<ICoUtility*>(this)),
      code_(static_cast<ICoUtility*>(this)),
      rsa_(static_cast<ICoUtility*>(this)),
      zip_(static_cast<ICoUtility*>(this)),
      fs_(static_cast<ICoUtility*>(this)),
      misc_(static_cast<ICoUtility*>(this)),
      seh_(static_cast<ICoUtility*>(this)),
      info_(static_cast<ICoUtility*>(this)),
      timer_(static_cast<ICoUtility*>(this)) {}

HRESULT CCoUtility::Create(ICoUtility** out) {
    return plat::com::CreateObjectAs<CCoUtility>(out);
}

HRESULT CCoUtility::Init() { return InitWith(false, nullptr); }

HRESULT CCoUtility::Init(ICoScriptSystem* ownScriptSystem) { return InitWith(true, ownScriptSystem); }

HRESULT CCoUtility::InitWith(bool inFramework, ICoScriptSystem* ownScriptSystem) {
    LARGE_INTEGER frequency{};
    if (QueryPerformanceFrequency(&frequency)) {
        timer_.Start();
        clockFrequency_ = frequency.QuadPart;
    }
    // The framework clock on the sound device, its thread made by the utility's own factory. A
    // clock that cannot start has released all it made (SoundClock::Start), leaving the
    // performance counter in its place; that is not an error.
    CCoMisc* misc = &misc_;
    const SoundClock::ThreadStarter startThread = [misc](void* context, CoThreadRoutine routine, ICoThread** out) {
        return misc->CreateThread(out, 0, context, routine, nullptr, false);
    };
    info_.Clock().Start(startThread, static_cast<ICoUtility*>(this));

    plat::com::ComPtr<ICoMemory> memory = HoldPublished(&PublishedServices::memory);
    plat::com::ComPtr<ICoFileSystem> fileSystem = HoldPublished(&PublishedServices::fileSystem);
    zip_.BindMemory(memory.Get());
    fs_.Bind(fileSystem.Get());
    PublishedServices bound;
    bound.memory = memory.Get();
    bound.fileSystem = fileSystem.Get();
    staging::BindLaterHelpers(bound, &misc_);

    plat::com::ComPtr<ICoScriptSystem> scripts = FrameworkScriptSystem(inFramework, ownScriptSystem);
    return scripts == nullptr ? S_OK : DefineScriptObjects(scripts.Get());
}

HRESULT CCoUtility::DefineScriptObjects(ICoScriptSystem* system) {
    if (system == nullptr) return E_POINTER;
    plat::com::ComPtr<ICoScriptObject> global;
    HRESULT hr = system->QueryInterface(IID_ICoScriptObject, reinterpret_cast<void**>(global.ReleaseAndGetAddressOf()));
    if (FAILED(hr)) return hr;
    if (global == nullptr) return E_NOINTERFACE;

    void* self = static_cast<ICoUtility*>(this);
    ICoScriptSink* sink = this;

    hr = Publish(system, sink, self, kSeh, &sehObject_);
    if (FAILED(hr)) return hr;

    hr = Publish(system, sink, self, kInfo, &infoObject_);
    if (FAILED(hr)) return hr;
    hr = DefineInfoFacts(infoObject_.Get(), GetInfo());
    if (FAILED(hr)) return hr;

    for (const Constant& constant : kCpuConstants) {
        hr = global->DefineInt(constant.name, constant.value);
        if (FAILED(hr)) return hr;
    }

    hr = Publish(system, sink, self, kMem, &memObject_);
    if (FAILED(hr)) return hr;
    return Publish(system, sink, self, kTimer, &timerObject_);
}

HRESULT DefineInfoFacts(ICoScriptObject* info, ICoInfo* facts) {
    if (info == nullptr || facts == nullptr) return E_POINTER;
    // Each fact is read as it is defined; a text fact may be null, which defines the empty text.
    using Fact = HRESULT (*)(ICoScriptObject*, ICoInfo*);
    static constexpr Fact kFacts[] = {
        [](ICoScriptObject* o, ICoInfo* f) { return o->DefineInt("cpuFeature", static_cast<INT>(f->GetCPUFeatures())); },
        [](ICoScriptObject* o, ICoInfo* f) { return o->DefineInt("cpuThreads", f->GetCPUThreads()); },
        [](ICoScriptObject* o, ICoInfo* f) { return o->DefineInt("cpuCores", f->GetCPUCores()); },
        [](ICoScriptObject* o, ICoInfo* f) { return o->DefineUCString("cpuVendor", f->GetCPUVendor()); },
        [](ICoScriptObject* o, ICoInfo* f) { return o->DefineUCString("cpuName", f->GetCPUName(0)); },
        [](ICoScriptObject* o, ICoInfo* f) { return o->DefineUCString("osDescription", f->GetOSDescription()); },
        [](ICoScriptObject* o, ICoInfo* f) { return o->DefineUCString("osDirectory", f->GetOSDirectory()); },
        [](ICoScriptObject* o, ICoInfo* f) { return o->DefineUCString("osSystemDir", f->GetOSSystemDir()); },
        [](ICoScriptObject* o, ICoInfo* f) { return o->DefineInt("osMajor", static_cast<INT>(f->GetOSVersion() >> 8)); },
        [](ICoScriptObject* o, ICoInfo* f) { return o->DefineInt("osMinor", static_cast<INT>(f->GetOSVersion() & 0xFF)); },
    };
    for (Fact fact : kFacts) {
        const HRESULT hr = fact(info, facts);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT ResolveScriptDumpFile(const WCHAR* home, const WCHAR* name, std::u16string* path) {
    // The empty name is "no dump" here.
    return ResolveScriptHomeFile(home, name, path);
}

void CCoUtility::FinalRelease() {
    info_.Clock().Stop();
    fs_.Unbind();
    misc_.Unbind();
    memObject_.Reset();
    sehObject_.Reset();
    infoObject_.Reset();
    timerObject_.Reset();
}

HRESULT CCoUtility::OnConstruct(ICoScriptHandler* /*handler*/) { return E_FAIL; }
HRESULT CCoUtility::OnFinalize(ICoScriptHandler* /*handler*/) { return S_OK; }
HRESULT CCoUtility::OnAssign(ICoScriptHandler* /*handler*/) { return S_OK; }

ICoCode* CCoUtility::GetCode() { return &code_; }
ICoEncrypt* CCoUtility::GetEncrypt() { return &encrypt_; }
ICoFS* CCoUtility::GetFS() { return &fs_; }
ICoMisc* CCoUtility::GetMisc() { return &misc_; }
ICoSEH* CCoUtility::GetSEH() { return &seh_; }
ICoRSA* CCoUtility::GetRSA() { return &rsa_; }
ICoZIP* CCoUtility::GetZIP() { return &zip_; }

ICoInfo* CCoUtility::GetInfo() { return &info_; }
ICoTimer* CCoUtility::GetTimer() { return &timer_; }

HRESULT CoUtilityClassObject(REFIID iid, void** out) {
    return plat::com::ClassFactory<CCoUtility, plat::com::FactoryCreation::kAggregatedOnly>::GetClassObject(iid,
                                                                                                          out);
}

}  // namespace velmora
