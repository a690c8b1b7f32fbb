// The application's start road in-process: the boxes it shows in order, with text, caption and
// icon, and the answer of InitInstance; and the main window's close request from the player and
// from other programs.
#include "player/app/strandview_app.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/engine/engine_control.h"
#include "platform/engine/engine_managers.h"
#include "platform/engine/engine_render.h"
#include "platform/win32/clock.h"
#include "platform/win32/errors.h"
#include "platform/win32/handle.h"
#include "platform/win32/message_box.h"
#include "platform/win32/module.h"
#include "platform/win32/mutex.h"
#include "platform/win32/settings.h"
#include "platform/win32/thread.h"
#include "platform/win32/window.h"
#include "player/app/cp936_texts.h"
#include "player/app/framework_refs.h"
#include "player/app/launch_render.h"
#include "player/app/main_frame.h"
#include "player/app/stereo_dlg.h"

namespace {

struct Box {
    std::string text;
    std::string caption;
    UINT type;
};

class StartRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/startroad-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // A runtime directory of the test's own, so the single-instance mutex of tests running
        // side by side in other processes is never taken for a second instance.
        plat::SetSettingOverride("VELMORA_RUNTIME_DIR", dir_ + "/run");
        plat::SetMainProgramPathForTesting(dir_ + "/tolvane");
        // The first load writes "log.txt" into the start directory.
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldCwd_ = cwd;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        strandview::InstallStrings();
        previous_ = plat::SetMessageBoxHandler([this](HWND, const char* text, const char* caption, UINT type) {
            boxes_.push_back({text ? text : "", caption ? caption : "", type});
            return answer_;
        });
    }
    void TearDown() override {
        plat::SetMessageBoxHandler(previous_);
        // What the program's exit function releases.
        framework_refs::ReleaseAll();
        plat::ClearSettingOverride("TOLVANE_PEER_CLOSE_TAG");
        plat::ClearSettingOverride("VELMORA_RUNTIME_DIR");
        mfc_testing::SetOleInitFails(false);
        plat::SetMainProgramPathForTesting("");
        EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    static std::string ReadSample() {
        std::ifstream in(std::string(TOLVANE_SAMPLES_DIR) + "/demo-game/main.vmo", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Starts the player on the sample game with "GameConfig" holding `settings` (CR LF lines).
    void StartPlayer(CStrandviewApp& app, const std::string& settings, CMainFrame** frame) {
        std::ofstream(dir_ + "/Tesselink.vmo", std::ios::binary) << ReadSample();
        std::ofstream(dir_ + "/GameConfig", std::ios::binary) << "[Settings]\r\n" << settings;
        ASSERT_TRUE(app.InitInstance());
        ASSERT_TRUE(app.WindowCreated());
        *frame = static_cast<CMainFrame*>(app.m_pMainWnd);
        ASSERT_NE(*frame, nullptr);
    }
    // Closes the started player and drops what its close left in the thread's queue.
    static void StopPlayer(CStrandviewApp& app) {
        if (app.m_pMainWnd != nullptr) ::DestroyWindow(app.m_pMainWnd->m_hWnd);
        EXPECT_EQ(app.m_pMainWnd, nullptr);
        app.CloseMutex();
        MSG msg;
        while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
    }

    std::string dir_;
    std::string oldCwd_;
    std::vector<Box> boxes_;
    int answer_ = IDOK;
    plat::MessageBoxHandler previous_;
};

TEST_F(StartRoadTest, EndsEarlyWithItsBox) {
    struct Case {
        const char* name;
        bool oleFails;
        bool holdMutex;
        std::vector<Box> boxes;
    };
    const Case cases[] = {
        {"OLE fails", true, false,
         {{"OLE could not be initialised; the player cannot start.", "Strandview", MB_OK}}},
        {"second instance", false, true, {{"Program is Running,Wait for a moment please!", "Strandview", MB_OK}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boxes_.clear();
        mfc_testing::SetOleInitFails(c.oleFails);
        HANDLE other = c.holdMutex ? ::CreateMutexA(nullptr, TRUE, strandview::kMutexName) : nullptr;
        {
            CStrandviewApp app;
            EXPECT_FALSE(app.InitInstance());
            EXPECT_FALSE(app.WindowCreated());
            // The second instance forgets the handle it got.
            EXPECT_EQ(app.MutexHandle(), nullptr);
            EXPECT_EQ(app.m_pMainWnd, nullptr);
        }
        if (other != nullptr) ::CloseHandle(other);
        mfc_testing::SetOleInitFails(false);
        ASSERT_EQ(boxes_.size(), c.boxes.size());
        for (size_t i = 0; i < boxes_.size(); ++i) {
            EXPECT_EQ(boxes_[i].text, c.boxes[i].text);
            EXPECT_EQ(boxes_[i].caption, c.boxes[i].caption);
            EXPECT_EQ(boxes_[i].type & 0xF0u, c.boxes[i].type & 0xF0u);
        }
    }
}

TEST_F(StartRoadTest, FailedStepsShowTheirBoxesThenInitGameFailed) {
    const std::string sample = ReadSample();
    struct Case {
        const char* name;
        std::function<void(const std::string& dir)> prepare;
        std::vector<std::string> texts;
    };
    const auto writeGame = [](const std::string& dir, const std::string& bytes) {
        std::ofstream(dir + "/Tesselink.vmo", std::ios::binary) << bytes;
    };
    const Case cases[] = {
        {"no game file", [](const std::string&) {}, {"Game Vmo File Is not Exist !", "Init Game Failed!\n\n"}},
        {"game file is a directory", [](const std::string& dir) { std::filesystem::create_directory(dir + "/Tesselink.vmo"); },
         {"Game Vmo File Is not Exist !", "Init Game Failed!\n\n"}},
        {"game of random bytes", [&](const std::string& dir) { writeGame(dir, std::string("\x9c\x01\xffjunk\x00\x7f", 9)); },
         {"Init Game Failed!\n\n"}},
        {"context fails", [&](const std::string& dir) { writeGame(dir, sample); EngineControlFailCreateContext(true); },
         {"Unable to initialize CK Engine.\nPlayer will quit!", "Init Game Failed!\n\n"}},
        {"manager missing", [&](const std::string& dir) { writeGame(dir, sample); EngineControlSetAbsentManager(&engine_managers::kTime); },
         {"Unable to initialize Managers.\nPlayer will quit!", "Init Game Failed!\n\n"}},
        {"only the NULL Rasterizer",
         [&](const std::string& dir) {
             writeGame(dir, sample);
             EngineRenderControlEnableDriver("OpenGL 1.5", false);
             EngineRenderControlEnableDriver("DirectX 9", false);
         },
         {"Unable to initialize display driver.\nPlayer will quit!", "Init Game Failed!\n\n"}},
        {"render context fails", [&](const std::string& dir) { writeGame(dir, sample); EngineRenderControlFailCreateRenderContext(true); },
         {"Cannot initialize RenderContext.\nPlayer will quit!", "Init Game Failed!\n\n"}},
        {"no level", [&](const std::string& dir) { writeGame(dir, "VMCOMP 1\n"); },
         {"Cannot find Level.\nPlayer will quit!", "Init Game Failed!\n\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_ + "/Tesselink.vmo");
        boxes_.clear();
        c.prepare(dir_);
        {
            CStrandviewApp app;
            EXPECT_TRUE(app.InitInstance());
            EXPECT_FALSE(app.WindowCreated());
            EXPECT_EQ(app.m_pMainWnd, nullptr);
            // What the engine made is gone with the window. Without a context the launcher
            // has nothing to close, so the started engine stays until the process ends.
            if (std::string(c.name) != "context fails") {
                EXPECT_EQ(EngineGetPluginManager(), nullptr);
            }
        }
        EngineShutdown();
        EngineControlResetHooks();
        EngineRenderControlResetHooks();
        ASSERT_EQ(boxes_.size(), c.texts.size());
        for (size_t i = 0; i < boxes_.size(); ++i) {
            EXPECT_EQ(boxes_[i].text, c.texts[i]);
            EXPECT_EQ(boxes_[i].caption, "GameLaunch");
            EXPECT_EQ(boxes_[i].type & MB_ICONERROR, static_cast<UINT>(MB_ICONERROR));
        }
    }
}

TEST_F(StartRoadTest, AGoodStartShowsTheWindowPlayingAndHoldsTheMutex) {
    std::ofstream(dir_ + "/Tesselink.vmo", std::ios::binary) << ReadSample();
    std::ofstream(dir_ + "/GameConfig", std::ios::binary)
        << "[Settings]\r\nGameTitle=Demo\r\nWindowedWidth=64\r\nWindowedHeight=48\r\n";
    CStrandviewApp app;
    ASSERT_TRUE(app.InitInstance());
    ASSERT_TRUE(app.WindowCreated());
    EXPECT_TRUE(boxes_.empty());
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/log.txt"));
    auto* frame = static_cast<CMainFrame*>(app.m_pMainWnd);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->m_nPlayState, 1);
    EXPECT_TRUE(EngineContextIsPlaying(frame->m_pContext));
    EXPECT_EQ(CWnd::GetFocus(), frame);
    CString title;
    frame->GetWindowText(title);
    EXPECT_STREQ(title.GetString(), "Demo");
    // No sizing border, no client edge.
    EXPECT_EQ(::GetWindowLongA(frame->m_hWnd, GWL_STYLE) & WS_THICKFRAME, 0);
    EXPECT_EQ(::GetWindowLongA(frame->m_hWnd, GWL_EXSTYLE) & WS_EX_CLIENTEDGE, 0);

    // The stereo dialog: hidden, with the launcher's values; F10 shows it, F8 toggles mono.
    CStereoDlg* dlg = frame->m_pStereoDlg;
    ASSERT_NE(dlg, nullptr);
    EXPECT_FALSE(dlg->IsWindowVisible());
    EXPECT_FLOAT_EQ(dlg->m_fEyeSeparation, frame->m_fEyeSeparation);
    EXPECT_FLOAT_EQ(dlg->m_fFOV, frame->m_fFOV);
    EXPECT_EQ(dlg->m_n2DOffset, frame->m_n2DOffset);
    EXPECT_EQ(dlg->m_bUseFocus, frame->m_nUseFocus != 0);
    ::SendMessageA(frame->m_hWnd, WM_SYSKEYDOWN, VK_F10, 0);
    EXPECT_TRUE(dlg->IsWindowVisible());
    EXPECT_FALSE(dlg->m_bMono);
    ::SendMessageA(frame->m_hWnd, WM_KEYDOWN, VK_F8, 0);
    EXPECT_TRUE(dlg->m_bMono);
    ::SendMessageA(frame->m_hWnd, WM_KEYDOWN, VK_F8, 0);
    EXPECT_FALSE(dlg->m_bMono);
    dlg->ShowWindow(SW_HIDE);

    // A click where the sample's scene has a 3D object sends it "OnClick" (double click
    // "OnDblClick") at the cursor position.
    int hits = 0;
    for (int y = 2; y < 48 && hits == 0; y += 4) {
        for (int x = 2; x < 64 && hits == 0; x += 4) {
            const launch_render::Picked picked = launch_render::Pick(frame->m_pRenderContext, x, y);
            if (picked.object == nullptr || !EngineIsKindOf(picked.object, CKCID_BEOBJECT)) continue;
            POINT screen = {x, y};
            ::ClientToScreen(frame->m_hWnd, &screen);
            ::SetCursorPos(screen.x, screen.y);
            ::SendMessageA(frame->m_hWnd, WM_LBUTTONDOWN, 0, MAKELPARAM(x, y));
            ::SendMessageA(frame->m_hWnd, WM_LBUTTONDBLCLK, 0, MAKELPARAM(x, y));
            const auto sent = EngineControlMessagesTo(frame->m_pContext, picked.object->GetID());
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_EQ(sent[0].type, frame->m_nClickMessageType);
            EXPECT_EQ(sent[1].type, frame->m_nDoubleClickMessageType);
            EXPECT_NE(frame->m_nClickMessageType, frame->m_nDoubleClickMessageType);
            ++hits;
        }
    }
    EXPECT_EQ(hits, 1) << "no 3D object under any probed point of the sample scene";

    // Play states: minimising pauses (4), a restore alone keeps 4, the focus coming back resumes;
    // losing the focus pauses (3) only with focus-lost behaviour 3; the input manager is paused
    // exactly while inactive.
    EngineVariableManager* variables = EngineContextGetVariableManager(frame->m_pContext);
    struct PlayCase {
        const char* name;
        int32_t behaviour;
        std::function<void()> event;
        int state;
        bool playing;
        bool inputPaused;
    };
    const PlayCase plays[] = {
        {"minimise", 0, [&] { frame->ShowWindow(SW_MINIMIZE); }, 4, false, true},
        {"SIZE_RESTORED alone", 0, [&] { ::SendMessageA(frame->m_hWnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(64, 48)); }, 4, false, true},
        {"restored and focused", 0, [&] { frame->ShowWindow(SW_RESTORE); frame->UpdatePlayState(true); }, 1, true, false},
        {"focus lost, behaviour 0", 0, [&] { frame->UpdatePlayState(false); }, 1, true, true},
        {"focus back", 0, [&] { frame->UpdatePlayState(true); }, 1, true, false},
        {"focus lost, behaviour 3", 3, [&] { frame->UpdatePlayState(false); }, 3, false, true},
        {"focus back, behaviour 3", 3, [&] { frame->UpdatePlayState(true); }, 1, true, false},
        {"maximised", 3, [&] { ::SendMessageA(frame->m_hWnd, WM_SIZE, SIZE_MAXIMIZED, MAKELPARAM(64, 48)); }, 1, true, false},
    };
    for (const PlayCase& p : plays) {
        SCOPED_TRACE(p.name);
        VariableManagerSetValue(variables, "Player/Focus Lost Behavior", p.behaviour);
        p.event();
        EXPECT_EQ(frame->m_nPlayState, p.state);
        EXPECT_EQ(EngineContextIsPlaying(frame->m_pContext), p.playing);
        EXPECT_EQ(frame->m_pInputManager->IsPaused(), p.inputPaused);
    }

    // A second instance is refused while this one holds the mutex.
    HANDLE second = ::CreateMutexA(nullptr, TRUE, strandview::kMutexName);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    ::CloseHandle(second);

    // Close requests: the player's own ask first; another program's need the agreed tag.
    const HWND hwnd = frame->m_hWnd;
    const WPARAM own = ::GetCurrentProcessId();
    const WPARAM other = own + 1;
    struct Request { const char* name; const char* tag; WPARAM wParam; LPARAM lParam; int answer; bool asks; bool closes; };
    const Request requests[] = {
        {"local, answered No", nullptr, 0, 0, IDNO, true, false},
        {"own process id is local", nullptr, own, 0, IDNO, true, false},
        {"remote without a tag set", nullptr, other, 5, IDYES, false, false},
        {"remote with the wrong tag", "5", other, 6, IDYES, false, false},
        {"remote with a tag in the high bits only", "5", other, static_cast<LPARAM>(0x500000000LL), IDYES, false, false},
        {"remote with the tag", "5", other, 5, IDYES, false, true},
    };
    for (const Request& r : requests) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(::IsWindow(hwnd));
        boxes_.clear();
        answer_ = r.answer;
        if (r.tag) plat::SetSettingOverride("TOLVANE_PEER_CLOSE_TAG", r.tag);
        else plat::ClearSettingOverride("TOLVANE_PEER_CLOSE_TAG");
        ::SendMessageA(hwnd, WM_CLOSE, r.wParam, r.lParam);
        EXPECT_EQ(boxes_.size(), r.asks ? 1u : 0u);
        if (r.asks && !boxes_.empty()) {
            EXPECT_EQ(boxes_[0].text, cp936::kExitQuestion);
            EXPECT_EQ(boxes_[0].caption, "GameLaunch");
            EXPECT_EQ(boxes_[0].type, static_cast<UINT>(MB_YESNO | MB_ICONQUESTION));
        }
        EXPECT_EQ(::IsWindow(hwnd) == FALSE, r.closes);
    }
    // Closed: the engine is shut down with the window.
    EXPECT_EQ(app.m_pMainWnd, nullptr);
    EXPECT_EQ(EngineGetPluginManager(), nullptr);
    app.CloseMutex();
    EXPECT_EQ(app.MutexHandle(), nullptr);
}

// WM_SETCURSOR makes the input manager's cursor visibility follow "ShowCursor" whatever it was;
// WM_ERASEBKGND fills the client area white only while stereo is on.
TEST_F(StartRoadTest, CursorFollowsShowCursorAndStereoErasesWhite) {
    CStrandviewApp app;
    CMainFrame* frame = nullptr;
    StartPlayer(app, "WindowedWidth=64\r\nWindowedHeight=48\r\n", &frame);
    const HWND hwnd = frame->m_hWnd;
    struct CursorCase { int32_t showCursor; bool before; bool after; };
    for (const CursorCase& c : {CursorCase{0, true, false}, CursorCase{0, false, false}, CursorCase{1, false, true},
                                CursorCase{1, true, true}}) {
        SCOPED_TRACE(testing::Message() << "ShowCursor " << c.showCursor << ", visible before " << c.before);
        frame->m_nShowCursor = c.showCursor;
        frame->m_pInputManager->ShowCursor(c.before);
        ::SendMessageA(hwnd, WM_SETCURSOR, reinterpret_cast<WPARAM>(hwnd), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
        EXPECT_EQ(frame->m_pInputManager->GetCursorVisibility(), c.after);
    }

    RECT client;
    ASSERT_TRUE(::GetClientRect(hwnd, &client));
    const HDC dc = ::GetDC(hwnd);
    const HBRUSH black = ::CreateSolidBrush(RGB(0, 0, 0));
    struct EraseCase { int32_t stereo; COLORREF after; };
    for (const EraseCase& c : {EraseCase{0, RGB(0, 0, 0)}, EraseCase{1, RGB(255, 255, 255)}, EraseCase{0, RGB(0, 0, 0)}}) {
        SCOPED_TRACE(testing::Message() << "stereo " << c.stereo);
        ::FillRect(dc, &client, black);
        frame->m_bStereo = c.stereo;
        ::SendMessageA(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
        EXPECT_EQ(::GetPixel(dc, 0, 0), c.after);
        EXPECT_EQ(::GetPixel(dc, client.right - 1, client.bottom - 1), c.after);
    }
    frame->m_bStereo = 0;
    ::DeleteObject(black);
    ::ReleaseDC(hwnd, dc);
    StopPlayer(app);
}

// In a captioned window centred on the screen the client area is away from the screen's origin:
// a click picks at the cursor's client position, so the object under it gets "OnClick".
TEST_F(StartRoadTest, AClickInACaptionedWindowPicksAtTheClientPosition) {
    CStrandviewApp app;
    CMainFrame* frame = nullptr;
    StartPlayer(app, "ShowCaption=1\r\nWindowedWidth=160\r\nWindowedHeight=120\r\n", &frame);
    const HWND hwnd = frame->m_hWnd;
    POINT origin = {0, 0};
    ::ClientToScreen(hwnd, &origin);
    ASSERT_GT(origin.x, 0);
    ASSERT_GT(origin.y, 0);
    RECT client;
    ASSERT_TRUE(::GetClientRect(hwnd, &client));
    int hits = 0;
    for (int y = 2; y < client.bottom && hits == 0; y += 4) {
        for (int x = 2; x < client.right && hits == 0; x += 4) {
            const launch_render::Picked picked = launch_render::Pick(frame->m_pRenderContext, x, y);
            if (picked.object == nullptr || !EngineIsKindOf(picked.object, CKCID_BEOBJECT)) continue;
            ::SetCursorPos(origin.x + x, origin.y + y);
            ::SendMessageA(hwnd, WM_LBUTTONDOWN, 0, MAKELPARAM(x, y));
            const auto sent = EngineControlMessagesTo(frame->m_pContext, picked.object->GetID());
            ASSERT_EQ(sent.size(), 1u) << "at " << x << "," << y;
            EXPECT_EQ(sent[0].type, frame->m_nClickMessageType);
            ++hits;
        }
    }
    EXPECT_EQ(hits, 1) << "no 3D object under any probed point of the sample scene";
    StopPlayer(app);
}

// Minimised, a frame draws and processes nothing and sleeps 1 ms on the process clock; the
// level's "Quit" is still handled in that frame.
TEST_F(StartRoadTest, AMinimisedFrameSleepsOneMillisecondAndStillQuits) {
    CStrandviewApp app;
    CMainFrame* frame = nullptr;
    StartPlayer(app, "WindowedWidth=64\r\nWindowedHeight=48\r\n", &frame);
    const HWND hwnd = frame->m_hWnd;
    frame->ShowWindow(SW_MINIMIZE);
    ASSERT_EQ(frame->m_nPlayState, 4);
    ASSERT_FALSE(EngineContextIsPlaying(frame->m_pContext));
    // The sample's level still carries "CamSparate", which would act first.
    ObjectRemoveAttribute(frame->m_pLevel, AttributeManagerGetTypeByName(frame->m_pAttributeManager, "CamSparate"));
    const int32_t quit = AttributeManagerGetTypeByName(frame->m_pAttributeManager, "Quit");
    ASSERT_EQ(ObjectSetAttribute(frame->m_pLevel, quit, nullptr), 0);
    frame->m_pRenderContext->DrawLog().clear();
    const int64_t processed = EngineControlFrame(frame->m_pContext);

    plat::ClockSetManual(true);
    const int before = plat::PendingTimedWaits();
    std::atomic<bool> sawSleep{false}, heldShort{false}, endedOnTime{false};
    // Spins (bounded, so a frame that never sleeps fails instead of hanging) until the frame's
    // sleep is filed, then moves the clock 1 ms in two steps.
    auto spinUntil = [&](auto done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            sched_yield();
        }
        return true;
    };
    std::thread clock([&] {
        sawSleep = spinUntil([&] { return plat::PendingTimedWaits() > before; });
        if (sawSleep) {
            plat::ClockAdvance(plat::kClockTicksPerSecond / 1000 - 1);
            heldShort = plat::PendingTimedWaits() > before;
            plat::ClockAdvance(1);
            endedOnTime = spinUntil([&] { return plat::PendingTimedWaits() <= before; });
        }
        // Whatever happened, real time ends any wait still pending.
        if (!endedOnTime) plat::ClockSetManual(false);
    });
    frame->ProcessFrame();
    clock.join();
    plat::ClockSetManual(false);

    EXPECT_TRUE(sawSleep);
    EXPECT_TRUE(heldShort);
    EXPECT_TRUE(endedOnTime);
    EXPECT_TRUE(frame->m_pRenderContext->DrawLog().empty());
    EXPECT_EQ(EngineControlFrame(frame->m_pContext), processed);
    EXPECT_FALSE(ObjectHasAttribute(frame->m_pLevel, quit));
    MSG msg;
    ASSERT_TRUE(::PeekMessageA(&msg, hwnd, WM_CLOSE, WM_CLOSE, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 0u);
    EXPECT_EQ(msg.lParam, 0);
    StopPlayer(app);
}

// The window's class, Alt+F4 on the local road (the "Exit？" question), and full screen: F10
// shows nothing and a local close needs no question.
TEST_F(StartRoadTest, WindowClassAltF4AndFullScreen) {
    struct FullScreenOff {
        ~FullScreenOff() { EngineRenderControlForceFullScreen(false); }
    } fullScreenOff;
    CStrandviewApp app;
    CMainFrame* frame = nullptr;
    StartPlayer(app, "WindowedWidth=64\r\nWindowedHeight=48\r\n", &frame);
    const HWND hwnd = frame->m_hWnd;
    char name[256] = {};
    ASSERT_GT(::GetClassNameA(hwnd, name, sizeof name), 0);
    WNDCLASSA wc{};
    ASSERT_TRUE(::GetClassInfoA(nullptr, name, &wc));
    EXPECT_EQ(wc.style, static_cast<UINT>(CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS));
    EXPECT_EQ(wc.hCursor, nullptr);
    EXPECT_EQ(wc.hbrBackground, nullptr);

    // Alt+F4 asks; No keeps the player running.
    answer_ = IDNO;
    ::SendMessageA(hwnd, WM_SYSKEYDOWN, VK_F4, static_cast<LPARAM>(1) << 29);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, cp936::kExitQuestion);
    EXPECT_EQ(boxes_[0].type, static_cast<UINT>(MB_YESNO | MB_ICONQUESTION));
    ASSERT_TRUE(::IsWindow(hwnd));

    EngineRenderControlForceFullScreen(true);
    ASSERT_TRUE(frame->IsFullScreen());
    ::SendMessageA(hwnd, WM_SYSKEYDOWN, VK_F10, 0);
    EXPECT_FALSE(frame->m_pStereoDlg->IsWindowVisible());
    boxes_.clear();
    ::SendMessageA(hwnd, WM_CLOSE, 0, 0);
    EXPECT_TRUE(boxes_.empty());
    EXPECT_FALSE(::IsWindow(hwnd));
    StopPlayer(app);
}

// A click on the sample's 2D frame where no 3D object is behind it reaches the 2D entity only;
// where both are under the cursor each gets one message; without an attached camera a click
// sends nothing.
TEST_F(StartRoadTest, ClicksReachThe2DEntityAndNeedACamera) {
    CStrandviewApp app;
    CMainFrame* frame = nullptr;
    StartPlayer(app, "WindowedWidth=320\r\nWindowedHeight=240\r\n", &frame);
    const HWND hwnd = frame->m_hWnd;
    auto click = [&](int x, int y) {
        POINT screen = {x, y};
        ::ClientToScreen(hwnd, &screen);
        ::SetCursorPos(screen.x, screen.y);
        ::SendMessageA(hwnd, WM_LBUTTONDOWN, 0, MAKELPARAM(x, y));
    };
    auto sentTo = [&](CKObject* o) { return EngineControlMessagesTo(frame->m_pContext, o->GetID()).size(); };
    bool both = false;
    CKObject* only2D = nullptr;  // a 2D entity with nothing 3D behind it, at (x2D, y2D)
    int x2D = 0, y2D = 0;
    for (int y = 1; y < 240 && !(only2D && both); y += 3) {
        for (int x = 1; x < 320 && !(only2D && both); x += 3) {
            const launch_render::Picked picked = launch_render::Pick(frame->m_pRenderContext, x, y);
            if (picked.entity2D == nullptr) continue;
            const bool with3D = picked.object != nullptr && EngineIsKindOf(picked.object, CKCID_BEOBJECT);
            if (with3D ? both : only2D != nullptr) continue;
            SCOPED_TRACE(testing::Message() << x << "," << y << (with3D ? " with a 3D object" : " 2D only"));
            const size_t before2D = sentTo(picked.entity2D);
            const size_t before3D = with3D ? sentTo(picked.object) : 0;
            click(x, y);
            EXPECT_EQ(sentTo(picked.entity2D), before2D + 1);
            if (with3D) {
                EXPECT_EQ(sentTo(picked.object), before3D + 1);
                both = true;
            } else {
                only2D = picked.entity2D;
                x2D = x;
                y2D = y;
            }
        }
    }
    ASSERT_NE(only2D, nullptr) << "no point of the sample's 2D frame with nothing 3D behind it";

    // The camera detached: the same click sends nothing.
    launch_render::AttachCamera(frame->m_pRenderContext, nullptr);
    const size_t before = sentTo(only2D);
    click(x2D, y2D);
    EXPECT_EQ(sentTo(only2D), before);
    StopPlayer(app);
}

}  // namespace
