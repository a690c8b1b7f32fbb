/*
 * Checks window messaging between threads: queue order and filters, sends that run directly or on
 * the receiver's thread, waits that end by an answer, a time-out or the receiver's exit, and
 * painting through window DCs. Tests script a window's replies with a hook in the shared log, and
 * that hook runs on the thread that owns the window. Where a second thread must act during a wait,
 * it first spins until the count of pending waits rises above a value taken beforehand, so no test
 * depends on sleeping.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/win32/clock.h"
#include "platform/win32/thread.h"
#include "platform/win32/wait_testing.h"
#include "platform/win32/window.h"
#include "platform/win32/window_testing.h"

namespace {

using plat::testing::Logged;
using plat::testing::Pump;
using plat::testing::WindowTest;

using Messages = WindowTest;

// The quit request is posted third but must be read last: WM_USER + 3, posted after it, still
// comes out first, because WM_QUIT is reported only once no posted messages are left.
TEST_F(Messages, PostedMessagesArriveInOrderAndQuitComesAfterThem) {
    HWND w = Make(WS_POPUP);
    PostMessageA(w, WM_USER + 1, 11, 12);
    PostMessageA(nullptr, WM_USER + 2, 0, 0);  // a thread message
    PostQuitMessage(7);
    PostMessageA(w, WM_USER + 3, 0, 0);

    MSG m;
    // PM_NOREMOVE only looks, so the GetMessageA below must return this same message again.
    ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(m.message, static_cast<UINT>(WM_USER + 1));
    ASSERT_TRUE(GetMessageA(&m, nullptr, 0, 0));
    EXPECT_EQ(m.hwnd, w);
    EXPECT_EQ(m.message, static_cast<UINT>(WM_USER + 1));
    EXPECT_EQ(m.wParam, 11u);
    EXPECT_EQ(m.lParam, 12);
    ASSERT_TRUE(GetMessageA(&m, nullptr, 0, 0));
    EXPECT_EQ(m.hwnd, nullptr);
    EXPECT_EQ(m.message, static_cast<UINT>(WM_USER + 2));
    ASSERT_TRUE(GetMessageA(&m, nullptr, 0, 0));
    EXPECT_EQ(m.message, static_cast<UINT>(WM_USER + 3));
    // GetMessageA answers 0 for WM_QUIT but still fills in `m`, with the exit code 7 in wParam.
    // Reading it uses it up, so the peek that follows finds nothing.
    EXPECT_FALSE(GetMessageA(&m, nullptr, 0, 0));
    EXPECT_EQ(m.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(m.wParam, 7u);
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(Messages, FiltersSelectByWindowAndRange) {
    HWND a = Make(WS_POPUP);
    HWND b = Make(WS_POPUP);
    PostMessageA(a, WM_USER + 1, 0, 0);
    PostMessageA(b, WM_USER + 2, 0, 0);
    PostMessageA(a, WM_USER + 9, 0, 0);
    MSG m;
    ASSERT_TRUE(PeekMessageA(&m, b, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, static_cast<UINT>(WM_USER + 2));
    // The range includes both ends and skips older messages outside it: WM_USER + 9 is taken while
    // WM_USER + 1, posted earlier, stays queued for the unfiltered peek.
    ASSERT_TRUE(PeekMessageA(&m, nullptr, WM_USER + 5, WM_USER + 10, PM_REMOVE));
    EXPECT_EQ(m.message, static_cast<UINT>(WM_USER + 9));
    ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, static_cast<UINT>(WM_USER + 1));
    // A bad window handle gives -1, which is non-zero, so a message loop has to test for > 0 as
    // OtherThreadWindow does.
    EXPECT_EQ(GetMessageA(&m, reinterpret_cast<HWND>(0x7ffff4), 0, 0), -1);
}

TEST_F(Messages, MessagesOfADestroyedWindowAreDropped) {
    HWND w = Make(WS_POPUP);
    PostMessageA(w, WM_USER, 0, 0);
    DestroyWindow(w);
    MSG m;
    EXPECT_FALSE(PeekMessageA(&m, nullptr, WM_USER, WM_USER, PM_REMOVE));
}

TEST_F(Messages, SendOnTheSameThreadIsADirectCall) {
    HWND w = Make(WS_POPUP);
    // Returning true makes *r the answer to the send: 40 + 2 = 42 for the first call, 1 + 2 = 3
    // for the second.
    log().SetHook([](HWND, UINT m, WPARAM wp, LPARAM lp, LRESULT* r) {
        if (m != WM_USER) return false;
        *r = static_cast<LRESULT>(wp) + lp;
        return true;
    });
    EXPECT_EQ(SendMessageA(w, WM_USER, 40, 2), 42);
    DWORD_PTR result = 0;
    EXPECT_TRUE(SendMessageTimeoutA(w, WM_USER, 1, 2, SMTO_BLOCK, 10, &result));
    EXPECT_EQ(result, 3u);
    EXPECT_FALSE(InSendMessage());
}

// A window made and run by a thread of its own until it gets WM_QUIT.
class OtherThreadWindow {
public:
    // Returns only after the new thread has set `ready_`. That atomic store also publishes `hwnd_`
    // and `threadId_`, which are plain fields. With `pump` false the thread never reads its queue,
    // so a message sent to it stays unanswered.
    explicit OtherThreadWindow(const std::string& cls, bool pump) {
        thread_ = std::thread([this, cls, pump] {
            hwnd_ = CreateWindowExA(0, cls.c_str(), "other", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
            threadId_ = GetCurrentThreadId();
            ready_ = true;
            if (pump) {
                MSG m;
                while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
            } else {
                while (!stop_) sched_yield();
            }
            // A window can be destroyed only by the thread that created it, so this can't move to
            // the destructor.
            DestroyWindow(hwnd_);
        });
        while (!ready_) sched_yield();
    }
    // Ends either kind of loop: `stop_` for the spinning one, WM_QUIT for the pumping one. After
    // the join the thread no longer uses the fields.
    ~OtherThreadWindow() {
        stop_ = true;
        PostThreadMessageA(threadId_, WM_QUIT, 0, 0);
        PostMessageA(hwnd_, WM_QUIT, 0, 0);
        thread_.join();
    }
    HWND hwnd() const { return hwnd_; }

private:
    // Starts empty and is assigned in the constructor's body, when the fields declared below it
    // are already initialised, so the thread can't touch them too early.
    std::thread thread_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> stop_{false};
    HWND hwnd_ = nullptr;
    DWORD threadId_ = 0;
};

TEST_F(Messages, SendToAnotherThreadRunsThereAndWaitsForTheAnswer) {
    // Written on the other thread. `other` is declared later and so destroyed first, which joins
    // that thread before this variable goes away.
    std::atomic<DWORD> ranOn{0};
    log().SetHook([&](HWND, UINT m, WPARAM wp, LPARAM, LRESULT* r) {
        if (m != WM_USER) return false;
        ranOn = GetCurrentThreadId();
        EXPECT_TRUE(InSendMessage());
        *r = static_cast<LRESULT>(wp) * 2;
        return true;
    });
    OtherThreadWindow other(plainClass_, true);
    EXPECT_EQ(SendMessageA(other.hwnd(), WM_USER, 21, 0), 42);
    EXPECT_NE(ranOn.load(), GetCurrentThreadId());
    DWORD_PTR result = 0;
    EXPECT_TRUE(SendMessageTimeoutA(other.hwnd(), WM_USER, 5, 0, SMTO_BLOCK, 10000, &result));
    EXPECT_EQ(result, 10u);
}

// The sender has to serve incoming sends while it waits. The other thread's hook sends WM_USER + 1
// back to `mine`, this thread answers 100 from inside its own wait, and the hook adds 1 to give
// 101.
TEST_F(Messages, SendWhileTheReceiverSendsBackDoesNotDeadlock) {
    HWND mine = Make(WS_POPUP);
    log().SetHook([&](HWND h, UINT m, WPARAM, LPARAM, LRESULT* r) {
        if (m == WM_USER && h != mine) {
            // The other thread's window asks this thread's window while this thread waits.
            *r = SendMessageA(mine, WM_USER + 1, 0, 0) + 1;
            return true;
        }
        if (m == WM_USER + 1) {
            *r = 100;
            return true;
        }
        return false;
    });
    OtherThreadWindow other(plainClass_, true);
    EXPECT_EQ(SendMessageA(other.hwnd(), WM_USER, 0, 0), 101);
}

// Runs its tests on a clock that moves only through ClockAdvance. Manual mode is process-wide, so
// TearDown must switch it off again for later tests.
class ManualMessages : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        plat::ClockSetManual(true);
    }
    void TearDown() override {
        plat::ClockSetManual(false);
        WindowTest::TearDown();
    }
};

TEST_F(ManualMessages, SendToAThreadThatDoesNotAnswerWaitsExactlyItsTimeOutOnTheProcessClock) {
    OtherThreadWindow busy(plainClass_, false);
    const int before = plat::PendingTimedWaits();
    std::atomic<bool> done{false};
    // Starts at 1 so that the 0 expected below can come only from the call.
    LRESULT ok = 1;
    DWORD error = 0;
    std::thread sender([&] {
        ok = SendMessageTimeoutA(busy.hwnd(), WM_USER, 0, 0, SMTO_BLOCK, 10000, nullptr);
        // The last error belongs to the calling thread, so it must be read here and not after the
        // join.
        error = GetLastError();
        done = true;
    });
    // The clock may move only once the sender is in its timed wait; an earlier advance would not
    // count towards its 10000 ms. The two steps, 9999 and 1, add up to exactly that.
    plat::testing::SpinUntilPendingTimedWaits(before + 1);
    plat::ClockAdvance(plat::testing::Ms(9999));
    // Still waiting: one tick short of the time-out.
    plat::testing::SpinUntilPendingTimedWaits(before + 1);
    EXPECT_FALSE(done.load());
    plat::ClockAdvance(plat::testing::Ms(1));
    sender.join();
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_TIMEOUT));
}

TEST_F(Messages, UpdateWindowErasesWithADcThenPaintsAndGetMessageOffersPaintWhenIdle) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = plat::testing::RecordingProc;
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    std::string name = plainClass_ + "Brush";
    wc.lpszClassName = name.c_str();
    ASSERT_NE(RegisterClassA(&wc), 0);
    HWND w = CreateWindowExA(0, name.c_str(), "p", WS_POPUP, 0, 0, 30, 20, nullptr, nullptr, nullptr, nullptr);
    Track(w);
    ShowWindow(w, SW_SHOW);
    // Drops what creating and showing the window logged, leaving only the messages UpdateWindow
    // causes.
    log().Clear();
    ASSERT_TRUE(UpdateWindow(w));
    std::vector<Logged> seen = log().Entries();
    ASSERT_EQ(log().Messages(w), (std::vector<UINT>{WM_ERASEBKGND, WM_PAINT}));
    // For WM_ERASEBKGND, wParam carries the DC to erase with.
    EXPECT_NE(seen[0].wParam, 0u);
    HDC dc = GetDC(w);
    // The window is 30 by 20, so (29, 19) is its last pixel and x = 30 is already outside.
    EXPECT_EQ(GetPixel(dc, 29, 19), RGB(255, 255, 255));  // the class brush erased the client area
    EXPECT_EQ(GetPixel(dc, 30, 19), CLR_INVALID);
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    // Right and bottom are exclusive: the fill covers 5 to 9, so (7, 7) turns red and (4, 7) stays
    // white.
    RECT r{5, 5, 10, 10};
    EXPECT_TRUE(FillRect(dc, &r, red));
    EXPECT_EQ(GetPixel(dc, 7, 7), RGB(255, 0, 0));
    EXPECT_EQ(GetPixel(dc, 4, 7), RGB(255, 255, 255));
    ReleaseDC(w, dc);
    DeleteObject(red);
    log().Clear();
    EXPECT_TRUE(UpdateWindow(w));  // nothing left to paint
    EXPECT_TRUE(log().Messages(w).empty());

    // WM_PAINT is not a stored message: it is offered while the window has an invalid area and
    // nothing else is queued. Dispatching it paints and validates the window, so the next peek is
    // empty.
    InvalidateRect(w, nullptr, FALSE);
    MSG m;
    ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, static_cast<UINT>(WM_PAINT));
    DispatchMessageA(&m);
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    DestroyWindow(w);
    UnregisterClassA(name.c_str(), nullptr);
}

TEST_F(Messages, ASenderWaitingOnAThreadThatEndsGetsZeroInsteadOfWaitingForEver) {
    std::atomic<bool> leave{false};
    HWND target = nullptr;
    std::atomic<bool> ready{false};
    std::thread owner([&] {
        target = CreateWindowExA(0, plainClass_.c_str(), "ending", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                                 nullptr);
        ready = true;
        while (!leave) sched_yield();
        // Ends without handling what was sent; its window goes with it.
    });
    while (!ready) sched_yield();
    const int before = plat::PendingWaits();
    // Lets the owner leave only after the send below is waiting; otherwise the window could be
    // gone before the send began, and no wait would be tested.
    std::thread stopper([&] {
        plat::testing::SpinUntilPendingWaits(before + 1);
        leave = true;
    });
    EXPECT_EQ(SendMessageA(target, WM_USER, 0, 0), 0);
    stopper.join();
    owner.join();
    EXPECT_FALSE(IsWindow(target));
}

TEST_F(Messages, FillsNeedAWindowDcAndAKnownBrush) {
    HWND w = Make(WS_POPUP, 0, 0, 20, 20);
    HDC dc = GetDC(w);
    RECT r{0, 0, 10, 10};
    EXPECT_EQ(FillRect(dc, &r, reinterpret_cast<HBRUSH>(0x7ffff8)), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_NE(FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(NULL_BRUSH))), 0);
    // CLR_INVALID here also shows that a pixel nothing has painted yet has no colour.
    EXPECT_EQ(GetPixel(dc, 1, 1), CLR_INVALID);  // the null brush paints nothing
    EXPECT_NE(FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH))), 0);
    EXPECT_EQ(GetPixel(dc, 1, 1), RGB(0, 0, 0));
    EXPECT_TRUE(DeleteObject(GetStockObject(BLACK_BRUSH)));  // stock objects stay
    EXPECT_NE(FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH))), 0);
    HBRUSH own = CreateSolidBrush(RGB(1, 2, 3));
    EXPECT_TRUE(DeleteObject(own));
    // The first delete retires the handle, so a second delete and a fill with it both fail, unlike
    // a stock brush, which still works after DeleteObject.
    EXPECT_FALSE(DeleteObject(own));
    EXPECT_EQ(FillRect(dc, &r, own), 0);
    EXPECT_EQ(ReleaseDC(w, dc), 1);
    EXPECT_EQ(FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH))), 0);  // released
    EXPECT_EQ(GetDC(reinterpret_cast<HWND>(0x7ffffc)), nullptr);
    EXPECT_EQ(GetStockObject(99), nullptr);
}

TEST_F(Messages, WaitMessageReturnsWhenAnotherThreadPosts) {
    HWND w = Make(WS_POPUP);
    const int before = plat::PendingWaits();
    std::thread poster([&] {
        // Posting only once the main thread waits proves that the post wakes it, not a message
        // that was already queued.
        plat::testing::SpinUntilPendingWaits(before + 1);
        PostMessageA(w, WM_USER, 0, 0);
    });
    EXPECT_TRUE(WaitMessage());
    poster.join();
    MSG m;
    ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, static_cast<UINT>(WM_USER));
}

}  // namespace
