// The picture reader of the frames checker, over libpng's simplified read interface.
#include "tools/frames/png_frame.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace frames {

namespace {

// unique_ptr does not call its deleter on null, so fclose runs only on a file that was opened, on
// every return path.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

bool ReadFrame(const std::string& path, FrameInfo* info, std::string* error) {
    *info = FrameInfo{};
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        *error = std::strerror(errno);
        return false;
    }
    unsigned char signature[8] = {};
    const size_t got = std::fread(signature, 1, sizeof signature, file.get());
    // Opening a directory can succeed and only the read fail, which gives the system's reason
    // here. A file that is merely short sets no error and falls through to the signature test.
    if (got != sizeof signature && std::ferror(file.get())) {
        *error = std::strerror(errno);
        return false;
    }
    if (got != sizeof signature || png_sig_cmp(signature, 0, sizeof signature) != 0) {
        *error = "not a PNG picture";
        return false;
    }
    // libpng checks the signature itself, so it must start at the first byte again.
    std::rewind(file.get());

    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    // The simplified interface reads from the stream and reports every fault in image.message.
    if (!png_image_begin_read_from_stdio(&image, file.get())) {
        *error = std::string("damaged PNG picture: ") + image.message;
        png_image_free(&image);
        return false;
    }
    // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits and pass the limit.
    const uint64_t pixels = uint64_t{image.width} * image.height;
    if (image.width == 0 || image.height == 0 || pixels > kMaxPixels) {
        *error = "too large: " + std::to_string(image.width) + "x" + std::to_string(image.height);
        png_image_free(&image);
        return false;
    }
    // Set after the begin call, which fills in the file's own format. RGBA takes four bytes, one
    // uint32_t per pixel, so a single integer comparison below covers all channels, alpha
    // included.
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint32_t> rgba(static_cast<size_t>(pixels));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
        *error = std::string("damaged PNG picture: ") + image.message;
        png_image_free(&image);
        return false;
    }
    // Filled only after the last step that can fail, so a failed read leaves *info zeroed.
    info->width = image.width;
    info->height = image.height;
    const uint32_t half = image.width / 2;
    info->halfPixels = uint64_t{half} * image.height;
    for (uint32_t y = 0; y < image.height; ++y) {
        const uint32_t* row = rgba.data() + size_t{y} * image.width;
        for (uint32_t x = 0; x < half; ++x) {
            if (row[x] != row[x + half]) ++info->halfDifferences;
        }
    }
    return true;
}

}  // namespace frames
