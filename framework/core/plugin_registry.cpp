// The plug-in module registry: registration, lazy loading, creation, the unload sweep with its
// grace period, and the lookups.
#include "framework/core/plugin_registry.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <utility>

#include "framework/base/published.h"
#include "framework/core/module.h"
#include "framework/core/report.h"
#include "framework/include/velmora/report.h"
#include "platform/com/com_error.h"
#include "platform/com/library.h"
#include "platform/win32/clock.h"
#include "platform/win32/find.h"
#include "platform/win32/module.h"
#include "platform/win32/path.h"
#include "platform/win32/wformat.h"
#include "platform/win32/wstr.h"

namespace velmora {
namespace {

DWORD Word(const GUID& g, int index) {
    unsigned char bytes[sizeof(GUID)];
    std::memcpy(bytes, &g, sizeof bytes);
    const unsigned char* p = bytes + 4 * index;
    return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24;
}

bool IsCodecKind(const GUID& iid) {
    return IsEqualIID(iid, IID_ICoImagePlugin) || IsEqualIID(iid, IID_ICoMediaPlugin) ||
           IsEqualIID(iid, IID_ICoMusicPlugin);
}

// --- Retired loads -------------------------------------------------------------------------------
// A load that a sweep retired is taken back only a grace period later, by any registry's sweep.
// Process-wide, because the library's code may still run for objects of an earlier framework
// object. Fixed storage without a destructor, so the list works from any static destructor and
// leaves nothing behind when the framework library itself is unloaded. Loads of one library are
// kept together, and the grace period runs from the latest one: later is always safe. When the
// table is full a retired load is simply kept: a library stays loaded rather than go too early.

struct RetiredLoad {
    HMODULE library;
    int loads;
    LONGLONG since;  // clock ticks of the latest retirement
};

constexpr size_t kRetiredCapacity = 256;
constinit std::mutex g_retiredMutex;
constinit RetiredLoad g_retired[kRetiredCapacity] = {};
constinit size_t g_retiredUsed = 0;              // guarded by g_retiredMutex
constinit std::atomic<size_t> g_retiredCount{0};  // a copy, so sweeps with nothing retired take no lock

void RetireLoad(HMODULE library) {
    std::lock_guard<std::mutex> lock(g_retiredMutex);
    const LONGLONG now = plat::ClockCounter();
    for (size_t i = 0; i < g_retiredUsed; ++i) {
        if (g_retired[i].library == library) {
            ++g_retired[i].loads;
            g_retired[i].since = now;
            return;
        }
    }
    if (g_retiredUsed == kRetiredCapacity) return;
    g_retired[g_retiredUsed++] = {library, 1, now};
    g_retiredCount.store(g_retiredUsed, std::memory_order_release);
}

void TakeBackExpiredLoads() {
    if (g_retiredCount.load(std::memory_order_acquire) == 0) return;
    RetiredLoad expired[kRetiredCapacity];
    size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(g_retiredMutex);
        const LONGLONG now = plat::ClockCounter();
        for (size_t i = 0; i < g_retiredUsed;) {
            if (now - g_retired[i].since >= kUnloadGracePeriod) {
                expired[count++] = g_retired[i];
                g_retired[i] = g_retired[--g_retiredUsed];
            } else {
                ++i;
            }
        }
        g_retiredCount.store(g_retiredUsed, std::memory_order_release);
    }
    for (size_t i = 0; i < count; ++i)
        for (int load = 0; load < expired[i].loads; ++load) CoFreeLibrary(expired[i].library);
}

// --- Messages ------------------------------------------------------------------------------------

// The one warning line for a file that registers nothing, in the published framework log.
void WarnNotRegistered(PluginRegistry::Warnings warnings, const std::u16string& path, const std::u16string& reason) {
    if (warnings == PluginRegistry::Warnings::kSilent) return;
    plat::com::ComPtr<ICoReport> log = HoldPublished(&PublishedServices::log);
    if (!log) return;
    try {
        const std::u16string line = plat::Format(u"Plugin: \"%s\" not registered: %s", path.c_str(), reason.c_str());
        log->LogWarning(line.c_str());
    } catch (const std::bad_alloc&) {
    }
}

std::u16string HResultText(const char* what, HRESULT hr) {
    char text[96];
    std::snprintf(text, sizeof text, "%s (0x%08X)", what, static_cast<unsigned>(hr));
    return plat::FromUtf8(text);
}

// True when the file begins like an ELF object: the loader's refusal of anything else (a text
// file, an image beside the plug-ins) is no news.
bool LooksLikeSharedLibrary(const std::u16string& path) {
    std::ifstream file(plat::ToUtf8(path), std::ios::binary);
    char magic[4] = {};
    return file.read(magic, 4) && std::memcmp(magic, "\x7F" "ELF", 4) == 0;
}

// Marks the module's code as running for as long as it lives, so no sweep frees it meanwhile.
class BusyScope {
public:
    explicit BusyScope(int& busy) : busy_(busy) { ++busy_; }
    ~BusyScope() { --busy_; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    int& busy_;
};

std::u16string CopyOrEmpty(const WCHAR* text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

// MakeFullPath: the absolute form of `path`, shorter than MAX_PATH; false when it cannot be made.
bool MakeFullPath(const WCHAR* path, std::u16string* full) {
    WCHAR buffer[MAX_PATH];
    const DWORD length = GetFullPathNameW(path, MAX_PATH, buffer, nullptr);
    if (length == 0 || length >= MAX_PATH) return false;
    full->assign(buffer, length);
    return true;
}

// An export of `library` as its real type (through a generic function pointer, as the
// platform's GetProcAddress hands it out).
template <class F>
F ExportOf(HMODULE library, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
}

}  // namespace

int CompareGuid(const GUID& a, const GUID& b) {
    for (int word = 3; word >= 0; --word) {
        const DWORD x = Word(a, word), y = Word(b, word);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

PluginRegistry::PluginRegistry(IVelmora* framework, CodecOffer offer, void* context)
    : framework_(framework), offer_(offer), offerContext_(context) {}

PluginRegistry::~PluginRegistry() = default;

// --- Registration --------------------------------------------------------------------------------

HRESULT PluginRegistry::RegisterPlugins(const WCHAR* pattern, Warnings warnings) {
    if (pattern == nullptr) return E_INVALIDARG;
    std::u16string directory;
    if (!MakeFullPath(pattern, &directory)) return E_INVALIDARG;
    directory.resize(directory.find_last_of(u"/\\") + 1);

    HRESULT result = E_NOINTERFACE;
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(pattern, &data);
    if (search == INVALID_HANDLE_VALUE) return result;
    do {
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || data.cFileName[0] == u'.') continue;
        if (SUCCEEDED(RegisterModule(directory + data.cFileName, warnings))) result = S_OK;
    } while (FindNextFileW(search, &data));
    FindClose(search);
    return result;
}

HRESULT PluginRegistry::RegisterModule(const std::u16string& path, Warnings warnings) {
    std::u16string full;
    if (!MakeFullPath(path.c_str(), &full)) return E_INVALIDARG;
    ModuleList::iterator it;
    try {
        it = modules_.emplace(modules_.end());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    ModuleEntry& entry = *it;
    HRESULT result = LoadModule(full, entry, true, warnings);
    if (FAILED(result)) {
        modules_.erase(it);
        return E_NOINTERFACE;
    }
    result = ReadRegistration(entry, warnings);
    EndRegistration(entry, SUCCEEDED(result));
    if (FAILED(result)) modules_.erase(it);
    return result;
}

// Steps 4-7 of a registration: the description, the module id and the classes, then the
// message and the dispatch of the codecs. S_OK when the module lists a class.
HRESULT PluginRegistry::ReadRegistration(ModuleEntry& entry, Warnings warnings) {
    BusyScope busy(entry.busy);
    try {
        CoPluginInfo info{};
        const HRESULT hr = entry.registrar->GetInfo(&info);
        if (FAILED(hr)) {
            WarnNotRegistered(warnings, entry.path, HResultText("GetInfo failed", hr));
            return hr;
        }
        if (const GUID* id = entry.registrar->GetId()) entry.moduleId = *id;
        entry.description = CopyOrEmpty(info.description);
        entry.product = CopyOrEmpty(info.product);
        entry.copyright = CopyOrEmpty(info.copyright);
        entry.company = CopyOrEmpty(info.company);
        entry.version = CopyOrEmpty(info.version);
        entry.author = CopyOrEmpty(info.author);

        for (int index = 0; index < kMaxClassIndex; ++index) {
            CLSID clsid{};
            IID iid{};
            if (FAILED(entry.registrar->GetClass(&clsid, &iid, index))) break;
            auto [first, last] = entry.classes.equal_range(iid);
            bool known = false;
            for (auto pair = first; pair != last && !known; ++pair) known = IsEqualCLSID(pair->second, clsid);
            // Before the pairs with the same key: the newest comes first.
            if (!known) entry.classes.emplace_hint(first, iid, clsid);
        }
        entry.listed = true;
        if (entry.classes.empty()) return E_NOINTERFACE;  // the framework's own file: silent

        ReportById(kMsgPluginRegistered, entry.path.c_str());
        DispatchPlugins();
        return S_OK;
    } catch (...) {
        ReportById(kMsgPluginInfoFailed);
        WarnNotRegistered(warnings, entry.path, u"reading its description raised an exception");
        return E_NOINTERFACE;
    }
}

// Step 8: the registration object goes; the library is freed unless the module stays
// registered with its DllCanUnloadNow refusing (it is then freed by a later sweep).
void PluginRegistry::EndRegistration(ModuleEntry& entry, bool kept) {
    {
        BusyScope busy(entry.busy);
        try {
            entry.registrar->Release();
        } catch (...) {
        }
        entry.registrar = nullptr;
    }
    entry.registered = kept;
    if (kept && !AskCanUnload(entry)) return;
    CoFreeLibrary(entry.library);
    entry.library = nullptr;
    entry.getClassObject = nullptr;
    entry.canUnloadNow = nullptr;
}

HRESULT PluginRegistry::LoadModule(const std::u16string& path, ModuleEntry& entry, bool registration,
                                   Warnings warnings) {
    std::u16string name = path;
    HMODULE library = CoLoadLibrary(name.data(), TRUE);
    if (library == nullptr) {
        if (registration && LooksLikeSharedLibrary(path))
            WarnNotRegistered(warnings, path, plat::FromUtf8(plat::LastLoadError()));
        return E_FAIL;
    }
    auto getClassObject = ExportOf<LPFNGETCLASSOBJECT>(library, "DllGetClassObject");
    auto canUnloadNow = ExportOf<LPFNCANUNLOADNOW>(library, "DllCanUnloadNow");
    if (getClassObject == nullptr || canUnloadNow == nullptr) {
        CoFreeLibrary(library);
        ReportById(kMsgPluginLoadFailed, path.c_str());
        if (registration)
            WarnNotRegistered(warnings, path,
                              getClassObject == nullptr ? u"no DllGetClassObject export" : u"no DllCanUnloadNow export");
        return E_FAIL;
    }
    entry.getClassObject = getClassObject;
    entry.canUnloadNow = canUnloadNow;
    if (!registration) {
        entry.library = library;
        ReportById(kMsgPluginLoaded, entry.path.c_str());
        return S_OK;
    }

    HRESULT hr;
    ICoRegister* registrar = nullptr;
    {
        BusyScope busy(entry.busy);
        try {
            IClassFactory* factory = nullptr;
            hr = getClassObject(CLSID_CoRegister, IID_IClassFactory, reinterpret_cast<void**>(&factory));
            if (SUCCEEDED(hr) && factory == nullptr) hr = E_NOINTERFACE;
            IUnknown* object = nullptr;
            if (SUCCEEDED(hr)) {
                hr = factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object));
                factory->Release();
                if (SUCCEEDED(hr) && object == nullptr) hr = E_NOINTERFACE;
            }
            if (SUCCEEDED(hr)) {
                hr = object->QueryInterface(IID_ICoRegister, reinterpret_cast<void**>(&registrar));
                object->Release();
                if (SUCCEEDED(hr) && registrar == nullptr) hr = E_NOINTERFACE;
            }
        } catch (...) {
            hr = plat::com::HResultFromCurrentException();
            registrar = nullptr;  // what was half made is the library's; it goes with the library
        }
    }
    if (FAILED(hr)) {
        entry.getClassObject = nullptr;
        entry.canUnloadNow = nullptr;
        CoFreeLibrary(library);
        ReportById(kMsgPluginLoadFailed, path.c_str());
        WarnNotRegistered(warnings, path, HResultText("its registration object cannot be made", hr));
        return hr;
    }
    entry.path = path;
    entry.registrar = registrar;
    entry.library = library;
    return S_OK;
}

// The codec classes of every module not yet dispatched go to the framework's hosts. The flag is
// set first, so a dispatch nested in a codec's Attach does not offer them again.
HRESULT PluginRegistry::DispatchPlugins() {
    HRESULT result = E_NOINTERFACE;
    for (ModuleEntry& entry : modules_) {
        if (entry.dispatched || !entry.listed) continue;
        entry.dispatched = true;
        for (const auto& [iid, clsid] : entry.classes) {
            if (!IsCodecKind(iid)) continue;
            void* codec = nullptr;
            if (FAILED(CreateFromEntry(iid, clsid, entry, &codec))) continue;
            auto* object = static_cast<IUnknown*>(codec);
            if (SUCCEEDED(offer_(offerContext_, iid, object))) result = S_OK;
            BusyScope busy(entry.busy);
            try {
                object->Release();
            } catch (...) {
            }
        }
    }
    return result;
}

// --- Creation ------------------------------------------------------------------------------------

HRESULT PluginRegistry::CreateFromEntry(const GUID& iid, const CLSID& clsid, ModuleEntry& entry, void** out) {
    *out = nullptr;
    if (entry.library == nullptr) {
        const HRESULT hr = LoadModule(entry.path, entry, false, Warnings::kSilent);
        if (FAILED(hr)) return hr;
    }
    BusyScope busy(entry.busy);
    IUnknown* object = nullptr;
    void* face = nullptr;
    try {
        IClassFactory* factory = nullptr;
        HRESULT hr = entry.getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
        if (FAILED(hr)) return hr;
        if (factory == nullptr) return E_NOINTERFACE;
        hr = factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object));
        factory->Release();
        if (FAILED(hr)) return hr;
        if (object == nullptr) return E_NOINTERFACE;
        hr = object->QueryInterface(iid, &face);
        object->Release();
        object = nullptr;
        if (FAILED(hr)) return hr;
        if (face == nullptr) return E_NOINTERFACE;
        auto* unknown = static_cast<IUnknown*>(face);

        ICoPluginSite* site = nullptr;
        if (SUCCEEDED(unknown->QueryInterface(IID_ICoPluginSite, reinterpret_cast<void**>(&site))) && site) {
            site->Attach(framework_);
            site->Release();
        }
        hr = S_OK;
        ICoPluginInit* init = nullptr;
        if (SUCCEEDED(unknown->QueryInterface(IID_ICoPluginInit, reinterpret_cast<void**>(&init))) && init) {
            hr = init->Initialize();
            init->Release();
            if (FAILED(hr)) {
                unknown->Release();
                return hr;
            }
        }
        *out = face;
        return hr;
    } catch (...) {
        const HRESULT hr = plat::com::HResultFromCurrentException();
        ReportById(kMsgPluginCreateFailed);
        // Whatever the plug-in half made goes back to it; a second exception is its own.
        try {
            if (object != nullptr) object->Release();
            if (face != nullptr) static_cast<IUnknown*>(face)->Release();
        } catch (...) {
        }
        return FAILED(hr) ? hr : E_FAIL;
    }
}

HRESULT PluginRegistry::CreateInstance(REFCLSID clsid, IUnknown** out) {
    bool matched = false;
    HRESULT result = E_NOINTERFACE;
    for (ModuleEntry& entry : modules_) {
        for (const auto& [iid, pairClsid] : entry.classes) {
            if (!IsEqualCLSID(pairClsid, clsid)) continue;
            matched = true;
            void* made = nullptr;
            result = CreateFromEntry(iid, pairClsid, entry, &made);
            if (SUCCEEDED(result)) {
                *out = static_cast<IUnknown*>(made);
                return result;
            }
        }
    }
    return matched ? result : E_NOINTERFACE;
}

HRESULT PluginRegistry::CreateInterface(REFIID iid, void** out) {
    bool matched = false;
    HRESULT result = E_NOINTERFACE;
    for (ModuleEntry& entry : modules_) {
        auto [first, last] = entry.classes.equal_range(iid);
        for (auto pair = first; pair != last; ++pair) {
            matched = true;
            result = CreateFromEntry(pair->first, pair->second, entry, out);
            if (SUCCEEDED(result)) return result;
        }
    }
    return matched ? result : E_NOINTERFACE;
}

// --- Lookups -------------------------------------------------------------------------------------

HRESULT PluginRegistry::GetClassEntry(const GUID* moduleId, UINT index, IID* out) {
    if (moduleId == nullptr) return E_NOINTERFACE;
    for (const ModuleEntry& entry : modules_) {
        if (!entry.registered || !IsEqualGUID(entry.moduleId, *moduleId)) continue;
        if (index >= entry.classes.size()) return E_NOINTERFACE;
        auto pair = entry.classes.begin();
        std::advance(pair, index);
        *out = pair->first;
        return S_OK;
    }
    return E_NOINTERFACE;
}

// Only modules whose registration finished are listed: a module still registering may yet be
// removed, and the strings handed out must live as long as the registry.
HRESULT PluginRegistry::GetModuleInfo(CoModuleInfo* out, UINT index) {
    for (const ModuleEntry& entry : modules_) {
        if (!entry.registered) continue;
        if (index-- != 0) continue;
        out->description = entry.description.c_str();
        out->product = entry.product.c_str();
        out->copyright = entry.copyright.c_str();
        out->company = entry.company.c_str();
        out->version = entry.version.c_str();
        out->author = entry.author.c_str();
        out->moduleId = entry.moduleId;
        return S_OK;
    }
    return E_NOINTERFACE;
}

size_t PluginRegistry::ModuleCount() const {
    size_t count = 0;
    for (const ModuleEntry& entry : modules_) count += entry.registered ? 1 : 0;
    return count;
}

bool PluginRegistry::IsModuleLoaded(size_t index) const {
    for (const ModuleEntry& entry : modules_) {
        if (!entry.registered) continue;
        if (index-- == 0) return entry.library != nullptr;
    }
    return false;
}

// --- The unload sweep ----------------------------------------------------------------------------

// The module's DllCanUnloadNow; an exception counts as "not now".
bool PluginRegistry::AskCanUnload(ModuleEntry& entry) {
    if (entry.canUnloadNow == nullptr) return false;
    BusyScope busy(entry.busy);
    try {
        return entry.canUnloadNow() == S_OK;
    } catch (...) {
        return false;
    }
}

void PluginRegistry::UnloadUnusedModules() {
    TakeBackExpiredLoads();
    for (ModuleEntry& entry : modules_) {
        // A module whose code the registry is calling right now (a nested call from it) stays.
        if (entry.library == nullptr || entry.busy > 0 || entry.registrar != nullptr) continue;
        if (!AskCanUnload(entry)) continue;
        const HMODULE library = entry.library;
        entry.library = nullptr;
        entry.getClassObject = nullptr;
        entry.canUnloadNow = nullptr;
        ReportById(kMsgPluginUnloaded, entry.path.c_str());
        RetireLoad(library);
    }
}

}  // namespace velmora
