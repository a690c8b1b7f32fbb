// Sprite text drawing with a small bitmap font of our own: 3 x 5 glyphs for digits, letters
// (lower case drawn as upper case) and common punctuation, boxes for everything else. Each
// code page 936 double-byte character is one box, as is each byte that starts no character.
// Glyphs are scaled by whole factors from the font size; drawing stops at the rectangle's edge.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "platform/engine/render_internal.h"

namespace {

struct Glyph {
    char c;
    const char* rows[5];
};

// '#' is ink.
const Glyph kGlyphs[] = {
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
const Glyph kBox = {0, {"###", "#.#", "#.#", "#.#", "###"}};

const Glyph& GlyphOf(unsigned char c) {
    // One table for all bytes, made on first use: lower case reads as upper case, the rest is a box.
    static const std::array<const Glyph*, 256> table = [] {
        std::array<const Glyph*, 256> t;
        t.fill(&kBox);
        for (const Glyph& g : kGlyphs) t[static_cast<unsigned char>(g.c)] = &g;
        for (int l = 'a'; l <= 'z'; ++l) t[static_cast<size_t>(l)] = t[static_cast<size_t>(l - 'a' + 'A')];
        return t;
    }();
    return *table[c];
}

}  // namespace

void engine_render::DrawSpriteText(engine_raster::Surface& target, const engine_raster::PixelRect& clip,
                                   const VxRect& rect, const EngineSpriteText* text) {
    const char* s = text->GetText();
    const int32_t size = text->GetFont().size;
    const int scale = size >= 12 ? size / 6 : 1;
    const int cellW = 4 * scale, cellH = 6 * scale;
    int32_t align = text->GetAlign();
    if (align & kTextAlignCenter) align |= kTextAlignHCenter | kTextAlignVCenter;
    engine_raster::PixelRect box = engine_raster::Intersect(
        clip, engine_raster::PixelsOf(rect.left, rect.top, rect.right, rect.bottom, target.Bounds()));
    if (box.Empty()) return;
    // Glyphs in the order drawn: a byte or a double-byte character each. The text is read up to
    // the last glyph that can fit, never to its end, so a long text costs what is drawn: a text
    // aligned from its left edge needs the glyphs up to the box's right edge, the others their
    // whole width up to the widest rectangle a surface can have.
    size_t limit = static_cast<size_t>(engine_raster::kMaxSurfaceSide);
    if (!(align & (kTextAlignRight | kTextAlignHCenter))) {
        const double room = static_cast<double>(box.x1) - std::floor(rect.left) + cellW;
        if (room < static_cast<double>(limit)) limit = room > 0 ? static_cast<size_t>(room) : 0;
    }
    // One list per thread, kept between calls, so drawing allocates nothing.
    static thread_local std::vector<const Glyph*> glyphs;
    glyphs.clear();
    for (size_t i = 0; s[i] != 0; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x81 && c <= 0xFE && static_cast<unsigned char>(s[i + 1]) >= 0x40 &&
            static_cast<unsigned char>(s[i + 1]) <= 0xFE && static_cast<unsigned char>(s[i + 1]) != 0x7F) {
            glyphs.push_back(&kBox);
            ++i;
        } else {
            glyphs.push_back(c >= 32 && c <= 126 ? &GlyphOf(c) : &kBox);
        }
        if (glyphs.size() * static_cast<size_t>(cellW) > limit) break;
    }
    const float width = static_cast<float>(glyphs.size() * static_cast<size_t>(cellW));
    float x0 = rect.left, y0 = rect.top;
    if (align & kTextAlignRight) x0 = rect.right - width;
    if (align & kTextAlignHCenter) x0 = rect.left + (rect.Width() - width) * 0.5f;
    if (align & kTextAlignBottom) y0 = rect.bottom - static_cast<float>(cellH);
    if (align & kTextAlignVCenter) y0 = rect.top + (rect.Height() - static_cast<float>(cellH)) * 0.5f;
    const uint32_t colour = text->GetTextColor();
    const bool opaque = (colour >> 24) == 255;
    // The pixel rows of the five dot rows, the same for every glyph: each dot covers the pixels
    // whose centres lie in it, clipped to the box.
    int32_t rowFrom[5], rowTo[5];
    for (int row = 0; row < 5; ++row) {
        const float py = y0 + static_cast<float>(row * scale);
        const engine_raster::PixelRect r = engine_raster::PixelsOf(0, py, static_cast<float>(target.width),
                                                                   py + static_cast<float>(scale), target.Bounds());
        rowFrom[row] = std::max(r.y0, box.y0);
        rowTo[row] = std::min(r.y1, box.y1);
    }
    // On whole pixels every dot is a plain square of pixels, so a glyph wholly inside the box is
    // drawn row by row without clipping; the general path below gives the same pixels.
    const bool whole = x0 == std::floor(x0) && y0 == std::floor(y0) && std::fabs(x0) < 1e6f && std::fabs(y0) < 1e6f;
    const int32_t gy = whole ? static_cast<int32_t>(y0) : 0;
    const bool rowsInside = whole && gy >= box.y0 && gy + 5 * scale <= box.y1;
    for (size_t g = 0; g < glyphs.size(); ++g) {
        float gx = x0 + static_cast<float>(g * static_cast<size_t>(cellW));
        if (gx >= static_cast<float>(box.x1)) break;   // the rest lies beyond the edge
        if (rowsInside) {
            const int32_t left = static_cast<int32_t>(gx);
            if (left >= box.x0 && left + 3 * scale <= box.x1) {
                for (int row = 0; row < 5; ++row) {
                    const char* ink = glyphs[g]->rows[row];
                    const bool a = ink[0] == '#', b = ink[1] == '#', c = ink[2] == '#';
                    if (!a && !b && !c) continue;
                    for (int32_t y = gy + row * scale; y < gy + (row + 1) * scale; ++y) {
                        uint32_t* p = target.pixels.data() + static_cast<size_t>(y) * target.width + left;
                        if (opaque) {
                            // Only the inked dots are written; the others are not even read.
                            if (a) std::fill_n(p, scale, colour);
                            if (b) std::fill_n(p + scale, scale, colour);
                            if (c) std::fill_n(p + 2 * scale, scale, colour);
                        } else {
                            for (int x = 0; x < 3 * scale; ++x)
                                if (ink[x / scale] == '#') p[x] = engine_raster::BlendOver(colour, p[x]);
                        }
                    }
                }
                continue;
            }
        }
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
                if (glyphs[g]->rows[row][col] != '#') continue;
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
}
