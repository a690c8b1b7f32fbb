// CWinApp of the MFC subset: the one application object of a process, its start-up, its message
// loop with idle calls, and the free functions of the application (AfxGetApp, AfxMessageBox,
// AfxOleInit, AfxEnableControlContainer). The program's entry AfxWinMain runs the application
// object: InitInstance, then, when that answers TRUE and made a main window, the message loop.
// All of it runs on the thread that runs the entry (the UI thread).
#pragma once

#include "platform/mfc/mfc_string.h"
#include "platform/mfc/object.h"
#include "platform/mfc/wnd.h"

// String id of the application title (the caption of AfxMessageBox).
#define AFX_IDS_APP_TITLE 57344

class CWinApp : public CCmdTarget {
    DECLARE_DYNAMIC(CWinApp)

public:
    // Becomes the process's application object (replacing none: a second live one is refused
    // with a message and does not take the place of the first).
    explicit CWinApp(LPCSTR appName = nullptr);
    ~CWinApp() override;

    CWnd* m_pMainWnd = nullptr;
    // The application title: the name given to the constructor, else string 57344 of the main
    // program, else the program's file name without its extension (read at start).
    LPCSTR m_pszAppName = nullptr;
    LPCSTR m_pszRegistryKey = nullptr;
    HINSTANCE m_hInstance = nullptr;

    virtual BOOL InitInstance();
    // Answers the exit code: the wParam of the WM_QUIT that ended the loop (0 without one).
    virtual int ExitInstance();
    // Called while the queue is empty, with a count that starts at 0 after each message; the
    // loop keeps calling while it answers TRUE. This one drops the temporary objects and
    // answers TRUE for count 0 only.
    virtual BOOL OnIdle(LONG count);
    // The message loop: handles waiting messages; when none waits calls OnIdle(count++) until it
    // answers FALSE, then waits for the next message. Ends at WM_QUIT and answers ExitInstance().
    virtual int Run();
    // Takes one message (waiting for it) and dispatches it: FALSE for WM_QUIT.
    virtual BOOL PumpMessage();

    // Records the registry key the application's settings would go under.
    void SetRegistryKey(LPCSTR key);

    // For tests: up to `passes` passes of the loop without ever waiting. A pass handles one
    // waiting message, or, with none waiting, makes one OnIdle call (none while the last one
    // answered FALSE). TRUE when WM_QUIT arrived (its wParam in *exitCode).
    BOOL RunPassesForTesting(int passes, int* exitCode = nullptr);

private:
    // Resolves the application title (called by the entry before InitInstance).
    void LoadAppName();
    friend int AfxWinMain();
    friend LPCSTR AfxGetAppName();
    CString m_strAppName;
    CString m_strRegistryKey;
    int m_nExitCode = 0;
    LONG m_nIdleCount = 0;
    bool m_bIdle = true;
};

// The application object, or null.
CWinApp* AfxGetApp();
// Its title, or "" without an application.
LPCSTR AfxGetAppName();
// The module of the program's resources: the main program.
HINSTANCE AfxGetInstanceHandle();
HINSTANCE AfxGetResourceHandle();

// The program's entry: runs the application object (InitInstance, then Run when it answered TRUE
// and set a main window) and answers the exit code (ExitInstance's). Without an application
// object it answers -1.
int AfxWinMain();

// A message box with the application title as caption, owned by the main window.
int AfxMessageBox(LPCSTR text, UINT type = MB_OK, UINT helpId = 0);
// The same with string `promptId` of the main program as text ("" when it has none).
int AfxMessageBox(UINT promptId, UINT type = MB_OK, UINT helpId = static_cast<UINT>(-1));

// Initialises OLE on the calling thread (OleInitialize): FALSE when that fails.
BOOL AfxOleInit();
// Records that the program hosts controls; there is nothing else to set up.
void AfxEnableControlContainer();
BOOL AfxControlContainerEnabled();

namespace mfc_testing {
// Makes AfxOleInit fail (true) or work again (false).
void SetOleInitFails(bool fails);
}

// Called by CWnd: the window of `wnd` is gone; when it was the main window, m_pMainWnd is
// cleared and WM_QUIT (0) posted.
void AfxMainWndDestroyed(CWnd* wnd);
// Called by CWnd's destructor: the main window pointer is cleared when it names `wnd`.
void AfxForgetMainWnd(CWnd* wnd);
