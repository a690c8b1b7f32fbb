/*
 * Feeds byte streams straight into the frame scanner, with no port or thread. FeedAll does the
 * owner's part, copying each read to where the scanner wants it and then scanning, and checks
 * after each read that the tail is shorter than a frame. The tests compare the frames delivered
 * and the bytes kept.
 */
#include "player/cabinet/frame_scanner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tools/cabsim/wire.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Frame(uint8_t buttonsA, uint16_t gunAX = 0) {
    cabsim::InputState s;
    s.buttonsA = buttonsA;
    s.gunAX = gunAX;
    cabsim::InputFrame f = cabsim::EncodeInput(s);
    return Bytes(f.begin(), f.end());
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Feeds `reads` to a scanner one read each and returns the frames delivered.
std::vector<Bytes> FeedAll(cabinet::FrameScanner& scanner, const std::vector<Bytes>& reads) {
    std::vector<Bytes> frames;
    for (const Bytes& r : reads) {
        EXPECT_LE(r.size(), scanner.ReadRoom());
        if (!r.empty()) std::memcpy(scanner.ReadTarget(), r.data(), r.size());
        // Frames are copied inside the callback, since Scan may move the tail over those bytes
        // afterwards.
        scanner.Scan(static_cast<DWORD>(r.size()), [&](const BYTE* p, int length) { frames.emplace_back(p, p + length); });
        EXPECT_LT(scanner.kept(), static_cast<DWORD>(scanner.length()));
    }
    return frames;
}

TEST(FrameScanner, CasesOfTheStream) {
    const Bytes a = Frame(0x01), b = Frame(0x02), c = Frame(0x03);
    Bytes badCheck = Frame(0x04);
    badCheck[25] ^= 0x55;
    // A frame whose check fails but inside which a valid frame starts: its byte 5 begins one.
    Bytes hidden = Cat({Bytes{0x40, 0x80, 0x00, 0x00, 0x00}, a});
    struct Case {
        const char* what;
        std::vector<Bytes> reads;
        std::vector<Bytes> frames;
        DWORD kept;
    };
    // `kept` is the tail after the last read: a plus 7 bytes of b makes 33 bytes, a ends at 26 and
    // 7 wait.
    const Case cases[] = {
        {"two frames in one read", {Cat({a, b})}, {a, b}, 0},
        {"a frame split 10 + 16", {Bytes(a.begin(), a.begin() + 10), Bytes(a.begin() + 10, a.end())}, {a}, 0},
        {"stray bytes before a frame", {Cat({Bytes{0x00, 0xFF, 0x0D}, a})}, {a}, 0},
        {"a bad check byte", {Cat({badCheck, b})}, {b}, 0},
        {"a valid frame inside a broken one", {hidden}, {a}, 0},
        {"an empty read keeps the tail", {Bytes(a.begin(), a.begin() + 20), Bytes{}, Bytes(a.begin() + 20, a.end())}, {a}, 0},
        {"a tail waits for its rest", {Cat({a, Bytes(b.begin(), b.begin() + 7)})}, {a}, 7},
        {"start bytes with wrong checks", {Cat({Bytes(30, 0x40), c})}, {c}, 0},
        {"a frame of another kind still passes the rule", {Cat({Frame(0x00)})}, {Frame(0x00)}, 0},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        cabinet::FrameScanner scanner;
        EXPECT_EQ(FeedAll(scanner, t.reads), t.frames);
        EXPECT_EQ(scanner.kept(), t.kept);
    }
}

TEST(FrameScanner, ATailNeverGrowsPastTheFrame) {
    // 1024-byte reads of bytes that look like starts; the tail stays short and the buffer whole.
    cabinet::FrameScanner scanner;
    Bytes junk(1024, 0x40);
    for (int i = 0; i < 50; ++i) {
        junk[i % 1024] = static_cast<unsigned char>(i);
        // Each read fills the room exactly: 1024 bytes at first, then 999 behind a tail of 25, the
        // longest that cannot hold a 26-byte frame.
        Bytes read(junk.begin(), junk.begin() + scanner.ReadRoom());
        EXPECT_TRUE(FeedAll(scanner, {read}).empty());
        EXPECT_LE(scanner.kept(), 25u);
    }
}

TEST(FrameScanner, AnotherRuleCutsOtherFrames) {
    cabinet::FrameScanner scanner;
    scanner.SetRule('#', 4);
    const Bytes f = {'#', 0x07, 0x0D, static_cast<unsigned char>('#' ^ 0x07 ^ 0x0D)};
    // Two strays, two frames and two more bytes make 12. The frames start at offsets 2 and 6, so
    // the scan reaches 10 and keeps the last two bytes.
    EXPECT_EQ(FeedAll(scanner, {Cat({Bytes{1, 2}, f, f, Bytes{'#', 7}})}), (std::vector<Bytes>{f, f}));
    EXPECT_EQ(scanner.kept(), 2u);
    EXPECT_TRUE(cabinet::FrameScanner::IsFrame(f.data(), 4, '#'));
    EXPECT_FALSE(cabinet::FrameScanner::IsFrame(f.data(), 4, '@'));
}

}  // namespace
