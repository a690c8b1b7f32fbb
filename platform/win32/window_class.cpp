// Window classes: registration, look-up and removal, and the recorded icon and cursor handles.
#include <algorithm>
#include <cstring>

#include "platform/win32/errors.h"
#include "platform/win32/window_state.h"

using namespace plat::win;

namespace {

// Keeps the table of window classes and answers queries about it. Both registration calls end in
// one shared routine that checks the descriptor, builds a record and stores it under its
// case-folded name; queries find the record again and copy its fields out. Records are reference
// counted, so removing one from the table does not pull it from under a window that uses it. Class
// data is guarded by the shared state mutex, while icon and cursor handles live in a separate
// table with its own lock.
constexpr int kMaxExtra = 4096;

ATOM Register(const WNDCLASSEXA& wc) {
    // Extra byte counts pass from 0 to kMaxExtra inclusive: 4096 is accepted, 4097 and -1 fail.
    if (!wc.lpfnWndProc || !wc.lpszClassName || !*wc.lpszClassName || IS_INTRESOURCE(wc.lpszClassName) ||
        wc.cbClsExtra < 0 || wc.cbClsExtra > kMaxExtra || wc.cbWndExtra < 0 || wc.cbWndExtra > kMaxExtra) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    StartWindowSystem();
    // The record is filled in before the lock is taken, so the mutex covers just the duplicate
    // check and the insertion.
    auto cls = std::make_shared<ClassRecord>();
    cls->name = wc.lpszClassName;
    cls->style = wc.style;
    cls->proc = wc.lpfnWndProc;
    cls->clsExtra = wc.cbClsExtra;
    cls->wndExtra = wc.cbWndExtra;
    cls->instance = wc.hInstance;
    cls->icon = wc.hIcon;
    cls->iconSmall = wc.hIconSm;
    cls->cursor = wc.hCursor;
    cls->background = wc.hbrBackground;
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The key is the folded name alone, without the module, so two modules cannot hold the same
    // class name at once. The record itself keeps the caller's spelling, which is what queries
    // return.
    std::string key = FoldCase(wc.lpszClassName);
    // Check and insertion share one lock; otherwise two threads registering the same name could
    // both get past this test.
    if (s.classes.count(key)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    s.classes.emplace(key, std::move(cls));
    // Atoms of registered classes start where Windows starts them.
    static ATOM next = 0xC000;
    // Results run 0xC000, 0xC001 and so on, then stay at 0xFFFF. Stopping there keeps the 16-bit
    // counter from wrapping to 0, which callers read as failure. The state mutex, still held here,
    // protects the counter.
    return next == 0xFFFF ? next : next++;
}

// Works on a live record, so the caller holds the state lock. The class name is handed out as a
// pointer into the record, not as a copy.
void Describe(const ClassRecord& c, WNDCLASSEXA* out) {
    out->cbSize = sizeof(WNDCLASSEXA);
    out->style = c.style;
    out->lpfnWndProc = c.proc;
    out->cbClsExtra = c.clsExtra;
    out->cbWndExtra = c.wndExtra;
    out->hInstance = c.instance;
    out->hIcon = c.icon;
    out->hCursor = c.cursor;
    out->hbrBackground = c.background;
    out->lpszMenuName = nullptr;
    out->lpszClassName = c.name.c_str();
    out->hIconSm = c.iconSmall;
}

// Sets the last error itself on each failure, so callers only pass the result on. The cbSize of
// `out` is not read; Describe overwrites it.
bool Info(const char* name, WNDCLASSEXA* out) {
    if (!name || !out) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    StartWindowSystem();
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::shared_ptr<ClassRecord> c = FindClass(s, name);
    if (!c) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return false;
    }
    // The name pointer stays valid: class records are never freed while registered, and a
    // removed record lives on in the windows that still hold it.
    Describe(*c, out);
    return true;
}

// Icons and cursors are only recorded: one handle value per (module, name).
HICON RecordedHandle(HINSTANCE instance, LPCSTR name) {
    static std::mutex mutex;
    static auto* table = new std::map<std::pair<HINSTANCE, std::string>, HICON>;
    // An integer name becomes "#" and its decimal value, so MAKEINTRESOURCE(101) is stored as
    // "#101".
    std::string key = IS_INTRESOURCE(name) ? "#" + std::to_string(reinterpret_cast<ULONG_PTR>(name))
                                           : FoldCase(name);
    std::lock_guard<std::mutex> lock(mutex);
    auto it = table->find({instance, key});
    if (it != table->end()) return it->second;
    // Made on the first request only. Since the search above runs under the same lock, two threads
    // asking for one name get the same handle.
    HICON h = reinterpret_cast<HICON>(NewWindowHandle());
    table->emplace(std::make_pair(instance, key), h);
    return h;
}

}  // namespace

extern "C" {

ATOM RegisterClassA(const WNDCLASSA* wc) {
    if (!wc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The older structure has no small icon, so that last field is null.
    WNDCLASSEXA ex{sizeof(WNDCLASSEXA), wc->style, wc->lpfnWndProc, wc->cbClsExtra, wc->cbWndExtra,
                   wc->hInstance, wc->hIcon, wc->hCursor, wc->hbrBackground, wc->lpszMenuName,
                   wc->lpszClassName, nullptr};
    return Register(ex);
}

ATOM RegisterClassExA(const WNDCLASSEXA* wc) {
    if (!wc || wc->cbSize != sizeof(WNDCLASSEXA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return Register(*wc);
}

BOOL UnregisterClassA(LPCSTR className, HINSTANCE) {
    if (!className || IS_INTRESOURCE(className)) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.classes.find(FoldCase(className));
    if (it == s.classes.end()) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // Built-in classes are refused even when no window uses them.
    if (it->second->builtin) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (it->second->windows > 0) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    s.classes.erase(it);
    return TRUE;
}

BOOL GetClassInfoA(HINSTANCE, LPCSTR className, WNDCLASSA* wc) {
    WNDCLASSEXA ex{};
    if (!wc || !Info(className, &ex)) {
        // With a null `wc` the call to Info is skipped, so the error has to be set here; otherwise
        // Info has already set it.
        if (!wc) SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *wc = WNDCLASSA{ex.style, ex.lpfnWndProc, ex.cbClsExtra, ex.cbWndExtra, ex.hInstance, ex.hIcon,
                    ex.hCursor, ex.hbrBackground, ex.lpszMenuName, ex.lpszClassName};
    return TRUE;
}

BOOL GetClassInfoExA(HINSTANCE, LPCSTR className, WNDCLASSEXA* wc) {
    return Info(className, wc) ? TRUE : FALSE;
}

int GetClassNameA(HWND hwnd, LPSTR name, int count) {
    std::shared_ptr<Window> w = Lookup(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (!name || count <= 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // One byte is reserved for the terminator: "Button" with a count of 4 gives "But" and returns
    // 3. The check above rejects counts below 1, so the subtraction cannot go negative and turn
    // into a huge size.
    size_t n = std::min(w->cls->name.size(), static_cast<size_t>(count - 1));
    std::memcpy(name, w->cls->name.data(), n);
    name[n] = 0;
    return static_cast<int>(n);
}

HICON LoadIconA(HINSTANCE instance, LPCSTR name) {
    if (!name) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return RecordedHandle(instance, name);
}

// HCURSOR and HICON are the same type, and both loaders share one table, so an icon and a cursor
// with the same module and name get the same handle value.
HCURSOR LoadCursorA(HINSTANCE instance, LPCSTR name) { return LoadIconA(instance, name); }

}
