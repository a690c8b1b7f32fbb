// GUIDs as text, in the registry form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}: 38 characters,
// upper-case hex when written, either case when read. Parsing is strict (exactly that form, no
// spaces, nothing after it) and never reads past the terminator. Thread-safe.
#pragma once

#include <string>

#include "platform/com/guid.h"
#include "platform/win32/types.h"

// Units in the registry form, with and without the terminator.
#define GUID_STRING_LENGTH 38
#define GUID_STRING_BUFFER 39

namespace plat {

// The registry form of `guid`, upper-case.
PLAT_API std::u16string GuidToString(REFGUID guid);

// Reads the registry form from the terminated text `text` into *out. False (and *out untouched)
// for a null argument or anything but exactly 38 characters of the form, braces included.
PLAT_API bool GuidFromString(const WCHAR* text, GUID* out);

}  // namespace plat

extern "C" {

// Writes the registry form with its terminator into `buffer` of `capacity` units and returns 39;
// returns 0 and writes nothing when the buffer is null or too small.
PLAT_API int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int capacity);

// Stores in *out a new string from the task allocator (free it with CoTaskMemFree) holding the
// registry form. E_INVALIDARG for a null out, E_OUTOFMEMORY with *out null when memory runs out.
PLAT_API HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* out);
PLAT_API HRESULT StringFromIID(REFIID iid, LPOLESTR* out);

// Reads the registry form into *out. A null text gives CLSID_NULL and S_OK, as on Windows. Text
// that is not exactly the registry form gives CO_E_CLASSSTRING (program ids are not looked up)
// and E_INVALIDARG for a null out; *out is CLSID_NULL after every failure with a non-null out.
PLAT_API HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID out);

// The same for interface ids, but malformed text gives E_INVALIDARG.
PLAT_API HRESULT IIDFromString(LPCOLESTR text, LPIID out);

}
