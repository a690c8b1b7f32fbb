// Dialogs built from registered in-memory templates, the dialog window's procedure and default
// handling, and the calls on dialog controls by id.
#include <map>
#include <string>
#include <vector>

#include "platform/win32/dialog_template.h"
#include "platform/win32/errors.h"
#include "platform/win32/modal_dialog.h"
#include "platform/win32/module.h"
#include "platform/win32/window_state.h"

using namespace plat::win;

namespace {

// A registered template with its own copies of every text.
struct StoredItem {
    plat::DialogItemTemplate item;
    std::string text;
    // Keeps a null text apart from an empty one, since both leave `text` empty. CreateDialogParamA
    // passes null on to CreateWindowExA in the first case.
    bool hasText;
};

struct StoredDialog {
    plat::DialogTemplate dialog;
    std::string caption;
    std::string font;
    std::vector<StoredItem> items;
};

struct Templates {
    std::mutex mutex;
    std::map<std::pair<HINSTANCE, int>, StoredDialog> byId;
};

// The object is allocated once and never deleted, so templates can still be registered or removed
// while other static objects are being destroyed.
Templates& GetTemplates() {
    static Templates* t = new Templates;
    return *t;
}

// Null and the main program's own handle become the same key, so a template registered with one is
// found with the other.
HINSTANCE ModuleKey(HINSTANCE instance) { return instance ? instance : GetModuleHandleW(nullptr); }

// Adds the styles of the kind to `style` and returns the window class. The caller's bits are kept,
// because they are combined and not replaced.
const char* ClassOf(plat::DialogItemKind kind, DWORD* style) {
    switch (kind) {
    case plat::DialogItemKind::Button:
        *style |= BS_PUSHBUTTON | WS_TABSTOP;
        return WC_BUTTONA;
    case plat::DialogItemKind::DefaultButton:
        *style |= BS_DEFPUSHBUTTON | WS_TABSTOP;
        return WC_BUTTONA;
    case plat::DialogItemKind::CheckBox:
        *style |= BS_AUTOCHECKBOX | WS_TABSTOP;
        return WC_BUTTONA;
    case plat::DialogItemKind::GroupBox:
        *style |= BS_GROUPBOX;
        return WC_BUTTONA;
    case plat::DialogItemKind::Static:
        return WC_STATICA;
    case plat::DialogItemKind::Trackbar:
        *style |= WS_TABSTOP;
        return TRACKBAR_CLASSA;
    }
    return WC_STATICA;
}

// Dialog units to pixels, rounded to the nearest pixel.
LONG UnitsX(LONG units, SIZE base) { return (units * base.cx + 2) / 4; }
// Adding half the divisor makes the integer division round. With 6 x 14 base units, x = 195 gives
// (1170 + 2) / 4 = 293 and y = 9 gives (126 + 4) / 8 = 16.
LONG UnitsY(LONG units, SIZE base) { return (units * base.cy + 4) / 8; }

}  // namespace

namespace plat {

bool RegisterDialogTemplate(HINSTANCE instance, int resourceId, const DialogTemplate& dialog) {
    if ((dialog.itemCount && !dialog.items) || dialog.itemCount > 255) return false;
    // The copy is built before the lock is taken, so the mutex covers just the map update. An
    // entry with the same key is replaced.
    StoredDialog stored;
    stored.dialog = dialog;
    stored.caption = dialog.caption ? dialog.caption : "";
    stored.font = dialog.fontName ? dialog.fontName : "";
    for (size_t i = 0; i < dialog.itemCount; ++i) {
        const DialogItemTemplate& item = dialog.items[i];
        stored.items.push_back({item, item.text ? item.text : "", item.text != nullptr});
    }
    Templates& t = GetTemplates();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.byId[{ModuleKey(instance), resourceId}] = std::move(stored);
    return true;
}

// Dialogs that already exist are unaffected, because CreateDialogParamA builds from its own copy
// of the entry.
bool UnregisterDialogTemplate(HINSTANCE instance, int resourceId) {
    Templates& t = GetTemplates();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.byId.erase({ModuleKey(instance), resourceId}) > 0;
}

// The width is two thirds of the point size, rounded up by the added 2: 12 points give 26 / 3 = 8,
// with a height of 17.
SIZE DialogBaseUnits(WORD pointSize) {
    return SIZE{(pointSize * 2 + 2) / 3, pointSize + 5};
}

}  // namespace plat

namespace plat::win {

// Offers each message to the dialog's own procedure first and falls back to DefDlgProcA when that
// answers zero or is not set. The pointer is read under the lock and called after it, so the
// procedure may use any window call.
LRESULT DialogWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    DLGPROC proc = nullptr;
    {
        State& s = GetState();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (Window* w = Find(s, hwnd)) proc = w->dlgProc;
    }
    if (proc) {
        INT_PTR handled = proc(hwnd, message, wParam, lParam);
        if (handled) {
            // A non-zero answer normally means "handled", with the real result stored in
            // DWLP_MSGRESULT. For WM_INITDIALOG the answer is itself the result.
            if (message == WM_INITDIALOG) return handled;
            return GetWindowLongPtrA(hwnd, DWLP_MSGRESULT);
        }
    }
    return DefDlgProcA(hwnd, message, wParam, lParam);
}

}  // namespace plat::win

extern "C" {

// Copies the template, creates the hidden dialog window, then its controls, sends WM_INITDIALOG
// and finally shows the dialog if its style asks for that. Templates are found by integer id; a
// name given as a string is reported as not found.
HWND CreateDialogParamA(HINSTANCE instance, LPCSTR templateName, HWND parent, DLGPROC dialogProc, LPARAM param) {
    StoredDialog stored;
    {
        Templates& t = GetTemplates();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = IS_INTRESOURCE(templateName)
                      ? t.byId.find({ModuleKey(instance), static_cast<int>(reinterpret_cast<ULONG_PTR>(templateName))})
                      : t.byId.end();
        if (it == t.byId.end()) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return nullptr;
        }
        // Building from a copy lets the lock go before any window is created, so procedures that
        // run during creation can register or create dialogs themselves.
        stored = it->second;
    }
    const plat::DialogTemplate& d = stored.dialog;
    const SIZE base = plat::DialogBaseUnits(d.fontSize ? d.fontSize : 8);
    const DWORD style = d.style ? d.style : (WS_POPUP | WS_CAPTION | WS_SYSMENU);
    RECT frame{0, 0, UnitsX(d.cx, base), UnitsY(d.cy, base)};
    // The template gives the client size. This grows the rectangle by the caption and borders that
    // the style implies, so the client area comes out as described.
    AdjustWindowRectEx(&frame, style, FALSE, 0);
    POINT at{UnitsX(d.x, base), UnitsY(d.y, base)};
    // A popup's position is relative to the parent's client area and must become screen
    // coordinates. A child dialog is already placed in those client coordinates.
    if (parent && !(style & WS_CHILD)) ClientToScreen(parent, &at);
    // The procedure is handed over before CreateWindowExA, so it is available while the window is
    // being created, and taken back straight after, so it does not linger for a later dialog.
    // WS_VISIBLE is held back until the controls exist and WM_INITDIALOG has run.
    SetPendingDialogProc(dialogProc);
    HWND dialog = CreateWindowExA(0, WC_DIALOG, stored.caption.c_str(), style & ~WS_VISIBLE, at.x, at.y,
                                  frame.right - frame.left, frame.bottom - frame.top, parent, nullptr, instance,
                                  reinterpret_cast<LPVOID>(param));
    TakePendingDialogProc();
    if (!dialog) return nullptr;
    HWND first = nullptr;
    for (const StoredItem& s : stored.items) {
        const plat::DialogItemTemplate& item = s.item;
        DWORD itemStyle = WS_CHILD | (item.hidden ? 0 : WS_VISIBLE) | item.style;
        const char* cls = ClassOf(item.kind, &itemStyle);
        HWND control = CreateWindowExA(0, cls, s.hasText ? s.text.c_str() : nullptr, itemStyle, UnitsX(item.x, base),
                                       UnitsY(item.y, base), UnitsX(item.cx, base), UnitsY(item.cy, base), dialog,
                                       reinterpret_cast<HMENU>(static_cast<intptr_t>(item.id)), instance, nullptr);
        if (!control) {
            // DestroyWindow may change the last error, so the cause of the failure is saved and
            // restored around it. One failed control discards the whole dialog.
            DWORD error = GetLastError();
            DestroyWindow(dialog);
            SetLastError(error);
            return nullptr;
        }
        if (!first) first = control;
    }
    // Sent after the last control is made, so the procedure can reach each of them by id. The
    // first control in table order goes in wParam, or null when the table is empty; the answer is
    // not used.
    CallProc(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param);
    // The procedure may destroy the dialog while handling WM_INITDIALOG, and then the handle must
    // not be shown or returned.
    if (!IsWindow(dialog)) {
        SetLastError(ERROR_CANCELLED);
        return nullptr;
    }
    if (style & WS_VISIBLE) ShowWindow(dialog, SW_SHOW);
    return dialog;
}

LRESULT DefDlgProcA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CLOSE:
        // Closing is turned into a Cancel click and sent through the window's procedure, so the
        // dialog's own procedure can handle it before EndDialog is reached. lParam is null when
        // the dialog has no IDCANCEL control.
        SendMessageA(hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(hwnd, IDCANCEL)));
        return 0;
    case WM_COMMAND:
        // A notification code other than BN_CLICKED does not end the dialog, even from a control
        // with one of these ids.
        if (HIWORD(wParam) == BN_CLICKED && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
            EndDialog(hwnd, LOWORD(wParam));
        }
        return 0;
    case WM_INITDIALOG:
        return FALSE;
    default:
        return DefWindowProcA(hwnd, message, wParam, lParam);
    }
}

// A modal dialog is ended with `result` by ModalDialogEnd. A modeless one is hidden and its result
// dropped; the window lives on until its creator or owner destroys it.
BOOL EndDialog(HWND dialog, INT_PTR result) {
    if (plat::ModalDialogEnd(dialog, result)) return TRUE;
    if (!IsWindow(dialog)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    ShowWindow(dialog, SW_HIDE);
    return TRUE;
}

// Searches direct children in their stored order, so the first match wins when ids repeat. The
// lock is released on return, which lets the helpers below send messages to the control.
HWND GetDlgItem(HWND dialog, int id) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = Find(s, dialog);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    for (HWND child : w->children) {
        Window* c = Find(s, child);
        if (c && c->id == id) return child;
    }
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

int GetDlgCtrlID(HWND hwnd) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = Find(s, hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // A window that is not a child yields 0 without setting an error, unlike an invalid handle.
    return w->IsChild() ? w->id : 0;
}

BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text) {
    HWND item = GetDlgItem(dialog, id);
    return item ? SetWindowTextA(item, text) : FALSE;
}

UINT GetDlgItemTextA(HWND dialog, int id, LPSTR text, int count) {
    HWND item = GetDlgItem(dialog, id);
    if (!item) {
        // The buffer becomes an empty string when the control is missing, so a caller that ignores
        // the result does not read stale text.
        if (text && count > 0) text[0] = 0;
        return 0;
    }
    return static_cast<UINT>(GetWindowTextA(item, text, count));
}

LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
    HWND item = GetDlgItem(dialog, id);
    // 0 stands for a missing control as well as for a genuine zero answer; GetDlgItem sets the
    // last error in the first case.
    return item ? SendMessageA(item, message, wParam, lParam) : 0;
}

// TRUE means the control was found. A push button ignores the message and still yields TRUE.
BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
    HWND item = GetDlgItem(dialog, id);
    if (!item) return FALSE;
    SendMessageA(item, BM_SETCHECK, check, 0);
    return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
    return static_cast<UINT>(SendDlgItemMessageA(dialog, id, BM_GETCHECK, 0, 0));
}

// Nothing to do, because the trackbar class is registered by RegisterBuiltinClasses along with the
// others.
void InitCommonControls() {}

}

// The callback runs with the template mutex held, so it must not register, remove or create
// dialogs, which would lock the mutex again. The reference should not be kept after the callback
// returns.
bool plat::WithDialogTemplate(HINSTANCE instance, int resourceId, void (*use)(const DialogTemplate&, void*),
                              void* context) {
    Templates& t = GetTemplates();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.byId.find({ModuleKey(instance), resourceId});
    if (it == t.byId.end()) return false;
    use(it->second.dialog, context);
    return true;
}
