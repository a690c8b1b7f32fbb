#include "platform/engine/raster.h"

#include <algorithm>
#include <cmath>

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

uint32_t Sample(const Surface& t, float u, float v, bool opaque) {
    // Nearest texel, wrap addressing.
    double fu = static_cast<double>(u) * t.width;
    double fv = static_cast<double>(v) * t.height;
    if (!std::isfinite(fu) || !std::isfinite(fv)) return opaque ? 0xFF000000u : 0;
    int64_t x = static_cast<int64_t>(std::floor(std::fmod(fu, static_cast<double>(t.width))));
    int64_t y = static_cast<int64_t>(std::floor(std::fmod(fv, static_cast<double>(t.height))));
    if (x < 0) x += t.width;
    if (y < 0) y += t.height;
    x = std::min<int64_t>(x, t.width - 1);
    y = std::min<int64_t>(y, t.height - 1);
    uint32_t c = t.pixels[static_cast<size_t>(y) * t.width + static_cast<size_t>(x)];
    return opaque ? (c | 0xFF000000u) : c;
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
    for (int32_t y = r.y0; y < r.y1; ++y) {
        uint32_t* row = s.pixels.data() + static_cast<size_t>(y) * s.width;
        std::fill(row + r.x0, row + r.x1, argb);
    }
}

void ClearDepthStencil(DepthStencil& ds, const PixelRect& clip, bool depth, float z, bool stencil,
                       uint8_t value) {
    PixelRect r = Intersect(clip, ds.Bounds());
    for (int32_t y = r.y0; y < r.y1; ++y) {
        size_t o = static_cast<size_t>(y) * ds.width;
        if (depth) std::fill(ds.depth.begin() + o + r.x0, ds.depth.begin() + o + r.x1, z);
        if (stencil) std::fill(ds.stencil.begin() + o + r.x0, ds.stencil.begin() + o + r.x1, value);
    }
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
    int64_t written = 0;
    const double inv = 1.0 / area;
    for (int32_t y = box.y0; y < box.y1; ++y) {
        double sy = y + c;
        uint32_t* row = s.pixels.data() + static_cast<size_t>(y) * s.width;
        float* zrow = ds && mode.depthTest ? ds->depth.data() + static_cast<size_t>(y) * ds->width : nullptr;
        for (int32_t x = box.x0; x < box.x1; ++x) {
            double sx = x + c;
            double w[3];
            bool in = true;
            for (int i = 0; i < 3 && in; ++i) {
                w[i] = edge(*v[(i + 1) % 3], *v[(i + 2) % 3], sx, sy);
                in = w[i] > 0 || (w[i] == 0 && owns[i]);
            }
            if (!in) continue;
            double b0 = w[0] * inv, b1 = w[1] * inv, b2 = w[2] * inv;
            float z = static_cast<float>(b0 * v[0]->z + b1 * v[1]->z + b2 * v[2]->z);
            if (zrow && !(z < zrow[x])) continue;
            uint32_t color = a0.argb;
            if (mode.texture && !mode.texture->pixels.empty()) {
                float u = static_cast<float>(b0 * v[0]->u + b1 * v[1]->u + b2 * v[2]->u);
                float tv = static_cast<float>(b0 * v[0]->v + b1 * v[1]->v + b2 * v[2]->v);
                color = Modulate(Sample(*mode.texture, u, tv, mode.textureOpaque), a0.argb);
            }
            if (mode.alphaTest && (color >> 24) < mode.alphaRef) continue;
            row[x] = mode.alphaBlend ? BlendOver(color, row[x]) : color;
            if (zrow) zrow[x] = z;
            ++written;
        }
    }
    return written;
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
