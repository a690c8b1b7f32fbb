/*
 * Turns window messages into engine actions: creation starts the game, focus and size changes
 * pause or resume it, clicks become engine messages for whatever is picked, and close requests are
 * filtered before the frame closes. OnSize, OnSetFocus and OnKillFocus all meet in
 * UpdatePlayState, which moves m_nPlayState together with the engine. The stereo dialog pointer is
 * set in OnCreate and cleared in OnDestroy, and the key handlers test it before use.
 */
#include "player/app/main_frame.h"

#include <optional>

#include "platform/engine/engine_managers.h"
#include "platform/win32/thread.h"
#include "player/app/cp936_texts.h"
#include "player/app/launch_render.h"
#include "player/app/player_settings.h"
#include "player/app/stereo_dlg.h"

IMPLEMENT_DYNAMIC(CMainFrame, CGameLaunch)

BEGIN_MESSAGE_MAP(CMainFrame, CGameLaunch)
    ON_WM_CREATE()
    ON_WM_SIZE()
    ON_WM_SYSKEYDOWN()
    ON_WM_ACTIVATEAPP()
    ON_WM_LBUTTONDBLCLK()
    ON_WM_LBUTTONDOWN()
    ON_WM_SETFOCUS()
    ON_WM_KILLFOCUS()
    ON_WM_DESTROY()
    ON_MESSAGE(WM_CLOSE, OnCloseRequest)
    ON_WM_SETCURSOR()
    ON_WM_ERASEBKGND()
    ON_WM_KEYDOWN()
END_MESSAGE_MAP()

namespace {

constexpr UINT kIconId = 128;

}  // namespace

BOOL CMainFrame::OnCmdMsg(UINT id, int code, void* extra, AFX_CMDHANDLERINFO* handlerInfo) {
    return CFrameWnd::OnCmdMsg(id, code, extra, handlerInfo);
}

BOOL CMainFrame::PreCreateWindow(CREATESTRUCT& cs) {
    // The base call comes first because CFrameWnd turns WS_EX_CLIENTEDGE on there, which would
    // undo an earlier clearing. Without CS_DBLCLKS in the class, Windows would not send
    // WM_LBUTTONDBLCLK.
    if (!CFrameWnd::PreCreateWindow(cs)) return FALSE;
    cs.dwExStyle &= ~static_cast<DWORD>(WS_EX_CLIENTEDGE);
    cs.lpszClass = AfxRegisterWndClass(CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS, nullptr, nullptr,
                                       ::LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCEA(kIconId)));
    return TRUE;
}

BOOL CMainFrame::Create(LPCSTR className, LPCSTR windowName, DWORD style, const RECT& rect, CWnd* parent,
                        LPCSTR menuName, DWORD exStyle, CCreateContext* context) {
    // No sizing border, so no maximise box either.
    style &= ~static_cast<DWORD>(WS_THICKFRAME);
    return CFrameWnd::Create(className, windowName, style, rect, parent, menuName, exStyle, context);
}

// m_nPlayState is 1 while playing, 4 when paused by minimising and 3 when paused by losing focus.
// A call in state 1 with the window iconic gives 4; the next call with it no longer iconic gives
// 1, whatever active says. State 3 is entered only when the context's focus-lost behaviour is 3.
// Input is paused or resumed before these tests, so it follows active in every state.
void CMainFrame::UpdatePlayState(bool active) {
    if (m_pContext == nullptr) return;
    if (m_pInputManager != nullptr) InputManagerPause(m_pInputManager, !active);
    if (m_nPlayState == 1 && IsIconic()) {
        m_nPlayState = 4;
        EngineContextPause(m_pContext);
        return;
    }
    if (m_nPlayState == 4 && !IsIconic()) {
        m_nPlayState = 1;
        EngineContextPlay(m_pContext);
        return;
    }
    if ((m_nPlayState == 1 || m_nPlayState == 3) && EngineContextGetFocusLostBehavior(m_pContext) == 3) {
        if (active) {
            m_nPlayState = 1;
            EngineContextPlay(m_pContext);
        } else {
            m_nPlayState = 3;
            EngineContextPause(m_pContext);
        }
    }
}

void CMainFrame::SendClickMessage(UINT mouseMessage) {
    if (m_pRenderContext == nullptr) return;
    POINT cursor = {0, 0};
    ::GetCursorPos(&cursor);
    ScreenToClient(&cursor);
    // Windows reports a double click as WM_LBUTTONDOWN, then WM_LBUTTONDBLCLK in place of the
    // second press, so a target gets the click type before the double-click type.
    const int32_t type = mouseMessage == WM_LBUTTONDOWN ? m_nClickMessageType : m_nDoubleClickMessageType;
    if (launch_render::GetAttachedCamera(m_pRenderContext) == nullptr) return;
    const launch_render::Picked picked = launch_render::Pick(m_pRenderContext, cursor.x, cursor.y);
    // The two results are tested separately, so one click can message both an object and a 2D
    // entity.
    if (picked.object != nullptr && EngineIsKindOf(picked.object, CKCID_BEOBJECT))
        MessageManagerSendMessageSingle(m_pMessageManager, type, picked.object, nullptr);
    if (picked.entity2D != nullptr) MessageManagerSendMessageSingle(m_pMessageManager, type, picked.entity2D, nullptr);
}

int CMainFrame::OnCreate(LPCREATESTRUCT cs) {
    if (CFrameWnd::OnCreate(cs) == -1) return -1;
    // Returning -1 makes Windows destroy the new window. A stereo dialog that cannot be created
    // does not stop the player.
    if (!StartGame()) {
        ShowMessage("Init Game Failed!\n\n", MB_ICONERROR);
        return -1;
    }
    // The stereo dialog, hidden until F10, starts from the launcher's settings.
    CStereoDlg::RegisterTemplate();
    auto* dialog = new CStereoDlg;
    if (dialog->Create(CStereoDlg::kTemplateId, this)) {
        dialog->ShowWindow(SW_HIDE);
        dialog->m_strSettingsPath = m_strSettingsPath;
        dialog->SetValues(CurrentStereoSettings());
        m_pStereoDlg = dialog;
    } else {
        delete dialog;
    }
    SetFocus();
    return 0;
}

void CMainFrame::OnSize(UINT type, int cx, int cy) {
    CFrameWnd::OnSize(type, cx, cy);
    // SIZE_RESTORED is not passed on; after a plain restore, play resumes through OnSetFocus.
    if (type == SIZE_MAXIMIZED) UpdatePlayState(true);
    else if (type == SIZE_MINIMIZED) UpdatePlayState(false);
}

void CMainFrame::OnSysKeyDown(UINT key, UINT repeat, UINT flags) {
    if (key == VK_F4) {
        CWnd::OnSysKeyDown(key, repeat, flags);
        return;
    }
    // Windows sends F10 as a system key even without Alt. Skipping the base call keeps it from
    // activating the menu.
    if (key == VK_F10) {
        if (m_pStereoDlg != nullptr && !IsFullScreen()) {
            m_pStereoDlg->UpdateControls();
            m_pStereoDlg->ShowWindow(SW_SHOW);
        }
        return;
    }
    // Every other system key is swallowed.
}

void CMainFrame::OnActivateApp(BOOL active, DWORD threadId) { CWnd::OnActivateApp(active, threadId); }

void CMainFrame::OnLButtonDblClk(UINT flags, CPoint point) {
    SendClickMessage(WM_LBUTTONDBLCLK);
    CWnd::OnLButtonDblClk(flags, point);
}

void CMainFrame::OnLButtonDown(UINT flags, CPoint point) {
    SendClickMessage(WM_LBUTTONDOWN);
    CWnd::OnLButtonDown(flags, point);
}

void CMainFrame::OnSetFocus(CWnd* oldWnd) {
    CWnd::OnSetFocus(oldWnd);
    UpdatePlayState(true);
}

void CMainFrame::OnKillFocus(CWnd* newWnd) {
    CWnd::OnKillFocus(newWnd);
    UpdatePlayState(false);
}

void CMainFrame::OnDestroy() {
    // The dialog is destroyed with its owner and deletes itself.
    m_pStereoDlg = nullptr;
    CFrameWnd::OnDestroy();
    Destroy();
}

LRESULT CMainFrame::OnCloseRequest(WPARAM wParam, LPARAM lParam) {
    // Alt+F4 leads to a WM_CLOSE with wParam 0, which skips the peer branch and reaches the
    // question unless the player is full screen. With no valid tag set, PeerCloseTag is empty and
    // requests from other processes are ignored.
    const DWORD sender = static_cast<DWORD>(wParam);
    if (sender != 0 && sender != ::GetCurrentProcessId()) {
        // Another program: only the agreed tag closes the player, without a question.
        const std::optional<uint32_t> tag = player_settings::PeerCloseTag();
        if (tag && static_cast<uint32_t>(lParam) == *tag) CFrameWnd::OnClose();
        return 0;
    }
    if (IsFullScreen()) {
        CFrameWnd::OnClose();
        return 0;
    }
    if (ShowMessage(cp936::kExitQuestion, MB_YESNO | MB_ICONQUESTION) == IDYES) CFrameWnd::OnClose();
    return 0;
}

BOOL CMainFrame::OnSetCursor(CWnd* wnd, UINT hitTest, UINT message) {
    if (m_pContext != nullptr && m_pInputManager != nullptr) {
        const bool show = m_nShowCursor != 0;
        // WM_SETCURSOR arrives with mouse movement, so ShowCursor is called only when the
        // visibility differs.
        if (m_pInputManager->GetCursorVisibility() != show) m_pInputManager->ShowCursor(show);
    }
    return CWnd::OnSetCursor(wnd, hitTest, message);
}

BOOL CMainFrame::OnEraseBkgnd(CDC* dc) {
    if (m_bStereo != 0 && dc != nullptr) {
        CRect client;
        GetClientRect(&client);
        dc->FillSolidRect(&client, RGB(255, 255, 255));
    }
    return CFrameWnd::OnEraseBkgnd(dc);
}

void CMainFrame::OnKeyDown(UINT key, UINT repeat, UINT flags) {
    // F8 flips the flag even while the dialog is hidden; F10 calls UpdateControls before showing
    // it.
    if (key == VK_F8 && m_pStereoDlg != nullptr) m_pStereoDlg->m_bMono = !m_pStereoDlg->m_bMono;
    CWnd::OnKeyDown(key, repeat, flags);
}
