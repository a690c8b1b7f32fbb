// CStrandviewApp, the player's application object: its start (single instance, the main window)
// and its idle calls, which run the game's frames. The program's one object lives in the
// program's own main source; tests make their own. Main thread only.
#pragma once

#include "platform/mfc/afxwin.h"

class CStrandviewApp : public CWinApp {
    DECLARE_DYNAMIC(CStrandviewApp)

public:
    CStrandviewApp() = default;
    ~CStrandviewApp() override;

    // Installs the player's string table, starts OLE, takes the single-instance mutex and
    // creates the main window. FALSE when the start ended early (the boxes said why).
    BOOL InitInstance() override;
    // One frame of the game when there is a main window; always TRUE.
    BOOL OnIdle(LONG count) override;

    // Closes the single-instance mutex (the exit function's step for the application).
    void CloseMutex();
    HANDLE MutexHandle() const { return m_hMutex; }
    // Whether InitInstance created the main window (the program then ran its message loop).
    bool WindowCreated() const { return m_bWindowCreated; }

private:
    HANDLE m_hMutex = nullptr;
    bool m_bWindowCreated = false;
};

namespace strandview {

// The name of the single-instance mutex.
inline constexpr char kMutexName[] = "Tolvane Mutex 2011";
// String ids of the player's resources.
inline constexpr UINT kIdsAppTitle = 128;
inline constexpr UINT kIdsAlreadyRunning = 129;
inline constexpr UINT kIdsOleFailed = 100;
inline constexpr UINT kIdMainFrame = 128;
// The main window's style: caption, system menu, sizing border (taken off again by the frame),
// minimise box.
inline constexpr DWORD kMainFrameStyle = 0xCE8000;

// Makes the player's string table the main program's.
void InstallStrings();

}  // namespace strandview
