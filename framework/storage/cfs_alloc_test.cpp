#include "framework/storage/cfs_alloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "framework/storage/cfs_lite.h"
#include "framework/storage/cfs_test_support.h"

namespace velmora::cfs {
namespace {

using plat::com::ComPtr;

// An allocator over [base, end) that records what its hooks are asked and answers as told.
class RecordingAllocator final : public CCoCFSAllocator {
public:
    RecordingAllocator(DWORD base, DWORD end, DWORD allocationEnd) : CCoCFSAllocator(u"Test") {
        Bind(&head, &counter);
        SetSpace(base, end, allocationEnd);
        PutExtent(CoCFSExtent{end - base, base});
        UpdateHead();
        counter = end;
    }
    HRESULT CopyExtent(const CoCFSExtent& to, const CoCFSExtent& from) override {
        copies.push_back({to, from});
        return copyResult;
    }
    HRESULT ReserveExtent(const CoCFSExtent&, DWORD) override { return reserveResult; }
    HRESULT TruncateAt(DWORD unit) override {
        truncations.push_back(unit);
        return S_OK;
    }
    std::vector<CoCFSExtent> Extents() const {
        std::vector<CoCFSExtent> out;
        for (const auto& [start, extent] : FreeMap()) out.push_back(extent);
        return out;
    }

    CoCFSExtent head;
    DWORD counter = 0;
    std::vector<std::pair<CoCFSExtent, CoCFSExtent>> copies;
    std::vector<DWORD> truncations;
    HRESULT copyResult = S_OK;
    HRESULT reserveResult = S_OK;
};

using Extents = std::vector<CoCFSExtent>;

// The unit space of an archive without a size limit.
RecordingAllocator UnlimitedUnits() { return RecordingAllocator(kHeaderAreaUnits, kNoLimit, kUnitLimit); }

TEST(CfsAllocator, FirstAllocationOfANewArchiveAndItsRelease) {
    RecordingAllocator a = UnlimitedUnits();
    CoCFSExtent e;
    ASSERT_EQ(a.Alloc(&e, 64), S_OK);
    EXPECT_EQ(e, (CoCFSExtent{64, 32}));
    EXPECT_EQ(a.Extents(), (Extents{{0xFFFFFF9F, 96}}));
    EXPECT_EQ(a.head, (CoCFSExtent{0xFFFFFF9F, 96}));
    EXPECT_EQ(a.counter, 0xFFFFFFFFu - 64);

    // Given back, it joins the free space above it, which now begins at 32: the host is cut there.
    ASSERT_EQ(a.Free(e), S_OK);
    EXPECT_EQ(a.Extents(), (Extents{{0xFFFFFFDF, 32}}));
    EXPECT_EQ(a.truncations, (std::vector<DWORD>{32}));
    EXPECT_EQ(a.counter, 0xFFFFFFFFu);
}

TEST(CfsAllocator, MiddleReleaseAddsAnExtentAndItsNeighbourJoinsIt) {
    RecordingAllocator a = UnlimitedUnits();
    CoCFSExtent x, y, z;
    ASSERT_EQ(a.Alloc(&x, 10), S_OK);
    ASSERT_EQ(a.Alloc(&y, 10), S_OK);
    ASSERT_EQ(a.Alloc(&z, 10), S_OK);
    ASSERT_EQ(a.Free(y), S_OK);
    EXPECT_EQ(a.Extents(), (Extents{{10, 42}, {0xFFFFFFFF - 62, 62}}));
    EXPECT_EQ(a.head, (CoCFSExtent{10, 42}));
    EXPECT_TRUE(a.truncations.empty());
    ASSERT_EQ(a.Free(z), S_OK);  // joins y below and the free space above
    EXPECT_EQ(a.Extents(), (Extents{{0xFFFFFFFF - 42, 42}}));
    EXPECT_EQ(a.truncations, (std::vector<DWORD>{42}));
    // First fit takes the lowest extent that holds the units.
    ASSERT_EQ(a.Free(x), S_OK);
    CoCFSExtent again;
    ASSERT_EQ(a.Alloc(&again, 4), S_OK);
    EXPECT_EQ(again, (CoCFSExtent{4, 32}));
}

TEST(CfsAllocator, ReallocShrinksInPlaceAndGrowsByCopying) {
    RecordingAllocator a(kHeaderAreaUnits, 1000, 1000);
    CoCFSExtent pad, e;
    ASSERT_EQ(a.Alloc(&pad, 68), S_OK);  // 32..99
    ASSERT_EQ(a.Alloc(&e, 10), S_OK);    // 100..109
    ASSERT_EQ(e, (CoCFSExtent{10, 100}));
    CoCFSExtent after;
    ASSERT_EQ(a.Alloc(&after, 1), S_OK);  // 110: keeps the shrunk rest from touching the tail

    ASSERT_EQ(a.Realloc(&e, 4), S_OK);
    EXPECT_EQ(e, (CoCFSExtent{4, 100}));
    EXPECT_EQ(a.Extents(), (Extents{{6, 104}, {889, 111}}));

    ASSERT_EQ(a.Realloc(&e, 20), S_OK);
    EXPECT_EQ(e, (CoCFSExtent{20, 111}));
    ASSERT_EQ(a.copies.size(), 1u);
    EXPECT_EQ(a.copies[0].first, (CoCFSExtent{20, 111}));
    EXPECT_EQ(a.copies[0].second, (CoCFSExtent{4, 100}));
    EXPECT_EQ(a.Extents(), (Extents{{10, 100}, {869, 131}}));

    EXPECT_EQ(a.Realloc(&e, 0), E_FAIL);
    EXPECT_EQ(a.Realloc(&e, 20), S_OK);
    EXPECT_EQ(e, (CoCFSExtent{20, 111}));
}

TEST(CfsAllocator, FailedGrowthLeavesEverythingAsItWas) {
    RecordingAllocator a(kHeaderAreaUnits, 1000, 1000);
    CoCFSExtent e, after;
    ASSERT_EQ(a.Alloc(&e, 10), S_OK);
    ASSERT_EQ(a.Alloc(&after, 1), S_OK);
    const Extents before = a.Extents();
    const DWORD counter = a.counter;
    a.copyResult = E_FAIL;
    EXPECT_EQ(a.Realloc(&e, 30), E_FAIL);
    EXPECT_EQ(e, (CoCFSExtent{10, 32}));
    EXPECT_EQ(a.Extents(), before);
    EXPECT_EQ(a.counter, counter);
    a.reserveResult = E_ACCESSDENIED;
    CoCFSExtent none;
    EXPECT_EQ(a.Alloc(&none, 5), E_ACCESSDENIED);
    EXPECT_EQ(a.Extents(), before);
}

// Releases that would make free space overlap: the head's own start, units free already
// (wholly or in part), ranges outside the space and empty ranges are all refused.
TEST(CfsAllocator, BadReleasesAreRefusedAndChangeNothing) {
    RecordingAllocator a(kHeaderAreaUnits, 1000, 1000);
    CoCFSExtent x, y, z;
    ASSERT_EQ(a.Alloc(&x, 10), S_OK);  // 32..41
    ASSERT_EQ(a.Alloc(&y, 10), S_OK);  // 42..51
    ASSERT_EQ(a.Alloc(&z, 10), S_OK);  // 52..61
    ASSERT_EQ(a.Free(y), S_OK);        // free: 42..51 and 62..999
    const Extents before = a.Extents();
    const DWORD counter = a.counter;
    const CoCFSExtent bad[] = {
        {10, 42},  // the head itself: free already
        {5, 44},   // inside the free hole
        {12, 40},  // reaches into the hole from below
        {5, 60},   // reaches into the free space above
        {3, 30},   // below the space
        {10, 995}, // past its end
        {0, 36},   // no units
        {4, 70},   // inside the highest free extent
    };
    for (const CoCFSExtent& e : bad) {
        SCOPED_TRACE(::testing::Message() << "{" << e.count << ", " << e.start << "}");
        EXPECT_EQ(a.Free(e), E_FAIL);
        EXPECT_EQ(a.Extents(), before);
        EXPECT_EQ(a.counter, counter);
    }
    EXPECT_EQ(a.Free(x), S_OK);
    EXPECT_EQ(a.Free(x), E_FAIL);
}

TEST(CfsAllocator, NoExtentPassesFourGibibytes) {
    RecordingAllocator a = UnlimitedUnits();
    CoCFSExtent e;
    EXPECT_EQ(a.Alloc(&e, kUnitLimit - 31), E_OUTOFMEMORY);
    ASSERT_EQ(a.Alloc(&e, kUnitLimit - 32), S_OK);
    EXPECT_EQ(e.End(), kUnitLimit);
    EXPECT_EQ(a.Alloc(&e, 1), E_OUTOFMEMORY);
    EXPECT_EQ(a.Alloc(&e, 0), E_INVALIDARG);
}

// A space filled to its last unit keeps a zero-count extent at its end, so the end of the space
// stays known and head and tail never show units that are in use.
TEST(CfsAllocator, FilledSpaceKeepsAZeroCountExtentAtItsEnd) {
    RecordingAllocator a(kHeaderAreaUnits, 160, 160);
    CoCFSExtent e, f;
    ASSERT_EQ(a.Alloc(&e, 100), S_OK);
    ASSERT_EQ(a.Alloc(&f, 28), S_OK);
    EXPECT_EQ(a.Extents(), (Extents{{0, 160}}));
    EXPECT_EQ(a.head, (CoCFSExtent{0, 160}));
    EXPECT_EQ(a.GetTail(), (CoCFSExtent{0, 160}));
    CoCFSExtent none;
    EXPECT_EQ(a.Alloc(&none, 1), E_OUTOFMEMORY);
    ASSERT_EQ(a.Free(f), S_OK);
    EXPECT_EQ(a.Extents(), (Extents{{28, 132}}));
    EXPECT_EQ(a.truncations, (std::vector<DWORD>{132}));
}

// --- The slot allocator of an index block --------------------------------------------------------

std::vector<std::pair<DWORD, DWORD>> Runs(const CCoCFSIndexAllocator& block) {
    std::vector<std::pair<DWORD, DWORD>> out;
    for (const auto& [start, run] : block.FreeMap()) out.push_back({run.count, run.start});
    return out;
}

TEST(CfsIndexBlock, FreeRunChainsAreReadWithEveryLinkChecked) {
    struct Case {
        const char* what;
        std::vector<std::pair<DWORD, CoCFSExtent>> slots;  // slot -> {count, start} stored there
        HRESULT result;
        DWORD freeSlots;
    };
    const Case cases[] = {
        {"new block", {{1, {126, 2}}}, S_OK, 126},
        {"full block", {{1, {0, 128}}}, S_OK, 0},
        {"one hole, then the end marker", {{1, {5, 10}}, {10, {0, 128}}}, S_OK, 5},
        {"three runs, the last reaching 128", {{1, {5, 10}}, {10, {3, 20}}, {20, {105, 23}}}, S_OK, 113},
        {"run past the block", {{1, {5, 200}}}, E_FAIL, 0},
        {"run reaching past 128", {{1, {10, 120}}}, E_FAIL, 0},
        {"run below slot 2", {{1, {5, 1}}}, E_FAIL, 0},
        {"empty run inside the block", {{1, {0, 50}}}, E_FAIL, 0},
        {"link back to itself", {{1, {5, 10}}, {10, {5, 10}}}, E_FAIL, 0},
        {"overlapping next run", {{1, {5, 10}}, {10, {3, 12}}}, E_FAIL, 0},
        {"link to nothing", {{1, {5, 10}}}, E_FAIL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CCoCFSIndexAllocator block(32);
        for (const auto& [slot, run] : c.slots) StoreSlotRun(block.Bytes(), slot, run);
        EXPECT_EQ(block.LoadFreeRuns(), c.result);
        if (c.result == S_OK) {
            EXPECT_EQ(block.FreeSlots(), c.freeSlots);
        }
    }
}

// How a block records its free runs: the chain must read back the same, and slots in use are
// never read as free, also when the block is full or its highest run stops short of slot 128.
TEST(CfsIndexBlock, FreeRunsAreLaidOutSoTheyReadBackTheSame) {
    CCoCFSIndexAllocator block(32);
    ASSERT_EQ(block.InitEmpty(), S_OK);
    std::vector<DWORD> slots;
    DWORD slot = 0;
    for (int i = 0; i < 25; ++i) {  // 125 of the 126 slots
        ASSERT_EQ(block.NewEntry(u"abc", 3, 0, 0, &slot), S_OK);
        slots.push_back(slot);
    }
    EXPECT_EQ(block.NewEntry(u"abc", 3, 0, 0, &slot), E_OUTOFMEMORY);
    EXPECT_EQ(Runs(block), (std::vector<std::pair<DWORD, DWORD>>{{1, 127}}));

    CoCFSExtent last;
    ASSERT_EQ(block.Alloc(&last, 1), S_OK);  // now full
    block.SerializeFreeRuns();
    EXPECT_EQ(LoadSlotRun(block.Bytes(), 1), (CoCFSExtent{0, 128}));

    ASSERT_EQ(block.Free(CoCFSExtent{5, slots[10]}), S_OK);  // a hole in the middle
    block.SerializeFreeRuns();
    EXPECT_EQ(LoadSlotRun(block.Bytes(), 1), (CoCFSExtent{5, slots[10]}));
    EXPECT_EQ(LoadSlotRun(block.Bytes(), slots[10]), (CoCFSExtent{0, 128}));

    CCoCFSIndexAllocator copy(32);
    std::memcpy(copy.Bytes(), block.Bytes(), kIndexBlockBytes);
    ASSERT_EQ(copy.LoadFreeRuns(), S_OK);
    EXPECT_EQ(Runs(copy), Runs(block));
    EXPECT_EQ(copy.FreeSlots(), 5u);
    // The live entries read back as entries; the freed one does not.
    EXPECT_TRUE(copy.EntryAt(slots[9]));
    EXPECT_TRUE(copy.EntryAt(slots[11]));
    EXPECT_FALSE(copy.EntryAt(slots[10]));
}

TEST(CfsIndexBlock, HighestRunReachingTheEndKeepsItsFirstSlot) {
    CCoCFSIndexAllocator block(32);
    ASSERT_EQ(block.InitEmpty(), S_OK);
    DWORD slot = 0;
    ASSERT_EQ(block.NewEntry(u"root", 4, kEntryDirectory, 0, &slot), S_OK);
    block.SerializeFreeRuns();
    EXPECT_EQ(LoadSlotRun(block.Bytes(), 1), (CoCFSExtent{121, 7}));
    EXPECT_EQ(LoadSlotRun(block.Bytes(), 7), (CoCFSExtent{0, 0}));
}

TEST(CfsIndexBlock, EntriesAreFoundOnlyWhereAValidOneStarts) {
    CCoCFSIndexAllocator block(32);
    ASSERT_EQ(block.InitEmpty(), S_OK);
    DWORD a = 0, b = 0;
    ASSERT_EQ(block.NewEntry(u"alpha", 5, 0, 0, &a), S_OK);
    ASSERT_EQ(block.NewEntry(std::u16string(120, u'x').c_str(), 120, 0, 0, &b), S_OK);
    EXPECT_EQ(a, 2u);
    EXPECT_EQ(b, 7u);
    EXPECT_TRUE(block.EntryAt(a));
    EXPECT_FALSE(block.EntryAt(0));
    EXPECT_FALSE(block.EntryAt(1));
    EXPECT_FALSE(block.EntryAt(3));    // inside an entry: its own-slot byte says 2
    EXPECT_FALSE(block.EntryAt(128));
    EXPECT_FALSE(block.EntryAt(200));
    EXPECT_FALSE(block.EntryAt(100));  // free slots
    BYTE* bytes = block.Bytes() + b * kSlotSize;
    bytes[0] = 255;  // 68 slots from slot 7 fit the block but reach into free slots
    EXPECT_FALSE(block.EntryAt(b));
    bytes[0] = 120;
    EXPECT_TRUE(block.EntryAt(b));
    block.Bytes()[a * kSlotSize] = 0;  // a name length of 0
    EXPECT_FALSE(block.EntryAt(a));
    // A name that would run past the block.
    CCoCFSIndexAllocator high(32);
    ASSERT_EQ(high.InitEmpty(), S_OK);
    CoCFSExtent pad;
    ASSERT_EQ(high.Alloc(&pad, 100), S_OK);
    ASSERT_EQ(high.NewEntry(u"zz", 2, 0, 0, &a), S_OK);
    ASSERT_EQ(a, 102u);
    high.Bytes()[a * kSlotSize] = 200;
    EXPECT_FALSE(high.EntryAt(a));
}

// --- The unit allocator's work on the host file ----------------------------------------------------

TEST(CfsEngineSpace, CopyExtentCopiesOnlyWhatTheHostFileHolds) {
    ComPtr<ICoFile> host = testing::NewMemFile();
    auto engine = testing::CreateArchive(host.Get());
    ASSERT_TRUE(engine);
    // The host file ends at unit 96, in the middle of the extent {10, 90}.
    std::vector<BYTE> pattern(96);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<BYTE>(i + 1);
    ASSERT_EQ(engine->WriteAt(90 * 16, pattern.data(), 96), S_OK);
    ASSERT_EQ(engine->FlushPending(), S_OK);  // gathered writes reach the host
    ASSERT_EQ(host->GetLength(), 1536u);

    EXPECT_EQ(engine->CopyExtent(CoCFSExtent{9, 200}, CoCFSExtent{10, 90}), E_INVALIDARG);
    ASSERT_EQ(engine->CopyExtent(CoCFSExtent{20, 200}, CoCFSExtent{10, 90}), S_OK);
    ASSERT_EQ(engine->FlushPending(), S_OK);
    const std::vector<BYTE> bytes = testing::FileBytes(host.Get());
    ASSERT_EQ(bytes.size(), 200u * 16 + 96);  // units 96..99 were beyond the file: not copied
    EXPECT_EQ(std::vector<BYTE>(bytes.begin() + 200 * 16, bytes.end()), pattern);
}

TEST(CfsEngineSpace, TruncateAtCutsOnlyALongerFile) {
    ComPtr<ICoFile> host = testing::NewMemFile();
    auto engine = testing::CreateArchive(host.Get());
    ASSERT_TRUE(engine);
    const BYTE one = 1;
    ASSERT_EQ(engine->WriteAt(2047, &one, 1), S_OK);
    ASSERT_EQ(engine->TruncateAt(64), S_OK);
    EXPECT_EQ(host->GetLength(), 1024u);
    ASSERT_EQ(engine->TruncateAt(80), S_OK);
    EXPECT_EQ(host->GetLength(), 1024u);
}

}  // namespace
}  // namespace velmora::cfs
