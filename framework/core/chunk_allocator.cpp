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

size_t HashWindow(std::uintptr_t key, size_t mask) {
    return static_cast<size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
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
    byElement_.Set(elementSize);
    byPerChunk_.Set(perChunk_);
    windowShift_ = 0;
    while (windowShift_ < 63 && (uint64_t{1} << windowShift_) < chunkSize) ++windowShift_;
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
        if (!ReserveWindows(2)) return false;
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
    chunk.headIndex = 0;
    WriteHeader(chunk.data, perChunk_, 0);
    const auto data = reinterpret_cast<std::uintptr_t>(chunk.data);
    for (std::uintptr_t w = data >> windowShift_; w <= (data + chunkSize_ - 1) >> windowShift_; ++w) {
        Window& window = WindowSlot(w + 1);
        for (uint32_t& slot : window.chunks) {
            if (slot == kNoChunk) {
                slot = number;
                break;
            }
        }
    }
    chunks_.push_back(std::move(chunk));
    MarkFree(number, true);
    return true;
}

bool ChunkAllocator::ReserveWindows(size_t more) {
    if ((windowCount_ + more) * 2 <= windows_.size()) return true;
    try {
        std::vector<Window> grown(std::max<size_t>(16, windows_.size() * 2));
        const size_t mask = grown.size() - 1;
        for (const Window& window : windows_) {
            if (window.key == 0) continue;
            size_t at = HashWindow(window.key, mask);
            while (grown[at].key != 0) at = (at + 1) & mask;
            grown[at] = window;
        }
        windows_.swap(grown);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

ChunkAllocator::Window& ChunkAllocator::WindowSlot(std::uintptr_t key) {
    // Room was reserved.
    const size_t mask = windows_.size() - 1;
    size_t at = HashWindow(key, mask);
    while (windows_[at].key != 0 && windows_[at].key != key) at = (at + 1) & mask;
    if (windows_[at].key == 0) {
        windows_[at].key = key;
        ++windowCount_;
    }
    return windows_[at];
}

const ChunkAllocator::Window* ChunkAllocator::FindWindow(std::uintptr_t key) const {
    if (windows_.empty()) return nullptr;
    const size_t mask = windows_.size() - 1;
    size_t at = HashWindow(key, mask);
    while (windows_[at].key != 0) {
        if (windows_[at].key == key) return &windows_[at];
        at = (at + 1) & mask;
    }
    return nullptr;
}

BYTE* ChunkAllocator::Take(ICoMemory* memory, UINT* number) {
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
    const uint32_t index = chunk.headIndex;
    const RunHeader run = ReadHeader(element);
    if (run.length < 2) {
        chunk.headIndex = run.next;
        chunk.head = run.next == 0 ? nullptr : chunk.data + static_cast<size_t>(run.next) * elementSize_;
    } else {
        chunk.headIndex = index + 1;
        chunk.head = element + elementSize_;
        WriteHeader(chunk.head, run.length - 1, run.next);
    }
    if (chunk.head == nullptr) MarkFree(c, false);
    chunk.Used()[index / 64] |= uint64_t{1} << (index % 64);
    if (number != nullptr) *number = c * perChunk_ + index + 1;
    return element;
}

bool ChunkAllocator::Locate(const void* element, Place* place) const {
    const auto address = reinterpret_cast<std::uintptr_t>(element);
    const Window* window = FindWindow((address >> windowShift_) + 1);
    if (window == nullptr) return false;
    const Chunk* holder = nullptr;
    UINT holderNumber = 0;
    for (uint32_t c : window->chunks) {
        if (c == kNoChunk) break;
        const auto data = reinterpret_cast<std::uintptr_t>(chunks_[c].data);
        if (data <= address && address - data < chunkSize_) {
            holder = &chunks_[c];
            holderNumber = c;
            break;
        }
    }
    if (holder == nullptr) return false;
    const std::uintptr_t offset = address - reinterpret_cast<std::uintptr_t>(holder->data);
    if (offset > static_cast<std::uintptr_t>(chunkSize_) - elementSize_) return false;
    const uint32_t i = byElement_.Divide(static_cast<uint32_t>(offset));
    if (static_cast<std::uintptr_t>(i) * elementSize_ != offset) return false;  // not an element start
    place->chunk = holderNumber;
    place->index = i;
    return true;
}

bool ChunkAllocator::FindHandedOut(const void* element, Place* place) const {
    if (!Locate(element, place)) return false;
    return (chunks_[place->chunk].Used()[place->index / 64] >> (place->index % 64)) & 1;
}

bool ChunkAllocator::Give(const void* element) {
    Place place;
    if (!FindHandedOut(element, &place)) return false;
    GiveAt(place);
    return true;
}

void ChunkAllocator::GiveAt(Place place) {
    const UINT c = place.chunk;
    const uint32_t index = place.index;
    Chunk& chunk = chunks_[c];
    chunk.Used()[index / 64] &= ~(uint64_t{1} << (index % 64));
    BYTE* given = chunk.data + static_cast<size_t>(index) * elementSize_;
    if (chunk.head == nullptr) {
        WriteHeader(given, 1, 0);
        chunk.head = given;
        chunk.headIndex = index;
        MarkFree(c, true);
    } else if (chunk.headIndex == 0) {
        // Element 0 cannot be named as a next run, so it stays the head; this one goes second.
        const RunHeader head = ReadHeader(chunk.head);
        WriteHeader(given, 1, head.next);
        WriteHeader(chunk.head, head.length, index);
    } else {
        WriteHeader(given, 1, chunk.headIndex);
        chunk.head = given;
        chunk.headIndex = index;
    }
}

void ChunkAllocator::Purge(ICoMemory* memory) {
    if (memory != nullptr)
        for (const Chunk& chunk : chunks_) memory->Free(chunk.block);
    chunks_.clear();
    windows_.clear();
    windowCount_ = 0;
    hasFree_.clear();
    summary_.clear();
}

BYTE* ChunkAllocator::ElementOf(UINT number) const {
    if (number == 0) return nullptr;
    const UINT n = number - 1;
    const UINT c = byPerChunk_.Divide(n);
    return chunks_[c].data + static_cast<size_t>(n - c * perChunk_) * elementSize_;
}

}  // namespace velmora
