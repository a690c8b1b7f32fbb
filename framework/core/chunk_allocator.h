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

    // A free element, adding a chunk from `memory` when no chunk has one. Null when the
    // allocator is not configured, `memory` is null, the cap is reached or a chunk (or the
    // record of one) cannot be had; nothing changes then.
    BYTE* Take(ICoMemory* memory);

    // Gives an element back. False, changing nothing, when `element` is not an element start
    // of a chunk here or is not handed out.
    bool Give(const void* element);

    // True when `element` is an element start here that is handed out.
    bool IsHandedOut(const void* element) const;

    // Gives every chunk back to `memory` and forgets them.
    void Purge(ICoMemory* memory);

    // The number of a handed-out element (chunk number × elements per chunk + index + 1), and
    // the element of a number; 0 and null stand for none.
    UINT NumberOf(const void* element) const;
    BYTE* ElementOf(UINT number) const;

private:
    struct Chunk {
        BYTE* head = nullptr;  // the free chain's first element, null when none is free
        void* block = nullptr;  // what the memory service handed out
        BYTE* data = nullptr;   // the first 16-aligned address of the block
        uint64_t usedInline = 0;  // the in-use bits of a chunk of up to 64 elements
        std::unique_ptr<uint64_t[]> usedMore;  // one bit per element, for larger chunks
        uint64_t* Used() { return usedMore ? usedMore.get() : &usedInline; }
        const uint64_t* Used() const { return usedMore ? usedMore.get() : &usedInline; }
    };
    struct Start {
        std::uintptr_t data;
        UINT chunk;
    };

    // The chunk and element index of an element start here; false when it is none.
    bool Locate(const void* element, UINT* chunk, UINT* index) const;
    bool AddChunk(ICoMemory* memory);
    void MarkFree(UINT chunk, bool hasFree);

    UINT elementSize_ = 0;
    UINT chunkSize_ = 0;
    UINT perChunk_ = 0;
    ULONGLONG maxElements_ = 0;
    std::vector<Chunk> chunks_;
    std::vector<Start> starts_;       // sorted by data start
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
