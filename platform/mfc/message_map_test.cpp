// Each typed message-map entry unpacks its message's parameters into the handler's arguments.
#include "platform/mfc/message_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mfc/frame_wnd.h"
#include "platform/mfc/gdi_objects.h"
#include "platform/mfc/mfc_sync.h"
#include "platform/win32/window_input.h"

#include <thread>

namespace {

// Each handler appends one text line to `calls`, so a test checks both that a message arrived and
// how its parameters were unpacked. Apart from OnSize, which goes on to the frame's own handler,
// the handlers stop there and the base class does not act on the message.
class CRecordingWnd : public CFrameWnd {
public:
    std::vector<std::string> calls;
    void Add(const std::string& s) { calls.push_back(s); }
    // Taking long long lets UINT, DWORD and signed coordinates share one helper without changing
    // value: -5 stays "-5" and large unsigned values stay positive.
    static std::string N(long long v) { return std::to_string(v); }

    void OnSize(UINT type, int cx, int cy) {
        Add("size " + N(type) + " " + N(cx) + " " + N(cy));
        CFrameWnd::OnSize(type, cx, cy);
    }
    void OnKeyDown(UINT key, UINT repeat, UINT flags) { Add("key " + N(key) + " " + N(repeat) + " " + N(flags)); }
    void OnSysKeyDown(UINT key, UINT repeat, UINT flags) {
        Add("syskey " + N(key) + " " + N(repeat) + " " + N(flags));
    }
    void OnActivateApp(BOOL active, DWORD thread) { Add("activateapp " + N(active) + " " + N(thread)); }
    void OnLButtonDown(UINT flags, CPoint p) { Add("down " + N(flags) + " " + N(p.x) + " " + N(p.y)); }
    void OnLButtonDblClk(UINT flags, CPoint p) { Add("dbl " + N(flags) + " " + N(p.x) + " " + N(p.y)); }
    void OnSetFocus(CWnd* old) { Add(std::string("setfocus ") + (old ? "wnd" : "null")); }
    // The test for `this` comes first, so "self" proves that the window handle in the message was
    // turned back into this very C++ object, not just into some CWnd.
    void OnKillFocus(CWnd* next) { Add(std::string("killfocus ") + (next == this ? "self" : next ? "wnd" : "null")); }
    BOOL OnSetCursor(CWnd* wnd, UINT hit, UINT message) {
        Add("setcursor " + std::string(wnd == this ? "self" : "other") + " " + N(hit) + " " + N(message));
        return TRUE;
    }
    BOOL OnEraseBkgnd(CDC* dc) {
        // Checks the wrapper and the handle inside it, since a CDC object without a device context
        // would be useless to a handler.
        Add(std::string("erase ") + (dc && dc->m_hDC ? "dc" : "none"));
        return TRUE;
    }
    void OnHScroll(UINT code, UINT pos, CWnd* sender) {
        Add("hscroll " + N(code) + " " + N(pos) + " " + (sender ? "sender" : "null"));
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CRecordingWnd, CFrameWnd)
    ON_WM_SIZE()
    ON_WM_KEYDOWN()
    ON_WM_SYSKEYDOWN()
    ON_WM_ACTIVATEAPP()
    ON_WM_LBUTTONDOWN()
    ON_WM_LBUTTONDBLCLK()
    ON_WM_SETFOCUS()
    ON_WM_KILLFOCUS()
    ON_WM_SETCURSOR()
    ON_WM_ERASEBKGND()
    ON_WM_HSCROLL()
END_MESSAGE_MAP()

class MessageMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Made with new and never deleted here: the frame deletes itself when its window is
        // destroyed, so TearDown needs only DestroyWindow.
        wnd_ = new CRecordingWnd();
        // The window is 400 by 300 at (100, 100); the click and restore expectations below are
        // worked out from these numbers.
        ASSERT_TRUE(wnd_->Create(nullptr, "rec", WS_POPUP, CRect(100, 100, 500, 400)));
        // Creation may already have recorded messages such as a size; dropping them lets each test
        // start from an empty list.
        wnd_->calls.clear();
    }
    void TearDown() override { wnd_->DestroyWindow(); }
    // Handles what the injections queued.
    static void Pump() {
        MSG msg;
        while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageA(&msg);
        }
    }
    CRecordingWnd* wnd_ = nullptr;
};

TEST_F(MessageMapTest, TypedEntriesUnpackTheirParameters) {
    struct Case {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        std::string call;
    };
    HWND self = wnd_->m_hWnd;
    // The expected texts show the packing: MAKELPARAM(3, 0x42) holds repeat 3 in the low word and
    // flags 66 in the high word. For -5 the low word is 0xFFFB, which must be read as a signed
    // 16-bit value; unsigned it would come out as 65531.
    const Case cases[] = {
        {WM_SIZE, SIZE_MAXIMIZED, MAKELPARAM(1280, 480), "size 2 1280 480"},
        {WM_KEYDOWN, VK_F8, MAKELPARAM(3, 0x42), "key 119 3 66"},
        {WM_SYSKEYDOWN, VK_F10, MAKELPARAM(1, KF_ALTDOWN), "syskey 121 1 8192"},
        {WM_ACTIVATEAPP, TRUE, 1234, "activateapp 1 1234"},
        {WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(-5, 40), "down 1 -5 40"},  // coordinates are signed
        {WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(7, -2), "dbl 1 7 -2"},
        {WM_SETFOCUS, 0, 0, "setfocus null"},
        {WM_KILLFOCUS, reinterpret_cast<WPARAM>(self), 0, "killfocus self"},
        {WM_SETCURSOR, reinterpret_cast<WPARAM>(self), MAKELPARAM(HTCLIENT, WM_LBUTTONDOWN), "setcursor self 1 513"},
        {WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, 650), reinterpret_cast<LPARAM>(self), "hscroll 4 650 sender"},
    };
    for (const Case& c : cases) {
        wnd_->calls.clear();
        wnd_->SendMessage(c.message, c.wParam, c.lParam);
        // Exactly one record means the message reached one handler once. It has to be an ASSERT,
        // because calls[0] on an empty vector is undefined.
        ASSERT_EQ(wnd_->calls.size(), 1u) << c.call;
        EXPECT_EQ(wnd_->calls[0], c.call);
    }
    EXPECT_EQ(wnd_->SendMessage(WM_SETCURSOR, reinterpret_cast<WPARAM>(self), MAKELPARAM(HTCLIENT, 0)), TRUE)
        << "a BOOL handler's answer is the message's result";
}

TEST_F(MessageMapTest, InjectedInputReachesTheMap) {
    wnd_->ShowWindow(SW_SHOW);
    wnd_->UpdateWindow();
    ASSERT_FALSE(wnd_->calls.empty());
    EXPECT_EQ(wnd_->calls.front(), "erase dc");

    // Keys go to the window with the focus, so it is set before the injection; clearing afterwards
    // keeps the focus record out of the list.
    wnd_->SetFocus();
    wnd_->calls.clear();
    ASSERT_TRUE(plat::InjectKey(VK_F10));
    ASSERT_TRUE(plat::InjectKey(VK_F8));
    ASSERT_TRUE(plat::InjectClick(150, 120));
    Pump();
    std::vector<std::string> got;
    for (const std::string& c : wnd_->calls) {
        // rfind with position 0 matches only at the start, so "key" does not also accept "syskey".
        // The filter leaves out side effects of the input, such as cursor messages.
        if (c.rfind("syskey", 0) == 0 || c.rfind("key", 0) == 0 || c.rfind("down", 0) == 0) got.push_back(c);
    }
    ASSERT_EQ(got.size(), 3u);
    // Eleven characters cover "syskey 121 " and leave repeat count and flags open; the trailing
    // space keeps a longer key number from matching.
    EXPECT_EQ(got[0].substr(0, 11), "syskey 121 ") << "F10 is a system key";
    EXPECT_EQ(got[1].substr(0, 8), "key 119 ");
    // Client coordinates: the frame's client edge (2 pixels) lies inside its window rectangle.
    EXPECT_EQ(got[2], "down 1 48 18");
    // The click also asks for a cursor: hit code 1 is the client area and 513 is WM_LBUTTONDOWN.
    // Only its presence is checked, not its place among the other records.
    EXPECT_NE(std::find(wnd_->calls.begin(), wnd_->calls.end(), "setcursor self 1 513"), wnd_->calls.end());

    wnd_->calls.clear();
    ASSERT_TRUE(plat::InjectMinimize(wnd_->m_hWnd));
    EXPECT_TRUE(wnd_->IsIconic());
    ASSERT_TRUE(plat::InjectRestore(wnd_->m_hWnd));
    EXPECT_FALSE(wnd_->IsIconic());
    // The whole list is compared, so order matters and an extra record fails. Minimizing reports
    // type 1 with an empty client area before the focus goes; restoring reports type 0 with 400 -
    // 4 by 300 - 4, then the focus returns. No Pump is needed, as these records are made during
    // the two calls.
    const std::vector<std::string> sequence = {"size 1 0 0", "killfocus null", "size 0 396 296", "setfocus null"};
    EXPECT_EQ(wnd_->calls, sequence);
}

TEST(CCriticalSection, ReentrantAndExclusive) {
    CCriticalSection lock;
    EXPECT_TRUE(lock.Lock());
    EXPECT_TRUE(lock.Lock());  // the owner enters again
    EXPECT_TRUE(lock.Unlock());
    EXPECT_TRUE(lock.Unlock());

    // A plain integer on purpose: without exclusion, simultaneous increments could get lost and
    // the sum would fall short of 4 * 20000.
    long long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                lock.Lock();
                lock.Lock();
                ++counter;
                lock.Unlock();
                lock.Unlock();
            }
        });
    }
    // Joining before the read makes every increment visible here, and a std::thread destroyed
    // while still joinable would end the process.
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(counter, 80000);
}

}  // namespace
