// Drawing primitives of the software renderer: ARGB8888 colour surfaces, a float depth buffer
// with an 8-bit stencil, and fills of rectangles, triangles and scaled images. Every fill is
// clipped to a pixel rectangle that the caller has already clipped to the surface, and nothing
// is ever written outside a surface, whatever coordinates come in (huge, NaN or infinite values
// draw nothing or are clipped). No allocation depends on a rectangle's or triangle's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine_raster {

// A pixel rectangle, half-open: columns x0..x1-1, rows y0..y1-1. Empty when x0 >= x1 or y0 >= y1.
struct PixelRect {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool Empty() const { return x0 >= x1 || y0 >= y1; }
    bool operator==(const PixelRect& o) const {
        return x0 == o.x0 && y0 == o.y0 && x1 == o.x1 && y1 == o.y1;
    }
};

// The largest side a surface may have.
constexpr int32_t kMaxSurfaceSide = 4096;

// A colour surface: 32-bit ARGB pixels, row by row, no padding.
struct Surface {
    int32_t width = 0, height = 0;
    std::vector<uint32_t> pixels;
    // Reallocates to w x h (black). False, unchanged, for a side outside 1..kMaxSurfaceSide.
    bool Resize(int32_t w, int32_t h);
    PixelRect Bounds() const { return {0, 0, width, height}; }
    uint32_t At(int32_t x, int32_t y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// Depth (float, 1 = far) and stencil of a target.
struct DepthStencil {
    int32_t width = 0, height = 0;
    std::vector<float> depth;
    std::vector<uint8_t> stencil;
    bool Resize(int32_t w, int32_t h);
    PixelRect Bounds() const { return {0, 0, width, height}; }
};

PixelRect Intersect(const PixelRect& a, const PixelRect& b);

// The pixels whose centres lie in the float rectangle (left, top, right, bottom), clipped to
// `bounds`. A rectangle with a non-finite side is empty.
PixelRect PixelsOf(float left, float top, float right, float bottom, const PixelRect& bounds);

// Makes `dst` a copy of `src` (size and pixels). Blocks of pixels that already match are read,
// not written again, so copying a frame that changed little costs little more than reading it.
void CopySurface(Surface& dst, const Surface& src);

// Fills `clip` (clipped again to the surface) with `argb`. Like ClearDepthStencil, it writes
// only the blocks of memory that do not already hold the value: a second clear of a cleared
// target costs a read of it.
void FillRect(Surface& s, const PixelRect& clip, uint32_t argb);
// Sets depth and/or stencil of `clip` (clipped to the buffer).
void ClearDepthStencil(DepthStencil& ds, const PixelRect& clip, bool depth, float z, bool stencil,
                       uint8_t value);

// A vertex in screen space: x, y in pixels, z in 0..1 (depth), and what is interpolated.
struct ScreenVertex {
    float x = 0, y = 0, z = 0;
    float u = 0, v = 0;
    uint32_t argb = 0xFFFFFFFFu;
};

// How a triangle is filled.
struct TriangleMode {
    // Offset of pixel centres: 0.5 for the engine's own passes (pixel (0, 0) covers 0..1),
    // 0 for pre-transformed Direct3D vertices (pixel centres at integer coordinates).
    float centre = 0.5f;
    bool depthTest = false;   // pass when z < stored depth (then the depth is written)
    // Texture sampled by u, v (nearest, wrap) and multiplied by the vertex colour; null: the
    // vertex colour of vertex 0 (flat).
    const Surface* texture = nullptr;
    bool textureOpaque = true;   // X8R8G8B8 texture: its alpha reads as 255
    bool alphaBlend = false;     // source alpha over destination
    bool alphaTest = false;      // drop pixels whose alpha < alphaRef
    uint32_t alphaRef = 0;
};

// Fills the triangle with a top-left fill rule, clipped to `clip` ∩ the surface (and the depth
// buffer when testing depth). Returns the number of pixels written. A triangle with a
// non-finite coordinate draws nothing.
int64_t FillTriangle(Surface& s, DepthStencil* ds, const PixelRect& clip, const ScreenVertex& a,
                     const ScreenVertex& b, const ScreenVertex& c, const TriangleMode& mode);

// Fills what the two triangles of an axis-aligned quad cover under the top-left rule: the
// pixels whose sample points (pixel + `centre`) lie in [x0, x1) x [y0, y1), clipped to `clip` ∩
// the surface. The texture is sampled as FillTriangle does (nearest, wrap), with u running
// linearly from u0 at x0 to u1 at x1 and v from v0 at y0 to v1 at y1, multiplied by `diffuse`.
// No depth, blending or alpha test. Returns the number of pixels written; a non-finite value or
// an empty rectangle draws nothing.
int64_t FillTexturedRect(Surface& s, const PixelRect& clip, float centre, float x0, float y0, float x1, float y1,
                         float u0, float v0, float u1, float v1, const Surface& texture, bool textureOpaque,
                         uint32_t diffuse);

// Draws `image` (width x height ARGB, row by row) scaled into the float rectangle `dst`, sampling
// the part `src` of it given in fractions of its size (0..1), nearest, clipped to `clip`.
// Pixels with alpha 0 are skipped; others are blended by their alpha.
void DrawImage(Surface& s, const PixelRect& clip, float dl, float dt, float dr, float db,
               const uint32_t* image, int32_t width, int32_t height, float sl, float st, float sr,
               float sb);

// Blends `src` over `dst` by the source alpha.
uint32_t BlendOver(uint32_t src, uint32_t dst);
// Multiplies two ARGB colours channel by channel.
uint32_t Modulate(uint32_t a, uint32_t b);

}  // namespace engine_raster
