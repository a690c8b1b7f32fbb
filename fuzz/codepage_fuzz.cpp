// Feeds arbitrary bytes to the code-page conversions, as 8-bit text and reinterpreted as UTF-16.
// Checks: strict conversions that succeed round-trip exactly (glibc's CP936 table maps every
// valid character to exactly one byte sequence and back, so this holds for CP936 too); lossy
// conversions never fail and agree with strict ones on valid input; the Windows calls report
// the same size in a query as they write, and refuse a buffer one unit too small.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"
#include "platform/win32/wstr.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

const UINT kCodePages[] = {65001, 936, 1252, 20127, 28591};

void FuzzPlatKit(std::string_view bytes) {
    std::u16string wide;
    std::string back;
    if (plat::Utf8ToUtf16(bytes, wide)) {
        Check(plat::Utf16ToUtf8(wide, back) && back == bytes);
    }
    if (plat::Cp936ToUtf16(bytes, wide)) {
        Check(plat::Utf16ToCp936(wide, back) && back == bytes);
    }
    for (UINT cp : kCodePages) {
        std::u16string strict, lossy;
        bool replaced = false;
        const bool ok = plat::MultiByteToUtf16(cp, bytes, strict);
        Check(plat::MultiByteToUtf16Lossy(cp, bytes, lossy, &replaced));
        Check(lossy.size() <= bytes.size());  // never more units than bytes
        if (ok) Check(!replaced && lossy == strict);
        else Check(replaced);
        std::string encoded;
        Check(plat::Utf16ToMultiByteLossy(cp, lossy, "?", encoded, &replaced));
    }
}

void FuzzMultiByteToWideChar(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > INT_MAX) return;
    const int len = static_cast<int>(bytes.size());
    const std::string terminated(bytes);  // for the -1 form
    for (UINT cp : {static_cast<UINT>(CP_UTF8), 936u}) {
        for (DWORD flags : {static_cast<DWORD>(0), static_cast<DWORD>(MB_ERR_INVALID_CHARS)}) {
            int n = MultiByteToWideChar(cp, flags, bytes.data(), len, nullptr, 0);
            if (n == 0) {
                Check(flags == MB_ERR_INVALID_CHARS && GetLastError() == ERROR_NO_UNICODE_TRANSLATION);
                continue;
            }
            Check(n > 0 && n <= len);
            std::u16string out(static_cast<size_t>(n), u'\0');
            Check(MultiByteToWideChar(cp, flags, bytes.data(), len, out.data(), n) == n);
            if (n > 1) {  // capacity 0 would be a size query
                Check(MultiByteToWideChar(cp, flags, bytes.data(), len, out.data(), n - 1) == 0 &&
                      GetLastError() == ERROR_INSUFFICIENT_BUFFER);
            }
            (void)MultiByteToWideChar(cp, flags, terminated.c_str(), -1, nullptr, 0);
        }
    }
}

void FuzzWideCharToMultiByte(std::string_view bytes) {
    std::u16string wide(bytes.size() / 2, u'\0');
    if (wide.empty() || wide.size() > INT_MAX) return;
    std::memcpy(wide.data(), bytes.data(), wide.size() * sizeof(char16_t));
    const int len = static_cast<int>(wide.size());

    std::string utf8;
    std::u16string back;
    if (plat::Utf16ToUtf8(wide, utf8)) Check(plat::Utf8ToUtf16(utf8, back) && back == wide);

    struct Run {
        UINT cp;
        DWORD flags;
        bool useDefault;
    };
    const Run runs[] = {{CP_UTF8, 0, false},
                        {CP_UTF8, WC_ERR_INVALID_CHARS, false},
                        {936, 0, true},
                        {936, WC_NO_BEST_FIT_CHARS, true}};
    for (const Run& r : runs) {
        BOOL used = FALSE;
        LPBOOL usedPtr = r.useDefault ? &used : nullptr;
        LPCSTR def = r.useDefault ? "*" : nullptr;
        int n = WideCharToMultiByte(r.cp, r.flags, wide.data(), len, nullptr, 0, def, usedPtr);
        if (n == 0) {
            Check(r.flags == WC_ERR_INVALID_CHARS && GetLastError() == ERROR_NO_UNICODE_TRANSLATION);
            continue;
        }
        std::string out(static_cast<size_t>(n), '\0');
        Check(WideCharToMultiByte(r.cp, r.flags, wide.data(), len, out.data(), n, def, usedPtr) == n);
        if (n > 1) {
            Check(WideCharToMultiByte(r.cp, r.flags, wide.data(), len, out.data(), n - 1, def,
                                      usedPtr) == 0 &&
                  GetLastError() == ERROR_INSUFFICIENT_BUFFER);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    FuzzPlatKit(bytes);
    FuzzMultiByteToWideChar(bytes);
    FuzzWideCharToMultiByte(bytes);
    return 0;
}
