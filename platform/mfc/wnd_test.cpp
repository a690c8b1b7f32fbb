// CWnd and message maps over the platform's window system.
#include "platform/mfc/wnd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/mfc/frame_wnd.h"
#include "platform/mfc/gdi_objects.h"
#include "platform/win32/settings.h"

namespace {

// Records which handlers ran, in order.
std::vector<std::string> g_log;

// Handlers append to g_log, so the entries show whether the base or the derived class answered a
// message. OnCreate also returns the answer of CWnd::OnCreate, which decides whether the creation
// goes on.
class CBaseTestWnd : public CWnd {
public:
    int OnCreate(LPCREATESTRUCT cs) {
        g_log.push_back("base create");
        return CWnd::OnCreate(cs);
    }
    void OnSize(UINT type, int cx, int cy) {
        g_log.push_back("base size " + std::to_string(type) + " " + std::to_string(cx) + "x" + std::to_string(cy));
    }
    void OnKeyDown(UINT key, UINT, UINT) { g_log.push_back("base key " + std::to_string(key)); }
    void OnOne() { g_log.push_back("base one"); }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CBaseTestWnd, CWnd)
    ON_WM_CREATE()
    ON_WM_SIZE()
    ON_WM_KEYDOWN()
    ON_BN_CLICKED(1, OnOne)
END_MESSAGE_MAP()

// Hides OnCreate and OnKeyDown of its base, adds a raw handler and a second command.
class CDerivedTestWnd : public CBaseTestWnd {
public:
    // Any value but 0 is returned by OnCreate straight after logging, without calling the base
    // class.
    int createAnswer = 0;
    WPARAM rawW = 0;
    LPARAM rawL = 0;
    int OnCreate(LPCREATESTRUCT cs) {
        // A null structure or name is logged as "?", because adding a null pointer to a
        // std::string is undefined.
        g_log.push_back(std::string("derived create ") + (cs && cs->lpszName ? cs->lpszName : "?"));
        if (createAnswer != 0) return createAnswer;
        return CBaseTestWnd::OnCreate(cs);
    }
    void OnKeyDown(UINT key, UINT repeat, UINT flags) {
        g_log.push_back("derived key " + std::to_string(key));
        // A direct call, not a second pass through the message map, so one WM_KEYDOWN leaves two
        // entries: derived, then base.
        CBaseTestWnd::OnKeyDown(key, repeat, flags);
    }
    LRESULT OnRaw(WPARAM w, LPARAM l) {
        rawW = w;
        rawL = l;
        return 77;
    }
    void OnTwo() { g_log.push_back("derived two"); }
    // Does not delete the object, so instances may live on the stack or be deleted by the test
    // that made them.
    void PostNcDestroy() override { g_log.push_back("post nc destroy"); }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CDerivedTestWnd, CBaseTestWnd)
    ON_WM_CREATE()
    ON_WM_KEYDOWN()
    ON_MESSAGE(WM_APP + 1, OnRaw)
    ON_BN_CLICKED(2, OnTwo)
END_MESSAGE_MAP()

class WndTest : public ::testing::Test {
protected:
    // The log is global, so entries of an earlier test would break the exact comparisons below.
    // The fixed screen size gives CenterWindow results that can be worked out by hand.
    void SetUp() override {
        g_log.clear();
        plat::SetSettingOverride("VELMORA_SCREEN", "1000x800");
    }
    void TearDown() override { plat::ClearSettingOverride("VELMORA_SCREEN"); }
};

TEST_F(WndTest, MessagesReachTheMostDerivedHandler) {
    CDerivedTestWnd wnd;
    ASSERT_TRUE(wnd.CreateEx(0, nullptr, "one", WS_POPUP, 10, 20, 300, 200, nullptr, nullptr));
    // WM_CREATE runs inside creation, in the derived class first, then the size it was made with.
    ASSERT_GE(g_log.size(), 2u);
    EXPECT_EQ(g_log[0], "derived create one");
    EXPECT_EQ(g_log[1], "base create");
    // Searched for instead of indexed, because only the first two entries have a fixed place. Type
    // 0 is SIZE_RESTORED, and a plain WS_POPUP window has no frame, so its client area is the full
    // 300x200.
    EXPECT_NE(std::find(g_log.begin(), g_log.end(), "base size 0 300x200"), g_log.end());
    EXPECT_EQ(CWnd::FromHandlePermanent(wnd.m_hWnd), &wnd);

    g_log.clear();
    // VK_F8 is 119. The derived map has the entry, and its handler calls the base one itself.
    wnd.SendMessage(WM_KEYDOWN, VK_F8, 1);
    // The derived map has no entry for command 1, so the search goes on to the base map and finds
    // OnOne.
    wnd.SendMessage(WM_COMMAND, MAKEWPARAM(1, BN_CLICKED), 0);
    wnd.SendMessage(WM_COMMAND, MAKEWPARAM(2, BN_CLICKED), 0);
    wnd.SendMessage(WM_COMMAND, MAKEWPARAM(3, BN_CLICKED), 0);  // no entry: default handling
    // BN_CLICKED is 0, so code 5 does not match the entry although the id does: both have to
    // agree.
    wnd.SendMessage(WM_COMMAND, MAKEWPARAM(1, 5), 0);           // another notification code
    const std::vector<std::string> expected = {"derived key 119", "base key 119", "base one", "derived two"};
    EXPECT_EQ(g_log, expected);

    // The handler's return value goes back to the sender, and the negative LPARAM must arrive with
    // its sign.
    EXPECT_EQ(wnd.SendMessage(WM_APP + 1, 0x1234, -5), 77);
    EXPECT_EQ(wnd.rawW, 0x1234u);
    EXPECT_EQ(wnd.rawL, -5);
    // A message no map names gets the default handling (WM_SETTEXT keeps the text).
    wnd.SetWindowText("renamed");
    CString text;
    wnd.GetWindowText(text);
    EXPECT_STREQ(text, "renamed");

    // Copied first, because destruction sets m_hWnd to null and the old handle is still needed to
    // query the permanent map.
    HWND hwnd = wnd.m_hWnd;
    g_log.clear();
    EXPECT_TRUE(wnd.DestroyWindow());
    EXPECT_EQ(wnd.m_hWnd, nullptr) << "WM_NCDESTROY detaches the object";
    EXPECT_EQ(CWnd::FromHandlePermanent(hwnd), nullptr);
    EXPECT_EQ(g_log, std::vector<std::string>{"post nc destroy"});
}

TEST_F(WndTest, CreateAnsweringMinusOneFailsTheCreation) {
    CDerivedTestWnd wnd;
    // OnCreate returns this from within WM_CREATE, so the window already exists when it is refused
    // and has to be torn down again.
    wnd.createAnswer = -1;
    EXPECT_FALSE(wnd.CreateEx(0, nullptr, "refused", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr));
    EXPECT_EQ(wnd.m_hWnd, nullptr);
    // The window met WM_NCDESTROY, so PostNcDestroy ran once.
    EXPECT_EQ(std::count(g_log.begin(), g_log.end(), "post nc destroy"), 1);
    EXPECT_EQ(::FindWindowA(nullptr, "refused"), nullptr);
}

TEST_F(WndTest, CreationWithAnUnknownClassRunsPostNcDestroyOnce) {
    CDerivedTestWnd wnd;
    // No window ever exists here, so no WM_NCDESTROY can arrive; the failing creation has to call
    // PostNcDestroy itself. An object that frees itself there is then freed on this path too.
    EXPECT_FALSE(wnd.CreateEx(0, "NoSuchClass", "x", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr));
    EXPECT_EQ(std::count(g_log.begin(), g_log.end(), "post nc destroy"), 1);
}

// Deletes itself in its WM_DESTROY handler, as the stereo dialog does.
class CSelfDeletingWnd : public CWnd {
public:
    // Must point to a live bool before the object dies, since the destructor writes through it.
    bool* deleted = nullptr;
    ~CSelfDeletingWnd() override { *deleted = true; }
    void OnDestroy() {
        CWnd::OnDestroy();
        // Has to come last: the base handler still uses the object, and no member may be touched
        // afterwards.
        delete this;
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CSelfDeletingWnd, CWnd)
    ON_WM_DESTROY()
END_MESSAGE_MAP()

TEST_F(WndTest, AWindowMayDeleteItselfInItsDestroyHandler) {
    bool deleted = false;
    auto* owner = new CDerivedTestWnd();
    ASSERT_TRUE(owner->CreateEx(0, nullptr, "owner", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr));
    auto* owned = new CSelfDeletingWnd();
    owned->deleted = &deleted;
    // For a WS_POPUP window the parent argument names its owner, which ties its lifetime to that
    // window.
    ASSERT_TRUE(owned->CreateEx(0, nullptr, "owned", WS_POPUP, 0, 0, 50, 50, owner->m_hWnd, nullptr));
    // Read now, because owned dangles once the owner is destroyed.
    HWND ownedHwnd = owned->m_hWnd;
    // Destroying the owner destroys the owned window first; its object deletes itself and the
    // window's later messages (WM_NCDESTROY) get the default handling.
    EXPECT_TRUE(owner->DestroyWindow());
    EXPECT_TRUE(deleted);
    EXPECT_FALSE(::IsWindow(ownedHwnd));
    EXPECT_EQ(CWnd::FromHandlePermanent(ownedHwnd), nullptr);
    delete owner;
}

TEST_F(WndTest, DestroyingTheObjectDestroysTheWindowItMade) {
    HWND hwnd = nullptr;
    {
        CBaseTestWnd wnd;
        ASSERT_TRUE(wnd.CreateEx(0, nullptr, "scoped", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr));
        hwnd = wnd.m_hWnd;
    }
    EXPECT_FALSE(::IsWindow(hwnd));

    // An attached window is only let go.
    CBaseTestWnd maker;
    ASSERT_TRUE(maker.CreateEx(0, nullptr, "kept", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr));
    // Detach leaves the window alive without an object, so the destructor of maker has nothing to
    // destroy.
    HWND kept = maker.Detach();
    {
        CWnd attached;
        EXPECT_TRUE(attached.Attach(kept));
        EXPECT_FALSE(attached.Attach(kept)) << "one window per object";
        EXPECT_EQ(CWnd::FromHandle(kept), &attached);
    }
    EXPECT_TRUE(::IsWindow(kept));
    // No object is responsible for the window any more, so the test destroys it through the
    // handle.
    EXPECT_TRUE(::DestroyWindow(kept));
}

TEST_F(WndTest, FromHandleWrapsForeignWindowsInTemporaries) {
    CBaseTestWnd maker;
    ASSERT_TRUE(maker.CreateEx(0, nullptr, "foreign", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr));
    HWND hwnd = maker.Detach();
    CWnd* temp = CWnd::FromHandle(hwnd);
    ASSERT_NE(temp, nullptr);
    EXPECT_EQ(temp->m_hWnd, hwnd);
    EXPECT_EQ(CWnd::FromHandle(hwnd), temp) << "one temporary per handle";
    EXPECT_EQ(CWnd::FromHandlePermanent(hwnd), nullptr);
    EXPECT_EQ(CWnd::FromHandle(nullptr), nullptr);
    // Frees the temporaries, so temp must not be used from here on. A temporary does not own its
    // window, which is why the window is still there to destroy.
    AfxDeleteTempMaps();
    EXPECT_TRUE(::DestroyWindow(hwnd));
}

TEST_F(WndTest, GeometryHelpers) {
    CBaseTestWnd wnd;
    ASSERT_TRUE(wnd.CreateEx(0, nullptr, "geo", WS_POPUP, 5, 5, 400, 300, nullptr, nullptr));
    // Without an owner the screen is the reference: (1000 - 400) / 2 = 300 and (800 - 300) / 2 =
    // 250.
    wnd.CenterWindow();
    CRect r;
    wnd.GetWindowRect(r);
    EXPECT_EQ(r.left, 300);
    EXPECT_EQ(r.top, 250);
    EXPECT_EQ(r.Width(), 400);

    // A window larger than the screen stays at its top-left corner.
    wnd.SetWindowPos(nullptr, 0, 0, 1200, 900, SWP_NOMOVE | SWP_NOZORDER);
    // Plain centring would give (1000 - 1200) / 2 = -100 and (800 - 900) / 2 = -50; both are held
    // at 0.
    wnd.CenterWindow();
    wnd.GetWindowRect(r);
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 0);

    EXPECT_TRUE(wnd.SetWindowPos(&CWnd::wndTopMost, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
    EXPECT_TRUE(wnd.GetExStyle() & WS_EX_TOPMOST);
    EXPECT_TRUE(wnd.SetWindowPos(&CWnd::wndNoTopMost, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
    EXPECT_FALSE(wnd.GetExStyle() & WS_EX_TOPMOST);

    // An owned window centres over its owner.
    CBaseTestWnd owned;
    wnd.SetWindowPos(nullptr, 100, 100, 400, 300, SWP_NOZORDER);
    // MFC centres over an owner only while it is visible, so it is shown first. It spans 100 to
    // 500 by 100 to 400 with its centre at (300, 250), so a 100x50 window starts at (250, 225).
    wnd.ShowWindow(SW_SHOW);
    ASSERT_TRUE(owned.CreateEx(0, nullptr, "owned", WS_POPUP, 0, 0, 100, 50, wnd.m_hWnd, nullptr));
    owned.CenterWindow();
    owned.GetWindowRect(r);
    EXPECT_EQ(r.left, 250);
    EXPECT_EQ(r.top, 225);

    CPoint p(110, 120);
    // The client area of the frameless popup begins at its corner (100, 100), which is subtracted
    // from the point.
    wnd.ScreenToClient(&p);
    EXPECT_EQ(p.x, 10);
    EXPECT_EQ(p.y, 20);
}

TEST_F(WndTest, FillWithABrush) {
    CBaseTestWnd wnd;
    ASSERT_TRUE(wnd.CreateEx(0, nullptr, "paint", WS_POPUP, 0, 0, 40, 30, nullptr, nullptr));
    CDC* dc = wnd.GetDC();
    ASSERT_NE(dc, nullptr);
    CBrush white(RGB(255, 255, 255));
    CRect client;
    wnd.GetClientRect(client);
    dc->FillRect(client, &white);
    EXPECT_EQ(::GetPixel(dc->m_hDC, 5, 5), RGB(255, 255, 255));
    // Right and bottom are exclusive, so this covers pixels 0 and 1 each way and (1, 1) is the
    // last one filled.
    dc->FillSolidRect(CRect(0, 0, 2, 2), RGB(1, 2, 3));
    EXPECT_EQ(::GetPixel(dc->m_hDC, 1, 1), RGB(1, 2, 3));
    dc->FillRect(client, nullptr);  // no brush: nothing
    EXPECT_EQ(::GetPixel(dc->m_hDC, 1, 1), RGB(1, 2, 3));
    wnd.ReleaseDC(dc);
}

}  // namespace
