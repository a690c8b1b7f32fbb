// CCoEncrypt (ICoEncrypt), the utility's pass-phrase block cipher: Twofish keyed with the pass
// phrase, in a chaining mode of its own that starts from the pass phrase's MD5 digest; and
// CCoRSA (ICoRSA), the utility's reserved public-key slot, whose operations do no work. Both
// live as members of their owner (the utility) and have no identity of their own. Neither keeps
// state: every method may be called from any thread, Encrypt and Decrypt also on one key.
//
// Key contexts come from the heap and are wiped when DeleteKey frees them; the pass phrase, its
// digest and the intermediate key words never stay behind in memory the service keeps.
#pragma once

#include "framework/core/twofish.h"
#include "framework/include/velmora/encrypt.h"
#include "platform/com/object.h"

namespace velmora {

// The key context behind the opaque pointer of ICoEncrypt.
struct EncryptKey {
    static constexpr DWORD kTag = 0x59454B43;  // "CKEY": a live context; 0 once deleted
    DWORD tag;
    TwofishKey cipher;
    BYTE chain[16];  // the chaining value every call starts from: MD5 of the pass phrase
};

class CCoEncrypt final : public plat::com::SubObject<ICoEncrypt> {
public:
    // The longest pass phrase: the largest Twofish key.
    static constexpr INT kMaxPassPhrase = 32;

    explicit CCoEncrypt(IUnknown* owner) : SubObject(owner) {}

    // ICoEncrypt (see framework/include/velmora/encrypt.h).
    HRESULT STDMETHODCALLTYPE CreateKey(void** key, const void* passPhrase, INT length) override;
    UINT STDMETHODCALLTYPE Decrypt(void* key, void* output, const void* input, UINT length) override;
    HRESULT STDMETHODCALLTYPE DeleteKey(void* key) override;
    UINT STDMETHODCALLTYPE Encrypt(void* key, void* output, const void* input, UINT length) override;
};

class CCoRSA final : public plat::com::SubObject<ICoRSA> {
public:
    explicit CCoRSA(IUnknown* owner) : SubObject(owner) {}

    // ICoRSA (see framework/include/velmora/encrypt.h).
    HRESULT STDMETHODCALLTYPE CreateKey(void** key, UINT bits) override;
    UINT STDMETHODCALLTYPE Decrypt(void* key, void* output, const void* input, UINT length) override;
    HRESULT STDMETHODCALLTYPE DeleteKey(void* key) override;
    UINT STDMETHODCALLTYPE Encrypt(void* key, void* output, const void* input, UINT length) override;
    HRESULT STDMETHODCALLTYPE ExportKey(void* key, void* buffer, UINT* length) override;
    INT STDMETHODCALLTYPE GetDecryptedSize(INT length) override;
    INT STDMETHODCALLTYPE GetEncryptedSize(INT length) override;
    UINT STDMETHODCALLTYPE GetKeySize(UINT key) override;
    HRESULT STDMETHODCALLTYPE ImportKey(void** key, const void* data) override;
};

}  // namespace velmora
