// CCoPool: every change and the chunk count under the pool's lock; the sizes and the count of
// elements handed out are read without it.
#include "framework/core/co_pool.h"

#include "framework/base/published.h"

namespace velmora {

CCoPool::CCoPool() = default;

CCoPool::~CCoPool() = default;

void CCoPool::FinalRelease() {
    Purge();
    memory_.Reset();
}

HRESULT CCoPool::Init(UINT requestedChunkSize) {
    return InitWith(requestedChunkSize, HoldPublished(&PublishedServices::memory).Get());
}

HRESULT CCoPool::InitWith(UINT requestedChunkSize, ICoMemory* memory) {
    UINT chunkSize = 0;
    if (!ChunkAllocator::ChunkSizeFor(requestedChunkSize, elementSize_, &chunkSize)) return E_INVALIDARG;
    if (memory == nullptr) return E_FAIL;
    std::lock_guard<PoolLock> hold(lock_);
    chunks_.Purge(memory_.Get());
    count_.store(0, std::memory_order_relaxed);
    memory_ = plat::com::ComPtr<ICoMemory>(memory);
    chunks_.Configure(elementSize_, chunkSize, ~0ull);
    chunkSize_.store(chunkSize, std::memory_order_relaxed);
    return S_OK;
}

void* CCoPool::Alloc() {
    std::lock_guard<PoolLock> hold(lock_);
    BYTE* element = chunks_.Take(memory_.Get());
    // Changed only under the lock, so a plain load and store do (readers read it without).
    if (element != nullptr) count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return element;
}

HRESULT CCoPool::Free(void* element) {
    if (element == nullptr) return E_INVALIDARG;
    std::lock_guard<PoolLock> hold(lock_);
    if (!chunks_.Give(element)) return E_FAIL;
    count_.store(count_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    return S_OK;
}

UINT CCoPool::GetChunkCount() {
    std::lock_guard<PoolLock> hold(lock_);
    return chunks_.ChunkCount();
}

HRESULT CCoPool::Purge() {
    std::lock_guard<PoolLock> hold(lock_);
    chunks_.Purge(memory_.Get());
    count_.store(0, std::memory_order_relaxed);
    return S_OK;
}

HRESULT CreateCoPool(UINT chunkSize, UINT elementSize, ICoPool** out) {
    return MakeChunked(&CCoPool::SetElementSize, elementSize, [&](CCoPool* pool) { return pool->Init(chunkSize); }, out);
}

}  // namespace velmora
