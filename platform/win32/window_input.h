// Input injection into the process's windows, for tests (in process) and for programs run from a
// shell (an input script named by the setting VELMORA_WINDOW_INPUT). Keys and mouse buttons go
// through the target thread's queue as real input does; window actions (minimise, restore,
// maximise, focus, slider, button) run on the window's thread, the call waiting for them. The
// sequences each action produces are listed in docs/platform.md, "Windows and messages".
// Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "platform/win32/types.h"

namespace plat {

// ---- Keys and mouse ----

// Presses and releases key `virtualKey`: WM_KEYDOWN/WM_KEYUP to the focus window (else the active
// top-level window, else the first visible top-level window without owner). With `alt`, and for
// F10, the messages are WM_SYSKEYDOWN/WM_SYSKEYUP (Alt sets bit 29 of lParam). False when no
// window can take the key.
PLAT_API bool InjectKey(UINT virtualKey, bool alt = false);
// Only the press, or only the release.
PLAT_API bool InjectKeyDown(UINT virtualKey, bool alt = false);
PLAT_API bool InjectKeyUp(UINT virtualKey, bool alt = false);

// Moves the cursor to screen point (x, y), then presses and releases the left button there:
// WM_SETCURSOR (sent when the message is taken from the queue) before each of WM_LBUTTONDOWN and
// WM_LBUTTONUP, to the window under the point in its client coordinates. A press within 500 ms
// of the process clock and 4 pixels of the previous one, on a window whose class has CS_DBLCLKS,
// arrives as WM_LBUTTONDBLCLK. False when no window is under the point.
PLAT_API bool InjectClick(int x, int y);
// Two clicks at once (the second one a double click on a CS_DBLCLKS class).
PLAT_API bool InjectDoubleClick(int x, int y);
// Moves the cursor and sends WM_MOUSEMOVE (after WM_SETCURSOR) to the window under the point.
PLAT_API bool InjectMouseMove(int x, int y);

// ---- Window actions (on `hwnd`'s thread; false for a window that is not of this process) ----

PLAT_API bool InjectMinimize(HWND hwnd);  // ShowWindow(SW_MINIMIZE)
PLAT_API bool InjectRestore(HWND hwnd);   // ShowWindow(SW_RESTORE)
PLAT_API bool InjectMaximize(HWND hwnd);  // ShowWindow(SW_MAXIMIZE)
PLAT_API bool InjectFocus(HWND hwnd);     // SetFocus(hwnd)
PLAT_API bool InjectUnfocus(HWND hwnd);   // takes the focus away when it is in hwnd
PLAT_API bool InjectClose(HWND hwnd);     // posts WM_CLOSE (0, 0)

// Moves slider `id` of `dialog` to `position` (clamped to its range) and sends WM_HSCROLL
// (TB_THUMBPOSITION with the position, lParam the slider) to the dialog. False when the dialog
// has no such slider.
PLAT_API bool InjectSlider(HWND dialog, int id, int position);
// Clicks button or check box `id` of `dialog` (BM_CLICK: a check box toggles, then BN_CLICKED
// reaches the dialog in WM_COMMAND). False when there is no such button.
PLAT_API bool InjectButton(HWND dialog, int id);

// ---- The input script ----

// One action of an input script: its time (ms of the process clock after the script's start),
// its line, and what it does.
struct InputAction {
    enum class Kind { Key, Click, DoubleClick, Move, Minimize, Restore, Maximize, Focus, Unfocus, Close,
                      Slider, Button };
    LONGLONG ms = 0;
    int line = 0;
    Kind kind = Kind::Key;
    UINT key = 0;      // Key: virtual key
    bool alt = false;  // Key: with Alt
    int x = 0, y = 0;  // Click, DoubleClick, Move: screen point
    int id = 0;        // Slider, Button: control id
    int position = 0;  // Slider
};

// Parses a script: one action per line ("MS key NAME", "MS click X Y", "MS dblclick X Y",
// "MS move X Y", "MS minimize", "MS restore", "MS maximize", "MS focus", "MS unfocus",
// "MS close", "MS slider ID POS", "MS button ID"; NAME is F1-F12, A-Z, 0-9, ESCAPE, RETURN,
// SPACE, TAB, LEFT, RIGHT, UP or DOWN, with an optional "alt+" prefix; words without regard to
// case), blank lines and '#' comments, times in rising order. On the first bad line returns false
// and stores "line N: reason" in *error, leaving `actions` empty.
PLAT_API bool ParseInputScript(const std::string& text, std::vector<InputAction>* actions, std::string* error);

// Runs `text` as the process's input script from now on (replacing any script): its times count
// from this call. False for a bad script (nothing runs), with "window input: line N: reason" on
// standard error and in *error (may be null). The script named by VELMORA_WINDOW_INPUT is started
// the same way when the window system starts in the process (the first window class, window or
// queue). Window actions go to the first visible top-level window without owner, dialog actions
// to the visible dialog that holds the control id; an action waits, in order, until its time has
// come and such a window exists, and is run by that window's thread in its message loop.
PLAT_API bool StartInputScript(const std::string& text, std::string* error = nullptr);
// Stops the running script (its remaining actions are dropped).
PLAT_API void StopInputScript();
// How many actions of the running script are still waiting.
PLAT_API size_t PendingInputActions();

}  // namespace plat
