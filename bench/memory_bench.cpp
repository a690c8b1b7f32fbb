// The memory service against its references: ICoMemory::Copy against glibc memcpy, from 64 bytes
// to 64 MB, with the buffers hot in the cache and cold; a large block taken, written once per page
// and given back (ICoMemory::Alloc/Free, whose freed large blocks are kept for reuse) beside
// malloc/free of the same size; sequential writes to a memory file
// against std::vector<uint8_t> appends and open_memstream; sequential memory-file reads against
// memcpy of the same pieces.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/core/memory_service.h"
#include "platform/com/com_ptr.h"

namespace {

using plat::com::ComPtr;
using velmora::CCoMemory;

ComPtr<ICoMemory> Service() {
    ComPtr<ICoMemory> memory;
    if (FAILED(CCoMemory::Create(memory.ReleaseAndGetAddressOf()))) std::abort();
    return memory;
}

void CopySizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : {64, 4 << 10, 32 << 10, 64 << 10, 256 << 10, 4 << 20, 64 << 20}) b->Arg(size);
}

// Hot: the same source and destination every time.
template <bool kService>
void BM_CopyHot(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<BYTE> source(size, 0x5A), target(size);
    ComPtr<ICoMemory> memory = Service();
    for (auto _ : state) {
        if constexpr (kService) {
            memory->Copy(target.data(), source.data(), static_cast<UINT>(size));
        } else {
            std::memcpy(target.data(), source.data(), size);
        }
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// Cold: each copy takes the next stretch of two 128 MB arenas, so neither side is in the cache.
template <bool kService>
void BM_CopyCold(benchmark::State& state) {
    constexpr size_t kArena = 128 << 20;
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<BYTE> source(kArena, 0x5A), target(kArena, 0);
    ComPtr<ICoMemory> memory = Service();
    size_t offset = 0;
    for (auto _ : state) {
        if (offset + size > kArena) offset = 0;
        if constexpr (kService) {
            memory->Copy(target.data() + offset, source.data() + offset, static_cast<UINT>(size));
        } else {
            std::memcpy(target.data() + offset, source.data() + offset, size);
        }
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
        offset += size;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

BENCHMARK(BM_CopyHot<true>)->Name("Copy/hot/ICoMemory")->Apply(CopySizes);
BENCHMARK(BM_CopyHot<false>)->Name("Copy/hot/memcpy")->Apply(CopySizes);
BENCHMARK(BM_CopyCold<true>)->Name("Copy/cold/ICoMemory")->Apply(CopySizes);
BENCHMARK(BM_CopyCold<false>)->Name("Copy/cold/memcpy")->Apply(CopySizes);

// A block of the size taken, written once per page (so that its pages are really there) and given
// back, as a clone or a whole-file load does with its block.
template <bool kService>
void BM_LargeBlockCycle(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    ComPtr<ICoMemory> memory = Service();
    for (auto _ : state) {
        auto* block = static_cast<BYTE*>(kService ? memory->Alloc(static_cast<UINT>(size)) : std::malloc(size));
        if (block == nullptr) {
            state.SkipWithError("no memory");
            break;
        }
        for (size_t at = 0; at < size; at += 4096) block[at] = 1;
        benchmark::DoNotOptimize(block);
        if (kService) {
            memory->Free(block);
        } else {
            std::free(block);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void LargeBlockSizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : {int64_t{1920} * 1080 * 4, int64_t{64} << 20}) b->Arg(size);
}

BENCHMARK(BM_LargeBlockCycle<true>)->Name("LargeBlock/ICoMemory")->Apply(LargeBlockSizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LargeBlockCycle<false>)->Name("LargeBlock/malloc")->Apply(LargeBlockSizes)->Unit(benchmark::kMicrosecond);

// Sequential writes of `piece` bytes until `total` bytes are written, starting from empty.
void WriteArgs(benchmark::internal::Benchmark* b) {
    for (int64_t piece : {16, 4096}) {
        for (int64_t total : {1 << 20, 10 << 20, 100 << 20}) b->Args({piece, total});
    }
    b->Unit(benchmark::kMillisecond);
}

// One run of sequential writes into a new sink of type `Sink`, which offers Write(bytes, count)
// and Length(); its destructor releases what it holds.
template <class Sink>
void BM_Write(benchmark::State& state) {
    const size_t piece = static_cast<size_t>(state.range(0));
    const size_t total = static_cast<size_t>(state.range(1));
    const std::vector<uint8_t> bytes(piece, 0x33);
    for (auto _ : state) {
        Sink sink;
        for (size_t written = 0; written < total; written += piece) sink.Write(bytes.data(), piece);
        benchmark::DoNotOptimize(sink.Length());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}

class MemFileSink {
public:
    MemFileSink() {
        if (FAILED(memory_->CreateMemFile(file_.ReleaseAndGetAddressOf(), 0))) std::abort();
    }
    void Write(const uint8_t* bytes, size_t count) {
        if (FAILED(file_->Write(bytes, static_cast<DWORD>(count), nullptr))) std::abort();
    }
    size_t Length() { return file_->GetLength(); }

private:
    ComPtr<ICoMemory> memory_ = Service();
    ComPtr<ICoFile> file_;
};

class VectorSink {
public:
    void Write(const uint8_t* bytes, size_t count) { data_.insert(data_.end(), bytes, bytes + count); }
    size_t Length() { return data_.size(); }

private:
    std::vector<uint8_t> data_;
};

class MemstreamSink {
public:
    MemstreamSink() : stream_(open_memstream(&data_, &length_)) {
        if (stream_ == nullptr) std::abort();
    }
    ~MemstreamSink() {
        std::fclose(stream_);
        std::free(data_);
    }
    MemstreamSink(const MemstreamSink&) = delete;
    MemstreamSink& operator=(const MemstreamSink&) = delete;
    void Write(const uint8_t* bytes, size_t count) { std::fwrite(bytes, 1, count, stream_); }
    size_t Length() {
        std::fflush(stream_);
        return length_;
    }

private:
    char* data_ = nullptr;
    size_t length_ = 0;
    std::FILE* stream_;
};

BENCHMARK(BM_Write<MemFileSink>)->Name("Write/CCoMemFile")->Apply(WriteArgs);
BENCHMARK(BM_Write<VectorSink>)->Name("Write/std::vector")->Apply(WriteArgs);
BENCHMARK(BM_Write<MemstreamSink>)->Name("Write/open_memstream")->Apply(WriteArgs);

// Sequential reads of `piece` bytes through a 100 MB memory file, against memcpy of the same
// pieces out of a plain buffer.
constexpr size_t kReadTotal = 100 << 20;

void ReadArgs(benchmark::internal::Benchmark* b) {
    b->Arg(16)->Arg(4096)->Unit(benchmark::kMillisecond);
}

void BM_ReadMemFile(benchmark::State& state) {
    const DWORD piece = static_cast<DWORD>(state.range(0));
    ComPtr<ICoMemory> memory = Service();
    ComPtr<ICoFile> file;
    if (FAILED(memory->CreateMemFile(file.ReleaseAndGetAddressOf(), kReadTotal))) std::abort();
    std::vector<BYTE> target(piece);
    for (auto _ : state) {
        file->Seek(0, 0);
        DWORD done = 0;
        while (SUCCEEDED(file->Read(target.data(), piece, &done)) && done == piece) benchmark::DoNotOptimize(target.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kReadTotal));
}

void BM_ReadMemcpy(benchmark::State& state) {
    const size_t piece = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> source(kReadTotal, 0x33), target(piece);
    for (auto _ : state) {
        for (size_t offset = 0; offset + piece <= kReadTotal; offset += piece) {
            std::memcpy(target.data(), source.data() + offset, piece);
            benchmark::DoNotOptimize(target.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kReadTotal));
}

BENCHMARK(BM_ReadMemFile)->Name("Read/CCoMemFile")->Apply(ReadArgs);
BENCHMARK(BM_ReadMemcpy)->Name("Read/memcpy")->Apply(ReadArgs);

}  // namespace
