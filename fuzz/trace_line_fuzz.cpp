// Feeds arbitrary WM_COPYDATA bytes to the trace viewer's line format. Checks: the line never
// holds a CR, an LF or a 0 byte (one message is one line), it is valid UTF-8, and nothing past
// the bytes given is read (the fuzzer's buffer has no terminator).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/dtview/trace_line.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

bool ValidUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
        }
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string line = dtview::FormatTraceLine(reinterpret_cast<const char*>(data), size);
    Check(line.find('\n') == std::string::npos);
    Check(line.find('\r') == std::string::npos);
    Check(line.find('\0') == std::string::npos);
    Check(ValidUtf8(line));
    return 0;
}
