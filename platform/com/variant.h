// VARIANT: the tagged value of OLE automation. `vt` names the member of the union that holds the
// value; a VARIANT owns its BSTR and one reference of its IUnknown, which VariantClear gives
// back. The layout is the 64-bit Windows one: vt, three reserved words, then a 16-byte union
// (24 bytes in all). The functions are thread-safe; one VARIANT is used by one thread at a time.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"
#include "platform/win32/types.h"

typedef unsigned short VARTYPE;
typedef SHORT VARIANT_BOOL;
typedef LONG SCODE;
typedef double DATE;

#define VARIANT_TRUE (static_cast<VARIANT_BOOL>(-1))
#define VARIANT_FALSE (static_cast<VARIANT_BOOL>(0))

// The value types this platform knows. VT_BYREF may be combined with any of them but VT_EMPTY
// and VT_NULL; a by-reference VARIANT owns nothing.
enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_UNKNOWN = 13,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_BYREF = 0x4000,
};

// Flags of VariantChangeType. They are accepted and change nothing: numbers are always written
// and read in the "C" form and booleans as "True"/"False" (see VariantChangeType).
#define VARIANT_NOVALUEPROP 0x01
#define VARIANT_ALPHABOOL 0x02
#define VARIANT_NOUSEROVERRIDE 0x04
#define VARIANT_LOCALBOOL 0x10

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        CHAR cVal;
        BYTE bVal;
        SHORT iVal;
        USHORT uiVal;
        LONG lVal;
        ULONG ulVal;
        INT intVal;
        UINT uintVal;
        LONGLONG llVal;
        ULONGLONG ullVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        DATE date;
        VARIANT_BOOL boolVal;
        SCODE scode;
        BSTR bstrVal;
        IUnknown* punkVal;
        PVOID byref;
        // Keeps the union at the 16 bytes of the Windows layout (a record value's two pointers).
        struct {
            PVOID pvRecord;
            PVOID pRecInfo;
        } record;
    };
};
static_assert(sizeof(VARIANT) == 24, "the 64-bit Windows layout");
typedef VARIANT VARIANTARG;
typedef VARIANT* LPVARIANT;

extern "C" {

// Makes `v` empty (VT_EMPTY) without looking at what it held.
PLAT_API void VariantInit(VARIANT* v);

// Gives back what `v` owns (frees its BSTR, releases its IUnknown) and makes it VT_EMPTY. S_OK;
// E_INVALIDARG for null; DISP_E_BADVARTYPE, with `v` untouched, for a type this platform does
// not know.
PLAT_API HRESULT VariantClear(VARIANT* v);

// Makes `dest` a copy of `src`: a new BSTR for a BSTR, one more reference for an IUnknown; a
// by-reference VARIANT copies the reference. What `dest` held is cleared first. S_OK, also when
// both are the same VARIANT; E_INVALIDARG for null; DISP_E_BADVARTYPE for an unknown type in
// either; E_OUTOFMEMORY. On failure `dest` is untouched.
PLAT_API HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);

// Stores in `dest` the value of `src` converted to type `vt`. `dest` may be `src` itself; what
// `dest` held before is cleared on success, and on failure `dest` is untouched. The same type is
// a copy (any known type). Between VT_EMPTY, VT_I4, VT_INT, VT_R8, VT_BOOL and VT_BSTR, and from
// those to VT_I1 and VT_R4 (VT_INT is VT_I4 in all that follows):
//   - EMPTY gives 0, 0.0, False or the empty string; anything of the six gives EMPTY.
//   - BOOL is -1 (True) or 0 as a number and "True"/"False" as text; a number is True when it is
//     not zero.
//   - R8 to I4 rounds to the nearest integer, halves to even; out of range (NaN included) is
//     DISP_E_OVERFLOW.
//   - I4 and R8 to text are "C" decimal: R8 with up to 15 significant digits, "." as separator,
//     "E+NN"/"E-NN" exponents where %G would use them, "INF", "-INF", "NAN"; -0 is "0".
//   - Text to I4 or R8 must be one whole decimal number (sign, digits, optional "." fraction and
//     exponent), which may have white space before and after; anything else is
//     DISP_E_TYPEMISMATCH. The number is read as R8 first, so "2.5" gives 2 as I4; beyond the
//     range of the type is DISP_E_OVERFLOW.
//   - I1 is I4 with the range -128 to 127. R4 is R8 rounded to the nearest float; a finite value
//     that would round to an infinity is DISP_E_OVERFLOW (infinities and NaN stay as they are).
//   - Text to BOOL is "True" or "False" in any case, or a number as above.
// Other pairs give DISP_E_TYPEMISMATCH, unknown types DISP_E_BADVARTYPE; E_INVALIDARG for null
// arguments; E_OUTOFMEMORY. `flags` are accepted and ignored.
PLAT_API HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt);

}
