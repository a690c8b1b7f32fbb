// BSTR: the length-prefixed UTF-16 string of OLE automation. A BSTR points at its text; the four
// bytes before it hold the text's length in bytes (without the terminator) and two zero bytes
// follow it, so a BSTR also reads as a terminated string, yet may hold embedded zeros. The
// memory comes from the task allocator. A null BSTR is the empty string. Thread-safe.
#pragma once

#include "platform/win32/types.h"

typedef WCHAR* BSTR;

extern "C" {

// A new BSTR with a copy of the terminated text `text`; null for a null text or when memory
// runs out.
PLAT_API BSTR SysAllocString(const OLECHAR* text);

// A new BSTR of `length` units copied from `text`, which may hold zeros. A null text gives
// `length` zero units (never uninitialised memory). Null when memory runs out or the byte
// length would not fit the 32-bit prefix.
PLAT_API BSTR SysAllocStringLen(const OLECHAR* text, UINT length);

// A new BSTR of `length` bytes copied from `bytes` (zeros when `bytes` is null), followed by two
// zero bytes; an odd length makes a string whose byte length is odd. Null on failure as above.
PLAT_API BSTR SysAllocStringByteLen(LPCSTR bytes, UINT length);

// Replaces *target with a new BSTR copied from `text` (which may point into the old string; null
// gives an empty BSTR) and frees the old one. FALSE, with *target unchanged, for a null target
// or when memory runs out.
PLAT_API INT SysReAllocString(BSTR* target, const OLECHAR* text);

// The same with `length` units of `text` (zeros for a null text).
PLAT_API INT SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT length);

// Frees a BSTR. Null is allowed.
PLAT_API void SysFreeString(BSTR text);

// The length in units (the byte length divided by two) and the length in bytes; 0 for null.
PLAT_API UINT SysStringLen(BSTR text);
PLAT_API UINT SysStringByteLen(BSTR text);

}
