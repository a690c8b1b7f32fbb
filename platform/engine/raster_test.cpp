#include "platform/engine/raster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

using namespace engine_raster;

namespace {

// A surface whose outer `guard` rows and columns must stay untouched: draws are clipped to the
// inner rectangle.
struct Guarded {
    Surface s;
    PixelRect inner;
    explicit Guarded(int w, int h, int guard) {
        s.Resize(w + 2 * guard, h + 2 * guard);
        FillRect(s, s.Bounds(), 0xDEADBEEFu);
        inner = {guard, guard, guard + w, guard + h};
        FillRect(s, inner, 0xFF000000u);
    }
    bool GuardIntact() const {
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x) {
                bool in = x >= inner.x0 && x < inner.x1 && y >= inner.y0 && y < inner.y1;
                if (!in && s.At(x, y) != 0xDEADBEEFu) return false;
            }
        return true;
    }
};

ScreenVertex V(float x, float y, float z = 0.5f) {
    ScreenVertex v;
    v.x = x;
    v.y = y;
    v.z = z;
    return v;
}

}  // namespace

TEST(Raster, SharedEdgesCoverEachPixelOnce) {
    // Quads split along a diagonal, at pixel-aligned and fractional positions, in both
    // centre conventions: every covered pixel is written by exactly one triangle.
    struct Case {
        float x0, y0, x1, y1, centre;
    } cases[] = {{0, 0, 8, 8, 0.5f}, {0.5f, 0.5f, 7.5f, 6.5f, 0.5f}, {-0.5f, -0.5f, 7.5f, 7.5f, 0.0f},
                 {1.25f, 0.75f, 6.3f, 7.9f, 0.5f}, {2, 1, 3, 9, 0.0f}};
    for (const auto& c : cases) {
        Surface s;
        s.Resize(10, 10);
        FillRect(s, s.Bounds(), 0);
        TriangleMode mode;
        mode.centre = c.centre;
        mode.alphaBlend = false;
        ScreenVertex a = V(c.x0, c.y0), b = V(c.x1, c.y0), d = V(c.x1, c.y1), e = V(c.x0, c.y1);
        a.argb = b.argb = d.argb = e.argb = 0x01000001u;
        int64_t n1 = FillTriangle(s, nullptr, s.Bounds(), a, b, d, mode);
        // Add instead of overwrite: draw the second into another surface and sum.
        Surface t;
        t.Resize(10, 10);
        FillRect(t, t.Bounds(), 0);
        int64_t n2 = FillTriangle(t, nullptr, t.Bounds(), a, d, e, mode);
        int expected = 0, overlap = 0, covered = 0;
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 10; ++x) {
                float px = x + c.centre, py = y + c.centre;
                bool in = px >= c.x0 && px < c.x1 && py >= c.y0 && py < c.y1;
                expected += in;
                bool one = s.At(x, y) != 0, two = t.At(x, y) != 0;
                overlap += one && two;
                covered += one || two;
                EXPECT_EQ(in, one || two) << "pixel " << x << "," << y << " case " << c.x0 << "," << c.y0;
            }
        EXPECT_EQ(overlap, 0);
        EXPECT_EQ(n1 + n2, expected);
        EXPECT_EQ(covered, expected);
    }
}

TEST(Raster, WildCoordinatesNeverWriteOutsideTheClip) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
    const float big = 3e38f;
    ScreenVertex tris[][3] = {
        {V(-big, -big), V(big, -big), V(0, big)},
        {V(-1e9f, 5), V(1e9f, 6), V(3, 1e9f)},
        {V(nan, 0), V(10, 0), V(0, 10)},
        {V(inf, 0), V(10, 0), V(0, 10)},
        {V(0, 0), V(-inf, 3), V(0, 10)},
        {V(-5, -5), V(100, 2), V(2, 100)},
        {V(3, 3), V(3, 3), V(3, 3)},
    };
    for (auto& t : tris) {
        Guarded g(16, 12, 4);
        TriangleMode mode;
        FillTriangle(g.s, nullptr, g.inner, t[0], t[1], t[2], mode);
        EXPECT_TRUE(g.GuardIntact());
    }
    // A triangle covering everything fills exactly the inner rectangle.
    Guarded g(16, 12, 4);
    ScreenVertex a = V(-1e6f, -1e6f), b = V(1e6f, -1e6f), c = V(0, 1e6f);
    a.argb = 0xFF00FF00u;
    EXPECT_EQ(FillTriangle(g.s, nullptr, g.inner, a, b, c, TriangleMode()), 16 * 12);
    EXPECT_TRUE(g.GuardIntact());
}

TEST(Raster, RectanglesFromOutsideAreClippedOrSkipped) {
    const PixelRect bounds{0, 0, 20, 10};
    struct Case {
        float l, t, r, b;
        PixelRect want;
    } cases[] = {
        {0, 0, 20, 10, {0, 0, 20, 10}},
        {-32, 0, 768, 600, {0, 0, 20, 10}},
        {2.4f, 1.6f, 5.5f, 3.49f, {2, 2, 5, 3}},
        {5, 5, 5, 9, {0, 0, 0, 0}},
        {std::nanf(""), 0, 4, 4, {0, 0, 0, 0}},
        {0, 0, std::numeric_limits<float>::infinity(), 4, {0, 0, 0, 0}},
        {-3e38f, -3e38f, 3e38f, 3e38f, {0, 0, 20, 10}},
        {30, 0, 40, 5, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        PixelRect r = PixelsOf(c.l, c.t, c.r, c.b, bounds);
        EXPECT_EQ(r, c.want) << c.l << "," << c.t << "," << c.r << "," << c.b;
    }
}

TEST(Raster, DepthTestKeepsTheNearerTriangle) {
    Surface s;
    s.Resize(8, 8);
    DepthStencil ds;
    ds.Resize(8, 8);
    TriangleMode mode;
    mode.depthTest = true;
    auto quad = [&](float z, uint32_t argb) {
        ScreenVertex a = V(0, 0, z), b = V(8, 0, z), c = V(8, 8, z), d = V(0, 8, z);
        a.argb = argb;
        FillTriangle(s, &ds, s.Bounds(), a, b, c, mode);
        FillTriangle(s, &ds, s.Bounds(), a, c, d, mode);
    };
    quad(0.3f, 0xFFFF0000u);
    quad(0.6f, 0xFF00FF00u);   // behind: hidden
    EXPECT_EQ(s.At(4, 4), 0xFFFF0000u);
    quad(0.1f, 0xFF0000FFu);   // in front
    EXPECT_EQ(s.At(4, 4), 0xFF0000FFu);
    ClearDepthStencil(ds, {0, 0, 4, 8}, true, 1.0f, false, 0);
    quad(0.6f, 0xFF00FF00u);
    EXPECT_EQ(s.At(1, 4), 0xFF00FF00u);
    EXPECT_EQ(s.At(6, 4), 0xFF0000FFu);
}

TEST(Raster, ImagesScaleThroughTheirSourcePartAndBlend) {
    // 2 x 2 image: red, green / blue, transparent.
    const uint32_t img[4] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0x00FFFFFFu};
    Surface s;
    s.Resize(8, 8);
    FillRect(s, s.Bounds(), 0xFF101010u);
    DrawImage(s, s.Bounds(), 0, 0, 8, 8, img, 2, 2, 0, 0, 1, 1);
    EXPECT_EQ(s.At(1, 1), 0xFFFF0000u);
    EXPECT_EQ(s.At(6, 1), 0xFF00FF00u);
    EXPECT_EQ(s.At(1, 6), 0xFF0000FFu);
    EXPECT_EQ(s.At(6, 6), 0xFF101010u);   // alpha 0 leaves the background
    // Only the right half of the image, into a clipped area.
    FillRect(s, s.Bounds(), 0xFF000000u);
    DrawImage(s, {0, 0, 4, 8}, 0, 0, 8, 8, img, 2, 2, 0.5f, 0, 1, 0.5f);
    EXPECT_EQ(s.At(1, 1), 0xFF00FF00u);
    EXPECT_EQ(s.At(6, 1), 0xFF000000u);   // outside the clip
}

TEST(Raster, SurfacesRefuseSidesOutOfRange) {
    Surface s;
    EXPECT_TRUE(s.Resize(4, 3));
    for (auto wh : {std::pair{0, 3}, std::pair{4, -1}, std::pair{4097, 1}, std::pair{1, 4097}}) {
        EXPECT_FALSE(s.Resize(wh.first, wh.second));
        EXPECT_EQ(s.width, 4);
        EXPECT_EQ(s.height, 3);
    }
    EXPECT_EQ(BlendOver(0x80FFFFFFu, 0xFF000000u), 0xFF808080u);
    EXPECT_EQ(Modulate(0xFF808080u, 0xFFFF0000u), 0xFF800000u);
}

// Each fill (flat, depth-tested, textured) covers exactly the pixels whose sample points the
// top-left rule puts inside, for triangles snapped to half pixels (sample points on edges and
// corners), slivers and triangles reaching far outside the target.
TEST(Raster, EveryFillCoversExactlyThePixelsInsideByTheTopLeftRule) {
    std::mt19937 random(5);
    std::uniform_int_distribution<int> half(-20, 150), far(-4000, 4000);
    Surface tex;
    tex.Resize(4, 4);
    for (size_t i = 0; i < tex.pixels.size(); ++i) tex.pixels[i] = 0xFF000000u | static_cast<uint32_t>(i + 1) * 0x010203u;
    int covered = 0;
    for (int n = 0; n < 600; ++n) {
        const bool wide = n % 5 == 4, sliver = n % 7 == 3;
        auto coord = [&] { return wide ? far(random) * 0.25f : half(random) * 0.5f; };
        ScreenVertex p[3] = {V(coord(), coord()), V(coord(), coord()), V(coord(), coord())};
        if (sliver) p[2] = V(p[1].x + 0.5f, p[1].y + 40.0f);
        for (ScreenVertex& q : p) {
            q.u = q.x / 16;
            q.v = q.y / 16;
        }
        const float centre = n % 2 ? 0.5f : 0.0f;
        // The rule, pixel by pixel.
        auto edge = [](const ScreenVertex& a, const ScreenVertex& b, double x, double y) {
            return (static_cast<double>(b.x) - a.x) * (y - a.y) - (static_cast<double>(b.y) - a.y) * (x - a.x);
        };
        const ScreenVertex* w[3] = {&p[0], &p[1], &p[2]};
        double area = edge(*w[0], *w[1], w[2]->x, w[2]->y);
        if (area < 0) std::swap(w[1], w[2]);
        auto inside = [&](int x, int y) {
            if (area == 0) return false;
            for (int i = 0; i < 3; ++i) {
                const ScreenVertex& a = *w[(i + 1) % 3];
                const ScreenVertex& b = *w[(i + 2) % 3];
                double e = edge(a, b, x + centre, y + centre);
                double dx = static_cast<double>(b.x) - a.x, dy = static_cast<double>(b.y) - a.y;
                bool owns = (dy == 0 && dx > 0) || dy < 0;
                if (!(e > 0 || (e == 0 && owns))) return false;
            }
            return true;
        };
        for (int kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE(testing::Message() << "triangle " << n << " fill " << kind);
            Surface s;
            s.Resize(64, 48);
            DepthStencil ds;
            ds.Resize(64, 48);
            TriangleMode mode;
            mode.centre = centre;
            mode.depthTest = kind == 1;
            if (kind == 2) mode.texture = &tex;
            p[0].argb = 0xFFFFFFFFu;
            FillTriangle(s, &ds, s.Bounds(), p[0], p[1], p[2], mode);
            int wrong = 0;
            for (int y = 0; y < 48; ++y)
                for (int x = 0; x < 64; ++x) {
                    bool drawn = s.At(x, y) != 0xFF000000u;
                    if (drawn != inside(x, y)) ++wrong;
                    covered += drawn;
                }
            ASSERT_EQ(wrong, 0);
        }
    }
    EXPECT_GT(covered, 10000);
}

namespace {

// A texture whose every texel differs, so a wrong texel shows.
Surface Numbered(int w, int h) {
    Surface t;
    t.Resize(w, h);
    for (size_t i = 0; i < t.pixels.size(); ++i) t.pixels[i] = 0x40000000u | static_cast<uint32_t>(i * 2654435761u) >> 8;
    return t;
}

}  // namespace

// The rectangle fill against the fan of two triangles it stands for: the same pixels, texel by
// texel, for sample points on and off pixel edges, both centre conventions, u and v beyond 0..1
// (wrap), reversed ranges, a modulating colour and a clip that cuts the rectangle.
TEST(Raster, TexturedRectangleDrawsWhatItsTwoTrianglesDraw) {
    struct Case {
        const char* what;
        float centre, x0, y0, x1, y1, u0, v0, u1, v1;
        uint32_t diffuse;
        bool opaque;
        PixelRect clip;
    };
    const PixelRect all{0, 0, 64, 48};
    const Case cases[] = {
        {"the screen quad 2:1", 0.0f, -0.5f, -0.5f, 31.5f, 47.5f, 0, 0, 1, 1, 0xFFFFFFFFu, true, all},
        {"the player's quad, u and v offset by half a texel", 0.0f, -0.5f, -0.5f, 31.5f, 47.5f, 0.5f / 64, 0.5f / 48,
         1 + 0.5f / 64, 1 + 0.5f / 48, 0xFFFFFFFFu, true, all},
        {"odd width at an offset", 0.0f, 31.5f, -0.5f, 63.5f, 47.5f, 0.5f / 65, 0, 1 + 0.5f / 65, 1, 0xFFFFFFFFu, true, all},
        {"edges through pixel centres", 0.5f, 3.5f, 2.5f, 40.5f, 30.5f, 0, 0, 1, 1, 0xFFFFFFFFu, false, all},
        {"fractional edges", 0.5f, 2.3f, 1.7f, 50.9f, 33.2f, 0.1f, 0.2f, 0.9f, 0.7f, 0xFFFFFFFFu, true, all},
        {"tiled three times and wrapped below zero", 0.5f, 0, 0, 64, 48, -1.25f, -0.5f, 1.75f, 2.5f, 0xFFFFFFFFu, true, all},
        {"reversed ranges (mirrored)", 0.5f, 0, 0, 64, 48, 1, 1, 0, 0, 0xFFFFFFFFu, true, all},
        {"modulated by grey", 0.0f, -0.5f, -0.5f, 63.5f, 47.5f, 0, 0, 1, 1, 0xFF808080u, true, all},
        {"clipped on every side", 0.5f, -10, -10, 80, 60, 0, 0, 1, 1, 0xFFFFFFFFu, true, {5, 7, 50, 40}},
        {"wholly outside", 0.5f, 70, 0, 90, 10, 0, 0, 1, 1, 0xFFFFFFFFu, true, all},
    };
    const Surface texture = Numbered(37, 23);
    for (const Case& k : cases) {
        Surface rect, fan;
        rect.Resize(64, 48);
        fan.Resize(64, 48);
        const int64_t written = FillTexturedRect(rect, k.clip, k.centre, k.x0, k.y0, k.x1, k.y1, k.u0, k.v0, k.u1, k.v1,
                                                 texture, k.opaque, k.diffuse);
        ScreenVertex q[4] = {V(k.x0, k.y0), V(k.x1, k.y0), V(k.x1, k.y1), V(k.x0, k.y1)};
        const float uv[4][2] = {{k.u0, k.v0}, {k.u1, k.v0}, {k.u1, k.v1}, {k.u0, k.v1}};
        for (int i = 0; i < 4; ++i) {
            q[i].u = uv[i][0];
            q[i].v = uv[i][1];
            q[i].argb = k.diffuse;
        }
        TriangleMode mode;
        mode.centre = k.centre;
        mode.texture = &texture;
        mode.textureOpaque = k.opaque;
        const int64_t expected = FillTriangle(fan, nullptr, k.clip, q[0], q[1], q[2], mode) +
                                 FillTriangle(fan, nullptr, k.clip, q[0], q[2], q[3], mode);
        EXPECT_EQ(written, expected) << k.what;
        if (k.x0 < 64) {
            EXPECT_GT(written, 0) << k.what;  // all but the one wholly outside draw
        }
        int differ = 0;
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x)
                if (rect.At(x, y) != fan.At(x, y) && differ++ < 3)
                    ADD_FAILURE() << k.what << ": pixel " << x << "," << y << std::hex << " rect " << rect.At(x, y) << " fan "
                                  << fan.At(x, y);
        EXPECT_EQ(differ, 0) << k.what;
    }
    // Non-finite input draws nothing.
    Surface s;
    s.Resize(8, 8);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(FillTexturedRect(s, s.Bounds(), 0.5f, 0, 0, inf, 8, 0, 0, 1, 1, texture, true, ~0u), 0);
    EXPECT_EQ(FillTexturedRect(s, s.Bounds(), 0.5f, 0, 0, 8, 8, nan, 0, 1, 1, texture, true, ~0u), 0);
    for (uint32_t p : s.pixels) EXPECT_EQ(p, 0xFF000000u);
}

// The flat depth-tested fill (the 3D pass's own loop) against the general per-pixel loop, which
// an alpha test that passes everything selects: overlapping random triangles at random depths
// leave the same colours and bit for bit the same depths, both centre conventions.
TEST(Raster, FlatDepthFillMatchesTheGeneralLoop) {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> coord(-20.0f, 120.0f), depth(0.0f, 1.0f);
    for (float centre : {0.5f, 0.0f}) {
        Surface fast, general;
        DepthStencil fastDepth, generalDepth;
        fast.Resize(97, 61);
        general.Resize(97, 61);
        fastDepth.Resize(97, 61);
        generalDepth.Resize(97, 61);
        TriangleMode flat;
        flat.centre = centre;
        flat.depthTest = true;
        TriangleMode tested = flat;
        tested.alphaTest = true;
        tested.alphaRef = 0;
        int64_t written = 0;
        for (int i = 0; i < 200; ++i) {
            ScreenVertex v[3];
            for (ScreenVertex& p : v) {
                p = V(coord(random), coord(random), depth(random));
                p.argb = 0xFF000000u | static_cast<uint32_t>(random()) >> 8;
            }
            const int64_t a = FillTriangle(fast, &fastDepth, fast.Bounds(), v[0], v[1], v[2], flat);
            const int64_t b = FillTriangle(general, &generalDepth, general.Bounds(), v[0], v[1], v[2], tested);
            ASSERT_EQ(a, b) << "triangle " << i;
            written += a;
        }
        EXPECT_GT(written, 10000);  // the triangles overlap and cover the surface many times
        EXPECT_EQ(fast.pixels, general.pixels) << centre;
        EXPECT_EQ(std::memcmp(fastDepth.depth.data(), generalDepth.depth.data(), fastDepth.depth.size() * sizeof(float)), 0)
            << centre;
    }
}

// Clears and copies skip the 64-byte blocks that already hold the right bits; whatever mix of
// matching and differing blocks, run offsets and tails a target holds, the result must be that
// of a plain fill or copy, bit for bit (depth included: -0, NaN and 1 are told apart).
TEST(Raster, ClearsAndCopiesWriteExactlyWhatPlainFillsWrite) {
    std::mt19937 random(5);
    const float specials[] = {1.0f, -0.0f, 0.0f, std::numeric_limits<float>::quiet_NaN(), 0.5f};
    for (int round = 0; round < 60; ++round) {
        const int w = 1 + static_cast<int>(random() % 70), h = 1 + static_cast<int>(random() % 9);
        Surface s;
        ASSERT_TRUE(s.Resize(w, h));
        DepthStencil ds;
        ASSERT_TRUE(ds.Resize(w, h));
        const uint32_t colour = round % 3 ? 0xFF000000u : static_cast<uint32_t>(random());
        const float z = specials[round % 5];
        const uint8_t st = static_cast<uint8_t>(random());
        // Runs of 1 to 40 values that already hold the value, differ from it in one bit, or are
        // noise, so blocks of every mix turn up.
        int kind = 0, left = 0;
        for (size_t i = 0; i < s.pixels.size(); ++i) {
            if (left-- <= 0) {
                kind = static_cast<int>(random() % 4) % 3;
                left = 1 + static_cast<int>(random() % 40);
            }
            s.pixels[i] = kind == 0 ? colour : kind == 1 ? colour ^ (1u << (random() % 32)) : static_cast<uint32_t>(random());
            ds.depth[i] = kind == 0 ? z : specials[random() % 5];
            ds.stencil[i] = kind == 0 ? st : static_cast<uint8_t>(random());
        }
        if (round % 4 == 0) std::fill(s.pixels.begin(), s.pixels.end(), colour);   // all already clear
        const PixelRect clip = round % 2 ? s.Bounds()
                                         : PixelRect{static_cast<int32_t>(random() % w), static_cast<int32_t>(random() % h),
                                                     static_cast<int32_t>(random() % (w + 1)), static_cast<int32_t>(random() % (h + 1))};
        const bool depth = round % 3 != 1, stencil = round % 3 != 2;
        Surface wantS = s;
        DepthStencil wantD = ds;
        const PixelRect r = Intersect(clip, s.Bounds());
        for (int y = r.y0; y < r.y1; ++y)
            for (int x = r.x0; x < r.x1; ++x) {
                const size_t i = static_cast<size_t>(y) * w + x;
                wantS.pixels[i] = colour;
                if (depth) wantD.depth[i] = z;
                if (stencil) wantD.stencil[i] = st;
            }
        FillRect(s, clip, colour);
        ClearDepthStencil(ds, clip, depth, z, stencil, st);
        ASSERT_EQ(s.pixels, wantS.pixels) << "round " << round;
        ASSERT_EQ(std::memcmp(ds.depth.data(), wantD.depth.data(), ds.depth.size() * sizeof(float)), 0) << "round " << round;
        ASSERT_EQ(ds.stencil, wantD.stencil) << "round " << round;

        // A copy over a target that matches in places, and over one of another size.
        Surface src = wantS;
        for (size_t i = 0; i < src.pixels.size(); ++i)
            if (random() % 3 == 0) src.pixels[i] = static_cast<uint32_t>(random());
        Surface dst = wantS;
        CopySurface(dst, src);
        ASSERT_EQ(dst.pixels, src.pixels) << "round " << round;
        Surface other;
        ASSERT_TRUE(other.Resize(w + 1, h));
        CopySurface(other, src);
        ASSERT_EQ(other.width, src.width);
        ASSERT_EQ(other.height, src.height);
        ASSERT_EQ(other.pixels, src.pixels);
    }
}
