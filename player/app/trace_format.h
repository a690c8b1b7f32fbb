// The text of one trace line: the header "$$@@file(line)$$@@level$$@@" followed by the caller's
// format filled with its arguments. The header is copied as data, so a '%' in a file name is
// never read as a conversion; only the caller's format is formatted. Pure functions, safe on
// any thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct TraceSite;

namespace trace {

// The header and the caller's format together hold at most this many bytes.
constexpr size_t kPatternMax = 1023;
// A formatted message holds at most this many bytes; the buffer has one more for the 0.
constexpr size_t kMessageMax = 65535;
constexpr size_t kMessageBufferSize = kMessageMax + 1;

// The length of the longest prefix of `format` that fits in `limit` bytes and does not end
// inside a conversion: a conversion ("%d", "%-8.3lf", "%%") that would be cut is left out
// whole. Scans no further than the conversion that crosses the limit.
size_t FormatCutLength(const char* format, size_t limit);

// Writes the message of `site` into `out` (kMessageBufferSize bytes): the header cut to
// kPatternMax bytes, the format cut at a conversion boundary so header and format keep within
// kPatternMax, then the format filled with `args`, the whole cut at kMessageMax bytes and
// terminated. A null file reads as "", a null format as "". Returns the length without the 0.
size_t FormatTraceMessage(const TraceSite& site, const char* format, va_list args, char* out);

}  // namespace trace
