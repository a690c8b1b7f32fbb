/*
 * Converts GUIDs to and from the braced registry form. Both directions go through the same 16
 * bytes in text order and walk the same positions, with dashes at fixed places and two hex digits
 * per byte elsewhere. WriteForm does the formatting behind the string, buffer and allocated-memory
 * variants. GuidFromString does the parsing, and the exported functions around it differ only in
 * the error code for malformed text.
 */
#include "platform/com/guid_text.h"

#include <cstring>

#include "platform/com/task_memory.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Positions of the dashes in the registry form. Every other position between the braces is a
// hex digit, two per byte, the bytes in text order (see TextBytes).
constexpr int kDashes[] = {9, 14, 19, 24};

// Accepts both cases, although writing uses upper case: 'b' gives 98 - 97 + 10 = 11. The
// terminator is no digit and gives -1, which is what stops the parser at the end of a short text.
int HexValue(WCHAR c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}

bool IsDash(int i) {
    for (int d : kDashes) {
        if (i == d) return true;
    }
    return false;
}

// The 16 bytes in text order: Data1, Data2 and Data3 as big-endian numbers, then Data4 byte by
// byte.
void TextBytes(REFGUID g, unsigned char bytes[16]) {
    // Shifting yields the same order on every host: Data1 0x1CF2B120 becomes 1C, F2, B1, 20,
    // whatever its layout in memory.
    bytes[0] = static_cast<unsigned char>(g.Data1 >> 24);
    bytes[1] = static_cast<unsigned char>(g.Data1 >> 16);
    bytes[2] = static_cast<unsigned char>(g.Data1 >> 8);
    bytes[3] = static_cast<unsigned char>(g.Data1);
    bytes[4] = static_cast<unsigned char>(g.Data2 >> 8);
    bytes[5] = static_cast<unsigned char>(g.Data2);
    bytes[6] = static_cast<unsigned char>(g.Data3 >> 8);
    bytes[7] = static_cast<unsigned char>(g.Data3);
    std::memcpy(bytes + 8, g.Data4, 8);
}

// Fills the whole buffer including the terminator, so `out` must have room for GUID_STRING_BUFFER
// units.
void WriteForm(REFGUID guid, WCHAR out[GUID_STRING_BUFFER]) {
    unsigned char bytes[16];
    TextBytes(guid, bytes);
    int b = 0;
    out[0] = u'{';
    for (int i = 1; i < GUID_STRING_LENGTH - 1; ++i) {
        if (IsDash(i)) {
            out[i] = u'-';
            continue;
        }
        out[i] = static_cast<WCHAR>(kHexDigits[bytes[b] >> 4]);
        // The extra step of `i` uses up the second position of the pair. Digit groups have even
        // lengths (8, 4, 4, 4, 12), so a pair never straddles a dash.
        out[++i] = static_cast<WCHAR>(kHexDigits[bytes[b] & 0xF]);
        ++b;
    }
    out[GUID_STRING_LENGTH - 1] = u'}';
    out[GUID_STRING_LENGTH] = 0;
}

// The text comes from CoTaskMemAlloc, so the caller frees it with CoTaskMemFree. When the
// allocation fails, *out is left null.
HRESULT NewForm(REFGUID guid, LPOLESTR* out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = static_cast<LPOLESTR>(CoTaskMemAlloc(GUID_STRING_BUFFER * sizeof(WCHAR)));
    if (*out == nullptr) return E_OUTOFMEMORY;
    WriteForm(guid, *out);
    return S_OK;
}

}  // namespace

namespace plat {

std::u16string GuidToString(REFGUID guid) {
    WCHAR text[GUID_STRING_BUFFER];
    WriteForm(guid, text);
    return std::u16string(text, GUID_STRING_LENGTH);
}

// Accepts the exact registry form only, with braces and without surrounding text. `out` is written
// after the whole text has passed, so a failure leaves it untouched.
bool GuidFromString(const WCHAR* text, GUID* out) {
    if (text == nullptr || out == nullptr) return false;
    unsigned char bytes[16];
    int b = 0;
    // Each unit is looked at only after every unit before it was part of the form, so the
    // scan stops at the terminator wherever it comes.
    if (text[0] != u'{') return false;
    for (int i = 1; i < GUID_STRING_LENGTH - 1; ++i) {
        if (IsDash(i)) {
            if (text[i] != u'-') return false;
            continue;
        }
        const int high = HexValue(text[i]);
        if (high < 0) return false;
        const int low = HexValue(text[++i]);
        if (low < 0) return false;
        // 'B' and '1' give 11 << 4 | 1 = 177, which is 0xB1.
        bytes[b++] = static_cast<unsigned char>(high << 4 | low);
    }
    // The unit after the brace is read only if the brace is there; requiring the terminator
    // rejects trailing text.
    if (text[GUID_STRING_LENGTH - 1] != u'}' || text[GUID_STRING_LENGTH] != 0) return false;
    // Widened to DWORD first, because a byte promotes to signed int and a shift by 24 could reach
    // its sign bit.
    out->Data1 = DWORD{bytes[0]} << 24 | DWORD{bytes[1]} << 16 | DWORD{bytes[2]} << 8 | bytes[3];
    out->Data2 = static_cast<WORD>(bytes[4] << 8 | bytes[5]);
    out->Data3 = static_cast<WORD>(bytes[6] << 8 | bytes[7]);
    std::memcpy(out->Data4, bytes + 8, 8);
    return true;
}

}  // namespace plat

extern "C" {

// `capacity` counts units, not bytes, and the result includes the terminator. A buffer that is too
// small gets nothing written and the answer 0.
int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int capacity) {
    if (buffer == nullptr || capacity < GUID_STRING_BUFFER) return 0;
    WriteForm(guid, buffer);
    return GUID_STRING_BUFFER;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* out) { return NewForm(clsid, out); }

HRESULT StringFromIID(REFIID iid, LPOLESTR* out) { return NewForm(iid, out); }

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = CLSID_NULL;
    if (text == nullptr) return S_OK;
    // A failed parse leaves `out` alone, so the caller sees the null id stored above.
    return plat::GuidFromString(text, out) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT IIDFromString(LPCOLESTR text, LPIID out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = IID_NULL;
    if (text == nullptr) return S_OK;
    // Unlike CLSIDFromString, malformed text is reported as E_INVALIDARG; null text is still a
    // success with the null id.
    return plat::GuidFromString(text, out) ? S_OK : E_INVALIDARG;
}

}
