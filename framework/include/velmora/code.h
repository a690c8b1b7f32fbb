// Checksums, digests and identifiers, a helper of the framework's utility object reached through
// ICoUtility::GetCode. The interface has no IID of its own: its AddRef, Release and QueryInterface
// act on the utility, so holding it keeps the utility alive. Every method may be called from any
// thread.
#pragma once

#include "framework/include/velmora/base.h"

struct ICoCode : IUnknown {
    // The CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial value 0xFFFFFFFF, final
    // complement) of `length` bytes at `data`, as zlib's crc32 computes it: "123456789" gives
    // 0xCBF43926. A length of 0, or null data, gives 0.
    virtual DWORD STDMETHODCALLTYPE CRC32(const void* data, UINT length) = 0;

    // Writes a new version-1 (time-based) identifier to *out and returns `out`; null does
    // nothing and returns null. The timestamp has whole-second resolution plus a count within
    // the second; at most 32767 identifiers are made per second, after which the call waits for
    // the next second. The node field is drawn from a weak generator seeded with the time and the
    // process id: identifiers are unique, not secret, and must never serve as keys or tokens.
    virtual GUID* STDMETHODCALLTYPE CreateGUID(GUID* out) = 0;

    // Writes the MD5 digest (RFC 1321) of `length` bytes at `data` to the 16 bytes at `digest`.
    // S_OK; E_INVALIDARG for a length of 0 or less and E_POINTER for a null digest or data, with
    // the digest left untouched in both cases.
    virtual HRESULT STDMETHODCALLTYPE MD5(BYTE* digest, const void* data, INT length) = 0;

    // The sequence counter before this call, then counts it up by one: 0, 1, 2 ... from a new
    // utility (wrapping after 2^64 - 1). Each call gets a value of its own, also across threads.
    virtual ULONGLONG STDMETHODCALLTYPE NextSequence() = 0;
};
