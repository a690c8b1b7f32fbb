// The table of built-in stand-in modules and their switches.
//
// Every system library that code of the system looks up by name at run time has its entry here,
// with the functions it is looked up for. kernel32 is the platform library's own kernel calls;
// "dbghelp.dll" is on (it writes a real minidump); "dsound.dll" follows the machine's sound
// device (VELMORA_SOUND_DEVICE: none by default, so off); "dxdiagn.dll" is off (no DirectX). A
// module that serves classes has a "DllGetClassObject" export, which CoCreateInstance asks.
#include "platform/win32/builtin_modules.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "platform/media/dbghelp.h"
#include "platform/media/dsound.h"
#include "platform/media/dxdiag.h"
#include "platform/media/sound.h"
#include "platform/win32/clock.h"
#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"
#include "platform/win32/locale.h"
#include "platform/win32/processor.h"
#include "platform/win32/settings.h"
#include "platform/win32/thread.h"
#include "platform/win32/wstr.h"

namespace plat {
namespace {

template <typename F>
FARPROC Proc(F* f) {
    // Through the generic function type, which converts to and from any other.
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(f));
}

const BuiltinExport kKernel32Exports[] = {
    {"FreeLibrary", Proc(&FreeLibrary)},
    {"GetCurrentProcessId", Proc(&GetCurrentProcessId)},
    {"GetCurrentThread", Proc(&GetCurrentThread)},
    {"GetCurrentThreadId", Proc(&GetCurrentThreadId)},
    {"GetLastError", Proc(&GetLastError)},
    {"GetLogicalProcessorInformation", Proc(&GetLogicalProcessorInformation)},
    {"GetModuleFileNameW", Proc(&GetModuleFileNameW)},
    {"GetModuleHandleExW", Proc(&GetModuleHandleExW)},
    {"GetModuleHandleW", Proc(&GetModuleHandleW)},
    {"GetProcAddress", Proc(&GetProcAddress)},
    {"GetSystemDefaultLCID", Proc(&GetSystemDefaultLCID)},
    {"GetThreadLocale", Proc(&GetThreadLocale)},
    {"GetTickCount", Proc(&GetTickCount)},
    {"GetTickCount64", Proc(&GetTickCount64)},
    {"GetUserDefaultLCID", Proc(&GetUserDefaultLCID)},
    {"LoadLibraryW", Proc(&LoadLibraryW)},
    {"MultiByteToWideChar", Proc(&MultiByteToWideChar)},
    {"QueryPerformanceCounter", Proc(&QueryPerformanceCounter)},
    {"QueryPerformanceFrequency", Proc(&QueryPerformanceFrequency)},
    {"SetLastError", Proc(&SetLastError)},
    {"SetThreadLocale", Proc(&SetThreadLocale)},
    {"Sleep", Proc(&Sleep)},
    {"SwitchToThread", Proc(&SwitchToThread)},
    {"WideCharToMultiByte", Proc(&WideCharToMultiByte)},
};

const BuiltinExport kDbghelpExports[] = {
    {"MiniDumpWriteDump", Proc(&MiniDumpWriteDump)},
};

const BuiltinExport kDsoundExports[] = {
    {"DirectSoundCreate8", Proc(&DirectSoundCreate8)},
};

const BuiltinExport kDxdiagnExports[] = {
    {"DllGetClassObject", Proc(&DxDiagGetClassObject)},
};

// The one list of built-in modules.
const BuiltinModule kModules[] = {
    {"kernel32.dll", kKernel32Exports, std::size(kKernel32Exports), true, true},
    {"dbghelp.dll", kDbghelpExports, std::size(kDbghelpExports), true, false},
    {"dsound.dll", kDsoundExports, std::size(kDsoundExports), false, false, &SoundDevicePresent},
    {"dxdiagn.dll", kDxdiagnExports, std::size(kDxdiagnExports), false, false},
};
constexpr size_t kModuleCount = std::size(kModules);

struct ModuleState {
    std::atomic<bool> enabled;
    std::atomic<int> loads{0};
    std::atomic<int> lookups{0};
};

// The default switch of module `index`: the setting VELMORA_MODULE_<NAME> ("on" / "off", the
// name upper case without ".dll") when it is set to one of those, else the module's own default
// (its default-switch function when it has one).
bool DefaultEnabled(size_t index) {
    std::string name = "VELMORA_MODULE_";
    for (const char* p = kModules[index].name; *p != '\0' && *p != '.'; ++p)
        name.push_back(*p >= 'a' && *p <= 'z' ? static_cast<char>(*p - 'a' + 'A') : *p);
    const std::string value = GetSettingOr(name.c_str(), "");
    if (value == "on") return true;
    if (value == "off") return false;
    if (kModules[index].defaultSwitch != nullptr) return kModules[index].defaultSwitch();
    return kModules[index].enabledByDefault;
}

// Exports taken out of their module's table by a test ("module\0export" keys).
std::mutex g_removedLock;
std::set<std::string>& RemovedExports() {
    static auto* removed = new std::set<std::string>();
    return *removed;
}
std::string ExportKey(const BuiltinModule* module, const char* name) {
    return std::string(module->name) + '\0' + name;
}

// Switches start at their defaults; ResetBuiltinModules restores them.
std::array<ModuleState, kModuleCount>& States() {
    static std::array<ModuleState, kModuleCount>* states = [] {
        auto* s = new std::array<ModuleState, kModuleCount>();
        for (size_t i = 0; i < kModuleCount; ++i) (*s)[i].enabled = DefaultEnabled(i);
        return s;
    }();
    return *states;
}

ModuleState& StateOf(const BuiltinModule* module) { return States()[static_cast<size_t>(module - kModules)]; }

// The last path component of `name` without a trailing ".dll", A-Z folded.
std::u16string ModuleKey(std::u16string_view name) {
    const size_t cut = name.find_last_of(u"\\/");
    if (cut != std::u16string_view::npos) name.remove_prefix(cut + 1);
    std::u16string key;
    for (WCHAR c : name) key.push_back(ToLowerAscii(c));
    if (key.size() > 4 && key.compare(key.size() - 4, 4, u".dll") == 0) key.resize(key.size() - 4);
    return key;
}

const BuiltinModule* FindByAnsiName(const char* name) {
    return name != nullptr ? FindBuiltinModule(FromUtf8(name)) : nullptr;
}

}  // namespace

const BuiltinModule* FindBuiltinModule(std::u16string_view name) {
    const std::u16string key = ModuleKey(name);
    if (key.empty()) return nullptr;
    for (const BuiltinModule& m : kModules)
        if (ModuleKey(FromUtf8(m.name)) == key) return &m;
    return nullptr;
}

size_t BuiltinModuleCount() { return kModuleCount; }

const BuiltinModule* BuiltinModuleAt(size_t index) { return index < kModuleCount ? &kModules[index] : nullptr; }

const BuiltinModule* BuiltinModuleFromHandle(HMODULE module) {
    for (const BuiltinModule& m : kModules)
        if (BuiltinModuleHandle(&m) == module) return &m;
    return nullptr;
}

HMODULE BuiltinModuleHandle(const BuiltinModule* module) {
    return reinterpret_cast<HMODULE>(const_cast<BuiltinModule*>(module));
}

bool AcquireBuiltinModule(const BuiltinModule* module) {
    ModuleState& s = StateOf(module);
    if (!s.enabled.load()) return false;
    s.loads.fetch_add(1);
    return true;
}

bool ReleaseBuiltinModule(const BuiltinModule* module) {
    ModuleState& s = StateOf(module);
    int loads = s.loads.load();
    while (loads > 0)
        if (s.loads.compare_exchange_weak(loads, loads - 1)) return true;
    return false;
}

bool IsBuiltinModuleLoaded(const BuiltinModule* module) {
    const ModuleState& s = StateOf(module);
    return s.loads.load() > 0 || (module->alwaysLoaded && s.enabled.load());
}

FARPROC BuiltinModuleExport(const BuiltinModule* module, const char* name) {
    StateOf(module).lookups.fetch_add(1);
    {
        std::lock_guard<std::mutex> lock(g_removedLock);
        if (!RemovedExports().empty() && RemovedExports().count(ExportKey(module, name)) > 0) return nullptr;
    }
    for (size_t i = 0; i < module->exportCount; ++i)
        if (std::strcmp(module->exports[i].name, name) == 0) return module->exports[i].proc;
    return nullptr;
}

bool SetBuiltinModuleEnabled(const char* name, bool enabled) {
    const BuiltinModule* m = FindByAnsiName(name);
    if (m == nullptr) return false;
    StateOf(m).enabled = enabled;
    return true;
}

bool IsBuiltinModuleEnabled(const char* name) {
    const BuiltinModule* m = FindByAnsiName(name);
    return m != nullptr && StateOf(m).enabled.load();
}

void ResetBuiltinModules() {
    for (size_t i = 0; i < kModuleCount; ++i) States()[i].enabled = DefaultEnabled(i);
    std::lock_guard<std::mutex> lock(g_removedLock);
    RemovedExports().clear();
}

bool SetBuiltinExportEnabled(const char* module, const char* name, bool enabled) {
    const BuiltinModule* m = FindByAnsiName(module);
    if (m == nullptr || name == nullptr) return false;
    bool exists = false;
    for (size_t i = 0; i < m->exportCount; ++i) exists = exists || std::strcmp(m->exports[i].name, name) == 0;
    if (!exists) return false;
    std::lock_guard<std::mutex> lock(g_removedLock);
    if (enabled) RemovedExports().erase(ExportKey(m, name));
    else RemovedExports().insert(ExportKey(m, name));
    return true;
}

int BuiltinExportLookups(const char* module) {
    const BuiltinModule* m = FindByAnsiName(module);
    return m != nullptr ? StateOf(m).lookups.load() : 0;
}

}  // namespace plat
