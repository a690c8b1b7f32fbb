// Field-by-field coding of the archive records (see cfs_format.h).
#include "framework/storage/cfs_format.h"

#include <cstring>

#include "platform/win32/wstr.h"

namespace velmora::cfs {

namespace {

// Offsets of the 16-byte records; each ends exactly at its size.
namespace chunk_offset {
// These four fields cover all 16 bytes, so EncodeChunkHeader needs no clearing pass, unlike the
// free link below, whose last eight bytes hold no field.
constexpr size_t kNext = 0, kUnits = 4, kStoredLength = 8, kCrc = 12, kEnd = 16;
}
namespace compact_offset {
constexpr size_t kZero = 0, kUnits = 4, kLength = 8, kCrc = 12, kEnd = 16;
}
namespace link_offset {
constexpr size_t kNextStart = 0, kNextCount = 4, kZero = 8, kEnd = 16;
}
static_assert(chunk_offset::kEnd == kChunkHeaderSize);
static_assert(compact_offset::kEnd == kCompactRecordSize);
static_assert(link_offset::kEnd == kFreeLinkSize);
// Ties the id to both neighbours: the extent before it ends where it starts, and its 16 bytes end
// at the flags. Moving one offset alone stops the build instead of letting the id's memcpy
// overwrite another field.
static_assert(header_offset::kHighestFree + kExtentSize == header_offset::kId);
static_assert(header_offset::kId + 16 == header_offset::kFlags);

constexpr BYTE kTagMarker[4] = {'T', 'a', 'g', ':'};

}  // namespace

// Count goes first, then start: count 3 at unit 32 is stored as 03 00 00 00 20 00 00 00. Header
// extents and slot runs share this order.
void EncodeExtent(const CoCFSExtent& extent, BYTE* out) {
    StoreU32(out, extent.count);
    StoreU32(out + 4, extent.start);
}

CoCFSExtent DecodeExtent(const BYTE* in) { return CoCFSExtent{LoadU32(in), LoadU32(in + 4)}; }

void EncodeHeader(const CoCFSHeader& h, BYTE out[kHeaderSize]) {
    namespace o = header_offset;
    // The flags byte is the last field, at 76, so bytes 77..79 belong to none. Without this they
    // would carry whatever the caller's buffer held into the archive.
    std::memset(out, 0, kHeaderSize);
    StoreU32(out + o::kMagic, h.magic);
    StoreU32(out + o::kHeaderAreaSize, h.headerAreaSize);
    StoreU32(out + o::kHeaderSize, h.headerSize);
    StoreU32(out + o::kUnitSize, h.unitSize);
    StoreU32(out + o::kChunkSize, h.chunkSize);
    StoreU32(out + o::kBlockSize, h.blockSize);
    StoreU32(out + o::kFreeUnits, h.freeUnits);
    StoreU32(out + o::kCapacity, h.capacity);
    StoreU32(out + o::kReserved, h.reserved);
    EncodeExtent(h.firstIndexBlock, out + o::kFirstIndexBlock);
    EncodeExtent(h.lowestFree, out + o::kLowestFree);
    EncodeExtent(h.highestFree, out + o::kHighestFree);
    std::memcpy(out + o::kId, h.id, sizeof h.id);
    out[o::kFlags] = h.flags;
}

// Nothing is checked here, not even the magic or the sizes, so a caller must test them before
// relying on them. Bytes 77..79 are dropped, and encoding the result again writes them as 0.
CoCFSHeader DecodeHeader(const BYTE in[kHeaderSize]) {
    namespace o = header_offset;
    CoCFSHeader h;
    h.magic = LoadU32(in + o::kMagic);
    h.headerAreaSize = LoadU32(in + o::kHeaderAreaSize);
    h.headerSize = LoadU32(in + o::kHeaderSize);
    h.unitSize = LoadU32(in + o::kUnitSize);
    h.chunkSize = LoadU32(in + o::kChunkSize);
    h.blockSize = LoadU32(in + o::kBlockSize);
    h.freeUnits = LoadU32(in + o::kFreeUnits);
    h.capacity = LoadU32(in + o::kCapacity);
    h.reserved = LoadU32(in + o::kReserved);
    h.firstIndexBlock = DecodeExtent(in + o::kFirstIndexBlock);
    h.lowestFree = DecodeExtent(in + o::kLowestFree);
    h.highestFree = DecodeExtent(in + o::kHighestFree);
    std::memcpy(h.id, in + o::kId, sizeof h.id);
    h.flags = in[o::kFlags];
    return h;
}

bool EncodeTagArea(const std::vector<CoCFSTag>& tags, BYTE area[kTagAreaSize]) {
    // Measures every record before the first write, which is what leaves the area untouched on
    // failure. A name of 4 and a value of 6 characters take 12 + 2 * 10 = 32 bytes. A lone record
    // fits with up to 210 characters in both texts together, 12 + 420 = 432.
    size_t total = 0;
    for (const CoCFSTag& tag : tags) {
        if (tag.name.size() > kMaxNameLength || tag.value.size() > kMaxNameLength) return false;
        total += TagRecordSize(tag.name.size(), tag.value.size());
    }
    if (total > kTagAreaSize) return false;
    std::memset(area, 0, kTagAreaSize);
    BYTE* p = area;
    for (const CoCFSTag& tag : tags) {
        std::memcpy(p, kTagMarker, sizeof kTagMarker);
        // The value's length comes before the name's, although the texts follow in the order name,
        // value. Both fit a byte because the first pass refused anything above 255.
        p[4] = static_cast<BYTE>(tag.value.size());
        p[5] = static_cast<BYTE>(tag.name.size());
        StoreU16(p + 6, 0);
        p += kTagPrefixSize;
        for (const std::u16string* text : {&tag.name, &tag.value}) {
            for (WCHAR c : *text) {
                StoreU16(p, c);
                p += 2;
            }
            StoreU16(p, 0);
            p += 2;
        }
    }
    return true;
}

size_t DecodeTagArea(const BYTE area[kTagAreaSize], std::vector<CoCFSTag>* tags) {
    tags->clear();
    size_t offset = 0;
    size_t kept = 0;
    // Reads `length` characters and their terminator at `p`; false when a 0 is inside the text
    // or the terminator is not 0.
    auto readText = [](const BYTE* p, size_t length, std::u16string* out) {
        out->clear();
        for (size_t i = 0; i < length; ++i) {
            const WCHAR c = static_cast<WCHAR>(LoadU16(p + 2 * i));
            if (c == 0) return false;
            out->push_back(c);
        }
        return LoadU16(p + 2 * length) == 0;
    };
    // The subtraction cannot wrap, since offset only grows by sizes already found to fit. Fewer
    // than 12 bytes left cannot hold even a record with two empty texts.
    while (kTagAreaSize - offset >= TagRecordSize(0, 0)) {
        const BYTE* p = area + offset;
        if (std::memcmp(p, kTagMarker, sizeof kTagMarker) != 0) break;
        const size_t valueLength = p[4];
        const size_t nameLength = p[5];
        const size_t size = TagRecordSize(nameLength, valueLength);
        // Must come before the texts are read: readText has no bound of its own, and two length
        // bytes of 255 would claim 1032 bytes.
        if (size > kTagAreaSize - offset) break;
        CoCFSTag tag;
        const BYTE* text = p + kTagPrefixSize;
        if (!readText(text, nameLength, &tag.name)) break;
        // Skips the name and its two-byte terminator; a name of 4 characters puts the value 10
        // bytes after the text start.
        if (!readText(text + 2 * (nameLength + 1), valueLength, &tag.value)) break;
        // Advances before the duplicate test, so that the continue below steps over a dropped
        // record instead of reading it again forever.
        offset += size;
        bool duplicate = false;
        for (const CoCFSTag& earlier : *tags) {
            duplicate = duplicate || plat::StrICmp(earlier.name.c_str(), tag.name.c_str()) == 0;
        }
        if (duplicate) continue;
        // Counts kept records only, so the result can be less than the bytes scanned. It equals
        // the space EncodeTagArea needs for the same list.
        kept += size;
        tags->push_back(std::move(tag));
    }
    return kept;
}

CoCFSBlockLinks DecodeBlockLinks(const BYTE* block) { return CoCFSBlockLinks{LoadU32(block), LoadU32(block + 4)}; }

void EncodeBlockLinks(const CoCFSBlockLinks& links, BYTE* block) {
    StoreU32(block, links.next);
    StoreU32(block + 4, links.previous);
}

// The slot is not checked; callers keep it below kSlotsPerBlock. Slot 127 begins at byte 1016 and
// ends exactly at the block's 1024.
CoCFSExtent LoadSlotRun(const BYTE* block, DWORD slot) { return DecodeExtent(block + slot * kSlotSize); }

void StoreSlotRun(BYTE* block, DWORD slot, const CoCFSExtent& run) { EncodeExtent(run, block + slot * kSlotSize); }

std::u16string CoCFSEntryRef::Name() const {
    std::u16string name(NameLength(), u'\0');
    for (size_t i = 0; i < name.size(); ++i) name[i] = NameChar(i);
    return name;
}

// The entry must already own EntrySlots(n) slots, because the padding is written up to the end of
// the last one.
void CoCFSEntryRef::SetName(const WCHAR* name, DWORD n) const {
    BYTE extension = 0;
    for (DWORD i = 0; i < n; ++i) {
        StoreU16(p_ + entry_offset::kName + 2 * i, name[i]);
        // Later dots overwrite earlier ones, so the last wins. "case.bin" has its dot at index 4
        // and stores 5, the index of 'b'.
        if (name[i] == u'.') extension = static_cast<BYTE>(i + 1);
    }
    const size_t end = entry_offset::kName + 2 * static_cast<size_t>(n);
    // For 8 characters the name ends at byte 44 and the 6 slots at 48, so 4 bytes are cleared.
    // With 6 characters both ends are 40 and nothing is.
    std::memset(p_ + end, 0, EntrySlots(n) * kSlotSize - end);
    p_[entry_offset::kNameLength] = static_cast<BYTE>(n);
    p_[entry_offset::kExtension] = extension;
}

void EncodeChunkHeader(const CoCFSChunkHeader& h, BYTE out[kChunkHeaderSize]) {
    StoreU32(out + chunk_offset::kNext, h.next);
    StoreU32(out + chunk_offset::kUnits, h.units);
    StoreU32(out + chunk_offset::kStoredLength, h.storedLength);
    StoreU32(out + chunk_offset::kCrc, h.crc);
}

CoCFSChunkHeader DecodeChunkHeader(const BYTE in[kChunkHeaderSize]) {
    return CoCFSChunkHeader{LoadU32(in + chunk_offset::kNext), LoadU32(in + chunk_offset::kUnits),
                            LoadU32(in + chunk_offset::kStoredLength), LoadU32(in + chunk_offset::kCrc)};
}

void EncodeCompactRecord(const CoCFSCompactRecord& r, BYTE out[kCompactRecordSize]) {
    StoreU32(out + compact_offset::kZero, r.zero);
    StoreU32(out + compact_offset::kUnits, r.units);
    StoreU32(out + compact_offset::kLength, r.length);
    StoreU32(out + compact_offset::kCrc, r.crc);
}

CoCFSCompactRecord DecodeCompactRecord(const BYTE in[kCompactRecordSize]) {
    return CoCFSCompactRecord{LoadU32(in + compact_offset::kZero), LoadU32(in + compact_offset::kUnits),
                              LoadU32(in + compact_offset::kLength), LoadU32(in + compact_offset::kCrc)};
}

void EncodeFreeLink(const CoCFSFreeLink& link, BYTE out[kFreeLinkSize]) {
    std::memset(out, 0, kFreeLinkSize);
    // Start precedes count here, so EncodeExtent cannot be used: it would swap the two.
    StoreU32(out + link_offset::kNextStart, link.nextStart);
    StoreU32(out + link_offset::kNextCount, link.nextCount);
    static_assert(link_offset::kZero + 8 == link_offset::kEnd);
}

CoCFSFreeLink DecodeFreeLink(const BYTE in[kFreeLinkSize]) {
    return CoCFSFreeLink{LoadU32(in + link_offset::kNextStart), LoadU32(in + link_offset::kNextCount)};
}

}  // namespace velmora::cfs
