// The Twofish block cipher (128-bit blocks; 128-, 192- and 256-bit keys) as published by its
// authors, with the key-dependent S-boxes folded into four tables of 256 words per key, so a
// round costs four lookups per word. A prepared key is plain data: it may be read by any number
// of threads at once. Blocks are 16 bytes read and written as four little-endian words.
#pragma once

#include <cstddef>

#include "platform/win32/types.h"

namespace velmora {

struct TwofishKey {
    DWORD sbox[4][256];  // MDS column j applied to the key-dependent S-box of byte j
    DWORD subkeys[40];   // whitening (0-7) and round keys (8-39)
};

// Prepares `key` from `length` bytes of key material; `length` must be 16, 24 or 32 (false and
// nothing written otherwise). Intermediate key words are wiped before returning.
bool TwofishSetKey(TwofishKey* key, const BYTE* material, size_t length);

// Enciphers or deciphers one block. `in` and `out` may be the same.
void TwofishEncrypt(const TwofishKey& key, const BYTE in[16], BYTE out[16]);
void TwofishDecrypt(const TwofishKey& key, const BYTE in[16], BYTE out[16]);

}  // namespace velmora
