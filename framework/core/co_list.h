// CCoList: ICoList over the chunk allocator. An element is 8 bytes of links (the previous and
// the next element's number, 4 bytes each, 0 for none; see ChunkAllocator::ElementOf) followed
// by the payload; a free element carries the free chain's run header in place of the links.
// Made by the object factory (which sets the stride and calls Init) or, aggregated, through the
// class map (then without chunks: Insert answers null).
#pragma once

#include <atomic>
#include <mutex>
#include <memory>
#include <vector>

#include "framework/core/chunk_allocator.h"
#include "framework/include/velmora/containers.h"
#include "framework/include/velmora/memory.h"
#include "platform/com/com_ptr.h"
#include "platform/com/object.h"

namespace velmora {

class CCoList final : public plat::com::Object<CCoList, plat::com::Entry<ICoList, IID_ICoList>> {
public:
    static constexpr bool kAggregatable = true;

    // The bytes of links in front of the payload.
    static constexpr UINT kLinkBytes = 8;

    // The stride for `payloadSize` bytes of payload: (payload + 23) rounded down to 16, in 64
    // bits; false when it does not fit in 32 bits.
    static bool StrideFor(DWORD payloadSize, UINT* stride);

    CCoList();
    ~CCoList();

    // Gives every chunk back (also while iterators are open), frees the iterator records and
    // releases the memory service.
    void FinalRelease();

    // Set-up by the factory, before the list is handed out: the stride, then Init with the
    // requested chunk size (answers as CCoPool::Init). InitWith takes the service given.
    void SetStride(UINT stride) { stride_ = stride; }
    HRESULT Init(UINT requestedChunkSize);
    HRESULT InitWith(UINT requestedChunkSize, ICoMemory* memory);

    CoListIterator STDMETHODCALLTYPE CreateIterator() override;
    HRESULT STDMETHODCALLTYPE DestroyIterator(CoListIterator iterator) override;
    UINT STDMETHODCALLTYPE GetChunkCount() override;
    UINT STDMETHODCALLTYPE GetChunkSize() override { return chunkSize_.load(std::memory_order_relaxed); }
    UINT STDMETHODCALLTYPE GetCount() override { return count_.load(std::memory_order_relaxed); }
    UINT STDMETHODCALLTYPE GetElementSize() override { return stride_; }
    CoListElement STDMETHODCALLTYPE Insert(const void* data, UINT size) override;
    HRESULT STDMETHODCALLTYPE Next(CoListIterator iterator, void** payload) override;
    HRESULT STDMETHODCALLTYPE Purge() override;
    HRESULT STDMETHODCALLTYPE Remove(CoListElement element) override;
    HRESULT STDMETHODCALLTYPE Reset(CoListIterator iterator) override;

private:
    struct IteratorRecord {
        UINT current = 0;          // the number of the element it stands on; 0 past the end
        BYTE* element = nullptr;   // that element
        ChunkAllocator::Cursor cursor;  // the chunk it walks in
    };

    // Puts an iterator on the element numbered `number` (0: past the end).
    void Place(IteratorRecord& record, UINT number) const {
        record.current = number;
        record.element = chunks_.ElementOf(number, &record.cursor);
    }
    // Forgets the chunks: every cursor is reset and every iterator is past the end.
    void ForgetChunks();

    // The record of a handle this list made and has not freed, or null. The record last found
    // is checked first, so a walk finds its iterator in constant time however many are open.
    IteratorRecord* FindIterator(CoListIterator iterator);
    void SetPrev(UINT number, UINT prev);
    void SetNext(UINT number, UINT next);

    plat::com::ComPtr<ICoMemory> memory_;
    PoolLock lock_;  // not re-entrant: nothing done under it re-enters the list
    ChunkAllocator chunks_;
    std::vector<std::unique_ptr<IteratorRecord>> iterators_;
    IteratorRecord* recentIterator_ = nullptr;  // one of iterators_, or null
    ChunkAllocator::Cursor linkCursor_;         // for the links Insert and Remove change
    std::atomic<UINT> count_{0};
    std::atomic<UINT> chunkSize_{0};
    UINT stride_ = 0;
    UINT first_ = 0;
    UINT last_ = 0;
};

// Makes a list of `payloadSize`-byte payloads in chunks of about `chunkSize` bytes, as the
// object factory does: E_INVALIDARG when the stride would not fit in 32 bits or the chunk
// request is below one element, E_FAIL without a published memory service, E_OUTOFMEMORY when
// the object cannot be made. *out is null on failure.
HRESULT CreateCoList(UINT chunkSize, DWORD payloadSize, ICoList** out);

}  // namespace velmora
