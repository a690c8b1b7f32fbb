// Showing, sizing and placing windows on the virtual screen, painting state, focus, the virtual
// cursor and the key states.
#include <algorithm>

#include "platform/win32/errors.h"
#include "platform/win32/modal_dialog.h"
#include "platform/win32/thread.h"
#include "platform/win32/window_state.h"

using namespace plat::win;

namespace {

// Changes and reports the state of simulated windows: visibility, size, stacking order, pending
// paint, focus and input. Calls that alter a window follow one pattern: under the state mutex they
// look it up, update it and note what changed, then release the lock and send the resulting
// messages. That order matters because a window procedure may call back into these functions, and
// the mutex is not recursive. After the lock is released a window is referred to by handle only,
// since a message handler may destroy it. Child rectangles are relative to the parent's client
// area, top-level ones to the screen.
Window* FindOrFail(State& s, HWND hwnd) {
    Window* w = Find(s, hwnd);
    if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return w;
}

RECT ScreenRect() {
    SIZE screen = ScreenSize();
    return RECT{0, 0, screen.cx, screen.cy};
}

// Moves a top-level window within the z-order: to the front of its band (topmost windows first).
void Raise(State& s, HWND hwnd, bool topmost) {
    // Removing the handle first keeps it in the list once, and also lets a window that was not
    // listed yet be added.
    std::erase(s.zOrder, hwnd);
    auto at = s.zOrder.begin();
    if (!topmost) {
        // Steps over the leading topmost windows. With topmost T1 and T2 in front, raising B in
        // T1, T2, A, B gives T1, T2, B, A. A handle that no longer resolves also ends the scan.
        while (at != s.zOrder.end()) {
            Window* other = Find(s, *at);
            if (!other || !(other->exStyle & WS_EX_TOPMOST)) break;
            ++at;
        }
    }
    s.zOrder.insert(at, hwnd);
}

// A window being shown needs both background and content, so both flags are set. The caller holds
// the state lock.
void MarkShown(Window& w) {
    w.style |= WS_VISIBLE;
    w.needPaint = true;
    w.needErase = true;
}

bool FocusWithin(State& s, HWND hwnd) { return s.focus && IsWithin(s, s.focus, hwnd); }

// Takes the focus away from `hwnd`'s tree, with WM_KILLFOCUS (lock not held).
void DropFocusIn(HWND hwnd) {
    HWND focus = nullptr;
    {
        State& s = GetState();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Test and clearing happen under one lock, so focus that has meanwhile moved to another
        // tree is left alone. The active window is not changed.
        if (!FocusWithin(s, hwnd)) return;
        focus = s.focus;
        s.focus = nullptr;
    }
    SendLocal(focus, WM_KILLFOCUS, 0, 0);
}

}  // namespace

namespace plat::win {

// Reads the window afresh, so the messages carry its geometry at this moment, not what the caller
// saw. Must be called without the state lock. If the window is already gone, nothing is sent.
void NotifySizeMove(HWND hwnd, bool sized, bool moved) {
    WPARAM type = SIZE_RESTORED;
    SIZE client{};
    POINT origin{};
    {
        State& s = GetState();
        std::lock_guard<std::mutex> lock(s.mutex);
        Window* w = Find(s, hwnd);
        if (!w) return;
        // Minimized is tested first and wins if both bits are set.
        type = (w->style & WS_MINIMIZE) ? SIZE_MINIMIZED : (w->style & WS_MAXIMIZE) ? SIZE_MAXIMIZED : SIZE_RESTORED;
        client = ClientSize(*w);
        RECT nc = NonClientInsets(w->style, w->exStyle);
        // WM_MOVE reports the corner of the client area, not of the frame: a window at 100,50 with
        // insets of 4 and 24 reports 104,74.
        origin = POINT{w->rect.left + nc.left, w->rect.top + nc.top};
    }
    if (sized) SendLocal(hwnd, WM_SIZE, type, MAKELPARAM(client.cx, client.cy));
    if (moved) SendLocal(hwnd, WM_MOVE, 0, MAKELPARAM(origin.x, origin.y));
}

HWND MoveFocus(HWND hwnd) {
    HWND old = nullptr;
    {
        State& s = GetState();
        std::lock_guard<std::mutex> lock(s.mutex);
        old = s.focus;
        // Setting the focus to where it already is sends no messages.
        if (old == hwnd) return old;
        // The new focus is stored before either message goes out, so a handler calling GetFocus
        // during WM_KILLFOCUS already sees the new window.
        s.focus = hwnd;
        // Clearing the focus with a null handle leaves the active window as it was.
        if (hwnd) s.active = TopLevelOf(s, hwnd);
        // A previous focus window that no longer exists gets no WM_KILLFOCUS, and the new one is
        // told there was none.
        if (old && !Find(s, old)) old = nullptr;
    }
    if (old) SendLocal(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
    if (hwnd) SendLocal(hwnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
    return old;
}

}  // namespace plat::win

extern "C" {

// The switch edits the window under the lock and leaves in `then` which messages are due
// afterwards. The result is the earlier visibility, not success: FALSE also comes back when a
// hidden window was shown.
BOOL ShowWindow(HWND hwnd, int command) {
    enum class Then { Nothing, Minimized, Maximized, Restored } then = Then::Nothing;
    bool wasVisible = false;
    bool moved = false;
    {
        State& s = GetState();
        std::lock_guard<std::mutex> lock(s.mutex);
        Window* w = FindOrFail(s, hwnd);
        if (!w) return FALSE;
        wasVisible = (w->style & WS_VISIBLE) != 0;
        const bool iconic = (w->style & WS_MINIMIZE) != 0;
        const bool zoomed = (w->style & WS_MAXIMIZE) != 0;
        switch (command) {
        case SW_HIDE:
            w->style &= ~WS_VISIBLE;
            break;
        case SW_MINIMIZE:
        case SW_SHOWMINIMIZED:
        case SW_SHOWMINNOACTIVE:
            if (!wasVisible) MarkShown(*w);
            if (iconic) break;
            // When the window is maximized, `rect` is the enlarged rectangle and `restore` already
            // holds the normal one, so it must not be overwritten.
            if (!zoomed) w->restore = w->rect;
            w->style = (w->style | WS_MINIMIZE) & ~WS_MAXIMIZE;
            then = Then::Minimized;
            break;
        case SW_MAXIMIZE: {
            MarkShown(*w);
            if (zoomed) break;
            // Minimizing leaves `rect` alone and has already saved the normal rectangle, so only a
            // window in its normal state is saved here. At 10,20,110,120 on a 1920 by 1080 screen,
            // `restore` takes those values, `rect` becomes 0,0,1920,1080 and `moved` is true.
            if (!iconic) w->restore = w->rect;
            w->style = (w->style | WS_MAXIMIZE) & ~WS_MINIMIZE;
            // A maximized child keeps its rectangle; only its style changes.
            RECT full = w->IsChild() ? w->rect : ScreenRect();
            moved = full.left != w->rect.left || full.top != w->rect.top;
            w->rect = full;
            then = Then::Maximized;
            break;
        }
        case SW_RESTORE:
        case SW_SHOWNORMAL:
            MarkShown(*w);
            // A window in its normal state is just marked for painting; it gets no size message
            // and no focus.
            if (!iconic && !zoomed) break;
            moved = w->restore.left != w->rect.left || w->restore.top != w->rect.top;
            // Both bits go at once, so a window minimized from the maximized state returns
            // straight to its normal rectangle.
            w->style &= ~(WS_MINIMIZE | WS_MAXIMIZE);
            w->rect = w->restore;
            then = Then::Restored;
            break;
        case SW_SHOW:
        case SW_SHOWNA:
        case SW_SHOWNOACTIVATE:
            // Showing a window that is already visible does not cause another repaint.
            if (!wasVisible) MarkShown(*w);
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    switch (then) {
    case Then::Minimized:
        // Minimizing does not touch the rectangle, so only WM_SIZE is due. The focus goes
        // afterwards, as a minimized window should not keep it.
        NotifySizeMove(hwnd, true, false);
        DropFocusIn(hwnd);
        break;
    case Then::Maximized:
        NotifySizeMove(hwnd, true, moved);
        break;
    case Then::Restored:
        NotifySizeMove(hwnd, true, moved);
        MoveFocus(hwnd);
        break;
    case Then::Nothing:
        break;
    }
    if (command == SW_HIDE) DropFocusIn(hwnd);
    if (!wasVisible && command != SW_HIDE) WakeAllQueues();
    return wasVisible ? TRUE : FALSE;
}

BOOL UpdateWindow(HWND hwnd) {
    bool erase = false, paint = false;
    {
        State& s = GetState();
        std::lock_guard<std::mutex> lock(s.mutex);
        Window* w = FindOrFail(s, hwnd);
        if (!w) return FALSE;
        // A hidden window succeeds with its flags left set, so the painting is still due once it
        // is shown.
        if (!(w->style & WS_VISIBLE)) return TRUE;
        erase = w->needErase;
        paint = w->needPaint;
        // Cleared before WM_PAINT goes out, so that a BeginPaint in the handler does not erase the
        // background a second time.
        w->needErase = false;
    }
    if (erase) {
        HDC dc = GetDC(hwnd);
        CallProc(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
        ReleaseDC(hwnd, dc);
    }
    if (paint) {
        CallProc(hwnd, WM_PAINT, 0, 0);
        // Ends the pending paint even when the handler never called BeginPaint.
        ValidateRect(hwnd, nullptr);
    }
    return TRUE;
}

// The rectangle is ignored and the whole window is marked. Passing FALSE for `erase` does not
// cancel an erase that is already pending.
BOOL InvalidateRect(HWND hwnd, const RECT*, BOOL erase) {
    if (!hwnd) return TRUE;
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = FindOrFail(s, hwnd);
    if (!w) return FALSE;
    w->needPaint = true;
    if (erase) w->needErase = true;
    return TRUE;
}

BOOL ValidateRect(HWND hwnd, const RECT*) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = FindOrFail(s, hwnd);
    if (!w) return FALSE;
    w->needPaint = false;
    w->needErase = false;
    return TRUE;
}

BOOL IsWindowVisible(HWND hwnd) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Climbs from a child to its top-level window; one hidden ancestor makes the answer FALSE. The
    // loop runs out only when a handle on the way does not resolve, which also counts as not
    // visible.
    for (Window* w = Find(s, hwnd); w; w = w->IsChild() ? Find(s, w->parent) : nullptr) {
        if (!(w->style & WS_VISIBLE)) return FALSE;
        if (!w->IsChild()) return TRUE;
    }
    return FALSE;
}

BOOL IsIconic(HWND hwnd) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = Find(s, hwnd);
    return w && (w->style & WS_MINIMIZE) ? TRUE : FALSE;
}

BOOL IsZoomed(HWND hwnd) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = Find(s, hwnd);
    return w && (w->style & WS_MAXIMIZE) ? TRUE : FALSE;
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
    bool wasDisabled = false;
    {
        State& s = GetState();
        std::lock_guard<std::mutex> lock(s.mutex);
        Window* w = FindOrFail(s, hwnd);
        if (!w) return FALSE;
        wasDisabled = (w->style & WS_DISABLED) != 0;
        if (enable) {
            w->style &= ~WS_DISABLED;
        } else {
            w->style |= WS_DISABLED;
        }
    }
    // Equal values mean nothing changes, so no message is sent: enabling an enabled window
    // compares false with false. The result tells whether the window was disabled before.
    if (wasDisabled == !enable) return wasDisabled ? TRUE : FALSE;
    if (!enable) DropFocusIn(hwnd);
    SendLocal(hwnd, WM_ENABLE, enable ? TRUE : FALSE, 0);
    return wasDisabled ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND hwnd) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = Find(s, hwnd);
    return w && !(w->style & WS_DISABLED) ? TRUE : FALSE;
}

BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
    // Modal dialogs get the first chance; if that call takes the handle, its result is final and
    // the window table is not consulted.
    if (BOOL ok; plat::ModalDialogSetPos(hwnd, x, y, cx, cy, flags, &ok)) return ok;
    bool sized = false, moved = false, shown = false;
    {
        State& s = GetState();
        std::lock_guard<std::mutex> lock(s.mutex);
        Window* w = FindOrFail(s, hwnd);
        if (!w) return FALSE;
        RECT r = w->rect;
        if (!(flags & SWP_NOMOVE)) {
            LONG width = r.right - r.left, height = r.bottom - r.top;
            // Moving keeps the size: 10,10,110,60 moved to 30,40 becomes 30,40,130,90.
            r = RECT{x, y, x + width, y + height};
        }
        if (!(flags & SWP_NOSIZE)) {
            // Measured from the possibly moved corner, so this must follow the move step. Negative
            // sizes become 0.
            r.right = r.left + std::max(cx, 0);
            r.bottom = r.top + std::max(cy, 0);
        }
        moved = r.left != w->rect.left || r.top != w->rect.top;
        sized = (r.right - r.left) != (w->rect.right - w->rect.left) ||
                (r.bottom - r.top) != (w->rect.bottom - w->rect.top);
        w->rect = r;
        // Keeps the normal rectangle current, so a later restore returns here. While minimized or
        // maximized the saved one is left alone.
        if (!(w->style & (WS_MINIMIZE | WS_MAXIMIZE))) w->restore = r;
        // Only top-level windows take part in the z-order list.
        if (!(flags & SWP_NOZORDER) && !w->IsChild()) {
            if (insertAfter == HWND_TOPMOST) {
                w->exStyle |= WS_EX_TOPMOST;
                Raise(s, hwnd, true);
            } else if (insertAfter == HWND_NOTOPMOST) {
                w->exStyle &= ~WS_EX_TOPMOST;
                Raise(s, hwnd, false);
            } else if (insertAfter == HWND_BOTTOM) {
                std::erase(s.zOrder, hwnd);
                s.zOrder.push_back(hwnd);
            } else {
                // Any other `insertAfter`, null included, brings the window to the front of its
                // own band, topmost or not.
                Raise(s, hwnd, (w->exStyle & WS_EX_TOPMOST) != 0);
            }
        }
        if ((flags & SWP_SHOWWINDOW) && !(w->style & WS_VISIBLE)) {
            MarkShown(*w);
            shown = true;
        }
        if (flags & SWP_HIDEWINDOW) w->style &= ~WS_VISIBLE;
        if (sized && !(flags & SWP_NOREDRAW)) {
            w->needPaint = true;
            w->needErase = true;
        }
    }
    // Sends only what really changed; a call that sets the same rectangle again sends neither
    // message.
    NotifySizeMove(hwnd, sized, moved);
    if (flags & SWP_HIDEWINDOW) DropFocusIn(hwnd);
    if (shown) WakeAllQueues();
    return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint) {
    // Without `repaint` the window is not marked for painting, but WM_SIZE and WM_MOVE are still
    // sent.
    return SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER | (repaint ? 0 : SWP_NOREDRAW));
}

}  // extern "C"

namespace {

// Answers a rectangle of `hwnd` (the screen for the desktop) computed by `make` with the lock held.
template <class Make>
BOOL AnswerRect(HWND hwnd, LPRECT rect, Make make) {
    if (!rect) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The desktop is answered from the screen size, before the window table is searched.
    if (hwnd == GetDesktopWindow()) {
        *rect = ScreenRect();
        return TRUE;
    }
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = FindOrFail(s, hwnd);
    if (!w) return FALSE;
    *rect = make(s, *w);
    return TRUE;
}

// Moves `point` between screen and client coordinates of `hwnd` (sign +1: to the screen).
BOOL ShiftPoint(HWND hwnd, LPPOINT point, int sign) {
    if (!point) return FALSE;
    // For the desktop, client and screen coordinates are the same, so the point stays as it is.
    if (hwnd == GetDesktopWindow()) return TRUE;
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = FindOrFail(s, hwnd);
    if (!w) return FALSE;
    // With a client origin of 100,50 and sign -1, screen point 130,70 becomes 30,20; sign +1
    // reverses that.
    POINT origin = ClientOrigin(s, *w);
    point->x += sign * origin.x;
    point->y += sign * origin.y;
    return TRUE;
}

}  // namespace

extern "C" {

BOOL GetWindowRect(HWND hwnd, LPRECT rect) {
    if (BOOL ok; plat::ModalDialogRect(hwnd, rect, &ok)) return ok;
    return AnswerRect(hwnd, rect, [](State& s, const Window& w) {
        RECT r = w.rect;
        // Child rectangles are stored relative to the parent, so the parent's client origin is
        // added: 10,10,60,30 under an origin of 104,74 gives 114,84,164,104. If the parent cannot
        // be found, the stored values are returned unshifted.
        if (Window* parent = w.IsChild() ? Find(s, w.parent) : nullptr) {
            POINT base = ClientOrigin(s, *parent);
            r = RECT{r.left + base.x, r.top + base.y, r.right + base.x, r.bottom + base.y};
        }
        return r;
    });
}

BOOL GetClientRect(HWND hwnd, LPRECT rect) {
    return AnswerRect(hwnd, rect, [](State&, const Window& w) {
        SIZE client = ClientSize(w);
        return RECT{0, 0, client.cx, client.cy};
    });
}

BOOL ScreenToClient(HWND hwnd, LPPOINT point) { return ShiftPoint(hwnd, point, -1); }

BOOL ClientToScreen(HWND hwnd, LPPOINT point) { return ShiftPoint(hwnd, point, +1); }

BOOL AdjustWindowRectEx(LPRECT rect, DWORD style, BOOL, DWORD exStyle) {
    if (!rect) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Grows a client rectangle outwards by the same insets that the client calculations use, so
    // frame sizes agree. The menu argument has no effect.
    RECT nc = NonClientInsets(style, exStyle);
    rect->left -= nc.left;
    rect->top -= nc.top;
    rect->right += nc.right;
    rect->bottom += nc.bottom;
    return TRUE;
}

int GetSystemMetrics(int index) {
    switch (index) {
    case SM_CXSCREEN:
        return ScreenSize().cx;
    case SM_CYSCREEN:
        return ScreenSize().cy;
    case SM_CXBORDER:
    case SM_CYBORDER:
        // Frame widths come from the left inset of a style holding just that frame, and one value
        // serves both axes.
        return NonClientInsets(WS_BORDER, 0).left;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME:
        return NonClientInsets(WS_DLGFRAME, 0).left;
    case SM_CXFRAME:
    case SM_CYFRAME:
        return NonClientInsets(WS_THICKFRAME, 0).left;
    case SM_CXEDGE:
    case SM_CYEDGE:
        return NonClientInsets(0, WS_EX_CLIENTEDGE).left;
    case SM_CYCAPTION: {
        RECT nc = NonClientInsets(WS_CAPTION, 0);
        // The top inset covers border and title bar together; taking off the left inset, the
        // border alone, leaves the caption height.
        return nc.top - nc.left;
    }
    case SM_CXDOUBLECLK:
    case SM_CYDOUBLECLK:
        return 4;
    default:
        return 0;
    }
}

HWND SetFocus(HWND hwnd) {
    if (hwnd) {
        std::shared_ptr<Window> w = Lookup(hwnd);
        // A window that is being destroyed is refused, so the focus cannot settle on a handle
        // about to vanish. A null handle skips this check and clears the focus.
        if (!w || w->life == Life::Destroying) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
    }
    return MoveFocus(hwnd);
}

HWND GetFocus() {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.focus;
}

HWND GetActiveWindow() {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = Find(s, s.active);
    // The stored handle may be stale or its window hidden; both give null.
    return w && (w->style & WS_VISIBLE) ? s.active : nullptr;
}

BOOL GetCursorPos(LPPOINT point) {
    if (!point) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    *point = s.cursor;
    return TRUE;
}

BOOL SetCursorPos(int x, int y) {
    SIZE screen = ScreenSize();
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Clamped to the last pixel, so on a screen 1920 wide x ends up between 0 and 1919.
    StoreCursor(s, POINT{std::clamp<LONG>(x, 0, screen.cx - 1), std::clamp<LONG>(y, 0, screen.cy - 1)});
    return TRUE;
}

int ShowCursor(BOOL show) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Returns the count after the change; calls nest, so each hide needs a matching show.
    return show ? ++s.cursorCount : --s.cursorCount;
}

HCURSOR SetCursor(HCURSOR cursor) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return std::exchange(s.currentCursor, cursor);
}

SHORT GetKeyState(int virtualKey) {
    if (virtualKey < 0 || virtualKey > 255) return 0;
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A held key sets the top bit, which makes the SHORT negative, so tests for below zero and for
    // 0x8000 both work. The low toggle bit is never reported.
    return s.keys[virtualKey] ? static_cast<SHORT>(0x8000) : 0;
}

SHORT GetAsyncKeyState(int virtualKey) { return GetKeyState(virtualKey); }

}
