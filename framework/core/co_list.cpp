// CCoList: every change and the chunk count under the list's lock; the sizes and the element
// count are read without it.
#include "framework/core/co_list.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "framework/base/published.h"

namespace velmora {

// The 23 is the 8 link bytes plus 15 to round up to a multiple of 16. A payload of 8 gives 31, cut
// to 16; a payload of 9 gives 32.
bool CCoList::StrideFor(DWORD payloadSize, UINT* stride) {
    // A payload of 0xFFFFFFE9 sums to 0x100000000, which 32-bit arithmetic would wrap to a stride
    // of 0.
    const ULONGLONG size = (static_cast<ULONGLONG>(payloadSize) + 23) & ~ULONGLONG{15};
    if (size > 0xFFFFFFFFull) return false;
    *stride = static_cast<UINT>(size);
    return true;
}

CCoList::CCoList() = default;

CCoList::~CCoList() = default;

void CCoList::FinalRelease() {
    {
        std::lock_guard<PoolLock> hold(lock_);
        // Must come before memory_ is released, as the chunks go back through it. Purge would not
        // do here, since it refuses while iterators are open.
        ForgetChunks();
        iterators_.clear();
        recentIterator_ = nullptr;
    }
    memory_.Reset();
}

HRESULT CCoList::Init(UINT requestedChunkSize) {
    // The temporary holder lives until InitWith returns, by which time the list has its own
    // pointer to the service.
    return InitWith(requestedChunkSize, HoldPublished(&PublishedServices::memory).Get());
}

HRESULT CCoList::InitWith(UINT requestedChunkSize, ICoMemory* memory) {
    UINT chunkSize = 0;
    if (stride_ < kLinkBytes || !ChunkAllocator::ChunkSizeFor(requestedChunkSize, stride_, &chunkSize))
        return E_INVALIDARG;
    if (memory == nullptr) return E_FAIL;
    std::lock_guard<PoolLock> hold(lock_);
    // Old chunks are returned before memory_ changes, so they go to the service they came from.
    // Open iterators survive, standing past the end.
    ForgetChunks();
    memory_ = plat::com::ComPtr<ICoMemory>(memory);
    // Links name elements by 32-bit numbers, so the chunks together hold at most that many.
    chunks_.Configure(stride_, chunkSize, 0xFFFFFFFFull);
    chunkSize_.store(chunkSize, std::memory_order_relaxed);
    return S_OK;
}

// The handle is only compared, not dereferenced, so a stale or foreign one can be looked up. Call
// it with the lock held, as it may change recentIterator_.
CCoList::IteratorRecord* CCoList::FindIterator(CoListIterator iterator) {
    if (iterator == nullptr) return nullptr;
    if (iterator == recentIterator_) return recentIterator_;
    for (const auto& record : iterators_) {
        if (record.get() == iterator) {
            recentIterator_ = record.get();
            return recentIterator_;
        }
    }
    return nullptr;
}

// The links sit at bytes 0 to 3 (previous) and 4 to 7 (next). Callers hold the lock and pass a
// number other than 0.
void CCoList::SetPrev(UINT number, UINT prev) { std::memcpy(chunks_.ElementOf(number, &linkCursor_), &prev, 4); }

void CCoList::SetNext(UINT number, UINT next) { std::memcpy(chunks_.ElementOf(number, &linkCursor_) + 4, &next, 4); }

void CCoList::ForgetChunks() {
    chunks_.Purge(memory_.Get());
    first_ = last_ = 0;
    count_.store(0, std::memory_order_relaxed);
    // A cursor remembers a chunk, so it is cleared before it can be used on the new ones.
    linkCursor_ = {};
    for (auto& record : iterators_) {
        record->cursor = {};
        Place(*record, 0);
    }
}

CoListIterator CCoList::CreateIterator() {
    std::lock_guard<PoolLock> hold(lock_);
    try {
        auto record = std::make_unique<IteratorRecord>();
        Place(*record, first_);
        iterators_.push_back(std::move(record));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // The handle is the record's heap address, not its slot in the vector, so it stays valid when
    // the vector grows.
    return iterators_.back().get();
}

HRESULT CCoList::DestroyIterator(CoListIterator iterator) {
    if (iterator == nullptr) return E_HANDLE;
    std::lock_guard<PoolLock> hold(lock_);
    auto found = std::find_if(iterators_.begin(), iterators_.end(),
                              [&](const auto& record) { return record.get() == iterator; });
    if (found == iterators_.end()) return E_HANDLE;
    // Cleared before the erase, which frees the record this pointer names.
    if (found->get() == recentIterator_) recentIterator_ = nullptr;
    iterators_.erase(found);
    return S_OK;
}

UINT CCoList::GetChunkCount() {
    std::lock_guard<PoolLock> hold(lock_);
    return chunks_.ChunkCount();
}

CoListElement CCoList::Insert(const void* data, UINT size) {
    // A size past the payload would write beyond the element.
    if (size > stride_ - std::min(stride_, kLinkBytes)) return nullptr;
    std::lock_guard<PoolLock> hold(lock_);
    UINT number = 0;
    // Taken before anything else changes, so a refused chunk leaves links, count and iterators as
    // they were.
    BYTE* element = chunks_.Take(memory_.Get(), &number);
    if (element == nullptr) return nullptr;
    const uint32_t links[2] = {last_, 0};
    std::memcpy(element, links, sizeof links);
    if (data != nullptr && size != 0) std::memcpy(element + kLinkBytes, data, size);
    if (last_ != 0) {
        SetNext(last_, number);
    } else {
        first_ = number;
    }
    last_ = number;
    count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // In a list that was empty, first_ is now the new element, so waiting iterators land on it.
    for (auto& record : iterators_)
        if (record->current == 0) Place(*record, first_);
    return element;
}

HRESULT CCoList::Next(CoListIterator iterator, void** payload) {
    if (payload != nullptr) *payload = nullptr;
    if (iterator == nullptr) return E_HANDLE;
    std::lock_guard<PoolLock> hold(lock_);
    IteratorRecord* record = FindIterator(iterator);
    if (record == nullptr) return E_HANDLE;
    if (record->current == 0) return E_FAIL;
    // The current element's payload is given out first, then the iterator steps on. After the last
    // element it stands past the end, so a later Insert or Remove sends it back to the first.
    if (payload != nullptr) *payload = record->element + kLinkBytes;
    uint32_t next;
    std::memcpy(&next, record->element + 4, 4);
    Place(*record, next);
    return S_OK;
}

HRESULT CCoList::Purge() {
    std::lock_guard<PoolLock> hold(lock_);
    if (!iterators_.empty()) return E_FAIL;
    ForgetChunks();
    return S_OK;
}

HRESULT CCoList::Remove(CoListElement element) {
    if (element == nullptr) return E_INVALIDARG;
    std::lock_guard<PoolLock> hold(lock_);
    ChunkAllocator::Place place;
    // Checks the pointer before its links are read; a foreign or already free element ends here.
    if (!chunks_.FindHandedOut(element, &place)) return E_FAIL;
    const UINT number = chunks_.NumberAt(place);
    uint32_t links[2];  // previous, next
    // Copied out now because a freed element carries a run header where its links were.
    std::memcpy(links, element, sizeof links);
    const UINT prev = links[0];
    const UINT next = links[1];
    if (prev != 0) {
        SetNext(prev, next);
    } else {
        first_ = next;
    }
    if (next != 0) {
        SetPrev(next, prev);
    } else {
        last_ = prev;
    }
    count_.store(count_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    chunks_.GiveAt(place);
    // An iterator on the removed element moves to its successor (past the end after the last);
    // only those that were past the end already go back to the first element.
    for (auto& record : iterators_) {
        if (record->current == number) {
            Place(*record, next);
        } else if (record->current == 0) {
            Place(*record, first_);
        }
    }
    return S_OK;
}

HRESULT CCoList::Reset(CoListIterator iterator) {
    if (iterator == nullptr) return E_HANDLE;
    std::lock_guard<PoolLock> hold(lock_);
    IteratorRecord* record = FindIterator(iterator);
    if (record == nullptr) return E_HANDLE;
    Place(*record, first_);
    return S_OK;
}

HRESULT CreateCoList(UINT chunkSize, DWORD payloadSize, ICoList** out) {
    *out = nullptr;
    UINT stride = 0;
    if (!CCoList::StrideFor(payloadSize, &stride)) return E_INVALIDARG;
    return MakeChunked(&CCoList::SetStride, stride, [&](CCoList* list) { return list->Init(chunkSize); }, out);
}

}  // namespace velmora
