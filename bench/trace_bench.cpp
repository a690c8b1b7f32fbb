// The player's trace channel. References, in the same run: snprintf of the same line and
// sendto(2) of its bytes on a Unix datagram socket (what a live viewer costs at the least), and
// two opendir/readdir scans of the endpoint directory (the two window searches a call pays when
// no viewer runs).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/runtime_dir.h"
#include "platform/win32/settings.h"
#include "platform/win32/window.h"
#include "player/app/debug_trace.h"

// Times DebugTrace under two conditions, with a dtview child listening and with no viewer started,
// and times hand-written system call loops for comparison. Apart from the socket reference, each
// benchmark points the process-wide VELMORA_RUNTIME_DIR override at a fresh temporary directory
// before it creates a viewer or window, so endpoints from other runs stay out of the measurement.
// Teardown goes the other way: the viewer or window goes first, then the override, then the
// directory. The two DebugTrace benchmarks also reset the viewer cache before and after their
// loops, because it outlives a single benchmark.
extern char** environ;

namespace {

constexpr TraceSite kSite = {"GameLaunch", 557, kTraceInfo};

// mkdtemp replaces the trailing XXXXXX in place, so it gets a writable, NUL-terminated copy. The
// result is empty when no directory could be made.
std::string MakeDir(const char* stem) {
    std::string pattern = std::string("/tmp/") + stem + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

// A dtview child process owning "DT " in its own runtime directory, ready when made.
class Viewer {
public:
    // Blocks until the child ends its first line on standard error or closes it. If the pipe or
    // the spawn fails, pid_ stays or becomes -1 and ready() returns false.
    explicit Viewer(const std::string& runtimeDir) {
        int err[2];
        if (pipe(err) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        std::string path = DTVIEW_PATH;
        std::string a1 = "--output", a2 = "/dev/null";
        char* argv[] = {path.data(), a1.data(), a2.data(), nullptr};
        // The setting override lives only in this process, so the child receives the directory
        // through its environment. An inherited entry of the same name is dropped (20 is the
        // length of the prefix with its equals sign), leaving exactly one.
        std::vector<std::string> envStore = {"VELMORA_RUNTIME_DIR=" + runtimeDir};
        for (char** e = environ; *e; ++e) {
            if (std::strncmp(*e, "VELMORA_RUNTIME_DIR=", 20) != 0) envStore.push_back(*e);
        }
        std::vector<char*> envp;
        // Pointers are taken only once envStore is complete, since a growing vector moves its
        // strings and would leave them dangling.
        for (std::string& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // While the parent held the write end, a child that died before printing a newline would
        // never produce end of file, and the read loop would hang.
        close(err[1]);
        // Ready when it says so on standard error.
        std::string line;
        char c;
        while (pid_ > 0 && read(err[0], &c, 1) == 1 && c != '\n') line += c;
        close(err[0]);
        ready_ = line.find("ready") != std::string::npos;
    }
    // The guard matters because kill with -1 signals every process the caller may signal. Waiting
    // reaps the child, so it is gone before the caller removes its directory.
    ~Viewer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

void BM_DebugTraceToLiveViewer(benchmark::State& state) {
    const std::string dir = MakeDir("trace-bench-live");
    plat::SetSettingOverride("VELMORA_RUNTIME_DIR", dir);
    trace::ResetViewerCacheForTesting();
    {
        // The inner scope ends the viewer before the cache reset and the directory removal.
        Viewer viewer(dir);
        if (!viewer.ready()) {
            state.SkipWithError("dtview did not start");
        } else {
            int frame = 0;
            for (auto _ : state) {
                DebugTrace(&kSite, "frame %d attribute %s", ++frame, "RenderStereo");
            }
        }
    }
    trace::ResetViewerCacheForTesting();
    plat::ClearSettingOverride("VELMORA_RUNTIME_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
// Wall time is used because the receiving side works outside the benchmark thread, whose CPU time
// would not show waiting.
BENCHMARK(BM_DebugTraceToLiveViewer)->UseRealTime();

void BM_Reference_SnprintfSendto(benchmark::State& state) {
    const std::string dir = MakeDir("trace-bench-ref");
    const std::string path = dir + "/ref.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    int receiver = socket(AF_UNIX, SOCK_DGRAM, 0);
    int sender = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (receiver < 0 || sender < 0 || bind(receiver, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        state.SkipWithError("no datagram socket");
        return;
    }
    // Another thread drains the socket, as the viewer does.
    std::atomic<bool> stop{false};
    // The 100 ms poll timeout lets the thread notice stop even when no datagram arrives.
    std::thread drain([&] {
        std::vector<char> buf(70000);
        while (!stop.load()) {
            pollfd p{receiver, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) (void)recv(receiver, buf.data(), buf.size(), 0);
        }
    });
    char line[1024];
    int frame = 0;
    for (auto _ : state) {
        // The first iteration yields $$@@GameLaunch(557)$$@@, the numeric level, then $$@@frame 1
        // attribute RenderStereo.
        int n = std::snprintf(line, sizeof line, "$$@@%s(%d)$$@@%d$$@@frame %d attribute %s", kSite.file, kSite.line,
                              kSite.level, ++frame, "RenderStereo");
        // The extra byte sends the terminating NUL. MSG_DONTWAIT makes a full queue return an
        // error instead of stalling the loop.
        benchmark::DoNotOptimize(sendto(sender, line, static_cast<size_t>(n) + 1, MSG_DONTWAIT,
                                        reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    }
    // The thread uses the receiver descriptor and stop by reference, so it must be joined before
    // the sockets close.
    stop = true;
    drain.join();
    close(sender);
    close(receiver);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_Reference_SnprintfSendto)->UseRealTime();

// The player's own window is published in the endpoint directory, as in a running player.
HWND MainWindow() {
    // The class is not unregistered here and the registration result is ignored, so later calls
    // rely on the class from the first. Without WS_VISIBLE the window stays hidden.
    WNDCLASSA wc{};
    wc.lpfnWndProc = &DefWindowProcA;
    wc.lpszClassName = "TraceBenchMain";
    RegisterClassA(&wc);
    return CreateWindowExA(0, "TraceBenchMain", "GameLaunch", WS_POPUP, 0, 0, 800, 600, nullptr, nullptr, nullptr,
                           nullptr);
}

void BM_DebugTraceNoViewer(benchmark::State& state) {
    const std::string dir = MakeDir("trace-bench-none");
    plat::SetSettingOverride("VELMORA_RUNTIME_DIR", dir);
    HWND main = MainWindow();
    trace::ResetViewerCacheForTesting();
    int frame = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(DebugTrace(&kSite, "frame %d attribute %s", ++frame, "RenderStereo"));
    }
    DestroyWindow(main);
    plat::ClearSettingOverride("VELMORA_RUNTIME_DIR");
    trace::ResetViewerCacheForTesting();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_DebugTraceNoViewer);

void BM_Reference_TwoEndpointDirectoryScans(benchmark::State& state) {
    const std::string dir = MakeDir("trace-bench-scan");
    plat::SetSettingOverride("VELMORA_RUNTIME_DIR", dir);
    // The endpoint directory as the platform makes it, holding the player's own window.
    HWND main = MainWindow();
    auto runtime = plat::RuntimeDirectory();
    // Resolved once outside the timed loop, so only opening, reading and closing the directory are
    // measured.
    const std::string windows = (runtime ? *runtime : dir) + "/windows";
    for (auto _ : state) {
        for (int scan = 0; scan < 2; ++scan) {
            DIR* d = opendir(windows.c_str());
            if (!d) continue;
            while (dirent* e = readdir(d)) benchmark::DoNotOptimize(e);
            closedir(d);
        }
    }
    DestroyWindow(main);
    plat::ClearSettingOverride("VELMORA_RUNTIME_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_Reference_TwoEndpointDirectoryScans);

}  // namespace
