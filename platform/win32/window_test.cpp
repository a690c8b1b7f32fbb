/*
 * Checks window classes, creation, destruction, stored values, titles and searches through the
 * public window calls. Windows made through Make send their messages to RecordingProc, which logs
 * a message first, then offers it to the test's hook, and falls back to the default handling when
 * the hook returns false. A test either compares the log with an exact message order or checks a
 * return value together with the calling thread's last error. The log and the hook are shared by
 * the whole process, so the fixture resets them around each test, and a test clears the log itself
 * when creation messages would get in the way.
 */
#include "platform/win32/window.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/win32/handle.h"
#include "platform/win32/window_testing.h"

namespace {

using plat::testing::Logged;
using plat::testing::Pump;
using plat::testing::WindowTest;

using Windows = WindowTest;

TEST_F(Windows, ClassesRegisterOnceAndAreFoundWithoutRegardToCase) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "VelmoraCaseClass";
    wc.style = CS_DBLCLKS | CS_HREDRAW;
    ASSERT_NE(RegisterClassA(&wc), 0);
    EXPECT_EQ(RegisterClassA(&wc), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));

    WNDCLASSA found{};
    // The spelling differs from the registered one on purpose: lookup ignores case, while
    // GetClassNameA further down must still give the name as it was registered.
    ASSERT_TRUE(GetClassInfoA(nullptr, "velmoracaseCLASS", &found));
    EXPECT_EQ(found.style, static_cast<UINT>(CS_DBLCLKS | CS_HREDRAW));
    EXPECT_EQ(found.lpfnWndProc, &DefWindowProcA);

    HWND w = CreateWindowExA(0, "VELMORACASECLASS", "x", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    char name[64];
    // The result counts characters without the terminator: Velmora (7) + Case (4) + Class (5) =
    // 16.
    EXPECT_EQ(GetClassNameA(w, name, sizeof name), 16);
    EXPECT_STREQ(name, "VelmoraCaseClass");
    // A class cannot go while a window of it exists, so the same call succeeds only after
    // DestroyWindow below.
    EXPECT_FALSE(UnregisterClassA("VelmoraCaseClass", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
    EXPECT_TRUE(DestroyWindow(w));
    EXPECT_TRUE(UnregisterClassA("VelmoraCaseClass", nullptr));
    EXPECT_FALSE(GetClassInfoA(nullptr, "VelmoraCaseClass", &found));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
    // The built-in button class is not the program's to remove.
    EXPECT_FALSE(UnregisterClassA(WC_BUTTONA, nullptr));
}

TEST_F(Windows, CreationErrorsNameTheirCause) {
    struct Case {
        const char* name;
        const char* cls;
        DWORD style;
        HWND parent;
        DWORD error;
    } cases[] = {
        {"unknown class", "NoSuchClassAnywhere", WS_POPUP, nullptr, ERROR_CANNOT_FIND_WND_CLASS},
        {"child without parent", plainClass_.c_str(), WS_CHILD, nullptr, ERROR_TLW_WITH_WSCHILD},
        {"parent that is no window", plainClass_.c_str(), WS_CHILD, reinterpret_cast<HWND>(0x7ffff0), ERROR_INVALID_WINDOW_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the error so that a value left by the previous case cannot satisfy the check.
        SetLastError(0);
        EXPECT_EQ(CreateWindowExA(0, c.cls, "x", c.style, 0, 0, 1, 1, c.parent, nullptr, nullptr, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST_F(Windows, CreateRunsNcCreateAndCreateInsideTheCallThenSizeAndMove) {
    HWND seenInCreate = nullptr;
    std::string titleInCreate;
    // Returning false lets creation go on with the default handling. The title is copied into a
    // string because the CREATESTRUCTA is only good during the message.
    log().SetHook([&](HWND h, UINT m, WPARAM, LPARAM lp, LRESULT*) {
        if (m == WM_CREATE) {
            seenInCreate = h;
            titleInCreate = reinterpret_cast<CREATESTRUCTA*>(lp)->lpszName;
            EXPECT_TRUE(IsWindow(h));
        }
        return false;
    });
    HWND w = Make(WS_POPUP, 5, 6, 70, 80, nullptr, "Created");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(seenInCreate, w);
    EXPECT_EQ(titleInCreate, "Created");
    // The list is exact: one extra, missing or swapped message during creation fails the test.
    EXPECT_EQ(log().Messages(w), (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_SIZE, WM_MOVE}));
    for (const Logged& m : log().Entries()) {
        if (m.message == WM_SIZE) {
            EXPECT_EQ(m.wParam, static_cast<WPARAM>(SIZE_RESTORED));
            // A popup without a border has a client area as large as the window, so the width 70
            // is in the low word and the height 80 in the high word: 0x00500046.
            EXPECT_EQ(m.lParam, MAKELPARAM(70, 80));
        }
    }
}

TEST_F(Windows, CreateAnsweringMinusOneDestroysTheWindowAndReturnsNull) {
    HWND failed = nullptr;
    // Returning true makes RecordingProc answer with *r, here -1 for WM_CREATE. The handle is
    // caught here because Make gives back only null.
    log().SetHook([&](HWND h, UINT m, WPARAM, LPARAM, LRESULT* r) {
        if (m != WM_CREATE) return false;
        failed = h;
        *r = -1;
        return true;
    });
    EXPECT_EQ(Make(WS_POPUP), nullptr);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(log().Messages(failed), (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
    EXPECT_FALSE(IsWindow(failed));
}

TEST_F(Windows, DestroyOrderOwnedFirstThenWindowThenChildrenAndNcDestroyLast) {
    HWND main = Make(WS_POPUP | WS_VISIBLE);
    HWND child = Make(WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, main);
    HWND grandchild = Make(WS_CHILD, 0, 0, 5, 5, child);
    // With WS_POPUP the parent argument makes main the owner, not the parent in the child sense,
    // yet GetParent reports it for both kinds.
    HWND owned = Make(WS_POPUP, 0, 0, 10, 10, main);
    ASSERT_TRUE(main && child && grandchild && owned);
    EXPECT_EQ(GetParent(owned), main);
    EXPECT_EQ(GetWindow(owned, GW_OWNER), main);
    EXPECT_EQ(GetParent(child), main);
    // Drops the creation messages of the four windows, so the log starts with the destruction.
    log().Clear();
    ASSERT_TRUE(DestroyWindow(main));
    std::vector<std::pair<HWND, UINT>> order;
    for (const Logged& m : log().Entries()) {
        if (m.message == WM_DESTROY || m.message == WM_NCDESTROY) order.emplace_back(m.hwnd, m.message);
    }
    // The owned window is finished completely before main starts. WM_DESTROY then runs from main
    // down to the grandchild, and WM_NCDESTROY comes back up, so main's is the very last.
    std::vector<std::pair<HWND, UINT>> expected = {
        {owned, WM_DESTROY},          {owned, WM_NCDESTROY},     {main, WM_DESTROY},  {child, WM_DESTROY},
        {grandchild, WM_DESTROY},     {grandchild, WM_NCDESTROY}, {child, WM_NCDESTROY}, {main, WM_NCDESTROY},
    };
    EXPECT_EQ(order, expected);
    for (HWND h : {main, child, grandchild, owned}) EXPECT_FALSE(IsWindow(h));
}

TEST_F(Windows, DestroyedHandlesStayDeadAndAreNeverReused) {
    HWND first = Make(WS_POPUP);
    ASSERT_TRUE(DestroyWindow(first));
    EXPECT_FALSE(DestroyWindow(first));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_EQ(SendMessageA(first, WM_USER, 0, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(PostMessageA(first, WM_USER, 0, 0));
    // Creates and destroys in turn, so that a freed slot handed out again would show up as the
    // first handle.
    for (int i = 0; i < 20; ++i) {
        HWND again = Make(WS_POPUP);
        EXPECT_NE(again, first);
        DestroyWindow(again);
    }
    // Kernel calls refuse a window handle.
    EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(first)));
}

TEST_F(Windows, DestroyingAWindowFromItsOwnDestroyHandlerDoesNoHarm) {
    int destroys = 0;
    // The inner DestroyWindow must report success without sending a second WM_DESTROY, which would
    // raise the count to 2. RecordingProc calls a copy of the hook without holding the log's lock,
    // so messages sent from in here can still be logged.
    log().SetHook([&](HWND h, UINT m, WPARAM, LPARAM, LRESULT*) {
        if (m == WM_DESTROY) {
            ++destroys;
            EXPECT_TRUE(DestroyWindow(h));
        }
        return false;
    });
    HWND w = Make(WS_POPUP);
    EXPECT_TRUE(DestroyWindow(w));
    EXPECT_EQ(destroys, 1);
    EXPECT_FALSE(IsWindow(w));
}

TEST_F(Windows, DestroyFromAnotherThreadIsRefused) {
    HWND w = Make(WS_POPUP);
    DWORD error = 0;
    // Starts as TRUE so that only the refused call can turn it false.
    BOOL result = TRUE;
    std::thread([&] {
        result = DestroyWindow(w);
        // The last error belongs to the thread that made the call, so it has to be read before
        // this thread ends. The join makes both results ready to read.
        error = GetLastError();
    }).join();
    EXPECT_FALSE(result);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(IsWindow(w));
}

TEST_F(Windows, WindowValuesKeepWhatIsSetAndRefuseBadIndexes) {
    HWND w = Make(WS_CAPTION | WS_SYSMENU);
    EXPECT_EQ(SetWindowLongA(w, GWL_EXSTYLE, 0), 0);
    // The old extended style is 0, which is also the failure result, so only the last error tells
    // the two apart.
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(SetWindowLongA(w, GWL_STYLE, static_cast<LONG>(WS_POPUP | WS_SYSMENU)),
              static_cast<LONG>(WS_CAPTION | WS_SYSMENU));
    // WS_POPUP (0x80000000) and WS_SYSMENU (0x00080000) remain and the caption bits are gone. The
    // cast avoids comparing a negative LONG.
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongA(w, GWL_STYLE)), 0x80080000u);
    EXPECT_EQ(GetWindowLongA(w, GWL_EXSTYLE), 0);

    // The value needs more than 32 bits, so storing it as a LONG would lose its top digits.
    EXPECT_EQ(SetWindowLongPtrA(w, GWLP_USERDATA, 0x1234567890LL), 0);
    EXPECT_EQ(GetWindowLongPtrA(w, GWLP_USERDATA), 0x1234567890LL);
    EXPECT_EQ(GetWindowLongPtrA(w, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(&plat::testing::RecordingProc));

    // Subclassing: the new procedure sees messages first and hands the rest on.
    static WNDPROC previous = nullptr;
    // The lambda must convert to a plain function pointer and so cannot capture; it reaches the
    // counter and the previous procedure as statics.
    static int seen = 0;
    // A static is initialized once per process, so a repeated run of the test needs this reset to
    // see 1 again.
    seen = 0;
    previous = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(
        +[](HWND h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
            if (m == WM_USER + 7) return ++seen;
            return CallWindowProcA(previous, h, m, wp, lp);
        })));
    EXPECT_EQ(previous, &plat::testing::RecordingProc);
    EXPECT_EQ(SendMessageA(w, WM_USER + 7, 0, 0), 1);
    log().Clear();
    SendMessageA(w, WM_USER + 8, 0, 0);
    // Only forwarded messages reach RecordingProc, so this entry proves that CallWindowProcA
    // passed the message on.
    EXPECT_EQ(log().Messages(w), std::vector<UINT>{WM_USER + 8});

    SetLastError(0);
    EXPECT_EQ(GetWindowLongA(w, 4), 0);  // the class has no extra bytes
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));
    // A procedure address does not fit in a 32-bit LONG, so this index works only with the Ptr
    // calls.
    EXPECT_EQ(SetWindowLongA(w, GWLP_WNDPROC, 1), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));
}

TEST_F(Windows, TextIsKeptAndCutAtWholeCharacters) {
    // Lengths and cuts are counted in bytes of the ANSI code page, so the test fixes the page in
    // which the last character takes two.
    plat::SetSettingOverride("VELMORA_ANSI_CODEPAGE", "936");
    HWND w = Make(WS_POPUP, 0, 0, 10, 10, nullptr, "start");
    // "Exit？" in CP936: the full-width question mark is two bytes.
    const char exitText[] = "Exit\xA3\xBF";
    ASSERT_TRUE(SetWindowTextA(w, exitText));
    char buffer[16];
    EXPECT_EQ(GetWindowTextLengthA(w), 6);
    EXPECT_EQ(GetWindowTextA(w, buffer, sizeof buffer), 6);
    EXPECT_STREQ(buffer, exitText);
    EXPECT_EQ(GetWindowTextA(w, buffer, 6), 4);  // 5 bytes of room would split the last character
    EXPECT_STREQ(buffer, "Exit");
    // The size in wParam includes the terminator: 3 leaves room for two characters.
    EXPECT_EQ(SendMessageA(w, WM_GETTEXT, 3, reinterpret_cast<LPARAM>(buffer)), 2);
    EXPECT_STREQ(buffer, "Ex");
    EXPECT_EQ(GetWindowTextA(w, buffer, 0), 0);
    // The fixture clears only its runtime directory setting, so this one would otherwise carry
    // over into later tests.
    plat::ClearSettingOverride("VELMORA_ANSI_CODEPAGE");
}

TEST_F(Windows, FindWindowMatchesClassAndTitleWithoutRegardToCaseAndTheTrailingBlankCounts) {
    HWND dt = Make(WS_POPUP, 0, 0, 10, 10, nullptr, "DT ");
    HWND helper = Make(WS_POPUP, 0, 0, 10, 10, nullptr, "DebugHelper ");
    struct Case {
        const char* cls;
        const char* title;
        HWND expected;
    } cases[] = {
        {nullptr, "DT ", dt},
        {nullptr, "dt ", dt},
        {nullptr, "DT", nullptr},
        {nullptr, "debughelper ", helper},
        {plainClass_.c_str(), "DT ", dt},
        {"NoSuchClassAnywhere", "DT ", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // A null class matches any class, and a null parent makes FindWindowExA search the
        // top-level windows, so both calls must agree.
        EXPECT_EQ(FindWindowA(c.cls, c.title), c.expected);
        EXPECT_EQ(FindWindowExA(nullptr, nullptr, c.cls, c.title), c.expected);
    }
    // Has the same title as its parent, so a search that strayed into children could return the
    // wrong window.
    HWND child = Make(WS_CHILD, 0, 0, 1, 1, dt, "DT ");
    EXPECT_EQ(FindWindowA(nullptr, "DT "), dt);  // top-level windows only
    EXPECT_EQ(FindWindowExA(dt, nullptr, nullptr, "dt "), child);
    // Takes the child with it, so no window with this title is left.
    DestroyWindow(dt);
    EXPECT_EQ(FindWindowA(nullptr, "DT "), nullptr);
}

}  // namespace
