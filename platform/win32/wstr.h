// The UTF-16 string kit: length, copy, compare and A-Z case folding over `WCHAR` (char16_t),
// number parsing, and conversion between UTF-16 and UTF-8 or code page 936. Conversions refuse
// invalid input (bad UTF-8, lone surrogates, bytes that are not CP936) instead of guessing.
// Every function is thread-safe and takes no locks beyond those of iconv.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/win32/types.h"

namespace plat {

// Number of units before the terminating 0. A null pointer has length 0.
PLAT_API size_t StrLen(const WCHAR* s);

// Number of units before the terminating 0, looking at no more than `max` units.
PLAT_API size_t StrLenN(const WCHAR* s, size_t max);

// Copies `src` with its terminator into `dst` of `capacity` units. Returns false, and leaves
// `dst` empty (terminated at [0]) when capacity > 0, if the text does not fit.
PLAT_API bool StrCopy(WCHAR* dst, size_t capacity, const WCHAR* src);

// Appends `src` to the terminated text in `dst` of `capacity` units. On overflow returns false
// and leaves `dst` as it was.
PLAT_API bool StrAppend(WCHAR* dst, size_t capacity, const WCHAR* src);

// Ordinal comparison by code unit: <0, 0 or >0. Null compares as the empty string.
PLAT_API int StrCmp(const WCHAR* a, const WCHAR* b);
PLAT_API int StrCmpN(const WCHAR* a, const WCHAR* b, size_t n);

// Comparison that folds only A-Z to a-z; every other unit compares by value.
PLAT_API int StrICmp(const WCHAR* a, const WCHAR* b);
PLAT_API int StrNICmp(const WCHAR* a, const WCHAR* b, size_t n);

// A-Z folding of one unit.
constexpr WCHAR ToLowerAscii(WCHAR c) { return (c >= u'A' && c <= u'Z') ? WCHAR(c + 32) : c; }
constexpr WCHAR ToUpperAscii(WCHAR c) { return (c >= u'a' && c <= u'z') ? WCHAR(c - 32) : c; }

// The first occurrence of `c` / the last occurrence of `c` in `s`, or null. As in C, a `c` of 0
// finds the terminator. A null `s` gives null.
PLAT_API const WCHAR* StrChr(const WCHAR* s, WCHAR c);
PLAT_API const WCHAR* StrRChr(const WCHAR* s, WCHAR c);

// The first occurrence of `needle` in `s`, or null. An empty needle matches at `s`.
PLAT_API const WCHAR* StrStr(const WCHAR* s, const WCHAR* needle);

// Parse numbers as the C library does (leading white space, sign, base prefixes for base 0;
// `end` receives the first unparsed unit, or `s` itself when no number was found). Only ASCII
// white space and ASCII digits count. A base other than 0 or 2..36 parses nothing. StrToL and
// StrToLL saturate to their range and StrToUL to 0xFFFFFFFF as the Windows run-time does
// ("-1" gives 0xFFFFFFFF, as in C); errno is left alone. StrToD reads '.' as the decimal
// separator whatever the process locale is.
PLAT_API LONG StrToL(const WCHAR* s, const WCHAR** end, int base);
PLAT_API ULONG StrToUL(const WCHAR* s, const WCHAR** end, int base);
PLAT_API LONGLONG StrToLL(const WCHAR* s, const WCHAR** end, int base);
PLAT_API double StrToD(const WCHAR* s, const WCHAR** end);

// UTF-8 <-> UTF-16. Return false (and leave `out` empty) on invalid input: malformed or
// overlong UTF-8, encoded surrogates, code points above U+10FFFF, or lone UTF-16 surrogates.
PLAT_API bool Utf8ToUtf16(std::string_view in, std::u16string& out);
PLAT_API bool Utf16ToUtf8(std::u16string_view in, std::string& out);

// Convenience forms for text known to be valid (program literals, host paths already checked);
// invalid input gives the empty string.
PLAT_API std::u16string FromUtf8(std::string_view in);
PLAT_API std::string ToUtf8(std::u16string_view in);

// Code page 936 (simplified Chinese, GBK) <-> UTF-16 through iconv. Return false (and leave
// `out` empty) on bytes that are not CP936 or characters that CP936 cannot hold.
PLAT_API bool Cp936ToUtf16(std::string_view in, std::u16string& out);
PLAT_API bool Utf16ToCp936(std::u16string_view in, std::string& out);

// Conversion through any supported code page number (936, 65001 for UTF-8, 1252, 20127 for
// ASCII, 28591 for Latin-1). Unknown code pages return false. 1252 is glibc's table, in which
// the five bytes 0x81, 0x8D, 0x8F, 0x90 and 0x9D are not characters.
PLAT_API bool MultiByteToUtf16(UINT codePage, std::string_view in, std::u16string& out);
PLAT_API bool Utf16ToMultiByte(UINT codePage, std::u16string_view in, std::string& out);

// True for the code pages the conversions above support.
PLAT_API bool IsSupportedCodePage(UINT codePage);

// Like MultiByteToUtf16, but input that cannot be decoded becomes U+FFFD instead of failing:
// one U+FFFD per byte that starts no character and per truncated sequence (for UTF-8 the
// longest prefix of a valid sequence, as Unicode recommends; for CP936 a lead byte without a
// valid trail byte is one bad byte and the next byte is read again). Sets *replaced (when not
// null) to whether anything was replaced. Fails only for an unsupported code page.
PLAT_API bool MultiByteToUtf16Lossy(UINT codePage, std::string_view in, std::u16string& out,
                                    bool* replaced = nullptr);

// Like Utf16ToMultiByte, but each character the code page cannot hold (a surrogate pair is one
// character, a lone surrogate another) becomes the bytes of `substitute`. For UTF-8 only lone
// surrogates cannot be encoded; they become U+FFFD (EF BF BD) and `substitute` is not used.
// Sets *replaced (when not null) to whether anything was replaced. Fails only for an
// unsupported code page.
PLAT_API bool Utf16ToMultiByteLossy(UINT codePage, std::u16string_view in,
                                    std::string_view substitute, std::string& out,
                                    bool* replaced = nullptr);

}  // namespace plat
