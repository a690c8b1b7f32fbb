#include "platform/engine/raster.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace engine_raster {

namespace {

bool SideOk(int32_t side) { return side >= 1 && side <= kMaxSurfaceSide; }

// Rounds a pixel edge to the first column (or row) whose centre lies at or after it, in a
// range that cannot overflow an int32 (the caller clips afterwards).
int32_t FirstCentreAtOrAfter(double edge) {
    double v = std::ceil(edge - 0.5);
    if (v < -1e9) return -1000000000;
    if (v > 1e9) return 1000000000;
    return static_cast<int32_t>(v);
}

uint8_t Channel(uint32_t c, int shift) { return static_cast<uint8_t>(c >> shift); }

// floor(c) wrapped into 0..n-1, for a finite c. floor(fmod(c, n)) is floor(c) minus a multiple
// of n (fmod is exact), so below 2^62 the integer remainder gives the same texel without fmod.
int64_t Wrap(double c, int32_t n) {
    int64_t i;
    if (std::fabs(c) < 4.6e18) {
        i = static_cast<int64_t>(std::floor(c)) % n;
    } else {
        i = static_cast<int64_t>(std::floor(std::fmod(c, static_cast<double>(n))));
    }
    if (i < 0) i += n;
    return std::min<int64_t>(i, n - 1);
}

uint32_t Sample(const Surface& t, float u, float v, bool opaque) {
    // Nearest texel, wrap addressing. Inside the texture fmod changes nothing and floor is a
    // truncation, so the common case skips both.
    double fu = static_cast<double>(u) * t.width;
    double fv = static_cast<double>(v) * t.height;
    int64_t x, y;
    if (fu >= 0 && fu < t.width && fv >= 0 && fv < t.height) {
        x = static_cast<int64_t>(fu);
        y = static_cast<int64_t>(fv);
    } else {
        if (!std::isfinite(fu) || !std::isfinite(fv)) return opaque ? 0xFF000000u : 0;
        x = Wrap(fu, t.width);
        y = Wrap(fv, t.height);
    }
    uint32_t c = t.pixels[static_cast<size_t>(y) * t.width + static_cast<size_t>(x)];
    return opaque ? (c | 0xFF000000u) : c;
}

// One row's run of a flat triangle with the depth test (the 3D pass's case), the same test and
// depth as the general loop. Branch-free and vectorised: most of a frame's pixels come here.
int64_t FlatDepthRun(uint32_t* row, float* zrow, int32_t xs, int32_t xe, double az, double bz, double c, uint32_t colour) {
    int64_t n = 0;
    int32_t x = xs;
#if defined(__SSE2__)
    // Four pixels at a time with the same operations in the same order (the double products,
    // then rounding to float as the cast does), so the depths are bit for bit the scalar ones.
    const __m128d vaz = _mm_set1_pd(az), vbz = _mm_set1_pd(bz), vc = _mm_set1_pd(c);
    const __m128i vcolour = _mm_set1_epi32(static_cast<int>(colour));
    for (; x + 4 <= xe; x += 4) {
        const __m128d lo = _mm_add_pd(_mm_set_pd(x + 1, x), vc), hi = _mm_add_pd(_mm_set_pd(x + 3, x + 2), vc);
        const __m128 z = _mm_movelh_ps(_mm_cvtpd_ps(_mm_sub_pd(vaz, _mm_mul_pd(vbz, lo))),
                                       _mm_cvtpd_ps(_mm_sub_pd(vaz, _mm_mul_pd(vbz, hi))));
        const __m128 stored = _mm_loadu_ps(zrow + x);
        const __m128 pass = _mm_cmplt_ps(z, stored);
        _mm_storeu_ps(zrow + x, _mm_or_ps(_mm_and_ps(pass, z), _mm_andnot_ps(pass, stored)));
        const __m128i passInt = _mm_castps_si128(pass);
        __m128i* out = reinterpret_cast<__m128i*>(row + x);
        _mm_storeu_si128(out, _mm_or_si128(_mm_and_si128(passInt, vcolour), _mm_andnot_si128(passInt, _mm_loadu_si128(out))));
        // A table, not __builtin_popcount: without a popcount instruction in the target that
        // is a library call per four pixels.
        static constexpr uint8_t kPassed[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
        n += kPassed[_mm_movemask_ps(pass)];
    }
#endif
    for (; x < xe; ++x) {
        const float z = static_cast<float>(az - bz * (x + c));
        const bool pass = z < zrow[x];
        row[x] = pass ? colour : row[x];
        zrow[x] = pass ? z : zrow[x];
        n += pass;
    }
    return n;
}

// True when the 64 bytes at `a` and at `b` are equal.
inline bool SameBlock(const void* a, const void* b) {
#if defined(__SSE2__)
    const __m128i* x = static_cast<const __m128i*>(a);
    const __m128i* y = static_cast<const __m128i*>(b);
    const __m128i same = _mm_and_si128(
        _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(x), _mm_loadu_si128(y)),
                      _mm_cmpeq_epi8(_mm_loadu_si128(x + 1), _mm_loadu_si128(y + 1))),
        _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(x + 2), _mm_loadu_si128(y + 2)),
                      _mm_cmpeq_epi8(_mm_loadu_si128(x + 3), _mm_loadu_si128(y + 3))));
    return _mm_movemask_epi8(same) == 0xFFFF;
#else
    return std::memcmp(a, b, 64) == 0;
#endif
}

// Sets n values to `value`, storing only the 64-byte blocks that hold something else: clearing
// what is already clear reads memory instead of writing it back. The result is exactly that of
// a plain fill (compared bit for bit).
template <class T>
void StoreWhereDifferent(T* p, size_t n, T value) {
    constexpr size_t kBlock = 64 / sizeof(T);
    T pattern[kBlock];
    std::fill(pattern, pattern + kBlock, value);
    size_t i = 0;
    for (; i + kBlock <= n; i += kBlock)
        if (!SameBlock(p + i, pattern)) std::memcpy(p + i, pattern, sizeof pattern);
    for (; i < n; ++i) p[i] = value;
}

uint32_t BitsOf(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

}  // namespace

bool Surface::Resize(int32_t w, int32_t h) {
    if (!SideOk(w) || !SideOk(h)) return false;
    width = w;
    height = h;
    pixels.assign(static_cast<size_t>(w) * h, 0xFF000000u);
    return true;
}

bool DepthStencil::Resize(int32_t w, int32_t h) {
    if (!SideOk(w) || !SideOk(h)) return false;
    width = w;
    height = h;
    depth.assign(static_cast<size_t>(w) * h, 1.0f);
    stencil.assign(static_cast<size_t>(w) * h, 0);
    return true;
}

PixelRect Intersect(const PixelRect& a, const PixelRect& b) {
    PixelRect r{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
    if (r.Empty()) return {0, 0, 0, 0};
    return r;
}

PixelRect PixelsOf(float left, float top, float right, float bottom, const PixelRect& bounds) {
    if (!std::isfinite(left) || !std::isfinite(top) || !std::isfinite(right) || !std::isfinite(bottom))
        return {0, 0, 0, 0};
    PixelRect r{FirstCentreAtOrAfter(left), FirstCentreAtOrAfter(top), FirstCentreAtOrAfter(right),
                FirstCentreAtOrAfter(bottom)};
    return Intersect(r, bounds);
}

void FillRect(Surface& s, const PixelRect& clip, uint32_t argb) {
    PixelRect r = Intersect(clip, s.Bounds());
    if (r.Empty()) return;
    const size_t n = static_cast<size_t>(r.x1 - r.x0);
    // The whole surface is one run.
    if (r.x0 == 0 && r.x1 == s.width) {
        StoreWhereDifferent(s.pixels.data() + static_cast<size_t>(r.y0) * s.width, n * (r.y1 - r.y0), argb);
        return;
    }
    for (int32_t y = r.y0; y < r.y1; ++y) StoreWhereDifferent(s.pixels.data() + static_cast<size_t>(y) * s.width + r.x0, n, argb);
}

void ClearDepthStencil(DepthStencil& ds, const PixelRect& clip, bool depth, float z, bool stencil,
                       uint8_t value) {
    PixelRect r = Intersect(clip, ds.Bounds());
    if (r.Empty()) return;
    const uint32_t zbits = BitsOf(z);
    // Float depths are written as their bits, as std::fill would write them.
    static_assert(sizeof(float) == sizeof(uint32_t));
    uint32_t* zs = reinterpret_cast<uint32_t*>(ds.depth.data());
    const bool whole = r.x0 == 0 && r.x1 == ds.width;
    const size_t n = static_cast<size_t>(r.x1 - r.x0);
    for (int32_t y = r.y0; y < (whole ? r.y0 + 1 : r.y1); ++y) {
        const size_t o = static_cast<size_t>(y) * ds.width + r.x0;
        const size_t count = whole ? n * (r.y1 - r.y0) : n;
        if (depth) StoreWhereDifferent(zs + o, count, zbits);
        if (stencil) StoreWhereDifferent<uint8_t>(ds.stencil.data() + o, count, value);
    }
}

void CopySurface(Surface& dst, const Surface& src) {
    if (dst.width != src.width || dst.height != src.height || dst.pixels.size() != src.pixels.size()) {
        dst = src;
        return;
    }
    const size_t n = src.pixels.size();
    const uint32_t* from = src.pixels.data();
    uint32_t* to = dst.pixels.data();
    size_t i = 0;
    // In 64-byte blocks: a block that already holds the same pixels is only read.
    for (; i + 16 <= n; i += 16)
        if (!SameBlock(to + i, from + i)) std::memcpy(to + i, from + i, 64);
    for (; i < n; ++i) to[i] = from[i];
}

uint32_t BlendOver(uint32_t src, uint32_t dst) {
    uint32_t a = src >> 24;
    if (a == 255) return src;
    if (a == 0) return dst;
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        uint32_t s = Channel(src, shift), d = Channel(dst, shift);
        if (shift == 24) s = 255;  // the result is as opaque as the destination and more
        uint32_t v = (s * a + d * (255 - a) + 127) / 255;
        out |= v << shift;
    }
    return out;
}

uint32_t Modulate(uint32_t a, uint32_t b) {
    if (b == 0xFFFFFFFFu) return a;   // (c * 255 + 127) / 255 == c
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        uint32_t v = (Channel(a, shift) * Channel(b, shift) + 127) / 255;
        out |= v << shift;
    }
    return out;
}

int64_t FillTriangle(Surface& s, DepthStencil* ds, const PixelRect& clip, const ScreenVertex& a0,
                     const ScreenVertex& b0, const ScreenVertex& c0, const TriangleMode& mode) {
    const ScreenVertex* v[3] = {&a0, &b0, &c0};
    for (const ScreenVertex* p : v)
        if (!std::isfinite(p->x) || !std::isfinite(p->y) || !std::isfinite(p->z)) return 0;
    auto edge = [](const ScreenVertex& p, const ScreenVertex& q, double x, double y) {
        return (static_cast<double>(q.x) - p.x) * (y - p.y) - (static_cast<double>(q.y) - p.y) * (x - p.x);
    };
    double area = edge(*v[0], *v[1], v[2]->x, v[2]->y);
    if (!(std::fabs(area) > 0) || !std::isfinite(area)) return 0;
    if (area < 0) {
        std::swap(v[1], v[2]);
        area = -area;
    }
    PixelRect bounds = Intersect(clip, s.Bounds());
    if (mode.depthTest) {
        if (!ds) return 0;
        bounds = Intersect(bounds, ds->Bounds());
    }
    double minX = std::min({v[0]->x, v[1]->x, v[2]->x}), maxX = std::max({v[0]->x, v[1]->x, v[2]->x});
    double minY = std::min({v[0]->y, v[1]->y, v[2]->y}), maxY = std::max({v[0]->y, v[1]->y, v[2]->y});
    const double c = mode.centre;
    // Pixels px whose sample point px + c lies in [min, max].
    auto firstAtOrAfter = [&](double e) {
        double f = std::ceil(e - c);
        return static_cast<int32_t>(std::clamp(f, -1e9, 1e9));
    };
    auto lastAtOrBefore = [&](double e) {
        double f = std::floor(e - c);
        return static_cast<int32_t>(std::clamp(f, -1e9, 1e9));
    };
    PixelRect box{firstAtOrAfter(minX), firstAtOrAfter(minY), lastAtOrBefore(maxX) + 1, lastAtOrBefore(maxY) + 1};
    box = Intersect(box, bounds);
    if (box.Empty()) return 0;

    // Top-left rule: with the winding made positive (clockwise on screen, y down), an edge
    // going right along the top or going up on the left owns the pixels exactly on it.
    bool owns[3];
    for (int i = 0; i < 3; ++i) {
        const ScreenVertex& p = *v[(i + 1) % 3];
        const ScreenVertex& q = *v[(i + 2) % 3];
        double dx = static_cast<double>(q.x) - p.x, dy = static_cast<double>(q.y) - p.y;
        owns[i] = (dy == 0 && dx > 0) || dy < 0;
    }
    // Each edge's test is monotonic along a row (w is linear in x and its rounding keeps the
    // order), so the pixels inside form one run per row: its ends are found with the same test
    // that decides every pixel, and the run is filled without testing again.
    auto inside = [&](int i, double sx, double sy) {
        double w = edge(*v[(i + 1) % 3], *v[(i + 2) % 3], sx, sy);
        return w > 0 || (w == 0 && owns[i]);
    };
    int64_t written = 0;
    const double inv = 1.0 / area;
    const bool textured = mode.texture && !mode.texture->pixels.empty();
    const bool plain = !textured && !mode.depthTest && !mode.alphaBlend && !mode.alphaTest;
    for (int32_t y = box.y0; y < box.y1; ++y) {
        double sy = y + c;
        int32_t xs = box.x0, xe = box.x1;   // the run [xs, xe)
        for (int i = 0; i < 3 && xs < xe; ++i) {
            const ScreenVertex& p = *v[(i + 1) % 3];
            const ScreenVertex& q = *v[(i + 2) % 3];
            double dy = static_cast<double>(q.y) - p.y;
            if (dy == 0) {
                if (!inside(i, xs + c, sy)) xs = xe;
                continue;
            }
            // Where w crosses 0 on this row, then the exact test at the integers beside it.
            double cross = p.x + (static_cast<double>(q.x) - p.x) * (sy - p.y) / dy - c;
            double lo = static_cast<double>(xs) - 1, hi = static_cast<double>(xe);
            int32_t k = static_cast<int32_t>(std::floor(std::clamp(std::isfinite(cross) ? cross : lo, lo, hi)));
            if (dy < 0) {
                // w grows with x: inside from some column on.
                while (k > xs && inside(i, k - 1 + c, sy)) --k;
                while (k < xe && !inside(i, k + c, sy)) ++k;
                xs = std::max(xs, k);
            } else {
                // w falls with x: inside up to some column.
                while (k < xe - 1 && inside(i, k + 1 + c, sy)) ++k;
                while (k >= xs && !inside(i, k + c, sy)) --k;
                xe = std::min(xe, k + 1);
            }
        }
        if (xs >= xe) continue;
        uint32_t* row = s.pixels.data() + static_cast<size_t>(y) * s.width;
        if (plain) {
            std::fill(row + xs, row + xe, a0.argb);
            written += xe - xs;
            continue;
        }
        float* zrow = ds && mode.depthTest ? ds->depth.data() + static_cast<size_t>(y) * ds->width : nullptr;
        // Along the row z, u and v are affine in x: z = Az - Bz * sx, from the edge terms that
        // make the barycentric weights (w_i = T_i - dy_i * sx).
        double au = 0, bu = 0, av = 0, bv = 0, az = 0, bz = 0;
        for (int i = 0; i < 3; ++i) {
            const ScreenVertex& p = *v[(i + 1) % 3];
            const ScreenVertex& q = *v[(i + 2) % 3];
            double dy = static_cast<double>(q.y) - p.y;
            double t = (static_cast<double>(q.x) - p.x) * (sy - p.y) + dy * p.x;
            au += t * v[i]->u;
            bu += dy * v[i]->u;
            av += t * v[i]->v;
            bv += dy * v[i]->v;
            az += t * v[i]->z;
            bz += dy * v[i]->z;
        }
        au *= inv, bu *= inv, av *= inv, bv *= inv, az *= inv, bz *= inv;
        const Surface* tex = textured ? mode.texture : nullptr;
        const double tw = tex ? tex->width : 0, th = tex ? tex->height : 0;
        const size_t pitch = tex ? static_cast<size_t>(tex->width) : 0;
        const uint32_t* texels = tex ? tex->pixels.data() : nullptr;
        const uint32_t opaqueBits = mode.textureOpaque ? 0xFF000000u : 0;
        const uint32_t diffuse = a0.argb;
        const bool test = mode.alphaTest, blend = mode.alphaBlend;
        const uint32_t ref = mode.alphaRef;
        int64_t n = 0;
        if (tex && !zrow && !test && !blend && diffuse == 0xFFFFFFFFu && bv == 0) {
            // A row that keeps one texture row (the screen quad's case): only u changes.
            const float tv = static_cast<float>(av);
            const double fv = static_cast<double>(tv) * th;
            if (fv >= 0 && fv < th) {
                const uint32_t* texRow = texels + static_cast<size_t>(fv) * pitch;
                for (int32_t x = xs; x < xe; ++x) {
                    const float u = static_cast<float>(au - bu * (x + c));
                    const double fu = static_cast<double>(u) * tw;
                    row[x] = fu >= 0 && fu < tw ? texRow[static_cast<size_t>(fu)] | opaqueBits
                                                : Sample(*tex, u, tv, mode.textureOpaque);
                }
                written += xe - xs;
                continue;
            }
        }
        if (!tex && zrow && !test && !blend) {
            written += FlatDepthRun(row, zrow, xs, xe, az, bz, c, diffuse);
            continue;
        }
        for (int32_t x = xs; x < xe; ++x) {
            double sx = x + c;
            float z = 0;
            if (zrow) {
                z = static_cast<float>(az - bz * sx);
                if (!(z < zrow[x])) continue;
            }
            uint32_t color = diffuse;
            if (tex) {
                float u = static_cast<float>(au - bu * sx), tv = static_cast<float>(av - bv * sx);
                // Sample's own case inside the texture, inline.
                double fu = static_cast<double>(u) * tw, fv = static_cast<double>(tv) * th;
                uint32_t texel = fu >= 0 && fu < tw && fv >= 0 && fv < th
                                     ? texels[static_cast<size_t>(fv) * pitch + static_cast<size_t>(fu)] | opaqueBits
                                     : Sample(*tex, u, tv, mode.textureOpaque);
                color = diffuse == 0xFFFFFFFFu ? texel : Modulate(texel, diffuse);
            }
            if (test && (color >> 24) < ref) continue;
            row[x] = blend ? BlendOver(color, row[x]) : color;
            if (zrow) zrow[x] = z;
            ++n;
        }
        written += n;
    }
    return written;
}

int64_t FillTexturedRect(Surface& s, const PixelRect& clip, float centre, float x0, float y0, float x1, float y1,
                         float u0, float v0, float u1, float v1, const Surface& texture, bool textureOpaque,
                         uint32_t diffuse) {
    for (float f : {centre, x0, y0, x1, y1, u0, v0, u1, v1})
        if (!std::isfinite(f)) return 0;
    if (texture.pixels.empty() || !(x1 > x0) || !(y1 > y0)) return 0;
    const double c = centre;
    // Sample points in [x0, x1): the left and top edges own the pixels exactly on them.
    auto first = [&](double e) { return static_cast<int32_t>(std::clamp(std::ceil(e - c), -1e9, 1e9)); };
    PixelRect box{first(x0), first(y0), first(x1), first(y1)};
    box = Intersect(Intersect(box, clip), s.Bounds());
    if (box.Empty()) return 0;
    // The texel column of every pixel column, worked out once for all rows (a surface side is
    // at most kMaxSurfaceSide).
    int32_t columns[kMaxSurfaceSide];
    const double du = (static_cast<double>(u1) - u0) / (static_cast<double>(x1) - x0);
    const double dv = (static_cast<double>(v1) - v0) / (static_cast<double>(y1) - y0);
    const double tw = texture.width, th = texture.height;
    auto texelV = [&](int32_t y) { return static_cast<double>(static_cast<float>(v0 + (y + c - y0) * dv)) * th; };
    // v is linear in y: finite at the first and last rows, finite at every row between.
    if (!std::isfinite(texelV(box.y0)) || !std::isfinite(texelV(box.y1 - 1))) return 0;
    for (int32_t x = box.x0; x < box.x1; ++x) {
        const double fu = static_cast<double>(static_cast<float>(u0 + (x + c - x0) * du)) * tw;
        if (!std::isfinite(fu)) return 0;
        columns[x - box.x0] = static_cast<int32_t>(fu >= 0 && fu < tw ? static_cast<int64_t>(fu) : Wrap(fu, texture.width));
    }
    const uint32_t opaqueBits = textureOpaque ? 0xFF000000u : 0;
    const int32_t n = box.x1 - box.x0;
    for (int32_t y = box.y0; y < box.y1; ++y) {
        const double fv = texelV(y);
        const int64_t ty = fv >= 0 && fv < th ? static_cast<int64_t>(fv) : Wrap(fv, texture.height);
        const uint32_t* texRow = texture.pixels.data() + static_cast<size_t>(ty) * static_cast<size_t>(texture.width);
        uint32_t* row = s.pixels.data() + static_cast<size_t>(y) * s.width + box.x0;
        if (diffuse == 0xFFFFFFFFu) {
            for (int32_t i = 0; i < n; ++i) row[i] = texRow[columns[i]] | opaqueBits;
        } else {
            for (int32_t i = 0; i < n; ++i) row[i] = Modulate(texRow[columns[i]] | opaqueBits, diffuse);
        }
    }
    return static_cast<int64_t>(n) * (box.y1 - box.y0);
}

void DrawImage(Surface& s, const PixelRect& clip, float dl, float dt, float dr, float db,
               const uint32_t* image, int32_t width, int32_t height, float sl, float st, float sr,
               float sb) {
    if (!image || width <= 0 || height <= 0) return;
    if (!std::isfinite(sl) || !std::isfinite(st) || !std::isfinite(sr) || !std::isfinite(sb)) return;
    double dw = static_cast<double>(dr) - dl, dh = static_cast<double>(db) - dt;
    if (!(dw > 0) || !(dh > 0)) return;
    PixelRect r = Intersect(PixelsOf(dl, dt, dr, db, s.Bounds()), clip);
    double su = (static_cast<double>(sr) - sl) * width / dw;
    double sv = (static_cast<double>(sb) - st) * height / dh;
    for (int32_t y = r.y0; y < r.y1; ++y) {
        double fy = static_cast<double>(st) * height + (y + 0.5 - dt) * sv;
        int32_t iy = static_cast<int32_t>(std::clamp(std::floor(fy), 0.0, static_cast<double>(height - 1)));
        uint32_t* row = s.pixels.data() + static_cast<size_t>(y) * s.width;
        const uint32_t* srow = image + static_cast<size_t>(iy) * width;
        for (int32_t x = r.x0; x < r.x1; ++x) {
            double fx = static_cast<double>(sl) * width + (x + 0.5 - dl) * su;
            int32_t ix = static_cast<int32_t>(std::clamp(std::floor(fx), 0.0, static_cast<double>(width - 1)));
            row[x] = BlendOver(srow[ix], row[x]);
        }
    }
}

}  // namespace engine_raster
