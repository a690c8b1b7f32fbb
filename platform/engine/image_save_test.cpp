/*
 * Saves small images and reads them back with independent readers, then checks refused targets and
 * the frame dump of a render context. The save tests go through BitmapSaveImage on a texture whose
 * slots are filled by hand, and compare pixels, folder contents and targets afterwards. The frame
 * dump tests render through a context and look at the numbered files or at the console. Files are
 * made in a temporary folder that each test using one owns and removes at its end.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/engine/context.h"
#include "platform/engine/engine_image.h"
#include "platform/engine/engine_render.h"

namespace fs = std::filesystem;

namespace {

// The destructor gives the owner full rights back first, because a test may leave the folder
// read-only and its entries couldn't be removed then. The error_code forms keep a failed clean-up
// from throwing out of a destructor.
struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/image_save_test.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, ec);
        fs::remove_all(path, ec);
    }
};

// A file that can't be opened reads as empty, and the bounds-checked reads of the BMP and TGA
// readers then throw.
std::vector<uint8_t> Bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

uint32_t Le(const std::vector<uint8_t>& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(b.at(at + i)) << (8 * i);
    return v;
}

// Small readers of our own for the three formats.
std::vector<uint32_t> ReadBmp(const fs::path& p, int* w, int* h) {
    auto b = Bytes(p);
    *w = static_cast<int>(Le(b, 18, 4));
    *h = static_cast<int>(Le(b, 22, 4));
    EXPECT_EQ(Le(b, 28, 2), 24u);
    const size_t row = (static_cast<size_t>(*w) * 3 + 3) & ~size_t{3};
    std::vector<uint32_t> px;
    for (int y = 0; y < *h; ++y)
        for (int x = 0; x < *w; ++x) {
            // Rows are stored from the bottom, so row y is found at h - 1 - y. For the 5 by 3
            // image the top row starts at 54 + 2 * 16 = 86.
            size_t o = Le(b, 10, 4) + static_cast<size_t>(*h - 1 - y) * row + static_cast<size_t>(x) * 3;
            // The file holds no alpha, so it is filled in as opaque; a comparison with the source
            // works just for opaque images.
            px.push_back(0xFF000000u | b.at(o + 2) << 16 | b.at(o + 1) << 8 | b.at(o));
        }
    return px;
}

std::vector<uint32_t> ReadTga(const fs::path& p, int* w, int* h) {
    auto b = Bytes(p);
    EXPECT_EQ(b.at(2), 2);
    EXPECT_EQ(b.at(16), 32);
    *w = static_cast<int>(Le(b, 12, 2));
    *h = static_cast<int>(Le(b, 14, 2));
    std::vector<uint32_t> px;
    for (size_t i = 0; i < static_cast<size_t>(*w) * *h; ++i) px.push_back(Le(b, 18 + i * 4, 4));
    return px;
}

// Uses libpng's simplified reader. `alpha` must be taken before the format is overwritten, as it
// tells what the file holds and not what is asked for. BGRA bytes equal 0xAARRGGBB words on a
// little-endian machine. A failed read returns no pixels.
std::vector<uint32_t> ReadPng(const fs::path& p, int* w, int* h, bool* alpha) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    std::vector<uint32_t> px;
    if (!png_image_begin_read_from_file(&img, p.c_str())) return px;
    *alpha = (img.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    img.format = PNG_FORMAT_BGRA;
    *w = static_cast<int>(img.width);
    *h = static_cast<int>(img.height);
    px.resize(static_cast<size_t>(*w) * *h);
    if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) px.clear();
    return px;
}

// Makes a different colour per pixel, so swapped rows, columns or channels show up: pixel 1 is
// 0xFF010305 and pixel 2 has the colour 0x02060A. When not opaque, the pixels with an even index
// get alpha 0x80.
EngineImage TestImage(bool opaque) {
    EngineImage img;
    img.width = 5;   // odd: BMP rows are padded
    img.height = 3;
    for (int i = 0; i < 15; ++i)
        img.pixels.push_back((opaque || i % 2 ? 0xFF000000u : 0x80000000u) | static_cast<uint32_t>(i * 0x10305u));
    return img;
}

}  // namespace

TEST(ImageSave, EachFormatReadsBackEqual) {
    TempDir dir;
    EngineTestBench bench({});
    auto* tex = static_cast<EngineTexture*>(EngineContextCreateObject(bench.Context(), CKCID_TEXTURE, "t", 0));
    tex->slots.push_back(TestImage(true));
    tex->slots.push_back(TestImage(false));
    int w = 0, h = 0;
    bool alpha = true;
    ASSERT_TRUE(BitmapSaveImage(tex, (dir.path / "a.bmp").c_str(), 0));
    EXPECT_EQ(ReadBmp(dir.path / "a.bmp", &w, &h), tex->slots[0].pixels);
    // Checks both sizes in one number: 5 * 10 + 3.
    EXPECT_EQ(w * 10 + h, 53);
    // The mixed-case names here and below show that the extension is matched without regard to
    // case.
    ASSERT_TRUE(BitmapSaveImage(tex, (dir.path / "b.TGA").c_str(), 1));
    EXPECT_EQ(ReadTga(dir.path / "b.TGA", &w, &h), tex->slots[1].pixels);
    ASSERT_TRUE(BitmapSaveImage(tex, (dir.path / "c.png").c_str(), 0));
    EXPECT_EQ(ReadPng(dir.path / "c.png", &w, &h, &alpha), tex->slots[0].pixels);
    EXPECT_FALSE(alpha);   // opaque: RGB
    ASSERT_TRUE(BitmapSaveImage(tex, (dir.path / "d.Png").c_str(), 1));
    // PNG stores colour unmultiplied by alpha, so half-transparent pixels come back exactly.
    EXPECT_EQ(ReadPng(dir.path / "d.Png", &w, &h, &alpha), tex->slots[1].pixels);
    EXPECT_TRUE(alpha);
    // Saving again replaces the file whole.
    ASSERT_TRUE(BitmapSaveImage(tex, (dir.path / "a.bmp").c_str(), 0));
    EXPECT_EQ(ReadBmp(dir.path / "a.bmp", &w, &h), tex->slots[0].pixels);
}

TEST(ImageSave, RefusedTargetsAreLeftAlone) {
    TempDir dir;
    EngineTestBench bench({});
    auto* tex = static_cast<EngineTexture*>(EngineContextCreateObject(bench.Context(), CKCID_TEXTURE, "t", 0));
    tex->slots.push_back(TestImage(true));
    // These are turned down by extension before a file is opened, so not even a temporary one
    // appears.
    for (const char* name : {"x.jpg", "x.gif", "x.exe", "noextension"})
        EXPECT_FALSE(BitmapSaveImage(tex, (dir.path / name).c_str(), 0)) << name;
    EXPECT_FALSE(BitmapSaveImage(tex, (dir.path / "x.bmp").c_str(), 1));   // no such slot
    EXPECT_FALSE(BitmapSaveImage(nullptr, (dir.path / "x.bmp").c_str(), 0));
    // A folder, a link and a device as target: refused, nothing changed.
    fs::create_directory(dir.path / "folder.bmp");
    EXPECT_FALSE(BitmapSaveImage(tex, (dir.path / "folder.bmp").c_str(), 0));
    EXPECT_TRUE(fs::is_directory(dir.path / "folder.bmp"));
    { std::ofstream(dir.path / "victim") << "keep"; }
    fs::create_symlink(dir.path / "victim", dir.path / "link.png");
    // Had the link been followed, "victim" would hold an image; its four bytes "keep" are checked
    // below.
    EXPECT_FALSE(BitmapSaveImage(tex, (dir.path / "link.png").c_str(), 0));
    EXPECT_TRUE(fs::is_symlink(dir.path / "link.png"));
    EXPECT_EQ(Bytes(dir.path / "victim").size(), 4u);
    EXPECT_FALSE(EngineWriteFileReplacing("/dev/null", {1, 2, 3}));
    // Only the files made above are there: no temporary file left.
    size_t n = 0;
    // Temporary names start with a dot, so counting such names finds a leftover.
    for (auto& e : fs::directory_iterator(dir.path)) n += e.path().filename().string()[0] == '.';
    EXPECT_EQ(n, 0u);
}

TEST(ImageSave, AnUnwritableFolderLeavesNoTemporaryFile) {
    // Root isn't held back by the permission bits, so the save would succeed and the test would
    // prove nothing.
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    TempDir dir;
    EngineTestBench bench({});
    auto* tex = static_cast<EngineTexture*>(EngineContextCreateObject(bench.Context(), CKCID_TEXTURE, "t", 0));
    tex->slots.push_back(TestImage(true));
    // Without the write right mkstemp can't create its file, so the save fails at the first step
    // that touches the disk.
    fs::permissions(dir.path, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(BitmapSaveImage(tex, (dir.path / "x.png").c_str(), 0));
    fs::permissions(dir.path, fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST(FrameDump, EveryNthPresentBecomesAFrameOfTheContextsSize) {
    TempDir dir;
    EngineTestBench bench({});
    PluginManagerAddRasterizer(EngineGetPluginManager(), EngineRasterizerOpenGL());
    EngineRenderManager* rm = EngineContextGetRenderManager(bench.Context());
    VxRect r{0, 0, 24, 16};
    CKRenderContext* rc = RenderManagerCreateRenderContext(rm, nullptr, 0, &r, false, -1, -1, -1, 0);
    ASSERT_NE(rc, nullptr);
    RenderContextSetFrameDump(rc, dir.path.string(), 2);
    rc->backgroundColor = 0xFF123456u;
    // Six presents with an interval of 2 give three files, numbered by frame written and not by
    // present.
    for (int i = 0; i < 6; ++i) RenderContextRender(rc, 0);
    EXPECT_EQ(RenderContextFramesDumped(rc), 3);
    for (const char* name : {"frame-000001.png", "frame-000002.png", "frame-000003.png"}) {
        int w = 0, h = 0;
        bool alpha = true;
        auto px = ReadPng(dir.path / name, &w, &h, &alpha);
        EXPECT_EQ(w, 24);
        EXPECT_EQ(h, 16);
        EXPECT_FALSE(alpha);
        ASSERT_FALSE(px.empty());
        // Nothing was added to the scene, so the first pixel shows the background colour.
        EXPECT_EQ(px[0], 0xFF123456u);
    }
    EXPECT_FALSE(fs::exists(dir.path / "frame-000004.png"));
}

TEST(FrameDump, AFailedWriteSaysSoOnceAndStops) {
    EngineTestBench bench({});
    PluginManagerAddRasterizer(EngineGetPluginManager(), EngineRasterizerOpenGL());
    EngineRenderManager* rm = EngineContextGetRenderManager(bench.Context());
    VxRect r{0, 0, 8, 8};
    CKRenderContext* rc = RenderManagerCreateRenderContext(rm, nullptr, 0, &r, false, -1, -1, -1, 0);
    ASSERT_NE(rc, nullptr);
    RenderContextSetFrameDump(rc, "/nonexistent/frames", 1);
    // The console may already hold lines, so the test counts from here: four failing presents may
    // add just one.
    size_t before = bench.Console().size();
    for (int i = 0; i < 4; ++i) RenderContextRender(rc, 0);
    EXPECT_EQ(RenderContextFramesDumped(rc), 0);
    ASSERT_EQ(bench.Console().size(), before + 1);
    EXPECT_NE(bench.Console().back().find("/nonexistent/frames/frame-000001.png"), std::string::npos);
    // The presents themselves go on after the dump has given up.
    EXPECT_EQ(rc->PresentCount(), 4);
}
