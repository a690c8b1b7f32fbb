/*
 * Builds, measures and frees length-prefixed strings held in single task-allocator blocks. The
 * allocating functions end in AllocateBytes, which returns a pointer past the prefix, so freeing
 * and measuring step back through BlockOf to reach the block start. The reallocating functions
 * make the new string first and let Replace swap it in.
 */
#include "platform/com/bstr.h"

#include <cstdint>
#include <cstring>

#include "platform/com/task_memory.h"

namespace {

constexpr size_t kPrefix = sizeof(uint32_t);
constexpr size_t kTerminator = sizeof(OLECHAR);
// Byte lengths must fit the 32-bit prefix together with the bookkeeping around them.
constexpr uint64_t kMaxBytes = UINT32_MAX - kPrefix - kTerminator;

// Allocates a BSTR of `bytes` bytes taken from `source` (zeros when null), terminated.
BSTR AllocateBytes(const void* source, uint64_t bytes) {
    // Compared in 64 bits before the cast to the prefix: 0x80000000 units are 0x100000000 bytes,
    // which would otherwise be stored as length 0.
    if (bytes > kMaxBytes) return nullptr;
    auto* block = static_cast<unsigned char*>(CoTaskMemAlloc(kPrefix + bytes + kTerminator));
    if (block == nullptr) return nullptr;
    const uint32_t prefix = static_cast<uint32_t>(bytes);
    std::memcpy(block, &prefix, kPrefix);
    unsigned char* text = block + kPrefix;
    if (source != nullptr) {
        std::memcpy(text, source, bytes);
    } else {
        std::memset(text, 0, bytes);
    }
    std::memset(text + bytes, 0, kTerminator);
    return reinterpret_cast<BSTR>(text);
}

size_t UnitsOf(const OLECHAR* text) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

unsigned char* BlockOf(BSTR text) { return reinterpret_cast<unsigned char*>(text) - kPrefix; }

// Takes ownership of `fresh`. A null one means the allocation failed, so the old string stays in
// place and is not freed.
INT Replace(BSTR* target, BSTR fresh) {
    if (fresh == nullptr) return FALSE;
    SysFreeString(*target);
    *target = fresh;
    return TRUE;
}

}  // namespace

extern "C" {

BSTR SysAllocString(const OLECHAR* text) {
    if (text == nullptr) return nullptr;
    return AllocateBytes(text, uint64_t{UnitsOf(text)} * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
    return AllocateBytes(text, uint64_t{length} * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(LPCSTR bytes, UINT length) { return AllocateBytes(bytes, length); }

// A null text goes through SysAllocStringLen because SysAllocString answers null for it, which
// Replace would take for a failed allocation.
INT SysReAllocString(BSTR* target, const OLECHAR* text) {
    if (target == nullptr) return FALSE;
    // Copied before the old string is freed, so `text` may point into it.
    return Replace(target, text ? SysAllocString(text) : SysAllocStringLen(nullptr, 0));
}

INT SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT length) {
    if (target == nullptr) return FALSE;
    return Replace(target, SysAllocStringLen(text, length));
}

void SysFreeString(BSTR text) {
    if (text != nullptr) CoTaskMemFree(BlockOf(text));
}

UINT SysStringByteLen(BSTR text) {
    if (text == nullptr) return 0;
    uint32_t prefix;
    std::memcpy(&prefix, BlockOf(text), kPrefix);
    return prefix;
}

// An odd byte length rounds down: 3 bytes count as 1 unit.
UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

}
