// The software Direct3D 9 device: surfaces, textures, vertex declarations and the device itself,
// and the "DirectX 9" rasterizer context that lets the engine draw into its render target 0.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>

#include "platform/com/object.h"
#include "platform/d3d9/d3d9.h"

namespace {

using plat::com::Entry;
using plat::com::Object;

// Counts the live devices, surfaces, textures and declarations of the whole process, through their
// Live base. A D3D9Context is not counted.
std::atomic<int> g_live{0};
std::atomic<bool> g_failTexture{false};
// One counter serves all devices, so textures of two devices get different ids as well. Tests
// therefore can't expect a fixed texture id, only something other than 1.
std::atomic<uint32_t> g_nextId{2};   // 1 is every device's back buffer

// Base that ties an object's lifetime to g_live. Copying is deleted because a copy made without
// passing through Live() would still be subtracted on destruction, and the count would drift below
// the truth.
struct Live {
    Live() { ++g_live; }
    ~Live() { --g_live; }
    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;
};

class Device;

// A view of a colour buffer; holds a reference on what owns the pixels (its texture or device).
class Surface9 final : public Object<Surface9, Entry<IDirect3DSurface9, IID_IDirect3DSurface9>>, Live {
public:
    Surface9(Device* device, engine_raster::Surface* pixels, IUnknown* container, uint32_t id);
    void FinalRelease();
    HRESULT STDMETHODCALLTYPE GetSize(UINT* w, UINT* h) override {
        if (!w || !h) return D3DERR_INVALIDCALL;
        *w = static_cast<UINT>(pixels->width);
        *h = static_cast<UINT>(pixels->height);
        return S_OK;
    }
    // Held without a reference: the container is either this device or a texture that references
    // it, so the container's reference keeps the device alive too.
    Device* device;
    // Points into the container, at Device::back or Texture9::pixels, and is valid only while the
    // container reference is held.
    engine_raster::Surface* pixels;
    IUnknown* container;
    // The owning texture's id, or 1 for the back buffer. Two surfaces got from one texture share
    // it, so the draw log shows them as the same target.
    uint32_t id;
};

// Owns its pixels and holds a reference on the device. Each surface handed out holds the texture
// in turn, so releasing the texture first leaves the surface usable.
class Texture9 final : public Object<Texture9, Entry<IDirect3DTexture9, IID_IDirect3DTexture9>>, Live {
public:
    Texture9(Device* device, bool opaque);
    void FinalRelease();
    HRESULT STDMETHODCALLTYPE GetSurfaceLevel(UINT level, IDirect3DSurface9** out) override;
    Device* device;
    engine_raster::Surface pixels;
    // True for D3DFMT_X8R8G8B8, false for D3DFMT_A8R8G8B8; passed to the rasterizer as
    // textureOpaque when the texture is drawn.
    bool opaque;
    uint32_t id;
};

// Carries nothing but an FVF code. The device's first declaration has code 0, which
// DrawPrimitiveUP refuses, so a caller has to set an FVF before drawing.
class Decl9 final : public Object<Decl9, Entry<IDirect3DVertexDeclaration9, IID_IDirect3DVertexDeclaration9>>, Live {
public:
    Decl9(Device* device, DWORD fvf);
    void FinalRelease();
    HRESULT STDMETHODCALLTYPE GetFVF(DWORD* out) override {
        if (!out) return D3DERR_INVALIDCALL;
        *out = fvf;
        return S_OK;
    }
    Device* device;
    DWORD fvf;
};

class D3D9Context;

// References run both ways: the device holds its bound target, textures and declaration, and each
// of those holds the device, directly or through a texture. Counting alone would never free such a
// ring, so Detach cuts it when the context goes. The device may live on after that, kept by a
// caller's texture, with ctx_ null; calls that need the context then return D3DERR_INVALIDCALL.
class Device final : public Object<Device, Entry<IDirect3DDevice9, IID_IDirect3DDevice9>>, Live {
public:
    // States not named here start at zero, so blending, alpha test and scissor test are off. Every
    // texture stage gets the same start values, though drawing reads only stage 0.
    Device() {
        renderStates_[D3DRS_SRCBLEND] = D3DBLEND_ONE;
        renderStates_[D3DRS_DESTBLEND] = D3DBLEND_ZERO;
        renderStates_[D3DRS_ALPHAFUNC] = D3DCMP_ALWAYS;
        for (auto& s : stages_) {
            s[D3DTSS_COLOROP] = D3DTOP_MODULATE;
            s[D3DTSS_COLORARG1] = D3DTA_TEXTURE;
            s[D3DTSS_COLORARG2] = D3DTA_DIFFUSE;
            s[D3DTSS_ALPHAOP] = D3DTOP_SELECTARG1;
            s[D3DTSS_ALPHAARG1] = D3DTA_TEXTURE;
            s[D3DTSS_ALPHAARG2] = D3DTA_DIFFUSE;
        }
    }

    // Called by the rasterizer context when its render context goes: drops every reference the
    // device holds on its own objects, so they and then the device can go.
    void Detach() {
        // Cleared first, so the device already counts as detached while its objects are let go.
        // The caller must hold its own reference across this call, since each release below may
        // give back one on the device.
        ctx_ = nullptr;
        SetTarget(nullptr);
        for (auto& t : textures_)
            if (t) t->Release(), t = nullptr;
        if (decl_) decl_->Release(), decl_ = nullptr;
    }
    void Attach(D3D9Context* ctx);

    engine_raster::Surface back;
    // Keyed by interface pointer and holding no references. The setters look an incoming pointer
    // up here before casting it, which refuses objects of another device without touching them.
    std::set<const void*> surfaces, textures, decls;   // live objects of this device

    engine_raster::Surface* TargetPixels() { return target_ ? target_->pixels : &back; }
    uint32_t TargetId() const { return target_ ? target_->id : 1; }
    void ResetViewport();

    // ---- IDirect3DDevice9
    HRESULT STDMETHODCALLTYPE GetRenderTarget(DWORD index, IDirect3DSurface9** out) override {
        if (!out) return D3DERR_INVALIDCALL;
        *out = nullptr;
        if (index != 0 || !ctx_) return D3DERR_INVALIDCALL;
        if (target_) {
            target_->AddRef();
            *out = target_;
            return S_OK;
        }
        // The back buffer has no lasting surface object: each call makes a new one whose container
        // is the device, and the caller owns it. For a texture target the bound surface itself is
        // returned with one more reference.
        Surface9* s = nullptr;
        HRESULT hr = plat::com::CreateObject(&s, this, &back, static_cast<IUnknown*>(this), 1u);
        if (FAILED(hr)) return hr;
        *out = s;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetRenderTarget(DWORD index, IDirect3DSurface9* surface) override {
        if (index != 0 || !surface || !ctx_ || !surfaces.count(surface)) return D3DERR_INVALIDCALL;
        auto* s = static_cast<Surface9*>(surface);
        // The back buffer is stored as null, not as its surface. That surface references this
        // device, so keeping it would make the device hold itself, and TargetPixels and TargetId
        // take null to mean the back buffer.
        SetTarget(s->pixels == &back ? nullptr : s);
        // Direct3D 9 sets the viewport to the full target on this call, so a caller wanting a
        // smaller one must set it afterwards. The log entry comes after the reset and shows the
        // new viewport.
        ResetViewport();
        Log(EngineDrawLogEntry::SetRenderTarget);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateTexture(UINT w, UINT h, UINT levels, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                                            IDirect3DTexture9** out, HANDLE* shared) override {
        if (!out) return D3DERR_INVALIDCALL;
        *out = nullptr;
        if (!ctx_ || shared || levels != 1 || (usage & ~D3DUSAGE_RENDERTARGET) || pool != D3DPOOL_DEFAULT ||
            (format != D3DFMT_X8R8G8B8 && format != D3DFMT_A8R8G8B8) || w < 1 || h < 1 ||
            w > static_cast<UINT>(engine_raster::kMaxSurfaceSide) || h > static_cast<UINT>(engine_raster::kMaxSurfaceSide))
            return D3DERR_INVALIDCALL;
        // Tested after the arguments, so a bad request still reports D3DERR_INVALIDCALL while the
        // switch is on.
        if (g_failTexture) return D3DERR_OUTOFVIDEOMEMORY;
        Texture9* t = nullptr;
        HRESULT hr = plat::com::CreateObject(&t, this, format == D3DFMT_X8R8G8B8);
        if (FAILED(hr)) return hr;
        t->pixels.Resize(static_cast<int32_t>(w), static_cast<int32_t>(h));
        *out = t;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clear(DWORD count, const D3DRECT* rects, DWORD flags, D3DCOLOR color, float z,
                                    DWORD stencil) override {
        // count and rects must agree: both zero clears the whole area, both set clears the listed
        // rectangles. A z that is not finite is refused here because std::clamp would let a NaN
        // through to the depth buffer.
        if (!ctx_ || (count && !rects) || (!count && rects) || !flags ||
            (flags & ~(D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL)) || !std::isfinite(z))
            return D3DERR_INVALIDCALL;
        engine_raster::PixelRect area = Bounds();
        auto clearOne = [&](const engine_raster::PixelRect& r) {
            if (flags & D3DCLEAR_TARGET) engine_raster::FillRect(*TargetPixels(), r, color);
            if (flags & (D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL))
                engine_raster::ClearDepthStencil(*DepthOf(), r, flags & D3DCLEAR_ZBUFFER, std::clamp(z, 0.0f, 1.0f),
                                                 flags & D3DCLEAR_STENCIL, static_cast<uint8_t>(stencil));
        };
        if (!count) clearOne(area);
        // Each rectangle is cut to the viewport, target and scissor, so one from -100000 to 100000
        // clears just that area. With count 0 the loop does nothing, the whole area having been
        // cleared above.
        for (DWORD i = 0; i < count; ++i)
            clearOne(engine_raster::Intersect(area, {rects[i].x1, rects[i].y1, rects[i].x2, rects[i].y2}));
        Log(EngineDrawLogEntry::DeviceClear);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetRenderState(D3DRENDERSTATETYPE state, DWORD value) override {
        if (!ctx_ || state >= D3DRS_MAX) return D3DERR_INVALIDCALL;
        renderStates_[state] = value;
        // The context keeps its own copy of the scissor state, so it is refreshed after each
        // change here and in SetScissorRect.
        Sync();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetRenderState(D3DRENDERSTATETYPE state, DWORD* value) override {
        // Needs no context: the stored states stay readable after Detach.
        if (!value || state >= D3DRS_MAX) return D3DERR_INVALIDCALL;
        *value = renderStates_[state];
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetScissorRect(const RECT* r) override {
        // Equal edges pass and give an empty scissor, which shuts out all drawing once the test is
        // on; only reversed edges are refused.
        if (!ctx_ || !r || r->left > r->right || r->top > r->bottom) return D3DERR_INVALIDCALL;
        scissor_ = {r->left, r->top, r->right, r->bottom};
        Sync();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetTexture(DWORD stage, IDirect3DTexture9* texture) override {
        if (!ctx_ || stage >= kD3D9MaxStages || (texture && !textures.count(texture))) return D3DERR_INVALIDCALL;
        // The new reference is taken before the old one is dropped. If the same texture is bound
        // again and the device holds the last reference, the other order would destroy it in
        // between.
        if (texture) texture->AddRef();
        if (textures_[stage]) textures_[stage]->Release();
        textures_[stage] = static_cast<Texture9*>(texture);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD value) override {
        if (!ctx_ || stage >= kD3D9MaxStages || type >= D3DTSS_MAX) return D3DERR_INVALIDCALL;
        stages_[stage][type] = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD* value) override {
        if (!value || stage >= kD3D9MaxStages || type >= D3DTSS_MAX) return D3DERR_INVALIDCALL;
        *value = stages_[stage][type];
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Present(const RECT*, const RECT*, HWND, const void*) override;
    HRESULT STDMETHODCALLTYPE GetVertexDeclaration(IDirect3DVertexDeclaration9** out) override {
        if (!out) return D3DERR_INVALIDCALL;
        *out = nullptr;
        if (!ctx_ || !decl_) return D3DERR_INVALIDCALL;
        decl_->AddRef();
        *out = decl_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetVertexDeclaration(IDirect3DVertexDeclaration9* d) override {
        if (!ctx_ || !d || !decls.count(d)) return D3DERR_INVALIDCALL;
        // AddRef comes first here too, as d may be the declaration already bound.
        d->AddRef();
        if (decl_) decl_->Release();
        decl_ = static_cast<Decl9*>(d);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetFVF(DWORD fvf) override {
        if (!ctx_ || fvf != (D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1)) return D3DERR_INVALIDCALL;
        // Built before the old declaration is released, so a failed creation leaves the current
        // one bound. The reference from CreateObject passes straight to decl_, with no extra
        // AddRef.
        Decl9* d = nullptr;
        HRESULT hr = plat::com::CreateObject(&d, this, fvf);
        if (FAILED(hr)) return hr;
        if (decl_) decl_->Release();
        decl_ = d;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DrawPrimitiveUP(D3DPRIMITIVETYPE type, UINT count, const void* data, UINT stride) override;

    // Writes decl_ without releasing what it held, so it may run only while decl_ is null, as
    // MakeContext does right after creating the device.
    bool MakeEngineDeclaration() { return SUCCEEDED(plat::com::CreateObject(&decl_, this, DWORD{0})); }

private:
    // Takes the new reference before dropping the old, so setting the current target again is
    // harmless. It leaves the viewport alone; SetRenderTarget resets that itself.
    void SetTarget(Surface9* s) {
        if (s) s->AddRef();
        if (target_) target_->Release();
        target_ = s;
    }
    engine_raster::DepthStencil* DepthOf();
    // Viewport ∩ target ∩ scissor (when its test is on).
    engine_raster::PixelRect Bounds();
    void Sync();
    void Log(EngineDrawLogEntry::Kind kind, int64_t triangles = 0);

    // Not owned: the context owns a reference on the device, and Detach clears this pointer before
    // the context is gone.
    D3D9Context* ctx_ = nullptr;
    Surface9* target_ = nullptr;   // null: the back buffer
    Texture9* textures_[kD3D9MaxStages] = {};
    Decl9* decl_ = nullptr;
    DWORD renderStates_[D3DRS_MAX] = {};
    DWORD stages_[kD3D9MaxStages][D3DTSS_MAX] = {};
    // The viewport is the rasterizer context's, so RenderContextSetViewport bounds the device too.
    engine_raster::PixelRect scissor_;
};

// The "DirectX 9" driver's rasterizer context: the engine draws into the device's render
// target 0. It holds one reference on the device and detaches it when the render context goes.
class D3D9Context final : public EngineRasterizerContext {
public:
    explicit D3D9Context(Device* d) : device(d) { device->Attach(this); }
    ~D3D9Context() override {
        // Detach must precede Release. This reference may be the last one not held by the device's
        // own objects, and Detach needs the device alive while it lets those go.
        device->Detach();
        device->Release();
    }
    IDirect3DDevice9* GetDevice() override { return device; }
    bool ResizeBackBuffer(int32_t w, int32_t h) override {
        // Sized in a local first, so a failure leaves the old back buffer as it was. On success it
        // is moved into device->back, whose address stays the same, so surfaces already handed out
        // for the back buffer still point to it.
        engine_raster::Surface s;
        if (!s.Resize(w, h)) return false;
        device->back = std::move(s);
        device->ResetViewport();
        return true;
    }
    engine_raster::Surface* BackBuffer() override { return &device->back; }
    engine_raster::Surface* Target() override { return device->TargetPixels(); }
    uint32_t TargetId() const override { return device->TargetId(); }
    Device* device;
};

Surface9::Surface9(Device* d, engine_raster::Surface* px, IUnknown* c, uint32_t i)
    : device(d), pixels(px), container(c), id(i) {
    container->AddRef();
    device->surfaces.insert(static_cast<IDirect3DSurface9*>(this));
}
void Surface9::FinalRelease() {
    // Must come before the container's release: that may drop the last reference on the device,
    // and the set lives inside the device. Textures and declarations keep the same order.
    device->surfaces.erase(static_cast<IDirect3DSurface9*>(this));
    container->Release();
}

Texture9::Texture9(Device* d, bool o) : device(d), opaque(o), id(g_nextId++) {
    device->AddRef();
    device->textures.insert(static_cast<IDirect3DTexture9*>(this));
}
void Texture9::FinalRelease() {
    device->textures.erase(static_cast<IDirect3DTexture9*>(this));
    device->Release();
}
HRESULT Texture9::GetSurfaceLevel(UINT level, IDirect3DSurface9** out) {
    if (!out) return D3DERR_INVALIDCALL;
    *out = nullptr;
    if (level != 0) return D3DERR_INVALIDCALL;
    Surface9* s = nullptr;
    // A new surface on each call, holding this texture as its container and carrying its id.
    HRESULT hr = plat::com::CreateObject(&s, device, &pixels, static_cast<IUnknown*>(this), id);
    if (FAILED(hr)) return hr;
    *out = s;
    return S_OK;
}

Decl9::Decl9(Device* d, DWORD f) : device(d), fvf(f) {
    device->AddRef();
    device->decls.insert(static_cast<IDirect3DVertexDeclaration9*>(this));
}
void Decl9::FinalRelease() {
    device->decls.erase(static_cast<IDirect3DVertexDeclaration9*>(this));
    device->Release();
}

void Device::Attach(D3D9Context* ctx) { ctx_ = ctx; }

engine_raster::PixelRect Device::Bounds() {
    // Reads ctx_ unchecked, so callers test it first. A 32 wide viewport on a 64 wide target with
    // a 48 wide scissor, all from x = 0, gives 0 to 32. Without the scissor test, scissor_ plays
    // no part.
    engine_raster::PixelRect r = engine_raster::Intersect(ctx_->viewport, TargetPixels()->Bounds());
    if (renderStates_[D3DRS_SCISSORTESTENABLE]) r = engine_raster::Intersect(r, scissor_);
    return r;
}

void Device::ResetViewport() {
    if (ctx_) ctx_->viewport = TargetPixels()->Bounds();
}

engine_raster::DepthStencil* Device::DepthOf() { return ctx_->Depth(); }

void Device::Sync() {
    if (!ctx_) return;
    ctx_->scissorTest = renderStates_[D3DRS_SCISSORTESTENABLE] != 0;
    ctx_->scissor = scissor_;
}

void Device::Log(EngineDrawLogEntry::Kind kind, int64_t triangles) {
    // A context without an owner has no render context to hold the log, so nothing is recorded.
    if (!ctx_ || !ctx_->owner) return;
    EngineDrawLogEntry e;
    e.kind = kind;
    e.viewport = ctx_->viewport;
    e.target = TargetId();
    e.scissorTest = renderStates_[D3DRS_SCISSORTESTENABLE] != 0;
    e.scissor = scissor_;
    e.triangles = triangles;
    RenderContextGetViewRect(ctx_->owner, &e.viewRect);
    EngineRenderLog(ctx_->owner, e);
}

HRESULT Device::Present(const RECT*, const RECT*, HWND, const void*) {
    if (!ctx_ || !ctx_->owner) return D3DERR_INVALIDCALL;
    // Logged before the render context presents, so this entry stands ahead of the one that call
    // adds.
    Log(EngineDrawLogEntry::DevicePresent);
    return RenderContextPresent(ctx_->owner, 0) == ENGINE_OK ? S_OK : D3DERR_INVALIDCALL;
}

// A fan of four corners of an axis-aligned rectangle in order round it, with u following x only
// and v following y only (the screen quad of a stereo frame): drawn by the rectangle fill, which
// covers and samples what the fan's two triangles would. False, nothing drawn, for any other
// quad.
bool DrawTexturedRect(engine_raster::Surface& target, const engine_raster::PixelRect& clip,
                      const engine_raster::ScreenVertex (&q)[4], const engine_raster::TriangleMode& mode) {
    // Walks the four sides a to b, with next as the corner after. Each side must keep exactly one
    // of x and y, and neighbouring sides must keep different ones, which leaves only true
    // rectangles, in either turn and from any first corner.
    for (int i = 0; i < 4; ++i) {
        const engine_raster::ScreenVertex &a = q[i], &b = q[(i + 1) % 4], &next = q[(i + 2) % 4];
        const bool sameX = a.x == b.x, sameY = a.y == b.y;
        if (sameX == sameY) return false;  // a diagonal, a repeated corner or a non-finite one
        if (sameX == (b.x == next.x)) return false;  // sides must turn at every corner
        // Along a vertical side u must not change, and along a horizontal one v must not;
        // otherwise the mapping is sheared and four edge values can't describe it.
        if (sameX && a.u != b.u) return false;
        if (sameY && a.v != b.v) return false;
    }
    // q[0] and q[2] are opposite corners, so these two give all four edges. With q[0] at (60.2,
    // 40.7) and q[2] at (5.5, 3.1), left and top come from q[2], right and bottom from q[0], each
    // bringing its own u or v.
    const engine_raster::ScreenVertex& left = q[0].x < q[2].x ? q[0] : q[2];
    const engine_raster::ScreenVertex& right = q[0].x < q[2].x ? q[2] : q[0];
    const engine_raster::ScreenVertex& top = q[0].y < q[2].y ? q[0] : q[2];
    const engine_raster::ScreenVertex& bottom = q[0].y < q[2].y ? q[2] : q[0];
    // Every triangle of a fan takes its flat colour from vertex 0.
    engine_raster::FillTexturedRect(target, clip, mode.centre, left.x, top.y, right.x, bottom.y, left.u, top.v, right.u,
                                    bottom.v, *mode.texture, mode.textureOpaque, q[0].argb);
    return true;
}

HRESULT Device::DrawPrimitiveUP(D3DPRIMITIVETYPE type, UINT count, const void* data, UINT stride) {
    constexpr UINT kMaxPrimitives = 1u << 20;
    // 28 bytes is one vertex: four floats of position, a 4-byte colour and two floats of texture
    // coordinate. A larger stride is allowed and the extra bytes are skipped. The count limit
    // keeps 3 * t + 2 at 3145727 or less, well within UINT.
    if (!ctx_ || !data || stride < 28 || count == 0 || count > kMaxPrimitives || !decl_ ||
        decl_->fvf != (D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1) ||
        (type != D3DPT_TRIANGLEFAN && type != D3DPT_TRIANGLELIST))
        return D3DERR_INVALIDCALL;
    const auto* bytes = static_cast<const uint8_t*>(data);
    auto vertex = [&](UINT i) {
        engine_raster::ScreenVertex v;
        // Widened before multiplying, since a large stride times the index can pass 32 bits. The
        // fields are then copied with memcpy because the caller's data need not be aligned.
        const uint8_t* p = bytes + static_cast<size_t>(i) * stride;
        float rhw;
        std::memcpy(&v.x, p, 4);
        std::memcpy(&v.y, p + 4, 4);
        std::memcpy(&v.z, p + 8, 4);
        std::memcpy(&rhw, p + 12, 4);
        std::memcpy(&v.argb, p + 16, 4);
        std::memcpy(&v.u, p + 20, 4);
        std::memcpy(&v.v, p + 24, 4);
        return v;
    };
    engine_raster::TriangleMode mode;
    mode.centre = 0;   // pre-transformed vertices: pixel centres at integer coordinates
    const DWORD* s0 = stages_[0];
    // The texture takes part only when stage 0 modulates with the texture as its first argument.
    // Otherwise mode.texture keeps its default and the rectangle path below depends on it being
    // set.
    if (textures_[0] && s0[D3DTSS_COLOROP] == D3DTOP_MODULATE && s0[D3DTSS_COLORARG1] == D3DTA_TEXTURE) {
        mode.texture = &textures_[0]->pixels;
        mode.textureOpaque = textures_[0]->opaque;
    }
    // Blending is on only for the source alpha and inverse source alpha pair; with other factors
    // alphaBlend stays false. The alpha test likewise works only for the greater-or-equal
    // comparison.
    mode.alphaBlend = renderStates_[D3DRS_ALPHABLENDENABLE] && renderStates_[D3DRS_SRCBLEND] == D3DBLEND_SRCALPHA &&
                      renderStates_[D3DRS_DESTBLEND] == D3DBLEND_INVSRCALPHA;
    mode.alphaTest = renderStates_[D3DRS_ALPHATESTENABLE] && renderStates_[D3DRS_ALPHAFUNC] == D3DCMP_GREATEREQUAL;
    mode.alphaRef = renderStates_[D3DRS_ALPHAREF] & 0xFF;
    engine_raster::PixelRect clip = Bounds();
    engine_raster::Surface& target = *TargetPixels();
    // Two fan triangles use exactly vertices 0 to 3. Blending and alpha test rule this path out
    // because DrawTexturedRect hands neither setting to the rectangle fill. A refused quad has
    // drawn nothing, so the loop below starts afresh.
    if (type == D3DPT_TRIANGLEFAN && count == 2 && mode.texture && !mode.alphaBlend && !mode.alphaTest) {
        const engine_raster::ScreenVertex q[4] = {vertex(0), vertex(1), vertex(2), vertex(3)};
        if (DrawTexturedRect(target, clip, q, mode)) {
            Log(EngineDrawLogEntry::DrawPrimitive, count);
            return S_OK;
        }
    }
    for (UINT t = 0; t < count; ++t) {
        // Triangle t of a fan is 0, t + 1, t + 2; of a list it is 3t, 3t + 1, 3t + 2. So t = 1
        // gives 0, 2, 3 in a fan and 3, 4, 5 in a list.
        UINT a = type == D3DPT_TRIANGLEFAN ? 0 : 3 * t, b = type == D3DPT_TRIANGLEFAN ? t + 1 : 3 * t + 1,
             c = type == D3DPT_TRIANGLEFAN ? t + 2 : 3 * t + 2;
        engine_raster::ScreenVertex va = vertex(a), vb = vertex(b), vc = vertex(c);
        // Each vertex's own colour: flat per triangle from its first vertex.
        engine_raster::FillTriangle(target, nullptr, clip, va, vb, vc, mode);
    }
    Log(EngineDrawLogEntry::DrawPrimitive, count);
    return S_OK;
}

std::unique_ptr<EngineRasterizerContext> MakeContext() {
    Device* d = nullptr;
    if (FAILED(plat::com::CreateObject(&d))) return nullptr;
    auto ctx = std::make_unique<D3D9Context>(d);
    // The context already owns the device at this point, so returning null destroys it, which
    // detaches and releases the device. Nothing needs freeing by hand.
    if (!d->MakeEngineDeclaration()) return nullptr;
    return ctx;
}

}  // namespace

// Installs MakeContext as the process-wide factory, then leaves filling info to the engine's own
// DirectX 9 initializer.
void D3D9RasterizerInit(EngineRasterizerInfo* info) {
    EngineRenderSetDirect3D9Factory(MakeContext);
    EngineRasterizerDirectX9()(info);
}

EngineRasterizerInitFunction D3D9Rasterizer() { return D3D9RasterizerInit; }

int D3D9ControlLiveObjects() { return g_live; }
// Affects every device in the process and stays on until called with false.
void D3D9ControlFailCreateTexture(bool on) { g_failTexture = on; }
