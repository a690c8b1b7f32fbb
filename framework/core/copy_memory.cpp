// The tuned copy. Loads are unaligned 16-byte moves (or 8-byte memcpy, which the compiler turns
// into one move), so unaligned sources are well defined. Streamed stores are 16-byte MOVNTDQ on a
// destination that the head copy has put on a 16-byte boundary, and 8-byte MOVNTI on one it has
// not (the 32769..65536 class keeps its unaligned start). Non-temporal stores and the prefetch are
// SSE2 instructions of every x86-64 processor; other targets use ordinary stores, so the routine
// stays correct everywhere.
#include "framework/core/copy_memory.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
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

// How a block is stored: through the cache, streamed in 8-byte units (any destination), or
// streamed in 16-byte units (a destination on a 16-byte boundary). Whole 16-byte streamed stores
// fill the processor's write-combining buffers in half the instructions of 8-byte ones, which
// is what lets a large copy reach the memory bandwidth that memcpy reaches.
enum class Store { kCached, kStream8, kStream16 };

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

template <Store kStore>
inline void CopyOneBlock(BYTE* d, const BYTE* s) {
#if VELMORA_COPY_SSE
    if constexpr (kStore == Store::kCached) {
        // Through the cache the moves may be wider: four unaligned 16-byte moves per block.
        for (UINT i = 0; i < kBlockBytes; i += 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
        }
        return;
    } else if constexpr (kStore == Store::kStream16) {
        // All four loads first, then the four stores: one whole line leaves at once.
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
        const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(d), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 48), e);
        return;
    }
#endif
    for (UINT i = 0; i < kBlockBytes; i += 8) {
        if constexpr (kStore == Store::kCached) {
            Store8(d + i, Load8(s + i));
        } else {
            Stream8(d + i, Load8(s + i));
        }
    }
}

#if VELMORA_COPY_SSE
// Whether the processor has fast string moves (ERMS: CPUID leaf 7, EBX bit 9), which copy through
// the cache in whole lines, as fast as glibc's memcpy does for the same sizes.
bool HasFastStringMoves() {
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & (1u << 9)) != 0;
    }();
    return has;
}

// Copies `blocks` whole blocks with one string move, through the cache.
inline void CopyBlocksByStringMove(BYTE*& d, const BYTE*& s, UINT blocks) {
    size_t count = size_t{blocks} * kBlockBytes;
    asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(count) : : "memory");
}
#endif

// From this many blocks (2 KB) the cached class takes the string move where it is fast; below it
// the move's start-up costs more than the loop.
constexpr UINT kStringMoveFromBlocks = 32;

template <Store kStore>
void CopyBlocks(BYTE*& d, const BYTE*& s, UINT blocks) {
    for (UINT b = 0; b < blocks; ++b, d += kBlockBytes, s += kBlockBytes) {
        PrefetchAhead(s);
        CopyOneBlock<kStore>(d, s);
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

template <Store kStore>
void CopyChunked(BYTE*& d, const BYTE*& s, UINT blocks) {
    while (blocks >= kChunkBlocks) {
        TouchChunkBackwards(s);
        for (UINT b = 0; b < kChunkBlocks; ++b, d += kBlockBytes, s += kBlockBytes) CopyOneBlock<kStore>(d, s);
        blocks -= kChunkBlocks;
    }
    CopyBlocks<kStore>(d, s, blocks);
}

// The streamed classes: 16-byte stores where the destination allows them.
void CopyStreamed(BYTE*& d, const BYTE*& s, UINT blocks) {
    const bool aligned = reinterpret_cast<uintptr_t>(d) % 16 == 0;
    if (blocks < kChunkedFromBlocks) {
        if (aligned) {
            CopyBlocks<Store::kStream16>(d, s, blocks);
        } else {
            CopyBlocks<Store::kStream8>(d, s, blocks);
        }
    } else if (aligned) {
        CopyChunked<Store::kStream16>(d, s, blocks);
    } else {
        CopyChunked<Store::kStream8>(d, s, blocks);
    }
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
        // To a 16-byte boundary, which covers the 8-byte one the block moves need and lets
        // streamed stores be whole 16-byte units.
        const UINT head = static_cast<UINT>((16 - (reinterpret_cast<uintptr_t>(d) & 15)) & 15);
        CopyDwordsThenBytes(d, s, 0, head);
        remaining -= head;
    }
    const UINT blocks = remaining / kBlockBytes;
    if (blocks < kStreamFromBlocks) {
#if VELMORA_COPY_SSE
        if (blocks >= kStringMoveFromBlocks && HasFastStringMoves()) {
            CopyBlocksByStringMove(d, s, blocks);
        } else {
            CopyBlocks<Store::kCached>(d, s, blocks);
        }
#else
        CopyBlocks<Store::kCached>(d, s, blocks);
#endif
    } else {
        CopyStreamed(d, s, blocks);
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
