// The utility's checksums and compressed blocks against their references: MD5 against OpenSSL's
// MD5 (libcrypto's assembly), CRC-32 (carry-less multiply folding where the processor has it)
// against zlib's crc32 called directly, and ICoZIP::Compress / Decompress against zlib's compress2 / uncompress on
// the same data (the difference is the block's allocation, shrink and header), on text-like and
// random inputs.
#include <benchmark/benchmark.h>

#include "bench/bench_data.h"

// The low-level MD5 calls are the reference here: they run libcrypto's tuned code without the
// EVP layer's per-call overhead.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "framework/base/checksum.h"
#include "framework/core/helper_host.h"
#include "framework/core/memory_service.h"
#include "framework/core/zip_block.h"
#include "platform/com/com_ptr.h"

namespace {

using bench_data::RandomBytes;
using bench_data::TextBytes;

using plat::com::ComPtr;
using velmora::CCoZIP;
using velmora::HelperHost;

// Gives each checksum pair the same three lengths: 64 bytes, where the cost of a call weighs most,
// 4 KB, and 1 MB, where the cost per byte decides.
void Sizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : {64, 4 << 10, 1 << 20}) b->Arg(size);
}

// The input is made before the loop, so only the digest is timed. One context serves every pass,
// and each call gets the whole message at once.
void Md5Ours(benchmark::State& state) {
    const auto data = RandomBytes(static_cast<size_t>(state.range(0)));
    velmora::Md5Context context;
    BYTE digest[16];
    for (auto _ : state) {
        // The length parameter is an INT, hence the cast; the largest size registered here,
        // 1,048,576, fits easily.
        velmora::ComputeMD5(static_cast<INT>(data.size()), &context, digest, data.data());
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(Md5Ours)->Apply(Sizes);

void Md5OpenSsl(benchmark::State& state) {
    const auto data = RandomBytes(static_cast<size_t>(state.range(0)));
    BYTE digest[16];
    for (auto _ : state) {
        MD5_CTX context;
        // The three calls must run in this order on every pass: MD5_Final ends the computation, so
        // a context has to be initialised again before it can take new data.
        MD5_Init(&context);
        MD5_Update(&context, data.data(), data.size());
        MD5_Final(digest, &context);
        benchmark::DoNotOptimize(digest);
    }
    // Total bytes hashed over all passes, from which the library reports bytes per second; this
    // makes the three sizes comparable.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(Md5OpenSsl)->Apply(Sizes);

void Crc32Ours(benchmark::State& state) {
    const auto data = RandomBytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(velmora::Crc32(data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(Crc32Ours)->Apply(Sizes);

void Crc32Zlib(benchmark::State& state) {
    const auto data = RandomBytes(static_cast<size_t>(state.range(0)));
    // zlib's running CRC starts from 0, so one call over the whole buffer gives the complete
    // checksum.
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32(0L, data.data(), static_cast<uInt>(data.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(Crc32Zlib)->Apply(Sizes);

// A compressed-block helper bound to a memory service of its own.
struct Zip {
    // Holds the reference that Create handed out; the destructor gives it back. `memory` is a
    // member, so it is released after the destructor body, when the host has already been let go.
    HelperHost<CCoZIP>* host = nullptr;
    ComPtr<ICoMemory> memory;
    Zip() {
        // The memory service is created only if the host was. Without either there is nothing to
        // measure, so the program stops.
        if (FAILED(HelperHost<CCoZIP>::Create(&host)) || FAILED(velmora::CCoMemory::Create(memory.ReleaseAndGetAddressOf())))
            std::abort();
        // Must come before the first Compress, since the helper is given its memory service here.
        host->Helper().BindMemory(memory.Get());
    }
    ~Zip() { host->Release(); }
    ICoZIP* operator->() { return &host->Helper(); }
};

// 1 MB of input for each block benchmark, before compression.
constexpr size_t kBlockInput = 1 << 20;

// Both generators use fixed seeds, so our benchmark and its zlib counterpart work on identical
// bytes for the same argument.
std::vector<BYTE> BlockInput(const benchmark::State& state) {
    return state.range(0) == 0 ? TextBytes(kBlockInput) : RandomBytes(kBlockInput);
}

// random:0 is the text-like input, random:1 the random one.
void BlockInputs(benchmark::internal::Benchmark* b) {
    b->ArgName("random")->Arg(0)->Arg(1);
}

void ZipCompressOurs(benchmark::State& state) {
    const auto data = BlockInput(state);
    Zip zip;
    for (auto _ : state) {
        CoZipBlock* block = nullptr;
        if (FAILED(zip->Compress(&block, data.data(), static_cast<UINT>(data.size())))) std::abort();
        benchmark::DoNotOptimize(block);
        // Freed on each pass through the helper that made it, so the timing covers a block's whole
        // life and memory doesn't pile up over the iterations.
        zip->FreeBlock(block);
    }
    // The rate counts uncompressed bytes, so it doesn't depend on how well the input packs.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(ZipCompressOurs)->Apply(BlockInputs);

void ZipCompressZlib(benchmark::State& state) {
    const auto data = BlockInput(state);
    // compressBound gives the worst-case packed size, which is larger than the input. The buffer
    // is allocated once, outside the timing.
    std::vector<BYTE> packed(compressBound(data.size()));
    for (auto _ : state) {
        // In and out value: capacity before the call, packed size after it. It is set again on
        // each pass, otherwise the next call would be offered only the previous packed size.
        uLongf length = packed.size();
        if (compress2(packed.data(), &length, data.data(), data.size(), Z_DEFAULT_COMPRESSION) != Z_OK) std::abort();
        benchmark::DoNotOptimize(packed.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(ZipCompressZlib)->Apply(BlockInputs);

void ZipDecompressOurs(benchmark::State& state) {
    const auto data = BlockInput(state);
    Zip zip;
    CoZipBlock* block = nullptr;
    // Packed once before the loop; the passes then only unpack this one block.
    if (FAILED(zip->Compress(&block, data.data(), static_cast<UINT>(data.size())))) std::abort();
    std::vector<BYTE> out(data.size());
    for (auto _ : state) {
        // Compared with S_OK and not tested with FAILED, so any other success code also stops the
        // run.
        if (zip->Decompress(block, out.data()) != S_OK) std::abort();
        benchmark::DoNotOptimize(out.data());
    }
    // Has to happen before `zip` goes out of scope and releases the host.
    zip->FreeBlock(block);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(ZipDecompressOurs)->Apply(BlockInputs);

void ZipDecompressZlib(benchmark::State& state) {
    const auto data = BlockInput(state);
    std::vector<BYTE> packed(compressBound(data.size()));
    uLongf packedLength = packed.size();
    // After this call packedLength is the real packed size, which uncompress needs as its input
    // length below; the vector itself stays at the larger bound.
    if (compress2(packed.data(), &packedLength, data.data(), data.size(), Z_DEFAULT_COMPRESSION) != Z_OK) std::abort();
    std::vector<BYTE> out(data.size());
    for (auto _ : state) {
        // uncompress also takes the capacity here and returns the unpacked size, so it is reset on
        // each pass.
        uLongf length = out.size();
        if (uncompress(out.data(), &length, packed.data(), packedLength) != Z_OK) std::abort();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(ZipDecompressZlib)->Apply(BlockInputs);

}  // namespace
