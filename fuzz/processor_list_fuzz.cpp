// Feeds arbitrary bytes to the kernel processor-list reader. Checks: an accepted text holds only
// digits, commas, dashes and at most one final newline; the mask it gives, written back as a
// list, reads as the same mask; a refused text leaves the mask untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/win32/processor.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::uint64_t mask = 0x5A5A;
    if (!plat::ParseProcessorList(text, &mask)) {
        Check(mask == 0x5A5A);
        return 0;
    }
    std::string_view body(text);
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    for (char c : body) Check((c >= '0' && c <= '9') || c == ',' || c == '-');
    std::string list;
    for (int n = 0; n < 64; ++n) {
        if (mask & (std::uint64_t{1} << n)) list += (list.empty() ? "" : ",") + std::to_string(n);
    }
    if (list.empty()) return 0;  // only processors from 64 on
    std::uint64_t again = 0;
    Check(plat::ParseProcessorList(list, &again));
    Check(again == mask);
    return 0;
}
