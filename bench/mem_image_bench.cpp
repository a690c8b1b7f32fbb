// In-memory images on a 1920 x 1080 32-bit frame, each beside a named reference in the same run:
//  - Clone of a top-down image (new pixels, then one ICoMemory::Copy) beside memcpy of the same
//    bytes into a buffer that is already there; two rows split the clone into its parts (a new
//    image without a copy, and ICoMemory::Copy of the same bytes);
//  - Clone of a bottom-up image (the row path: a row-order conversion) beside a plain loop of
//    per-row memcpy in the same order into a buffer that is already there;
//  - GetPixel over the whole frame through the interface beside a direct pointer loop (reported
//    so that callers use LockRect for bulk work);
//  - CreateView plus LockRect, per call (reported).
// No framework object runs, so the images use the memory service made here, as the factory's do.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/core/memory_service.h"
#include "framework/script/mem_image.h"
#include "platform/com/com_ptr.h"

namespace {

using plat::com::ComPtr;

constexpr INT kWidth = 1920, kHeight = 1080;
constexpr size_t kFrameBytes = size_t{kWidth} * kHeight * 4;

ComPtr<ICoMemory> Service() {
    static ComPtr<ICoMemory> memory = [] {
        ComPtr<ICoMemory> made;
        if (FAILED(velmora::CCoMemory::Create(made.ReleaseAndGetAddressOf()))) std::abort();
        return made;
    }();
    return memory;
}

// A painted frame; `height` below 0 makes it bottom-up.
ComPtr<ICoImage> Frame(INT height) {
    ComPtr<ICoImage> image;
    const CoImageInfo info = {MEDIASUBTYPE_ARGB32, 96, 96, height, kWidth, 32};
    if (FAILED(velmora::script::CreateMemImage(Service().Get(), nullptr, info, 1, image.ReleaseAndGetAddressOf())))
        std::abort();
    for (INT r = 0; r < kHeight; ++r) std::memset(image->GetScanLine(r), r & 0xFF, size_t{kWidth} * 4);
    return image;
}

// Clone of a frame of height kHeight (top-down: the one-copy path) or -kHeight (bottom-up: the
// row path).
template <INT kSignedHeight>
void BM_Clone(benchmark::State& state) {
    ComPtr<ICoImage> source = Frame(kSignedHeight);
    for (auto _ : state) {
        ComPtr<ICoImage> clone;
        if (source->Clone(clone.ReleaseAndGetAddressOf()) != S_OK) state.SkipWithError("clone");
        benchmark::DoNotOptimize(clone->GetBits());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_Clone<kHeight>)->Name("BM_CloneTopDown")->Unit(benchmark::kMicrosecond);

// Reference: memcpy of the same bytes into a buffer that is already there.
void BM_CloneReferenceMemcpy(benchmark::State& state) {
    ComPtr<ICoImage> source = Frame(kHeight);
    std::vector<BYTE> target(kFrameBytes, 1);
    for (auto _ : state) {
        std::memcpy(target.data(), source->GetBits(), kFrameBytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_CloneReferenceMemcpy)->Unit(benchmark::kMicrosecond);

// The clone's first part: a new image of the frame's size (its block taken and given back).
void BM_ClonePartNewImage(benchmark::State& state) {
    const CoImageInfo info = {MEDIASUBTYPE_ARGB32, 96, 96, kHeight, kWidth, 32};
    for (auto _ : state) {
        ComPtr<ICoImage> image;
        if (FAILED(velmora::script::CreateMemImage(Service().Get(), nullptr, info, 1, image.ReleaseAndGetAddressOf())))
            state.SkipWithError("image");
        // Written once per page, as the copy would, so that the pages are really taken.
        BYTE* bits = image->GetBits();
        for (size_t at = 0; at < kFrameBytes; at += 4096) bits[at] = 1;
        benchmark::DoNotOptimize(bits);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_ClonePartNewImage)->Unit(benchmark::kMicrosecond);

// The clone's second part: ICoMemory::Copy of the same bytes into a buffer that is already there.
void BM_ClonePartServiceCopy(benchmark::State& state) {
    ComPtr<ICoImage> source = Frame(kHeight);
    std::vector<BYTE> target(kFrameBytes, 1);
    ComPtr<ICoMemory> memory = Service();
    for (auto _ : state) {
        memory->Copy(target.data(), source->GetBits(), static_cast<UINT>(kFrameBytes));
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_ClonePartServiceCopy)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_Clone<-kHeight>)->Name("BM_CloneBottomUp")->Unit(benchmark::kMicrosecond);

// Reference: a plain loop of per-row memcpy, top row first, into a buffer that is already there.
void BM_CloneBottomUpReferenceRowMemcpy(benchmark::State& state) {
    ComPtr<ICoImage> source = Frame(-kHeight);
    std::vector<BYTE> target(kFrameBytes, 1);
    const size_t rowBytes = size_t{kWidth} * 4;
    for (auto _ : state) {
        for (INT r = 0; r < kHeight; ++r) std::memcpy(target.data() + r * rowBytes, source->GetScanLine(r), rowBytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_CloneBottomUpReferenceRowMemcpy)->Unit(benchmark::kMicrosecond);

void BM_GetPixelWholeFrame(benchmark::State& state) {
    ComPtr<ICoImage> image = Frame(kHeight);
    for (auto _ : state) {
        DWORD sum = 0;
        for (INT y = 0; y < kHeight; ++y) {
            for (INT x = 0; x < kWidth; ++x) {
                DWORD value = 0;
                image->GetPixel(&value, x, y);
                sum += value;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight);
}
BENCHMARK(BM_GetPixelWholeFrame)->Unit(benchmark::kMillisecond);

// Reference: the same words read by a direct pointer loop over the rows LockRect gives.
void BM_GetPixelReferencePointerLoop(benchmark::State& state) {
    ComPtr<ICoImage> image = Frame(kHeight);
    BYTE* bits = nullptr;
    INT pitch = 0;
    if (image->LockRect(&bits, &pitch, nullptr) != S_OK) std::abort();
    for (auto _ : state) {
        DWORD sum = 0;
        for (INT y = 0; y < kHeight; ++y) {
            const BYTE* row = bits + static_cast<ptrdiff_t>(y) * pitch;
            for (INT x = 0; x < kWidth; ++x) {
                DWORD value;
                std::memcpy(&value, row + 4 * x, 4);
                sum += value;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight);
}
BENCHMARK(BM_GetPixelReferencePointerLoop)->Unit(benchmark::kMillisecond);

// A view of a 64 x 64 rectangle and the lock of its pixels, per call.
void BM_CreateViewLockRect(benchmark::State& state) {
    ComPtr<ICoImage> image = Frame(kHeight);
    const RECT rect = {100, 200, 64, 64};
    for (auto _ : state) {
        ComPtr<ICoImage> view;
        if (image->CreateView(view.ReleaseAndGetAddressOf(), &rect) != S_OK) state.SkipWithError("view");
        BYTE* bits = nullptr;
        INT pitch = 0;
        if (view->LockRect(&bits, &pitch, nullptr) != S_OK) state.SkipWithError("lock");
        benchmark::DoNotOptimize(bits);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_CreateViewLockRect);

}  // namespace
