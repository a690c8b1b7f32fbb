// CCoStack: ICoStack, a first-in first-out byte stream in blocks whose buffers are elements of
// a pool. The block list holds, from the front, the blocks with data, the write block, then
// read-empty blocks waiting to be filled again. Made by the object factory (which calls Init)
// or, aggregated, through the class map (then without a pool: Write stores nothing).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "framework/core/chunk_allocator.h"
#include "framework/include/velmora/containers.h"
#include "framework/include/velmora/utility.h"
#include "platform/com/com_ptr.h"
#include "platform/com/object.h"

namespace velmora {

class CCoStack final : public plat::com::Object<CCoStack, plat::com::Entry<ICoStack, IID_ICoStack>> {
public:
    static constexpr bool kAggregatable = true;

    // Buffer records a write keeps in place; a write of more new blocks uses a larger array.
    static constexpr size_t kScratchRecords = 512;

    CCoStack();
    ~CCoStack();

    // Gives every buffer back and releases the pool and the utility.
    void FinalRelease();

    // Set-up by the factory, before the stream is handed out. E_INVALIDARG for a maximum below
    // 2, a block size outside 4..65535, block size × maximum above 2^31 - 1, or a caller's pool
    // whose element size is not exactly the block size; E_FAIL without a published utility (or,
    // for a pool of its own, without its object factory); the failure of making its own pool
    // (chunks of block size × 128, elements of block size). Nothing is held on failure.
    // InitWith takes the utility given.
    HRESULT Init(DWORD blockSize, ICoPool* pool, DWORD maxBlocks);
    HRESULT InitWith(DWORD blockSize, ICoPool* pool, DWORD maxBlocks, ICoUtility* utility);

    HRESULT STDMETHODCALLTYPE Clear() override;
    int STDMETHODCALLTYPE Read(void* buffer, int length) override;
    int STDMETHODCALLTYPE GetCapacity() override;
    int STDMETHODCALLTYPE GetLength() override { return count_.load(std::memory_order_acquire); }
    int STDMETHODCALLTYPE GetBlockSize() override { return blockSize_; }
    int STDMETHODCALLTYPE Peek(void* buffer, int length) override;
    HRESULT STDMETHODCALLTYPE PopBlock(void** data, int* length) override;
    int STDMETHODCALLTYPE Write(const void* data, int length) override;
    HRESULT STDMETHODCALLTYPE Reset() override;

private:
    // A block: its buffer (one pool element) and its data, `length` bytes from `offset`.
    struct CoStackNode {
        BYTE* buffer = nullptr;
        uint16_t offset = 0;
        uint16_t length = 0;
    };

    // The block list is a ring over `ring_`: `size_` blocks from `head_`.
    CoStackNode& At(size_t position) {
        size_t slot = head_ + position;
        if (slot >= ring_.size()) slot -= ring_.size();
        return ring_[slot];
    }
    // Makes room for `blocks` blocks in the ring; false when it cannot.
    bool EnsureRoom(size_t blocks);
    void Append(BYTE* buffer, uint16_t length);
    // Moves the (emptied) front block to the end of the list, keeping the write block.
    void RotateFront();
    // Moves up to `wanted` bytes from the front to `destination`; the number moved.
    int TakeFront(BYTE* destination, int wanted);
    void ClearLocked();

    plat::com::ComPtr<ICoUtility> utility_;
    plat::com::ComPtr<ICoPool> pool_;
    CRITICAL_SECTION lock_;
    std::vector<CoStackNode> ring_;
    size_t head_ = 0;
    size_t size_ = 0;
    std::ptrdiff_t write_ = -1;  // the write block's position in the list; -1 before the first write
    std::atomic<int> count_{0};
    int blockSize_ = 4096;
    int maxBlocks_ = 1024;
    BYTE* spare_ = nullptr;
    BYTE* scratch_[kScratchRecords] = {};
    std::vector<BYTE*> largeScratch_;
};

// Makes a stream as the object factory does (see CCoStack::Init); E_OUTOFMEMORY when the object
// cannot be made. *out is null on failure.
HRESULT CreateCoStack(ICoPool* pool, DWORD maxBlocks, DWORD blockSize, ICoStack** out);

}  // namespace velmora
