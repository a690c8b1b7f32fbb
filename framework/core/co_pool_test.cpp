#include "framework/core/co_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "framework/core/counting_memory.h"
#include "platform/com/com_ptr.h"

namespace velmora {
namespace {

using plat::com::ComPtr;
using testing::CountingMemory;

// A pool of `elementSize`-byte elements (a multiple of 16) over `memory`.
ComPtr<CCoPool> MakePool(CountingMemory& memory, UINT elementSize, UINT chunkRequest) {
    return testing::MakeChunkedOn<CCoPool>(&CCoPool::SetElementSize, elementSize, chunkRequest, memory);
}

// 8 MB on a page boundary, where a test places chunks by hand.
using Arena = std::unique_ptr<BYTE, decltype(&std::free)>;
Arena MakeArena() { return Arena(static_cast<BYTE*>(std::aligned_alloc(4096, size_t{8} << 20)), &std::free); }

// Removes a randomly chosen element from `held` and returns it (order is not kept).
BYTE* TakeAtRandom(std::vector<BYTE*>& held, std::mt19937& random) {
    const size_t pick = random() % held.size();
    BYTE* element = held[pick];
    held[pick] = held.back();
    held.pop_back();
    return element;
}

TEST(CoPool, FifthElementOfFourPerChunkAddsAChunk) {
    CountingMemory memory;
    ComPtr<CCoPool> pool = MakePool(memory, 16, 64);
    std::set<void*> seen;
    for (int i = 0; i < 4; ++i) {
        void* element = pool->Alloc();
        ASSERT_NE(element, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(element) % 16, 0u);
        EXPECT_TRUE(seen.insert(element).second);
    }
    EXPECT_EQ(pool->GetChunkCount(), 1u);
    EXPECT_EQ(memory.Allocations(), 1u);
    ASSERT_NE(pool->Alloc(), nullptr);
    EXPECT_EQ(pool->GetChunkCount(), 2u);
    EXPECT_EQ(pool->GetCount(), 5u);
    EXPECT_EQ(memory.Allocations(), 2u);
}

TEST(CoPool, InitRoundsTheChunkToWholeElementsAndRefusesWhatDoesNotFit) {
    struct Case {
        UINT element;
        UINT request;
        HRESULT hr;
        UINT chunk;
    };
    const Case cases[] = {
        {32, 100, S_OK, 128},
        {16, 64, S_OK, 64},
        {16, 16, S_OK, 16},
        {16, 15, E_INVALIDARG, 0},   // below one element
        {48, 47, E_INVALIDARG, 0},
        {16, 0xFFFFFFF1u, E_INVALIDARG, 0},  // rounding up passes 32 bits
        {16, 0xFFFFFFF0u, S_OK, 0xFFFFFFF0u},  // the largest chunk whose slack still fits
        {32, 0xFFFFFFE1u, E_INVALIDARG, 0},
    };
    CountingMemory memory;
    for (const Case& c : cases) {
        CCoPool* raw = nullptr;
        ASSERT_EQ(plat::com::CreateObject(&raw), S_OK);
        ComPtr<CCoPool> pool;
        pool.Attach(raw);
        pool->SetElementSize(c.element);
        EXPECT_EQ(pool->InitWith(c.request, &memory), c.hr) << c.element << " " << c.request;
        EXPECT_EQ(pool->GetChunkSize(), c.chunk) << c.element << " " << c.request;
        EXPECT_EQ(pool->GetElementSize(), c.element);
    }
    EXPECT_EQ(memory.Allocations(), 0u) << "Init takes no chunk";
}

TEST(CoPool, InitWithoutAMemoryServiceFailsAndHoldsNothing) {
    CCoPool* raw = nullptr;
    ASSERT_EQ(plat::com::CreateObject(&raw), S_OK);
    ComPtr<CCoPool> pool;
    pool.Attach(raw);
    pool->SetElementSize(16);
    EXPECT_EQ(pool->Init(64), E_FAIL) << "nothing is published in this test";
    EXPECT_EQ(pool->InitWith(64, nullptr), E_FAIL);
    EXPECT_EQ(pool->Alloc(), nullptr);
    EXPECT_EQ(pool->GetChunkCount(), 0u);
}

TEST(CoPool, AnObjectWithoutInitIsAnEmptyPool) {
    CCoPool* raw = nullptr;
    ASSERT_EQ(plat::com::CreateObject(&raw), S_OK);
    ComPtr<CCoPool> pool;
    pool.Attach(raw);
    EXPECT_EQ(pool->Alloc(), nullptr);
    int local = 0;
    EXPECT_EQ(pool->Free(&local), E_FAIL);
    EXPECT_EQ(pool->Purge(), S_OK);
    EXPECT_EQ(pool->GetChunkCount(), 0u);
    EXPECT_EQ(pool->GetCount(), 0u);
}

TEST(CoPool, GivenBackElementsComeOutAgainInChainOrder) {
    CountingMemory memory;
    ComPtr<CCoPool> pool = MakePool(memory, 16, 64);
    BYTE* e[4];
    for (BYTE*& element : e) element = static_cast<BYTE*>(pool->Alloc());
    for (int i = 1; i < 4; ++i) ASSERT_EQ(e[i], e[0] + 16 * i) << "a new chunk gives its elements in order";

    // Element 0 given back while element 2 heads the chain becomes the head.
    ASSERT_EQ(pool->Free(e[2]), S_OK);
    ASSERT_EQ(pool->Free(e[0]), S_OK);
    EXPECT_EQ(pool->Alloc(), e[0]);
    EXPECT_EQ(pool->Alloc(), e[2]);

    // With element 0 at the head, each element given back goes second: 0, then the last freed.
    ASSERT_EQ(pool->Free(e[0]), S_OK);
    ASSERT_EQ(pool->Free(e[3]), S_OK);
    ASSERT_EQ(pool->Free(e[1]), S_OK);
    EXPECT_EQ(pool->Alloc(), e[0]);
    EXPECT_EQ(pool->Alloc(), e[1]);
    EXPECT_EQ(pool->Alloc(), e[3]);
    EXPECT_EQ(pool->GetChunkCount(), 1u);
}

TEST(CoPool, LowChunksAreReusedFirst) {
    CountingMemory memory;
    ComPtr<CCoPool> pool = MakePool(memory, 16, 64);
    std::vector<void*> elements;
    for (int i = 0; i < 4 * 70; ++i) elements.push_back(pool->Alloc());  // 70 chunks, past one index word
    ASSERT_EQ(pool->GetChunkCount(), 70u);
    ASSERT_EQ(pool->Free(elements[4 * 66 + 1]), S_OK);
    ASSERT_EQ(pool->Free(elements[4 * 3 + 2]), S_OK);
    ASSERT_EQ(pool->Free(elements[4 * 69 + 3]), S_OK);
    EXPECT_EQ(pool->Alloc(), elements[4 * 3 + 2]);
    EXPECT_EQ(pool->Alloc(), elements[4 * 66 + 1]);
    EXPECT_EQ(pool->Alloc(), elements[4 * 69 + 3]);
    EXPECT_EQ(pool->GetChunkCount(), 70u);
}

TEST(CoPool, BadGiveBacksFailAndChangeNothing) {
    CountingMemory memory;
    ComPtr<CCoPool> pool = MakePool(memory, 32, 128);
    ComPtr<CCoPool> other = MakePool(memory, 32, 128);
    BYTE* a = static_cast<BYTE*>(pool->Alloc());
    BYTE* b = static_cast<BYTE*>(pool->Alloc());
    BYTE* foreign = static_cast<BYTE*>(other->Alloc());
    ASSERT_EQ(pool->Free(b), S_OK);

    struct Case {
        const void* address;
        HRESULT hr;
        const char* what;
    };
    const Case cases[] = {
        {nullptr, E_INVALIDARG, "null"},
        {a + 16, E_FAIL, "inside an element"},
        {a + 1, E_FAIL, "misaligned"},
        {b, E_FAIL, "given back already"},
        {foreign, E_FAIL, "another pool's"},
        {a + 128, E_FAIL, "past the chunk"},
        {a - 16, E_FAIL, "before the chunk"},
    };
    for (const Case& c : cases) EXPECT_EQ(pool->Free(const_cast<void*>(c.address)), c.hr) << c.what;
    EXPECT_EQ(pool->GetCount(), 1u);

    // The chain is intact: the chunk's four elements come out once each, then a new chunk.
    std::set<void*> handed = {a};
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(handed.insert(pool->Alloc()).second);
    EXPECT_EQ(pool->GetChunkCount(), 1u);
    EXPECT_EQ(pool->Free(a), S_OK);

    // An element from before a purge is not handed out now, whatever the new chunks hold.
    ASSERT_EQ(pool->Purge(), S_OK);
    BYTE* fresh = static_cast<BYTE*>(pool->Alloc());
    ASSERT_NE(fresh, nullptr);
    if (fresh != a) {
        EXPECT_EQ(pool->Free(a), E_FAIL);
    }
    EXPECT_EQ(pool->GetCount(), 1u);
    EXPECT_EQ(memory.StrayFrees(), 0u);
}

TEST(CoPool, RefusedChunkGivesNullAndChangesNothing) {
    CountingMemory memory;
    ComPtr<CCoPool> pool = MakePool(memory, 16, 32);
    void* a = pool->Alloc();
    void* b = pool->Alloc();
    ASSERT_NE(b, nullptr);
    memory.RefuseAfter(0);
    EXPECT_EQ(pool->Alloc(), nullptr);
    EXPECT_EQ(pool->GetChunkCount(), 1u);
    EXPECT_EQ(pool->GetCount(), 2u);
    ASSERT_EQ(pool->Free(a), S_OK);
    EXPECT_EQ(pool->Alloc(), a) << "a free element needs no chunk";
    memory.RefuseAfter(-1);
    EXPECT_NE(pool->Alloc(), nullptr);
    EXPECT_EQ(pool->GetChunkCount(), 2u);
}

TEST(CoPool, PurgeGivesEveryChunkBackAndThePoolWorksAgain) {
    CountingMemory memory;
    ComPtr<CCoPool> pool = MakePool(memory, 16, 64);
    for (int i = 0; i < 10; ++i) ASSERT_NE(pool->Alloc(), nullptr);
    EXPECT_EQ(memory.Live(), 3u);
    EXPECT_EQ(memory.Refs(), 1u);
    ASSERT_EQ(pool->Purge(), S_OK);
    EXPECT_EQ(memory.Live(), 0u);
    EXPECT_EQ(pool->GetChunkCount(), 0u);
    EXPECT_EQ(pool->GetCount(), 0u);
    void* again = pool->Alloc();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(pool->Free(again), S_OK);
    EXPECT_EQ(pool->GetCount(), 0u);
    pool.Reset();
    EXPECT_EQ(memory.Live(), 0u) << "the release purges";
    EXPECT_EQ(memory.Refs(), 0u);
    EXPECT_EQ(memory.StrayFrees(), 0u);
}

// Thousands of one-element chunks: the chunk table grows many times. Chunks of 16 bytes (a
// power of two) are found through a table of one slot per page; chunks of 48 through the hash
// table, where with this many records some home buckets overflow into the next ones, so
// give-backs also go through the search past a full bucket. Each element is found, checked and
// reused in creation order.
TEST(CoPool, ManyChunksAreFoundThroughTheGrownTable) {
    for (const UINT size : {16u, 48u}) {
        SCOPED_TRACE(size);
        CountingMemory memory;
        ComPtr<CCoPool> pool = MakePool(memory, size, size);
        constexpr int kChunks = 3000;
        std::vector<BYTE*> elements;
        for (int i = 0; i < kChunks; ++i) {
            elements.push_back(static_cast<BYTE*>(pool->Alloc()));
            ASSERT_NE(elements.back(), nullptr);
        }
        ASSERT_EQ(pool->GetChunkCount(), static_cast<UINT>(kChunks));

        std::vector<BYTE*> order = elements;
        std::mt19937 random(99);
        std::shuffle(order.begin(), order.end(), random);
        for (BYTE* element : order) {
            ASSERT_EQ(pool->Free(element + 8), E_FAIL) << "inside the element";
            ASSERT_EQ(pool->Free(element), S_OK);
            ASSERT_EQ(pool->Free(element), E_FAIL) << "given back twice";
        }
        EXPECT_EQ(pool->GetCount(), 0u);

        // Every chunk has its element again: they come out lowest chunk first, without new chunks.
        for (int i = 0; i < kChunks; ++i) ASSERT_EQ(pool->Alloc(), elements[static_cast<size_t>(i)]) << i;
        EXPECT_EQ(pool->GetChunkCount(), static_cast<UINT>(kChunks));
        EXPECT_EQ(memory.Allocations(), static_cast<size_t>(kChunks));
    }
}

// Chunks of 64 bytes (four elements of 16; a power of two, so a table of one slot per page
// serves) placed by hand: one whose data starts 48 bytes into a page and runs into the next, one
// starting in that next page right after it, one below both, one above, then one 6 MB away,
// past what that table covers. Every address of the arena's first 256 KB around them is answered
// as the chunks' layout says, before and after the far chunk moves the records to the hash table.
TEST(CoPool, ChunksAreFoundWhereverTheyLie) {
    const std::vector<size_t> offsets = {
        65536 + 33,   // data at 65536 + 48: pages 1024 (offset 48) and 1025
        65536 + 112,  // data at 65536 + 112: page 1025 (offset 48), right after the first block
        4096,         // below both
        70000,        // above
        6u << 20,     // far away: the hash table takes over
    };
    const Arena arena = MakeArena();
    ASSERT_NE(arena, nullptr);
    CountingMemory memory;
    memory.PlaceAt(arena.get(), offsets);
    ComPtr<CCoPool> pool = MakePool(memory, 16, 64);

    std::vector<BYTE*> starts;  // each chunk's data start
    std::vector<BYTE*> held;
    const auto check = [&](const char* when) {
        // Every 8-byte step of the first 256 KB: an element start handed out is given back
        // (and taken again); anything else is refused.
        for (size_t at = 0; at < 262144; at += 8) {
            BYTE* address = arena.get() + at;
            const bool handedOut = std::find(held.begin(), held.end(), address) != held.end();
            if (!handedOut) {
                ASSERT_EQ(pool->Free(address), E_FAIL) << when << " offset " << at;
                continue;
            }
            ASSERT_EQ(pool->Free(address), S_OK) << when << " offset " << at;
            ASSERT_EQ(pool->Free(address), E_FAIL) << when << " offset " << at;
            ASSERT_EQ(pool->Alloc(), address) << when << " offset " << at;
        }
    };
    for (size_t c = 0; c < offsets.size(); ++c) {
        for (int i = 0; i < 4; ++i) held.push_back(static_cast<BYTE*>(pool->Alloc()));
        starts.push_back(held[c * 4]);
        const auto offset = static_cast<size_t>(starts[c] - arena.get());
        ASSERT_EQ(offset, (offsets[c] + 15) / 16 * 16) << "chunk " << c;
        if (c == 3) check("one slot per page");
    }
    ASSERT_EQ(pool->GetChunkCount(), 5u);
    check("hashed");
    // The far chunk's elements too.
    for (size_t i = 16; i < 20; ++i) {
        ASSERT_EQ(pool->Free(held[i] + 8), E_FAIL);
        ASSERT_EQ(pool->Free(held[i]), S_OK);
    }
    EXPECT_EQ(pool->GetCount(), 16u);
    ASSERT_EQ(pool->Purge(), S_OK);
    EXPECT_EQ(memory.Live(), 0u);
    EXPECT_EQ(memory.StrayFrees(), 0u);
}

// Chunks of 128 elements of 16 bytes (2 KB, a power of two, with their in-use bits in two words
// outside the record): three close together, so one slot per page serves, then one 6 MB away, which moves
// every record into the hash table. Which elements are handed out survives the move: a given-back
// element is refused again, a held one is taken back once, and new elements come out of the
// lowest chunk first.
TEST(CoPool, InUseBitsOfLargeChunksSurviveTheMoveToTheHashTable) {
    const std::vector<size_t> offsets = {4096 + 1, 8192 + 1, 1024 + 1, 6u << 20};
    const Arena arena = MakeArena();
    ASSERT_NE(arena, nullptr);
    CountingMemory memory;
    memory.PlaceAt(arena.get(), offsets);
    constexpr size_t kPerChunk = 128;
    ComPtr<CCoPool> pool = MakePool(memory, 16, 16 * kPerChunk);

    std::vector<BYTE*> held;
    for (size_t i = 0; i < 3 * kPerChunk; ++i) held.push_back(static_cast<BYTE*>(pool->Alloc()));
    ASSERT_EQ(pool->GetChunkCount(), 3u);
    for (size_t c = 0; c < 3; ++c)
        ASSERT_EQ(held[c * kPerChunk], arena.get() + (offsets[c] + 15) / 16 * 16) << "chunk " << c;
    // Every third element goes back, in both in-use words of each chunk.
    std::vector<bool> given(held.size(), false);
    for (size_t i = 0; i < held.size(); i += 3) {
        ASSERT_EQ(pool->Free(held[i]), S_OK) << i;
        given[i] = true;
    }
    // Take all of them back and one more: the far chunk is added.
    for (size_t i = 0; i < held.size(); i += 3) ASSERT_NE(pool->Alloc(), nullptr);
    BYTE* far = static_cast<BYTE*>(pool->Alloc());
    ASSERT_EQ(far, arena.get() + (offsets[3] + 15) / 16 * 16);
    ASSERT_EQ(pool->GetChunkCount(), 4u);
    // Give back every third element again, now through the hash table.
    for (size_t i = 0; i < held.size(); i += 3) ASSERT_EQ(pool->Free(held[i]), S_OK) << i;
    for (size_t i = 0; i < held.size(); ++i) {
        ASSERT_EQ(pool->Free(held[i] + 8), E_FAIL) << "inside element " << i;
        if (given[i]) {
            ASSERT_EQ(pool->Free(held[i]), E_FAIL) << "given back twice: " << i;
        } else {
            ASSERT_EQ(pool->Free(held[i]), S_OK) << i;
            ASSERT_EQ(pool->Free(held[i]), E_FAIL) << "given back twice: " << i;
        }
    }
    ASSERT_EQ(pool->Free(far), S_OK);
    EXPECT_EQ(pool->GetCount(), 0u);
    // Lowest chunk in creation order first: the first chunk's elements come out first again.
    for (size_t i = 0; i < kPerChunk; ++i) {
        BYTE* element = static_cast<BYTE*>(pool->Alloc());
        ASSERT_GE(element, held[0]) << i;
        ASSERT_LT(element, held[0] + 16 * kPerChunk) << i;
    }
    ASSERT_EQ(pool->Purge(), S_OK);
    EXPECT_EQ(memory.Live(), 0u);
    EXPECT_EQ(memory.StrayFrees(), 0u);
}

// The pool's lock alone: four threads add to one counter under it; a lost exclusion or a
// missed wake-up shows as a wrong total or a hang. The threads contend all the time, so they
// also sleep on the lock and are woken.
TEST(PoolLock, ExcludesAndWakesAcrossThreads) {
    PoolLock lock;
    long long total = 0;
    constexpr int kThreads = 4;
    constexpr int kRounds = 200000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                std::lock_guard<PoolLock> hold(lock);
                total = total + 1;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(total, static_cast<long long>(kThreads) * kRounds);
}

// Random takes and give-backs against the set of addresses handed out: no address twice, each
// 16-aligned, and an element's bytes stay as its holder wrote them. Chunks of 7 elements make
// many chunks; chunks of 100 keep their in-use bits outside the chunk record.
TEST(CoPool, RandomUseMatchesASetOfHandedOutElements) {
    CountingMemory memory;
    struct Shape {
        UINT elementSize;
        UINT perChunk;
    };
    // 16 x 4, 64 x 16 and 16 x 32 make power-of-two chunks, which a table of one slot per page serves.
    for (const Shape shape : {Shape{16, 7}, Shape{48, 7}, Shape{16, 100}, Shape{16, 4}, Shape{64, 16},
                              Shape{16, 32}}) {
        const UINT elementSize = shape.elementSize;
        ComPtr<CCoPool> pool = MakePool(memory, elementSize, elementSize * shape.perChunk);
        std::mt19937 random(1234 + elementSize + shape.perChunk);
        std::map<BYTE*, BYTE> held;  // element → the byte it was filled with
        std::vector<BYTE*> order;
        for (int step = 0; step < 5000; ++step) {
            if (held.empty() || random() % 3 != 0) {
                BYTE* element = static_cast<BYTE*>(pool->Alloc());
                ASSERT_NE(element, nullptr);
                ASSERT_EQ(reinterpret_cast<std::uintptr_t>(element) % 16, 0u);
                ASSERT_TRUE(held.find(element) == held.end()) << "handed out twice";
                const BYTE fill = static_cast<BYTE>(random());
                std::memset(element, fill, elementSize);
                held[element] = fill;
                order.push_back(element);
            } else {
                BYTE* element = TakeAtRandom(order, random);
                for (UINT i = 0; i < elementSize; ++i) ASSERT_EQ(element[i], held[element]) << "overwritten";
                held.erase(element);
                ASSERT_EQ(pool->Free(element), S_OK);
                ASSERT_EQ(pool->Free(element), E_FAIL);
            }
            ASSERT_EQ(pool->GetCount(), held.size());
        }
        // Neighbours never overlap.
        for (auto it = held.begin(); std::next(it) != held.end(); ++it)
            ASSERT_GE(static_cast<size_t>(std::next(it)->first - it->first), elementSize);
    }
    EXPECT_EQ(memory.Live(), 0u);
}

// Four threads take and give back elements of one pool at once; each writes its mark into what it
// holds and finds it unchanged when it gives the element back, so no element is held twice.
TEST(CoPool, ThreadsShareOnePool) {
    CountingMemory memory;
    ComPtr<CCoPool> pool = MakePool(memory, 32, 32 * 8);
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::vector<int> faults(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            std::vector<BYTE*> held;
            for (int i = 0; i < kRounds; ++i) {
                if (held.size() < 20 && (held.empty() || random() % 2 == 0)) {
                    BYTE* element = static_cast<BYTE*>(pool->Alloc());
                    if (element == nullptr) {
                        ++faults[t];
                        continue;
                    }
                    std::memset(element, t + 1, 32);
                    held.push_back(element);
                } else {
                    BYTE* element = TakeAtRandom(held, random);
                    for (int b = 0; b < 32; ++b)
                        if (element[b] != t + 1) ++faults[t];
                    if (pool->Free(element) != S_OK) ++faults[t];
                }
            }
            for (BYTE* element : held)
                if (pool->Free(element) != S_OK) ++faults[t];
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;
    EXPECT_EQ(pool->GetCount(), 0u);
    EXPECT_LE(pool->GetChunkCount(), 10u) << "at most 80 elements are held at once";
}

}  // namespace
}  // namespace velmora
