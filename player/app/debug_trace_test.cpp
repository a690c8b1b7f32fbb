// DebugTrace against viewer windows of this process: the bytes a viewer receives, the lookup
// order and cache, and concurrent callers.
#include "player/app/debug_trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/runtime_dir.h"
#include "platform/win32/settings.h"
#include "platform/win32/window.h"

namespace {

// One WM_COPYDATA as the window procedure saw it. The payload is copied because lpData is valid
// only while the message is being handled.
struct Received {
    HWND viewer;
    WPARAM wParam;
    ULONG_PTR dwData;
    DWORD cbData;
    std::string bytes;  // all cbData bytes
};

// Held by ViewerProc while it appends. The test bodies read the list without it, after their own
// sends have returned or the sending threads have been joined.
std::mutex g_lock;
std::vector<Received> g_received;

LRESULT ViewerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COPYDATA) {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        std::lock_guard<std::mutex> guard(g_lock);
        // The explicit length keeps the terminating 0 inside the string, so the tests can check
        // that it was sent.
        g_received.push_back({hwnd, wParam, data->dwData, data->cbData,
                              std::string(static_cast<const char*>(data->lpData), data->cbData)});
        return TRUE;
    }
    return ::DefWindowProcA(hwnd, message, wParam, lParam);
}

class DebugTraceTest : public ::testing::Test {
protected:
    // The window class is registered once for the suite, because every Viewer() call creates its
    // window from it by name.
    static void SetUpTestSuite() {
        WNDCLASSA wc{};
        wc.lpfnWndProc = &ViewerProc;
        wc.lpszClassName = "TraceTestViewer";
        ::RegisterClassA(&wc);
    }
    void SetUp() override {
        // A private, empty runtime directory: no viewer of another process is seen.
        char pattern[] = "/tmp/trace-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        plat::SetSettingOverride("VELMORA_RUNTIME_DIR", dir_);
        // The cached viewer belongs to the process, not to a test. Without the reset, the first
        // trace of a test would start from the handle the previous test left behind.
        trace::ResetViewerCacheForTesting();
        g_received.clear();
    }
    // Windows go first, while the override still names the directory they were created under; the
    // directory is removed last. The error_code overload keeps a failed removal from throwing.
    void TearDown() override {
        for (HWND w : windows_) ::DestroyWindow(w);
        trace::ResetViewerCacheForTesting();
        plat::ClearSettingOverride("VELMORA_RUNTIME_DIR");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    HWND Viewer(const char* title) {
        HWND w = ::CreateWindowExA(0, "TraceTestViewer", title, WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                   nullptr);
        EXPECT_NE(w, nullptr);
        windows_.push_back(w);
        return w;
    }
    // Closes a viewer in the middle of a test and takes it off the list, so TearDown does not
    // destroy the same handle again.
    void Close(HWND w) {
        ::DestroyWindow(w);
        std::erase(windows_, w);
    }
    std::string dir_;
    std::vector<HWND> windows_;
};

constexpr TraceSite kLaunch = {"GameLaunch", 557, kTraceInfo};
constexpr TraceSite kError = {"GameLaunch", 90, kTraceError};

TEST_F(DebugTraceTest, TheViewerReceivesTheLineWithItsTerminator) {
    HWND viewer = Viewer("DT ");
    EXPECT_EQ(DebugTrace(&kLaunch, "res = %d", 0), 0);
    EXPECT_EQ(DebugTrace(&kLaunch, "Load Ok"), 0);
    EXPECT_EQ(DebugTrace(&kError, "CGameLaunch::Destroy catch CKContext"), 0);
    // Longer than the 65,535-byte message limit, so the fourth line has to arrive cut.
    std::string big(70000, 'q');
    EXPECT_EQ(DebugTrace(&kLaunch, "%s", big.c_str()), 0);

    ASSERT_EQ(g_received.size(), 4u);
    const std::string expected[] = {
        "$$@@GameLaunch(557)$$@@4096$$@@res = 0",
        "$$@@GameLaunch(557)$$@@4096$$@@Load Ok",
        "$$@@GameLaunch(90)$$@@16$$@@CGameLaunch::Destroy catch CKContext",
    };
    for (size_t i = 0; i < 3; ++i) {
        const Received& r = g_received[i];
        EXPECT_EQ(r.viewer, viewer);
        EXPECT_EQ(r.wParam, 0u);
        EXPECT_EQ(r.dwData, 0u);
        // cbData counts the terminator: "Load Ok" with its 31-byte header is 38 characters and
        // arrives as 39 bytes.
        EXPECT_EQ(r.cbData, expected[i].size() + 1);
        EXPECT_EQ(r.bytes, expected[i] + '\0');
    }
    const Received& cut = g_received[3];
    EXPECT_EQ(cut.cbData, 65536u) << "65,535 characters and the terminator";
    EXPECT_EQ(cut.bytes.back(), '\0');
    // The header is exactly 31 characters long and survives the cut; only the text behind it is
    // shortened.
    EXPECT_EQ(cut.bytes.substr(0, 31), "$$@@GameLaunch(557)$$@@4096$$@@");
}

TEST_F(DebugTraceTest, LooksForDTBeforeDebugHelper) {
    struct Case {
        bool dt;
        bool helper;
        const char* receiver;  // null: nobody
    };
    const Case cases[] = {{true, false, "DT "}, {false, true, "DebugHelper "}, {true, true, "DT "}, {false, false, nullptr}};
    for (const Case& c : cases) {
        // SetUp runs once for the whole test, so each case has to forget the previous case's
        // window itself.
        trace::ResetViewerCacheForTesting();
        g_received.clear();
        // Titles that differ only in their blanks are other windows.
        Viewer("DT");
        Viewer("DebugHelper");
        HWND dt = c.dt ? Viewer("DT ") : nullptr;
        HWND helper = c.helper ? Viewer("DebugHelper ") : nullptr;
        EXPECT_EQ(DebugTrace(&kLaunch, "x"), 0);
        if (!c.receiver) {
            EXPECT_TRUE(g_received.empty());
        } else {
            ASSERT_EQ(g_received.size(), 1u) << c.receiver;
            EXPECT_EQ(g_received[0].viewer, c.dt ? dt : helper) << c.receiver;
        }
        // Loops over a copy, because Close erases from windows_ and would invalidate the iterators
        // of a loop over the list itself.
        for (HWND w : std::vector<HWND>(windows_)) Close(w);
    }
}

TEST_F(DebugTraceTest, AViewerClosedAndStartedAgainIsFoundAgain) {
    HWND first = Viewer("DT ");
    DebugTrace(&kLaunch, "one");
    Close(first);
    // The send to the closed window fails as an invalid handle, the new search finds nothing, and
    // null is cached. The next line therefore searches again, which is how "two" reaches the
    // second viewer.
    DebugTrace(&kLaunch, "lost");  // nobody listens
    HWND second = Viewer("DT ");
    DebugTrace(&kLaunch, "two");
    // While the found window lives it is kept, even when a "DT " window appears beside a
    // "DebugHelper " one.
    Close(second);
    HWND helper = Viewer("DebugHelper ");
    DebugTrace(&kLaunch, "three");
    HWND third = Viewer("DT ");
    // Still goes to the helper: the cached window accepts the send, so no search runs and the new
    // "DT " window is not noticed until the helper closes.
    DebugTrace(&kLaunch, "four");
    Close(helper);
    DebugTrace(&kLaunch, "five");

    ASSERT_EQ(g_received.size(), 5u);
    // Six lines are sent and five arrive, since "lost" has no receiver. The two helper entries are
    // "three" and "four".
    const HWND expected[] = {first, second, helper, helper, third};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(g_received[i].viewer, expected[i]) << i;
}

TEST_F(DebugTraceTest, TheMacrosGiveTheSite) {
    Viewer("DT ");
    // Must stay directly above the TRACE_AT line, whose own __LINE__ is the number expected in the
    // header.
    const int line = __LINE__ + 1;
    TRACE_AT("UserDT", kTraceInfo, "v=%d", 3);
    // The percent sign travels as an argument of "%s", so it is printed as it stands and not read
    // as a conversion.
    TRACE_AT_LINE("Motion", 450, kTraceError, "%s", "50% off");
    ASSERT_EQ(g_received.size(), 2u);
    EXPECT_EQ(g_received[0].bytes, "$$@@UserDT(" + std::to_string(line) + ")$$@@4096$$@@v=3" + '\0');
    EXPECT_EQ(g_received[1].bytes, std::string("$$@@Motion(450)$$@@16$$@@50% off") + '\0');
}

TEST_F(DebugTraceTest, ANullSiteSendsNothing) {
    // With a viewer present, an empty list shows that the null site stopped the line, not the lack
    // of a receiver.
    Viewer("DT ");
    EXPECT_EQ(DebugTrace(nullptr, "x"), 0);
    EXPECT_TRUE(g_received.empty());
}

TEST_F(DebugTraceTest, EightThreadsGiveWholeLines) {
    HWND viewer = Viewer("DT ");
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, viewer] {
            static constexpr TraceSite site = {"Motion", 443, kTraceInfo};
            // Each thread gets its own letter and length, from 300 times 'a' to 650 times 'h', so
            // a line mixed from two threads differs in content or size.
            std::string pad(300 + t * 50, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) DebugTrace(&site, "t%d i%d %s", t, i, pad.c_str());
            ::PostMessageA(viewer, WM_APP, 0, 0);  // wakes the viewer's loop when this one is done
        });
    }
    // The viewer's thread handles the sent lines while it waits for the eight "done" messages.
    int done = 0;
    MSG msg;
    // Ends after eight WM_APP messages; a result of 0 (WM_QUIT) or -1 (error) also ends it, so the
    // loop cannot spin on a failure.
    while (done < kThreads && ::GetMessageA(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_APP) ++done;
        ::DispatchMessageA(&msg);
    }
    // Joined only after the loop, so this thread keeps handling messages while the others send.
    for (std::thread& th : threads) th.join();

    // 8 threads times 200 lines: all 1,600 must arrive, so a dropped line fails here.
    ASSERT_EQ(g_received.size(), static_cast<size_t>(kThreads * kLines));
    // The next line number expected from each thread, starting at 0 because the map creates
    // missing entries as zero. A skipped, repeated or reordered line breaks the comparison below.
    std::map<int, int> next;
    for (const Received& r : g_received) {
        int t = -1, i = -1;
        // Reads the thread and line number back out of the message; the full line is then rebuilt
        // from these two and compared byte for byte.
        ASSERT_EQ(std::sscanf(r.bytes.c_str(), "$$@@Motion(443)$$@@4096$$@@t%d i%d ", &t, &i), 2) << r.bytes;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        std::string line = "$$@@Motion(443)$$@@4096$$@@t" + std::to_string(t) + " i" + std::to_string(i) + " " +
                           std::string(300 + t * 50, static_cast<char>('a' + t));
        EXPECT_EQ(r.bytes, line + '\0');
        EXPECT_EQ(i, next[t]++) << "one thread's lines arrive in order";
    }
}

}  // namespace
