// Internal to the window system (not exported): the window table, the class table, the focus
// and cursor, and the geometry rules shared by the window, message, control, dialog and input
// files. One mutex guards all of it; it is never held while a window procedure runs, so every
// helper here that calls a procedure takes and drops the lock itself.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/window.h"

namespace plat::win {

struct ClassRecord {
    std::string name;
    UINT style = 0;
    WNDPROC proc = nullptr;
    int clsExtra = 0;
    int wndExtra = 0;
    HINSTANCE instance = nullptr;
    HICON icon = nullptr;
    HICON iconSmall = nullptr;
    HCURSOR cursor = nullptr;
    HBRUSH background = nullptr;
    bool builtin = false;
    int windows = 0;  // live windows of the class
};

// One recorded fill of a window's client area (for GetPixel).
struct Fill {
    RECT rect;
    COLORREF color;
};

enum class Life { Creating, Alive, Destroying };

struct Window {
    HWND hwnd = nullptr;
    DWORD thread = 0;
    std::shared_ptr<ClassRecord> cls;
    WNDPROC proc = nullptr;
    HINSTANCE instance = nullptr;
    DWORD style = 0;
    DWORD exStyle = 0;
    std::string text;
    HWND parent = nullptr;  // children only
    HWND owner = nullptr;   // top-level windows only
    int id = 0;
    LONG_PTR userData = 0;
    // Window rectangle: screen coordinates for top-level windows, the parent's client
    // coordinates for children. While minimised or maximised `restore` keeps the normal one.
    RECT rect{};
    RECT restore{};
    std::vector<HWND> children;  // creation order
    std::vector<unsigned char> extra;
    Life life = Life::Creating;
    bool needPaint = false;
    bool needErase = false;
    bool published = false;
    // Dialogs.
    bool isDialog = false;
    DLGPROC dlgProc = nullptr;
    LONG_PTR dlgResult = 0;
    LONG_PTR dlgUser = 0;
    // Controls.
    int check = BST_UNCHECKED;
    bool pressed = false;
    int tbMin = 0, tbMax = 100, tbPos = 0;
    std::vector<Fill> fills;

    bool IsChild() const { return (style & WS_CHILD) != 0; }
};

struct State {
    std::mutex mutex;
    std::map<HWND, std::shared_ptr<Window>> windows;
    std::vector<HWND> topLevel;  // creation order
    std::vector<HWND> zOrder;    // top-level windows, front first
    std::map<std::string, std::shared_ptr<ClassRecord>> classes;  // by lower-case name
    HWND focus = nullptr;
    HWND active = nullptr;
    POINT cursor{0, 0};
    // The cursor packed as x in the low and y in the high 32 bits, for reads without the lock.
    std::atomic<uint64_t> cursorPacked{0};
    int cursorCount = 0;
    HCURSOR currentCursor = nullptr;
    unsigned char keys[256] = {};
};

// The one state of the process (never destroyed).
State& GetState();

// Starts the window system once per process: built-in classes, endpoint delivery and the input
// script of VELMORA_WINDOW_INPUT. Every entry point that creates something calls it.
void StartWindowSystem();

// A handle value from the process's handle table that nothing else will ever get.
HWND NewWindowHandle();

// The window of `hwnd` when it is a live window of this process (any life stage), else null.
// State lock held.
Window* Find(State& s, HWND hwnd);
// As Find, taking the lock itself; the copy keeps the record alive.
std::shared_ptr<Window> Lookup(HWND hwnd);

// What the message paths need of a window, read without the state lock through a one-entry
// cache per thread. Any removal of a window or change of a procedure invalidates every cache
// (InvalidateFacts, state lock held or not).
struct WindowFacts {
    HWND hwnd = nullptr;
    WNDPROC proc = nullptr;
    DWORD thread = 0;
    bool mine = false;  // the window belongs to the calling thread
};
bool GetFacts(HWND hwnd, WindowFacts* out);
// The same facts as a pointer into the calling thread's cache (null: no such window); valid until
// the thread's next call into the window system.
const WindowFacts* FactsOf(HWND hwnd);
void InvalidateFacts();

// Lower-case A-Z only (names compare this way).
std::string FoldCase(const char* text);
// The class record of a name, or null. State lock held.
std::shared_ptr<ClassRecord> FindClass(State& s, const char* name);
// Enters a built-in class (procedures of controls.cpp and dialog.cpp).
void RegisterBuiltinClass(const char* name, WNDPROC proc, UINT style, HBRUSH background);

// The longest prefix of `text` of at most `room` bytes that ends between two characters of the
// ANSI code page.
size_t WholeCharacterPrefix(const std::string& text, size_t room);

// The procedures of the built-in classes (controls.cpp, dialog.cpp), and their registration.
LRESULT ButtonProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT StaticProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT TrackbarProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT DialogWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
void RegisterBuiltinClasses();

// ---- Geometry (state lock held) ----

// Screen size from VELMORA_SCREEN.
SIZE ScreenSize();
// The widths of the frame on each side for these styles.
RECT NonClientInsets(DWORD style, DWORD exStyle);
// The client size of a window.
SIZE ClientSize(const Window& w);
// Screen position of the client area's origin.
POINT ClientOrigin(State& s, const Window& w);
// The top-level window that holds `hwnd` (itself when top-level).
HWND TopLevelOf(State& s, HWND hwnd);
// Whether `hwnd` is `ancestor` or one of its descendants.
bool IsWithin(State& s, HWND hwnd, HWND ancestor);
// The deepest visible, enabled window under a screen point, or null.
HWND WindowFromPoint(State& s, POINT screen);
// The cursor without taking the lock.
POINT CursorPosition();
// Sets the cursor (state lock held).
void StoreCursor(State& s, POINT p);

// The first visible top-level window without owner (creation order), or null.
HWND FirstMainWindow(State& s);

// ---- Calls into windows (lock not held) ----

// Calls the window's procedure on this thread (the window must be this thread's).
LRESULT CallProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Sends to a window of this process, through its thread when it is another one (no limit).
LRESULT SendLocal(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Runs `fn` on the thread of `hwnd` (directly when it is this one), waiting for it.
bool RunOnWindowThread(HWND hwnd, const std::function<void()>& fn);

// Takes the windows of a thread that ends out of the tables, without messages (their procedures
// cannot run any more), and withdraws their endpoints.
void DropThreadWindows(DWORD thread);
// Makes the message queue of `thread` (a window's thread has one from the window's creation).
void EnsureQueue(DWORD thread);
// Posts an input message; a mouse message gets WM_SETCURSOR first when it is taken from the queue.
bool PostInput(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Queues WM_COPYDATA that came from another process to the window's thread as a sent message
// nobody waits for; `data` (with a 0 behind it) lives until the procedure returns.
void QueueCopyData(HWND hwnd, ULONG_PTR dwData, std::vector<char> data);

// Keeps the window's text (what DefWindowProcA does with WM_SETTEXT) and republishes a top-level
// window's title.
void SetStoredText(HWND hwnd, const char* text);
// The dialog procedure the next dialog window made on this thread starts with (dialog.cpp sets
// it right before it creates the window).
void SetPendingDialogProc(DLGPROC proc);
DLGPROC TakePendingDialogProc();

// Sends WM_SIZE with the window's size type and client size, and WM_MOVE when `moved`.
void NotifySizeMove(HWND hwnd, bool sized, bool moved);
// Moves the focus (SetFocus without the checks).
HWND MoveFocus(HWND hwnd);
// Wakes the queue of one thread (a script action is due for its window).
void WakeThread(DWORD thread);
// Wakes every thread queue (a window became visible: a waiting script action may run now).
void WakeAllQueues();

// ---- Endpoints and remote windows (window_remote.cpp) ----

// Publishes, renames and withdraws a top-level window for other processes.
void PublishWindow(HWND hwnd, const std::string& className, const std::string& title);
void RenameWindow(HWND hwnd, const std::string& className, const std::string& title);
void WithdrawWindow(HWND hwnd);
// Whether `hwnd` is a handle of another process's window, and the calls on it.
bool IsRemote(HWND hwnd);
bool RemoteAlive(HWND hwnd);
// Sends or posts to another process's window: 0 with the last error set on failure.
LRESULT RemoteMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool* ok);
// The first other-process window that matches, as a handle of this process, or null.
HWND FindRemote(const char* className, const char* title);
// Hands endpoint deliveries to the window system.
void InstallEndpointDelivery();

// ---- Input script (input_script.cpp) ----

// Starts the script of VELMORA_WINDOW_INPUT, if any.
void StartScriptFromSetting();
// Runs the due actions this thread may run; returns the ms until the next action is due for this
// thread's wait (INFINITE when nothing is due in time).
DWORD RunDueInputActions();

// ---- GDI (window_gdi.cpp) ----

// The colour of a brush handle, or false (null brush or unknown).
bool BrushColor(HBRUSH brush, COLORREF* color);

}  // namespace plat::win
