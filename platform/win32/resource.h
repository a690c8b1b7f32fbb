// String resources: each module's string table, read by id with LoadStringW. A module hands its
// table to the platform from its own start-up code (never from a static initialiser); the table
// stays the module's (a static const array): the platform keeps only the pointer, so the array
// must live as long as the module is loaded. A table goes away with ClearModuleStrings or when
// the module is unloaded by FreeLibrary. Thread-safe.
#pragma once

#include <cstddef>

#include "platform/win32/types.h"

namespace plat {

// One entry of a string table. An empty or null text counts as no entry, as on Windows.
struct StringResource {
    UINT id;
    const WCHAR* text;
};

// Makes `table` (`count` entries, terminated texts) the string table of `module` (null: the main
// program), replacing any earlier one. When an id occurs twice the first entry wins. False, and
// nothing changes, for a null table with a non-zero count.
PLAT_API bool SetModuleStrings(HMODULE module, const StringResource* table, size_t count);

// Removes the string table of `module` (null: the main program), if it has one.
PLAT_API void ClearModuleStrings(HMODULE module);

}  // namespace plat

extern "C" {

// Copies string `id` of `instance`'s table (null: the main program) into `buffer` of `cchMax`
// units, truncated to cchMax-1 units and terminated, and returns the units copied without the
// terminator. With cchMax 0, stores in *(const WCHAR**)buffer a pointer to the module's own
// terminated text (valid while the table is) and returns its length. 0 with
// ERROR_RESOURCE_NAME_NOT_FOUND for a missing id (buffer[0] = 0 when cchMax > 0),
// ERROR_RESOURCE_TYPE_NOT_FOUND when the module has no table, ERROR_INVALID_PARAMETER for a null
// buffer or a negative cchMax.
PLAT_API int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int cchMax);

// As LoadStringW, the text converted to the ANSI code page (characters it cannot hold become
// '?'). Truncation never splits a character: at most cchMax-1 bytes of whole characters are
// copied, then the terminator; returns the bytes copied. cchMax must be at least 1.
PLAT_API int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int cchMax);

}
