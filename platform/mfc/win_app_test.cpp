// CWinApp, CFrameWnd and the application functions: the loop with its idle calls, the main
// window's end, the entry, message boxes and OLE.
#include "platform/mfc/win_app.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mfc/frame_wnd.h"
#include "platform/win32/message_box.h"
#include "platform/win32/resource.h"

namespace {

// Counts idle calls and answers TRUE for the first `busyCalls` counts after each message.
class CCountingApp : public CWinApp {
public:
    explicit CCountingApp(LPCSTR name = "TestApp") : CWinApp(name) {}
    std::vector<LONG> counts;
    LONG busyCalls = 2;
    BOOL initAnswer = TRUE;
    bool makeFrame = false;
    BOOL OnIdle(LONG count) override {
        CWinApp::OnIdle(count);
        counts.push_back(count);
        return count < busyCalls;
    }
    BOOL InitInstance() override;
};

// A frame that records its own end.
class CTestFrame : public CFrameWnd {
public:
    static int s_deleted;
    DWORD exStyleSeen = 0;
    ~CTestFrame() override { ++s_deleted; }
    int OnCreate(LPCREATESTRUCT cs) {
        exStyleSeen = cs->dwExStyle;
        return CFrameWnd::OnCreate(cs);
    }
    DECLARE_MESSAGE_MAP()
};
int CTestFrame::s_deleted = 0;

BEGIN_MESSAGE_MAP(CTestFrame, CFrameWnd)
    ON_WM_CREATE()
END_MESSAGE_MAP()

BOOL CCountingApp::InitInstance() {
    if (makeFrame) {
        auto* frame = new CTestFrame();
        m_pMainWnd = frame;
        if (!frame->LoadFrame(128, WS_OVERLAPPEDWINDOW)) return FALSE;
        frame->PostMessage(WM_CLOSE);
    }
    return initAnswer;
}

const plat::StringResource kStrings[] = {
    {128, u"Strandview"},
    {AFX_IDS_APP_TITLE, u"Strandview"},
};

class WinAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(plat::SetModuleStrings(nullptr, kStrings, 2));
        CTestFrame::s_deleted = 0;
        previous_ = plat::SetMessageBoxHandler([this](HWND owner, const char* text, const char* caption, UINT type) {
            boxes_.push_back(std::string(caption) + "|" + text + "|" + std::to_string(type));
            owners_.push_back(owner);
            return IDYES;
        });
    }
    void TearDown() override {
        plat::SetMessageBoxHandler(previous_);
        plat::ClearModuleStrings(nullptr);
        mfc_testing::SetOleInitFails(false);
    }
    std::vector<std::string> boxes_;
    std::vector<HWND> owners_;
    plat::MessageBoxHandler previous_;
};

TEST_F(WinAppTest, IdleRunsWhileTheQueueIsEmptyAndAsksForMore) {
    CCountingApp app;
    EXPECT_EQ(AfxGetApp(), &app);
    // Empty queue: counts 0, 1, 2 (2 answers FALSE), then no more idle calls without a message.
    EXPECT_FALSE(app.RunPassesForTesting(10));
    EXPECT_EQ(app.counts, (std::vector<LONG>{0, 1, 2}));
    // A message starts the count again.
    ::PostMessageA(nullptr, WM_APP, 0, 0);
    app.counts.clear();
    EXPECT_FALSE(app.RunPassesForTesting(10));
    EXPECT_EQ(app.counts, (std::vector<LONG>{0, 1, 2}));
    // WM_QUIT ends the passes with its code.
    ::PostQuitMessage(7);
    int code = 0;
    EXPECT_TRUE(app.RunPassesForTesting(10, &code));
    EXPECT_EQ(code, 7);
    EXPECT_EQ(app.ExitInstance(), 7);
}

// Posts a message at idle count 3 and quits at the next count 3.
class CQuitAtIdleApp : public CCountingApp {
public:
    int rounds = 0;
    BOOL OnIdle(LONG count) override {
        CCountingApp::OnIdle(count);
        if (count == 3) {
            if (++rounds == 2) {
                ::PostQuitMessage(3);
            } else {
                ::PostMessageA(nullptr, WM_APP, 0, 0);
            }
        }
        return TRUE;
    }
};

TEST_F(WinAppTest, RunEndsAtQuitWithItsCode) {
    CQuitAtIdleApp app;
    EXPECT_EQ(app.Run(), 3);
    // Idle until the posted message arrived, counted again from 0 after it, then the quit.
    EXPECT_EQ(app.counts, (std::vector<LONG>{0, 1, 2, 3, 0, 1, 2, 3}));
}

TEST_F(WinAppTest, DestroyingTheMainWindowEndsTheLoop) {
    CCountingApp app;
    app.makeFrame = true;
    // The entry: InitInstance makes the frame and posts WM_CLOSE to it; the loop handles it, the
    // frame's default OnClose destroys the window, which clears the main window, deletes the
    // frame and posts WM_QUIT (0).
    EXPECT_EQ(AfxWinMain(), 0);
    EXPECT_EQ(app.m_pMainWnd, nullptr);
    EXPECT_EQ(CTestFrame::s_deleted, 1);
    EXPECT_STREQ(AfxGetAppName(), "TestApp");
}

TEST_F(WinAppTest, FrameFromAResourceId) {
    CCountingApp app;
    auto* frame = new CTestFrame();
    ASSERT_TRUE(frame->LoadFrame(128, WS_CAPTION | WS_SYSMENU | FWS_ADDTOTITLE));
    HWND hwnd = frame->m_hWnd;
    char title[64] = {};
    ::GetWindowTextA(hwnd, title, sizeof title);
    EXPECT_STREQ(title, "Strandview");
    EXPECT_TRUE(frame->exStyleSeen & WS_EX_CLIENTEDGE) << "PreCreateWindow adds the client edge";
    EXPECT_TRUE(::GetWindowLongA(hwnd, GWL_STYLE) & FWS_ADDTOTITLE);
    EXPECT_NE(frame->GetIcon(), nullptr);
    EXPECT_TRUE(frame->IsKindOf(RUNTIME_CLASS(CFrameWnd)));
    EXPECT_TRUE(frame->IsKindOf(RUNTIME_CLASS(CWnd)));
    EXPECT_STREQ(frame->GetRuntimeClass()->m_lpszClassName, "CFrameWnd");
    // Not the main window: its end posts no quit, and the frame deletes itself.
    frame->SendMessage(WM_CLOSE);
    EXPECT_FALSE(::IsWindow(hwnd));
    EXPECT_EQ(CTestFrame::s_deleted, 1);
    MSG msg;
    EXPECT_FALSE(::PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
}

TEST_F(WinAppTest, FailedStartEndsWithoutTheLoop) {
    CCountingApp app;
    app.initAnswer = FALSE;
    EXPECT_EQ(AfxWinMain(), 0);
    EXPECT_TRUE(app.counts.empty()) << "no idle call without a running loop";

    // TRUE without a main window also ends.
    app.initAnswer = TRUE;
    EXPECT_EQ(AfxWinMain(), 0);
    EXPECT_TRUE(app.counts.empty());
}

TEST_F(WinAppTest, MessageBoxesCarryTheApplicationTitle) {
    {
        CCountingApp app(nullptr);  // no name given: string 57344
        EXPECT_EQ(AfxMessageBox("Exit?", MB_YESNO | MB_ICONQUESTION), IDYES);
        // No string 129 in this table: empty text. Yes is no button of an OK box: OK answers.
        EXPECT_EQ(AfxMessageBox(129, MB_OK), IDOK);
    }
    ASSERT_EQ(boxes_.size(), 2u);
    EXPECT_EQ(boxes_[0], "Strandview|Exit?|" + std::to_string(MB_YESNO | MB_ICONQUESTION));
    EXPECT_EQ(boxes_[1], "Strandview||0");
    EXPECT_EQ(owners_[0], nullptr);

    CCountingApp app;
    auto* frame = new CTestFrame();
    ASSERT_TRUE(frame->LoadFrame(128));
    app.m_pMainWnd = frame;
    EXPECT_EQ(frame->MessageBox("Exit?", "GameLaunch", MB_YESNO), IDYES);
    EXPECT_EQ(boxes_.back(), "GameLaunch|Exit?|" + std::to_string(MB_YESNO));
    AfxMessageBox("owned");
    EXPECT_EQ(owners_.back(), frame->m_hWnd);
    frame->DestroyWindow();
    EXPECT_EQ(app.m_pMainWnd, nullptr);
    MSG msg;
    EXPECT_TRUE(::PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "the main window's end posts quit";
}

TEST_F(WinAppTest, OleInitAndControlContainer) {
    EXPECT_TRUE(AfxOleInit());
    mfc_testing::SetOleInitFails(true);
    EXPECT_FALSE(AfxOleInit());
    mfc_testing::SetOleInitFails(false);
    EXPECT_TRUE(AfxOleInit());
    AfxEnableControlContainer();
    EXPECT_TRUE(AfxControlContainerEnabled());
    CCountingApp app;
    app.SetRegistryKey("Tolvane");
    EXPECT_STREQ(app.m_pszRegistryKey, "Tolvane");
}

}  // namespace
