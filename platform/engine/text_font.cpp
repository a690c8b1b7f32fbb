// Sprite text drawing with a small bitmap font of our own: 3 x 5 glyphs for digits, letters
// (lower case drawn as upper case) and common punctuation, boxes for everything else. Each
// code page 936 double-byte character is one box, as is each byte that starts no character.
// Glyphs are scaled by whole factors from the font size; drawing stops at the rectangle's edge.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/engine/render_internal.h"

namespace {

struct Glyph {
    char c;
    const char* rows[5];
};

// '#' is ink.
constexpr Glyph kGlyphs[] = {
    {'0', {"###", "#.#", "#.#", "#.#", "###"}}, {'1', {".#.", "##.", ".#.", ".#.", "###"}},
    {'2', {"##.", "..#", ".#.", "#..", "###"}}, {'3', {"##.", "..#", ".#.", "..#", "##."}},
    {'4', {"#.#", "#.#", "###", "..#", "..#"}}, {'5', {"###", "#..", "##.", "..#", "##."}},
    {'6', {".##", "#..", "###", "#.#", "###"}}, {'7', {"###", "..#", ".#.", ".#.", ".#."}},
    {'8', {"###", "#.#", "###", "#.#", "###"}}, {'9', {"###", "#.#", "###", "..#", "##."}},
    {'A', {".#.", "#.#", "###", "#.#", "#.#"}}, {'B', {"##.", "#.#", "##.", "#.#", "##."}},
    {'C', {".##", "#..", "#..", "#..", ".##"}}, {'D', {"##.", "#.#", "#.#", "#.#", "##."}},
    {'E', {"###", "#..", "##.", "#..", "###"}}, {'F', {"###", "#..", "##.", "#..", "#.."}},
    {'G', {".##", "#..", "#.#", "#.#", ".##"}}, {'H', {"#.#", "#.#", "###", "#.#", "#.#"}},
    {'I', {"###", ".#.", ".#.", ".#.", "###"}}, {'J', {"..#", "..#", "..#", "#.#", ".#."}},
    {'K', {"#.#", "#.#", "##.", "#.#", "#.#"}}, {'L', {"#..", "#..", "#..", "#..", "###"}},
    {'M', {"#.#", "###", "###", "#.#", "#.#"}}, {'N', {"##.", "#.#", "#.#", "#.#", "#.#"}},
    {'O', {".#.", "#.#", "#.#", "#.#", ".#."}}, {'P', {"##.", "#.#", "##.", "#..", "#.."}},
    {'Q', {".#.", "#.#", "#.#", "##.", ".##"}}, {'R', {"##.", "#.#", "##.", "#.#", "#.#"}},
    {'S', {".##", "#..", ".#.", "..#", "##."}}, {'T', {"###", ".#.", ".#.", ".#.", ".#."}},
    {'U', {"#.#", "#.#", "#.#", "#.#", "###"}}, {'V', {"#.#", "#.#", "#.#", "#.#", ".#."}},
    {'W', {"#.#", "#.#", "###", "###", "#.#"}}, {'X', {"#.#", "#.#", ".#.", "#.#", "#.#"}},
    {'Y', {"#.#", "#.#", ".#.", ".#.", ".#."}}, {'Z', {"###", "..#", ".#.", "#..", "###"}},
    {' ', {"...", "...", "...", "...", "..."}}, {'.', {"...", "...", "...", "...", ".#."}},
    {',', {"...", "...", "...", ".#.", "#.."}}, {':', {"...", ".#.", "...", ".#.", "..."}},
    {'!', {".#.", ".#.", ".#.", "...", ".#."}}, {'?', {"##.", "..#", ".#.", "...", ".#."}},
    {'-', {"...", "...", "###", "...", "..."}}, {'+', {"...", ".#.", "###", ".#.", "..."}},
    {'/', {"..#", "..#", ".#.", "#..", "#.."}}, {'(', {".#.", "#..", "#..", "#..", ".#."}},
    {')', {".#.", "..#", "..#", "..#", ".#."}}, {'=', {"...", "###", "...", "###", "..."}},
    {'%', {"#.#", "..#", ".#.", "#..", "#.#"}}, {'\'', {".#.", ".#.", "...", "...", "..."}},
    {'"', {"#.#", "#.#", "...", "...", "..."}}, {'_', {"...", "...", "...", "...", "###"}},
};
constexpr Glyph kBox = {0, {"###", "#.#", "#.#", "#.#", "###"}};

// A glyph as five dot rows of three bits each: bit 2 the left dot, bit 0 the right one.
struct GlyphRows {
    uint8_t row[5];
};

constexpr GlyphRows RowsOf(const Glyph& g) {
    GlyphRows r{};
    for (int row = 0; row < 5; ++row)
        for (int col = 0; col < 3; ++col)
            if (g.rows[row][col] == '#') r.row[row] = static_cast<uint8_t>(r.row[row] | (4 >> col));
    return r;
}

constexpr GlyphRows kBoxRows = RowsOf(kBox);

// One entry per byte, made at compile time: lower case reads as upper case, a byte with no
// glyph of its own (control bytes, bytes above 126 and printable ones the font lacks) is a box.
constexpr std::array<GlyphRows, 256> kRowTable = [] {
    std::array<GlyphRows, 256> t{};
    for (GlyphRows& r : t) r = kBoxRows;
    for (const Glyph& g : kGlyphs) t[static_cast<unsigned char>(g.c)] = RowsOf(g);
    for (int l = 'a'; l <= 'z'; ++l) t[static_cast<size_t>(l)] = t[static_cast<size_t>(l - 'a' + 'A')];
    return t;
}();

// The inked runs of a dot row: start dot and length in dots, at most two runs.
struct Runs {
    uint8_t count;
    uint8_t start[2], length[2];
};
constexpr Runs kRuns[8] = {
    {0, {0, 0}, {0, 0}}, {1, {2, 0}, {1, 0}}, {1, {1, 0}, {1, 0}}, {1, {1, 0}, {2, 0}},
    {1, {0, 0}, {1, 0}}, {2, {0, 2}, {1, 1}}, {1, {0, 0}, {2, 0}}, {1, {0, 0}, {3, 0}},
};

// The glyph that starts at s[i], advancing i past it: a code page 936 double-byte character is
// one box, any other byte its own glyph.
inline const GlyphRows& NextGlyph(const unsigned char* s, size_t& i) {
    const unsigned char c = s[i];
    if (c >= 0x81 && c <= 0xFE) {
        const unsigned char t = s[i + 1];
        if (t >= 0x40 && t <= 0xFE && t != 0x7F) {
            i += 2;
            return kBoxRows;
        }
    }
    ++i;
    return kRowTable[c];
}

// The number of glyphs read before the text ends or their width (cellW each) passes `limit`;
// the glyph that passes it is counted.
size_t CountGlyphs(const unsigned char* s, size_t limit, int cellW) {
    size_t n = 0;
    for (size_t i = 0; s[i] != 0;) {
        NextGlyph(s, i);
        ++n;
        if (n * static_cast<size_t>(cellW) > limit) break;
    }
    return n;
}

// Four and two pixels at once, for the stores below (unaligned stores go through memcpy).
typedef uint32_t Pixels4 __attribute__((vector_size(16)));
typedef uint32_t Pixels2 __attribute__((vector_size(8)));

// Inks one pixel row of a glyph whose left edge is p with the runs of a dot row, each dot
// `scale` pixels wide; blank dots are not touched.
inline void InkRuns(uint32_t* p, const Runs& runs, int scale, uint32_t colour, bool opaque) {
    for (int r = 0; r < runs.count; ++r) {
        uint32_t* q = p + runs.start[r] * scale;
        const int n = runs.length[r] * scale;
        if (opaque) {
            for (int x = 0; x < n; ++x) q[x] = colour;
        } else {
            for (int x = 0; x < n; ++x) q[x] = engine_raster::BlendOver(colour, q[x]);
        }
    }
}

// Stores kCount pixels of one colour in straight-line four-, two- and one-pixel steps.
template <int kCount>
inline void FillPixels(uint32_t* p, uint32_t colour) {
    const Pixels4 c4 = {colour, colour, colour, colour};
    int x = 0;
    for (; x + 4 <= kCount; x += 4) std::memcpy(p + x, &c4, sizeof c4);
    if constexpr (kCount % 4 >= 2) {
        const Pixels2 c2 = {colour, colour};
        std::memcpy(p + x, &c2, sizeof c2);
        x += 2;
    }
    if constexpr (kCount % 2) p[x] = colour;
}

// The kScale pixel rows of one dot row whose mask is kMask: the inked dots' pixels are stored,
// the blank dots' pixels are not touched, and nothing is read.
template <int kScale, int kMask>
inline void FillDotRow(uint32_t* p, size_t stride, uint32_t colour) {
    for (int y = 0; y < kScale; ++y, p += stride) {
        if constexpr ((kMask & 6) == 6) {
            FillPixels<2 * kScale>(p, colour);
        } else if constexpr (kMask & 4) {
            FillPixels<kScale>(p, colour);
        } else if constexpr (kMask & 2) {
            FillPixels<kScale>(p + kScale, colour);
        }
        if constexpr (kMask & 1) FillPixels<kScale>(p + 2 * kScale, colour);
    }
}

template <int kScale>
inline void FillDotRow(uint32_t* p, size_t stride, uint8_t mask, uint32_t colour) {
    switch (mask & 7) {
    case 1: FillDotRow<kScale, 1>(p, stride, colour); break;
    case 2: FillDotRow<kScale, 2>(p, stride, colour); break;
    case 3: FillDotRow<kScale, 3>(p, stride, colour); break;
    case 4: FillDotRow<kScale, 4>(p, stride, colour); break;
    case 5: FillDotRow<kScale, 5>(p, stride, colour); break;
    case 6: FillDotRow<kScale, 6>(p, stride, colour); break;
    case 7: FillDotRow<kScale, 7>(p, stride, colour); break;
    default: break;
    }
}

// A glyph on whole pixels wholly inside the box. At a common dot size and an opaque colour each
// dot row's inked pixels are stored in steps fixed when compiling, one per row shape, reading
// nothing; otherwise (kScale 0: any size, or a colour to blend) each dot row's inked runs are
// written. Blank rows and dots are untouched either way, and both give the same pixels.
template <int kScale>
inline void InkGlyph(engine_raster::Surface& target, const GlyphRows& g, int32_t left, int32_t top, int runtimeScale,
                     uint32_t colour, bool opaque) {
    const int scale = kScale ? kScale : runtimeScale;
    const size_t stride = static_cast<size_t>(target.width);
    uint32_t* p = target.pixels.data() + static_cast<size_t>(top) * stride + left;
    if constexpr (kScale > 0) {
        if (opaque) {
            for (int row = 0; row < 5; ++row, p += kScale * stride) FillDotRow<kScale>(p, stride, g.row[row], colour);
            return;
        }
    }
    for (int row = 0; row < 5; ++row) {
        const uint8_t m = g.row[row];
        if (!m) {
            p += static_cast<size_t>(scale) * stride;
            continue;
        }
        for (int y = 0; y < scale; ++y, p += stride) InkRuns(p, kRuns[m], scale, colour, opaque);
    }
}

// The general path: each dot covers the pixels whose centres lie in it, clipped to the box.
void InkClipped(engine_raster::Surface& target, const EngineSpriteText::Placement::Box& box, const GlyphRows& g,
                float gx, int scale, const int32_t rowFrom[5], const int32_t rowTo[5], uint32_t colour, bool opaque) {
    int32_t colFrom[3], colTo[3];
    for (int col = 0; col < 3; ++col) {
        const float px = gx + static_cast<float>(col * scale);
        const engine_raster::PixelRect r = engine_raster::PixelsOf(px, 0, px + static_cast<float>(scale),
                                                                   static_cast<float>(target.height), target.Bounds());
        colFrom[col] = std::max(r.x0, box.x0);
        colTo[col] = std::min(r.x1, box.x1);
    }
    for (int row = 0; row < 5; ++row)
        for (int col = 0; col < 3; ++col) {
            if (!(g.row[row] & (4 >> col))) continue;
            for (int32_t y = rowFrom[row]; y < rowTo[row]; ++y) {
                uint32_t* line = target.pixels.data() + static_cast<size_t>(y) * target.width;
                if (opaque) {
                    for (int32_t x = colFrom[col]; x < colTo[col]; ++x) line[x] = colour;
                } else {
                    for (int32_t x = colFrom[col]; x < colTo[col]; ++x)
                        line[x] = engine_raster::BlendOver(colour, line[x]);
                }
            }
        }
}

// An edge on a whole pixel (well inside the int32 range), as its pixel index; the pixels whose
// centres lie at or after such an edge start at it.
inline bool WholeEdge(float v, int32_t* out) {
    if (!(v > -1e9f && v < 1e9f)) return false;
    const auto i = static_cast<int32_t>(v);
    *out = i;
    return static_cast<float>(i) == v;
}

// The pixels of `rect` within `bounds` and `clip`. A rectangle on whole pixels (the usual case)
// is its own pixel rectangle; any other goes through PixelsOf.
inline engine_raster::PixelRect BoxOf(const VxRect& rect, const engine_raster::PixelRect& clip,
                                      const engine_raster::PixelRect& bounds) {
    engine_raster::PixelRect r;
    if (!(WholeEdge(rect.left, &r.x0) && WholeEdge(rect.top, &r.y0) && WholeEdge(rect.right, &r.x1) &&
          WholeEdge(rect.bottom, &r.y1)))
        r = engine_raster::PixelsOf(rect.left, rect.top, rect.right, rect.bottom, bounds);
    return {std::max({r.x0, bounds.x0, clip.x0}), std::max({r.y0, bounds.y0, clip.y0}),
            std::min({r.x1, bounds.x1, clip.x1}), std::min({r.y1, bounds.y1, clip.y1})};
}

// A whole number of pixels below 1e6 in size (false for NaN), without a call to floor.
inline bool WholeBelow1e6(float v) {
    return v > -1e6f && v < 1e6f && static_cast<float>(static_cast<int32_t>(v)) == v;
}

using Placement = EngineSpriteText::Placement;
using engine_render::kTextAlignBottom, engine_render::kTextAlignCenter, engine_render::kTextAlignHCenter,
    engine_render::kTextAlignRight, engine_render::kTextAlignVCenter;

// The pixel rows of the five dot rows of the placed text within the box, the same for every
// glyph; worked out once the first glyph cut by the box needs them.
void DotRows(Placement& at) {
    const bool whole = WholeBelow1e6(at.y0);
    const int32_t gy = whole ? static_cast<int32_t>(at.y0) : 0;
    const int32_t targetW = at.from.targetW, targetH = at.from.targetH;
    for (int row = 0; row < 5; ++row) {
        if (whole) {
            // A whole-pixel dot covers exactly its own pixels.
            at.rowFrom[row] = std::max(gy + row * at.scale, at.box.y0);
            at.rowTo[row] = std::min(gy + (row + 1) * at.scale, at.box.y1);
        } else {
            const float py = at.y0 + static_cast<float>(row * at.scale);
            const engine_raster::PixelRect r = engine_raster::PixelsOf(
                0, py, static_cast<float>(targetW), py + static_cast<float>(at.scale), {0, 0, targetW, targetH});
            at.rowFrom[row] = std::max(r.y0, at.box.y0);
            at.rowTo[row] = std::min(r.y1, at.box.y1);
        }
    }
    at.rowsKnown = true;
}

// Whether a placement came from this rectangle (bit for bit: a rectangle of NaNs matches itself,
// and -0 and +0 differ, which only costs working it out again), clip and target size. Each field
// is read on its own: callers have just stored them one by one, and a wider load spanning several
// such stores would wait for them to reach the cache.
inline bool SameFrom(const Placement::From& a, const VxRect& rect, const engine_raster::PixelRect& clip,
                     const engine_raster::Surface& target) {
    return std::bit_cast<uint32_t>(a.rect.left) == std::bit_cast<uint32_t>(rect.left) &&
           std::bit_cast<uint32_t>(a.rect.top) == std::bit_cast<uint32_t>(rect.top) &&
           std::bit_cast<uint32_t>(a.rect.right) == std::bit_cast<uint32_t>(rect.right) &&
           std::bit_cast<uint32_t>(a.rect.bottom) == std::bit_cast<uint32_t>(rect.bottom) && a.clip[0] == clip.x0 &&
           a.clip[1] == clip.y0 && a.clip[2] == clip.x1 && a.clip[3] == clip.y1 && a.targetW == target.width &&
           a.targetH == target.height;
}

// Works out where the text goes in the rectangle (pixels of the target) within the clip, from the
// text's font, alignment and, for a text not placed from its left edge, its text. Kept out of
// line, so that the check of a kept placement does not wait on what only this path reads; what
// it comes from is handed over field by field for the same reason as in SameFrom.
[[gnu::noinline]] void Place(Placement& at, const EngineSpriteText* text, float left, float top, float right,
                             float bottom, int32_t clipX0, int32_t clipY0, int32_t clipX1, int32_t clipY1,
                             int32_t targetW, int32_t targetH) {
    at.from = {{left, top, right, bottom}, {clipX0, clipY0, clipX1, clipY1}, targetW, targetH};
    at.known = true;
    const VxRect rect{left, top, right, bottom};
    const engine_raster::PixelRect clip{clipX0, clipY0, clipX1, clipY1};
    const int32_t size = text->GetFont().size;
    const int scale = size >= 12 ? size / 6 : 1;
    const int cellW = 4 * scale, cellH = 6 * scale;
    at.scale = scale;
    at.cellW = cellW;
    int32_t align = text->GetAlign();
    if (align & kTextAlignCenter) align |= kTextAlignHCenter | kTextAlignVCenter;
    const engine_raster::PixelRect bounds{0, 0, targetW, targetH};
    const engine_raster::PixelRect box = BoxOf(rect, clip, bounds);
    at.box = {box.x0, box.y0, box.x1, box.y1};
    at.empty = box.Empty();
    at.whole = false;
    if (at.empty) return;
    // The text is read up to the last glyph that can fit, never to its end, so a long text costs
    // what is drawn: a text aligned from its left edge needs the glyphs up to the box's right
    // edge, the others their width up to the widest rectangle a surface can have.
    const size_t limit = static_cast<size_t>(engine_raster::kMaxSurfaceSide);
    const bool fromLeft = !(align & (kTextAlignRight | kTextAlignHCenter));
    // Only a text placed from its right edge or its centre needs its width before drawing; one
    // placed from its left edge is drawn as it is read and stops at the box's edge.
    const auto* s = reinterpret_cast<const unsigned char*>(text->GetText());
    at.count = fromLeft ? SIZE_MAX : CountGlyphs(s, limit, cellW);
    const float width = static_cast<float>(at.count * static_cast<size_t>(cellW));
    float x0 = left, y0 = top;
    if (align & kTextAlignRight) x0 = right - width;
    if (align & kTextAlignHCenter) x0 = left + (rect.Width() - width) * 0.5f;
    if (align & kTextAlignBottom) y0 = bottom - static_cast<float>(cellH);
    if (align & kTextAlignVCenter) y0 = top + (rect.Height() - static_cast<float>(cellH)) * 0.5f;
    at.x0 = x0;
    at.y0 = y0;
    const bool wholeY = WholeBelow1e6(y0);
    const int32_t gy = wholeY ? static_cast<int32_t>(y0) : 0;
    at.top = gy;
    at.rowsKnown = false;
    // On whole pixels with the glyph rows inside the box (the usual case), glyphs wholly inside
    // are inked on integer positions.
    if (wholeY && WholeBelow1e6(x0)) {
        at.left = static_cast<int32_t>(x0);
        at.whole = gy >= box.y0 && gy + 5 * scale <= box.y1;
    }
}

template <int kScale>
void DrawGlyphs(engine_raster::Surface& target, const unsigned char* s, Placement& at, uint32_t colour,
                bool opaque) {
    const int scale = kScale ? kScale : at.scale;
    const Placement::Box& box = at.box;
    size_t i = 0, g = 0;
    // Glyphs wholly inside the box are inked on integer positions, the ones it cuts through the
    // general path; otherwise every glyph goes through the general loop below.
    if (at.whole) {
        for (int32_t left = at.left; g < at.count && s[i] != 0; ++g, left += at.cellW) {
            if (left >= box.x1) return;   // the rest lies beyond the edge
            const GlyphRows& glyph = NextGlyph(s, i);
            if (left >= box.x0 && left + 3 * scale <= box.x1) {
                InkGlyph<kScale>(target, glyph, left, at.top, scale, colour, opaque);
                continue;
            }
            if (!at.rowsKnown) DotRows(at);
            InkClipped(target, box, glyph, static_cast<float>(left), scale, at.rowFrom, at.rowTo, colour, opaque);
        }
        return;
    }
    if (!at.rowsKnown) DotRows(at);
    for (; g < at.count && s[i] != 0; ++g) {
        const GlyphRows& glyph = NextGlyph(s, i);
        const float gx = at.x0 + static_cast<float>(g * static_cast<size_t>(at.cellW));
        if (gx >= static_cast<float>(box.x1)) break;   // the rest lies beyond the edge
        InkClipped(target, box, glyph, gx, scale, at.rowFrom, at.rowTo, colour, opaque);
    }
}

}  // namespace

void engine_render::DrawSpriteText(engine_raster::Surface& target, const engine_raster::PixelRect& clip,
                                   const VxRect& rect, const EngineSpriteText* text) {
    // Where the text goes is worked out again only when the rectangle, clip or target's size
    // differ from the last drawing's, or a setter dropped it.
    Placement& at = text->KeptPlacement();
    if (!at.known || !SameFrom(at.from, rect, clip, target))
        Place(at, text, rect.left, rect.top, rect.right, rect.bottom, clip.x0, clip.y0, clip.x1, clip.y1, target.width,
              target.height);
    if (at.empty) return;
    const auto* s = reinterpret_cast<const unsigned char*>(text->GetText());
    const uint32_t colour = text->GetTextColor();
    const bool opaque = (colour >> 24) == 255;
    switch (at.scale) {
    case 1: DrawGlyphs<1>(target, s, at, colour, opaque); break;
    case 2: DrawGlyphs<2>(target, s, at, colour, opaque); break;
    case 3: DrawGlyphs<3>(target, s, at, colour, opaque); break;
    case 4: DrawGlyphs<4>(target, s, at, colour, opaque); break;
    default: DrawGlyphs<0>(target, s, at, colour, opaque); break;
    }
}
