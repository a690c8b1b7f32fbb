// The software renderer's primitives on wild input: triangles with huge, NaN and infinite
// coordinates, clip and scissor rectangles, target sizes and scaled images drawn into small
// targets inside guard bands. Any write outside the clip is reported as a crash.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/engine/raster.h"

using namespace engine_raster;

namespace {

// Both methods give 0 once too few bytes are left, so no caller has to check for the end. With one
// to three bytes left, Float returns 0 and leaves them for Byte.
struct Reader {
    const uint8_t* p;
    size_t n;
    float Float() {
        float f = 0;
        if (n >= 4) {
            std::memcpy(&f, p, 4);
            p += 4;
            n -= 4;
        }
        return f;
    }
    uint8_t Byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
};

// Width of the band on each side of the inner area: with w = 48 the surface is 64 wide and the
// inner area covers columns 8 to 55. The clip never leaves that area, so the whole band must keep
// its colour.
constexpr int kGuard = 8;
constexpr uint32_t kGuardColour = 0xDEADBEEFu;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader r{data, size};
    const int w = 1 + r.Byte() % 48, h = 1 + r.Byte() % 48;
    Surface s;
    DepthStencil ds;
    s.Resize(w + 2 * kGuard, h + 2 * kGuard);
    ds.Resize(w + 2 * kGuard, h + 2 * kGuard);
    FillRect(s, s.Bounds(), kGuardColour);
    const PixelRect inner{kGuard, kGuard, kGuard + w, kGuard + h};
    // A scissor-like rectangle from the input, always within the inner area.
    PixelRect clip = Intersect(PixelsOf(r.Float(), r.Float(), r.Float(), r.Float(), s.Bounds()), inner);
    if (r.Byte() & 1) clip = inner;
    uint32_t image[16];
    for (auto& px : image) px = 0xFF000000u | r.Byte() * 0x010101u;
    // Each pass takes at least the op byte, so the loop ends even when the operands are zeros
    // given after the end.
    while (r.n > 0) {
        const uint8_t op = r.Byte() % 3;
        if (op == 0) {
            ScreenVertex v[3];
            for (auto& x : v) {
                x.x = r.Float();
                x.y = r.Float();
                x.z = r.Float();
                x.u = r.Float();
                x.v = r.Float();
                x.argb = 0xFF00FF00u;
            }
            TriangleMode mode;
            const uint8_t flags = r.Byte();
            mode.centre = flags & 1 ? 0.0f : 0.5f;
            mode.depthTest = flags & 2;
            mode.alphaBlend = flags & 4;
            // Declared outside the if because mode holds only a pointer to it, which must stay
            // valid until FillTriangle returns.
            Surface tex;
            if (flags & 8) {
                tex.Resize(4, 4);
                std::memcpy(tex.pixels.data(), image, sizeof image);
                mode.texture = &tex;
            }
            FillTriangle(s, &ds, clip, v[0], v[1], v[2], mode);
        } else if (op == 1) {
            // FillRect takes no clip of its own, so the rectangle is cut to the clip before the
            // call.
            FillRect(s, Intersect(PixelsOf(r.Float(), r.Float(), r.Float(), r.Float(), s.Bounds()), clip), 0xFF0000FFu);
        } else {
            float d[4], src[4];
            for (auto& f : d) f = r.Float();
            for (auto& f : src) f = r.Float();
            DrawImage(s, clip, d[0], d[1], d[2], d[3], image, 4, 4, src[0], src[1], src[2], src[3]);
        }
    }
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            // The upper bounds are exclusive. With an empty clip every pixel counts as outside,
            // and the whole surface must still hold the guard colour.
            const bool inClip = x >= clip.x0 && x < clip.x1 && y >= clip.y0 && y < clip.y1;
            if (!inClip && s.At(x, y) != kGuardColour)
                std::abort();
        }
    return 0;
}
