// Compressed memory blocks, a helper of the framework's utility object reached through
// ICoUtility::GetZIP (no IID of its own: AddRef, Release and QueryInterface act on the utility).
// Data is compressed with zlib, either into a self-describing block from the framework memory
// service or between two buffers of the caller. Blocks live in memory only. No method keeps
// state between calls, so any thread may call any method, on different blocks at once.
#pragma once

#include "framework/include/velmora/base.h"

// The bytes "CZIP" read as a little-endian 32-bit value.
inline constexpr DWORD COZIPBLOCK_MAGIC = 0x50495A43;

// One compressed block: this 16-byte header followed by the zlib stream (zlib header, deflate
// data, Adler-32 trailer), padded with zeros to a multiple of 4 bytes. The block is one
// allocation of the memory service, owned by the caller from ICoZIP::Compress to
// ICoZIP::FreeBlock. The data always starts right after the header; `address` holds the low
// 32 bits of that address for the record only and is never read back.
struct CoZipBlock {
    DWORD magic;           // COZIPBLOCK_MAGIC
    DWORD address;         // low 32 bits of (block + 16)
    DWORD packedLength;    // bytes of the zlib stream
    DWORD unpackedLength;  // bytes the stream decompresses to
};
static_assert(sizeof(CoZipBlock) == 16, "the block header is 16 bytes");

struct ICoZIP : IUnknown {
    // Compresses `length` bytes at `source` (zlib's default level) into a new block and stores
    // it in *out (null first). S_OK; E_POINTER for a null out, or a null source with a length
    // above 0; E_OUTOFMEMORY for every other failure (no memory service bound, no memory, a zlib
    // error), leaving no allocation behind.
    virtual HRESULT STDMETHODCALLTYPE Compress(CoZipBlock** out, const void* source, UINT length) = 0;

    // Decompresses `block` into `destination`, which must hold GetLength(block) bytes. S_OK;
    // E_POINTER for a null block, or a null destination for a length above 0; E_HANDLE when the
    // block does not start with the magic or its allocation is too small for a header (the
    // destination untouched); E_FAIL when the stream
    // is corrupt, ends early, runs past the block's allocation or does not give exactly the
    // recorded length (part of the destination may have been written).
    virtual HRESULT STDMETHODCALLTYPE Decompress(CoZipBlock* block, void* destination) = 0;

    // Gives a block from Compress back to the memory service it came from; S_OK, also for null.
    virtual HRESULT STDMETHODCALLTYPE FreeBlock(CoZipBlock* block) = 0;

    // The recorded uncompressed length of `block`; 0 for null or a block without the magic.
    virtual UINT STDMETHODCALLTYPE GetLength(CoZipBlock* block) = 0;

    // The block's total size: 16 + the packed length rounded up to a multiple of 4 (a packed
    // length of 13 gives 32); 0 for null or a block without the magic.
    virtual UINT STDMETHODCALLTYPE GetSize(CoZipBlock* block) = 0;

    // Compresses `sourceLength` bytes at `source` as one zlib stream into the `capacity` bytes
    // at `destination` and returns the stream's length, or 0 on any failure (a destination too
    // small, null buffers).
    virtual UINT STDMETHODCALLTYPE CompressBuffer(void* destination, UINT capacity, const void* source,
                                                  UINT sourceLength) = 0;

    // Decompresses the zlib stream of `sourceLength` bytes at `source` into the `capacity` bytes
    // at `destination` and returns the decompressed length, or 0 on any failure (a corrupt or
    // incomplete stream, a destination too small, null buffers).
    virtual UINT STDMETHODCALLTYPE DecompressBuffer(void* destination, UINT capacity, const void* source,
                                                    UINT sourceLength) = 0;
};
