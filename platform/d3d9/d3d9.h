// A software Direct3D 9 device over the engine stand-in's frame buffers: render targets and
// textures are ARGB8888 buffers, pre-transformed quads are filled by the engine's rasterizer.
// Only the calls the player makes exist, in an order of our own. Every method checks its
// arguments and answers a failure HRESULT (out-pointers nulled) rather than crash or write outside
// a surface. Textures, surfaces and declarations each hold a reference on their device, so they
// may be released after the render context is gone; the device goes with its last reference.
// One thread at a time (the engine context's).
#pragma once

#include "platform/com/unknown.h"
#include "platform/engine/engine_render.h"
#include "platform/win32/gdi.h"
#include "platform/win32/types.h"

typedef DWORD D3DCOLOR;

enum D3DFORMAT : DWORD { D3DFMT_UNKNOWN = 0, D3DFMT_A8R8G8B8 = 21, D3DFMT_X8R8G8B8 = 22 };
enum D3DPOOL : DWORD { D3DPOOL_DEFAULT = 0 };
enum : DWORD { D3DUSAGE_RENDERTARGET = 0x1 };
enum : DWORD { D3DCLEAR_TARGET = 0x1, D3DCLEAR_ZBUFFER = 0x2, D3DCLEAR_STENCIL = 0x4 };
enum D3DPRIMITIVETYPE : DWORD { D3DPT_TRIANGLELIST = 4, D3DPT_TRIANGLEFAN = 6 };
enum : DWORD { D3DFVF_XYZRHW = 0x004, D3DFVF_DIFFUSE = 0x040, D3DFVF_TEX1 = 0x100 };

// Render states the device acts on; others are stored.
enum D3DRENDERSTATETYPE : DWORD {
    D3DRS_ALPHATESTENABLE = 15,
    D3DRS_SRCBLEND = 19,
    D3DRS_DESTBLEND = 20,
    D3DRS_ALPHAREF = 24,
    D3DRS_ALPHAFUNC = 25,
    D3DRS_ALPHABLENDENABLE = 27,
    D3DRS_SCISSORTESTENABLE = 174,
    D3DRS_MAX = 256,
};
enum : DWORD { D3DBLEND_ZERO = 1, D3DBLEND_ONE = 2, D3DBLEND_SRCALPHA = 5, D3DBLEND_INVSRCALPHA = 6 };
enum : DWORD { D3DCMP_GREATEREQUAL = 7, D3DCMP_ALWAYS = 8 };
// Texture stage states and their values.
enum D3DTEXTURESTAGESTATETYPE : DWORD {
    D3DTSS_COLOROP = 1,
    D3DTSS_COLORARG1 = 2,
    D3DTSS_COLORARG2 = 3,
    D3DTSS_ALPHAOP = 4,
    D3DTSS_ALPHAARG1 = 5,
    D3DTSS_ALPHAARG2 = 6,
    D3DTSS_MAX = 33,
};
enum : DWORD { D3DTOP_SELECTARG1 = 2, D3DTOP_MODULATE = 4, D3DTA_DIFFUSE = 0, D3DTA_TEXTURE = 2 };
constexpr DWORD kD3D9MaxStages = 8;

struct D3DRECT {
    LONG x1, y1, x2, y2;
};

VELMORA_GUID(IID_IDirect3DDevice9, 0x6d3a9e01, 0x7b1c, 0x4e1f, 0x9a, 0x10, 0x56, 0x4c, 0x4d, 0x52, 0x44, 0x01);
VELMORA_GUID(IID_IDirect3DSurface9, 0x6d3a9e02, 0x7b1c, 0x4e1f, 0x9a, 0x10, 0x56, 0x4c, 0x4d, 0x52, 0x44, 0x02);
VELMORA_GUID(IID_IDirect3DTexture9, 0x6d3a9e03, 0x7b1c, 0x4e1f, 0x9a, 0x10, 0x56, 0x4c, 0x4d, 0x52, 0x44, 0x03);
VELMORA_GUID(IID_IDirect3DVertexDeclaration9, 0x6d3a9e04, 0x7b1c, 0x4e1f, 0x9a, 0x10, 0x56, 0x4c, 0x4d, 0x52, 0x44, 0x04);

// A colour buffer: a render target or a texture's level.
struct IDirect3DSurface9 : IUnknown {
    // Width and height.
    virtual HRESULT STDMETHODCALLTYPE GetSize(UINT* width, UINT* height) = 0;
};

struct IDirect3DTexture9 : IUnknown {
    // Level 0's surface with one new reference; D3DERR_INVALIDCALL for another level.
    virtual HRESULT STDMETHODCALLTYPE GetSurfaceLevel(UINT level, IDirect3DSurface9** out) = 0;
};

struct IDirect3DVertexDeclaration9 : IUnknown {
    // The FVF code the declaration stands for (0: the engine's own).
    virtual HRESULT STDMETHODCALLTYPE GetFVF(DWORD* fvf) = 0;
};

struct IDirect3DDevice9 : IUnknown {
    // Render target `index` (only 0) with one new reference.
    virtual HRESULT STDMETHODCALLTYPE GetRenderTarget(DWORD index, IDirect3DSurface9** out) = 0;
    // Holds a reference on `surface` (of this device) and resets the viewport to its whole area.
    virtual HRESULT STDMETHODCALLTYPE SetRenderTarget(DWORD index, IDirect3DSurface9* surface) = 0;
    // One level, usage D3DUSAGE_RENDERTARGET or 0, X8R8G8B8 or A8R8G8B8, the default pool, sides
    // 1..4096.
    virtual HRESULT STDMETHODCALLTYPE CreateTexture(UINT width, UINT height, UINT levels, DWORD usage,
                                                    D3DFORMAT format, D3DPOOL pool, IDirect3DTexture9** out,
                                                    HANDLE* shared) = 0;
    // Clears the viewport (∩ scissor when its test is on); with rectangles, each ∩ that.
    virtual HRESULT STDMETHODCALLTYPE Clear(DWORD count, const D3DRECT* rects, DWORD flags, D3DCOLOR color, float z,
                                            DWORD stencil) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetRenderState(D3DRENDERSTATETYPE state, DWORD value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRenderState(D3DRENDERSTATETYPE state, DWORD* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetScissorRect(const RECT* rect) = 0;
    // Binds `texture` (of this device, or null) to stage `stage`.
    virtual HRESULT STDMETHODCALLTYPE SetTexture(DWORD stage, IDirect3DTexture9* texture) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD* value) = 0;
    // The render context's present: back buffer to window surface, count, dump.
    virtual HRESULT STDMETHODCALLTYPE Present(const RECT* source, const RECT* dest, HWND window, const void* dirty) = 0;
    // The current declaration (never null) with one new reference.
    virtual HRESULT STDMETHODCALLTYPE GetVertexDeclaration(IDirect3DVertexDeclaration9** out) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetVertexDeclaration(IDirect3DVertexDeclaration9* declaration) = 0;
    // Only 0x144 (XYZRHW | DIFFUSE | TEX1).
    virtual HRESULT STDMETHODCALLTYPE SetFVF(DWORD fvf) = 0;
    // Fans and lists of pre-transformed vertices (x, y, z, rhw, ARGB, u, v), stride >= 28.
    virtual HRESULT STDMETHODCALLTYPE DrawPrimitiveUP(D3DPRIMITIVETYPE type, UINT count, const void* vertices,
                                                      UINT stride) = 0;
};

constexpr HRESULT D3DERR_INVALIDCALL = static_cast<HRESULT>(0x8876086C);
constexpr HRESULT D3DERR_OUTOFVIDEOMEMORY = static_cast<HRESULT>(0x8876017C);

// The "DirectX 9" rasterizer's initialisation function: installs the device's factory with the
// engine and offers the "DirectX 9" driver.
void D3D9RasterizerInit(EngineRasterizerInfo* info);
EngineRasterizerInitFunction D3D9Rasterizer();

// Controls for tests: objects alive (devices, textures, surfaces, declarations), and a hook that
// makes CreateTexture fail.
int D3D9ControlLiveObjects();
void D3D9ControlFailCreateTexture(bool on);
