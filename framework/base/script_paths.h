// The paths a game script may name, made safe before the framework acts on them: a script's
// text never reaches a file outside the framework's home directory. Pure functions on strings;
// nothing on the disk is looked at. Thread-safe.
#pragma once

#include <string>

#include "platform/win32/types.h"

namespace velmora {

// The plug-in pattern a script registers ("cf".Register), resolved under the framework's home
// directory `home`. `pattern` is relative: components separated by '/' or '\', wildcards ('*',
// '?') only in the last one. Refused with E_INVALIDARG: an empty pattern; a leading separator;
// an empty component (two separators in a row, a trailing separator); a component "." or "..";
// a ':' (a drive or mount prefix); a wildcard before the last component; a control character;
// a result of MAX_PATH characters or more. On S_OK *full is home, a '/' when home does not end
// with a separator, and the pattern with its separators written as '/'. E_FAIL for a null or
// empty home; E_POINTER for a null pattern or out.
HRESULT ResolveScriptPluginPattern(const WCHAR* home, const WCHAR* pattern, std::u16string* full);

// A file a script names by a bare file name ("log".Create, the crash-dump file), placed in the
// framework's home directory `home` (a '/' is added when it has no separator). Refused with
// E_INVALIDARG: a name with a separator, a ':' (drive or mount prefix), a control character, "."
// or "..", and a result of MAX_PATH characters or more. An empty name gives S_OK with an empty
// path (each caller decides what that means). E_FAIL for a null or empty home; E_POINTER for a
// null name or path.
HRESULT ResolveScriptHomeFile(const WCHAR* home, const WCHAR* name, std::u16string* path);

}  // namespace velmora
