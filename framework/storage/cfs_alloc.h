// Space allocation inside an archive. CCoCFSAllocator is a first-fit free map over a space of
// numbered units: the archive's 16-byte units (the engine, "Block") or the 8-byte slots of one
// index block (CCoCFSIndexAllocator, "Index"). Neighbouring free extents are merged; a head pair
// always shows the lowest free extent and a counter follows every allocation and release.
// The highest free extent always ends at the end of the space: when the last units are handed
// out it stays as a zero-count extent there, so the space's end is never lost. Releases are
// checked: a range outside the space, or one that overlaps free space, is refused.
// No locks: an allocator belongs to one archive engine, used by one thread at a time.
#pragma once

#include <map>
#include <string>

#include "framework/storage/cfs_format.h"
#include "platform/win32/errors.h"

namespace velmora::cfs {

class CCoCFSAllocator {
public:
    // An allocator named `name`; its owner binds the head pair and the counter (Bind) before
    // any other use.
    explicit CCoCFSAllocator(const WCHAR* name);

    // Hooks that let the owner act on the storage behind the space; the base versions do
    // nothing and answer S_OK.
    // Moves the contents of `oldExtent` to `newExtent` (at least as large) when an extent grows.
    virtual HRESULT CopyExtent(const CoCFSExtent& newExtent, const CoCFSExtent& oldExtent);
    // Called before the first `units` units of the free extent `extent` are handed out; a
    // failure refuses the allocation.
    virtual HRESULT ReserveExtent(const CoCFSExtent& extent, DWORD units);
    // Called when the highest free extent has grown downwards to begin at `startUnit`.
    virtual HRESULT TruncateAt(DWORD startUnit);

    // Sets the space: units [base, end) may be free; no extent handed out ends above
    // `allocationEnd` (at most `end`). Does not touch the free map.
    void SetSpace(DWORD base, DWORD end, DWORD allocationEnd);
    DWORD SpaceBase() const { return base_; }
    DWORD SpaceEnd() const { return end_; }

    // Hands out the first free extent (lowest start) that holds `units`: *out = {units, its
    // start}. E_OUTOFMEMORY when none does within the allocation end, E_INVALIDARG for 0 units,
    // or the failure of ReserveExtent; nothing changes on failure.
    HRESULT Alloc(CoCFSExtent* out, DWORD units);

    // Resizes *extent to `units`. Shrinking keeps the start and releases the rest; growing
    // allocates anew (first fit), copies (CopyExtent) and releases the old extent. E_FAIL for
    // 0 units or a rest that cannot be released; the failures of Alloc, CopyExtent and Free are
    // returned and *extent is unchanged then. A failure of TruncateAt is not reported.
    HRESULT Realloc(CoCFSExtent* extent, DWORD units);

    // Gives `extent` back. E_FAIL when it starts where the lowest free extent starts, has no
    // units, lies outside the space or overlaps free space (a double release); E_OUTOFMEMORY when
    // the map cannot take it. Calls TruncateAt when the highest free extent grows downwards.
    HRESULT Free(const CoCFSExtent& extent);

    // Puts `extent` into the map (replacing one of the same start) and merges it with the free
    // extents directly below and above. E_OUTOFMEMORY when the map cannot take it.
    HRESULT InsertFree(const CoCFSExtent& extent);
    // Puts `extent` into the map without merging (rebuilding a map read from the archive).
    HRESULT PutExtent(const CoCFSExtent& extent);
    // Empties the map.
    void ClearFree() { free_.clear(); }

    // Copies the lowest free extent into the head pair; nothing when the map is empty.
    void UpdateHead();
    // The highest free extent ({0, end} when the map is empty).
    CoCFSExtent GetTail() const;
    // True when `extent` ends exactly where the highest free extent starts.
    bool TouchesTail(const CoCFSExtent& extent) const;
    // True when any unit of `extent` is free.
    bool OverlapsFree(const CoCFSExtent& extent) const;

    const std::map<DWORD, CoCFSExtent>& FreeMap() const { return free_; }
    const std::u16string& Name() const { return name_; }
    DWORD FreeCount() const { return *counter_; }

protected:
    ~CCoCFSAllocator() = default;
    // `head` and `counter` are the owner's fields that the allocator keeps current: the lowest
    // free extent and the free count (units or slots). Both must outlive the allocator.
    void Bind(CoCFSExtent* head, DWORD* counter) {
        head_ = head;
        counter_ = counter;
    }
    CCoCFSAllocator(const CCoCFSAllocator&) = delete;
    CCoCFSAllocator& operator=(const CCoCFSAllocator&) = delete;

private:
    // Checks a range that is given back: E_FAIL unless it has units, lies in the space and
    // overlaps no free extent.
    HRESULT CheckRelease(const CoCFSExtent& extent) const;
    // Puts a checked range back and keeps head, counter and the host's end current.
    HRESULT Release(const CoCFSExtent& extent, bool touchedTail);

    std::map<DWORD, CoCFSExtent> free_;
    std::u16string name_;
    CoCFSExtent* head_ = nullptr;
    DWORD* counter_ = nullptr;
    DWORD base_ = 0;
    DWORD end_ = 0;
    DWORD allocationEnd_ = 0;
};

// The slot allocator of one index block, which it holds as 1024 raw bytes. Its free runs are
// the block's free-slot chain (slot 1 and the first slot of each run); entries are read in place.
class CCoCFSIndexAllocator final : public CCoCFSAllocator {
public:
    // An allocator for the block at unit `start`, its bytes zero and its map empty.
    explicit CCoCFSIndexAllocator(DWORD start);

    // Entries never move inside a block.
    HRESULT CopyExtent(const CoCFSExtent&, const CoCFSExtent&) override { return E_NOTIMPL; }
    HRESULT ReserveExtent(const CoCFSExtent&, DWORD) override { return S_OK; }

    // Makes the block a new, empty one: links {0, 0}, one free run {126, 2}, 126 free slots.
    HRESULT InitEmpty();

    // Rebuilds the map and the free-slot count from the block's own chain of free runs. Each
    // run must lie in slots 2..127 above the one before it and have at least one slot, except
    // a final {0, 128}, which ends a chain without another run; the chain ends at the run that
    // reaches slot 128. E_FAIL for anything else (a damaged block).
    HRESULT LoadFreeRuns();

    // Lays the free runs out in the block: slot 1 = the lowest run, the first slot of every
    // run = the run after it. A block whose runs stop short of slot 128 (or that has none)
    // ends its chain with {0, 128}.
    void SerializeFreeRuns();

    // Places a new entry of `n` (1..255) characters: the slots are cleared and own slot, name,
    // flags and time are written. *slot = its first slot. E_OUTOFMEMORY when no run is large
    // enough.
    HRESULT NewEntry(const WCHAR* name, DWORD n, BYTE flags, ULONGLONG time, DWORD* slot);

    // The entry whose first slot is `slot`, or a null view when no valid entry starts there:
    // slot in 2..127, a name length of at least 1, all its slots inside the block and none of
    // them free, and its own-slot byte equal to `slot`.
    CoCFSEntryRef EntryAt(DWORD slot);

    // The slots of the longest free run: no entry of more slots fits the block.
    DWORD LargestFreeRun() const;

    // The block's place in the chain as far as the engine has walked it: increasing along the
    // chain, kUnknownOrdinal for a block the engine has not reached through the chain.
    static constexpr ULONGLONG kUnknownOrdinal = ~0ull;
    ULONGLONG ChainOrdinal() const { return ordinal_; }
    void SetChainOrdinal(ULONGLONG ordinal) { ordinal_ = ordinal; }

    BYTE* Bytes() { return block_; }
    const BYTE* Bytes() const { return block_; }
    DWORD Start() const { return start_; }
    DWORD FreeSlots() const { return freeSlots_; }
    CoCFSBlockLinks Links() const { return DecodeBlockLinks(block_); }
    void SetLinks(const CoCFSBlockLinks& links) { EncodeBlockLinks(links, block_); }

private:
    BYTE block_[kIndexBlockBytes] = {};
    DWORD start_;
    DWORD freeSlots_ = 0;
    ULONGLONG ordinal_ = kUnknownOrdinal;
    CoCFSExtent head_;  // written to slot 1 by SerializeFreeRuns
};

}  // namespace velmora::cfs
