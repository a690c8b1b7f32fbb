#include "player/app/debug_trace.h"

#include <atomic>
#include <cstdarg>

#include "platform/win32/window.h"
#include "player/app/trace_format.h"

namespace {

// The viewer window found last (null included) and whether the first search has run. One word
// each: calls on any thread read them and may overwrite them whole.
std::atomic<HWND> g_viewer{nullptr};
std::atomic<bool> g_searched{false};

constexpr char kViewerTitle[] = "DT ";
constexpr char kFallbackTitle[] = "DebugHelper ";
constexpr UINT kSendTimeoutMs = 10000;

// The viewer to send to: the cached window while it lives, else a new search ("DT ", then
// "DebugHelper "), whose result is cached. Null when neither exists.
HWND FindViewer() {
    if (!g_searched.exchange(true)) {
        g_viewer.store(::FindWindowExA(nullptr, nullptr, nullptr, kViewerTitle));
    }
    HWND viewer = g_viewer.load();
    if (viewer && ::IsWindow(viewer)) return viewer;
    viewer = ::FindWindowExA(nullptr, nullptr, nullptr, kViewerTitle);
    if (!viewer) viewer = ::FindWindowA(nullptr, kFallbackTitle);
    g_viewer.store(viewer);
    return viewer;
}

}  // namespace

int DebugTrace(const TraceSite* site, const char* format, ...) {
    if (!site) return 0;
    // One buffer per thread: calls from several threads never share it.
    thread_local char message[trace::kMessageBufferSize];
    va_list args;
    va_start(args, format);
    size_t length = trace::FormatTraceMessage(*site, format, args, message);
    va_end(args);

    HWND viewer = FindViewer();
    if (!viewer) return 0;
    COPYDATASTRUCT data{};
    data.dwData = 0;
    data.cbData = static_cast<DWORD>(length + 1);
    data.lpData = message;
    DWORD_PTR result = 0;
    // The platform never makes this wait for another process: the line is queued or dropped.
    ::SendMessageTimeoutA(viewer, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_BLOCK, kSendTimeoutMs,
                          &result);
    return 0;
}

namespace trace {

void ResetViewerCacheForTesting() {
    g_viewer.store(nullptr);
    g_searched.store(false);
}

}  // namespace trace
