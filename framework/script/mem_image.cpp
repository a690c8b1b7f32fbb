// The in-memory image. Every block and every pixel copy goes through the bound memory service;
// sizes and addresses are computed in 64 bits so that no caller's size can wrap them.
#include "framework/script/mem_image.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "framework/base/published.h"

namespace velmora::script {

namespace {

constexpr LONGLONG kHeaderBytes = sizeof(BITMAPINFOHEADER);
constexpr LONGLONG kBlockLimit = 0xFFFFFFFFll;  // ICoMemory::Alloc takes a 32-bit size
constexpr uintptr_t kBitsAlignment = 16;

// Widened before the negation, because -INT_MIN does not fit an INT. The callers that narrow the
// result back to INT have refused INT_MIN first.
LONGLONG Absolute(INT value) { return value < 0 ? -static_cast<LONGLONG>(value) : value; }

// A new image on the published memory service or `memory`, initialised by `init`. On failure
// the half-made image is released and *out stays null.
template <class Init>
HRESULT MakeImage(ICoMemory* memory, Init&& init, CCoMemImage** out) {
    *out = nullptr;
    CCoMemImage* image = nullptr;
    HRESULT hr = plat::com::CreateObject(&image);
    if (FAILED(hr)) return hr;
    // The argument is only a fallback: an image that already holds a published memory service
    // keeps it.
    image->BindMemoryIfNone(memory);
    hr = init(image);
    if (FAILED(hr)) {
        // `init` may fail after it has allocated the block or added frames, so the image is
        // released rather than reused; FinalRelease gives the block back.
        image->Release();
        return hr;
    }
    *out = image;
    return S_OK;
}

}  // namespace

// Answers 0 for a subtype it does not know, which AllocImageFrames takes as an invalid argument.
INT GetSubtypeBitCount(REFGUID subtype) {
    if (IsEqualGUID(subtype, MEDIASUBTYPE_RGB32) || IsEqualGUID(subtype, MEDIASUBTYPE_ARGB32)) return 32;
    if (IsEqualGUID(subtype, MEDIASUBTYPE_RGB24)) return 24;
    if (IsEqualGUID(subtype, MEDIASUBTYPE_RGB565) || IsEqualGUID(subtype, MEDIASUBTYPE_RGB555) ||
        IsEqualGUID(subtype, MEDIASUBTYPE_UYVY) || IsEqualGUID(subtype, MEDIASUBTYPE_YUY2)) {
        return 16;
    }
    if (IsEqualGUID(subtype, MEDIASUBTYPE_RGB8)) return 8;
    return 0;
}

// Not a full inverse of GetSubtypeBitCount: 16 bits answers RGB565 although RGB555, UYVY and YUY2
// have 16 bits too, and 32 answers ARGB32 although RGB32 shares that depth. Depths 1 and 4 have a
// colour table but get GUID_NULL here, so an image wrapped at those depths carries no usable
// subtype.
const GUID& GetBitCountSubtype(INT bitsPerPixel) {
    switch (bitsPerPixel) {
        case 8: return MEDIASUBTYPE_RGB8;
        case 16: return MEDIASUBTYPE_RGB565;
        case 24: return MEDIASUBTYPE_RGB24;
        case 32: return MEDIASUBTYPE_ARGB32;
        default: return GUID_NULL;
    }
}

INT GetColorTableEntries(INT bitsPerPixel) {
    switch (bitsPerPixel) {
        case 1: return 2;
        case 4: return 16;
        case 8: return 256;
        default: return 0;
    }
}

// An inch is 254/10000 of a metre, and adding 0.5 before the floor rounds to the nearest: 96 dpi
// gives 3779.53, stored as 3780. The clamp has to come before the cast, since converting a double
// outside the range of LONG is undefined.
LONG PelsPerMeter(INT dotsPerInch) {
    const double perMetre = std::floor(static_cast<double>(dotsPerInch) * 10000.0 / 254.0 + 0.5);
    // Resolutions beyond about 5 million dots per inch would not fit the header's field.
    return static_cast<LONG>(std::clamp(perMetre, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
}

// The bytes a row's pixels really occupy, rounded up to a whole byte but without padding: 3 pixels
// of 4 bits are 12 bits, so (12 + 7) / 8 = 2 bytes. Pitch checks and copies use it where the pitch
// would claim bytes past the last pixel.
LONGLONG ImageRowBytes(INT width, INT bitsPerPixel) {
    if (bitsPerPixel <= 0 || width <= 0) return 0;
    return (static_cast<LONGLONG>(width) * bitsPerPixel + 7) / 8;
}

CCoMemImage::CCoMemImage() : CoImageContext{}, CoImageInfo{} {
    resolutionX = resolutionY = 96;
    topDown = 1;
    // The image is its own frame 0, and this is its value. From here on values_ is one longer than
    // frames_: frames_[i] belongs to values_[i + 1], and the methods that add or remove frames
    // must change both lists together.
    values_.push_back(0);
}

HRESULT CCoMemImage::FinalConstruct() {
    memory_ = HoldPublished(&PublishedServices::memory);
    return S_OK;
}

void CCoMemImage::FinalRelease() {
    // The block must go back before memory_ is reset, as the same service frees it. The pixels are
    // not freed separately: they lie inside the block, in the caller's memory, or in the source
    // image that parent_ holds.
    if (block != nullptr && memory_) memory_->Free(block);
    block = nullptr;
    header = nullptr;
    bits = nullptr;
    palette = nullptr;
    parent_.Reset();
    memory_.Reset();
    owner_.Reset();
    values_.clear();
    frames_.clear();
}

void CCoMemImage::BindMemoryIfNone(ICoMemory* memory) {
    if (!memory_) memory_ = plat::com::ComPtr<ICoMemory>(memory);
}

// Writes the header at `at` and places the colour table directly behind it. The size, depth and
// resolution fields must be set before the call, because the header is filled from them. biHeight
// gets the positive height for either row order; only topDown records the order.
void CCoMemImage::FillHeader(BYTE* at, INT entries, DWORD sizeImage) {
    header = reinterpret_cast<BITMAPINFOHEADER*>(at);
    *header = BITMAPINFOHEADER{};
    header->biSize = sizeof(BITMAPINFOHEADER);
    header->biWidth = width;
    header->biHeight = height;
    header->biPlanes = 1;
    header->biBitCount = static_cast<WORD>(bitsPerPixel);
    header->biCompression = BI_RGB;
    header->biSizeImage = sizeImage;
    header->biXPelsPerMeter = PelsPerMeter(resolutionX);
    header->biYPelsPerMeter = PelsPerMeter(resolutionY);
    header->biClrUsed = static_cast<DWORD>(entries);
    header->biClrImportant = 0;
    palette = reinterpret_cast<RGBQUAD*>(at + kHeaderBytes);
    paletteBytes = entries * 4;
}

// Makes an image with its own pixels, in one block that holds header, colour table and rows. A
// negative info.height asks for bottom-up rows. Fields are set before the later checks can fail,
// so after an error the image is to be dropped, as MakeImage does. The image counts as the first
// frame, so a frameCount of 0 or 1 adds none.
HRESULT CCoMemImage::AllocImageFrames(const CoImageInfo& info, IUnknown* owner, INT frameCount) {
    if (Initialised()) return E_UNEXPECTED;
    owner_ = plat::com::ComPtr<IUnknown>(owner);
    if (info.width == INT_MIN || info.height == INT_MIN) return E_INVALIDARG;
    subtype = info.subtype;
    resolutionX = info.resolutionX;
    resolutionY = info.resolutionY;
    width = static_cast<INT>(Absolute(info.width));
    height = static_cast<INT>(Absolute(info.height));
    topDown = info.height >= 0 ? 1 : 0;
    bitsPerPixel = GetSubtypeBitCount(subtype);
    if (bitsPerPixel == 0 || width == 0 || height == 0) return E_INVALIDARG;

    // Rows padded to 4 bytes; everything in 64 bits before it is allowed to drive the block.
    const LONGLONG rowPitch = ((static_cast<LONGLONG>(width) * bitsPerPixel) / 8 + 3) & ~LONGLONG{3};
    // pitch is an INT, so a longer row cannot be described. As an example of the padding, 5 pixels
    // of 24 bits take 15 bytes and get a pitch of 16.
    if (rowPitch > INT_MAX) return E_OUTOFMEMORY;
    const INT entries = GetColorTableEntries(bitsPerPixel);
    const LONGLONG headerBytes = kHeaderBytes + LONGLONG{entries} * 4;
    const LONGLONG pixelBytes = rowPitch * height;
    // The extra bytes leave room to move the pixels up to the next 16-byte boundary, which takes
    // at most 15.
    const LONGLONG blockBytes = pixelBytes + headerBytes + 31;
    // Passing this check also makes the later narrowing of blockBytes to UINT and of pixelBytes to
    // DWORD exact.
    if (blockBytes > kBlockLimit) return E_OUTOFMEMORY;
    if (!memory_) return E_OUTOFMEMORY;
    pitch = static_cast<INT>(rowPitch);

    block = memory_->Alloc(static_cast<UINT>(blockBytes));
    if (block == nullptr) return E_OUTOFMEMORY;
    // The pixels start on a 16-byte boundary with the header and its table right before them.
    const uintptr_t start = reinterpret_cast<uintptr_t>(block);
    // For 8 bits the header and table take 40 + 1024 = 1064 bytes. With a block at 4096 the sum is
    // 5160, rounded up to 5168 for the pixels; the header then starts at 5168 - 1064 = 4104. So
    // the header need not be at the start of the block, and `block` has to be kept for Free.
    const uintptr_t aligned = (start + static_cast<uintptr_t>(headerBytes) + kBitsAlignment - 1) & ~(kBitsAlignment - 1);
    bits = reinterpret_cast<BYTE*>(aligned);
    FillHeader(bits - headerBytes, entries, static_cast<DWORD>(pixelBytes));
    // An 8-bit image starts with a grey ramp, so a pixel's index is also its brightness until the
    // table is changed.
    if (bitsPerPixel == 8) {
        for (INT i = 0; i < entries; ++i) {
            const BYTE grey = static_cast<BYTE>(i);
            palette[i] = RGBQUAD{grey, grey, grey, 0};
        }
    } else if (entries > 0) {
        std::memset(palette, 0, static_cast<size_t>(paletteBytes));
    }
    values_.assign(1, 0);

    // AddFrame passes a frame count of 1 for the new image, so this does not recurse further. The
    // frame list keeps its own reference; the one handed out is dropped here.
    for (INT frame = 2; frame <= frameCount; ++frame) {
        ICoImage* added = nullptr;
        const HRESULT hr = AddFrame(&added, 0);
        if (FAILED(hr)) return hr;
        added->Release();
    }
    return S_OK;
}

// Describes pixels that belong to the caller: only the header and colour table are allocated, and
// `pixels` is neither copied nor freed, so it must outlive the image. A negative height means
// bottom-up rows.
HRESULT CCoMemImage::WrapImageBits(INT givenWidth, INT givenHeight, INT givenPitch, INT givenBits, void* pixels) {
    if (Initialised()) return E_UNEXPECTED;
    if (givenWidth == INT_MIN || givenHeight == INT_MIN) return E_INVALIDARG;
    const INT absWidth = static_cast<INT>(Absolute(givenWidth));
    const INT absHeight = static_cast<INT>(Absolute(givenHeight));
    const bool hasPixels = absWidth != 0 && absHeight != 0;
    // An image with no area may come without pixels; bits then stays null and the methods that
    // read pixels check for that.
    if (hasPixels && pixels == nullptr) return E_INVALIDARG;
    // Row order comes from the sign of the height, so a negative pitch is refused. The pitch must
    // cover the row's own bytes but needs no 4-byte padding: 10 pixels of 24 bits accept 30.
    if (givenPitch < 0 || givenPitch < ImageRowBytes(absWidth, givenBits)) return E_INVALIDARG;
    if (!memory_) return E_OUTOFMEMORY;

    subtype = GetBitCountSubtype(givenBits);
    width = absWidth;
    height = absHeight;
    bitsPerPixel = givenBits;
    pitch = givenPitch;
    resolutionX = resolutionY = 0;
    topDown = givenHeight >= 0 ? 1 : 0;

    const INT entries = GetColorTableEntries(bitsPerPixel);
    const LONGLONG headerBytes = kHeaderBytes + LONGLONG{entries} * 4;
    block = memory_->Alloc(static_cast<UINT>(headerBytes));
    if (block == nullptr) return E_OUTOFMEMORY;
    // Caller memory of 4 GB or more would not fit the header's field; it says as much as fits.
    const LONGLONG sizeImage = LONGLONG{pitch} * height;
    FillHeader(static_cast<BYTE*>(block), entries, static_cast<DWORD>(std::min(sizeImage, kBlockLimit)));
    if (entries > 0) std::memset(palette, 0, static_cast<size_t>(paletteBytes));
    bits = static_cast<BYTE*>(pixels);
    values_.assign(1, 0);
    return S_OK;
}

// Turns a new image into a view: it shares the source's pixels and pitch but has its own header
// and colour table. `rectangle` is the view's lowest row in memory, as LockRect answers it,
// whichever the row order.
HRESULT CCoMemImage::AttachImageFrame(ICoImage* source, const CoImageContext& sourceContext,
                                      const CoImageInfo& info, BYTE* rectangle) {
    if (Initialised()) return E_UNEXPECTED;
    if (!memory_) return E_OUTOFMEMORY;
    pitch = sourceContext.pitch;
    topDown = sourceContext.topDown;
    paletteBytes = sourceContext.paletteBytes;
    static_cast<CoImageInfo&>(*this) = info;
    values_.assign(1, 0);

    const LONGLONG headerBytes = kHeaderBytes + paletteBytes;
    block = memory_->Alloc(static_cast<UINT>(headerBytes));
    if (block == nullptr) return E_OUTOFMEMORY;
    // One copy takes both parts because the table directly follows the header in every image built
    // here. Later changes to the source's table do not reach the view.
    std::memcpy(block, sourceContext.header, static_cast<size_t>(headerBytes));
    header = static_cast<BITMAPINFOHEADER*>(block);
    palette = reinterpret_cast<RGBQUAD*>(static_cast<BYTE*>(block) + kHeaderBytes);
    header->biWidth = width;
    header->biHeight = height;
    header->biSizeImage = 0;
    bits = rectangle;
    // The reference keeps the source, and with it the shared pixels, alive as long as the view.
    parent_ = plat::com::ComPtr<ICoImage>(source);
    return S_OK;
}

// Puts the row order back into the sign of the height, the form AllocImageFrames reads, so that
// added frames get the same order as this image.
CoImageInfo CCoMemImage::SignedFormat() const {
    CoImageInfo info = *this;
    if (topDown != 1) info.height = -info.height;
    return info;
}

// --- ICoImage ------------------------------------------------------------------------------------

HRESULT CCoMemImage::GetHeader(BITMAPINFOHEADER** out) {
    if (out == nullptr) return E_POINTER;
    *out = header;
    return S_OK;
}

// The top row as seen, not the lowest address: in a bottom-up image of 4 rows with a pitch of 16
// this is bits + 48. Together with GetPitch, -16 there, a caller can step down the picture.
BYTE* CCoMemImage::GetBits() { return GetScanLine(0); }

INT CCoMemImage::GetBitsPerPixel() { return bitsPerPixel; }

LONG CCoMemImage::GetXPelsPerMeter() { return header != nullptr ? header->biXPelsPerMeter : 0; }

LONG CCoMemImage::GetYPelsPerMeter() { return header != nullptr ? header->biYPelsPerMeter : 0; }

HRESULT CCoMemImage::Clone(ICoImage** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!Initialised() || bits == nullptr) return E_FAIL;
    CCoMemImage* clone = nullptr;
    const CoImageInfo format = *this;  // positive height: the clone is always top-down
    const HRESULT hr = MakeImage(
        memory_.Get(), [&](CCoMemImage* made) { return made->AllocImageFrames(format, owner_.Get(), 0); }, &clone);
    if (FAILED(hr)) return hr;
    // Only this image's own pixels are read: a view that ends at the right or bottom edge of its
    // source has no bytes of its own past its last row's last pixel.
    const LONGLONG rowBytes = ImageRowBytes(width, bitsPerPixel);
    // The clone's pitch is positive and a bottom-up image answers a negative one, so equality
    // means both are top-down with the same row spacing, and one copy will do.
    if (clone->GetPitch() == GetPitch()) {
        // With 3 rows, a pitch of 16 and 15 bytes per row this is 2 * 16 + 15 = 47, not 48.
        const LONGLONG bytes = LONGLONG{height - 1} * pitch + rowBytes;
        memory_->Copy(clone->GetBits(), GetBits(), static_cast<UINT>(bytes));
    } else {
        // GetScanLine counts from the top on both sides, so this also flips a bottom-up source
        // into the top-down clone.
        for (INT row = 0; row < height; ++row) {
            memory_->Copy(clone->GetScanLine(row), GetScanLine(row), static_cast<UINT>(rowBytes));
        }
    }
    *out = clone;
    return S_OK;
}

INT CCoMemImage::GetHeight() { return height; }

HRESULT CCoMemImage::LockRect(BYTE** outBits, INT* outPitch, const RECT* rect) {
    if (outBits == nullptr || outPitch == nullptr) return E_POINTER;
    *outBits = nullptr;
    *outPitch = 0;
    // Below 8 bits a pixel need not start on a byte boundary, so no address could be given for
    // every x.
    if (!Initialised() || bits == nullptr || bitsPerPixel < 8) return E_FAIL;
    // The RECT holds x, y, width and height; compared in 64 bits so that no sum wraps.
    const LONGLONG x = rect != nullptr ? rect->left : 0;
    const LONGLONG y = rect != nullptr ? rect->top : 0;
    const LONGLONG w = rect != nullptr ? rect->right : width;
    const LONGLONG h = rect != nullptr ? rect->bottom : height;
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > width || y + h > height) return E_INVALIDARG;
    // Finds the rectangle's lowest row in memory. For bottom-up rows with height 10, y 2 and h 3
    // it is 10 - 3 - 2 = 5: seen rows 2 to 4 lie in memory rows 7 to 5. The pitch handed out stays
    // positive, so the caller then meets the bottom row first.
    const LONGLONG row = topDown == 1 ? y : height - h - y;
    *outBits = bits + row * pitch + (x * bitsPerPixel) / 8;
    *outPitch = pitch;
    return S_OK;
}

const CoImageInfo* CCoMemImage::GetInfo() { return this; }

BOOL CCoMemImage::IsTopDown() { return topDown; }

RGBQUAD* CCoMemImage::GetPalette() { return palette; }

INT CCoMemImage::GetPaletteSize() { return paletteBytes; }

INT CCoMemImage::GetPitch() { return topDown == 1 ? pitch : -pitch; }

HRESULT CCoMemImage::GetPixel(DWORD* out, INT x, INT y) {
    if (out == nullptr) return E_POINTER;
    *out = 0;
    // A position outside the image is no error: the caller gets 0 and S_OK.
    if (bits == nullptr || x < 0 || y < 0 || x >= width || y >= height) return S_OK;
    // Rows in memory order, whatever the row order says.
    const BYTE* row = bits + LONGLONG{y} * pitch;
    if (bitsPerPixel <= 8) {
        DWORD index = 0;
        switch (bitsPerPixel) {
            case 8: index = row[x]; break;
            // The left pixel of a pair is the high half of the byte: 0xA7 gives 0xA for x = 0 and
            // 7 for x = 1.
            case 4: index = (x % 2 == 0 ? row[x / 2] >> 4 : row[x / 2]) & 0x0F; break;
            // The leftmost pixel is the top bit: 0x80 gives 1 for x = 0 and 0 for x = 1 to 7.
            case 1: index = (row[x / 8] >> (7 - x % 8)) & 1; break;
            default: break;
        }
        // Depths without a colour table (or a shorter one) have no entry to read.
        if (index < static_cast<DWORD>(paletteBytes / 4)) std::memcpy(out, palette + index, sizeof(DWORD));
    } else if (bitsPerPixel == 24) {
        const BYTE* pixel = row + LONGLONG{x} * 3;
        *out = (DWORD{pixel[0]} << 16) | (DWORD{pixel[1]} << 8) | pixel[2];
    } else if (bitsPerPixel == 32) {
        std::memcpy(out, row + LONGLONG{x} * 4, sizeof(DWORD));
    }
    return S_OK;
}

HRESULT CCoMemImage::CreateView(ICoImage** out, const RECT* rect) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    BYTE* at = nullptr;
    INT step = 0;
    // LockRect does the checking, so a view is refused for the same rectangles and depths. A null
    // `rect` views the whole image.
    HRESULT hr = LockRect(&at, &step, rect);
    if (FAILED(hr)) return hr;
    CoImageInfo format = *this;
    if (rect != nullptr) {
        format.width = rect->right;
        format.height = rect->bottom;
    }
    CCoMemImage* view = nullptr;
    hr = MakeImage(
        memory_.Get(), [&](CCoMemImage* made) { return made->AttachImageFrame(this, *this, format, at); }, &view);
    if (FAILED(hr)) return hr;
    *out = view;
    return S_OK;
}

BYTE* CCoMemImage::GetScanLine(INT row) {
    if (bits == nullptr) return nullptr;
    LONGLONG line = topDown == 1 ? LONGLONG{row} : LONGLONG{height} - 1 - row;
    if (line < 0) return bits;
    line = std::min(line, LONGLONG{height} - 1);
    return line <= 0 ? bits : bits + line * pitch;
}

INT CCoMemImage::GetWidth() { return width; }

// --- ICoImageHelper ------------------------------------------------------------------------------

HRESULT CCoMemImage::AddFrame(ICoImage** out, INT value) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!Initialised()) return E_FAIL;
    try {
        // Room first, so that appending the value and the frame cannot fail half-way.
        frames_.reserve(frames_.size() + 1);
        values_.reserve(values_.size() + 1);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    CCoMemImage* frame = nullptr;
    const CoImageInfo format = SignedFormat();
    const HRESULT hr = MakeImage(
        memory_.Get(), [&](CCoMemImage* made) { return made->AllocImageFrames(format, owner_.Get(), 1); }, &frame);
    if (FAILED(hr)) return hr;
    // Reached only once the frame exists, so a failed allocation leaves both lists as they were.
    values_.push_back(value);
    frames_.emplace_back(static_cast<ICoImage*>(frame));
    *out = frame;
    return S_OK;
}

UINT CCoMemImage::GetFrameCount() { return static_cast<UINT>(values_.size()); }

INT CCoMemImage::GetFrameDelay(UINT index) {
    // An index past the end answers the error code itself as the value, a negative number, so
    // callers have to tell it from a delay.
    return index < values_.size() ? values_[index] : static_cast<INT>(E_NOINTERFACE);
}

HRESULT CCoMemImage::GetFrame(ICoImage** out, UINT index) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (index == 0) {
        AddRef();
        *out = this;
        return S_OK;
    }
    // Frame 0 is this image, so frame 1 is frames_[0].
    if (index >= values_.size() || !frames_[index - 1]) return E_NOINTERFACE;
    return frames_[index - 1].CopyTo(out);
}

INT CCoMemImage::GetTotalDelay() {
    // The values are summed without interpretation, wrapping round in 32 bits.
    UINT sum = 0;
    for (INT value : values_) sum += static_cast<UINT>(value);
    return static_cast<INT>(sum);
}

HRESULT CCoMemImage::RemoveFrame(ICoImage* frame) {
    // Frames are matched by pointer. The image itself is not in frames_, so its own frame 0 cannot
    // be removed.
    if (frame == nullptr) return E_NOINTERFACE;
    for (size_t i = 0; i < frames_.size(); ++i) {
        if (frames_[i].Get() != frame) continue;
        // Held until the return, so the frame's reference is dropped only after both lists have
        // been shortened.
        plat::com::ComPtr<ICoImage> removed = std::move(frames_[i]);
        frames_.erase(frames_.begin() + static_cast<std::ptrdiff_t>(i));
        // One further on than in frames_, because values_[0] is this image's own.
        values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT CCoMemImage::SetFrameCount(UINT count) {
    // Frame 0 is the image itself and cannot go. With a count of at least 1, the loop below stops
    // before frames_ is empty.
    if (count == 0) return E_INVALIDARG;
    while (values_.size() > count) {
        // Taken off the lists first, so a frame goes while both lists agree.
        plat::com::ComPtr<ICoImage> last = std::move(frames_.back());
        frames_.pop_back();
        values_.pop_back();
    }
    while (values_.size() < count) {
        ICoImage* added = nullptr;
        const HRESULT hr = AddFrame(&added, 0);
        // Frames added before the failure stay, so the count may end between the old and the
        // wanted one.
        if (FAILED(hr)) return hr;
        added->Release();
    }
    return S_OK;
}

HRESULT CCoMemImage::SetFrameDelay(UINT index, INT value) {
    if (index >= values_.size()) return E_NOINTERFACE;
    values_[index] = value;
    return S_OK;
}

// --- Makers --------------------------------------------------------------------------------------

HRESULT CreateMemImage(ICoMemory* memory, IUnknown* owner, const CoImageInfo& info, INT frames, ICoImage** out) {
    if (out == nullptr) return E_POINTER;
    // Stays null unless MakeImage succeeds, so on failure the caller's pointer is set to null too.
    CCoMemImage* image = nullptr;
    const HRESULT hr = MakeImage(
        memory, [&](CCoMemImage* made) { return made->AllocImageFrames(info, owner, frames); }, &image);
    *out = image;
    return hr;
}

HRESULT CreateMemImageOver(ICoMemory* memory, INT width, INT height, INT pitch, INT bitsPerPixel, void* bits,
                           ICoImage** out) {
    if (out == nullptr) return E_POINTER;
    CCoMemImage* image = nullptr;
    const HRESULT hr = MakeImage(
        memory, [&](CCoMemImage* made) { return made->WrapImageBits(width, height, pitch, bitsPerPixel, bits); },
        &image);
    *out = image;
    return hr;
}

}  // namespace velmora::script
