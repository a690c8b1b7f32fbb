// The UTF-16 string kit: unit-wise string functions, number parsing and the code-page codecs.
// UTF-8 and the single-byte code pages 20127 and 28591 are decoded here; 936 and 1252 go
// through iconv, with one set of handles per thread because an iconv handle is not thread-safe.
#include "platform/win32/wstr.h"

#include <iconv.h>
#include <locale.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace plat {
namespace {

static_assert(std::endian::native == std::endian::little,
              "a std::u16string is handed to iconv as UTF-16LE");

constexpr char16_t kReplacement = 0xFFFD;
constexpr const char kUtf8Replacement[] = "\xEF\xBF\xBD";

constexpr bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// ---------------------------------------------------------------------------------------------
// UTF-8

// Decodes the character at the start of `p` (n > 0 bytes). Returns its length and stores the
// code point in *cp, or, for malformed input, the negated length of the longest prefix of a
// valid sequence (at least 1): the bytes that one U+FFFD stands for.
int DecodeUtf8Char(const unsigned char* p, size_t n, char32_t* cp) {
    const unsigned b0 = p[0];
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    int trail;
    char32_t c;
    // The range of the first trail byte excludes overlong forms, surrogates and > U+10FFFF.
    unsigned lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        trail = 1;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        trail = 2;
        c = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        trail = 3;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i <= trail; ++i) {
        if (static_cast<size_t>(i) >= n || p[i] < lo || p[i] > hi) return -i;
        c = (c << 6) | (p[i] & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    *cp = c;
    return trail + 1;
}

// UTF-8 to UTF-16. Without `replaced` malformed input fails the conversion; with it, it
// becomes U+FFFD and *replaced is set.
bool DecodeUtf8(std::string_view in, std::u16string& out, bool* replaced) {
    out.clear();
    std::u16string result(in.size(), u'\0');  // never more units than bytes
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const size_t n = in.size();
    size_t i = 0, w = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            result[w++] = p[i++];
            continue;
        }
        char32_t cp;
        int len = DecodeUtf8Char(p + i, n - i, &cp);
        if (len < 0) {
            if (replaced == nullptr) return false;
            *replaced = true;
            result[w++] = kReplacement;
            i += static_cast<size_t>(-len);
        } else if (cp >= 0x10000) {
            cp -= 0x10000;
            result[w++] = static_cast<char16_t>(0xD800 + (cp >> 10));
            result[w++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
            i += static_cast<size_t>(len);
        } else {
            result[w++] = static_cast<char16_t>(cp);
            i += static_cast<size_t>(len);
        }
    }
    result.resize(w);
    out = std::move(result);
    return true;
}

// UTF-16 to UTF-8. A lone surrogate fails the conversion, or with `replaced` becomes U+FFFD.
bool EncodeUtf8(std::u16string_view in, std::string& out, bool* replaced) {
    out.clear();
    std::string result;
    result.reserve(in.size() * 3);
    for (size_t i = 0; i < in.size(); ++i) {
        char32_t c = in[i];
        if (c < 0x80) {
            result.push_back(static_cast<char>(c));
            continue;
        }
        if (IsHighSurrogate(c) && i + 1 < in.size() && IsLowSurrogate(in[i + 1])) {
            c = 0x10000 + ((c - 0xD800) << 10) + (in[++i] - 0xDC00);
        } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
            if (replaced == nullptr) return false;
            *replaced = true;
            result += kUtf8Replacement;
            continue;
        }
        if (c < 0x800) {
            result.push_back(static_cast<char>(0xC0 | (c >> 6)));
        } else if (c < 0x10000) {
            result.push_back(static_cast<char>(0xE0 | (c >> 12)));
            result.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        } else {
            result.push_back(static_cast<char>(0xF0 | (c >> 18)));
            result.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        }
        result.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    out = std::move(result);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Single-byte code pages of our own: 20127 (ASCII) and 28591 (Latin-1). `top` is the highest
// code point the code page holds (0x7F or 0xFF); each byte is that code point.

bool DecodeSingleByte(std::string_view in, char16_t top, std::u16string& out, bool* replaced) {
    out.clear();
    std::u16string result(in.size(), u'\0');
    for (size_t i = 0; i < in.size(); ++i) {
        char16_t c = static_cast<unsigned char>(in[i]);
        if (c > top) {
            if (replaced == nullptr) return false;
            *replaced = true;
            c = kReplacement;
        }
        result[i] = c;
    }
    out = std::move(result);
    return true;
}

bool EncodeSingleByte(std::u16string_view in, char16_t top, std::string_view substitute,
                      std::string& out, bool* replaced) {
    out.clear();
    std::string result;
    result.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] <= top) {
            result.push_back(static_cast<char>(in[i]));
            continue;
        }
        if (replaced == nullptr) return false;
        *replaced = true;
        result += substitute;
        // A surrogate pair is one character and takes one substitute.
        if (IsHighSurrogate(in[i]) && i + 1 < in.size() && IsLowSurrogate(in[i + 1])) ++i;
    }
    out = std::move(result);
    return true;
}

// ---------------------------------------------------------------------------------------------
// iconv

enum IconvPair { kCp936ToUtf16, kUtf16ToCp936, kCp1252ToUtf16, kUtf16ToCp1252, kPairCount };

struct PairNames {
    const char* to;
    const char* from;
};
constexpr PairNames kPairNames[kPairCount] = {
    {"UTF-16LE", "CP936"}, {"CP936", "UTF-16LE"}, {"UTF-16LE", "CP1252"}, {"CP1252", "UTF-16LE"}};

const iconv_t kNoHandle = reinterpret_cast<iconv_t>(-1);

// The iconv handles of one thread, opened on first use and closed when the thread ends.
class IconvHandles {
  public:
    IconvHandles() {
        for (auto& cd : cds_) cd = kNoHandle;
    }
    ~IconvHandles() {
        for (auto cd : cds_) {
            if (cd != kNoHandle) iconv_close(cd);
        }
    }
    IconvHandles(const IconvHandles&) = delete;
    IconvHandles& operator=(const IconvHandles&) = delete;

    // The handle for `pair` in its initial state, or kNoHandle if iconv lacks the code page.
    iconv_t Get(IconvPair pair) {
        iconv_t& cd = cds_[pair];
        if (cd == kNoHandle) cd = iconv_open(kPairNames[pair].to, kPairNames[pair].from);
        if (cd != kNoHandle) iconv(cd, nullptr, nullptr, nullptr, nullptr);
        return cd;
    }

  private:
    iconv_t cds_[kPairCount];
};

thread_local IconvHandles t_iconv;

// 8-bit text to UTF-16 through iconv. A byte iconv refuses (EILSEQ, or EINVAL for a sequence
// cut off by the end) fails the conversion, or with `replaced` becomes U+FFFD, and decoding
// goes on at the next byte.
bool IconvDecode(IconvPair pair, std::string_view in, std::u16string& out, bool* replaced) {
    out.clear();
    iconv_t cd = t_iconv.Get(pair);
    if (cd == kNoHandle) return false;
    std::u16string result(in.size(), u'\0');  // 936 and 1252 give at most one unit per byte
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    size_t used = 0;
    while (il > 0) {
        char* base = reinterpret_cast<char*>(result.data());
        char* op = base + used * 2;
        size_t ol = (result.size() - used) * 2;
        size_t r = iconv(cd, &ip, &il, &op, &ol);
        int err = errno;
        used = static_cast<size_t>(op - base) / 2;
        if (r != static_cast<size_t>(-1)) break;
        if (err == E2BIG) {
            result.resize(result.size() * 2 + 8);
            continue;
        }
        if (replaced == nullptr) return false;
        *replaced = true;
        if (used == result.size()) result.resize(result.size() * 2 + 8);
        result[used++] = kReplacement;
        ++ip;
        --il;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    result.resize(used);
    out = std::move(result);
    return true;
}

// UTF-16 to 8-bit text through iconv. A character iconv cannot convert (unmappable, or a lone
// surrogate) fails the conversion, or with `replaced` becomes `substitute`.
bool IconvEncode(IconvPair pair, std::u16string_view in, std::string_view substitute,
                 std::string& out, bool* replaced) {
    out.clear();
    iconv_t cd = t_iconv.Get(pair);
    if (cd == kNoHandle) return false;
    std::string result(in.size() * 2, '\0');
    char* const begin = reinterpret_cast<char*>(const_cast<char16_t*>(in.data()));
    char* ip = begin;
    size_t il = in.size() * 2;
    size_t used = 0;
    while (il > 0) {
        char* op = result.data() + used;
        size_t ol = result.size() - used;
        size_t r = iconv(cd, &ip, &il, &op, &ol);
        int err = errno;
        used = static_cast<size_t>(op - result.data());
        if (r != static_cast<size_t>(-1)) break;
        if (err == E2BIG) {
            result.resize(result.size() * 2 + 8);
            continue;
        }
        if (replaced == nullptr) return false;
        *replaced = true;
        if (used + substitute.size() > result.size()) {
            result.resize(result.size() * 2 + substitute.size());
        }
        substitute.copy(result.data() + used, substitute.size());
        used += substitute.size();
        size_t unit = static_cast<size_t>(ip - begin) / 2;
        size_t skip = 1;
        if (IsHighSurrogate(in[unit]) && unit + 1 < in.size() && IsLowSurrogate(in[unit + 1])) {
            skip = 2;
        }
        skip = std::min(skip * 2, il);
        ip += skip;
        il -= skip;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    result.resize(used);
    out = std::move(result);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Code page dispatch. `replaced` null means strict.

bool Decode(UINT codePage, std::string_view in, std::u16string& out, bool* replaced) {
    switch (codePage) {
        case 65001: return DecodeUtf8(in, out, replaced);
        case 936: return IconvDecode(kCp936ToUtf16, in, out, replaced);
        case 1252: return IconvDecode(kCp1252ToUtf16, in, out, replaced);
        case 20127: return DecodeSingleByte(in, 0x7F, out, replaced);
        case 28591: return DecodeSingleByte(in, 0xFF, out, replaced);
        default: out.clear(); return false;
    }
}

bool Encode(UINT codePage, std::u16string_view in, std::string_view substitute, std::string& out,
            bool* replaced) {
    switch (codePage) {
        case 65001: return EncodeUtf8(in, out, replaced);
        case 936: return IconvEncode(kUtf16ToCp936, in, substitute, out, replaced);
        case 1252: return IconvEncode(kUtf16ToCp1252, in, substitute, out, replaced);
        case 20127: return EncodeSingleByte(in, 0x7F, substitute, out, replaced);
        case 28591: return EncodeSingleByte(in, 0xFF, substitute, out, replaced);
        default: out.clear(); return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Numbers

constexpr bool IsAsciiSpace(WCHAR c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

int DigitValue(WCHAR c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'z') return c - u'a' + 10;
    if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
    return 99;
}

// An integer as strtoull reads it: the magnitude (saturated at UINT64_MAX, which is out of every
// result range), the sign and where parsing stopped. `end` is the start of the text when no
// digit was found.
struct ParsedInteger {
    uint64_t magnitude = 0;
    bool negative = false;
    const WCHAR* end = nullptr;
};

ParsedInteger ParseInteger(const WCHAR* s, int base) {
    ParsedInteger r;
    r.end = s;
    if (s == nullptr || base < 0 || base == 1 || base > 36) return r;
    const WCHAR* p = s;
    while (IsAsciiSpace(*p)) ++p;
    if (*p == u'+' || *p == u'-') r.negative = (*p++ == u'-');
    // "0x" is a prefix only when a hex digit follows; otherwise the 0 alone is the number.
    const bool hexPrefix = p[0] == u'0' && (p[1] == u'x' || p[1] == u'X') && DigitValue(p[2]) < 16;
    if (base == 0) base = hexPrefix ? 16 : (p[0] == u'0' ? 8 : 10);
    if (base == 16 && hexPrefix) p += 2;
    const WCHAR* digits = p;
    for (int d; (d = DigitValue(*p)) < base; ++p) {
        if (r.magnitude > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
            r.magnitude = UINT64_MAX;
        } else {
            r.magnitude = r.magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        }
    }
    if (p != digits) r.end = p;
    else r.negative = false;
    return r;
}

// Saturates a parsed integer into [-(maxPositive + 1), maxPositive].
int64_t SaturateSigned(const ParsedInteger& r, uint64_t maxPositive) {
    if (r.negative) {
        if (r.magnitude > maxPositive + 1) return -static_cast<int64_t>(maxPositive) - 1;
        return static_cast<int64_t>(0 - r.magnitude);
    }
    if (r.magnitude > maxPositive) return static_cast<int64_t>(maxPositive);
    return static_cast<int64_t>(r.magnitude);
}

// The "C" locale, so that parsing does not follow the process locale.
locale_t CLocale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

bool MayBelongToNumber(WCHAR c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
           c == u'.' || c == u'+' || c == u'-' || c == u'_' || c == u'(' || c == u')';
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Length, copy, compare, search

size_t StrLen(const WCHAR* s) {
    if (s == nullptr) return 0;
    const WCHAR* p = s;
    while (*p) ++p;
    return static_cast<size_t>(p - s);
}

size_t StrLenN(const WCHAR* s, size_t max) {
    if (s == nullptr) return 0;
    size_t n = 0;
    while (n < max && s[n]) ++n;
    return n;
}

bool StrCopy(WCHAR* dst, size_t capacity, const WCHAR* src) {
    if (dst == nullptr || capacity == 0) return false;
    size_t n = StrLen(src);
    if (n >= capacity) {
        dst[0] = 0;
        return false;
    }
    if (n > 0) std::memmove(dst, src, n * sizeof(WCHAR));
    dst[n] = 0;
    return true;
}

bool StrAppend(WCHAR* dst, size_t capacity, const WCHAR* src) {
    if (dst == nullptr) return false;
    size_t have = StrLenN(dst, capacity);
    if (have == capacity) return false;  // `dst` holds no terminated text
    size_t n = StrLen(src);
    if (n >= capacity - have) return false;
    if (n > 0) std::memmove(dst + have, src, n * sizeof(WCHAR));
    dst[have + n] = 0;
    return true;
}

namespace {

template <typename Fold>
int CompareN(const WCHAR* a, const WCHAR* b, size_t n, Fold fold) {
    if (a == nullptr) a = u"";
    if (b == nullptr) b = u"";
    for (size_t i = 0; i < n; ++i) {
        int ca = fold(a[i]), cb = fold(b[i]);
        if (ca != cb) return ca - cb;
        if (ca == 0) break;
    }
    return 0;
}

int Same(WCHAR c) { return c; }
int Lower(WCHAR c) { return ToLowerAscii(c); }

}  // namespace

int StrCmp(const WCHAR* a, const WCHAR* b) { return CompareN(a, b, SIZE_MAX, Same); }
int StrCmpN(const WCHAR* a, const WCHAR* b, size_t n) { return CompareN(a, b, n, Same); }
int StrICmp(const WCHAR* a, const WCHAR* b) { return CompareN(a, b, SIZE_MAX, Lower); }
int StrNICmp(const WCHAR* a, const WCHAR* b, size_t n) { return CompareN(a, b, n, Lower); }

const WCHAR* StrChr(const WCHAR* s, WCHAR c) {
    if (s == nullptr) return nullptr;
    for (;; ++s) {
        if (*s == c) return s;
        if (*s == 0) return nullptr;
    }
}

const WCHAR* StrRChr(const WCHAR* s, WCHAR c) {
    if (s == nullptr) return nullptr;
    const WCHAR* found = nullptr;
    for (;; ++s) {
        if (*s == c) found = s;
        if (*s == 0) return found;
    }
}

const WCHAR* StrStr(const WCHAR* s, const WCHAR* needle) {
    if (s == nullptr) return nullptr;
    size_t n = StrLen(needle);
    if (n == 0) return s;
    for (; *s; ++s) {
        if (*s == needle[0] && StrCmpN(s, needle, n) == 0) return s;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Numbers

LONG StrToL(const WCHAR* s, const WCHAR** end, int base) {
    ParsedInteger r = ParseInteger(s, base);
    if (end != nullptr) *end = r.end;
    return static_cast<LONG>(SaturateSigned(r, INT32_MAX));
}

ULONG StrToUL(const WCHAR* s, const WCHAR** end, int base) {
    ParsedInteger r = ParseInteger(s, base);
    if (end != nullptr) *end = r.end;
    if (r.magnitude > UINT32_MAX) return UINT32_MAX;
    uint32_t v = static_cast<uint32_t>(r.magnitude);
    return r.negative ? 0u - v : v;
}

LONGLONG StrToLL(const WCHAR* s, const WCHAR** end, int base) {
    ParsedInteger r = ParseInteger(s, base);
    if (end != nullptr) *end = r.end;
    return SaturateSigned(r, INT64_MAX);
}

double StrToD(const WCHAR* s, const WCHAR** end) {
    if (end != nullptr) *end = s;
    if (s == nullptr) return 0.0;
    const WCHAR* p = s;
    while (IsAsciiSpace(*p)) ++p;
    // strtod sees only the ASCII run that can belong to a number, so no other digit system or
    // separator is read and long texts after the number are not copied.
    std::string ascii;
    for (const WCHAR* q = p; MayBelongToNumber(*q); ++q) ascii.push_back(static_cast<char>(*q));
    const int savedErrno = errno;
    char* stop = nullptr;
    locale_t loc = CLocale();
    double v = loc != static_cast<locale_t>(nullptr) ? strtod_l(ascii.c_str(), &stop, loc)
                                                     : std::strtod(ascii.c_str(), &stop);
    errno = savedErrno;
    if (stop == ascii.c_str()) return 0.0;
    if (end != nullptr) *end = p + (stop - ascii.c_str());
    return v;
}

// ---------------------------------------------------------------------------------------------
// Conversions

bool Utf8ToUtf16(std::string_view in, std::u16string& out) { return DecodeUtf8(in, out, nullptr); }
bool Utf16ToUtf8(std::u16string_view in, std::string& out) { return EncodeUtf8(in, out, nullptr); }

std::u16string FromUtf8(std::string_view in) {
    std::u16string out;
    DecodeUtf8(in, out, nullptr);
    return out;
}

std::string ToUtf8(std::u16string_view in) {
    std::string out;
    EncodeUtf8(in, out, nullptr);
    return out;
}

bool Cp936ToUtf16(std::string_view in, std::u16string& out) {
    return IconvDecode(kCp936ToUtf16, in, out, nullptr);
}

bool Utf16ToCp936(std::u16string_view in, std::string& out) {
    return IconvEncode(kUtf16ToCp936, in, {}, out, nullptr);
}

bool IsSupportedCodePage(UINT codePage) {
    return codePage == 65001 || codePage == 936 || codePage == 1252 || codePage == 20127 ||
           codePage == 28591;
}

bool MultiByteToUtf16(UINT codePage, std::string_view in, std::u16string& out) {
    return Decode(codePage, in, out, nullptr);
}

bool Utf16ToMultiByte(UINT codePage, std::u16string_view in, std::string& out) {
    return Encode(codePage, in, {}, out, nullptr);
}

bool MultiByteToUtf16Lossy(UINT codePage, std::string_view in, std::u16string& out,
                           bool* replaced) {
    bool any = false;
    bool ok = Decode(codePage, in, out, &any);
    if (replaced != nullptr) *replaced = ok && any;
    return ok;
}

bool Utf16ToMultiByteLossy(UINT codePage, std::u16string_view in, std::string_view substitute,
                           std::string& out, bool* replaced) {
    bool any = false;
    bool ok = Encode(codePage, in, substitute, out, &any);
    if (replaced != nullptr) *replaced = ok && any;
    return ok;
}

}  // namespace plat
