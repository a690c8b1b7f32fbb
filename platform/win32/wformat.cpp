// The wide printf engine. It reads the format once, left to right, and writes into a sink that
// either grows a string or fills a fixed buffer while counting what did not fit, so every entry
// point makes exactly one pass over the arguments. Integers are converted here; floating-point
// values go to snprintf under the "C" locale and the ASCII result is widened.
#include "platform/win32/wformat.h"

#include <locale.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include "platform/win32/codepage.h"
#include "platform/win32/wstr.h"

namespace plat {
namespace {

// Where formatted units go. In buffer mode the first `limit` units are stored and the rest only
// counted.
class Sink {
  public:
    explicit Sink(std::u16string* str) : str_(str) {}
    Sink(WCHAR* buf, size_t limit) : buf_(buf), limit_(limit) {}

    void Put(const WCHAR* p, size_t n) {
        if (str_ != nullptr) {
            str_->append(p, n);
        } else if (count_ < limit_) {
            size_t room = std::min(n, limit_ - count_);
            std::memcpy(buf_ + count_, p, room * sizeof(WCHAR));
        }
        Count(n);
    }

    void Pad(WCHAR c, size_t n) {
        if (str_ != nullptr) {
            str_->append(n, c);
        } else if (count_ < limit_) {
            size_t room = std::min(n, limit_ - count_);
            for (size_t i = 0; i < room; ++i) buf_[count_ + i] = c;
        }
        Count(n);
    }

    // Every unit produced, stored or not (saturating).
    size_t count() const { return count_; }

  private:
    void Count(size_t n) { count_ = n > SIZE_MAX - count_ ? SIZE_MAX : count_ + n; }

    std::u16string* str_ = nullptr;
    WCHAR* buf_ = nullptr;
    size_t limit_ = 0;
    size_t count_ = 0;
};

// The argument list, wrapped so that helpers can read from it by pointer.
struct Args {
    va_list ap;
};

// One parsed conversion.
struct Spec {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    int width = 0;
    int precision = -1;  // -1: none given
    // Length modifier: 0 none, 'H' hh, 'h', 'l' (l, I32), 'w', 'q' (ll, I64), 'L', 'I', 'z',
    // 't', 'j'.
    char length = 0;
    WCHAR conversion = 0;
};

// The "C" locale, so that the decimal separator does not follow the process locale.
locale_t CLocale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// Writes `body` (n units) padded to the width of `spec` with spaces.
void PutPadded(Sink& out, const Spec& spec, const WCHAR* body, size_t n) {
    size_t pad = static_cast<size_t>(spec.width) > n ? static_cast<size_t>(spec.width) - n : 0;
    if (!spec.left) out.Pad(u' ', pad);
    out.Put(body, n);
    if (spec.left) out.Pad(u' ', pad);
}

void PutInteger(Sink& out, const Spec& spec, uint64_t magnitude, bool negative) {
    const WCHAR c = spec.conversion;
    const bool isSigned = c == u'd' || c == u'i';
    const unsigned base = (c == u'o') ? 8 : (c == u'x' || c == u'X' || c == u'p') ? 16 : 10;
    const char* digitSet = (c == u'x') ? "0123456789abcdef" : "0123456789ABCDEF";

    WCHAR digits[24];
    size_t nd = 0;
    for (uint64_t v = magnitude; v != 0; v /= base) digits[nd++] = static_cast<WCHAR>(digitSet[v % base]);
    // Precision 0 with the value 0 prints no digits; otherwise at least one.
    size_t minDigits = spec.precision >= 0 ? static_cast<size_t>(spec.precision) : 1;
    if (spec.alt && c == u'o' && minDigits <= nd) minDigits = nd + 1;  // a leading 0
    const size_t zeros = minDigits > nd ? minDigits - nd : 0;

    WCHAR prefix[2];
    size_t np = 0;
    if (isSigned && negative) prefix[np++] = u'-';
    else if (isSigned && spec.plus) prefix[np++] = u'+';
    else if (isSigned && spec.space) prefix[np++] = u' ';
    if (spec.alt && magnitude != 0 && (c == u'x' || c == u'X')) {
        prefix[np++] = u'0';
        prefix[np++] = c;
    }
    if (spec.alt && c == u'p') {
        prefix[np++] = u'0';
        prefix[np++] = u'X';
    }

    const size_t body = np + zeros + nd;
    size_t pad = static_cast<size_t>(spec.width) > body ? static_cast<size_t>(spec.width) - body : 0;
    const bool zeroPad = spec.zero && !spec.left && spec.precision < 0;
    if (!spec.left && !zeroPad) out.Pad(u' ', pad);
    out.Put(prefix, np);
    if (zeroPad) out.Pad(u'0', pad);
    out.Pad(u'0', zeros);
    for (size_t i = nd; i > 0; --i) out.Put(&digits[i - 1], 1);
    if (spec.left) out.Pad(u' ', pad);
}

void FormatSigned(Sink& out, const Spec& spec, Args* args) {
    int64_t v;
    switch (spec.length) {
        case 'H': v = static_cast<signed char>(va_arg(args->ap, int)); break;
        case 'h': v = static_cast<short>(va_arg(args->ap, int)); break;
        case 'q':
        case 'L': v = va_arg(args->ap, long long); break;
        case 'I': v = va_arg(args->ap, intptr_t); break;
        case 'z': v = va_arg(args->ap, std::make_signed_t<size_t>); break;
        case 't': v = va_arg(args->ap, ptrdiff_t); break;
        case 'j': v = va_arg(args->ap, intmax_t); break;
        default: v = va_arg(args->ap, int); break;  // none, and 'l': LONG is 32-bit
    }
    const bool negative = v < 0;
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    PutInteger(out, spec, magnitude, negative);
}

void FormatUnsigned(Sink& out, const Spec& spec, Args* args) {
    uint64_t v;
    switch (spec.length) {
        case 'H': v = static_cast<unsigned char>(va_arg(args->ap, unsigned)); break;
        case 'h': v = static_cast<unsigned short>(va_arg(args->ap, unsigned)); break;
        case 'q':
        case 'L': v = va_arg(args->ap, unsigned long long); break;
        case 'I': v = va_arg(args->ap, uintptr_t); break;
        case 'z': v = va_arg(args->ap, size_t); break;
        case 't': v = static_cast<uint64_t>(va_arg(args->ap, ptrdiff_t)); break;
        case 'j': v = va_arg(args->ap, uintmax_t); break;
        default: v = va_arg(args->ap, unsigned); break;
    }
    PutInteger(out, spec, v, false);
}

void FormatPointer(Sink& out, Spec spec, Args* args) {
    const void* p = va_arg(args->ap, const void*);
    // As on Windows: upper-case hex digits, zero-filled to the width of a pointer.
    if (spec.precision < 0) spec.precision = static_cast<int>(sizeof(void*) * 2);
    PutInteger(out, spec, reinterpret_cast<uintptr_t>(p), false);
}

void FormatFloat(Sink& out, const Spec& spec, Args* args) {
    char fmt[16];
    size_t n = 0;
    fmt[n++] = '%';
    if (spec.left) fmt[n++] = '-';
    if (spec.plus) fmt[n++] = '+';
    if (spec.space) fmt[n++] = ' ';
    if (spec.alt) fmt[n++] = '#';
    if (spec.zero) fmt[n++] = '0';
    fmt[n++] = '*';
    fmt[n++] = '.';
    fmt[n++] = '*';
    if (spec.length == 'L') fmt[n++] = 'L';
    fmt[n++] = static_cast<char>(spec.conversion);
    fmt[n] = '\0';
    // A missing precision is 6, except for %a where it means "as many digits as needed".
    int precision = spec.precision;
    if (precision < 0 && spec.conversion != u'a' && spec.conversion != u'A') precision = 6;

    const bool isLong = spec.length == 'L';
    long double ld = isLong ? va_arg(args->ap, long double) : 0.0L;
    double d = isLong ? 0.0 : va_arg(args->ap, double);

    locale_t loc = CLocale();
    locale_t old = loc != static_cast<locale_t>(nullptr) ? uselocale(loc) : static_cast<locale_t>(nullptr);
    auto print = [&](char* buf, size_t size) {
        return isLong ? std::snprintf(buf, size, fmt, spec.width, precision, ld)
                      : std::snprintf(buf, size, fmt, spec.width, precision, d);
    };
    char small[128];
    int len = print(small, sizeof(small));
    std::string big;
    const char* text = small;
    if (len >= static_cast<int>(sizeof(small))) {
        big.resize(static_cast<size_t>(len) + 1);
        print(big.data(), big.size());
        text = big.data();
    }
    if (old != static_cast<locale_t>(nullptr)) uselocale(old);
    if (len <= 0) return;
    WCHAR chunk[128];
    for (int i = 0; i < len;) {
        int m = std::min(len - i, 128);
        for (int k = 0; k < m; ++k) chunk[k] = static_cast<unsigned char>(text[i + k]);
        out.Put(chunk, static_cast<size_t>(m));
        i += m;
    }
}

// 8-bit text in the ANSI code page as UTF-16; bytes that are not characters become U+FFFD.
std::u16string DecodeAnsi(std::string_view bytes) {
    std::u16string text;
    if (!MultiByteToUtf16Lossy(GetACP(), bytes, text)) text.assign(bytes.size(), u'\xFFFD');
    return text;
}

void FormatChar(Sink& out, const Spec& spec, Args* args) {
    const bool narrow = spec.length == 'h' || (spec.conversion == u'C' && spec.length == 0);
    const int v = va_arg(args->ap, int);
    if (narrow) {
        char byte = static_cast<char>(v);
        std::u16string text = DecodeAnsi(std::string_view(&byte, 1));
        PutPadded(out, spec, text.data(), text.size());
    } else {
        WCHAR unit = static_cast<WCHAR>(v);
        PutPadded(out, spec, &unit, 1);
    }
}

void FormatString(Sink& out, const Spec& spec, Args* args) {
    const bool narrow = spec.length == 'h' || (spec.conversion == u'S' && spec.length == 0);
    const void* arg = va_arg(args->ap, const void*);
    if (arg == nullptr) {
        const WCHAR* text = u"(null)";
        PutPadded(out, spec, text, StrLenN(text, spec.precision >= 0 ? static_cast<size_t>(spec.precision) : 6));
        return;
    }
    if (!narrow) {
        const auto* text = static_cast<const WCHAR*>(arg);
        size_t n = spec.precision >= 0 ? StrLenN(text, static_cast<size_t>(spec.precision)) : StrLen(text);
        PutPadded(out, spec, text, n);
        return;
    }
    // The precision limits the bytes read from the 8-bit text, which need not be terminated
    // then; a character it cuts in two shows as U+FFFD.
    const auto* bytes = static_cast<const char*>(arg);
    size_t n = spec.precision >= 0 ? strnlen(bytes, static_cast<size_t>(spec.precision)) : std::strlen(bytes);
    std::u16string text = DecodeAnsi(std::string_view(bytes, n));
    PutPadded(out, spec, text.data(), text.size());
}

// Reads a decimal number for a width or precision; false if it does not fit an int.
bool ReadNumber(const WCHAR*& p, int* value) {
    long long v = 0;
    for (; *p >= u'0' && *p <= u'9'; ++p) {
        v = v * 10 + (*p - u'0');
        if (v > INT_MAX) return false;
    }
    *value = static_cast<int>(v);
    return true;
}

// Parses the conversion after a '%' at `p`. Returns false if it is malformed; `p` then points at
// the unit that broke it (or the terminator).
bool ParseSpec(const WCHAR*& p, Spec* spec, Args* args) {
    for (;; ++p) {
        if (*p == u'-') spec->left = true;
        else if (*p == u'+') spec->plus = true;
        else if (*p == u' ') spec->space = true;
        else if (*p == u'#') spec->alt = true;
        else if (*p == u'0') spec->zero = true;
        else break;
    }
    if (*p == u'*') {
        ++p;
        int w = va_arg(args->ap, int);
        if (w < 0) {
            spec->left = true;
            w = w == INT_MIN ? INT_MAX : -w;
        }
        spec->width = w;
    } else if (!ReadNumber(p, &spec->width)) {
        return false;
    }
    if (*p == u'.') {
        ++p;
        if (*p == u'*') {
            ++p;
            int v = va_arg(args->ap, int);
            spec->precision = v < 0 ? -1 : v;  // a negative precision counts as none
        } else if (!ReadNumber(p, &spec->precision)) {
            return false;
        }
    }
    switch (*p) {
        case u'h':
            spec->length = p[1] == u'h' ? 'H' : 'h';
            p += spec->length == 'H' ? 2 : 1;
            break;
        case u'l':
            spec->length = p[1] == u'l' ? 'q' : 'l';
            p += spec->length == 'q' ? 2 : 1;
            break;
        case u'w': spec->length = 'w'; ++p; break;
        case u'L': spec->length = 'L'; ++p; break;
        case u'z': spec->length = 'z'; ++p; break;
        case u't': spec->length = 't'; ++p; break;
        case u'j': spec->length = 'j'; ++p; break;
        case u'I':
            if (p[1] == u'6' && p[2] == u'4') spec->length = 'q', p += 3;
            else if (p[1] == u'3' && p[2] == u'2') spec->length = 'l', p += 3;
            else spec->length = 'I', ++p;
            break;
        default: break;
    }
    const char len = spec->length;
    switch (*p) {
        case u'd': case u'i': case u'u': case u'o': case u'x': case u'X':
            if (len == 'w') return false;
            break;
        case u'c': case u'C': case u's': case u'S':
            if (len != 0 && len != 'h' && len != 'l' && len != 'w') return false;
            break;
        case u'e': case u'E': case u'f': case u'F': case u'g': case u'G': case u'a': case u'A':
            if (len != 0 && len != 'l' && len != 'L') return false;
            break;
        case u'p': case u'n':
            break;
        default:
            return false;
    }
    spec->conversion = *p++;
    return true;
}

void Run(Sink& out, const WCHAR* fmt, Args* args) {
    const WCHAR* p = fmt;
    while (*p) {
        if (*p != u'%') {
            const WCHAR* run = p;
            while (*p && *p != u'%') ++p;
            out.Put(run, static_cast<size_t>(p - run));
            continue;
        }
        const WCHAR* start = p++;
        if (*p == u'%') {
            out.Put(p++, 1);
            continue;
        }
        Spec spec;
        if (!ParseSpec(p, &spec, args)) {
            // Copied as written, through the unit that made it malformed.
            if (*p) ++p;
            out.Put(start, static_cast<size_t>(p - start));
            continue;
        }
        switch (spec.conversion) {
            case u'd': case u'i': FormatSigned(out, spec, args); break;
            case u'u': case u'o': case u'x': case u'X': FormatUnsigned(out, spec, args); break;
            case u'p': FormatPointer(out, spec, args); break;
            case u'c': case u'C': FormatChar(out, spec, args); break;
            case u's': case u'S': FormatString(out, spec, args); break;
            // %n would let a format write to memory: its pointer is consumed and nothing written.
            case u'n': (void)va_arg(args->ap, void*); break;
            default: FormatFloat(out, spec, args); break;
        }
    }
}

// Formats into `buf` keeping at most `limit` units, and returns the units produced.
size_t RunInto(WCHAR* buf, size_t limit, const WCHAR* fmt, va_list args) {
    Sink sink(buf, limit);
    Args a;
    va_copy(a.ap, args);
    Run(sink, fmt, &a);
    va_end(a.ap);
    return sink.count();
}

// Terminates text cut at `kept` units, dropping a high surrogate whose pair was cut off.
// Returns the units kept.
size_t TerminateCut(WCHAR* buf, size_t kept) {
    if (kept > 0 && buf[kept - 1] >= 0xD800 && buf[kept - 1] <= 0xDBFF) --kept;
    buf[kept] = 0;
    return kept;
}

}  // namespace

std::u16string FormatV(const WCHAR* fmt, va_list args) {
    std::u16string result;
    if (fmt == nullptr) return result;
    Sink sink(&result);
    Args a;
    va_copy(a.ap, args);
    Run(sink, fmt, &a);
    va_end(a.ap);
    return result;
}

std::u16string Format(const WCHAR* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::u16string result = FormatV(fmt, args);
    va_end(args);
    return result;
}

int FormatToV(WCHAR* buf, size_t capacity, const WCHAR* fmt, va_list args) {
    if (buf == nullptr || capacity == 0) return -1;
    buf[0] = 0;
    if (fmt == nullptr) return -1;
    const size_t limit = capacity - 1;
    size_t total;
    try {
        total = RunInto(buf, limit, fmt, args);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    if (total > limit || total > static_cast<size_t>(INT_MAX)) {
        TerminateCut(buf, std::min(total, limit));
        return -1;
    }
    buf[total] = 0;
    return static_cast<int>(total);
}

int FormatTo(WCHAR* buf, size_t capacity, const WCHAR* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = FormatToV(buf, capacity, fmt, args);
    va_end(args);
    return n;
}

}  // namespace plat

extern "C" {

int wvsprintfW(LPWSTR buf, LPCWSTR fmt, va_list args) {
    constexpr size_t kCapacity = 1024;  // units, terminator included, as on Windows
    if (buf == nullptr) return 0;
    buf[0] = 0;
    if (fmt == nullptr) return 0;
    size_t total;
    try {
        total = plat::RunInto(buf, kCapacity - 1, fmt, args);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (total > kCapacity - 1) return static_cast<int>(plat::TerminateCut(buf, kCapacity - 1));
    buf[total] = 0;
    return static_cast<int>(total);
}

int wsprintfW(LPWSTR buf, LPCWSTR fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = wvsprintfW(buf, fmt, args);
    va_end(args);
    return n;
}

int _vsnwprintf(WCHAR* buf, size_t count, const WCHAR* fmt, va_list args) {
    if (fmt == nullptr || (buf == nullptr && count != 0)) return -1;
    size_t total;
    try {
        // A null buffer with count 0 asks for the length the text needs.
        total = plat::RunInto(buf, buf == nullptr ? 0 : count, fmt, args);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    if (total > static_cast<size_t>(INT_MAX)) return -1;
    if (buf == nullptr) return static_cast<int>(total);
    if (total < count) buf[total] = 0;
    return total <= count ? static_cast<int>(total) : -1;
}

int _snwprintf(WCHAR* buf, size_t count, const WCHAR* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = _vsnwprintf(buf, count, fmt, args);
    va_end(args);
    return n;
}

}  // extern "C"
