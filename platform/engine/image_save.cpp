// Image files: PNG (libpng), 24-bit BMP and 32-bit uncompressed TGA, written to a temporary
// file beside the target and renamed into place, so a failed write leaves the old file whole.
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/engine/engine_image.h"

namespace {

// Appends the low `bytes` bytes of `v`, lowest first: 0x1234 with 2 bytes gives 34 12. `bytes` may
// be at most 4, as a shift by 32 or more is undefined for a 32-bit value.
void PutLe(std::vector<uint8_t>& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::vector<uint8_t> EncodeBmp(const uint32_t* px, int32_t w, int32_t h) {
    // BMP rows take a multiple of four bytes: a width of 5 needs 15 bytes, and (15 + 3) & ~3 gives
    // 16.
    const uint32_t row = (static_cast<uint32_t>(w) * 3 + 3) & ~3u;
    const uint32_t size = row * static_cast<uint32_t>(h);
    std::vector<uint8_t> out;
    out.reserve(54 + size);
    // File header (14 bytes) and the 40-byte info header; 24 bits, bottom-up.
    out.push_back('B');
    out.push_back('M');
    PutLe(out, 54 + size, 4);
    PutLe(out, 0, 4);
    PutLe(out, 54, 4);
    PutLe(out, 40, 4);
    PutLe(out, static_cast<uint32_t>(w), 4);
    // A positive height declares the bottom row first, which the loop from h - 1 down to 0 relies
    // on.
    PutLe(out, static_cast<uint32_t>(h), 4);
    PutLe(out, 1, 2);
    PutLe(out, 24, 2);
    PutLe(out, 0, 4);
    PutLe(out, size, 4);
    PutLe(out, 2835, 4);
    PutLe(out, 2835, 4);
    PutLe(out, 0, 4);
    PutLe(out, 0, 4);
    for (int32_t y = h - 1; y >= 0; --y) {
        const uint32_t* r = px + static_cast<size_t>(y) * w;
        for (int32_t x = 0; x < w; ++x) {
            // Pixels are 0xAARRGGBB and go out as B, G, R: 0xFF102030 becomes 30 20 10, and the
            // alpha is dropped.
            out.push_back(static_cast<uint8_t>(r[x]));
            out.push_back(static_cast<uint8_t>(r[x] >> 8));
            out.push_back(static_cast<uint8_t>(r[x] >> 16));
        }
        for (uint32_t pad = static_cast<uint32_t>(w) * 3; pad < row; ++pad) out.push_back(0);
    }
    return out;
}

// The header stores width and height in 16 bits each, so neither may exceed 65535;
// EngineSaveImageFile checks that before calling. A width of 300 is 0x012C and is stored as 2C 01.
std::vector<uint8_t> EncodeTga(const uint32_t* px, int32_t w, int32_t h) {
    std::vector<uint8_t> out;
    out.reserve(18 + static_cast<size_t>(w) * h * 4);
    const uint8_t header[18] = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8),
                                static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), 32,
                                0x28};   // 8 alpha bits, top-left origin
    out.insert(out.end(), header, header + 18);
    // Rows follow one another from the top without padding, as the origin bit in the header
    // promises.
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) PutLe(out, px[i], 4);   // B, G, R, A
    return out;
}

// Handed to libpng as its I/O pointer. It borrows the caller's vector and has to live until the
// last write call.
struct PngSink {
    std::vector<uint8_t>* out;
};

void PngWrite(png_structp png, png_bytep data, png_size_t n) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    sink->out->insert(sink->out->end(), data, data + n);
}
// There is nothing to flush in memory, but a null here would make libpng use its own flush, which
// takes the I/O pointer for a FILE.
void PngFlush(png_structp) {}

}  // namespace

// Encodes into memory, one converted row at a time. `out` is emptied first and may hold part of an
// image when the result is false, so its bytes count just on true.
bool EngineEncodePng(const uint32_t* px, int32_t w, int32_t h, bool alpha, std::vector<uint8_t>* out) {
    if (!px || w <= 0 || h <= 0 || !out) return false;
    out->clear();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    const int channels = alpha ? 4 : 3;
    // The row buffer and the sink are built before setjmp, so a jump back to it passes over no
    // constructor or destructor of theirs.
    std::vector<uint8_t> row(static_cast<size_t>(w) * channels);
    PngSink sink{out};
    // With no error handler given, libpng reports a failure in one of the calls below by jumping
    // back here with a non-zero value; the structs are freed and the encode fails.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &sink, PngWrite, PngFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8,
                 alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 3);
    png_write_info(png, info);
    for (int32_t y = 0; y < h; ++y) {
        const uint32_t* r = px + static_cast<size_t>(y) * w;
        for (int32_t x = 0; x < w; ++x) {
            uint8_t* o = row.data() + static_cast<size_t>(x) * channels;
            // PNG wants R, G, B and then A: 0x80102030 becomes 10 20 30 80, the last byte just
            // when `alpha` is set.
            o[0] = static_cast<uint8_t>(r[x] >> 16);
            o[1] = static_cast<uint8_t>(r[x] >> 8);
            o[2] = static_cast<uint8_t>(r[x]);
            if (alpha) o[3] = static_cast<uint8_t>(r[x] >> 24);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool EngineWriteFileReplacing(const std::string& path, const std::vector<uint8_t>& bytes) {
    if (path.empty()) return false;
    // Refuse a target that exists and is not a regular file (a folder, a device, a link).
    struct stat st;
    // lstat looks at a link itself, not at what it points to, so a link is refused. A target that
    // doesn't exist yet makes lstat fail and passes.
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return false;
    size_t slash = path.find_last_of('/');
    // The temporary file goes in the target's own folder because rename can't cross file systems.
    // "shot.png" gives ".", and "/shot.png" keeps the root "/" instead of an empty folder name.
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return false;
    std::string tmp = dir + "/." + name + ".XXXXXX";
    // mkstemp overwrites the six X characters in place, so it needs a writable, zero-terminated
    // copy of the name.
    std::vector<char> buf(tmp.begin(), tmp.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd < 0) return false;
    bool ok = true;
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from `done`. An interrupted call
    // is repeated, and a result of 0 counts as failure instead of looping forever.
    while (ok && done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // The data is flushed before the rename, so the target's name doesn't move to contents still
    // waiting to be written. close comes first in its expression so that the descriptor is
    // released after a failure too.
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    // mkstemp creates the file readable by its owner alone; this widens it to the usual mode for a
    // saved image.
    if (ok) fchmodat(AT_FDCWD, buf.data(), 0644, 0);
    if (ok) ok = rename(buf.data(), path.c_str()) == 0;
    if (!ok) unlink(buf.data());
    return ok;
}

bool EngineSaveImageFile(const std::string& path, const uint32_t* px, int32_t w, int32_t h) {
    if (!px || w <= 0 || h <= 0 || w > 65535 || h > 65535) return false;
    size_t dot = path.find_last_of('.');
    size_t slash = path.find_last_of('/');
    // A dot inside a folder name is no extension: in "out.d/shot" the dot is at 3 and the slash at
    // 5, so the path is refused.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::vector<uint8_t> bytes;
    if (ext == "bmp") {
        bytes = EncodeBmp(px, w, h);
    } else if (ext == "tga") {
        bytes = EncodeTga(px, w, h);
    } else if (ext == "png") {
        bool alpha = false;
        // Stops at the first pixel that isn't fully opaque; an image without one is stored as RGB.
        for (size_t i = 0; i < static_cast<size_t>(w) * h && !alpha; ++i) alpha = (px[i] >> 24) != 0xFF;
        if (!EngineEncodePng(px, w, h, alpha, &bytes)) return false;
    } else {
        return false;   // jpg, gif and anything else have no writer
    }
    return EngineWriteFileReplacing(path, bytes);
}

bool BitmapSaveImage(EngineTexture* texture, const char* file, int slot) {
    if (!texture || !file || slot < 0 || slot >= static_cast<int>(texture->slots.size())) return false;
    const EngineImage& img = texture->slots[static_cast<size_t>(slot)];
    // The encoders read width * height pixels without checking, so a slot with a different count
    // is refused here.
    if (img.width <= 0 || img.height <= 0 || img.pixels.size() != static_cast<size_t>(img.width) * img.height)
        return false;
    return EngineSaveImageFile(file, img.pixels.data(), img.width, img.height);
}
