// The plug-in module registry of one framework object: the modules registered from plug-in
// libraries, the (interface id, class id) pairs each serves, and the loading and unloading of
// their libraries. Libraries are loaded to register, unloaded at the end of the registration,
// loaded again by the first creation of one of their objects and freed by a sweep once their
// DllCanUnloadNow agrees. Not thread-safe on its own: the framework object calls every method
// under its module-list lock (re-entrant), and plug-in code may call back into the framework on
// that thread while the registry is inside it.
#pragma once

#include <list>
#include <map>
#include <string>

#include "framework/include/velmora/base.h"
#include "framework/include/velmora/plugin.h"
#include "platform/win32/types.h"

struct IVelmora;

namespace velmora {

// The GUID order of the class maps: the 16 bytes read as four little-endian 32-bit words,
// compared by the fourth word, then the third, the second and the first. <0, 0 or >0.
int CompareGuid(const GUID& a, const GUID& b);

struct GuidOrder {
    bool operator()(const GUID& a, const GUID& b) const { return CompareGuid(a, b) < 0; }
};

// How long a retired library load stays mapped after its sweep, in clock ticks: a thread still
// returning from a plug-in object's last Release has this long to leave the library's code.
inline constexpr LONGLONG kUnloadGracePeriod = 2 * 10'000'000;

// GetClass is asked for at most this many indexes; reaching the cap ends the list.
inline constexpr int kMaxClassIndex = 65536;

class PluginRegistry {
public:
    // Hands a codec object to the framework's host for `kind` (one of the three codec plug-in
    // interface ids); the framework object's own lookup of its held host.
    typedef HRESULT (*CodecOffer)(void* context, REFIID kind, IUnknown* codec);

    // `framework` is passed to ICoPluginSite::Attach; `offer` with `context` hands out codecs.
    PluginRegistry(IVelmora* framework, CodecOffer offer, void* context);
    // Destroys the entries; libraries still loaded stay loaded.
    ~PluginRegistry();
    PluginRegistry(const PluginRegistry&) = delete;
    PluginRegistry& operator=(const PluginRegistry&) = delete;

    // Whether files that register nothing get a warning line in the framework log.
    enum class Warnings { kLogged, kSilent };

    // Registers every file that `pattern` matches (wildcards in the last component; a relative
    // pattern is taken from the current directory). S_OK when any file registered; E_NOINTERFACE
    // when none did or nothing matched; E_INVALIDARG for a null pattern or one whose directory
    // has MAX_PATH characters or more.
    HRESULT RegisterPlugins(const WCHAR* pattern, Warnings warnings = Warnings::kLogged);

    // Makes the object of the first pair whose class id is `clsid` (list order, class-map order)
    // that can be made, as the pair's interface. *out must be null on entry. E_NOINTERFACE
    // without such a pair, otherwise the last failure.
    HRESULT CreateInstance(REFCLSID clsid, IUnknown** out);
    // As CreateInstance, over the pairs whose interface id is `iid` (newest first per module).
    HRESULT CreateInterface(REFIID iid, void** out);
    // The interface id of the index-th pair of the first module with `moduleId`; E_NOINTERFACE
    // for a null id, no such module or an index past its pairs.
    HRESULT GetClassEntry(const GUID* moduleId, UINT index, IID* out);
    // The strings and id of the index-th registered module; the strings stay valid as long as
    // the registry. E_NOINTERFACE past the last module.
    HRESULT GetModuleInfo(CoModuleInfo* out, UINT index);

    // The unload sweep: every loaded module whose code is not running and whose DllCanUnloadNow
    // answers S_OK is marked unloaded (message 602) and its load retired; retired loads older
    // than the grace period (of any registry in the process) are taken back.
    void UnloadUnusedModules();

    // For tests: how many modules are registered, and whether the index-th one has its
    // library loaded.
    size_t ModuleCount() const;
    bool IsModuleLoaded(size_t index) const;

private:
    typedef std::multimap<GUID, CLSID, GuidOrder> ClassMap;

    struct ModuleEntry {
        std::u16string description, product, copyright, company, version, author;
        GUID moduleId{};
        LPFNGETCLASSOBJECT getClassObject = nullptr;  // valid while loaded
        LPFNCANUNLOADNOW canUnloadNow = nullptr;      // valid while loaded
        ICoRegister* registrar = nullptr;             // held only during registration
        ClassMap classes;
        std::u16string path;
        HMODULE library = nullptr;  // non-null while loaded
        bool dispatched = false;
        bool listed = false;        // the class map is complete
        bool registered = false;    // registration finished with the entry kept
        int busy = 0;               // calls into the module's code now running
    };
    typedef std::list<ModuleEntry> ModuleList;

    HRESULT RegisterModule(const std::u16string& path, Warnings warnings);
    HRESULT LoadModule(const std::u16string& path, ModuleEntry& entry, bool registration, Warnings warnings);
    HRESULT ReadRegistration(ModuleEntry& entry, Warnings warnings);
    void EndRegistration(ModuleEntry& entry, bool kept);
    HRESULT DispatchPlugins();
    HRESULT CreateFromEntry(const GUID& iid, const CLSID& clsid, ModuleEntry& entry, void** out);
    bool AskCanUnload(ModuleEntry& entry);

    IVelmora* framework_;
    CodecOffer offer_;
    void* offerContext_;
    ModuleList modules_;
};

}  // namespace velmora
