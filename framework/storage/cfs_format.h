// The on-disk records of an archive: the 80-byte header, the tag records of the header area, index
// blocks with their directory entries and free-slot runs, chunk headers, compact records and the
// links of the free-extent chain. Every record is read and written here field by field, little-endian,
// whatever the host's byte order; nothing else in the engine touches record bytes directly.
// Plain functions and value types, no state: safe from any thread. The format is described in
// docs/archive-format.md.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/win32/types.h"

namespace velmora::cfs {

// --- Units and areas ---------------------------------------------------------------------------
constexpr DWORD kMagic = 0x656D6147;  // "Game"
constexpr DWORD kUnitSize = 16;       // the host file is addressed in 16-byte units
constexpr DWORD kHeaderAreaSize = 512;
constexpr DWORD kHeaderAreaUnits = kHeaderAreaSize / kUnitSize;  // units 0..31 are the header area
constexpr DWORD kHeaderSize = 80;
constexpr DWORD kTagAreaOffset = kHeaderSize;
constexpr DWORD kTagAreaSize = kHeaderAreaSize - kHeaderSize;  // 432
constexpr DWORD kChunkSize = 65520;                            // 4095 units
// The most bytes a chunk stores: room for the zlib stream of a full chunk.
constexpr DWORD kMaxStoredLength = 65552;
constexpr DWORD kNoLimit = 0xFFFFFFFF;  // capacity of an archive without a size limit
// Byte offsets must stay below 4 GiB: no extent may end above this unit.
constexpr DWORD kUnitLimit = 0x10000000;

// Header flag bits.
constexpr BYTE kFlagCompact = 0x01;
constexpr BYTE kFlagAlwaysSet = 0x02;

// Entry flag bits.
constexpr BYTE kEntryCompressed = 0x01;
constexpr BYTE kEntryEncrypted = 0x02;
constexpr BYTE kEntryDirectory = 0x04;

// Index blocks: 64 units = 128 slots of 8 bytes. Slot 0 links the chain, slot 1 heads the free
// runs, entries and free runs use slots 2..127; the root entry is in slot 2 of the first block.
constexpr DWORD kIndexBlockUnits = 64;
constexpr DWORD kIndexBlockBytes = kIndexBlockUnits * kUnitSize;  // 1024
constexpr DWORD kSlotSize = 8;
constexpr DWORD kSlotsPerBlock = kIndexBlockBytes / kSlotSize;  // 128
constexpr DWORD kFirstEntrySlot = 2;
constexpr DWORD kEntrySlots = kSlotsPerBlock - kFirstEntrySlot;  // 126
constexpr DWORD kRootSlot = 2;
constexpr DWORD kMaxNameLength = 255;

// Byte offset of unit `unit`, in 64 bits so that no unit number can wrap it.
constexpr ULONGLONG UnitOffset(ULONGLONG unit) { return unit * kUnitSize; }
constexpr ULONGLONG k4GiB = 0x100000000ull;  // every byte of an archive lies below this offset
constexpr ULONGLONG RoundUp16(ULONGLONG n) { return (n + 15) & ~static_cast<ULONGLONG>(15); }

// --- Little-endian fields -----------------------------------------------------------------------
inline WORD LoadU16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
inline DWORD LoadU32(const BYTE* p) {
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
           (static_cast<DWORD>(p[3]) << 24);
}
inline ULONGLONG LoadU64(const BYTE* p) {
    return static_cast<ULONGLONG>(LoadU32(p)) | (static_cast<ULONGLONG>(LoadU32(p + 4)) << 32);
}
inline void StoreU16(BYTE* p, WORD v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
}
inline void StoreU32(BYTE* p, DWORD v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
inline void StoreU64(BYTE* p, ULONGLONG v) {
    StoreU32(p, static_cast<DWORD>(v));
    StoreU32(p + 4, static_cast<DWORD>(v >> 32));
}

// --- CoCFSExtent: a run of units (or of slots inside an index block) ----------------------------
struct CoCFSExtent {
    DWORD count = 0;  // units (slots)
    DWORD start = 0;  // first unit (slot)
    ULONGLONG End() const { return static_cast<ULONGLONG>(start) + count; }
    bool operator==(const CoCFSExtent&) const = default;
};
constexpr size_t kExtentSize = 8;
void EncodeExtent(const CoCFSExtent& extent, BYTE* out);
CoCFSExtent DecodeExtent(const BYTE* in);

// --- CoCFSHeader: 80 bytes at byte 0 ------------------------------------------------------------
struct CoCFSHeader {
    DWORD magic = 0;
    DWORD headerAreaSize = 0;
    DWORD headerSize = 0;
    DWORD unitSize = 0;
    DWORD chunkSize = 0;
    DWORD blockSize = 0;
    DWORD freeUnits = 0;  // carried along; decides nothing
    DWORD capacity = 0;   // units; kNoLimit without a limit; written, never read
    DWORD reserved = 0;
    CoCFSExtent firstIndexBlock;
    CoCFSExtent lowestFree;
    CoCFSExtent highestFree;
    BYTE id[16] = {};
    BYTE flags = 0;
};
// Field offsets of the encoded header.
namespace header_offset {
constexpr size_t kMagic = 0, kHeaderAreaSize = 4, kHeaderSize = 8, kUnitSize = 12, kChunkSize = 16,
                 kBlockSize = 20, kFreeUnits = 24, kCapacity = 28, kReserved = 32, kFirstIndexBlock = 36,
                 kLowestFree = 44, kHighestFree = 52, kId = 60, kFlags = 76, kEnd = 80;
}
static_assert(header_offset::kEnd == kHeaderSize);
void EncodeHeader(const CoCFSHeader& header, BYTE out[kHeaderSize]);
CoCFSHeader DecodeHeader(const BYTE in[kHeaderSize]);

// --- CoCFSTag records of the tag area (bytes 80..511) -------------------------------------------
struct CoCFSTag {
    std::u16string value;
    std::u16string name;
};
constexpr size_t kTagPrefixSize = 8;  // "Tag:", u8 value length, u8 name length, u16 0
// Bytes one record takes: the prefix, both texts and their terminators.
constexpr size_t TagRecordSize(size_t nameLength, size_t valueLength) {
    return 12 + 2 * (nameLength + valueLength);
}
// Writes `tags` back to back into the 432-byte area and zeroes the rest of it, so no earlier
// record can follow the list. False (area untouched) when a text is longer than 255 characters
// or the records do not fit.
bool EncodeTagArea(const std::vector<CoCFSTag>& tags, BYTE area[kTagAreaSize]);
// Reads the records at the start of the area, back to back, until bytes that do not begin a
// complete record ("Tag:", lengths that fit the area, both terminators 0 and no 0 inside a text).
// A name that equals an earlier one (A to Z folded) is dropped, as a stale leftover. Returns the
// bytes the kept records take.
size_t DecodeTagArea(const BYTE area[kTagAreaSize], std::vector<CoCFSTag>* tags);

// --- Index blocks -------------------------------------------------------------------------------
// Slot 0 of a block: the chain of index blocks.
struct CoCFSBlockLinks {
    DWORD next = 0;      // start unit of the next block, 0 for the last
    DWORD previous = 0;  // start unit of the previous block, 0 for the first
};
CoCFSBlockLinks DecodeBlockLinks(const BYTE* block);
void EncodeBlockLinks(const CoCFSBlockLinks& links, BYTE* block);
// The {count, start} slot run stored in slot `slot` (slot 1 heads the chain of free runs).
CoCFSExtent LoadSlotRun(const BYTE* block, DWORD slot);
void StoreSlotRun(BYTE* block, DWORD slot, const CoCFSExtent& run);

// Slots an entry with a name of `n` characters takes: 5 up to 6 characters, 68 for 255.
constexpr DWORD EntrySlots(DWORD n) { return (2 * (n > 6 ? n - 6 : 0) + 47) / 8; }
static_assert(EntrySlots(1) == 5 && EntrySlots(6) == 5 && EntrySlots(10) == 6 && EntrySlots(255) == 68);

// --- CoCFSEntry: a directory entry, consecutive slots of one index block ------------------------
namespace entry_offset {
constexpr size_t kNameLength = 0, kExtension = 1, kFlags = 2, kZero = 3, kLastChildSlot = 4, kFirstChildSlot = 5,
                 kOwnSlot = 6, kNextSlot = 7, kTime = 8, kSizeOrLastBlock = 16, kFirstUnit = 20, kNextBlock = 24,
                 kName = 28;
}
static_assert(28 + 2 * kMaxNameLength <= EntrySlots(kMaxNameLength) * kSlotSize);

// A view of one entry's bytes inside a cached index block. It reads and writes the fields in
// place; it owns nothing and is valid while the block stays cached.
class CoCFSEntryRef {
public:
    CoCFSEntryRef() = default;
    explicit CoCFSEntryRef(BYTE* bytes) : p_(bytes) {}
    explicit operator bool() const { return p_ != nullptr; }
    BYTE* Bytes() const { return p_; }

    DWORD NameLength() const { return p_[entry_offset::kNameLength]; }
    BYTE Extension() const { return p_[entry_offset::kExtension]; }
    BYTE Flags() const { return p_[entry_offset::kFlags]; }
    void SetFlags(BYTE flags) const { p_[entry_offset::kFlags] = flags; }
    bool IsDirectory() const { return (Flags() & kEntryDirectory) != 0; }
    BYTE LastChildSlot() const { return p_[entry_offset::kLastChildSlot]; }
    BYTE FirstChildSlot() const { return p_[entry_offset::kFirstChildSlot]; }
    BYTE OwnSlot() const { return p_[entry_offset::kOwnSlot]; }
    BYTE NextSlot() const { return p_[entry_offset::kNextSlot]; }
    void SetLastChildSlot(BYTE slot) const { p_[entry_offset::kLastChildSlot] = slot; }
    void SetFirstChildSlot(BYTE slot) const { p_[entry_offset::kFirstChildSlot] = slot; }
    void SetOwnSlot(BYTE slot) const { p_[entry_offset::kOwnSlot] = slot; }
    void SetNextSlot(BYTE slot) const { p_[entry_offset::kNextSlot] = slot; }
    ULONGLONG Time() const { return LoadU64(p_ + entry_offset::kTime); }
    void SetTime(ULONGLONG time) const { StoreU64(p_ + entry_offset::kTime, time); }
    // Files: size in bytes; directories: block of the last child.
    DWORD Size() const { return LoadU32(p_ + entry_offset::kSizeOrLastBlock); }
    void SetSize(DWORD size) const { StoreU32(p_ + entry_offset::kSizeOrLastBlock, size); }
    DWORD LastChildBlock() const { return Size(); }
    void SetLastChildBlock(DWORD unit) const { SetSize(unit); }
    // Files: unit of the first chunk (compact record); directories: block of the first child.
    DWORD FirstUnit() const { return LoadU32(p_ + entry_offset::kFirstUnit); }
    void SetFirstUnit(DWORD unit) const { StoreU32(p_ + entry_offset::kFirstUnit, unit); }
    DWORD FirstChildBlock() const { return FirstUnit(); }
    void SetFirstChildBlock(DWORD unit) const { SetFirstUnit(unit); }
    DWORD NextBlock() const { return LoadU32(p_ + entry_offset::kNextBlock); }
    void SetNextBlock(DWORD unit) const { StoreU32(p_ + entry_offset::kNextBlock, unit); }
    // Character i of the stored name (with its case).
    WCHAR NameChar(size_t i) const { return static_cast<WCHAR>(LoadU16(p_ + entry_offset::kName + 2 * i)); }
    std::u16string Name() const;
    // Stores `n` (1..255) characters as the name, with its length and extension index (the
    // position after the last '.', 0 without one); the rest of the entry's last slot is zeroed.
    void SetName(const WCHAR* name, DWORD n) const;

private:
    BYTE* p_ = nullptr;
};

// --- CoCFSChunkHeader: the first unit of every chunk extent -------------------------------------
struct CoCFSChunkHeader {
    DWORD next = 0;          // unit of the next chunk, 0 for the last
    DWORD units = 0;         // units of this chunk's extent
    DWORD storedLength = 0;  // bytes after compression, before padding
    DWORD crc = 0;           // CRC-32 of the stored bytes as written
};
constexpr size_t kChunkHeaderSize = 16;
void EncodeChunkHeader(const CoCFSChunkHeader& header, BYTE out[kChunkHeaderSize]);
CoCFSChunkHeader DecodeChunkHeader(const BYTE in[kChunkHeaderSize]);

// --- CoCFSCompactRecord: the first unit of a file of a compact archive --------------------------
struct CoCFSCompactRecord {
    DWORD zero = 0;
    DWORD units = 0;   // units of the extent: (length + 31) / 16
    DWORD length = 0;  // bytes of content
    DWORD crc = 0;     // CRC-32 of the content
};
constexpr size_t kCompactRecordSize = 16;
void EncodeCompactRecord(const CoCFSCompactRecord& record, BYTE out[kCompactRecordSize]);
CoCFSCompactRecord DecodeCompactRecord(const BYTE in[kCompactRecordSize]);
constexpr ULONGLONG CompactUnits(ULONGLONG length) { return (length + 31) / 16; }

// --- CoCFSFreeLink: the first unit of every free extent but the highest -------------------------
// Start first, unlike CoCFSExtent.
struct CoCFSFreeLink {
    DWORD nextStart = 0;
    DWORD nextCount = 0;
};
constexpr size_t kFreeLinkSize = 16;
void EncodeFreeLink(const CoCFSFreeLink& link, BYTE out[kFreeLinkSize]);
CoCFSFreeLink DecodeFreeLink(const BYTE in[kFreeLinkSize]);

}  // namespace velmora::cfs
