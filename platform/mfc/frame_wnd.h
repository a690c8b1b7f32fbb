// CFrameWnd of the MFC subset: a top-level frame window made from a resource id (title from the
// string of that id, icon of that id). It deletes its own object when its window is gone, so
// frames are made with new. Main thread only.
#pragma once

#include "platform/mfc/wnd.h"

// Frame style bit kept in the style for compatibility; it has no effect here.
#define FWS_ADDTOTITLE 0x00008000L

class CFrameWnd : public CWnd {
    DECLARE_DYNAMIC(CFrameWnd)

public:
    CFrameWnd() = default;

    // "Use the default position and size".
    static const CRect rectDefault;

    // Creates the frame: title string `resourceId` (up to its first '\n'; "" without one), icon
    // `resourceId`, a class of the frame's own (CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW, white
    // background) unless PreCreateWindow names one, then Create. FALSE when creation failed;
    // the object is then deleted (as by PostNcDestroy).
    virtual BOOL LoadFrame(UINT resourceId, DWORD style = WS_OVERLAPPEDWINDOW | FWS_ADDTOTITLE,
                           CWnd* parent = nullptr, CCreateContext* context = nullptr);
    // Creates the frame window with CreateEx; PreCreateWindow may edit the CREATESTRUCT.
    virtual BOOL Create(LPCSTR className, LPCSTR windowName, DWORD style = WS_OVERLAPPEDWINDOW,
                        const RECT& rect = rectDefault, CWnd* parent = nullptr, LPCSTR menuName = nullptr,
                        DWORD exStyle = 0, CCreateContext* context = nullptr);
    // Adds WS_EX_CLIENTEDGE and, without a class name, the frame's class.
    BOOL PreCreateWindow(CREATESTRUCT& cs) override;
    BOOL OnCmdMsg(UINT id, int code, void* extra, AFX_CMDHANDLERINFO* handlerInfo) override;
    // Deletes the object: its window is gone.
    void PostNcDestroy() override;

    // The icon recorded by LoadFrame (null before).
    HICON GetIcon() const { return m_hIcon; }

    int OnCreate(LPCREATESTRUCT cs);
    void OnSize(UINT type, int cx, int cy);
    void OnClose();
    void OnDestroy();
    BOOL OnEraseBkgnd(CDC* dc);

    DECLARE_MESSAGE_MAP()

protected:
    HICON m_hIcon = nullptr;
    // The class LoadFrame prepared for PreCreateWindow, or null.
    LPCSTR m_lpszFrameClass = nullptr;
};
