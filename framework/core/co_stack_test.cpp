/*
 * Exercises the block-based byte stream through its COM interface, with pools whose chunk
 * allocations can be counted and refused. The fixture takes a utility from a framework object and
 * hands it to each stream it builds; tests of initialisation make their stream directly instead.
 * Most tests write known bytes, take them back by Read, Peek or PopBlock, and compare the stream's
 * length and capacity with the pool's element count, so that lost bytes and leaked buffers both
 * show. The last two tests run random operations against a simple model and share one stream among
 * several threads.
 */
#include "framework/core/co_stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/co_pool.h"
#include "framework/core/counting_memory.h"
#include "framework/include/velmora/velmora.h"
#include "platform/com/com_ptr.h"

namespace velmora {
namespace {

using plat::com::ComPtr;
using testing::CountingMemory;

// The length is passed explicitly because stream buffers carry no terminating zero.
std::string Text(const void* data, int length) { return std::string(static_cast<const char*>(data), static_cast<size_t>(length)); }

// A framework object (for its utility) and streams over pools whose chunks come from a counting
// memory service.
class CoStackTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(VelmoraCreate(framework_.ReleaseAndGetAddressOf()), S_OK);
        ASSERT_EQ(framework_.As(IID_ICoUtility, &utility_), S_OK);
    }
    // Runs after the test body's own streams and pools are gone, and lets go of the utility before
    // the framework object it was obtained from.
    void TearDown() override {
        utility_.Reset();
        framework_.Reset();
    }

    // A pool of `elementSize`-byte elements, `perChunk` to a chunk, over memory_.
    ComPtr<CCoPool> Pool(UINT elementSize, UINT perChunk = 64) {
        // The chunk size is given in bytes: 16-byte elements with 4 to a chunk make chunks of 64
        // bytes.
        return testing::MakeChunkedOn<CCoPool>(&CCoPool::SetElementSize, elementSize, elementSize * perChunk, memory_);
    }

    // A stream of `blockSize`-byte blocks (a multiple of 16 for the test's own pool), at most
    // `maxBlocks` of them, over `pool`.
    ComPtr<CCoStack> Stack(ICoPool* pool, DWORD blockSize, DWORD maxBlocks) {
        // Attach takes over the reference without adding one, so the returned ComPtr is the sole
        // owner and its release ends the stream. The checks here are EXPECT, since an ASSERT
        // cannot be used in a function that returns a value.
        CCoStack* stack = nullptr;
        EXPECT_EQ(plat::com::CreateObject(&stack), S_OK);
        ComPtr<CCoStack> held;
        held.Attach(stack);
        EXPECT_EQ(stack->InitWith(blockSize, pool, maxBlocks, utility_.Get()), S_OK);
        return held;
    }

    // Empties the stream and returns its bytes. It asks for 16 bytes more than GetLength reports,
    // so a stream that delivers more than it claims shows up in the comparison, and then trims the
    // string to what Read returned.
    std::string ReadAll(ICoStack* stack) {
        std::string out(static_cast<size_t>(stack->GetLength()) + 16, '\0');
        const int n = stack->Read(out.data(), static_cast<int>(out.size()));
        out.resize(static_cast<size_t>(n));
        return out;
    }

    CountingMemory memory_;
    ComPtr<IVelmora> framework_;
    ComPtr<ICoUtility> utility_;
};

TEST_F(CoStackTest, InitChecksItsArguments) {
    ComPtr<CCoPool> pool32 = Pool(32);
    struct Case {
        DWORD blockSize;
        ICoPool* pool;
        DWORD maxBlocks;
        HRESULT hr;
    };
    // A caller's pool must match the block size exactly, so 30 and 48 are both refused for 32-byte
    // elements. The two large cases sit either side of the int limit of 2147483647: 65535 × 32768
    // is 2147450880 and passes, while 65535 × 32769 is 2147516415 and fails.
    const Case cases[] = {
        {65536, nullptr, 8, E_INVALIDARG}, {3, nullptr, 8, E_INVALIDARG},
        {64, nullptr, 1, E_INVALIDARG},    {64, nullptr, 0, E_INVALIDARG},
        {30, pool32.Get(), 8, E_INVALIDARG}, {48, pool32.Get(), 8, E_INVALIDARG},
        {65535, nullptr, 32769, E_INVALIDARG},  // the capacity would pass an int
        {32, pool32.Get(), 8, S_OK},       {4, nullptr, 2, S_OK},
        {65535, nullptr, 32768, S_OK},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh object, so a refused Init cannot influence the next one.
        CCoStack* raw = nullptr;
        ASSERT_EQ(plat::com::CreateObject(&raw), S_OK);
        ComPtr<CCoStack> stack;
        stack.Attach(raw);
        EXPECT_EQ(stack->Init(c.blockSize, c.pool, c.maxBlocks), c.hr)
            << c.blockSize << " " << (c.pool != nullptr) << " " << c.maxBlocks;
        if (c.hr == S_OK) {
            EXPECT_EQ(stack->GetBlockSize(), static_cast<int>(c.blockSize));
        }
    }
    // All the streams are released by now, so a nonzero count would mean that an Init had taken an
    // element and not returned it.
    EXPECT_EQ(pool32->GetCount(), 0u);

    CCoStack* raw = nullptr;
    ASSERT_EQ(plat::com::CreateObject(&raw), S_OK);
    ComPtr<CCoStack> stack;
    stack.Attach(raw);
    // The pool is valid here and only the utility is absent. The write that follows stores
    // nothing, which shows that the failed call did not keep the pool.
    EXPECT_EQ(stack->InitWith(32, pool32.Get(), 8, nullptr), E_FAIL) << "without a utility";
    EXPECT_EQ(stack->Write("abcd", 4), 0) << "nothing held";
}

// Two blocks of 4 bytes hold 8, so a write of 10 is cut short: it returns 8, and "89" never enters
// the stream.
TEST_F(CoStackTest, WriteStopsAtTheMaximumNumberOfBlocks) {
    ComPtr<CCoStack> stack = Stack(nullptr, 4, 2);
    EXPECT_EQ(stack->Write("0123456789", 10), 8);
    EXPECT_EQ(stack->GetCapacity(), 8);
    EXPECT_EQ(stack->GetLength(), 8);
    EXPECT_EQ(ReadAll(stack.Get()), "01234567");
}

// Six bytes fill one block with "abcd" and put "ef" in the next, so a length of 5 has to cross the
// boundary. Peek must leave the length at 6, and the Read after it must return the same bytes and
// leave 1.
TEST_F(CoStackTest, ReadAndPeekCrossBlocksInOrder) {
    ComPtr<CCoStack> stack = Stack(nullptr, 4, 16);
    EXPECT_EQ(stack->Write("abcdef", 6), 6);
    char out[8] = {};
    EXPECT_EQ(stack->Peek(out, 5), 5);
    EXPECT_EQ(Text(out, 5), "abcde");
    EXPECT_EQ(stack->GetLength(), 6);
    EXPECT_EQ(stack->Read(out, 5), 5);
    EXPECT_EQ(Text(out, 5), "abcde");
    EXPECT_EQ(stack->GetLength(), 1);
    EXPECT_EQ(stack->Peek(out, 8), 1);
    EXPECT_EQ(stack->Read(out, 8), 1) << "a length above what is stored reads what is stored";
    EXPECT_EQ(out[0], 'f');
    EXPECT_EQ(stack->Read(out, 8), 0);
    EXPECT_EQ(stack->Peek(out, 8), 0);
}

TEST_F(CoStackTest, BadLengthsAndBuffersMoveNothing) {
    ComPtr<CCoStack> stack = Stack(nullptr, 16, 4);
    ASSERT_EQ(stack->Write("abcdefgh", 8), 8);
    char out[8];
    EXPECT_EQ(stack->Read(nullptr, 4), 0);
    EXPECT_EQ(stack->Peek(nullptr, 4), 0);
    EXPECT_EQ(stack->Write(nullptr, 4), 0);
    // Zero and negative lengths are refused even with a good buffer, and the 8 stored bytes must
    // survive all of these calls.
    for (int length : {0, -1, -100}) {
        EXPECT_EQ(stack->Read(out, length), 0);
        EXPECT_EQ(stack->Peek(out, length), 0);
        EXPECT_EQ(stack->Write("x", length), 0);
    }
    // Starts as a non-null value so that a change is visible. Only the second PopBlock receives
    // its address, so that call must set it to null even though it fails.
    void* data = reinterpret_cast<void*>(1);
    int length = 7;
    EXPECT_EQ(stack->PopBlock(nullptr, &length), E_POINTER);
    EXPECT_EQ(stack->PopBlock(&data, nullptr), E_POINTER);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(stack->GetLength(), 8);
    EXPECT_EQ(ReadAll(stack.Get()), "abcdefgh");
    EXPECT_EQ(stack->PopBlock(&data, &length), E_FAIL) << "empty";
}

// Forty bytes take three 16-byte blocks (16 + 16 + 8), hence a capacity of 48. Together with the
// spare buffer that is 4 elements, as many as one of this pool's chunks holds.
TEST_F(CoStackTest, ReadEmptyBlocksAreReusedWithoutGrowing) {
    ComPtr<CCoPool> pool = Pool(16, 4);
    ComPtr<CCoStack> stack = Stack(pool.Get(), 16, 8);
    std::string written;
    for (int i = 0; i < 40; ++i) written += static_cast<char>('a' + i % 26);
    ASSERT_EQ(stack->Write(written.data(), 40), 40);
    const int capacity = stack->GetCapacity();
    EXPECT_EQ(capacity, 48);
    const UINT elements = pool->GetCount();
    const size_t chunks = memory_.Allocations();
    // Every round empties the stream and refills it by the same amount. Read-empty blocks must be
    // filled again, or capacity, element count or chunk count would climb over the 50 rounds.
    for (int round = 0; round < 50; ++round) {
        EXPECT_EQ(ReadAll(stack.Get()), written) << round;
        ASSERT_EQ(stack->Write(written.data(), 40), 40);
    }
    EXPECT_EQ(stack->GetCapacity(), capacity);
    EXPECT_EQ(pool->GetCount(), elements);
    EXPECT_EQ(memory_.Allocations(), chunks) << "steady use allocates nothing";
}

// PopBlock hands out a pointer to the block's own buffer instead of copying. Each result is
// therefore compared before the next pop, which may put the earlier buffer back to use.
TEST_F(CoStackTest, PopBlockHandsOutWholeBlocksAndRecyclesTheirBuffers) {
    ComPtr<CCoStack> stack = Stack(nullptr, 4, 8);
    ASSERT_EQ(stack->Write("abcdefgh", 8), 8);
    void* first = nullptr;
    int length = 0;
    ASSERT_EQ(stack->PopBlock(&first, &length), S_OK);
    EXPECT_EQ(Text(first, length), "abcd");
    EXPECT_EQ(stack->GetLength(), 4);
    void* second = nullptr;
    ASSERT_EQ(stack->PopBlock(&second, &length), S_OK);
    EXPECT_EQ(Text(second, length), "efgh");
    EXPECT_EQ(stack->GetLength(), 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(stack->PopBlock(&second, &length), E_FAIL);

    // The first call's buffer now serves a block of the stream again.
    ASSERT_EQ(stack->Write("ijklmnop", 8), 8);
    // Collects the pointers of all pops, because the test asks only that the first buffer comes
    // round again, not which block it then serves.
    std::vector<void*> handed;
    std::string bytes;
    void* data = nullptr;
    while (stack->PopBlock(&data, &length) == S_OK) {
        handed.push_back(data);
        bytes += Text(data, length);
    }
    EXPECT_EQ(bytes, "ijklmnop");
    EXPECT_NE(std::find(handed.begin(), handed.end(), first), handed.end());
}

// Reading one byte leaves "bcd" in the front block. The pop fills up to a whole block with 'e'
// from the next one, so 10 - 1 - 4 = 5 bytes stay behind, and they must start at 'f'.
TEST_F(CoStackTest, PopBlockOfABlockReadInPartGivesTheFollowingBytesToo) {
    ComPtr<CCoStack> stack = Stack(nullptr, 4, 8);
    ASSERT_EQ(stack->Write("abcdefghij", 10), 10);
    char one;
    ASSERT_EQ(stack->Read(&one, 1), 1);
    void* data = nullptr;
    int length = 0;
    ASSERT_EQ(stack->PopBlock(&data, &length), S_OK);
    EXPECT_EQ(Text(data, length), "bcde") << "consecutive bytes, up to one block";
    EXPECT_EQ(stack->GetLength(), 5);
    EXPECT_EQ(ReadAll(stack.Get()), "fghij") << "exactly those bytes left the stream";

    // A block read in part with nothing behind it hands out just its bytes.
    ASSERT_EQ(stack->Write("xyz", 3), 3);
    ASSERT_EQ(stack->Read(&one, 1), 1);
    ASSERT_EQ(stack->PopBlock(&data, &length), S_OK);
    EXPECT_EQ(Text(data, length), "yz");
    EXPECT_EQ(stack->GetLength(), 0);
}

// Fifty bytes occupy four 16-byte blocks. Reset drops the data and keeps those blocks for the next
// write, while Clear returns all buffers to the pool and still leaves the stream usable.
TEST_F(CoStackTest, ResetKeepsTheBlocksAndClearGivesThemBack) {
    ComPtr<CCoPool> pool = Pool(16);
    ComPtr<CCoStack> stack = Stack(pool.Get(), 16, 8);
    ASSERT_EQ(stack->Write(std::string(50, 'q').data(), 50), 50);
    const int capacity = stack->GetCapacity();
    ASSERT_EQ(stack->Reset(), S_OK);
    EXPECT_EQ(stack->GetLength(), 0);
    EXPECT_EQ(stack->GetCapacity(), capacity);
    ASSERT_EQ(stack->Write("new bytes", 9), 9);
    EXPECT_EQ(ReadAll(stack.Get()), "new bytes");

    ASSERT_EQ(stack->Clear(), S_OK);
    EXPECT_EQ(stack->GetCapacity(), 0);
    EXPECT_EQ(stack->GetLength(), 0);
    EXPECT_EQ(pool->GetCount(), 0u) << "every buffer and the spare went back";
    ASSERT_EQ(stack->Write("again", 5), 5);
    EXPECT_EQ(ReadAll(stack.Get()), "again");
    // This is the ComPtr's Reset, called with a dot: it drops the last reference and destroys the
    // stream. The stream's own Reset, called with an arrow above, would have kept the buffers.
    stack.Reset();
    EXPECT_EQ(pool->GetCount(), 0u) << "the release clears";
}

// Writes 4 × 1500 + 3 = 6003 bytes, which need 1501 blocks, the last holding 3 bytes. That is far
// more than the 512 records a write keeps in place, so the larger array is used. The fixed seed
// gives the same bytes on every run.
TEST_F(CoStackTest, AWriteOfMoreThan512BlocksIsStoredWhole) {
    ComPtr<CCoStack> stack = Stack(nullptr, 4, 4000);
    std::string bytes;
    std::mt19937 random(5);
    for (int i = 0; i < 4 * 1500 + 3; ++i) bytes += static_cast<char>(random());
    ASSERT_EQ(stack->Write(bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
    EXPECT_EQ(stack->GetCapacity(), 4 * 1501);
    EXPECT_EQ(ReadAll(stack.Get()), bytes);
}

// A write takes all the new blocks it needs or none of them, beyond what fits in the write block.
// For 120 bytes with two chunks, the spare and first block leave 6 of 8 elements; the first block
// takes 16 bytes, and the other 104 need 7 blocks, so only 16 are stored.
TEST_F(CoStackTest, AnExhaustedPoolStoresOnlyWholePlacedBlocks) {
    struct Case {
        int prefill;      // bytes stored before the refused write
        int chunksLeft;   // chunks the memory service still hands out
        int length;
        int stored;
    };
    // Chunks of 4 elements of 16 bytes; the first write takes the spare and a first block.
    const Case cases[] = {
        {0, 1, 200, 16},   // 2 elements left in the chunk, 12 blocks wanted: only the first block
        {0, 2, 90, 90},    // 6 new blocks fit into the remaining 6 elements
        {0, 2, 120, 16},   // 7 new blocks wanted, 6 can be had
        {10, 1, 40, 6},    // the write block's free space only
        {0, 0, 5, 0},      // no first block at all
    };
    for (const Case& c : cases) {
        CountingMemory memory;
        ComPtr<CCoPool> pool = testing::MakeChunkedOn<CCoPool>(&CCoPool::SetElementSize, 16, 64, memory);
        ComPtr<CCoStack> stack = Stack(pool.Get(), 16, 100);
        std::string before(static_cast<size_t>(c.prefill), 'p');
        if (c.prefill > 0) {
            ASSERT_EQ(stack->Write(before.data(), c.prefill), c.prefill);
        }
        // The case counts chunks from the pool's start, so those the prefill already used are
        // subtracted. After a prefill of 10 bytes one chunk is out, and 1 - 1 = 0 more are
        // granted.
        memory.RefuseAfter(c.chunksLeft - static_cast<int>(memory.Allocations()));
        std::string bytes;
        for (int i = 0; i < c.length; ++i) bytes += static_cast<char>('A' + i % 50);
        EXPECT_EQ(stack->Write(bytes.data(), c.length), c.stored) << c.length;
        EXPECT_EQ(stack->GetLength(), c.prefill + c.stored);
        const UINT blocks = static_cast<UINT>(stack->GetCapacity() / 16);
        // The one element beyond the blocks is the spare. A refused write must therefore have
        // returned whatever elements it had gathered before the pool ran out; in the case without
        // chunks nothing is taken at all.
        EXPECT_EQ(pool->GetCount(), c.stored + c.prefill == 0 ? (c.chunksLeft > 0 ? 1u : 0u) : blocks + 1)
            << "no buffer taken and left behind";
        EXPECT_EQ(ReadAll(stack.Get()), before + bytes.substr(0, static_cast<size_t>(c.stored)));
    }
}

// Without Init there is no pool, so Write stores nothing and the taking calls find an empty
// stream. The block size is the member's default of 4096, and Reset and Clear still succeed.
TEST_F(CoStackTest, AnObjectWithoutInitIsAnEmptyStream) {
    CCoStack* raw = nullptr;
    ASSERT_EQ(plat::com::CreateObject(&raw), S_OK);
    ComPtr<CCoStack> stack;
    stack.Attach(raw);
    char out[4];
    EXPECT_EQ(stack->Write("abcd", 4), 0);
    EXPECT_EQ(stack->Read(out, 4), 0);
    EXPECT_EQ(stack->Peek(out, 4), 0);
    void* data = nullptr;
    int length = 0;
    EXPECT_EQ(stack->PopBlock(&data, &length), E_FAIL);
    EXPECT_EQ(stack->GetBlockSize(), 4096);
    EXPECT_EQ(stack->GetCapacity(), 0);
    EXPECT_EQ(stack->Reset(), S_OK);
    EXPECT_EQ(stack->Clear(), S_OK);
}

// Random writes, reads, peeks, pops, resets and clears against a std::deque of the bytes.
TEST_F(CoStackTest, RandomUseMatchesADequeOfBytes) {
    // The two block sizes each get their own pool, stream and seed. At most 40 blocks are allowed,
    // so the limit is 640 bytes for the first and 1920 for the second, low enough for writes to
    // reach it.
    for (DWORD blockSize : {16u, 48u}) {
        ComPtr<CCoPool> pool = Pool(blockSize, 8);
        ComPtr<CCoStack> stack = Stack(pool.Get(), blockSize, 40);
        std::deque<uint8_t> model;
        std::mt19937 random(99 + blockSize);
        const int capacityLimit = static_cast<int>(blockSize) * 40;
        std::vector<uint8_t> buffer(static_cast<size_t>(capacityLimit) + 64);
        uint8_t next = 0;
        for (int step = 0; step < 4000; ++step) {
            // Of 20 values, 0 to 7 write, 8 to 10 read, 11 and 12 peek, 13 to 17 pop, 18 resets
            // and 19 clears.
            const unsigned op = random() % 20;
            if (op < 8) {
                const int length = static_cast<int>(random() % (3 * blockSize));
                for (int i = 0; i < length; ++i) buffer[static_cast<size_t>(i)] = next++;
                const int stored = stack->Write(buffer.data(), length);
                ASSERT_LE(stored, length);
                ASSERT_GE(stored, 0);
                // The pool never runs dry here: storing less means every block is in use.
                if (stored < length) {
                    ASSERT_EQ(stack->GetCapacity(), capacityLimit);
                }
                model.insert(model.end(), buffer.begin(), buffer.begin() + stored);
                // Takes back the bytes that were not stored, so the stream's contents stay one
                // unbroken count modulo 256. If 20 of 30 bytes fit, the counter goes back by 10
                // and the next write resumes with the first byte left out.
                next = static_cast<uint8_t>(next - (length - stored));
            } else if (op < 13) {
                const int length = static_cast<int>(random() % (2 * blockSize));
                const bool peek = op >= 11;
                const int got = peek ? stack->Peek(buffer.data(), length) : stack->Read(buffer.data(), length);
                ASSERT_EQ(got, std::min<int>(length, static_cast<int>(model.size()))) << "step " << step;
                for (int i = 0; i < got; ++i) ASSERT_EQ(buffer[static_cast<size_t>(i)], model[static_cast<size_t>(i)]);
                if (!peek) model.erase(model.begin(), model.begin() + got);
            } else if (op < 18) {
                void* data = nullptr;
                int length = 0;
                const HRESULT hr = stack->PopBlock(&data, &length);
                if (model.empty()) {
                    ASSERT_EQ(hr, E_FAIL);
                    continue;
                }
                ASSERT_EQ(hr, S_OK);
                ASSERT_GT(length, 0);
                // How many bytes a pop returns depends on how the data lies in the blocks, which
                // the model does not know. Only the bounds are checked, then the bytes themselves
                // against the front of the model.
                ASSERT_LE(length, static_cast<int>(blockSize));
                ASSERT_LE(length, static_cast<int>(model.size()));
                for (int i = 0; i < length; ++i) ASSERT_EQ(static_cast<uint8_t*>(data)[i], model[static_cast<size_t>(i)]);
                model.erase(model.begin(), model.begin() + length);
            } else if (op == 18) {
                ASSERT_EQ(stack->Reset(), S_OK);
                model.clear();
            } else {
                ASSERT_EQ(stack->Clear(), S_OK);
                model.clear();
                ASSERT_EQ(pool->GetCount(), 0u);
            }
            ASSERT_EQ(stack->GetLength(), static_cast<int>(model.size()));
            ASSERT_LE(stack->GetCapacity(), capacityLimit);
        }
    }
    // Checked after the loop, when both pools and their streams have been destroyed and have given
    // back their memory.
    EXPECT_EQ(memory_.StrayFrees(), 0u);
}

// Four writers append tagged records, four readers take records of the same size: every record
// arrives once and intact.
TEST_F(CoStackTest, WritersAndReadersShareAStream) {
    // Sixteen bytes, so four records fill a 64-byte block. A Write or Read that was not atomic as
    // a whole would mix parts of different records, and the check value would no longer match the
    // writer and sequence.
    struct Record {
        uint32_t writer;
        uint32_t sequence;
        uint32_t check;
        uint32_t pad;
    };
    constexpr int kWriters = 4;
    constexpr int kReaders = 4;
    constexpr uint32_t kPerWriter = 3000;
    ComPtr<CCoPool> pool = Pool(64, 64);
    // 4096 × 64 is 262144 bytes, while all 12000 records take 192000, so no write can be cut short
    // for lack of blocks even if no reader runs.
    ComPtr<CCoStack> stack = Stack(pool.Get(), 64, 4096);  // room for every record at once
    std::vector<std::vector<int>> seen(kWriters, std::vector<int>(kPerWriter, 0));
    std::atomic<uint32_t> taken{0};
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (uint32_t s = 0; s < kPerWriter; ++s) {
                const Record record{static_cast<uint32_t>(w), s, static_cast<uint32_t>(w) * 2654435761u ^ s, 0};
                if (stack->Write(&record, sizeof record) != sizeof record) bad = true;
            }
        });
    }
    std::vector<std::vector<Record>> received(kReaders);
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            // The shared count, not an empty stream, ends the readers: a Read of 0 may only mean
            // that the writers are behind, so the thread yields and tries again.
            while (taken.load() < kWriters * kPerWriter) {
                Record record;
                const int n = stack->Read(&record, sizeof record);
                if (n == 0) {
                    std::this_thread::yield();
                    continue;
                }
                if (n != sizeof record) bad = true;
                // Each reader appends only to its own vector, and the outer vector has its full
                // size before the readers start, so no lock is needed.
                received[static_cast<size_t>(r)].push_back(record);
                taken.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(bad.load());
    for (const auto& records : received) {
        for (const Record& record : records) {
            // The fields are checked before they serve as indexes below, since a damaged record
            // could point outside the table.
            ASSERT_LT(record.writer, static_cast<uint32_t>(kWriters));
            ASSERT_LT(record.sequence, kPerWriter);
            EXPECT_EQ(record.check, record.writer * 2654435761u ^ record.sequence);
            ++seen[record.writer][record.sequence];
        }
    }
    // A count of 0 would be a lost record and 2 a record delivered twice.
    for (const auto& writer : seen)
        for (int count : writer) ASSERT_EQ(count, 1);
    EXPECT_EQ(stack->GetLength(), 0);
}

}  // namespace
}  // namespace velmora
