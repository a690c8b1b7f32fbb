/*
 * Checks the compressed-block helper by round trips, by damaging blocks and by making its memory
 * service fail. The fixture builds a host, binds a counting memory service to the helper inside
 * it, and lets the tests call through the ICoZIP interface. Blocks are allocated and freed through
 * that one service, so its live count must be back at zero when a test ends. Blocks laid out in
 * the caller's own buffers show what happens when the service cannot tell a size. The last test
 * works without the fixture, because it needs a helper with no service bound.
 */
#include "framework/core/zip_block.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "framework/core/helper_host.h"
#include "framework/core/memory_service.h"
#include "platform/com/com_ptr.h"
#include "platform/com/task_memory.h"

namespace velmora {
namespace {

using plat::com::ComPtr;

// A memory service over the task allocator that counts its live blocks and can be told to fail
// its next Alloc or Realloc, to show what a failed Compress leaves behind.
class CountingMemory final
    : public plat::com::Object<CountingMemory, plat::com::Entry<ICoMemory, IID_ICoMemory>> {
public:
    // Alloc adds one and Free takes one away. Realloc leaves it alone, since a resized block is
    // still one block.
    int live = 0;
    // Counts calls, failed ones included, so an unchanged value proves that Alloc was not even
    // reached.
    int allocs = 0;
    bool failAlloc = false;
    bool failRealloc = false;

    void* STDMETHODCALLTYPE Alloc(UINT size) override {
        ++allocs;
        if (failAlloc) return nullptr;
        void* block = CoTaskMemAlloc(size);
        if (block) ++live;
        return block;
    }
    // A refused Realloc leaves the old block allocated and owned by the caller, so Compress has to
    // free it itself.
    void* STDMETHODCALLTYPE Realloc(void* block, UINT size) override {
        return failRealloc ? nullptr : CoTaskMemRealloc(block, size);
    }
    void STDMETHODCALLTYPE Free(void* block) override {
        if (block) --live;
        CoTaskMemFree(block);
    }
    // The task allocator's answer of -1 for a size it cannot tell becomes 0, which the helper
    // reads as unknown and then skips its checks against the allocation.
    UINT STDMETHODCALLTYPE GetSize(void* block) override {
        IMalloc* malloc = nullptr;
        CoGetMalloc(MEMCTX_TASK, &malloc);
        const SIZE_T size = malloc->GetSize(block);
        malloc->Release();
        return size == static_cast<SIZE_T>(-1) ? 0 : static_cast<UINT>(size);
    }
    // CCoZIP calls only Alloc, Realloc, Free and GetSize, so the remaining methods just fill out
    // the interface.
    FLOAT STDMETHODCALLTYPE Available() override { return 0; }
    void STDMETHODCALLTYPE Copy(void* d, const void* s, UINT n) override { std::memcpy(d, s, n); }
    HRESULT STDMETHODCALLTYPE CreateMemFile(ICoFile** out, UINT) override {
        *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateMemFileOn(ICoFile** out, void*, UINT) override {
        *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateImage(ICoImage** out, INT, INT, INT, INT, void*) override {
        *out = nullptr;
        return E_NOTIMPL;
    }
    FLOAT STDMETHODCALLTYPE Total() override { return 0; }
};

class CoZipTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(HelperHost<CCoZIP>::Create(&host_), S_OK);
        ASSERT_EQ(plat::com::CreateObject(&memory_), S_OK);
        host_->Helper().BindMemory(memory_);
    }
    // The count is read first, while the fixture still holds its reference on the service. The
    // host goes before the service, as its helper keeps a reference of its own.
    void TearDown() override {
        EXPECT_EQ(memory_->live, 0) << "blocks left behind";
        host_->Release();
        memory_->Release();
    }
    ICoZIP* zip() { return &host_->Helper(); }

    // Gives back null when compression fails, because Compress clears its out pointer first. The
    // caller frees the block before the test ends.
    CoZipBlock* Compress(const std::vector<BYTE>& data) {
        CoZipBlock* block = nullptr;
        EXPECT_EQ(zip()->Compress(&block, data.data(), static_cast<UINT>(data.size())), S_OK);
        return block;
    }
    // The buffer takes its size from the block's own header. For an empty block data() may be
    // null, which Decompress accepts when the recorded length is 0.
    std::vector<BYTE> Decompress(CoZipBlock* block, HRESULT expected = S_OK) {
        std::vector<BYTE> out(zip()->GetLength(block));
        EXPECT_EQ(zip()->Decompress(block, out.data()), expected);
        return out;
    }

    HelperHost<CCoZIP>* host_ = nullptr;
    CountingMemory* memory_ = nullptr;
};

// The fixed seed makes the same bytes on every run, so a failure can be repeated.
std::vector<BYTE> Random(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<BYTE> bytes(n);
    for (BYTE& b : bytes) b = static_cast<BYTE>(random());
    return bytes;
}

// Words from a small vocabulary: compresses like text.
std::vector<BYTE> TextLike(size_t n, unsigned seed) {
    static const char* kWords[] = {"the ", "block ", "of ", "compressed ", "data ", "is ", "read ", "\r\n"};
    std::mt19937 random(seed);
    std::vector<BYTE> bytes;
    while (bytes.size() < n) {
        const char* word = kWords[random() % 8];
        bytes.insert(bytes.end(), word, word + std::strlen(word));
    }
    // Whole words are appended, so the last one may run past n and is cut here.
    bytes.resize(n);
    return bytes;
}

TEST_F(CoZipTest, EqualBytesMakeASmallBlockThatRestoresExactly) {
    const std::vector<BYTE> data(100000, 'A');
    CoZipBlock* block = Compress(data);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->magic, COZIPBLOCK_MAGIC);
    // Compares the bytes in memory, which pins their order as well as the value of the magic.
    EXPECT_EQ(std::memcmp(block, "CZIP", 4), 0);
    // The field keeps only the low 32 bits of the address just after the 16-byte header, hence the
    // cast.
    EXPECT_EQ(block->address, static_cast<DWORD>(reinterpret_cast<uintptr_t>(block) + 16));
    EXPECT_EQ(block->unpackedLength, 100000u);
    EXPECT_EQ(zip()->GetLength(block), 100000u);
    const UINT size = zip()->GetSize(block);
    EXPECT_EQ(size, ((block->packedLength + 3) & ~3u) + 16);
    EXPECT_LT(size, 1000u);
    // The allocation was shrunk to the block, and the padding is zeros.
    EXPECT_EQ(memory_->GetSize(block), size);
    const BYTE* bytes = reinterpret_cast<const BYTE*>(block);
    for (UINT i = 16 + block->packedLength; i < size; ++i) EXPECT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(Decompress(block), data);
    EXPECT_EQ(zip()->FreeBlock(block), S_OK);
}

TEST_F(CoZipTest, RandomTextAndEmptyInputsRoundTrip) {
    // The empty input may pass a null source with length 0, which Compress allows. It still
    // produces a stream and a block that must be freed.
    std::vector<std::vector<BYTE>> inputs = {{}, {0x42}};
    for (size_t n : {3, 15, 16, 17, 4095, 4096, 65537, 300000, 1 << 20}) {
        inputs.push_back(Random(n, static_cast<unsigned>(n)));
        inputs.push_back(TextLike(n, static_cast<unsigned>(n)));
    }
    for (const auto& data : inputs) {
        CoZipBlock* block = Compress(data);
        ASSERT_NE(block, nullptr) << data.size();
        EXPECT_EQ(zip()->GetLength(block), data.size());
        // Incompressible data grows a little, never past the first allocation.
        EXPECT_LE(zip()->GetSize(block), CCoZIP::FirstAllocation(static_cast<UINT>(data.size())));
        EXPECT_EQ(Decompress(block), data) << data.size();
        zip()->FreeBlock(block);
    }
}

// Caller memory for a block laid out by hand. The memory service tells a foreign pointer from
// its own blocks by the 16 bytes in front of it, so the block starts 16 bytes into the buffer.
struct CallerMemory {
    // With the buffer aligned to 16, the block at offset 16 is aligned too, and 4096 bytes remain
    // for its header and stream.
    alignas(16) BYTE bytes[16 + 4096] = {};
    CoZipBlock* Block() { return reinterpret_cast<CoZipBlock*>(bytes + 16); }
};

TEST_F(CoZipTest, SizeRoundsThePackedLengthUpToFourBytes) {
    CallerMemory memory;
    CoZipBlock& header = *memory.Block();
    // A packed length of 13 rounds up to 16, and the 16-byte header makes 32. The next case, 16,
    // is already a multiple of 4 and gives 32 as well.
    header = {COZIPBLOCK_MAGIC, 0, 13, 100};
    EXPECT_EQ(zip()->GetSize(&header), 32u);
    header.packedLength = 16;
    EXPECT_EQ(zip()->GetSize(&header), 32u);
    header.packedLength = 0;
    EXPECT_EQ(zip()->GetSize(&header), 16u);
    // The sum is done in 64 bits: 0xFFFFFFFF rounds up to 0x100000000, and the header makes
    // 0x100000010, which does not fit a UINT, so the answer is 0.
    header.packedLength = 0xFFFFFFFF;  // no 32-bit size
    EXPECT_EQ(zip()->GetSize(&header), 0u);
    header.magic = 0;
    EXPECT_EQ(zip()->GetSize(&header), 0u);
    EXPECT_EQ(zip()->GetLength(&header), 0u);
    EXPECT_EQ(zip()->GetSize(nullptr), 0u);
    EXPECT_EQ(zip()->GetLength(nullptr), 0u);
}

TEST_F(CoZipTest, ABadMagicIsRefusedWithoutTouchingTheDestination) {
    CoZipBlock* block = Compress(TextLike(1000, 1));
    block->magic ^= 0x20;  // "cZIP"
    std::vector<BYTE> out(1000, 0xCC);
    EXPECT_EQ(zip()->Decompress(block, out.data()), E_HANDLE);
    EXPECT_EQ(out, std::vector<BYTE>(1000, 0xCC));
    // FreeBlock does not look at the magic, so a block with a damaged header can still be
    // released.
    zip()->FreeBlock(block);
    EXPECT_EQ(zip()->Decompress(nullptr, out.data()), E_POINTER);
}

// An allocation too small for a header is no block, even when it starts with the magic: its
// header fields are never read.
TEST_F(CoZipTest, AnAllocationShorterThanAHeaderIsNoBlock) {
    // 4 bytes hold just the magic, and 15 is the largest size that still falls short of the
    // 16-byte header.
    for (UINT size : {4u, 8u, 15u}) {
        auto* bytes = static_cast<BYTE*>(memory_->Alloc(size));
        std::memcpy(bytes, "CZIP", 4);
        auto* block = reinterpret_cast<CoZipBlock*>(bytes);
        BYTE out[4] = {};
        EXPECT_EQ(zip()->Decompress(block, out), E_HANDLE) << size;
        EXPECT_EQ(zip()->GetLength(block), 0u) << size;
        EXPECT_EQ(zip()->GetSize(block), 0u) << size;
        zip()->FreeBlock(block);
    }
}

// Each way a block can be damaged is refused with E_FAIL, never read beyond its allocation.
TEST_F(CoZipTest, CorruptAndTruncatedBlocksAreRefused) {
    const auto data = TextLike(20000, 2);
    // The cases fail at different points. Flipped bytes and short streams are refused by zlib. An
    // overlong packed length fails the check against the allocation, done in 64 bits: 0xFFFFFFF0 +
    // 16 would wrap to 0 in 32. A recorded length of 19999 leaves zlib too little room, while
    // 20001 lets it succeed with 20000 bytes, which the final comparison refuses.
    const struct {
        const char* what;
        void (*damage)(CoZipBlock*);
    } kDamage[] = {
        {"a flipped data byte", [](CoZipBlock* b) { reinterpret_cast<BYTE*>(b)[16 + b->packedLength / 2] ^= 0x10; }},
        {"a flipped checksum byte", [](CoZipBlock* b) { reinterpret_cast<BYTE*>(b)[16 + b->packedLength - 1] ^= 1; }},
        {"a stream cut short", [](CoZipBlock* b) { b->packedLength -= 5; }},
        {"no stream at all", [](CoZipBlock* b) { b->packedLength = 0; }},
        {"a packed length past the allocation", [](CoZipBlock* b) { b->packedLength += 64; }},
        {"a huge packed length", [](CoZipBlock* b) { b->packedLength = 0xFFFFFFF0; }},
        {"a recorded length one short", [](CoZipBlock* b) { b->unpackedLength -= 1; }},
        {"a recorded length one long", [](CoZipBlock* b) { b->unpackedLength += 1; }},
    };
    for (const auto& d : kDamage) {
        CoZipBlock* block = Compress(data);
        ASSERT_NE(block, nullptr);
        d.damage(block);
        // Sized after the damage, because Decompress takes the destination's capacity from the
        // recorded length, which one case raises by one.
        std::vector<BYTE> out(block->unpackedLength);
        EXPECT_EQ(zip()->Decompress(block, out.data()), E_FAIL) << d.what;
        zip()->FreeBlock(block);
    }
}

// A block the caller laid out in memory of its own cannot be sized and is taken as it stands.
TEST_F(CoZipTest, ABlockInCallerMemoryIsDecompressed) {
    const auto data = TextLike(5000, 3);
    CoZipBlock* block = Compress(data);
    const UINT size = zip()->GetSize(block);
    auto memory = std::make_unique<CallerMemory>();
    ASSERT_LE(size, sizeof memory->bytes - 16);
    // The copied address field still refers to the old block. That does no harm, as Decompress
    // finds the stream right after the header it is given.
    std::memcpy(memory->Block(), block, size);
    // Freed before decompressing, so the result can come only from the copy.
    zip()->FreeBlock(block);
    CoZipBlock* mine = memory->Block();
    EXPECT_EQ(Decompress(mine), data);
    EXPECT_EQ(zip()->Decompress(mine, nullptr), E_POINTER);
}

TEST_F(CoZipTest, BuffersCompressAndDecompressDirectly) {
    const auto data = TextLike(50000, 4);
    std::vector<BYTE> packed(compressBound(data.size()));
    const UINT n = zip()->CompressBuffer(packed.data(), static_cast<UINT>(packed.size()), data.data(),
                                         static_cast<UINT>(data.size()));
    ASSERT_GT(n, 0u);
    std::vector<BYTE> out(data.size());
    EXPECT_EQ(zip()->DecompressBuffer(out.data(), static_cast<UINT>(out.size()), packed.data(), n), data.size());
    EXPECT_EQ(out, data);

    BYTE one = 0;
    EXPECT_EQ(zip()->CompressBuffer(&one, 1, data.data(), static_cast<UINT>(data.size())), 0u);
    // Zlib may already have written part of the output when it runs out of room, so the contents
    // of out are compared before this call.
    EXPECT_EQ(zip()->DecompressBuffer(out.data(), 100, packed.data(), n), 0u) << "destination too small";
    // Dropping one byte cuts into the checksum that ends a zlib stream, so the stream counts as
    // incomplete though the data is all there.
    EXPECT_EQ(zip()->DecompressBuffer(out.data(), static_cast<UINT>(out.size()), packed.data(), n - 1), 0u);
    const auto noise = Random(1000, 5);
    EXPECT_EQ(zip()->DecompressBuffer(out.data(), static_cast<UINT>(out.size()), noise.data(), 1000), 0u);
    EXPECT_EQ(zip()->CompressBuffer(nullptr, 100, data.data(), 10), 0u);
    EXPECT_EQ(zip()->CompressBuffer(packed.data(), 100, nullptr, 10), 0u);
    EXPECT_EQ(zip()->DecompressBuffer(nullptr, 100, packed.data(), n), 0u);
    EXPECT_EQ(zip()->DecompressBuffer(out.data(), 100, nullptr, n), 0u);
}

TEST_F(CoZipTest, FailedCompressionLeavesNothingBehind) {
    const auto data = Random(10000, 6);
    // A non-null marker, never dereferenced, so that finding null afterwards proves Compress
    // cleared it.
    CoZipBlock* block = reinterpret_cast<CoZipBlock*>(1);
    memory_->failAlloc = true;
    EXPECT_EQ(zip()->Compress(&block, data.data(), 10000), E_OUTOFMEMORY);
    EXPECT_EQ(block, nullptr);
    memory_->failAlloc = false;
    // Now compression itself succeeds and only the shrinking fails, so the first allocation must
    // be freed on the way out.
    memory_->failRealloc = true;
    block = reinterpret_cast<CoZipBlock*>(1);
    EXPECT_EQ(zip()->Compress(&block, data.data(), 10000), E_OUTOFMEMORY);
    EXPECT_EQ(block, nullptr);
    memory_->failRealloc = false;
    EXPECT_EQ(memory_->live, 0);

    // A length whose worst case does not fit in 32 bits is refused before anything is read or
    // allocated.
    const int allocs = memory_->allocs;
    EXPECT_GT(CCoZIP::FirstAllocation(0xFFFFFFF0u), 0xFFFFFFFFull);
    // The vector holds only 10000 bytes, so the refusal has to come before zlib reads the source.
    EXPECT_EQ(zip()->Compress(&block, data.data(), 0xFFFFFFF0u), E_OUTOFMEMORY);
    EXPECT_EQ(memory_->allocs, allocs);

    EXPECT_EQ(zip()->Compress(nullptr, data.data(), 10), E_POINTER);
    EXPECT_EQ(zip()->Compress(&block, nullptr, 10), E_POINTER);
    EXPECT_EQ(zip()->FreeBlock(nullptr), S_OK);
}

TEST_F(CoZipTest, FirstAllocationCoversZlibsWorstCase) {
    for (UINT n : {0u, 1u, 100u, 4096u, 16384u, 1000000u, 0x7FFFFFFFu}) {
        EXPECT_GE(CCoZIP::FirstAllocation(n), 16 + compressBound(n)) << n;
        // Adding 3 before rounding down to a multiple of 4 keeps the bound covered: a need of 29
        // bytes becomes 32, where plain rounding down would give 28.
        EXPECT_EQ(CCoZIP::FirstAllocation(n) % 4, 0u) << n;
    }
}

TEST(CoZip, WithoutAMemoryServiceCompressFailsAndBindingCountsReferences) {
    HelperHost<CCoZIP>* host = nullptr;
    ASSERT_EQ(HelperHost<CCoZIP>::Create(&host), S_OK);
    CCoZIP& zip = host->Helper();
    CoZipBlock* block = reinterpret_cast<CoZipBlock*>(1);
    EXPECT_EQ(zip.Compress(&block, "abc", 3), E_OUTOFMEMORY);
    EXPECT_EQ(block, nullptr);

    ComPtr<ICoMemory> first, second;
    ASSERT_EQ(CCoMemory::Create(first.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(CCoMemory::Create(second.ReleaseAndGetAddressOf()), S_OK);
    zip.BindMemory(first.Get());
    // AddRef returns the new count: one for the local pointer, one for the helper and one for this
    // probe, which the Release below takes back.
    EXPECT_EQ(first->AddRef(), 3u);
    first->Release();
    zip.BindMemory(second.Get());
    // Binding the second service dropped the helper's reference on the first, leaving the local
    // pointer and the probe.
    EXPECT_EQ(first->AddRef(), 2u);
    first->Release();
    EXPECT_EQ(zip.Memory(), second.Get());
    ASSERT_EQ(zip.Compress(&block, "abcabcabc", 9), S_OK);
    char out[9];
    EXPECT_EQ(zip.Decompress(block, out), S_OK);
    EXPECT_EQ(std::memcmp(out, "abcabcabc", 9), 0);
    // Must come before the service is unbound, since FreeBlock without a service leaves the block
    // allocated.
    EXPECT_EQ(zip.FreeBlock(block), S_OK);
    zip.BindMemory(nullptr);
    EXPECT_EQ(second->AddRef(), 2u);
    second->Release();
    host->Release();
}

}  // namespace
}  // namespace velmora
