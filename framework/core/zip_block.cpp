// Compressed blocks: compress2 at the default level into an allocation big enough for zlib's
// worst case, then shrunk to the stream rounded up to 4 bytes (the padding zeroed). The data is
// always read from right after the header; the header's address field is only written.
#include "framework/core/zip_block.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace velmora {

namespace {

constexpr ULONGLONG kHeader = sizeof(CoZipBlock);

ULONGLONG PaddedSize(ULONGLONG packed) { return ((packed + 3) & ~3ull) + kHeader; }

BYTE* DataOf(CoZipBlock* block) { return reinterpret_cast<BYTE*>(block) + kHeader; }

// zlib wants a buffer even for no bytes.
const Bytef* SourceOrDummy(const void* source) {
    static const Bytef kNothing = 0;
    return source != nullptr ? static_cast<const Bytef*>(source) : &kNothing;
}

}  // namespace

void CCoZIP::BindMemory(ICoMemory* memory) { memory_ = plat::com::ComPtr<ICoMemory>(memory); }

ULONGLONG CCoZIP::FirstAllocation(UINT length) {
    const ULONGLONG n = length;
    // The historic formula, and zlib's own bound after the header, whichever is larger, so the
    // space stays enough whatever zlib version is linked.
    const ULONGLONG historic = (n + n / 4096 + n / 16384 + 30) & ~3ull;
    const ULONGLONG bound = (kHeader + compressBound(static_cast<uLong>(n)) + 3) & ~3ull;
    return std::max(historic, bound);
}

HRESULT CCoZIP::Compress(CoZipBlock** out, const void* source, UINT length) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (source == nullptr && length > 0) return E_POINTER;
    if (!memory_) return E_OUTOFMEMORY;
    const ULONGLONG first = FirstAllocation(length);
    if (first > UINT32_MAX) return E_OUTOFMEMORY;
    auto* block = static_cast<CoZipBlock*>(memory_->Alloc(static_cast<UINT>(first)));
    if (block == nullptr) return E_OUTOFMEMORY;

    uLongf packed = static_cast<uLongf>(first - kHeader);
    if (compress2(DataOf(block), &packed, SourceOrDummy(source), length, Z_DEFAULT_COMPRESSION) != Z_OK) {
        memory_->Free(block);
        return E_OUTOFMEMORY;
    }
    const ULONGLONG size = PaddedSize(packed);
    std::memset(DataOf(block) + packed, 0, static_cast<size_t>(size - kHeader - packed));
    auto* shrunk = static_cast<CoZipBlock*>(memory_->Realloc(block, static_cast<UINT>(size)));
    if (shrunk == nullptr) {
        memory_->Free(block);
        return E_OUTOFMEMORY;
    }
    shrunk->magic = COZIPBLOCK_MAGIC;
    shrunk->address = static_cast<DWORD>(reinterpret_cast<uintptr_t>(DataOf(shrunk)));
    shrunk->packedLength = static_cast<DWORD>(packed);
    shrunk->unpackedLength = length;
    *out = shrunk;
    return S_OK;
}

UINT CCoZIP::KnownSize(CoZipBlock* block) const { return memory_ ? memory_->GetSize(block) : 0; }

bool CCoZIP::HasHeader(CoZipBlock* block) const {
    if (block == nullptr) return false;
    const UINT allocated = KnownSize(block);
    if (allocated != 0 && allocated < kHeader) return false;
    return block->magic == COZIPBLOCK_MAGIC;
}

HRESULT CCoZIP::Decompress(CoZipBlock* block, void* destination) {
    if (block == nullptr) return E_POINTER;
    if (!HasHeader(block)) return E_HANDLE;
    const DWORD unpacked = block->unpackedLength;
    if (destination == nullptr && unpacked > 0) return E_POINTER;
    const ULONGLONG packed = block->packedLength;
    // A block of the memory service knows its size: a packed length that runs past it is a
    // corrupt (or cut) block, not a reason to read beyond the allocation.
    const UINT allocated = KnownSize(block);
    if (allocated != 0 && kHeader + packed > allocated) return E_FAIL;
    Bytef spare = 0;
    auto* target = destination != nullptr ? static_cast<Bytef*>(destination) : &spare;
    uLongf produced = unpacked;
    if (uncompress(target, &produced, DataOf(block), static_cast<uLong>(packed)) != Z_OK) return E_FAIL;
    return produced == unpacked ? S_OK : E_FAIL;
}

HRESULT CCoZIP::FreeBlock(CoZipBlock* block) {
    if (block != nullptr && memory_) memory_->Free(block);
    return S_OK;
}

UINT CCoZIP::GetLength(CoZipBlock* block) {
    if (!HasHeader(block)) return 0;
    return block->unpackedLength;
}

UINT CCoZIP::GetSize(CoZipBlock* block) {
    if (!HasHeader(block)) return 0;
    const ULONGLONG size = PaddedSize(block->packedLength);
    return size > UINT32_MAX ? 0 : static_cast<UINT>(size);
}

UINT CCoZIP::CompressBuffer(void* destination, UINT capacity, const void* source, UINT sourceLength) {
    if (destination == nullptr || (source == nullptr && sourceLength > 0)) return 0;
    uLongf packed = capacity;
    if (compress2(static_cast<Bytef*>(destination), &packed, SourceOrDummy(source), sourceLength,
                  Z_DEFAULT_COMPRESSION) != Z_OK) {
        return 0;
    }
    return static_cast<UINT>(packed);
}

UINT CCoZIP::DecompressBuffer(void* destination, UINT capacity, const void* source, UINT sourceLength) {
    if (destination == nullptr || source == nullptr) return 0;
    uLongf produced = capacity;
    if (uncompress(static_cast<Bytef*>(destination), &produced, static_cast<const Bytef*>(source), sourceLength) !=
        Z_OK) {
        return 0;
    }
    return static_cast<UINT>(produced);
}

}  // namespace velmora
