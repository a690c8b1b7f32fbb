// The pass-phrase block cipher and the reserved public-key slot, helpers of the framework's
// utility object reached through ICoUtility::GetEncrypt and ICoUtility::GetRSA. Neither interface
// has an IID of its own: AddRef, Release and QueryInterface act on the utility.
//
// The cipher is Twofish in a chaining mode of its own, keyed with the raw pass phrase (no salt,
// no key derivation) and chained from the pass phrase's MD5 digest, without integrity protection:
// it keeps data of the framework's own formats unreadable, and must not be chosen to protect new
// secrets. A key context is owned by the caller from CreateKey to DeleteKey; Encrypt and Decrypt
// only read it and may run on any number of threads at once, also on one key.
#pragma once

#include "framework/include/velmora/base.h"

struct ICoEncrypt : IUnknown {
    // Makes a key context from `length` bytes of pass phrase at `passPhrase` and stores it in
    // *key (null first). Pass phrases of 1 to 16 bytes give a 128-bit key, 17 to 24 a 192-bit and
    // 25 to 32 a 256-bit key (zero-padded). S_OK; E_INVALIDARG for a length of 0, below 0 or above
    // 32; E_POINTER for a null key out or pass phrase; E_OUTOFMEMORY when the context cannot be
    // allocated.
    virtual HRESULT STDMETHODCALLTYPE CreateKey(void** key, const void* passPhrase, INT length) = 0;

    // Deciphers `length` bytes at `input` into `output` (the same length) and returns `length`.
    // Each call starts from the key's chaining value, so every message is deciphered as it was
    // enciphered, on its own. The buffers may be the same or overlap in any way. Returns 0 and
    // writes nothing for a null or foreign key, or null buffers with a length above 0.
    virtual UINT STDMETHODCALLTYPE Decrypt(void* key, void* output, const void* input, UINT length) = 0;

    // Wipes and frees a key context from CreateKey; S_OK, also for null. E_INVALIDARG (nothing
    // freed) for a pointer that is not a live key context.
    virtual HRESULT STDMETHODCALLTYPE DeleteKey(void* key) = 0;

    // Enciphers `length` bytes at `input` into `output` and returns `length`: whole 16-byte blocks
    // are chained, a shorter tail is combined with a key stream, so the output always has the
    // input's length. Buffers and failures as in Decrypt.
    virtual UINT STDMETHODCALLTYPE Encrypt(void* key, void* output, const void* input, UINT length) = 0;
};

// A reserved slot for a public-key cipher: the operations exist and do no work. Nothing can be
// enciphered with it, and no operation claims a success that did not happen.
struct ICoRSA : IUnknown {
    // Stores null in *key (when given) and returns E_FAIL: no key can be made.
    virtual HRESULT STDMETHODCALLTYPE CreateKey(void** key, UINT bits) = 0;

    // Does nothing and returns 0 (no bytes deciphered).
    virtual UINT STDMETHODCALLTYPE Decrypt(void* key, void* output, const void* input, UINT length) = 0;

    // Does nothing and returns S_OK (there is never a key to free).
    virtual HRESULT STDMETHODCALLTYPE DeleteKey(void* key) = 0;

    // Does nothing and returns 0 (no bytes enciphered).
    virtual UINT STDMETHODCALLTYPE Encrypt(void* key, void* output, const void* input, UINT length) = 0;

    // Returns E_NOTIMPL and writes nothing: keys cannot be exported.
    virtual HRESULT STDMETHODCALLTYPE ExportKey(void* key, void* buffer, UINT* length) = 0;

    // (n / 8) * 4 + n % 8, with division toward zero: 20 gives 12.
    virtual INT STDMETHODCALLTYPE GetDecryptedSize(INT length) = 0;

    // (n with its low three bits cleared) * 2 + n % 8, with division toward zero: 20 gives 36.
    // Computed modulo 2^32 like every 32-bit size.
    virtual INT STDMETHODCALLTYPE GetEncryptedSize(INT length) = 0;

    // Returns its argument.
    virtual UINT STDMETHODCALLTYPE GetKeySize(UINT key) = 0;

    // Stores null in *key (when given) and returns E_NOTIMPL: keys cannot be imported.
    virtual HRESULT STDMETHODCALLTYPE ImportKey(void** key, const void* data) = 0;
};
