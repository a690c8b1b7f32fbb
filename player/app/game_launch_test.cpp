// The launcher's settings: "GameConfig" read into a real frame window, its effect on the window,
// and the stereo write.
#include "player/app/game_launch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/win32/module.h"
#include "platform/win32/settings.h"
#include "player/app/game_config.h"

namespace {

// The style the player's main window is created with (caption, system menu, minimise box,
// the frame's title bit).
constexpr DWORD kMainStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | FWS_ADDTOTITLE;

// Gives each test its own directory as the executable's directory, and a fixed screen size. A test
// writes GameConfig there, calls Start and looks at the launcher's members and its real window.
class GameLaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/gamelaunch-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Only the path counts: InitExeDirectory cuts the last part off and gets the test
        // directory, and no program file has to exist there.
        plat::SetMainProgramPathForTesting(dir_ + "/tolvane");
        // The centring test computes its expected corner from this size.
        plat::SetSettingOverride("VELMORA_SCREEN", "1920x1080");
    }
    void TearDown() override {
        // A test that destroys its window early must set launch_ to null, or this would use an
        // object that has already deleted itself.
        if (launch_) launch_->DestroyWindow();  // the frame deletes itself
        plat::SetMainProgramPathForTesting("");
        plat::ClearSettingOverride("VELMORA_SCREEN");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    void WriteConfig(const std::string& settingsLines) {
        // Opening the stream truncates the file, so each call replaces the former settings whole.
        // Binary mode keeps the CR LF pairs as given, which the byte-for-byte comparisons of
        // ReadConfig rely on.
        std::ofstream out(dir_ + "/GameConfig", std::ios::binary);
        out << "[Settings]\r\n" << settingsLines;
    }
    std::string ReadConfig() const {
        std::ifstream in(dir_ + "/GameConfig", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // A launcher window as start-up makes it, with the settings read and applied.
    CGameLaunch& Start() {
        // The former window is not destroyed here, so a test that starts several must destroy each
        // one before the next call. The calls below follow the launcher's own needs: window,
        // directory, settings, then style.
        launch_ = new CGameLaunch();
        EXPECT_TRUE(launch_->Create(nullptr, "", kMainStyle));
        launch_->InitExeDirectory();
        launch_->LoadSettings(game_config::kFileName);
        launch_->ApplyWindowStyle();
        return *launch_;
    }

    RECT WindowRect() const {
        RECT r{};
        ::GetWindowRect(launch_->m_hWnd, &r);
        return r;
    }

    // Held without a closing separator, which is why the expected executable directory is this
    // plus a slash.
    std::string dir_;
    // Null whenever no window is alive; not an owning pointer, since the frame deletes itself when
    // its window is destroyed.
    CGameLaunch* launch_ = nullptr;
};

// With no GameConfig in the directory each key falls back to its default, and the settings path is
// still set, so a later save knows where to write.
TEST_F(GameLaunchTest, DefaultsWithoutAFile) {
    CGameLaunch& g = Start();
    EXPECT_STREQ(g.m_strExeDir, (dir_ + "/").c_str());
    EXPECT_STREQ(g.m_strSettingsPath, (dir_ + "/GameConfig").c_str());
    EXPECT_STREQ(g.m_szTitle, "GameLaunch");
    EXPECT_STREQ(g.m_szGameFile, "Tesselink.vmo");
    EXPECT_STREQ(g.m_szTexturePath, "Texture");
    EXPECT_STREQ(g.m_szSoundPath, "Sound");
    EXPECT_EQ(g.m_nWindowWidth, 800);
    EXPECT_EQ(g.m_nWindowHeight, 600);
    EXPECT_EQ(g.m_nStereoWidth, 800);
    EXPECT_EQ(g.m_nStereoHeight, 600);
    EXPECT_EQ(g.m_bStereo, 0);
    EXPECT_EQ(g.m_nStereoMode, 0);
    EXPECT_EQ(g.m_nUseFocus, 1);
    EXPECT_FALSE(g.m_bEyeSwap);
    EXPECT_EQ(g.m_fRotate, 0.0f) << "the fixed default, not the built-in 0.001";
    EXPECT_EQ(g.m_n2DOffset, 32);
    EXPECT_EQ(g.m_fFocus, 200.0f);
    EXPECT_EQ(g.m_fEyeSeparation, 0.65f);
    EXPECT_EQ(g.m_fFOV, 65.0f);
    EXPECT_EQ(g.m_nShowCaption, 0);
    EXPECT_EQ(g.m_nShowCursor, 0) << "the fixed default, not the built-in 1";
    EXPECT_EQ(g.m_nTopMost, 0);

    // A popup at the top-left corner, not shown yet, titled.
    EXPECT_EQ(static_cast<DWORD>(::GetWindowLongA(g.m_hWnd, GWL_STYLE)), 0x80080000u);
    EXPECT_EQ(::GetWindowLongA(g.m_hWnd, GWL_EXSTYLE), 0);
    RECT r = WindowRect();
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.right, 800);
    EXPECT_EQ(r.bottom, 600);
    RECT client{};
    ::GetClientRect(g.m_hWnd, &client);
    EXPECT_EQ(client.right, 800) << "a popup has no frame";
    char title[64] = {};
    ::GetWindowTextA(g.m_hWnd, title, sizeof title);
    EXPECT_STREQ(title, "GameLaunch");
}

// Covers the parsing rules in one file: EyeSwap=5 is true because any non-zero number is, 12abc
// reads as 12 because reading stops at the first non-digit, and Rotate=250 becomes 0.25.
// RenderStereo=2 shows that the number is kept and not reduced to 0 or 1.
TEST_F(GameLaunchTest, KeysAreReadWithTheirScales) {
    WriteConfig(
        "GameTitle=Tesselink Ride\r\nFileName=game\\main.vmo\r\nTexturePath=Tex\r\nSoundPath=\r\n"
        "UseFocus=0\r\nEyeSwap=5\r\nRotate=250\r\n2DWide=12abc\r\nFocus=1500\r\nEyeWide=700\r\n"
        "FOV=9000\r\nShowCursor=1\r\nStereoMode=3\r\nRenderStereo=2\r\n");
    CGameLaunch& g = Start();
    EXPECT_STREQ(g.m_szTitle, "Tesselink Ride");
    EXPECT_STREQ(g.m_szGameFile, "game\\main.vmo");
    EXPECT_STREQ(g.m_szTexturePath, "Tex");
    EXPECT_STREQ(g.m_szSoundPath, "") << "an empty value is empty, not the default";
    EXPECT_EQ(g.m_nUseFocus, 0);
    EXPECT_TRUE(g.m_bEyeSwap);
    EXPECT_EQ(g.m_fRotate, 0.25f);
    EXPECT_EQ(g.m_n2DOffset, 12);
    EXPECT_EQ(g.m_fFocus, 1.5f);
    // Exact comparison works here because 700 and 1000 are exact floats and their quotient rounds
    // to the same float as the literal 0.7f.
    EXPECT_EQ(g.m_fEyeSeparation, 0.7f);
    EXPECT_EQ(g.m_fFOV, 90.0f);
    EXPECT_EQ(g.m_nShowCursor, 1);
    EXPECT_EQ(g.m_nStereoMode, 3) << "kept as read";
    EXPECT_EQ(g.m_bStereo, 2);
}

TEST_F(GameLaunchTest, NegativeScaledValuesAreTakenAsUnsigned) {
    // -1 reads as 4294967295 and is divided by 1000; -100 reads as 4294967196 and is divided by
    // 100. Floats near 42.9 million lie 4 apart, so the second check needs the wider tolerance.
    WriteConfig("EyeWide=-1\r\nFOV=-100\r\n");
    CGameLaunch& g = Start();
    EXPECT_NEAR(g.m_fEyeSeparation, 4294967.3f, 1.0f);
    EXPECT_NEAR(g.m_fFOV, 42949662.0f, 8.0f);
}

// Side by side needs both keys: with RenderStereo=1 and StereoMode=1 a stereo width of 640 gives 2
// x 640 = 1280 and overrides WindowedWidth=1024, while switching either key to 0 leaves 1024 x
// 768. Without stereo sizes in the file the built-in 800 x 600 gives 1600 x 600.
TEST_F(GameLaunchTest, WindowSizeFollowsTheStereoMode) {
    struct Case {
        const char* lines;
        int width;
        int height;
    };
    const Case cases[] = {
        {"RenderStereo=1\r\nStereoMode=1\r\nStereoWidth=640\r\nStereoHeight=480\r\nWindowedWidth=1024\r\n"
         "WindowedHeight=768\r\n", 1280, 480},
        {"RenderStereo=1\r\nStereoMode=0\r\nStereoWidth=640\r\nStereoHeight=480\r\nWindowedWidth=1024\r\n"
         "WindowedHeight=768\r\n", 1024, 768},
        {"RenderStereo=0\r\nStereoMode=1\r\nStereoWidth=640\r\nStereoHeight=480\r\nWindowedWidth=1024\r\n"
         "WindowedHeight=768\r\n", 1024, 768},
        {"RenderStereo=1\r\nStereoMode=1\r\n", 1600, 600},
        {"WindowedWidth=320\r\nWindowedHeight=200\r\n", 320, 200},
    };
    for (const Case& c : cases) {
        WriteConfig(c.lines);
        CGameLaunch& g = Start();
        EXPECT_EQ(g.m_nWindowWidth, c.width) << c.lines;
        EXPECT_EQ(g.m_nWindowHeight, c.height) << c.lines;
        RECT r = WindowRect();
        EXPECT_EQ(r.right - r.left, c.width) << c.lines;
        EXPECT_EQ(r.bottom - r.top, c.height) << c.lines;
        // Each case needs a fresh launcher, because LoadSettings uses several current members as
        // defaults and one case's sizes would leak into the next.
        launch_->DestroyWindow();
        launch_ = nullptr;
    }
}

TEST_F(GameLaunchTest, CaptionAndTopmost) {
    struct Case {
        const char* lines;
        bool caption;
        bool topmost;
    };
    const Case cases[] = {
        {"ShowCaption=1\r\nTopMost=1\r\n", true, true},
        {"ShowCaption=1\r\nTopMost=0\r\n", true, false},
        {"ShowCaption=0\r\nTopMost=1\r\n", false, true},
    };
    for (const Case& c : cases) {
        WriteConfig(c.lines);
        CGameLaunch& g = Start();
        // Both style words are read after ApplyWindowStyle has finished, so they show the combined
        // result of the style writes and of SetWindowPos.
        DWORD style = static_cast<DWORD>(::GetWindowLongA(g.m_hWnd, GWL_STYLE));
        DWORD exStyle = static_cast<DWORD>(::GetWindowLongA(g.m_hWnd, GWL_EXSTYLE));
        RECT r = WindowRect();
        EXPECT_EQ(r.right - r.left, 800) << c.lines;
        EXPECT_EQ(r.bottom - r.top, 600) << c.lines;
        // Masked, because a captioned window keeps its extended style and may carry other bits;
        // the popup case below can compare the whole word.
        EXPECT_EQ((exStyle & WS_EX_TOPMOST) != 0, c.topmost) << c.lines;
        if (c.caption) {
            EXPECT_EQ(style, kMainStyle) << "the caption style stays";
            // For the 800 x 600 window on the 1920 x 1080 screen this is 560, and the top is 240.
            EXPECT_EQ(r.left, (1920 - 800) / 2) << "centred on the screen";
            EXPECT_EQ(r.top, (1080 - 600) / 2);
        } else {
            // The value is WS_POPUP | WS_SYSMENU, which ApplyWindowStyle writes when there is no
            // caption.
            EXPECT_EQ(style, 0x80080000u);
            EXPECT_EQ(exStyle, static_cast<DWORD>(WS_EX_TOPMOST)) << "only the topmost bit";
            EXPECT_EQ(r.left, 0);
            EXPECT_EQ(r.top, 0);
        }
        launch_->DestroyWindow();
        launch_ = nullptr;
    }
}

// The title member has 255 bytes and one goes to the terminator, so 254 of the 300 letters remain.
TEST_F(GameLaunchTest, LongTitlesAreCutTo254) {
    WriteConfig("GameTitle=" + std::string(300, 'T') + "\r\n");
    CGameLaunch& g = Start();
    EXPECT_EQ(std::string(g.m_szTitle), std::string(254, 'T'));
    // Larger than the whole title in the file, so a length of 254 comes from the launcher's member
    // and not from this buffer.
    char title[400] = {};
    EXPECT_EQ(::GetWindowTextA(g.m_hWnd, title, sizeof title), 254);
    launch_->DestroyWindow();
    launch_ = nullptr;

    // A cut never splits a double-byte character: 253 letters and 确 leave the 253 letters.
    WriteConfig("GameTitle=" + std::string(253, 'T') + "\xC8\xB7" + "\r\n");
    CGameLaunch& cut = Start();
    // After 253 letters one byte is left before the terminator, too little for the two-byte
    // character, so it is dropped whole instead of leaving its first byte behind.
    EXPECT_EQ(std::string(cut.m_szTitle), std::string(253, 'T'));
}

// The first save starts without a file, so it has to create the file, the section and the keys,
// and the order in the file is the order of the writes. Rotate is 0 because LoadSettings replaced
// the built-in 0.001 with its fixed default.
TEST_F(GameLaunchTest, StereoWriteInItsKeyOrder) {
    CGameLaunch& g = Start();
    ASSERT_TRUE(game_config::SaveStereoSettings(g.m_strSettingsPath, g.CurrentStereoSettings()));
    EXPECT_EQ(ReadConfig(),
              "[Settings]\r\n2DWide=32\r\nEyeSwap=0\r\nFocus=200000\r\nEyeWide=650\r\nFOV=6500\r\nRotate=0\r\n"
              "UseFocus=1\r\n");

    // The second save finds all seven keys present, so it must change their values in place
    // without adding lines or moving keys.
    game_config::StereoSettings values;
    values.offset2D = 7;
    values.eyeSwap = true;
    values.focus = 1.5f;
    values.eyeSeparation = 0.65f;  // 649.99997 before rounding
    values.fieldOfView = 25.0f;
    values.rotate = 0.999f;
    values.useFocus = false;
    ASSERT_TRUE(game_config::SaveStereoSettings(g.m_strSettingsPath, values));
    EXPECT_EQ(ReadConfig(),
              "[Settings]\r\n2DWide=7\r\nEyeSwap=1\r\nFocus=1500\r\nEyeWide=650\r\nFOV=2500\r\nRotate=999\r\n"
              "UseFocus=0\r\n");
}

// Each pass reads the file into a new launcher and saves what it read, so a loss of one unit per
// pass would add up and show. The title and the comment line must survive too, since the save
// touches nothing but its seven keys.
TEST_F(GameLaunchTest, ReadAndWrittenBackAHundredTimesNeverDrifts) {
    const std::string start =
        "GameTitle=keep me\r\n; a comment\r\n2DWide=40\r\nEyeSwap=1\r\nFocus=123457\r\nEyeWide=650\r\n"
        "FOV=6499\r\nRotate=1\r\nUseFocus=0\r\n";
    WriteConfig(start);
    for (int i = 0; i < 100; ++i) {
        CGameLaunch& g = Start();
        game_config::SaveStereoSettings(g.m_strSettingsPath, g.CurrentStereoSettings());
        launch_->DestroyWindow();
        launch_ = nullptr;
    }
    // WriteConfig put the section line in front of the text, so it is added here for the
    // comparison.
    EXPECT_EQ(ReadConfig(), "[Settings]\r\n" + start);
}

TEST_F(GameLaunchTest, AFailedWriteIsQuiet) {
    game_config::StereoSettings values;
    // The directory in this path does not exist, so the writes fail and the result is false; the
    // next check makes sure that the attempt did not create it.
    EXPECT_FALSE(game_config::SaveStereoSettings((dir_ + "/missing/GameConfig").c_str(), values));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing"));
}

}  // namespace
