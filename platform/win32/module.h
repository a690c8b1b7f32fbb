// Modules: shared libraries loaded into the process, under the Windows names, over dlopen.
// An HMODULE is the load base address of its library (unique among the loaded libraries and
// stable while the library stays loaded), or, for a built-in stand-in module, the address of its
// descriptor (see builtin_modules.h). Loads are counted per module. Thread-safe.
//
// How a name is found (LoadLibraryW, GetModuleHandleW):
//  - Either separator may be used. A name whose last component, without regard to case and with
//    or without ".dll", is a built-in module ("kernel32.dll", "C:\Windows\kernel32") is that
//    module, whatever path precedes it; when it is switched off the name is not found.
//  - Any other name is a host library: a name with a separator is a path (relative to the
//    current directory unless it starts with '/'); a bare name is searched for as dlopen does
//    (LD_LIBRARY_PATH, the run path, the system directories), not in the current directory.
//    A last component without a '.' is tried as given and then with ".so" appended; a trailing
//    '.' means "no extension" and is removed. Nothing else is renamed: "plugin.dll" names a
//    file called "plugin.dll". Drive letters are not mapped.
#pragma once

#include <string>

#include "platform/win32/types.h"

// LoadLibraryExW flags. LOAD_WITH_ALTERED_SEARCH_PATH is accepted and changes nothing: a
// library finds its own dependencies through its run path.
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008

// GetModuleHandleExW flags.
#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004

// An exported function as GetProcAddress returns it; cast it to the real type before calling.
typedef INT_PTR (*FARPROC)();

extern "C" {

// Loads the library `fileName` (found as described above) and returns its module with one more
// load counted. A library that is already loaded returns the same HMODULE. Null with
// ERROR_MOD_NOT_FOUND when no such library exists or it cannot be loaded (not a library,
// missing dependencies, unresolved symbols: symbols are bound at load), and with
// ERROR_INVALID_PARAMETER for a null or empty name.
PLAT_API HMODULE LoadLibraryW(LPCWSTR fileName);
// As LoadLibraryW, the name being in the ANSI code page.
PLAT_API HMODULE LoadLibraryA(LPCSTR fileName);
// As LoadLibraryW; `file` must be null and `flags` 0 or LOAD_WITH_ALTERED_SEARCH_PATH, else
// null with ERROR_INVALID_PARAMETER.
PLAT_API HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags);

// Takes back one load of `module`. The library is unloaded when its last load is taken back,
// after its string table (resource.h) is removed. A module the program was linked with is never
// unloaded (TRUE). FALSE with ERROR_INVALID_HANDLE for a module that is not loaded and for a
// built-in module with no load left to take back.
PLAT_API BOOL FreeLibrary(HMODULE module);

// The address of the function `procName` exported by `module` itself (null: the main program).
// Symbols that the library only reaches through its dependencies are not its exports. Null with
// ERROR_PROC_NOT_FOUND for a missing name or an ordinal (ordinals are not supported), and with
// ERROR_INVALID_HANDLE for a module that is not loaded.
PLAT_API FARPROC GetProcAddress(HMODULE module, LPCSTR procName);

// Copies the full native path (/a/b/lib.so) of `module` (null: the main program's file) into
// `fileName` of `size` units, terminated, and returns its length without the terminator. When
// it does not fit, copies size-1 units and the terminator, returns `size` and sets
// ERROR_INSUFFICIENT_BUFFER (size 0: returns 0, writes nothing). A built-in module answers the
// path of the platform library, which holds its code. 0 with ERROR_INVALID_HANDLE for a module
// that is not loaded.
PLAT_API DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);

// As GetModuleFileNameW, with the path in the ANSI code page (a character it cannot hold becomes
// '?') and `size` in bytes; a cut falls between whole characters.
PLAT_API DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);

// The module of a library that is loaded already, without counting a load: null gives the main
// program; a name is matched as LoadLibraryW finds it, a path against the full path and a name
// without a separator against the last component of each loaded library's path, both without
// regard to case (A-Z). A built-in module
// answers only while it is switched on and loaded (kernel32 always counts as loaded). Null with
// ERROR_MOD_NOT_FOUND when nothing matches.
PLAT_API HMODULE GetModuleHandleW(LPCWSTR moduleName);

// As GetModuleHandleW, storing the module in *module (null on failure). With
// GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS `moduleName` is an address and the module is the
// library that holds it. A load is counted (to be taken back with FreeLibrary) unless
// GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT is given; GET_MODULE_HANDLE_EX_FLAG_PIN keeps the
// library loaded until the process ends. FALSE with ERROR_INVALID_PARAMETER for a null `module`
// or unknown or conflicting flags, ERROR_MOD_NOT_FOUND when no library matches.
PLAT_API BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module);

}

namespace plat {

// The reason for the calling thread's last failed LoadLibraryW / LoadLibraryExW / CoLoadLibrary
// (UTF-8): the dynamic loader's own text (a missing file, a file that is no shared library, an
// unresolved symbol) or a short text of our own for a refused name. Kept until the next failed
// load of the thread; "" before the first.
PLAT_API std::string LastLoadError();

// Makes `hostPath` (absolute, native) the main program's file name for the calls above, so a
// test can place "the executable's directory" in a folder of its own; "" restores the real one.
// For tests: no setting reaches it, so users cannot move the program's directory.
PLAT_API void SetMainProgramPathForTesting(const std::string& hostPath);

}  // namespace plat
