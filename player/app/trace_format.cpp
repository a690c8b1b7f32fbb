#include "player/app/trace_format.h"

#include <cstdio>
#include <cstring>

#include "player/app/debug_trace.h"

namespace trace {
namespace {

bool IsFlag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\''; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLengthModifier(char c) {
    return c == 'h' || c == 'l' || c == 'L' || c == 'q' || c == 'j' || c == 'z' || c == 't';
}

// The index just past the conversion that starts at format[at] == '%'. A format that ends in
// the middle of a conversion ends it there.
size_t ConversionEnd(const char* format, size_t at) {
    size_t i = at + 1;
    while (format[i] && IsFlag(format[i])) ++i;
    if (format[i] == '*') {
        ++i;
    } else {
        while (IsDigit(format[i])) ++i;
    }
    if (format[i] == '.') {
        ++i;
        if (format[i] == '*') {
            ++i;
        } else {
            while (IsDigit(format[i])) ++i;
        }
    }
    while (format[i] && IsLengthModifier(format[i])) ++i;
    if (format[i]) ++i;  // the conversion character, or whatever stands in its place
    return i;
}

}  // namespace

size_t FormatCutLength(const char* format, size_t limit) {
    if (!format) return 0;
    size_t i = 0;
    while (i < limit && format[i]) {
        if (format[i] != '%') {
            ++i;
            continue;
        }
        size_t end = ConversionEnd(format, i);
        if (end > limit) return i;
        i = end;
    }
    return i;
}

size_t FormatTraceMessage(const TraceSite& site, const char* format, va_list args, char* out) {
    const char* file = site.file ? site.file : "";
    char numbers[64];
    // Header parts around the file name; the numbers are formatted, the name is copied.
    int tail = std::snprintf(numbers, sizeof numbers, "(%d)$$@@%d$$@@", static_cast<int>(site.line),
                             static_cast<int>(site.level));
    size_t length = 0;
    auto append = [&](const char* data, size_t n) {
        size_t room = kPatternMax - length;
        if (n > room) n = room;
        std::memcpy(out + length, data, n);
        length += n;
    };
    append("$$@@", 4);
    append(file, std::strlen(file));
    append(numbers, tail > 0 ? static_cast<size_t>(tail) : 0);

    char pattern[kPatternMax + 1];
    size_t cut = FormatCutLength(format, kPatternMax - length);
    if (cut) std::memcpy(pattern, format, cut);
    pattern[cut] = 0;

    int written = std::vsnprintf(out + length, kMessageBufferSize - length, pattern, args);
    if (written > 0) {
        size_t n = static_cast<size_t>(written);
        length += n < kMessageMax - length ? n : kMessageMax - length;
    }
    out[length] = 0;
    return length;
}

}  // namespace trace
