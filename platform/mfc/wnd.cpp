/*
 * Connects C++ window objects to the message stream of Win32 windows. Creating a window through
 * CreateEx hooks the object for the current thread, and the first message that reaches AfxWndProc
 * or AfxDlgProc without an object claims it and enters it in a locked, process-wide handle map.
 * From then on messages pass through AfxDispatch to the message map, and in ordinary windows
 * unhandled ones go on to DefWindowProc. The current message, the pending object and the temporary
 * wrappers are kept per thread, so creation and dispatch must stay on the window's own thread.
 * WM_NCDESTROY ends the path by detaching the object and then calling PostNcDestroy, which may
 * delete it.
 */
#include "platform/mfc/wnd.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "platform/mfc/gdi_objects.h"
#include "platform/mfc/win_app.h"
#include "platform/win32/errors.h"

namespace {

// Handles with an object, for the whole process (windows of every thread).
std::mutex& PermanentLock() {
    static std::mutex lock;
    return lock;
}
// Hold PermanentLock() for as long as the returned reference is used. The map is not destroyed at
// exit, so CWnd destructors that run late can still reach it.
std::unordered_map<HWND, CWnd*>& PermanentMap() {
    static auto* map = new std::unordered_map<HWND, CWnd*>();  // lives to the end of the process
    return *map;
}

// Temporary objects for handles without one, per thread.
thread_local std::unordered_map<HWND, std::unique_ptr<CWnd>> t_tempWnds;

// The message being handled on this thread (for Default) and the object being created.
thread_local MSG t_msgCur{};
// Null when no creation is pending, and also once the pending object has been claimed;
// AfxUnhookWindowCreate relies on that difference.
thread_local CWnd* t_pWndInit = nullptr;

}  // namespace

// ---- Run-time classes and command targets ----

const CRuntimeClass CObject::classCObject = {"CObject", nullptr};
CRuntimeClass* CObject::GetRuntimeClass() const { return const_cast<CRuntimeClass*>(&classCObject); }

// Compares addresses along the base chain, so a class counts as derived from itself and a null
// base gives FALSE.
BOOL CRuntimeClass::IsDerivedFrom(const CRuntimeClass* base) const {
    for (const CRuntimeClass* c = this; c; c = c->m_pBaseClass) {
        if (c == base) return TRUE;
    }
    return FALSE;
}

IMPLEMENT_DYNAMIC(CCmdTarget, CObject)

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
    // The entry with message 0 ends the table, and the null base function in the map below ends
    // the chain of maps. AfxFindMessageEntry depends on both to stop.
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {nullptr, &entries[0]};
    return &map;
}
const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

// The thunk gets zeros because a command is fully identified by its id and code. FALSE tells the
// caller that no map in the chain has the command.
BOOL CCmdTarget::OnCmdMsg(UINT id, int code, void*, AFX_CMDHANDLERINFO*) {
    const AFX_MSGMAP_ENTRY* entry = AfxFindMessageEntry(GetMessageMap(), WM_COMMAND, static_cast<UINT>(code), id);
    if (!entry) return FALSE;
    entry->thunk(this, 0, 0);
    return TRUE;
}

// Searches the given map first and then its bases, so a derived class's entry wins over one
// inherited for the same message. The code and id are compared only for WM_COMMAND; other messages
// match on the message number alone.
const AFX_MSGMAP_ENTRY* AfxFindMessageEntry(const AFX_MSGMAP* map, UINT message, UINT code, UINT id) {
    for (; map; map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->message != 0; ++e) {
            if (e->message != message) continue;
            if (message == WM_COMMAND && (e->code != code || e->id != id)) continue;
            return e;
        }
    }
    return nullptr;
}

// ---- CWnd ----

IMPLEMENT_DYNAMIC(CWnd, CCmdTarget)

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
END_MESSAGE_MAP()

const CWnd CWnd::wndTop(HWND_TOP);
// These constants hold a special value in m_hWnd but are not in the handle map, so their
// destructors return before touching a window.
const CWnd CWnd::wndBottom(HWND_BOTTOM);
const CWnd CWnd::wndTopMost(HWND_TOPMOST);
const CWnd CWnd::wndNoTopMost(HWND_NOTOPMOST);

CWnd::~CWnd() {
    AfxForgetMainWnd(this);
    // Temporary objects from FromHandle stop here, which is why dropping one leaves its window
    // alone.
    if (!m_bAttached) return;
    // Copied first because Detach clears both fields. Detaching before the destroy keeps the
    // resulting messages from reaching a half-destroyed object.
    HWND hwnd = m_hWnd;
    bool created = m_bCreated;
    Detach();
    // A window this object made does not outlive it (a second destroy while the window is
    // already being destroyed does nothing).
    if (created && ::IsWindow(hwnd)) ::DestroyWindow(hwnd);
}

// The lock covers the lookup only; it does not keep the returned object alive.
CWnd* CWnd::FromHandlePermanent(HWND hwnd) {
    if (!hwnd) return nullptr;
    std::lock_guard<std::mutex> guard(PermanentLock());
    auto it = PermanentMap().find(hwnd);
    return it == PermanentMap().end() ? nullptr : it->second;
}

// An attached object takes precedence over a temporary one. Repeated calls on a thread return the
// same temporary object until AfxDeleteTempMaps runs, so don't keep the pointer beyond that.
CWnd* CWnd::FromHandle(HWND hwnd) {
    if (!hwnd) return nullptr;
    if (CWnd* wnd = FromHandlePermanent(hwnd)) return wnd;
    std::unique_ptr<CWnd>& slot = t_tempWnds[hwnd];
    if (!slot) {
        slot = std::make_unique<CWnd>();
        // Set directly, without AttachPermanent, so the wrapper neither owns the window nor
        // receives its messages.
        slot->m_hWnd = hwnd;
    }
    return slot.get();
}

void AfxDeleteTempMaps() {
    t_tempWnds.clear();
    AfxDeleteTempDCs();
}

// Replaces an existing entry for the handle without asking, so callers first make sure there is
// none.
void CWnd::AttachPermanent(HWND hwnd) {
    std::lock_guard<std::mutex> guard(PermanentLock());
    PermanentMap()[hwnd] = this;
    m_hWnd = hwnd;
    m_bAttached = true;
}

BOOL CWnd::Attach(HWND hwnd) {
    if (!hwnd || m_hWnd || FromHandlePermanent(hwnd)) return FALSE;
    AttachPermanent(hwnd);
    return TRUE;
}

// The map entry is erased only if it still points to this object. The old procedure is put back
// only while AfxWndProc is the window's current one; if other code has subclassed the window
// since, its procedure stays in place.
HWND CWnd::Detach() {
    HWND hwnd = m_hWnd;
    if (m_bAttached) {
        std::lock_guard<std::mutex> guard(PermanentLock());
        auto it = PermanentMap().find(hwnd);
        if (it != PermanentMap().end() && it->second == this) PermanentMap().erase(it);
        m_bAttached = false;
    }
    // Give a subclassed window its own procedure back.
    if (m_pfnSuper && hwnd &&
        ::GetWindowLongPtrA(hwnd, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(&AfxWndProc)) {
        ::SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
    }
    m_pfnSuper = nullptr;
    m_hWnd = nullptr;
    m_bCreated = false;
    return hwnd;
}

BOOL CWnd::SubclassWindow(HWND hwnd) {
    // Attach comes before the procedure is swapped, so the first message to arrive at AfxWndProc
    // already finds its object.
    if (!Attach(hwnd)) return FALSE;
    LONG_PTR old = ::SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AfxWndProc));
    // If the window already used AfxWndProc, m_pfnSuper stays null. Storing it would make
    // DefWindowProc call back into AfxWndProc without end.
    if (old != reinterpret_cast<LONG_PTR>(&AfxWndProc)) m_pfnSuper = reinterpret_cast<WNDPROC>(old);
    return TRUE;
}

BOOL CWnd::Create(LPCSTR className, LPCSTR windowName, DWORD style, const RECT& rect, CWnd* parent, UINT id,
                  CCreateContext*) {
    return CreateEx(0, className, windowName, style | WS_CHILD, rect, parent, id);
}

BOOL CWnd::CreateEx(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, const RECT& rect,
                    CWnd* parent, UINT id, LPVOID param) {
    int x = rect.left, y = rect.top, width = 0, height = 0;
    // With CW_USEDEFAULT on the left there is no real rectangle to measure, so the size is left to
    // the system too. Otherwise left 10 and right 110 give a width of 100; the subtraction is done
    // in 64 bits so that extreme coordinates don't overflow an int.
    if (rect.left == CW_USEDEFAULT) {
        width = height = CW_USEDEFAULT;
    } else {
        width = static_cast<int>(static_cast<long long>(rect.right) - rect.left);
        height = static_cast<int>(static_cast<long long>(rect.bottom) - rect.top);
    }
    // For a child window the system reads the menu argument as the control id, hence the cast.
    return CreateEx(exStyle, className, windowName, style, x, y, width, height, parent ? parent->m_hWnd : nullptr,
                    reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), param);
}

BOOL CWnd::CreateEx(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                    int height, HWND parent, HMENU menuOrId, LPVOID param) {
    CREATESTRUCT cs{};
    cs.dwExStyle = exStyle;
    cs.lpszClass = className;
    cs.lpszName = windowName;
    cs.style = static_cast<LONG>(style);
    cs.x = x;
    cs.y = y;
    cs.cx = width;
    cs.cy = height;
    cs.hwndParent = parent;
    cs.hMenu = menuOrId;
    cs.lpCreateParams = param;
    if (!PreCreateWindow(cs)) {
        // PostNcDestroy may delete this object, so nothing may touch a member after it.
        PostNcDestroy();
        return FALSE;
    }
    // Checked after PreCreateWindow, so an override can still supply the class name.
    if (!cs.lpszClass) cs.lpszClass = AfxRegisterWndClass(0);

    // The hook must be in place before the call, because the system sends the first messages
    // before CreateWindowExA returns.
    CWnd* outer = AfxHookWindowCreate(this);
    HWND hwnd = ::CreateWindowExA(cs.dwExStyle, cs.lpszClass, cs.lpszName, static_cast<DWORD>(cs.style), cs.x,
                                  cs.y, cs.cx, cs.cy, cs.hwndParent, cs.hMenu, cs.hInstance, cs.lpCreateParams);
    // Must run on failure as well, or the thread's next new window would be given this object.
    bool hooked = AfxUnhookWindowCreate(this, outer);
    if (!hwnd) {
        // A window that received messages was taken down through WM_NCDESTROY, which ran
        // PostNcDestroy already (and may have deleted this object).
        if (!hooked) PostNcDestroy();
        return FALSE;
    }
    // For example, a "BUTTON" window runs its own procedure during creation, so the hook is left
    // unclaimed. Its creation messages therefore don't reach this object's message map.
    if (!hooked) {
        // A class of another procedure: route its messages through this object from now on.
        AttachPermanent(hwnd);
        LONG_PTR old = ::SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AfxWndProc));
        m_pfnSuper = reinterpret_cast<WNDPROC>(old);
    }
    // From here on the destructor destroys the window as well.
    m_bCreated = true;
    return TRUE;
}

BOOL CWnd::PreCreateWindow(CREATESTRUCT&) { return TRUE; }

// Leaves m_hWnd alone; the WM_NCDESTROY that follows is what detaches the object. An override or
// caller must allow for the object being deleted during the call.
BOOL CWnd::DestroyWindow() {
    if (!m_hWnd) return FALSE;
    return ::DestroyWindow(m_hWnd);
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (!OnWndMsg(message, wParam, lParam, &result)) result = DefWindowProc(message, wParam, lParam);
    return result;
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    // Commands are looked up by id and code through OnCommand. If that answers FALSE, WindowProc
    // passes the message to the default handling.
    if (message == WM_COMMAND) {
        if (!OnCommand(wParam, lParam)) return FALSE;
        *result = 0;
        return TRUE;
    }
    const AFX_MSGMAP_ENTRY* entry = AfxFindMessageEntry(GetMessageMap(), message, 0, 0);
    if (!entry) return FALSE;
    // The handler may delete this object; nothing below touches it.
    *result = entry->thunk(this, wParam, lParam);
    return TRUE;
}

// The low word is the id and the high word the notification code: 0x00010064 gives id 100 and code
// 1.
BOOL CWnd::OnCommand(WPARAM wParam, LPARAM) {
    return OnCmdMsg(LOWORD(wParam), static_cast<int>(HIWORD(wParam)), nullptr, nullptr);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // The saved procedure must go through CallWindowProcA, since the value the system returned may
    // be a special handle and not a plain function address.
    if (m_pfnSuper) return ::CallWindowProcA(m_pfnSuper, m_hWnd, message, wParam, lParam);
    return ::DefWindowProcA(m_hWnd, message, wParam, lParam);
}

void CWnd::PostNcDestroy() {}

// Repeats the message as it was recorded, so changes a handler made to its own arguments have no
// effect. Call it only while a message is being handled.
LRESULT CWnd::Default() {
    return DefWindowProc(t_msgCur.message, t_msgCur.wParam, t_msgCur.lParam);
}

void CWnd::OnFinalNcDestroy() {
    // The order matters: the first two steps still need the object, and PostNcDestroy may delete
    // it.
    AfxMainWndDestroyed(this);
    Detach();
    PostNcDestroy();
}

CWnd* AfxHookWindowCreate(CWnd* wnd) {
    CWnd* previous = t_pWndInit;
    t_pWndInit = wnd;
    return previous;
}

bool AfxUnhookWindowCreate(CWnd* wnd, CWnd* previous) {
    // A claim sets t_pWndInit to null, so a value still equal to `wnd` means no message arrived
    // for it. Nested creations put back what they found and don't disturb this test.
    bool hooked = t_pWndInit != wnd;
    t_pWndInit = previous;
    return hooked;
}

// The object of `hwnd`, attaching the object being created to a window met for the first time.
CWnd* AfxObjectOfWindow(HWND hwnd) {
    CWnd* wnd = CWnd::FromHandlePermanent(hwnd);
    if (!wnd && t_pWndInit) {
        wnd = t_pWndInit;
        // Cleared at once, so that windows created while this one handles its first messages don't
        // claim the same object.
        t_pWndInit = nullptr;
        wnd->AttachPermanent(hwnd);
    }
    return wnd;
}

// Runs one message on `wnd` with the message recorded for Default(). With `mapOnly` only the
// message map is asked (a dialog's default handling is the platform's): answers whether it
// handled the message. Otherwise WindowProc runs and the answer is always TRUE.
BOOL AfxDispatch(CWnd* wnd, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool mapOnly, LRESULT* result) {
    // Handlers can send messages that re-enter this function. Saving the outer message and
    // restoring it at the end keeps Default() correct for the outer handler.
    MSG saved = t_msgCur;
    t_msgCur = MSG{hwnd, message, wParam, lParam, 0, {0, 0}};
    BOOL handled = TRUE;
    *result = 0;
    // Exceptions must not unwind into the system code that called the window procedure. After one,
    // the message counts as handled with result 0, or with -1 for WM_CREATE, which makes the
    // creation fail.
    try {
        if (mapOnly) {
            handled = wnd->OnWndMsg(message, wParam, lParam, result);
        } else {
            *result = wnd->WindowProc(message, wParam, lParam);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mfc: exception in the handler of message 0x%04X: %s\n", message, e.what());
        *result = message == WM_CREATE ? -1 : 0;
    } catch (...) {
        std::fprintf(stderr, "mfc: exception in the handler of message 0x%04X\n", message);
        *result = message == WM_CREATE ? -1 : 0;
    }
    // Done after the handler and the default handling, so both still see an attached object with a
    // valid m_hWnd.
    if (message == WM_NCDESTROY) {
        // The object may have deleted itself earlier; look it up again.
        if (CWnd* still = CWnd::FromHandlePermanent(hwnd)) still->OnFinalNcDestroy();
    }
    t_msgCur = saved;
    return handled;
}

LRESULT AfxCallWndProc(CWnd* wnd, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    AfxDispatch(wnd, hwnd, message, wParam, lParam, false, &result);
    return result;
}

LRESULT AfxWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    CWnd* wnd = AfxObjectOfWindow(hwnd);
    // Reached, for example, when the object was deleted before its window finished closing.
    if (!wnd) return ::DefWindowProcA(hwnd, message, wParam, lParam);
    return AfxCallWndProc(wnd, hwnd, message, wParam, lParam);
}

INT_PTR AfxDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    CWnd* wnd = AfxObjectOfWindow(hwnd);
    if (!wnd) return FALSE;
    LRESULT result = 0;
    BOOL handled = AfxDispatch(wnd, hwnd, message, wParam, lParam, true, &result);
    // The answer to WM_INITDIALOG is the return value itself, and TRUE lets the system set the
    // initial focus. For other handled messages the result is stored in DWLP_MSGRESULT and TRUE
    // only says that it was handled.
    if (message == WM_INITDIALOG) return handled ? result : TRUE;
    if (!handled) return FALSE;
    ::SetWindowLongPtrA(hwnd, DWLP_MSGRESULT, result);
    return TRUE;
}

// The name is built from the attributes, so equal attributes share one class; a style of 3 gives a
// name starting with "Afx:3:". The lock is held across both lookup and registration, so two
// threads can't register the same name at once.
LPCSTR AfxRegisterWndClass(UINT classStyle, HCURSOR cursor, HBRUSH background, HICON icon) {
    static std::mutex lock;
    static auto* names = new std::set<std::string>();  // names stay valid for the process
    char name[128];
    std::snprintf(name, sizeof name, "Afx:%x:%p:%p:%p", classStyle, static_cast<void*>(cursor),
                  static_cast<void*>(background), static_cast<void*>(icon));
    std::lock_guard<std::mutex> guard(lock);
    auto found = names->find(name);
    // Set elements don't move when others are added, so pointers handed out earlier stay valid.
    if (found != names->end()) return found->c_str();
    WNDCLASSA wc{};
    wc.style = classStyle;
    wc.lpfnWndProc = &AfxWndProc;
    wc.hIcon = icon;
    wc.hCursor = cursor;
    wc.hbrBackground = background;
    wc.lpszClassName = name;
    // A class that already exists under this name counts as success. On other errors the name is
    // not stored, so a later call tries again.
    if (!::RegisterClassA(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;
    return names->insert(name).first->c_str();
}

// ---- Window operations ----

int CWnd::MessageBox(LPCSTR text, LPCSTR caption, UINT type) {
    if (!caption) caption = AfxGetAppName();
    return ::MessageBoxA(m_hWnd, text, caption, type);
}

// The leading :: in these wrappers is needed, because the member functions hide the system
// functions of the same name.
BOOL CWnd::ShowWindow(int command) { return ::ShowWindow(m_hWnd, command); }
void CWnd::UpdateWindow() { ::UpdateWindow(m_hWnd); }
BOOL CWnd::IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
BOOL CWnd::IsIconic() const { return ::IsIconic(m_hWnd); }
// Returns the window that had the focus before, or null if there was none. The result may be a
// temporary object.
CWnd* CWnd::SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }
CWnd* CWnd::GetFocus() { return FromHandle(::GetFocus()); }

// A null `insertAfter` has the same effect as &wndTop, because HWND_TOP is itself null.
BOOL CWnd::SetWindowPos(const CWnd* insertAfter, int x, int y, int cx, int cy, UINT flags) {
    return ::SetWindowPos(m_hWnd, insertAfter ? insertAfter->m_hWnd : nullptr, x, y, cx, cy, flags);
}

void CWnd::CenterWindow(CWnd* alternateOwner) {
    RECT self{};
    ::GetWindowRect(m_hWnd, &self);
    const int width = self.right - self.left;
    const int height = self.bottom - self.top;
    const bool child = (GetStyle() & WS_CHILD) != 0;

    // The area to centre over and the area to stay inside, in the coordinates of SetWindowPos.
    RECT center{}, area{};
    HWND parent = ::GetParent(m_hWnd);
    // A child is positioned in its parent's client coordinates, so the parent's client area serves
    // for both rectangles and `alternateOwner` is ignored.
    if (child && parent) {
        ::GetClientRect(parent, &area);
        center = area;
    } else {
        area = RECT{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
        HWND owner = alternateOwner ? alternateOwner->m_hWnd : ::GetWindow(m_hWnd, GW_OWNER);
        // A hidden or minimised owner is no useful place to centre over, so the primary screen is
        // used instead.
        if (!owner || !::GetWindowRect(owner, &center) || !::IsWindowVisible(owner) || ::IsIconic(owner)) {
            center = area;
        }
    }
    // An owner spanning 100 to 500 and a window 200 wide give x = 300 - 100 = 200.
    int x = (center.left + center.right) / 2 - width / 2;
    int y = (center.top + center.bottom) / 2 - height / 2;
    // The left and top limits are applied last, so a window too big for the area keeps its top
    // left corner visible. With a width of 2000 on a 1920 screen, x goes from -40 to -80 and then
    // to 0.
    if (x + width > area.right) x = area.right - width;
    if (x < area.left) x = area.left;
    if (y + height > area.bottom) y = area.bottom - height;
    if (y < area.top) y = area.top;
    ::SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void CWnd::MoveWindow(int x, int y, int width, int height, BOOL repaint) {
    ::MoveWindow(m_hWnd, x, y, width, height, repaint);
}

void CWnd::SetWindowText(LPCSTR text) { ::SetWindowTextA(m_hWnd, text); }

void CWnd::GetWindowText(CString& text) const {
    // The extra character is for the terminator. The reported length can exceed the real one, so
    // the buffer is released with the count actually copied, or 0 on failure.
    int length = ::GetWindowTextLengthA(m_hWnd);
    char* buf = text.GetBuffer(length + 1);
    int got = ::GetWindowTextA(m_hWnd, buf, length + 1);
    text.ReleaseBuffer(got > 0 ? got : 0);
}

DWORD CWnd::GetStyle() const { return static_cast<DWORD>(::GetWindowLongA(m_hWnd, GWL_STYLE)); }
DWORD CWnd::GetExStyle() const { return static_cast<DWORD>(::GetWindowLongA(m_hWnd, GWL_EXSTYLE)); }
void CWnd::GetClientRect(LPRECT rect) const { ::GetClientRect(m_hWnd, rect); }
void CWnd::GetWindowRect(LPRECT rect) const { ::GetWindowRect(m_hWnd, rect); }
void CWnd::ScreenToClient(LPPOINT point) const { ::ScreenToClient(m_hWnd, point); }
void CWnd::ClientToScreen(LPPOINT point) const { ::ClientToScreen(m_hWnd, point); }
CWnd* CWnd::GetParent() const { return FromHandle(::GetParent(m_hWnd)); }

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::PostMessageA(m_hWnd, message, wParam, lParam);
}
// Waits for the result, unlike PostMessage. Sent to a window of the same thread, it runs the
// handler inside the current one.
LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::SendMessageA(m_hWnd, message, wParam, lParam);
}

CWnd* CWnd::GetDlgItem(int id) const { return FromHandle(::GetDlgItem(m_hWnd, id)); }
void CWnd::SetDlgItemText(int id, LPCSTR text) { ::SetDlgItemTextA(m_hWnd, id, text); }
void CWnd::CheckDlgButton(int id, UINT check) { ::CheckDlgButton(m_hWnd, id, check); }
UINT CWnd::IsDlgButtonChecked(int id) const { return ::IsDlgButtonChecked(m_hWnd, id); }
int CWnd::GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
BOOL CWnd::EnableWindow(BOOL enable) { return ::EnableWindow(m_hWnd, enable); }

CDC* CWnd::GetDC() { return CDC::FromHandle(::GetDC(m_hWnd)); }
// Release through the same window that supplied the DC. A null `dc` is accepted and gives 0.
int CWnd::ReleaseDC(CDC* dc) { return dc ? ::ReleaseDC(m_hWnd, dc->m_hDC) : 0; }

// ---- Default handlers ----

int CWnd::OnCreate(LPCREATESTRUCT) { return static_cast<int>(Default()); }
void CWnd::OnSize(UINT, int, int) { Default(); }
void CWnd::OnKeyDown(UINT, UINT, UINT) { Default(); }
void CWnd::OnSysKeyDown(UINT, UINT, UINT) { Default(); }
void CWnd::OnActivateApp(BOOL, DWORD) { Default(); }
void CWnd::OnLButtonDown(UINT, CPoint) { Default(); }
void CWnd::OnLButtonDblClk(UINT, CPoint) { Default(); }
void CWnd::OnSetFocus(CWnd*) { Default(); }
void CWnd::OnKillFocus(CWnd*) { Default(); }
void CWnd::OnDestroy() { Default(); }
void CWnd::OnNcDestroy() { Default(); }
void CWnd::OnClose() { Default(); }
void CWnd::OnPaint() { Default(); }
BOOL CWnd::OnSetCursor(CWnd*, UINT, UINT) { return static_cast<BOOL>(Default()); }
BOOL CWnd::OnEraseBkgnd(CDC*) { return static_cast<BOOL>(Default()); }
void CWnd::OnHScroll(UINT, UINT, CWnd*) { Default(); }
