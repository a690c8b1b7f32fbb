// Images and image codecs, on a 1920 x 1080 32-bit picture (gradients with noise, so that it
// compresses as a photograph-like frame would), each beside a named reference in the same run:
//  - PNG decode through the image host (ICoImageFile::Load of a page-cached file, the codec held
//    so that it stays cached) beside libpng's simplified API decoding the same bytes into a
//    malloc'd buffer;
//  - the same through ICoImageFile::Open on a memory file over the bytes, beside the same
//    reference;
//  - PNG encode (ICoImageFile::Save to a file) beside png_image_write_to_memory into a buffer of
//    the largest size plus one write(2) of the result.
//  - Clone of a top-down in-memory image (new pixels, then one ICoMemory::Copy) beside memcpy of
//    the same bytes into a buffer that is already there; two rows split the clone into its parts
//    (a new image without a copy, and ICoMemory::Copy of the same bytes);
//  - Clone of a bottom-up image (the row path: a row-order conversion) beside a plain loop of
//    per-row memcpy in the same order into a buffer that is already there;
//  - GetPixel over the whole frame through the interface beside a direct pointer loop (reported
//    so that callers use LockRect for bulk work);
//  - CreateView plus LockRect, per call (reported).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "framework/core/memory_service.h"
#include "framework/include/velmora/codec.h"
#include "framework/include/velmora/file.h"
#include "framework/include/velmora/image.h"
#include "framework/include/velmora/memory.h"
#include "framework/include/velmora/utility.h"
#include "framework/include/velmora/velmora.h"
#include "framework/script/mem_image.h"
#include "platform/com/com_ptr.h"
#include "platform/win32/wstr.h"

namespace {

namespace fs = std::filesystem;
using plat::com::ComPtr;

constexpr int kWidth = 1920, kHeight = 1080;

// The framework object with the PNG codec registered and held, the test picture as an image and
// as PNG bytes in a file of a folder of the process's own.
class Fixture {
public:
    Fixture() {
        char tmpl[] = "/tmp/image_bench_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        dir_ = tmpl;
        if (VelmoraCreate(framework_.ReleaseAndGetAddressOf()) != S_OK) std::abort();
        if (framework_->RegisterPlugins(plat::FromUtf8(PNG_CODEC_PATH).c_str()) != S_OK) std::abort();
        if (framework_.As(IID_ICoImageFile, &images_) != S_OK || framework_.As(IID_ICoMemory, &memory_) != S_OK ||
            framework_.As(IID_ICoUtility, &utility_) != S_OK)
            std::abort();
        if (images_->FindPlugin(codec_.ReleaseAndGetAddressOf(), u"x.png") != S_OK) std::abort();
        if (utility_->GetMisc()->CreateImage(nullptr, picture_.ReleaseAndGetAddressOf(), 1, kWidth, kHeight, 32) != S_OK)
            std::abort();
        unsigned seed = 12345;
        for (int y = 0; y < kHeight; ++y) {
            BYTE* row = picture_->GetScanLine(y);
            for (int x = 0; x < kWidth; ++x) {
                seed = seed * 1103515245u + 12345u;
                const int noise = int(seed >> 28);
                row[4 * x + 0] = BYTE((x * 255 / kWidth + noise) & 0xFF);
                row[4 * x + 1] = BYTE((y * 255 / kHeight + noise) & 0xFF);
                row[4 * x + 2] = BYTE(((x + y) / 12 + noise) & 0xFF);
                row[4 * x + 3] = 0xFF;
            }
        }
        path_ = dir_ + "/picture.png";
        if (images_->Save(picture_.Get(), Com(path_).c_str()) != S_OK) std::abort();
        std::ifstream in(path_, std::ios::binary);
        bytes_.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    ~Fixture() { fs::remove_all(dir_); }

    static std::u16string Com(const std::string& path) { return plat::FromUtf8("com:" + path); }

    std::string dir_, path_, bytes_;
    ComPtr<IVelmora> framework_;
    ComPtr<ICoImageFile> images_;
    ComPtr<ICoMemory> memory_;
    ComPtr<ICoUtility> utility_;
    ComPtr<ICoImagePlugin> codec_;
    ComPtr<ICoImage> picture_;
};

Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

void BM_PngLoadThroughHost(benchmark::State& state) {
    Fixture& f = TheFixture();
    const std::u16string path = Fixture::Com(f.path_);
    for (auto _ : state) {
        ComPtr<IUnknown> out;
        if (f.images_->Load(out.ReleaseAndGetAddressOf(), path.c_str(), false) != S_OK) state.SkipWithError("load");
        benchmark::DoNotOptimize(out.Get());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kWidth) * kHeight * 4);
}
BENCHMARK(BM_PngLoadThroughHost)->Unit(benchmark::kMillisecond);

void BM_PngOpenMemFileThroughHost(benchmark::State& state) {
    Fixture& f = TheFixture();
    for (auto _ : state) {
        ComPtr<ICoFile> file;
        f.memory_->CreateMemFileOn(file.ReleaseAndGetAddressOf(), f.bytes_.data(), UINT(f.bytes_.size()));
        ComPtr<IUnknown> out;
        if (f.images_->Open(out.ReleaseAndGetAddressOf(), reinterpret_cast<DWORD_PTR>(file.Get())) != S_OK)
            state.SkipWithError("open");
        benchmark::DoNotOptimize(out.Get());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kWidth) * kHeight * 4);
}
BENCHMARK(BM_PngOpenMemFileThroughHost)->Unit(benchmark::kMillisecond);

// Reference: libpng's simplified API from the bytes in memory into a malloc'd BGRA buffer.
void BM_PngDecodeLibpngReference(benchmark::State& state) {
    Fixture& f = TheFixture();
    for (auto _ : state) {
        png_image png;
        std::memset(&png, 0, sizeof png);
        png.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&png, f.bytes_.data(), f.bytes_.size())) state.SkipWithError("begin");
        png.format = PNG_FORMAT_BGRA;
        void* buffer = std::malloc(PNG_IMAGE_SIZE(png));
        if (!png_image_finish_read(&png, nullptr, buffer, 0, nullptr)) state.SkipWithError("finish");
        benchmark::DoNotOptimize(buffer);
        std::free(buffer);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kWidth) * kHeight * 4);
}
BENCHMARK(BM_PngDecodeLibpngReference)->Unit(benchmark::kMillisecond);

void BM_PngSaveThroughHost(benchmark::State& state) {
    Fixture& f = TheFixture();
    const std::u16string path = Fixture::Com(f.dir_ + "/saved.png");
    for (auto _ : state) {
        if (f.images_->Save(f.picture_.Get(), path.c_str()) != S_OK) state.SkipWithError("save");
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kWidth) * kHeight * 4);
}
BENCHMARK(BM_PngSaveThroughHost)->Unit(benchmark::kMillisecond);

// Reference: png_image_write_to_memory into a buffer of the largest size, then one write(2).
void BM_PngEncodeLibpngReference(benchmark::State& state) {
    Fixture& f = TheFixture();
    const std::string path = f.dir_ + "/reference.png";
    for (auto _ : state) {
        png_image png;
        std::memset(&png, 0, sizeof png);
        png.version = PNG_IMAGE_VERSION;
        png.width = kWidth;
        png.height = kHeight;
        png.format = PNG_FORMAT_BGRA;
        std::vector<BYTE> out(PNG_IMAGE_PNG_SIZE_MAX(png));
        png_alloc_size_t size = out.size();
        if (!png_image_write_to_memory(&png, out.data(), &size, 0, f.picture_->GetBits(), f.picture_->GetPitch(),
                                       nullptr))
            state.SkipWithError("write");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::write(fd, out.data(), size) != ssize_t(size)) state.SkipWithError("write(2)");
        ::close(fd);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kWidth) * kHeight * 4);
}
BENCHMARK(BM_PngEncodeLibpngReference)->Unit(benchmark::kMillisecond);

// --- In-memory images ----------------------------------------------------------------------------
// The images use a memory service made here (the published one once the fixture's framework runs).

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
