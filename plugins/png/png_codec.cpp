// The PNG image codec: a plug-in library with one codec class, registered under the image codec
// kind. It decodes every PNG (any colour type, bit depth, palette or interlacing) into a 32-bit
// BGRA top-down image made by the framework's object factory, and writes 32-bit images (with
// alpha; an RGB32 image opaque) and 24-bit images. Files are read and written through the
// framework file system, so "NAME:path" reaches mounts and archives. libpng's simplified API does
// the work: its error handling stays inside libpng (no longjmp crosses our frames) and its chunk
// limits hold. Images wider or taller than 16384 pixels, or of more than 2^26 pixels, are refused
// before anything is allocated.
#include <png.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "framework/include/velmora/codec_object.h"
#include "framework/include/velmora/file.h"
#include "framework/include/velmora/file_system.h"
#include "framework/include/velmora/image.h"
#include "framework/include/velmora/report.h"
#include "framework/include/velmora/utility.h"
#include "framework/include/velmora/velmora.h"
#include "platform/com/com_ptr.h"
#include "platform/com/factory.h"
#include "platform/com/object.h"
#include "platform/win32/file.h"
#include "platform/win32/wformat.h"
#include "platform/win32/wstr.h"

#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace {

using plat::com::ComPtr;

// {5D3A7C61-2B8E-4F19-A6D4-0C9E7B1F3A25}
VELMORA_GUID(kModuleId, 0x5D3A7C61, 0x2B8E, 0x4F19, 0xA6, 0xD4, 0x0C, 0x9E, 0x7B, 0x1F, 0x3A, 0x25);
// {8F4B2E97-6C1D-4A53-B07E-3D5A9C2E6F18}
VELMORA_GUID(CLSID_PngCodec, 0x8F4B2E97, 0x6C1D, 0x4A53, 0xB0, 0x7E, 0x3D, 0x5A, 0x9C, 0x2E, 0x6F, 0x18);

// The limits of a decoded image: each side, and the pixel count (2^26 pixels are 256 MB at
// 32 bits).
constexpr png_uint_32 kMaxSide = 16384;
constexpr unsigned long long kMaxPixels = 1ull << 26;

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

const HRESULT kInvalidData = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

// Frees libpng's state of a read or write that did not finish.
class ImageGuard {
public:
    explicit ImageGuard(png_image* image) : image_(image) {}
    ~ImageGuard() { png_image_free(image_); }
    ImageGuard(const ImageGuard&) = delete;
    ImageGuard& operator=(const ImageGuard&) = delete;

private:
    png_image* image_;
};

class PngCodec final
    : public CoCodecObject<PngCodec, plat::com::Entry<ICoImagePlugin, IID_ICoImagePlugin>,
                           plat::com::Entry<ICoPluginSite, IID_ICoPluginSite>> {
public:
    void FinalRelease() {
        log_.Reset();
        utility_.Reset();
        fileSystem_.Reset();
    }

    // ICoPluginSite: the framework's file system, utility and log, and its image host's sink.
    // The framework object itself is not kept.
    HRESULT STDMETHODCALLTYPE Attach(IVelmora* framework) override {
        if (framework == nullptr) return E_POINTER;
        framework->QueryInterface(IID_ICoFileSystem, reinterpret_cast<void**>(fileSystem_.ReleaseAndGetAddressOf()));
        framework->QueryInterface(IID_ICoUtility, reinterpret_cast<void**>(utility_.ReleaseAndGetAddressOf()));
        framework->QueryInterface(IID_ICoReport, reinterpret_cast<void**>(log_.ReleaseAndGetAddressOf()));
        ComPtr<ICoImageFile> host;
        ComPtr<ICoCodecPluginSink> sink;
        if (SUCCEEDED(framework->QueryInterface(IID_ICoImageFile, reinterpret_cast<void**>(host.ReleaseAndGetAddressOf()))) &&
            SUCCEEDED(host->QueryInterface(IID_ICoImagePluginSink, reinterpret_cast<void**>(sink.ReleaseAndGetAddressOf()))))
            SetSink(sink.Get());
        return S_OK;
    }

    const CLSID* STDMETHODCALLTYPE GetClassId() override { return &CLSID_PngCodec; }

    HRESULT STDMETHODCALLTYPE GetFormat(CoPluginFormatInfo* out, DWORD index) override {
        if (out == nullptr || index != 0) return E_FAIL;
        out->description = u"Portable Network Graphics";
        out->extensions = u"*.png";
        out->enabled = 1;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Open(IUnknown** out, DWORD_PTR source) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        auto* file = reinterpret_cast<ICoFile*>(source);
        if (file == nullptr) return E_INVALIDARG;
        return Decode(file, nullptr, out);
    }

    HRESULT STDMETHODCALLTYPE Load(IUnknown** out, const WCHAR* path, bool /*tryAll*/) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (path == nullptr || path[0] == 0) return E_INVALIDARG;
        if (fileSystem_ == nullptr) return E_FAIL;
        ComPtr<ICoFile> file;
        const HRESULT hr = fileSystem_->OpenFile(file.ReleaseAndGetAddressOf(), path, GENERIC_READ, OPEN_EXISTING);
        if (FAILED(hr)) return hr;
        return Decode(file.Get(), path, out);
    }

    HRESULT STDMETHODCALLTYPE SaveAs(DWORD* out, IUnknown* object, const WCHAR* path) override {
        if (out != nullptr) *out = 0;
        return Encode(object, path, out);
    }

    HRESULT STDMETHODCALLTYPE Save(IUnknown* object, const WCHAR* path) override {
        return Encode(object, path, nullptr);
    }

private:
    // One error line in the framework log, naming the path when there is one.
    void LogError(const WCHAR* path, const char* what) {
        if (log_ == nullptr) return;
        try {
            const std::u16string text = plat::FromUtf8(what);
            const std::u16string line = path != nullptr ? plat::Format(u"PNG: \"%s\": %s", path, text.c_str())
                                                        : plat::Format(u"PNG: %s", text.c_str());
            log_->LogError(line.c_str());
        } catch (const std::bad_alloc&) {
        }
    }

    // Reads the whole of `file` into a new image. A file that does not begin with the PNG
    // signature fails at once with E_FAIL (the host then offers it to the next codec).
    HRESULT Decode(ICoFile* file, const WCHAR* path, IUnknown** out) {
        unsigned char head[sizeof kSignature] = {};
        DWORD done = 0;
        if (FAILED(file->Seek(0, FILE_BEGIN)) || FAILED(file->Read(head, sizeof head, &done)) ||
            done != sizeof head || std::memcmp(head, kSignature, sizeof head) != 0)
            return E_FAIL;
        ULONGLONG size = 0;
        if (FAILED(file->GetSize(&size))) {
            LogError(path, "the file's size cannot be read");
            return E_FAIL;
        }
        if (size >= 0x7FFFFFFFull) {
            LogError(path, "the file is too large to read");
            return kInvalidData;
        }
        const BYTE* data = file->LoadData(0, 0xFFFFFFFFu);
        if (data == nullptr) {
            LogError(path, "the file cannot be read");
            return E_FAIL;
        }
        const HRESULT hr = DecodeBytes(data, size_t(size), path, out);
        file->UnloadData();
        return hr;
    }

    HRESULT DecodeBytes(const BYTE* data, size_t size, const WCHAR* path, IUnknown** out) {
        png_image png;
        std::memset(&png, 0, sizeof png);
        png.version = PNG_IMAGE_VERSION;
        ImageGuard guard(&png);
        if (!png_image_begin_read_from_memory(&png, data, size)) {
            LogError(path, png.message);
            return kInvalidData;
        }
        if (png.width == 0 || png.height == 0) {
            LogError(path, "the image has no pixels");
            return kInvalidData;
        }
        if (png.width > kMaxSide || png.height > kMaxSide ||
            (unsigned long long)png.width * png.height > kMaxPixels) {
            LogError(path, "the image is larger than 16384 x 16384 or 2^26 pixels");
            return E_OUTOFMEMORY;
        }
        if (utility_ == nullptr || utility_->GetMisc() == nullptr) return E_FAIL;
        ComPtr<ICoImage> image;
        HRESULT hr = utility_->GetMisc()->CreateImage(nullptr, image.ReleaseAndGetAddressOf(), 1, INT(png.width),
                                                      INT(png.height), 32);
        if (FAILED(hr) || image == nullptr) {
            LogError(path, "no memory for the image");
            return FAILED(hr) ? hr : E_OUTOFMEMORY;
        }
        png.format = PNG_FORMAT_BGRA;
        // The image's pitch is in bytes, which are libpng's units for 8-bit formats; its sign gives
        // the row order.
        if (!png_image_finish_read(&png, nullptr, image->GetBits(), image->GetPitch(), nullptr)) {
            LogError(path, png.message);
            return kInvalidData;
        }
        *out = image.Detach();
        return S_OK;
    }

    HRESULT Encode(IUnknown* object, const WCHAR* path, DWORD* written) {
        if (object == nullptr || path == nullptr || path[0] == 0) return E_INVALIDARG;
        ComPtr<ICoImage> image;
        if (FAILED(object->QueryInterface(IID_ICoImage, reinterpret_cast<void**>(image.ReleaseAndGetAddressOf()))) ||
            image == nullptr)
            return E_INVALIDARG;
        const INT width = image->GetWidth(), height = image->GetHeight(), depth = image->GetBitsPerPixel();
        const CoImageInfo* info = image->GetInfo();
        if (width <= 0 || height <= 0 || info == nullptr) return E_INVALIDARG;

        png_image png;
        std::memset(&png, 0, sizeof png);
        png.version = PNG_IMAGE_VERSION;
        png.width = png_uint_32(width);
        png.height = png_uint_32(height);
        // Rows are handed over as they lie in memory: lowest first, with the signed step of logical
        // rows (negative for a bottom-up image).
        const INT step = image->GetPitch();
        const BYTE* rows = step >= 0 ? image->GetBits() : image->GetScanLine(height - 1);
        INT stride = step;
        std::vector<BYTE> opaque;
        try {
            if (depth == 32 && IsEqualGUID(info->subtype, MEDIASUBTYPE_RGB32)) {
                // The fourth byte of RGB32 is not alpha: written as 24-bit colour.
                png.format = PNG_FORMAT_BGR;
                opaque.resize(size_t(width) * 3 * size_t(height));
                for (INT y = 0; y < height; ++y) {
                    const BYTE* from = image->GetScanLine(y);
                    BYTE* to = opaque.data() + size_t(y) * size_t(width) * 3;
                    for (INT x = 0; x < width; ++x) std::memcpy(to + 3 * x, from + 4 * x, 3);
                }
                rows = opaque.data();
                stride = width * 3;
            } else if (depth == 32) {
                png.format = PNG_FORMAT_BGRA;
            } else if (depth == 24) {
                png.format = PNG_FORMAT_BGR;
            } else {
                return E_INVALIDARG;
            }
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }

        // One pass, into a buffer of the largest size the stream can have.
        std::vector<BYTE> bytes;
        png_alloc_size_t size = 0;
        try {
            const unsigned long long bound = PNG_IMAGE_PNG_SIZE_MAX(png);
            if (bound == 0 || bound > 0xFFFFFFFFull) return E_OUTOFMEMORY;
            bytes.resize(size_t(bound));
            size = bytes.size();
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        const int ok = png_image_write_to_memory(&png, bytes.data(), &size, 0, rows, stride, nullptr);
        png_image_free(&png);
        if (!ok) {
            LogError(path, png.message);
            return E_FAIL;
        }

        if (fileSystem_ == nullptr) return E_FAIL;
        ComPtr<ICoFile> file;
        HRESULT hr = fileSystem_->OpenFile(file.ReleaseAndGetAddressOf(), path, GENERIC_READ | GENERIC_WRITE,
                                           CREATE_ALWAYS);
        if (FAILED(hr)) return hr;
        DWORD done = 0;
        hr = file->Write(bytes.data(), DWORD(size), &done);
        if (FAILED(hr)) return hr;
        if (done != size) return E_FAIL;
        if (written != nullptr) *written = done;
        return S_OK;
    }

    ComPtr<ICoFileSystem> fileSystem_;
    ComPtr<ICoUtility> utility_;
    ComPtr<ICoReport> log_;
};

// --- Registration ---------------------------------------------------------------------------------

class PngRegister final : public plat::com::Object<PngRegister, plat::com::Entry<ICoRegister, IID_ICoRegister>> {
public:
    HRESULT STDMETHODCALLTYPE GetClass(CLSID* classId, IID* interfaceId, int index) override {
        if (index != 0 || classId == nullptr || interfaceId == nullptr) return E_NOINTERFACE;
        *classId = CLSID_PngCodec;
        *interfaceId = IID_ICoImagePlugin;
        return S_OK;
    }

    const GUID* STDMETHODCALLTYPE GetId() override { return &kModuleId; }

    HRESULT STDMETHODCALLTYPE GetInfo(CoPluginInfo* out) override {
        if (out == nullptr) return E_POINTER;
        out->description = u"PNG image codec";
        out->product = u"Velmora PNG codec";
        out->copyright = u"Copyright (C) The Velmora Project";
        out->company = u"The Velmora Project";
        out->version = u"1.0.0.0";
        out->author = u"The Velmora developers";
        return S_OK;
    }
};

}  // namespace

VELMORA_EXPORT HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (IsEqualCLSID(clsid, CLSID_CoRegister)) return plat::com::ClassFactory<PngRegister>::GetClassObject(iid, out);
    if (IsEqualCLSID(clsid, CLSID_PngCodec)) return CoCodecFactory<PngCodec>::GetClassObject(iid, out);
    return CLASS_E_CLASSNOTAVAILABLE;
}

VELMORA_EXPORT HRESULT STDMETHODCALLTYPE DllCanUnloadNow() { return plat::com::ThisModuleLock().CanUnloadNow(); }
