// Task blocks carry a 16-byte header in front of the caller's bytes: the exact size asked for
// and a tag derived from the header's own address. The tag lets GetSize, Realloc, Free and
// DidAlloc tell a live task block from anything else (a foreign or already freed pointer), and
// keeps the caller's bytes on the 16-byte alignment that malloc gives the header.
// Blocks of 4 MB and more are mappings of their own, aligned to 2 MB and advised for huge pages
// (transparent huge pages in "madvise" mode): a block that is filled at once, such as a whole
// file loaded into memory, then takes one page fault per 2 MB instead of one per 4 KB, which is
// most of the cost of filling a new block. Their tag says so. A freed mapping is kept for the
// next large block that fits it (a few, see KeptMappings), because a new mapping costs its page
// faults and the kernel's clearing of every page again: a frame cloned once per frame would pay
// that each time. Under the address sanitizer every block stays a malloc block (the sanitizer
// checks those), only advised.
#include "platform/com/task_memory.h"

#include "platform/com/object.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace {

struct alignas(16) BlockHeader {
    SIZE_T size;
    uintptr_t tag;
};
static_assert(sizeof(BlockHeader) == 16);
static_assert(alignof(std::max_align_t) >= 16, "malloc must give 16-byte aligned blocks");

constexpr uintptr_t kTagKey = static_cast<uintptr_t>(0x5441534B4D454D31ull);  // "TASKMEM1"
// The largest size whose header arithmetic cannot wrap and that malloc could ever give.
constexpr SIZE_T kMaxSize = static_cast<SIZE_T>(PTRDIFF_MAX) - sizeof(BlockHeader);

constexpr uintptr_t kMappedTagKey = static_cast<uintptr_t>(0x5441534B4D415031ull);  // "TASKMAP1"

uintptr_t TagFor(const BlockHeader* header) { return reinterpret_cast<uintptr_t>(header) ^ kTagKey; }
uintptr_t MappedTagFor(const BlockHeader* header) { return reinterpret_cast<uintptr_t>(header) ^ kMappedTagKey; }

void* UserPart(BlockHeader* header) { return header + 1; }

bool IsMapped(const BlockHeader* header) { return header->tag == MappedTagFor(header); }

// The header of a live task block, or null for anything else. Reads the 16 bytes in front of
// `block`, so it must be given a pointer into readable memory (any pointer a caller could
// legitimately own).
BlockHeader* HeaderOf(void* block) {
    if (block == nullptr || reinterpret_cast<uintptr_t>(block) % 16 != 0) return nullptr;
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    return header->tag == TagFor(header) || IsMapped(header) ? header : nullptr;
}

// --- Large blocks -------------------------------------------------------------------------------

constexpr SIZE_T kLargeBlock = SIZE_T{4} << 20;
constexpr SIZE_T kHugePage = SIZE_T{2} << 20;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnMappings = false;
#else
constexpr bool kOwnMappings = true;
#endif

bool IsLarge(SIZE_T size) { return size >= kLargeBlock; }

SIZE_T PageSize() {
    static const SIZE_T page = [] {
        const long size = sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<SIZE_T>(size) : SIZE_T{4096};
    }();
    return page;
}

// Bytes of the mapping that holds a block of `size` bytes with its header: whole pages.
SIZE_T MappedLength(SIZE_T size) {
    const SIZE_T page = PageSize();
    return (sizeof(BlockHeader) + size + page - 1) / page * page;
}

// Asks for huge pages over the 2 MB-aligned span of [`start`, `start` + `length`) (memory that
// another block may share a page with is left alone). Only a hint: where the kernel has none
// the memory is served as before.
void AdviseHugePages(void* start, SIZE_T length) {
    const uintptr_t from = reinterpret_cast<uintptr_t>(start);
    const uintptr_t begin = (from + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (from + length) & ~(kHugePage - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// --- Kept mappings ------------------------------------------------------------------------------

// Freed large mappings wait here for the next large block, so that a block freed and made again
// at the same size (a frame cloned every frame, a file loaded again) reuses pages that are already
// there. Bounded: at most kKeptSlots mappings and kKeptBytes bytes in all; a mapping larger than
// that, or one freed once the cache is closed, is unmapped at once. The pages stay resident while
// kept (the host counts them as used, as it counts malloc's own free heap); HeapMinimize and the
// end of the process give them back. The state is trivially destructible, so a block freed by a
// destructor that runs after the cache has been closed still finds it (and unmaps its block).
constexpr size_t kKeptSlots = 4;
constexpr SIZE_T kKeptBytes = SIZE_T{32} << 20;

struct KeptMapping {
    void* start;
    SIZE_T length;
};

struct KeptMappings {
    std::mutex lock;
    KeptMapping slots[kKeptSlots];  // oldest first
    size_t count;
    SIZE_T bytes;
    bool closed;
};
static_assert(std::is_trivially_destructible_v<KeptMappings>);

constinit KeptMappings g_kept{};

// Takes the smallest kept mapping of at least `length` bytes, cut to exactly `length` (the rest
// is given back); null when none fits.
void* TakeKept(SIZE_T length) {
    KeptMapping found{nullptr, 0};
    {
        std::lock_guard<std::mutex> guard(g_kept.lock);
        size_t best = kKeptSlots;
        for (size_t i = 0; i < g_kept.count; ++i) {
            const SIZE_T have = g_kept.slots[i].length;
            if (have >= length && (best == kKeptSlots || have < g_kept.slots[best].length)) best = i;
        }
        if (best == kKeptSlots) return nullptr;
        found = g_kept.slots[best];
        for (size_t i = best + 1; i < g_kept.count; ++i) g_kept.slots[i - 1] = g_kept.slots[i];
        --g_kept.count;
        g_kept.bytes -= found.length;
    }
    if (found.length > length) munmap(static_cast<char*>(found.start) + length, found.length - length);
    return found.start;
}

// Keeps a freed mapping of `length` bytes, making room by unmapping the oldest; unmaps it at once
// when it cannot be kept.
void Keep(void* start, SIZE_T length) {
    KeptMapping evicted[kKeptSlots + 1];
    size_t evictedCount = 0;
    {
        std::lock_guard<std::mutex> guard(g_kept.lock);
        if (g_kept.closed || length > kKeptBytes) {
            evicted[evictedCount++] = {start, length};
        } else {
            size_t drop = 0;
            while (drop < g_kept.count && (g_kept.count - drop >= kKeptSlots || g_kept.bytes + length > kKeptBytes)) {
                evicted[evictedCount++] = g_kept.slots[drop];
                g_kept.bytes -= g_kept.slots[drop].length;
                ++drop;
            }
            for (size_t i = drop; i < g_kept.count; ++i) g_kept.slots[i - drop] = g_kept.slots[i];
            g_kept.count -= drop;
            g_kept.slots[g_kept.count++] = {start, length};
            g_kept.bytes += length;
        }
    }
    for (size_t i = 0; i < evictedCount; ++i) munmap(evicted[i].start, evicted[i].length);
}

// Unmaps every kept mapping; with `close`, later frees unmap at once.
void DropKept(bool close) {
    KeptMapping dropped[kKeptSlots];
    size_t count = 0;
    {
        std::lock_guard<std::mutex> guard(g_kept.lock);
        if (close) g_kept.closed = true;
        count = g_kept.count;
        for (size_t i = 0; i < count; ++i) dropped[i] = g_kept.slots[i];
        g_kept.count = 0;
        g_kept.bytes = 0;
    }
    for (size_t i = 0; i < count; ++i) munmap(dropped[i].start, dropped[i].length);
}

// Closes the cache when the library goes (the end of the process).
struct KeptMappingsCloser {
    ~KeptMappingsCloser() { DropKept(true); }
};
KeptMappingsCloser g_keptCloser;

// A new mapping for a block of `size` bytes, starting on a 2 MB boundary, advised; null when the
// system refuses it.
BlockHeader* MapBlock(SIZE_T size) {
    const SIZE_T length = MappedLength(size);
    // A kept mapping is already aligned and advised.
    if (void* kept = TakeKept(length)) return static_cast<BlockHeader*>(kept);
    const SIZE_T reserved = length + kHugePage;
    void* raw = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const uintptr_t from = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t start = (from + kHugePage - 1) & ~(kHugePage - 1);
    // Give back the slack in front of the boundary and behind the block.
    if (start > from) munmap(raw, start - from);
    const uintptr_t end = from + reserved;
    if (end > start + length) munmap(reinterpret_cast<void*>(start + length), end - (start + length));
    // The whole mapping is advised, so it stays one mapping that mremap can move and grow.
    madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
    return reinterpret_cast<BlockHeader*>(start);
}

// --- Blocks -------------------------------------------------------------------------------------

void* Allocate(SIZE_T size) {
    if (size > kMaxSize) return nullptr;
    if (kOwnMappings && IsLarge(size)) {
        BlockHeader* header = MapBlock(size);
        if (header == nullptr) return nullptr;
        header->size = size;
        header->tag = MappedTagFor(header);
        return UserPart(header);
    }
    auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
    if (header == nullptr) return nullptr;
    header->size = size;
    header->tag = TagFor(header);
    // Under the sanitizer a large block is a mapping of the sanitizer's own: advised in place.
    if (IsLarge(size)) AdviseHugePages(header, sizeof(BlockHeader) + size);
    return UserPart(header);
}

void Release(BlockHeader* header) {
    const bool mapped = IsMapped(header);
    header->tag = 0;  // a second Free of the same pointer no longer looks like a live block
    if (mapped) {
        Keep(header, MappedLength(header->size));
    } else {
        std::free(header);
    }
}

void* Reallocate(void* block, SIZE_T size) {
    if (block == nullptr) return Allocate(size);
    BlockHeader* header = HeaderOf(block);
    if (header == nullptr) return nullptr;
    if (size == 0) {
        Release(header);
        return nullptr;
    }
    if (size > kMaxSize) return nullptr;
    const bool mapped = IsMapped(header);
    if (mapped && IsLarge(size)) {
        // The kernel moves the pages (and their advice) without copying them; when it cannot,
        // the copy below does.
        void* moved = mremap(header, MappedLength(header->size), MappedLength(size), MREMAP_MAYMOVE);
        if (moved != MAP_FAILED) {
            auto* movedHeader = static_cast<BlockHeader*>(moved);
            movedHeader->size = size;
            movedHeader->tag = MappedTagFor(movedHeader);
            return UserPart(movedHeader);
        }
    }
    if (mapped || (kOwnMappings && IsLarge(size))) {
        // Between a mapping and a malloc block: a new block, the contents copied, the old freed.
        void* fresh = Allocate(size);
        if (fresh == nullptr) return nullptr;
        std::memcpy(fresh, block, std::min(header->size, size));
        Release(header);
        return fresh;
    }
    auto* moved = static_cast<BlockHeader*>(std::realloc(header, sizeof(BlockHeader) + size));
    if (moved == nullptr) return nullptr;
    moved->size = size;
    moved->tag = TagFor(moved);
    if (IsLarge(size)) AdviseHugePages(moved, sizeof(BlockHeader) + size);
    return UserPart(moved);
}

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

// The process-wide IMalloc. It is never destroyed.
class TaskAllocator final : public plat::com::StaticObject<IMalloc, IID_IMalloc> {
public:
    constexpr TaskAllocator() = default;

    void* STDMETHODCALLTYPE Alloc(SIZE_T cb) override { return Allocate(cb); }
    void* STDMETHODCALLTYPE Realloc(void* pv, SIZE_T cb) override { return Reallocate(pv, cb); }
    void STDMETHODCALLTYPE Free(void* pv) override { CoTaskMemFree(pv); }
    SIZE_T STDMETHODCALLTYPE GetSize(void* pv) override {
        BlockHeader* header = HeaderOf(pv);
        return header ? header->size : static_cast<SIZE_T>(-1);
    }
    int STDMETHODCALLTYPE DidAlloc(void* pv) override {
        if (pv == nullptr) return -1;
        return HeaderOf(pv) ? 1 : 0;
    }
    // Gives back what is kept for reuse: the kept large mappings and malloc's free memory.
    void STDMETHODCALLTYPE HeapMinimize() override {
        DropKept(false);
        malloc_trim(0);
    }
};

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

constinit TaskAllocator g_taskAllocator;

}  // namespace

extern "C" {

LPVOID CoTaskMemAlloc(SIZE_T size) { return Allocate(size); }

LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T size) { return Reallocate(block, size); }

void CoTaskMemFree(LPVOID block) {
    if (BlockHeader* header = HeaderOf(block)) Release(header);
}

HRESULT CoGetMalloc(DWORD context, LPMALLOC* out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    if (context != MEMCTX_TASK) return E_INVALIDARG;
    g_taskAllocator.AddRef();
    *out = &g_taskAllocator;
    return S_OK;
}

}
