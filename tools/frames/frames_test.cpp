// The frames checker: the picture reader on pictures written here with libpng, and the program
// run as a child process on them.
#include <png.h>
#include <sys/wait.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/frames/png_frame.h"

namespace {

// Gives each test a fresh directory of its own, so tests can reuse picture names. Write and
// WriteBytes return full paths inside it, ready for ReadFrame or for a command line.
class FramesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/frames_test.XXXXXX";
        // mkdtemp replaces the X's in place, so the pattern must be a writable array, and dir_ is
        // copied from it only afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Writes a w x h picture in `format` whose RGBA pixels come from `pixel(x, y)`.
    std::string Write(const std::string& name, uint32_t w, uint32_t h, uint32_t (*pixel)(uint32_t, uint32_t),
                      png_uint_32 format = PNG_FORMAT_RGBA) {
        std::vector<uint32_t> rgba(size_t{w} * h);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) rgba[size_t{y} * w + x] = pixel(x, y);
        // The braces zero the whole structure; libpng needs its internal pointer null before the
        // first call.
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = w;
        image.height = h;
        image.format = PNG_FORMAT_RGBA;
        // Written from RGBA memory; a grey format is made by converting the same memory first.
        std::vector<uint8_t> grey;
        const void* data = rgba.data();
        if (format == PNG_FORMAT_GRAY) {
            grey.resize(rgba.size());
            // The low byte alone can stand for the grey value as long as red, green and blue are
            // equal, as they are in SplitBlackWhite, the one picture written in grey.
            for (size_t i = 0; i < rgba.size(); ++i) grey[i] = static_cast<uint8_t>(rgba[i] & 0xFF);
            image.format = PNG_FORMAT_GRAY;
            data = grey.data();
        }
        const std::string path = dir_ + "/" + name;
        // The row stride 0 means tightly packed rows. The check is an EXPECT because ASSERT cannot
        // be used in a function that returns a value.
        EXPECT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, data, 0, nullptr)) << image.message;
        return path;
    }

    std::string WriteBytes(const std::string& name, const std::string& bytes) {
        const std::string path = dir_ + "/" + name;
        // The temporary stream is destroyed at the end of the statement, so the bytes are flushed
        // and the file closed before a test opens the path.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::string dir_;
};

// On a little-endian machine the low byte is red and the high byte alpha, so this pixel is red
// 0x80, green 0x40, blue 0x20, opaque.
uint32_t Plain(uint32_t, uint32_t) { return 0xFF204080u; }
// The right half is the left half shifted: the halves are the same picture.
uint32_t Repeated(uint32_t x, uint32_t y) { return 0xFF000000u | ((x % 8) << 16) | (y << 8); }
// One pixel of the right half of an 8-wide picture differs.
uint32_t OneRightPixel(uint32_t x, uint32_t y) { return (x == 6 && y == 1) ? 0xFFFFFFFFu : 0xFF000000u; }
// Only the alpha of one left pixel differs.
uint32_t OneAlpha(uint32_t x, uint32_t y) { return (x == 0 && y == 0) ? 0x80000000u : 0xFF000000u; }
// An odd width 9: the last column differs from everything, the halves (0-3, 4-7) are the same.
uint32_t OddLastColumn(uint32_t x, uint32_t) { return x == 8 ? 0xFF00FF00u : 0xFF000000u | (x % 4); }
// Left half black, right half white.
uint32_t SplitBlackWhite(uint32_t x, uint32_t) { return x < 4 ? 0xFF000000u : 0xFFFFFFFFu; }

TEST_F(FramesTest, SizesAndHalves) {
    struct Case {
        const char* name;
        uint32_t w, h;
        uint32_t (*pixel)(uint32_t, uint32_t);
        png_uint_32 format;
        uint64_t differences;
        uint64_t halfPixels;
    };
    // The expected counts follow from half = width / 2. In "one-right-pixel" half is 4, so the
    // white pixel (6,1) is compared with (2,1) and counts once. In "wide" half is 640: black
    // columns 0-3 meet white columns 640-643, giving 4 x 2 rows = 8 differences among 640 x 2 =
    // 1280 pixels. "one-column" has half 0 and compares nothing.
    const Case cases[] = {
        {"plain", 8, 4, Plain, PNG_FORMAT_RGBA, 0, 16},
        {"repeated", 16, 3, Repeated, PNG_FORMAT_RGBA, 0, 24},
        {"one-right-pixel", 8, 4, OneRightPixel, PNG_FORMAT_RGBA, 1, 16},
        {"one-alpha", 8, 4, OneAlpha, PNG_FORMAT_RGBA, 1, 16},
        {"odd-last-column", 9, 2, OddLastColumn, PNG_FORMAT_RGBA, 0, 8},
        {"split-grey", 8, 5, SplitBlackWhite, PNG_FORMAT_GRAY, 20, 20},
        {"one-column", 1, 3, Plain, PNG_FORMAT_RGBA, 0, 0},
        {"wide", 1280, 2, SplitBlackWhite, PNG_FORMAT_RGBA, 8, 1280},  // columns 0-3 of each row
    };
    for (const Case& c : cases) {
        const std::string path = Write(std::string(c.name) + ".png", c.w, c.h, c.pixel, c.format);
        frames::FrameInfo info;
        std::string error;
        ASSERT_TRUE(frames::ReadFrame(path, &info, &error)) << c.name << ": " << error;
        EXPECT_EQ(info.width, c.w) << c.name;
        EXPECT_EQ(info.height, c.h) << c.name;
        EXPECT_EQ(info.halfDifferences, c.differences) << c.name;
        EXPECT_EQ(info.halfPixels, c.halfPixels) << c.name;
    }
}

// PNG stores its integers high byte first, so 8 becomes the bytes 00 00 00 08.
std::string Be32(uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}

// One chunk: length, type, data and its check.
std::string Chunk(const std::string& type, const std::string& data) {
    // The check covers type and data but not the length, so the body is joined first. Because it
    // is computed correctly even for "garbage", that case gets past the check and fails on the
    // content.
    const std::string body = type + data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return Be32(static_cast<uint32_t>(data.size())) + body + Be32(static_cast<uint32_t>(crc));
}

// A PNG signature and the IHDR chunk of a w x h RGBA picture, then `rest`.
std::string Header(uint32_t w, uint32_t h, const std::string& rest = "") {
    // The explicit lengths are needed: the five bytes after the sizes include zeros, and a string
    // built without a length would stop at the first one.
    return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", Be32(w) + Be32(h) + std::string("\x08\x06\x00\x00\x00", 5)) +
           rest;
}

TEST_F(FramesTest, BadPicturesAreNamed) {
    const std::string good = Write("good.png", 8, 4, Plain);
    std::ifstream in(good, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    struct Case {
        const char* name;
        std::string path;
        const char* error;
    };
    // The IEND chunk takes 12 bytes, so cutting 20 also removes 8 bytes of the chunk before it.
    // 20000 x 20000 is 400,000,000 pixels, above kMaxPixels (268,435,456), so that picture is
    // refused before its one-byte IDAT is ever inflated.
    const Case cases[] = {
        {"missing", dir_ + "/no-such.png", "No such file or directory"},
        {"directory", dir_, "Is a directory"},
        {"text", WriteBytes("text.png", "P6 8 4 255\n"), "not a PNG picture"},
        {"empty", WriteBytes("empty.png", ""), "not a PNG picture"},
        {"signature only", WriteBytes("sig.png", bytes.substr(0, 8)), "damaged PNG picture"},
        {"cut in the pixels", WriteBytes("cut.png", bytes.substr(0, bytes.size() - 20)), "damaged PNG picture"},
        {"header only", WriteBytes("header.png", Header(8, 4)), "damaged PNG picture"},
        {"pixels not inflating", WriteBytes("idat.png", Header(8, 4, Chunk("IDAT", "garbage") + Chunk("IEND", ""))),
         "damaged PNG picture"},
        {"too many pixels", WriteBytes("huge.png", Header(20000, 20000, Chunk("IDAT", "x"))), "too large: 20000x20000"},
    };
    for (const Case& c : cases) {
        frames::FrameInfo info;
        std::string error;
        EXPECT_FALSE(frames::ReadFrame(c.path, &info, &error)) << c.name;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
        // ReadFrame sets the width only after every pixel has been read, so a failure at any stage
        // leaves it 0.
        EXPECT_EQ(info.width, 0u) << c.name;
    }
}

// Runs the program with `args` (shell words), standard error joined to standard output.
int RunFrames(const std::string& args, std::string* output) {
    // The arguments are not quoted, so the shell splits them at spaces; the picture paths must
    // contain none, nor other shell characters.
    const std::string command = std::string(FRAMES_PATH) + " " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    char buffer[4096];
    output->clear();
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, n);
    const int status = pclose(pipe);
    // pclose returns a wait status, not the exit code. A program ended by a signal gives -1, which
    // no case expects, so a crash fails the test.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FramesTest, Program) {
    const std::string same = Write("same.png", 8, 4, Plain);
    const std::string split = Write("split.png", 8, 4, SplitBlackWhite);
    const std::string other = Write("other.png", 6, 4, Plain);
    const std::string text = WriteBytes("text.png", "hello");
    struct Case {
        std::string args;
        int status;
        std::vector<std::string> says;
        std::vector<std::string> never;
    };
    // SplitBlackWhite at 8x4 differs in all 4 x 4 = 16 left-half pixels. The case with text.png
    // shows that an unreadable picture sets status 1 without stopping the run: the next one is
    // still read and counted.
    const Case cases[] = {
        {same + " " + split, 0, {same + ": 8x4\n", split + ": 8x4\n"}, {"halves"}},
        {"--halves " + same + " " + split, 0,
         {same + ": 8x4, halves the same\n", split + ": 8x4, halves differ (16 of 16 pixels)\n",
          "frames: 2 pictures read, 1 with differing halves\n"},
         {}},
        {"--size 8x4 " + same + " " + split, 0, {same + ": 8x4\n"}, {"expected"}},
        {"--size 8x4 " + same + " " + other, 1, {other + ": 6x4\n", "frames: " + other + ": 6x4, expected 8x4\n"}, {}},
        {"--halves " + text + " " + split, 1,
         {"frames: " + text + ": not a PNG picture\n", "frames: 1 pictures read, 1 with differing halves\n"}, {}},
        {"", 2, {"frames: no picture named\n", "usage: frames"}, {}},
        {"--size 8 " + same, 2, {"--size takes WxH, not '8'"}, {}},
        {"--size 0x4 " + same, 2, {"--size takes WxH"}, {}},
        {"--size 8x4x " + same, 2, {"--size takes WxH"}, {}},
        {"--fast " + same, 2, {"unknown option '--fast'"}, {}},
        {"--help", 0, {"usage: frames [--size WxH] [--halves] PICTURE..."}, {}},
    };
    // The full output is attached to every check, so a failing case shows what the program really
    // printed.
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(RunFrames(c.args, &out), c.status) << c.args << "\n" << out;
        for (const std::string& s : c.says) EXPECT_NE(out.find(s), std::string::npos) << c.args << " lacks " << s << "\n" << out;
        for (const std::string& s : c.never) EXPECT_EQ(out.find(s), std::string::npos) << c.args << " has " << s << "\n" << out;
    }
}

}  // namespace
