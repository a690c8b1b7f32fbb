// CMainFrame, the player's main window: the launcher with its window class and its handlers for
// creation, size, keys, clicks, focus, close and destruction. Main thread only.
#pragma once

#include "player/app/game_launch.h"

class CMainFrame : public CGameLaunch {
    DECLARE_DYNAMIC(CMainFrame)

public:
    CMainFrame() = default;
    ~CMainFrame() override = default;

    BOOL OnCmdMsg(UINT id, int code, void* extra, AFX_CMDHANDLERINFO* handlerInfo) override;
    // No client edge; the player's own class (redraw on size, double clicks, no cursor, no
    // brush, icon 128).
    BOOL PreCreateWindow(CREATESTRUCT& cs) override;
    // Creates the frame without a sizing border.
    BOOL Create(LPCSTR className, LPCSTR windowName, DWORD style = WS_OVERLAPPEDWINDOW,
                const RECT& rect = rectDefault, CWnd* parent = nullptr, LPCSTR menuName = nullptr,
                DWORD exStyle = 0, CCreateContext* context = nullptr) override;

    // Pauses and resumes the engine as the window is minimised, restored or loses the focus.
    void UpdatePlayState(bool active);
    // Sends the engine's click (WM_LBUTTONDOWN) or double-click message to what is under the
    // cursor.
    void SendClickMessage(UINT mouseMessage);

    int OnCreate(LPCREATESTRUCT cs);
    void OnSize(UINT type, int cx, int cy);
    void OnSysKeyDown(UINT key, UINT repeat, UINT flags);
    void OnActivateApp(BOOL active, DWORD threadId);
    void OnLButtonDblClk(UINT flags, CPoint point);
    void OnLButtonDown(UINT flags, CPoint point);
    void OnSetFocus(CWnd* oldWnd);
    void OnKillFocus(CWnd* newWnd);
    void OnDestroy();
    // WM_CLOSE with its wParam (the sender's process id, 0 for the player itself) and lParam.
    LRESULT OnCloseRequest(WPARAM wParam, LPARAM lParam);
    BOOL OnSetCursor(CWnd* wnd, UINT hitTest, UINT message);
    BOOL OnEraseBkgnd(CDC* dc);
    void OnKeyDown(UINT key, UINT repeat, UINT flags);

    DECLARE_MESSAGE_MAP()
};
