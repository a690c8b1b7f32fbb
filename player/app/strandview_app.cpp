#include "player/app/strandview_app.h"

#include "platform/win32/errors.h"
#include "platform/win32/handle.h"
#include "platform/win32/mutex.h"
#include "platform/win32/resource.h"
#include "player/app/main_frame.h"

IMPLEMENT_DYNAMIC(CStrandviewApp, CWinApp)

namespace strandview {
namespace {

const plat::StringResource kStrings[] = {
    {kIdsOleFailed, u"OLE could not be initialised; the player cannot start."},
    {kIdsAppTitle, u"Strandview"},
    {kIdsAlreadyRunning, u"Program is Running,Wait for a moment please!"},
    {AFX_IDS_APP_TITLE, u"Strandview"},
};

}  // namespace

void InstallStrings() { plat::SetModuleStrings(nullptr, kStrings, sizeof kStrings / sizeof kStrings[0]); }

}  // namespace strandview

CStrandviewApp::~CStrandviewApp() { CloseMutex(); }

void CStrandviewApp::CloseMutex() {
    if (m_hMutex != nullptr) ::CloseHandle(m_hMutex);
    m_hMutex = nullptr;
}

BOOL CStrandviewApp::InitInstance() {
    ::InitCommonControls();
    CWinApp::InitInstance();
    if (!AfxOleInit()) {
        AfxMessageBox(strandview::kIdsOleFailed);
        return FALSE;
    }
    AfxEnableControlContainer();
    // The debug privilege the original player asks for is not requested: nothing uses it, its
    // result was ignored, and the platform has no such privilege.
    SetRegistryKey("Tolvane");
    m_hMutex = ::CreateMutexA(nullptr, TRUE, strandview::kMutexName);
    if (m_hMutex != nullptr && ::GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseMutex();
        AfxMessageBox(strandview::kIdsAlreadyRunning);
        return FALSE;
    }
    auto* frame = new CMainFrame;
    m_pMainWnd = frame;
    // A failed creation deletes the frame, which clears the main window: the program then ends.
    if (frame->LoadFrame(strandview::kIdMainFrame, strandview::kMainFrameStyle)) {
        m_bWindowCreated = true;
        frame->ShowWindow(SW_SHOW);
        frame->UpdateWindow();
    }
    return TRUE;
}

BOOL CStrandviewApp::OnIdle(LONG count) {
    CWinApp::OnIdle(count);
    if (m_pMainWnd != nullptr) static_cast<CMainFrame*>(m_pMainWnd)->ProcessFrame();
    return TRUE;
}
