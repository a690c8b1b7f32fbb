/*
 * Creates top-level frame windows and ties the object's life to the window's. LoadFrame gathers
 * title, icon and window class from one resource id, then goes through Create to CreateEx;
 * PreCreateWindow supplies the class when none is named. Closing destroys the window, and
 * PostNcDestroy then deletes the object, so a frame must not be used after its window is gone.
 */
#include "platform/mfc/frame_wnd.h"

#include "platform/mfc/gdi_objects.h"
#include "platform/mfc/win_app.h"

IMPLEMENT_DYNAMIC(CFrameWnd, CWnd)

BEGIN_MESSAGE_MAP(CFrameWnd, CWnd)
    ON_WM_CREATE()
    ON_WM_SIZE()
    ON_WM_CLOSE()
    ON_WM_DESTROY()
    ON_WM_ERASEBKGND()
END_MESSAGE_MAP()

const CRect CFrameWnd::rectDefault(CW_USEDEFAULT, CW_USEDEFAULT, 0, 0);

BOOL CFrameWnd::LoadFrame(UINT resourceId, DWORD style, CWnd* parent, CCreateContext*) {
    CString title;
    if (title.LoadString(resourceId)) {
        // With "Main\nOther", Find gives 4 and Left(4) keeps "Main".
        int newline = title.Find('\n');
        if (newline >= 0) title = title.Left(newline);
    }
    m_hIcon = ::LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCEA(resourceId));
    // Stored before Create, which gets a null class name and leaves PreCreateWindow to pick this
    // one up.
    m_lpszFrameClass = AfxRegisterWndClass(CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW, nullptr,
                                           static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH)), m_hIcon);
    return Create(nullptr, title.GetString(), style, rectDefault, parent);
}

BOOL CFrameWnd::Create(LPCSTR className, LPCSTR windowName, DWORD style, const RECT& rect, CWnd* parent,
                       LPCSTR, DWORD exStyle, CCreateContext*) {
    return CreateEx(exStyle, className, windowName, style, rect, parent, 0);
}

BOOL CFrameWnd::PreCreateWindow(CREATESTRUCT& cs) {
    // A class named by the caller wins, then the one from LoadFrame; a frame made by Create alone
    // gets one registered here, with no icon passed.
    if (!cs.lpszClass) {
        cs.lpszClass = m_lpszFrameClass ? m_lpszFrameClass
                                        : AfxRegisterWndClass(CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW, nullptr,
                                                              static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH)));
    }
    cs.dwExStyle |= WS_EX_CLIENTEDGE;
    return TRUE;
}

BOOL CFrameWnd::OnCmdMsg(UINT id, int code, void* extra, AFX_CMDHANDLERINFO* handlerInfo) {
    return CWnd::OnCmdMsg(id, code, extra, handlerInfo);
}

void CFrameWnd::PostNcDestroy() { delete this; }

int CFrameWnd::OnCreate(LPCREATESTRUCT cs) { return CWnd::OnCreate(cs); }
void CFrameWnd::OnSize(UINT type, int cx, int cy) { CWnd::OnSize(type, cx, cy); }
void CFrameWnd::OnClose() { DestroyWindow(); }
void CFrameWnd::OnDestroy() { CWnd::OnDestroy(); }
BOOL CFrameWnd::OnEraseBkgnd(CDC* dc) { return CWnd::OnEraseBkgnd(dc); }
