// The first-fit allocator and the slot allocator of an index block (see cfs_alloc.h), and the
// engine's side of space: the unit allocator's work on the host file and the index-block cache.
#include "framework/storage/cfs_alloc.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "framework/storage/cfs_lite.h"

namespace velmora::cfs {

CCoCFSAllocator::CCoCFSAllocator(const WCHAR* name) : name_(name) {}

HRESULT CCoCFSAllocator::CopyExtent(const CoCFSExtent&, const CoCFSExtent&) { return S_OK; }
HRESULT CCoCFSAllocator::ReserveExtent(const CoCFSExtent&, DWORD) { return S_OK; }
HRESULT CCoCFSAllocator::TruncateAt(DWORD) { return S_OK; }

// Clamping means the allocation end can lie below the end of the space but not above it. Units
// between the two can be in the free map, yet Alloc does not hand them out.
void CCoCFSAllocator::SetSpace(DWORD base, DWORD end, DWORD allocationEnd) {
    base_ = base;
    end_ = end;
    allocationEnd_ = std::min(allocationEnd, end);
}

// First fit over a map ordered by start. With free run {126, 2} a request for 5 units yields {5,
// 2} and leaves {121, 7}; pairs are written count first, then start.
HRESULT CCoCFSAllocator::Alloc(CoCFSExtent* out, DWORD units) {
    if (units == 0) return E_INVALIDARG;
    for (auto it = free_.begin(); it != free_.end(); ++it) {
        const CoCFSExtent found = it->second;
        if (found.count < units) continue;
        // Extents are ordered by start: once one would pass the allocation end, all later do.
        if (static_cast<ULONGLONG>(found.start) + units > allocationEnd_) break;
        // The hook runs before the map, head or counter change, so a refusal by the owner needs no
        // undoing.
        const HRESULT hr = ReserveExtent(found, units);
        if (FAILED(hr)) return hr;
        const bool isTail = std::next(it) == free_.end();
        const CoCFSExtent rest{found.count - units, found.start + units};
        // The highest extent stays, with no units, when it is handed out whole.
        if (rest.count > 0 || isTail) {
            try {
                // The rest goes in before the old extent is erased. The insertion is the only step
                // here that can run out of memory, and at that point the map is still as it was.
                free_.emplace_hint(std::next(it), rest.start, rest);
            } catch (const std::bad_alloc&) {
                return E_OUTOFMEMORY;
            }
        }
        free_.erase(it);
        *out = CoCFSExtent{units, found.start};
        // Must follow the erase: the head pair is copied from the first map entry, which may be
        // the one just replaced.
        UpdateHead();
        *counter_ -= units;
        return S_OK;
    }
    return E_OUTOFMEMORY;
}

// Growing holds both extents until the copy is done, so the contents exist at the old place if
// anything fails. Shrinking {10, 100} to 4 units releases {6, 104} and moves nothing.
HRESULT CCoCFSAllocator::Realloc(CoCFSExtent* extent, DWORD units) {
    if (units == 0) return E_FAIL;
    const CoCFSExtent old = *extent;
    if (units == old.count) return S_OK;
    if (units > old.count) {
        CoCFSExtent grown;
        HRESULT hr = Alloc(&grown, units);
        if (FAILED(hr)) return hr;
        hr = CopyExtent(grown, old);
        if (SUCCEEDED(hr)) hr = Free(old);
        if (FAILED(hr)) {
            // Undoes the allocation made above; *extent has not been touched yet and still names
            // the old range.
            Free(grown);
            return hr;
        }
        *extent = grown;
        return S_OK;
    }
    const CoCFSExtent rest{old.count - units, old.start + units};
    HRESULT hr = CheckRelease(rest);
    // TouchesTail is evaluated before Release runs. Afterwards the rest may have merged with the
    // highest free extent, whose start would then no longer equal the end of the old range.
    if (SUCCEEDED(hr)) hr = Release(rest, TouchesTail(old));
    if (FAILED(hr)) return hr;
    extent->count = units;
    return S_OK;
}

HRESULT CCoCFSAllocator::Free(const CoCFSExtent& extent) {
    // An empty map is tested first because UpdateHead leaves the head pair alone then, so the pair
    // may show an extent that is no longer free.
    if (!free_.empty() && extent.start == head_->start) return E_FAIL;
    const HRESULT hr = CheckRelease(extent);
    if (FAILED(hr)) return hr;
    return Release(extent, TouchesTail(extent));
}

HRESULT CCoCFSAllocator::CheckRelease(const CoCFSExtent& extent) const {
    if (extent.count == 0 || extent.start < base_ || extent.End() > end_) return E_FAIL;
    return OverlapsFree(extent) ? E_FAIL : S_OK;
}

HRESULT CCoCFSAllocator::Release(const CoCFSExtent& extent, bool touchedTail) {
    const HRESULT hr = InsertFree(extent);
    if (FAILED(hr)) return hr;
    *counter_ += extent.count;
    UpdateHead();
    // The tail is read again after the merge, so the cut falls at the start of the joined extent.
    // With {10, 42} free and the tail at 62, giving back {10, 52} cuts at 42, not 52.
    if (touchedTail) TruncateAt(GetTail().start);
    return S_OK;
}

// Only the insertion can fail; the merges just change counts and erase. A zero-count tail is
// absorbed like any other neighbour: {28, 132} put below {0, 160} leaves the single extent {28,
// 132}.
HRESULT CCoCFSAllocator::InsertFree(const CoCFSExtent& extent) {
    std::map<DWORD, CoCFSExtent>::iterator it;
    try {
        it = free_.insert_or_assign(extent.start, extent).first;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (it != free_.begin()) {
        auto below = std::prev(it);
        if (below->second.End() == extent.start) {
            below->second.count += it->second.count;
            free_.erase(it);
            // The merge with the extent above has to start from the joined extent, since the
            // inserted one is gone.
            it = below;
        }
    }
    auto above = std::next(it);
    if (above != free_.end() && it->second.End() == above->second.start) {
        it->second.count += above->second.count;
        free_.erase(above);
    }
    return S_OK;
}

HRESULT CCoCFSAllocator::PutExtent(const CoCFSExtent& extent) {
    try {
        free_.insert_or_assign(extent.start, extent);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void CCoCFSAllocator::UpdateHead() {
    if (!free_.empty()) *head_ = free_.begin()->second;
}

CoCFSExtent CCoCFSAllocator::GetTail() const {
    return free_.empty() ? CoCFSExtent{0, end_} : free_.rbegin()->second;
}

bool CCoCFSAllocator::TouchesTail(const CoCFSExtent& extent) const {
    return !free_.empty() && extent.End() == GetTail().start;
}

// Looks at two neighbours: the first free extent starting above the range and the one at or below
// its start. With {10, 42} free, {12, 40} is caught by the first test (42 < 52) and {5, 44} by the
// second (52 > 44).
bool CCoCFSAllocator::OverlapsFree(const CoCFSExtent& extent) const {
    if (extent.count == 0) return false;
    auto above = free_.upper_bound(extent.start);
    if (above != free_.end() && above->second.start < extent.End() && above->second.count > 0) return true;
    if (above == free_.begin()) return false;
    return std::prev(above)->second.End() > extent.start;
}

CCoCFSIndexAllocator::CCoCFSIndexAllocator(DWORD start) : CCoCFSAllocator(u"Index"), start_(start) {
    Bind(&head_, &freeSlots_);
    SetSpace(kFirstEntrySlot, kSlotsPerBlock, kSlotsPerBlock);
}

HRESULT CCoCFSIndexAllocator::InitEmpty() {
    std::memset(block_, 0, sizeof block_);
    ClearFree();
    const CoCFSExtent all{kEntrySlots, kFirstEntrySlot};
    const HRESULT hr = PutExtent(all);
    if (FAILED(hr)) return hr;
    // PutExtent touches neither counter nor head, so both are set by hand.
    freeSlots_ = kEntrySlots;
    UpdateHead();
    StoreSlotRun(block_, 1, all);
    return S_OK;
}

HRESULT CCoCFSIndexAllocator::LoadFreeRuns() {
    ClearFree();
    freeSlots_ = 0;
    CoCFSExtent run = LoadSlotRun(block_, 1);
    ULONGLONG floor = kFirstEntrySlot;  // no run may start below the end of the one before
    for (;;) {
        // The end marker is put into the map too, where it serves as the zero-count extent at the
        // end of the space.
        const bool terminator = run.count == 0 && run.start == kSlotsPerBlock;
        // The rising floor also guarantees that the loop ends. If slot 10 holds {5, 10} again, the
        // run starts below the floor of 15 and is refused.
        if (!terminator && (run.count == 0 || run.start < floor || run.End() > kSlotsPerBlock)) return E_FAIL;
        const HRESULT hr = PutExtent(run);
        if (FAILED(hr)) return hr;
        freeSlots_ += run.count;
        if (run.End() == kSlotsPerBlock) break;
        floor = run.End();
        run = LoadSlotRun(block_, run.start);
    }
    UpdateHead();
    return S_OK;
}

// Links are written into free slots, so no entry is overwritten. The marker {0, 128} comes from
// the map itself: runs {5, 52} and {0, 128} put {5, 52} in slot 1 and {0, 128} in slot 52. A last
// run that reaches slot 128 gets no link, as the reader stops there.
void CCoCFSIndexAllocator::SerializeFreeRuns() {
    const auto& runs = FreeMap();
    StoreSlotRun(block_, 1, runs.empty() ? CoCFSExtent{0, kSlotsPerBlock} : runs.begin()->second);
    for (auto it = runs.begin(); it != runs.end(); ++it) {
        auto next = std::next(it);
        if (next == runs.end() || it->second.count == 0) break;
        StoreSlotRun(block_, it->second.start, next->second);
    }
}

HRESULT CCoCFSIndexAllocator::NewEntry(const WCHAR* name, DWORD n, BYTE flags, ULONGLONG time, DWORD* slot) {
    // The length is kept in one byte, and EntryAt takes 0 to mean that no entry starts there.
    if (n == 0 || n > kMaxNameLength) return E_INVALIDARG;
    CoCFSExtent run;
    const HRESULT hr = Alloc(&run, EntrySlots(n));
    if (FAILED(hr)) return hr;
    BYTE* bytes = block_ + run.start * kSlotSize;
    // The run may still hold a free-run link or the remains of an earlier entry.
    std::memset(bytes, 0, run.count * kSlotSize);
    CoCFSEntryRef entry(bytes);
    entry.SetOwnSlot(static_cast<BYTE>(run.start));
    entry.SetName(name, n);
    entry.SetFlags(flags);
    entry.SetTime(time);
    *slot = run.start;
    return S_OK;
}

// An entry needs adjacent slots, so the free total is not enough: runs of 5 and 3 slots make 8
// free, but nothing longer than 5 fits.
DWORD CCoCFSIndexAllocator::LargestFreeRun() const {
    DWORD largest = 0;
    for (const auto& [start, run] : FreeMap()) largest = std::max(largest, run.count);
    return largest;
}

CoCFSEntryRef CCoCFSIndexAllocator::EntryAt(DWORD slot) {
    if (slot < kFirstEntrySlot || slot >= kSlotsPerBlock) return CoCFSEntryRef();
    BYTE* bytes = block_ + slot * kSlotSize;
    const DWORD n = bytes[entry_offset::kNameLength];
    if (n == 0) return CoCFSEntryRef();
    const CoCFSExtent slots{EntrySlots(n), slot};
    // The length byte alone proves little, as any slot can hold a plausible value. A length of 255
    // at slot 7 claims 68 slots, which fit the block, but is refused if some of them are free.
    if (slots.End() > kSlotsPerBlock || bytes[entry_offset::kOwnSlot] != slot || OverlapsFree(slots)) {
        return CoCFSEntryRef();
    }
    return CoCFSEntryRef(bytes);
}

namespace {
constexpr DWORD kCopyPiece = 4096;
}  // namespace

// --- The engine: unit allocator hooks ------------------------------------------------------------

HRESULT CCoCFSLite::CopyExtent(const CoCFSExtent& newExtent, const CoCFSExtent& oldExtent) {
    if (newExtent.count < oldExtent.count) return E_INVALIDARG;
    // Taken once, before the copy's own writes can lengthen the file.
    ULONGLONG hostSize = 0;
    const bool sizeKnown = SUCCEEDED(HostSize(&hostSize));
    const ULONGLONG total = UnitOffset(oldExtent.count);
    BYTE buffer[kCopyPiece];
    for (ULONGLONG done = 0; done < total; done += kCopyPiece) {
        const ULONGLONG from = UnitOffset(oldExtent.start) + done;
        ULONGLONG piece = std::min<ULONGLONG>(kCopyPiece, total - done);
        // Only the part inside the host file holds anything; what lies beyond was never written.
        if (sizeKnown) {
            // Later pieces lie further on, so none of them can hold data either. For {10, 90} in a
            // file of 1536 bytes, the copy starts at 1440 and moves 96 of the 160 bytes.
            if (from >= hostSize) break;
            piece = std::min(piece, hostSize - from);
        }
        HRESULT hr = ReadAt(from, buffer, static_cast<DWORD>(piece));
        if (SUCCEEDED(hr)) hr = WriteAt(UnitOffset(newExtent.start) + done, buffer, static_cast<DWORD>(piece));
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT CCoCFSLite::ReserveExtent(const CoCFSExtent& extent, DWORD units) {
    // Widened before adding, so the sum cannot wrap at 32 bits.
    const ULONGLONG end = UnitOffset(static_cast<ULONGLONG>(extent.start) + units);
    ULONGLONG low = 0, high = 0;
    HRESULT hr = HostSizeBounds(&low, &high);
    if (FAILED(hr)) return hr;
    // The host is asked only when the bounds leave the answer open. Past a seek beyond its end
    // the size is taken at its low bound, which is what a host file has (it grows only when
    // written); a memory file that grew to that position is moved by less than 16 bytes more.
    if (!(low >= end || low > k4GiB || (high < end && high <= k4GiB))) {
        hr = HostSize(&low);
        if (FAILED(hr)) return hr;
    }
    if (low >= end || low > k4GiB) return S_OK;
    // The distance is rounded, not the position: from 1000 to an end of 1536 it is 536, rounded to
    // 544, so the seek goes to 1544.
    return HostSeek(low + RoundUp16(end - low));
}

// Setting the size of a shorter file would lengthen it, so that case is ruled out first. The exact
// size is asked for only when the lower bound does not already reach the cut.
HRESULT CCoCFSLite::TruncateAt(DWORD startUnit) {
    const ULONGLONG cut = UnitOffset(startUnit);
    ULONGLONG low = 0, high = 0;
    if (SUCCEEDED(HostSizeBounds(&low, &high)) && high < cut) return S_OK;
    if (low < cut) {
        ULONGLONG size = 0;
        if (SUCCEEDED(HostSize(&size)) && size < cut) return S_OK;
    }
    return SetHostSize(cut);
}

// --- Index blocks ---------------------------------------------------------------------------------

DWORD CCoCFSLite::AllocatedEnd() const {
    // Everything handed out lies below the highest free extent.
    return readOnly_ ? header_.highestFree.start : GetTail().start;
}

bool CCoCFSLite::IsBlockUnitValid(DWORD start) const {
    // Computed in 64 bits: a damaged link near the top of the range would otherwise wrap to a
    // small end and pass.
    const ULONGLONG end = static_cast<ULONGLONG>(start) + kIndexBlockUnits;
    return start >= kHeaderAreaUnits && end <= AllocatedEnd() && end <= kUnitLimit;
}

// The new block exists only in the cache and is not linked to any other; its links are {0, 0}
// until a caller sets them.
HRESULT CCoCFSLite::NewIndexBlock(CoCFSExtent* out) {
    CoCFSExtent extent;
    HRESULT hr = Alloc(&extent, kIndexBlockUnits);
    if (FAILED(hr)) return hr;
    try {
        auto block = std::make_unique<CCoCFSIndexAllocator>(extent.start);
        hr = block->InitEmpty();
        if (SUCCEEDED(hr)) blocks_.emplace(extent.start, std::move(block));
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr)) {
        Free(extent);
        return hr;
    }
    *out = extent;
    return S_OK;
}

// The cache keeps ownership and the caller gets a plain pointer. A cached block is returned as it
// stands in memory, including changes not yet written.
HRESULT CCoCFSLite::GetIndexBlock(DWORD start, CCoCFSIndexAllocator** out) {
    *out = nullptr;
    auto found = blocks_.find(start);
    if (found != blocks_.end()) {
        *out = found->second.get();
        return S_OK;
    }
    if (!IsBlockUnitValid(start)) return E_FAIL;
    const CoCFSExtent extent{kIndexBlockUnits, start};
    // A block may overlap neither free space nor another block.
    if (!readOnly_ && OverlapsFree(extent)) return E_FAIL;
    // Cached blocks have equal length and do not overlap, so the nearest on each side decides.
    // With one at 96, covering 64 units, a request for 40 (ending at 104) or for 100 is refused,
    // while 32 ends exactly at 96 and passes.
    auto above = blocks_.upper_bound(start);
    if (above != blocks_.end() && above->first < extent.End()) return E_FAIL;
    if (above != blocks_.begin() && static_cast<ULONGLONG>(std::prev(above)->first) + kIndexBlockUnits > start) {
        return E_FAIL;
    }
    std::unique_ptr<CCoCFSIndexAllocator> block;
    try {
        block = std::make_unique<CCoCFSIndexAllocator>(start);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    HRESULT hr = ReadAt(UnitOffset(start), block->Bytes(), kIndexBlockBytes);
    if (SUCCEEDED(hr)) hr = block->LoadFreeRuns();
    // The block is dropped without entering the cache, and its partly filled run map goes with it.
    if (FAILED(hr)) return hr;
    try {
        *out = blocks_.emplace(start, std::move(block)).first->second.get();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CCoCFSLite::ReleaseEmptyIndexBlock(CCoCFSIndexAllocator* block) {
    if (block == nullptr || block->FreeSlots() != kEntrySlots) return S_OK;
    const DWORD start = block->Start();
    // The first block stays even when empty, because the header names it as the start of the
    // chain.
    if (start == header_.firstIndexBlock.start) return S_OK;
    const CoCFSBlockLinks links = block->Links();
    // Only a block whose neighbours name it back is taken out of the chain.
    CCoCFSIndexAllocator* previous = nullptr;
    CCoCFSIndexAllocator* next = nullptr;
    if (links.previous == 0) return E_FAIL;
    HRESULT hr = GetIndexBlock(links.previous, &previous);
    // Both neighbours are loaded and checked before any link changes, so a failure leaves the
    // chain whole.
    if (SUCCEEDED(hr) && links.next != 0) hr = GetIndexBlock(links.next, &next);
    if (FAILED(hr)) return hr;
    if (previous->Links().next != start || (next != nullptr && next->Links().previous != start)) return E_FAIL;
    // Links are written next first. Taking 96 out of the chain 32, 96, 160 gives block 32 the next
    // link 160 and block 160 the previous link 32.
    previous->SetLinks(CoCFSBlockLinks{links.next, previous->Links().previous});
    if (next != nullptr) next->SetLinks(CoCFSBlockLinks{next->Links().next, links.previous});
    // A search for room that would have begun at this block begins at the one before it.
    for (DWORD& hint : roomHint_) {
        if (hint == start) hint = links.previous;
    }
    // The block leaves the cache before its units become free, so no cached block lies over free
    // space. From here on only the copied start is used, not the block pointer.
    ForgetIndexBlock(start);
    return Free(CoCFSExtent{kIndexBlockUnits, start});
}

}  // namespace velmora::cfs
