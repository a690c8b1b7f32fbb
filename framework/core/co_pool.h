// CCoPool: ICoPool over the chunk allocator, with chunks from the memory service. Made by the
// object factory, which sets the element size and calls Init; it has no class-map entry.
#pragma once

#include <atomic>
#include <mutex>

#include "framework/core/chunk_allocator.h"
#include "framework/include/velmora/containers.h"
#include "framework/include/velmora/memory.h"
#include "platform/com/com_ptr.h"
#include "platform/com/object.h"

namespace velmora {

class CCoPool final : public plat::com::Object<CCoPool, plat::com::Entry<ICoPool, IID_ICoPool>> {
public:
    CCoPool();
    ~CCoPool();

    // Gives every chunk back and releases the memory service.
    void FinalRelease();

    // Set-up by the factory, before the pool is handed out: the element size (a multiple of 16,
    // at least 16), then Init with the requested chunk size. Init answers E_INVALIDARG when the
    // request is below one element or the chunk would not fit in 32 bits, E_FAIL when no memory
    // service is published; else the chunk size becomes the request rounded up to whole
    // elements and the published memory service is held. InitWith takes the service given.
    void SetElementSize(UINT elementSize) { elementSize_ = elementSize; }
    HRESULT Init(UINT requestedChunkSize);
    HRESULT InitWith(UINT requestedChunkSize, ICoMemory* memory);

    void* STDMETHODCALLTYPE Alloc() override;
    HRESULT STDMETHODCALLTYPE Free(void* element) override;
    UINT STDMETHODCALLTYPE GetChunkCount() override;
    UINT STDMETHODCALLTYPE GetChunkSize() override { return chunkSize_.load(std::memory_order_relaxed); }
    UINT STDMETHODCALLTYPE GetCount() override { return count_.load(std::memory_order_relaxed); }
    UINT STDMETHODCALLTYPE GetElementSize() override { return elementSize_; }
    HRESULT STDMETHODCALLTYPE Purge() override;

private:
    plat::com::ComPtr<ICoMemory> memory_;
    PoolLock lock_;  // not re-entrant: nothing done under it re-enters the pool
    ChunkAllocator chunks_;
    std::atomic<UINT> count_{0};
    std::atomic<UINT> chunkSize_{0};
    UINT elementSize_ = 0;
};

// Makes a pool of `elementSize`-byte elements (already rounded to 16) in chunks of about
// `chunkSize` bytes, as the object factory does: E_INVALIDARG for a chunk request below one
// element, E_FAIL without a published memory service, E_OUTOFMEMORY when the object cannot be
// made. *out is null on failure.
HRESULT CreateCoPool(UINT chunkSize, UINT elementSize, ICoPool** out);

}  // namespace velmora
