// The standard controls: push buttons and check boxes ("Button"), static text ("Static") and
// trackbars ("msctls_trackbar32"). Each keeps its state in its window record.
#include <algorithm>

#include "platform/win32/window_state.h"

using namespace plat::win;

namespace {

// Presses a button: an automatic check box toggles, then the parent learns of the click.
void Click(HWND hwnd) {
    // The parent and id are copied out under the lock and used after it is released. SendLocal
    // runs window procedures that lock the same non-recursive mutex, so sending from inside the
    // block would deadlock.
    HWND parent = nullptr;
    int id = 0;
    {
        State& s = GetState();
        std::lock_guard<std::mutex> lock(s.mutex);
        Window* w = Find(s, hwnd);
        // An unknown or disabled window ends the click here, so nothing toggles and the parent
        // hears nothing.
        if (!w || (w->style & WS_DISABLED)) return;
        DWORD kind = w->style & BS_TYPEMASK;
        if (kind == BS_GROUPBOX) return;
        // The new state is stored before WM_COMMAND goes out, so a parent that asks with
        // BM_GETCHECK in its handler reads the toggled value. A plain BS_CHECKBOX keeps its state
        // and leaves the change to the parent.
        if (kind == BS_AUTOCHECKBOX) w->check = w->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
        parent = w->IsChild() ? w->parent : nullptr;
        id = w->id;
    }
    if (parent) SendLocal(parent, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(hwnd));
}

// Accepts bounds in either order, because the two range ends can be set one at a time and may be
// reversed in between. The position stays LONG_PTR until it is clamped, so a large value is
// limited rather than truncated: 200001 in 1000..200000 gives 200000.
int Clamp(const Window& w, LONG_PTR position) {
    LONG_PTR low = std::min(w.tbMin, w.tbMax), high = std::max(w.tbMin, w.tbMax);
    return static_cast<int>(std::clamp<LONG_PTR>(position, low, high));
}

}  // namespace

namespace plat::win {

LRESULT ButtonProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case BM_GETCHECK:
    case BM_SETCHECK:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP: {
        // Set under the lock but acted on after the block, since Click locks the same mutex again.
        bool click = false;
        {
            State& s = GetState();
            std::lock_guard<std::mutex> lock(s.mutex);
            Window* w = Find(s, hwnd);
            if (!w) return 0;
            DWORD kind = w->style & BS_TYPEMASK;
            bool checkable = kind == BS_CHECKBOX || kind == BS_AUTOCHECKBOX;
            if (message == BM_GETCHECK) return checkable ? w->check : BST_UNCHECKED;
            if (message == BM_SETCHECK) {
                // Any value other than BST_CHECKED is stored as unchecked. Buttons that are not
                // check boxes ignore the message.
                if (checkable) w->check = wParam == BST_CHECKED ? BST_CHECKED : BST_UNCHECKED;
                return 0;
            }
            if (message == WM_LBUTTONDOWN) {
                w->pressed = true;
                return 0;
            }
            // A release counts as a click when a press came before it. Clearing the flag keeps a
            // second release from clicking again.
            click = w->pressed;
            w->pressed = false;
        }
        if (click) Click(hwnd);
        return 0;
    }
    case BM_CLICK:
        Click(hwnd);
        return 0;
    default:
        return DefWindowProcA(hwnd, message, wParam, lParam);
    }
}

LRESULT StaticProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

LRESULT TrackbarProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case TBM_GETPOS:
    case TBM_GETRANGEMIN:
    case TBM_GETRANGEMAX:
    case TBM_SETPOS:
    case TBM_SETRANGE:
    case TBM_SETRANGEMIN:
    case TBM_SETRANGEMAX: {
        State& s = GetState();
        std::lock_guard<std::mutex> lock(s.mutex);
        Window* w = Find(s, hwnd);
        if (!w) return 0;
        switch (message) {
        case TBM_GETPOS:
            return w->tbPos;
        case TBM_GETRANGEMIN:
            return w->tbMin;
        case TBM_GETRANGEMAX:
            return w->tbMax;
        case TBM_SETPOS:
            w->tbPos = Clamp(*w, lParam);
            break;
        case TBM_SETRANGE:
            w->tbMin = LOWORD(lParam);
            w->tbMax = HIWORD(lParam);
            break;
        case TBM_SETRANGEMIN:
            w->tbMin = static_cast<int>(lParam);
            break;
        case TBM_SETRANGEMAX:
            w->tbMax = static_cast<int>(lParam);
            break;
        }
        // Runs after each setter, so a changed range also pulls the position in: 65000 becomes
        // 12000 once the range is 2500..12000.
        w->tbPos = Clamp(*w, w->tbPos);
        // wParam asks for a redraw.
        if (wParam) w->needPaint = true;
        return 0;
    }
    default:
        return DefWindowProcA(hwnd, message, wParam, lParam);
    }
}

// CreateDialogParamA names these classes for the dialog and its controls, so they must be
// registered before the first dialog is built.
void RegisterBuiltinClasses() {
    RegisterBuiltinClass(WC_BUTTONA, ButtonProc, CS_HREDRAW | CS_VREDRAW, nullptr);
    RegisterBuiltinClass(WC_STATICA, StaticProc, 0, nullptr);
    RegisterBuiltinClass(TRACKBAR_CLASSA, TrackbarProc, 0, nullptr);
    RegisterBuiltinClass(WC_DIALOG, DialogWindowProc, 0, nullptr);
}

}  // namespace plat::win
