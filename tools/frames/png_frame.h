// Reads a PNG picture the way the frames checker looks at it: its size, and whether its left and
// right halves differ pixel by pixel. A picture is read whole into memory as 8-bit RGBA, so the
// comparison does not depend on how the file stores its pixels (palette, grey, 16-bit, alpha).
#pragma once

#include <cstdint>
#include <string>

namespace frames {

// Pictures above this many pixels are refused before any pixel memory is taken.
constexpr uint64_t kMaxPixels = uint64_t{1} << 28;

struct FrameInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    // Pixels of the left half (columns 0 .. width/2 - 1) that differ from the pixel width/2
    // columns to their right. With an odd width the last column belongs to neither half.
    uint64_t halfDifferences = 0;
    uint64_t halfPixels = 0;  // (width / 2) * height
};

// Reads `path`. On success fills *info and returns true; on failure returns false with *error
// naming the cause ("not a PNG picture", "damaged PNG picture: ...", "too large: ...", or the
// system's reason the file cannot be read).
bool ReadFrame(const std::string& path, FrameInfo* info, std::string* error);

}  // namespace frames
