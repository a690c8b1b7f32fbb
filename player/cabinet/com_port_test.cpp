/*
 * Runs the serial reader against a pseudo-terminal, so the bytes cross a real tty and a real
 * reader thread. The fixture points the COM1 setting at the terminal's path; a test then starts
 * and opens a Recorder, sends bytes from the other end and compares what arrives. Recorder's
 * callbacks run on the reader thread and store their results under its own mutex, while the test
 * thread waits on the condition variable.
 */
#include "player/cabinet/com_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "platform/win32/serial_testing.h"
#include "platform/win32/settings.h"
#include "tools/cabsim/wire.h"

namespace {

using plat::testing::Pty;
using Bytes = std::vector<unsigned char>;

Bytes Frame(uint8_t buttonsA) {
    cabsim::InputState s;
    s.buttonsA = buttonsA;
    cabsim::InputFrame f = cabsim::EncodeInput(s);
    return Bytes(f.begin(), f.end());
}

// A reader that records its frames and its line losses.
class Recorder : public CComPort {
public:
    // The thread must end here: by the time the base destructor runs, the mutex, the list and this
    // class's OnFrame are gone, and a late frame would still need them. Tests that stopped the
    // reader themselves stop it a second time through this call.
    ~Recorder() override { Stop(); }

    void OnFrame(const BYTE* frame, LONG length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied, because the scanner's bytes are valid only during the call.
        frames_.emplace_back(frame, frame + length);
        changed_.notify_all();
    }
    void OnLineLost() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++losses_;
        changed_.notify_all();
    }

    // Waits (bounded, for a broken build) until `n` frames have come.
    std::vector<Bytes> WaitFrames(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is checked before sleeping, so frames that came earlier count. On timeout
        // the list is returned as it stands, and the caller's comparison fails instead of the test
        // hanging.
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return frames_.size() >= n; });
        return frames_;
    }
    int WaitLosses(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return losses_ >= n; });
        return losses_;
    }
    int losses() {
        std::lock_guard<std::mutex> lock(mutex_);
        return losses_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Bytes> frames_;
    int losses_ = 0;
};

class ComPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.ok());
        plat::SetSettingOverride("VELMORA_COM1", pty_.path());
    }
    void TearDown() override { plat::ClearSettingOverride("VELMORA_COM1"); }
    Pty pty_;
};

TEST_F(ComPortTest, OpenChecksTheRuleAndThePortObject) {
    Recorder reader;
    EXPECT_EQ(reader.Open('@', 26), E_FAIL) << "no port object before Start";
    ASSERT_EQ(reader.Start(), S_OK);
    EXPECT_EQ(reader.Open('@', 1), E_INVALIDARG);
    EXPECT_EQ(reader.Open('@', 65), E_INVALIDARG);
    ASSERT_EQ(reader.Open('@', 26), S_OK);
    // COM1 is open: a second Open only changes the rule. It waits for the reader's Read in
    // progress, which on an open, idle line returns only at the next line event, so bytes that
    // no rule takes for a frame start (0x00) are sent until the Open is through.
    auto second = std::async(std::launch::async, [&reader] { return reader.Open('#', 4); });
    while (second.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        ASSERT_TRUE(pty_.Send(Bytes{0x00}));
    }
    ASSERT_EQ(second.get(), S_OK);
    const Bytes small = {'#', 0x01, 0x0D, static_cast<unsigned char>('#' ^ 0x01 ^ 0x0D)};
    // A frame of the old rule goes first; it would be delivered if '@' and 26 still held. Only the
    // four-byte frame may arrive, with check byte 0x23 ^ 0x01 ^ 0x0D = 0x2F.
    Bytes line = Frame(0x01);
    line.insert(line.end(), small.begin(), small.end());
    ASSERT_TRUE(pty_.Send(line));
    EXPECT_EQ(reader.WaitFrames(1), std::vector<Bytes>{small});
    EXPECT_EQ(reader.Stop(), S_OK);
}

TEST_F(ComPortTest, FramesFromTheLineInOrder) {
    Recorder reader;
    ASSERT_EQ(reader.Start(), S_OK);
    ASSERT_EQ(reader.Open('@', 26), S_OK);
    const Bytes a = Frame(0x01), b = Frame(0x02), c = Frame(0x03);
    Bytes stream = {0x00, 0x13};
    stream.insert(stream.end(), a.begin(), a.end());
    stream.insert(stream.end(), b.begin(), b.begin() + 10);
    // These are 38 bytes: 2 strays, the 26 of a and 10 of b. The other 16 bytes of b go out only
    // after a has been delivered, so b cannot be whole before then.
    ASSERT_TRUE(pty_.Send(stream));
    EXPECT_EQ(reader.WaitFrames(1), std::vector<Bytes>{a});
    Bytes rest(b.begin() + 10, b.end());
    rest.insert(rest.end(), c.begin(), c.end());
    ASSERT_TRUE(pty_.Send(rest));
    EXPECT_EQ(reader.WaitFrames(3), (std::vector<Bytes>{a, b, c}));
    EXPECT_FALSE(reader.LineLost());
}

TEST_F(ComPortTest, WriteReachesTheLineOnlyWithAPortObject) {
    Recorder reader;
    const BYTE command[3] = {0x50, 0x90, 0x0D};
    reader.Write(command, 3);  // before Start: nothing, and no crash
    ASSERT_EQ(reader.Start(), S_OK);
    reader.Write(command, 3);  // port still closed: dropped
    ASSERT_EQ(reader.Open('@', 26), S_OK);
    reader.Write(command, 3);
    EXPECT_EQ(pty_.Receive(3), (Bytes{0x50, 0x90, 0x0D}));
    reader.Stop();
    reader.Write(command, 3);
    // The commands are all alike, so the Receive above cannot tell which write it saw; an empty
    // line here shows that just one of the four got through.
    EXPECT_TRUE(pty_.Drain(20).empty());
}

TEST_F(ComPortTest, StopReleasesAReaderWaitingForData) {
    // No bytes are sent, so the reader gets no data that could end its Read before Stop does.
    // Repeating lets Stop meet the thread at different points, before its Read or inside it.
    for (int i = 0; i < 20; ++i) {
        Recorder reader;
        ASSERT_EQ(reader.Start(), S_OK);
        ASSERT_EQ(reader.Open('@', 26), S_OK);
        EXPECT_EQ(reader.Stop(), S_OK);
        EXPECT_EQ(reader.Open('@', 26), E_FAIL) << "the port object is gone after Stop";
    }
}

TEST_F(ComPortTest, AFailedReaderStartLeavesNoPortObject) {
    Recorder reader;
    cabinet::testing::FailNextReaderThreadStart();
    EXPECT_EQ(reader.Start(), E_FAIL);
    EXPECT_EQ(reader.Open('@', 26), E_FAIL);
    // Stop has to cope with a reader that has no thread and no port object, and leave it fit for a
    // new Start.
    EXPECT_EQ(reader.Stop(), S_OK);
    ASSERT_EQ(reader.Start(), S_OK) << "the switch fails one start only";
    EXPECT_EQ(reader.Open('@', 26), S_OK);
}

TEST_F(ComPortTest, AVanishedDeviceIsReportedOnce) {
    Recorder reader;
    ASSERT_EQ(reader.Start(), S_OK);
    ASSERT_EQ(reader.Open('@', 26), S_OK);
    ASSERT_TRUE(pty_.Send(Frame(0x01)));
    // A delivered frame proves that the port is open and being read before the device goes away.
    ASSERT_EQ(reader.WaitFrames(1).size(), 1u);
    pty_.CloseSlave();
    pty_.CloseMaster();
    EXPECT_EQ(reader.WaitLosses(1), 1);
    EXPECT_TRUE(reader.LineLost());
    // Further failed passes (one each 100 ms) report nothing more; Stop ends them promptly.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(reader.Stop(), S_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    // Checked after Stop has waited for the thread, so the count can no longer change.
    EXPECT_EQ(reader.losses(), 1);
}

}  // namespace
