// dtview: a trace viewer. Owns a top-level window titled "DT " (or the title given), prints each
// trace line that reaches it by WM_COPYDATA, one per line as UTF-8, and says on standard error
// when it is ready. Ends with status 0 on SIGINT, SIGTERM or SIGHUP, or after --count lines; 2 on
// bad usage; 1 when the window cannot be made or reached by other programs.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/win32/errors.h"
#include "platform/win32/runtime_dir.h"
#include "platform/win32/window.h"
#include "tools/dtview/trace_line.h"

namespace {

constexpr char kUsage[] =
    "usage: dtview [--title TEXT] [--count N] [--output FILE]\n"
    "Shows the trace lines sent to the window titled TEXT (default \"DT \").\n"
    "  --title TEXT   the window title to own (trailing blanks count)\n"
    "  --count N      exit after N lines\n"
    "  --output FILE  write the lines to FILE instead of standard output\n"
    "  --help         show this text\n";

FILE* g_out = stdout;
long long g_limit = -1;  // lines until exit, or -1
long long g_lines = 0;

LRESULT ViewerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COPYDATA: {
            const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
            if (!data) return FALSE;
            std::string line = dtview::FormatTraceLine(static_cast<const char*>(data->lpData),
                                                       data->lpData ? data->cbData : 0);
            std::fprintf(g_out, "%s\n", line.c_str());
            std::fflush(g_out);
            if (g_limit >= 0 && ++g_lines >= g_limit) ::PostMessageA(hwnd, WM_CLOSE, 0, 0);
            return TRUE;
        }
        case WM_DESTROY:
            ::PostQuitMessage(0);
            return 0;
        default:
            return ::DefWindowProcA(hwnd, message, wParam, lParam);
    }
}

bool ParseCount(const char* text, long long* out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 1) return false;
    *out = value;
    return true;
}

int Usage(const char* problem) {
    std::fprintf(stderr, "dtview: %s\n%s", problem, kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string title = "DT ";
    const char* output = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg != "--title" && arg != "--count" && arg != "--output") return Usage(("unknown option " + arg).c_str());
        if (i + 1 >= argc) return Usage((arg + " needs a value").c_str());
        const char* value = argv[++i];
        if (arg == "--title") {
            title = value;
        } else if (arg == "--count") {
            if (!ParseCount(value, &g_limit)) return Usage("--count needs a whole number of at least 1");
        } else {
            output = value;
        }
    }
    if (title.empty()) return Usage("--title needs a text");

    // Signals are taken by one thread, which asks the window to close; every other thread
    // (the platform's included) inherits the blocked mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    if (output) {
        g_out = std::fopen(output, "w");
        if (!g_out) {
            std::fprintf(stderr, "dtview: cannot write %s: %s\n", output, std::strerror(errno));
            return 1;
        }
    }
    if (!plat::RuntimeDirectory()) {
        std::fprintf(stderr, "dtview: no usable runtime directory, so no other program can reach the viewer\n");
        return 1;
    }

    WNDCLASSA wc{};
    wc.lpfnWndProc = &ViewerProc;
    wc.lpszClassName = "DTViewer";
    if (!::RegisterClassA(&wc)) {
        std::fprintf(stderr, "dtview: cannot register the window class (error %u)\n", ::GetLastError());
        return 1;
    }
    HWND hwnd = ::CreateWindowExA(0, "DTViewer", title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
    if (!hwnd) {
        std::fprintf(stderr, "dtview: cannot create the window (error %u)\n", ::GetLastError());
        return 1;
    }

    std::thread signalThread([hwnd, signals] {
        int received = 0;
        sigwait(&signals, &received);
        ::PostMessageA(hwnd, WM_CLOSE, 0, 0);  // fails harmlessly once the window is gone
    });

    std::fprintf(stderr, "dtview: ready, window \"%s\"\n", title.c_str());
    std::fflush(stderr);

    MSG msg{};
    while (::GetMessageA(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageA(&msg);
    }
    // Wake the signal thread if no signal came, so it can be joined.
    pthread_kill(signalThread.native_handle(), SIGTERM);
    signalThread.join();
    if (g_out != stdout) std::fclose(g_out);
    return 0;
}
