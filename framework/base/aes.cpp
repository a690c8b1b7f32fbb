// AES-256 with one key schedule shared by two round implementations. The portable path is the
// classic table form: four 1 KB tables per direction fold SubBytes, ShiftRows and MixColumns into
// four lookups per column and round; the tables are computed at compile time from the field
// arithmetic, not typed in. The hardware path runs the same rounds with the AES instructions,
// compiled for them per function (no build flag), and is taken only after CPUID says they exist.
// CBC encryption is serial by nature; hardware decryption works on eight blocks at once because
// every block's chaining value is the previous ciphertext, which is known in advance.
#include "framework/base/aes.h"

#include <string.h>  // explicit_bzero

#include <climits>
#include <cstring>

#include "framework/base/checksum.h"

#if defined(__x86_64__) || defined(__i386__)
#define VELMORA_AES_X86 1
#include <cpuid.h>
#include <wmmintrin.h>
#endif

namespace velmora {

namespace {

// ---- Field arithmetic and tables -------------------------------------------------------------

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr BYTE Mul(BYTE a, BYTE b) {
    BYTE product = 0;
    while (b != 0) {
        if (b & 1) product ^= a;
        a = static_cast<BYTE>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
        b >>= 1;
    }
    return product;
}

constexpr DWORD RotR8(DWORD w) { return (w >> 8) | (w << 24); }

struct Tables {
    BYTE sbox[256];
    BYTE inverse[256];
    DWORD te[4][256];  // encryption round: column (2s, s, s, 3s) and its byte rotations
    DWORD td[4][256];  // decryption round: column (14s', 9s', 13s', 11s') and its rotations
};

constexpr Tables MakeTables() {
    Tables t{};
    // Multiplicative inverses by walking the powers of the generator 3.
    BYTE exp[255] = {};
    BYTE log[256] = {};
    BYTE x = 1;
    for (int i = 0; i < 255; ++i) {
        exp[i] = x;
        log[x] = static_cast<BYTE>(i);
        x = Mul(x, 3);
    }
    for (int v = 0; v < 256; ++v) {
        const BYTE inv = v == 0 ? 0 : exp[(255 - log[v]) % 255];
        // The affine transform: b ^ rotl(b,1) ^ rotl(b,2) ^ rotl(b,3) ^ rotl(b,4) ^ 0x63.
        BYTE s = inv;
        for (int r = 1; r <= 4; ++r) s ^= static_cast<BYTE>((inv << r) | (inv >> (8 - r)));
        s ^= 0x63;
        t.sbox[v] = s;
        t.inverse[s] = static_cast<BYTE>(v);
    }
    for (int v = 0; v < 256; ++v) {
        const BYTE s = t.sbox[v];
        const BYTE si = t.inverse[v];
        DWORD e = (DWORD{Mul(s, 2)} << 24) | (DWORD{s} << 16) | (DWORD{s} << 8) | Mul(s, 3);
        DWORD d = (DWORD{Mul(si, 14)} << 24) | (DWORD{Mul(si, 9)} << 16) | (DWORD{Mul(si, 13)} << 8) |
                  Mul(si, 11);
        for (int k = 0; k < 4; ++k) {
            t.te[k][v] = e;
            t.td[k][v] = d;
            e = RotR8(e);
            d = RotR8(d);
        }
    }
    return t;
}

alignas(64) constexpr Tables kTables = MakeTables();

inline DWORD LoadBig(const BYTE* p) {
    return (DWORD{p[0]} << 24) | (DWORD{p[1]} << 16) | (DWORD{p[2]} << 8) | DWORD{p[3]};
}

inline void StoreBig(BYTE* p, DWORD w) {
    p[0] = static_cast<BYTE>(w >> 24);
    p[1] = static_cast<BYTE>(w >> 16);
    p[2] = static_cast<BYTE>(w >> 8);
    p[3] = static_cast<BYTE>(w);
}

inline void Xor16(BYTE* out, const BYTE* a, const BYTE* b) {
    for (int i = 0; i < 16; ++i) out[i] = static_cast<BYTE>(a[i] ^ b[i]);
}

inline BYTE B(DWORD w, int shift) { return static_cast<BYTE>(w >> shift); }

// ---- Key schedule ----------------------------------------------------------------------------

// Expands the 32-byte key into 15 round keys (FIPS-197 section 5.2, Nk = 8).
void ExpandKey(const BYTE key[32], BYTE schedule[240]) {
    std::memcpy(schedule, key, 32);
    BYTE rcon = 1;
    for (int i = 8; i < 60; ++i) {
        BYTE temp[4];
        std::memcpy(temp, schedule + 4 * (i - 1), 4);
        if (i % 8 == 0) {
            const BYTE first = temp[0];
            temp[0] = static_cast<BYTE>(kTables.sbox[temp[1]] ^ rcon);
            temp[1] = kTables.sbox[temp[2]];
            temp[2] = kTables.sbox[temp[3]];
            temp[3] = kTables.sbox[first];
            rcon = Mul(rcon, 2);
        } else if (i % 8 == 4) {
            for (BYTE& b : temp) b = kTables.sbox[b];
        }
        for (int j = 0; j < 4; ++j) schedule[4 * i + j] = static_cast<BYTE>(schedule[4 * (i - 8) + j] ^ temp[j]);
        explicit_bzero(temp, sizeof temp);
    }
}

// The decryption schedule of the equivalent inverse cipher: round keys in reverse order, the
// inner ones passed through InvMixColumns.
void InverseSchedule(const BYTE enc[240], BYTE dec[240]) {
    for (int r = 0; r <= 14; ++r) {
        const BYTE* from = enc + 16 * (14 - r);
        BYTE* to = dec + 16 * r;
        if (r == 0 || r == 14) {
            std::memcpy(to, from, 16);
            continue;
        }
        for (int c = 0; c < 16; c += 4) {
            const BYTE a0 = from[c], a1 = from[c + 1], a2 = from[c + 2], a3 = from[c + 3];
            to[c] = Mul(a0, 14) ^ Mul(a1, 11) ^ Mul(a2, 13) ^ Mul(a3, 9);
            to[c + 1] = Mul(a0, 9) ^ Mul(a1, 14) ^ Mul(a2, 11) ^ Mul(a3, 13);
            to[c + 2] = Mul(a0, 13) ^ Mul(a1, 9) ^ Mul(a2, 14) ^ Mul(a3, 11);
            to[c + 3] = Mul(a0, 11) ^ Mul(a1, 13) ^ Mul(a2, 9) ^ Mul(a3, 14);
        }
    }
}

// ---- Portable rounds -------------------------------------------------------------------------

void EncryptBlock(const BYTE* rk, const BYTE in[16], BYTE out[16]) {
    const auto& te = kTables.te;
    DWORD s0 = LoadBig(in) ^ LoadBig(rk), s1 = LoadBig(in + 4) ^ LoadBig(rk + 4);
    DWORD s2 = LoadBig(in + 8) ^ LoadBig(rk + 8), s3 = LoadBig(in + 12) ^ LoadBig(rk + 12);
    for (int r = 1; r < 14; ++r) {
        rk += 16;
        const DWORD t0 = te[0][B(s0, 24)] ^ te[1][B(s1, 16)] ^ te[2][B(s2, 8)] ^ te[3][B(s3, 0)] ^ LoadBig(rk);
        const DWORD t1 = te[0][B(s1, 24)] ^ te[1][B(s2, 16)] ^ te[2][B(s3, 8)] ^ te[3][B(s0, 0)] ^ LoadBig(rk + 4);
        const DWORD t2 = te[0][B(s2, 24)] ^ te[1][B(s3, 16)] ^ te[2][B(s0, 8)] ^ te[3][B(s1, 0)] ^ LoadBig(rk + 8);
        const DWORD t3 = te[0][B(s3, 24)] ^ te[1][B(s0, 16)] ^ te[2][B(s1, 8)] ^ te[3][B(s2, 0)] ^ LoadBig(rk + 12);
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += 16;
    const BYTE* s = kTables.sbox;
    auto last = [s](DWORD a, DWORD b, DWORD c, DWORD d) {
        return (DWORD{s[B(a, 24)]} << 24) | (DWORD{s[B(b, 16)]} << 16) | (DWORD{s[B(c, 8)]} << 8) |
               DWORD{s[B(d, 0)]};
    };
    StoreBig(out, last(s0, s1, s2, s3) ^ LoadBig(rk));
    StoreBig(out + 4, last(s1, s2, s3, s0) ^ LoadBig(rk + 4));
    StoreBig(out + 8, last(s2, s3, s0, s1) ^ LoadBig(rk + 8));
    StoreBig(out + 12, last(s3, s0, s1, s2) ^ LoadBig(rk + 12));
}

void DecryptBlock(const BYTE* rk, const BYTE in[16], BYTE out[16]) {
    const auto& td = kTables.td;
    DWORD s0 = LoadBig(in) ^ LoadBig(rk), s1 = LoadBig(in + 4) ^ LoadBig(rk + 4);
    DWORD s2 = LoadBig(in + 8) ^ LoadBig(rk + 8), s3 = LoadBig(in + 12) ^ LoadBig(rk + 12);
    for (int r = 1; r < 14; ++r) {
        rk += 16;
        const DWORD t0 = td[0][B(s0, 24)] ^ td[1][B(s3, 16)] ^ td[2][B(s2, 8)] ^ td[3][B(s1, 0)] ^ LoadBig(rk);
        const DWORD t1 = td[0][B(s1, 24)] ^ td[1][B(s0, 16)] ^ td[2][B(s3, 8)] ^ td[3][B(s2, 0)] ^ LoadBig(rk + 4);
        const DWORD t2 = td[0][B(s2, 24)] ^ td[1][B(s1, 16)] ^ td[2][B(s0, 8)] ^ td[3][B(s3, 0)] ^ LoadBig(rk + 8);
        const DWORD t3 = td[0][B(s3, 24)] ^ td[1][B(s2, 16)] ^ td[2][B(s1, 8)] ^ td[3][B(s0, 0)] ^ LoadBig(rk + 12);
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += 16;
    const BYTE* si = kTables.inverse;
    auto last = [si](DWORD a, DWORD b, DWORD c, DWORD d) {
        return (DWORD{si[B(a, 24)]} << 24) | (DWORD{si[B(b, 16)]} << 16) | (DWORD{si[B(c, 8)]} << 8) |
               DWORD{si[B(d, 0)]};
    };
    StoreBig(out, last(s0, s3, s2, s1) ^ LoadBig(rk));
    StoreBig(out + 4, last(s1, s0, s3, s2) ^ LoadBig(rk + 4));
    StoreBig(out + 8, last(s2, s1, s0, s3) ^ LoadBig(rk + 8));
    StoreBig(out + 12, last(s3, s2, s1, s0) ^ LoadBig(rk + 12));
}

void PortableEncryptCbc(const BYTE* rk, const BYTE iv[16], const BYTE* in, BYTE* out, size_t blocks) {
    const BYTE* chain = iv;
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        BYTE block[16];
        Xor16(block, in, chain);
        EncryptBlock(rk, block, out);
        chain = out;
    }
}

void PortableDecryptCbc(const BYTE* rk, const BYTE iv[16], const BYTE* in, BYTE* out, size_t blocks) {
    BYTE chain[16];
    std::memcpy(chain, iv, 16);
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        BYTE cipher[16];  // kept before `out` (which may be `in`) is overwritten
        std::memcpy(cipher, in, 16);
        BYTE plain[16];
        DecryptBlock(rk, cipher, plain);
        Xor16(out, plain, chain);
        std::memcpy(chain, cipher, 16);
    }
}

// ---- Hardware rounds -------------------------------------------------------------------------

#if VELMORA_AES_X86

#define VELMORA_AES_TARGET __attribute__((target("aes,sse2")))

VELMORA_AES_TARGET void HardwareEncryptCbc(const BYTE* schedule, const BYTE iv[16], const BYTE* in, BYTE* out,
                                           size_t blocks) {
    __m128i k[15];
    for (int r = 0; r < 15; ++r) k[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(schedule) + r);
    __m128i chain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), chain);
        x = _mm_xor_si128(x, k[0]);
        for (int r = 1; r < 14; ++r) x = _mm_aesenc_si128(x, k[r]);
        chain = _mm_aesenclast_si128(x, k[14]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chain);
    }
}

VELMORA_AES_TARGET void HardwareDecryptCbc(const BYTE* schedule, const BYTE iv[16], const BYTE* in, BYTE* out,
                                           size_t blocks) {
    // Eight blocks stay in registers through the rounds; the round keys are read as memory
    // operands, since eight states plus fifteen keys would not fit the sixteen vector registers.
    constexpr int kLanes = 8;
    const __m128i* k = reinterpret_cast<const __m128i*>(schedule);
    __m128i chain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
    for (; blocks >= kLanes; blocks -= kLanes, in += 16 * kLanes, out += 16 * kLanes) {
        const __m128i* c = reinterpret_cast<const __m128i*>(in);
        __m128i* o = reinterpret_cast<__m128i*>(out);
        __m128i x[kLanes];
#pragma GCC unroll 8
        for (int i = 0; i < kLanes; ++i) x[i] = _mm_xor_si128(_mm_loadu_si128(c + i), _mm_load_si128(k));
#pragma GCC unroll 13
        for (int r = 1; r < 14; ++r) {
            const __m128i key = _mm_load_si128(k + r);
#pragma GCC unroll 8
            for (int i = 0; i < kLanes; ++i) x[i] = _mm_aesdec_si128(x[i], key);
        }
        const __m128i last = _mm_load_si128(k + 14);
#pragma GCC unroll 8
        for (int i = 0; i < kLanes; ++i) x[i] = _mm_aesdeclast_si128(x[i], last);
        // Stored from the last block down, each after the ciphertext it chains from was read, so
        // `out` may be `in`.
        const __m128i next = _mm_loadu_si128(c + kLanes - 1);
#pragma GCC unroll 8
        for (int i = kLanes - 1; i > 0; --i) _mm_storeu_si128(o + i, _mm_xor_si128(x[i], _mm_loadu_si128(c + i - 1)));
        _mm_storeu_si128(o, _mm_xor_si128(x[0], chain));
        chain = next;
    }
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        __m128i x = _mm_xor_si128(c, _mm_load_si128(k));
        for (int r = 1; r < 14; ++r) x = _mm_aesdec_si128(x, _mm_load_si128(k + r));
        x = _mm_aesdeclast_si128(x, _mm_load_si128(k + 14));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(x, chain));
        chain = c;
    }
}

bool AskProcessor() {
    unsigned int a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    return (c & bit_AES) != 0;
}

#else

void HardwareEncryptCbc(const BYTE*, const BYTE*, const BYTE*, BYTE*, size_t) {}
void HardwareDecryptCbc(const BYTE*, const BYTE*, const BYTE*, BYTE*, size_t) {}
bool AskProcessor() { return false; }

#endif

// Checks shared by both directions: a key, whole blocks, and buffers where bytes are to be moved.
bool CbcArgumentsValid(bool set, const BYTE* iv, const BYTE* in, const BYTE* out, size_t length) {
    if (!set || length % 16 != 0) return false;
    return length == 0 || (iv != nullptr && in != nullptr && out != nullptr);
}

}  // namespace

// ---- Aes256 ----------------------------------------------------------------------------------

Aes256::Aes256() : hardware_(HardwareAvailable()) {
    explicit_bzero(enc_, sizeof enc_);
    explicit_bzero(dec_, sizeof dec_);
}

Aes256::~Aes256() { Clear(); }

void Aes256::SetKey(const BYTE key[32]) {
    ExpandKey(key, enc_);
    InverseSchedule(enc_, dec_);
    set_ = true;
}

bool Aes256::SetKeyBytes(const BYTE* key, size_t length) {
    if (key == nullptr || length == 0 || length > 32) return false;
    BYTE padded[32] = {};
    std::memcpy(padded, key, length);
    SetKey(padded);
    explicit_bzero(padded, sizeof padded);
    return true;
}

void Aes256::Clear() {
    explicit_bzero(enc_, sizeof enc_);
    explicit_bzero(dec_, sizeof dec_);
    set_ = false;
}

bool Aes256::EncryptCbc(const BYTE iv[16], const BYTE* in, BYTE* out, size_t length) const {
    if (!CbcArgumentsValid(set_, iv, in, out, length)) return false;
    if (length == 0) return true;
    if (hardware_) {
        HardwareEncryptCbc(enc_, iv, in, out, length / 16);
    } else {
        PortableEncryptCbc(enc_, iv, in, out, length / 16);
    }
    return true;
}

bool Aes256::DecryptCbc(const BYTE iv[16], const BYTE* in, BYTE* out, size_t length) const {
    if (!CbcArgumentsValid(set_, iv, in, out, length)) return false;
    if (length == 0) return true;
    if (hardware_) {
        HardwareDecryptCbc(dec_, iv, in, out, length / 16);
    } else {
        PortableDecryptCbc(dec_, iv, in, out, length / 16);
    }
    return true;
}

bool Aes256::HardwareAvailable() {
    static const bool available = AskProcessor();
    return available;
}

void Aes256::ForcePath(Path p) { hardware_ = p != Path::kPortable && HardwareAvailable(); }

void ArchiveIv(const BYTE* key, size_t keyLength, BYTE iv[16]) {
    if (key == nullptr || keyLength == 0 || keyLength > static_cast<size_t>(INT_MAX)) {
        Md5Digest(key, keyLength, iv);
        return;
    }
    // ComputeMD5 wipes the input bytes its buffer held; the chaining words go too.
    Md5Context context;
    ComputeMD5(static_cast<INT>(keyLength), &context, iv, key);
    explicit_bzero(&context, sizeof context);
}

}  // namespace velmora
