// Feeds arbitrary file bytes to the version-information reader: the trailer, the block checks and
// the walk of VerQueryValueW. Checks: a block found lies within the input and its own length
// agrees; every value a query answers lies within the block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/win32/version_info.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t offset = 0, length = 0;
    // The raw bytes as a block too, so the walk sees inputs the trailer would refuse.
    if (size >= 2) {
        std::vector<std::uint8_t> raw(data, data + size);
        const std::size_t rootLength = raw[0] | (raw[1] << 8);
        if (rootLength <= size && plat::VersionBlockValid(raw.data(), size)) {
            for (const char16_t* query : {u"\\", u"\\VarFileInfo\\Translation", u"\\StringFileInfo\\040904b0\\FileVersion"}) {
                LPVOID value = nullptr;
                UINT units = 0;
                if (VerQueryValueW(raw.data(), query, &value, &units)) {
                    const auto* v = static_cast<const std::uint8_t*>(value);
                    Check(v >= raw.data() && v < raw.data() + rootLength);
                }
            }
        }
    }
    if (!plat::FindVersionBlock(data, size, &offset, &length)) return 0;
    Check(offset + length + 12 == size);
    Check((data[offset] | (data[offset + 1] << 8)) == static_cast<int>(length));
    std::vector<std::uint8_t> block(data + offset, data + offset + length);
    LPVOID value = nullptr;
    UINT units = 0;
    if (VerQueryValueW(block.data(), u"\\", &value, &units)) {
        const auto* v = static_cast<const std::uint8_t*>(value);
        Check(v >= block.data() && v + units <= block.data() + block.size());
    }
    return 0;
}
