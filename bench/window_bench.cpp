// Messages of the window system against plain references in the same run: a posted message from
// PostMessageA through PeekMessageA and DispatchMessageA to the window procedure beside a
// mutex-guarded std::deque push and pop plus a direct call of the same procedure, and
// SendMessageA on the window's own thread beside the direct call.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/win32/settings.h"
#include "platform/win32/window.h"

namespace {

long g_handled = 0;

LRESULT CountingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_USER) {
        g_handled += static_cast<long>(wParam);
        return g_handled;
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

// One hidden top-level window of a counting class, its endpoint in a private runtime directory.
class BenchWindow {
public:
    BenchWindow() {
        std::string dir = (std::filesystem::temp_directory_path() / "velmora-winbench-XXXXXX").string();
        if (mkdtemp(dir.data())) {
            dir_ = dir;
            plat::SetSettingOverride("VELMORA_RUNTIME_DIR", dir_);
        }
        WNDCLASSA wc{};
        wc.lpfnWndProc = CountingProc;
        wc.lpszClassName = "VelmoraBenchWindow";
        RegisterClassA(&wc);
        hwnd_ = CreateWindowExA(0, "VelmoraBenchWindow", "bench", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                nullptr);
    }
    ~BenchWindow() {
        DestroyWindow(hwnd_);
        UnregisterClassA("VelmoraBenchWindow", nullptr);
        plat::ClearSettingOverride("VELMORA_RUNTIME_DIR");
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    HWND hwnd() const { return hwnd_; }

private:
    HWND hwnd_ = nullptr;
    std::string dir_;
};

void BM_PostPeekDispatch(benchmark::State& state) {
    BenchWindow window;
    MSG msg;
    for (auto _ : state) {
        PostMessageA(window.hwnd(), WM_USER, 1, 0);
        PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE);
        benchmark::DoNotOptimize(DispatchMessageA(&msg));
    }
}
BENCHMARK(BM_PostPeekDispatch);

void BM_Reference_DequePushPopDirectCall(benchmark::State& state) {
    BenchWindow window;
    std::mutex mutex;
    std::deque<MSG> queue;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(MSG{window.hwnd(), WM_USER, 1, 0, 0, {0, 0}});
        }
        MSG msg;
        {
            std::lock_guard<std::mutex> lock(mutex);
            msg = queue.front();
            queue.pop_front();
        }
        benchmark::DoNotOptimize(CountingProc(msg.hwnd, msg.message, msg.wParam, msg.lParam));
    }
}
BENCHMARK(BM_Reference_DequePushPopDirectCall);

void BM_SendMessageSameThread(benchmark::State& state) {
    BenchWindow window;
    for (auto _ : state) benchmark::DoNotOptimize(SendMessageA(window.hwnd(), WM_USER, 1, 0));
}
BENCHMARK(BM_SendMessageSameThread);

void BM_Reference_DirectCall(benchmark::State& state) {
    BenchWindow window;
    // Called through a pointer the compiler cannot see through, as a window procedure is.
    WNDPROC proc = CountingProc;
    benchmark::DoNotOptimize(proc);
    for (auto _ : state) benchmark::DoNotOptimize(proc(window.hwnd(), WM_USER, 1, 0));
}
BENCHMARK(BM_Reference_DirectCall);

}  // namespace
