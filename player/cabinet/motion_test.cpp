/*
 * Checks CMotion from both ends of the link. State and coin tests build a link that is never
 * started and hand frames straight to OnFrame, so decoding and debouncing run on the test's own
 * thread. The LinkTest cases start a real link on a pseudo-terminal, play the cabinet through
 * pty_, and compare the bytes that arrive with whole commands. Those tests take the three enable
 * bytes off the line after Start, or count them in, because each later Receive relies on starting
 * at a command boundary. Debounce and keep-alive timing run on a manual clock.
 */
#include "player/cabinet/motion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <thread>

#include "platform/win32/clock.h"
#include "platform/win32/wait_testing.h"
#include "player/cabinet/motion_testing.h"

namespace {

using cabinet::testing::Bytes;
using cabinet::testing::Commands;
using cabinet::testing::Eventually;
using cabinet::testing::Input;
using cabinet::testing::LinkTest;
using plat::testing::Ms;

// Start sends this command, and the keep-alive repeats it. It is three bytes long, while an output
// or axis frame is ten, so the byte counts given to Receive below are sums of these: 16 is enable,
// outputs and disable (3 + 10 + 3), and 13 is what Stop alone sends.
const Bytes kEnable = {0x50, 0x90, 0x0D};
const Bytes kDisable = {0x50, 0x91, 0x0D};

// Takes ints so that plain literals can be listed without narrowing errors. A value above 255
// would be cut to its low byte without a warning.
Bytes Hex(std::initializer_list<int> bytes) {
    Bytes out;
    for (int b : bytes) out.push_back(static_cast<unsigned char>(b));
    return out;
}

Bytes Repeat(int byte, size_t n) { return Bytes(n, static_cast<unsigned char>(byte)); }

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A link that counts the frames it accepts.
class CountingLink : public CMotion {
public:
    // Runs on the reader thread once the link is started, hence the atomic count. It counts each
    // frame the reader hands over, before CMotion looks at the kind, so a frame that changes no
    // state is counted too.
    void OnFrame(const BYTE* frame, LONG length) override {
        frames.fetch_add(1);
        CMotion::OnFrame(frame, length);
    }
    std::atomic<int> frames{0};
};

// One value per getter, in the order the expected rows of the frame table list them. Those rows
// are filled by position, so moving a field here silently shifts the meaning of every row.
struct Snapshot {
    int buttonsA, buttonsB, ax, ay, bx, by, error, rotate, speed;
    int ranges[8];
};

// Each getter reads the frame copy separately, so the result describes a single frame just when
// none arrives in between. The callers meet this by using links with no incoming traffic.
Snapshot Read(CMotion& link) {
    Snapshot s{};
    EXPECT_TRUE(link.GetGunAButtons(&s.buttonsA));
    EXPECT_TRUE(link.GetGunBButtons(&s.buttonsB));
    EXPECT_TRUE(link.GetGunAX(&s.ax));
    EXPECT_TRUE(link.GetGunAY(&s.ay));
    EXPECT_TRUE(link.GetGunBX(&s.bx));
    EXPECT_TRUE(link.GetGunBY(&s.by));
    EXPECT_TRUE(link.GetGunError(&s.error));
    EXPECT_TRUE(link.GetWheel(&s.rotate, &s.speed));
    EXPECT_TRUE(link.GetAxisRange(s.ranges));
    return s;
}

TEST(MotionState, WithoutACabinetTheGettersGiveTheirDefaults) {
    CMotion link;
    Snapshot s = Read(link);
    // The error getter is the exception among the defaults: it gives 1 until a frame has come, so
    // a missing cabinet reads differently from an idle one, whose error byte is 0.
    EXPECT_EQ(s.error, 1);
    EXPECT_EQ(s.rotate, 0);
    EXPECT_EQ(s.speed, 0);
    for (int r : s.ranges) EXPECT_EQ(r, 0);
    EXPECT_EQ(s.buttonsA + s.buttonsB + s.ax + s.ay + s.bx + s.by, 0);
    EXPECT_FALSE(link.LinkAlive());
    EXPECT_FALSE(link.TakeCoinA());
    EXPECT_FALSE(link.TakeCoinB());
    EXPECT_FALSE(link.TakeCoin());
    EXPECT_EQ(link.GetCoinsA(), 0);
    BYTE aux[32];
    // Filled with a non-zero pattern first, so the zeros checked below must have been written by
    // GetAuxiliary.
    std::memset(aux, 0xEE, sizeof aux);
    link.GetAuxiliary(aux, 32);
    for (BYTE b : aux) EXPECT_EQ(b, 0);
}

TEST(MotionState, InputFramesAsEveryGetterReadsThem) {
    // The frames of the wire format's examples, byte for byte, and what each getter makes of them.
    cabsim::InputState ranges;
    // Positions are sent high byte first: 0x0123 becomes 0x01, 0x23 in bytes 7 and 8, and 0x0456
    // becomes 0x04, 0x56 in bytes 9 and 10. The eight range bytes follow at 15 to 22, minimum
    // before maximum for each axis.
    ranges.buttonsA = 0x81;
    ranges.gunAX = 0x0123;
    ranges.gunAY = 0x0456;
    const uint8_t r[8] = {10, 200, 20, 210, 30, 220, 40, 230};
    std::copy(r, r + 8, ranges.ranges);
    cabsim::InputState wheel;
    // Byte 4 serves two getters: 0x37 comes back both as the gun error and as the wheel rotation.
    // The speed is the byte after it.
    wheel.errorOrRotation = 0x37;
    wheel.wheelSpeed = 5;
    cabsim::InputState guns;
    guns.buttonsB = 0x7F;
    // Values with the top bit set show that positions are unsigned 16-bit numbers: 0xFFFF must
    // read as 65535 and not as -1.
    guns.gunBX = 0xFFFF;
    guns.gunBY = 0x8001;
    guns.errorOrRotation = 2;
    struct Case {
        const char* what;
        Bytes frame;
        Bytes wire;  // empty: not one of the documented examples
        Snapshot expected;
    };
    // The last byte of each frame is the XOR of the 25 before it. For the idle frame that is 0x40
    // ^ 0x80 ^ 0x0D = 0xCD; holding coin A adds 0x80 to the XOR and gives 0x4D.
    const Case cases[] = {
        {"idle", Input(), Cat({Hex({0x40, 0x80}), Repeat(0, 22), Hex({0x0D, 0xCD})}),
         {0, 0, 0, 0, 0, 0, 0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}},
        {"coin A held", Input(0x80), Cat({Hex({0x40, 0x80, 0x80}), Repeat(0, 21), Hex({0x0D, 0x4D})}),
         {0x80, 0, 0, 0, 0, 0, 0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}},
        {"buttons, gun A and ranges", Input(ranges),
         Hex({0x40, 0x80, 0x81, 0x00, 0x00, 0x00, 0x00, 0x01, 0x23, 0x04, 0x56, 0x00, 0x00,
              0x00, 0x00, 0x0A, 0xC8, 0x14, 0xD2, 0x1E, 0xDC, 0x28, 0xE6, 0x00, 0x0D, 0x34}),
         {0x81, 0, 0x0123, 0x0456, 0, 0, 0, 0, 0, {10, 200, 20, 210, 30, 220, 40, 230}}},
        {"wheel", Input(wheel), Cat({Hex({0x40, 0x80, 0x00, 0x00, 0x37, 0x05}), Repeat(0, 18), Hex({0x0D, 0xFF})}),
         {0, 0, 0, 0, 0, 0, 0x37, 0x37, 5, {0, 0, 0, 0, 0, 0, 0, 0}}},
        {"gun B and an error code", Input(guns), {}, {0, 0x7F, 0, 0, 0xFFFF, 0x8001, 2, 2, 0, {0, 0, 0, 0, 0, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.wire.empty()) {
            // Holds the frame builder to literal bytes as well. Without this, a builder and a
            // getter that agreed on the same wrong offset would still pass.
            EXPECT_EQ(c.frame, c.wire);
        }
        CMotion link;
        link.OnFrame(c.frame.data(), static_cast<LONG>(c.frame.size()));
        EXPECT_TRUE(link.LinkAlive());
        Snapshot s = Read(link);
        EXPECT_EQ(s.buttonsA, c.expected.buttonsA);
        EXPECT_EQ(s.buttonsB, c.expected.buttonsB);
        EXPECT_EQ(s.ax, c.expected.ax);
        EXPECT_EQ(s.ay, c.expected.ay);
        EXPECT_EQ(s.bx, c.expected.bx);
        EXPECT_EQ(s.by, c.expected.by);
        EXPECT_EQ(s.error, c.expected.error);
        EXPECT_EQ(s.rotate, c.expected.rotate);
        EXPECT_EQ(s.speed, c.expected.speed);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(s.ranges[i], c.expected.ranges[i]) << i;
    }
}

TEST(MotionState, FramesOfAnotherKindChangeNothing) {
    cabsim::InputState other;
    // One bit away from the accepted kind 0x80. The check byte follows it (0xCC instead of 0xCD),
    // so the frame is well formed and its kind is the sole reason to ignore it.
    other.kind = 0x81;
    const Bytes frame = Input(other);
    EXPECT_EQ(frame, Cat({Hex({0x40, 0x81}), Repeat(0, 22), Hex({0x0D, 0xCC})}));
    Bytes coin = frame;
    CMotion link;
    link.OnFrame(frame.data(), 26);
    EXPECT_FALSE(link.LinkAlive());
    EXPECT_EQ(Read(link).error, 1);
    // A first real frame, then another kind with other values: the copy keeps the first.
    const Bytes real = Input(0x01);
    link.OnFrame(real.data(), 26);
    // The coin bit and an error of 9 would both be visible if this frame were taken: the buttons
    // would no longer read 0x01, the error would not be 0, and a coin would be counted.
    other.buttonsA = 0x80;
    other.errorOrRotation = 9;
    const Bytes later = Input(other);
    link.OnFrame(later.data(), 26);
    EXPECT_EQ(Read(link).buttonsA, 0x01);
    EXPECT_EQ(Read(link).error, 0);
    EXPECT_EQ(link.GetCoinsA(), 0);
    // A short frame is not read past its end.
    link.OnFrame(real.data(), 10);
    link.OnFrame(nullptr, 26);
}

TEST(MotionCoins, TotalsTakesAndSpending) {
    CMotion link;
    for (int i = 0; i < 3; ++i) link.AddCoinA();
    EXPECT_EQ(link.GetCoinsA(), 3);
    // Spending 5 of 3 coins would give -2; the total stops at 0 and the shortfall is not carried
    // into later coins.
    link.DecCoinsA(5);
    EXPECT_EQ(link.GetCoinsA(), 0);
    link.AddCoinB();
    link.DecCoinsB(-4);  // a negative spend adds, as the arithmetic says
    EXPECT_EQ(link.GetCoinsB(), 5);
    // The plain difference, 5 + 2147483648, does not fit in 32 bits, so the subtraction has to be
    // limited to the range and not simply done in int. The next coin then meets a full total and
    // must leave it there.
    link.DecCoinsB(INT_MIN);
    EXPECT_EQ(link.GetCoinsB(), INT32_MAX) << "kept within range, no overflow";
    link.AddCoinB();
    EXPECT_EQ(link.GetCoinsB(), INT32_MAX);
    link.DecCoinsB(INT_MAX);
    EXPECT_EQ(link.GetCoinsB(), 0);
}

// The coin debounce on the manual clock, frames handed to the link directly.
class MotionDebounce : public plat::testing::ManualClockTest {};

TEST_F(MotionDebounce, CoinPulsesAsTheFramesSay) {
    struct Frame {
        LONGLONG atMs;
        bool coin;
    };
    // The end time is excluded: every(0, 1000, 100, true) gives ten frames, the last at 900 ms.
    auto every = [](LONGLONG from, LONGLONG to, LONGLONG step, bool coin) {
        std::vector<Frame> out;
        for (LONGLONG t = from; t < to; t += step) out.push_back({t, coin});
        return out;
    };
    auto join = [](std::initializer_list<std::vector<Frame>> parts) {
        std::vector<Frame> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // The test's own times are 64-bit and run on past this value, while the 32-bit tick count
    // starts again from 0.
    const LONGLONG wrap = 0x100000000LL;  // 2^32 ms: the tick count wraps
    struct Case {
        const char* what;
        LONGLONG baseMs;
        std::vector<Frame> frames;
        int coins;
    };
    // A set bit counts as a coin when more than 100 ms have passed since the last frame that had
    // it set, not since the last counted coin. So a bit held in frames 50 ms apart counts once
    // however long it lasts, a gap of exactly 100 counts nothing new, and 101 does. No clear frame
    // is needed in between. Across the wrap the gap must come from unsigned subtraction: from 60
    // ms before it to 101 ms after it is 161 ms, a new coin.
    const Case cases[] = {
        {"held for 2 s in frames 50 ms apart", 1000, every(0, 2000, 50, true), 1},
        {"cleared 150 ms and set again", 1000, join({every(0, 500, 50, true), every(500, 650, 50, false), every(650, 900, 50, true)}), 2},
        {"frames 150 ms apart all with the bit", 1000, every(0, 1500, 150, true), 10},
        {"exactly 100 ms apart", 1000, every(0, 1000, 100, true), 1},
        {"101 ms apart", 1000, every(0, 1010, 101, true), 10},
        {"held across the wrap of the tick count", wrap - 500, every(0, 1000, 50, true), 1},
        {"a new coin after the wrap", wrap - 60, {{0, true}, {40, false}, {161, true}}, 2},
        {"bit clear: nothing", 1000, every(0, 1000, 50, false), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CMotion link;
        for (const Frame& f : c.frames) {
            // A frame carries no time of its own, so the clock must be set before OnFrame is
            // called; the debounce works from the time at which the frame is handled.
            ASSERT_TRUE(plat::ClockSetCounter(Ms(c.baseMs + f.atMs)));
            const Bytes frame = Input(f.coin ? 0x80 : 0x00);
            link.OnFrame(frame.data(), 26);
        }
        EXPECT_EQ(link.GetCoinsA(), c.coins);
        EXPECT_EQ(link.GetCoinsB(), 0) << "player B is independent";
        int taken = 0;
        while (link.TakeCoinA()) ++taken;
        EXPECT_EQ(taken, c.coins) << "one pending event per coin, one taken per call";
        EXPECT_FALSE(link.TakeCoinB());
    }
}

TEST_F(MotionDebounce, PlayersAAndBAreIndependent) {
    CMotion link;
    // Player A's bit is set at 1000, 1050 and 1300, player B's at 1050, 1100 and 1300. The gaps
    // before 1300 are 250 and 200 ms, so each gets a second coin, while the 50 ms gaps add none. A
    // shared last-coin time would lose B's coin at 1050.
    const std::pair<LONGLONG, Bytes> frames[] = {
        {1000, Input(0x80, 0x00)}, {1050, Input(0x80, 0x80)}, {1100, Input(0x00, 0x80)},
        {1300, Input(0x80, 0x80)}, {1350, Input(0x00, 0x00)},
    };
    for (const auto& [at, frame] : frames) {
        ASSERT_TRUE(plat::ClockSetCounter(Ms(at)));
        link.OnFrame(frame.data(), 26);
    }
    EXPECT_EQ(link.GetCoinsA(), 2);  // 1000 and 1300 (the bit absent from 1050 to 1300)
    EXPECT_EQ(link.GetCoinsB(), 2);  // 1050 and 1300
}

TEST_F(LinkTest, CountedCoinsGoToTheTraceChannel) {
    OpenViewer();
    CMotion link;
    const Bytes a = Input(0x80, 0x00), b = Input(0x00, 0x80);
    // Both frames are handled on this thread, so their trace lines reach the viewer without the
    // Pump that a line from the reader thread needs.
    link.OnFrame(a.data(), 26);
    link.OnFrame(b.data(), 26);
    ASSERT_EQ(Lines().size(), 2u);
    // The whole text is compared, including the number in brackets and the closing NUL byte, which
    // is appended separately because a string built from a literal stops before it.
    EXPECT_EQ(Lines()[0], std::string("$$@@Motion(443)$$@@4096$$@@Player A \xCD\xB6\xB1\xD2") + '\0');
    EXPECT_EQ(Lines()[1], std::string("$$@@Motion(450)$$@@4096$$@@Player B \xCD\xB6\xB1\xD2") + '\0');
}

TEST_F(LinkTest, CommandsByteForByte) {
    CountingLink link;
    ASSERT_TRUE(link.Start());
    EXPECT_EQ(pty_.Receive(3), kEnable);
    EXPECT_TRUE(link.Start()) << "a running link starts at once";

    // Before the first frame SetOutputs only stores; SendAxes always sends.
    link.SetOutputs(0x05);
    link.Set3DMode(1);
    // The stored 0x05 plus the 3D bit 0x10 gives 0x15 in byte 2. The check byte 0xDC is the XOR of
    // the eight bytes before it, and a zero byte closes the frame.
    link.SendAxes(1, 2, 3, 4);
    EXPECT_EQ(pty_.Receive(10), Hex({0x40, 0x80, 0x15, 0x01, 0x02, 0x03, 0x04, 0x0D, 0xDC, 0x00}));
    link.SetOutputs(0);
    link.Set3DMode(0);
    // Only the low byte of each axis is sent, with no limiting: -1 goes out as 0xFF and 256 as
    // 0x00.
    link.SendAxes(-1, 256, 127, 128);
    EXPECT_EQ(pty_.Receive(10), Hex({0x40, 0x80, 0x00, 0xFF, 0x00, 0x7F, 0x80, 0x0D, 0xCD, 0x00}));
    link.SendOutputs(0x15);
    EXPECT_EQ(pty_.Receive(10), Hex({0x40, 0x80, 0x15, 0, 0, 0, 0, 0x0D, 0xD8, 0x00}));

    // Once a frame has come, SetOutputs sends (with 0x10 in 3D mode).
    ASSERT_TRUE(pty_.Send(Input()));
    // The frame is taken on the reader thread, so the test has to wait for the flag. A SetOutputs
    // before that would store its bits and send nothing, and the Receive below would come back
    // short.
    ASSERT_TRUE(Eventually([&] { return link.LinkAlive(); }));
    link.SetOutputs(0x05);
    EXPECT_EQ(pty_.Receive(10), Hex({0x40, 0x80, 0x05, 0, 0, 0, 0, 0x0D, 0xC8, 0x00}));
    link.Set3DMode(1);
    link.SetOutputs(0x05);
    EXPECT_EQ(pty_.Receive(10), Hex({0x40, 0x80, 0x15, 0, 0, 0, 0, 0x0D, 0xD8, 0x00}));
    // The 3D bit is added while sending and does not enter the stored bits, which is how Stop can
    // send 0x05 although 3D mode is still on.
    EXPECT_EQ(link.OutputBits(), 0x05);

    // Stop: the stored bits without 3D, then disable.
    link.Stop();
    EXPECT_EQ(pty_.Receive(13), Cat({Hex({0x40, 0x80, 0x05, 0, 0, 0, 0, 0x0D, 0xC8, 0x00}), kDisable}));
    EXPECT_TRUE(link.LinkAlive()) << "the flag stays across Stop";
    link.SendAxes(0, 0, 0, 0);  // the port is gone: dropped without a fault
}

TEST_F(LinkTest, TheStopSequenceArrivesWholeOverManyCycles) {
    CMotion link;
    for (int cycle = 0; cycle < 40; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_TRUE(link.Start());
        // Both sources of the 3D bit: the flag, and 0x10 stored by the game.
        if (cycle % 2) {
            link.Set3DMode(1);
            link.SetOutputs(0x21);
        } else {
            link.Set3DMode(0);
            // 0x31 has 0x10 in the stored bits themselves, so Stop must mask the bit out and not
            // merely skip adding it: both branches end as 0x21. No input frame is ever sent here,
            // so SetOutputs puts nothing on the line and each cycle is exactly 16 bytes.
            link.SetOutputs(0x31);
        }
        link.Stop();
        const std::vector<cabsim::ParsedCommand> seen = Commands(pty_.Receive(16));
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0].kind, cabsim::CommandKind::kEnable);
        EXPECT_EQ(seen[1].kind, cabsim::CommandKind::kOutputOrAxis);
        EXPECT_EQ(seen[1].bits, 0x21);
        EXPECT_EQ(seen[2].kind, cabsim::CommandKind::kDisable);
    }
}

TEST_F(LinkTest, BadBytesOnTheLineDecodeOnlyTheValidFrames) {
    CountingLink link;
    ASSERT_TRUE(link.Start());
    pty_.Receive(3);
    cabsim::InputState last;
    last.buttonsA = 0x05;
    last.gunAX = 777;
    last.ranges[7] = 99;
    const Bytes valid[] = {Input(0x01), Input(0x80), Input(0x02), Input(0x03), Input(last)};
    Bytes badCheck = Input(0x80);
    // One flipped bit in the check byte makes the frame invalid. It carries the coin bit, but the
    // reader must drop it before CMotion sees it.
    badCheck[25] ^= 1;
    cabsim::InputState otherKind;
    // Well formed and therefore handed over by the reader, but CMotion must ignore its coin bit
    // because of the kind.
    otherKind.kind = 0x55;
    otherKind.buttonsA = 0x80;
    Bytes falseStarts;
    for (int i = 0; i < 2000; ++i) {
        // '@' and 0x0D at the frame's distance with a wrong check; no other '@' inside.
        Bytes f(26, static_cast<unsigned char>(i % 0x3F));
        f[0] = 0x40;
        f[1] = 0x80;
        f[24] = 0x0D;
        // Bytes 2 to 23 are 22 equal values and cancel out in the XOR, so the right check is 0xCD
        // in every one of these frames and the one written is 0xCC.
        f[25] = static_cast<unsigned char>(cabsim::XorOf(f.data(), 25) ^ 0x01);
        falseStarts.insert(falseStarts.end(), f.begin(), f.end());
    }
    Bytes garbage(1 << 20);
    for (size_t i = 0; i < garbage.size(); ++i) {
        garbage[i] = static_cast<unsigned char>((i * 131 + 7) % 251);
        // No start byte may occur in this megabyte, so the reader has to discard all of it and
        // still find the frames that follow.
        if (garbage[i] == 0x40) garbage[i] = 0x41;
    }
    // Stray '@' bytes stand directly before valid frames: one at the start, one with 0x80 before
    // valid[3], and a hundred before valid[4]. After a false start the scan may drop just that one
    // byte; skipping 26 would swallow the real frame behind it.
    const Bytes stream = Cat({Hex({0x00, 0x0D, 0x40}), valid[0], badCheck, valid[1], Input(otherKind), falseStarts,
                              valid[2], garbage, Hex({0x40, 0x80}), valid[3], Hex({0x0D}), Repeat(0x40, 100), valid[4]});
    std::thread sender([&] { pty_.Send(stream); });
    // Frames 0x80 .. : the five valid ones, and the frame of another kind passes the reader's rule.
    ASSERT_TRUE(Eventually([&] { return link.frames.load() == 6; })) << link.frames.load();
    sender.join();
    int buttons = 0, x = 0, ranges[8];
    link.GetGunAButtons(&buttons);
    link.GetGunAX(&x);
    link.GetAxisRange(ranges);
    EXPECT_EQ(buttons, 0x05);
    EXPECT_EQ(x, 777);
    EXPECT_EQ(ranges[7], 99);
    EXPECT_EQ(link.GetCoinsA(), 1) << "only the valid coin frame counts";
    link.Stop();

    // The same stream through the reader's scan in 1024-byte reads: the same frames, a short tail.
    cabinet::FrameScanner scanner;
    int frames = 0;
    for (size_t at = 0; at < stream.size();) {
        // Reads are cut by the room left in the scanner and not at frame borders, so a frame can
        // be split over two scans and its first part must be kept.
        const size_t n = std::min<size_t>(scanner.ReadRoom(), stream.size() - at);
        std::memcpy(scanner.ReadTarget(), stream.data() + at, n);
        at += n;
        scanner.Scan(static_cast<DWORD>(n), [&](const BYTE*, int) { ++frames; });
        // With 26 bytes in hand a candidate can be accepted or rejected, so a finished scan never
        // has more than 25 to carry over.
        ASSERT_LE(scanner.kept(), 25u);
    }
    EXPECT_EQ(frames, 6);
}

TEST_F(LinkTest, AVanishedDeviceIsReportedOnceAndStopStillCompletes) {
    OpenViewer();
    CMotion link;
    ASSERT_TRUE(link.Start());
    pty_.Receive(3);
    cabsim::InputState s;
    s.gunAX = 4242;
    ASSERT_TRUE(pty_.Send(Input(s)));
    ASSERT_TRUE(Eventually([&] { return link.LinkAlive(); }));
    pty_.CloseSlave();
    pty_.CloseMaster();
    // The reader's trace line is sent to this thread's viewer: handle it while waiting.
    ASSERT_TRUE(Eventually([&] {
        Pump();
        return link.LineLost() && !Lines().empty();
    }));
    EXPECT_EQ(Lines()[0].substr(0, 11), "$$@@Motion(");
    EXPECT_NE(Lines()[0].find("$$@@16$$@@COM1 lost"), std::string::npos) << Lines()[0];
    int x = 0;
    link.GetGunAX(&x);
    EXPECT_EQ(x, 4242) << "the getters keep the last frame";
    link.SendAxes(1, 2, 3, 4);  // goes nowhere, silently
    const auto before = std::chrono::steady_clock::now();
    link.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    Pump();
    // Neither the axis command nor Stop may add a second report after the line is lost.
    EXPECT_EQ(Lines().size(), 1u) << "reported once";
}

TEST_F(LinkTest, ADeviceMissingAtStartLeavesAHalfStateThatStopClears) {
    plat::SetSettingOverride("VELMORA_COM1", "/nonexistent/tty");
    CMotion link;
    EXPECT_FALSE(link.Start());
    // True here means that a port object exists, not that the line works. Callers cannot use a
    // repeated Start to retry a failed open; Stop has to come first.
    EXPECT_TRUE(link.Start()) << "the half state: a port object without an open port";
    EXPECT_EQ(Read(link).error, 1);
    link.SendAxes(1, 2, 3, 4);
    link.Stop();
    plat::SetSettingOverride("VELMORA_COM1", pty_.path());
    ASSERT_TRUE(link.Start()) << "after Stop the whole start runs again";
    EXPECT_EQ(pty_.Receive(3), kEnable);
    link.Stop();
}

TEST_F(LinkTest, AFailedReaderStartFailsTheLink) {
    CMotion link;
    cabinet::testing::FailNextReaderThreadStart();
    EXPECT_FALSE(link.Start());
    // Unlike a failed open, a failed reader start is undone completely, so the next Start makes a
    // full attempt without a Stop in between. The enable command proves that it was a real one.
    ASSERT_TRUE(link.Start());
    EXPECT_EQ(pty_.Receive(3), kEnable);
}

TEST_F(LinkTest, ADestroyedLinkStopsFirst) {
    auto* link = new CMotion();
    ASSERT_TRUE(link->Start());
    delete link;
    // All 16 bytes must be on the line by the time delete returns: the destructor runs the full
    // Stop sequence, with zero output bits since none were stored.
    EXPECT_EQ(Commands(pty_.Receive(16)).size(), 3u) << "enable, outputs, disable";
}

TEST_F(LinkTest, TheProcessLinkIsMadeOnceAndTheExitStepDestroysIt) {
    CreateMotionLink();
    CMotion* first = g_Motion;
    ASSERT_NE(first, nullptr);
    CreateMotionLink();
    EXPECT_EQ(g_Motion, first);
    ASSERT_TRUE(g_Motion->Start());
    DestroyMotionLink();
    EXPECT_EQ(g_Motion, nullptr);
    EXPECT_EQ(Commands(pty_.Receive(16)).size(), 3u);
    DestroyMotionLink();  // nothing left: nothing happens
}

// The keep-alive on the manual clock: the link starts on the real clock (Open waits for the
// reader's first pause), then the clock is switched.
class KeepAliveTest : public LinkTest {
protected:
    void TearDown() override {
        // Put back before the base teardown and also when a test ended early, so that no later
        // wait depends on a clock nobody advances.
        plat::ClockSetManual(false);
        LinkTest::TearDown();
    }
    // Stops the link on the real clock again (its short waits, a Read finishing, then pass on
    // their own), while the keep-alive has most of its 15 s still to wait: Stop must wake it.
    void StopOnRealClock(CMotion& link) {
        plat::ClockSetManual(false);
        const auto before = std::chrono::steady_clock::now();
        link.Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5))
            << "Stop does not wait out the keep-alive interval";
    }
};

TEST_F(KeepAliveTest, EveryFifteenSecondsAndNotBefore) {
    CMotion link;
    ASSERT_TRUE(link.Start());
    EXPECT_EQ(pty_.Receive(3), kEnable);
    plat::ClockSetManual(true);
    // The keep-alive thread must already be in its timed wait before the clock moves. If it
    // entered the wait afterwards, its 15 s would count from the new time and the advance would
    // not wake it.
    plat::testing::SpinUntilPendingTimedWaits(1);
    ASSERT_TRUE(plat::ClockAdvance(Ms(14999)));
    ASSERT_TRUE(plat::ClockAdvance(Ms(1)));
    // Asks for six bytes with a short limit although three are expected, so that a second enable
    // command would show up in the comparison.
    EXPECT_EQ(pty_.Receive(6, 200), kEnable) << "one keep-alive at 15000 ms, none at 14999";
    plat::testing::SpinUntilPendingTimedWaits(1);
    ASSERT_TRUE(plat::ClockAdvance(Ms(15000)));
    EXPECT_EQ(pty_.Receive(3), kEnable);
    StopOnRealClock(link);
    EXPECT_EQ(Commands(pty_.Receive(13)).size(), 2u);
}

TEST_F(KeepAliveTest, CommandsNeverInterleave) {
    CMotion link;
    ASSERT_TRUE(link.Start());
    std::atomic<bool> stop{false};
    Bytes received;
    // Keeps emptying the line while the others write, so the commands do not pile up unread. Until
    // the join, this thread alone touches `received`.
    std::thread far([&] {
        while (!stop.load()) {
            Bytes part = pty_.Receive(4096, 20);
            received.insert(received.end(), part.begin(), part.end());
        }
    });
    plat::ClockSetManual(true);
    std::atomic<int> axes{0};
    std::thread engine([&] {
        for (int i = 0; !stop.load(); ++i) {
            link.SendAxes(i, i + 1, i + 2, i + 3);
            // Counted after the call returns, so once the thread is joined the number equals the
            // axis frames sent.
            axes.fetch_add(1);
        }
    });
    constexpr int kKeepAlives = 40;
    for (int i = 0; i < kKeepAlives; ++i) {
        // Waiting for the keep-alive to be back in its wait makes each advance worth exactly one
        // enable command; two advances during one send could merge into one.
        plat::testing::SpinUntilPendingTimedWaits(1);
        ASSERT_TRUE(plat::ClockAdvance(Ms(15000)));
    }
    // Let the last keep-alive go out before the engine loop ends.
    while (axes.load() < 2000) std::this_thread::yield();
    plat::testing::SpinUntilPendingTimedWaits(1);
    stop.store(true);
    engine.join();
    StopOnRealClock(link);
    far.join();
    // The reading thread may end as soon as `stop` is set, before Stop has written its last
    // commands, so the remainder is collected here.
    Bytes rest = pty_.Drain(100);
    received.insert(received.end(), rest.begin(), rest.end());

    int enables = 0, axisFrames = 0, skipped = 0, disables = 0;
    for (const cabsim::ParsedCommand& c : Commands(received)) {
        switch (c.kind) {
            case cabsim::CommandKind::kEnable: ++enables; break;
            case cabsim::CommandKind::kDisable: ++disables; break;
            case cabsim::CommandKind::kSkipped: ++skipped; break;
            default: ++axisFrames; break;
        }
    }
    // Bytes that do not form a whole command are reported as skipped, so a command cut into by
    // another would show here. The exact counts below catch lost or doubled ones: 41 enables are
    // the one from Start and 40 from the keep-alive.
    EXPECT_EQ(skipped, 0);
    EXPECT_EQ(enables, 1 + kKeepAlives);
    EXPECT_EQ(disables, 1);
    EXPECT_EQ(axisFrames, axes.load() + 1) << "every axis frame and Stop's output frame";
}

}  // namespace
