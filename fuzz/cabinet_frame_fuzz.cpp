// The cabinet's frame reader and link on line bytes from outside. The first bytes choose how the
// stream is cut into reads and how far the clock moves between frames. Checks: every delivered
// frame passes the frame rule, the frames do not depend on the cuts (they equal one scan of the
// whole stream), the kept tail stays below the frame length, and each frame through the link
// leaves every getter in range with the coin counters never falling.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/settings.h"
#include "player/cabinet/frame_scanner.h"
#include "player/cabinet/motion.h"

namespace {

constexpr int kLength = 26;

void Require(bool ok) {
    if (!ok) std::abort();
}

// One pass over the whole stream with the same rule: the reference.
std::vector<std::vector<uint8_t>> ScanWhole(const uint8_t* p, size_t n) {
    std::vector<std::vector<uint8_t>> out;
    size_t at = 0;
    while (at + kLength <= n) {
        if (cabinet::FrameScanner::IsFrame(p + at, kLength, 0x40)) {
            out.emplace_back(p + at, p + at + kLength);
            at += kLength;
        } else {
            ++at;
        }
    }
    return out;
}

bool InByte(int v) { return v >= 0 && v <= 255; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // No trace viewer of another process is seen, and the clock moves only as the input says.
    static std::string dir = [] {
        char pattern[] = "/tmp/cabinet-frame-fuzz-XXXXXX";
        return std::string(mkdtemp(pattern) ? pattern : "/nonexistent");
    }();
    plat::SetSettingOverride("VELMORA_RUNTIME_DIR", dir);
    plat::ClockSetManual(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    const uint8_t* cuts = data;  // 8 read sizes, used in turn
    const uint8_t* stream = data + 8;
    const size_t n = size - 8;

    cabinet::FrameScanner scanner;
    std::vector<std::vector<uint8_t>> frames;
    CMotion link;
    int coinsA = 0, coinsB = 0;
    size_t at = 0;
    for (int turn = 0; at < n; ++turn) {
        size_t want = static_cast<size_t>(cuts[turn % 8]) * 8;  // 0 is an empty read
        if (want > scanner.ReadRoom()) want = scanner.ReadRoom();
        if (want > n - at) want = n - at;
        std::memcpy(scanner.ReadTarget(), stream + at, want);
        at += want;
        scanner.Scan(static_cast<DWORD>(want), [&](const BYTE* f, int length) {
            Require(length == kLength && cabinet::FrameScanner::IsFrame(f, length, 0x40));
            frames.emplace_back(f, f + length);
            plat::ClockAdvance(static_cast<LONGLONG>(f[5]) * 10000);  // 0 to 255 ms
            link.OnFrame(f, length);
            int v[8];
            Require(link.GetGunAButtons(&v[0]) && InByte(v[0]));
            Require(link.GetGunBButtons(&v[0]) && InByte(v[0]));
            Require(link.GetGunAX(&v[0]) && v[0] >= 0 && v[0] <= 65535);
            Require(link.GetGunBY(&v[0]) && v[0] >= 0 && v[0] <= 65535);
            Require(link.GetGunError(&v[0]) && InByte(v[0]));
            Require(link.GetWheel(&v[0], &v[1]) && InByte(v[0]) && InByte(v[1]));
            Require(link.GetAxisRange(v));
            for (int r : v) Require(InByte(r));
            const int a = link.GetCoinsA(), b = link.GetCoinsB();
            Require(a >= coinsA && b >= coinsB);
            coinsA = a;
            coinsB = b;
        });
        Require(scanner.kept() < static_cast<DWORD>(kLength));
        if (turn > 1 << 20) break;  // all cuts 0: nothing is ever read
    }
    if (at == n) Require(frames == ScanWhole(stream, n));
    return 0;
}
