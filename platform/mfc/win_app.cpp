/*
 * Runs a program around one registered application object. AfxWinMain settles the title, calls
 * InitInstance and enters Run, which alternates between idle calls and dispatching messages. When
 * the main window is destroyed, AfxMainWndDestroyed posts WM_QUIT; PumpMessage stores its code and
 * Run hands it back through ExitInstance. The free functions find the object through AfxGetApp and
 * cope with there being none.
 */
#include "platform/mfc/win_app.h"

#include <atomic>
#include <cstdio>

#include "platform/com/init.h"
#include "platform/win32/codepage.h"
#include "platform/win32/module.h"

namespace {
// Points to the application object without owning it; constructor and destructor register and
// remove it.
std::atomic<CWinApp*> g_app{nullptr};
std::atomic<bool> g_oleInitFails{false};
std::atomic<bool> g_controlContainer{false};
}  // namespace

IMPLEMENT_DYNAMIC(CWinApp, CCmdTarget)

CWinApp::CWinApp(LPCSTR appName) {
    if (appName) {
        m_strAppName = appName;
        // Points into m_strAppName's own storage, so that string must not change while the pointer
        // is in use.
        m_pszAppName = m_strAppName.GetString();
    }
    CWinApp* none = nullptr;
    // Registers this object only if the slot is still null, in one atomic step. The exchange
    // overwrites its first argument on failure, hence the local variable.
    if (!g_app.compare_exchange_strong(none, this)) {
        std::fprintf(stderr, "mfc: a second application object is ignored\n");
    }
}

CWinApp::~CWinApp() {
    CWinApp* self = this;
    // Clears the slot only when it holds this object, so destroying a refused second one leaves
    // the first registered.
    g_app.compare_exchange_strong(self, nullptr);
}

CWinApp* AfxGetApp() { return g_app.load(); }

LPCSTR AfxGetAppName() {
    CWinApp* app = AfxGetApp();
    if (!app) return "";
    // Covers callers that ask for the title before AfxWinMain has resolved it, or without running
    // it at all.
    if (!app->m_pszAppName) app->LoadAppName();
    return app->m_pszAppName;
}

HINSTANCE AfxGetInstanceHandle() { return nullptr; }
HINSTANCE AfxGetResourceHandle() { return nullptr; }

void CWinApp::LoadAppName() {
    // A name given to the constructor wins; a title already resolved is not looked up again.
    if (m_pszAppName) return;
    if (!m_strAppName.LoadString(AFX_IDS_APP_TITLE)) {
        // The program's file name without directory and extension.
        WCHAR wide[MAX_PATH] = {};
        DWORD n = ::GetModuleFileNameW(nullptr, wide, MAX_PATH);
        char path[MAX_PATH * 2] = {};
        int bytes = n ? ::WideCharToMultiByte(CP_ACP, 0, wide, static_cast<int>(n), path, sizeof path - 1,
                                              nullptr, nullptr)
                      : 0;
        CString full(path, bytes > 0 ? bytes : 0);
        int slash = full.ReverseFind('/');
        int back = full.ReverseFind('\\');
        // Takes what follows the later of the two separators. With neither, both positions are -1
        // and the name starts at 0.
        CString name = full.Mid((slash > back ? slash : back) + 1);
        int dot = name.ReverseFind('.');
        // Only a dot after the first character starts an extension: "play.bin" becomes "play",
        // while ".play" stays whole.
        m_strAppName = dot > 0 ? name.Left(dot) : name;
    }
    m_pszAppName = m_strAppName.GetString();
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return m_nExitCode; }

BOOL CWinApp::OnIdle(LONG count) {
    AfxDeleteTempMaps();
    // With this version two calls follow each message: count 0 asks for more, count 1 ends the
    // idling.
    return count < 1 ? TRUE : FALSE;
}

void CWinApp::SetRegistryKey(LPCSTR key) {
    // The string keeps its own copy, so the public pointer stays valid after the caller's buffer
    // is gone.
    m_strRegistryKey = key;
    m_pszRegistryKey = m_strRegistryKey.GetString();
}

BOOL CWinApp::PumpMessage() {
    MSG msg{};
    BOOL got = ::GetMessageA(&msg, nullptr, 0, 0);
    if (got == 0) {
        m_nExitCode = static_cast<int>(msg.wParam);
        return FALSE;
    }
    // -1 reports an error, with no message to dispatch; answering TRUE keeps the loop going.
    if (got == -1) return TRUE;
    ::TranslateMessage(&msg);
    ::DispatchMessageA(&msg);
    return TRUE;
}

int CWinApp::Run() {
    for (;;) {
        MSG peek{};
        // Idle while nothing waits, as long as OnIdle asks for more.
        while (m_bIdle && !::PeekMessageA(&peek, nullptr, 0, 0, PM_NOREMOVE)) {
            if (!OnIdle(m_nIdleCount++)) m_bIdle = false;
        }
        // Handle messages until the queue is empty again (the first may wait).
        do {
            if (!PumpMessage()) return ExitInstance();
            // Every handled message starts idling afresh, even if OnIdle had answered FALSE
            // before.
            m_bIdle = true;
            m_nIdleCount = 0;
        } while (::PeekMessageA(&peek, nullptr, 0, 0, PM_NOREMOVE));
    }
}

BOOL CWinApp::RunPassesForTesting(int passes, int* exitCode) {
    for (int i = 0; i < passes; ++i) {
        MSG msg{};
        if (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            // PeekMessageA returns WM_QUIT like any other message, unlike GetMessageA with its 0,
            // so it has to be recognised here.
            if (msg.message == WM_QUIT) {
                m_nExitCode = static_cast<int>(msg.wParam);
                if (exitCode) *exitCode = m_nExitCode;
                return TRUE;
            }
            ::TranslateMessage(&msg);
            ::DispatchMessageA(&msg);
            m_bIdle = true;
            m_nIdleCount = 0;
        } else if (m_bIdle) {
            // The idle state lives in members shared with Run, so a later call goes on where this
            // one stopped: once OnIdle has said FALSE, further passes do nothing until a message
            // comes.
            if (!OnIdle(m_nIdleCount++)) m_bIdle = false;
        }
    }
    return FALSE;
}

int AfxWinMain() {
    CWinApp* app = AfxGetApp();
    if (!app) {
        std::fprintf(stderr, "mfc: the program has no application object\n");
        return -1;
    }
    app->LoadAppName();
    if (!app->InitInstance() || !app->m_pMainWnd) {
        // A window made before the start failed is destroyed here, since no loop will run to
        // handle its closing.
        if (app->m_pMainWnd) app->m_pMainWnd->DestroyWindow();
        return app->ExitInstance();
    }
    return app->Run();
}

void AfxMainWndDestroyed(CWnd* wnd) {
    CWinApp* app = AfxGetApp();
    if (app && app->m_pMainWnd == wnd) {
        // Cleared before the quit is posted, so nothing handled afterwards finds the destroyed
        // window as main window or message box owner.
        app->m_pMainWnd = nullptr;
        ::PostQuitMessage(0);
    }
}

void AfxForgetMainWnd(CWnd* wnd) {
    CWinApp* app = AfxGetApp();
    // Unlike AfxMainWndDestroyed this posts no quit; it only prevents a pointer to a deleted
    // object.
    if (app && app->m_pMainWnd == wnd) app->m_pMainWnd = nullptr;
}

int AfxMessageBox(LPCSTR text, UINT type, UINT) {
    CWinApp* app = AfxGetApp();
    HWND owner = app && app->m_pMainWnd ? app->m_pMainWnd->m_hWnd : nullptr;
    return ::MessageBoxA(owner, text, AfxGetAppName(), type);
}

int AfxMessageBox(UINT promptId, UINT type, UINT helpId) {
    CString prompt;
    prompt.LoadString(promptId);
    return AfxMessageBox(prompt.GetString(), type, helpId);
}

BOOL AfxOleInit() {
    if (g_oleInitFails.load()) return FALSE;
    HRESULT hr = ::OleInitialize(nullptr);
    // Success codes other than 0 count too: S_FALSE, given when the thread already has OLE
    // initialised, still answers TRUE.
    return hr >= 0 ? TRUE : FALSE;
}

void AfxEnableControlContainer() { g_controlContainer.store(true); }
BOOL AfxControlContainerEnabled() { return g_controlContainer.load() ? TRUE : FALSE; }

namespace mfc_testing {
void SetOleInitFails(bool fails) { g_oleInitFails.store(fails); }
}  // namespace mfc_testing
