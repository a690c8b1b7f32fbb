// The application's start road in-process: the boxes it shows in order, with text, caption and
// icon, and the answer of InitInstance; and the main window's close request from the player and
// from other programs.
#include "player/app/strandview_app.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/handle.h"
#include "platform/win32/message_box.h"
#include "platform/win32/module.h"
#include "platform/win32/mutex.h"
#include "platform/win32/settings.h"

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
        plat::SetMainProgramPathForTesting(dir_ + "/tolvane");
        strandview::InstallStrings();
        previous_ = plat::SetMessageBoxHandler([this](HWND, const char* text, const char* caption, UINT type) {
            boxes_.push_back({text ? text : "", caption ? caption : "", type});
            return IDOK;
        });
    }
    void TearDown() override {
        plat::SetMessageBoxHandler(previous_);
        mfc_testing::SetOleInitFails(false);
        plat::SetMainProgramPathForTesting("");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string dir_;
    std::vector<Box> boxes_;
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

TEST_F(StartRoadTest, AFailedEngineStartEndsInTheLauncherBoxesAndNoWindow) {
    CStrandviewApp app;
    EXPECT_TRUE(app.InitInstance());
    // The engine has no display driver yet: its message, then the launcher's, no window.
    EXPECT_FALSE(app.WindowCreated());
    EXPECT_EQ(app.m_pMainWnd, nullptr);
    ASSERT_EQ(boxes_.size(), 2u);
    EXPECT_EQ(boxes_[0].text, "Unable to initialize display driver.\nPlayer will quit!");
    EXPECT_EQ(boxes_[1].text, "Init Game Failed!\n\n");
    for (const Box& b : boxes_) {
        EXPECT_EQ(b.caption, "GameLaunch");
        EXPECT_EQ(b.type & MB_ICONERROR, static_cast<UINT>(MB_ICONERROR));
    }
    // The first instance keeps the mutex: a second one is refused while it lives.
    EXPECT_NE(app.MutexHandle(), nullptr);
    HANDLE second = ::CreateMutexA(nullptr, TRUE, strandview::kMutexName);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    ::CloseHandle(second);
    app.CloseMutex();
    EXPECT_EQ(app.MutexHandle(), nullptr);
}

}  // namespace
