// The cabinet link against the simulator: cabsim as a child process on its own pseudo-terminal,
// on the real clock, playing a scenario while the link runs, then checking the commands it saw.
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "player/cabinet/motion.h"
#include "player/cabinet/motion_testing.h"
#include "player/cabinet/simulator_testing.h"

namespace {

using cabinet::testing::Eventually;

// Owns a temporary directory for the scenario and the log, and the simulator's process. pid_ is
// above 0 only while there is a child to stop and reap.
class LinkAgainstSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cabsim-link-XXXXXX";
        // mkdtemp writes the unique name into the array itself, so it needs a writable buffer and
        // not a string literal.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        plat::SetSettingOverride("VELMORA_RUNTIME_DIR", dir_);  // no viewer of another process
    }
    void TearDown() override {
        // True only when a test ended before WaitSimulator. The check also matters because kill
        // with -1 would signal every process the user may signal. waitpid then reaps the child.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        plat::ClearSettingOverride("VELMORA_COM1");
        plat::ClearSettingOverride("VELMORA_RUNTIME_DIR");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Starts cabsim with `scenario` and returns the path of its line.
    std::string StartSimulator(const std::string& scenario) {
        log_ = dir_ + "/cabsim.log";
        return cabinet::testing::SpawnSimulator(CABSIM_PATH, dir_ + "/play.scn", scenario,
                                                {"--log", log_, "--exit-on-disable", "--duration", "60000"}, &pid_);
    }

    // Blocks until the simulator ends, so the link must have sent its disable command first.
    // Setting pid_ to -1 keeps TearDown from signalling a number the system may have given to
    // another process. A simulator killed by a signal gives -1.
    int WaitSimulator() {
        int status = 0;
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string Log() {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string dir_, log_;
    pid_t pid_ = -1;
};

TEST_F(LinkAgainstSimulator, CoinsStateAndCommandsFollowTheScenario) {
    // Two pulses of A and one of B must count as 2 and 1 however many frames each lasts. The noise
    // after them must change nothing. The last `set` comes after all of it, so its values mark the
    // point where everything before has been read.
    const std::string line = StartSimulator(
        "interval 10\n"
        "set ax=1000 ay=2000 ranges=1,2,3,4,5,6,7,8\n"
        "stream 200\n"
        "coin A 2\n"
        "coin A 3\n"
        "coin B 1\n"
        "other 0x81\n"
        "badcheck\n"
        "garbage 3000\n"
        "set a=0x05 bx=0x0304 rotation=0x21 speed=9\n"
        "stream 300\n"
        "end\n");
    ASSERT_FALSE(line.empty());
    plat::SetSettingOverride("VELMORA_COM1", line);

    CMotion link;
    ASSERT_TRUE(link.Start());
    int buttons = 0, bx = 0;
    // Waits for both values of the last `set`. Once they are there the coins have been counted, so
    // the totals can be checked without further waiting.
    ASSERT_TRUE(Eventually([&] {
        link.GetGunAButtons(&buttons);
        link.GetGunBX(&bx);
        return buttons == 0x05 && bx == 0x0304;
    })) << "the scenario's last state never arrived";
    EXPECT_EQ(link.GetCoinsA(), 2);
    EXPECT_EQ(link.GetCoinsB(), 1);
    int ax = 0, ay = 0, error = 0, rotate = 0, speed = 0, ranges[8];
    link.GetGunAX(&ax);
    link.GetGunAY(&ay);
    link.GetGunError(&error);
    link.GetWheel(&rotate, &speed);
    link.GetAxisRange(ranges);
    EXPECT_EQ(ax, 1000);
    EXPECT_EQ(ay, 2000);
    // Error and rotation are the same byte, so both read 0x21.
    EXPECT_EQ(error, 0x21);
    EXPECT_EQ(rotate, 0x21);
    EXPECT_EQ(speed, 9);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ranges[i], i + 1);

    // Sends nothing by itself; the flag joins the next commands, so 0x05 goes out as 0x15. The
    // third axis is 100 in every SendAxes call, which keeps even the first one, 0,0,100,0,
    // recognisable as an axis frame. In the last, -19 becomes 237.
    link.Set3DMode(1);
    link.SetOutputs(0x05);
    for (int i = 0; i < 20; ++i) link.SendAxes(i, -i, 100, 0);
    link.Stop();

    // The log is read only after the simulator has ended, so its closing summary is complete.
    EXPECT_EQ(WaitSimulator(), 0) << Log();
    const std::string log = Log();
    EXPECT_NE(log.find("] enable\n"), std::string::npos) << log;
    EXPECT_NE(log.find("output-or-axis bits=0x15 (gunA-vibrate,gunA-light,3d)"), std::string::npos) << log;
    EXPECT_NE(log.find("axis bits=0x15 (gunA-vibrate,gunA-light,3d) axes=19,237,100,0 (signed 19,-19,100,0)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("output-or-axis bits=0x05 (gunA-vibrate,gunA-light) axes=0,0,0,0 (signed"), std::string::npos) << log;
    EXPECT_NE(log.find("] disable\n"), std::string::npos) << log;
    // The two output commands are the one from SetOutputs and the one Stop sends to switch 3D off.
    // A single enable means that the link stopped before its first keep-alive was due.
    EXPECT_NE(log.find("summary: enable 1, disable 1, axis 20, output-or-axis 2"), std::string::npos) << log;
    EXPECT_NE(log.find("coin pulses A 2, B 1"), std::string::npos) << log;
    EXPECT_NE(log.find("summary: rules broken 0\n"), std::string::npos) << log;
}

}  // namespace
