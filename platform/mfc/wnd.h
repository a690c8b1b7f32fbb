// CWnd of the MFC subset: a C++ object attached to one window handle. Messages of windows made
// through CWnd::CreateEx (or subclassed by SubclassWindow) reach the object's WindowProc, which
// looks them up in its message map and gives the rest to the default handling. Handles map to
// their objects per process; FromHandle wraps a handle without an object in a temporary CWnd of
// the calling thread, dropped at the next idle time (CWinApp::OnIdle). A window belongs to the
// thread that created it; call a CWnd's methods on that thread.
//
// Lifetime: a CWnd may delete itself in its WM_DESTROY handler; its destructor detaches it and
// the window's later messages get the default handling. When the window of a CWnd is destroyed
// first, WM_NCDESTROY detaches the object and calls PostNcDestroy (CFrameWnd deletes itself
// there). When the destroyed window is the application's main window, m_pMainWnd is cleared and
// WM_QUIT (0) is posted.
#pragma once

#include "platform/mfc/mfc_string.h"
#include "platform/mfc/mfc_types.h"
#include "platform/mfc/object.h"
#include "platform/win32/window.h"

typedef CREATESTRUCTA CREATESTRUCT;
typedef LPCREATESTRUCTA LPCREATESTRUCT;

class CDC;
struct CCreateContext;

class CWnd : public CCmdTarget {
    DECLARE_DYNAMIC(CWnd)

public:
    CWnd() = default;
    ~CWnd() override;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND m_hWnd = nullptr;

    // Insert-after values for SetWindowPos.
    static const CWnd wndTop;
    static const CWnd wndBottom;
    static const CWnd wndTopMost;
    static const CWnd wndNoTopMost;

    // The object attached to `hwnd`, or a temporary one of the calling thread; null for null.
    static CWnd* FromHandle(HWND hwnd);
    // The object attached to `hwnd`, or null.
    static CWnd* FromHandlePermanent(HWND hwnd);
    HWND GetSafeHwnd() const { return m_hWnd; }
    operator HWND() const { return m_hWnd; }  // NOLINT: as in MFC

    // Attaches the object to an existing window (without routing its messages); FALSE when the
    // object already has a window or the handle is null or already attached.
    BOOL Attach(HWND hwnd);
    // Detaches the object and returns its handle; the window lives on.
    HWND Detach();
    // Attaches and routes the window's messages through this object (its old procedure becomes
    // the default handling).
    BOOL SubclassWindow(HWND hwnd);

    // Creates a child window (WS_CHILD is added) of `parent` with control id `id`. Not virtual:
    // frames and dialogs have Create operations of their own.
    BOOL Create(LPCSTR className, LPCSTR windowName, DWORD style, const RECT& rect, CWnd* parent,
                        UINT id, CCreateContext* context = nullptr);
    // Creates the window: PreCreateWindow edits the CREATESTRUCT, then CreateWindowExA runs with
    // it and this object receives its messages from WM_NCCREATE on. A null class name gets a
    // class of the subset's own procedure. FALSE when creation failed (the object is then
    // detached).
    BOOL CreateEx(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                  int height, HWND parent, HMENU menuOrId, LPVOID param = nullptr);
    BOOL CreateEx(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, const RECT& rect,
                  CWnd* parent, UINT id, LPVOID param = nullptr);
    virtual BOOL PreCreateWindow(CREATESTRUCT& cs);
    virtual BOOL DestroyWindow();

    // Message handling: WindowProc runs OnWndMsg and gives what it leaves to DefWindowProc.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // Called after the window is gone (WM_NCDESTROY) and the object detached. Nothing here.
    virtual void PostNcDestroy();
    // The default handling of the message being handled now.
    LRESULT Default();

    int MessageBox(LPCSTR text, LPCSTR caption = nullptr, UINT type = MB_OK);
    BOOL ShowWindow(int command);
    void UpdateWindow();
    BOOL IsWindowVisible() const;
    BOOL IsIconic() const;
    CWnd* SetFocus();
    static CWnd* GetFocus();
    BOOL SetWindowPos(const CWnd* insertAfter, int x, int y, int cx, int cy, UINT flags);
    // Centres the window over `alternateOwner`, else its owner, else the screen.
    void CenterWindow(CWnd* alternateOwner = nullptr);
    void MoveWindow(int x, int y, int width, int height, BOOL repaint = TRUE);
    void SetWindowText(LPCSTR text);
    void GetWindowText(CString& text) const;
    DWORD GetStyle() const;
    DWORD GetExStyle() const;
    void GetClientRect(LPRECT rect) const;
    void GetWindowRect(LPRECT rect) const;
    void ScreenToClient(LPPOINT point) const;
    void ClientToScreen(LPPOINT point) const;
    CWnd* GetParent() const;
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    CWnd* GetDlgItem(int id) const;
    void SetDlgItemText(int id, LPCSTR text);
    void CheckDlgButton(int id, UINT check);
    UINT IsDlgButtonChecked(int id) const;
    int GetDlgCtrlID() const;
    BOOL EnableWindow(BOOL enable = TRUE);
    CDC* GetDC();
    int ReleaseDC(CDC* dc);

    // The default handlers: each gives the message its default handling.
    int OnCreate(LPCREATESTRUCT cs);
    void OnSize(UINT type, int cx, int cy);
    void OnKeyDown(UINT key, UINT repeat, UINT flags);
    void OnSysKeyDown(UINT key, UINT repeat, UINT flags);
    void OnActivateApp(BOOL active, DWORD threadId);
    void OnLButtonDown(UINT flags, CPoint point);
    void OnLButtonDblClk(UINT flags, CPoint point);
    void OnSetFocus(CWnd* oldWnd);
    void OnKillFocus(CWnd* newWnd);
    void OnDestroy();
    void OnNcDestroy();
    void OnClose();
    void OnPaint();
    BOOL OnSetCursor(CWnd* wnd, UINT hitTest, UINT message);
    BOOL OnEraseBkgnd(CDC* dc);
    void OnHScroll(UINT code, UINT pos, CWnd* sender);

    DECLARE_MESSAGE_MAP()

protected:
    // The procedure behind this window when it was subclassed, else null (DefWindowProcA).
    WNDPROC m_pfnSuper = nullptr;

    // Makes this object the one of `hwnd` in the handle map.
    void AttachPermanent(HWND hwnd);
    // Whether this object made its window (CreateEx, CDialog::Create), so the destructor
    // destroys it.
    bool m_bCreated = false;

private:
    friend BOOL AfxDispatch(CWnd* wnd, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool mapOnly,
                            LRESULT* result);
    friend CWnd* AfxObjectOfWindow(HWND hwnd);
    // The window is gone: detaches and runs PostNcDestroy; clears the main window.
    void OnFinalNcDestroy();
    // Whether the object is in the handle map.
    bool m_bAttached = false;
    // The insert-after values of SetWindowPos.
    explicit CWnd(HWND special) : m_hWnd(special) {}
};

// The window procedure of every window class of the subset: routes the message to the window's
// object (attaching the object being created on its first message).
LRESULT AfxWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Calls wnd->WindowProc with the message recorded as the current one (for Default()).
LRESULT AfxCallWndProc(CWnd* wnd, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// The dialog procedure of CDialog windows: routes each message to the dialog's object and answers
// FALSE for what its message map leaves, so the dialog's default handling runs.
INT_PTR AfxDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Creation hook: the next window of the calling thread that reaches AfxWndProc or AfxDlgProc
// without an object becomes `wnd`'s. Hook returns the hook it replaces; Unhook puts it back and
// answers whether `wnd` was attached meanwhile.
CWnd* AfxHookWindowCreate(CWnd* wnd);
bool AfxUnhookWindowCreate(CWnd* wnd, CWnd* previous);

// A window class of AfxWndProc with these attributes, registered on first use; returns its name
// (valid for the process).
LPCSTR AfxRegisterWndClass(UINT classStyle, HCURSOR cursor = nullptr, HBRUSH background = nullptr,
                           HICON icon = nullptr);

// Drops the calling thread's temporary CWnd and CDC objects.
void AfxDeleteTempMaps();
