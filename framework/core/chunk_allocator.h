// The chunk allocator of pools and lists: fixed-size elements carved from chunks of the memory
// service, each chunk's free elements kept as a chain of runs inside the elements themselves.
// Chunks stay until a purge and are numbered in creation order. Indexes keep the costs flat
// however many chunks there are: the first chunk in creation order with a free element is kept
// (a two-level bit set of the other chunks with free elements gives the next one when it fills up),
// and the chunk records live in a hash table keyed by the page their data starts in, so the
// chunk holding an address is found by looking at two pages. One in-use bit per element lets a
// give-back be checked. Takes and give-backs are inline. Not thread-safe: its owner serialises
// every call.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "framework/include/velmora/memory.h"
#include "platform/com/object.h"
#include "platform/win32/sync.h"

namespace velmora {

// Holds a critical section for the scope.
class SectionLock {
public:
    explicit SectionLock(CRITICAL_SECTION& section) : section_(section) { EnterCriticalSection(&section_); }
    ~SectionLock() { LeaveCriticalSection(&section_); }
    SectionLock(const SectionLock&) = delete;
    SectionLock& operator=(const SectionLock&) = delete;

private:
    CRITICAL_SECTION& section_;
};

class ChunkAllocator {
public:
    ChunkAllocator() = default;
    ~ChunkAllocator();  // the owner purges first; chunks still held here are a leak of its own
    ChunkAllocator(const ChunkAllocator&) = delete;
    ChunkAllocator& operator=(const ChunkAllocator&) = delete;

    // The chunk size, in 64 bits, for `request` bytes of elements of `elementSize` bytes: the
    // request rounded up to whole elements. False when the request is below one element or the
    // chunk with its 15 bytes of alignment slack does not fit in 32 bits.
    static bool ChunkSizeFor(ULONGLONG request, UINT elementSize, UINT* chunkSize);

    // Sets the sizes (no chunk may be held). `maxElements` caps the elements of all chunks
    // together: a chunk that would pass it is not added.
    void Configure(UINT elementSize, UINT chunkSize, ULONGLONG maxElements);

    UINT ElementSize() const { return elementSize_; }
    UINT ChunkSize() const { return chunkSize_; }
    UINT ChunkCount() const { return static_cast<UINT>(slotOf_.size()); }

private:
    struct Chunk;

public:
    // Where an element start lies: its chunk, its index there, and the chunk's record.
    struct Place {
        UINT chunk = 0;
        UINT index = 0;
        Chunk* record = nullptr;
    };

    // A free element, adding a chunk from `memory` when no chunk has one; its number in
    // *number when asked. Null when the allocator is not configured, `memory` is null, the cap
    // is reached or a chunk (or the record of one) cannot be had; nothing changes then.
    BYTE* Take(ICoMemory* memory, UINT* number = nullptr) {
        if (firstFree_ == kNoChunk && !AddChunk(memory)) return nullptr;
        const UINT c = firstFree_;
        Chunk& chunk = table_[firstFreeSlot_];
        BYTE* element = chunk.head;
        const uint32_t index = chunk.headIndex;
        const RunHeader run = ReadHeader(element);
        if (run.length < 2) {
            chunk.headIndex = run.next;
            if (run.next == 0) {
                chunk.head = nullptr;
                ChunkFilled();
            } else {
                chunk.head = chunk.data + static_cast<size_t>(run.next) * elementSize_;
            }
        } else {
            chunk.headIndex = index + 1;
            chunk.head = element + elementSize_;
            WriteHeader(chunk.head, run.length - 1, run.next);
        }
        *UsedWord(chunk, index) |= Bit(index);
        recentSlot_ = static_cast<size_t>(&chunk - table_.data());
        if (number != nullptr) *number = c * perChunk_ + index + 1;
        return element;
    }

    // Gives an element back. False, changing nothing, when `element` is not an element start
    // of a chunk here or is not handed out.
    bool Give(const void* element) {
        Place place;
        if (!FindHandedOut(element, &place)) return false;
        GiveAt(place);
        return true;
    }

    // The place of `element` when it is an element start here that is handed out.
    bool FindHandedOut(const void* element, Place* place) {
        const auto address = reinterpret_cast<std::uintptr_t>(element);
        // The chunk last taken from or given to holds most give-backs; any other is looked up.
        Chunk* chunk = recentSlot_ == kNoSlot ? nullptr : &table_[recentSlot_];
        if (chunk == nullptr || address - reinterpret_cast<std::uintptr_t>(chunk->data) >= chunkSize_) {
            chunk = ChunkHolding(address);
            if (chunk == nullptr) return false;
        }
        const std::uintptr_t offset = address - reinterpret_cast<std::uintptr_t>(chunk->data);
        if (offset > static_cast<std::uintptr_t>(chunkSize_) - elementSize_) return false;
        const uint32_t i = byElement_.Divide(static_cast<uint32_t>(offset));
        if (static_cast<std::uintptr_t>(i) * elementSize_ != offset) return false;  // not an element start
        if ((*UsedWord(*chunk, i) & Bit(i)) == 0) return false;                     // not handed out
        place->chunk = chunk->number;
        place->index = i;
        place->record = chunk;
        return true;
    }

    // Gives back the handed-out element at `place` (from FindHandedOut).
    void GiveAt(Place place) {
        const UINT c = place.chunk;
        const uint32_t index = place.index;
        Chunk& chunk = *place.record;
        const size_t slot = static_cast<size_t>(place.record - table_.data());
        *UsedWord(chunk, index) &= ~Bit(index);
        BYTE* given = chunk.data + static_cast<size_t>(index) * elementSize_;
        if (chunk.head == nullptr) {
            WriteHeader(given, 1, 0);
            chunk.head = given;
            chunk.headIndex = index;
            ChunkFreed(c, slot);
        } else if (chunk.headIndex == 0) {
            // Element 0 cannot be named as a next run, so it stays the head; this one goes second.
            const RunHeader head = ReadHeader(chunk.head);
            WriteHeader(given, 1, head.next);
            WriteHeader(chunk.head, head.length, index);
        } else {
            WriteHeader(given, 1, chunk.headIndex);
            chunk.head = given;
            chunk.headIndex = index;
        }
        recentSlot_ = slot;
    }

    // The number of the element at `place`.
    UINT NumberAt(Place place) const { return place.chunk * perChunk_ + place.index + 1; }

    // Gives every chunk back to `memory` and forgets them.
    void Purge(ICoMemory* memory);

    // A walker's memory of the chunk it was last in, so that a step to an element of the same
    // chunk needs no division. Valid until a purge.
    struct Cursor {
        UINT first = 0;        // the number of the chunk's element 0; 0 for none
        BYTE* data = nullptr;  // the chunk's data start
    };

    // The element of a number (chunk number × elements per chunk + index + 1); null for 0.
    // `cursor` then names the chunk of `number` (unchanged for 0).
    BYTE* ElementOf(UINT number, Cursor* cursor) const {
        const UINT offset = number - cursor->first;
        if (cursor->first != 0 && offset < perChunk_) return cursor->data + static_cast<size_t>(offset) * elementSize_;
        if (number == 0) return nullptr;
        const UINT n = number - 1;
        const UINT c = byPerChunk_.Divide(n);
        cursor->first = c * perChunk_ + 1;
        cursor->data = Record(c).data;
        return cursor->data + static_cast<size_t>(n - c * perChunk_) * elementSize_;
    }

private:
    // A free run's header, in the first 8 bytes of its first element.
    struct RunHeader {
        uint32_t length;  // free elements from here on
        uint32_t next;    // index of the next run's first element; 0 for none
    };
    static RunHeader ReadHeader(const BYTE* element) {
        RunHeader header;
        std::memcpy(&header, element, sizeof header);
        return header;
    }
    static void WriteHeader(BYTE* element, uint32_t length, uint32_t next) {
        const RunHeader header{length, next};
        std::memcpy(element, &header, sizeof header);
    }
    static uint64_t Bit(uint32_t index) { return uint64_t{1} << (index % 64); }
    static constexpr uint32_t kNoChunk = 0xFFFFFFFFu;
    static constexpr size_t kNoSlot = ~size_t{0};

    // A chunk's record, a slot of the table: everything a take or a give-back touches, in one
    // cache line. A slot without data is empty.
    struct alignas(32) Chunk {
        BYTE* data = nullptr;    // the first 16-aligned address of the block
        BYTE* head = nullptr;    // the free chain's first element, null when none is free
        uint64_t used = 0;       // the in-use bits of a chunk of up to 64 elements
        uint32_t headIndex = 0;  // the head's index, when there is one
        uint32_t number = 0;     // the chunk's number, in creation order
    };
    Chunk& Record(UINT c) { return table_[slotOf_[c]]; }
    const Chunk& Record(UINT c) const { return table_[slotOf_[c]]; }

    // The in-use word of element `index` of `chunk`: in the record for chunks of up to 64
    // elements, else in usedMore_ (wordsPerChunk_ words per chunk).
    uint64_t* UsedWord(Chunk& chunk, uint32_t index) {
        if (wordsPerChunk_ == 0) return &chunk.used;
        return &usedMore_[static_cast<size_t>(chunk.number) * wordsPerChunk_ + index / 64];
    }
    const uint64_t* UsedWord(const Chunk& chunk, uint32_t index) const {
        if (wordsPerChunk_ == 0) return &chunk.used;
        return &usedMore_[static_cast<size_t>(chunk.number) * wordsPerChunk_ + index / 64];
    }

    // The table is keyed by the page a chunk's data starts in. Pages are 2^pageShift_ bytes,
    // the smallest power of two that holds a chunk's data, so a chunk's data ends in its first
    // page or the next one: the chunk holding an address starts in the address's page or in
    // the page before. Open addressing, a power of two in size, at most half full.
    static size_t Hash(std::uintptr_t page, size_t mask) {
        return static_cast<size_t>((static_cast<uint64_t>(page) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    }
    // The record of the chunk whose data holds `address`, or null.
    Chunk* ChunkHolding(std::uintptr_t address);
    // The empty slot where a chunk whose data starts at `data` goes in `table`.
    size_t FreeSlot(const std::vector<Chunk>& table, const BYTE* data) const;
    // Makes room in the table for one more chunk (may throw std::bad_alloc).
    void ReserveSlot();
    bool AddChunk(ICoMemory* memory);
    void MarkFree(UINT chunk, bool hasFree);
    // The first chunk with a free element gave its last one: the next, in creation order, is
    // taken out of the bit set.
    void ChunkFilled() {
        if (chunksWithFree_ == 0) {
            firstFree_ = kNoChunk;
            firstFreeSlot_ = kNoSlot;
        } else {
            NextFirstFree();
        }
    }
    void NextFirstFree();
    // Chunk `c` (in table slot `slot`), full until now, took an element back.
    void ChunkFreed(UINT c, size_t slot) {
        if (c < firstFree_) {
            if (firstFree_ != kNoChunk) MarkFree(firstFree_, true);
            firstFree_ = c;
            firstFreeSlot_ = slot;
        } else {
            MarkFree(c, true);
        }
    }

    // Division by a fixed 32-bit divisor of 2 or more, for 32-bit numerators, as a multiplication
    // by a 64-bit reciprocal (exact for every such numerator and divisor).
    struct Divider {
        uint64_t reciprocal = 0;
        uint32_t divisor = 0;
        void Set(uint32_t d) {
            divisor = d;
            reciprocal = d < 2 ? 0 : ~uint64_t{0} / d + 1;
        }
        uint32_t Divide(uint32_t n) const {
            if (divisor < 2) return n;
            return static_cast<uint32_t>((static_cast<unsigned __int128>(reciprocal) * n) >> 64);
        }
    };

    UINT elementSize_ = 0;
    UINT chunkSize_ = 0;
    UINT perChunk_ = 0;
    size_t wordsPerChunk_ = 0;  // in-use words per chunk in usedMore_; 0 when the record holds them
    unsigned pageShift_ = 0;
    Divider byElement_;   // offsets in a chunk → element indexes
    Divider byPerChunk_;  // element numbers → chunk numbers
    ULONGLONG maxElements_ = 0;
    std::vector<Chunk> table_;        // the chunk records
    std::vector<size_t> slotOf_;      // chunk number → its slot in table_
    std::vector<void*> blocks_;       // what the memory service handed out, per chunk
    std::vector<uint64_t> usedMore_;  // in-use bits of chunks of more than 64 elements
    UINT firstFree_ = kNoChunk;       // the first chunk in creation order with a free element
    size_t firstFreeSlot_ = kNoSlot;  // its slot
    size_t recentSlot_ = kNoSlot;     // the slot of the chunk last taken from or given to
    // The chunks with a free element other than firstFree_: bit c of hasFree_ for chunk c, and
    // bit w of summary_ when word w of hasFree_ is not 0.
    std::vector<uint64_t> hasFree_;
    std::vector<uint64_t> summary_;
    size_t chunksWithFree_ = 0;       // the bits set in hasFree_
};

// Makes a pool or a list `D` for the object factory: `size` is given to it by `setSize` (the
// element size or the stride), then `init` (its Init or InitWith) sets it up with the rest.
// E_OUTOFMEMORY when the object cannot be made; the failure of `init`, with the object
// released. *out is null on failure.
template <class D, class I, class InitFn>
HRESULT MakeChunked(void (D::*setSize)(UINT), UINT size, InitFn init, I** out) {
    *out = nullptr;
    D* made = nullptr;
    if (FAILED(plat::com::CreateObject(&made))) return E_OUTOFMEMORY;
    (made->*setSize)(size);
    const HRESULT hr = init(made);
    if (FAILED(hr)) {
        made->Release();
        return hr;
    }
    *out = made;
    return S_OK;
}

}  // namespace velmora
