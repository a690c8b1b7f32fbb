/*
 * Holds the CRC-32 and MD5 functions to fixed vectors and to independent computations over the
 * same bytes: a bit-by-bit CRC, zlib's crc32 and libcrypto's MD5. MD5 digests are compared as hex
 * text, so a mismatch prints readably. The random buffers come from std::mt19937 with constant
 * seeds, whose sequence the C++ standard fixes, so a failing offset and length come back on the
 * next run. The offsets shift the start of the data inside one buffer, which brings in unaligned
 * reads.
 */
#include "framework/base/checksum.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace velmora {
namespace {

std::string Hex(const BYTE* bytes, size_t n) {
    std::string text;
    // Two digits and the 0 that snprintf writes after them.
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        text += two;
    }
    return text;
}

// The CRC from its definition, one bit at a time: an independent reference for zlib's tables.
DWORD BitwiseCrc32(const BYTE* data, size_t n) {
    // Starting from all ones makes leading zero bytes count; from 0 they would leave the register
    // unchanged.
    DWORD crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        // 0u - (crc & 1) is all ones for a set low bit and 0 otherwise, so the polynomial is XORed
        // in only when a 1 is shifted out: 2 becomes 1, while 1 becomes 0xEDB88320.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    // With no input this is ~0xFFFFFFFF, that is 0, the value Crc32 must also give for an empty
    // buffer.
    return ~crc;
}

std::string OpenSslMd5(const BYTE* data, size_t n) {
    BYTE digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and so
    // compiles only in a void function.
    EXPECT_EQ(EVP_Digest(data, n, digest, &size, EVP_md5(), nullptr), 1);
    return Hex(digest, size);
}

TEST(Crc32, CheckValueAndEmptyInput) {
    // The published check value of this CRC, taken over the nine ASCII digits.
    EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(Crc32("123456789", 0), 0u);
    EXPECT_EQ(Crc32(nullptr, 0), 0u);
    // Null data wins over a nonzero length: the answer is 0 and nothing is read.
    EXPECT_EQ(Crc32(nullptr, 5), 0u);
    EXPECT_EQ(Crc32("a", 1), 0xE8B7BE43u);
}

TEST(Crc32, AgreesWithTheBitwiseDefinitionOnRandomBuffers) {
    std::mt19937 random(20110704);
    std::vector<BYTE> buffer(1 << 16);
    for (BYTE& b : buffer) b = static_cast<BYTE>(random());
    for (int round = 0; round < 200; ++round) {
        const size_t offset = random() % 64;  // also unaligned starts
        // Keeps offset + length below the buffer's size: offset 63 allows at most 65472 bytes,
        // which end at 65535 of 65536. A length of 0 can come up too, and both sides then give 0.
        const size_t length = random() % (buffer.size() - offset);
        ASSERT_EQ(Crc32(buffer.data() + offset, length), BitwiseCrc32(buffer.data() + offset, length))
            << "offset " << offset << " length " << length;
    }
}

// Every length up to a few fold steps (the four-lane, the one-lane and the table parts meet at
// 64, 80 and 16-byte steps) at every start within 16 bytes, then long random pieces: the value is
// zlib's own crc32 of the same bytes, and the portable path gives it too.
TEST(Crc32, IsBitIdenticalToZlibAtEveryLengthAndAlignment) {
    std::mt19937 random(77);
    std::vector<BYTE> buffer((1 << 20) + 64);
    for (BYTE& b : buffer) b = static_cast<BYTE>(random());
    const auto zlib = [&](size_t offset, size_t length) {
        // zlib takes a 32-bit length; the pieces here stay near 1 MB, so the cast loses nothing.
        return static_cast<DWORD>(crc32(0L, buffer.data() + offset, static_cast<uInt>(length)));
    };
    for (size_t offset = 0; offset < 16; ++offset) {
        for (size_t length = 0; length <= 400; ++length) {
            ASSERT_EQ(Crc32(buffer.data() + offset, length), zlib(offset, length))
                << "offset " << offset << " length " << length;
            ASSERT_EQ(Crc32Portable(buffer.data() + offset, length), zlib(offset, length))
                << "offset " << offset << " length " << length;
        }
    }
    for (int round = 0; round < 300; ++round) {
        const size_t offset = random() % 64;
        const size_t length = random() % (buffer.size() - offset);
        ASSERT_EQ(Crc32(buffer.data() + offset, length), zlib(offset, length))
            << "offset " << offset << " length " << length;
    }
    // Bytes that fold to all-ones and all-zeros lanes.
    for (const BYTE fill : {BYTE{0x00}, BYTE{0xFF}}) {
        // 4113 bytes are 64 blocks of 64, one of 16 and a single byte, so the run ends on neither
        // a 64-byte nor a 16-byte edge.
        std::vector<BYTE> same(4096 + 17, fill);
        ASSERT_EQ(Crc32(same.data(), same.size()),
                  static_cast<DWORD>(crc32(0L, same.data(), static_cast<uInt>(same.size()))))
            << "fill " << int{fill};
    }
}

// RFC 1321, appendix A.5.
TEST(Md5, RfcSuite) {
    // The last two texts go beyond one 64-byte block: 62 characters leave no room for the padding
    // byte and the 8-byte length, so the padding spills into a second block, and 80 characters
    // fill one block and start another.
    const struct {
        const char* text;
        const char* digest;
    } kSuite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& entry : kSuite) {
        const size_t n = std::strlen(entry.text);
        BYTE digest[16];
        Md5Digest(entry.text, n, digest);
        EXPECT_EQ(Hex(digest, 16), entry.digest) << '"' << entry.text << '"';
        // ComputeMD5 refuses a length of 0, so the empty message can be checked through Md5Digest
        // alone.
        if (n == 0) continue;
        Md5Context context;
        BYTE shared[16];
        ASSERT_EQ(ComputeMD5(static_cast<INT>(n), &context, shared, entry.text), S_OK);
        EXPECT_EQ(Hex(shared, 16), entry.digest) << '"' << entry.text << '"';
    }
}

TEST(Md5, RefusesEmptyNegativeAndNullInputWithoutWriting) {
    Md5Context context;
    BYTE digest[16];
    // A nonzero pattern, so that even a digest cleared to zeros would show up as a write.
    std::memset(digest, 0xA5, sizeof digest);
    // The cases share one digest array that is not refilled between them. Each row has a single
    // bad argument, so the expected code can only come from that one; INT(0x80000000) is the
    // lowest INT, which stays negative even when negated in 32 bits.
    const struct {
        INT length;
        Md5Context* context;
        BYTE* digest;
        const void* data;
        HRESULT expected;
    } kCases[] = {
        {0, &context, digest, "abc", E_INVALIDARG},
        {-1, &context, digest, "abc", E_INVALIDARG},
        {INT(0x80000000), &context, digest, "abc", E_INVALIDARG},
        {3, nullptr, digest, "abc", E_POINTER},
        {3, &context, digest, nullptr, E_POINTER},
        {3, &context, nullptr, "abc", E_POINTER},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(ComputeMD5(c.length, c.context, c.digest, c.data), c.expected) << "length " << c.length;
        for (BYTE b : digest) ASSERT_EQ(b, 0xA5);
    }
}

TEST(Md5, WipesThePassedBytesFromTheContext) {
    Md5Context context;
    BYTE digest[16];
    const char secret[] = "pass phrase that must not stay";
    // The - 1 leaves out the terminating 0. The 30 characters fit in one block together with their
    // padding, so the text passes through the buffer in one piece.
    ASSERT_EQ(ComputeMD5(static_cast<INT>(sizeof secret - 1), &context, digest, secret), S_OK);
    // All 64 bytes must be 0, so padding and length bytes may not remain either.
    for (BYTE b : context.buffer) ASSERT_EQ(b, 0);
}

// Every length near the padding edges (55, 56, 63, 64, ...) and random lengths up to 1 MB, also
// from unaligned addresses, against libcrypto.
TEST(Md5, AgreesWithOpenSslOnRandomBuffers) {
    std::mt19937 random(1321);
    // The 64 spare bytes let the longest message, 1 << 20 bytes, start at any offset up to 63 and
    // still end inside the buffer.
    std::vector<BYTE> buffer((1 << 20) + 64);
    for (BYTE& b : buffer) b = static_cast<BYTE>(random());
    std::vector<size_t> lengths;
    for (size_t n = 1; n <= 200; ++n) lengths.push_back(n);
    // The 1 + keeps 0 out of the range, since ComputeMD5 would answer it with E_INVALIDARG and
    // fail the S_OK check.
    for (int i = 0; i < 60; ++i) lengths.push_back(1 + random() % (1 << 20));
    lengths.push_back(1 << 20);
    for (size_t n : lengths) {
        const size_t offset = random() % 64;
        const BYTE* data = buffer.data() + offset;
        Md5Context context;
        BYTE digest[16];
        ASSERT_EQ(ComputeMD5(static_cast<INT>(n), &context, digest, data), S_OK);
        ASSERT_EQ(Hex(digest, 16), OpenSslMd5(data, n)) << "length " << n << " offset " << offset;
    }
}

}  // namespace
}  // namespace velmora
