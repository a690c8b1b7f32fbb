/*
 * Checks the object factory through a complete framework object, on a utility made alone, and by
 * direct calls of its size and subtype functions. The fixture builds a framework in a temporary
 * directory and reaches the factory through the utility, so that host files, mounted archives and
 * published services are there for the objects made. Many tests start an out-pointer at the
 * address 1, which is not meant to be dereferenced: finding null afterwards proves that the
 * failing call cleared it. The factory pointer is borrowed from the utility, so it has to be
 * dropped or fetched anew whenever the utility is.
 */
#include "framework/core/misc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "framework/base/published.h"
#include "framework/core/report.h"
#include "framework/core/test_files.h"
#include "framework/core/utility.h"
#include "framework/include/velmora/containers.h"
#include "framework/include/velmora/script.h"
#include "framework/include/velmora/storage.h"
#include "framework/include/velmora/velmora.h"
#include "framework/include/velmora/xml.h"
#include "framework/storage/archive_test_support.h"
#include "platform/com/com_ptr.h"
#include "platform/win32/clock.h"
#include "platform/win32/file_testing.h"
#include "platform/win32/waitable.h"
#include "platform/win32/wstr.h"

namespace velmora {
namespace {

using plat::com::ComPtr;
using plat::testing::ReadHostFile;
using plat::testing::W;
using plat::testing::WriteHostFile;

// Windows error 2 as an HRESULT: 0x8007 marks a failure of the Win32 facility, and the low 16 bits
// carry the error code. The cast is needed because the literal does not fit a signed 32-bit value.
constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002);

// `text` as UTF-16LE bytes followed by one 0 unit: what the loader makes of a text file.
std::string Utf16Z(const std::u16string& text) {
    std::string out;
    // The low byte goes first: the unit 0x6E38 gives the bytes 38 6E, whatever the byte order of
    // the host.
    for (char16_t unit : text) {
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>(unit >> 8);
    }
    // The count is spelled out because a literal of zeros appended as a C string would add
    // nothing.
    out += std::string(2, '\0');
    return out;
}

// True when a line of the log file's bytes holds `text`.
bool LogHas(const std::string& bytes, const std::string& text) {
    // The text has to lie within one line; a match across a line break is not found.
    for (const std::string& line : testing::LogLines(bytes))
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// A framework object and its object factory; host files live in the test's own directory.
class ObjectFactory : public plat::testing::TempDirTest {
protected:
    // The directory is set up before the framework and, in TearDown, outlives it, so files still
    // open in framework objects are let go before the directory's own teardown. The assertions
    // stop at the first failure, as each step uses the one before.
    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_EQ(VelmoraCreate(framework_.ReleaseAndGetAddressOf()), S_OK);
        ASSERT_EQ(framework_.As(IID_ICoUtility, &utility_), S_OK);
        misc_ = utility_->GetMisc();
        ASSERT_NE(misc_, nullptr);
        ASSERT_EQ(framework_.As(IID_ICoFileSystem, &fileSystem_), S_OK);
    }
    // The borrowed factory pointer goes first, then the interfaces taken from the framework, and
    // the framework's own reference last.
    void TearDown() override {
        misc_ = nullptr;
        fileSystem_.Reset();
        utility_.Reset();
        framework_.Reset();
        TempDirTest::TearDown();
    }

    // The framework path of a host file of the test's directory.
    std::u16string Com(const std::string& name) const { return u"com:" + W(Host(name)); }

    ComPtr<IVelmora> framework_;
    ComPtr<ICoUtility> utility_;
    ComPtr<ICoFileSystem> fileSystem_;
    // Not counted: it is valid only while the utility lives, so a test that releases the utility
    // must clear it and fetch it again.
    ICoMisc* misc_ = nullptr;
};

// In COM two interface pointers belong to one object exactly when asking both for IUnknown gives
// the same address. The factory is a part of the utility, so its query has to end at the utility's
// identity and not at an address of its own.
TEST_F(ObjectFactory, SharesTheUtilitysIdentity) {
    ComPtr<IUnknown> identity;
    ASSERT_EQ(utility_.As(IID_IUnknown, &identity), S_OK);
    ComPtr<IUnknown> fromMisc;
    ASSERT_EQ(misc_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(fromMisc.ReleaseAndGetAddressOf())), S_OK);
    EXPECT_EQ(fromMisc.Get(), identity.Get());
    EXPECT_EQ(utility_->GetMisc(), misc_) << "the same factory every time";
}

TEST_F(ObjectFactory, LoadsTextFilesFromAMountedArchiveStoredAndCompressed) {
    const std::u16string text = u"var title = \"\u6E38\u620F\"; // game\r\nvar n = 1;\r\n";
    // UTF-8 with its mark, long enough for compression to matter.
    std::string utf8 = "\xEF\xBB\xBF";
    std::u16string expected;
    for (int i = 0; i < 50; ++i) {
        // One round is 43 bytes in UTF-8 but 39 units in UTF-16, as each of the two Chinese
        // characters takes three bytes in the one and a single unit in the other. Fifty rounds and
        // the mark make 2153 bytes; the loader has to return 3900 bytes and the closing 0 unit,
        // without the mark and with the line ends unchanged.
        utf8 += "var title = \"\xE6\xB8\xB8\xE6\x88\x8F\"; // game\r\nvar n = 1;\r\n";
        expected += text;
    }
    ComPtr<ICoStorage> archive;
    ASSERT_EQ(utility_->GetFS()->CreateArchive(archive.ReleaseAndGetAddressOf(), Com("game.vmo").c_str(), 0, 512),
              S_OK);
    // The two files differ only in the last argument, 0 for stored and 9 for compressed, so a
    // difference in the loaded text points to the decompression path.
    testing::WriteStorageFile(archive.Get(), u"stored.js", utf8, 0);
    testing::WriteStorageFile(archive.Get(), u"compressed.js", utf8, 9);
    ASSERT_EQ(archive->Commit(), S_OK);
    ASSERT_EQ(fileSystem_->Mount(u"game", archive.Get()), S_OK);

    // These paths carry the mount name, so the loader has to find the archive through the
    // framework's mount table.
    for (const char16_t* path : {u"game:/stored.js", u"game:/compressed.js"}) {
        ComPtr<ICoFile> file;
        ASSERT_EQ(misc_->LoadTextFile(file.ReleaseAndGetAddressOf(), path), S_OK) << plat::ToUtf8(path);
        EXPECT_EQ(testing::FileBytes(file.Get()), Utf16Z(expected)) << plat::ToUtf8(path);
    }
    EXPECT_EQ(fileSystem_->Unmount(u"game"), S_OK);
}

TEST_F(ObjectFactory, LoadTextFilePassesTheOpensFailureOn) {
    std::filesystem::create_directories(Host("folder"));
    struct Case {
        const char* what;
        std::u16string path;
    };
    const Case kCases[] = {
        {"missing file", Com("missing.txt")},
        {"folder", Com("folder")},
        {"unmounted prefix", u"nowhere:/a.txt"},
    };
    for (const Case& c : kCases) {
        ComPtr<ICoFile> opened;
        // The file system's own answer is taken first and the loader is held to the same code. The
        // table therefore needs no codes, and the loader may not replace a failure with one of its
        // own.
        const HRESULT open = fileSystem_->OpenFile(opened.ReleaseAndGetAddressOf(), c.path.c_str(), GENERIC_READ,
                                                   OPEN_EXISTING);
        ASSERT_TRUE(FAILED(open)) << c.what;
        ICoFile* file = reinterpret_cast<ICoFile*>(1);
        EXPECT_EQ(misc_->LoadTextFile(&file, c.path.c_str()), open) << c.what;
        EXPECT_EQ(file, nullptr) << c.what;
    }
    // The framework file system answers E_FAIL for a file no storage opens.
    ICoFile* file = nullptr;
    // The loop above compares two answers with each other; this line pins the actual value for one
    // of them.
    EXPECT_EQ(misc_->LoadTextFile(&file, Com("missing.txt").c_str()), E_FAIL);
}

// A utility made directly, without a framework object, has a factory whose Init has not bound any
// service. The E_FAIL for the text file is decided before the path is looked at, so it does not
// matter whether that file exists on the host.
TEST(ObjectFactoryAlone, AnUninitialisedUtilityRefusesTheServiceBoundOperations) {
    ComPtr<ICoUtility> utility;
    ASSERT_EQ(CCoUtility::Create(utility.ReleaseAndGetAddressOf()), S_OK);
    ICoMisc* misc = utility->GetMisc();
    ASSERT_NE(misc, nullptr);

    ICoFile* file = reinterpret_cast<ICoFile*>(1);
    EXPECT_EQ(misc->LoadTextFile(&file, u"com:/etc/hostname"), E_FAIL);
    EXPECT_EQ(file, nullptr);
    ICoReport* report = reinterpret_cast<ICoReport*>(1);
    EXPECT_EQ(misc->CreateReport(&report), E_FAIL);
    EXPECT_EQ(report, nullptr);
}

TEST(ObjectFactoryTables, ImageSubtypeByDepth) {
    struct Case {
        INT bits;
        const GUID* subtype;
    };
    // Besides the four supported depths the table holds a near miss (15), zero, a negative value
    // and a larger power of two. Each has to give GUID_NULL, since CreateImage passes the subtype
    // on without checking the depth itself.
    const Case kCases[] = {
        {8, &MEDIASUBTYPE_RGB8},   {16, &MEDIASUBTYPE_RGB565}, {24, &MEDIASUBTYPE_RGB24},
        {32, &MEDIASUBTYPE_ARGB32}, {15, &GUID_NULL},            {0, &GUID_NULL},
        {1, &GUID_NULL},            {-8, &GUID_NULL},            {64, &GUID_NULL},
    };
    for (const Case& c : kCases) {
        EXPECT_TRUE(IsEqualGUID(ImageSubtypeForDepth(c.bits), *c.subtype)) << c.bits << " bits";
    }
}

TEST(ObjectFactoryTables, PoolElementSizeRoundsUpTo16In64Bits) {
    struct Case {
        DWORD asked;
        bool valid;
        DWORD rounded;
    };
    // The edges are 0, which stays 0 and is refused; 0xFFFFFFF0, already a multiple of 16 and the
    // largest valid size; and 0xFFFFFFF1, which would round to 4 GB and no longer fit.
    const Case kCases[] = {
        {0, false, 0},           {1, true, 16},           {15, true, 16},          {16, true, 16},
        {17, true, 32},          {0xFFFFFFF0u, true, 0xFFFFFFF0u}, {0xFFFFFFF1u, false, 0}, {0xFFFFFFFFu, false, 0},
    };
    for (const Case& c : kCases) {
        // 7 is no multiple of 16, so a call that reports success without writing the result is
        // caught. On failure the value is not looked at.
        DWORD rounded = 7;
        EXPECT_EQ(RoundPoolElementSize(c.asked, &rounded), c.valid) << c.asked;
        if (c.valid) {
            EXPECT_EQ(rounded, c.rounded) << c.asked;
        }
    }
}

// The factory's images: new pixels of the asked depth at resolution 0, the frame count asked for,
// the owner kept; a frame count of 0 or less and a depth without a subtype are refused.
TEST_F(ObjectFactory, ImagesAreMadeAfterTheFrameCountCheck) {
    // Width and height stay valid at 4 by 4, so a refusal can only come from the frame count or
    // the depth. The 12-bit case passes the factory's own check and is refused further down, for
    // want of a subtype.
    auto refused = [&](INT frames, INT bits) {
        ICoImage* out = reinterpret_cast<ICoImage*>(1);
        const HRESULT hr = misc_->CreateImage(nullptr, &out, frames, 4, 4, bits);
        EXPECT_EQ(out, nullptr) << frames << " frames, " << bits << " bits";
        return hr;
    };
    EXPECT_EQ(refused(0, 32), E_INVALIDARG);
    EXPECT_EQ(refused(-1, 32), E_INVALIDARG);
    EXPECT_EQ(refused(1, 12), E_INVALIDARG);

    // Any interface serves as the owner; the file system is one the images do not hold otherwise.
    const ComPtr<ICoFileSystem>& owner = fileSystem_;
    // Release returns the count that remains, so adding a reference and dropping it again reads
    // the current count. This is exact only while no other thread touches the object.
    auto references = [](IUnknown* object) {
        object->AddRef();
        return object->Release();
    };
    const ULONG ownerRefs = references(owner.Get());
    ComPtr<ICoImage> image;
    // A height of -4 asks for bottom-up rows, which shows below as a height of 4 with a negative
    // pitch. Five pixels of 3 bytes need 15 bytes, padded to 16 for a row.
    ASSERT_EQ(misc_->CreateImage(owner.Get(), image.ReleaseAndGetAddressOf(), 3, 5, -4, 24), S_OK);
    ASSERT_TRUE(image);
    EXPECT_EQ(references(owner.Get()), ownerRefs + 3) << "the image and its two further frames keep the owner";
    EXPECT_TRUE(IsEqualGUID(image->GetInfo()->subtype, MEDIASUBTYPE_RGB24));
    EXPECT_EQ(image->GetWidth(), 5);
    EXPECT_EQ(image->GetHeight(), 4);
    EXPECT_EQ(image->GetBitsPerPixel(), 24);
    EXPECT_EQ(image->GetPitch(), -16);
    EXPECT_EQ(image->GetXPelsPerMeter(), 0);
    ComPtr<ICoImageHelper> frames;
    ASSERT_EQ(image.As(IID_ICoImageHelper, &frames), S_OK);
    EXPECT_EQ(frames->GetFrameCount(), 3u);

    // The pixels are the image's own: a rectangle written through LockRect reads back by GetPixel.
    BYTE* at = nullptr;
    INT pitch = 0;
    // Column 4 is the last of five. Row 1 counted from the other end of four rows is 4 - 1 - 1 =
    // 2, the row that GetPixel is asked for.
    const RECT one = {4, 1, 1, 1};
    ASSERT_EQ(image->LockRect(&at, &pitch, &one), S_OK);
    at[0] = 1;
    at[1] = 2;
    at[2] = 3;
    DWORD value = 0;
    ASSERT_EQ(image->GetPixel(&value, 4, 2), S_OK);  // bottom-up: logical row 1 is memory row 2
    // The first byte in memory ends up highest: 1, 2, 3 reads as 0x010203 and not as the 0x030201
    // of a little-endian load.
    EXPECT_EQ(value, 0x010203u);
    // This second interface also holds the image, so it has to go too before the owner's count can
    // return to its starting value.
    frames.Reset();
    image.Reset();
    EXPECT_EQ(references(owner.Get()), ownerRefs);
}

// Both factory calls make a reset timer on the framework clock (the performance counter here),
// which keeps the utility alive.
TEST_F(ObjectFactory, ClockTimersRunOnTheFrameworkClock) {
    for (auto create : {&ICoMisc::CreateTimer, &ICoMisc::CreateClockTimer}) {
        // With the clock under manual control no time passes by itself, so the new timer can be
        // compared with exactly 0 and the advance with exactly 1.5 seconds.
        plat::ClockSetManual(true);
        ICoTimer* timer = reinterpret_cast<ICoTimer*>(1);
        ASSERT_EQ((misc_->*create)(&timer), S_OK);
        ASSERT_NE(timer, nullptr);
        EXPECT_EQ(timer->GetTime(), 0.0);
        plat::ClockAdvance(15000000);  // 1.5 s of the 10 MHz counter
        EXPECT_DOUBLE_EQ(timer->GetTime(), 1.5);
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
        // The counter runs at 10 MHz, so dividing by 1e7 gives seconds. The absolute time has to
        // follow the same counter, not the moment the timer was made.
        EXPECT_DOUBLE_EQ(timer->GetAbsoluteTime(), static_cast<double>(now.QuadPart) / 1e7);
        plat::ClockSetManual(false);
        // Everything the test holds of the framework is released while the timer lives on. If the
        // timer did not keep the utility, the GetTime below would read through a destroyed object.
        // The clock runs freely again by then, hence only a lower bound.
        misc_ = nullptr;
        utility_.Reset();
        fileSystem_.Reset();
        framework_.Reset();
        // The timer still reads its clock through the utility it keeps.
        EXPECT_GE(timer->GetTime(), 1.5);
        timer->Release();
        // The second round calls through misc_ again, so the fixture's pointers are rebuilt as
        // SetUp makes them.
        ASSERT_EQ(VelmoraCreate(framework_.ReleaseAndGetAddressOf()), S_OK);
        ASSERT_EQ(framework_.As(IID_ICoUtility, &utility_), S_OK);
        misc_ = utility_->GetMisc();
        ASSERT_EQ(framework_.As(IID_ICoFileSystem, &fileSystem_), S_OK);
    }
}

TEST_F(ObjectFactory, PoolsRoundTheirSizes) {
    struct Case {
        DWORD chunk;
        DWORD element;
        HRESULT hr;
        UINT elementSize;
        UINT chunkSize;
    };
    // The chunk is rounded up to whole elements: for 100 and 20 the element becomes 32 and the
    // chunk 128, four elements. A chunk of 15 is refused because even an element of 1 byte takes
    // 16.
    const Case cases[] = {
        {100, 20, S_OK, 32, 128},
        {64, 1, S_OK, 16, 64},
        {64, 0, E_INVALIDARG, 0, 0},
        {64, 0xFFFFFFF1u, E_INVALIDARG, 0, 0},
        {64, 0xFFFFFFF8u, E_INVALIDARG, 0, 0},
        {15, 1, E_INVALIDARG, 0, 0},       // a chunk below one element
        {0xFFFFFFFFu, 32, E_INVALIDARG, 0, 0},  // rounding up passes 32 bits
    };
    for (const Case& c : cases) {
        ComPtr<ICoPool> pool;
        ICoPool* out = reinterpret_cast<ICoPool*>(1);
        EXPECT_EQ(misc_->CreatePool(&out, c.chunk, c.element), c.hr) << c.chunk << " " << c.element;
        // Attach takes over the reference the factory gave without adding another, so the pool is
        // released at the end of each round.
        pool.Attach(out);
        if (c.hr != S_OK) {
            EXPECT_EQ(out, nullptr);
            continue;
        }
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(pool->GetElementSize(), c.elementSize);
        EXPECT_EQ(pool->GetChunkSize(), c.chunkSize);
        void* element = pool->Alloc();
        ASSERT_NE(element, nullptr) << "chunks come from the published memory service";
        EXPECT_EQ(pool->Free(element), S_OK);
        ComPtr<IUnknown> unknown;
        EXPECT_EQ(pool.As(IID_IUnknown, &unknown), S_OK);
    }
}

TEST_F(ObjectFactory, ListsTakeTheirStrideFromThePayload) {
    struct Case {
        DWORD chunk;
        DWORD payload;
        HRESULT hr;
        UINT stride;
        UINT chunkSize;
    };
    // The strides fit 8 bytes added to the payload and the sum rounded up to 16: 8 gives 16, 9
    // gives 17 and so 32, 0 gives 16. A chunk of 40 grows to 48, three strides, while 31 is below
    // one stride of 32. For 0xFFFFFFE9 the sum is 0xFFFFFFF1, which rounds past 32 bits.
    const Case cases[] = {
        {64, 8, S_OK, 16, 64},
        {64, 9, S_OK, 32, 64},
        {40, 0, S_OK, 16, 48},
        {31, 9, E_INVALIDARG, 0, 0},
        {0xFFFFFFFFu, 0xFFFFFFE9u, E_INVALIDARG, 0, 0},  // the stride would pass 32 bits
    };
    for (const Case& c : cases) {
        ComPtr<ICoList> list;
        ICoList* out = reinterpret_cast<ICoList*>(1);
        EXPECT_EQ(misc_->CreateList(&out, c.chunk, c.payload), c.hr) << c.chunk << " " << c.payload;
        list.Attach(out);
        if (c.hr != S_OK) {
            EXPECT_EQ(out, nullptr);
            continue;
        }
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(list->GetElementSize(), c.stride);
        EXPECT_EQ(list->GetChunkSize(), c.chunkSize);
        EXPECT_NE(list->Insert(nullptr, 0), nullptr);
        EXPECT_EQ(list->GetCount(), 1u);
    }
}

TEST_F(ObjectFactory, StacksUseTheCallersPoolOrMakeTheirOwn) {
    ComPtr<ICoStack> own;
    ICoStack* out = reinterpret_cast<ICoStack*>(1);
    ASSERT_EQ(misc_->CreateStack(&out, nullptr, 8, 64), S_OK);
    own.Attach(out);
    EXPECT_EQ(own->GetBlockSize(), 64);
    EXPECT_EQ(own->Write("abc", 3), 3);
    char bytes[3];
    EXPECT_EQ(own->Read(bytes, 3), 3);
    EXPECT_EQ(std::string(bytes, 3), "abc");

    // An own pool's elements may be larger than the block (rounded to 16).
    ASSERT_EQ(misc_->CreateStack(own.ReleaseAndGetAddressOf(), nullptr, 8, 30), S_OK);
    // 40 bytes fill one block of 30 and 10 bytes of a second. The capacity of 60 counts two blocks
    // at the size asked for, not the 32 bytes of the pool's elements.
    EXPECT_EQ(own->Write("0123456789012345678901234567890123456789", 40), 40);
    EXPECT_EQ(own->GetCapacity(), 60);

    ComPtr<ICoPool> pool;
    ASSERT_EQ(misc_->CreatePool(pool.ReleaseAndGetAddressOf(), 32 * 16, 32), S_OK);
    struct Case {
        ICoPool* pool;
        DWORD maxBlocks;
        DWORD blockSize;
        HRESULT hr;
    };
    // With a caller's pool of 32-byte elements a block size of 30 is refused, although the same
    // size works above with a pool the stack makes itself. The last three rows have no pool and
    // fail on a block too large, a block too small, and a limit of one block.
    const Case cases[] = {
        {pool.Get(), 8, 32, S_OK},
        {pool.Get(), 8, 30, E_INVALIDARG},
        {nullptr, 8, 65536, E_INVALIDARG},
        {nullptr, 8, 3, E_INVALIDARG},
        {nullptr, 1, 64, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        ComPtr<ICoStack> stack;
        out = reinterpret_cast<ICoStack*>(1);
        EXPECT_EQ(misc_->CreateStack(&out, c.pool, c.maxBlocks, c.blockSize), c.hr) << c.blockSize;
        stack.Attach(out);
        if (c.hr != S_OK) {
            EXPECT_EQ(out, nullptr);
            continue;
        }
        EXPECT_EQ(stack->Write("abcd", 4), 4);
        EXPECT_EQ(pool->GetCount(), 2u) << "the spare and a block from the caller's pool";
    }
    // The stack of the successful row went at the end of its round, so an element still counted
    // here would be one it failed to return.
    EXPECT_EQ(pool->GetCount(), 0u) << "the stream gave its buffers back";
}

TEST_F(ObjectFactory, ReservedMakesNothing) {
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(misc_->CreateReserved(&out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(misc_->CreateReserved(nullptr), E_NOINTERFACE);
}

// The other arguments would be acceptable, so the null out is what gets refused. CreateReserved is
// not listed because it answers E_NOINTERFACE even then.
TEST_F(ObjectFactory, EveryCreatingOperationRefusesANullOut) {
    const std::u16string path = Com("a.txt");
    EXPECT_EQ(misc_->CreateFile(nullptr, path.c_str(), GENERIC_READ, OPEN_EXISTING), E_POINTER);
    EXPECT_EQ(misc_->CreateImage(nullptr, nullptr, 1, 4, 4, 32), E_POINTER);
    EXPECT_EQ(misc_->CreateList(nullptr, 64, 8), E_POINTER);
    EXPECT_EQ(misc_->CreatePool(nullptr, 64, 16), E_POINTER);
    EXPECT_EQ(misc_->CreateReport(nullptr), E_POINTER);
    EXPECT_EQ(misc_->CreateScriptSystem(nullptr), E_POINTER);
    EXPECT_EQ(misc_->CreateStack(nullptr, nullptr, 8, 64), E_POINTER);
    EXPECT_EQ(misc_->CreateStorage(nullptr, nullptr), E_POINTER);
    EXPECT_EQ(misc_->CreateSyncFile(nullptr), E_POINTER);
    // A real routine is passed because a missing one also gives E_POINTER, which would hide
    // whether the out-pointer was checked.
    EXPECT_EQ(misc_->CreateThread(nullptr, 0, nullptr, [](void*, ICoThread*, void*) -> DWORD { return 0; }, nullptr,
                                  false),
              E_POINTER);
    EXPECT_EQ(misc_->CreateTimer(nullptr), E_POINTER);
    EXPECT_EQ(misc_->LoadTextFile(nullptr, path.c_str()), E_POINTER);
    EXPECT_EQ(misc_->CreateXMLDoc(nullptr), E_POINTER);
    EXPECT_EQ(misc_->CreateClockTimer(nullptr), E_POINTER);
}

TEST_F(ObjectFactory, CreateFileOpensHostPathsDirectly) {
    WriteHostFile(Host("host.txt"), "host bytes");
    ComPtr<ICoFile> file;
    ASSERT_EQ(misc_->CreateFile(file.ReleaseAndGetAddressOf(), W(Host("host.txt")).c_str(), GENERIC_READ,
                                OPEN_EXISTING),
              S_OK);
    EXPECT_EQ(testing::FileBytes(file.Get()), "host bytes");

    // A framework path is not a host path: the mount table is not consulted.
    ICoFile* viaMount = reinterpret_cast<ICoFile*>(1);
    EXPECT_TRUE(FAILED(misc_->CreateFile(&viaMount, Com("host.txt").c_str(), GENERIC_READ, OPEN_EXISTING)));
    EXPECT_EQ(viaMount, nullptr);

    ICoFile* missing = reinterpret_cast<ICoFile*>(1);
    // The direct route keeps the system's error code, while LoadTextFile answers E_FAIL for a
    // missing file, as the framework file system does.
    EXPECT_EQ(misc_->CreateFile(&missing, W(Host("missing.txt")).c_str(), GENERIC_READ, OPEN_EXISTING), kFileNotFound);
    EXPECT_EQ(missing, nullptr);
}

TEST_F(ObjectFactory, CreateStorageWithAndWithoutRoot) {
    std::filesystem::create_directories(Host("root/inner"));
    WriteHostFile(Host("root/inner/in.txt"), "inside");
    WriteHostFile(Host("outside.txt"), "outside");

    ComPtr<ICoStorage> unrooted;
    ASSERT_EQ(misc_->CreateStorage(unrooted.ReleaseAndGetAddressOf(), nullptr), S_OK);
    ComPtr<ICoFile> file;
    ASSERT_EQ(unrooted->OpenFile(file.ReleaseAndGetAddressOf(), W(Host("outside.txt")).c_str(), GENERIC_READ,
                                 OPEN_EXISTING),
              S_OK)
        << "an absolute host path as it is";
    EXPECT_EQ(testing::FileBytes(file.Get()), "outside");

    ComPtr<ICoStorage> rooted;
    ASSERT_EQ(misc_->CreateStorage(rooted.ReleaseAndGetAddressOf(), W(Host("root")).c_str()), S_OK);
    // A leading slash means the storage's root, not the root of the host.
    ASSERT_EQ(rooted->OpenFile(file.ReleaseAndGetAddressOf(), u"/inner/in.txt", GENERIC_READ, OPEN_EXISTING), S_OK);
    EXPECT_EQ(testing::FileBytes(file.Get()), "inside");
    // The three tries are a step up from the root, a path that goes down one folder and up two,
    // and an absolute host path. The file they aim at exists and was opened above without a root,
    // so a failure here is not simply a missing file.
    for (const std::u16string& out : {std::u16string(u"../outside.txt"), std::u16string(u"/inner/../../outside.txt"),
                                      W(Host("outside.txt"))}) {
        ICoFile* escaped = reinterpret_cast<ICoFile*>(1);
        EXPECT_TRUE(FAILED(rooted->OpenFile(&escaped, out.c_str(), GENERIC_READ, OPEN_EXISTING))) << plat::ToUtf8(out);
        EXPECT_EQ(escaped, nullptr);
    }

    ICoStorage* missing = reinterpret_cast<ICoStorage*>(1);
    EXPECT_EQ(misc_->CreateStorage(&missing, W(Host("no such root")).c_str()), E_FAIL) << "SetRoot's failure";
    EXPECT_EQ(missing, nullptr);
}

TEST_F(ObjectFactory, CreateSyncFileMakesAPlaceholder) {
    ComPtr<ICoSyncFile> sync;
    ASSERT_EQ(misc_->CreateSyncFile(sync.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_NE(sync, nullptr);
    ComPtr<ICoSyncFile> again;
    ASSERT_EQ(misc_->CreateSyncFile(again.ReleaseAndGetAddressOf()), S_OK);
    // Both objects are still held at this point; had the first been released, the second could
    // have received the same address.
    EXPECT_NE(again.Get(), sync.Get()) << "a new object each time";
}

TEST_F(ObjectFactory, CreateReportWritesItsOwnFileOnly) {
    ICoReport* frameworkLog = Published().log;
    ASSERT_NE(frameworkLog, nullptr);
    // The framework's log gets a file too, so that a line sent to the wrong log would be found
    // there by the last check.
    ASSERT_EQ(frameworkLog->Create(Com("framework.log").c_str()), S_OK);

    ComPtr<ICoReport> report;
    ASSERT_EQ(misc_->CreateReport(report.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_NE(report.Get(), frameworkLog);
    EXPECT_EQ(report->Log(u"refused before a file"), E_FAIL) << "no file is opened for it";
    ASSERT_EQ(report->Create(Com("own.log").c_str()), S_OK) << "through the framework file system";
    EXPECT_EQ(report->Log(u"a line of its own"), S_OK);
    // Both logs are closed before the host files are read back, so the checks do not depend on
    // what an open log may still hold.
    EXPECT_EQ(static_cast<CCoReport*>(report.Get())->Close(), S_OK);
    EXPECT_EQ(static_cast<CCoReport*>(frameworkLog)->Close(), S_OK);

    EXPECT_TRUE(LogHas(ReadHostFile(Host("own.log")), "a line of its own"));
    EXPECT_FALSE(LogHas(ReadHostFile(Host("framework.log")), "a line of its own"));
}

// What a thread routine of the factory saw.
struct ThreadProbe {
    // Set last by the routine. The atomic store and load make the plain fields below readable to
    // whoever has seen true here.
    std::atomic<bool> ran{false};
    void* context = nullptr;
    ICoThread* thread = nullptr;
    void* parameter = nullptr;
};

// The parameter is the probe itself, which is how a plain function reaches the test's data. The
// routine runs on the new thread, so it records what it got and leaves the checks to the test. The
// thread pointer is kept without a reference and serves only for comparison.
DWORD STDMETHODCALLTYPE ProbeRoutine(void* context, ICoThread* thread, void* parameter) {
    auto* probe = static_cast<ThreadProbe*>(parameter);
    probe->context = context;
    probe->thread = thread;
    probe->parameter = parameter;
    probe->ran.store(true);
    return 0;
}

TEST_F(ObjectFactory, CreateThreadRunsTheRoutineWithContextThreadAndParameter) {
    for (bool suspended : {false, true}) {
        ThreadProbe probe;
        // Only the address matters: it has to arrive as the context and must not be confused with
        // the parameter.
        int context = 0;
        ComPtr<ICoThread> thread;
        ASSERT_EQ(misc_->CreateThread(thread.ReleaseAndGetAddressOf(), 0, &context, ProbeRoutine, &probe, suspended),
                  S_OK);
        if (suspended) {
            EXPECT_FALSE(probe.ran.load()) << "held at its start";
            EXPECT_TRUE(thread->Resume());
        }
        // The routine writes to the probe on this stack frame, so the thread has to end before the
        // round does. A thread that is not started would hang the test here, not fail it.
        ASSERT_EQ(WaitForSingleObject(thread->GetHandle(), INFINITE), WAIT_OBJECT_0);
        EXPECT_TRUE(probe.ran.load());
        EXPECT_EQ(probe.context, &context);
        EXPECT_EQ(probe.thread, thread.Get());
        EXPECT_EQ(probe.parameter, &probe);
    }

    ICoThread* none = reinterpret_cast<ICoThread*>(1);
    // The factory does not check the routine itself. The refusal comes from the calls it makes,
    // and the out-pointer stays cleared because it is set only after a successful start.
    EXPECT_EQ(misc_->CreateThread(&none, 0, nullptr, nullptr, nullptr, false), E_POINTER) << "no routine";
    EXPECT_EQ(none, nullptr);
}

TEST_F(ObjectFactory, CreateXMLDocGivesADocumentThatLoadsAFile) {
    WriteHostFile(Host("doc.xml"), "<options><item name=\"a\"/></options>");
    ComPtr<ICoXMLDoc> doc;
    ASSERT_EQ(misc_->CreateXMLDoc(doc.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(doc->Load(Com("doc.xml").c_str()), S_OK);
    CoXMLNode* root = doc->NodeFirst(nullptr, nullptr);
    ASSERT_NE(root, nullptr);
    // Both sides have to be compared as strings; the returned pointer compared with the literal
    // would compare addresses.
    EXPECT_EQ(std::u16string(doc->NodeName(root)), u"options");
    CoXMLNode* item = doc->NodeFirst(root, nullptr);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(std::u16string(doc->AttrText(item, u"name")), u"a");

    // Made while the first document is loaded, so its emptiness also shows that the two share no
    // content.
    ComPtr<ICoXMLDoc> other;
    ASSERT_EQ(misc_->CreateXMLDoc(other.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_NE(other.Get(), doc.Get());
    EXPECT_EQ(other->NodeFirst(nullptr, nullptr), nullptr) << "a new document is empty";
}

TEST_F(ObjectFactory, CreateScriptSystemGivesAStartedSystemWithoutTheUtilitysObjects) {
    ComPtr<ICoScriptSystem> system;
    ASSERT_EQ(misc_->CreateScriptSystem(system.ReleaseAndGetAddressOf()), S_OK);
    ComPtr<ICoScriptSystem> own;
    ASSERT_EQ(framework_.As(IID_ICoScriptSystem, &own), S_OK);
    EXPECT_NE(system.Get(), own.Get()) << "a system of its own";
    // These names are found in a system straight from the factory, before anything is added by the
    // test.
    for (const char* name : {"cf", "log", "script"}) {
        ComPtr<ICoScriptObject> found;
        EXPECT_EQ(system->FindObject(found.ReleaseAndGetAddressOf(), name), S_OK) << name;
    }
    for (const char* name : {"seh", "info", "mem"}) {
        ICoScriptObject* found = reinterpret_cast<ICoScriptObject*>(1);
        EXPECT_TRUE(FAILED(system->FindObject(&found, name))) << name;
        EXPECT_EQ(found, nullptr) << name;
    }
    // The counterpart to the loop above: the framework's own system knows this name, so its
    // absence from the new system is a real difference and not a misspelt name.
    ComPtr<ICoScriptObject> ownSeh;
    EXPECT_EQ(own->FindObject(ownSeh.ReleaseAndGetAddressOf(), "seh"), S_OK) << "the framework's own has it";
}

}  // namespace
}  // namespace velmora
