// Feeds arbitrary bytes to the compressed blocks: as a block in an allocation of exactly their
// size (ICoZIP::Decompress must answer an error or decompress, never read outside the block or
// the destination), as a raw zlib stream (DecompressBuffer), and as data to compress. Whatever
// decompresses must compress and decompress back to the same bytes, and every block made is
// freed again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/core/helper_host.h"
#include "framework/core/memory_service.h"
#include "framework/core/zip_block.h"

namespace {

using velmora::CCoZIP;
using velmora::HelperHost;

// Blocks that claim more than this are not decompressed (the fuzzer's memory is limited; the
// length check itself runs for every block).
constexpr UINT kLargest = 1u << 24;

void Check(bool condition) {
    if (!condition) std::abort();
}

struct Service {
    ICoMemory* memory = nullptr;
    HelperHost<CCoZIP>* host = nullptr;
    Service() {
        Check(SUCCEEDED(velmora::CCoMemory::Create(&memory)));
        Check(SUCCEEDED(HelperHost<CCoZIP>::Create(&host)));
        host->Helper().BindMemory(memory);
    }
};

// Compresses `data` into a block and checks that it decompresses to the same bytes.
void ExpectRoundTrip(ICoZIP* zip, const BYTE* data, UINT length) {
    CoZipBlock* block = nullptr;
    Check(zip->Compress(&block, data, length) == S_OK);
    Check(zip->GetLength(block) == length);
    std::vector<BYTE> back(length);
    Check(zip->Decompress(block, back.data()) == S_OK);
    Check(length == 0 || std::memcmp(back.data(), data, length) == 0);
    Check(zip->FreeBlock(block) == S_OK);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Service service;
    CCoZIP& zip = service.host->Helper();
    if (size > kLargest) return 0;
    const UINT length = static_cast<UINT>(size);

    // The bytes as a block of the memory service, sized exactly.
    if (size > 0) {
        auto* block = static_cast<CoZipBlock*>(service.memory->Alloc(length));
        Check(block != nullptr);
        std::memcpy(block, data, size);
        const UINT unpacked = zip.GetLength(block);
        if (unpacked <= kLargest) {
            std::vector<BYTE> out(unpacked);
            const HRESULT hr = zip.Decompress(block, out.data());
            Check(hr == S_OK || hr == E_FAIL || hr == E_HANDLE || hr == E_POINTER);
            if (hr == S_OK) {
                // Only bytes inside the allocation were taken (the padding may be missing).
                Check(16 + static_cast<size_t>(block->packedLength) <= size);
                ExpectRoundTrip(&zip, out.data(), unpacked);
            }
        }
        service.memory->Free(block);
    }

    // The bytes as a raw zlib stream into a bounded buffer.
    std::vector<BYTE> out(1 << 16);
    const UINT produced = zip.DecompressBuffer(out.data(), static_cast<UINT>(out.size()), data, length);
    if (produced > 0) {
        std::vector<BYTE> packed(CCoZIP::FirstAllocation(produced));
        const UINT n = zip.CompressBuffer(packed.data(), static_cast<UINT>(packed.size()), out.data(), produced);
        Check(n > 0);
        std::vector<BYTE> back(produced);
        Check(zip.DecompressBuffer(back.data(), produced, packed.data(), n) == produced);
        Check(std::memcmp(back.data(), out.data(), produced) == 0);
    }

    // The bytes as data.
    ExpectRoundTrip(&zip, data, length);
    return 0;
}
