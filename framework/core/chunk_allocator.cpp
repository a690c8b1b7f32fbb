// The chunk allocator of pools and lists. A chunk's free chain: the first 8 bytes of the first
// element of each run of free elements are its header, the run length and the index of the next
// run's first element (0: none; the chunk's element 0 is therefore only ever the head).
#include "framework/core/chunk_allocator.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace velmora {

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
    wordsPerChunk_ = perChunk_ <= 64 ? 0 : (static_cast<size_t>(perChunk_) + 63) / 64;
    byElement_.Set(elementSize);
    byPerChunk_.Set(perChunk_);
    pageShift_ = 0;
    while (pageShift_ < 63 && (uint64_t{1} << pageShift_) < chunkSize) ++pageShift_;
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

size_t ChunkAllocator::FreeSlot(const std::vector<Chunk>& table, const BYTE* data) const {
    const size_t mask = table.size() - 1;
    size_t at = Hash(reinterpret_cast<std::uintptr_t>(data) >> pageShift_, mask);
    while (table[at].data != nullptr) at = (at + 1) & mask;
    return at;
}

void ChunkAllocator::ReserveSlot() {
    if ((slotOf_.size() + 1) * 2 <= table_.size()) return;
    std::vector<Chunk> grown(std::max<size_t>(16, table_.size() * 2));
    for (const Chunk& chunk : table_) {
        if (chunk.data == nullptr) continue;
        const size_t at = FreeSlot(grown, chunk.data);
        grown[at] = chunk;
    }
    // Nothing below can fail: the numbers' slots move with the records.
    table_.swap(grown);
    for (size_t at = 0; at < table_.size(); ++at)
        if (table_[at].data != nullptr) slotOf_[table_[at].number] = at;
    firstFreeSlot_ = firstFree_ == kNoChunk ? kNoSlot : slotOf_[firstFree_];
    recentSlot_ = kNoSlot;
}

bool ChunkAllocator::AddChunk(ICoMemory* memory) {
    if (perChunk_ == 0 || memory == nullptr) return false;
    if ((static_cast<ULONGLONG>(slotOf_.size()) + 1) * perChunk_ > maxElements_) return false;
    const UINT number = static_cast<UINT>(slotOf_.size());
    try {
        // Every record first, so that nothing can fail once the block is taken.
        if (slotOf_.size() == slotOf_.capacity()) slotOf_.reserve(slotOf_.size() * 2 + 4);
        if (blocks_.size() == blocks_.capacity()) blocks_.reserve(blocks_.size() * 2 + 4);
        ReserveSlot();
        if (hasFree_.size() * 64 <= number) {
            if (summary_.size() * 64 <= hasFree_.size()) summary_.push_back(0);
            hasFree_.push_back(0);
        }
        if (wordsPerChunk_ != 0) {
            const size_t words = usedMore_.size() + wordsPerChunk_;
            if (words > usedMore_.capacity()) usedMore_.reserve(std::max(words, usedMore_.capacity() * 2));
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    void* block = memory->Alloc(chunkSize_ + 15);
    if (block == nullptr) return false;
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    Chunk chunk;
    chunk.data = static_cast<BYTE*>(block) + (((address + 15) & ~std::uintptr_t{15}) - address);
    chunk.head = chunk.data;
    chunk.headIndex = 0;
    chunk.number = number;
    WriteHeader(chunk.data, perChunk_, 0);
    const size_t at = FreeSlot(table_, chunk.data);
    table_[at] = chunk;
    slotOf_.push_back(at);
    blocks_.push_back(block);
    usedMore_.resize(usedMore_.size() + wordsPerChunk_, 0);  // within the capacity reserved
    // Chunks are added only when none has a free element: the bit set is empty.
    firstFree_ = number;
    firstFreeSlot_ = at;
    return true;
}

ChunkAllocator::Chunk* ChunkAllocator::ChunkHolding(std::uintptr_t address) {
    if (table_.empty()) return nullptr;
    const std::uintptr_t page = address >> pageShift_;
    const size_t mask = table_.size() - 1;
    const size_t here = Hash(page, mask);
    const size_t before = Hash(page - 1, mask);
    // A record mostly sits in its own slot or the next: those four are tested without
    // branching on which one it is (random give-backs would guess wrong half of the time).
    const Chunk* table = table_.data();
    const auto holds = [&](size_t at) {
        const auto data = reinterpret_cast<std::uintptr_t>(table[at].data);
        return static_cast<unsigned>((data != 0) & (address - data < chunkSize_));
    };
    const size_t hereNext = (here + 1) & mask;
    const size_t beforeNext = (before + 1) & mask;
    const unsigned hits = holds(here) | holds(hereNext) << 1 | holds(before) << 2 | holds(beforeNext) << 3;
    if (hits != 0) {
        const size_t at = (hits & 1) ? here : (hits & 2) ? hereNext : (hits & 4) ? before : beforeNext;
        return &table_[at];
    }
    // Further along either probe sequence.
    for (size_t start : {here, before}) {
        for (size_t at = start; table_[at].data != nullptr; at = (at + 1) & mask)
            if (address - reinterpret_cast<std::uintptr_t>(table_[at].data) < chunkSize_) return &table_[at];
    }
    return nullptr;
}

void ChunkAllocator::NextFirstFree() {
    for (size_t top = 0; top < summary_.size(); ++top) {
        if (summary_[top] == 0) continue;
        const size_t word = top * 64 + static_cast<size_t>(__builtin_ctzll(summary_[top]));
        const auto c = static_cast<UINT>(word * 64 + static_cast<size_t>(__builtin_ctzll(hasFree_[word])));
        MarkFree(c, false);
        firstFree_ = c;
        firstFreeSlot_ = slotOf_[c];
        return;
    }
}

void ChunkAllocator::Purge(ICoMemory* memory) {
    if (memory != nullptr)
        for (void* block : blocks_) memory->Free(block);
    table_.clear();
    slotOf_.clear();
    blocks_.clear();
    usedMore_.clear();
    hasFree_.clear();
    summary_.clear();
    chunksWithFree_ = 0;
    firstFree_ = kNoChunk;
    firstFreeSlot_ = kNoSlot;
    recentSlot_ = kNoSlot;
}

}  // namespace velmora
