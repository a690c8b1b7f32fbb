// The tuned copy. Loads and stores go through 8-byte memcpy so unaligned sources (and the
// unaligned destinations of the 32769..65536 class) are well defined; the compiler turns each into
// one move. Non-temporal stores and the prefetch are SSE instructions of every x86-64 processor;
// other targets use ordinary stores, so the routine stays correct everywhere.
#include "framework/core/copy_memory.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define VELMORA_COPY_SSE 1
#else
#define VELMORA_COPY_SSE 0
#endif

namespace velmora {
namespace {

constexpr UINT kBlockBytes = 64;
constexpr uintptr_t kPrefetchAhead = 568;
constexpr UINT kStreamFromBlocks = 1024;    // from here stores bypass the cache
constexpr UINT kChunkedFromBlocks = 3152;   // from here the source is pre-touched in chunks
constexpr UINT kChunkBlocks = 128;          // 8 KB

inline uint64_t Load8(const BYTE* p) {
    uint64_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

inline void Store8(BYTE* p, uint64_t value) { std::memcpy(p, &value, sizeof value); }

inline void Stream8(BYTE* p, uint64_t value) {
#if VELMORA_COPY_SSE
    // MOVNTI has no alignment requirement; a misaligned target only costs speed.
    _mm_stream_si64(reinterpret_cast<long long*>(p), static_cast<long long>(value));
#else
    Store8(p, value);
#endif
}

// A hint only: it never faults, so it may name bytes past the end of the source. The address is
// formed as an integer because it may lie outside the source object.
inline void PrefetchAhead(const BYTE* p) {
#if VELMORA_COPY_SSE
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + kPrefetchAhead), _MM_HINT_NTA);
#else
    (void)p;
#endif
}

// Copies `count` 4-byte units and then `bytes` single bytes.
inline void CopyDwordsThenBytes(BYTE*& d, const BYTE*& s, UINT count, UINT bytes) {
    for (UINT i = 0; i < count; ++i, d += 4, s += 4) std::memcpy(d, s, 4);
    for (UINT i = 0; i < bytes; ++i) *d++ = *s++;
}

template <bool kStream>
inline void CopyOneBlock(BYTE* d, const BYTE* s) {
#if VELMORA_COPY_SSE
    if constexpr (!kStream) {
        // Through the cache the moves may be wider: four unaligned 16-byte moves per block.
        for (UINT i = 0; i < kBlockBytes; i += 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
        }
        return;
    }
#endif
    for (UINT i = 0; i < kBlockBytes; i += 8) {
        if constexpr (kStream) {
            Stream8(d + i, Load8(s + i));
        } else {
            Store8(d + i, Load8(s + i));
        }
    }
}

template <bool kStream>
void CopyBlocks(BYTE*& d, const BYTE*& s, UINT blocks) {
    for (UINT b = 0; b < blocks; ++b, d += kBlockBytes, s += kBlockBytes) {
        PrefetchAhead(s);
        CopyOneBlock<kStream>(d, s);
    }
}

// Reads one 4-byte value per block of the chunk, last block first, so the whole chunk is in the
// cache before it is streamed out. The empty asm keeps the reads from being dropped.
void TouchChunkBackwards(const BYTE* s) {
    for (UINT b = kChunkBlocks; b-- > 0;) {
        uint32_t value;
        std::memcpy(&value, s + b * kBlockBytes, sizeof value);
        asm volatile("" : : "r"(value));
    }
}

void CopyChunked(BYTE*& d, const BYTE*& s, UINT blocks) {
    while (blocks >= kChunkBlocks) {
        TouchChunkBackwards(s);
        for (UINT b = 0; b < kChunkBlocks; ++b, d += kBlockBytes, s += kBlockBytes) CopyOneBlock<true>(d, s);
        blocks -= kChunkBlocks;
    }
    CopyBlocks<true>(d, s, blocks);
}

}  // namespace

void CopyMemorySSE(void* destination, const void* source, UINT length) {
    BYTE* d = static_cast<BYTE*>(destination);
    const BYTE* s = static_cast<const BYTE*>(source);
    if (length < kBlockBytes) {
        CopyDwordsThenBytes(d, s, (length / 4) % 16, length % 4);
        return;
    }
    UINT remaining = length;
    if (length <= 32768 || length > 65536) {
        const UINT head = static_cast<UINT>((8 - (reinterpret_cast<uintptr_t>(d) & 7)) & 7);
        CopyDwordsThenBytes(d, s, 0, head);
        remaining -= head;
    }
    const UINT blocks = remaining / kBlockBytes;
    if (blocks < kStreamFromBlocks) {
        CopyBlocks<false>(d, s, blocks);
    } else if (blocks < kChunkedFromBlocks) {
        CopyBlocks<true>(d, s, blocks);
    } else {
        CopyChunked(d, s, blocks);
    }
    remaining %= kBlockBytes;
    CopyDwordsThenBytes(d, s, (remaining / 4) % 16, remaining % 4);
#if VELMORA_COPY_SSE
    // Streamed stores are weakly ordered; the fence orders them before whatever follows.
    if (blocks >= kStreamFromBlocks) _mm_sfence();
#endif
}

void CopyMemoryBytes(void* destination, const void* source, UINT length) {
    BYTE* d = static_cast<BYTE*>(destination);
    const BYTE* s = static_cast<const BYTE*>(source);
    for (UINT i = 0; i < length; ++i) d[i] = s[i];
}

}  // namespace velmora
