// The chunk allocator of pools and lists: fixed-size elements carved from chunks of the memory
// service, each chunk's free elements kept as a chain of runs inside the elements themselves.
// Chunks stay until a purge and are numbered in creation order. Indexes keep the costs flat
// however many chunks there are: the first chunk in creation order with a free element is kept
// (a two-level bit set of the other chunks with free elements gives the next one when it fills up),
// and the chunk records live in a table keyed by the page their data starts in, so the chunk
// holding an address is found by looking at two pages: a hash table, or while chunks of a power
// of two in size lie close together a table with one record per page. One in-use bit per
// element lets a give-back be checked. Takes and give-backs are inline. Not thread-safe: its
// owner serialises every call.
#pragma once

#include <sys/single_threaded.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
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

// The lock of a pool or a list: a word that is 0 when free, 1 when held and 2 when held with
// threads possibly asleep on it. Taking it is one compare-and-swap and giving it back one
// exchange; only a holder that finds 2 wakes a sleeper, and only a taker that finds it held
// spins a little and then sleeps (std::atomic wait, a futex on Linux). While the process has a
// single thread (__libc_single_threaded: nothing else can take or wait) both are plain loads
// and stores, as glibc does for its own mutexes. Not re-entrant: a holder that takes it again
// waits forever.
class PoolLock {
public:
    void lock() {
        if (__libc_single_threaded && state_.load(std::memory_order_relaxed) == 0) {
            state_.store(1, std::memory_order_relaxed);
            return;
        }
        uint32_t expected = 0;
        if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
            LockContended();
    }
    void unlock() {
        // With one thread no one can be asleep on the lock.
        if (__libc_single_threaded) {
            state_.store(0, std::memory_order_release);
            return;
        }
        if (state_.exchange(0, std::memory_order_release) == 2) {
            state_.notify_one();
        }
    }

private:
    void LockContended();
    std::atomic<uint32_t> state_{0};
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
    // Where an element start lies: its chunk's slot and record, and its index there.
    struct Place {
        size_t slot = 0;
        uint32_t index = 0;
        Chunk* record = nullptr;
    };

    // A free element, adding a chunk from `memory` when no chunk has one; its number in
    // *number when asked. Null when the allocator is not configured, `memory` is null, the cap
    // is reached or a chunk (or the record of one) cannot be had; nothing changes then.
    [[gnu::always_inline]] BYTE* Take(ICoMemory* memory, UINT* number = nullptr) {
        if (firstFreeSlot_ == kNoSlot && !AddChunk(memory)) return nullptr;
        const size_t slot = firstFreeSlot_;
        Chunk& chunk = At(slot);
        const uint32_t index = chunk.head;
        BYTE* element = Data(chunk) + static_cast<size_t>(index) * elementSize_;
        if (number != nullptr) *number = FirstFreeNumber() * perChunk_ + index + 1;
        const RunHeader run = ReadHeader(element);
        SetUsed(chunk, index);
        recentSlot_ = slot;
        if (run.length >= 2) {
            chunk.head = index + 1;
            WriteHeader(element + elementSize_, run.length - 1, run.next);
        } else if (run.next != 0) {
            chunk.head = run.next;
        } else {
            chunk.head = kNoHead;
            ChunkFilled();
        }
        return element;
    }

    // Gives an element back. False, changing nothing, when `element` is not an element start
    // of a chunk here or is not handed out.
    [[gnu::always_inline]] bool Give(const void* element) {
        Place place;
        if (!FindHandedOut(element, &place)) return false;
        GiveAt(place);
        return true;
    }

    // The place of `element` when it is an element start here that is handed out.
    [[gnu::always_inline]] bool FindHandedOut(const void* element, Place* place) {
        const auto address = reinterpret_cast<std::uintptr_t>(element);
        // The chunk last taken from or given to holds most give-backs of a pool in steady
        // use; any other is looked up.
        size_t slot = recentSlot_;
        // The address's offset from the data start of the chunk in `slot`.
        std::uintptr_t offset = slot == kNoSlot ? ~std::uintptr_t{0} : address - At(slot).start;
        if (offset >= chunkSize_) {
            if (dense_) {
                // The records of the address's page and the page before, read at once: the
                // chunk starting in this page holds it when it starts at or before it, else only
                // the one starting in the page before can. Picked without a branch (for random
                // give-backs it is a coin toss, so a branch would be guessed wrong). The first
                // and the last slot are always empty, so both records exist for an address the
                // table covers.
                const std::uintptr_t i = (address >> pageShift_) - mapFirst_;
                if (i - 1 >= denseLast_) return false;  // before the second slot or past the last
                const std::uintptr_t inHere = address - At(i).start;
                const std::uintptr_t inBefore = address - At(i - 1).start;
                const std::uintptr_t before = std::uintptr_t{0} - static_cast<std::uintptr_t>(inHere >= chunkSize_);
                slot = i + before;  // i - 1 when `before` is all ones
                offset = (inHere & ~before) | (inBefore & before);
                if (offset >= chunkSize_) return false;
            } else {
                slot = SlotHoldingHashed(address);
                if (slot == kNoSlot) return false;
                offset = address - At(slot).start;
            }
        }
        Chunk& chunk = At(slot);
        uint32_t i;
        if (elementShift_ != 0) {
            // Elements of a power of two in size (most are): a shift and a mask.
            i = static_cast<uint32_t>(offset >> elementShift_);
            if ((offset & (elementSize_ - 1)) != 0) return false;  // not an element start
        } else {
            i = byElement_.Divide(static_cast<uint32_t>(offset));
            if (static_cast<std::uintptr_t>(i) * elementSize_ != offset) return false;  // not an element start
        }
        if (!IsUsed(chunk, i)) return false;                                   // not handed out
        place->slot = slot;
        place->index = i;
        place->record = &chunk;
        return true;
    }

    // Gives back the handed-out element at `place` (from FindHandedOut).
    [[gnu::always_inline]] void GiveAt(Place place) {
        const uint32_t index = place.index;
        Chunk& chunk = *place.record;
        ClearUsed(chunk, index);
        BYTE* given = Data(chunk) + static_cast<size_t>(index) * elementSize_;
        if (chunk.head == kNoHead) {
            WriteHeader(given, 1, 0);
            chunk.head = index;
            ChunkFreed(place.slot);
        } else if (chunk.head == 0) {
            // Element 0 cannot be named as a next run, so it stays the head; this one goes second.
            const RunHeader head = ReadHeader(Data(chunk));
            WriteHeader(given, 1, head.next);
            WriteHeader(Data(chunk), head.length, index);
        } else {
            WriteHeader(given, 1, chunk.head);
            chunk.head = index;
        }
        recentSlot_ = place.slot;
    }

    // The number of the element at `place`.
    UINT NumberAt(Place place) const { return numberAt_[place.slot] * perChunk_ + place.index + 1; }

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
        cursor->data = Data(At(slotOf_[c]));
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
    static constexpr uint32_t kNoChunk = 0xFFFFFFFFu;
    static constexpr uint32_t kNoHead = 0xFFFFFFFFu;
    static constexpr size_t kNoSlot = ~size_t{0};
    static constexpr uint32_t kInRecord = 32;  // chunks of up to this many elements keep their in-use bits in the record

    // An empty slot's data start: 2^63, which no user-space address reaches, so that
    // `address - start < chunk size` holds for no address and needs no test for emptiness.
    static constexpr std::uintptr_t kEmpty = std::uintptr_t{1} << 63;

    // A chunk's record: 16 bytes, four to a cache line. A give-back finds the chunk holding an
    // address and checks its in-use bit by reading one or two lines of the table: the hash table
    // of 10^4 chunks is 160 to 256 KB and stays in a core's cache while the elements do not; the
    // table of one slot per page may take up to 16 slots per chunk plus 1024.
    struct Chunk {
        std::uintptr_t start = kEmpty;  // the data start: the first 16-aligned address of the block
        uint32_t head = kNoHead;        // the free chain's first element; kNoHead when none is free
        uint32_t used = 0;              // the in-use bits of a chunk of up to kInRecord elements;
                                        // for larger chunks its number (its bits are in usedMore_)
    };
    static BYTE* Data(const Chunk& chunk) { return reinterpret_cast<BYTE*>(chunk.start); }
    // Buckets of the hashed table: four records, one cache line (slots 4b to 4b + 3).
    static constexpr size_t kPerBucket = 4;
    // Hands out memory on cache-line boundaries, so that every bucket is one line.
    template <class T>
    struct LineAllocator {
        using value_type = T;
        LineAllocator() = default;
        template <class U>
        LineAllocator(const LineAllocator<U>&) {}
        T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{64})); }
        void deallocate(T* p, size_t) { ::operator delete(p, std::align_val_t{64}); }
        bool operator==(const LineAllocator&) const { return true; }
    };
    using Table = std::vector<Chunk, LineAllocator<Chunk>>;
    Chunk& At(size_t slot) { return table_[slot]; }
    const Chunk& At(size_t slot) const { return table_[slot]; }

    // The in-use bit of element `index` of `chunk`: in the record for chunks of up to
    // kInRecord elements, else in usedMore_ (wordsPerChunk_ words per chunk number, which the
    // record holds), so the bits stay put when records move.
    bool IsUsed(const Chunk& chunk, uint32_t index) const {
        if (wordsPerChunk_ == 0) return (chunk.used >> index) & 1u;
        return (usedMore_[chunk.used * wordsPerChunk_ + index / 64] >> (index % 64)) & 1u;
    }
    void SetUsed(Chunk& chunk, uint32_t index) {
        if (wordsPerChunk_ == 0) {
            chunk.used |= uint32_t{1} << index;
        } else {
            usedMore_[chunk.used * wordsPerChunk_ + index / 64] |= uint64_t{1} << (index % 64);
        }
    }
    void ClearUsed(Chunk& chunk, uint32_t index) {
        if (wordsPerChunk_ == 0) {
            chunk.used &= ~(uint32_t{1} << index);
        } else {
            usedMore_[chunk.used * wordsPerChunk_ + index / 64] &= ~(uint64_t{1} << (index % 64));
        }
    }

    // The table is keyed by the page a chunk's data starts in. Pages are 2^pageShift_ bytes,
    // the smallest power of two that holds a chunk's data, so a chunk's data ends in its first
    // page or the next one: the chunk holding an address starts in the address's page or in
    // the page before. Hashed: a record goes into the first bucket from its page's home bucket
    // with a free slot; buckets fill from slot 0 and are never emptied but all together by a
    // purge, so a search goes on past a bucket only when that bucket is full. At most three
    // quarters of the slots are used.
    size_t HomeBucket(std::uintptr_t page) const {
        return static_cast<size_t>((static_cast<uint64_t>(page) * 0x9E3779B97F4A7C15ull) >> bucketShift_);
    }
    size_t SlotCount() const { return table_.size(); }
    // Chunks of a power of two in size start at most once in a page (pages are then the chunk
    // size), and while their data lie close together the table has one slot per page instead:
    // slot i holds the chunk whose data starts in page mapFirst_ + i. The first and the last
    // slot are always empty, so an address in a chunk's page or the next finds both slots it
    // needs (FindHandedOut reads them).

    // The slot of the chunk whose data holds `address` in the hashed table, or kNoSlot. Both
    // home buckets' eight slots are tested, and the one that holds it picked, without branching
    // on which it is (random give-backs would guess wrong most of the time).
    size_t SlotHoldingHashed(std::uintptr_t address) const;
    // The rest of the search: a full home bucket passes records on to the buckets after it.
    size_t SlotHoldingPastFull(std::uintptr_t address, size_t here, size_t before) const;
    size_t SlotHoldingAfter(std::uintptr_t address, size_t bucket) const;
    // How records are placed: one slot per page from page `first`, or hashed over 2^(64 - shift) buckets.
    struct Layout {
        bool dense = false;
        std::uintptr_t first = 0;
        unsigned shift = 64;
    };
    // The empty slot where a chunk whose data starts at `start` goes in `table` laid out as `layout`.
    size_t FreeSlot(const Table& table, const Layout& layout, std::uintptr_t start) const;
    // Moves every record into a new table of `buckets` buckets laid out as `layout` (may throw
    // std::bad_alloc, changing nothing).
    void Rebuild(const Layout& layout, size_t buckets);
    // Makes room in the hashed table for one more chunk; `rehash` moves every record into a
    // new hash table of that size whatever the table is now (may throw std::bad_alloc).
    void ReserveSlot(bool rehash = false);
    // Makes the one-slot-per-page table cover the pages a chunk starting at `start` needs,
    // growing it; false when that would take more than a few slots per chunk (may throw std::bad_alloc).
    bool CoverDense(std::uintptr_t start);
    bool AddChunk(ICoMemory* memory);
    void MarkFree(UINT chunk, bool hasFree);
    // The number of the first chunk with a free element (firstFreeSlot_ is set).
    UINT FirstFreeNumber() {
        if (firstFreeNumber_ == kNoChunk) firstFreeNumber_ = numberAt_[firstFreeSlot_];
        return firstFreeNumber_;
    }
    // The first chunk with a free element gave its last one: the next, in creation order, is
    // taken out of the bit set.
    void ChunkFilled() {
        if (chunksWithFree_ == 0) {
            firstFreeSlot_ = kNoSlot;
            firstFreeNumber_ = kNoChunk;
        } else {
            NextFirstFree();
        }
    }
    void NextFirstFree();
    // The chunk in `slot`, full until now, took an element back. With no other chunk free it is
    // the first; its number is looked up only when needed.
    void ChunkFreed(size_t slot) {
        if (firstFreeSlot_ == kNoSlot) {
            firstFreeSlot_ = slot;
            firstFreeNumber_ = kNoChunk;
            return;
        }
        const UINT c = numberAt_[slot];
        const UINT first = FirstFreeNumber();
        if (c < first) {
            MarkFree(first, true);
            firstFreeSlot_ = slot;
            firstFreeNumber_ = c;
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
    size_t wordsPerChunk_ = 0;  // in-use words per slot in usedMore_; 0 when the record holds them
    unsigned pageShift_ = 0;
    unsigned elementShift_ = 0;  // log2 of the element size when it is a power of two above 1; else 0
    unsigned bucketShift_ = 64;  // 64 - log2(buckets)
    bool mapFits_ = false;       // chunks are a power of two in size: a slot per page can serve
    bool dense_ = false;         // the table has a slot per page (and holds chunks)
    bool mapRefused_ = false;    // hashed until a purge: the chunks lie too far apart
    std::uintptr_t mapFirst_ = 0;     // with a slot per page: the page of slot 0
    size_t denseLast_ = 0;            // with a slot per page: the last slot's index; else 0
    Divider byElement_;   // offsets in a chunk → element indexes
    Divider byPerChunk_;  // element numbers → chunk numbers
    ULONGLONG maxElements_ = 0;
    Table table_;                     // the chunk records (hashed: a power of two of buckets)
    std::vector<uint32_t> numberAt_;  // slot → the chunk's number, in creation order
    std::vector<uint64_t> usedMore_;  // in-use bits of chunks of more than kInRecord elements, per chunk number
    std::vector<uint32_t> slotOf_;    // chunk number → its slot
    std::vector<void*> blocks_;       // what the memory service handed out, per chunk
    size_t firstFreeSlot_ = kNoSlot;  // the first chunk in creation order with a free element
    UINT firstFreeNumber_ = kNoChunk; // its number; kNoChunk until looked up
    size_t recentSlot_ = kNoSlot;     // the slot of the chunk last taken from or given to
    // The chunks with a free element other than the first: bit c of hasFree_ for chunk c, and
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
