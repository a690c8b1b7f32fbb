/*
 * Tests input injection from both ends: the Inject calls, and the scripts that run the same
 * actions at set times. Most tests follow one pattern: make a window, inject, call Pump so the
 * queued messages are delivered, then compare the message log. Tests that depend on elapsed time
 * use a fixture with a manual clock, which moves when the test advances it, so limits can be
 * checked to the millisecond. Script actions run inside the message loop, so advancing the clock
 * has no visible effect until the loop runs again.
 */
#include "platform/win32/window_input.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/win32/clock.h"
#include "platform/win32/wait_testing.h"
#include "platform/win32/window.h"
#include "platform/win32/window_testing.h"

namespace {

using plat::testing::Logged;
using plat::testing::Pump;
using plat::testing::WindowTest;

using Input = WindowTest;

class ManualInput : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        plat::ClockSetManual(true);
    }
    // The script stops first, so actions still waiting are dropped before the clock runs freely
    // again and the windows are torn down.
    void TearDown() override {
        plat::StopInputScript();
        plat::ClockSetManual(false);
        WindowTest::TearDown();
    }
};

// The range from WM_KEYDOWN to WM_SYSKEYUP also holds the character messages, so a stray WM_CHAR
// would show up as an extra entry and fail the comparisons.
std::vector<std::pair<UINT, WPARAM>> KeyMessages(const std::vector<Logged>& log, HWND hwnd) {
    std::vector<std::pair<UINT, WPARAM>> out;
    for (const Logged& m : log) {
        if (m.hwnd == hwnd && m.message >= WM_KEYDOWN && m.message <= WM_SYSKEYUP) out.emplace_back(m.message, m.wParam);
    }
    return out;
}

// Covers the choice between the two message families: F10 is a system key by itself, 'A' becomes
// one through Alt, and the other two stay ordinary keys.
TEST_F(Input, KeysArriveAsKeyOrSystemKeyMessages) {
    HWND w = Make(WS_POPUP | WS_VISIBLE);
    SetFocus(w);
    struct Case {
        UINT vk;
        bool alt;
        UINT down, up;
    } cases[] = {
        {VK_F8, false, WM_KEYDOWN, WM_KEYUP},
        {VK_F10, false, WM_SYSKEYDOWN, WM_SYSKEYUP},
        {'A', true, WM_SYSKEYDOWN, WM_SYSKEYUP},
        {VK_RETURN, false, WM_KEYDOWN, WM_KEYUP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vk);
        log().Clear();
        ASSERT_TRUE(plat::InjectKeyDown(c.vk, c.alt));
        // Checked before Pump on purpose: injecting updates the key state at once, while the
        // message is still in the queue.
        EXPECT_EQ(GetKeyState(static_cast<int>(c.vk)) & 0x8000, 0x8000);
        ASSERT_TRUE(plat::InjectKeyUp(c.vk, c.alt));
        EXPECT_EQ(GetKeyState(static_cast<int>(c.vk)), 0);
        Pump();
        std::vector<Logged> seen = log().Entries();
        EXPECT_EQ(KeyMessages(seen, w), (std::vector<std::pair<UINT, WPARAM>>{{c.down, c.vk}, {c.up, c.vk}}));
        for (const Logged& m : seen) {
            if (m.message == c.down) {
                // Bit 29 follows Alt and not the message family, so it is 0 for F10 although that
                // arrives as WM_SYSKEYDOWN.
                EXPECT_EQ((m.lParam >> 29) & 1, c.alt ? 1 : 0);
            }
            if (m.message == c.up) {
                EXPECT_EQ((m.lParam >> 31) & 1, 1);
            }
        }
    }
}

// Showing a window does not give it the focus, so the first key has to fall back to the main
// window. After SetFocus the child takes both messages and its parent gets none. The count of 2 is
// one press and one release.
TEST_F(Input, KeysGoToTheFocusElseTheMainWindow) {
    HWND main = Make(WS_POPUP | WS_VISIBLE);
    HWND child = Make(WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, main);
    ASSERT_TRUE(plat::InjectKey('Q'));
    Pump();
    EXPECT_EQ(KeyMessages(log().Entries(), main).size(), 2u);
    SetFocus(child);
    log().Clear();
    ASSERT_TRUE(plat::InjectKey('Q'));
    Pump();
    EXPECT_EQ(KeyMessages(log().Entries(), child).size(), 2u);
    EXPECT_TRUE(KeyMessages(log().Entries(), main).empty());
}

TEST_F(Input, AltF4ClosesThroughTheDefaultHandling) {
    HWND w = Make(WS_CAPTION | WS_VISIBLE);
    SetFocus(w);
    std::vector<Logged> closes;
    // The hook notes WM_CLOSE and returns false, so the default handling still runs and can
    // destroy the window, as the last check needs.
    log().SetHook([&](HWND h, UINT m, WPARAM wp, LPARAM lp, LRESULT*) {
        if (m == WM_CLOSE) closes.push_back({h, m, wp, lp});
        return false;
    });
    ASSERT_TRUE(plat::InjectKey(VK_F4, true));
    Pump();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].wParam, 0u);
    EXPECT_EQ(closes[0].lParam, 0);
    EXPECT_FALSE(IsWindow(w));  // the default WM_CLOSE destroyed it
}

// Arriving as a system key is not enough to close a window: F10 does so without effect, and F4
// without Alt is an ordinary key.
TEST_F(Input, OtherSystemKeysDoNothingByDefault) {
    HWND w = Make(WS_CAPTION | WS_VISIBLE);
    SetFocus(w);
    ASSERT_TRUE(plat::InjectKey(VK_F10));
    ASSERT_TRUE(plat::InjectKey(VK_F4));  // F4 without Alt
    Pump();
    EXPECT_TRUE(IsWindow(w));
    EXPECT_TRUE(log().Messages(w, {WM_CLOSE, WM_SYSCOMMAND}).empty());
}

// The window at (100, 100) has a caption frame of 3 and 22, so its client area starts at (103,
// 122) and the click at (110, 130) lands on client point (7, 8).
TEST_F(Input, EveryMouseMessageFollowsASetCursorAndUsesClientCoordinates) {
    HWND w = Make(WS_CAPTION | WS_VISIBLE, 100, 100, 200, 150);
    ASSERT_TRUE(plat::InjectClick(110, 130));
    POINT cursor;
    GetCursorPos(&cursor);
    EXPECT_EQ(cursor.x, 110);
    Pump();
    std::vector<Logged> seen;
    for (const Logged& m : log().Entries()) {
        if (m.hwnd == w && (m.message == WM_SETCURSOR || (m.message >= WM_MOUSEFIRST && m.message <= WM_MOUSELAST))) {
            seen.push_back(m);
        }
    }
    // Two pairs: a WM_SETCURSOR before the press and another before the release.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].message, static_cast<UINT>(WM_SETCURSOR));
    EXPECT_EQ(seen[0].wParam, reinterpret_cast<WPARAM>(w));
    // The high word names the mouse message about to follow, so the two WM_SETCURSOR messages
    // differ.
    EXPECT_EQ(seen[0].lParam, MAKELPARAM(HTCLIENT, WM_LBUTTONDOWN));
    EXPECT_EQ(seen[1].message, static_cast<UINT>(WM_LBUTTONDOWN));
    EXPECT_EQ(seen[1].lParam, MAKELPARAM(110 - 103, 130 - 122));
    EXPECT_EQ(seen[2].lParam, MAKELPARAM(HTCLIENT, WM_LBUTTONUP));
    EXPECT_EQ(seen[3].message, static_cast<UINT>(WM_LBUTTONUP));
    EXPECT_FALSE(plat::InjectClick(1900, 1000));  // nobody there
}

// Keeps the order of arrival and drops WM_SETCURSOR and the rest, so the lists below hold button
// messages alone.
std::vector<UINT> Buttons(plat::testing::MessageLog& log, HWND w) {
    return log.Messages(w, {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK});
}

// Three conditions are tested one at a time: the class style by the two windows, then time and
// distance by the table, with the last accepted and the first refused value of each.
TEST_F(ManualInput, DoubleClicksNeedTheClassStyleATimeAndADistance) {
    HWND dbl = Make(WS_POPUP | WS_VISIBLE, 0, 0, 100, 100, nullptr, "d", true);
    HWND plain = Make(WS_POPUP | WS_VISIBLE, 200, 0, 100, 100);
    // The double click message replaces the second press; the release after it stays WM_LBUTTONUP.
    const std::vector<UINT> pair = {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP};
    const std::vector<UINT> twice = {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDOWN, WM_LBUTTONUP};

    ASSERT_TRUE(plat::InjectDoubleClick(50, 50));
    Pump();
    EXPECT_EQ(Buttons(log(), dbl), pair);

    log().Clear();
    ASSERT_TRUE(plat::InjectDoubleClick(250, 50));
    Pump();
    EXPECT_EQ(Buttons(log(), plain), twice);

    struct Case {
        const char* name;
        LONGLONG ms;
        int dx;
        bool dbl;
    } cases[] = {{"500 ms later", 500, 0, true}, {"501 ms later", 501, 0, false},
                 {"4 pixels away", 0, 4, true},  {"5 pixels away", 0, 5, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 1000 ms is well past the 500 ms limit. Without it, the second press of the "501 ms
        // later" case, which starts a new pair, would turn the first press of the next case into a
        // double click.
        plat::ClockAdvance(plat::testing::Ms(1000));  // forget the previous press
        log().Clear();
        ASSERT_TRUE(plat::InjectClick(20, 20));
        plat::ClockAdvance(plat::testing::Ms(c.ms));
        ASSERT_TRUE(plat::InjectClick(20 + c.dx, 20));
        Pump();
        EXPECT_EQ(Buttons(log(), dbl), c.dbl ? pair : twice);
    }
}

// The cases share one window and depend on their order: "minimize" can take away the focus because
// "focus" gave it, "restore" brings it back for "unfocus" to remove, and "close" comes last
// because it destroys the window.
TEST_F(Input, WindowActionsProduceTheDocumentedSequences) {
    HWND w = Make(WS_CAPTION | WS_VISIBLE, 0, 0, 300, 200);
    const std::vector<UINT> watched = {WM_SIZE, WM_SETFOCUS, WM_KILLFOCUS, WM_CLOSE};
    struct Case {
        const char* name;
        bool (*action)(HWND);
        std::vector<UINT> expected;
        bool iconic;
    } cases[] = {
        {"focus", plat::InjectFocus, {WM_SETFOCUS}, false},
        {"minimize", plat::InjectMinimize, {WM_SIZE, WM_KILLFOCUS}, true},
        {"restore", plat::InjectRestore, {WM_SIZE, WM_SETFOCUS}, false},
        {"maximize", plat::InjectMaximize, {WM_SIZE}, false},
        {"unfocus", plat::InjectUnfocus, {WM_KILLFOCUS}, false},
        {"close", plat::InjectClose, {WM_CLOSE}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log().Clear();
        ASSERT_TRUE(c.action(w));
        Pump();
        EXPECT_EQ(log().Messages(w, watched), c.expected);
        // False after "close", when there is no window left to ask.
        if (IsWindow(w)) {
            EXPECT_EQ(IsIconic(w) != 0, c.iconic);
        }
    }
    EXPECT_FALSE(IsWindow(w));
    // A destroyed handle is refused instead of being run anywhere.
    EXPECT_FALSE(plat::InjectMinimize(w));
}

// The injecting thread waits until the window's own thread has done the work, so this thread must
// keep its message loop going meanwhile; joining first would leave both waiting.
TEST_F(Input, WindowActionsFromAnotherThreadRunOnTheWindowsThread) {
    HWND w = Make(WS_CAPTION | WS_VISIBLE, 0, 0, 300, 200);
    DWORD sizedOn = 0;
    log().SetHook([&](HWND h, UINT m, WPARAM, LPARAM, LRESULT*) {
        if (h == w && m == WM_SIZE) sizedOn = GetCurrentThreadId();
        return false;
    });
    std::atomic<bool> done{false};
    std::thread injector([&] {
        EXPECT_TRUE(plat::InjectMinimize(w));
        // Set before the post: if the loop woke first and still read false, it would block in
        // GetMessageA again with nothing left to wake it.
        done = true;
        PostMessageA(w, WM_NULL, 0, 0);  // wakes the loop below
    });
    MSG m;
    while (!done && GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
    injector.join();
    EXPECT_TRUE(IsIconic(w));
    // The hook stored the id of the thread that handled WM_SIZE; it must be this one, not the
    // injector's.
    EXPECT_EQ(sizedOn, GetCurrentThreadId());
}

// The script mixes the forms allowed: leading spaces, capitals, a comment after an action, a CRLF
// ending, an empty line, a negative coordinate, and two actions at the same time, 10.
TEST_F(Input, ScriptParserAcceptsTheDocumentedLines) {
    std::vector<plat::InputAction> actions;
    std::string error;
    ASSERT_TRUE(plat::ParseInputScript("# start\n"
                                       "0 key F10\n"
                                       "  10 KEY alt+f4   # closes\n"
                                       "10 click 5 -6\r\n"
                                       "20 dblclick 1 2\n"
                                       "\n"
                                       "30 move 3 4\n"
                                       "40 minimize\n50 restore\n60 maximize\n70 focus\n80 unfocus\n"
                                       "90 slider 1007 6500\n100 button 1004\n110 close\n",
                                       &actions, &error))
        << error;
    ASSERT_EQ(actions.size(), 13u);
    EXPECT_EQ(actions[0].key, static_cast<UINT>(VK_F10));
    EXPECT_FALSE(actions[0].alt);
    EXPECT_EQ(actions[1].key, static_cast<UINT>(VK_F4));
    EXPECT_TRUE(actions[1].alt);
    EXPECT_EQ(actions[1].line, 3);
    EXPECT_EQ(actions[2].kind, plat::InputAction::Kind::Click);
    EXPECT_EQ(actions[2].y, -6);
    EXPECT_EQ(actions[10].kind, plat::InputAction::Kind::Slider);
    EXPECT_EQ(actions[10].id, 1007);
    EXPECT_EQ(actions[10].position, 6500);
    EXPECT_EQ(actions[12].ms, 110);
}

// Each message must name the line as counted in the text, comments included, as the last case
// shows. Times may repeat but not fall, and a minus sign is accepted in a coordinate but not in a
// time or a control id.
TEST_F(Input, ScriptParserNamesTheFirstBadLine) {
    struct Case {
        const char* script;
        const char* error;
    } cases[] = {
        {"0 key F8\n5 jump\n", "line 2: unknown action 'jump'"},
        {"x key F8\n", "line 1: expected a time in milliseconds, found 'x'"},
        {"-5 key F8\n", "line 1: expected a time in milliseconds, found '-5'"},
        {"10 key F8\n5 key F8\n", "line 2: time 5 is before the time of the line above"},
        {"0 key F13\n", "line 1: unknown key 'F13'"},
        {"0 key ctrl+A\n", "line 1: unknown key 'ctrl+A'"},
        {"0 click 5\n", "line 1: 'click' takes two values"},
        {"0 close now\n", "line 1: 'close' takes no value"},
        {"0 click 5 y\n", "line 1: bad coordinate 'y'"},
        {"0 slider -1 5\n", "line 1: bad control id '-1'"},
        {"0 button 70000\n", "line 1: bad control id '70000'"},
        {"# only a comment\n7\n", "line 2: an action must follow the time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        std::vector<plat::InputAction> actions;
        std::string error;
        EXPECT_FALSE(plat::ParseInputScript(c.script, &actions, &error));
        EXPECT_EQ(error, c.error);
        // Also holds where an earlier line was good, as in the first case: its F8 action must not
        // be left behind.
        EXPECT_TRUE(actions.empty());
    }
}

// The first line is valid and due at once, so a runner that started before the whole text was
// parsed would minimise the window.
TEST_F(ManualInput, ABadScriptIsRefusedWholeAndNothingRuns) {
    HWND w = Make(WS_POPUP | WS_VISIBLE);
    std::string error;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(plat::StartInputScript("0 minimize\n5 jump\n", &error));
    std::string said = ::testing::internal::GetCapturedStderr();
    // Standard error gets a line ending; the string handed back has the same text without one.
    EXPECT_EQ(said, "window input: line 2: unknown action 'jump'\n");
    EXPECT_EQ(error, "window input: line 2: unknown action 'jump'");
    EXPECT_EQ(plat::PendingInputActions(), 0u);
    Pump();
    EXPECT_FALSE(IsIconic(w));
}

// Times count from the StartInputScript call. The clock is advanced by 99, 1, 150 and 50 ms, which
// reaches 99, 100, 250 and 300.
TEST_F(ManualInput, AScriptDrivesTheMainWindowWhenTheClockReachesEachTime) {
    HWND w = Make(WS_CAPTION | WS_VISIBLE, 0, 0, 300, 200);
    ASSERT_TRUE(plat::StartInputScript("0 key F8\n100 minimize\n250 restore\n300 close\n"));
    // The first action is due at once, yet it still waits, because it runs in the window's message
    // loop and that has not run.
    EXPECT_EQ(plat::PendingInputActions(), 4u);
    Pump();
    EXPECT_EQ(KeyMessages(log().Entries(), w).size(), 2u);
    EXPECT_EQ(plat::PendingInputActions(), 3u);
    plat::ClockAdvance(plat::testing::Ms(99));
    Pump();
    // At 99 ms the action for 100 must not have run; one more millisecond releases it.
    EXPECT_FALSE(IsIconic(w));
    plat::ClockAdvance(plat::testing::Ms(1));
    Pump();
    EXPECT_TRUE(IsIconic(w));
    plat::ClockAdvance(plat::testing::Ms(150));
    Pump();
    EXPECT_FALSE(IsIconic(w));
    // The test never calls SetFocus itself; restoring the window gives it the focus.
    EXPECT_EQ(GetFocus(), w);
    plat::ClockAdvance(plat::testing::Ms(50));
    Pump();
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(plat::PendingInputActions(), 0u);
}

// Both actions are due from the start, so what holds them back is the lack of a main window: one
// that is visible, top-level and without owner.
TEST_F(ManualInput, ScriptActionsWaitForTheirWindowInOrder) {
    ASSERT_TRUE(plat::StartInputScript("0 maximize\n0 close\n"));
    Pump();
    EXPECT_EQ(plat::PendingInputActions(), 2u);  // no main window yet
    HWND hidden = Make(WS_POPUP);
    HWND owned = Make(WS_POPUP | WS_VISIBLE, 0, 0, 10, 10, hidden);
    Pump();
    EXPECT_EQ(plat::PendingInputActions(), 2u);  // hidden, or owned: neither is the main window
    EXPECT_FALSE(IsZoomed(owned));
    // Showing the first window makes it the main window, and one Pump then runs both actions. The
    // order matters, since after the close there would be nothing to maximise.
    ShowWindow(hidden, SW_SHOW);
    Pump();
    EXPECT_EQ(plat::PendingInputActions(), 0u);
    EXPECT_FALSE(IsWindow(hidden));  // maximised, then closed
}

// Checks that a thread blocked in GetMessageA wakes for a script action, with no posted message to
// help it.
TEST_F(ManualInput, AWaitingMessageLoopWakesWhenAScriptActionFallsDue) {
    HWND w = Make(WS_POPUP | WS_VISIBLE);
    ASSERT_TRUE(plat::StartInputScript("1000 close\n"));
    Pump();  // the first paint
    const int before = plat::PendingTimedWaits();
    std::thread advance([&] {
        // Waits for one more timed wait than before, which is this test's thread blocking in
        // GetMessageA. Advancing earlier would make the action due before the wait began, and the
        // wake-up would go untested.
        plat::testing::SpinUntilPendingTimedWaits(before + 1);
        plat::ClockAdvance(plat::testing::Ms(1000));
    });
    MSG m;
    ASSERT_TRUE(GetMessageA(&m, nullptr, 0, 0));  // blocks until the clock reaches 1000 ms
    advance.join();
    EXPECT_EQ(m.hwnd, w);
    // The close action posts WM_CLOSE, so the loop receives it as a normal queue message and the
    // window closes when it is dispatched.
    EXPECT_EQ(m.message, static_cast<UINT>(WM_CLOSE));
    DispatchMessageA(&m);
}

}  // namespace
