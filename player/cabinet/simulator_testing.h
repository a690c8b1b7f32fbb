// Test support: the cabinet simulator (cabsim) as a child process with a scenario file. It
// prints the path of its pseudo-terminal on its first line of output, which is returned.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace cabinet::testing {

// Writes `scenario` to `file`, starts `cabsim` with "--scenario file" and `extra` arguments,
// stores its process id in *pid and returns the line it will serve (empty on failure).
inline std::string SpawnSimulator(const char* cabsim, const std::string& file, const std::string& scenario,
                                  std::vector<std::string> extra, pid_t* pid) {
    std::ofstream(file) << scenario;
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {cabsim, "--scenario", file};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(pid, cabsim, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    return line;
}

}  // namespace cabinet::testing
