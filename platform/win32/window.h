// The window and message system: window classes, top-level and child windows, one message queue
// per thread, sent and posted messages, the default handling of DefWindowProcA, geometry on a
// virtual screen (VELMORA_SCREEN, default 1920x1080), focus, a virtual cursor, the standard
// controls (button, check box, static text, trackbar), dialogs from registered in-memory
// templates (dialog_template.h) and a minimal GDI (window DC, solid brushes, FillRect).
//
// Window handles are never reused: a destroyed window's handle answers ERROR_INVALID_WINDOW_HANDLE
// for ever. A window belongs to the thread that created it: its procedure runs only on that
// thread, and the window goes, without messages, when that thread ends. A send to a window of
// another thread of the process is queued to that thread and handled in its next GetMessageA,
// PeekMessageA or WaitMessage, while the sender waits (on the process clock) and handles
// messages sent to its own windows meanwhile. Top-level windows are
// also visible to other processes of the same user: FindWindowA finds theirs, and WM_COPYDATA and
// WM_CLOSE cross to them. Every call is thread-safe; no window procedure is called with an
// internal lock held, so a procedure may call any of these functions.
#pragma once

#include "platform/win32/gdi.h"
#include "platform/win32/types.h"

// Handles of the user-interface objects.
typedef struct HMENU__* HMENU;
typedef struct HDC__* HDC;
typedef struct HBRUSH__* HBRUSH;
typedef struct HICON__* HICON;
typedef HICON HCURSOR;
typedef struct HFONT__* HFONT;
typedef void* HGDIOBJ;
typedef WORD ATOM;
typedef DWORD COLORREF;
typedef DWORD_PTR* PDWORD_PTR;

typedef LRESULT (*WNDPROC)(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
typedef INT_PTR (*DLGPROC)(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

#define RGB(r, g, b) \
    (static_cast<COLORREF>(static_cast<BYTE>(r) | (static_cast<WORD>(static_cast<BYTE>(g)) << 8) | \
                           (static_cast<DWORD>(static_cast<BYTE>(b)) << 16)))
#define GetRValue(c) (static_cast<BYTE>(c))
#define GetGValue(c) (static_cast<BYTE>((c) >> 8))
#define GetBValue(c) (static_cast<BYTE>((c) >> 16))
#define CLR_INVALID 0xFFFFFFFFu

#define MAKEWPARAM(l, h) (static_cast<WPARAM>(static_cast<DWORD>(MAKELONG(l, h))))
#define MAKELPARAM(l, h) (static_cast<LPARAM>(static_cast<DWORD>(MAKELONG(l, h))))
#define MAKELRESULT(l, h) (static_cast<LRESULT>(static_cast<DWORD>(MAKELONG(l, h))))
#define GET_X_LPARAM(lp) (static_cast<int>(static_cast<SHORT>(LOWORD(lp))))
#define GET_Y_LPARAM(lp) (static_cast<int>(static_cast<SHORT>(HIWORD(lp))))
// A resource named by number, as the template and icon calls take it.
#define MAKEINTRESOURCEA(i) (reinterpret_cast<LPSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define IS_INTRESOURCE(p) ((reinterpret_cast<ULONG_PTR>(p) >> 16) == 0)

struct POINT {
    LONG x;
    LONG y;
};
typedef POINT* LPPOINT;
static_assert(sizeof(POINT) == 8);

struct SIZE {
    LONG cx;
    LONG cy;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;  // GetTickCount() when the message was queued
    POINT pt;    // the cursor (screen coordinates) when the message was queued
};
typedef MSG* LPMSG;

struct WNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
};

struct WNDCLASSEXA {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
    HICON hIconSm;
};

// What WM_NCCREATE and WM_CREATE carry in lParam: the arguments of CreateWindowExA, with the
// position and size already resolved (CW_USEDEFAULT replaced).
struct CREATESTRUCTA {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCSTR lpszName;
    LPCSTR lpszClass;
    DWORD dwExStyle;
};
typedef CREATESTRUCTA* LPCREATESTRUCTA;

// The data of WM_COPYDATA (lParam points at it; wParam is the sender's window or 0).
struct COPYDATASTRUCT {
    ULONG_PTR dwData;
    DWORD cbData;
    PVOID lpData;
};
typedef COPYDATASTRUCT* PCOPYDATASTRUCT;

struct PAINTSTRUCT {
    HDC hdc;
    BOOL fErase;
    RECT rcPaint;
    BOOL fRestore;
    BOOL fIncUpdate;
    BYTE rgbReserved[32];
};
typedef PAINTSTRUCT* LPPAINTSTRUCT;

// Error codes of the window calls (beside ERROR_INVALID_WINDOW_HANDLE and ERROR_TIMEOUT).
#define ERROR_INVALID_MENU_HANDLE 1401L
#define ERROR_TLW_WITH_WSCHILD 1406L
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#define ERROR_WINDOW_OF_OTHER_THREAD 1408L
#define ERROR_CLASS_ALREADY_EXISTS 1410L
#define ERROR_CLASS_DOES_NOT_EXIST 1411L
#define ERROR_CLASS_HAS_WINDOWS 1412L
#define ERROR_INVALID_INDEX 1413L
#define ERROR_CONTROL_ID_NOT_FOUND 1421L
#define ERROR_INVALID_THREAD_ID 1444L
#define ERROR_CANCELLED 1223L

// Messages.
#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_MOVE 0x0003
#define WM_SIZE 0x0005
#define WM_ACTIVATE 0x0006
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_ENABLE 0x000A
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_GETTEXTLENGTH 0x000E
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_ERASEBKGND 0x0014
#define WM_SHOWWINDOW 0x0018
#define WM_ACTIVATEAPP 0x001C
#define WM_SETCURSOR 0x0020
#define WM_SETFONT 0x0030
#define WM_GETFONT 0x0031
#define WM_COPYDATA 0x004A
#define WM_NCCREATE 0x0081
#define WM_NCDESTROY 0x0082
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
#define WM_SYSKEYDOWN 0x0104
#define WM_SYSKEYUP 0x0105
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_SYSCOMMAND 0x0112
#define WM_TIMER 0x0113
#define WM_HSCROLL 0x0114
#define WM_VSCROLL 0x0115
#define WM_MOUSEFIRST 0x0200
#define WM_MOUSEMOVE 0x0200
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_LBUTTONDBLCLK 0x0203
#define WM_RBUTTONDOWN 0x0204
#define WM_RBUTTONUP 0x0205
#define WM_RBUTTONDBLCLK 0x0206
#define WM_MOUSELAST 0x0206
#define WM_USER 0x0400
#define WM_APP 0x8000

// WM_SIZE types.
#define SIZE_RESTORED 0
#define SIZE_MINIMIZED 1
#define SIZE_MAXIMIZED 2

// WM_SYSCOMMAND commands.
#define SC_CLOSE 0xF060

// Hit-test codes (WM_SETCURSOR's low word of lParam).
#define HTCLIENT 1

// Mouse-key flags of mouse messages' wParam.
#define MK_LBUTTON 0x0001
#define MK_RBUTTON 0x0002

// Key-message lParam bits: bit 29 is set while Alt is held, bit 30 when the key was down before,
// bit 31 on release.
#define KF_ALTDOWN 0x2000

// Virtual keys ('0'-'9' and 'A'-'Z' are their own codes).
#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_RETURN 0x0D
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_MENU 0x12
#define VK_ESCAPE 0x1B
#define VK_SPACE 0x20
#define VK_LEFT 0x25
#define VK_UP 0x26
#define VK_RIGHT 0x27
#define VK_DOWN 0x28
#define VK_F1 0x70
#define VK_F2 0x71
#define VK_F3 0x72
#define VK_F4 0x73
#define VK_F5 0x74
#define VK_F6 0x75
#define VK_F7 0x76
#define VK_F8 0x77
#define VK_F9 0x78
#define VK_F10 0x79
#define VK_F11 0x7A
#define VK_F12 0x7B
#define VK_LBUTTON 0x01
#define VK_RBUTTON 0x02

// Class styles.
#define CS_VREDRAW 0x0001
#define CS_HREDRAW 0x0002
#define CS_DBLCLKS 0x0008
#define CS_OWNDC 0x0020
#define CS_CLASSDC 0x0040
#define CS_PARENTDC 0x0080
#define CS_NOCLOSE 0x0200
#define CS_SAVEBITS 0x0800
#define CS_GLOBALCLASS 0x4000

// Window styles.
#define WS_OVERLAPPED 0x00000000L
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_MINIMIZE 0x20000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
#define WS_CLIPSIBLINGS 0x04000000L
#define WS_CLIPCHILDREN 0x02000000L
#define WS_MAXIMIZE 0x01000000L
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_DLGFRAME 0x00400000L
#define WS_VSCROLL 0x00200000L
#define WS_HSCROLL 0x00100000L
#define WS_SYSMENU 0x00080000L
#define WS_THICKFRAME 0x00040000L
#define WS_GROUP 0x00020000L
#define WS_TABSTOP 0x00010000L
#define WS_MINIMIZEBOX 0x00020000L
#define WS_MAXIMIZEBOX 0x00010000L
#define WS_OVERLAPPEDWINDOW \
    (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
#define WS_POPUPWINDOW (WS_POPUP | WS_BORDER | WS_SYSMENU)

#define WS_EX_DLGMODALFRAME 0x00000001L
#define WS_EX_TOPMOST 0x00000008L
#define WS_EX_TRANSPARENT 0x00000020L
#define WS_EX_TOOLWINDOW 0x00000080L
#define WS_EX_WINDOWEDGE 0x00000100L
#define WS_EX_CLIENTEDGE 0x00000200L
#define WS_EX_CONTROLPARENT 0x00010000L
#define WS_EX_APPWINDOW 0x00040000L

#define CW_USEDEFAULT (static_cast<int>(0x80000000))

// Window and dialog long values.
#define GWLP_WNDPROC (-4)
#define GWLP_HINSTANCE (-6)
#define GWLP_HWNDPARENT (-8)
#define GWLP_ID (-12)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWLP_USERDATA (-21)
#define GWL_ID GWLP_ID
#define GWL_USERDATA GWLP_USERDATA
// Dialog values (non-negative offsets, pointer-sized).
#define DWLP_MSGRESULT 0
#define DWLP_DLGPROC 8
#define DWLP_USER 16

// ShowWindow commands.
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_MAXIMIZE 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA 8
#define SW_RESTORE 9

// SetWindowPos.
#define HWND_TOP (reinterpret_cast<HWND>(0))
#define HWND_BOTTOM (reinterpret_cast<HWND>(1))
#define HWND_TOPMOST (reinterpret_cast<HWND>(static_cast<intptr_t>(-1)))
#define HWND_NOTOPMOST (reinterpret_cast<HWND>(static_cast<intptr_t>(-2)))
#define SWP_NOSIZE 0x0001
#define SWP_NOMOVE 0x0002
#define SWP_NOZORDER 0x0004
#define SWP_NOREDRAW 0x0008
#define SWP_NOACTIVATE 0x0010
#define SWP_FRAMECHANGED 0x0020
#define SWP_SHOWWINDOW 0x0040
#define SWP_HIDEWINDOW 0x0080

// GetWindow relations.
#define GW_HWNDNEXT 2
#define GW_HWNDPREV 3
#define GW_OWNER 4
#define GW_CHILD 5

// PeekMessageA.
#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001

// SendMessageTimeoutA.
#define SMTO_NORMAL 0x0000
#define SMTO_BLOCK 0x0001
#define SMTO_ABORTIFHUNG 0x0002

// GetSystemMetrics.
#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_CXBORDER 5
#define SM_CYBORDER 6
#define SM_CXDLGFRAME 7
#define SM_CYDLGFRAME 8
#define SM_CYCAPTION 4
#define SM_CXFRAME 32
#define SM_CYFRAME 33
#define SM_CXEDGE 45
#define SM_CYEDGE 46
#define SM_CXDOUBLECLK 36
#define SM_CYDOUBLECLK 37

// Button styles, states and notifications; button messages.
#define BS_PUSHBUTTON 0x00000000L
#define BS_DEFPUSHBUTTON 0x00000001L
#define BS_CHECKBOX 0x00000002L
#define BS_AUTOCHECKBOX 0x00000003L
#define BS_GROUPBOX 0x00000007L
#define BS_TYPEMASK 0x0000000FL
#define BST_UNCHECKED 0x0000
#define BST_CHECKED 0x0001
#define BN_CLICKED 0
#define BM_GETCHECK 0x00F0
#define BM_SETCHECK 0x00F1
#define BM_GETSTATE 0x00F2
#define BM_SETSTATE 0x00F3
#define BM_CLICK 0x00F5

// Static styles.
#define SS_LEFT 0x00000000L
#define SS_CENTER 0x00000001L
#define SS_RIGHT 0x00000002L

// Trackbar styles, messages and WM_HSCROLL codes. TBM_SETRANGE packs the range into two 16-bit
// halves of lParam as Windows does; wider ranges go through TBM_SETRANGEMIN and TBM_SETRANGEMAX.
#define TBS_HORZ 0x0000
#define TBS_AUTOTICKS 0x0001
#define TBS_VERT 0x0002
#define TBS_BOTH 0x0008
#define TBS_NOTICKS 0x0010
#define TBM_GETPOS (WM_USER)
#define TBM_GETRANGEMIN (WM_USER + 1)
#define TBM_GETRANGEMAX (WM_USER + 2)
#define TBM_SETPOS (WM_USER + 5)
#define TBM_SETRANGE (WM_USER + 6)
#define TBM_SETRANGEMIN (WM_USER + 7)
#define TBM_SETRANGEMAX (WM_USER + 8)
#define TB_LINEUP 0
#define TB_LINEDOWN 1
#define TB_PAGEUP 2
#define TB_PAGEDOWN 3
#define TB_THUMBPOSITION 4
#define TB_THUMBTRACK 5
#define TB_TOP 6
#define TB_BOTTOM 7
#define TB_ENDTRACK 8

// Class names of the built-in classes.
#define WC_BUTTONA "Button"
#define WC_STATICA "Static"
#define TRACKBAR_CLASSA "msctls_trackbar32"
#define WC_DIALOG "#32770"

// Dialog ids of the standard buttons, and message-box answers.
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7

// Message-box types.
#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ABORTRETRYIGNORE 0x00000002u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
#define MB_RETRYCANCEL 0x00000005u
#define MB_TYPEMASK 0x0000000Fu
#define MB_ICONHAND 0x00000010u
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONEXCLAMATION 0x00000030u
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONASTERISK 0x00000040u
#define MB_ICONINFORMATION MB_ICONASTERISK
#define MB_ICONMASK 0x000000F0u
#define MB_DEFBUTTON1 0x00000000u
#define MB_DEFBUTTON2 0x00000100u
#define MB_DEFBUTTON3 0x00000200u
#define MB_DEFMASK 0x00000F00u
#define MB_APPLMODAL 0x00000000u
#define MB_SYSTEMMODAL 0x00001000u
#define MB_TASKMODAL 0x00002000u
#define MB_SETFOREGROUND 0x00010000u
#define MB_TOPMOST 0x00040000u

// Stock objects.
#define WHITE_BRUSH 0
#define LTGRAY_BRUSH 1
#define GRAY_BRUSH 2
#define DKGRAY_BRUSH 3
#define BLACK_BRUSH 4
#define NULL_BRUSH 5

extern "C" {

// ---- Classes ----

// Registers a window class under its name (compared without regard to the case of A-Z; one name
// space for the process, whatever the module). Returns a non-zero atom, or 0 with
// ERROR_CLASS_ALREADY_EXISTS for a taken name and ERROR_INVALID_PARAMETER for a null procedure or
// name, or an extra size outside 0..4096. Style, icon, cursor and brush are recorded; CS_DBLCLKS
// turns a quick second click into WM_LBUTTONDBLCLK, the brush erases the background by default.
PLAT_API ATOM RegisterClassA(const WNDCLASSA* wc);
// As RegisterClassA; cbSize must be sizeof(WNDCLASSEXA) (else ERROR_INVALID_PARAMETER).
PLAT_API ATOM RegisterClassExA(const WNDCLASSEXA* wc);
// Removes a class: ERROR_CLASS_DOES_NOT_EXIST for an unknown name, ERROR_CLASS_HAS_WINDOWS while
// a window of it lives. The built-in classes cannot be removed (ERROR_ACCESS_DENIED).
PLAT_API BOOL UnregisterClassA(LPCSTR className, HINSTANCE instance);
// Fills *wc with the class `className` (the built-in ones included): FALSE with
// ERROR_CANNOT_FIND_WND_CLASS when there is none.
PLAT_API BOOL GetClassInfoA(HINSTANCE instance, LPCSTR className, WNDCLASSA* wc);
PLAT_API BOOL GetClassInfoExA(HINSTANCE instance, LPCSTR className, WNDCLASSEXA* wc);
// Copies the class name of `hwnd` (at most count - 1 bytes, terminated); returns its length.
PLAT_API int GetClassNameA(HWND hwnd, LPSTR name, int count);
// A handle standing for icon or cursor `name` of `instance` (recorded, never drawn). The same
// module and name give the same handle. A null instance with a built-in cursor id also works.
PLAT_API HICON LoadIconA(HINSTANCE instance, LPCSTR name);
PLAT_API HCURSOR LoadCursorA(HINSTANCE instance, LPCSTR name);

// ---- Windows ----

// Creates a window of class `className` on the calling thread. WS_CHILD needs a parent
// (ERROR_TLW_WITH_WSCHILD otherwise) and `menu` is then its control id; a top-level window's
// `parent` becomes its owner. CW_USEDEFAULT places a top-level window at (0, 0) and gives it
// three quarters of the virtual screen. Sequence: WM_NCCREATE (FALSE fails the creation), then
// WM_CREATE inside the call (-1 destroys the window with WM_DESTROY and WM_NCDESTROY and the call
// returns null), then WM_SIZE (SIZE_RESTORED) and WM_MOVE, then, with WS_VISIBLE, the window is
// shown. Errors: ERROR_CANNOT_FIND_WND_CLASS, ERROR_INVALID_WINDOW_HANDLE for a parent that is
// not a window of the process, ERROR_TLW_WITH_WSCHILD, and ERROR_CANCELLED when WM_NCCREATE or
// WM_CREATE refused.
PLAT_API HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                              int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                              LPVOID param);
// CreateWindowExA with no extended style.
PLAT_API HWND CreateWindowA(LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                            int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
// Destroys a window of the calling thread (another thread's: ERROR_ACCESS_DENIED). Order:
// WM_KILLFOCUS when the focus is in it, its owned windows (destroyed first, each the same way),
// WM_DESTROY to the window, then to its children (parents before children), then WM_NCDESTROY to
// the children and last to the window. A second call while it is being destroyed does nothing.
PLAT_API BOOL DestroyWindow(HWND hwnd);
// Whether `hwnd` names a live window: one of this process, or one of another process whose
// endpoint still lives.
PLAT_API BOOL IsWindow(HWND hwnd);
// The default handling of a message; see docs/platform.md "Windows and messages" for the list.
// WM_CLOSE destroys, WM_SYSKEYDOWN with Alt+F4 sends WM_SYSCOMMAND SC_CLOSE, whose default sends
// WM_CLOSE (0, 0); WM_SETTEXT/WM_GETTEXT keep the text; WM_ERASEBKGND fills with the class brush;
// WM_PAINT validates; WM_NCCREATE answers TRUE; every other message 0.
PLAT_API LRESULT DefWindowProcA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Calls `proc` with the message (for subclassing: the previous procedure of GWLP_WNDPROC).
PLAT_API LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Window values: GWL_STYLE and GWL_EXSTYLE (stored as given; a style change recomputes the
// client area at once), GWLP_ID, GWLP_USERDATA, GWLP_WNDPROC (Set answers the previous
// procedure), GWLP_HINSTANCE, GWLP_HWNDPARENT (read only), the dialog values DWLP_* of dialogs,
// and byte offsets 0..cbWndExtra-sizeof(value) of the class's extra bytes. Get answers 0 and Set
// answers the previous value; failures leave the last error ERROR_INVALID_INDEX or
// ERROR_INVALID_WINDOW_HANDLE (success sets it to 0, so 0 results can be told apart).
PLAT_API LONG GetWindowLongA(HWND hwnd, int index);
PLAT_API LONG SetWindowLongA(HWND hwnd, int index, LONG value);
PLAT_API LONG_PTR GetWindowLongPtrA(HWND hwnd, int index);
PLAT_API LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value);

// The window text. SetWindowTextA keeps a copy (a top-level window's new title is published to
// other processes at once); GetWindowTextA copies at most count - 1 bytes without splitting a
// double-byte character of the ANSI code page and returns the bytes copied.
PLAT_API BOOL SetWindowTextA(HWND hwnd, LPCSTR text);
PLAT_API int GetWindowTextA(HWND hwnd, LPSTR text, int count);
PLAT_API int GetWindowTextLengthA(HWND hwnd);

// Relations. GetParent answers a child's parent or a top-level window's owner; GetWindow knows
// GW_OWNER, GW_CHILD (first child), GW_HWNDNEXT and GW_HWNDPREV (siblings in creation order).
PLAT_API HWND GetParent(HWND hwnd);
PLAT_API HWND GetWindow(HWND hwnd, UINT relation);
PLAT_API BOOL IsChild(HWND parent, HWND hwnd);
// The creating thread's id, and the process id in *processId (may be null).
PLAT_API DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId);
// A handle that stands for the whole virtual screen (no procedure; geometry calls accept it).
PLAT_API HWND GetDesktopWindow();

// Finds a top-level window by class and title (either may be null: any; compared without regard
// to the case of A-Z, trailing blanks count): this process's windows first in creation order,
// then other processes' published windows in endpoint order. FindWindowExA with a parent
// searches that window's children; with a child-after it goes on after that window (this
// process's windows only). Null when none matches.
PLAT_API HWND FindWindowA(LPCSTR className, LPCSTR windowName);
PLAT_API HWND FindWindowExA(HWND parent, HWND childAfter, LPCSTR className, LPCSTR windowName);

// ---- Showing, geometry, focus, cursor ----

// Shows, hides, minimises (SW_MINIMIZE: iconic, WM_SIZE SIZE_MINIMIZED, then WM_KILLFOCUS when
// the focus was in it), maximises (WM_SIZE SIZE_MAXIMIZED, the window fills the screen) or
// restores (WM_SIZE SIZE_RESTORED with the size it had, then WM_SETFOCUS) a window. Showing does
// not move the focus. Returns whether the window was visible before.
PLAT_API BOOL ShowWindow(HWND hwnd, int command);
// Sends WM_ERASEBKGND (wParam = a window DC) when an erase is pending, then WM_PAINT when the
// window needs painting; afterwards the window is valid.
PLAT_API BOOL UpdateWindow(HWND hwnd);
// Marks the window for painting (and erasing when `erase`); the rectangle is not tracked.
PLAT_API BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
PLAT_API BOOL ValidateRect(HWND hwnd, const RECT* rect);
PLAT_API BOOL IsWindowVisible(HWND hwnd);
PLAT_API BOOL IsIconic(HWND hwnd);
PLAT_API BOOL IsZoomed(HWND hwnd);
PLAT_API BOOL EnableWindow(HWND hwnd, BOOL enable);
PLAT_API BOOL IsWindowEnabled(HWND hwnd);

// Moves, sizes and re-orders a window. HWND_TOPMOST sets WS_EX_TOPMOST, HWND_NOTOPMOST clears it
// (unless SWP_NOZORDER). A change of size sends WM_SIZE (SIZE_RESTORED, or SIZE_MAXIMIZED while
// maximised) with the new client size, a change of position WM_MOVE. SWP_SHOWWINDOW and
// SWP_HIDEWINDOW show and hide. Positions of children are in their parent's client coordinates.
PLAT_API BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
PLAT_API BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint);
// The window's rectangle in screen coordinates, and its client rectangle (origin 0, 0). Popups
// have no frame; WS_BORDER adds 1 pixel, WS_DLGFRAME (WS_CAPTION) 3, WS_THICKFRAME 4,
// WS_EX_CLIENTEDGE 2 on each side, WS_CAPTION a 19-pixel caption (GetSystemMetrics).
PLAT_API BOOL GetWindowRect(HWND hwnd, LPRECT rect);
PLAT_API BOOL GetClientRect(HWND hwnd, LPRECT rect);
PLAT_API BOOL ScreenToClient(HWND hwnd, LPPOINT point);
PLAT_API BOOL ClientToScreen(HWND hwnd, LPPOINT point);
// Grows a client rectangle into the window rectangle of a window with these styles.
PLAT_API BOOL AdjustWindowRectEx(LPRECT rect, DWORD style, BOOL menu, DWORD exStyle);
// Screen size (VELMORA_SCREEN, "WIDTHxHEIGHT", default 1920x1080) and the frame sizes above;
// SM_CXDOUBLECLK/SM_CYDOUBLECLK are 4. Unknown indexes give 0.
PLAT_API int GetSystemMetrics(int index);

// The focus: one window of the process at a time. SetFocus sends WM_KILLFOCUS (wParam = the new
// focus) to the old one and WM_SETFOCUS (wParam = the old one) to the new one; null takes the
// focus away. Returns the previous focus window. A window of another thread may take the focus.
PLAT_API HWND SetFocus(HWND hwnd);
PLAT_API HWND GetFocus();
// The top-level window that holds the focus (or last held it and is still visible), else null.
PLAT_API HWND GetActiveWindow();

// The virtual cursor, in screen coordinates, clamped to the screen. Moving it sends nothing.
PLAT_API BOOL GetCursorPos(LPPOINT point);
PLAT_API BOOL SetCursorPos(int x, int y);
// The cursor display counter (visible while >= 0); nothing is drawn.
PLAT_API int ShowCursor(BOOL show);
PLAT_API HCURSOR SetCursor(HCURSOR cursor);
// Key states as the injected input left them: bit 0x8000 while the key is down.
PLAT_API SHORT GetKeyState(int virtualKey);
PLAT_API SHORT GetAsyncKeyState(int virtualKey);

// ---- Messages ----

// Queues a message for the window's thread (a null window: the calling thread) and returns at
// once. To another process's window only WM_CLOSE travels (else ERROR_NOT_SUPPORTED); FALSE with
// ERROR_TIMEOUT when its queue is full, ERROR_INVALID_WINDOW_HANDLE when it is gone.
PLAT_API BOOL PostMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Queues a message for the thread `threadId` (which must have a queue: ERROR_INVALID_THREAD_ID).
PLAT_API BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// Makes the calling thread's next GetMessageA answer WM_QUIT (wParam = exitCode) once no posted
// message is left.
PLAT_API void PostQuitMessage(int exitCode);
// Waits for a message of the calling thread (window `hwnd` or any when null, in min..max or any
// when both are 0), handling sent messages meanwhile, and removes it. Returns FALSE for WM_QUIT,
// -1 for a bad window filter, else TRUE. Order: sent messages (handled inside), posted and input
// messages in arrival order, WM_QUIT, then WM_PAINT for a window that needs painting. An input
// script (VELMORA_WINDOW_INPUT) injects its due actions here.
PLAT_API BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax);
// As GetMessageA without waiting: TRUE when a message was found (removed with PM_REMOVE).
PLAT_API BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);
// Waits until the calling thread has a message (handling sent ones meanwhile).
PLAT_API BOOL WaitMessage();
// Nothing to translate here: no character messages are made. TRUE for key messages.
PLAT_API BOOL TranslateMessage(const MSG* msg);
// Calls the procedure of msg->hwnd (a window of the calling thread) and returns its result;
// a null or dead window gives 0. After WM_PAINT the window is valid.
PLAT_API LRESULT DispatchMessageA(const MSG* msg);
// Calls the window's procedure and returns its answer: directly on the window's own thread, else
// through the window's thread (waiting without limit). For another process's window only
// WM_COPYDATA (queued, answer 0) and WM_CLOSE travel. A dead window: 0 with
// ERROR_INVALID_WINDOW_HANDLE.
PLAT_API LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// As SendMessageA waiting at most `timeout` ms of the process clock for another thread's window:
// non-zero with the answer in *result (may be null), or 0 with ERROR_TIMEOUT. Another process's
// window never makes the caller wait: the message is queued or refused at once (ERROR_TIMEOUT
// when that process's queue is full).
PLAT_API LRESULT SendMessageTimeoutA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                                     UINT timeout, PDWORD_PTR result);
// Whether the calling thread is inside a message sent from another thread.
PLAT_API BOOL InSendMessage();

// ---- Dialogs and controls ----

// Creates a modeless dialog from the template registered under `templateName` (a
// MAKEINTRESOURCEA id) for `instance` (dialog_template.h): the dialog window (class WC_DIALOG,
// owned by `parent`), its controls in template order, then WM_INITDIALOG (lParam = `param`) to
// `dialogProc`. The dialog procedure sees every message of the dialog window, WM_CREATE
// included; what it answers FALSE to gets the default handling (DefDlgProcA). Hidden unless the
// template's style holds WS_VISIBLE. ERROR_RESOURCE_NAME_NOT_FOUND without such a template.
PLAT_API HWND CreateDialogParamA(HINSTANCE instance, LPCSTR templateName, HWND parent, DLGPROC dialogProc,
                                 LPARAM param);
// The default handling of a dialog: WM_CLOSE sends WM_COMMAND IDCANCEL; WM_COMMAND IDOK and
// IDCANCEL hide the dialog (EndDialog); the rest as DefWindowProcA.
PLAT_API LRESULT DefDlgProcA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Ends a modeless dialog: hides it (it is not destroyed).
PLAT_API BOOL EndDialog(HWND dialog, INT_PTR result);
// The child of `dialog` with control id `id` (null with ERROR_CONTROL_ID_NOT_FOUND).
PLAT_API HWND GetDlgItem(HWND dialog, int id);
PLAT_API int GetDlgCtrlID(HWND hwnd);
PLAT_API BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text);
PLAT_API UINT GetDlgItemTextA(HWND dialog, int id, LPSTR text, int count);
PLAT_API LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);
// BM_SETCHECK / BM_GETCHECK on control `id`.
PLAT_API BOOL CheckDlgButton(HWND dialog, int id, UINT check);
PLAT_API UINT IsDlgButtonChecked(HWND dialog, int id);
// The common controls need no set-up here.
PLAT_API void InitCommonControls();

// ---- GDI ----

// A device context for the client area of `hwnd` (null: the screen). FillRect records each fill
// so GetPixel reads back the colour last filled at a point (CLR_INVALID where nothing was).
PLAT_API HDC GetDC(HWND hwnd);
PLAT_API int ReleaseDC(HWND hwnd, HDC dc);
// Starts painting: sends WM_ERASEBKGND when an erase is pending, fills *paint, and returns its DC.
PLAT_API HDC BeginPaint(HWND hwnd, LPPAINTSTRUCT paint);
PLAT_API BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* paint);
PLAT_API HBRUSH CreateSolidBrush(COLORREF color);
// WHITE_BRUSH to BLACK_BRUSH and NULL_BRUSH; stock objects need no DeleteObject.
PLAT_API HGDIOBJ GetStockObject(int object);
PLAT_API BOOL DeleteObject(HGDIOBJ object);
// Fills `rect` (client coordinates) of the DC's window with the brush's colour; a null brush
// fills nothing. Non-zero on success.
PLAT_API int FillRect(HDC dc, const RECT* rect, HBRUSH brush);
PLAT_API COLORREF GetPixel(HDC dc, int x, int y);

// ---- Message boxes (message_box.h for the handler) ----

// Shows a message box headless: logs one line on standard error and answers the button id that
// the installed handler, else the setting VELMORA_MESSAGE_BOX, else the default button
// (MB_DEFBUTTONn) gives. A null caption is "Error". Buttons: MB_OK, MB_OKCANCEL, MB_YESNO,
// MB_YESNOCANCEL, MB_RETRYCANCEL, MB_ABORTRETRYIGNORE (others: ERROR_INVALID_PARAMETER, 0).
PLAT_API int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

}
