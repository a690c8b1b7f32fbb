// Twofish: the fixed permutations q0 and q1 and the MDS matrix are built at compile time from
// their defining nibble tables and polynomials; the key schedule computes the round keys with the
// h function and folds the S-box words into the four lookup tables.
#include "framework/core/twofish.h"

#include <array>
#include <bit>
#include <cstring>

namespace velmora {

namespace {

// The 4-bit tables t0..t3 that define q0 and q1.
constexpr BYTE kQTables[2][4][16] = {
    {{0x8, 0x1, 0x7, 0xD, 0x6, 0xF, 0x3, 0x2, 0x0, 0xB, 0x5, 0x9, 0xE, 0xC, 0xA, 0x4},
     {0xE, 0xC, 0xB, 0x8, 0x1, 0x2, 0x3, 0x5, 0xF, 0x4, 0xA, 0x6, 0x7, 0x0, 0x9, 0xD},
     {0xB, 0xA, 0x5, 0xE, 0x6, 0xD, 0x9, 0x0, 0xC, 0x8, 0xF, 0x3, 0x2, 0x4, 0x7, 0x1},
     {0xD, 0x7, 0xF, 0x4, 0x1, 0x2, 0x6, 0xE, 0x9, 0xB, 0x3, 0x0, 0x8, 0x5, 0xC, 0xA}},
    {{0x2, 0x8, 0xB, 0xD, 0xF, 0x7, 0x6, 0xE, 0x3, 0x1, 0x9, 0x4, 0x0, 0xA, 0xC, 0x5},
     {0x1, 0xE, 0x2, 0xB, 0x4, 0xC, 0x3, 0x7, 0x6, 0xD, 0xA, 0x5, 0xF, 0x9, 0x0, 0x8},
     {0x4, 0xC, 0x7, 0x5, 0x1, 0x6, 0x9, 0xA, 0x0, 0xE, 0xD, 0x8, 0x2, 0xB, 0x3, 0xF},
     {0xB, 0x9, 0x5, 0x1, 0xC, 0x3, 0xD, 0xE, 0x6, 0x4, 0x7, 0xF, 0x2, 0x0, 0x8, 0xA}},
};

constexpr BYTE Ror4(BYTE x) { return static_cast<BYTE>(((x >> 1) | (x << 3)) & 0xF); }

constexpr BYTE QPermute(const BYTE (&t)[4][16], BYTE x) {
    BYTE a = x >> 4, b = x & 0xF;
    BYTE a1 = a ^ b, b1 = static_cast<BYTE>((a ^ Ror4(b) ^ (a << 3)) & 0xF);
    BYTE a2 = t[0][a1], b2 = t[1][b1];
    BYTE a3 = a2 ^ b2, b3 = static_cast<BYTE>((a2 ^ Ror4(b2) ^ (a2 << 3)) & 0xF);
    BYTE a4 = t[2][a3], b4 = t[3][b3];
    return static_cast<BYTE>((b4 << 4) | a4);
}

constexpr std::array<std::array<BYTE, 256>, 2> MakeQ() {
    std::array<std::array<BYTE, 256>, 2> q{};
    for (int which = 0; which < 2; ++which)
        for (int x = 0; x < 256; ++x) q[which][x] = QPermute(kQTables[which], static_cast<BYTE>(x));
    return q;
}
constexpr auto kQ = MakeQ();

// Multiplication in GF(2^8) modulo `poly` (0x169 for the MDS matrix, 0x14D for RS).
constexpr BYTE GfMul(BYTE a, BYTE b, unsigned poly) {
    unsigned x = a, result = 0;
    for (; b != 0; b >>= 1) {
        if (b & 1) result ^= x;
        x <<= 1;
        if (x & 0x100) x ^= poly;
    }
    return static_cast<BYTE>(result);
}

constexpr BYTE kMds[4][4] = {
    {0x01, 0xEF, 0x5B, 0x5B},
    {0x5B, 0xEF, 0xEF, 0x01},
    {0xEF, 0x5B, 0x01, 0xEF},
    {0xEF, 0x01, 0xEF, 0x5B},
};

constexpr BYTE kRs[4][8] = {
    {0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
    {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
    {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
    {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03},
};

// Column j of the MDS matrix times the byte y, as a little-endian word.
constexpr DWORD MdsColumn(int j, BYTE y) {
    DWORD w = 0;
    for (int i = 0; i < 4; ++i) w |= static_cast<DWORD>(GfMul(kMds[i][j], y, 0x169)) << (8 * i);
    return w;
}

// Which q each stage of h applies to byte j: the stage of list word i (applied from the last
// word down to word 0), and the final permutation.
constexpr int kStageQ[4][4] = {{0, 0, 1, 1}, {0, 1, 0, 1}, {1, 1, 0, 0}, {1, 0, 0, 1}};
constexpr int kFinalQ[4] = {1, 0, 1, 0};

inline BYTE ByteOf(DWORD w, int j) { return static_cast<BYTE>(w >> (8 * j)); }

// The permutation chain of h for byte j of the input, keyed with the k words of `list`.
inline BYTE Chain(int j, BYTE y, const DWORD* list, int k) {
    for (int i = k - 1; i >= 0; --i) y = kQ[kStageQ[i][j]][y] ^ ByteOf(list[i], j);
    return kQ[kFinalQ[j]][y];
}

// The h function: the chain on each byte, then the MDS matrix.
DWORD H(DWORD x, const DWORD* list, int k) {
    DWORD z = 0;
    for (int j = 0; j < 4; ++j) z ^= MdsColumn(j, Chain(j, ByteOf(x, j), list, k));
    return z;
}

inline DWORD LoadWord(const BYTE* p) {
    DWORD w;
    std::memcpy(&w, p, 4);
    return w;
}
inline void StoreWord(BYTE* p, DWORD w) { std::memcpy(p, &w, 4); }
static_assert(std::endian::native == std::endian::little, "block words are read in host order");

inline DWORD G(const TwofishKey& key, DWORD x) {
    return key.sbox[0][ByteOf(x, 0)] ^ key.sbox[1][ByteOf(x, 1)] ^ key.sbox[2][ByteOf(x, 2)] ^
           key.sbox[3][ByteOf(x, 3)];
}

}  // namespace

bool TwofishSetKey(TwofishKey* key, const BYTE* material, size_t length) {
    if (key == nullptr || material == nullptr || (length != 16 && length != 24 && length != 32)) return false;
    const int k = static_cast<int>(length / 8);
    DWORD even[4], odd[4], sbox[4];
    for (int i = 0; i < k; ++i) {
        even[i] = LoadWord(material + 8 * i);
        odd[i] = LoadWord(material + 8 * i + 4);
        // The S-box words: RS times each 8 bytes of key, listed in reverse order.
        DWORD s = 0;
        for (int r = 0; r < 4; ++r) {
            BYTE v = 0;
            for (int c = 0; c < 8; ++c) v ^= GfMul(kRs[r][c], material[8 * i + c], 0x14D);
            s |= static_cast<DWORD>(v) << (8 * r);
        }
        sbox[k - 1 - i] = s;
    }
    constexpr DWORD kRho = 0x01010101;
    for (DWORD i = 0; i < 20; ++i) {
        const DWORD a = H(2 * i * kRho, even, k);
        const DWORD b = std::rotl(H((2 * i + 1) * kRho, odd, k), 8);
        key->subkeys[2 * i] = a + b;
        key->subkeys[2 * i + 1] = std::rotl(a + 2 * b, 9);
    }
    for (int j = 0; j < 4; ++j)
        for (int x = 0; x < 256; ++x) key->sbox[j][x] = MdsColumn(j, Chain(j, static_cast<BYTE>(x), sbox, k));
    explicit_bzero(even, sizeof even);
    explicit_bzero(odd, sizeof odd);
    explicit_bzero(sbox, sizeof sbox);
    return true;
}

void TwofishEncrypt(const TwofishKey& key, const BYTE in[16], BYTE out[16]) {
    const DWORD* k = key.subkeys;
    DWORD a = LoadWord(in) ^ k[0], b = LoadWord(in + 4) ^ k[1];
    DWORD c = LoadWord(in + 8) ^ k[2], d = LoadWord(in + 12) ^ k[3];
    for (int r = 0; r < 16; r += 2) {
        DWORD t0 = G(key, a), t1 = G(key, std::rotl(b, 8));
        c = std::rotr(c ^ (t0 + t1 + k[2 * r + 8]), 1);
        d = std::rotl(d, 1) ^ (t0 + 2 * t1 + k[2 * r + 9]);
        t0 = G(key, c);
        t1 = G(key, std::rotl(d, 8));
        a = std::rotr(a ^ (t0 + t1 + k[2 * r + 10]), 1);
        b = std::rotl(b, 1) ^ (t0 + 2 * t1 + k[2 * r + 11]);
    }
    StoreWord(out, c ^ k[4]);
    StoreWord(out + 4, d ^ k[5]);
    StoreWord(out + 8, a ^ k[6]);
    StoreWord(out + 12, b ^ k[7]);
}

void TwofishDecrypt(const TwofishKey& key, const BYTE in[16], BYTE out[16]) {
    const DWORD* k = key.subkeys;
    DWORD c = LoadWord(in) ^ k[4], d = LoadWord(in + 4) ^ k[5];
    DWORD a = LoadWord(in + 8) ^ k[6], b = LoadWord(in + 12) ^ k[7];
    for (int r = 14; r >= 0; r -= 2) {
        DWORD t0 = G(key, c), t1 = G(key, std::rotl(d, 8));
        a = std::rotl(a, 1) ^ (t0 + t1 + k[2 * r + 10]);
        b = std::rotr(b ^ (t0 + 2 * t1 + k[2 * r + 11]), 1);
        t0 = G(key, a);
        t1 = G(key, std::rotl(b, 8));
        c = std::rotl(c, 1) ^ (t0 + t1 + k[2 * r + 8]);
        d = std::rotr(d ^ (t0 + 2 * t1 + k[2 * r + 9]), 1);
    }
    StoreWord(out, a ^ k[0]);
    StoreWord(out + 4, b ^ k[1]);
    StoreWord(out + 8, c ^ k[2]);
    StoreWord(out + 12, d ^ k[3]);
}

}  // namespace velmora
