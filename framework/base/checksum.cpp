// CRC-32: on x86-64 processors with carry-less multiplication (PCLMULQDQ), buffers of 64 bytes
// or more are folded 64 bytes per step in four 128-bit lanes, and the last 16 to 31 bytes go to
// zlib's crc32, whose tables finish the value; everywhere else zlib's crc32 does all of it. Both
// give zlib's value bit for bit. MD5 follows RFC 1321: 64-byte blocks are taken straight from the
// caller's data and only the last partial block is copied.
#include "framework/base/checksum.h"

#include <zlib.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VELMORA_CRC_FOLDING 1
#endif

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

namespace velmora {

namespace {

static_assert(std::endian::native == std::endian::little, "MD5 words are read in host order");

// The four auxiliary functions, in forms that need no NOT where it can be avoided.
inline DWORD F(DWORD x, DWORD y, DWORD z) { return z ^ (x & (y ^ z)); }
inline DWORD G(DWORD x, DWORD y, DWORD z) { return y ^ (z & (x ^ y)); }
inline DWORD H(DWORD x, DWORD y, DWORD z) { return x ^ y ^ z; }
inline DWORD I(DWORD x, DWORD y, DWORD z) { return y ^ (x | ~z); }

template <DWORD (*Fn)(DWORD, DWORD, DWORD), int S>
inline void Step(DWORD& a, DWORD b, DWORD c, DWORD d, DWORD x, DWORD t) {
    a = std::rotl(a + Fn(b, c, d) + x + t, S) + b;
}

// Runs the compression function over `blocks` 64-byte blocks at `data`.
void Transform(DWORD state[4], const BYTE* data, size_t blocks) {
    DWORD a = state[0], b = state[1], c = state[2], d = state[3];
    for (; blocks > 0; --blocks, data += 64) {
        DWORD x[16];
        std::memcpy(x, data, 64);
        const DWORD a0 = a, b0 = b, c0 = c, d0 = d;

        Step<F, 7>(a, b, c, d, x[0], 0xd76aa478);
        Step<F, 12>(d, a, b, c, x[1], 0xe8c7b756);
        Step<F, 17>(c, d, a, b, x[2], 0x242070db);
        Step<F, 22>(b, c, d, a, x[3], 0xc1bdceee);
        Step<F, 7>(a, b, c, d, x[4], 0xf57c0faf);
        Step<F, 12>(d, a, b, c, x[5], 0x4787c62a);
        Step<F, 17>(c, d, a, b, x[6], 0xa8304613);
        Step<F, 22>(b, c, d, a, x[7], 0xfd469501);
        Step<F, 7>(a, b, c, d, x[8], 0x698098d8);
        Step<F, 12>(d, a, b, c, x[9], 0x8b44f7af);
        Step<F, 17>(c, d, a, b, x[10], 0xffff5bb1);
        Step<F, 22>(b, c, d, a, x[11], 0x895cd7be);
        Step<F, 7>(a, b, c, d, x[12], 0x6b901122);
        Step<F, 12>(d, a, b, c, x[13], 0xfd987193);
        Step<F, 17>(c, d, a, b, x[14], 0xa679438e);
        Step<F, 22>(b, c, d, a, x[15], 0x49b40821);

        Step<G, 5>(a, b, c, d, x[1], 0xf61e2562);
        Step<G, 9>(d, a, b, c, x[6], 0xc040b340);
        Step<G, 14>(c, d, a, b, x[11], 0x265e5a51);
        Step<G, 20>(b, c, d, a, x[0], 0xe9b6c7aa);
        Step<G, 5>(a, b, c, d, x[5], 0xd62f105d);
        Step<G, 9>(d, a, b, c, x[10], 0x02441453);
        Step<G, 14>(c, d, a, b, x[15], 0xd8a1e681);
        Step<G, 20>(b, c, d, a, x[4], 0xe7d3fbc8);
        Step<G, 5>(a, b, c, d, x[9], 0x21e1cde6);
        Step<G, 9>(d, a, b, c, x[14], 0xc33707d6);
        Step<G, 14>(c, d, a, b, x[3], 0xf4d50d87);
        Step<G, 20>(b, c, d, a, x[8], 0x455a14ed);
        Step<G, 5>(a, b, c, d, x[13], 0xa9e3e905);
        Step<G, 9>(d, a, b, c, x[2], 0xfcefa3f8);
        Step<G, 14>(c, d, a, b, x[7], 0x676f02d9);
        Step<G, 20>(b, c, d, a, x[12], 0x8d2a4c8a);

        Step<H, 4>(a, b, c, d, x[5], 0xfffa3942);
        Step<H, 11>(d, a, b, c, x[8], 0x8771f681);
        Step<H, 16>(c, d, a, b, x[11], 0x6d9d6122);
        Step<H, 23>(b, c, d, a, x[14], 0xfde5380c);
        Step<H, 4>(a, b, c, d, x[1], 0xa4beea44);
        Step<H, 11>(d, a, b, c, x[4], 0x4bdecfa9);
        Step<H, 16>(c, d, a, b, x[7], 0xf6bb4b60);
        Step<H, 23>(b, c, d, a, x[10], 0xbebfbc70);
        Step<H, 4>(a, b, c, d, x[13], 0x289b7ec6);
        Step<H, 11>(d, a, b, c, x[0], 0xeaa127fa);
        Step<H, 16>(c, d, a, b, x[3], 0xd4ef3085);
        Step<H, 23>(b, c, d, a, x[6], 0x04881d05);
        Step<H, 4>(a, b, c, d, x[9], 0xd9d4d039);
        Step<H, 11>(d, a, b, c, x[12], 0xe6db99e5);
        Step<H, 16>(c, d, a, b, x[15], 0x1fa27cf8);
        Step<H, 23>(b, c, d, a, x[2], 0xc4ac5665);

        Step<I, 6>(a, b, c, d, x[0], 0xf4292244);
        Step<I, 10>(d, a, b, c, x[7], 0x432aff97);
        Step<I, 15>(c, d, a, b, x[14], 0xab9423a7);
        Step<I, 21>(b, c, d, a, x[5], 0xfc93a039);
        Step<I, 6>(a, b, c, d, x[12], 0x655b59c3);
        Step<I, 10>(d, a, b, c, x[3], 0x8f0ccc92);
        Step<I, 15>(c, d, a, b, x[10], 0xffeff47d);
        Step<I, 21>(b, c, d, a, x[1], 0x85845dd1);
        Step<I, 6>(a, b, c, d, x[8], 0x6fa87e4f);
        Step<I, 10>(d, a, b, c, x[15], 0xfe2ce6e0);
        Step<I, 15>(c, d, a, b, x[6], 0xa3014314);
        Step<I, 21>(b, c, d, a, x[13], 0x4e0811a1);
        Step<I, 6>(a, b, c, d, x[4], 0xf7537e82);
        Step<I, 10>(d, a, b, c, x[11], 0xbd3af235);
        Step<I, 15>(c, d, a, b, x[2], 0x2ad7d2bb);
        Step<I, 21>(b, c, d, a, x[9], 0xeb86d391);

        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

// The whole computation on `context`: the full blocks straight from `data`, then the padding
// (0x80, zeros, the bit length) in the context's buffer, which is wiped afterwards.
void Digest(Md5Context* context, const BYTE* data, size_t length, BYTE digest[16]) {
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    context->bits = static_cast<ULONGLONG>(length) * 8;  // modulo 2^64, as RFC 1321 counts it

    const size_t whole = length / 64;
    if (whole > 0) Transform(context->state, data, whole);
    const size_t rest = length % 64;
    if (rest > 0) std::memcpy(context->buffer, data + whole * 64, rest);
    context->buffer[rest] = 0x80;
    if (rest + 1 > 56) {
        std::memset(context->buffer + rest + 1, 0, 64 - rest - 1);
        Transform(context->state, context->buffer, 1);
        std::memset(context->buffer, 0, 56);
    } else {
        std::memset(context->buffer + rest + 1, 0, 56 - rest - 1);
    }
    std::memcpy(context->buffer + 56, &context->bits, 8);
    Transform(context->state, context->buffer, 1);
    std::memcpy(digest, context->state, 16);
    explicit_bzero(context->buffer, sizeof context->buffer);
}

// zlib's crc32 continued from `crc` over `length` bytes; zlib takes at most a uInt per call.
uLong ZlibCrc32(uLong crc, const Bytef* bytes, size_t length) {
    while (length > 0) {
        const uInt piece = static_cast<uInt>(std::min<size_t>(length, UINT_MAX));
        crc = crc32(crc, bytes, piece);
        bytes += piece;
        length -= piece;
    }
    return crc;
}

#ifdef VELMORA_CRC_FOLDING

// Multiplies the low and the high 64 bits of `x` by the two halves of `k` (carry-less) and adds
// both products to `next`: `x` moved forward by the distance `k` was made for, in bit-reflected
// form, so that the result has the same remainder modulo the CRC polynomial as `x` followed by
// the zero bits of that distance, plus `next`.
__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
    const __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
    const __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

// The CRC-32 of `length` >= 64 bytes. The register (inverted, as zlib starts it) is added to the
// first four bytes; the lanes are folded onto the data 512 bits ahead, then onto each other and
// 128 bits at a time while 16 bytes remain. What is left, the last lane and fewer than 16 bytes,
// has the remainder of the whole message, so zlib's crc32 of those bytes from a register of 0
// (zlib's crc 0xFFFFFFFF, which it inverts first) is the CRC of the whole buffer.
// The constants are x^n mod P for the fold distances (n = 512+32 and 512-32 for four lanes,
// 128+32 and 128-32 for one), bit-reflected over 32 bits and shifted left by one, as the
// reflected product needs.
__attribute__((target("pclmul,sse2"))) DWORD FoldedCrc32(const BYTE* p, size_t length) {
    const __m128i k512 = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);
    const __m128i k128 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
    const auto load = [](const BYTE* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };

    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(0xFFFFFFFFu)));
    __m128i x1 = load(p + 16);
    __m128i x2 = load(p + 32);
    __m128i x3 = load(p + 48);
    p += 64;
    length -= 64;
    for (; length >= 64; p += 64, length -= 64) {
        x0 = Fold(x0, k512, load(p));
        x1 = Fold(x1, k512, load(p + 16));
        x2 = Fold(x2, k512, load(p + 32));
        x3 = Fold(x3, k512, load(p + 48));
    }
    __m128i x = Fold(Fold(Fold(x0, k128, x1), k128, x2), k128, x3);
    for (; length >= 16; p += 16, length -= 16) x = Fold(x, k128, load(p));

    alignas(16) BYTE rest[32];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), x);
    std::memcpy(rest + 16, p, length);
    return static_cast<DWORD>(crc32(0xFFFFFFFFuL, rest, static_cast<uInt>(16 + length)));
}

bool HasCarrylessMultiply() {
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    return has;
}

#endif  // VELMORA_CRC_FOLDING

}  // namespace

DWORD Crc32(const void* data, size_t length) {
    if (data == nullptr) return 0;
    const auto* bytes = static_cast<const Bytef*>(data);
#ifdef VELMORA_CRC_FOLDING
    if (length >= 64 && HasCarrylessMultiply()) return FoldedCrc32(bytes, length);
#endif
    return static_cast<DWORD>(ZlibCrc32(crc32(0L, Z_NULL, 0), bytes, length));
}

DWORD Crc32Portable(const void* data, size_t length) {
    if (data == nullptr) return 0;
    return static_cast<DWORD>(ZlibCrc32(crc32(0L, Z_NULL, 0), static_cast<const Bytef*>(data), length));
}

HRESULT ComputeMD5(INT length, Md5Context* context, BYTE* digest, const void* data) {
    if (length <= 0) return E_INVALIDARG;
    if (context == nullptr || digest == nullptr || data == nullptr) return E_POINTER;
    Digest(context, static_cast<const BYTE*>(data), static_cast<size_t>(length), digest);
    return S_OK;
}

void Md5Digest(const void* data, size_t length, BYTE digest[16]) {
    Md5Context context;
    static const BYTE kNothing = 0;
    Digest(&context, data != nullptr ? static_cast<const BYTE*>(data) : &kNothing, data != nullptr ? length : 0,
           digest);
}

}  // namespace velmora
