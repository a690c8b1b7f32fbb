/*
 * Checks the archive format against bytes spelled out by hand, so a mistake shared by an encoder
 * and its decoder still shows. Fixed-size records go through an encode and decode pair, while
 * directory entries are edited in place through a CoCFSEntryRef laid over the caller's slots. Many
 * buffers start as 0xEE, which exposes a byte the encoder leaves unwritten. The tag cases also
 * cover what is refused on writing and where reading stops.
 */
#include "framework/storage/cfs_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace velmora::cfs {
namespace {

// Shifts each value out low byte first, whatever the byte order of the machine: 0x01020304 becomes
// 04 03 02 01.
std::vector<BYTE> Le32(std::initializer_list<DWORD> values) {
    std::vector<BYTE> out;
    for (DWORD v : values) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
    }
    return out;
}

TEST(CfsFormat, HeaderFieldsSitAtTheirOffsetsLittleEndian) {
    CoCFSHeader h;
    h.magic = kMagic;
    h.headerAreaSize = 512;
    h.headerSize = 0x01020304;
    h.unitSize = 16;
    // The expected bytes below hold the literal 65520, so changing kChunkSize fails this test
    // instead of silently changing the format.
    h.chunkSize = kChunkSize;
    h.blockSize = 512;
    h.freeUnits = 0xA1A2A3A4;
    h.capacity = 0xB1B2B3B4;
    h.reserved = 0;
    h.firstIndexBlock = {64, 32};
    h.lowestFree = {0x11, 0x22};
    h.highestFree = {0x33, 0x44};
    for (int i = 0; i < 16; ++i) h.id[i] = static_cast<BYTE>(0xC0 + i);
    h.flags = 0x03;
    BYTE bytes[kHeaderSize];
    std::memset(bytes, 0xEE, sizeof bytes);
    EncodeHeader(h, bytes);

    std::vector<BYTE> expected = {'G', 'a', 'm', 'e'};
    const std::vector<BYTE> rest = Le32({512, 0x01020304, 16, 65520, 512, 0xA1A2A3A4, 0xB1B2B3B4, 0, 64, 32, 0x11,
                                         0x22, 0x33, 0x44});
    expected.insert(expected.end(), rest.begin(), rest.end());
    for (int i = 0; i < 16; ++i) expected.push_back(static_cast<BYTE>(0xC0 + i));
    expected.insert(expected.end(), {0x03, 0, 0, 0});
    // 4 bytes of magic, 14 DWORDs, 16 id bytes and 4 for the flags make 80.
    ASSERT_EQ(expected.size(), kHeaderSize);
    EXPECT_EQ(std::vector<BYTE>(bytes, bytes + kHeaderSize), expected);

    const CoCFSHeader back = DecodeHeader(bytes);
    EXPECT_EQ(back.headerSize, h.headerSize);
    EXPECT_EQ(back.freeUnits, h.freeUnits);
    EXPECT_EQ(back.capacity, h.capacity);
    EXPECT_EQ(back.lowestFree, h.lowestFree);
    EXPECT_EQ(back.highestFree, h.highestFree);
    EXPECT_EQ(back.firstIndexBlock, h.firstIndexBlock);
    EXPECT_EQ(std::memcmp(back.id, h.id, 16), 0);
    EXPECT_EQ(back.flags, 0x03);
}

TEST(CfsFormat, SixteenByteRecordsAreLaidOutFieldByField) {
    BYTE bytes[16];
    EncodeChunkHeader(CoCFSChunkHeader{0x100, 0x20, 65520, 0xDEADBEEF}, bytes);
    EXPECT_EQ(std::vector<BYTE>(bytes, bytes + 16), Le32({0x100, 0x20, 65520, 0xDEADBEEF}));
    const CoCFSChunkHeader chunk = DecodeChunkHeader(bytes);
    EXPECT_EQ(chunk.next, 0x100u);
    EXPECT_EQ(chunk.crc, 0xDEADBEEFu);

    // A compact record of a 100-byte file takes 8 units.
    EXPECT_EQ(CompactUnits(100), 8u);
    // The 16-byte record header counts too: 0 bytes of data still need one unit, and 100 + 16 =
    // 116 rounds up to 128, or 8 units.
    EXPECT_EQ(CompactUnits(0), 1u);
    EncodeCompactRecord(CoCFSCompactRecord{0, 8, 100, 0x12345678}, bytes);
    EXPECT_EQ(std::vector<BYTE>(bytes, bytes + 16), Le32({0, 8, 100, 0x12345678}));
    EXPECT_EQ(DecodeCompactRecord(bytes).length, 100u);

    // A free link stores the start first, then the count, then zeros.
    std::memset(bytes, 0xEE, sizeof bytes);
    EncodeFreeLink(CoCFSFreeLink{0x60, 0x40}, bytes);
    EXPECT_EQ(std::vector<BYTE>(bytes, bytes + 16), Le32({0x60, 0x40, 0, 0}));
    EXPECT_EQ(DecodeFreeLink(bytes).nextStart, 0x60u);
    EXPECT_EQ(DecodeFreeLink(bytes).nextCount, 0x40u);
}

// An entry is 28 fixed bytes plus 2 per character, rounded up to 8-byte slots. Six characters fill
// 5 slots exactly (40 bytes), leaving no room for a terminator, so the name's end comes from the
// stored length; a seventh makes 42 bytes and takes a sixth slot.
TEST(CfsFormat, EntryNamesSetLengthExtensionAndSlotCount) {
    struct Case {
        std::u16string name;
        DWORD slots;
        // Index of the character after the last dot, 0 without a dot. "a.b.c" gives 4; "x." gives
        // 2, which equals its length.
        BYTE extension;
    };
    const Case cases[] = {
        {u"readme.txt", 6, 7}, {u"abc", 5, 0}, {u"abcdef", 5, 0}, {u"abcdefg", 6, 0},
        {u"a.b.c", 5, 4},      {u"x.", 5, 2},  {std::u16string(255, u'n'), 68, 0},
    };
    for (const Case& c : cases) {
        // Cut to 12 characters so the 255-character name does not flood a failure message.
        SCOPED_TRACE(std::string(c.name.begin(), c.name.begin() + std::min<size_t>(c.name.size(), 12)));
        const DWORD n = static_cast<DWORD>(c.name.size());
        EXPECT_EQ(EntrySlots(n), c.slots);
        std::vector<BYTE> slots(c.slots * kSlotSize, 0xEE);
        CoCFSEntryRef entry(slots.data());
        entry.SetName(c.name.c_str(), n);
        EXPECT_EQ(entry.NameLength(), n);
        EXPECT_EQ(entry.Extension(), c.extension);
        EXPECT_EQ(entry.Name(), c.name);
        // UTF-16LE from offset 28, and the rest of the last slot is zero.
        EXPECT_EQ(slots[28], static_cast<BYTE>(c.name[0]));
        EXPECT_EQ(slots[29], 0);
        // For "abc" this covers bytes 34 to 39.
        for (size_t i = 28 + 2 * n; i < slots.size(); ++i) EXPECT_EQ(slots[i], 0) << i;
    }
}

TEST(CfsFormat, EntryFieldsSitAtTheirOffsets) {
    // Zeroed because no name is set here: bytes 0 and 1, the name length and extension, must read
    // as 0 in the comparison.
    std::vector<BYTE> slots(5 * kSlotSize, 0);
    CoCFSEntryRef entry(slots.data());
    entry.SetFlags(kEntryDirectory);
    // The last child comes before the first one, both in the slot bytes (4 and 5) and in the block
    // numbers (16 and 20).
    entry.SetLastChildSlot(9);
    entry.SetFirstChildSlot(7);
    entry.SetOwnSlot(2);
    entry.SetNextSlot(12);
    entry.SetTime(0x0102030405060708ull);
    entry.SetLastChildBlock(0x11223344);
    entry.SetFirstChildBlock(0x55667788);
    entry.SetNextBlock(0x99AABBCC);
    const std::vector<BYTE> expected = {0, 0, 4, 0, 9, 7, 2, 12, 8, 7, 6, 5, 4, 3, 2, 1,
                                        0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0xCC, 0xBB, 0xAA, 0x99};
    EXPECT_EQ(std::vector<BYTE>(slots.begin(), slots.begin() + 28), expected);
}

TEST(CfsFormat, TagRecordOfAWithBIsSixteenBytes) {
    BYTE area[kTagAreaSize];
    std::memset(area, 0xEE, sizeof area);
    // CoCFSTag takes the value first, but the record stores the name first. After the marker come
    // one byte for each length and two zero bytes, then both strings with a 16-bit zero after
    // each: 12 + 2 * (1 + 1) = 16.
    ASSERT_TRUE(EncodeTagArea({CoCFSTag{u"B", u"A"}}, area));
    const std::vector<BYTE> expected = {'T', 'a', 'g', ':', 1, 1, 0, 0, 0x41, 0, 0, 0, 0x42, 0, 0, 0};
    EXPECT_EQ(std::vector<BYTE>(area, area + 16), expected);
    // The rest of the area is cleared, so nothing written before can follow the list.
    for (size_t i = 16; i < kTagAreaSize; ++i) ASSERT_EQ(area[i], 0) << i;
    EXPECT_EQ(TagRecordSize(1, 1), 16u);
}

TEST(CfsFormat, TagAreaThatDoesNotFitIsNotWritten) {
    BYTE area[kTagAreaSize];
    std::memset(area, 0xEE, sizeof area);
    // 12 + 2 * (200 + 16) = 444 bytes.
    EXPECT_FALSE(EncodeTagArea({CoCFSTag{std::u16string(16, u'v'), std::u16string(200, u'n')}}, area));
    // A length of 256 is one more than its byte can hold; the record would also take 526 bytes,
    // more than the 444 refused above.
    EXPECT_FALSE(EncodeTagArea({CoCFSTag{u"v", std::u16string(256, u'n')}}, area));
    // The refusal comes before the area is cleared, so its first byte keeps the old fill.
    EXPECT_EQ(area[0], 0xEE);
}

// Reading the tag area: complete records back to back are taken; the first bytes that are not a
// complete record end the list.
TEST(CfsFormat, TagAreaIsReadUpToTheFirstIncompleteRecord) {
    BYTE good[kTagAreaSize];
    ASSERT_TRUE(EncodeTagArea({CoCFSTag{u"one", u"FIRST"}, CoCFSTag{u"two", u"SECOND"}}, good));
    // 12 + 2 * (5 + 3) = 28, so the second record has its marker at 28, its lengths at 32 and 33,
    // its name at 36 and the name's terminator at 48. The edits below aim at these offsets.
    const size_t first = TagRecordSize(5, 3);
    const size_t both = first + TagRecordSize(6, 3);

    struct Case {
        const char* what;
        std::vector<std::pair<size_t, BYTE>> edits;  // bytes changed in the area
        size_t tags;                                 // records kept
        size_t bytes;                                // bytes they take
    };
    const Case cases[] = {
        {"intact", {}, 2, both},
        {"second marker broken", {{first, 'X'}}, 1, first},
        {"second name unterminated", {{first + 8 + 2 * 6, 'Z'}}, 1, first},
        {"second name with a zero inside", {{first + 8, 0}}, 1, first},
        {"second record longer than the area", {{first + 4, 255}, {first + 5, 200}}, 1, first},
        {"first marker broken", {{1, 'x'}}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BYTE area[kTagAreaSize];
        std::memcpy(area, good, sizeof area);
        // Each case damages its own copy, so edits do not add up. Lengths 255 and 200, for
        // example, claim 12 + 2 * 455 = 922 bytes.
        for (const auto& [at, value] : c.edits) area[at] = value;
        std::vector<CoCFSTag> tags;
        EXPECT_EQ(DecodeTagArea(area, &tags), c.bytes);
        EXPECT_EQ(tags.size(), c.tags);
        if (!tags.empty()) {
            EXPECT_EQ(tags[0].name, u"FIRST");
            EXPECT_EQ(tags[0].value, u"one");
        }
    }
}

TEST(CfsFormat, StaleDuplicateTagIsDropped) {
    BYTE area[kTagAreaSize];
    // "Product" and "PRODUCT" count as one name because case is ignored, and the earlier record
    // wins.
    ASSERT_TRUE(EncodeTagArea({CoCFSTag{u"new", u"Product"}, CoCFSTag{u"x", u"AUTHOR"}, CoCFSTag{u"old", u"PRODUCT"}},
                              area));
    std::vector<CoCFSTag> tags;
    // The result covers just the two kept records, 32 + 26 = 58 bytes; the dropped duplicate at
    // the end is not counted.
    EXPECT_EQ(DecodeTagArea(area, &tags), TagRecordSize(7, 3) + TagRecordSize(6, 1));
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0].value, u"new");
    EXPECT_EQ(tags[1].name, u"AUTHOR");
}

}  // namespace
}  // namespace velmora::cfs
