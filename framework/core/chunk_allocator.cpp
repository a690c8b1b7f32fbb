// The chunk allocator of pools and lists. A chunk's free chain: the first 8 bytes of the first
// element of each run of free elements are its header, the run length and the index of the next
// run's first element (0: none; the chunk's element 0 is therefore only ever the head).
#include "framework/core/chunk_allocator.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace velmora {
namespace {

struct RunHeader {
    uint32_t length;
    uint32_t next;
};

RunHeader ReadHeader(const BYTE* element) {
    RunHeader header;
    std::memcpy(&header, element, sizeof header);
    return header;
}

void WriteHeader(BYTE* element, uint32_t length, uint32_t next) {
    const RunHeader header{length, next};
    std::memcpy(element, &header, sizeof header);
}

}  // namespace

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
}

void ChunkAllocator::MarkFree(UINT chunk, bool hasFree) {
    const size_t word = chunk / 64;
    const uint64_t bit = uint64_t{1} << (chunk % 64);
    const uint64_t summaryBit = uint64_t{1} << (word % 64);
    if (hasFree) {
        hasFree_[word] |= bit;
        summary_[word / 64] |= summaryBit;
    } else {
        hasFree_[word] &= ~bit;
        if (hasFree_[word] == 0) summary_[word / 64] &= ~summaryBit;
    }
}

bool ChunkAllocator::AddChunk(ICoMemory* memory) {
    if (perChunk_ == 0 || memory == nullptr) return false;
    if ((static_cast<ULONGLONG>(chunks_.size()) + 1) * perChunk_ > maxElements_) return false;
    const UINT number = static_cast<UINT>(chunks_.size());
    Chunk chunk;
    try {
        // Every record first, so that nothing can fail once the block is taken.
        if (chunks_.size() == chunks_.capacity()) chunks_.reserve(chunks_.size() * 2 + 4);
        if (starts_.size() == starts_.capacity()) starts_.reserve(starts_.size() * 2 + 4);
        if (hasFree_.size() * 64 <= number) {
            if (summary_.size() * 64 <= hasFree_.size()) summary_.push_back(0);
            hasFree_.push_back(0);
        }
        if (perChunk_ > 64) chunk.usedMore.reset(new uint64_t[(perChunk_ + 63) / 64]());
    } catch (const std::bad_alloc&) {
        return false;
    }
    chunk.block = memory->Alloc(chunkSize_ + 15);
    if (chunk.block == nullptr) return false;
    const auto address = reinterpret_cast<std::uintptr_t>(chunk.block);
    chunk.data = static_cast<BYTE*>(chunk.block) + (((address + 15) & ~std::uintptr_t{15}) - address);
    chunk.head = chunk.data;
    WriteHeader(chunk.data, perChunk_, 0);
    const Start start{reinterpret_cast<std::uintptr_t>(chunk.data), number};
    starts_.insert(std::upper_bound(starts_.begin(), starts_.end(), start.data,
                                    [](std::uintptr_t data, const Start& s) { return data < s.data; }),
                   start);
    chunks_.push_back(std::move(chunk));
    MarkFree(number, true);
    return true;
}

BYTE* ChunkAllocator::Take(ICoMemory* memory) {
    // The first chunk in creation order with a free element.
    size_t top = 0;
    while (top < summary_.size() && summary_[top] == 0) ++top;
    UINT c;
    if (top < summary_.size()) {
        const size_t word = top * 64 + static_cast<size_t>(__builtin_ctzll(summary_[top]));
        c = static_cast<UINT>(word * 64 + static_cast<size_t>(__builtin_ctzll(hasFree_[word])));
    } else {
        if (!AddChunk(memory)) return nullptr;
        c = static_cast<UINT>(chunks_.size() - 1);
    }
    Chunk& chunk = chunks_[c];
    BYTE* element = chunk.head;
    const RunHeader run = ReadHeader(element);
    if (run.length < 2) {
        chunk.head = run.next == 0 ? nullptr : chunk.data + static_cast<size_t>(run.next) * elementSize_;
    } else {
        chunk.head = element + elementSize_;
        WriteHeader(chunk.head, run.length - 1, run.next);
    }
    if (chunk.head == nullptr) MarkFree(c, false);
    const size_t index = static_cast<size_t>(element - chunk.data) / elementSize_;
    chunk.Used()[index / 64] |= uint64_t{1} << (index % 64);
    return element;
}

bool ChunkAllocator::Locate(const void* element, UINT* chunk, UINT* index) const {
    const auto address = reinterpret_cast<std::uintptr_t>(element);
    if (starts_.empty()) return false;
    // The last data start at or below the address, by a binary search without branches on the
    // comparisons (random addresses would mispredict every one of them).
    const Start* base = starts_.data();
    size_t n = starts_.size();
    while (n > 1) {
        const size_t half = n / 2;
        base = base[half].data <= address ? base + half : base;
        n -= half;
    }
    if (base->data > address) return false;
    const Start& start = *base;
    const std::uintptr_t offset = address - start.data;
    if (offset > static_cast<std::uintptr_t>(chunkSize_) - elementSize_ || offset % elementSize_ != 0) return false;
    *chunk = start.chunk;
    *index = static_cast<UINT>(offset / elementSize_);
    return true;
}

bool ChunkAllocator::IsHandedOut(const void* element) const {
    UINT c = 0, index = 0;
    if (!Locate(element, &c, &index)) return false;
    return (chunks_[c].Used()[index / 64] >> (index % 64)) & 1;
}

bool ChunkAllocator::Give(const void* element) {
    UINT c = 0, index = 0;
    if (!Locate(element, &c, &index)) return false;
    Chunk& chunk = chunks_[c];
    uint64_t& word = chunk.Used()[index / 64];
    const uint64_t bit = uint64_t{1} << (index % 64);
    if ((word & bit) == 0) return false;
    word &= ~bit;
    BYTE* given = chunk.data + static_cast<size_t>(index) * elementSize_;
    if (chunk.head == nullptr) {
        WriteHeader(given, 1, 0);
        chunk.head = given;
        MarkFree(c, true);
    } else if (chunk.head == chunk.data) {
        // Element 0 cannot be named as a next run, so it stays the head; this one goes second.
        const RunHeader head = ReadHeader(chunk.head);
        WriteHeader(given, 1, head.next);
        WriteHeader(chunk.head, head.length, index);
    } else {
        WriteHeader(given, 1, static_cast<uint32_t>((chunk.head - chunk.data) / elementSize_));
        chunk.head = given;
    }
    return true;
}

void ChunkAllocator::Purge(ICoMemory* memory) {
    if (memory != nullptr)
        for (const Chunk& chunk : chunks_) memory->Free(chunk.block);
    chunks_.clear();
    starts_.clear();
    hasFree_.clear();
    summary_.clear();
}

UINT ChunkAllocator::NumberOf(const void* element) const {
    if (element == nullptr) return 0;
    UINT c = 0, index = 0;
    if (!Locate(element, &c, &index)) return 0;
    return c * perChunk_ + index + 1;
}

BYTE* ChunkAllocator::ElementOf(UINT number) const {
    if (number == 0) return nullptr;
    const UINT n = number - 1;
    return chunks_[n / perChunk_].data + static_cast<size_t>(n % perChunk_) * elementSize_;
}

}  // namespace velmora
