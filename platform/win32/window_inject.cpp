// Input injection: keys and mouse buttons through the target thread's queue, window actions on
// the window's own thread.
#include "platform/win32/window_input.h"

#include <cstdlib>

#include "platform/win32/clock.h"
#include "platform/win32/window_state.h"

using namespace plat::win;

namespace {

// The limit is inclusive: a press exactly 500 ms after the last one still pairs with it.
constexpr LONGLONG kDoubleClickTicks = 500 * (plat::kClockTicksPerSecond / 1000);
// Applied to x and y separately, so a press 4 pixels off on both axes still counts.
constexpr LONG kDoubleClickDistance = 4;

// The previous button press, for telling a double click.
struct LastPress {
    HWND hwnd = nullptr;
    LONGLONG when = 0;
    POINT at{};
    // False before the first press and again after a double click; the other fields mean nothing
    // then.
    bool valid = false;
};

// One record serves all windows, so a press on another window replaces it. The object is never
// deleted, which keeps it usable during static destruction.
LastPress& GetLastPress() {
    static LastPress* last = new LastPress;  // guarded by the state lock
    return *last;
}

// The caller must hold the state lock. A focus window is taken even if hidden, while the active
// window must be visible. The result may be null, which makes Key fail.
HWND KeyTarget(State& s) {
    if (Window* w = Find(s, s.focus); w && w->life == Life::Alive) return s.focus;
    if (Window* w = Find(s, s.active); w && w->life == Life::Alive && (w->style & WS_VISIBLE)) return s.active;
    return FirstMainWindow(s);
}

// Scan codes of the keys the scripts name, as a keyboard would report them (0 for others).
UINT ScanCode(UINT vk) {
    // F1 to F10 have consecutive codes, so F8 gives 0x3B + 7 = 0x42; F11 and F12 lie outside that
    // run.
    if (vk >= VK_F1 && vk <= VK_F10) return 0x3B + (vk - VK_F1);
    if (vk == VK_F11) return 0x57;
    if (vk == VK_F12) return 0x58;
    if (vk == VK_ESCAPE) return 0x01;
    if (vk == VK_RETURN) return 0x1C;
    if (vk == VK_SPACE) return 0x39;
    if (vk == VK_TAB) return 0x0F;
    return 0;
}

// Records the key state at once and then posts the message, so the state changes before the target
// has read anything. A release should pass the same `alt` as its press, or VK_MENU stays down.
bool Key(UINT vk, bool alt, bool down) {
    if (vk == 0 || vk > 255) return false;
    HWND target = nullptr;
    bool wasDown = false;
    {
        State& s = GetState();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Chosen before the key state is touched, so a failed call leaves the keys as they were.
        target = KeyTarget(s);
        if (!target) return false;
        wasDown = s.keys[vk] != 0;
        s.keys[vk] = down ? 1 : 0;
        if (alt) s.keys[VK_MENU] = down ? 1 : 0;
    }
    const bool system = alt || vk == VK_F10;
    UINT message = down ? (system ? WM_SYSKEYDOWN : WM_KEYDOWN) : (system ? WM_SYSKEYUP : WM_KEYUP);
    // Repeat count 1, scan code from bit 16, then the flags: 29 for Alt, 30 for "was down before",
    // 31 for release. Releasing F10 gives 0xC0440001. F10 alone is a system key but leaves bit 29
    // clear.
    DWORD lParam = 1u | (ScanCode(vk) << 16);
    if (alt) lParam |= 1u << 29;
    if (!down || wasDown) lParam |= 1u << 30;
    if (!down) lParam |= 1u << 31;
    return PostInput(target, message, vk, static_cast<LPARAM>(lParam));
}

// The window under the cursor after moving it to (x, y), and the point in its client area.
HWND PointTarget(int x, int y, POINT* client, LONGLONG* now, bool press, UINT* downMessage) {
    // Moving first matters: the cursor is held on the screen, so the hit test and client point
    // below use s.cursor, not x and y.
    SetCursorPos(x, y);
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    HWND hit = WindowFromPoint(s, s.cursor);
    if (!hit) return nullptr;
    Window* w = Find(s, hit);
    POINT origin = ClientOrigin(s, *w);
    *client = POINT{s.cursor.x - origin.x, s.cursor.y - origin.y};
    // A plain move skips this, so moving between two presses does not break a double click.
    if (press) {
        LastPress& last = GetLastPress();
        *now = plat::ClockCounter();
        const bool dbl = (w->cls->style & CS_DBLCLKS) && last.valid && last.hwnd == hit &&
                         *now - last.when <= kDoubleClickTicks && std::labs(s.cursor.x - last.at.x) <= kDoubleClickDistance &&
                         std::labs(s.cursor.y - last.at.y) <= kDoubleClickDistance;
        *downMessage = dbl ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN;
        // After a double click the next press starts a new pair.
        last = dbl ? LastPress{} : LastPress{hit, *now, s.cursor, true};
    }
    return hit;
}

bool IsClass(HWND hwnd, const char* name) {
    std::shared_ptr<Window> w = Lookup(hwnd);
    return w && FoldCase(w->cls->name.c_str()) == FoldCase(name);
}

// fn returns nothing, so the result cannot tell what ShowWindow or SetFocus achieved inside it.
bool OnThread(HWND hwnd, const std::function<void()>& fn) {
    if (!Lookup(hwnd)) return false;
    return RunOnWindowThread(hwnd, fn);
}

}  // namespace

namespace plat {

bool InjectKeyDown(UINT virtualKey, bool alt) { return Key(virtualKey, alt, true); }

bool InjectKeyUp(UINT virtualKey, bool alt) { return Key(virtualKey, alt, false); }

bool InjectKey(UINT virtualKey, bool alt) {
    return InjectKeyDown(virtualKey, alt) && InjectKeyUp(virtualKey, alt);
}

bool InjectClick(int x, int y) {
    POINT client{};
    LONGLONG now = 0;
    UINT down = WM_LBUTTONDOWN;
    HWND hit = PointTarget(x, y, &client, &now, true, &down);
    if (!hit) return false;
    // The release reuses the window and point found for the press, with no second hit test.
    LPARAM at = MAKELPARAM(client.x, client.y);
    return PostInput(hit, down, MK_LBUTTON, at) && PostInput(hit, WM_LBUTTONUP, 0, at);
}

// If a click on the same spot came just before, the first press here completes that pair and the
// second is a plain one.
bool InjectDoubleClick(int x, int y) { return InjectClick(x, y) && InjectClick(x, y); }

bool InjectMouseMove(int x, int y) {
    POINT client{};
    LONGLONG now = 0;
    UINT unused = 0;
    HWND hit = PointTarget(x, y, &client, &now, false, &unused);
    return hit && PostInput(hit, WM_MOUSEMOVE, 0, MAKELPARAM(client.x, client.y));
}

bool InjectMinimize(HWND hwnd) { return OnThread(hwnd, [hwnd] { ShowWindow(hwnd, SW_MINIMIZE); }); }

bool InjectRestore(HWND hwnd) { return OnThread(hwnd, [hwnd] { ShowWindow(hwnd, SW_RESTORE); }); }

bool InjectMaximize(HWND hwnd) { return OnThread(hwnd, [hwnd] { ShowWindow(hwnd, SW_MAXIMIZE); }); }

bool InjectFocus(HWND hwnd) { return OnThread(hwnd, [hwnd] { SetFocus(hwnd); }); }

bool InjectUnfocus(HWND hwnd) {
    return OnThread(hwnd, [hwnd] {
        HWND focus = GetFocus();
        // Focus in a descendant counts as focus in hwnd; focus elsewhere is left alone.
        if (focus && (focus == hwnd || IsChild(hwnd, focus))) MoveFocus(nullptr);
    });
}

// Posted, not run to completion: the window is still there until its thread takes the message.
bool InjectClose(HWND hwnd) { return Lookup(hwnd) && PostMessageA(hwnd, WM_CLOSE, 0, 0); }

bool InjectSlider(HWND dialog, int id, int position) {
    HWND slider = GetDlgItem(dialog, id);
    // TBM_ messages lie in the WM_USER range, where another window class may give the same number
    // a different meaning.
    if (!slider || !IsClass(slider, TRACKBAR_CLASSA)) return false;
    return OnThread(slider, [dialog, slider, position] {
        SendMessageA(slider, TBM_SETPOS, TRUE, position);
        // Read back because the slider clamps: the dialog must be told the position it really has.
        // The slider moves first, so a handler that queries it sees the new value.
        LRESULT now = SendMessageA(slider, TBM_GETPOS, 0, 0);
        SendMessageA(dialog, WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, now), reinterpret_cast<LPARAM>(slider));
    });
}

bool InjectButton(HWND dialog, int id) {
    HWND button = GetDlgItem(dialog, id);
    if (!button || !IsClass(button, WC_BUTTONA)) return false;
    return OnThread(button, [button] { SendMessageA(button, BM_CLICK, 0, 0); });
}

}  // namespace plat
