// Images and image codecs, on a 1920 x 1080 32-bit picture (gradients with noise, so that it
// compresses as a photograph-like frame would), each beside a named reference in the same run:
//  - PNG decode through the image host (ICoImageFile::Load of a page-cached file, the codec held
//    so that it stays cached) beside libpng's simplified API decoding the same bytes into a
//    malloc'd buffer;
//  - the same through ICoImageFile::Open on a memory file over the bytes, beside the same
//    reference;
//  - PNG encode (ICoImageFile::Save to a file) beside png_image_write_to_memory into a buffer of
//    the largest size plus one write(2) of the result.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "framework/include/velmora/codec.h"
#include "framework/include/velmora/file.h"
#include "framework/include/velmora/image.h"
#include "framework/include/velmora/memory.h"
#include "framework/include/velmora/utility.h"
#include "framework/include/velmora/velmora.h"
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

}  // namespace
