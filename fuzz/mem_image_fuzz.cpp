// In-memory images driven by the input: its bytes choose how an image is made (new pixels, or
// caller pixels in a buffer of exactly the bytes its layout needs), its sizes, pitch and depth,
// and then a sequence of operations on it and on the views, clones and frames made from it.
// Every address an operation hands out is read (and rectangles written), so under ASan and UBSan
// a pixel address outside the image, or a wrapped size, is caught at once.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "framework/core/memory_service.h"
#include "framework/script/mem_image.h"
#include "fuzz/fuzz_check.h"
#include "platform/com/com_ptr.h"

namespace {

using plat::com::ComPtr;
using velmora::script::CreateMemImage;
using velmora::script::CreateMemImageOver;
using velmora::script::ImageRowBytes;

// A read cursor over the input, which it does not own. Decoding cannot fail: once the bytes run
// out, Byte() gives 0, so an operation begun on the last byte still gets all its arguments.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }

    // Mostly small sizes; now and then one of the extremes.
    INT Size() {
        // Sixteen entries, one for each byte from 240 to 255. 46341 is the smallest value whose
        // square no longer fits a signed 32-bit integer.
        static const INT kExtremes[] = {INT_MAX, INT_MIN, -INT_MAX, 65536, 100000, -1, 0, 1 << 20,
                                        4096,    -4096,  46341,    2,     1,      3,  INT_MAX - 1, 1 << 30};
        const uint8_t b = Byte();
        if (b >= 240) return kExtremes[b - 240];
        // The magnitude is 0 to 39 and bit 0x40 makes it negative: 0x45 is 69, 69 % 40 is 29, so
        // the result is -29.
        const INT value = b % 40;
        return (b & 0x40) != 0 ? -value : value;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Created on first use and shared by all runs; the reference is never released, so the service
// outlives the images made with it.
ICoMemory* Memory() {
    static ICoMemory* memory = [] {
        ICoMemory* made = nullptr;
        CHECK(velmora::CCoMemory::Create(&made) == S_OK);
        return made;
    }();
    return memory;
}

// Volatile, so the compiler has to keep the reads whose only purpose is to let the sanitizer see
// the address.
volatile BYTE g_sink;

// Reads every byte of every logical row and checks the rows lie within the frame.
void TouchRows(ICoImage* image) {
    const LONGLONG rowBytes = ImageRowBytes(image->GetWidth(), image->GetBitsPerPixel());
    if (image->GetBits() == nullptr || rowBytes == 0) return;
    for (INT r = 0; r < image->GetHeight(); ++r) {
        const BYTE* row = image->GetScanLine(r);
        // The row number is widened before the multiplication so the expected address cannot
        // itself wrap. With a negative pitch, later rows lie at lower addresses.
        CHECK(row == image->GetBits() + LONGLONG{r} * image->GetPitch());
        for (LONGLONG c = 0; c < rowBytes; ++c) g_sink = row[c];
    }
}

// Compares logical rows only, so the two images may differ in pitch and row direction. The size
// and depth come from `a`, so `b` must be at least as large.
bool SameRows(ICoImage* a, ICoImage* b) {
    const LONGLONG rowBytes = ImageRowBytes(a->GetWidth(), a->GetBitsPerPixel());
    for (INT r = 0; r < a->GetHeight(); ++r)
        if (std::memcmp(a->GetScanLine(r), b->GetScanLine(r), static_cast<size_t>(rowBytes)) != 0) return false;
    return true;
}

// Separate statements fix the order in which the bytes are used. The checks on the results treat
// right and bottom as a width and a height, not as edges.
RECT PickRect(Input& in) {
    RECT rect;
    rect.left = in.Size();
    rect.top = in.Size();
    rect.right = in.Size();
    rect.bottom = in.Size();
    return rect;
}

// Writes the first and last byte of each row of a rectangle LockRect handed out.
void TouchRect(ICoImage* image, BYTE* at, INT pitch, const RECT& rect) {
    const LONGLONG bits = image->GetBitsPerPixel();
    // `at` already points at the rectangle's first pixel, so offsets are relative to `first`. At
    // 24 bits with left 2 and width 3, first is 6 and end is 15, so bytes 0 and 8 of each row are
    // touched.
    const LONGLONG first = rect.left * bits / 8;
    const LONGLONG end = (LONGLONG{rect.left} + rect.right) * bits / 8;  // past the last pixel's byte
    CHECK(end > first);
    for (LONG r = 0; r < rect.bottom; ++r) {
        BYTE* row = at + LONGLONG{r} * pitch;
        row[0] ^= 1;
        row[end - first - 1] ^= 1;
    }
}

// Returns null when the layout is refused or not tried, which ends the run. Bit 0 of `how` picks
// new or caller pixels, and the bits above it pick the subtype or depth. `buffer` is filled only
// for caller pixels and must outlive every image using them.
ComPtr<ICoImage> MakeFirst(Input& in, std::unique_ptr<BYTE[]>* buffer) {
    const uint8_t how = in.Byte();
    ComPtr<ICoImage> image;
    if ((how & 1) == 0) {
        static const GUID* const kSubtypes[] = {&MEDIASUBTYPE_RGB32,  &MEDIASUBTYPE_ARGB32, &MEDIASUBTYPE_RGB24,
                                                &MEDIASUBTYPE_RGB565, &MEDIASUBTYPE_RGB555, &MEDIASUBTYPE_RGB8,
                                                &MEDIASUBTYPE_UYVY,   &MEDIASUBTYPE_YUY2,   &GUID_NULL};
        // A braced list is evaluated left to right, so the four sizes take their bytes in a fixed
        // order.
        const CoImageInfo info = {*kSubtypes[(how >> 1) % 9], in.Size(), in.Size(), in.Size(), in.Size(), 0};
        const HRESULT hr = CreateMemImage(Memory(), nullptr, info, in.Byte() % 4, image.ReleaseAndGetAddressOf());
        CHECK(SUCCEEDED(hr) == static_cast<bool>(image));
        return image;
    }
    // 65544 and -65528 are 8 plus or minus 65536: a depth cut to 16 bits would pass for a valid 8.
    static const INT kDepths[] = {0, 1, 2, 4, 8, 12, 16, 24, 32, -8, 64, INT_MAX, 65544, -65528};
    const INT depth = kDepths[(how >> 1) % 14];
    const INT width = in.Size();
    const INT height = in.Size();
    const uint8_t pitchByte = in.Byte();
    // Widened before negating, because -INT_MIN does not fit an INT. That width becomes
    // 2147483648, which ImageRowBytes cannot take, so its row size is set to 0 below.
    const LONGLONG absWidth = width < 0 ? -LONGLONG{width} : width;
    const LONGLONG absHeight = height < 0 ? -LONGLONG{height} : height;
    const LONGLONG rowBytes = absWidth <= INT_MAX ? ImageRowBytes(static_cast<INT>(absWidth), depth) : 0;
    static const INT kPitches[] = {-1, 0, INT_MAX, INT_MIN};
    // Usually from 2 bytes below the row size to 13 above it: for 12-byte rows, pitchByte 0 gives
    // 10 and 5 gives 15. From 200 up, one of the four fixed pitches is used.
    const LONGLONG pitch = pitchByte < 200 ? rowBytes + pitchByte % 16 - 2 : kPitches[pitchByte % 4];
    if (pitch < INT_MIN || pitch > INT_MAX) return image;
    // The caller's buffer holds exactly the bytes the layout reaches; layouts too large for that
    // are not tried (the caller would be lying about its memory).
    LONGLONG bytes = 0;
    // The last row needs only its own bytes, not a full pitch: 3 rows of 12 bytes at pitch 15 take
    // 2 * 15 + 12 = 42. Any read into padding after the last row is therefore out of bounds.
    if (absWidth > 0 && absHeight > 0 && pitch >= 0) bytes = (absHeight - 1) * pitch + rowBytes;
    if (bytes > (1 << 20)) return image;
    buffer->reset(new BYTE[static_cast<size_t>(bytes > 0 ? bytes : 1)]);
    // Neighbouring bytes differ, so a clone that copied the wrong row or offset can show up in
    // SameRows.
    for (LONGLONG i = 0; i < bytes; ++i) (*buffer)[i] = static_cast<BYTE>(i * 31 + 7);
    const HRESULT hr = CreateMemImageOver(Memory(), width, height, static_cast<INT>(pitch), depth,
                                          (how & 0x80) != 0 ? nullptr : buffer->get(), image.ReleaseAndGetAddressOf());
    CHECK(SUCCEEDED(hr) == static_cast<bool>(image));
    // The pitches tried include ones shorter than a row; creation must have refused those.
    if (SUCCEEDED(hr)) CHECK(pitch >= rowBytes);
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    // Declared before `images` so that it is destroyed after them; images over caller pixels may
    // still point into it.
    std::unique_ptr<BYTE[]> buffer;
    std::vector<ComPtr<ICoImage>> images;
    {
        // The inner scope drops this extra reference, leaving the vector's as the only one held
        // here. Erasing the first image later can then really release it while its views live on.
        ComPtr<ICoImage> first = MakeFirst(in, &buffer);
        if (!first) return 0;
        // Large new images are made and checked, not walked.
        if (LONGLONG{first->GetWidth()} * first->GetHeight() > (1 << 18)) return 0;
        images.push_back(first);
    }
    for (int step = 0; step < 48 && !in.Empty(); ++step) {
        // The vector never becomes empty, so the modulus is valid. The pointer is to the object,
        // not the vector's slot, so a push_back during the step does not disturb it.
        ICoImage* image = images[in.Byte() % images.size()].Get();
        ComPtr<ICoImageHelper> frames;
        CHECK(image->QueryInterface(IID_ICoImageHelper, reinterpret_cast<void**>(frames.ReleaseAndGetAddressOf())) ==
              S_OK);
        switch (in.Byte() % 11) {
            case 0: {
                const RECT rect = PickRect(in);
                BYTE* at = nullptr;
                INT pitch = 0;
                if (image->LockRect(&at, &pitch, &rect) == S_OK) {
                    CHECK(rect.left >= 0 && rect.top >= 0 && rect.right > 0 && rect.bottom > 0);
                    CHECK(LONGLONG{rect.left} + rect.right <= image->GetWidth());
                    CHECK(LONGLONG{rect.top} + rect.bottom <= image->GetHeight());
                    // The pitch handed out is positive even for an image with a negative pitch, so
                    // TouchRect steps forward through memory in both cases.
                    CHECK(pitch == (image->GetPitch() < 0 ? -image->GetPitch() : image->GetPitch()));
                    TouchRect(image, at, pitch, rect);
                } else {
                    CHECK(at == nullptr);
                }
                break;
            }
            case 1: {
                const bool whole = (in.Byte() & 1) != 0;
                const RECT rect = PickRect(in);
                ComPtr<ICoImage> view;
                // The rectangle is drawn even when the whole image is asked for, so both choices
                // use up the input alike. A view that passes is kept, and later steps may use it
                // after its source was erased.
                if (image->CreateView(view.ReleaseAndGetAddressOf(), whole ? nullptr : &rect) == S_OK) {
                    CHECK(view->GetWidth() == (whole ? image->GetWidth() : rect.right));
                    CHECK(view->GetHeight() == (whole ? image->GetHeight() : rect.bottom));
                    TouchRows(view.Get());
                    images.push_back(view);
                } else {
                    CHECK(!view);
                }
                break;
            }
            case 2: {
                ComPtr<ICoImage> clone;
                if (image->Clone(clone.ReleaseAndGetAddressOf()) == S_OK) {
                    // A clone is top-down whatever the source's direction, so the contents are
                    // compared row by row rather than as one block.
                    CHECK(clone->IsTopDown());
                    CHECK(SameRows(clone.Get(), image));
                    images.push_back(clone);
                } else {
                    CHECK(!clone);
                }
                break;
            }
            case 3: {
                DWORD value = 0;
                // Any coordinates must succeed, including negative ones and ones far outside the
                // image. The full scan below is limited to 4096 pixels to keep a step cheap.
                CHECK(image->GetPixel(&value, in.Size(), in.Size()) == S_OK);
                const LONGLONG pixels = LONGLONG{image->GetWidth()} * image->GetHeight();
                if (pixels > 0 && pixels <= 4096) {
                    for (INT y = 0; y < image->GetHeight(); ++y)
                        for (INT x = 0; x < image->GetWidth(); ++x) CHECK(image->GetPixel(&value, x, y) == S_OK);
                }
                break;
            }
            case 4: {
                BYTE* line = image->GetScanLine(in.Size());
                if (image->GetBits() != nullptr && image->GetHeight() > 0) {
                    // Clamped to one of the image's rows.
                    BYTE* top = image->GetScanLine(0);
                    BYTE* bottom = image->GetScanLine(image->GetHeight() - 1);
                    BYTE* lowest = top < bottom ? top : bottom;
                    BYTE* highest = top < bottom ? bottom : top;
                    const LONGLONG step = image->GetPitch() < 0 ? -LONGLONG{image->GetPitch()} : image->GetPitch();
                    CHECK(line >= lowest && line <= highest);
                    // The line must start exactly on a row: with pitch -16 and 3 rows, only
                    // offsets 0, 16 and 32 from the lowest address pass. A zero pitch is handled
                    // apart to avoid a modulus by zero.
                    CHECK(step == 0 ? line == lowest : (line - lowest) % step == 0);
                }
                TouchRows(image);
                break;
            }
            case 5: {
                ComPtr<ICoImage> frame;
                // The signed cast lets one byte give negative arguments too: 0xFF becomes -1.
                if (frames->AddFrame(frame.ReleaseAndGetAddressOf(), static_cast<int8_t>(in.Byte())) == S_OK) {
                    CHECK(frame->GetWidth() == image->GetWidth() && frame->GetHeight() == image->GetHeight());
                    TouchRows(frame.Get());
                    images.push_back(frame);
                }
                break;
            }
            case 6: {
                const UINT count = in.Byte() % 5;
                const HRESULT hr = frames->SetFrameCount(count);
                if (hr == S_OK) CHECK(frames->GetFrameCount() == count);
                break;
            }
            case 7: {
                // The argument is any held image, possibly this one or one that is no frame of it,
                // so both results are accepted.
                const HRESULT hr = frames->RemoveFrame(images[in.Byte() % images.size()].Get());
                CHECK(hr == S_OK || hr == E_NOINTERFACE);
                break;
            }
            case 8: {
                ComPtr<ICoImage> frame;
                const UINT index = in.Byte() % 6;
                if (frames->GetFrame(frame.ReleaseAndGetAddressOf(), index) == S_OK) {
                    CHECK(index < frames->GetFrameCount());
                    images.push_back(frame);
                } else {
                    CHECK(index >= frames->GetFrameCount() && !frame);
                }
                break;
            }
            case 9:
                // At least one image stays. Dropping a source while its views, clones or frames
                // remain lets later steps expose a missing reference.
                if (images.size() > 1) images.erase(images.begin() + in.Byte() % images.size());
                break;
            default: {
                const UINT index = in.Byte() % 6;
                const INT value = in.Size();
                // Taken before the call, so success is judged against the frame count the call
                // started with.
                const bool known = index < frames->GetFrameCount();
                CHECK((frames->SetFrameDelay(index, value) == S_OK) == known);
                if (known) CHECK(frames->GetFrameDelay(index) == value);
                // The delays may be extremes such as INT_MAX, so the total is requested to run the
                // summing under UBSan.
                g_sink = static_cast<BYTE>(frames->GetTotalDelay());
                break;
            }
        }
        // A step adds at most one image, so this runs at 25 and removes indices 1 to 11, leaving
        // 14 with the one at index 0 kept.
        if (images.size() > 24) images.erase(images.begin() + 1, images.begin() + 12);
    }
    return 0;
}
