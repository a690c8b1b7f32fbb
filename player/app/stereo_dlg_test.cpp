// The stereo dialog on a real owner window: what it shows, what its sliders, check boxes and
// buttons do to the live values, and what OK writes.
#include "player/app/stereo_dlg.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/win32/ini.h"
#include "platform/win32/window.h"

namespace {

// Each test gets its own settings directory, owner window and dialog, and works the controls
// through window messages, so the message map is tested together with the handlers.
class StereoDlgTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/stereodlg-test-XXXXXX";
        // mkdtemp writes the chosen name into the array, which is why the pattern is not a pointer
        // to a literal.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        owner_ = new CFrameWnd;
        ASSERT_TRUE(owner_->Create(nullptr, "owner", WS_OVERLAPPEDWINDOW));
        CStereoDlg::RegisterTemplate();
        dlg_ = new CStereoDlg;
        ASSERT_TRUE(dlg_->Create(CStereoDlg::kTemplateId, owner_));
        dlg_->ShowWindow(SW_HIDE);
        dlg_->m_strSettingsPath = (dir_ + "/GameConfig").c_str();
        game_config::StereoSettings s;
        s.offset2D = 32;
        s.eyeSwap = false;
        s.focus = 200.0f;
        s.eyeSeparation = 0.65f;
        s.fieldOfView = 65.0f;
        // Differs from the default of 1.0, so a label of 0.250 shows that SetValues reached the
        // member.
        s.rotate = 0.25f;
        s.useFocus = true;
        // Sets members only; the controls follow when a test calls Open.
        dlg_->SetValues(s);
    }
    void TearDown() override {
        // The dialog goes with its owner and deletes itself.
        owner_->DestroyWindow();
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string Label(int id) const {
        CString text;
        dlg_->GetDlgItem(id)->GetWindowText(text);
        return text.GetString();
    }
    bool Visible(int id) const { return dlg_->GetDlgItem(id)->IsWindowVisible() != FALSE; }
    // The operator drags `slider` to `pos`.
    void Drag(CSliderCtrl& slider, int pos) {
        // OnHScroll asks the slider for its position, so the slider has to be moved before the
        // message is sent; the position in the message plays no part.
        slider.SetPos(pos);
        ::SendMessageA(dlg_->m_hWnd, WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, pos),
                       reinterpret_cast<LPARAM>(slider.m_hWnd));
    }
    // Sends only the notification. It does not flip a check box, so tests set the box with
    // CheckDlgButton first.
    void Click(int id) {
        ::SendMessageA(dlg_->m_hWnd, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                       reinterpret_cast<LPARAM>(dlg_->GetDlgItem(id)->m_hWnd));
    }
    void Open() {
        // Renews the saved copies, so what is live at this point is what Cancel and restore return
        // to.
        dlg_->UpdateControls();
        dlg_->ShowWindow(SW_SHOW);
    }

    std::string dir_;
    CFrameWnd* owner_ = nullptr;
    CStereoDlg* dlg_ = nullptr;
};

TEST_F(StereoDlgTest, ShowsTheLiveValuesWithTheirScalesAndFormats) {
    Open();
    EXPECT_EQ(dlg_->m_sliderFOV.GetPos(), 6500);
    EXPECT_EQ(dlg_->m_sliderEyeWide.GetPos(), 650);
    // 200.0 times 1000 is the very top of the slider's range and needs more than 16 bits, so this
    // also shows that the position is kept in full.
    EXPECT_EQ(dlg_->m_sliderFocus.GetPos(), 200000);
    EXPECT_EQ(dlg_->m_sliderRotate.GetPos(), 250);
    EXPECT_EQ(dlg_->m_slider2D.GetPos(), 32);
    EXPECT_EQ(Label(1008), "65.00");
    EXPECT_EQ(Label(1002), "0.65");
    EXPECT_EQ(Label(1003), "200.00");
    EXPECT_EQ(Label(1010), "0.250");
    EXPECT_EQ(Label(1006), "32");
    EXPECT_EQ(dlg_->IsDlgButtonChecked(1011), static_cast<UINT>(BST_CHECKED));
    EXPECT_EQ(dlg_->IsDlgButtonChecked(1004), static_cast<UINT>(BST_UNCHECKED));
    int lo = 0, hi = 0;
    dlg_->m_sliderFocus.GetRange(lo, hi);
    EXPECT_EQ(lo, 1000);
    EXPECT_EQ(hi, 200000);
}

TEST_F(StereoDlgTest, SlidersSetLiveValuesAndCancelRestoresAllSeven) {
    Open();
    Drag(dlg_->m_sliderFOV, 9000);
    Drag(dlg_->m_sliderEyeWide, 1300);
    Drag(dlg_->m_sliderFocus, 5000);
    Drag(dlg_->m_sliderRotate, 800);
    Drag(dlg_->m_slider2D, 48);
    dlg_->CheckDlgButton(1004, BST_CHECKED);
    Click(1004);
    dlg_->CheckDlgButton(1011, BST_UNCHECKED);
    Click(1011);
    dlg_->m_bMono = true;
    EXPECT_FLOAT_EQ(dlg_->m_fFOV, 90.0f);
    EXPECT_FLOAT_EQ(dlg_->m_fEyeSeparation, 1.3f);
    EXPECT_FLOAT_EQ(dlg_->m_fFocus, 5.0f);
    EXPECT_FLOAT_EQ(dlg_->m_fRotate, 0.8f);
    EXPECT_EQ(dlg_->m_n2DOffset, 48);
    EXPECT_TRUE(dlg_->m_bEyeSwap);
    EXPECT_FALSE(dlg_->m_bUseFocus);
    EXPECT_EQ(Label(1008), "90.00");
    EXPECT_EQ(Label(1010), "0.800");

    // The saved copies date from Open, so each value returns to that of SetUp, including 0.25 for
    // the angle.
    Click(IDCANCEL);
    EXPECT_FALSE(dlg_->IsWindowVisible());
    EXPECT_FLOAT_EQ(dlg_->m_fFOV, 65.0f);
    EXPECT_FLOAT_EQ(dlg_->m_fEyeSeparation, 0.65f);
    EXPECT_FLOAT_EQ(dlg_->m_fFocus, 200.0f);
    EXPECT_FLOAT_EQ(dlg_->m_fRotate, 0.25f);
    EXPECT_EQ(dlg_->m_n2DOffset, 32);
    EXPECT_FALSE(dlg_->m_bEyeSwap);
    EXPECT_TRUE(dlg_->m_bUseFocus);
    // The box was cleared above and the dialog is hidden now, so the check mark comes from
    // OnCancel itself.
    EXPECT_EQ(dlg_->IsDlgButtonChecked(1011), static_cast<UINT>(BST_CHECKED));
    // The mono override is no stereo setting: Cancel leaves it.
    EXPECT_TRUE(dlg_->m_bMono);
}

TEST_F(StereoDlgTest, RestoreGoesBackWithoutClosing) {
    Open();
    Drag(dlg_->m_sliderEyeWide, 100);
    // This 100 is the id of the restore button, not the slider position used above.
    Click(100);
    EXPECT_TRUE(dlg_->IsWindowVisible());
    EXPECT_FLOAT_EQ(dlg_->m_fEyeSeparation, 0.65f);
    EXPECT_EQ(dlg_->m_sliderEyeWide.GetPos(), 650);
    EXPECT_EQ(Label(1002), "0.65");
}

TEST_F(StereoDlgTest, OkWritesTheSevenKeysAndReopeningShowsThem) {
    Open();
    Drag(dlg_->m_sliderEyeWide, 1300);
    dlg_->m_bMono = true;
    Click(IDOK);
    EXPECT_FALSE(dlg_->IsWindowVisible());
    const std::string path = dir_ + "/GameConfig";
    struct Key { const char* name; UINT value; };
    for (const Key& k : {Key{"2DWide", 32}, Key{"EyeSwap", 0}, Key{"Focus", 200000}, Key{"EyeWide", 1300},
                         Key{"FOV", 6500}, Key{"Rotate", 250}, Key{"UseFocus", 1}}) {
        // The default 99999 is none of the expected values, so a missing key fails. The floats are
        // stored as whole numbers with the slider scales: 1.3 times 1000 gives 1300, 65 times 100
        // gives 6500.
        EXPECT_EQ(::GetPrivateProfileIntA("Settings", k.name, 99999, path.c_str()), k.value) << k.name;
    }
    // The mono override is never written.
    EXPECT_EQ(::GetPrivateProfileIntA("Settings", "WideScreen", 7, path.c_str()), 7u);
    Open();
    // The live member still holds 1.3; the test does not read the file back into the dialog.
    EXPECT_EQ(dlg_->m_sliderEyeWide.GetPos(), 1300);
}

TEST_F(StereoDlgTest, UseFocusSwitchesTheFocusAndAngleControls) {
    Open();
    // IsWindowVisible also requires visible parents, which is why the dialog must be open for
    // these checks.
    EXPECT_TRUE(Visible(1001) && Visible(1012) && Visible(1003));
    EXPECT_FALSE(Visible(1009) || Visible(1013) || Visible(1010));
    dlg_->CheckDlgButton(1011, BST_UNCHECKED);
    Click(1011);
    EXPECT_FALSE(Visible(1001) || Visible(1012) || Visible(1003));
    EXPECT_TRUE(Visible(1009) && Visible(1013) && Visible(1010));
    CRect focus, angle;
    ::GetWindowRect(dlg_->GetDlgItem(1001)->m_hWnd, &focus);
    ::GetWindowRect(dlg_->GetDlgItem(1009)->m_hWnd, &angle);
    EXPECT_EQ(focus.left, angle.left);
    EXPECT_EQ(focus.top, angle.top);
}

TEST_F(StereoDlgTest, AFieldOfViewOutsideTheSliderStaysAsItIs) {
    for (float fov : {150.0f, 10.0f}) {
        dlg_->m_fFOV = fov;
        Open();
        // The thumb stops at the nearer end of 2500 to 12000; the next line proves that this
        // position is not read back into the member.
        EXPECT_EQ(dlg_->m_sliderFOV.GetPos(), fov > 100 ? 12000 : 2500) << fov;
        EXPECT_FLOAT_EQ(dlg_->m_fFOV, fov);
    }
}

}  // namespace
