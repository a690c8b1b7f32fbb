// The codec hosts with real plug-in libraries: the PNG codec and the test codecs, registered from
// a folder, loaded lazily, reached through mounts and archives, from scripts and from threads.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/plugin_registry.h"
#include "framework/core/testplugin/test_plugin.h"
#include "framework/include/velmora/codec.h"
#include "framework/include/velmora/file_system.h"
#include "framework/include/velmora/image.h"
#include "framework/include/velmora/memory.h"
#include "framework/include/velmora/report.h"
#include "framework/include/velmora/script.h"
#include "framework/include/velmora/storage.h"
#include "framework/include/velmora/utility.h"
#include "framework/include/velmora/velmora.h"
#include "framework/script/codec_host.h"
#include "framework/script/mem_image.h"
#include "framework/storage/archive_test_support.h"
#include "platform/com/com_ptr.h"
#include "platform/win32/clock.h"
#include "platform/win32/module.h"
#include "platform/win32/wstr.h"

namespace {

using plat::com::ComPtr;
namespace fs = std::filesystem;
namespace tp = testplugin;

std::u16string W(const std::string& s) { return plat::FromUtf8(s); }

// --- PNG files made in the test -----------------------------------------------------------------

std::string BigEndian(uint32_t v) {
    // PNG stores its numbers with the highest byte first: 3 becomes 00 00 00 03. The braces build
    // a string of exactly four characters, zero bytes included.
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string Chunk(const std::string& type, const std::string& data) {
    // The CRC covers the type and the data but not the length, and the length counts the data
    // alone. An empty IEND chunk is therefore 4 + 4 + 0 + 4 = 12 bytes, a number the test of cut
    // files relies on.
    const std::string body = type + data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
    return BigEndian(uint32_t(data.size())) + body + BigEndian(uint32_t(crc));
}

std::string Deflate(const std::string& raw) {
    // compressBound gives the worst case for the buffer; compress then puts the real length in
    // size, and the string is cut to it so that no padding ends up in the IDAT chunk.
    uLongf size = compressBound(uLong(raw.size()));
    std::string out(size, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                       uLong(raw.size())),
              Z_OK);
    out.resize(size);
    return out;
}

const std::string kSignature = "\x89PNG\r\n\x1A\n";

// Thirteen bytes of data: width, height, depth, colour type (6 is RGBA, 3 is palette) and zeros
// for compression, filter and interlace. With its frame the chunk is 25 bytes, and after the
// signature the width lies at offset 16 of the file and the height at 20.
std::string Header(uint32_t w, uint32_t h, int depth, int colourType) {
    return Chunk("IHDR", BigEndian(w) + BigEndian(h) + std::string{char(depth), char(colourType), 0, 0, 0});
}

// Raw rows of `rows` lines of `bytesPerRow` bytes after a filter byte 0, from `pixels`.
std::string Rows(const std::string& pixels, size_t bytesPerRow, size_t rows) {
    std::string raw;
    // The offset wraps at the end of pixels, so a short pattern can fill many rows: with 24 bytes
    // and 12 per row, row 2 starts at 24 % 24 = 0 again. pixels must not be empty, as its size is
    // the divisor.
    for (size_t y = 0; y < rows; ++y) raw += '\0' + pixels.substr((y * bytesPerRow) % pixels.size(), bytesPerRow);
    return raw;
}

// The test image: 3 x 2 RGBA, red, green, blue over half-transparent white, black, clear grey.
const std::string kRgba = std::string("\xFF\x00\x00\xFF\x00\xFF\x00\xFF\x00\x00\xFF\xFF", 12) +
                          std::string("\xFF\xFF\xFF\x80\x00\x00\x00\xFF\x80\x80\x80\x00", 12);
// The same pixels as 0xAARRGGBB values: the file bytes FF FF FF 80 are 0x80FFFFFF here. The last
// one, 0x00808080, keeps its grey under an alpha of 0, so a codec that premultiplied or cleared
// transparent pixels would be noticed.
const DWORD kExpectedPixels[2][3] = {{0xFFFF0000, 0xFF00FF00, 0xFF0000FF}, {0x80FFFFFF, 0xFF000000, 0x00808080}};

std::string ValidPng() {
    return kSignature + Header(3, 2, 8, 6) + Chunk("IDAT", Deflate(Rows(kRgba, 12, 2))) + Chunk("IEND", "");
}

void WriteFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before a load opens it.
    std::ofstream(path, std::ios::binary) << bytes;
}

void ExpectTestImage(ICoImage* image) {
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->GetWidth(), 3);
    EXPECT_EQ(image->GetHeight(), 2);
    EXPECT_EQ(image->GetBitsPerPixel(), 32);
    EXPECT_TRUE(image->IsTopDown());
    ASSERT_NE(image->GetInfo(), nullptr);
    EXPECT_EQ(image->GetInfo()->subtype, MEDIASUBTYPE_ARGB32);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            DWORD pixel = 0;
            EXPECT_EQ(image->GetPixel(&pixel, x, y), S_OK);
            EXPECT_EQ(pixel, kExpectedPixels[y][x]) << x << "," << y;
        }
    }
}

// Borrows object and returns a reference of its own. The result is null both for a null object and
// for one that is not an image, so a caller can pass the output of a failed load straight in.
ComPtr<ICoImage> AsImage(IUnknown* object) {
    ComPtr<ICoImage> image;
    if (object != nullptr) object->QueryInterface(IID_ICoImage, reinterpret_cast<void**>(image.ReleaseAndGetAddressOf()));
    return image;
}

// Asking for a module handle adds no reference, so the question itself does not keep a library
// mapped.
bool Mapped(const std::string& path) { return GetModuleHandleW(W(path).c_str()) != nullptr; }

// Counts matches that do not overlap, since the search goes on behind the last match; part must
// not be empty, or the position would never advance.
size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// A framework object with its log in the test's own directory, and a folder holding the PNG
// codec, the codec test plug-in and a text file.
class CodecPlugins : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X letters in place, which needs a writable array; each test gets a
        // folder of its own for its plug-ins, images and log.
        char tmpl[] = "/tmp/codec_plugins_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        png_ = Place(PNG_CODEC_PATH, "plugins/png_codec.so");
        codecs_ = Place(TP_CODECS_PATH, "plugins/tp_codecs.so");
        WriteFile(dir_ + "/plugins/readme.txt", "not a library\n");
        ASSERT_EQ(VelmoraCreate(framework_.ReleaseAndGetAddressOf()), S_OK);
        ASSERT_EQ(framework_.As(IID_ICoReport, &log_), S_OK);
        logPath_ = dir_ + "/log.txt";
        ASSERT_EQ(log_->Create(W("com:" + logPath_).c_str()), S_OK);
        ASSERT_EQ(framework_.As(IID_ICoImageFile, &images_), S_OK);
    }

    void TearDown() override {
        images_.Reset();
        log_.Reset();
        framework_.Reset();
        // The clock mode outlives a test in this process, and a failed ASSERT skips the rest of a
        // test body, so the reset stands here.
        if (plat::ClockIsManual()) plat::ClockSetManual(false);
        fs::remove_all(dir_);
    }

    std::string Place(const char* built, const std::string& relative) {
        const fs::path to = fs::path(dir_) / relative;
        fs::create_directories(to.parent_path());
        fs::copy_file(built, to, fs::copy_options::overwrite_existing);
        return to.string();
    }

    HRESULT RegisterFolder() { return framework_->RegisterPlugins(W(dir_ + "/plugins/*").c_str()); }

    std::u16string Com(const std::string& name) { return W("com:" + dir_ + "/" + name); }

    std::string Log() {
        // Creating the log again on the same path must keep its earlier text: tests compare counts
        // over several calls and cut off the text they had before to find the new lines.
        EXPECT_EQ(log_->Create(W("com:" + logPath_).c_str()), S_OK);
        std::ifstream file(logPath_, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::u16string text;
        // Decodes UTF-16 with the low byte first, from behind the first two bytes of the file: 41
        // 00 becomes 0x0041. The BYTE casts keep bytes of 0x80 and above from being sign-extended,
        // and a single byte left at the end is dropped.
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) text.push_back(char16_t(BYTE(bytes[i]) | BYTE(bytes[i + 1]) << 8));
        return plat::ToUtf8(text);
    }

    std::vector<std::u16string> Filters(ICoImageFile* host) {
        std::vector<std::u16string> out;
        for (DWORD i = 0; const WCHAR* filter = host->GetFilter(i); ++i) out.emplace_back(filter);
        return out;
    }

    // Loads `path` through the image host; the image or null, and the result in *hr.
    ComPtr<ICoImage> LoadImage(const std::u16string& path, bool tryAll = false, HRESULT* hr = nullptr) {
        ComPtr<IUnknown> out;
        const HRESULT result = images_->Load(out.ReleaseAndGetAddressOf(), path.c_str(), tryAll);
        if (hr != nullptr) *hr = result;
        // A failed load must hand out nothing. A load that succeeds with an object that is no
        // image also returns null here, so a test that has to tell the two apart passes hr.
        if (FAILED(result)) {
            EXPECT_EQ(out, nullptr);
        }
        return AsImage(out.Get());
    }

    std::string dir_, logPath_, png_, codecs_;
    ComPtr<IVelmora> framework_;
    ComPtr<ICoReport> log_;
    ComPtr<ICoImageFile> images_;
};

TEST_F(CodecPlugins, AFolderOfPlugInsGivesEachHostItsFormatsAndLoadsLibrariesOnlyWhenUsed) {
    // With the manual clock the grace period for unused libraries ends only when the test advances
    // the time.
    plat::ClockSetManual(true);
    ASSERT_EQ(RegisterFolder(), S_OK);
    const std::vector<std::u16string> filters = Filters(images_.Get());
    EXPECT_EQ(std::set<std::u16string>(filters.begin(), filters.end()),
              (std::set<std::u16string>{u"Portable Network Graphics - (*.png)|*.png",
                                        u"Bitmap - (*.bmp;*.dib)|*.bmp;*.dib"}));
    // The set ignores order but would also hide a format listed twice; the size rules that out.
    EXPECT_EQ(filters.size(), 2u);
    ComPtr<ICoMediaFile> media;
    ComPtr<ICoMusicFile> music;
    ASSERT_EQ(framework_.As(IID_ICoMediaFile, &media), S_OK);
    ASSERT_EQ(framework_.As(IID_ICoMusicFile, &music), S_OK);
    ASSERT_NE(media->GetFilter(0), nullptr);
    EXPECT_EQ(std::u16string(media->GetFilter(0)), u"Test media - (*.tmv)|*.tmv");
    EXPECT_EQ(media->GetFilter(1), nullptr);
    ASSERT_NE(music->GetFilter(0), nullptr);
    EXPECT_EQ(std::u16string(music->GetFilter(0)), u"Test music - (*.tmu)|*.tmu");
    // The PNG library's registration: its description and its one class, an image codec.
    bool pngListed = false;
    CoModuleInfo info{};
    for (UINT i = 0; framework_->GetModuleInfo(&info, i) == S_OK; ++i) {
        // Modules come in no assumed order, so the PNG library is looked for by its description,
        // and pngListed shows that it was found at all.
        if (std::u16string(info.description) != u"PNG image codec") continue;
        pngListed = true;
        EXPECT_EQ(std::u16string(info.product), u"Velmora PNG codec");
        IID iid{};
        ASSERT_EQ(framework_->GetClassEntry(&info.moduleId, 0, &iid), S_OK);
        EXPECT_EQ(iid, IID_ICoImagePlugin);
        EXPECT_EQ(framework_->GetClassEntry(&info.moduleId, 1, &iid), E_NOINTERFACE);
    }
    EXPECT_TRUE(pngListed);
    EXPECT_FALSE(Mapped(png_)) << "registration hands the codecs over and lets the libraries go";
    EXPECT_FALSE(Mapped(codecs_));

    WriteFile(dir_ + "/images/red.png", ValidPng());
    ComPtr<ICoImage> image = LoadImage(Com("images/red.png"));
    ExpectTestImage(image.Get());
    EXPECT_TRUE(Mapped(png_));
    EXPECT_FALSE(Mapped(codecs_)) << "only the codec of the extension is made";
    EXPECT_EQ(CountOf(Log(), "Plugin: \"" + png_ + "\" Loaded!"), 1u) << Log();

    // The codec went with the end of Load (the cache holds no reference); the image is framework
    // memory and keeps nothing of the library.
    framework_->FreeUnusedModules();
    // Letting go takes two passes: the first one logs the unload, and the library has to be gone
    // after a second one made once the grace period is over.
    EXPECT_EQ(CountOf(Log(), "Plugin: \"" + png_ + "\" Unloaded!"), 1u) << Log();
    ASSERT_TRUE(plat::ClockAdvance(velmora::kUnloadGracePeriod));
    framework_->FreeUnusedModules();
    EXPECT_FALSE(Mapped(png_)) << "the weak cache let the library go";
    // Read once more with the library unmapped: an image whose pixels or code lived in the plug-in
    // would crash here.
    ExpectTestImage(image.Get());

    // The next load maps it again.
    EXPECT_NE(LoadImage(Com("images/red.png")), nullptr);
    EXPECT_EQ(CountOf(Log(), "Plugin: \"" + png_ + "\" Loaded!"), 2u);
}

TEST_F(CodecPlugins, APngLoadsFromAHostFolderAndFromAMountedArchiveAndSavesBack) {
    ASSERT_EQ(RegisterFolder(), S_OK);
    WriteFile(dir_ + "/images/red.png", ValidPng());
    ExpectTestImage(LoadImage(Com("images/red.png")).Get());

    ComPtr<ICoUtility> utility;
    ComPtr<ICoFileSystem> fileSystem;
    ASSERT_EQ(framework_.As(IID_ICoUtility, &utility), S_OK);
    ASSERT_EQ(framework_.As(IID_ICoFileSystem, &fileSystem), S_OK);
    ComPtr<ICoStorage> archive;
    ASSERT_EQ(utility->GetFS()->CreateArchive(archive.ReleaseAndGetAddressOf(), Com("game.vmo").c_str(), 0, 512), S_OK);
    velmora::testing::WriteStorageFile(archive.Get(), u"red.png", ValidPng(), 9);
    ASSERT_EQ(archive->Commit(), S_OK);
    ASSERT_EQ(fileSystem->Mount(u"game", archive.Get()), S_OK);
    // The prefix selects where the host reads: com: is a path of the host system, game: the name
    // the archive was mounted under.
    ExpectTestImage(LoadImage(u"game:red.png").Get());

    // Save, then load what was saved: the same pixels. SaveAs tells the bytes it wrote.
    ComPtr<ICoImage> image = LoadImage(u"game:red.png");
    DWORD written = 0;
    ASSERT_EQ(images_->SaveAs(&written, image.Get(), Com("saved.png").c_str()), S_OK);
    EXPECT_EQ(written, fs::file_size(dir_ + "/saved.png"));
    ExpectTestImage(LoadImage(Com("saved.png")).Get());
    // An extension in upper case has to find the same codec.
    ASSERT_EQ(images_->Save(image.Get(), Com("again.PNG").c_str()), S_OK);
    ExpectTestImage(LoadImage(Com("again.PNG")).Get());
    ComPtr<ICoMemory> memory;
    ASSERT_EQ(framework_.As(IID_ICoMemory, &memory), S_OK);
    // The memory object has no image interface. The refusal must come without a file being left at
    // the target path.
    EXPECT_EQ(images_->Save(memory.Get(), Com("not-an-image.png").c_str()), E_INVALIDARG);
    EXPECT_FALSE(fs::exists(dir_ + "/not-an-image.png"));
    EXPECT_EQ(fileSystem->Unmount(u"game"), S_OK);
}

TEST_F(CodecPlugins, BottomUpAndTwentyFourBitImagesSaveWithTheirLogicalRows) {
    ASSERT_EQ(RegisterFolder(), S_OK);
    ComPtr<ICoUtility> utility;
    ASSERT_EQ(framework_.As(IID_ICoUtility, &utility), S_OK);
    struct Case {
        INT height;  // negative: bottom-up
        INT bits;
    } cases[] = {{-2, 32}, {2, 24}, {-2, 24}};
    // All three forms must give the same picture. Rows are written through GetScanLine, which
    // takes the logical row from the top, so the loop need not know that a negative height stores
    // them from the bottom.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.height) + " rows, " + std::to_string(c.bits) + " bits");
        ComPtr<ICoImage> image;
        ASSERT_EQ(utility->GetMisc()->CreateImage(nullptr, image.ReleaseAndGetAddressOf(), 1, 3, c.height, c.bits), S_OK);
        for (int y = 0; y < 2; ++y) {
            BYTE* row = image->GetScanLine(y);
            for (int x = 0; x < 3; ++x) {
                // 24-bit pixels have no alpha and come back opaque: 0x80FFFFFF is expected as
                // 0xFFFFFFFF. The copy below takes three or four bytes of the B, G, R, A order,
                // which drops the alpha byte for 24 bits.
                const DWORD argb = kExpectedPixels[y][x] | (c.bits == 24 ? 0xFF000000u : 0u);
                const BYTE bgra[4] = {BYTE(argb), BYTE(argb >> 8), BYTE(argb >> 16), BYTE(argb >> 24)};
                std::memcpy(row + x * (c.bits / 8), bgra, size_t(c.bits / 8));
            }
        }
        ASSERT_EQ(images_->Save(image.Get(), Com("rows.png").c_str()), S_OK);
        ComPtr<ICoImage> back = LoadImage(Com("rows.png"));
        ASSERT_NE(back, nullptr);
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 3; ++x) {
                DWORD pixel = 0;
                back->GetPixel(&pixel, x, y);
                const DWORD expected = kExpectedPixels[y][x] | (c.bits == 24 ? 0xFF000000u : 0u);
                EXPECT_EQ(pixel, expected) << x << "," << y;
            }
        }
    }
    ComPtr<ICoImage> grey;
    ASSERT_EQ(utility->GetMisc()->CreateImage(nullptr, grey.ReleaseAndGetAddressOf(), 1, 3, 2, 8), S_OK);
    EXPECT_EQ(images_->Save(grey.Get(), Com("grey.png").c_str()), E_INVALIDARG) << "8-bit images are not written";
}

// The fourth byte of an RGB32 pixel is not alpha: such an image is written opaque, whatever
// that byte holds (an ARGB32 image with the same bytes keeps them as alpha).
TEST_F(CodecPlugins, AnRgb32ImageIsWrittenOpaque) {
    ASSERT_EQ(RegisterFolder(), S_OK);
    ComPtr<ICoMemory> memory;
    ASSERT_EQ(framework_.As(IID_ICoMemory, &memory), S_OK);
    for (const GUID* subtype : {&MEDIASUBTYPE_RGB32, &MEDIASUBTYPE_ARGB32}) {
        const bool rgb = subtype == &MEDIASUBTYPE_RGB32;
        SCOPED_TRACE(rgb ? "RGB32" : "ARGB32");
        CoImageInfo info{};
        info.subtype = *subtype;
        info.resolutionX = info.resolutionY = 96;
        info.width = 3;
        info.height = 2;
        info.bitsPerPixel = 32;
        ComPtr<ICoImage> image;
        // Made directly rather than through CreateImage, which takes a bit count but no subtype
        // and so could not tell the two 32-bit kinds apart.
        ASSERT_EQ(velmora::script::CreateMemImage(memory.Get(), nullptr, info, 1, image.ReleaseAndGetAddressOf()), S_OK);
        for (int y = 0; y < 2; ++y) {
            BYTE* row = image->GetScanLine(y);
            for (int x = 0; x < 3; ++x) {
                const DWORD rgbValue = kExpectedPixels[y][x] & 0x00FFFFFFu;
                // The fourth byte is 0x40, 0x41 or 0x42, values that differ from both 0 and 0xFF,
                // so alpha that was kept, cleared or forced can be told apart. The first pixel is
                // expected as 0xFFFF0000 for RGB32 and as 0x40FF0000 for ARGB32.
                const BYTE bgrx[4] = {BYTE(rgbValue), BYTE(rgbValue >> 8), BYTE(rgbValue >> 16), BYTE(0x40 + x)};
                std::memcpy(row + x * 4, bgrx, 4);
            }
        }
        ASSERT_EQ(images_->Save(image.Get(), Com("rgb32.png").c_str()), S_OK);
        ComPtr<ICoImage> back = LoadImage(Com("rgb32.png"));
        ASSERT_NE(back, nullptr);
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 3; ++x) {
                DWORD pixel = 0;
                back->GetPixel(&pixel, x, y);
                const DWORD alpha = rgb ? 0xFFu : DWORD(0x40 + x);
                EXPECT_EQ(pixel, (kExpectedPixels[y][x] & 0x00FFFFFFu) | (alpha << 24)) << x << "," << y;
            }
        }
    }
}

// Every colour type, bit depth, palette and interlaced form decodes to 32-bit BGRA of the
// header's size (the fuzz target's seeds).
TEST_F(CodecPlugins, EveryKindOfPngDecodesToThirtyTwoBits) {
    ASSERT_EQ(RegisterFolder(), S_OK);
    size_t seen = 0;
    for (const auto& entry : fs::directory_iterator(PNG_SEEDS_DIR)) {
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Signature 8, chunk length 4, type 4, width 4 and height 4 make 24 bytes, the least that
        // the two reads of the header below need.
        ASSERT_GE(bytes.size(), 24u);
        auto word = [&](size_t at) {
            return INT(BYTE(bytes[at]) << 24 | BYTE(bytes[at + 1]) << 16 | BYTE(bytes[at + 2]) << 8 | BYTE(bytes[at + 3]));
        };
        ComPtr<ICoImage> image = LoadImage(W("com:" + entry.path().string()));
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->GetWidth(), word(16));
        EXPECT_EQ(image->GetHeight(), word(20));
        EXPECT_EQ(image->GetBitsPerPixel(), 32);
        // Every pixel as libpng itself gives it in BGRA.
        png_image png;
        // libpng's simplified reader wants the structure zeroed and the version set before the
        // first call.
        std::memset(&png, 0, sizeof png);
        png.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()));
        // The format has to be chosen between the two read calls: it decides both the size of the
        // buffer and the layout of the pixels written to it.
        png.format = PNG_FORMAT_BGRA;
        std::vector<BYTE> expected(PNG_IMAGE_SIZE(png));
        ASSERT_TRUE(png_image_finish_read(&png, nullptr, expected.data(), 0, nullptr));
        const INT width = INT(png.width), height = INT(png.height);
        png_image_free(&png);
        int wrong = 0;
        for (INT y = 0; y < height; ++y) {
            for (INT x = 0; x < width; ++x) {
                const BYTE* b = expected.data() + (size_t(y) * size_t(width) + size_t(x)) * 4;
                const DWORD want = DWORD(b[0]) | DWORD(b[1]) << 8 | DWORD(b[2]) << 16 | DWORD(b[3]) << 24;
                DWORD pixel = 0;
                image->GetPixel(&pixel, x, y);
                // Counts every wrong pixel but reports only the first three of a file, so that one
                // bad decode does not flood the output.
                if (pixel != want && wrong++ < 3) ADD_FAILURE() << x << "," << y << ": " << pixel << " != " << want;
            }
        }
        EXPECT_EQ(wrong, 0);
        ++seen;
    }
    // Without a lower bound an empty seed folder would pass with nothing checked.
    EXPECT_GE(seen, 15u);
}

// A damaged PNG gives a clear error with nothing handed out; where libpng takes the damage, the
// image has the header's size.
TEST_F(CodecPlugins, DamagedPngFilesGiveAClearErrorAndNeverAWrongImage) {
    ASSERT_EQ(RegisterFolder(), S_OK);
    const std::string valid = ValidPng();
    const std::string header = kSignature + Header(3, 2, 8, 6);
    const std::string idat = Chunk("IDAT", Deflate(Rows(kRgba, 12, 2)));
    std::string badCrc = valid;
    // Signature 8, length and type 8 and data 13 put the first CRC byte at offset 29; one flipped
    // bit is enough to make it wrong.
    badCrc[8 + 8 + 13] ^= 0x01;  // the IHDR's CRC
    // A palette image of two entries whose pixels name entry 5.
    const std::string palette = kSignature + Header(3, 2, 8, 3) + Chunk("PLTE", std::string("\x10\x20\x30\x40\x50\x60", 6)) +
                                Chunk("IDAT", Deflate(Rows(std::string("\x00\x01\x05", 3), 3, 2))) + Chunk("IEND", "");
    // kFails must be refused with the given error, kHeaderSize must load, and kEither leaves the
    // choice to libpng: refused with the given error, or loaded with the size in the header.
    enum Outcome { kFails, kHeaderSize, kEither };
    struct Case {
        const char* name;
        std::string bytes;
        Outcome outcome;
        HRESULT error;  // when it fails
    } cases[] = {
        {"empty", "", kFails, E_FAIL},
        {"signature alone", kSignature, kFails, HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
        {"bad CRC", badCrc, kFails, HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
        {"100000 x 100000", kSignature + Header(100000, 100000, 8, 6) + idat + Chunk("IEND", ""), kFails, E_OUTOFMEMORY},
        {"20000 x 2", kSignature + Header(20000, 2, 8, 6) + idat + Chunk("IEND", ""), kFails, E_OUTOFMEMORY},
        {"2 x 16385", kSignature + Header(2, 16385, 8, 6) + idat + Chunk("IEND", ""), kFails, E_OUTOFMEMORY},
        {"9000 x 8000 pixels", kSignature + Header(9000, 8000, 8, 6) + idat + Chunk("IEND", ""), kFails,
         E_OUTOFMEMORY},
        {"0 x 0", kSignature + Header(0, 0, 8, 6) + idat + Chunk("IEND", ""), kFails,
         HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
        {"short IDAT", header + Chunk("IDAT", Deflate(Rows(kRgba, 12, 1))) + Chunk("IEND", ""), kFails,
         HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
        {"long IDAT", header + Chunk("IDAT", Deflate(Rows(kRgba, 12, 40))) + Chunk("IEND", ""), kEither,
         HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
        {"rows wider than the image", header + Chunk("IDAT", Deflate(Rows(kRgba + kRgba, 24, 2))) + Chunk("IEND", ""),
         kEither, HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
        {"no IEND", header + idat, kEither, HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
        {"data after IEND", valid + std::string(100, 'x'), kHeaderSize, S_OK},
        {"palette index past the palette", palette, kEither, HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
    };
    // The size cases carry the small picture's data, so the refusal has to come from the header.
    // 20000 x 2 and 2 x 16385 each pass the limit of 16384 on one side; 9000 x 8000 is within it
    // on both, so it must be refused for its total of 72 million pixels.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir_ + "/bad.png", c.bytes);
        const std::string before = Log();
        HRESULT hr = S_OK;
        ComPtr<ICoImage> image = LoadImage(Com("bad.png"), false, &hr);
        if (c.outcome == kFails || (c.outcome == kEither && FAILED(hr))) {
            EXPECT_EQ(hr, c.error);
            EXPECT_EQ(image, nullptr);
            // The empty file does not even begin like a PNG and ends in a plain E_FAIL; every
            // other failure must leave exactly one message that names the file.
            if (c.error != E_FAIL) {
                const std::string added = Log().substr(before.size());
                EXPECT_EQ(CountOf(added, "PNG: \"com:" + dir_ + "/bad.png\": "), 1u) << added;
                // The codec's own limit refused it, before any image was asked for.
                if (c.error == E_OUTOFMEMORY) {
                    EXPECT_EQ(CountOf(added, "larger than 16384 x 16384"), 1u) << added;
                }
            }
        } else {
            ASSERT_EQ(hr, S_OK);
            ASSERT_NE(image, nullptr);
            EXPECT_EQ(image->GetWidth(), 3);
            EXPECT_EQ(image->GetHeight(), 2);
        }
    }
    // Every prefix of a valid file: without all of the image data it fails; cut within the end
    // chunk, libpng takes it as a missing end chunk.
    const size_t endChunk = valid.size() - 12;
    for (size_t length = 0; length < valid.size(); ++length) {
        WriteFile(dir_ + "/cut.png", valid.substr(0, length));
        HRESULT hr = S_OK;
        ComPtr<ICoImage> image = LoadImage(Com("cut.png"), false, &hr);
        if (length < endChunk || FAILED(hr)) {
            // Under 8 bytes the signature is incomplete and the file is not taken for a PNG; from
            // 8 on the codec accepts it and then finds the data damaged.
            EXPECT_EQ(hr, length < 8 ? E_FAIL : HRESULT_FROM_WIN32(ERROR_INVALID_DATA)) << length;
            EXPECT_EQ(image, nullptr) << length;
        } else {
            ASSERT_NE(image, nullptr) << length;
            EXPECT_EQ(image->GetWidth() * 100 + image->GetHeight(), 302) << length;
        }
    }
}

TEST_F(CodecPlugins, AFileThatIsNoPngGoesToTheOtherCodecsOnlyWithTryAll) {
    ASSERT_EQ(RegisterFolder(), S_OK);
    ComPtr<ICoImagePlugin> bitmap;  // kept, so the Bitmap codec is cached for the walk
    ASSERT_EQ(images_->FindPlugin(bitmap.ReleaseAndGetAddressOf(), u"x.bmp"), S_OK);
    WriteFile(dir_ + "/fake.png", "BM a bitmap in disguise");
    ComPtr<IUnknown> out;
    // The extension picks the PNG codec, which does not know these bytes; without tryAll the load
    // ends there.
    EXPECT_EQ(images_->Load(out.ReleaseAndGetAddressOf(), Com("fake.png").c_str(), false), E_FAIL);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(images_->Load(out.ReleaseAndGetAddressOf(), Com("fake.png").c_str(), true), S_OK);
    ComPtr<ITestObject> loaded;
    ASSERT_EQ(out.As(tp::IID_TestLoaded, &loaded), S_OK);
    EXPECT_EQ(loaded->Value(), tp::LoadedValue(5, tp::kImageKind));

    // Open offers a file to the cached codecs, whatever its name.
    ComPtr<ICoMemory> memory;
    ASSERT_EQ(framework_.As(IID_ICoMemory, &memory), S_OK);
    std::string bytes = ValidPng();
    ComPtr<ICoFile> file;
    ASSERT_EQ(memory->CreateMemFileOn(file.ReleaseAndGetAddressOf(), bytes.data(), UINT(bytes.size())), S_OK);
    ComPtr<ICoImagePlugin> pngCodec;
    // Open has no file name to choose a codec by and only asks those in the cache. The cache holds
    // no reference, so pngCodec must stay alive until the call.
    ASSERT_EQ(images_->FindPlugin(pngCodec.ReleaseAndGetAddressOf(), u"y.png"), S_OK);
    ASSERT_EQ(images_->Open(out.ReleaseAndGetAddressOf(), reinterpret_cast<DWORD_PTR>(file.Get())), S_OK);
    ExpectTestImage(AsImage(out.Get()).Get());
}

TEST_F(CodecPlugins, TheScriptClassCoImageLoadsThroughTheImageHost) {
    ASSERT_EQ(RegisterFolder(), S_OK);
    WriteFile(dir_ + "/images/red.png", ValidPng());
    ComPtr<ICoScriptSystem> system;
    ASSERT_EQ(framework_.As(IID_ICoScriptSystem, &system), S_OK);
    ComPtr<ICoScript> script;
    ASSERT_EQ(system->CreateScript(script.ReleaseAndGetAddressOf(), 0), S_OK);
    EXPECT_EQ(script->Evaluate(u"var bare = new CoImage();"), E_FAIL) << "construction needs a string";
    EXPECT_EQ(script->Evaluate(u"var bad = new CoImage(5);"), E_FAIL);
    const std::string path = "com:" + dir_ + "/images/red.png";
    // The functions let the test read the object's state from outside. size packs three numbers
    // into one: 3 * 10000 + 2 * 100 + 32 = 30232 for the test image, and 0 while nothing is
    // loaded.
    const std::u16string text = W("var img = new CoImage('any');"
                                  "function valid() { return img.IsValid(); }"
                                  "function size() { return img.Width * 10000 + img.Height * 100 + img.Depth; }"
                                  "function load(p) { return img.Load(p); }"
                                  "function unload() { return img.Unload(); }"
                                  "function write() { img.Width = 99; return img.Width; }"
                                  "function drop() { img = null; }");
    ASSERT_EQ(script->Evaluate(text.c_str()), S_OK);
    EXPECT_FALSE(script->ValueIsTrue(script->CallFunction("valid")));
    EXPECT_EQ(script->ValueToInt(script->CallFunction("size")), 0);
    EXPECT_TRUE(script->ValueIsTrue(script->CallFunctionString("load", path.c_str())));
    EXPECT_TRUE(script->ValueIsTrue(script->CallFunction("valid")));
    EXPECT_EQ(script->ValueToInt(script->CallFunction("size")), 3 * 10000 + 2 * 100 + 32);
    EXPECT_EQ(script->ValueToInt(script->CallFunction("write")), 3) << "writes are ignored";
    const std::string missing = "com:" + dir_ + "/images/missing.png";
    EXPECT_FALSE(script->ValueIsTrue(script->CallFunctionString("load", missing.c_str())));
    EXPECT_TRUE(script->ValueIsTrue(script->CallFunction("valid"))) << "a failed load keeps the image";
    EXPECT_TRUE(script->ValueIsTrue(script->CallFunction("unload")));
    EXPECT_FALSE(script->ValueIsTrue(script->CallFunction("valid")));
    EXPECT_EQ(script->ValueToInt(script->CallFunction("size")), 0);
    // An object collected with its image releases it (checked by the leak checker of the
    // sanitizer build).
    EXPECT_TRUE(script->ValueIsTrue(script->CallFunctionString("load", path.c_str())));
    // Clearing the variable takes away the script's last use of the object while its image is
    // still loaded.
    script->CallFunction("drop");
}

// Threads load images while codecs come and go and another thread registers plug-ins: the
// registry's lock and the host lock are never taken in the opposite order, and no codec is used
// after its release.
TEST_F(CodecPlugins, ThreadsLoadWhileCodecsGoAndPlugInsRegister) {
    ASSERT_EQ(RegisterFolder(), S_OK);
    WriteFile(dir_ + "/images/red.png", ValidPng());
    WriteFile(dir_ + "/images/a.bmp", "BM");
    // Four files under different names give the registering thread several libraries to work
    // through during the loads.
    for (int i = 0; i < 4; ++i) Place(TP_CODECS_PATH, "more/codecs" + std::to_string(i) + ".so");
    constexpr int kThreads = 6, kRounds = 60;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                ComPtr<IUnknown> out;
                // In each round half of the threads load the PNG and half the bitmap, and each
                // thread changes over every round, so codecs are released and made again all the
                // time.
                const bool png = (round + t) % 2 == 0;
                const std::u16string path = Com(png ? "images/red.png" : "images/a.bmp");
                if (FAILED(images_->Load(out.ReleaseAndGetAddressOf(), path.c_str(), round % 3 == 0)) || out == nullptr)
                    ++wrong;
                if (png && AsImage(out.Get()) == nullptr) ++wrong;
                if (round % 7 == 0) framework_->FreeUnusedModules();
            }
        });
    }
    // Starts as a failure so that a call that never ran is noticed, and is read only after the
    // join.
    HRESULT registered = E_FAIL;
    std::thread registrar([&] { registered = framework_->RegisterPlugins(W(dir_ + "/more/*.so").c_str()); });
    for (std::thread& thread : threads) thread.join();
    registrar.join();
    EXPECT_EQ(registered, S_OK);
    EXPECT_EQ(wrong.load(), 0);
}

// A host that outlives its framework object (a codec keeps it) creates no codecs afterwards.
TEST_F(CodecPlugins, AHostKeptPastItsFrameworkObjectCreatesNoCodecs) {
    ASSERT_EQ(RegisterFolder(), S_OK);
    WriteFile(dir_ + "/images/red.png", ValidPng());
    ComPtr<ICoImagePlugin> codec;
    ASSERT_EQ(images_->FindPlugin(codec.ReleaseAndGetAddressOf(), u"a.png"), S_OK);
    // A second reference to the host, so that it stays when the fixture's pointers and the
    // framework object are released.
    ComPtr<ICoImageFile> host = images_;
    images_.Reset();
    log_.Reset();
    framework_.Reset();
    ComPtr<ICoImagePlugin> again;
    EXPECT_EQ(host->FindPlugin(again.ReleaseAndGetAddressOf(), u"b.png"), S_OK) << "the live codec is still cached";
    EXPECT_EQ(again.Get(), codec.Get());
    // Both references to the codec have to go before the next lookup; while one remains, the cache
    // would answer again and no creation would be tried.
    again.Reset();
    codec.Reset();
    EXPECT_EQ(host->FindPlugin(again.ReleaseAndGetAddressOf(), u"b.png"), E_NOINTERFACE);
    EXPECT_NE(host->GetFilter(0), nullptr) << "the formats stay";
}

// With two framework objects, each host creates codecs through its own: a codec reports its
// release to the host that cached it, so no cache keeps a codec that is gone.
TEST_F(CodecPlugins, EachFrameworkObjectsHostCreatesCodecsThroughItsOwnFramework) {
    ASSERT_EQ(RegisterFolder(), S_OK);
    ComPtr<IVelmora> second;
    ASSERT_EQ(VelmoraCreate(second.ReleaseAndGetAddressOf()), S_OK);
    // Both framework objects register the same library files, which is what makes it possible for
    // a codec to be booked with the wrong host.
    ASSERT_EQ(second->RegisterPlugins(W(dir_ + "/plugins/*").c_str()), S_OK);
    ComPtr<ICoImageFile> secondImages;
    ASSERT_EQ(second.As(IID_ICoImageFile, &secondImages), S_OK);
    // The concrete class is needed to see the cache count. The casts add no reference, so
    // secondHost is valid only while secondImages holds the host and is not used after its reset
    // below.
    auto* firstHost = dynamic_cast<velmora::script::CCoImageFile*>(images_.Get());
    auto* secondHost = dynamic_cast<velmora::script::CCoImageFile*>(secondImages.Get());
    ASSERT_NE(firstHost, nullptr);
    ASSERT_NE(secondHost, nullptr);

    ComPtr<ICoImagePlugin> codec;
    ASSERT_EQ(secondImages->FindPlugin(codec.ReleaseAndGetAddressOf(), u"a.png"), S_OK);
    EXPECT_EQ(secondHost->Core().CachedCount(), 1u);
    EXPECT_EQ(firstHost->Core().CachedCount(), 0u);
    codec.Reset();
    EXPECT_EQ(secondHost->Core().CachedCount(), 0u) << "the codec told the host that cached it";

    WriteFile(dir_ + "/images/red.png", ValidPng());
    ComPtr<IUnknown> out;
    ASSERT_EQ(secondImages->Load(out.ReleaseAndGetAddressOf(), Com("images/red.png").c_str(), false), S_OK);
    ExpectTestImage(AsImage(out.Get()).Get());
    secondImages.Reset();
    second.Reset();
    // The end of the second framework object must leave the first one able to load, even though
    // they share the libraries.
    ExpectTestImage(LoadImage(Com("images/red.png")).Get());
}

}  // namespace
