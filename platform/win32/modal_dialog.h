// Headless modal dialogs. DialogBoxParamW runs a dialog from a registered template
// (dialog_template.h, keyed by module and id) without a window: the procedure sees
// WM_INITDIALOG, then WM_COMMAND from the button that the message-box setting VELMORA_MESSAGE_BOX
// names ("default" or unset: the template's default button; "ok", "cancel", "yes", "no", "abort",
// "retry", "ignore"; a button the dialog lacks gives the default button). The dialog's texts are
// logged on standard error, one UTF-8 line per control that is not a button and has an id:
//     PREFIX ID: TEXT
// then "PREFIX: answered BUTTON" (the button's text), and the call returns what EndDialog gave
// (the button's id when the procedure never ended the dialog). PREFIX is "dialog <id>" unless
// PrepareModalDialog named another.
//
// A dialog prepared with PrepareModalDialog runs without allocating and without any lock, so a
// crash handler can show it: its template, the answer, the desktop's rectangle and every text
// buffer are taken when it is prepared. One modal dialog runs at a time in the process.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/window.h"

#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define IDI_ERROR MAKEINTRESOURCEW(32513)
#define WM_SETICON 0x0080
#define ICON_SMALL 0
#define ICON_BIG 1

extern "C" {
// Runs the modal dialog `templateName` (a MAKEINTRESOURCEW id) of `instance` (null: the main
// program) with `dialogProc`; `param` is WM_INITDIALOG's lParam. -1 with
// ERROR_RESOURCE_NAME_NOT_FOUND when no such template is registered, -1 with ERROR_BUSY while
// another modal dialog runs. The owner `parent` is recorded, nothing else.
PLAT_API INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR templateName, HWND parent, DLGPROC dialogProc,
                                 LPARAM param);
// Sets the text of control `id` of a dialog (a modal one, or one made by CreateDialogParamA).
PLAT_API BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text);
// WM_SETICON on a modal dialog records the icon (wParam ICON_BIG or ICON_SMALL) and answers the
// previous one. Other windows: as SendMessageA, except the text messages (WM_SETTEXT,
// WM_GETTEXT, WM_GETTEXTLENGTH), which need a conversion this call does not make: 0 with
// ERROR_NOT_SUPPORTED.
PLAT_API LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// The system icons (IDI_... ids with a null instance) and recorded icons, as LoadIconA.
PLAT_API HICON LoadIconW(HINSTANCE instance, LPCWSTR name);
}

namespace plat {

constexpr size_t kModalControls = 32;
constexpr size_t kModalTextUnits = 512;  // per control, with its terminating 0

// What the last modal dialog did, for tests.
struct ModalDialogRecord {
    HINSTANCE instance = nullptr;
    int resourceId = 0;
    HWND owner = nullptr;
    size_t controlCount = 0;
    int controlIds[kModalControls] = {};
    bool controlLogged[kModalControls] = {};
    WCHAR texts[kModalControls][kModalTextUnits] = {};
    HICON bigIcon = nullptr;
    HICON smallIcon = nullptr;
    RECT rect = {};  // screen pixels
    int answer = 0;  // the button pressed
    INT_PTR result = 0;
    bool ended = false;
};

// Takes everything the dialog `resourceId` of `instance` needs, so that a later DialogBoxParamW
// of it allocates nothing and takes no lock; `logPrefix` (copied, up to 63 bytes) starts its log
// lines. Preparing again replaces the preparation. False when the template is not registered.
PLAT_API bool PrepareModalDialog(HINSTANCE instance, int resourceId, const char* logPrefix);

// The record of the last modal dialog (or the one running).
PLAT_API const ModalDialogRecord& LastModalDialog();

// Internal to the window layer: the calls that also take a modal dialog's handle. Each answers
// true when it handled `hwnd`.
bool ModalDialogRect(HWND hwnd, RECT* rect, BOOL* ok);
bool ModalDialogSetPos(HWND hwnd, int x, int y, int cx, int cy, UINT flags, BOOL* ok);
bool ModalDialogEnd(HWND hwnd, INT_PTR result);
// Calls `use` with the template `resourceId` of `instance` (null: the main program) under the
// template lock; false when there is none (dialog.cpp).
struct DialogTemplate;
bool WithDialogTemplate(HINSTANCE instance, int resourceId, void (*use)(const DialogTemplate&, void*), void* context);

}  // namespace plat
