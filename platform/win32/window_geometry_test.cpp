/*
 * Checks window rectangles, frames, show states, focus and the cursor through ordinary Win32
 * calls. The fixture replaces the screen size with 1024x768 for the length of a test, so maximised
 * sizes and cursor limits can be given as plain numbers. Tests make windows with Make, act on
 * them, then compare rectangles and the message log shared through log(). They clear the log after
 * the setup calls, so the expected lists hold just what the step under test produced.
 */
#include <gtest/gtest.h>

#include "platform/win32/window.h"
#include "platform/win32/window_testing.h"

namespace {

using plat::testing::Logged;
using plat::testing::WindowTest;

class Geometry : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        plat::SetSettingOverride("VELMORA_SCREEN", "1024x768");
    }
    // The base class tears down first, so its work still sees the 1024x768 screen; the override
    // goes afterwards and does not leak into later tests.
    void TearDown() override {
        WindowTest::TearDown();
        plat::ClearSettingOverride("VELMORA_SCREEN");
    }

    // The WM_SIZE messages of `hwnd` since the log was cleared, as (type, width, height).
    std::vector<std::tuple<WPARAM, int, int>> Sizes(HWND hwnd) {
        std::vector<std::tuple<WPARAM, int, int>> out;
        for (const Logged& m : log().Entries()) {
            if (m.hwnd == hwnd && m.message == WM_SIZE) out.emplace_back(m.wParam, LOWORD(m.lParam), HIWORD(m.lParam));
        }
        return out;
    }
};

// The first two checks read the fixture's override. The loop then replaces it, and both dimensions
// must fall back together: "800x" has a readable width, yet the width becomes 1920, not 800.
TEST_F(Geometry, ScreenSizeComesFromTheSettingAndFallsBackOnNonsense) {
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1024);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 768);
    for (const char* bad : {"", "wide", "0x10", "800x", "800x600x2", "-5x4"}) {
        SCOPED_TRACE(bad);
        plat::SetSettingOverride("VELMORA_SCREEN", bad);
        EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1920);
        EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 1080);
    }
}

// Each window is 300x200 outside, and the insets say how much of that the frame takes. For
// "caption" the client area is 300 - 3 - 3 = 294 wide and 200 - 22 - 3 = 175 high. The sizing
// frame adds 1 to each inset of the caption case, and the client edge adds 2.
TEST_F(Geometry, FramesOfEachStyleGiveExactClientAreas) {
    struct Case {
        const char* name;
        DWORD style;
        DWORD exStyle;
        RECT insets;  // left, top, right, bottom
    } cases[] = {
        {"popup", WS_POPUP, 0, {0, 0, 0, 0}},
        {"popup with system menu", WS_POPUP | WS_SYSMENU, 0, {0, 0, 0, 0}},
        {"border", WS_POPUP | WS_BORDER, 0, {1, 1, 1, 1}},
        {"caption", WS_CAPTION | WS_SYSMENU, 0, {3, 22, 3, 3}},
        {"caption and sizing frame", WS_CAPTION | WS_THICKFRAME, 0, {4, 23, 4, 4}},
        {"caption with client edge", WS_CAPTION, WS_EX_CLIENTEDGE, {5, 24, 5, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HWND w = Make(c.style, 100, 50, 300, 200, nullptr, "g", false, c.exStyle);
        ASSERT_NE(w, nullptr);
        RECT r, client;
        ASSERT_TRUE(GetWindowRect(w, &r));
        EXPECT_EQ(r.left, 100);
        EXPECT_EQ(r.bottom, 250);
        ASSERT_TRUE(GetClientRect(w, &client));
        EXPECT_EQ(client.right, 300 - c.insets.left - c.insets.right);
        EXPECT_EQ(client.bottom, 200 - c.insets.top - c.insets.bottom);
        // A screen point built to lie at (7, 9) in the client area. For "caption" it is (100 + 3 +
        // 7, 50 + 22 + 9) = (110, 81), so a wrong inset on the left or top shows up here even if
        // the client size is right.
        POINT p{100 + c.insets.left + 7, 50 + c.insets.top + 9};
        ASSERT_TRUE(ScreenToClient(w, &p));
        EXPECT_EQ(p.x, 7);
        EXPECT_EQ(p.y, 9);
        ASSERT_TRUE(ClientToScreen(w, &p));
        EXPECT_EQ(p.x, 100 + c.insets.left + 7);
        // The inverse must agree with the frame: for "caption", {0, 0, 294, 175} grows to {-3,
        // -22, 297, 178}, which is 300x200 again. Sizes are compared because left and top become
        // negative.
        RECT grown{0, 0, client.right, client.bottom};
        ASSERT_TRUE(AdjustWindowRectEx(&grown, c.style, FALSE, c.exStyle));
        EXPECT_EQ(grown.right - grown.left, 300);
        EXPECT_EQ(grown.bottom - grown.top, 200);
        DestroyWindow(w);
    }
}

// A child's position counts from its parent's client origin, not from the corner of the parent's
// window. The 3 and 22 below are the caption insets from the style table above.
TEST_F(Geometry, ChildrenArePlacedInTheirParentsClientArea) {
    HWND parent = Make(WS_CAPTION, 10, 20, 400, 300);
    HWND child = Make(WS_CHILD | WS_VISIBLE, 5, 6, 50, 40, parent);
    RECT r;
    ASSERT_TRUE(GetWindowRect(child, &r));
    EXPECT_EQ(r.left, 10 + 3 + 5);
    EXPECT_EQ(r.top, 20 + 22 + 6);
    EXPECT_EQ(r.right, r.left + 50);
    POINT p{r.left + 1, r.top + 2};
    ScreenToClient(child, &p);
    EXPECT_EQ(p.x, 1);
    EXPECT_EQ(p.y, 2);
}

// The zeros passed together with SWP_NOMOVE or SWP_NOSIZE must be ignored, not taken as a position
// or size. The new width of 1280 exceeds the 1024 pixel screen and must not be cut down to it.
TEST_F(Geometry, SetWindowPosMovesSizesAndOrdersAsAsked) {
    HWND w = Make(WS_POPUP, 0, 0, 800, 600);
    log().Clear();
    ASSERT_TRUE(SetWindowPos(w, HWND_TOPMOST, 0, 0, 1280, 480, SWP_NOMOVE));
    EXPECT_EQ(GetWindowLongA(w, GWL_EXSTYLE) & WS_EX_TOPMOST, WS_EX_TOPMOST);
    // A plain popup has no frame, so the client size in WM_SIZE equals the window size.
    EXPECT_EQ(Sizes(w), (std::vector<std::tuple<WPARAM, int, int>>{{SIZE_RESTORED, 1280, 480}}));
    EXPECT_TRUE(log().Messages(w, {WM_MOVE}).empty());

    log().Clear();
    ASSERT_TRUE(SetWindowPos(w, HWND_NOTOPMOST, 30, 40, 0, 0, SWP_NOSIZE));
    EXPECT_EQ(GetWindowLongA(w, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
    EXPECT_TRUE(Sizes(w).empty());
    EXPECT_EQ(log().Messages(w, {WM_MOVE}).size(), 1u);
    RECT r;
    GetWindowRect(w, &r);
    EXPECT_EQ(r.left, 30);
    // The width from the first call survives the move, which passed 0 as width.
    EXPECT_EQ(r.right, 30 + 1280);

    // SWP_NOZORDER leaves the topmost flag alone.
    SetWindowPos(w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER);
    EXPECT_EQ(GetWindowLongA(w, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
}

// The outer size 306x225 is chosen so that the caption frame leaves a round client area: 306 - 6 =
// 300 and 225 - 25 = 200.
TEST_F(Geometry, MinimiseRestoreAndMaximiseWithTheirSizeTypesAndFocus) {
    HWND w = Make(WS_CAPTION | WS_VISIBLE, 10, 10, 306, 225);
    // Gives the minimise step a focus to take away; clearing the log next drops the WM_SETFOCUS
    // this causes.
    SetFocus(w);
    log().Clear();

    ShowWindow(w, SW_MINIMIZE);
    EXPECT_TRUE(IsIconic(w));
    // Minimising keeps the window visible in the sense of its style, so code looking for visible
    // windows still finds it.
    EXPECT_TRUE(IsWindowVisible(w));
    EXPECT_EQ(GetFocus(), nullptr);
    EXPECT_EQ(log().Messages(w, {WM_SIZE, WM_SETFOCUS, WM_KILLFOCUS}), (std::vector<UINT>{WM_SIZE, WM_KILLFOCUS}));
    EXPECT_EQ(Sizes(w), (std::vector<std::tuple<WPARAM, int, int>>{{SIZE_MINIMIZED, 0, 0}}));

    log().Clear();
    ShowWindow(w, SW_RESTORE);
    EXPECT_FALSE(IsIconic(w));
    EXPECT_EQ(GetFocus(), w);
    EXPECT_EQ(log().Messages(w, {WM_SIZE, WM_SETFOCUS, WM_KILLFOCUS}), (std::vector<UINT>{WM_SIZE, WM_SETFOCUS}));
    EXPECT_EQ(Sizes(w), (std::vector<std::tuple<WPARAM, int, int>>{{SIZE_RESTORED, 300, 200}}));

    log().Clear();
    ShowWindow(w, SW_MAXIMIZE);
    EXPECT_TRUE(IsZoomed(w));
    RECT r;
    GetWindowRect(w, &r);
    EXPECT_EQ(r.right - r.left, 1024);
    EXPECT_EQ(r.bottom - r.top, 768);
    // The frame stays inside the screen when maximised: 1024 - 6 = 1018 and 768 - 25 = 743.
    EXPECT_EQ(Sizes(w), (std::vector<std::tuple<WPARAM, int, int>>{{SIZE_MAXIMIZED, 1018, 743}}));

    ShowWindow(w, SW_RESTORE);
    GetWindowRect(w, &r);
    // The rectangle from before maximising must come back: left 10, right 10 + 306 = 316.
    EXPECT_EQ(r.left, 10);
    EXPECT_EQ(r.right, 316);
}

TEST_F(Geometry, FocusMovesOnlyThroughSetFocusWithKillBeforeSet) {
    HWND a = Make(WS_POPUP);
    HWND b = Make(WS_POPUP);
    ShowWindow(a, SW_SHOW);
    EXPECT_EQ(GetFocus(), nullptr);  // showing does not take the focus
    EXPECT_EQ(SetFocus(a), nullptr);
    log().Clear();
    EXPECT_EQ(SetFocus(b), a);
    std::vector<Logged> seen = log().Entries();
    // The whole log is checked, so a third message to either window would fail the test too. Each
    // of the two names the other window in wParam: the one gaining the focus in WM_KILLFOCUS, the
    // one losing it in WM_SETFOCUS.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].hwnd, a);
    EXPECT_EQ(seen[0].message, static_cast<UINT>(WM_KILLFOCUS));
    EXPECT_EQ(seen[0].wParam, reinterpret_cast<WPARAM>(b));
    EXPECT_EQ(seen[1].hwnd, b);
    EXPECT_EQ(seen[1].message, static_cast<UINT>(WM_SETFOCUS));
    EXPECT_EQ(seen[1].wParam, reinterpret_cast<WPARAM>(a));
    log().Clear();
    EXPECT_EQ(SetFocus(b), b);  // already there: no messages
    EXPECT_TRUE(log().Entries().empty());
    DestroyWindow(b);
    EXPECT_EQ(GetFocus(), nullptr);
    // Null is also the normal result when nothing had the focus, so the last error is what tells
    // the dead handle apart.
    EXPECT_EQ(SetFocus(b), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(Geometry, CursorStaysOnTheScreen) {
    POINT p;
    // Both coordinates are clamped: 5000 to the last column, 1024 - 1 = 1023, and -3 to 0.
    SetCursorPos(5000, -3);
    GetCursorPos(&p);
    EXPECT_EQ(p.x, 1023);
    EXPECT_EQ(p.y, 0);
}

}  // namespace
