// Sprite text drawing with a small bitmap font of our own: 3 x 5 glyphs for digits, letters
// (lower case drawn as upper case) and common punctuation, boxes for everything else. Each
// code page 936 double-byte character is one box, as is each byte that starts no character.
// Glyphs are scaled by whole factors from the font size; drawing stops at the rectangle's edge.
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
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    for (const Glyph& g : kGlyphs)
        if (static_cast<unsigned char>(g.c) == c) return g;
    return kBox;
}

}  // namespace

void engine_render::DrawSpriteText(engine_raster::Surface& target, const engine_raster::PixelRect& clip,
                                   const VxRect& rect, const EngineSpriteText* text) {
    const char* s = text->GetText();
    const size_t n = std::strlen(s);
    const int32_t size = text->GetFont().size;
    const int scale = size >= 12 ? size / 6 : 1;
    const int cellW = 4 * scale, cellH = 6 * scale;
    // Glyphs in the order drawn: a byte or a double-byte character each.
    std::vector<const Glyph*> glyphs;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x81 && c <= 0xFE && i + 1 < n && static_cast<unsigned char>(s[i + 1]) >= 0x40 &&
            static_cast<unsigned char>(s[i + 1]) <= 0xFE && static_cast<unsigned char>(s[i + 1]) != 0x7F) {
            glyphs.push_back(&kBox);
            ++i;
        } else {
            glyphs.push_back(c >= 32 && c <= 126 ? &GlyphOf(c) : &kBox);
        }
        // Only the glyphs that fit the widest rectangle a surface can have matter.
        if (glyphs.size() * static_cast<size_t>(cellW) > static_cast<size_t>(engine_raster::kMaxSurfaceSide)) break;
    }
    const float width = static_cast<float>(glyphs.size() * static_cast<size_t>(cellW));
    const int32_t align = text->GetAlign();
    float x0 = rect.left, y0 = rect.top;
    if (align & kTextAlignRight) x0 = rect.right - width;
    if (align & kTextAlignHCenter) x0 = rect.left + (rect.Width() - width) * 0.5f;
    if (align & kTextAlignBottom) y0 = rect.bottom - static_cast<float>(cellH);
    if (align & kTextAlignVCenter) y0 = rect.top + (rect.Height() - static_cast<float>(cellH)) * 0.5f;
    engine_raster::PixelRect box = engine_raster::Intersect(
        clip, engine_raster::PixelsOf(rect.left, rect.top, rect.right, rect.bottom, target.Bounds()));
    if (box.Empty()) return;
    const uint32_t colour = text->GetTextColor();
    for (size_t g = 0; g < glyphs.size(); ++g) {
        float gx = x0 + static_cast<float>(g * static_cast<size_t>(cellW));
        if (gx >= static_cast<float>(box.x1)) break;   // the rest lies beyond the edge
        for (int row = 0; row < 5; ++row)
            for (int col = 0; col < 3; ++col) {
                if (glyphs[g]->rows[row][col] != '#') continue;
                float px = gx + static_cast<float>(col * scale), py = y0 + static_cast<float>(row * scale);
                engine_raster::PixelRect dot = engine_raster::Intersect(
                    box, engine_raster::PixelsOf(px, py, px + static_cast<float>(scale), py + static_cast<float>(scale),
                                                 target.Bounds()));
                for (int32_t y = dot.y0; y < dot.y1; ++y)
                    for (int32_t x = dot.x0; x < dot.x1; ++x) {
                        uint32_t& p = target.pixels[static_cast<size_t>(y) * target.width + x];
                        p = engine_raster::BlendOver(colour, p);
                    }
            }
    }
}
