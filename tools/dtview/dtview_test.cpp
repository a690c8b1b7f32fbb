// The trace viewer: its line format, and the program itself run as a child process that
// receives real trace lines from this process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win32/settings.h"
#include "player/app/cp936_texts.h"
#include "player/app/debug_trace.h"
#include "tools/dtview/trace_line.h"

extern char** environ;

namespace {

std::string Line(const std::string& bytes) { return dtview::FormatTraceLine(bytes.data(), bytes.size()); }

TEST(DtviewLine, Table) {
    struct Case {
        std::string message;
        std::string shown;
    };
    const Case cases[] = {
        {"$$@@GameLaunch(557)$$@@4096$$@@res = 0", "GameLaunch(557) [4096] res = 0"},
        {"$$@@Motion(443)$$@@16$$@@", "Motion(443) [16] "},
        {"$$@@a(b)(12)$$@@16$$@@x", "a(b)(12) [16] x"},            // the line is the last pair
        {"$$@@50%d(7)$$@@4096$$@@%s", "50%d(7) [4096] %s"},         // bytes, not formats
        {"$$@@f(1)$$@@16$$@@one\r\ntwo\n", "f(1) [16] one\\r\\ntwo\\n"},
        {std::string("$$@@f(1)$$@@16$$@@") + cp936::kExitQuestion, "f(1) [16] Exit？"},
        {"$$@@f(1)$$@@16$$@@bad \x81 byte", "f(1) [16] bad \xEF\xBF\xBD byte"},
        {"plain text", "plain text"},                               // no markers: as it came
        {"$$@@f(x)$$@@16$$@@t", "$$@@f(x)$$@@16$$@@t"},             // a line that is not a number
        {"$$@@f(1)$$@@lvl$$@@t", "$$@@f(1)$$@@lvl$$@@t"},
        {"$$@@f(1)$$@@16", "$$@@f(1)$$@@16"},
        {"$$@@f1$$@@16$$@@t", "$$@@f1$$@@16$$@@t"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Line(c.message), c.shown) << c.message;
    }
}

TEST(DtviewLine, NeverReadsPastTheSizeAndStopsAtZero) {
    const char bytes[] = {'$', '$', '@', '@', 'f', '(', '1', ')', '$', '$', '@', '@', '1', '6', '$', '$', '@', '@',
                          'a', 'b', 'c'};
    // No terminator within the size: the text ends with the size.
    EXPECT_EQ(dtview::FormatTraceLine(bytes, sizeof bytes), "f(1) [16] abc");
    EXPECT_EQ(dtview::FormatTraceLine(bytes, sizeof bytes - 2), "f(1) [16] a");
    const char zero[] = "$$@@f(1)$$@@16$$@@ab\0hidden";
    EXPECT_EQ(dtview::FormatTraceLine(zero, sizeof zero), "f(1) [16] ab");
    EXPECT_EQ(dtview::FormatTraceLine(nullptr, 10), "");
}

// A private runtime directory for this process and the viewers it starts.
class ViewerProcess : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/dtview-test-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir_ = buf.data();
        plat::SetSettingOverride("VELMORA_RUNTIME_DIR", dir_);
        trace::ResetViewerCacheForTesting();
    }
    void TearDown() override {
        for (pid_t pid : children_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        trace::ResetViewerCacheForTesting();
        plat::ClearSettingOverride("VELMORA_RUNTIME_DIR");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    struct Child {
        pid_t pid = -1;
        int out = -1;
        int err = -1;
    };

    // Starts dtview with `args`, its output and errors on pipes.
    Child Start(const std::vector<std::string>& args) {
        int out[2], err[2];
        EXPECT_EQ(pipe(out), 0);
        EXPECT_EQ(pipe(err), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        std::vector<std::string> argStore = {DTVIEW_PATH};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argStore) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStore = {"VELMORA_RUNTIME_DIR=" + dir_};
        for (char** e = environ; *e; ++e) {
            if (std::strncmp(*e, "VELMORA_RUNTIME_DIR=", 20) != 0) envStore.push_back(*e);
        }
        std::vector<char*> envp;
        for (std::string& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
        Child child;
        int rc = posix_spawn(&child.pid, DTVIEW_PATH, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        EXPECT_EQ(rc, 0) << "cannot start " << DTVIEW_PATH;
        child.out = out[0];
        child.err = err[0];
        if (rc == 0) children_.push_back(child.pid);
        return child;
    }

    // One line from `fd` without its '\n'; false at the end of the stream. A guard of 60 s
    // turns a viewer that hangs into a failure instead of a stuck test.
    static bool ReadLine(int fd, std::string* line) {
        line->clear();
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0) {
                ADD_FAILURE() << "no output from dtview";
                return false;
            }
            char c;
            ssize_t n = read(fd, &c, 1);
            if (n <= 0) return !line->empty();
            if (c == '\n') return true;
            *line += c;
        }
    }

    // Waits until the viewer says it is ready.
    static void WaitReady(const Child& child) {
        std::string line;
        ASSERT_TRUE(ReadLine(child.err, &line));
        ASSERT_NE(line.find("ready"), std::string::npos) << line;
    }

    // The exit status of a child (128 + signal when a signal ended it).
    int Wait(Child& child) {
        int status = 0;
        EXPECT_EQ(waitpid(child.pid, &status, 0), child.pid);
        std::erase(children_, child.pid);
        close(child.out);
        close(child.err);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string dir_;
    std::vector<pid_t> children_;
};

TEST_F(ViewerProcess, PrintsTheTraceLinesItReceives) {
    Child viewer = Start({"--count", "5"});
    WaitReady(viewer);

    static constexpr TraceSite launch = {"GameLaunch", 557, kTraceInfo};
    static constexpr TraceSite error = {"GameLaunch", 12, kTraceError};
    static constexpr TraceSite dt = {"UserDT", 1, kTraceInfo};
    EXPECT_EQ(DebugTrace(&launch, "res = %d", 0), 0);
    EXPECT_EQ(DebugTrace(&error, "Attribute m_bStereo = %d", 1), 0);
    EXPECT_EQ(DebugTrace(&launch, "%s", cp936::kExitQuestion), 0);
    EXPECT_EQ(DebugTrace(&dt, "%s", "one\r\ntwo"), 0);
    std::string big(70000, 'x');
    EXPECT_EQ(DebugTrace(&dt, "%s", big.c_str()), 0);

    std::string line;
    ASSERT_TRUE(ReadLine(viewer.out, &line));
    EXPECT_EQ(line, "GameLaunch(557) [4096] res = 0");
    ASSERT_TRUE(ReadLine(viewer.out, &line));
    EXPECT_EQ(line, "GameLaunch(12) [16] Attribute m_bStereo = 1");
    ASSERT_TRUE(ReadLine(viewer.out, &line));
    EXPECT_EQ(line, "GameLaunch(557) [4096] Exit？");
    ASSERT_TRUE(ReadLine(viewer.out, &line));
    EXPECT_EQ(line, "UserDT(1) [4096] one\\r\\ntwo");
    ASSERT_TRUE(ReadLine(viewer.out, &line));
    const std::string header = "$$@@UserDT(1)$$@@4096$$@@";
    EXPECT_EQ(line, "UserDT(1) [4096] " + std::string(65535 - header.size(), 'x'));
    EXPECT_EQ(Wait(viewer), 0) << "dtview ends after --count lines";
}

TEST_F(ViewerProcess, FallbackTitleAndOutputFile) {
    const std::string file = dir_ + "/lines.txt";
    Child viewer = Start({"--title", "DebugHelper ", "--count", "1", "--output", file});
    WaitReady(viewer);
    static constexpr TraceSite site = {"Motion", 443, kTraceError};
    DebugTrace(&site, "Load Ok");
    EXPECT_EQ(Wait(viewer), 0);
    std::ifstream in(file);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "Motion(443) [16] Load Ok");
}

TEST_F(ViewerProcess, AViewerThatDoesNotReadBlocksNoCaller) {
    // Its lines go to /dev/null: this test reads none of them, and a full pipe would stall it.
    Child viewer = Start({"--output", "/dev/null"});
    WaitReady(viewer);
    ASSERT_EQ(kill(viewer.pid, SIGSTOP), 0);  // it reads nothing from now on
    static constexpr TraceSite site = {"UserDT", 5, kTraceInfo};
    std::string big(60000, 'z');
    // A thousand lines of 60 KB overflow any socket buffer; each call still returns at once. The
    // calls run on a thread of their own so that a call that waits shows as a failure here.
    auto calls = std::async(std::launch::async, [&big] {
        int sum = 0;
        for (int i = 0; i < 1000; ++i) sum += DebugTrace(&site, "%d %s", i, big.c_str());
        return sum;
    });
    ASSERT_EQ(calls.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a call waited for the viewer";
    EXPECT_EQ(calls.get(), 0);
    ASSERT_EQ(kill(viewer.pid, SIGCONT), 0);
    kill(viewer.pid, SIGTERM);
    EXPECT_EQ(Wait(viewer), 0);
}

TEST_F(ViewerProcess, ASignalEndsItWithStatusZero) {
    Child viewer = Start({});
    WaitReady(viewer);
    kill(viewer.pid, SIGTERM);
    EXPECT_EQ(Wait(viewer), 0);
}

TEST_F(ViewerProcess, BadUsageExitsWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--count", "0"}, {"--count", "many"}, {"--count"}, {"--bogus"}, {"--title", ""}, {"extra"},
    };
    for (const auto& args : cases) {
        Child viewer = Start(args);
        std::string line;
        ASSERT_TRUE(ReadLine(viewer.err, &line));
        EXPECT_NE(line.find("dtview:"), std::string::npos) << line;
        EXPECT_EQ(Wait(viewer), 2) << (args.empty() ? "" : args[0]);
    }
    Child help = Start({"--help"});
    std::string line;
    ASSERT_TRUE(ReadLine(help.out, &line));
    EXPECT_NE(line.find("usage: dtview"), std::string::npos);
    EXPECT_EQ(Wait(help), 0);
}

}  // namespace
