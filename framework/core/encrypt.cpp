// The chaining mode: each whole block P is combined with the chaining block C word by word in
// reverse order (X word j = P word j xor C word 3-j), enciphered, and becomes the next C; a tail
// shorter than a block is xored with Twofish(C) xor C. Decryption runs the same way backwards,
// keeping its own copy of each ciphertext block, so the output may overwrite the input.
#include "framework/core/encrypt.h"

#include <cstring>
#include <memory>
#include <new>

#include "framework/base/checksum.h"

namespace velmora {

namespace {

EncryptKey* LiveKey(void* key) {
    auto* context = static_cast<EncryptKey*>(key);
    return context != nullptr && context->tag == EncryptKey::kTag ? context : nullptr;
}

// X = P xor (C with its four words in reverse order).
void XorReversed(BYTE x[16], const BYTE p[16], const BYTE c[16]) {
    for (int j = 0; j < 4; ++j) {
        DWORD pw, cw;
        std::memcpy(&pw, p + 4 * j, 4);
        std::memcpy(&cw, c + 4 * (3 - j), 4);
        pw ^= cw;
        std::memcpy(x + 4 * j, &pw, 4);
    }
}

// The tail of `rest` bytes: out = Twofish(C) xor C xor in, byte by byte.
void Tail(const EncryptKey& key, const BYTE chain[16], BYTE* out, const BYTE* in, size_t rest) {
    BYTE stream[16];
    TwofishEncrypt(key.cipher, chain, stream);
    for (size_t k = 0; k < rest; ++k) out[k] = static_cast<BYTE>(stream[k] ^ chain[k] ^ in[k]);
    explicit_bzero(stream, sizeof stream);
}

template <bool kEncrypt>
UINT Run(void* key, void* output, const void* input, UINT length) {
    EncryptKey* context = LiveKey(key);
    if (context == nullptr) return 0;
    if (length == 0) return 0;
    if (output == nullptr || input == nullptr) return 0;
    auto* out = static_cast<BYTE*>(output);
    const auto* in = static_cast<const BYTE*>(input);
    // An output that starts inside the input, after its start, would overwrite input not yet
    // read: work from a copy then. (The same buffer, or an output before the input, is safe,
    // since each block is read before its output is written.)
    std::unique_ptr<BYTE[]> copy;
    if (out > in && out < in + length) {
        copy.reset(new (std::nothrow) BYTE[length]);
        if (!copy) return 0;
        std::memcpy(copy.get(), in, length);
        in = copy.get();
    }
    BYTE chain[16], block[16], next[16];
    std::memcpy(chain, context->chain, 16);
    const size_t whole = length / 16;
    for (size_t i = 0; i < whole; ++i, in += 16, out += 16) {
        if constexpr (kEncrypt) {
            XorReversed(block, in, chain);
            TwofishEncrypt(context->cipher, block, chain);
            std::memcpy(out, chain, 16);
        } else {
            std::memcpy(next, in, 16);
            TwofishDecrypt(context->cipher, next, block);
            XorReversed(out, block, chain);
            std::memcpy(chain, next, 16);
        }
    }
    Tail(*context, chain, out, in, length % 16);
    explicit_bzero(block, sizeof block);
    if (copy) explicit_bzero(copy.get(), length);
    return length;
}

}  // namespace

HRESULT CCoEncrypt::CreateKey(void** key, const void* passPhrase, INT length) {
    if (key == nullptr) return E_POINTER;
    *key = nullptr;
    if (length <= 0 || length > kMaxPassPhrase) return E_INVALIDARG;
    if (passPhrase == nullptr) return E_POINTER;

    auto* context = new (std::nothrow) EncryptKey;
    if (context == nullptr) return E_OUTOFMEMORY;
    Md5Context md5;
    ComputeMD5(length, &md5, context->chain, passPhrase);
    explicit_bzero(&md5, sizeof md5);

    // The pass phrase zero-padded to the next Twofish key size.
    BYTE material[32] = {};
    std::memcpy(material, passPhrase, static_cast<size_t>(length));
    const size_t keyLength = length <= 16 ? 16 : length <= 24 ? 24 : 32;
    TwofishSetKey(&context->cipher, material, keyLength);
    explicit_bzero(material, sizeof material);
    context->tag = EncryptKey::kTag;
    *key = context;
    return S_OK;
}

UINT CCoEncrypt::Decrypt(void* key, void* output, const void* input, UINT length) {
    return Run<false>(key, output, input, length);
}

HRESULT CCoEncrypt::DeleteKey(void* key) {
    if (key == nullptr) return S_OK;
    EncryptKey* context = LiveKey(key);
    if (context == nullptr) return E_INVALIDARG;
    explicit_bzero(context, sizeof *context);
    delete context;
    return S_OK;
}

UINT CCoEncrypt::Encrypt(void* key, void* output, const void* input, UINT length) {
    return Run<true>(key, output, input, length);
}

// --- CCoRSA ------------------------------------------------------------------------------------

HRESULT CCoRSA::CreateKey(void** key, UINT) {
    if (key != nullptr) *key = nullptr;
    return E_FAIL;
}

UINT CCoRSA::Decrypt(void*, void*, const void*, UINT) { return 0; }

HRESULT CCoRSA::DeleteKey(void*) { return S_OK; }

UINT CCoRSA::Encrypt(void*, void*, const void*, UINT) { return 0; }

HRESULT CCoRSA::ExportKey(void*, void*, UINT*) { return E_NOTIMPL; }

// Both sizes wrap modulo 2^32 as 32-bit arithmetic does; the remainder keeps the sign of n.
INT CCoRSA::GetDecryptedSize(INT length) {
    return static_cast<INT>(static_cast<UINT>(length / 8) * 4u + static_cast<UINT>(length % 8));
}

INT CCoRSA::GetEncryptedSize(INT length) {
    return static_cast<INT>((static_cast<UINT>(length) & ~7u) * 2u + static_cast<UINT>(length % 8));
}

UINT CCoRSA::GetKeySize(UINT key) { return key; }

HRESULT CCoRSA::ImportKey(void** key, const void*) {
    if (key != nullptr) *key = nullptr;
    return E_NOTIMPL;
}

}  // namespace velmora
