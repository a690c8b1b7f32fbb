// The framework's checksums and digests: CRC-32 (zlib's, the checksum of the archive chunks and
// of ICoCode) and the one-shot MD5 shared by ICoCode, the block cipher's chaining values and the
// archive's initialisation vectors. Pure functions: any thread may call them, each with its own
// MD5 context.
#pragma once

#include <cstddef>

#include "platform/win32/errors.h"
#include "platform/win32/types.h"

namespace velmora {

// The CRC-32 of IEEE 802.3 of `length` bytes at `data` (zlib's crc32 from 0); 0 for a length of
// 0 or null data.
DWORD Crc32(const void* data, size_t length);

// The same value from zlib's crc32 alone, without the processor's carry-less multiply: the path
// Crc32 takes on other processors, kept callable so both can be compared on any machine.
DWORD Crc32Portable(const void* data, size_t length);

// The working state of one MD5 computation (RFC 1321). Its contents are of no use after the
// computation; ComputeMD5 wipes the input bytes it held.
struct Md5Context {
    BYTE buffer[64];   // the bytes of the block being filled
    ULONGLONG bits;    // the message length so far, in bits
    DWORD state[4];    // the chaining words A, B, C, D
};

// Resets `context`, digests `length` bytes at `data` and writes the 16-byte digest to `digest`.
// S_OK; E_INVALIDARG for a length of 0 or less, E_POINTER for a null context, digest or data;
// on failure nothing is written. The context's buffer is wiped at the end, so no input bytes
// (a pass phrase, say) stay behind in it.
HRESULT ComputeMD5(INT length, Md5Context* context, BYTE* digest, const void* data);

// The MD5 digest of `length` bytes (any length, also 0 or more than 2 GB), for callers that
// need no context of their own. `data` may be null only for a length of 0.
void Md5Digest(const void* data, size_t length, BYTE digest[16]);

}  // namespace velmora
