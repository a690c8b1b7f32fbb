// Fuzz target of the PNG codec plug-in: each input becomes a memory file and goes through the
// image host's Open, as a file of unknown kind would. One framework object with the plug-in
// registered serves every input; the codec is kept alive so that it stays cached.
#include <cstddef>
#include <cstdint>

#include "framework/include/velmora/codec.h"
#include "framework/include/velmora/file.h"
#include "framework/include/velmora/image.h"
#include "framework/include/velmora/memory.h"
#include "framework/include/velmora/velmora.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_support.h"

namespace {

struct Host {
    IVelmora* framework = nullptr;
    ICoImageFile* images = nullptr;
    ICoMemory* memory = nullptr;
    ICoImagePlugin* codec = nullptr;

    Host() {
        CHECK(VelmoraCreate(&framework) == S_OK);
        CHECK(framework->RegisterPlugins(u"" PNG_CODEC_PATH_W) == S_OK);
        CHECK(framework->QueryInterface(IID_ICoImageFile, reinterpret_cast<void**>(&images)) == S_OK);
        CHECK(framework->QueryInterface(IID_ICoMemory, reinterpret_cast<void**>(&memory)) == S_OK);
        CHECK(images->FindPlugin(&codec, u"input.png") == S_OK);
    }
};

Host& TheHost() {
    static Host host;  // lives to the end of the process, as libFuzzer's inputs do
    return host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Host& host = TheHost();
    if (size > 0xFFFFFFu) return 0;
    ICoFile* file = nullptr;
    // The memory file reads the input in place; the codec only reads it.
    CHECK(host.memory->CreateMemFileOn(&file, const_cast<uint8_t*>(data), UINT(size)) == S_OK);
    IUnknown* out = nullptr;
    const HRESULT hr = host.images->Open(&out, reinterpret_cast<DWORD_PTR>(file));
    if (FAILED(hr)) {
        CHECK(out == nullptr);
    } else {
        CHECK(out != nullptr);
        ICoImage* image = nullptr;
        CHECK(out->QueryInterface(IID_ICoImage, reinterpret_cast<void**>(&image)) == S_OK);
        const INT width = image->GetWidth(), height = image->GetHeight();
        CHECK(width >= 1 && width <= 16384 && height >= 1 && height <= 16384);
        CHECK(static_cast<long long>(width) * height <= (1ll << 26));
        CHECK(image->GetBitsPerPixel() == 32);
        // Every row is read through, so a row the decoder left short shows as a read past the end.
        unsigned sum = 0;
        for (INT y = 0; y < height; ++y) {
            const BYTE* row = image->GetScanLine(y);
            for (INT x = 0; x < width * 4; ++x) sum += row[x];
        }
        volatile unsigned sink = sum;
        (void)sink;
        image->Release();
        out->Release();
    }
    file->Release();
    return 0;
}
