// CCoMemImage: the framework's in-memory image (ICoImage and ICoImageHelper, see
// framework/include/velmora/image.h). One frame of pixels described by a bitmap header and its
// colour table, plus a list of further frames of the same format, each with a per-frame value.
// Its pixels are new memory of the memory service, pixels the caller owns (never freed here), or
// a rectangle of another image (a view, which keeps that image alive).
//
// Sizes that callers, codecs and files pass in are computed in 64 bits before they drive an
// allocation or an address: a pitch above INT_MAX or a block beyond the memory service's 32-bit
// size is E_OUTOFMEMORY before anything is allocated, and every pixel address stays inside the
// frame. An image made through the class map without an initialiser answers as an empty image.
// No lock: one thread at a time uses an image; distinct images may live on distinct threads.
#pragma once

#include <vector>

#include "framework/include/velmora/image.h"
#include "framework/include/velmora/memory.h"
#include "platform/com/com_ptr.h"
#include "platform/com/object.h"

namespace velmora::script {

// Bits per pixel of a media subtype: 32 for RGB32 and ARGB32, 24 for RGB24, 16 for RGB565,
// RGB555, UYVY and YUY2, 8 for RGB8, 0 for any other.
INT GetSubtypeBitCount(REFGUID subtype);

// The subtype of an image over caller pixels of `bitsPerPixel` bits: RGB8, RGB565, RGB24 and
// ARGB32 for 8, 16, 24 and 32, GUID_NULL for any other count.
const GUID& GetBitCountSubtype(INT bitsPerPixel);

// Colour-table entries of a depth: 2 for 1 bit, 16 for 4, 256 for 8, none for any other.
INT GetColorTableEntries(INT bitsPerPixel);

// A header's pixels per metre for `dotsPerInch`: rounded to the nearest (96 gives 3780),
// held to the range of a 32-bit value.
LONG PelsPerMeter(INT dotsPerInch);

// The bytes of one row's pixels, ceil(width x bits / 8), in 64 bits; 0 for a depth of 0 or less.
LONGLONG ImageRowBytes(INT width, INT bitsPerPixel);

class CCoMemImage final : public plat::com::Object<CCoMemImage, plat::com::Entry<ICoImage, IID_ICoImage>,
                                                   plat::com::Entry<ICoImageHelper, IID_ICoImageHelper>>,
                          public CoImageContext,
                          public CoImageInfo {
public:
    // The class map makes it only inside an outer object; the factories make it alone.
    static constexpr bool kAggregatable = true;

    // An empty image: resolution 96 x 96, top-down, no format, no memory, one frame of value 0.
    CCoMemImage();

    // Binds the published memory service, when one is published. Never fails.
    HRESULT FinalConstruct();

    // Gives the block back, then releases parent, memory service and owner, then the further
    // frames. Caller pixels and a view's source pixels are never freed here.
    void FinalRelease();

    // Binds `memory` unless a service is bound already (FinalConstruct found one published):
    // the maker's service, for when none is published.
    void BindMemoryIfNone(ICoMemory* memory);

    // Initialisers: each is called once, on a new image, before it is handed out; a second call
    // answers E_UNEXPECTED. On failure the maker releases the half-made image.

    // New pixel memory for an image of format `info` (its height's sign picks the row order; the
    // depth comes from the subtype), keeping `owner`, then frameCount - 1 added frames (0 or 1:
    // one frame). The pixels are not cleared; an 8-bit image gets a grey colour table.
    // E_INVALIDARG for a subtype of 0 bits, a zero width or height, or a width or height of
    // INT_MIN; E_OUTOFMEMORY for a pitch above INT_MAX, a block beyond 32 bits, no memory
    // service or a refused block; an added frame's failure as it comes.
    HRESULT AllocImageFrames(const CoImageInfo& info, IUnknown* owner, INT frameCount);

    // One frame over `bits`, which the caller owns and keeps alive while the image lives: the
    // subtype from the bit count, width and height as absolute values (the sign of height picks
    // the row order), pitch and bit count as passed, resolution 0 x 0, a zeroed colour table.
    // E_INVALIDARG for a width or height of INT_MIN, null bits for an image with pixels, or a
    // pitch below zero or below the row's ceil(width x bits / 8) bytes; E_OUTOFMEMORY when the
    // header cannot be had.
    HRESULT WrapImageBits(INT width, INT height, INT pitch, INT bitsPerPixel, void* bits);

    // One frame showing a rectangle of `source`, whose memory is `sourceContext`: the source's
    // pitch, row order and colour table, the format `info` (the rectangle's size), a header of
    // its own copied from the source's with the view's size and biSizeImage 0, and `bits` (the
    // rectangle's row lowest in memory). Keeps a reference on `source`. E_OUTOFMEMORY when the
    // header cannot be had.
    HRESULT AttachImageFrame(ICoImage* source, const CoImageContext& sourceContext, const CoImageInfo& info,
                             BYTE* bits);

    // ICoImage. Null out-pointers give E_POINTER. An empty image has zero sizes and null
    // addresses, and LockRect, CreateView and Clone answer E_FAIL on it. GetPixel addresses by
    // the depth the image was made with and answers 0 for an index past the colour table.
    HRESULT STDMETHODCALLTYPE GetHeader(BITMAPINFOHEADER** out) override;
    BYTE* STDMETHODCALLTYPE GetBits() override;
    INT STDMETHODCALLTYPE GetBitsPerPixel() override;
    LONG STDMETHODCALLTYPE GetXPelsPerMeter() override;
    LONG STDMETHODCALLTYPE GetYPelsPerMeter() override;
    HRESULT STDMETHODCALLTYPE Clone(ICoImage** out) override;
    INT STDMETHODCALLTYPE GetHeight() override;
    HRESULT STDMETHODCALLTYPE LockRect(BYTE** bits, INT* pitch, const RECT* rect) override;
    const CoImageInfo* STDMETHODCALLTYPE GetInfo() override;
    BOOL STDMETHODCALLTYPE IsTopDown() override;
    RGBQUAD* STDMETHODCALLTYPE GetPalette() override;
    INT STDMETHODCALLTYPE GetPaletteSize() override;
    INT STDMETHODCALLTYPE GetPitch() override;
    HRESULT STDMETHODCALLTYPE GetPixel(DWORD* out, INT x, INT y) override;
    HRESULT STDMETHODCALLTYPE CreateView(ICoImage** out, const RECT* rect) override;
    BYTE* STDMETHODCALLTYPE GetScanLine(INT row) override;
    INT STDMETHODCALLTYPE GetWidth() override;

    // ICoImageHelper. AddFrame answers E_FAIL on an empty image; a list that cannot grow gives
    // E_OUTOFMEMORY. GetTotalDelay sums with 32-bit wrap-around.
    HRESULT STDMETHODCALLTYPE AddFrame(ICoImage** out, INT value) override;
    UINT STDMETHODCALLTYPE GetFrameCount() override;
    INT STDMETHODCALLTYPE GetFrameDelay(UINT index) override;
    HRESULT STDMETHODCALLTYPE GetFrame(ICoImage** out, UINT index) override;
    INT STDMETHODCALLTYPE GetTotalDelay() override;
    HRESULT STDMETHODCALLTYPE RemoveFrame(ICoImage* frame) override;
    HRESULT STDMETHODCALLTYPE SetFrameCount(UINT count) override;
    HRESULT STDMETHODCALLTYPE SetFrameDelay(UINT index, INT value) override;

    // The owner kept at creation (no reference added); null without one.
    IUnknown* Owner() const { return owner_.Get(); }
    // The image a view shows (no reference added); null for other images.
    ICoImage* Parent() const { return parent_.Get(); }

private:
    // Header, palette and paletteBytes for a header block at `at` of this image's format, with
    // `entries` colour-table entries and biSizeImage `sizeImage`; the table is not touched.
    void FillHeader(BYTE* at, INT entries, DWORD sizeImage);
    // This image's format with the height signed by its row order, as the factories take it.
    CoImageInfo SignedFormat() const;
    bool Initialised() const { return header != nullptr; }

    std::vector<plat::com::ComPtr<ICoImage>> frames_;  // frames 1 .. n - 1
    std::vector<INT> values_;                          // one per frame, frame 0 first
    plat::com::ComPtr<IUnknown> owner_;
    plat::com::ComPtr<ICoMemory> memory_;
    plat::com::ComPtr<ICoImage> parent_;  // views: the image whose pixels they show
};

// Makers, as the object factory and the memory service hand images out. `memory` is the maker's
// memory service, used when none is published. Each stores the image's ICoImage face in *out
// with one reference, or null and the initialiser's failure (the half-made image released).

// New pixels: AllocImageFrames(info, owner, frames).
HRESULT CreateMemImage(ICoMemory* memory, IUnknown* owner, const CoImageInfo& info, INT frames, ICoImage** out);

// Caller pixels: WrapImageBits(width, height, pitch, bitsPerPixel, bits).
HRESULT CreateMemImageOver(ICoMemory* memory, INT width, INT height, INT pitch, INT bitsPerPixel, void* bits,
                           ICoImage** out);

}  // namespace velmora::script
