/*
 * Checks the AES-256-CBC key object and the archive's vector derivation against published test
 * vectors and against libcrypto as an independent reference. Most cases are parameterised by
 * implementation: the fixture skips the hardware run where the processor lacks the instructions,
 * and its helper hands out an object already forced to the path under test and keyed. Inputs come
 * from generators with fixed seeds, so a failure repeats with the same data. Refused calls are
 * checked through buffers prefilled with a marker byte, and wiping is checked by searching the
 * object's raw storage for the key.
 */
#include "framework/base/aes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace velmora {
namespace {

using Bytes = std::vector<BYTE>;

// Takes two digits per byte, so "8ea2" becomes 0x8e, 0xa2. Writing the bound as i + 1 < size keeps
// an empty string from wrapping below zero, and a lone last digit is dropped.
Bytes FromHex(const std::string& hex) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Each byte is the low eight bits of one draw. The data therefore depends on the seed and on the
// order of the calls: adding a draw in a test changes every value after it.
Bytes RandomBytes(std::mt19937& random, size_t n) {
    Bytes bytes(n);
    for (BYTE& b : bytes) b = static_cast<BYTE>(random());
    return bytes;
}

// libcrypto's AES-256-CBC without padding: the reference both paths must match.
Bytes OpenSslCbc(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            &EVP_CIPHER_CTX_free);
    // EVP_CipherUpdate may write up to one block more than its input, hence the 16 spare bytes;
    // the resize below cuts them off again.
    Bytes out(in.size() + 16);
    int written = 0, tail = 0;
    EXPECT_EQ(EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0), 1);
    // With padding left on, encryption would append a whole extra block, and the result would be
    // 16 bytes longer than the output of EncryptCbc.
    EXPECT_EQ(EVP_CIPHER_CTX_set_padding(context.get(), 0), 1);
    EXPECT_EQ(EVP_CipherUpdate(context.get(), out.data(), &written, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(context.get(), out.data() + written, &tail), 1);
    out.resize(static_cast<size_t>(written + tail));
    return out;
}

// Every test runs once per implementation; the hardware one is skipped on a processor without it.
class AesPath : public ::testing::TestWithParam<Aes256::Path> {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running. Without it, forcing the hardware
        // path would fall back to the portable one and the path check in Keyed would fail.
        if (GetParam() == Aes256::Path::kHardware && !Aes256::HardwareAvailable()) {
            GTEST_SKIP() << "the processor has no AES instructions";
        }
    }

    // A key object on the path under test.
    std::unique_ptr<Aes256> Keyed(const Bytes& key) {
        auto aes = std::make_unique<Aes256>();
        aes->ForcePath(GetParam());
        // Catches a silent fallback, which would otherwise let the portable code pass as the
        // hardware path because both give the same output.
        EXPECT_EQ(aes->ActivePath(), GetParam());
        aes->SetKey(key.data());
        return aes;
    }
};

// All fields but the name are hex text. The plain and cipher texts of an entry must have equal
// length, because one buffer sized from the plain text receives both directions.
struct KnownAnswer {
    const char* name;
    const char* key;
    const char* iv;
    const char* plain;
    const char* cipher;
};

// FIPS-197 appendix C.3 (one block; CBC from a zero vector is the bare cipher) and SP 800-38A
// F.2.5 / F.2.6 (CBC-AES256, four blocks).
const KnownAnswer kKnownAnswers[] = {
    {"FIPS-197 C.3", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00000000000000000000000000000000", "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {"SP 800-38A F.2.5", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

TEST_P(AesPath, MatchesPublishedVectorsBothWays) {
    for (const KnownAnswer& v : kKnownAnswers) {
        SCOPED_TRACE(v.name);
        const Bytes key = FromHex(v.key), iv = FromHex(v.iv), plain = FromHex(v.plain), cipher = FromHex(v.cipher);
        auto aes = Keyed(key);
        Bytes out(plain.size());
        ASSERT_TRUE(aes->EncryptCbc(iv.data(), plain.data(), out.data(), plain.size()));
        EXPECT_EQ(out, cipher);
        ASSERT_TRUE(aes->DecryptCbc(iv.data(), cipher.data(), out.data(), cipher.size()));
        EXPECT_EQ(out, plain);
    }
}

// Random keys, vectors, lengths and (unaligned) buffer offsets against libcrypto, both ways.
// The lengths straddle the eight-block groups of hardware decryption and reach 1 MB.
TEST_P(AesPath, AgreesWithLibcryptoOnRandomInput) {
    std::mt19937 random(197);
    // Around the groups of eight blocks: 7 stays below one group, 8 fills it, 9 leaves one block
    // over, and 15, 16 and 17 do the same around two groups. 65520 bytes are 4095 blocks, 511
    // groups and 7 blocks over.
    std::vector<size_t> lengths = {16, 16 * 7, 16 * 8, 16 * 9, 16 * 15, 16 * 16, 16 * 17, 65520, 1 << 20};
    // The 1 + keeps the length from being zero: the range is 1 to 4096 blocks, 16 to 65536 bytes.
    for (int i = 0; i < 24; ++i) lengths.push_back(16 * (1 + random() % 4096));
    for (size_t length : lengths) {
        SCOPED_TRACE(length);
        const Bytes key = RandomBytes(random, 32), iv = RandomBytes(random, 16);
        const Bytes plain = RandomBytes(random, length);
        const Bytes expected = OpenSslCbc(true, key, iv, plain);
        ASSERT_EQ(expected.size(), length);
        auto aes = Keyed(key);

        // From 0 to 15 bytes. The same shift is applied to the output of encryption and to the
        // input of decryption, so unaligned stores and unaligned loads are both exercised.
        const size_t offset = random() % 16;
        Bytes buffer(length + offset);
        ASSERT_TRUE(aes->EncryptCbc(iv.data(), plain.data(), buffer.data() + offset, length));
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin() + static_cast<ptrdiff_t>(offset)));

        Bytes shifted(length + offset);
        std::copy(expected.begin(), expected.end(), shifted.begin() + static_cast<ptrdiff_t>(offset));
        Bytes decrypted(length);
        ASSERT_TRUE(aes->DecryptCbc(iv.data(), shifted.data() + offset, decrypted.data(), length));
        ASSERT_EQ(decrypted, plain);
    }
}

TEST_P(AesPath, WorksInPlace) {
    std::mt19937 random(38);
    const Bytes key = RandomBytes(random, 32), iv = RandomBytes(random, 16);
    // In place, decryption overwrites cipher blocks that are still needed to unchain the blocks
    // after them, so an implementation must keep a copy. 13 blocks make one group of eight and
    // five over, which carries the chain from the group into the remainder.
    for (size_t length : {size_t{16}, size_t{16 * 8}, size_t{16 * 13}, size_t{65520}}) {
        SCOPED_TRACE(length);
        const Bytes plain = RandomBytes(random, length);
        auto aes = Keyed(key);
        Bytes data = plain;
        ASSERT_TRUE(aes->EncryptCbc(iv.data(), data.data(), data.data(), length));
        EXPECT_EQ(data, OpenSslCbc(true, key, iv, plain));
        ASSERT_TRUE(aes->DecryptCbc(iv.data(), data.data(), data.data(), length));
        EXPECT_EQ(data, plain);
    }
}

TEST_P(AesPath, RefusesPartialBlocksAndMissingKeysWithoutWriting) {
    const Bytes key(32, 0x5a), iv(16, 0x11), in(64, 0x22);
    auto aes = Keyed(key);
    for (size_t length : {size_t{1}, size_t{15}, size_t{17}, size_t{33}, size_t{63}}) {
        SCOPED_TRACE(length);
        // The buffer is longer than any length tried here, so a block written despite the refusal
        // lands inside it and shows as a changed marker.
        Bytes out(64, 0xEE);
        EXPECT_FALSE(aes->EncryptCbc(iv.data(), in.data(), out.data(), length));
        EXPECT_FALSE(aes->DecryptCbc(iv.data(), in.data(), out.data(), length));
        EXPECT_EQ(out, Bytes(64, 0xEE));
    }
    Bytes out(64, 0xEE);
    EXPECT_FALSE(aes->EncryptCbc(nullptr, in.data(), out.data(), 16));
    EXPECT_FALSE(aes->DecryptCbc(iv.data(), nullptr, out.data(), 16));
    EXPECT_FALSE(aes->EncryptCbc(iv.data(), in.data(), nullptr, 16));
    // Zero length succeeds only with a key set; the unkeyed object below refuses the same call.
    EXPECT_TRUE(aes->EncryptCbc(iv.data(), in.data(), out.data(), 0));
    EXPECT_EQ(out, Bytes(64, 0xEE));

    Aes256 unkeyed;
    unkeyed.ForcePath(GetParam());
    EXPECT_FALSE(unkeyed.IsSet());
    EXPECT_FALSE(unkeyed.EncryptCbc(iv.data(), in.data(), out.data(), 16));
    EXPECT_FALSE(unkeyed.DecryptCbc(iv.data(), in.data(), out.data(), 16));
    EXPECT_FALSE(unkeyed.EncryptCbc(iv.data(), in.data(), out.data(), 0));
    EXPECT_EQ(out, Bytes(64, 0xEE));
}

// Clear and destruction leave none of the key's bytes in the object's storage (the first and
// last round keys of both schedules are the key's two halves).
TEST_P(AesPath, ClearAndDestructionWipeTheSchedules) {
    std::mt19937 random(7);
    const Bytes key = RandomBytes(random, 32), iv(16, 0), in(16, 1);
    // Looks for 16 bytes, one round key, at any offset, so the test does not depend on where the
    // object places its schedules.
    auto contains = [](const BYTE* storage, size_t size, const BYTE* pattern) {
        return std::search(storage, storage + size, pattern, pattern + 16) != storage + size;
    };
    // The test owns the storage, so the bytes can still be examined after the destructor has run.
    // The alignment is what placement new requires for this type.
    alignas(Aes256) BYTE storage[sizeof(Aes256)];
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destructor" : "Clear");
        Aes256* aes = new (storage) Aes256;
        aes->ForcePath(GetParam());
        aes->SetKey(key.data());
        // The key must be found while it is set; otherwise the searches after the wipe would pass
        // without proving anything.
        ASSERT_TRUE(contains(storage, sizeof storage, key.data()));
        ASSERT_TRUE(contains(storage, sizeof storage, key.data() + 16));
        if (destroy) {
            aes->~Aes256();
        } else {
            aes->Clear();
            EXPECT_FALSE(aes->IsSet());
            Bytes out(16, 0xEE);
            EXPECT_FALSE(aes->EncryptCbc(iv.data(), in.data(), out.data(), 16));
            EXPECT_FALSE(aes->DecryptCbc(iv.data(), in.data(), out.data(), 16));
            EXPECT_EQ(out, Bytes(16, 0xEE));
        }
        EXPECT_FALSE(contains(storage, sizeof storage, key.data()));
        EXPECT_FALSE(contains(storage, sizeof storage, key.data() + 16));
        if (!destroy) {
            aes->SetKey(key.data());  // usable again after Clear
            Bytes out(16);
            EXPECT_TRUE(aes->EncryptCbc(iv.data(), in.data(), out.data(), 16));
            EXPECT_EQ(out, OpenSslCbc(true, key, iv, in));
            // The object came from placement new, so its destructor is called by hand, once per
            // round: here for the Clear round, above for the other. The next round reuses the
            // storage.
            aes->~Aes256();
        }
    }
}

// The archive's key form: up to 32 bytes as given, padded with zeros; bad lengths keep the old key.
TEST_P(AesPath, ShortKeysArePaddedWithZeros) {
    std::mt19937 random(32);
    const Bytes iv = RandomBytes(random, 16), plain = RandomBytes(random, 16 * 9);
    for (size_t length : {size_t{1}, size_t{7}, size_t{16}, size_t{31}, size_t{32}}) {
        SCOPED_TRACE(length);
        const Bytes given = RandomBytes(random, length);
        // The padding is done here independently and given to libcrypto as a full 32-byte key, so
        // the comparison does not rely on SetKeyBytes itself.
        Bytes padded = given;
        padded.resize(32, 0);
        Aes256 aes;
        aes.ForcePath(GetParam());
        ASSERT_TRUE(aes.SetKeyBytes(given.data(), given.size()));
        Bytes out(plain.size());
        ASSERT_TRUE(aes.EncryptCbc(iv.data(), plain.data(), out.data(), plain.size()));
        EXPECT_EQ(out, OpenSslCbc(true, padded, iv, plain));
    }
    const Bytes key = RandomBytes(random, 32), longKey = RandomBytes(random, 33);
    Aes256 aes;
    aes.ForcePath(GetParam());
    // Refusals are tried first on an object without a key, which must stay without one, then on a
    // keyed object, which must keep its key.
    EXPECT_FALSE(aes.SetKeyBytes(key.data(), 0));
    EXPECT_FALSE(aes.SetKeyBytes(nullptr, 16));
    EXPECT_FALSE(aes.IsSet());
    ASSERT_TRUE(aes.SetKeyBytes(key.data(), 32));
    EXPECT_FALSE(aes.SetKeyBytes(longKey.data(), 33));
    EXPECT_TRUE(aes.IsSet());
    Bytes out(plain.size());
    ASSERT_TRUE(aes.EncryptCbc(iv.data(), plain.data(), out.data(), plain.size()));
    // IsSet alone would not notice a key replaced by the refused 33 bytes; matching output under
    // the old key does.
    EXPECT_EQ(out, OpenSslCbc(true, key, iv, plain));
}

INSTANTIATE_TEST_SUITE_P(Aes256, AesPath, ::testing::Values(Aes256::Path::kPortable, Aes256::Path::kHardware),
                         [](const ::testing::TestParamInfo<Aes256::Path>& info) {
                             // The names must be unique within the suite. Any value other than
                             // kPortable is called "Hardware", so a further path in the list needs
                             // its own name here.
                             return info.param == Aes256::Path::kPortable ? "Portable" : "Hardware";
                         });

// The two paths on one object: switching keeps the key, and the output does not change.
TEST(Aes256, SwitchingPathsKeepsKeyAndOutput) {
    if (!Aes256::HardwareAvailable()) GTEST_SKIP() << "the processor has no AES instructions";
    std::mt19937 random(25);
    const Bytes key = RandomBytes(random, 32), iv = RandomBytes(random, 16), plain = RandomBytes(random, 16 * 100);
    Aes256 aes;
    // Must come before any ForcePath call, which would replace the choice made at construction.
    EXPECT_EQ(aes.ActivePath(), Aes256::Path::kHardware);  // the default when available
    aes.SetKey(key.data());
    Bytes hardware(plain.size()), portable(plain.size());
    ASSERT_TRUE(aes.EncryptCbc(iv.data(), plain.data(), hardware.data(), plain.size()));
    // SetKey is not called again, so the portable rounds run on the schedule built while the
    // hardware path was active.
    aes.ForcePath(Aes256::Path::kPortable);
    ASSERT_TRUE(aes.IsSet());
    ASSERT_TRUE(aes.EncryptCbc(iv.data(), plain.data(), portable.data(), plain.size()));
    EXPECT_EQ(hardware, portable);
}

// The vector is the MD5 of the key bytes as given, not of the padded key.
TEST(ArchiveIv, IsTheMd5OfTheKeyAsGiven) {
    std::mt19937 random(1321);
    // Below 32 bytes the digests of the given and the padded key differ, so those lengths tell the
    // two apart; at 32 they coincide. Length 0 covers the empty key, whose data pointer may be
    // null.
    for (size_t length : {size_t{0}, size_t{1}, size_t{5}, size_t{16}, size_t{32}}) {
        SCOPED_TRACE(length);
        const Bytes key = RandomBytes(random, length);
        // Sized for the largest digest libcrypto can produce; MD5 fills 16 bytes, and only those
        // are compared.
        BYTE expected[EVP_MAX_MD_SIZE];
        unsigned size = 0;
        ASSERT_EQ(EVP_Digest(key.data(), key.size(), expected, &size, EVP_md5(), nullptr), 1);
        ASSERT_EQ(size, 16u);
        BYTE iv[16];
        ArchiveIv(key.data(), key.size(), iv);
        EXPECT_EQ(Bytes(iv, iv + 16), Bytes(expected, expected + 16));
    }
}

}  // namespace
}  // namespace velmora
