// Windows: creation and destruction with their message sequences, window values, text,
// relations and the search by class and title.
#include <algorithm>
#include <cstring>
#include <unistd.h>

#include "platform/win32/errors.h"
#include "platform/win32/thread.h"
#include "platform/win32/window_state.h"

using namespace plat::win;

namespace {

// Carries a dialog procedure from SetPendingDialogProc to the next CreateWindowExA on the same
// thread, which has no parameter for it. It is per thread, so two threads creating dialogs at once
// cannot take each other's.
thread_local DLGPROC tPendingDialogProc = nullptr;

bool SameName(const std::string& a, const char* b) { return FoldCase(a.c_str()) == FoldCase(b); }

// Enters a new window into the tables. State lock held.
void Enter(State& s, const std::shared_ptr<Window>& w) {
    s.windows.emplace(w->hwnd, w);
    w->cls->windows++;
    if (w->IsChild()) {
        // If the parent was removed between the checks in CreateWindowExA and this call, the child
        // is entered without being linked.
        if (Window* parent = Find(s, w->parent)) parent->children.push_back(w->hwnd);
        return;
    }
    s.topLevel.push_back(w->hwnd);
    // The front of zOrder is the top. A topmost window goes in at the front, another one behind
    // the leading run of topmost windows: with T1, T2, A in the list, a new normal B gives T1, T2,
    // B, A, while a new topmost T3 would come before T1.
    auto at = s.zOrder.begin();
    if (!(w->exStyle & WS_EX_TOPMOST)) {
        while (at != s.zOrder.end()) {
            Window* other = Find(s, *at);
            if (!other || !(other->exStyle & WS_EX_TOPMOST)) break;
            ++at;
        }
    }
    s.zOrder.insert(at, w->hwnd);
}

// Takes a window out of the tables after its WM_NCDESTROY.
void Remove(HWND hwnd) {
    bool published = false;
    {
        State& s = GetState();
        std::lock_guard<std::mutex> lock(s.mutex);
        Window* w = Find(s, hwnd);
        if (!w) return;
        // Copied while the lock is held, because the entry is erased below and the withdrawal runs
        // after the lock is released.
        published = w->published;
        w->cls->windows--;
        if (Window* parent = w->IsChild() ? Find(s, w->parent) : nullptr) {
            std::erase(parent->children, hwnd);
        }
        std::erase(s.topLevel, hwnd);
        std::erase(s.zOrder, hwnd);
        // Windows that outlive their owner become unowned, so they do not keep a handle that no
        // longer resolves.
        for (auto& [h, other] : s.windows) {
            if (other->owner == hwnd) other->owner = nullptr;
        }
        if (s.focus == hwnd) s.focus = nullptr;
        if (s.active == hwnd) s.active = nullptr;
        s.windows.erase(hwnd);
        InvalidateFacts();
    }
    if (published) WithdrawWindow(hwnd);
}

// Returns a copy, so callers can run window procedures without the lock, and a procedure that
// changes the list does not disturb their loop.
std::vector<HWND> ChildrenOf(HWND hwnd) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = Find(s, hwnd);
    return w ? w->children : std::vector<HWND>{};
}

// Parents come before children here and after them in SendNcDestroy. For P with child C the order
// is WM_DESTROY to P, then to C, then WM_NCDESTROY to C, then to P.
void SendDestroy(HWND hwnd) {
    CallProc(hwnd, WM_DESTROY, 0, 0);
    for (HWND child : ChildrenOf(hwnd)) SendDestroy(child);
}

// A window leaves the tables right after its own WM_NCDESTROY, so a parent can still be looked up
// while its children handle theirs.
void SendNcDestroy(HWND hwnd) {
    for (HWND child : ChildrenOf(hwnd)) SendNcDestroy(child);
    CallProc(hwnd, WM_NCDESTROY, 0, 0);
    Remove(hwnd);
}

// Marks the whole subtree before the destroy messages go out. If a procedure calls DestroyWindow
// on one of these windows during the teardown, that call returns at once and does not start a
// second sequence. The caller holds the state lock.
void MarkDestroying(State& s, Window& w) {
    w.life = Life::Destroying;
    w.style &= ~WS_VISIBLE;
    for (HWND child : w.children) {
        if (Window* c = Find(s, child)) MarkDestroying(s, *c);
    }
}

// These values hold pointers or handles, which 32 bits would cut, so the 32-bit calls refuse them.
bool IsPointerIndex(int index) {
    return index == GWLP_WNDPROC || index == GWLP_HINSTANCE || index == GWLP_HWNDPARENT;
}

// Reads or writes one window value. `size` is 4 for the 32-bit calls and 8 for the pointer ones.
bool AccessLong(HWND hwnd, int index, size_t size, const LONG_PTR* write, LONG_PTR* old) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = Find(s, hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    LONG_PTR* field = nullptr;
    switch (index) {
    // The cast to LONG extends the sign: a style of 0x80000000 is returned as a negative number,
    // also by the pointer-sized calls.
    case GWL_STYLE:
        *old = static_cast<LONG>(w->style);
        if (write) w->style = static_cast<DWORD>(*write);
        return true;
    case GWL_EXSTYLE:
        *old = static_cast<LONG>(w->exStyle);
        if (write) w->exStyle = static_cast<DWORD>(*write);
        return true;
    case GWLP_ID:
        *old = w->id;
        if (write) w->id = static_cast<int>(*write);
        return true;
    case GWLP_USERDATA:
        field = &w->userData;
        break;
    case GWLP_WNDPROC:
        *old = reinterpret_cast<LONG_PTR>(w->proc);
        if (write) {
            w->proc = reinterpret_cast<WNDPROC>(*write);
            InvalidateFacts();
        }
        return true;
    case GWLP_HINSTANCE:
        *old = reinterpret_cast<LONG_PTR>(w->instance);
        if (write) w->instance = reinterpret_cast<HINSTANCE>(*write);
        return true;
    case GWLP_HWNDPARENT:
        *old = reinterpret_cast<LONG_PTR>(w->IsChild() ? w->parent : w->owner);
        if (write) {
            SetLastError(ERROR_INVALID_INDEX);
            return false;
        }
        return true;
    default:
        break;
    }
    // The DWLP_ offsets are not negative and would otherwise address `extra`. For a dialog they
    // select named fields; for other windows the same numbers are plain offsets into the extra
    // bytes of the class.
    if (!field && w->isDialog && (index == DWLP_MSGRESULT || index == DWLP_DLGPROC || index == DWLP_USER)) {
        if (index == DWLP_DLGPROC) {
            *old = reinterpret_cast<LONG_PTR>(w->dlgProc);
            if (write) w->dlgProc = reinterpret_cast<DLGPROC>(*write);
            return true;
        }
        field = index == DWLP_MSGRESULT ? &w->dlgResult : &w->dlgUser;
    }
    if (field) {
        *old = size == 4 ? static_cast<LONG>(*field) : *field;
        // A 4-byte write replaces the whole field with the sign-extended value, not just its low
        // half: writing -1 sets all 64 bits.
        if (write) *field = size == 4 ? static_cast<LONG>(*write) : *write;
        return true;
    }
    // The sign is tested before the cast, which would turn a negative index into a huge number.
    // With 8 extra bytes, index 4 passes for size 4 (4 + 4 = 8) and fails for size 8 (4 + 8 = 12).
    if (index < 0 || static_cast<size_t>(index) + size > w->extra.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return false;
    }
    unsigned char* at = w->extra.data() + index;
    if (size == 4) {
        LONG v;
        // Copied with memcpy because the offset need not be aligned for a LONG.
        std::memcpy(&v, at, 4);
        *old = v;
        if (write) {
            v = static_cast<LONG>(*write);
            std::memcpy(at, &v, 4);
        }
    } else {
        std::memcpy(old, at, 8);
        if (write) std::memcpy(at, write, 8);
    }
    return true;
}

LONG_PTR GetLong(HWND hwnd, int index, size_t size) {
    LONG_PTR old = 0;
    if (!AccessLong(hwnd, index, size, nullptr, &old)) return 0;
    // Zero is also a valid value, so success clears the last error; a caller that gets 0 can tell
    // the two apart with GetLastError.
    SetLastError(0);
    return old;
}

LONG_PTR SetLong(HWND hwnd, int index, size_t size, LONG_PTR value) {
    LONG_PTR old = 0;
    if (!AccessLong(hwnd, index, size, &value, &old)) return 0;
    SetLastError(0);
    return old;
}

bool TitleMatches(const Window& w, const char* className, const char* title) {
    if (className && !SameName(w.cls->name, className)) return false;
    if (title && !SameName(w.text, title)) return false;
    return true;
}

HWND FindLocal(HWND after, const char* className, const char* title, const std::vector<HWND>& among) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = among.begin();
    if (after) {
        it = std::find(among.begin(), among.end(), after);
        // A start window that is not in the list ends the search; it does not restart from the
        // beginning.
        if (it == among.end()) return nullptr;
        ++it;
    }
    for (; it != among.end(); ++it) {
        Window* w = Find(s, *it);
        // `among` is a snapshot, so a handle may have left the tables since; windows being
        // destroyed are passed over too.
        if (w && w->life != Life::Destroying && TitleMatches(*w, className, title)) return *it;
    }
    return nullptr;
}

}  // namespace

namespace plat::win {

void SetStoredText(HWND hwnd, const char* text) {
    std::string className, title;
    bool published = false;
    {
        State& s = GetState();
        std::lock_guard<std::mutex> lock(s.mutex);
        Window* w = Find(s, hwnd);
        if (!w) return;
        w->text = text ? text : "";
        published = w->published;
        className = w->cls->name;
        title = w->text;
    }
    // Runs on copies after the lock is released, since the window may be removed as soon as the
    // mutex is free.
    if (published) RenameWindow(hwnd, className, title);
}

// Removes the windows of a thread without sending them messages. The handles are collected first,
// because Remove locks the same non-recursive mutex and erases from the map this loop walks.
void DropThreadWindows(DWORD thread) {
    std::vector<HWND> gone;
    {
        State& s = GetState();
        std::lock_guard<std::mutex> lock(s.mutex);
        for (auto& [hwnd, w] : s.windows) {
            if (w->thread == thread) gone.push_back(hwnd);
        }
    }
    for (HWND hwnd : gone) Remove(hwnd);
}

void SetPendingDialogProc(DLGPROC proc) { tPendingDialogProc = proc; }

DLGPROC TakePendingDialogProc() { return std::exchange(tPendingDialogProc, nullptr); }

}  // namespace plat::win

extern "C" {

HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
    StartWindowSystem();
    // Taken before the first early return, so that a failed creation cannot leave the procedure
    // behind for an unrelated window, and before the creation messages, whose handlers may create
    // windows themselves.
    DLGPROC dialogProc = TakePendingDialogProc();
    State& s = GetState();
    auto w = std::make_shared<Window>();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // IS_INTRESOURCE is true for atoms and for null, so both end as an unknown class.
        w->cls = IS_INTRESOURCE(className) ? nullptr : FindClass(s, className);
        if (!w->cls) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        if (parent == GetDesktopWindow()) parent = nullptr;
        Window* p = parent ? Find(s, parent) : nullptr;
        if (parent && (!p || p->life == Life::Destroying)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        if (style & WS_CHILD) {
            if (!p) {
                SetLastError(ERROR_TLW_WITH_WSCHILD);
                return nullptr;
            }
            w->parent = parent;
            w->id = static_cast<int>(reinterpret_cast<intptr_t>(menu));
        } else if (p) {
            // A parent given without WS_CHILD becomes the owner, taken at top level: naming a
            // child control here makes the top-level window around it the owner.
            w->owner = TopLevelOf(s, parent);
        }
    }
    if (!(style & WS_CHILD)) {
        SIZE screen = ScreenSize();
        // A default x also discards the given y, and a default width discards the given height. On
        // a 1920 by 1080 screen the default size is 1440 by 810.
        if (x == CW_USEDEFAULT) x = y = 0;
        if (width == CW_USEDEFAULT) {
            width = screen.cx * 3 / 4;
            height = screen.cy * 3 / 4;
        }
    } else {
        if (x == CW_USEDEFAULT) x = y = 0;
        if (width == CW_USEDEFAULT) width = height = 0;
    }
    width = std::max(width, 0);
    height = std::max(height, 0);
    w->hwnd = NewWindowHandle();
    w->thread = GetCurrentThreadId();
    w->proc = w->cls->proc;
    w->instance = instance;
    // Stored without WS_VISIBLE; ShowWindow is called at the end, after the creation messages. The
    // procedure still sees the requested style in `cs`.
    w->style = style & ~WS_VISIBLE;
    w->exStyle = exStyle;
    w->text = windowName ? windowName : "";
    w->rect = RECT{x, y, x + width, y + height};
    w->restore = w->rect;
    w->extra.assign(static_cast<size_t>(w->cls->wndExtra), 0);
    if (SameName(w->cls->name, WC_DIALOG)) {
        w->isDialog = true;
        w->dlgProc = dialogProc;
    }
    const HWND hwnd = w->hwnd;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        Enter(s, w);
    }
    EnsureQueue(w->thread);

    CREATESTRUCTA cs{param, instance, menu, parent, height, width, y, x, static_cast<LONG>(style),
                     windowName, className, exStyle};
    // A refusal here is followed by WM_NCDESTROY alone, because WM_CREATE has not been sent. A -1
    // from WM_CREATE below goes through DestroyWindow and its full sequence.
    if (!CallProc(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
        if (Lookup(hwnd)) SendNcDestroy(hwnd);
        SetLastError(ERROR_CANCELLED);
        return nullptr;
    }
    // The handle is looked up again after each message, because the procedure may have destroyed
    // the window while handling it.
    if (!Lookup(hwnd) || CallProc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        if (Lookup(hwnd)) DestroyWindow(hwnd);
        SetLastError(ERROR_CANCELLED);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        Window* live = Find(s, hwnd);
        if (!live || live->life == Life::Destroying) {
            SetLastError(ERROR_CANCELLED);
            return nullptr;
        }
        live->life = Life::Alive;
    }
    NotifySizeMove(hwnd, true, true);
    if (!(style & WS_CHILD)) {
        std::shared_ptr<Window> live = Lookup(hwnd);
        if (live) PublishWindow(hwnd, live->cls->name, live->text);
    }
    if (style & WS_VISIBLE) ShowWindow(hwnd, SW_SHOW);
    SetLastError(0);
    return hwnd;
}

HWND CreateWindowA(LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width, int height,
                   HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
    return CreateWindowExA(0, className, windowName, style, x, y, width, height, parent, menu, instance, param);
}

BOOL DestroyWindow(HWND hwnd) {
    std::shared_ptr<Window> w = Lookup(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (w->thread != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    HWND focus = nullptr;
    std::vector<HWND> owned;
    {
        State& s = GetState();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (w->life == Life::Destroying) return TRUE;
        MarkDestroying(s, *w);
        // Focus inside the subtree is cleared under the lock, and WM_KILLFOCUS goes out after the
        // lock is released but before the destroy messages.
        if (s.focus && IsWithin(s, s.focus, hwnd)) {
            focus = s.focus;
            s.focus = nullptr;
        }
        for (HWND top : s.topLevel) {
            Window* o = Find(s, top);
            if (o && o->owner == hwnd && o->life != Life::Destroying) owned.push_back(top);
        }
    }
    if (focus) SendLocal(focus, WM_KILLFOCUS, 0, 0);
    // An owned window may belong to another thread, and DestroyWindow refuses a foreign thread, so
    // the call is run on the thread of that window. This comes before the owner's own WM_DESTROY.
    for (HWND o : owned) RunOnWindowThread(o, [o] { DestroyWindow(o); });
    SendDestroy(hwnd);
    SendNcDestroy(hwnd);
    return TRUE;
}

BOOL IsWindow(HWND hwnd) {
    if (!hwnd) return FALSE;
    if (hwnd == GetDesktopWindow()) return TRUE;
    if (IsRemote(hwnd)) return RemoteAlive(hwnd) ? TRUE : FALSE;
    return Lookup(hwnd) ? TRUE : FALSE;
}

LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return proc ? proc(hwnd, message, wParam, lParam) : 0;
}

LONG GetWindowLongA(HWND hwnd, int index) {
    if (IsPointerIndex(index) || index == DWLP_DLGPROC) {
        std::shared_ptr<Window> w = Lookup(hwnd);
        // DWLP_DLGPROC is a pointer only in a dialog; for other windows the same offset addresses
        // extra bytes and is let through.
        if (!w || IsPointerIndex(index) || w->isDialog) {
            SetLastError(w ? ERROR_INVALID_INDEX : ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
    }
    return static_cast<LONG>(GetLong(hwnd, index, 4));
}

LONG SetWindowLongA(HWND hwnd, int index, LONG value) {
    if (IsPointerIndex(index) || index == DWLP_DLGPROC) {
        std::shared_ptr<Window> w = Lookup(hwnd);
        if (!w || IsPointerIndex(index) || w->isDialog) {
            SetLastError(w ? ERROR_INVALID_INDEX : ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
    }
    return static_cast<LONG>(SetLong(hwnd, index, 4, value));
}

LONG_PTR GetWindowLongPtrA(HWND hwnd, int index) { return GetLong(hwnd, index, sizeof(LONG_PTR)); }

LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value) {
    return SetLong(hwnd, index, sizeof(LONG_PTR), value);
}

BOOL SetWindowTextA(HWND hwnd, LPCSTR text) {
    if (!Lookup(hwnd)) {
        SetLastError(IsRemote(hwnd) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // The change goes through WM_SETTEXT, so the window procedure can act on it or refuse it, and
    // its answer is the result.
    return SendLocal(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : "")) ? TRUE : FALSE;
}

int GetWindowTextA(HWND hwnd, LPSTR text, int count) {
    std::shared_ptr<Window> w = Lookup(hwnd);
    if (!text || count <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    text[0] = 0;
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    std::string copy;
    {
        State& s = GetState();
        std::lock_guard<std::mutex> lock(s.mutex);
        copy = w->text;
    }
    // One byte of `count` is kept for the terminator: with count 5, at most 4 bytes of text are
    // copied.
    size_t n = WholeCharacterPrefix(copy, static_cast<size_t>(count) - 1);
    std::memcpy(text, copy.data(), n);
    text[n] = 0;
    return static_cast<int>(n);
}

int GetWindowTextLengthA(HWND hwnd) {
    std::shared_ptr<Window> w = Lookup(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    State& s = GetState();
    // The shared_ptr keeps the object alive, but SetStoredText may rewrite the text on another
    // thread, hence the lock. The length is in bytes, not characters.
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int>(w->text.size());
}

HWND GetParent(HWND hwnd) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = Find(s, hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return w->IsChild() ? w->parent : w->owner;
}

HWND GetWindow(HWND hwnd, UINT relation) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = Find(s, hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    switch (relation) {
    case GW_OWNER:
        return w->IsChild() ? nullptr : w->owner;
    case GW_CHILD:
        return w->children.empty() ? nullptr : w->children.front();
    case GW_HWNDNEXT:
    case GW_HWNDPREV: {
        Window* parent = w->IsChild() ? Find(s, w->parent) : nullptr;
        const std::vector<HWND>& siblings = parent ? parent->children : s.topLevel;
        auto it = std::find(siblings.begin(), siblings.end(), hwnd);
        if (it == siblings.end()) return nullptr;
        if (relation == GW_HWNDNEXT) return it + 1 == siblings.end() ? nullptr : *(it + 1);
        return it == siblings.begin() ? nullptr : *(it - 1);
    }
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
}

BOOL IsChild(HWND parent, HWND hwnd) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* w = Find(s, hwnd);
    // A window does not count as its own child, so equal handles are excluded before IsWithin is
    // asked.
    return w && w->hwnd != parent && IsWithin(s, hwnd, parent) ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId) {
    std::shared_ptr<Window> w = Lookup(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (processId) *processId = static_cast<DWORD>(getpid());
    return w->thread;
}

HWND GetDesktopWindow() {
    // The handle is made once and no Window is entered for it here, which is why IsWindow,
    // CreateWindowExA and FindWindowExA compare against it explicitly.
    static HWND desktop = NewWindowHandle();
    return desktop;
}

HWND FindWindowA(LPCSTR className, LPCSTR windowName) {
    return FindWindowExA(nullptr, nullptr, className, windowName);
}

HWND FindWindowExA(HWND parent, HWND childAfter, LPCSTR className, LPCSTR windowName) {
    StartWindowSystem();
    // IS_INTRESOURCE is true for null as well, but a null class name matches any class, so just a
    // non-null atom ends the search.
    if (IS_INTRESOURCE(className) && className) return nullptr;
    if (parent && parent != GetDesktopWindow()) {
        return FindLocal(childAfter, className, windowName, ChildrenOf(parent));
    }
    std::vector<HWND> tops;
    {
        State& s = GetState();
        std::lock_guard<std::mutex> lock(s.mutex);
        tops = s.topLevel;
    }
    if (HWND local = FindLocal(childAfter, className, windowName, tops)) return local;
    // A start window marks a position in the local list, so the remote search is left to calls
    // without one.
    if (childAfter) return nullptr;
    return FindRemote(className, windowName);
}

}
