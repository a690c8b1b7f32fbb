// Built-in stand-in modules: the system libraries that programs look up by name at run time
// ("kernel32.dll", ...) answered by the platform library itself. Each has a fixed export table of
// real implementations and a switch: a module switched off is absent, so LoadLibraryW of it fails
// with ERROR_MOD_NOT_FOUND and the caller's fallback runs. The table is one constant list
// (builtin_modules.cpp); switches and load counts are process-wide and thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/win32/module.h"
#include "platform/win32/types.h"

namespace plat {

// Switches the built-in module `name` on or off (the default of each is the setting
// VELMORA_MODULE_<NAME>, "on" or "off", else the module's own default). The name is matched as
// LoadLibraryW matches it (without regard to case, with or without ".dll", any path ignored). Switching off affects
// later loads only: a module already loaded keeps its handle and exports. False for a name that
// is no built-in module.
PLAT_API bool SetBuiltinModuleEnabled(const char* name, bool enabled);

// Whether `name` is a built-in module that is switched on.
PLAT_API bool IsBuiltinModuleEnabled(const char* name);

// Puts every switch back to its default (export switches too). Load counts are kept.
PLAT_API void ResetBuiltinModules();

// Takes the export `name` out of the table of built-in module `module` (enabled false) or puts it
// back, for tests of a library that lacks an entry. False when there is no such export.
PLAT_API bool SetBuiltinExportEnabled(const char* module, const char* name, bool enabled);

// How many export lookups (GetProcAddress) module `module` has answered since the process began.
PLAT_API int BuiltinExportLookups(const char* module);

// One exported function of a built-in module.
struct BuiltinExport {
    const char* name;
    FARPROC proc;
};

// The descriptor of a built-in module; its address is the module's HMODULE.
struct BuiltinModule {
    const char* name;              // "kernel32.dll"
    const BuiltinExport* exports;  // looked up by exact name
    size_t exportCount;
    bool enabledByDefault;
    bool alwaysLoaded;  // counts as loaded without a LoadLibraryW (GetModuleHandleW finds it)
    bool (*defaultSwitch)() = nullptr;  // when set, the default switch instead of enabledByDefault
};

// Internal to the platform library (not exported), used by the module calls.

// The built-in module named by the Windows module name `name` (matched as above), switched on
// or not; null when it is none.
const BuiltinModule* FindBuiltinModule(std::u16string_view name);
// The modules in the table's order: BuiltinModuleAt(i) for i below BuiltinModuleCount(), else null.
size_t BuiltinModuleCount();
const BuiltinModule* BuiltinModuleAt(size_t index);
// The built-in module whose HMODULE is `module`, or null.
const BuiltinModule* BuiltinModuleFromHandle(HMODULE module);
HMODULE BuiltinModuleHandle(const BuiltinModule* module);
// Counts a load when the module is switched on (true), else nothing (false).
bool AcquireBuiltinModule(const BuiltinModule* module);
// Takes back a load; false when none is counted.
bool ReleaseBuiltinModule(const BuiltinModule* module);
// Switched on and loaded (a load is counted, or the module is always loaded).
bool IsBuiltinModuleLoaded(const BuiltinModule* module);
// The export `name` of `module`, or null.
FARPROC BuiltinModuleExport(const BuiltinModule* module, const char* name);

}  // namespace plat
