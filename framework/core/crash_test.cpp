// Real crashes: a child process enables the crash handler and faults; the test checks how it
// ended, the dialog lines it logged and the dump it left, with an independent reader and LLDB.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/media/minidump_testing.h"

// Run starts the child program with a fault mode and a dump path, sends its two output streams
// into files of the test's own directory, waits for it and gathers the wait status, both texts and
// the printed facts. The tests then compare separate accounts of one fault: the wait status, the
// dialog lines that DialogLine cuts out of the error text, and the dump read back from disk. The
// thread id, load base and call target differ from run to run, so the expected values for them
// come from the child's facts.
extern char** environ;

namespace {

struct ChildResult {
    // The raw value from waitpid; it has to go through WIFSIGNALED and WTERMSIG before it means
    // anything.
    int status = 0;
    std::string out;  // the facts the child printed
    std::string err;  // the dialog's log
    // Keyed by the name before the equals sign. The tests read it with at(), so a fact the child
    // did not print throws and fails the test.
    std::map<std::string, unsigned long long> facts;
};

// A file that cannot be opened gives an empty string, not an error.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class CrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array; afterwards it holds
        // the real directory name.
        char pattern[] = "/tmp/crash_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        dump_ = dir_ + "/crash.dmp";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    ChildResult Run(const std::string& mode, const std::string& dump) {
        ChildResult r;
        const std::string out = dir_ + "/out", err = dir_ + "/err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // O_TRUNC matters because one test calls Run several times in the same directory: without
        // it, the tail of a longer earlier log could be taken for this child's output.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The sanitizers' own fault handling stays out of the child's way.
        std::vector<std::string> env;
        // The compared lengths, 13 and 20, include the equals sign, so only variables with exactly
        // these names are dropped. The child thus inherits neither setting from whoever runs the
        // tests.
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0 && std::strncmp(*e, "VELMORA_MESSAGE_BOX=", 20) != 0)
                env.push_back(*e);
        env.push_back("ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0");
        std::vector<char*> envp;
        // These pointers lead into the strings of env, so they are taken only after its last
        // push_back; a later one could move the strings and leave them dangling.
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = CRASH_CHILD_PATH;
        std::vector<char*> argv = {program.data(), const_cast<char*>(mode.c_str()), const_cast<char*>(dump.c_str()),
                                   nullptr};
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(waitpid(pid, &r.status, 0), pid);
        r.out = ReadAll(out);
        r.err = ReadAll(err);
        std::istringstream lines(r.out);
        std::string line;
        // A line "tid=4711" becomes facts["tid"] = 4711. Lines without an equals sign are skipped,
        // and a value that does not start with a number makes stoull throw.
        while (std::getline(lines, line)) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) r.facts[line.substr(0, eq)] = std::stoull(line.substr(eq + 1));
        }
        return r;
    }

    // Returns the text between the key and the end of its line. For "crash dialog 1004:
    // crash_child" at offset 0 the key takes 19 characters and the newline is at 30, which leaves
    // 30 - 0 - 19 = 11 characters. An absent line yields a marker that equals none of the expected
    // texts.
    static std::string DialogLine(const ChildResult& r, int id) {
        const std::string key = "crash dialog " + std::to_string(id) + ": ";
        const size_t at = r.err.find(key);
        if (at == std::string::npos) return "<missing>";
        return r.err.substr(at + key.size(), r.err.find('\n', at) - at - key.size());
    }

    std::string dir_;
    std::string dump_;
};

// Eight digits are the minimum, not a limit: 0x10 gives 00000010, while 0x7F0000001000 keeps its
// twelve digits.
std::string Hex8(unsigned long long v) {
    char text[32];
    std::snprintf(text, sizeof text, "%08llX", v);
    return text;
}

TEST_F(CrashTest, EachFaultEndsByItsSignalWithTheDialogAndAValidDump) {
    struct Case {
        const char* mode;
        int signal;
        std::string exception;  // 1012; "" = see below
        uint32_t code;
    } cases[] = {
        {"read0", SIGSEGV, "C0000005  (ACCESS VIOLATION, Reading Address: 00000000)", 0xC0000005},
        {"write10", SIGSEGV, "C0000005  (ACCESS VIOLATION, Writing Address: 00000010)", 0xC0000005},
        {"call", SIGSEGV, "", 0xC0000005},
        {"div0", SIGFPE, "C0000094  INT DIVIDE BY ZERO", 0xC0000094},
        {"ud2", SIGILL, "C000001D  ILLEGAL INSTRUCTION", 0xC000001D},
        {"bus", SIGBUS, "C0000006  IN PAGE ERROR", 0xC0000006},
        {"abort", SIGABRT, "40000015  <unkown exception>", 0x40000015},
        {"throw", SIGABRT, "40000015  <unkown exception>", 0x40000015},
        {"overflow", SIGSEGV, "C00000FD  STACK OVERFLOW", 0xC00000FD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Without this, a child that wrote no dump could pass on the file left by the previous
        // case.
        std::filesystem::remove(dump_);
        const ChildResult r = Run(c.mode, dump_);
        // The child exits with 2, 3 or 4 when it could not fault as asked, so a normal exit stops
        // the test here and shows that status.
        ASSERT_TRUE(WIFSIGNALED(r.status)) << "status " << r.status << "\n" << r.err;
        EXPECT_EQ(WTERMSIG(r.status), c.signal);
        const unsigned long long tid = r.facts.at("tid");
        // Only the "call" case has no fixed text: its address is known once the child has unmapped
        // the page and printed it.
        if (c.exception.empty()) {
            const unsigned long long target = r.facts.at("target");
            EXPECT_EQ(DialogLine(r, 1012), "C0000005  (ACCESS VIOLATION, Reading Address: " + Hex8(target) + ")");
            EXPECT_EQ(DialogLine(r, 1013), Hex8(target) + " : " + std::string(32, '?'));
        } else {
            EXPECT_EQ(DialogLine(r, 1012), c.exception);
        }
        EXPECT_EQ(DialogLine(r, 1004), "crash_child");
        EXPECT_NE(r.err.find("crash dialog: answered OK\n"), std::string::npos) << r.err;

        struct stat st;
        // lstat does not follow a symbolic link, so the regular-file check is about the path
        // itself.
        ASSERT_EQ(lstat(dump_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const plat::testing::Dump dump = plat::testing::ReadDumpFile(dump_);
        ASSERT_TRUE(dump.errors.empty()) << dump.errors.front();
        EXPECT_EQ(dump.version & 0xFFFF, 0xA793u);
        EXPECT_EQ(dump.architecture, 9);
        EXPECT_EQ(dump.platformId, 0x8201u);
        ASSERT_TRUE(dump.hasException);
        EXPECT_EQ(dump.exceptionThread, tid);
        // The dump carries the signal number as the exception code, and the Windows-style code
        // travels in the flags.
        EXPECT_EQ(dump.exceptionCode, static_cast<uint32_t>(c.signal));
        EXPECT_EQ(dump.exceptionFlags, c.code);
        EXPECT_EQ(dump.exceptionAddress, dump.exceptionContextRip);
        // Only "read0" and "write10" get here. The first parameter is the kind of access, 0 for a
        // read and 1 for a write; the second is the address touched.
        if (c.code == 0xC0000005 && std::string(c.mode) != "call") {
            ASSERT_EQ(dump.exceptionParameters.size(), 2u);
            EXPECT_EQ(dump.exceptionParameters[0], std::string(c.mode) == "write10" ? 1u : 0u);
            EXPECT_EQ(dump.exceptionParameters[1], std::string(c.mode) == "write10" ? 0x10u : 0u);
        }
        // In the overflow case the main thread is waiting for the faulting one, yet the dump is
        // expected to hold the faulting thread alone.
        ASSERT_EQ(dump.threads.size(), 1u);
        const auto& thread = dump.threads[0];
        EXPECT_EQ(thread.id, tid);
        EXPECT_EQ(thread.rip, dump.exceptionAddress);
        EXPECT_GT(thread.stackSize, 0u);
        // With rsp at 0x10000, the start must lie above 0xFF80 and below 0x20000. In the other
        // cases rsp must fall inside the saved range.
        if (c.code == 0xC00000FD) {
            // The stack pointer is in the guard area: the range starts just above it.
            EXPECT_GT(thread.stackStart, thread.rsp - 128);
            EXPECT_LT(thread.stackStart, thread.rsp + 65536);
        } else {
            EXPECT_LE(thread.stackStart, thread.rsp);
            EXPECT_GT(thread.stackStart + thread.stackSize, thread.rsp);
        }
        bool program = false;
        // Module names may carry a path, so only the last component is compared.
        for (const auto& m : dump.modules)
            if (std::filesystem::path(m.name).filename() == "crash_child") {
                program = true;
                EXPECT_EQ(m.base, r.facts.at("base"));
            }
        EXPECT_TRUE(program);

        bool found = false;
        const std::string lldb = plat::testing::LldbOnDump(dump_, &found);
        if (found) {
            // The comma closes the number, so thread 123 does not match a line about thread 1234.
            EXPECT_NE(lldb.find("tid = " + std::to_string(tid) + ","), std::string::npos) << lldb;
            EXPECT_NE(lldb.find("crash_child"), std::string::npos) << lldb;
        }
    }
}

// Both threads spin until the other has arrived and then read address 0. Which one gets reported
// is open and the child prints no tid in this mode, so the test only asks that the dump's single
// thread be its exception thread.
TEST_F(CrashTest, TwoThreadsFaultingAtOnceGiveOneDialogAndOneDump) {
    const ChildResult r = Run("race", dump_);
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
    EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
    size_t dialogs = 0;
    for (size_t at = r.err.find("crash dialog: answered"); at != std::string::npos;
         at = r.err.find("crash dialog: answered", at + 1))
        ++dialogs;
    EXPECT_EQ(dialogs, 1u) << r.err;
    const plat::testing::Dump dump = plat::testing::ReadDumpFile(dump_);
    ASSERT_TRUE(dump.errors.empty()) << dump.errors.front();
    ASSERT_TRUE(dump.hasException);
    EXPECT_EQ(dump.exceptionCode, static_cast<uint32_t>(SIGSEGV));
    EXPECT_EQ(dump.exceptionFlags, 0xC0000005u);
    ASSERT_EQ(dump.threads.size(), 1u);
    EXPECT_EQ(dump.threads[0].id, dump.exceptionThread);
}

TEST_F(CrashTest, WithoutADumpPathTheDialogStillRuns) {
    const ChildResult r = Run("read0", "-");
    ASSERT_TRUE(WIFSIGNALED(r.status));
    EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
    EXPECT_EQ(DialogLine(r, 1012), "C0000005  (ACCESS VIOLATION, Reading Address: 00000000)");
    EXPECT_FALSE(std::filesystem::exists(dump_));
    // Listing the directory also catches a dump or temporary file left under another name. The
    // names are sorted because directory iteration has no fixed order.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"err", "out"}));
}

}  // namespace
