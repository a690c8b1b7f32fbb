/*
 * Implements the life cycle of a VARIANT (init, clear, copy) and its conversion from one value
 * type to another. The exported functions check the type codes first, build the new value in a
 * local VARIANT, and touch the destination only once that has succeeded, so a failed call leaves
 * it unchanged and source and destination may be the same object. Numeric conversions funnel
 * through a double: ToR8 reads the source, and the narrower targets round or range-check what it
 * returns. Strings and interface references are owned by the VARIANT that holds them.
 */
#include "platform/com/variant.h"

#include <locale.h>

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace {

// Gates every exported function that checks types. A type added here that owns something also
// needs a branch in Duplicate and in VariantClear, or copies will share it and clearing will leak
// it.
bool IsKnownValueType(VARTYPE t) {
    switch (t) {
        case VT_EMPTY: case VT_NULL: case VT_I1: case VT_UI1: case VT_I2: case VT_UI2:
        case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_I8: case VT_UI8:
        case VT_R4: case VT_R8: case VT_DATE: case VT_BOOL: case VT_ERROR: case VT_BSTR:
        case VT_UNKNOWN:
            return true;
        default:
            return false;
    }
}

bool IsKnown(VARTYPE vt) {
    if (vt & VT_BYREF) {
        // Only the by-reference bit is removed, so any other flag bit stays in `base` and makes
        // the type unknown.
        const VARTYPE base = static_cast<VARTYPE>(vt & ~VT_BYREF);
        return base != VT_EMPTY && base != VT_NULL && IsKnownValueType(base);
    }
    return IsKnownValueType(vt);
}

// Fills `out` (empty) with an independent copy of `src`, whose type is known.
HRESULT Duplicate(const VARIANT& src, VARIANT* out) {
    *out = src;
    if (src.vt == VT_BSTR && src.bstrVal != nullptr) {
        // Copied by byte length, so embedded zeros and an odd trailing byte survive.
        out->bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src.bstrVal), SysStringByteLen(src.bstrVal));
        if (out->bstrVal == nullptr) {
            // `out` still holds the source's string pointer from the plain assignment; emptying it
            // keeps the caller from freeing a string it does not own.
            VariantInit(out);
            return E_OUTOFMEMORY;
        }
    } else if (src.vt == VT_UNKNOWN && src.punkVal != nullptr) {
        src.punkVal->AddRef();
    }
    return S_OK;
}

// The conversions of VariantChangeType work among these six (VT_INT is VT_I4 by another name),
// and also give VT_I1 and VT_R4.
bool IsConvertible(VARTYPE t) {
    return t == VT_EMPTY || t == VT_I4 || t == VT_INT || t == VT_R8 || t == VT_BOOL || t == VT_BSTR;
}
// VT_I1 and VT_R4 are targets only: converting from either to another type gives
// DISP_E_TYPEMISMATCH.
bool IsConvertibleTarget(VARTYPE t) { return IsConvertible(t) || t == VT_I1 || t == VT_R4; }

bool IsSpace(WCHAR c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f'; }
bool IsDigit(WCHAR c) { return c >= u'0' && c <= u'9'; }

// The text of a BSTR without the white space around it (embedded zeros stay in and make the
// text no number and no boolean).
std::u16string_view Trimmed(BSTR text) {
    // The view points into the BSTR and is valid only as long as that string; a null BSTR reads as
    // empty text.
    std::u16string_view s(text ? text : u"", SysStringLen(text));
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Created once on first use and kept for the whole process, so number parsing takes '.' as the
// decimal point whatever locale the process has set.
locale_t CLocale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

// Reads `s` as one decimal number: [+-] digits [. digits] [(e|E) [+-] digits], with at least one
// digit before the exponent. DISP_E_TYPEMISMATCH for anything else, DISP_E_OVERFLOW beyond the
// range of a double (a value too small to hold becomes 0 or a subnormal, as strtod makes it).
HRESULT ParseNumber(std::u16string_view s, double* out) {
    std::string ascii;
    ascii.reserve(s.size());
    size_t i = 0;
    // Moves characters from `s` to `ascii` while `pred` accepts them and returns how many; the
    // predicates pass only ASCII, so the narrowing cast loses nothing.
    auto take = [&](auto pred) {
        size_t n = 0;
        while (i < s.size() && pred(s[i])) {
            ascii.push_back(static_cast<char>(s[i++]));
            ++n;
        }
        return n;
    };
    auto isSign = [](WCHAR c) { return c == u'+' || c == u'-'; };
    // `ascii` stops being empty after the first sign, so at most one is taken: "+-5" stops at '-'
    // and fails for want of digits.
    take([&](WCHAR c) { return isSign(c) && ascii.empty(); });
    size_t digits = take(IsDigit);
    if (i < s.size() && s[i] == u'.') {
        ascii.push_back('.');
        ++i;
        digits += take(IsDigit);
    }
    // Digits on either side of the point are enough: "5." and ".5" pass, "." does not.
    if (digits == 0) return DISP_E_TYPEMISMATCH;
    if (i < s.size() && (s[i] == u'e' || s[i] == u'E')) {
        ascii.push_back('e');
        ++i;
        bool signTaken = false;
        take([&](WCHAR c) { return isSign(c) && !std::exchange(signTaken, true); });
        if (take(IsDigit) == 0) return DISP_E_TYPEMISMATCH;
    }
    if (i != s.size()) return DISP_E_TYPEMISMATCH;
    // strtod_l sets errno but never resets it. ERANGE is also reported for values too small, hence
    // the added test for infinity: "1e400" overflows, "1e-400" does not.
    errno = 0;
    const double value = strtod_l(ascii.c_str(), nullptr, CLocale());
    if (errno == ERANGE && std::isinf(value)) return DISP_E_OVERFLOW;
    *out = value;
    return S_OK;
}

// Rounds to nearest with ties to even: 2.5 gives 2, 3.5 gives 4, and -2.5 (low -3, fraction 0.5,
// odd) gives -2. NaN and infinities count as overflow.
HRESULT RoundToI4(double x, LONG* out) {
    if (!std::isfinite(x)) return DISP_E_OVERFLOW;
    const double low = std::floor(x);
    const double fraction = x - low;  // exact for every double
    double rounded = low;
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(low, 2.0) != 0.0)) rounded = low + 1.0;
    // Tested after rounding, since rounding can cross the limit either way: 2147483647.5 becomes
    // 2147483648 and overflows, while -2147483648.5 becomes -2147483648 and fits.
    if (rounded < -2147483648.0 || rounded > 2147483647.0) return DISP_E_OVERFLOW;
    *out = static_cast<LONG>(rounded);
    return S_OK;
}

HRESULT ToR8(const VARIANT& src, double* out) {
    switch (src.vt) {
        case VT_EMPTY: *out = 0.0; return S_OK;
        case VT_I4: *out = src.lVal; return S_OK;
        case VT_INT: *out = src.intVal; return S_OK;
        case VT_R8: *out = src.dblVal; return S_OK;
        // Any nonzero boolean counts as -1, the numeric value of VARIANT_TRUE, so True converts to
        // -1 and not to 1.
        case VT_BOOL: *out = src.boolVal ? -1.0 : 0.0; return S_OK;
        case VT_BSTR: return ParseNumber(Trimmed(src.bstrVal), out);
        default: return DISP_E_TYPEMISMATCH;
    }
}

HRESULT ToI4(const VARIANT& src, LONG* out) {
    if (src.vt == VT_I4 || src.vt == VT_INT) {
        *out = src.vt == VT_I4 ? src.lVal : src.intVal;
        return S_OK;
    }
    double value;
    HRESULT hr = ToR8(src, &value);
    return FAILED(hr) ? hr : RoundToI4(value, out);
}

// The range is checked on the rounded integer: 126.5 gives 126, but 127.5 rounds to 128 and
// overflows.
HRESULT ToI1(const VARIANT& src, CHAR* out) {
    LONG value;
    HRESULT hr = ToI4(src, &value);
    if (FAILED(hr)) return hr;
    if (value < -128 || value > 127) return DISP_E_OVERFLOW;
    *out = static_cast<CHAR>(value);
    return S_OK;
}

// A double narrowed to float, rounding to nearest; finite values that would round to an
// infinity (from FLT_MAX plus half its last unit) are DISP_E_OVERFLOW.
HRESULT ToR4(const VARIANT& src, FLOAT* out) {
    double value;
    HRESULT hr = ToR8(src, &value);
    if (FAILED(hr)) return hr;
    constexpr double kFirstOverflow = static_cast<double>(FLT_MAX) + 0x1p103;
    // The bound itself is included because a tie there rounds to even, which is infinity.
    // Infinities and NaN in the source pass through.
    if (std::isfinite(value) && std::fabs(value) >= kFirstOverflow) return DISP_E_OVERFLOW;
    *out = static_cast<FLOAT>(value);
    return S_OK;
}

// The test against 0x7F keeps the argument of tolower in its valid range; the final length check
// rejects text that merely starts with `word`.
bool EqualsIgnoringCase(std::u16string_view s, const char* word) {
    size_t i = 0;
    for (; word[i] != 0; ++i) {
        if (i >= s.size() || s[i] > 0x7F || std::tolower(static_cast<int>(s[i])) != std::tolower(word[i])) return false;
    }
    return i == s.size();
}

// Text is tried as a word first, then as a number: " TRUE " and "2" are true, "0" is false, "yes"
// and empty text are type mismatches.
HRESULT ToBool(const VARIANT& src, VARIANT_BOOL* out) {
    if (src.vt == VT_BSTR) {
        const std::u16string_view s = Trimmed(src.bstrVal);
        if (EqualsIgnoringCase(s, "true")) {
            *out = VARIANT_TRUE;
            return S_OK;
        }
        if (EqualsIgnoringCase(s, "false")) {
            *out = VARIANT_FALSE;
            return S_OK;
        }
    }
    double value;
    HRESULT hr = ToR8(src, &value);
    if (FAILED(hr)) return hr;
    *out = value != 0.0 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

// Fifteen significant digits hide binary noise (0.1 + 0.2 gives "0.3"), at the price that the text
// may not read back as the same double. Upper-casing turns "1e+20" into "1E+20".
std::string FormatR8(double x) {
    if (x == 0.0) return "0";  // also -0
    if (std::isnan(x)) return "NAN";
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 15);
    std::string text(buf, result.ptr);
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

HRESULT ToText(const VARIANT& src, BSTR* out) {
    std::string text;
    switch (src.vt) {
        // Leaves `text` empty, so the result is an allocated BSTR of length 0, not a null one.
        case VT_EMPTY: break;
        case VT_I4:
        case VT_INT: {
            char buf[16];
            text.assign(buf, std::to_chars(buf, buf + sizeof buf, src.vt == VT_I4 ? src.lVal : src.intVal).ptr);
            break;
        }
        case VT_R8: text = FormatR8(src.dblVal); break;
        case VT_BOOL: text = src.boolVal ? "True" : "False"; break;
        default: return DISP_E_TYPEMISMATCH;
    }
    std::u16string wide(text.begin(), text.end());  // the text is ASCII
    *out = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

// Fills `out` (empty) with `src` converted to `vt`; the types are convertible and differ.
HRESULT Convert(const VARIANT& src, VARTYPE vt, VARIANT* out) {
    HRESULT hr = S_OK;
    switch (vt) {
        case VT_EMPTY: break;
        case VT_I4: hr = ToI4(src, &out->lVal); break;
        case VT_INT: hr = ToI4(src, &out->intVal); break;
        case VT_I1: hr = ToI1(src, &out->cVal); break;
        case VT_R8: hr = ToR8(src, &out->dblVal); break;
        case VT_R4: hr = ToR4(src, &out->fltVal); break;
        case VT_BOOL: hr = ToBool(src, &out->boolVal); break;
        case VT_BSTR: hr = ToText(src, &out->bstrVal); break;
        default: return DISP_E_TYPEMISMATCH;
    }
    // The type is set last: after a failure `out` is still VT_EMPTY and owns nothing.
    if (SUCCEEDED(hr)) out->vt = vt;
    return hr;
}

}  // namespace

extern "C" {

// Overwrites without releasing, so it suits fresh memory; a VARIANT that holds a value needs
// VariantClear.
void VariantInit(VARIANT* v) {
    if (v == nullptr) return;
    *v = VARIANT{};
    v->vt = VT_EMPTY;
}

// An unknown type is refused with `v` untouched. By-reference types match neither release branch,
// so what they point to stays with its owner.
HRESULT VariantClear(VARIANT* v) {
    if (v == nullptr) return E_INVALIDARG;
    if (!IsKnown(v->vt)) return DISP_E_BADVARTYPE;
    const VARIANT old = *v;
    VariantInit(v);
    // Given back after `v` is empty, so a Release that reaches this VARIANT again sees no value.
    if (old.vt == VT_BSTR) {
        SysFreeString(old.bstrVal);
    } else if (old.vt == VT_UNKNOWN && old.punkVal != nullptr) {
        old.punkVal->Release();
    }
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
    if (dest == nullptr || src == nullptr) return E_INVALIDARG;
    // `dest` is checked too, because VariantClear would refuse an unknown type and the assignment
    // would then overwrite it uncleared.
    if (!IsKnown(src->vt) || !IsKnown(dest->vt)) return DISP_E_BADVARTYPE;
    if (dest == src) return S_OK;
    VARIANT copy;
    // Duplicated before `dest` is cleared, so running out of memory loses nothing, and `src` may
    // depend on an object that `dest` keeps alive.
    HRESULT hr = Duplicate(*src, &copy);
    if (FAILED(hr)) return hr;
    VariantClear(dest);
    *dest = copy;
    return S_OK;
}

// `flags` has no effect. By-reference values are never followed: they can only be copied to their
// own type.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT /*flags*/, VARTYPE vt) {
    if (dest == nullptr || src == nullptr) return E_INVALIDARG;
    if (!IsKnown(src->vt) || !IsKnown(dest->vt) || !IsKnown(vt)) return DISP_E_BADVARTYPE;
    VARIANT result;
    VariantInit(&result);
    HRESULT hr;
    // Equal types are copied, which also covers those with no conversions, such as VT_UNKNOWN and
    // VT_DATE.
    if (src->vt == vt) {
        hr = Duplicate(*src, &result);
    } else if (IsConvertible(src->vt) && IsConvertibleTarget(vt)) {
        hr = Convert(*src, vt, &result);
    } else {
        hr = DISP_E_TYPEMISMATCH;
    }
    if (FAILED(hr)) return hr;
    // In place, this clears the source, whose value `result` no longer shares.
    VariantClear(dest);
    *dest = result;
    return S_OK;
}

}
