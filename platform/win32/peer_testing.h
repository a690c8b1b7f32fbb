// Test support for the cross-process tests: a fixture with a private runtime directory (set as
// an in-process override, so parallel tests never meet) and a child process running the peer
// program (testlib/peer.cpp) with that directory, spoken to line by line.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/settings.h"

extern char** environ;

namespace plat::testing {

// A running peer. Its standard input closes when the object goes, which ends it.
class Peer {
public:
    Peer(const std::string& runtimeDir, const std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> env = {"VELMORA_RUNTIME_DIR=" + runtimeDir};
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("VELMORA_RUNTIME_DIR=", 0) != 0) env.push_back(*e);
        }
        std::vector<std::string> argv = {PEER_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> argp, envp;
        for (auto& a : argv) argp.push_back(a.data());
        for (auto& e : env) envp.push_back(e.data());
        argp.push_back(nullptr);
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, PEER_PATH, &actions, nullptr, argp.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() { Wait(); }

    pid_t pid() const { return pid_; }

    void Say(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(write(toChild_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // The next line the peer prints; "" when it ended or stayed silent for a long time (a
    // failure bound, never a wait for time to pass).
    std::string Line() {
        for (;;) {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            pollfd p{fromChild_, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0) return "";
            char chunk[4096];
            const ssize_t n = read(fromChild_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Closes its standard input and waits for it to end; its exit status.
    int Wait() {
        if (toChild_ >= 0) close(toChild_);
        toChild_ = -1;
        int status = -1;
        if (pid_ > 0) waitpid(pid_, &status, 0);
        pid_ = -1;
        if (fromChild_ >= 0) close(fromChild_);
        fromChild_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buffer_;
};

class RuntimeDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velmora_rt_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        SetSettingOverride("VELMORA_RUNTIME_DIR", dir_);
    }
    void TearDown() override {
        ClearSettingOverride("VELMORA_RUNTIME_DIR");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string dir_;
};

}  // namespace plat::testing
