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

void ChunkAllocator::DropPageMap() {
    std::vector<MapEntry>().swap(pageMap_);
    dense_ = false;
    mapFirst_ = 0;
}

void ChunkAllocator::MapChunk(std::uintptr_t start, size_t slot) {
    if (!mapFits_ || mapRefused_) return;
    const std::uintptr_t page = start >> pageShift_;
    if (page == 0) {  // the map keeps the page before every chunk's page
        mapRefused_ = true;
        DropPageMap();
        return;
    }
    try {
        if (pageMap_.empty()) {
            pageMap_.assign(3, MapEntry{});
            mapFirst_ = page - 1;
        } else if (page - 1 < mapFirst_ || page + 1 >= mapFirst_ + pageMap_.size()) {
            // Grown with room to spare on the side it grows, so that chunks arriving in rising
            // or falling order cost amortised constant time.
            const std::uintptr_t last = mapFirst_ + pageMap_.size() - 1;
            const std::uintptr_t low = std::min(mapFirst_, page - 1);
            const std::uintptr_t high = std::max(last, page + 1);
            const std::uintptr_t needed = high - low + 1;
            const std::uintptr_t limit = 16 * static_cast<std::uintptr_t>(slotOf_.size()) + 1024;
            if (needed > limit) {
                mapRefused_ = true;
                DropPageMap();
                return;
            }
            const std::uintptr_t size = std::min(limit, std::max(needed, 2 * pageMap_.size()));
            std::uintptr_t first = low;
            if (page - 1 < mapFirst_) first = high + 1 >= size ? high + 1 - size : 0;
            std::vector<MapEntry> grown(size);
            std::copy(pageMap_.begin(), pageMap_.end(), grown.begin() + static_cast<std::ptrdiff_t>(mapFirst_ - first));
            pageMap_.swap(grown);
            mapFirst_ = first;
        }
    } catch (const std::bad_alloc&) {
        mapRefused_ = true;
        DropPageMap();
        return;
    }
    pageMap_[page - mapFirst_] = {static_cast<uint32_t>(slot + 1), static_cast<uint32_t>(start & (chunkSize_ - 1))};
    dense_ = true;
}

void ChunkAllocator::RemapChunks() {
    if (!dense_) return;
    for (const uint32_t slot : slotOf_) pageMap_[(At(slot).start >> pageShift_) - mapFirst_].slot = slot + 1;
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

size_t ChunkAllocator::FreeSlot(const std::vector<Bucket>& table, unsigned shift, unsigned pageShift,
                                std::uintptr_t start) {
    const size_t mask = table.size() - 1;
    const std::uintptr_t page = start >> pageShift;
    size_t bucket = static_cast<size_t>((static_cast<uint64_t>(page) * 0x9E3779B97F4A7C15ull) >> shift);
    for (;; bucket = (bucket + 1) & mask) {
        for (size_t k = 0; k < kPerBucket; ++k)
            if (table[bucket].slot[k].start == kEmpty) return bucket * kPerBucket + k;
    }
}

void ChunkAllocator::ReserveSlot() {
    if ((slotOf_.size() + 1) * 4 <= table_.size() * kPerBucket * 3) return;
    const size_t buckets = std::max<size_t>(4, table_.size() * 2);
    unsigned shift = 64;
    while ((size_t{1} << (64 - shift)) < buckets) --shift;
    const UINT firstNumber = firstFreeSlot_ == kNoSlot ? kNoChunk : FirstFreeNumber();
    std::vector<Bucket> grown(buckets);
    std::vector<uint32_t> numbers(buckets * kPerBucket, kNoChunk);
    std::vector<uint64_t> used(buckets * kPerBucket * wordsPerChunk_, 0);
    // Nothing below can fail: the records move with their numbers and in-use words.
    for (size_t from = 0; from < table_.size() * kPerBucket; ++from) {
        const Chunk& chunk = At(from);
        if (chunk.start == kEmpty) continue;
        const size_t to = FreeSlot(grown, shift, pageShift_, chunk.start);
        grown[to / kPerBucket].slot[to % kPerBucket] = chunk;
        numbers[to] = numberAt_[from];
        std::copy_n(usedMore_.begin() + static_cast<std::ptrdiff_t>(from * wordsPerChunk_), wordsPerChunk_,
                    used.begin() + static_cast<std::ptrdiff_t>(to * wordsPerChunk_));
        slotOf_[numberAt_[from]] = static_cast<uint32_t>(to);
    }
    table_.swap(grown);
    numberAt_.swap(numbers);
    usedMore_.swap(used);
    bucketShift_ = shift;
    firstFreeSlot_ = firstNumber == kNoChunk ? kNoSlot : slotOf_[firstNumber];
    recentSlot_ = kNoSlot;
    RemapChunks();
}

bool ChunkAllocator::AddChunk(ICoMemory* memory) {
    if (perChunk_ == 0 || memory == nullptr) return false;
    if ((static_cast<ULONGLONG>(slotOf_.size()) + 1) * perChunk_ > maxElements_) return false;
    const auto number = static_cast<UINT>(slotOf_.size());
    try {
        // Every record first, so that nothing can fail once the block is taken.
        if (slotOf_.size() == slotOf_.capacity()) slotOf_.reserve(slotOf_.size() * 2 + 4);
        if (blocks_.size() == blocks_.capacity()) blocks_.reserve(blocks_.size() * 2 + 4);
        ReserveSlot();
        if (hasFree_.size() * 64 <= number) {
            if (summary_.size() * 64 <= hasFree_.size()) summary_.push_back(0);
            hasFree_.push_back(0);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    void* block = memory->Alloc(chunkSize_ + 15);
    if (block == nullptr) return false;
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    Chunk chunk;
    chunk.start = (address + 15) & ~std::uintptr_t{15};
    chunk.head = 0;
    chunk.used = 0;
    WriteHeader(Data(chunk), perChunk_, 0);
    const size_t at = FreeSlot(table_, bucketShift_, pageShift_, chunk.start);
    At(at) = chunk;
    numberAt_[at] = number;
    slotOf_.push_back(static_cast<uint32_t>(at));
    blocks_.push_back(block);
    MapChunk(chunk.start, at);
    // Chunks are added only when none has a free element: the bit set is empty.
    firstFreeSlot_ = at;
    firstFreeNumber_ = number;
    return true;
}

size_t ChunkAllocator::SlotHoldingPastFull(std::uintptr_t address, size_t here, size_t before) const {
    const size_t found = SlotHoldingAfter(address, here);
    return found != kNoSlot ? found : SlotHoldingAfter(address, before);
}

size_t ChunkAllocator::SlotHoldingAfter(std::uintptr_t address, size_t bucket) const {
    const size_t mask = table_.size() - 1;
    while (table_[bucket].slot[kPerBucket - 1].start != kEmpty) {
        bucket = (bucket + 1) & mask;
        for (size_t k = 0; k < kPerBucket; ++k) {
            const std::uintptr_t start = table_[bucket].slot[k].start;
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
    usedMore_.clear();
    slotOf_.clear();
    blocks_.clear();
    hasFree_.clear();
    summary_.clear();
    chunksWithFree_ = 0;
    bucketShift_ = 64;
    DropPageMap();
    mapRefused_ = false;
    firstFreeSlot_ = kNoSlot;
    firstFreeNumber_ = kNoChunk;
    recentSlot_ = kNoSlot;
}

}  // namespace velmora
