// In-memory images: one frame of pixels described by a bitmap header with its colour table, and
// optionally further frames of the same format, each with a signed per-frame value (a delay that
// the image stores and sums without interpreting). An image has no lock: one thread at a time.
// Memory comes from the framework's memory service; pixels over caller memory are never freed.
#pragma once

#include <cstddef>

#include "framework/include/velmora/base.h"
#include "framework/include/velmora/bitmap.h"

// {0D7B3EFC-CF0B-4FEF-95E4-64EBA4E52472}
VELMORA_GUID(IID_ICoImage, 0x0D7B3EFC, 0xCF0B, 0x4FEF, 0x95, 0xE4, 0x64, 0xEB, 0xA4, 0xE5, 0x24, 0x72);
// {1AFB5126-1EA7-44F9-82E0-FE7BC847F50E}
VELMORA_GUID(IID_ICoImageHelper, 0x1AFB5126, 0x1EA7, 0x44F9, 0x82, 0xE0, 0xFE, 0x7B, 0xC8, 0x47, 0xF5, 0x0E);

// Pixel formats, as video media subtypes, with their bits per pixel.
// {E436EB7E-524F-11CE-9F53-0020AF0BA770}, 32
VELMORA_GUID(MEDIASUBTYPE_RGB32, 0xE436EB7E, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
// {773C9AC0-3274-11D0-B724-00AA006C1A01}, 32
VELMORA_GUID(MEDIASUBTYPE_ARGB32, 0x773C9AC0, 0x3274, 0x11D0, 0xB7, 0x24, 0x00, 0xAA, 0x00, 0x6C, 0x1A, 0x01);
// {E436EB7D-524F-11CE-9F53-0020AF0BA770}, 24
VELMORA_GUID(MEDIASUBTYPE_RGB24, 0xE436EB7D, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
// {E436EB7B-524F-11CE-9F53-0020AF0BA770}, 16
VELMORA_GUID(MEDIASUBTYPE_RGB565, 0xE436EB7B, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
// {E436EB7C-524F-11CE-9F53-0020AF0BA770}, 16
VELMORA_GUID(MEDIASUBTYPE_RGB555, 0xE436EB7C, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
// {E436EB7A-524F-11CE-9F53-0020AF0BA770}, 8
VELMORA_GUID(MEDIASUBTYPE_RGB8, 0xE436EB7A, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
// {59565955-0000-0010-8000-00AA00389B71} ("UYVY"), 16
VELMORA_GUID(MEDIASUBTYPE_UYVY, 0x59565955, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
// {32595559-0000-0010-8000-00AA00389B71} ("YUY2"), 16
VELMORA_GUID(MEDIASUBTYPE_YUY2, 0x32595559, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);

// The format of an image. Given to the factories, the sign of height selects the row order
// (0 or more: top-down); as an image holds it, width and height are absolute values.
struct CoImageInfo {
    GUID subtype;       // one of the MEDIASUBTYPE_ values, or GUID_NULL for an unknown depth
    INT resolutionX;    // dots per inch
    INT resolutionY;
    INT height;
    INT width;
    INT bitsPerPixel;
};
static_assert(sizeof(CoImageInfo) == 36);
static_assert(offsetof(CoImageInfo, resolutionX) == 16 && offsetof(CoImageInfo, resolutionY) == 20);
static_assert(offsetof(CoImageInfo, height) == 24 && offsetof(CoImageInfo, width) == 28);
static_assert(offsetof(CoImageInfo, bitsPerPixel) == 32);

// Where one frame lies in memory.
struct CoImageContext {
    BITMAPINFOHEADER* header;  // the frame's header; its colour table follows it
    void* block;               // the memory-service block freed with the image, or null
    BYTE* bits;                // the pixel row lowest in memory
    RGBQUAD* palette;          // the colour table: header + 40 bytes
    INT paletteBytes;          // colour-table entries x 4
    INT topDown;               // 1: logical row r at bits + r x pitch; 0: at bits + (height-1-r) x pitch
    INT pitch;                 // bytes from one row to the next in memory, always positive
};

// One image frame. Logical row 0 is the top row: for a top-down image the first row in memory,
// otherwise the last. The header's biWidth and biHeight are always positive; IsTopDown tells
// the row order. Pointers handed out point into the image and stay valid while it lives.
struct ICoImage : IUnknown {
    // Stores the frame's header (followed by its colour table) in *out; S_OK.
    virtual HRESULT STDMETHODCALLTYPE GetHeader(BITMAPINFOHEADER** out) = 0;

    // The address of logical row 0, as GetScanLine(0).
    virtual BYTE* STDMETHODCALLTYPE GetBits() = 0;

    virtual INT STDMETHODCALLTYPE GetBitsPerPixel() = 0;

    // The header's horizontal resolution in pixels per metre (96 dots per inch give 3780).
    virtual LONG STDMETHODCALLTYPE GetXPelsPerMeter() = 0;

    // The header's vertical resolution in pixels per metre.
    virtual LONG STDMETHODCALLTYPE GetYPelsPerMeter() = 0;

    // Stores in *out a new one-frame, top-down image of the same format and owner holding a copy
    // of this frame's pixels in the same logical row order; further frames and per-frame values
    // are not copied. On failure *out is null and the error is returned.
    virtual HRESULT STDMETHODCALLTYPE Clone(ICoImage** out) = 0;

    // The height in rows (positive).
    virtual INT STDMETHODCALLTYPE GetHeight() = 0;

    // Stores in *bits the address of a rectangle's row lowest in memory (its top row for a
    // top-down image, its bottom row otherwise) and in *pitch the positive pitch. The RECT is
    // read as left = x, top = y, right = width, bottom = height of the rectangle, not as edges;
    // a null rect means the whole image. E_INVALIDARG for a rectangle that is empty or reaches
    // outside the image, E_FAIL for images of fewer than 8 bits per pixel.
    virtual HRESULT STDMETHODCALLTYPE LockRect(BYTE** bits, INT* pitch, const RECT* rect) = 0;

    // The image's format record; plug-ins read it directly.
    virtual const CoImageInfo* STDMETHODCALLTYPE GetInfo() = 0;

    // 1 when logical rows run forward in memory, 0 when they are stored bottom-up.
    virtual BOOL STDMETHODCALLTYPE IsTopDown() = 0;

    // The colour table (directly behind the header); meaningful for 1, 4 and 8 bits per pixel.
    virtual RGBQUAD* STDMETHODCALLTYPE GetPalette() = 0;

    // The colour table's size in bytes (entries x 4; 0 without a table).
    virtual INT STDMETHODCALLTYPE GetPaletteSize() = 0;

    // The step in bytes from one logical row to the next: the pitch, negative for a bottom-up
    // image.
    virtual INT STDMETHODCALLTYPE GetPitch() = 0;

    // Stores the value of pixel (x, y) in *out, with y counted in memory order whatever the row
    // order: for 1, 4 and 8 bits the colour-table entry of its index as a 32-bit word, for 24 bits
    // first byte x 65536 + second x 256 + third, for 32 bits the pixel's word, for other depths
    // and outside the image 0. S_OK.
    virtual HRESULT STDMETHODCALLTYPE GetPixel(DWORD* out, INT x, INT y) = 0;

    // Stores in *out a new image that shows a rectangle of this one (read as LockRect reads it;
    // null for the whole image). The view shares the pixels, so writing through it changes this
    // image, and it keeps this image alive. LockRect's failures are returned.
    virtual HRESULT STDMETHODCALLTYPE CreateView(ICoImage** out, const RECT* rect) = 0;

    // The address of logical row `row`; rows outside 0 .. height - 1 are clamped to it.
    virtual BYTE* STDMETHODCALLTYPE GetScanLine(INT row) = 0;

    // The width in pixels (positive).
    virtual INT STDMETHODCALLTYPE GetWidth() = 0;
};

// The frame list of an image (another face of the same object). Frame 0 is the image itself;
// frames 1 .. n - 1 are images of their own with the same format, kept with one reference each.
struct ICoImageHelper : IUnknown {
    // Appends a new frame of the same format with new (uncleared) pixels and per-frame value
    // `value`, and stores it in *out with one reference for the caller.
    virtual HRESULT STDMETHODCALLTYPE AddFrame(ICoImage** out, INT value) = 0;

    // The number of frames n, at least 1.
    virtual UINT STDMETHODCALLTYPE GetFrameCount() = 0;

    // The per-frame value of frame `index`; for an index at or past n the number E_NOINTERFACE
    // comes back in its place.
    virtual INT STDMETHODCALLTYPE GetFrameDelay(UINT index) = 0;

    // Stores frame `index` in *out with one reference (index 0: this image's ICoImage).
    // E_NOINTERFACE for an index at or past n.
    virtual HRESULT STDMETHODCALLTYPE GetFrame(ICoImage** out, UINT index) = 0;

    // The sum of the per-frame values of all n frames.
    virtual INT STDMETHODCALLTYPE GetTotalDelay() = 0;

    // Removes `frame` (compared by interface pointer) and its value from frames 1 .. n - 1 and
    // releases it. E_NOINTERFACE when it is not one of them.
    virtual HRESULT STDMETHODCALLTYPE RemoveFrame(ICoImage* frame) = 0;

    // Drops the last frames or appends new ones with value 0 until there are `count`; appending
    // stops at the first failure, which is returned. E_INVALIDARG for 0.
    virtual HRESULT STDMETHODCALLTYPE SetFrameCount(UINT count) = 0;

    // Sets the per-frame value of frame `index`. E_NOINTERFACE for an index at or past n.
    virtual HRESULT STDMETHODCALLTYPE SetFrameDelay(UINT index, INT value) = 0;
};
