/*
 * Exercises the in-memory image through its makers and its two interfaces: layout, clamping and
 * rectangle arithmetic, pixel reads, caller memory, views, clones and frame lists. Fixture tests
 * build images on a counting memory service that can refuse a block on demand, and the fixture's
 * teardown then checks that blocks and references have gone back. Expected addresses are worked
 * out from the pixel base, the row pitch and the row order, so a change to any of these shows up
 * as a moved pointer. Out-pointers for calls that must fail often start as a bogus non-null value,
 * which proves that the call itself wrote the null.
 */
#include "framework/script/mem_image.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "framework/base/published.h"
#include "framework/core/counting_memory.h"
#include "platform/com/com_ptr.h"

namespace velmora::script {
namespace {

using plat::com::ComPtr;
using velmora::testing::CountingMemory;

// The aggregate lists height before width, the reverse of this helper's parameters, so swapping
// them back would compile and silently transpose each image. One dpi value fills both resolutions,
// and a negative height asks for bottom-up rows.
CoImageInfo Format(const GUID& subtype, INT width, INT height, INT dpi = 96) {
    return CoImageInfo{subtype, dpi, dpi, height, width, 0};
}

// An unchecked downcast that adds no reference. It holds only because the images passed in come
// from this class's own makers, views, clones and frame lists. Tests use it to reach the raw pixel
// base, the owner and the parent, which the interface does not offer.
CCoMemImage* Impl(ICoImage* image) { return static_cast<CCoMemImage*>(image); }

// The returned pointer holds a reference of its own on the image. A test that counts references
// must therefore reset this face as well as the image before it expects zero.
ComPtr<ICoImageHelper> FramesOf(const ComPtr<ICoImage>& image) {
    ComPtr<ICoImageHelper> frames;
    EXPECT_EQ(image.As(IID_ICoImageHelper, &frames), S_OK);
    return frames;
}

// Every test makes its images on a counting memory service of its own, so blocks are counted
// and refused on demand; that needs no framework object to have published its memory service.
class MemImage : public ::testing::Test {
protected:
    // An image binds the published service first and takes the maker's service only when none is
    // published. With one published, the blocks would come from there, and the counts and refusals
    // of memory_ would say nothing. A failed assertion here stops the test body from running.
    void SetUp() override { ASSERT_EQ(Published().memory, nullptr) << "images would bind the published service"; }
    // Runs after the test body has returned, so the smart pointers local to the test have already
    // released their images. Whatever is still counted here was therefore leaked by an image or by
    // a raw pointer the test did not release.
    void TearDown() override {
        EXPECT_EQ(memory_.Live(), 0u) << "every block is given back";
        EXPECT_EQ(memory_.StrayFrees(), 0u) << "nothing is freed that the service did not hand out";
        EXPECT_EQ(memory_.Refs(), 0u) << "no image keeps the service";
    }

    // A failed creation is recorded but does not stop the test, and the result is then null, so
    // callers assert on the pointer before using it.
    ComPtr<ICoImage> Make(const CoImageInfo& info, INT frames = 1, IUnknown* owner = nullptr) {
        ComPtr<ICoImage> image;
        EXPECT_EQ(CreateMemImage(&memory_, owner, info, frames, image.ReleaseAndGetAddressOf()), S_OK);
        return image;
    }
    // The image stores the address of the pixels and copies nothing, so the caller's buffer has to
    // be declared before the image and outlive it. Only the header block is drawn from memory_.
    ComPtr<ICoImage> Wrap(INT width, INT height, INT pitch, INT bits, void* pixels) {
        ComPtr<ICoImage> image;
        EXPECT_EQ(CreateMemImageOver(&memory_, width, height, pitch, bits, pixels, image.ReleaseAndGetAddressOf()),
                  S_OK);
        return image;
    }
    // Fills every pixel byte of logical row r with r * 16 + the byte's column, so rows and
    // columns are told apart.
    static void Paint(ICoImage* image) {
        const LONGLONG rowBytes = ImageRowBytes(image->GetWidth(), image->GetBitsPerPixel());
        for (INT r = 0; r < image->GetHeight(); ++r) {
            BYTE* row = image->GetScanLine(r);
            // The value is cut to a byte. Row 2, column 5 gets 37, and values are unique only
            // while rows have at most 16 bytes and there are at most 16 of them. In the 40-byte
            // rows of a 10-pixel ARGB32 image, byte 16 of row 0 equals byte 0 of row 1, though the
            // same column still differs from row to row.
            for (LONGLONG c = 0; c < rowBytes; ++c) row[c] = static_cast<BYTE>(r * 16 + c);
        }
    }
    // True when both images hold the same bytes in every logical row.
    static bool SameRows(ICoImage* a, ICoImage* b) {
        // Sizes are compared first so that the row loop cannot run past the smaller image. The
        // depth is taken from the first image alone, so both must have the same depth for the
        // result to mean anything.
        if (a->GetWidth() != b->GetWidth() || a->GetHeight() != b->GetHeight()) return false;
        // Only the pixel bytes of a row are compared. New pixel memory is not cleared and pitches
        // may differ, so padding bytes would give chance mismatches.
        const LONGLONG rowBytes = ImageRowBytes(a->GetWidth(), a->GetBitsPerPixel());
        for (INT r = 0; r < a->GetHeight(); ++r)
            if (std::memcmp(a->GetScanLine(r), b->GetScanLine(r), static_cast<size_t>(rowBytes)) != 0) return false;
        return true;
    }

    // Images release their blocks into this service when they die, so it has to outlive them. As a
    // fixture member it does, since the locals of a test body are gone before the fixture is
    // destroyed. Each test gets a fresh fixture, so counts and a pending refusal never carry over
    // to the next test.
    CountingMemory memory_;
};

// --- Tables and the header -----------------------------------------------------------------------

TEST(MemImageTables, SubtypesBitCountsAndColourTables) {
    struct Case {
        const GUID* subtype;
        INT bits;
    };
    // The interface id in the last row is a well-formed GUID that is no media subtype, so it shows
    // that unknown ids give 0 just as GUID_NULL does.
    const Case kSubtypes[] = {
        {&MEDIASUBTYPE_RGB32, 32}, {&MEDIASUBTYPE_ARGB32, 32}, {&MEDIASUBTYPE_RGB24, 24}, {&MEDIASUBTYPE_RGB565, 16},
        {&MEDIASUBTYPE_RGB555, 16}, {&MEDIASUBTYPE_RGB8, 8},    {&MEDIASUBTYPE_UYVY, 16},  {&MEDIASUBTYPE_YUY2, 16},
        {&GUID_NULL, 0},           {&IID_ICoImage, 0},
    };
    for (const Case& c : kSubtypes) EXPECT_EQ(GetSubtypeBitCount(*c.subtype), c.bits) << c.bits;

    // The reverse mapping cannot restore each subtype. Four subtypes have 16 bits but 16 gives
    // RGB565, and 32 gives ARGB32 even for an image that began as RGB32.
    const Case kReverse[] = {{&MEDIASUBTYPE_RGB8, 8},  {&MEDIASUBTYPE_RGB565, 16}, {&MEDIASUBTYPE_RGB24, 24},
                             {&MEDIASUBTYPE_ARGB32, 32}, {&GUID_NULL, 1},           {&GUID_NULL, 15},
                             {&GUID_NULL, 0},          {&GUID_NULL, -32}};
    for (const Case& c : kReverse) EXPECT_TRUE(IsEqualGUID(GetBitCountSubtype(c.bits), *c.subtype)) << c.bits;

    const INT kEntries[][2] = {{1, 2}, {4, 16}, {8, 256}, {2, 0}, {16, 0}, {24, 0}, {32, 0}, {0, 0}, {-8, 0}};
    for (const auto& e : kEntries) EXPECT_EQ(GetColorTableEntries(e[0]), e[1]) << e[0];

    // An inch is 0.0254 m, so 96 / 0.0254 = 3779.5 rounds to 3780, 72 gives 2834.6 and so 2835,
    // and 1 gives 39.4 and so 39. Negative values round symmetrically, away from zero for -96. The
    // two extremes would leave the 32-bit range and are held at its ends.
    const INT kPels[][2] = {{96, 3780}, {72, 2835}, {300, 11811}, {0, 0}, {1, 39}, {-96, -3780},
                            {INT_MAX, INT_MAX}, {INT_MIN, INT_MIN}};
    for (const auto& p : kPels) EXPECT_EQ(PelsPerMeter(p[0]), p[1]) << p[0] << " dpi";
}

TEST_F(MemImage, NewPixelsAreLaidOutByTheSubtype) {
    struct Case {
        const GUID* subtype;
        INT width, height;
        INT bits, pitch, entries;
    };
    // Pitches are the row's bytes rounded up to a multiple of 4: five 24-bit pixels take 15 bytes
    // and get 16, three 16-bit pixels take 6 and get 8, and four 24-bit pixels fill 12 exactly.
    // The last two rows carry a negative height and a negative width, of which only the height
    // changes the row order.
    const Case kCases[] = {
        {&MEDIASUBTYPE_RGB24, 5, 7, 24, 16, 0},  {&MEDIASUBTYPE_RGB24, 4, 1, 24, 12, 0},
        {&MEDIASUBTYPE_RGB8, 3, 2, 8, 4, 256},   {&MEDIASUBTYPE_RGB8, 4, 2, 8, 4, 256},
        {&MEDIASUBTYPE_RGB565, 3, 3, 16, 8, 0},  {&MEDIASUBTYPE_RGB555, 1, 1, 16, 4, 0},
        {&MEDIASUBTYPE_UYVY, 6, 2, 16, 12, 0},   {&MEDIASUBTYPE_YUY2, 2, 2, 16, 4, 0},
        {&MEDIASUBTYPE_RGB32, 3, -4, 32, 12, 0}, {&MEDIASUBTYPE_ARGB32, -3, 4, 32, 12, 0},
    };
    for (const Case& c : kCases) {
        ComPtr<ICoImage> image = Make(Format(*c.subtype, c.width, c.height));
        ASSERT_TRUE(image);
        const INT height = c.height < 0 ? -c.height : c.height;
        BITMAPINFOHEADER* header = nullptr;
        ASSERT_EQ(image->GetHeader(&header), S_OK);
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(header->biSize, 40u);
        EXPECT_EQ(header->biWidth, c.width < 0 ? -c.width : c.width);
        EXPECT_EQ(header->biHeight, height);
        EXPECT_EQ(header->biPlanes, 1);
        EXPECT_EQ(header->biBitCount, c.bits);
        EXPECT_EQ(header->biCompression, static_cast<DWORD>(BI_RGB));
        // The image size counts padded rows. The first case gives 16 x 7 = 112 bytes, not the 15 x
        // 7 = 105 bytes of actual pixels.
        EXPECT_EQ(header->biSizeImage, static_cast<DWORD>(c.pitch * height));
        EXPECT_EQ(header->biClrUsed, static_cast<DWORD>(c.entries));
        EXPECT_EQ(header->biClrImportant, 0u);
        EXPECT_EQ(image->GetXPelsPerMeter(), 3780);
        EXPECT_EQ(image->GetYPelsPerMeter(), 3780);
        EXPECT_EQ(image->GetBitsPerPixel(), c.bits);
        EXPECT_EQ(image->GetInfo()->bitsPerPixel, c.bits);
        EXPECT_EQ(image->IsTopDown(), c.height >= 0 ? TRUE : FALSE);
        // The sign of the pitch carries the row order: adding it to a row's address leads to the
        // next logical row, which lies lower in memory when the image is bottom-up.
        EXPECT_EQ(image->GetPitch(), c.height >= 0 ? c.pitch : -c.pitch);
        EXPECT_EQ(image->GetPaletteSize(), c.entries * 4);
        EXPECT_EQ(reinterpret_cast<BYTE*>(image->GetPalette()), reinterpret_cast<BYTE*>(header) + 40);
        // The pixels start 16-byte aligned right after the colour table.
        const CCoMemImage* impl = Impl(image.Get());
        // Together with the next check this fixes where the header may sit. The 40 header bytes
        // leave a remainder of 8 and a 1024-byte table leaves none, so the header has to start 8
        // bytes past a 16-byte boundary for the pixels to be aligned without a gap.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(impl->bits) % 16, 0u);
        EXPECT_EQ(impl->bits, reinterpret_cast<BYTE*>(header) + 40 + c.entries * 4);
        // Header, colour table and pixels share the single block. The image of the previous pass
        // was released at the end of that pass, so the count does not grow with the loop.
        EXPECT_EQ(memory_.Live(), 1u) << "one block per image";
    }
}

TEST_F(MemImage, EightBitImagesGetAGreyRamp) {
    ComPtr<ICoImage> image = Make(Format(MEDIASUBTYPE_RGB8, 2, 2));
    ASSERT_TRUE(image);
    ASSERT_EQ(image->GetPaletteSize(), 1024);
    const RGBQUAD* table = image->GetPalette();
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(table[i].rgbBlue, i);
        EXPECT_EQ(table[i].rgbGreen, i);
        EXPECT_EQ(table[i].rgbRed, i);
        EXPECT_EQ(table[i].rgbReserved, 0);
    }
    // Pixel value 200 reads the entry 0x00C8C8C8.
    image->GetScanLine(1)[1] = 200;
    DWORD value = 0;
    // The scan line row and the GetPixel row name the same bytes here only because the image is
    // top-down. In a bottom-up image the two calls count from opposite ends.
    ASSERT_EQ(image->GetPixel(&value, 1, 1), S_OK);
    EXPECT_EQ(value, 0x00C8C8C8u);
}

// Sizes are computed in 64 bits before anything is allocated.
TEST_F(MemImage, SizesThatCannotBeMadeAreRefusedBeforeAllocating) {
    struct Case {
        const GUID* subtype;
        INT width, height;
        HRESULT expected;
        const char* what;
    };
    // Each size is chosen to go wrong in 32 bits. An 8-bit row of INT_MAX bytes rounds up to
    // 2147483648, one past INT_MAX, and 65536 x 4 x 16384 is exactly 2^32, which would wrap to 0
    // and look like a tiny block. INT_MIN is refused outright because its absolute value does not
    // fit an INT, while -INT_MAX passes that check and fails on size.
    const Case kCases[] = {
        {&GUID_NULL, 4, 4, E_INVALIDARG, "a subtype of 0 bits"},
        {&MEDIASUBTYPE_RGB32, 0, 4, E_INVALIDARG, "width 0"},
        {&MEDIASUBTYPE_RGB32, 4, 0, E_INVALIDARG, "height 0"},
        {&MEDIASUBTYPE_RGB32, INT_MIN, 4, E_INVALIDARG, "width INT_MIN"},
        {&MEDIASUBTYPE_RGB32, 4, INT_MIN, E_INVALIDARG, "height INT_MIN"},
        {&MEDIASUBTYPE_RGB32, INT_MAX, 1, E_OUTOFMEMORY, "a pitch above INT_MAX"},
        {&MEDIASUBTYPE_RGB8, INT_MAX, 1, E_OUTOFMEMORY, "an 8-bit pitch rounded up past INT_MAX"},
        {&MEDIASUBTYPE_RGB32, 65536, 16384, E_OUTOFMEMORY, "a block of 4 GB"},
        {&MEDIASUBTYPE_RGB32, 1, INT_MAX, E_OUTOFMEMORY, "a block of 8 GB in tall rows"},
        {&MEDIASUBTYPE_RGB32, -INT_MAX, -INT_MAX, E_OUTOFMEMORY, "INT_MAX by INT_MAX, bottom-up"},
    };
    for (const Case& c : kCases) {
        ICoImage* out = reinterpret_cast<ICoImage*>(1);
        EXPECT_EQ(CreateMemImage(&memory_, nullptr, Format(*c.subtype, c.width, c.height), 1, &out), c.expected)
            << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
    }
    EXPECT_EQ(memory_.Asked(), 0u) << "no block was even asked for";

    // The largest block that fits is asked for; the service refusing it is E_OUTOFMEMORY.
    memory_.RefuseAfter(0);
    ICoImage* out = reinterpret_cast<ICoImage*>(1);
    // A 16 x 16 image passes the size checks, so the request does reach the service and is refused
    // there. The count of 1 below shows that a refused request is counted as asked, which is what
    // gives the zero above its meaning.
    EXPECT_EQ(CreateMemImage(&memory_, nullptr, Format(MEDIASUBTYPE_RGB32, 16, 16), 1, &out), E_OUTOFMEMORY);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(memory_.Asked(), 1u);
}

// --- Rows, rectangles and pixels -----------------------------------------------------------------

TEST_F(MemImage, BottomUpImagesMirrorLogicalRows) {
    ComPtr<ICoImage> image = Make(Format(MEDIASUBTYPE_ARGB32, 3, -10));
    ASSERT_TRUE(image);
    const CCoMemImage* impl = Impl(image.Get());
    BITMAPINFOHEADER* header = nullptr;
    ASSERT_EQ(image->GetHeader(&header), S_OK);
    EXPECT_EQ(image->GetHeight(), 10);
    EXPECT_EQ(header->biHeight, 10);
    EXPECT_EQ(image->IsTopDown(), FALSE);
    EXPECT_EQ(image->GetPitch(), -12);
    // With rows of 3 x 4 = 12 bytes, logical row 0 starts at byte 108 and logical row 9 at byte 0,
    // the pixel base.
    EXPECT_EQ(image->GetScanLine(0), impl->bits + 9 * 12) << "logical row 0 is highest in memory";
    EXPECT_EQ(image->GetBits(), image->GetScanLine(0));
    EXPECT_EQ(image->GetScanLine(9), impl->bits);
    // GetPixel counts rows in memory order.
    const DWORD lowest = 0x11111111, highest = 0x99999999;
    std::memcpy(impl->bits, &lowest, 4);
    std::memcpy(impl->bits + 9 * 12, &highest, 4);
    DWORD value = 0;
    // So y = 0 here reads what GetScanLine calls row 9, and y = 9 reads its row 0. Code that mixes
    // the two calls on a bottom-up image has to mirror one of the indexes.
    ASSERT_EQ(image->GetPixel(&value, 0, 0), S_OK);
    EXPECT_EQ(value, lowest);
    ASSERT_EQ(image->GetPixel(&value, 0, 9), S_OK);
    EXPECT_EQ(value, highest);
}

TEST_F(MemImage, ScanLinesOutsideTheImageAreClamped) {
    // Rows are 2 x 4 = 8 bytes. Logical row 5 is at byte 40 when top-down, and bottom-up it is
    // mirrored to memory row 9 - 5 = 4, at byte 32. INT_MIN is the hard case for mirroring, since
    // 9 - INT_MIN does not fit 32 bits and a wrapped result would clamp to the wrong end.
    for (INT height : {10, -10}) {
        ComPtr<ICoImage> image = Make(Format(MEDIASUBTYPE_ARGB32, 2, height));
        ASSERT_TRUE(image);
        BYTE* bits = Impl(image.Get())->bits;
        BYTE* first = image->GetScanLine(0);
        BYTE* last = image->GetScanLine(9);
        struct Case {
            INT row;
            BYTE* expected;
        };
        // Top-down, a row below 0 gives the bits and a row past the end the last row. Bottom-up,
        // the row is mirrored first: a row below 0 lands above the highest row in memory and is
        // clamped to logical row 0; a row past the end lands below the bits and gives the bits.
        const Case kCases[] = {
            {-1, height > 0 ? bits : first},     {10 + 5, height > 0 ? last : bits},
            {INT_MIN, height > 0 ? bits : first}, {INT_MAX, height > 0 ? last : bits},
            {5, bits + (height > 0 ? 5 : 4) * 8},
        };
        for (const Case& c : kCases) EXPECT_EQ(image->GetScanLine(c.row), c.expected) << c.row << " of " << height;
    }
}

// The right and bottom members of the RECT are read as a width and a height, not as edges, so {9,
// 9, 1, 1} is the last pixel of a 10 x 10 image and {2, 3, 9, 5} fails because 2 + 9 is 11.
TEST_F(MemImage, LockRectReadsXYWidthHeightInSixtyFourBits) {
    ComPtr<ICoImage> topDown = Make(Format(MEDIASUBTYPE_ARGB32, 10, 10));
    ComPtr<ICoImage> bottomUp = Make(Format(MEDIASUBTYPE_RGB24, 10, -10));
    ASSERT_TRUE(topDown && bottomUp);
    struct Case {
        RECT rect;
        HRESULT expected;
        LONGLONG topDownOffset;   // from the bits, 40-byte rows of 4-byte pixels
        LONGLONG bottomUpOffset;  // 32-byte rows of 3-byte pixels
    };
    // The first rectangle starts at 3 x 40 + 2 x 4 = 128 top-down. Bottom-up, its lowest row in
    // memory is its last logical row, 7, which is memory row 10 - 5 - 3 = 2, giving 2 x 32 + 6 =
    // 70. The rows with INT_MAX guard the sums: INT_MAX + INT_MAX wraps to -2 in 32 bits and would
    // pass as inside the image.
    const Case kCases[] = {
        {{2, 3, 4, 5}, S_OK, 3 * 40 + 2 * 4, (10 - 5 - 3) * 32 + 2 * 3},
        {{0, 0, 10, 10}, S_OK, 0, 0},
        {{9, 9, 1, 1}, S_OK, 9 * 40 + 9 * 4, 0 * 32 + 9 * 3},
        {{2, 3, 9, 5}, E_INVALIDARG, 0, 0},
        {{2, 3, 4, 8}, E_INVALIDARG, 0, 0},
        {{-1, 0, 4, 4}, E_INVALIDARG, 0, 0},
        {{0, -1, 4, 4}, E_INVALIDARG, 0, 0},
        {{0, 0, 0, 4}, E_INVALIDARG, 0, 0},
        {{0, 0, 4, -1}, E_INVALIDARG, 0, 0},
        {{1, 0, INT_MAX, 1}, E_INVALIDARG, 0, 0},
        {{INT_MAX, 0, INT_MAX, 1}, E_INVALIDARG, 0, 0},
        {{0, INT_MAX, 1, INT_MAX}, E_INVALIDARG, 0, 0},
        {{0, 1, 1, INT_MAX}, E_INVALIDARG, 0, 0},
    };
    for (const Case& c : kCases) {
        for (ICoImage* image : {topDown.Get(), bottomUp.Get()}) {
            const bool isTopDown = image == topDown.Get();
            BYTE* at = reinterpret_cast<BYTE*>(1);
            INT pitch = -1;
            const HRESULT hr = image->LockRect(&at, &pitch, &c.rect);
            EXPECT_EQ(hr, c.expected) << c.rect.left << "," << c.rect.top << "," << c.rect.right << ","
                                      << c.rect.bottom << (isTopDown ? " top-down" : " bottom-up");
            if (SUCCEEDED(hr)) {
                EXPECT_EQ(at, Impl(image)->bits + (isTopDown ? c.topDownOffset : c.bottomUpOffset));
                // The pitch is positive for both images, unlike GetPitch. A caller walks upward
                // through memory from the returned address, and for a bottom-up image that visits
                // the logical rows last to first.
                EXPECT_EQ(pitch, isTopDown ? 40 : 32);
            } else {
                EXPECT_EQ(at, nullptr);
            }
        }
    }
    BYTE* at = nullptr;
    INT pitch = 0;
    ASSERT_EQ(bottomUp->LockRect(&at, &pitch, nullptr), S_OK) << "null: the whole image";
    EXPECT_EQ(at, Impl(bottomUp.Get())->bits);
    EXPECT_EQ(pitch, 32);
    EXPECT_EQ(bottomUp->LockRect(nullptr, &pitch, nullptr), E_POINTER);
    EXPECT_EQ(bottomUp->LockRect(&at, nullptr, nullptr), E_POINTER);
}

// Pixels of 1 or 4 bits need not begin on a byte, so a rectangle of them has no byte address to
// return. The rectangle used lies well inside the image, which leaves the depth as the only reason
// to refuse.
TEST_F(MemImage, ImagesBelowEightBitsHaveNoRectangles) {
    std::vector<BYTE> pixels(16);
    for (INT bits : {1, 4}) {
        ComPtr<ICoImage> image = Wrap(8, 4, 4, bits, pixels.data());
        ASSERT_TRUE(image);
        BYTE* at = nullptr;
        INT pitch = 0;
        const RECT rect = {0, 0, 1, 1};
        EXPECT_EQ(image->LockRect(&at, &pitch, &rect), E_FAIL) << bits;
        ICoImage* view = reinterpret_cast<ICoImage*>(1);
        EXPECT_EQ(image->CreateView(&view, &rect), E_FAIL) << bits;
        EXPECT_EQ(view, nullptr);
    }
}

// At 24 bits the first byte becomes the highest, so bytes 1, 2, 3 give 0x010203 = 66051, while at
// 32 bits the first byte is the lowest. Indexed depths take their pixels from the high end of each
// byte: at 1 bit, x = 40 is byte 5, bit 7.
TEST_F(MemImage, PixelValuesByDepth) {
    // One row of 8 bytes over caller memory, read at each depth.
    BYTE row[8] = {0x01, 0x02, 0x03, 0x04, 0xA5, 0x80, 0x00, 0x00};
    struct Case {
        INT bits;
        INT x;
        DWORD expected;
    };
    // Colour-table entry i holds 0xC0DE0000 + i.
    const Case kCases[] = {
        {24, 0, 66051},              // bytes 1, 2, 3
        {24, 1, 0x04A580},           // bytes 4, A5, 80
        {32, 0, 0x04030201},         // the little-endian word
        {32, 1, 0x000080A5},
        {8, 4, 0xC0DE00A5},          // index A5
        {4, 8, 0xC0DE000A},          // byte 4 high nibble
        {4, 9, 0xC0DE0005},          // byte 4 low nibble
        {1, 40, 0xC0DE0001},         // byte 5 = 0x80: bit 7 for x = 40
        {1, 41, 0xC0DE0000},         // bit 6
        {1, 7, 0xC0DE0001},          // byte 0 = 0x01: bit 0 for x = 7
        {16, 0, 0},                  // no value at 16 bits
        {2, 0, 0},                   // nor at depths without a colour table
        {0, 0, 0},
    };
    for (const Case& c : kCases) {
        // The width makes each depth fill the same 8 bytes, for example 64 pixels at 1 bit or 2 at
        // 32. A depth of 0 cannot be divided by and takes an arbitrary width of 8.
        const INT width = c.bits > 0 ? 64 / c.bits : 8;  // one row of 8 bytes
        ComPtr<ICoImage> image = Wrap(width, 1, 8, c.bits, row);
        ASSERT_TRUE(image) << c.bits;
        const INT entries = image->GetPaletteSize() / 4;
        for (INT i = 0; i < entries; ++i) {
            // The top byte is set on purpose: the expected values keep the 0xC0, so GetPixel has
            // to return the whole 4-byte entry and may not mask the reserved byte.
            const DWORD entry = 0xC0DE0000u + static_cast<DWORD>(i);
            std::memcpy(image->GetPalette() + i, &entry, 4);
        }
        DWORD value = 0xFFFFFFFF;
        ASSERT_EQ(image->GetPixel(&value, c.x, 0), S_OK);
        EXPECT_EQ(value, c.expected) << c.bits << " bits, x " << c.x;
    }
    // A 1-bit image with 0x80 at row 0: entry 1 at x 0, entry 0 at x 1.
    BYTE bit[4] = {0x80, 0, 0, 0};
    ComPtr<ICoImage> mono = Wrap(8, 1, 4, 1, bit);
    ASSERT_TRUE(mono);
    const DWORD black = 0x00000000, white = 0x00FFFFFF;
    std::memcpy(mono->GetPalette(), &black, 4);
    std::memcpy(mono->GetPalette() + 1, &white, 4);
    DWORD value = 7;
    ASSERT_EQ(mono->GetPixel(&value, 0, 0), S_OK);
    EXPECT_EQ(value, white);
    ASSERT_EQ(mono->GetPixel(&value, 1, 0), S_OK);
    EXPECT_EQ(value, black);
    // Outside the image: 0, and no read.
    for (const auto& xy : {std::pair{-1, 0}, std::pair{8, 0}, std::pair{0, 1}, std::pair{0, -1},
                           std::pair{INT_MIN, INT_MAX}}) {
        // Starting from 7 shows that the call stores the 0 even though it reports success, so a
        // caller cannot tell an outside position from a pixel of value 0.
        value = 7;
        ASSERT_EQ(mono->GetPixel(&value, xy.first, xy.second), S_OK);
        EXPECT_EQ(value, 0u) << xy.first << "," << xy.second;
    }
    EXPECT_EQ(mono->GetPixel(nullptr, 0, 0), E_POINTER);
}

// --- Caller pixels -------------------------------------------------------------------------------

TEST_F(MemImage, CallerPixelsAreShownAsPassedAndNeverFreed) {
    std::vector<BYTE> pixels(4 * 20);
    struct Case {
        INT bits;
        const GUID* subtype;
        INT entries;
    };
    const Case kCases[] = {{8, &MEDIASUBTYPE_RGB8, 256}, {16, &MEDIASUBTYPE_RGB565, 0}, {24, &MEDIASUBTYPE_RGB24, 0},
                           {32, &MEDIASUBTYPE_ARGB32, 0}, {4, &GUID_NULL, 16},            {1, &GUID_NULL, 2},
                           {12, &GUID_NULL, 0}};
    for (const Case& c : kCases) {
        // A row of 20 bytes is exactly five 32-bit pixels, the widest case, so one 80-byte buffer
        // serves each depth. The negative height makes the rows bottom-up, which is why logical
        // row 3 is the start of the buffer.
        ComPtr<ICoImage> image = Wrap(5, -4, 20, c.bits, pixels.data());
        ASSERT_TRUE(image) << c.bits;
        EXPECT_TRUE(IsEqualGUID(image->GetInfo()->subtype, *c.subtype)) << c.bits;
        EXPECT_EQ(image->GetBitsPerPixel(), c.bits);
        EXPECT_EQ(image->GetInfo()->resolutionX, 0);
        EXPECT_EQ(image->GetXPelsPerMeter(), 0);
        EXPECT_EQ(image->GetPitch(), -20);
        EXPECT_EQ(image->GetScanLine(3), pixels.data());
        EXPECT_EQ(image->GetPaletteSize(), c.entries * 4);
        BITMAPINFOHEADER* header = nullptr;
        ASSERT_EQ(image->GetHeader(&header), S_OK);
        EXPECT_EQ(header->biSizeImage, 80u);
        EXPECT_EQ(header->biClrUsed, static_cast<DWORD>(c.entries));
        for (INT i = 0; i < c.entries; ++i) {
            const RGBQUAD& e = image->GetPalette()[i];
            EXPECT_EQ(e.rgbBlue | e.rgbGreen | e.rgbRed | e.rgbReserved, 0) << "the table starts zeroed";
        }
    }
    EXPECT_EQ(memory_.Allocations(), std::size(kCases)) << "each image took only its header block";
}

// The least pitch is the row's bits rounded up to bytes, with no 4-byte rounding: 5 x 24 / 8 = 15,
// and 3 x 4 = 12 bits need 2 bytes.
TEST_F(MemImage, CallerPixelsThatCannotBeAddressedSafelyAreRefused) {
    std::vector<BYTE> pixels(64);
    struct Case {
        INT width, height, pitch, bits;
        bool nullBits;
        HRESULT expected;
        const char* what;
    };
    // INT_MAX x 32 bits would wrap to -32 in 32-bit arithmetic, a row of -4 bytes that passes a
    // pitch check. A depth of -8 counts as 0 bytes per row, so even a pitch of 0 is enough for it.
    const Case kCases[] = {
        {5, 2, 14, 24, false, E_INVALIDARG, "a pitch below 15 bytes for five 24-bit pixels"},
        {5, 2, 15, 24, false, S_OK, "a pitch of exactly the row"},
        {3, 2, 1, 4, false, E_INVALIDARG, "three 4-bit pixels need 2 bytes"},
        {3, 2, 2, 4, false, S_OK, "two bytes hold three 4-bit pixels"},
        {INT_MAX, 1, INT_MAX, 32, false, E_INVALIDARG, "a row of 8 GB, computed without wrapping"},
        {2, 2, -8, 32, false, E_INVALIDARG, "a negative pitch"},
        {2, 2, 8, 32, true, E_INVALIDARG, "null pixels for an image with pixels"},
        {0, 2, 0, 32, true, S_OK, "null pixels for an empty image"},
        {INT_MIN, 1, 8, 32, false, E_INVALIDARG, "width INT_MIN"},
        {1, INT_MIN, 8, 32, false, E_INVALIDARG, "height INT_MIN"},
        {-2, -2, 8, 32, false, S_OK, "negative sizes as absolute values"},
        {2, 2, 0, -8, false, S_OK, "a depth of no pixels reads nothing"},
    };
    for (const Case& c : kCases) {
        ICoImage* out = reinterpret_cast<ICoImage*>(1);
        const HRESULT hr =
            CreateMemImageOver(&memory_, c.width, c.height, c.pitch, c.bits, c.nullBits ? nullptr : pixels.data(), &out);
        EXPECT_EQ(hr, c.expected) << c.what;
        if (FAILED(hr)) {
            EXPECT_EQ(out, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(out, nullptr);
        // Nothing an accepted image answers reaches outside the 64 bytes.
        DWORD value = 0;
        for (INT y = 0; y < out->GetHeight(); ++y)
            for (INT x = 0; x < out->GetWidth(); ++x) EXPECT_EQ(out->GetPixel(&value, x, y), S_OK);
        // The out-pointer is raw, so the reference from the maker has to be given back by hand.
        // Otherwise the header block would still be live at teardown.
        out->Release();
    }
}

// --- Views ---------------------------------------------------------------------------------------

TEST_F(MemImage, AViewKeepsItsSourceAliveAndWritesThroughToIt) {
    ComPtr<ICoImage> source = Make(Format(MEDIASUBTYPE_ARGB32, 10, 10));
    ASSERT_TRUE(source);
    Paint(source.Get());
    const RECT rect = {2, 3, 4, 5};
    ComPtr<ICoImage> view;
    ASSERT_EQ(source->CreateView(view.ReleaseAndGetAddressOf(), &rect), S_OK);
    ASSERT_TRUE(view);
    EXPECT_EQ(Impl(view.Get())->Parent(), source.Get());

    BITMAPINFOHEADER* viewHeader = nullptr;
    BITMAPINFOHEADER* sourceHeader = nullptr;
    ASSERT_EQ(view->GetHeader(&viewHeader), S_OK);
    ASSERT_EQ(source->GetHeader(&sourceHeader), S_OK);
    EXPECT_NE(viewHeader, sourceHeader) << "a header of its own";
    EXPECT_EQ(viewHeader->biWidth, 4);
    EXPECT_EQ(viewHeader->biHeight, 5);
    EXPECT_EQ(viewHeader->biSizeImage, 0u);
    EXPECT_EQ(sourceHeader->biWidth, 10);
    EXPECT_EQ(sourceHeader->biHeight, 10);
    EXPECT_EQ(sourceHeader->biSizeImage, 400u);
    EXPECT_EQ(view->GetWidth(), 4);
    EXPECT_EQ(view->GetHeight(), 5);
    EXPECT_EQ(view->GetPitch(), 40);
    // The view starts at source row 3, column 2, and 2 pixels of 4 bytes make the 8. It keeps the
    // source's 40-byte pitch although its own rows hold only 16 bytes, so stepping by width would
    // land in the wrong place.
    EXPECT_EQ(view->GetScanLine(0), source->GetScanLine(3) + 8);

    // Writing through the view's rectangle changes the source's pixels.
    BYTE* at = nullptr;
    INT pitch = 0;
    // Coordinates add up through the view: column 1, row 2 of a view placed at column 2, row 3 is
    // source pixel (3, 5), the one read back below.
    const RECT inView = {1, 2, 1, 1};
    ASSERT_EQ(view->LockRect(&at, &pitch, &inView), S_OK);
    const DWORD marked = 0xDEADBEEF;
    std::memcpy(at, &marked, 4);
    DWORD value = 0;
    ASSERT_EQ(source->GetPixel(&value, 3, 5), S_OK);
    EXPECT_EQ(value, marked);

    // Released by the caller, the source lives on in the view.
    source.Reset();
    EXPECT_EQ(memory_.Live(), 2u) << "the source's block and the view's header";
    ASSERT_EQ(view->GetPixel(&value, 1, 2), S_OK);
    EXPECT_EQ(value, marked);
    // This drops the last reference on the source too. The teardown's zero count then shows that
    // the view frees its own header block and lets go of its source.
    view.Reset();
}

// Rows of 6 bytes get a pitch of 8. The view's lowest row is source row 4, in memory row 1, so its
// pixels start at byte 1 x 8 + 1 = 9. View row 0 lies two rows higher, at byte 25, which is source
// row 2 (byte 24) plus one column.
TEST_F(MemImage, ViewsOfBottomUpAndPalettedImages) {
    ComPtr<ICoImage> source = Make(Format(MEDIASUBTYPE_RGB8, 6, -6));
    ASSERT_TRUE(source);
    Paint(source.Get());
    const RECT rect = {1, 2, 3, 3};
    ComPtr<ICoImage> view;
    ASSERT_EQ(source->CreateView(view.ReleaseAndGetAddressOf(), &rect), S_OK);
    EXPECT_EQ(view->IsTopDown(), FALSE);
    // Logical rows of the view are logical rows 2..4 of the source, from column 1.
    for (INT r = 0; r < 3; ++r) EXPECT_EQ(view->GetScanLine(r), source->GetScanLine(2 + r) + 1) << r;
    // Its own copy of the colour table.
    EXPECT_NE(view->GetPalette(), source->GetPalette());
    ASSERT_EQ(view->GetPaletteSize(), 1024);
    EXPECT_EQ(std::memcmp(view->GetPalette(), source->GetPalette(), 1024), 0);

    ComPtr<ICoImage> whole;
    ASSERT_EQ(source->CreateView(whole.ReleaseAndGetAddressOf(), nullptr), S_OK);
    EXPECT_EQ(whole->GetWidth(), 6);
    EXPECT_EQ(whole->GetHeight(), 6);
    EXPECT_TRUE(SameRows(whole.Get(), source.Get()));

    const RECT outside = {4, 0, 3, 1};
    ICoImage* refused = reinterpret_cast<ICoImage*>(1);
    EXPECT_EQ(source->CreateView(&refused, &outside), E_INVALIDARG);
    EXPECT_EQ(refused, nullptr);
    // A view shares pixels but still needs a block for its own header and colour table, so it can
    // fail for lack of memory.
    memory_.RefuseAfter(0);
    EXPECT_EQ(source->CreateView(&refused, &rect), E_OUTOFMEMORY);
    EXPECT_EQ(refused, nullptr);
}

// --- Clones --------------------------------------------------------------------------------------

TEST_F(MemImage, ClonesCopyOneFrameTopDownInLogicalOrder) {
    // Serves here only as an object whose references can be counted, and no image takes memory
    // from it. It is declared ahead of the images because they hold references on it.
    CountingMemory owner;
    for (INT height : {7, -7}) {
        // Three frames and 72 dpi are picked to differ from the defaults, so the checks below can
        // tell what a clone takes over (resolution, owner) from what it drops (further frames, row
        // order).
        ComPtr<ICoImage> source = Make(Format(MEDIASUBTYPE_RGB24, 5, height, 72), 3, &owner);
        ASSERT_TRUE(source);
        Paint(source.Get());
        ComPtr<ICoImage> clone;
        ASSERT_EQ(source->Clone(clone.ReleaseAndGetAddressOf()), S_OK);
        ASSERT_TRUE(clone);
        EXPECT_EQ(clone->IsTopDown(), TRUE) << height;
        EXPECT_EQ(clone->GetPitch(), 16);
        EXPECT_EQ(FramesOf(clone)->GetFrameCount(), 1u);
        EXPECT_EQ(clone->GetXPelsPerMeter(), 2835) << "the format's resolution";
        EXPECT_TRUE(SameRows(clone.Get(), source.Get())) << height;
        EXPECT_EQ(Impl(clone.Get())->Owner(), &owner);
        EXPECT_NE(clone->GetBits(), source->GetBits());
    }
    EXPECT_EQ(owner.Refs(), 0u);

    ComPtr<ICoImage> source = Make(Format(MEDIASUBTYPE_RGB24, 5, 7));
    // Set after the source is made, so that the refusal hits the clone's own block.
    memory_.RefuseAfter(0);
    ICoImage* refused = reinterpret_cast<ICoImage*>(1);
    EXPECT_EQ(source->Clone(&refused), E_OUTOFMEMORY);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(source->Clone(nullptr), E_POINTER);
}

// Views that end at the right or bottom edge of caller memory sized to the last pixel: a clone
// reads only the view's own pixels (ASan reports a read past the buffer otherwise).
TEST_F(MemImage, ClonesOfViewsAtTheEdgesReadOnlyTheirPixels) {
    struct Case {
        INT width, height, pitch;  // 24-bit pixels; the buffer ends with the last row's last pixel
        RECT rect;
        const char* what;
    };
    // The buffer ends at the last pixel, so any padding read is out of bounds. Case one has 45
    // bytes: the view starts at byte 24, and copying two whole 12-byte rows would reach 48. In
    // case three, 36 bytes, the last row starts at byte 30 and its 6 pixel bytes end exactly at
    // 36, while the clone's padded 8-byte row would reach 38.
    const Case kCases[] = {
        {3, 4, 12, {0, 2, 3, 2}, "full rows at the bottom edge: the one-copy path"},
        {3, -4, 12, {0, 2, 3, 2}, "full rows at the bottom edge, bottom-up"},
        {3, 4, 9, {1, 0, 2, 4}, "the right edge of tight rows: the row path"},
        {3, -4, 9, {1, 1, 2, 3}, "the right edge, bottom-up"},
        {5, 3, 16, {3, 1, 2, 2}, "the bottom-right corner"},
    };
    for (const Case& c : kCases) {
        const INT rows = c.height < 0 ? -c.height : c.height;
        // Rows before the last take a full pitch and the last takes only its pixels: 3 x 12 + 9 =
        // 45 for the first case.
        const size_t size = static_cast<size_t>((rows - 1) * c.pitch + c.width * 3);
        std::unique_ptr<BYTE[]> buffer(new BYTE[size]);
        for (size_t i = 0; i < size; ++i) buffer[i] = static_cast<BYTE>(i * 7);
        ComPtr<ICoImage> source = Wrap(c.width, c.height, c.pitch, 24, buffer.get());
        ASSERT_TRUE(source) << c.what;
        ComPtr<ICoImage> view;
        ASSERT_EQ(source->CreateView(view.ReleaseAndGetAddressOf(), &c.rect), S_OK) << c.what;
        ComPtr<ICoImage> clone;
        ASSERT_EQ(view->Clone(clone.ReleaseAndGetAddressOf()), S_OK) << c.what;
        EXPECT_TRUE(SameRows(clone.Get(), view.Get())) << c.what;
        ComPtr<ICoImage> whole;
        ASSERT_EQ(source->Clone(whole.ReleaseAndGetAddressOf()), S_OK) << c.what;
        EXPECT_TRUE(SameRows(whole.Get(), source.Get())) << c.what;
    }
}

// --- Frames --------------------------------------------------------------------------------------

TEST_F(MemImage, FrameListIndexesAndCounts) {
    ComPtr<ICoImage> image = Make(Format(MEDIASUBTYPE_ARGB32, 4, -3));
    ASSERT_TRUE(image);
    ComPtr<ICoImageHelper> frames = FramesOf(image);
    ASSERT_TRUE(frames);
    EXPECT_EQ(frames->GetFrameCount(), 1u);

    ComPtr<ICoImage> first;
    ASSERT_EQ(frames->GetFrame(first.ReleaseAndGetAddressOf(), 0), S_OK);
    EXPECT_EQ(first.Get(), image.Get()) << "frame 0 is the image itself";
    ICoImage* none = reinterpret_cast<ICoImage*>(1);
    EXPECT_EQ(frames->GetFrame(&none, 1), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    // The error comes back through the same INT as a value, so it looks like a large negative
    // delay. Callers should check the index against the frame count first.
    EXPECT_EQ(frames->GetFrameDelay(1), static_cast<INT>(E_NOINTERFACE));
    EXPECT_EQ(frames->SetFrameDelay(1, 5), E_NOINTERFACE);

    ASSERT_EQ(frames->SetFrameCount(3), S_OK);
    EXPECT_EQ(frames->GetFrameCount(), 3u);
    // Each added frame is a complete image with a block of its own, so the block count equals the
    // frame count.
    EXPECT_EQ(memory_.Live(), 3u);
    for (UINT i = 0; i < 3; ++i) {
        EXPECT_EQ(frames->GetFrameDelay(i), 0) << i;
        ComPtr<ICoImage> frame;
        ASSERT_EQ(frames->GetFrame(frame.ReleaseAndGetAddressOf(), i), S_OK) << i;
        EXPECT_EQ(frame->GetWidth(), 4);
        EXPECT_EQ(frame->GetHeight(), 3);
        EXPECT_EQ(frame->IsTopDown(), FALSE) << "added frames keep the row order";
        if (i > 0) {
            EXPECT_NE(frame->GetBits(), image->GetBits());
        }
    }
    EXPECT_EQ(frames->GetFrame(&none, 3), E_NOINTERFACE);
    EXPECT_EQ(frames->GetFrameDelay(3), static_cast<INT>(E_NOINTERFACE));
    ASSERT_EQ(frames->SetFrameCount(1), S_OK);
    EXPECT_EQ(frames->GetFrameCount(), 1u);
    EXPECT_EQ(memory_.Live(), 1u) << "frames 1 and 2 went";
    EXPECT_EQ(frames->SetFrameCount(1), S_OK);
    // Frame 0 is the image itself and cannot leave its own list, so the lowest count is 1. The
    // refused call changes nothing.
    EXPECT_EQ(frames->SetFrameCount(0), E_INVALIDARG);
    EXPECT_EQ(frames->GetFrameCount(), 1u);
}

TEST_F(MemImage, FramesCarryTheirValuesThroughAddAndRemove) {
    CountingMemory owner;
    ComPtr<ICoImage> image = Make(Format(MEDIASUBTYPE_RGB565, 2, 2), 1, &owner);
    ComPtr<ICoImageHelper> frames = FramesOf(image);
    ComPtr<ICoImage> second, third;
    ASSERT_EQ(frames->AddFrame(second.ReleaseAndGetAddressOf(), 40), S_OK);
    ASSERT_EQ(frames->AddFrame(third.ReleaseAndGetAddressOf(), -15), S_OK);
    ASSERT_EQ(frames->SetFrameDelay(0, 100), S_OK);
    EXPECT_EQ(frames->GetFrameCount(), 3u);
    EXPECT_EQ(frames->GetTotalDelay(), 125);
    EXPECT_EQ(Impl(third.Get())->Owner(), &owner) << "added frames keep the owner";
    // One reference from the image and one from each of the two added frames. Each frame holds the
    // owner itself, so a frame that outlives the image still keeps the owner alive.
    EXPECT_EQ(owner.Refs(), 3u);

    // The stored list begins at frame 1, so the image is not found in it and the answer is the
    // same as for a frame that was never added.
    EXPECT_EQ(frames->RemoveFrame(image.Get()), E_NOINTERFACE) << "frame 0 is not removable";
    EXPECT_EQ(frames->RemoveFrame(nullptr), E_NOINTERFACE);
    ASSERT_EQ(frames->RemoveFrame(second.Get()), S_OK);
    EXPECT_EQ(frames->RemoveFrame(second.Get()), E_NOINTERFACE) << "removed once";
    EXPECT_EQ(frames->GetFrameCount(), 2u);
    // Frames and values are kept in two parallel lists, with the value of frame 0 at the front of
    // one of them. A removal has to take the matching entry out of both, or later frames would
    // show their neighbour's value.
    EXPECT_EQ(frames->GetFrameDelay(1), -15) << "the later value moved down";
    ComPtr<ICoImage> now;
    ASSERT_EQ(frames->GetFrame(now.ReleaseAndGetAddressOf(), 1), S_OK);
    EXPECT_EQ(now.Get(), third.Get());
    // The caller's reference keeps a removed frame alive.
    EXPECT_EQ(second->GetWidth(), 2);
    // The removed frame holds its own owner reference, and the helper face still holds the image.
    // All of these pointers have to go before the owner's count can reach zero.
    second.Reset();
    now.Reset();
    third.Reset();
    frames.Reset();
    image.Reset();
    EXPECT_EQ(owner.Refs(), 0u);

    // The values are summed with 32-bit wrap-around.
    ComPtr<ICoImage> timed = Make(Format(MEDIASUBTYPE_RGB565, 1, 1), 2);
    ComPtr<ICoImageHelper> delays = FramesOf(timed);
    ASSERT_EQ(delays->SetFrameDelay(0, INT_MAX), S_OK);
    ASSERT_EQ(delays->SetFrameDelay(1, 1), S_OK);
    // INT_MAX + 1 gives INT_MIN. Signed overflow is undefined in C++, so a plain INT sum could not
    // be relied on for this result.
    EXPECT_EQ(delays->GetTotalDelay(), INT_MIN);
}

TEST_F(MemImage, FramesThatCannotBeMadeStopTheGrowth) {
    ComPtr<ICoImage> image = Make(Format(MEDIASUBTYPE_ARGB32, 8, 8), 3);
    ASSERT_TRUE(image);
    ComPtr<ICoImageHelper> frames = FramesOf(image);
    EXPECT_EQ(frames->GetFrameCount(), 3u) << "made with three frames";

    // The count starts from this call: one more block is granted and the next is refused. Growing
    // from 3 to 6 therefore adds frame 3 and stops at frame 4. SetFrameCount does not roll back,
    // so after a failure the caller has to ask for the real count.
    memory_.RefuseAfter(1);
    EXPECT_EQ(frames->SetFrameCount(6), E_OUTOFMEMORY);
    EXPECT_EQ(frames->GetFrameCount(), 4u) << "the frame made before the refusal stays";
    ICoImage* out = reinterpret_cast<ICoImage*>(1);
    EXPECT_EQ(frames->AddFrame(&out, 9), E_OUTOFMEMORY);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(frames->GetFrameCount(), 4u);
    EXPECT_EQ(frames->GetFrameDelay(4), static_cast<INT>(E_NOINTERFACE)) << "no value without its frame";
    EXPECT_EQ(frames->AddFrame(nullptr, 0), E_POINTER);

    // A maker whose later frame fails gives nothing back.
    memory_.RefuseAfter(2);
    ICoImage* refused = reinterpret_cast<ICoImage*>(1);
    // The image and its first added frame get their two blocks and the second added frame is
    // refused. Unlike SetFrameCount on a finished image, the maker then releases everything, which
    // the live count at teardown confirms.
    EXPECT_EQ(CreateMemImage(&memory_, nullptr, Format(MEDIASUBTYPE_ARGB32, 2, 2), 3, &refused), E_OUTOFMEMORY);
    EXPECT_EQ(refused, nullptr);
    memory_.RefuseAfter(-1);
}

// --- Identity and the empty image ----------------------------------------------------------------

TEST_F(MemImage, BothFacesAreOneObject) {
    ComPtr<ICoImage> image = Make(Format(MEDIASUBTYPE_RGB32, 1, 1));
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(image.As(IID_IUnknown, &unknown), S_OK);
    // COM requires one IUnknown address per object, since comparing it is how callers test
    // identity. Going to the helper face and back must also end at the same ICoImage pointer.
    EXPECT_EQ(unknown.Get(), static_cast<IUnknown*>(image.Get())) << "IUnknown is the ICoImage face";
    ComPtr<ICoImageHelper> frames = FramesOf(image);
    ComPtr<ICoImage> back;
    ASSERT_EQ(frames.As(IID_ICoImage, &back), S_OK);
    EXPECT_EQ(back.Get(), image.Get());
}

// An image made without an initialiser (as the class map makes it) answers as an empty image.
TEST_F(MemImage, AnUninitialisedImageIsEmpty) {
    CCoMemImage* raw = nullptr;
    ASSERT_EQ(plat::com::CreateObject(&raw), S_OK);
    ComPtr<ICoImage> image;
    // Attach takes over the reference that creation gave without adding another. A plain
    // assignment would leave one reference too many, and the image would never be destroyed.
    image.Attach(raw);
    EXPECT_EQ(image->GetWidth(), 0);
    EXPECT_EQ(image->GetHeight(), 0);
    EXPECT_EQ(image->GetBitsPerPixel(), 0);
    EXPECT_EQ(image->GetBits(), nullptr);
    EXPECT_EQ(image->GetScanLine(3), nullptr);
    EXPECT_EQ(image->GetPalette(), nullptr);
    EXPECT_EQ(image->GetPaletteSize(), 0);
    // The value is 0 although the format already holds 96 dpi, which would make 3780, because an
    // empty image has no header to read it from.
    EXPECT_EQ(image->GetXPelsPerMeter(), 0);
    EXPECT_EQ(image->IsTopDown(), TRUE);
    EXPECT_EQ(image->GetInfo()->resolutionX, 96);
    EXPECT_EQ(image->GetInfo()->resolutionY, 96);
    BITMAPINFOHEADER* header = reinterpret_cast<BITMAPINFOHEADER*>(1);
    // Success with a null header means that callers must test the pointer and not just the result
    // code.
    EXPECT_EQ(image->GetHeader(&header), S_OK);
    EXPECT_EQ(header, nullptr);
    DWORD value = 7;
    EXPECT_EQ(image->GetPixel(&value, 0, 0), S_OK);
    EXPECT_EQ(value, 0u);
    BYTE* at = reinterpret_cast<BYTE*>(1);
    INT pitch = 0;
    EXPECT_EQ(image->LockRect(&at, &pitch, nullptr), E_FAIL);
    EXPECT_EQ(at, nullptr);
    ICoImage* out = reinterpret_cast<ICoImage*>(1);
    EXPECT_EQ(image->CreateView(&out, nullptr), E_FAIL);
    EXPECT_EQ(out, nullptr);
    out = reinterpret_cast<ICoImage*>(1);
    EXPECT_EQ(image->Clone(&out), E_FAIL);
    EXPECT_EQ(out, nullptr);
    ComPtr<ICoImageHelper> frames = FramesOf(image);
    EXPECT_EQ(frames->GetFrameCount(), 1u);
    out = reinterpret_cast<ICoImage*>(1);
    EXPECT_EQ(frames->AddFrame(&out, 0), E_FAIL);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(frames->SetFrameCount(2), E_FAIL);

    // Its initialiser runs once; a made image refuses another.
    raw->BindMemoryIfNone(&memory_);
    // Works even after the failed calls above, so a refused AddFrame or SetFrameCount leaves the
    // image empty and still open to its one initialiser.
    ASSERT_EQ(raw->AllocImageFrames(Format(MEDIASUBTYPE_RGB24, 2, 2), nullptr, 1), S_OK);
    EXPECT_EQ(image->GetWidth(), 2);
    BYTE pixels[16] = {};
    // The arguments are valid on their own, 2 pixels x 4 bytes = 8 for the pitch and 16 bytes in
    // all, so the refusal can only come from the image being initialised already. The width
    // checked at the end shows that neither refused call altered it.
    EXPECT_EQ(raw->WrapImageBits(2, 2, 8, 32, pixels), E_UNEXPECTED);
    EXPECT_EQ(raw->AllocImageFrames(Format(MEDIASUBTYPE_RGB24, 4, 4), nullptr, 1), E_UNEXPECTED);
    EXPECT_EQ(image->GetWidth(), 2);
}

}  // namespace
}  // namespace velmora::script
