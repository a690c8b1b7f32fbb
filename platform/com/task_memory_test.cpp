#include "platform/com/task_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>

namespace {

class TaskMemory : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CoGetMalloc(MEMCTX_TASK, &malloc_), S_OK); }
    void TearDown() override { malloc_->Release(); }
    IMalloc* malloc_ = nullptr;
};

bool Aligned16(const void* p) { return reinterpret_cast<uintptr_t>(p) % 16 == 0; }

TEST_F(TaskMemory, GetSizeIsExactAndBlocksAreAligned) {
    std::vector<void*> blocks;
    for (SIZE_T size = 0; size <= 300; ++size) {
        void* p = CoTaskMemAlloc(size);
        ASSERT_NE(p, nullptr) << size;
        EXPECT_TRUE(Aligned16(p)) << size;
        EXPECT_EQ(malloc_->GetSize(p), size);
        EXPECT_EQ(malloc_->DidAlloc(p), 1);
        std::memset(p, 0xAB, size);  // the whole size is usable
        blocks.push_back(p);
    }
    for (SIZE_T size : {SIZE_T{4095}, SIZE_T{4096}, SIZE_T{65537}, SIZE_T{1} << 20}) {
        void* p = malloc_->Alloc(size);
        ASSERT_NE(p, nullptr) << size;
        EXPECT_TRUE(Aligned16(p)) << size;
        EXPECT_EQ(malloc_->GetSize(p), size);
        blocks.push_back(p);
    }
    for (void* p : blocks) CoTaskMemFree(p);
}

TEST_F(TaskMemory, ReallocKeepsContentsAlignmentAndExactSize) {
    auto* p = static_cast<unsigned char*>(CoTaskMemAlloc(10));
    for (int i = 0; i < 10; ++i) p[i] = static_cast<unsigned char>(i + 1);
    for (SIZE_T size : {SIZE_T{100000}, SIZE_T{7}, SIZE_T{33}, SIZE_T{3}}) {
        const SIZE_T kept = std::min<SIZE_T>(malloc_->GetSize(p), size);
        p = static_cast<unsigned char*>(CoTaskMemRealloc(p, size));
        ASSERT_NE(p, nullptr) << size;
        EXPECT_TRUE(Aligned16(p)) << size;
        EXPECT_EQ(malloc_->GetSize(p), size);
        for (SIZE_T i = 0; i < kept && i < 10; ++i) EXPECT_EQ(p[i], i + 1) << size << " " << i;
    }
    // Through IMalloc as well.
    p = static_cast<unsigned char*>(malloc_->Realloc(p, 64));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[2], 3);
    EXPECT_EQ(malloc_->GetSize(p), 64u);
    malloc_->Free(p);
}

TEST_F(TaskMemory, ReallocEdgeCases) {
    void* p = CoTaskMemRealloc(nullptr, 24);  // null block: allocates
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(malloc_->GetSize(p), 24u);
    EXPECT_EQ(CoTaskMemRealloc(p, 0), nullptr);  // size 0: frees
    void* empty = malloc_->Realloc(nullptr, 0);  // a null block with size 0 is Alloc(0)
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(malloc_->GetSize(empty), 0u);
    CoTaskMemFree(empty);
}

TEST_F(TaskMemory, HugeSizesFailWithoutWrapping) {
    for (SIZE_T size : {~SIZE_T{0}, ~SIZE_T{0} - 15, ~SIZE_T{0} - 16, SIZE_T{PTRDIFF_MAX}, SIZE_T{PTRDIFF_MAX} - 8}) {
        EXPECT_EQ(CoTaskMemAlloc(size), nullptr) << size;
        EXPECT_EQ(malloc_->Alloc(size), nullptr) << size;
    }
    void* p = CoTaskMemAlloc(16);
    std::memset(p, 0x5A, 16);
    EXPECT_EQ(CoTaskMemRealloc(p, ~SIZE_T{0} - 8), nullptr);
    // A failed resize leaves the block as it was.
    EXPECT_EQ(malloc_->GetSize(p), 16u);
    EXPECT_EQ(static_cast<unsigned char*>(p)[15], 0x5A);
    CoTaskMemFree(p);
}

TEST_F(TaskMemory, ForeignAndNullPointers) {
    EXPECT_EQ(malloc_->GetSize(nullptr), static_cast<SIZE_T>(-1));
    EXPECT_EQ(malloc_->DidAlloc(nullptr), -1);
    CoTaskMemFree(nullptr);
    malloc_->Free(nullptr);

    // Memory of another heap, at offsets with and without 16-byte alignment.
    alignas(16) unsigned char foreign[64] = {};
    for (int offset : {16, 32, 17}) {
        EXPECT_EQ(malloc_->DidAlloc(foreign + offset), 0) << offset;
        EXPECT_EQ(malloc_->GetSize(foreign + offset), static_cast<SIZE_T>(-1)) << offset;
        EXPECT_EQ(CoTaskMemRealloc(foreign + offset, 8), nullptr) << offset;
        CoTaskMemFree(foreign + offset);  // ignored
    }
    auto* block = static_cast<unsigned char*>(CoTaskMemAlloc(64));
    std::memset(block, 0, 64);
    void* inside = block + 32;
    EXPECT_EQ(malloc_->DidAlloc(inside), 0) << "a pointer into a block is not a block";
    CoTaskMemFree(block);
}

TEST_F(TaskMemory, CoGetMallocChecksItsArguments) {
    IMalloc* other = reinterpret_cast<IMalloc*>(0x1);
    EXPECT_EQ(CoGetMalloc(0, &other), E_INVALIDARG);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(CoGetMalloc(2, &other), E_INVALIDARG);
    EXPECT_EQ(CoGetMalloc(MEMCTX_TASK, nullptr), E_INVALIDARG);
    ASSERT_EQ(CoGetMalloc(MEMCTX_TASK, &other), S_OK);
    EXPECT_EQ(other, malloc_) << "one allocator per process";
    void* p = nullptr;
    EXPECT_EQ(other->QueryInterface(IID_IMalloc, &p), S_OK);
    EXPECT_EQ(p, other);
    static_cast<IMalloc*>(p)->Release();
    EXPECT_EQ(other->QueryInterface(IID_IClassFactory, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    other->HeapMinimize();
    other->Release();
}

// The VmFlags line of the mapping of this process that holds `address` ("" when none is found).
std::string MappingFlags(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<uintptr_t>(address);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        // A mapping starts with "from-to perms ..."; its fields follow on lines of their own.
        unsigned long long from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx ", &from, &to) == 2) inside = at >= from && at < to;
        if (inside && line.rfind("VmFlags:", 0) == 0) return line + " ";
    }
    return "";
}

bool HugePagesOffered() {
    std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string text;
    std::getline(mode, text);
    return !text.empty() && text.find("[never]") == std::string::npos;
}

// Large blocks are task blocks like any other: exact size, alignment, contents kept through
// Realloc across the 4 MB line in both directions and within large sizes (grown and shrunk).
TEST_F(TaskMemory, LargeBlocksKeepContentsThroughRealloc) {
    constexpr SIZE_T kMB = SIZE_T{1} << 20;
    auto* p = static_cast<unsigned char*>(CoTaskMemAlloc(1000));
    ASSERT_NE(p, nullptr);
    for (SIZE_T i = 0; i < 1000; ++i) p[i] = static_cast<unsigned char>(i * 7);
    SIZE_T filled = 1000;
    for (SIZE_T size : {6 * kMB, 20 * kMB, 5 * kMB, 4 * kMB - 1, 4 * kMB, 100 * SIZE_T{1}}) {
        p = static_cast<unsigned char*>(CoTaskMemRealloc(p, size));
        ASSERT_NE(p, nullptr) << size;
        EXPECT_TRUE(Aligned16(p)) << size;
        EXPECT_EQ(malloc_->GetSize(p), size);
        EXPECT_EQ(malloc_->DidAlloc(p), 1);
        const SIZE_T kept = std::min(filled, size);
        for (SIZE_T i = 0; i < kept; i += 997) ASSERT_EQ(p[i], static_cast<unsigned char>(i * 7)) << size << " " << i;
        EXPECT_EQ(p[kept - 1], static_cast<unsigned char>((kept - 1) * 7)) << size;
        for (SIZE_T i = kept; i < size; ++i) p[i] = static_cast<unsigned char>(i * 7);  // the whole size is usable
        filled = size;
    }
    CoTaskMemFree(p);
}

// A big block asks for huge pages (its first touch then faults 2 MB at a time), whether made by
// Alloc or grown by Realloc; a block below the size leaves its memory as it was.
TEST_F(TaskMemory, LargeBlocksAskForHugePages) {
    if (!HugePagesOffered()) GTEST_SKIP() << "the kernel offers no transparent huge pages";
    constexpr SIZE_T kLarge = SIZE_T{8} << 20;
    for (bool viaRealloc : {false, true}) {
        auto* p = static_cast<unsigned char*>(viaRealloc ? CoTaskMemRealloc(CoTaskMemAlloc(64), kLarge)
                                                         : CoTaskMemAlloc(kLarge));
        ASSERT_NE(p, nullptr);
        std::memset(p, 0x5A, kLarge);
        const std::string flags = MappingFlags(p + kLarge / 2);
        EXPECT_NE(flags.find(" hg "), std::string::npos) << (viaRealloc ? "realloc: " : "alloc: ") << flags;
        CoTaskMemFree(p);
    }
    auto* small = static_cast<unsigned char*>(CoTaskMemAlloc(SIZE_T{3} << 20));
    ASSERT_NE(small, nullptr);
    const std::string flags = MappingFlags(small + (SIZE_T{3} << 19));
    ASSERT_FALSE(flags.empty());
    EXPECT_EQ(flags.find(" hg "), std::string::npos) << flags;
    CoTaskMemFree(small);
}

// Large blocks freed are kept for reuse, a few at a time; these checks need them to be the
// allocator's own mappings, which they are not under the address sanitizer.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnLargeMappings = false;
#else
constexpr bool kOwnLargeMappings = true;
#endif

constexpr SIZE_T kMiB = SIZE_T{1} << 20;

// Whether the page holding `address` is mapped in this process.
bool Mapped(const void* address) {
    unsigned char resident = 0;
    void* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) & ~uintptr_t{4095});
    return mincore(page, 4096, &resident) == 0;
}

// A freed large block serves the next large block that fits it, and only one that fits: a larger
// block gets new memory, a smaller one the kept mapping cut to its size; every byte of each block
// is usable and its size exact. HeapMinimize gives the kept mappings back to the system.
TEST_F(TaskMemory, FreedLargeBlocksAreReusedOnlyWhereTheyFit) {
    if (!kOwnLargeMappings) GTEST_SKIP() << "large blocks are malloc blocks under the address sanitizer";
    malloc_->HeapMinimize();
    auto* first = static_cast<unsigned char*>(CoTaskMemAlloc(6 * kMiB));
    ASSERT_NE(first, nullptr);
    std::memset(first, 0x11, 6 * kMiB);
    CoTaskMemFree(first);
    EXPECT_TRUE(Mapped(first)) << "a freed large block is kept";
    EXPECT_EQ(malloc_->DidAlloc(first), 0) << "a kept block is not a live block";
    CoTaskMemFree(first);  // a second free of it is ignored

    auto* larger = static_cast<unsigned char*>(CoTaskMemAlloc(10 * kMiB));
    ASSERT_NE(larger, nullptr);
    EXPECT_NE(larger, first) << "a kept block too small for the request";
    std::memset(larger, 0x22, 10 * kMiB);
    EXPECT_EQ(malloc_->GetSize(larger), 10 * kMiB);

    auto* same = static_cast<unsigned char*>(CoTaskMemAlloc(6 * kMiB));
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(same, first) << "the kept block of the same size";
    EXPECT_EQ(malloc_->GetSize(same), 6 * kMiB);
    EXPECT_EQ(malloc_->DidAlloc(same), 1);
    std::memset(same, 0x33, 6 * kMiB);

    CoTaskMemFree(larger);
    auto* smaller = static_cast<unsigned char*>(CoTaskMemAlloc(5 * kMiB));
    ASSERT_NE(smaller, nullptr);
    EXPECT_EQ(smaller, larger) << "the kept 10 MB block, cut";
    EXPECT_EQ(malloc_->GetSize(smaller), 5 * kMiB);
    std::memset(smaller, 0x44, 5 * kMiB);
    EXPECT_FALSE(Mapped(smaller + 5 * kMiB + 8192)) << "the rest of the cut block is given back";
    for (SIZE_T i = 0; i < 6 * kMiB; i += 4093) ASSERT_EQ(same[i], 0x33) << i;

    // Grown through Realloc, a reused block keeps its contents like any other.
    same = static_cast<unsigned char*>(CoTaskMemRealloc(same, 12 * kMiB));
    ASSERT_NE(same, nullptr);
    for (SIZE_T i = 0; i < 6 * kMiB; i += 4093) ASSERT_EQ(same[i], 0x33) << i;
    std::memset(same, 0x55, 12 * kMiB);
    for (SIZE_T i = 0; i < 5 * kMiB; i += 4093) ASSERT_EQ(smaller[i], 0x44) << i;

    CoTaskMemFree(same);
    CoTaskMemFree(smaller);
    EXPECT_TRUE(Mapped(smaller));
    malloc_->HeapMinimize();
    EXPECT_FALSE(Mapped(smaller)) << "HeapMinimize unmaps what is kept";
    EXPECT_FALSE(Mapped(same));
}

// What is kept stays within its bounds: at most four mappings and 32 MB in all, and a block
// larger than that is unmapped when freed.
TEST_F(TaskMemory, KeptLargeBlocksAreBounded) {
    if (!kOwnLargeMappings) GTEST_SKIP() << "large blocks are malloc blocks under the address sanitizer";
    malloc_->HeapMinimize();
    for (SIZE_T size : {SIZE_T{5} * kMiB, SIZE_T{9} * kMiB}) {
        SCOPED_TRACE(size);
        std::vector<unsigned char*> blocks;
        for (int i = 0; i < 7; ++i) {
            blocks.push_back(static_cast<unsigned char*>(CoTaskMemAlloc(size)));
            ASSERT_NE(blocks.back(), nullptr);
            blocks.back()[size - 1] = 1;
        }
        for (unsigned char* block : blocks) CoTaskMemFree(block);
        SIZE_T keptCount = 0;
        for (unsigned char* block : blocks) keptCount += Mapped(block) ? 1 : 0;
        EXPECT_GE(keptCount, 1u);
        EXPECT_LE(keptCount, 4u);
        EXPECT_LE(keptCount * size, 32 * kMiB);
        EXPECT_TRUE(Mapped(blocks.back())) << "the last freed is kept";
        EXPECT_FALSE(Mapped(blocks.front())) << "the oldest is given back first";
        malloc_->HeapMinimize();
    }
    auto* big = static_cast<unsigned char*>(CoTaskMemAlloc(40 * kMiB));
    ASSERT_NE(big, nullptr);
    big[0] = 1;
    CoTaskMemFree(big);
    EXPECT_FALSE(Mapped(big)) << "a block beyond the bound is not kept";
}

// Threads taking and freeing large blocks of mixed sizes never share one: each fills its block
// with its own pattern and finds it intact before freeing it.
TEST_F(TaskMemory, ThreadsNeverShareAKeptBlock) {
    constexpr int kThreads = 4, kRounds = 40;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            for (int round = 0; round < kRounds; ++round) {
                const SIZE_T size = (4 + (t + round) % 5) * kMiB + static_cast<SIZE_T>(round) * 4096;
                auto* block = static_cast<unsigned char*>(CoTaskMemAlloc(size));
                if (block == nullptr) {
                    ++failures[t];
                    continue;
                }
                const auto mark = static_cast<unsigned char>(t * 64 + round);
                for (SIZE_T i = 0; i < size; i += 4096) block[i] = mark;
                block[size - 1] = mark;
                std::this_thread::yield();
                for (SIZE_T i = 0; i < size; i += 4096) failures[t] += block[i] != mark ? 1 : 0;
                failures[t] += block[size - 1] != mark ? 1 : 0;
                CoTaskMemFree(block);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
