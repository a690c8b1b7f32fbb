// The Windows code-page calls on top of the string kit's codecs. Each call converts into a
// temporary string first and copies only a complete result, so a buffer that is too small is
// left as it was.
#include "platform/win32/codepage.h"

#include <climits>
#include <cstring>
#include <string>

#include "platform/win32/errors.h"
#include "platform/win32/settings.h"
#include "platform/win32/wstr.h"

namespace {

constexpr UINT kDefaultAnsiCodePage = 936;

// The code page that `codePage` names, with the ANSI aliases resolved; 0 when unsupported.
UINT ResolveCodePage(UINT codePage) {
    if (codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_THREAD_ACP) return GetACP();
    return plat::IsSupportedCodePage(codePage) ? codePage : 0;
}

// Fails the call with `error`.
int Fail(DWORD error) {
    SetLastError(error);
    return 0;
}

// Hands a finished conversion to the caller: the size for a query, else a copy when it fits.
template <typename Unit>
int Deliver(const std::basic_string<Unit>& result, Unit* out, int capacity) {
    if (result.size() > static_cast<size_t>(INT_MAX)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    const int n = static_cast<int>(result.size());
    if (capacity == 0) return n;
    if (n > capacity) return Fail(ERROR_INSUFFICIENT_BUFFER);
    if (n > 0) std::memcpy(out, result.data(), result.size() * sizeof(Unit));
    return n;
}

// The substitute for characters a code page cannot hold: the caller's default character (one
// byte, or a lead and a trail byte for CP936), else '?'.
std::string_view Substitute(UINT codePage, LPCSTR defaultChar) {
    if (defaultChar == nullptr) return "?";
    const auto lead = static_cast<unsigned char>(defaultChar[0]);
    if (codePage == 936 && lead >= 0x81 && lead <= 0xFE && defaultChar[1] != 0) {
        return std::string_view(defaultChar, 2);
    }
    return std::string_view(defaultChar, 1);
}

}  // namespace

extern "C" {

UINT GetACP() {
    long long v = plat::GetSettingInt("VELMORA_ANSI_CODEPAGE", kDefaultAnsiCodePage);
    // A code page the kit cannot convert would make every ANSI conversion fail; keep 936.
    if (v <= 0 || v > UINT_MAX || !plat::IsSupportedCodePage(static_cast<UINT>(v))) {
        return kDefaultAnsiCodePage;
    }
    return static_cast<UINT>(v);
}

UINT GetOEMCP() { return GetACP(); }

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR mb, int cbMultiByte, LPWSTR wide,
                        int cchWideChar) {
    if (mb == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && wide == nullptr) ||
        static_cast<const void*>(mb) == static_cast<const void*>(wide)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const UINT cp = ResolveCodePage(codePage);
    if (cp == 0) return Fail(ERROR_INVALID_PARAMETER);
    // UTF-8 knows only the strictness flag; the others also accept MB_PRECOMPOSED, which changes
    // nothing here because no code page of the kit decodes to combining sequences.
    const DWORD allowed = cp == CP_UTF8 ? MB_ERR_INVALID_CHARS : MB_ERR_INVALID_CHARS | MB_PRECOMPOSED;
    if ((flags & ~allowed) != 0) return Fail(ERROR_INVALID_FLAGS);

    const size_t length = cbMultiByte == -1 ? std::strlen(mb) + 1 : static_cast<size_t>(cbMultiByte);
    std::string_view in(mb, length);
    std::u16string result;
    if (flags & MB_ERR_INVALID_CHARS) {
        if (!plat::MultiByteToUtf16(cp, in, result)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    } else if (!plat::MultiByteToUtf16Lossy(cp, in, result)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    return Deliver(result, wide, cchWideChar);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int cchWideChar, LPSTR mb,
                        int cbMultiByte, LPCSTR defaultChar, LPBOOL usedDefaultChar) {
    if (wide == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && mb == nullptr) ||
        static_cast<const void*>(mb) == static_cast<const void*>(wide)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const UINT cp = ResolveCodePage(codePage);
    if (cp == 0) return Fail(ERROR_INVALID_PARAMETER);
    const size_t length =
        cchWideChar == -1 ? plat::StrLen(wide) + 1 : static_cast<size_t>(cchWideChar);
    std::u16string_view in(wide, length);
    std::string result;

    if (cp == CP_UTF8) {
        // UTF-8 holds every character, so there is no default character to ask for.
        if (defaultChar != nullptr || usedDefaultChar != nullptr) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        if ((flags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) != 0) {
            return Fail(ERROR_INVALID_FLAGS);
        }
        if (flags & WC_ERR_INVALID_CHARS) {
            if (!plat::Utf16ToUtf8(in, result)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
        } else if (!plat::Utf16ToMultiByteLossy(cp, in, {}, result)) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        return Deliver(result, mb, cbMultiByte);
    }

    // The kit never substitutes a look-alike character, so WC_NO_BEST_FIT_CHARS is always in
    // effect and accepted as such.
    if ((flags & ~static_cast<DWORD>(WC_NO_BEST_FIT_CHARS)) != 0) return Fail(ERROR_INVALID_FLAGS);
    bool replaced = false;
    if (!plat::Utf16ToMultiByteLossy(cp, in, Substitute(cp, defaultChar), result, &replaced)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (usedDefaultChar != nullptr) *usedDefaultChar = replaced ? TRUE : FALSE;
    return Deliver(result, mb, cbMultiByte);
}

int lstrlenW(LPCWSTR s) {
    size_t n = plat::StrLen(s);
    return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

int lstrcmpW(LPCWSTR a, LPCWSTR b) {
    int r = plat::StrCmp(a, b);
    return (r > 0) - (r < 0);
}

int lstrcmpiW(LPCWSTR a, LPCWSTR b) {
    int r = plat::StrICmp(a, b);
    return (r > 0) - (r < 0);
}

LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src) {
    if (dst == nullptr || src == nullptr) return nullptr;
    size_t n = plat::StrLen(src);
    std::memmove(dst, src, (n + 1) * sizeof(WCHAR));
    return dst;
}

LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int max) {
    if (dst == nullptr || src == nullptr) return nullptr;
    if (max <= 0) return dst;
    size_t n = plat::StrLenN(src, static_cast<size_t>(max) - 1);
    std::memmove(dst, src, n * sizeof(WCHAR));
    dst[n] = 0;
    return dst;
}

LPWSTR lstrcatW(LPWSTR dst, LPCWSTR src) {
    if (dst == nullptr || src == nullptr) return nullptr;
    size_t have = plat::StrLen(dst);
    size_t n = plat::StrLen(src);
    std::memmove(dst + have, src, (n + 1) * sizeof(WCHAR));
    return dst;
}

}  // extern "C"

namespace plat {

size_t MultiByteCharLength(std::string_view text, size_t pos, UINT codePage) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    if (codePage == 936) {
        if (b(pos) >= 0x81 && b(pos) <= 0xFE && pos + 1 < text.size() && b(pos + 1) >= 0x40 && b(pos + 1) <= 0xFE &&
            b(pos + 1) != 0x7F) {
            return 2;
        }
        return 1;
    }
    if (codePage == 65001) {
        const unsigned char c = b(pos);
        const size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? (c <= 0xEF ? 3 : 1) : c >= 0xC2 ? 2 : 1;
        if (n == 1 || pos + n > text.size()) return 1;
        for (size_t i = 1; i < n; ++i) {
            if ((b(pos + i) & 0xC0) != 0x80) return 1;
        }
        return n;
    }
    return 1;
}

}  // namespace plat
