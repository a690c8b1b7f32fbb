// AES-256-CBC of archive-chunk-sized and larger buffers: our hardware (AES instruction) path and
// our portable table path against libcrypto's EVP AES-256-CBC without padding (reference
// "libcrypto"), each keyed once and restarted from the same vector per call, as the archive does
// for every chunk. Encryption is serial in CBC for everyone; decryption can overlap blocks.
#include <benchmark/benchmark.h>

#include "bench/bench_data.h"
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "framework/base/aes.h"

namespace {

using bench_data::RandomBytes;
using bench_data::TextBytes;

using velmora::Aes256;

void Sizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : {64 << 10, 1 << 20}) b->Arg(size);
}

template <bool kEncrypt>
void Ours(benchmark::State& state, Aes256::Path path) {
    if (path == Aes256::Path::kHardware && !Aes256::HardwareAvailable()) {
        state.SkipWithError("the processor has no AES instructions");
        return;
    }
    const auto key = RandomBytes(32, 1), iv = RandomBytes(16, 2);
    const auto in = RandomBytes(static_cast<size_t>(state.range(0)), 3);
    std::vector<BYTE> out(in.size());
    Aes256 aes;
    aes.ForcePath(path);
    aes.SetKey(key.data());
    for (auto _ : state) {
        const bool ok = kEncrypt ? aes.EncryptCbc(iv.data(), in.data(), out.data(), in.size())
                                 : aes.DecryptCbc(iv.data(), in.data(), out.data(), in.size());
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

template <bool kEncrypt>
void Libcrypto(benchmark::State& state) {
    const auto key = RandomBytes(32, 1), iv = RandomBytes(16, 2);
    const auto in = RandomBytes(static_cast<size_t>(state.range(0)), 3);
    std::vector<BYTE> out(in.size() + 16);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            &EVP_CIPHER_CTX_free);
    EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), kEncrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    for (auto _ : state) {
        int written = 0;
        // Restart from the vector with the prepared key, as our calls do.
        EVP_CipherInit_ex(context.get(), nullptr, nullptr, nullptr, iv.data(), -1);
        EVP_CipherUpdate(context.get(), out.data(), &written, in.data(), static_cast<int>(in.size()));
        benchmark::DoNotOptimize(written);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void EncryptHardware(benchmark::State& state) { Ours<true>(state, Aes256::Path::kHardware); }
void EncryptPortable(benchmark::State& state) { Ours<true>(state, Aes256::Path::kPortable); }
void EncryptLibcrypto(benchmark::State& state) { Libcrypto<true>(state); }
void DecryptHardware(benchmark::State& state) { Ours<false>(state, Aes256::Path::kHardware); }
void DecryptPortable(benchmark::State& state) { Ours<false>(state, Aes256::Path::kPortable); }
void DecryptLibcrypto(benchmark::State& state) { Libcrypto<false>(state); }

BENCHMARK(EncryptHardware)->Apply(Sizes);
BENCHMARK(EncryptPortable)->Apply(Sizes);
BENCHMARK(EncryptLibcrypto)->Apply(Sizes);
BENCHMARK(DecryptHardware)->Apply(Sizes);
BENCHMARK(DecryptPortable)->Apply(Sizes);
BENCHMARK(DecryptLibcrypto)->Apply(Sizes);

}  // namespace
