/*
 * Tests the block cipher alone first, then the chaining mode built on it, and last the refusals
 * and size arithmetic of the RSA slot. The mode is driven through ICoEncrypt on a helper that
 * lives inside a host object; the fixture collects the keys it hands out and deletes them before
 * it releases that host. Some tests cast the opaque key back to EncryptKey, to compare its key
 * schedule with a reference or to work out the expected key stream from its chaining value.
 */
#include "framework/core/encrypt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "framework/core/helper_host.h"
#include "framework/core/twofish.h"

namespace velmora {
namespace {

// Two digits make a byte, so "9F58" gives 9F 58. A last odd digit is dropped, and a pair that does
// not start with a hex digit makes stoi throw.
std::vector<BYTE> FromHex(const std::string& hex) {
    std::vector<BYTE> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Up to 256 bytes the values are all different, so a misplaced byte or block shows up in a
// comparison.
std::vector<BYTE> Counting(size_t n) {
    std::vector<BYTE> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<BYTE>(i);
    return bytes;
}

// The published known-answer values of the cipher itself.
TEST(Twofish, KnownAnswers) {
    // The key's text length selects the key size: 32, 48 and 64 digits are 16, 24 and 32 bytes.
    const struct {
        const char* key;
        const char* plain;
        const char* cipher;
    } kVectors[] = {
        {"00000000000000000000000000000000", "00000000000000000000000000000000", "9F589F5CF6122C32B6BFEC2F2AE8C35A"},
        {"0123456789ABCDEFFEDCBA98765432100011223344556677", "00000000000000000000000000000000",
         "CFD1D2E5A9BE9CDF501F13B892BD2248"},
        {"0123456789ABCDEFFEDCBA987654321000112233445566778899AABBCCDDEEFF", "00000000000000000000000000000000",
         "37527BE0052334B89F0CFCCAE87CFA20"},
        // The second step of the 128-bit chain of the authors' tables: key = the zero block, plain
        // = the first cipher text.
        {"00000000000000000000000000000000", "9F589F5CF6122C32B6BFEC2F2AE8C35A", "D491DB16E7B1C39E86CB086B789F5419"},
    };
    for (const auto& v : kVectors) {
        const auto key = FromHex(v.key), plain = FromHex(v.plain), cipher = FromHex(v.cipher);
        TwofishKey prepared;
        ASSERT_TRUE(TwofishSetKey(&prepared, key.data(), key.size()));
        BYTE out[16], back[16];
        TwofishEncrypt(prepared, plain.data(), out);
        EXPECT_EQ(std::vector<BYTE>(out, out + 16), cipher) << v.key;
        TwofishDecrypt(prepared, out, back);
        EXPECT_EQ(std::vector<BYTE>(back, back + 16), plain) << v.key;
    }
}

TEST(Twofish, RefusesOtherKeyLengths) {
    TwofishKey prepared;
    const BYTE material[40] = {};
    // The cipher itself pads nothing: 20 bytes are refused here, while CreateKey accepts a phrase
    // of 20 and pads it to 24. The buffer is as long as the largest length tried.
    for (size_t n : {0, 1, 15, 17, 20, 31, 33, 40}) EXPECT_FALSE(TwofishSetKey(&prepared, material, n)) << n;
}

class CoEncryptTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(HelperHost<CCoEncrypt>::Create(&host_), S_OK); }
    void TearDown() override {
        // Keys go first, because the helper that deletes them belongs to the host. A test must not
        // delete a key it got from Key(), or it would be deleted a second time here.
        for (void* key : keys_) EXPECT_EQ(cipher()->DeleteKey(key), S_OK);
        host_->Release();
    }
    ICoEncrypt* cipher() { return &host_->Helper(); }

    // The phrase is passed with its size, so zero bytes inside it count. If creation fails the
    // null key is still recorded, which does no harm: DeleteKey answers S_OK for null.
    void* Key(const std::string& passPhrase) {
        void* key = nullptr;
        EXPECT_EQ(cipher()->CreateKey(&key, passPhrase.data(), static_cast<INT>(passPhrase.size())), S_OK);
        keys_.push_back(key);
        return key;
    }
    // The output is as long as the input, since the mode adds neither padding nor a header. The
    // returned count must equal that length, which for an empty input is 0.
    std::vector<BYTE> Encrypt(void* key, const std::vector<BYTE>& in) {
        std::vector<BYTE> out(in.size());
        EXPECT_EQ(cipher()->Encrypt(key, out.data(), in.data(), static_cast<UINT>(in.size())), in.size());
        return out;
    }
    std::vector<BYTE> Decrypt(void* key, const std::vector<BYTE>& in) {
        std::vector<BYTE> out(in.size());
        EXPECT_EQ(cipher()->Decrypt(key, out.data(), in.data(), static_cast<UINT>(in.size())), in.size());
        return out;
    }

    HelperHost<CCoEncrypt>* host_ = nullptr;
    std::vector<void*> keys_;
};

// Outputs for inputs 00 01 02 ... worked out independently from the mode's description over
// another Twofish and MD5 implementation: a tail only, whole blocks, blocks plus a tail, and one
// pass phrase of each key size.
TEST_F(CoEncryptTest, ModeVectors) {
    // The 40-byte row begins with the whole 32-byte row: the 8-byte tail is enciphered after the
    // two blocks and does not affect them. Phrases of 20 and 26 bytes select the 24-byte and
    // 32-byte keys.
    const struct {
        const char* passPhrase;
        size_t length;
        const char* cipher;
    } kVectors[] = {
        {"abc", 15, "0F19E1AC6FF5B4C3D80A726AB0C96F"},
        {"abc", 32, "BE2499CC8498E4336D3800B9FFDD34D8BDF8586E35B400C26B0334AD47329EC7"},
        {"abc", 40, "BE2499CC8498E4336D3800B9FFDD34D8BDF8586E35B400C26B0334AD47329EC77C0ACE781F10C547"},
        {"0123456789abcdefXYZW", 16, "8C12801F797E2F1EF26FAC675DD51615"},
        {"0123456789abcdefghijklmnop", 48,
         "4104B62E598EFA90B53AC8F4755CFAD811538CF5B2C0BA8D74EF4FF444AFB3C6"
         "34E0D4B2BC725E7476FA60F6285063C7"},
        {"0123456789abcdef0123456789ABCDEF", 37,
         "F7297CDE864C727D80D53B7CCBA6B3A539CED4CD1E94A0CFE03DBFD4BC124EB620B9A9E5BB"},
    };
    for (const auto& v : kVectors) {
        void* key = Key(v.passPhrase);
        const auto plain = Counting(v.length);
        const auto out = Encrypt(key, plain);
        EXPECT_EQ(out, FromHex(v.cipher)) << v.passPhrase << ", " << v.length << " bytes";
        EXPECT_EQ(Decrypt(key, out), plain) << v.passPhrase << ", " << v.length << " bytes";
    }
}

// Pass phrases are zero-padded to the next key size: "abc" and "abc\0\0" are one 128-bit key,
// but a phrase of 17 bytes is a 192-bit key, different from its first 16 bytes.
TEST_F(CoEncryptTest, KeySizeClassesFollowThePassPhraseLength) {
    const auto plain = Counting(16);
    TwofishKey reference;
    // The lengths sit on both sides of each step: 16 and 17, 24 and 25.
    for (size_t length : {1, 3, 16, 17, 20, 24, 25, 32}) {
        std::string phrase;
        for (size_t i = 0; i < length; ++i) phrase += static_cast<char>('A' + i);
        BYTE material[32] = {};
        std::memcpy(material, phrase.data(), length);
        const size_t keySize = length <= 16 ? 16 : length <= 24 ? 24 : 32;
        ASSERT_TRUE(TwofishSetKey(&reference, material, keySize));
        auto* context = static_cast<EncryptKey*>(Key(phrase));
        // Only the cipher part is compared. The chaining value is the digest of the unpadded
        // phrase, so two phrases that pad to the same key can still encipher differently.
        EXPECT_EQ(std::memcmp(context->cipher.subkeys, reference.subkeys, sizeof reference.subkeys), 0) << length;
        EXPECT_EQ(std::memcmp(context->cipher.sbox, reference.sbox, sizeof reference.sbox), 0) << length;
    }
}

// With fewer than 16 bytes no whole block runs, and the tail step xors the input with Twofish(C)
// xor C. Zeros as input leave exactly that stream, and 15 is the longest such input.
TEST_F(CoEncryptTest, AShortInputIsTheKeyStreamAlone) {
    void* key = Key("abc");
    const auto* context = static_cast<const EncryptKey*>(key);
    BYTE stream[16];
    TwofishEncrypt(context->cipher, context->chain, stream);
    const std::vector<BYTE> zeros(15, 0);
    const auto out = Encrypt(key, zeros);
    for (size_t k = 0; k < 15; ++k) EXPECT_EQ(out[k], stream[k] ^ context->chain[k]) << k;
    EXPECT_EQ(Decrypt(key, out), zeros);
}

TEST_F(CoEncryptTest, ChainingCarriesAChangeIntoLaterBlocksOnly) {
    void* key = Key("abc");
    auto plain = Counting(32);
    const auto first = Encrypt(key, plain);
    // Byte 0 lies in the first block, whose ciphertext is the chaining value of the second, so
    // both blocks must change.
    plain[0] ^= 1;
    const auto changed = Encrypt(key, plain);
    EXPECT_NE(std::vector<BYTE>(first.begin(), first.begin() + 16), std::vector<BYTE>(changed.begin(), changed.begin() + 16));
    EXPECT_NE(std::vector<BYTE>(first.begin() + 16, first.end()), std::vector<BYTE>(changed.begin() + 16, changed.end()));
    // The first flip is undone, so this input differs from the original in byte 31 alone, and the
    // first block must come out as before.
    plain[0] ^= 1;
    plain[31] ^= 1;
    const auto last = Encrypt(key, plain);
    EXPECT_EQ(std::vector<BYTE>(first.begin(), first.begin() + 16), std::vector<BYTE>(last.begin(), last.begin() + 16));
    // Byte 0 of the counting input is 0, and the flip made it 1.
    EXPECT_EQ(Decrypt(key, changed)[0], 1);
}

// Each call works on a local copy of the key's chaining value and does not write it back, so
// earlier calls leave no trace. The 70 bytes cover four blocks and a tail of 6.
TEST_F(CoEncryptTest, EveryCallStartsFromTheKeysChainingValue) {
    void* key = Key("repeat");
    const auto plain = Counting(70);
    EXPECT_EQ(Encrypt(key, plain), Encrypt(key, plain));
    const auto out = Encrypt(key, plain);
    EXPECT_EQ(Decrypt(key, out), Decrypt(key, out));
}

TEST_F(CoEncryptTest, RoundTripsEveryLengthUpTo100) {
    void* key = Key("round trip");
    // The fixed seed makes a failing length fail again on the next run.
    std::mt19937 random(1132);
    for (size_t n = 0; n <= 100; ++n) {
        std::vector<BYTE> plain(n);
        for (BYTE& b : plain) b = static_cast<BYTE>(random());
        const auto out = Encrypt(key, plain);
        ASSERT_EQ(Decrypt(key, out), plain) << n;
        // Very short outputs can equal their input by chance, a single byte about once in 256
        // keys, and at length 0 they always do. From 8 bytes on a match is practically impossible.
        if (n >= 8) {
            ASSERT_NE(out, plain) << n;
        }
    }
}

// In place, and with the output shifted either way inside the input, the result is that of
// separate buffers.
TEST_F(CoEncryptTest, OverlappingBuffersGiveTheSameResultAsSeparateOnes) {
    void* key = Key("overlap");
    const auto plain = Counting(53);
    const auto expected = Encrypt(key, plain);
    const UINT n = static_cast<UINT>(plain.size());
    // Shifts 5, 16 and 40 start the output inside the 53-byte input and so go through the
    // temporary copy; 0 and the negative ones work directly on the buffer. The 48 spare bytes on
    // either side hold the largest shift.
    for (int shift : {0, 5, -5, 16, -16, 40}) {
        std::vector<BYTE> buffer(plain.size() + 96, 0);
        BYTE* in = buffer.data() + 48;
        BYTE* out = in + shift;
        std::memcpy(in, plain.data(), n);
        ASSERT_EQ(cipher()->Encrypt(key, out, in, n), n);
        EXPECT_EQ(std::vector<BYTE>(out, out + n), expected) << "encrypt, shift " << shift;
        // The two ranges still overlap, which memcpy does not allow. Moving the ciphertext back to
        // the input position lets decryption run with the same shift.
        std::memmove(in, out, n);
        ASSERT_EQ(cipher()->Decrypt(key, out, in, n), n);
        EXPECT_EQ(std::vector<BYTE>(out, out + n), plain) << "decrypt, shift " << shift;
    }
}

TEST_F(CoEncryptTest, BadArgumentsAreRefused) {
    // Starting from a value that is not null proves that the refused call itself cleared the
    // pointer.
    void* key = reinterpret_cast<void*>(1);
    EXPECT_EQ(cipher()->CreateKey(&key, "", 0), E_INVALIDARG);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(cipher()->CreateKey(&key, "x", -1), E_INVALIDARG);
    const std::string tooLong(33, 'x');
    EXPECT_EQ(cipher()->CreateKey(&key, tooLong.data(), 33), E_INVALIDARG);
    // The length is checked before the phrase pointer, so this call needs a valid length to reach
    // E_POINTER.
    EXPECT_EQ(cipher()->CreateKey(&key, nullptr, 3), E_POINTER);
    EXPECT_EQ(cipher()->CreateKey(nullptr, "abc", 3), E_POINTER);
    EXPECT_EQ(key, nullptr);

    BYTE in[20] = {1, 2, 3}, out[20] = {};
    EXPECT_EQ(cipher()->Encrypt(nullptr, out, in, 20), 0u);
    EXPECT_EQ(cipher()->Decrypt(nullptr, out, in, 20), 0u);
    // The buffer is as large as a real context because the check reads its tag, which is 0 here
    // and not the live mark.
    BYTE foreign[sizeof(EncryptKey)] = {};
    EXPECT_EQ(cipher()->Encrypt(foreign, out, in, 20), 0u);
    EXPECT_EQ(cipher()->DeleteKey(foreign), E_INVALIDARG);
    // Calls that return 0 must leave the output untouched.
    for (BYTE b : out) EXPECT_EQ(b, 0);
    // A live key is needed here, so that the null buffer is the only reason for the refusal.
    void* live = Key("abc");
    EXPECT_EQ(cipher()->Encrypt(live, nullptr, in, 20), 0u);
    EXPECT_EQ(cipher()->Encrypt(live, out, nullptr, 20), 0u);
    EXPECT_EQ(cipher()->DeleteKey(nullptr), S_OK);
}

TEST(CoRsa, ReservedSlotDoesNoWorkAndClaimsNone) {
    HelperHost<CCoRSA>* host = nullptr;
    ASSERT_EQ(HelperHost<CCoRSA>::Create(&host), S_OK);
    ICoRSA* rsa = &host->Helper();
    void* key = reinterpret_cast<void*>(1);
    EXPECT_EQ(rsa->CreateKey(&key, 1024), E_FAIL);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(rsa->CreateKey(nullptr, 1024), E_FAIL);
    BYTE buffer[8] = {};
    EXPECT_EQ(rsa->Encrypt(nullptr, buffer, buffer, 8), 0u);
    EXPECT_EQ(rsa->Decrypt(nullptr, buffer, buffer, 8), 0u);
    EXPECT_EQ(rsa->DeleteKey(nullptr), S_OK);
    // An arbitrary value that must survive: ExportKey reports E_NOTIMPL without writing a length.
    UINT length = 77;
    EXPECT_EQ(rsa->ExportKey(nullptr, buffer, &length), E_NOTIMPL);
    EXPECT_EQ(length, 77u);
    key = reinterpret_cast<void*>(1);
    EXPECT_EQ(rsa->ImportKey(&key, buffer), E_NOTIMPL);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(rsa->GetKeySize(12345), 12345u);

    // For 20 the encrypted size is 16 * 2 + 4 = 36 and the decrypted size 2 * 4 + 4 = 12. Negative
    // sizes part ways: encryption masks -1 down to -8 and gives -16 - 1 = -17, while decryption
    // divides towards zero and gives 0 - 1 = -1. For 0x7FFFFFFF the doubling wraps to -16, and
    // adding 7 gives -9.
    const struct {
        INT n, encrypted, decrypted;
    } kSizes[] = {
        {20, 36, 12}, {0, 0, 0}, {7, 7, 7}, {8, 16, 4}, {-1, -17, -1}, {-20, -52, -12},
        {0x7FFFFFFF, -9, 0x40000003},
    };
    for (const auto& s : kSizes) {
        EXPECT_EQ(rsa->GetEncryptedSize(s.n), s.encrypted) << s.n;
        EXPECT_EQ(rsa->GetDecryptedSize(s.n), s.decrypted) << s.n;
    }
    host->Release();
}

}  // namespace
}  // namespace velmora
