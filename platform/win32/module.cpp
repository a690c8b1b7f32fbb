// The module table over dlopen. Libraries loaded through LoadLibraryW (or counted through
// GetModuleHandleExW) have an entry keyed by their HMODULE, holding one dlopen handle and the
// load count; the other libraries of the process (the program itself and what it was linked
// with) are found through the dynamic loader's own list and are never unloaded.
#include "platform/win32/module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/builtin_modules.h"
#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"
#include "platform/win32/resource.h"
#include "platform/win32/wstr.h"

namespace {

using plat::BuiltinModule;

struct LoadedLibrary {
    void* dl;          // the dlopen handle that keeps the library loaded
    int loads;         // loads not yet taken back
    bool pinned;       // never unloaded
    std::string path;  // absolute native path, fixed at load time
};

// Both are left to the end of the process, so libraries unloaded by the loader at exit can
// still call FreeLibrary from their destructors.
std::mutex& TableMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::map<HMODULE, LoadedLibrary>& Table() {
    static auto* t = new std::map<HMODULE, LoadedLibrary>;
    return *t;
}

// An object of this file: its address lies inside the platform library.
const char kPlatformAnchor = 0;

// The module (load base) of the library that holds `address`, or null.
HMODULE BaseOf(const void* address) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0) return nullptr;
    return static_cast<HMODULE>(info.dli_fbase);
}

// The module of a dlopen handle: the base of the library holding its dynamic section.
HMODULE BaseOfHandle(void* dl) {
    link_map* map = nullptr;
    if (dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return nullptr;
    return BaseOf(map->l_ld);
}

std::string Absolute(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

std::mutex& MainPathMutex() {
    static std::mutex m;
    return m;
}

std::string& MainPathOverride() {
    static std::string path;
    return path;
}

std::string ExePath() {
    {
        std::lock_guard<std::mutex> lock(MainPathMutex());
        if (!MainPathOverride().empty()) return MainPathOverride();
    }
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::string();
        if (static_cast<size_t>(n) < buf.size()) return buf.substr(0, static_cast<size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

// A library of the process as the dynamic loader lists it.
struct LoadedObject {
    HMODULE base;
    std::string dlName;  // the loader's name (may be relative; empty for the program)
    bool main;
};

std::vector<LoadedObject> LoadedObjects() {
    struct Probe {
        const void* address;
        std::string name;
    };
    std::vector<Probe> probes;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* out = static_cast<std::vector<Probe>*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type != PT_LOAD) continue;
                out->push_back({reinterpret_cast<const void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr),
                                info->dlpi_name != nullptr ? info->dlpi_name : ""});
                break;
            }
            return 0;
        },
        &probes);
    // dladdr takes the loader's lock, so bases are looked up after the walk.
    std::vector<LoadedObject> objects;
    for (size_t i = 0; i < probes.size(); ++i) {
        const HMODULE base = BaseOf(probes[i].address);
        if (base != nullptr) objects.push_back({base, probes[i].name, i == 0});
    }
    return objects;
}

HMODULE MainModule() {
    static const HMODULE main = [] {
        std::vector<LoadedObject> objects = LoadedObjects();
        return objects.empty() ? nullptr : objects.front().base;
    }();
    return main;
}

std::optional<LoadedObject> FindLoadedObject(HMODULE module) {
    for (LoadedObject& o : LoadedObjects())
        if (o.base == module) return o;
    return std::nullopt;
}

// The absolute path of a library of the process.
std::string ObjectPath(const LoadedObject& object) {
    if (object.main) return ExePath();
    {
        std::lock_guard<std::mutex> lock(TableMutex());
        auto it = Table().find(object.base);
        if (it != Table().end()) return it->second.path;
    }
    return Absolute(object.dlName);
}

// The host names to try for a module name (UTF-8, either separator): as given and, when the
// last component has no '.', with ".so"; a trailing '.' is dropped and means "no extension".
std::vector<std::string> HostCandidates(std::string name) {
    for (char& c : name)
        if (c == '\\') c = '/';
    const size_t slash = name.rfind('/');
    const std::string_view last = std::string_view(name).substr(slash == std::string::npos ? 0 : slash + 1);
    if (!last.empty() && last.back() == '.') {
        name.pop_back();
        return {name};
    }
    if (!last.empty() && last.find('.') == std::string_view::npos) return {name, name + ".so"};
    return {name};
}

bool EqualsFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char x = (a[i] >= 'A' && a[i] <= 'Z') ? char(a[i] + 32) : a[i];
        const char y = (b[i] >= 'A' && b[i] <= 'Z') ? char(b[i] + 32) : b[i];
        if (x != y) return false;
    }
    return true;
}

HMODULE Fail(DWORD error) {
    SetLastError(error);
    return nullptr;
}

// The loader's reason for the calling thread's last failed LoadLibraryExW.
std::string& LoadErrorText() {
    thread_local std::string text;
    return text;
}

HMODULE FailLoad(DWORD error, std::string reason) {
    LoadErrorText() = std::move(reason);
    return Fail(error);
}

// Counts a load of `base`, held through `dl`; a second handle to a library already in the table
// is given back to the loader.
HMODULE Register(void* dl, HMODULE base, const std::string& path, bool pin) {
    bool extra = false;
    {
        std::lock_guard<std::mutex> lock(TableMutex());
        auto [it, inserted] = Table().try_emplace(base, LoadedLibrary{dl, 0, false, path});
        extra = !inserted;
        ++it->second.loads;
        if (pin) it->second.pinned = true;
    }
    if (extra) dlclose(dl);
    return base;
}

// The module named `name` if it is loaded, without counting; sets the last error when not.
HMODULE FindModule(LPCWSTR name) {
    if (name == nullptr) return MainModule();
    const std::u16string_view wide(name, plat::StrLen(name));
    if (const BuiltinModule* b = plat::FindBuiltinModule(wide))
        return plat::IsBuiltinModuleLoaded(b) ? plat::BuiltinModuleHandle(b) : Fail(ERROR_MOD_NOT_FOUND);
    std::string utf8;
    if (wide.empty() || !plat::Utf16ToUtf8(wide, utf8)) return Fail(ERROR_MOD_NOT_FOUND);
    const std::vector<LoadedObject> objects = LoadedObjects();
    for (const std::string& candidate : HostCandidates(utf8)) {
        const bool isPath = candidate.find('/') != std::string::npos;
        const std::string wanted = isPath ? Absolute(candidate) : candidate;
        for (const LoadedObject& o : objects) {
            const std::string path = ObjectPath(o);
            const std::string_view have =
                isPath ? std::string_view(path) : std::string_view(path).substr(path.rfind('/') + 1);
            if (EqualsFoldAscii(have, wanted)) return o.base;
        }
    }
    return Fail(ERROR_MOD_NOT_FOUND);
}

// Counts one more load of a module that is loaded already.
bool AddLoad(HMODULE module, bool pin) {
    if (const BuiltinModule* b = plat::BuiltinModuleFromHandle(module)) {
        if (plat::AcquireBuiltinModule(b)) return true;
        SetLastError(ERROR_MOD_NOT_FOUND);
        return false;
    }
    if (module == MainModule()) return true;  // the program is never unloaded
    {
        std::lock_guard<std::mutex> lock(TableMutex());
        auto it = Table().find(module);
        if (it != Table().end()) {
            ++it->second.loads;
            if (pin) it->second.pinned = true;
            return true;
        }
    }
    const std::optional<LoadedObject> object = FindLoadedObject(module);
    void* dl = object ? dlopen(object->dlName.c_str(), RTLD_NOW | RTLD_NOLOAD) : nullptr;
    if (dl == nullptr || BaseOfHandle(dl) != module) {
        if (dl != nullptr) dlclose(dl);
        SetLastError(ERROR_MOD_NOT_FOUND);
        return false;
    }
    Register(dl, module, ObjectPath(*object), pin);
    return true;
}

}  // namespace

extern "C" {

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags) {
    if (fileName == nullptr || *fileName == 0 || file != nullptr || (flags & ~DWORD(LOAD_WITH_ALTERED_SEARCH_PATH)) != 0)
        return FailLoad(ERROR_INVALID_PARAMETER, "invalid library name or flags");
    const std::u16string_view wide(fileName, plat::StrLen(fileName));
    if (const BuiltinModule* b = plat::FindBuiltinModule(wide))
        return plat::AcquireBuiltinModule(b) ? plat::BuiltinModuleHandle(b)
                                             : FailLoad(ERROR_MOD_NOT_FOUND, "built-in module is switched off");
    std::string utf8;
    if (!plat::Utf16ToUtf8(wide, utf8)) return FailLoad(ERROR_MOD_NOT_FOUND, "library name is not valid text");
    std::string reason = "library not found";
    const std::vector<std::string> candidates = HostCandidates(utf8);
    for (const std::string& candidate : candidates) {
        void* dl = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (dl == nullptr) {
            // The first candidate is the name as given: its reason is the one worth telling.
            if (const char* text = dlerror(); text != nullptr && &candidate == &candidates.front()) reason = text;
            continue;
        }
        const HMODULE base = BaseOfHandle(dl);
        link_map* map = nullptr;
        if (base == nullptr || dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
            dlclose(dl);
            reason = "loaded object has no link map";
            continue;
        }
        const std::string path = base == MainModule() ? ExePath() : Absolute(map->l_name);
        return Register(dl, base, path, false);
    }
    return FailLoad(ERROR_MOD_NOT_FOUND, std::move(reason));
}

HMODULE LoadLibraryW(LPCWSTR fileName) { return LoadLibraryExW(fileName, nullptr, 0); }

HMODULE LoadLibraryA(LPCSTR fileName) {
    if (fileName == nullptr || *fileName == 0) return Fail(ERROR_INVALID_PARAMETER);
    std::u16string wide;
    if (!plat::MultiByteToUtf16(GetACP(), fileName, wide)) return Fail(ERROR_MOD_NOT_FOUND);
    return LoadLibraryExW(wide.c_str(), nullptr, 0);
}

BOOL FreeLibrary(HMODULE module) {
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (const BuiltinModule* b = plat::BuiltinModuleFromHandle(module)) {
        if (plat::ReleaseBuiltinModule(b)) return TRUE;
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    void* unload = nullptr;
    {
        std::lock_guard<std::mutex> lock(TableMutex());
        auto it = Table().find(module);
        if (it != Table().end()) {
            LoadedLibrary& lib = it->second;
            if (lib.pinned || --lib.loads > 0) return TRUE;
            // The table points into the library's data: drop it before the library goes.
            plat::ClearModuleStrings(module);
            unload = lib.dl;
            Table().erase(it);
        }
    }
    if (unload != nullptr) {
        dlclose(unload);
        return TRUE;
    }
    if (FindLoadedObject(module)) return TRUE;  // linked with the program: stays loaded
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    if (reinterpret_cast<uintptr_t>(procName) <= 0xFFFF) return reinterpret_cast<FARPROC>(Fail(ERROR_PROC_NOT_FOUND));
    if (module == nullptr) module = MainModule();
    if (const BuiltinModule* b = plat::BuiltinModuleFromHandle(module)) {
        FARPROC proc = plat::BuiltinModuleExport(b, procName);
        if (proc == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
        return proc;
    }
    void* symbol = nullptr;
    bool known = false;
    {
        // Looked up under the lock, so FreeLibrary cannot unload the library meanwhile.
        std::lock_guard<std::mutex> lock(TableMutex());
        auto it = Table().find(module);
        if (it != Table().end()) {
            known = true;
            symbol = dlsym(it->second.dl, procName);
        }
    }
    if (!known) {
        const std::optional<LoadedObject> object = FindLoadedObject(module);
        void* dl = !object ? nullptr
                   : object->main ? dlopen(nullptr, RTLD_NOW)
                                  : dlopen(object->dlName.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (dl == nullptr) return reinterpret_cast<FARPROC>(Fail(ERROR_INVALID_HANDLE));
        symbol = dlsym(dl, procName);
        dlclose(dl);
    }
    // dlsym also searches the library's dependencies; only the library's own symbols count.
    if (symbol == nullptr || BaseOf(symbol) != module) return reinterpret_cast<FARPROC>(Fail(ERROR_PROC_NOT_FOUND));
    return reinterpret_cast<FARPROC>(symbol);
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    if (fileName == nullptr && size > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string path;
    if (module == nullptr || module == MainModule()) {
        path = ExePath();
    } else {
        if (plat::BuiltinModuleFromHandle(module) != nullptr) module = BaseOf(&kPlatformAnchor);
        const std::optional<LoadedObject> object = FindLoadedObject(module);
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        path = ObjectPath(*object);
    }
    std::u16string wide;
    if (path.empty() || !plat::Utf8ToUtf16(path, wide)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const size_t copied = wide.size() < size ? wide.size() : size - 1;
    wide.copy(fileName, copied);
    fileName[copied] = 0;
    if (copied < wide.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    return static_cast<DWORD>(copied);
}

HMODULE GetModuleHandleW(LPCWSTR moduleName) { return FindModule(moduleName); }

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module) {
    constexpr DWORD kKnown = GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                             GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
    const bool pin = (flags & GET_MODULE_HANDLE_EX_FLAG_PIN) != 0;
    const bool counted = (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) == 0;
    if (module != nullptr) *module = nullptr;
    if (module == nullptr || (flags & ~kKnown) != 0 || (pin && !counted)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HMODULE found = (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0 ? BaseOf(moduleName) : FindModule(moduleName);
    if (found == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    if (counted && !AddLoad(found, pin)) return FALSE;
    *module = found;
    return TRUE;
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
    if (fileName == nullptr && size > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string wide(MAX_PATH, 0);
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, wide.data(), static_cast<DWORD>(wide.size()));
        if (n == 0) return 0;
        if (n < wide.size()) {
            wide.resize(n);
            break;
        }
        wide.resize(wide.size() * 2);
    }
    const UINT codePage = GetACP();
    std::string ansi;
    plat::Utf16ToMultiByteLossy(codePage, wide, "?", ansi);
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (ansi.size() < size) {
        ansi.copy(fileName, ansi.size());
        fileName[ansi.size()] = 0;
        return static_cast<DWORD>(ansi.size());
    }
    size_t copied = 0;
    while (copied < ansi.size()) {
        const size_t len = plat::MultiByteCharLength(ansi, copied, codePage);
        if (copied + len > size - 1) break;
        copied += len;
    }
    ansi.copy(fileName, copied);
    fileName[copied] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

}

namespace plat {

std::string LastLoadError() { return LoadErrorText(); }

void SetMainProgramPathForTesting(const std::string& hostPath) {
    std::lock_guard<std::mutex> lock(MainPathMutex());
    MainPathOverride() = hostPath;
}

}  // namespace plat
