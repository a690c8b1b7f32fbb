// The default handling of window messages.
#include <cstring>

#include "platform/win32/window_state.h"

using namespace plat::win;

namespace {

// A snapshot of what the default handling needs from the window and its class, so that no message
// is sent while the state lock is held.
struct DefaultFacts {
    bool child = false;
    HWND parent = nullptr;
    HWND top = nullptr;
    UINT classStyle = 0;
    HBRUSH brush = nullptr;
    HCURSOR cursor = nullptr;
};

// Returns false for an unknown window and leaves the defaults in place. The lock ends with this
// function, which lets DefWindowProcA call DestroyWindow or SendLocal freely.
bool Facts(HWND hwnd, DefaultFacts* f) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = Find(s, hwnd);
    if (!w) return false;
    f->child = w->IsChild();
    f->parent = w->parent;
    f->top = TopLevelOf(s, hwnd);
    f->classStyle = w->cls->style;
    f->brush = w->cls->background;
    f->cursor = w->cls->cursor;
    return true;
}

}  // namespace

extern "C" {

LRESULT DefWindowProcA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    DefaultFacts f;
    if (!Facts(hwnd, &f)) return 0;
    switch (message) {
    case WM_NCCREATE:
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
    // Bit 29 of lParam is set while Alt is down. Going through WM_SYSCOMMAND applies the
    // CS_NOCLOSE test to the top-level window's own class.
    case WM_SYSKEYDOWN:
        // Alt+F4 asks the top-level window to close; other system keys do nothing here.
        if (wParam == VK_F4 && (lParam & (1 << 29))) SendLocal(f.top, WM_SYSCOMMAND, SC_CLOSE, 0);
        return 0;
    case WM_SYSCOMMAND:
        // The low four bits of wParam are reserved by the system, so they are masked off before
        // the comparison. Sending WM_CLOSE lets the window's procedure decide what closing means.
        if ((wParam & 0xFFF0) == SC_CLOSE && !(f.classStyle & CS_NOCLOSE)) SendLocal(hwnd, WM_CLOSE, 0, 0);
        return 0;
    case WM_SETTEXT:
        SetStoredText(hwnd, reinterpret_cast<const char*>(lParam));
        return TRUE;
    case WM_GETTEXT:
        return GetWindowTextA(hwnd, reinterpret_cast<char*>(lParam), static_cast<int>(wParam));
    case WM_GETTEXTLENGTH:
        return GetWindowTextLengthA(hwnd);
    case WM_ERASEBKGND: {
        COLORREF color;
        // Without a brush that yields a colour nothing is filled, and 0 tells the sender that the
        // background was not erased.
        if (!f.brush || !BrushColor(f.brush, &color)) return 0;
        RECT client;
        GetClientRect(hwnd, &client);
        FillRect(reinterpret_cast<HDC>(wParam), &client, f.brush);
        return 1;
    }
    case WM_PAINT: {
        PAINTSTRUCT ps;
        // The empty begin and end pair validates the update region; otherwise the window would
        // keep asking to be painted.
        BeginPaint(hwnd, &ps);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_SETCURSOR:
        // A parent may set the cursor for its children first.
        if (f.child && f.parent && SendLocal(f.parent, WM_SETCURSOR, wParam, lParam)) return TRUE;
        // Reached when no parent answered TRUE. The low word of lParam is the hit-test code, so
        // the class cursor applies to the client area alone.
        if (LOWORD(lParam) == HTCLIENT && f.cursor) {
            SetCursor(f.cursor);
            return TRUE;
        }
        return FALSE;
    default:
        return 0;
    }
}

}
