// frames: looks at the frame pictures a headless run leaves. For each PNG it prints the size and,
// with --halves, whether the left and right halves differ (a side-by-side stereo frame shows two
// eyes that see the scene from two places, so its halves differ; a mono frame's may not).
// Exit status: 0 every picture read (and of the size asked for), 1 any picture unreadable or of
// another size, 2 bad usage.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/frames/png_frame.h"

namespace {

const char kUsage[] =
    "usage: frames [--size WxH] [--halves] PICTURE...\n"
    "  Prints each PNG picture's size.\n"
    "  --size WxH   a picture of another size is an error\n"
    "  --halves     also says whether the picture's left and right halves differ\n"
    "Exit status: 0 every picture read (and of the size asked for), 1 a picture unreadable or of\n"
    "another size, 2 bad usage.\n";

int Usage(const std::string& message) {
    std::fprintf(stderr, "frames: %s\n%s", message.c_str(), kUsage);
    return 2;
}

// "800x600" with both numbers from 1 to 65535.
bool ParseSize(const std::string& text, uint32_t* w, uint32_t* h) {
    unsigned a = 0, b = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%5ux%5u%c", &a, &b, &tail) != 2) return false;
    if (a == 0 || b == 0 || a > 65535 || b > 65535) return false;
    if (text.find_first_not_of("0123456789x") != std::string::npos) return false;
    *w = a;
    *h = b;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool halves = false;
    bool wantSize = false;
    uint32_t wantW = 0, wantH = 0;
    std::vector<std::string> pictures;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--halves") {
            halves = true;
        } else if (a == "--size") {
            if (i + 1 >= argc) return Usage("--size takes WxH");
            if (!ParseSize(argv[++i], &wantW, &wantH)) return Usage(std::string("--size takes WxH, not '") + argv[i] + "'");
            wantSize = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return Usage("unknown option '" + a + "'");
        } else {
            pictures.push_back(a);
        }
    }
    if (pictures.empty()) return Usage("no picture named");

    int status = 0;
    size_t read = 0, differing = 0;
    for (const std::string& path : pictures) {
        frames::FrameInfo info;
        std::string error;
        if (!frames::ReadFrame(path, &info, &error)) {
            std::fprintf(stderr, "frames: %s: %s\n", path.c_str(), error.c_str());
            status = 1;
            continue;
        }
        ++read;
        std::printf("%s: %ux%u", path.c_str(), info.width, info.height);
        if (halves) {
            if (info.halfDifferences != 0) {
                ++differing;
                std::printf(", halves differ (%" PRIu64 " of %" PRIu64 " pixels)", info.halfDifferences, info.halfPixels);
            } else {
                std::printf(", halves the same");
            }
        }
        std::printf("\n");
        if (wantSize && (info.width != wantW || info.height != wantH)) {
            std::fprintf(stderr, "frames: %s: %ux%u, expected %ux%u\n", path.c_str(), info.width, info.height, wantW, wantH);
            status = 1;
        }
    }
    if (halves) std::printf("frames: %zu pictures read, %zu with differing halves\n", read, differing);
    std::fflush(stdout);
    return status;
}
