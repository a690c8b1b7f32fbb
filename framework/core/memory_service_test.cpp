#include "framework/core/memory_service.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "framework/core/copy_memory.h"
#include "framework/core/cpu_feature.h"
#include "framework/include/velmora/image.h"
#include "platform/com/com_ptr.h"

namespace velmora {
namespace {

using plat::com::ComPtr;

bool NoFigures(PhysicalMemoryStatus*) { return false; }

ComPtr<ICoMemory> MakeService(DWORD features, PhysicalMemoryQuery query = QueryHostPhysicalMemory) {
    ComPtr<ICoMemory> memory;
    EXPECT_EQ(CCoMemory::CreateWith(CCPUFeature(features), query, memory.ReleaseAndGetAddressOf()), S_OK);
    return memory;
}

// Every size class of the tuned copy and its edges: the small copy, the destination alignment
// (skipped from 32769 to 65536), cached blocks (a string move from 32 blocks where the processor
// has fast ones), streamed blocks from 1024 blocks, chunked streaming from 3152 blocks with a
// short last chunk, and tails of every length.
const UINT kCopyLengths[] = {
    0, 1, 3, 4, 7, 63, 64, 71, 31 * 64 + 63, 32 * 64, 32 * 64 + 15, 1023 * 64 + 63, 32768, 32769, 65536, 65537,
    3151 * 64 + 60, 64 * 3152, 64 * 3152 + 13, 64 * (3152 + 128 * 2 + 5) + 37,
};

// Copies with every misalignment of source and destination (0..15) and checks the copy and the
// guard bytes on both sides of the destination.
void ExpectCopiesExactly(ICoMemory* memory, UINT length) {
    constexpr size_t kGuard = 64;
    std::vector<BYTE> source(length + 16);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<BYTE>(i * 131 + (i >> 8) + 1);
    std::vector<BYTE> target(length + 16 + 2 * kGuard);
    for (size_t s = 0; s < 16; ++s) {
        for (size_t d = 0; d < 16; ++d) {
            std::memset(target.data(), 0xEE, target.size());
            BYTE* destination = target.data() + kGuard + d;
            memory->Copy(destination, source.data() + s, length);
            bool same = std::memcmp(destination, source.data() + s, length) == 0;
            bool guarded = true;
            for (BYTE* p = target.data(); p < destination; ++p) guarded = guarded && *p == 0xEE;
            for (BYTE* p = destination + length; p < target.data() + target.size(); ++p) guarded = guarded && *p == 0xEE;
            if (!same || !guarded) {
                ADD_FAILURE() << "length " << length << ", source offset " << s << ", destination offset " << d
                              << (same ? "" : ": bytes differ") << (guarded ? "" : ": wrote outside the destination");
                return;
            }
        }
    }
}

TEST(MemoryService, CopyGivesThePlainCopyWithAndWithoutSse) {
    for (DWORD features : {CPU_SSE, DWORD{0}}) {
        SCOPED_TRACE(features == 0 ? "byte copy" : "tuned copy");
        ComPtr<ICoMemory> memory = MakeService(features);
        for (UINT length : kCopyLengths) ExpectCopiesExactly(memory.Get(), length);
    }
}

// The service picks the routine by its feature bit; both routines also work when called directly.
TEST(MemoryService, CopyRoutinesAgreeOnOverlappingSizeClasses) {
    std::vector<BYTE> source(300000);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<BYTE>(i ^ (i >> 9));
    std::vector<BYTE> tuned(source.size()), plain(source.size());
    for (UINT length : kCopyLengths) {
        std::memset(tuned.data(), 0, tuned.size());
        std::memset(plain.data(), 0, plain.size());
        CopyMemorySSE(tuned.data() + 3, source.data() + 5, length);
        CopyMemoryBytes(plain.data() + 3, source.data() + 5, length);
        EXPECT_EQ(tuned, plain) << "length " << length;
    }
}

TEST(MemoryService, FiguresOfTheHost) {
    ComPtr<ICoMemory> memory = MakeService(0);
    const FLOAT total = memory->Total();
    const FLOAT available = memory->Available();
    EXPECT_GT(total, 0.0f);
    EXPECT_GT(available, 0.0f);
    EXPECT_LE(available, total);
}

// Whole kilobytes, as megabytes: 3 GB + 1.5 KB gives 3072 + 1/1024; 1023 bytes give nothing.
bool FixedFigures(PhysicalMemoryStatus* out) {
    out->totalBytes = 3ull * 1024 * 1024 * 1024 + 1536;
    out->availableBytes = 1023;
    return true;
}

TEST(MemoryService, FiguresAreWholeKilobytesInMegabytes) {
    ComPtr<ICoMemory> memory = MakeService(0, FixedFigures);
    EXPECT_EQ(memory->Total(), 3072.0f + 1.0f / 1024.0f);
    EXPECT_EQ(memory->Available(), 0.0f);

    ComPtr<ICoMemory> blind = MakeService(0, NoFigures);
    EXPECT_EQ(blind->Total(), 0.0f);
    EXPECT_EQ(blind->Available(), 0.0f);
}

TEST(MemoryService, BlocksKnowTheirSize) {
    ComPtr<ICoMemory> memory = MakeService(0);
    BYTE* block = static_cast<BYTE*>(memory->Alloc(100));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(memory->GetSize(block), 100u);
    for (int i = 0; i < 100; ++i) block[i] = static_cast<BYTE>(i);
    block = static_cast<BYTE*>(memory->Realloc(block, 5000));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(memory->GetSize(block), 5000u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(block[i], i) << "contents kept by Realloc";
    memory->Free(block);

    void* empty = memory->Alloc(0);
    EXPECT_NE(empty, nullptr);
    EXPECT_EQ(memory->GetSize(empty), 0u);
    memory->Free(empty);
    EXPECT_EQ(memory->GetSize(nullptr), 0u);
    memory->Free(nullptr);
}

TEST(MemoryService, MakingFilesAndImages) {
    ComPtr<ICoMemory> memory = MakeService(0);
    EXPECT_EQ(memory->CreateMemFile(nullptr, 10), E_POINTER);
    EXPECT_EQ(memory->CreateMemFileOn(nullptr, nullptr, 10), E_POINTER);
    BYTE buffer[4];
    EXPECT_EQ(memory->CreateMemFileOn(nullptr, buffer, 4), E_POINTER);

    // size + 15 would wrap to a tiny block.
    ICoFile* file = reinterpret_cast<ICoFile*>(&buffer);
    EXPECT_EQ(memory->CreateMemFile(&file, 0xFFFFFFF1u), E_OUTOFMEMORY);
    EXPECT_EQ(file, nullptr);

    // A null buffer makes a file with its own buffer, which grows.
    ASSERT_EQ(memory->CreateMemFileOn(&file, nullptr, 2), S_OK);
    EXPECT_EQ(file->GetLength(), 2u);
    const BYTE bytes[3] = {1, 2, 3};
    EXPECT_EQ(file->Write(bytes, 3, nullptr), S_OK);
    EXPECT_EQ(file->GetLength(), 3u);
    file->Release();

    EXPECT_EQ(memory->CreateImage(nullptr, 2, 2, 8, 16, buffer), E_POINTER);
}

// An image over the caller's pixels shows them in place and never frees them; what cannot be
// described safely is refused with the out-pointer null.
TEST(MemoryService, MakesImagesOverCallerPixels) {
    ComPtr<ICoMemory> memory = MakeService(0);
    std::vector<BYTE> pixels(2 * 12);
    pixels[12 + 4] = 0x78;  // row 1, pixel 1: bytes of the word 0x12345678, little-endian
    pixels[12 + 5] = 0x56;
    pixels[12 + 6] = 0x34;
    pixels[12 + 7] = 0x12;
    ComPtr<ICoImage> image;
    ASSERT_EQ(memory->CreateImage(image.ReleaseAndGetAddressOf(), 3, -2, 12, 32, pixels.data()), S_OK);
    ASSERT_TRUE(image);
    EXPECT_TRUE(IsEqualGUID(image->GetInfo()->subtype, MEDIASUBTYPE_ARGB32));
    EXPECT_EQ(image->GetWidth(), 3);
    EXPECT_EQ(image->GetHeight(), 2);
    EXPECT_FALSE(image->IsTopDown());
    EXPECT_EQ(image->GetPitch(), -12);
    EXPECT_EQ(image->GetBits(), pixels.data() + 12);  // bottom-up: logical row 0 is the last in memory
    DWORD value = 0;
    ASSERT_EQ(image->GetPixel(&value, 1, 1), S_OK);
    EXPECT_EQ(value, 0x12345678u);
    image.Reset();  // the vector frees its own bytes; a free of them here would be a double free

    struct Refusal {
        INT width, height, pitch, bits;
        bool nullBits;
        const char* what;
    };
    const Refusal kRefusals[] = {
        {3, 2, 12, 32, true, "null pixels"},
        {3, 2, 11, 32, false, "a pitch shorter than a row"},
        {3, 2, -12, 32, false, "a negative pitch"},
        {INT_MIN, 2, 12, 32, false, "a width of INT_MIN"},
        {3, INT_MIN, 12, 32, false, "a height of INT_MIN"},
    };
    for (const Refusal& r : kRefusals) {
        ICoImage* out = reinterpret_cast<ICoImage*>(&pixels);
        EXPECT_EQ(memory->CreateImage(&out, r.width, r.height, r.pitch, r.bits, r.nullBits ? nullptr : pixels.data()),
                  E_INVALIDARG)
            << r.what;
        EXPECT_EQ(out, nullptr) << r.what;
    }
}

#if defined(__x86_64__)
// Every 64-bit x86 processor has SSE and SSE2, so the service takes the tuned copy there.
TEST(MemoryService, ReadsTheProcessorFeatures) {
    const CCPUFeature cpu;
    EXPECT_TRUE(cpu.Has(CPU_CPUID | CPU_STD | CPU_SSE | CPU_SSE2 | CPU_SSEFP | CPU_MMXEXT));
    EXPECT_EQ(cpu.Features() & 0x8u, 0u) << "bit 8 is never set";
    ComPtr<ICoMemory> memory;
    ASSERT_EQ(CCoMemory::Create(memory.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(static_cast<CCoMemory*>(memory.Get())->Cpu().Features(), cpu.Features());
}
#endif

TEST(MemoryService, ClassMapCreator) {
    ComPtr<ICoMemory> memory;
    ASSERT_EQ(CreateCoMemory(nullptr, IID_ICoMemory, reinterpret_cast<void**>(memory.ReleaseAndGetAddressOf())), S_OK);
    ComPtr<ICoFile> notAFile;
    EXPECT_EQ(memory.As(IID_ICoFile, &notAFile), E_NOINTERFACE);
    BYTE* block = static_cast<BYTE*>(memory->Alloc(8));
    EXPECT_EQ(memory->GetSize(block), 8u);
    memory->Free(block);
}

}  // namespace
}  // namespace velmora
