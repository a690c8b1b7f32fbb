// The chunk allocator of pools and lists. A chunk's free chain: the first 8 bytes of the first
// element of each run of free elements are its header, the run length and the index of the next
// run's first element (0: none; the chunk's element 0 is therefore only ever the head).
#include "framework/core/chunk_allocator.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace velmora {

void PoolLock::LockContended() {
    // A holder usually gives the lock back within a few hundred instructions: spin first.
    for (int spin = 0; spin < 64; ++spin) {
        uint32_t expected = 0;
        if (state_.load(std::memory_order_relaxed) == 0 &&
            state_.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
            return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    // Marked 2 from here on: whoever gives it back wakes a sleeper. A taker that finds it free
    // this way holds it as 2, which costs the next give-back at most one needless wake.
    while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2, std::memory_order_relaxed);
}

ChunkAllocator::~ChunkAllocator() = default;

bool ChunkAllocator::ChunkSizeFor(ULONGLONG request, UINT elementSize, UINT* chunkSize) {
    if (elementSize == 0 || request < elementSize) return false;
    const ULONGLONG size = (request + elementSize - 1) / elementSize * elementSize;
    if (size + 15 > 0xFFFFFFFFull) return false;
    *chunkSize = static_cast<UINT>(size);
    return true;
}

void ChunkAllocator::Configure(UINT elementSize, UINT chunkSize, ULONGLONG maxElements) {
    elementSize_ = elementSize;
    chunkSize_ = chunkSize;
    perChunk_ = elementSize == 0 ? 0 : chunkSize / elementSize;
    maxElements_ = maxElements;
    wordsPerChunk_ = perChunk_ <= kInRecord ? 0 : (static_cast<size_t>(perChunk_) + 63) / 64;
    byElement_.Set(elementSize);
    byPerChunk_.Set(perChunk_);
    elementShift_ = 0;
    if (elementSize > 1 && (elementSize & (elementSize - 1)) == 0)
        elementShift_ = static_cast<unsigned>(__builtin_ctz(elementSize));
    pageShift_ = 0;
    while (pageShift_ < 63 && (uint64_t{1} << pageShift_) < chunkSize) ++pageShift_;
    mapFits_ = chunkSize != 0 && (chunkSize & (chunkSize - 1)) == 0;
}

void ChunkAllocator::MarkFree(UINT chunk, bool hasFree) {
    const size_t word = chunk / 64;
    const uint64_t bit = uint64_t{1} << (chunk % 64);
    const uint64_t summaryBit = uint64_t{1} << (word % 64);
    if (hasFree) {
        hasFree_[word] |= bit;
        summary_[word / 64] |= summaryBit;
        ++chunksWithFree_;
    } else {
        hasFree_[word] &= ~bit;
        if (hasFree_[word] == 0) summary_[word / 64] &= ~summaryBit;
        --chunksWithFree_;
    }
}

size_t ChunkAllocator::FreeSlot(const Table& table, const Layout& layout, std::uintptr_t start) const {
    const std::uintptr_t page = start >> pageShift_;
    if (layout.dense) return static_cast<size_t>(page - layout.first);
    const size_t mask = table.size() / kPerBucket - 1;
    size_t bucket = static_cast<size_t>((static_cast<uint64_t>(page) * 0x9E3779B97F4A7C15ull) >> layout.shift);
    for (;; bucket = (bucket + 1) & mask) {
        for (size_t k = 0; k < kPerBucket; ++k)
            if (table[bucket * kPerBucket + k].start == kEmpty) return bucket * kPerBucket + k;
    }
}

void ChunkAllocator::Rebuild(const Layout& layout, size_t buckets) {
    const UINT firstNumber = firstFreeSlot_ == kNoSlot ? kNoChunk : FirstFreeNumber();
    Table grown(buckets * kPerBucket);
    std::vector<uint32_t> numbers(buckets * kPerBucket, kNoChunk);
    // Nothing below can fail: the records move with their numbers (their in-use words stay).
    for (size_t c = 0; c < slotOf_.size(); ++c) {
        const Chunk& chunk = At(slotOf_[c]);
        const size_t to = FreeSlot(grown, layout, chunk.start);
        grown[to] = chunk;
        numbers[to] = static_cast<uint32_t>(c);
        slotOf_[c] = static_cast<uint32_t>(to);
    }
    table_.swap(grown);
    numberAt_.swap(numbers);
    dense_ = layout.dense;
    mapFirst_ = layout.first;
    denseLast_ = layout.dense ? table_.size() - 1 : 0;
    bucketShift_ = layout.shift;
    firstFreeSlot_ = firstNumber == kNoChunk ? kNoSlot : slotOf_[firstNumber];
    recentSlot_ = kNoSlot;
}

void ChunkAllocator::ReserveSlot(bool rehash) {
    if (!rehash && (dense_ || (slotOf_.size() + 1) * 4 <= SlotCount() * 3)) return;
    size_t buckets = 4;
    while ((slotOf_.size() + 1) * 4 > buckets * kPerBucket * 3) buckets *= 2;
    Layout layout;
    while ((size_t{1} << (64 - layout.shift)) < buckets) --layout.shift;
    Rebuild(layout, buckets);
}

bool ChunkAllocator::CoverDense(std::uintptr_t start) {
    const std::uintptr_t page = start >> pageShift_;
    if (page == 0) return false;  // the slot before every chunk's page must exist
    const std::uintptr_t count = SlotCount();
    if (dense_ && page - 1 >= mapFirst_ && page + 1 < mapFirst_ + count) return true;
    std::uintptr_t low = page - 1;
    std::uintptr_t high = page + 1;
    if (dense_) {
        low = std::min(mapFirst_, low);
        high = std::max(mapFirst_ + count - 1, high);
    }
    const std::uintptr_t needed = high - low + 1;
    const std::uintptr_t limit = 16 * static_cast<std::uintptr_t>(slotOf_.size() + 1) + 1024;
    if (needed > limit) return false;
    // Grown with room to spare on the side it grows, so that chunks arriving in rising or
    // falling order cost amortised constant time; whole buckets.
    std::uintptr_t size = std::min(limit, std::max(needed, 2 * count));
    size = (size + kPerBucket - 1) / kPerBucket * kPerBucket;
    Layout layout;
    layout.dense = true;
    layout.first = low;
    if (dense_ && page - 1 < mapFirst_) layout.first = high + 1 >= size ? high + 1 - size : 0;
    Rebuild(layout, static_cast<size_t>(size / kPerBucket));
    return true;
}

bool ChunkAllocator::AddChunk(ICoMemory* memory) {
    if (perChunk_ == 0 || memory == nullptr) return false;
    if ((static_cast<ULONGLONG>(slotOf_.size()) + 1) * perChunk_ > maxElements_) return false;
    const auto number = static_cast<UINT>(slotOf_.size());
    const bool tryDense = dense_ || (table_.empty() && mapFits_ && !mapRefused_);
    try {
        // Every record first, so that little can fail once the block is taken.
        if (slotOf_.size() == slotOf_.capacity()) slotOf_.reserve(slotOf_.size() * 2 + 4);
        if (blocks_.size() == blocks_.capacity()) blocks_.reserve(blocks_.size() * 2 + 4);
        if (!tryDense) ReserveSlot();
        if (hasFree_.size() * 64 <= number) {
            if (summary_.size() * 64 <= hasFree_.size()) summary_.push_back(0);
            hasFree_.push_back(0);
        }
        if (usedMore_.size() < (static_cast<size_t>(number) + 1) * wordsPerChunk_)
            usedMore_.resize((static_cast<size_t>(number) + 1) * wordsPerChunk_);
    } catch (const std::bad_alloc&) {
        return false;
    }
    void* block = memory->Alloc(chunkSize_ + 15);
    if (block == nullptr) return false;
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    Chunk chunk;
    chunk.start = (address + 15) & ~std::uintptr_t{15};
    chunk.head = 0;
    chunk.used = wordsPerChunk_ == 0 ? 0 : number;
    if (tryDense) {
        // Where the block landed decides whether a slot per page still serves; when it does
        // not, the records go to a hash table for good (until a purge). A table that cannot be
        // had gives the block back.
        try {
            if (!CoverDense(chunk.start)) {
                ReserveSlot(true);
                mapRefused_ = true;
            }
        } catch (const std::bad_alloc&) {
            memory->Free(block);
            return false;
        }
    }
    std::fill_n(usedMore_.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(number) * wordsPerChunk_),
                wordsPerChunk_, 0);
    WriteHeader(Data(chunk), perChunk_, 0);
    const size_t at = FreeSlot(table_, Layout{dense_, mapFirst_, bucketShift_}, chunk.start);
    At(at) = chunk;
    numberAt_[at] = number;
    slotOf_.push_back(static_cast<uint32_t>(at));
    blocks_.push_back(block);
    // Chunks are added only when none has a free element: the bit set is empty.
    firstFreeSlot_ = at;
    firstFreeNumber_ = number;
    return true;
}

size_t ChunkAllocator::SlotHoldingHashed(std::uintptr_t address) const {
    if (table_.empty()) return kNoSlot;
    const std::uintptr_t page = address >> pageShift_;
    const size_t here = HomeBucket(page);
    const size_t before = HomeBucket(page - 1);
    const Chunk* a = &table_[here * kPerBucket];
    const Chunk* b = &table_[before * kPerBucket];
    const std::uintptr_t size = chunkSize_;
    const unsigned hits = static_cast<unsigned>(address - a[0].start < size) |
                          static_cast<unsigned>(address - a[1].start < size) << 1 |
                          static_cast<unsigned>(address - a[2].start < size) << 2 |
                          static_cast<unsigned>(address - a[3].start < size) << 3 |
                          static_cast<unsigned>(address - b[0].start < size) << 4 |
                          static_cast<unsigned>(address - b[1].start < size) << 5 |
                          static_cast<unsigned>(address - b[2].start < size) << 6 |
                          static_cast<unsigned>(address - b[3].start < size) << 7;
    if (hits == 0) return SlotHoldingPastFull(address, here, before);
    const auto k = static_cast<size_t>(__builtin_ctz(hits));
    const size_t inBefore = ~((k / kPerBucket) - 1);  // all ones when k names a slot of `before`
    return ((here & ~inBefore) | (before & inBefore)) * kPerBucket + k % kPerBucket;
}

size_t ChunkAllocator::SlotHoldingPastFull(std::uintptr_t address, size_t here, size_t before) const {
    const size_t found = SlotHoldingAfter(address, here);
    return found != kNoSlot ? found : SlotHoldingAfter(address, before);
}

size_t ChunkAllocator::SlotHoldingAfter(std::uintptr_t address, size_t bucket) const {
    const size_t mask = table_.size() / kPerBucket - 1;
    while (table_[bucket * kPerBucket + kPerBucket - 1].start != kEmpty) {
        bucket = (bucket + 1) & mask;
        for (size_t k = 0; k < kPerBucket; ++k) {
            const std::uintptr_t start = table_[bucket * kPerBucket + k].start;
            if (start == kEmpty) return kNoSlot;
            if (address - start < chunkSize_) return bucket * kPerBucket + k;
        }
    }
    return kNoSlot;
}

void ChunkAllocator::NextFirstFree() {
    for (size_t top = 0; top < summary_.size(); ++top) {
        if (summary_[top] == 0) continue;
        const size_t word = top * 64 + static_cast<size_t>(__builtin_ctzll(summary_[top]));
        const auto c = static_cast<UINT>(word * 64 + static_cast<size_t>(__builtin_ctzll(hasFree_[word])));
        MarkFree(c, false);
        firstFreeNumber_ = c;
        firstFreeSlot_ = slotOf_[c];
        return;
    }
}

void ChunkAllocator::Purge(ICoMemory* memory) {
    if (memory != nullptr)
        for (void* block : blocks_) memory->Free(block);
    table_.clear();
    numberAt_.clear();
    dense_ = false;
    mapFirst_ = 0;
    denseLast_ = 0;
    usedMore_.clear();
    slotOf_.clear();
    blocks_.clear();
    hasFree_.clear();
    summary_.clear();
    chunksWithFree_ = 0;
    bucketShift_ = 64;
    mapRefused_ = false;
    firstFreeSlot_ = kNoSlot;
    firstFreeNumber_ = kNoChunk;
    recentSlot_ = kNoSlot;
}

}  // namespace velmora
