// The chunk allocator of pools and lists: fixed-size elements carved from chunks of the memory
// service, each chunk's free elements kept as a chain of runs inside the elements themselves.
// Chunks stay until a purge, in creation order. Two indexes keep the costs flat however many
// chunks there are: a two-level bit set of the chunks that have a free element (the first one in
// creation order gives the next element) and the chunks' data starts in address order (for the chunk
// that holds an address). One in-use bit per element lets a give-back be checked. Not
// thread-safe: its owner serialises every call.
#pragma once

#include <cstdint>
#include <memory>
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
    UINT ChunkCount() const { return static_cast<UINT>(chunks_.size()); }

    // Where an element start lies: its chunk and its index there.
    struct Place {
        UINT chunk = 0;
        UINT index = 0;
    };

    // A free element, adding a chunk from `memory` when no chunk has one; its number in
    // *number when asked. Null when the allocator is not configured, `memory` is null, the cap
    // is reached or a chunk (or the record of one) cannot be had; nothing changes then.
    BYTE* Take(ICoMemory* memory, UINT* number = nullptr);

    // Gives an element back. False, changing nothing, when `element` is not an element start
    // of a chunk here or is not handed out.
    bool Give(const void* element);

    // The place of `element` when it is an element start here that is handed out.
    bool FindHandedOut(const void* element, Place* place) const;

    // Gives back the handed-out element at `place` (from FindHandedOut).
    void GiveAt(Place place);

    // The number of the element at `place`.
    UINT NumberAt(Place place) const { return place.chunk * perChunk_ + place.index + 1; }

    // Gives every chunk back to `memory` and forgets them.
    void Purge(ICoMemory* memory);

    // The element of a number (chunk number × elements per chunk + index + 1); null for 0.
    BYTE* ElementOf(UINT number) const;

private:
    struct Chunk {
        BYTE* head = nullptr;  // the free chain's first element, null when none is free
        uint32_t headIndex = 0;  // its index, when there is one
        void* block = nullptr;  // what the memory service handed out
        BYTE* data = nullptr;   // the first 16-aligned address of the block
        uint64_t usedInline = 0;  // the in-use bits of a chunk of up to 64 elements
        std::unique_ptr<uint64_t[]> usedMore;  // one bit per element, for larger chunks
        uint64_t* Used() { return usedMore ? usedMore.get() : &usedInline; }
        const uint64_t* Used() const { return usedMore ? usedMore.get() : &usedInline; }
    };
    // The address index: memory is cut into windows of 2^windowShift_ bytes, the smallest
    // power of two that holds a chunk's data. A chunk's data touches one or two windows, and a
    // window meets at most three chunks (each is longer than half a window). An open-addressed
    // table maps each touched window to those chunks.
    struct Window {
        std::uintptr_t key = 0;  // window number + 1; 0 for an empty slot
        uint32_t chunks[3] = {kNoChunk, kNoChunk, kNoChunk};
    };
    static constexpr uint32_t kNoChunk = 0xFFFFFFFFu;

    // Makes room for `more` windows; false when the table cannot grow.
    bool ReserveWindows(size_t more);
    Window& WindowSlot(std::uintptr_t key);
    const Window* FindWindow(std::uintptr_t key) const;

    // The place of an element start here; false when it is none.
    bool Locate(const void* element, Place* place) const;
    bool AddChunk(ICoMemory* memory);
    void MarkFree(UINT chunk, bool hasFree);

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
    Divider byElement_;   // offsets in a chunk → element indexes
    Divider byPerChunk_;  // element numbers → chunk numbers
    ULONGLONG maxElements_ = 0;
    std::vector<Chunk> chunks_;
    std::vector<Window> windows_;     // a power of two in size, at most half full
    size_t windowCount_ = 0;
    unsigned windowShift_ = 0;
    std::vector<uint64_t> hasFree_;   // bit c: chunk c has a free element
    std::vector<uint64_t> summary_;   // bit w: word w of hasFree_ is not 0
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
