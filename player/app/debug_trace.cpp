#include "player/app/debug_trace.h"

#include <atomic>
#include <cstdarg>

#include "platform/win32/errors.h"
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

// Searches the viewer: "DT ", else "DebugHelper ". Caches what it finds, null included.
HWND SearchViewer() {
    HWND viewer = ::FindWindowExA(nullptr, nullptr, nullptr, kViewerTitle);
    if (!viewer) viewer = ::FindWindowA(nullptr, kFallbackTitle);
    g_viewer.store(viewer);
    return viewer;
}

// Sends one message; false when `viewer` is no window (any other failure counts as sent: the
// viewer was there and did not take it in time).
bool Send(HWND viewer, const char* message, size_t length) {
    COPYDATASTRUCT data{};
    data.dwData = 0;
    data.cbData = static_cast<DWORD>(length + 1);
    data.lpData = const_cast<char*>(message);
    DWORD_PTR result = 0;
    // The platform never makes this wait for another process: the line is queued or dropped.
    if (::SendMessageTimeoutA(viewer, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_BLOCK,
                              kSendTimeoutMs, &result)) {
        return true;
    }
    return ::GetLastError() != ERROR_INVALID_WINDOW_HANDLE;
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

    // The first call of the process searches "DT " once. Then the cached window is used while it
    // is a window; the send itself tells (a window that is gone answers
    // ERROR_INVALID_WINDOW_HANDLE), which saves a probe of the viewer per line. Otherwise the
    // viewer is searched again and the line goes to what is found.
    if (!g_searched.exchange(true)) g_viewer.store(::FindWindowExA(nullptr, nullptr, nullptr, kViewerTitle));
    HWND viewer = g_viewer.load();
    if (viewer && Send(viewer, message, length)) return 0;
    viewer = SearchViewer();
    if (viewer) Send(viewer, message, length);
    return 0;
}

namespace trace {

void ResetViewerCacheForTesting() {
    g_viewer.store(nullptr);
    g_searched.store(false);
}

}  // namespace trace
