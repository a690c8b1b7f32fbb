/*
 * Drives the archive engine CCoCFSLite over in-memory host files and checks both its return codes
 * and the raw bytes it leaves behind. A typical test creates an archive, changes it, destroys the
 * engine so that the changes are committed, then reads the host bytes or opens the archive again.
 * Expected bytes come from small encoders here, so a mistake shared by the engine's reader and
 * writer still shows up. Positions in the archive count 16-byte units, and positions inside an
 * index block count 8-byte slots; most of the arithmetic below converts between these and byte
 * offsets.
 */
#include "framework/storage/cfs_lite.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "framework/storage/cfs_test_support.h"

namespace velmora::cfs {
namespace {

using plat::com::ComPtr;
using testing::FileBytes;
using testing::GetU32;
using testing::List;
using testing::MakeFile;
using Names = std::vector<std::u16string>;
using Bytes = std::vector<BYTE>;

// --- Bytes written independently of the engine's encoders, from the format tables ------------------

void Put32(Bytes& b, DWORD v) {
    // Least significant byte first, whatever the byte order of the machine: 512 becomes 00 02 00
    // 00.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<BYTE>(v >> (8 * i)));
}
// Appends UTF-16 code units low byte first, with no terminator; callers that need one add the two
// zero bytes themselves.
void PutText(Bytes& b, const std::u16string& text) {
    for (char16_t c : text) {
        b.push_back(static_cast<BYTE>(c));
        b.push_back(static_cast<BYTE>(c >> 8));
    }
}
void PutTag(Bytes& b, const std::u16string& name, const std::u16string& value) {
    // A tag record is an 8-byte head followed by both texts, each ending in a 16-bit zero, so it
    // takes 12 + 2 * (name + value) bytes. PRODUCT with its 19-character value takes 12 + 2 * 26 =
    // 64. The value length comes before the name length although the name text comes first, and
    // each length has one byte, which limits a text to 255 characters.
    b.insert(b.end(), {'T', 'a', 'g', ':', static_cast<BYTE>(value.size()), static_cast<BYTE>(name.size()), 0, 0});
    PutText(b, name);
    b.insert(b.end(), {0, 0});
    PutText(b, value);
    b.insert(b.end(), {0, 0});
}

// Widens the formatted ASCII text character by character. The default format pads to two digits,
// so 5 gives n05 and each number below 100 gives a three-character name; the slot counts in the
// index tests depend on that equal length.
std::u16string Name(int i, const char* format = "n%02d") {
    char text[16];
    std::snprintf(text, sizeof text, format, i);
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

// The range is half open: NameRange(0, 23) ends with n22.
Names NameRange(int from, int to) {
    Names names;
    for (int i = from; i < to; ++i) names.push_back(Name(i));
    return names;
}

// --- A new archive, byte for byte --------------------------------------------------------------------

struct NewArchiveCase {
    const char* what;
    bool compact;
    ULONGLONG maxSize;
    DWORD blockSize;
    // Size limit in 16-byte units: 4096 bytes give 256. A maxSize of 0 means no limit and is
    // stored as 0xFFFFFFFF.
    DWORD capacity;
};

class CfsNewArchive : public ::testing::TestWithParam<NewArchiveCase> {};

TEST_P(CfsNewArchive, CommittedBytesFollowTheFormatTables) {
    const NewArchiveCase& c = GetParam();
    ComPtr<ICoFile> host = testing::NewMemFile();
    {
        auto engine = testing::CreateArchive(host.Get(), c.maxSize, c.blockSize, c.compact);
        ASSERT_TRUE(engine);
        // Before the first commit only the header area is there.
        EXPECT_EQ(host->GetLength(), 512u);
    }
    // Read only after the inner scope has destroyed the engine, because that is what commits the
    // header and the first index block. The result is 512 header bytes plus one block of 1024.
    const Bytes actual = FileBytes(host.Get());
    ASSERT_EQ(actual.size(), 1536u);

    Bytes expected = {'G', 'a', 'm', 'e'};
    // These values fill bytes 4 to 59. The free-unit counter at byte 24 leaves out the 64 units of
    // the index block but not the 32 of the header, while the free extents, stored as {units,
    // start}, begin behind both at unit 96. With a capacity of 256 the counter is 192 and both
    // extents are {160, 96}; lowest and highest are equal because there is just one.
    for (DWORD v : {512u, 512u, 16u, 65520u, c.blockSize, c.capacity - 64, c.capacity, 0u, 64u, 32u, c.capacity - 96,
                    96u, c.capacity - 96, 96u}) {
        Put32(expected, v);
    }
    expected.resize(76, 0);  // identifier
    // The compact archive differs from the plain one in the lowest bit of this byte and in its
    // block size field.
    expected.insert(expected.end(), {static_cast<BYTE>(c.compact ? 3 : 2), 0, 0, 0});
    PutTag(expected, u"COPYRIGHT", kDefaultCopyright);
    PutTag(expected, u"PRODUCT", u"Velmora File System");
    PutTag(expected, u"AUTHOR", u"brelmotavinquer");
    expected.resize(512, 0);
    // The first index block: no neighbours, free run {121, 7}, the root entry in slots 2 to 6.
    Put32(expected, 0);
    Put32(expected, 0);
    Put32(expected, 121);
    Put32(expected, 7);
    // The entry starts with the name length, 4 for "root", and has its flags at byte 2, where 4
    // marks a directory. The fixed part is 28 bytes and the name adds 8, so 36 bytes round up to
    // five slots.
    expected.insert(expected.end(), {4, 0, 4, 0, 0, 0, 2, 0});
    // The creation time differs from run to run, so it is copied from the actual bytes. The size
    // check above must stay an ASSERT, since these iterators would otherwise run past a short
    // buffer.
    expected.insert(expected.end(), actual.begin() + 536, actual.begin() + 544);  // the time, masked
    Put32(expected, 0);
    Put32(expected, 0);
    Put32(expected, 0);
    PutText(expected, u"root");
    expected.resize(1536, 0);
    EXPECT_EQ(actual, expected);
}

INSTANTIATE_TEST_SUITE_P(Layouts, CfsNewArchive,
                         ::testing::Values(NewArchiveCase{"Plain", false, 0, 512, 0xFFFFFFFF},
                                           NewArchiveCase{"SizeLimited", false, 4096, 512, 256},
                                           NewArchiveCase{"Compact", true, 0, 16, 0xFFFFFFFF}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(CfsArchive, CreateRefusesBadParametersWithoutTouchingTheHost) {
    struct Case {
        bool compact;
        ULONGLONG maxSize;
        DWORD blockSize;
        HRESULT result;
    };
    // The rows sit on both sides of each limit. A plain archive takes blocks from 256 bytes and a
    // compact one takes 16. A size limit of 2000 is a whole number of units but too small, 2048 is
    // enough, and 4100 is not a multiple of 16. The upper end comes from the 32-bit unit count:
    // 0x1000000000 / 16 is 2^32, which no longer fits, while 16 bytes less gives exactly
    // 0xFFFFFFFF.
    const Case cases[] = {
        {false, 0, 255, E_INVALIDARG},           {false, 0, 200, E_INVALIDARG},
        {false, 0, 16, E_INVALIDARG},            {false, 0, 0, E_INVALIDARG},
        {true, 0, 16, S_OK},                     {true, 0, 8, E_INVALIDARG},
        {false, 2000, 512, E_INVALIDARG},        {false, 4100, 512, E_INVALIDARG},
        {false, 2048, 512, S_OK},                {false, 0x1000000000ull, 512, E_INVALIDARG},
        {false, 0x1000000000ull - 16, 512, S_OK}, {false, 0, 256, S_OK},
    };
    // The host starts with recognisable content, so a refused Create that had already truncated or
    // written it would be noticed.
    const Bytes previous(3000, 0x5A);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.compact << " " << c.maxSize << " " << c.blockSize);
        ComPtr<ICoFile> host = testing::MemFileWith(previous);
        CCoCFSLite engine;
        EXPECT_EQ(engine.Create(c.compact, host.Get(), c.maxSize, c.blockSize), c.result);
        if (FAILED(c.result)) {
            EXPECT_EQ(FileBytes(host.Get()), previous);
        }
    }
    CCoCFSLite engine;
    ComPtr<ICoFile> host = testing::NewMemFile();
    ASSERT_EQ(engine.Create(false, host.Get(), 0, 512), S_OK);
    // An engine binds to one host for its lifetime: once Create has succeeded, both a second
    // Create and an Open fail, even with the same host.
    EXPECT_EQ(engine.Create(false, host.Get(), 0, 512), E_FAIL);
    EXPECT_EQ(engine.Open(false, host.Get()), E_FAIL);
}

TEST(CfsArchive, HeaderValuesAreReportedAfterReopen) {
    ComPtr<ICoFile> host = testing::NewMemFile();
    const BYTE id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    {
        auto engine = testing::CreateArchive(host.Get(), 0, 1024);
        ASSERT_EQ(engine->SetId(id), S_OK);
        EXPECT_EQ(engine->SetId(nullptr), E_POINTER);
        EXPECT_EQ(engine->IsCompact(), 0);
    }
    auto engine = testing::OpenArchive(host.Get(), true);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->GetBlockSize(), 1024u);
    EXPECT_EQ(engine->GetChunkSize(), 65520u);
    EXPECT_EQ(engine->GetHeaderSize(), 512u);
    EXPECT_EQ(engine->GetUnitSize(), 16u);
    EXPECT_EQ(std::vector<BYTE>(engine->GetId(), engine->GetId() + 16), std::vector<BYTE>(id, id + 16));
}

TEST(CfsArchive, ExplicitCommitWritesWhatDestructionWould) {
    ComPtr<ICoFile> host = testing::NewMemFile();
    auto engine = testing::CreateArchive(host.Get());
    ASSERT_EQ(engine->CreateDirectory(u"a"), S_OK);
    ASSERT_EQ(engine->Commit(), S_OK);
    const Bytes committed = FileBytes(host.Get());
    // A commit with nothing new to store must leave the bytes identical.
    ASSERT_EQ(engine->Commit(), S_OK);
    EXPECT_EQ(FileBytes(host.Get()), committed);
    ASSERT_EQ(engine->CreateDirectory(u"b"), S_OK);
    // The directory "b" was added after the last explicit commit, so it reaches the host only
    // through the destructor. The engine must also be gone before another one opens the same host.
    engine.reset();
    engine = testing::OpenArchive(host.Get(), false);
    ASSERT_TRUE(engine);
    EXPECT_EQ(List(*engine, u"*"), (Names{u"a", u"b"}));
    CCoCFSLite unbound;
    EXPECT_EQ(unbound.Commit(), E_FAIL);
}

// --- Tags ----------------------------------------------------------------------------------------------

TEST(CfsTags, NewArchiveStartsWithTheThreeDefaultTags) {
    ComPtr<ICoFile> host = testing::NewMemFile();
    auto engine = testing::CreateArchive(host.Get());
    EXPECT_EQ(std::u16string(engine->GetTagName(0)), u"COPYRIGHT");
    EXPECT_EQ(std::u16string(engine->GetTagName(1)), u"PRODUCT");
    EXPECT_EQ(std::u16string(engine->GetTagName(2)), u"AUTHOR");
    EXPECT_EQ(engine->GetTagName(3), nullptr);
    EXPECT_EQ(engine->GetTagValue(3), nullptr);
    EXPECT_EQ(std::u16string(engine->GetCopyright()), kDefaultCopyright);
    EXPECT_EQ(std::u16string(engine->GetProduct()), u"Velmora File System");
    EXPECT_EQ(std::u16string(engine->GetAuthor()), u"brelmotavinquer");
    EXPECT_EQ(std::u16string(engine->GetTag(u"product")), u"Velmora File System");
    EXPECT_EQ(engine->GetTag(u"nothing"), nullptr);
    // The tag area is the 512-byte header less the 80 bytes in front of it. The three default
    // records take 116, 64 and 54 bytes, which leaves 198.
    EXPECT_EQ(engine->TagBudget(), 432 - 116 - 64 - 54);
}

TEST(CfsTags, TheTagAreaBudgetIsKept) {
    ComPtr<ICoFile> host = testing::NewMemFile();
    auto engine = testing::CreateArchive(host.Get());
    const std::u16string name200(200, u'n');
    const std::u16string value16(16, u'v');
    EXPECT_EQ(engine->SetTag(name200.c_str(), value16.c_str()), E_OUTOFMEMORY);  // 444 bytes
    // 256 characters do not fit the one-byte length, so this is a bad argument whatever the
    // budget; the call above has legal lengths and fails for space alone.
    EXPECT_EQ(engine->SetTag(std::u16string(256, u'n').c_str(), u"v"), E_INVALIDARG);
    EXPECT_EQ(engine->SetTag(u"n", std::u16string(256, u'v').c_str()), E_INVALIDARG);
    EXPECT_EQ(engine->SetTag(nullptr, u"v"), E_POINTER);
    EXPECT_EQ(engine->RemoveTag(u"missing"), E_FAIL);

    // A replaced tag moves to the end of the list.
    ASSERT_EQ(engine->SetProduct(u"Velmora File Systex"), S_OK);
    EXPECT_EQ(std::u16string(engine->GetTagName(2)), u"PRODUCT");
    EXPECT_EQ(std::u16string(engine->GetTagName(1)), u"AUTHOR");

    // Fill the area exactly; a replacement of the same size still fits, a larger one does not.
    ASSERT_EQ(engine->SetTag(u"F", std::u16string(92, u'f').c_str()), S_OK);
    EXPECT_EQ(engine->TagBudget(), 0);
    EXPECT_EQ(engine->SetProduct(u"Velmora File System"), S_OK);
    // One more character needs 66 bytes, but only the 64 of the old record can be reused. The
    // refusal has to come before the old tag is dropped, as the next check shows.
    EXPECT_EQ(engine->SetProduct(u"Velmora File System!"), E_OUTOFMEMORY);
    EXPECT_EQ(std::u16string(engine->GetProduct()), u"Velmora File System");
    // Even an empty value costs 12 + 2 * 1 = 14 bytes, and none are left.
    EXPECT_EQ(engine->SetTag(u"G", u""), E_OUTOFMEMORY);

    // With every tag gone the long record still does not fit.
    for (const char16_t* tag : {u"COPYRIGHT", u"AUTHOR", u"PRODUCT", u"F"}) ASSERT_EQ(engine->RemoveTag(tag), S_OK);
    EXPECT_EQ(engine->TagBudget(), 432);
    EXPECT_EQ(engine->SetTag(name200.c_str(), value16.c_str()), E_OUTOFMEMORY);
    EXPECT_EQ(engine->SetTag(name200.c_str(), u"v"), S_OK);  // 414 bytes
}

TEST(CfsTags, TagsAreReadBackAtOpenAndRewrittenWhole) {
    ComPtr<ICoFile> host = testing::NewMemFile();
    { auto engine = testing::CreateArchive(host.Get()); }
    {
        auto engine = testing::OpenArchive(host.Get(), false);
        ASSERT_TRUE(engine);
        EXPECT_EQ(std::u16string(engine->GetTagName(0)), u"COPYRIGHT");
        EXPECT_EQ(engine->TagBudget(), 432 - 116 - 64 - 54);
        ASSERT_EQ(engine->SetTag(u"Extra", u"1"), S_OK);
    }
    {
        auto engine = testing::OpenArchive(host.Get(), false);
        ASSERT_TRUE(engine);
        EXPECT_EQ(std::u16string(engine->GetAuthor()), u"brelmotavinquer");
        EXPECT_EQ(std::u16string(engine->GetTag(u"EXTRA")), u"1");
        ASSERT_EQ(engine->RemoveTag(u"COPYRIGHT"), S_OK);
        ASSERT_EQ(engine->RemoveTag(u"PRODUCT"), S_OK);
    }
    auto engine = testing::OpenArchive(host.Get(), true);
    ASSERT_TRUE(engine);
    EXPECT_EQ(std::u16string(engine->GetTagName(0)), u"AUTHOR");
    EXPECT_EQ(std::u16string(engine->GetTagName(1)), u"Extra");
    EXPECT_EQ(engine->GetTagName(2), nullptr);
    // Nothing of the longer list written before is left after the shorter one.
    const Bytes bytes = FileBytes(host.Get());
    // The two remaining records, 54 bytes for AUTHOR and 24 for Extra, start at byte 80 and end at
    // 158. From there to the end of the header the area must be zero.
    const size_t used = 80 + (12 + 2 * (6 + 15)) + (12 + 2 * (5 + 1));
    for (size_t i = used; i < 512; ++i) ASSERT_EQ(bytes[i], 0) << i;
}

// --- Index blocks ------------------------------------------------------------------------------------

class CfsIndexBlocks : public ::testing::Test {
protected:
    void Create(ULONGLONG maxSize = 0) {
        engine_ = testing::CreateArchive(host_.Get(), maxSize);
        ASSERT_TRUE(engine_);
    }
    // The old engine is reset first, so that its destructor has committed before the host is read
    // again; assigning directly would open the archive while the old engine still held uncommitted
    // changes.
    void Reopen(bool readOnly = false) {
        engine_.reset();
        engine_ = testing::OpenArchive(host_.Get(), readOnly);
        ASSERT_TRUE(engine_);
    }
    void MakeDirectories(const Names& names) {
        for (const auto& name : names) ASSERT_EQ(engine_->CreateDirectory(name.c_str()), S_OK);
    }
    Bytes Raw() { return FileBytes(host_.Get()); }

    ComPtr<ICoFile> host_ = testing::NewMemFile();
    std::unique_ptr<CCoCFSLite> engine_;
};

// The first block holds the root (5 slots) and 121 slots of entries: 23 short names and one of
// seven characters fill it exactly.
Names FillFirstBlock() {
    // A three-character name takes 28 + 6 = 34 bytes, so five slots, and the seven-character one
    // takes 42 bytes, so six: 23 * 5 + 6 = 121. Changing a name length here breaks the exact fit.
    Names names = NameRange(0, 23);
    names.push_back(u"n23long");
    return names;
}

TEST_F(CfsIndexBlocks, AFullBlockIsReopenedWithoutFreeSlots) {
    Create();
    const Names full = FillFirstBlock();
    MakeDirectories(full);
    EXPECT_FALSE(engine_->IsIndexBlockCached(96));  // everything fit in the first block
    engine_.reset();
    const Bytes raw = Raw();
    EXPECT_EQ(GetU32(raw, 512 + 8), 0u);     // slot 1: no free run ...
    // A block has 1024 / 8 = 128 slots, numbered 0 to 127, so 128 can never be a real position and
    // serves as the end of the free chain.
    EXPECT_EQ(GetU32(raw, 512 + 12), 128u);  // ... only the end marker
    Reopen();
    MakeDirectories({u"new"});
    EXPECT_TRUE(engine_->IsIndexBlockCached(96));
    Reopen();
    Names expected = full;
    expected.push_back(u"new");
    EXPECT_EQ(List(*engine_, u"*"), expected);
}

TEST_F(CfsIndexBlocks, AHoleInAFullBlockEndsItsChain) {
    Create();
    MakeDirectories(FillFirstBlock());
    ASSERT_EQ(engine_->RemoveDirectory(u"n10"), S_OK);
    engine_.reset();
    const Bytes raw = Raw();
    // Slots 0 and 1 are the block head and 2 to 6 the root, so n10 begins at 2 + 5 + 50 = 57 and
    // its removal frees five slots. The head then holds {5, 57}, and the first slot of the hole
    // holds {0, 128}, meaning that no run follows.
    const DWORD hole = 2 + 5 + 10 * 5;
    EXPECT_EQ(GetU32(raw, 512 + 8), 5u);
    EXPECT_EQ(GetU32(raw, 512 + 12), hole);
    EXPECT_EQ(GetU32(raw, 512 + hole * 8), 0u);
    EXPECT_EQ(GetU32(raw, 512 + hole * 8 + 4), 128u);
    Reopen();
    MakeDirectories({u"h1", u"h2"});
    engine_.reset();
    // h1 took the hole; h2 needed a second block.
    const Bytes after = Raw();
    EXPECT_EQ(after[testing::EntryOffset(32, hole)], 2);
    EXPECT_EQ(after[testing::EntryOffset(32, hole) + 28], 'h');
    // The second block has no root entry, so its first entry starts right behind the head at slot
    // 2. Byte 28 of an entry is where its name begins.
    EXPECT_EQ(after[testing::EntryOffset(96, 2) + 28], 'h');
    Reopen();
    Names expected = FillFirstBlock();
    expected.erase(expected.begin() + 10);
    expected.push_back(u"h1");
    expected.push_back(u"h2");
    EXPECT_EQ(List(*engine_, u"*"), expected);
}

// Covers unlinking a middle block: both neighbours must point past it and its 64 units must return
// to the free extents. Otherwise a reopened archive would walk into freed space or lose the third
// block.
TEST_F(CfsIndexBlocks, AnEmptiedBlockLeavesTheChainAndItsNeighboursAreRelinked) {
    Create();
    // Blocks at 32 (24 names of the root), 96 (25 of the root) and 160 (3 inside n00).
    MakeDirectories(NameRange(0, 49));
    MakeDirectories({u"n00\\n49", u"n00\\n50", u"n00\\n51"});
    ASSERT_TRUE(engine_->IsIndexBlockCached(160));
    Reopen();
    // Takes n24 to n47 out and leaves n48, so the second block still has one entry and must stay
    // in the chain until the next removal.
    for (int i = 24; i < 48; ++i) ASSERT_EQ(engine_->RemoveDirectory(Name(i).c_str()), S_OK);
    // Nothing has needed the third block yet: it holds no entry of the root.
    EXPECT_FALSE(engine_->IsIndexBlockCached(160));
    ASSERT_EQ(engine_->RemoveDirectory(u"n48"), S_OK);
    EXPECT_FALSE(engine_->IsIndexBlockCached(96));
    engine_.reset();

    const Bytes raw = Raw();
    ASSERT_EQ(raw.size(), 224u * 16);
    EXPECT_EQ(GetU32(raw, 32 * 16), 160u);      // first block: next
    EXPECT_EQ(GetU32(raw, 160 * 16), 0u);       // third block: next
    EXPECT_EQ(GetU32(raw, 160 * 16 + 4), 32u);  // third block: previous
    EXPECT_EQ(GetU32(raw, 44), 64u);            // lowest free extent {64, 96}
    EXPECT_EQ(GetU32(raw, 48), 96u);
    EXPECT_EQ(GetU32(raw, 56), 224u);       // highest free extent starts at 224
    // Inside a free extent the link is stored as {start, units}, the reverse of the {units, start}
    // order in the header.
    EXPECT_EQ(GetU32(raw, 96 * 16), 224u);  // the link from the hole to it
    EXPECT_EQ(GetU32(raw, 96 * 16 + 4), 0xFFFFFFFFu - 224);

    Reopen();
    Names expected = NameRange(0, 24);
    EXPECT_EQ(List(*engine_, u"*"), expected);
    EXPECT_EQ(List(*engine_, u"n00\\*"), NameRange(49, 52));
    // The freed units are used again: 22 names still fit the third block, the rest go to a new
    // block in the hole.
    MakeDirectories(NameRange(60, 90));
    EXPECT_TRUE(engine_->IsIndexBlockCached(96));
    Reopen();
    for (int i = 60; i < 90; ++i) expected.push_back(Name(i));
    EXPECT_EQ(List(*engine_, u"*"), expected);
    engine_.reset();
    const Bytes reused = Raw();
    EXPECT_EQ(reused.size(), 224u * 16);
    EXPECT_EQ(GetU32(reused, 48), 224u);  // no hole left: the lowest free extent is the highest
}

TEST_F(CfsIndexBlocks, AnArchiveFilledToItsLastUnitStaysWhole) {
    // 32 units of header and two blocks of 64 make 160, or 2560 bytes.
    Create(160 * 16);  // room for the header area and two index blocks
    MakeDirectories(NameRange(0, 25));
    engine_.reset();
    const Bytes raw = Raw();
    EXPECT_EQ(raw.size(), 2560u);
    // Nothing is free here, yet the counter reads 32: it is the capacity less the index blocks,
    // 160 - 128, and never subtracts the header units.
    EXPECT_EQ(GetU32(raw, 24), 32u);  // free-unit counter
    for (size_t at : {44, 52}) {      // lowest and highest free extents: {0, 160}
        EXPECT_EQ(GetU32(raw, at), 0u);
        EXPECT_EQ(GetU32(raw, at + 4), 160u);
    }
    Reopen();
    MakeDirectories(NameRange(25, 49));  // the second block's remaining room
    // The second block holds 25 names in 125 of its 126 slots, so n49 would need a third block and
    // there are no units for one. The failed call must not leave a partial entry, which the checks
    // below confirm before and after a reopen.
    EXPECT_EQ(engine_->CreateDirectory(u"n49"), E_OUTOFMEMORY);
    EXPECT_EQ(engine_->Exists(u"n49"), 0);
    Reopen();
    EXPECT_EQ(List(*engine_, u"*"), NameRange(0, 49));
    engine_.reset();
    EXPECT_EQ(Raw().size(), 2560u);
}

// --- Open files ----------------------------------------------------------------------------------------

TEST(CfsOpenFile, AccessAndDispositionRules) {
    ComPtr<ICoFile> host = testing::NewMemFile();
    auto engine = testing::CreateArchive(host.Get());
    CCoCFSLite& e = *engine;
    ASSERT_EQ(e.CreateDirectory(u"d"), S_OK);
    CCoCFSFileHandler* writer = nullptr;
    CCoCFSFileHandler* other = nullptr;
    ASSERT_EQ(e.OpenFile(&writer, u"f", kGenericWrite, kCreateNew), S_OK);
    EXPECT_EQ(e.OpenFile(&other, u"f", kGenericRead, kOpenExisting), E_ACCESSDENIED);  // a writer excludes
    EXPECT_EQ(other, nullptr);
    // The other spelling shows that the sharing rule follows the entry and not the text of the
    // path.
    EXPECT_EQ(e.OpenFile(&other, u"F", kGenericWrite, kOpenAlways), E_ACCESSDENIED);
    EXPECT_EQ(e.OpenFile(&other, u"f", kGenericWrite, kCreateAlways), E_ACCESSDENIED);
    ASSERT_EQ(e.CloseFile(writer), S_OK);
    // A closed handle is passed on purpose: the engine has to recognise it as unknown and answer
    // E_HANDLE.
    EXPECT_EQ(e.CloseFile(writer), E_HANDLE);
    EXPECT_EQ(e.CloseFile(nullptr), E_HANDLE);

    CCoCFSFileHandler* first = nullptr;
    CCoCFSFileHandler* second = nullptr;
    ASSERT_EQ(e.OpenFile(&first, u"f", 0, 0), S_OK);  // access 0, disposition 0: read an existing file
    ASSERT_EQ(e.OpenFile(&second, u"f", kGenericRead, kOpenAlways), S_OK);
    EXPECT_NE(first, second);
    EXPECT_EQ(e.OpenFile(&other, u"f", kGenericWrite, kOpenExisting), E_ACCESSDENIED);  // readers exclude writers
    ASSERT_EQ(e.CloseFile(first), S_OK);
    ASSERT_EQ(e.CloseFile(second), S_OK);

    EXPECT_EQ(e.OpenFile(&other, u"f", kGenericWrite, kCreateNew), E_ACCESSDENIED);  // exists
    EXPECT_EQ(e.OpenFile(&other, u"f", kGenericRead, 5), E_INVALIDARG);
    EXPECT_EQ(e.OpenFile(&other, u"missing", kGenericRead, kOpenExisting), E_FAIL);
    // A missing parent directory is a bad path and gives E_INVALIDARG even with a disposition that
    // creates files; a missing last name, as in the line above, gives E_FAIL.
    EXPECT_EQ(e.OpenFile(&other, u"nodir/f", kGenericRead, kOpenAlways), E_INVALIDARG);
    EXPECT_EQ(e.OpenFile(&other, u"d/", kGenericRead, kOpenExisting), E_INVALIDARG);
    EXPECT_EQ(e.OpenFile(nullptr, u"f", kGenericRead, kOpenExisting), E_POINTER);
    // A directory never opens as a file.
    for (DWORD disposition : {kOpenExisting, kOpenAlways, kCreateAlways}) {
        EXPECT_EQ(e.OpenFile(&other, u"d", kGenericWrite, disposition), E_FAIL) << disposition;
    }
    // With kCreateNew the name being taken decides first, so a directory gives the same result as
    // an existing file.
    EXPECT_EQ(e.OpenFile(&other, u"d", kGenericWrite, kCreateNew), E_ACCESSDENIED);
    ASSERT_EQ(e.OpenFile(&other, u"d/new", kGenericWrite, kOpenAlways), S_OK);  // created
    ULONGLONG time = 0;
    ASSERT_EQ(e.SetTime(other, 1234567), S_OK);
    ASSERT_EQ(e.GetTime(other, &time), S_OK);
    EXPECT_EQ(time, 1234567u);
    ASSERT_EQ(e.CloseFile(other), S_OK);
    EXPECT_EQ(e.GetTime(other, &time), E_HANDLE);

    engine.reset();
    engine = testing::OpenArchive(host.Get(), true);
    ASSERT_TRUE(engine);
    CoFindData record;
    CCoCFSSearchHandle* search = nullptr;
    ASSERT_EQ(engine->FindFirst(&search, &record, u"d/new"), S_OK);
    const ULONGLONG stamped = record.time;  // a packed field: copied before it is compared
    EXPECT_EQ(stamped, 1234567u);
    engine->FindClose(search);
    // A read-only archive opens existing files for reading only.
    for (DWORD disposition : {kCreateNew, kCreateAlways, kOpenAlways}) {
        EXPECT_EQ(engine->OpenFile(&other, u"missing", kGenericRead, disposition), E_ACCESSDENIED) << disposition;
    }
    EXPECT_EQ(engine->OpenFile(&other, u"f", kGenericWrite, kOpenExisting), E_ACCESSDENIED);
    ASSERT_EQ(engine->OpenFile(&other, u"f", kGenericRead, kOpenExisting), S_OK);
    EXPECT_EQ(engine->SetTime(other, 1), E_ACCESSDENIED);
    EXPECT_EQ(engine->CloseFile(other), S_OK);
}

// Emptying an existing file drops compression and encryption, and only a writer may do it.
TEST(CfsOpenFile, CreateAlwaysEmptiesOnlyForAWriter) {
    ComPtr<ICoFile> host = testing::NewMemFile();
    {
        auto engine = testing::CreateArchive(host.Get());
        ASSERT_EQ(MakeFile(*engine, u"enc"), S_OK);
    }
    // Mark the entry (slots 7.. of the first block) compressed and encrypted.
    Bytes raw = FileBytes(host.Get());
    // Slot 7 follows the root entry and belongs to "enc", the first file created. Assigning the
    // whole flag byte is enough, as the file has no data that would have to match it.
    raw[testing::EntryOffset(32, 7) + 2] = kEntryCompressed | kEntryEncrypted;
    host = testing::MemFileWith(raw);
    auto engine = testing::OpenArchive(host.Get(), false);
    ASSERT_TRUE(engine);
    CCoCFSFileHandler* handle = nullptr;
    // Without write access the file must keep its contents and flags; the handle opened next still
    // reports it as encrypted.
    EXPECT_EQ(engine->OpenFile(&handle, u"enc", kGenericRead, kCreateAlways), E_ACCESSDENIED);
    ASSERT_EQ(engine->OpenFile(&handle, u"enc", kGenericRead, kOpenExisting), S_OK);
    EXPECT_EQ(engine->IsEncrypted(handle), 1);
    ASSERT_EQ(engine->CloseFile(handle), S_OK);
    ASSERT_EQ(engine->OpenFile(&handle, u"enc", kGenericWrite, kCreateAlways), S_OK);
    EXPECT_EQ(engine->IsEncrypted(handle), 0);
    EXPECT_EQ(engine->GetSize(handle), 0u);
    ASSERT_EQ(engine->CloseFile(handle), S_OK);
    CoFindData record;
    CCoCFSSearchHandle* search = nullptr;
    ASSERT_EQ(engine->FindFirst(&search, &record, u"enc"), S_OK);
    EXPECT_EQ(record.flags, 0);
    engine->FindClose(search);
}

// A file's stored data is freed when the file goes: every chunk of its chain.
TEST(CfsOpenFile, DeletingAFileFreesItsChunkChain) {
    ComPtr<ICoFile> host = testing::NewMemFile();
    {
        auto engine = testing::CreateArchive(host.Get());
        ASSERT_EQ(MakeFile(*engine, u"data"), S_OK);
    }
    Bytes raw = FileBytes(host.Get());
    // Two chunks of two units each at the end of the archive: {next, units, stored length, crc}.
    Bytes chunks(64, 0);
    const DWORD first = 96;
    // The first chunk links to unit 98, two units on, and the second keeps a next of 0, which ends
    // the chain. Stored lengths of 10 and 5 add up to the 15 set as the file size below. The
    // checksums can stay zero because the test never reads the data.
    testing::PutU32(chunks, 0, first + 2);
    testing::PutU32(chunks, 4, 2);
    testing::PutU32(chunks, 8, 10);
    testing::PutU32(chunks, 36, 2);
    testing::PutU32(chunks, 40, 5);
    ASSERT_EQ(testing::AppendAllocated(raw, chunks), first);
    testing::PutU32(raw, testing::EntryOffset(32, 7) + 16, 15);     // size
    testing::PutU32(raw, testing::EntryOffset(32, 7) + 20, first);  // first chunk
    host = testing::MemFileWith(raw);
    {
        auto engine = testing::OpenArchive(host.Get(), false);
        ASSERT_TRUE(engine);
        CCoCFSFileHandler* handle = nullptr;
        ASSERT_EQ(engine->OpenFile(&handle, u"data", kGenericRead, kOpenExisting), S_OK);
        EXPECT_EQ(engine->GetSize(handle), 15u);
        ASSERT_EQ(engine->CloseFile(handle), S_OK);
        ASSERT_EQ(engine->DeleteFile(u"data"), S_OK);
    }
    raw = FileBytes(host.Get());
    EXPECT_EQ(raw.size(), 1536u);   // both chunks were freed and the archive ends at unit 96 again
    // The freed chunks join the extent behind them, so a single extent from unit 96 to the
    // capacity is left, as in a new archive.
    EXPECT_EQ(GetU32(raw, 44), 0xFFFFFFFFu - 96);
    EXPECT_EQ(GetU32(raw, 48), 96u);
}

}  // namespace
}  // namespace velmora::cfs
