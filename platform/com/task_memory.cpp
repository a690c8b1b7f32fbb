// Task blocks carry a 16-byte header in front of the caller's bytes: the exact size asked for
// and a tag derived from the header's own address. The tag lets GetSize, Realloc, Free and
// DidAlloc tell a live task block from anything else (a foreign or already freed pointer), and
// keeps the caller's bytes on the 16-byte alignment that malloc gives the header.
#include "platform/com/task_memory.h"

#include "platform/com/object.h"

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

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

uintptr_t TagFor(const BlockHeader* header) { return reinterpret_cast<uintptr_t>(header) ^ kTagKey; }

void* UserPart(BlockHeader* header) { return header + 1; }

// The header of a live task block, or null for anything else. Reads the 16 bytes in front of
// `block`, so it must be given a pointer into readable memory (any pointer a caller could
// legitimately own).
BlockHeader* HeaderOf(void* block) {
    if (block == nullptr || reinterpret_cast<uintptr_t>(block) % 16 != 0) return nullptr;
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    return header->tag == TagFor(header) ? header : nullptr;
}

void* Allocate(SIZE_T size) {
    if (size > kMaxSize) return nullptr;
    auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
    if (header == nullptr) return nullptr;
    header->size = size;
    header->tag = TagFor(header);
    return UserPart(header);
}

void Release(BlockHeader* header) {
    header->tag = 0;  // a second Free of the same pointer no longer looks like a live block
    std::free(header);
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
    auto* moved = static_cast<BlockHeader*>(std::realloc(header, sizeof(BlockHeader) + size));
    if (moved == nullptr) return nullptr;
    moved->size = size;
    moved->tag = TagFor(moved);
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
    void STDMETHODCALLTYPE HeapMinimize() override { malloc_trim(0); }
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
