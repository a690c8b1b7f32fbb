// The signal-safe /proc/self/maps line parser over arbitrary bytes: every input is refused or
// parsed, and a parsed path lies inside the input. The input is copied into a buffer of exactly
// its size, so the sanitizer catches any read past it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/media/maps_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char* line = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
    if (size > 0) std::memcpy(line, data, size);
    plat::MapsLine parsed;
    if (plat::ParseMapsLine(line, size, &parsed)) {
        if (parsed.end < parsed.start) std::abort();
        if (parsed.path < line || parsed.path + parsed.pathLength > line + size) std::abort();
    }
    std::free(line);
    return 0;
}
