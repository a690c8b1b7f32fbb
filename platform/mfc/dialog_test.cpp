// Modeless dialogs from registered templates, DDX_Control, sliders and buttons.
#include "platform/mfc/dialog.h"

#include <gtest/gtest.h>

#include "platform/mfc/frame_wnd.h"
#include "platform/win32/dialog_template.h"
#include "platform/win32/window_input.h"

namespace {

// Registered only while a test of the fixture runs; the next id, 4104, stays unknown for the
// failure test.
constexpr int kTemplateId = 4103;

// The ids tie this table to the code below: 1000 and 1001 are bound to slider objects, 1002 takes
// new text, 1004 and 100 have click handlers, and IDOK and IDCANCEL reach OnOK and OnCancel.
const plat::DialogItemTemplate kItems[] = {
    {1000, plat::DialogItemKind::Trackbar, nullptr, 10, 10, 100, 15, 0, false},
    {1001, plat::DialogItemKind::Trackbar, nullptr, 10, 30, 100, 15, 0, false},
    {1002, plat::DialogItemKind::Static, "0.65", 120, 10, 30, 10, 0, false},
    {1004, plat::DialogItemKind::CheckBox, "swap", 10, 50, 60, 10, 0, false},
    {100, plat::DialogItemKind::Button, "restore", 10, 70, 40, 14, 0, false},
    {IDOK, plat::DialogItemKind::DefaultButton, "OK", 60, 70, 40, 14, 0, false},
    {IDCANCEL, plat::DialogItemKind::Button, "Cancel", 110, 70, 40, 14, 0, false},
};
const plat::DialogTemplate kDialog = {"stereo", 0, 0, 200, 100, 0, "MS Shell Dlg", 9, kItems,
                                      sizeof kItems / sizeof kItems[0]};

// Records what reaches the dialog, so tests can compare it after each injected input. The starting
// values -1 and 99 are neither a position in the slider ranges nor a button state the tests
// expect, so a handler that did not run shows up.
class CTestDialog : public CDialog {
public:
    CSliderCtrl m_eye;
    CSliderCtrl m_focus;
    int initCalls = 0;
    int okCalls = 0;
    int restoreCalls = 0;
    CWnd* lastSender = nullptr;
    int lastPos = -1;
    UINT swapState = 99;
    // Non-null also makes OnDestroy delete the object, so set it only for a dialog made with new;
    // the stack dialogs leave it null.
    bool* deleted = nullptr;

    ~CTestDialog() override {
        if (deleted) *deleted = true;
    }
    void DoDataExchange(CDataExchange* dx) override {
        CDialog::DoDataExchange(dx);
        DDX_Control(dx, 1000, m_eye);
        DDX_Control(dx, 1001, m_focus);
    }
    BOOL OnInitDialog() override {
        // Must come first: the base call binds both sliders through DoDataExchange, and until then
        // they have no window to take the messages below.
        CDialog::OnInitDialog();
        ++initCalls;
        m_eye.SetRange(0, 2000);
        m_focus.SetRange(1000, 200000);  // wider than TBM_SETRANGE's 16-bit halves
        // Set after the range, since the control clamps the position to the range it has at that
        // moment.
        m_focus.SetPos(200000);
        return TRUE;
    }
    void OnHScroll(UINT code, UINT pos, CWnd* sender) {
        lastSender = sender;
        // Reads the position from the slider because pos is only the high word of wParam: 200000
        // does not fit in its 16 bits.
        lastPos = sender == &m_eye ? m_eye.GetPos() : m_focus.GetPos();
        CDialog::OnHScroll(code, pos, sender);
    }
    void OnSwap() { swapState = IsDlgButtonChecked(1004); }
    void OnRestore() { ++restoreCalls; }
    void OnOK() override {
        ++okCalls;
        CDialog::OnOK();
    }
    void OnDestroy() {
        CDialog::OnDestroy();
        if (deleted) delete this;
    }
    DECLARE_MESSAGE_MAP()
};

// BN_CLICKED is 0, the code ON_COMMAND uses, so this IDOK entry and the one in CDialog match the
// same click, and the derived map is searched first. IDCANCEL has no entry here and is found in
// CDialog's map.
BEGIN_MESSAGE_MAP(CTestDialog, CDialog)
    ON_WM_DESTROY()
    ON_WM_HSCROLL()
    ON_BN_CLICKED(IDOK, OnOK)
    ON_BN_CLICKED(1004, OnSwap)
    ON_BN_CLICKED(100, OnRestore)
END_MESSAGE_MAP()

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(plat::RegisterDialogTemplate(nullptr, kTemplateId, kDialog));
        owner_ = new CFrameWnd();
        ASSERT_TRUE(owner_->Create(nullptr, "owner", WS_OVERLAPPEDWINDOW));
    }
    void TearDown() override {
        // The owner goes first, while the template is still registered; a test that has already
        // destroyed it sets owner_ to null.
        if (owner_) owner_->DestroyWindow();  // the frame deletes itself
        plat::UnregisterDialogTemplate(nullptr, kTemplateId);
    }
    CFrameWnd* owner_ = nullptr;
};

TEST_F(DialogTest, CreatesHiddenAndBindsItsControls) {
    CTestDialog dlg;
    ASSERT_TRUE(dlg.Create(kTemplateId, owner_));
    EXPECT_EQ(dlg.initCalls, 1);
    EXPECT_FALSE(dlg.IsWindowVisible());
    EXPECT_EQ(dlg.m_eye.m_hWnd, ::GetDlgItem(dlg.m_hWnd, 1000));
    EXPECT_EQ(dlg.m_focus.m_hWnd, ::GetDlgItem(dlg.m_hWnd, 1001));
    EXPECT_EQ(dlg.m_focus.GetRangeMin(), 1000);
    EXPECT_EQ(dlg.m_focus.GetRangeMax(), 200000);
    EXPECT_EQ(dlg.m_focus.GetPos(), 200000);
    dlg.m_eye.SetPos(5000);
    EXPECT_EQ(dlg.m_eye.GetPos(), 2000) << "positions clamp to the range";
    EXPECT_EQ(::GetWindow(dlg.m_hWnd, GW_OWNER), owner_->m_hWnd);
    dlg.SetDlgItemText(1002, "0.70");
    char text[16] = {};
    ::GetDlgItemTextA(dlg.m_hWnd, 1002, text, sizeof text);
    EXPECT_STREQ(text, "0.70");
}

TEST_F(DialogTest, SlidersAndButtonsReachTheMap) {
    CTestDialog dlg;
    ASSERT_TRUE(dlg.Create(kTemplateId, owner_));
    dlg.ShowWindow(SW_SHOW);

    ASSERT_TRUE(plat::InjectSlider(dlg.m_hWnd, 1000, 650));
    EXPECT_EQ(dlg.lastSender, &dlg.m_eye) << "the sender is the bound slider object";
    EXPECT_EQ(dlg.lastPos, 650);
    // 5 is below this slider's minimum of 1000, so the handler reads back 1000.
    ASSERT_TRUE(plat::InjectSlider(dlg.m_hWnd, 1001, 5));
    EXPECT_EQ(dlg.lastSender, &dlg.m_focus);
    EXPECT_EQ(dlg.lastPos, 1000);

    ASSERT_TRUE(plat::InjectButton(dlg.m_hWnd, 1004));
    EXPECT_EQ(dlg.swapState, static_cast<UINT>(BST_CHECKED));
    ASSERT_TRUE(plat::InjectButton(dlg.m_hWnd, 1004));
    EXPECT_EQ(dlg.swapState, static_cast<UINT>(BST_UNCHECKED));
    ASSERT_TRUE(plat::InjectButton(dlg.m_hWnd, 100));
    EXPECT_EQ(dlg.restoreCalls, 1);
    EXPECT_TRUE(dlg.IsWindowVisible());

    // OK and Cancel hide the modeless dialog; it stays a window.
    ASSERT_TRUE(plat::InjectButton(dlg.m_hWnd, IDOK));
    EXPECT_EQ(dlg.okCalls, 1);
    EXPECT_FALSE(dlg.IsWindowVisible());
    EXPECT_TRUE(::IsWindow(dlg.m_hWnd));
    dlg.ShowWindow(SW_SHOW);
    ASSERT_TRUE(plat::InjectButton(dlg.m_hWnd, IDCANCEL));
    EXPECT_FALSE(dlg.IsWindowVisible());
    dlg.ShowWindow(SW_SHOW);
    dlg.SendMessage(WM_CLOSE);
    EXPECT_FALSE(dlg.IsWindowVisible()) << "closing a dialog is its Cancel";
    EXPECT_TRUE(::IsWindow(dlg.m_hWnd));
}

TEST_F(DialogTest, DestroyedWithItsOwnerAndDeletesItself) {
    bool deleted = false;
    auto* dlg = new CTestDialog();
    dlg->deleted = &deleted;
    ASSERT_TRUE(dlg->Create(kTemplateId, owner_));
    // Kept apart because dlg is deleted during the owner's destruction and can no longer be read.
    HWND hwnd = dlg->m_hWnd;
    owner_->DestroyWindow();
    // The frame has deleted itself, so TearDown must not use it.
    owner_ = nullptr;
    EXPECT_TRUE(deleted);
    EXPECT_FALSE(::IsWindow(hwnd));
}

TEST_F(DialogTest, UnknownTemplateFails) {
    CTestDialog dlg;
    EXPECT_FALSE(dlg.Create(kTemplateId + 1, owner_));
    EXPECT_EQ(dlg.m_hWnd, nullptr);
    EXPECT_EQ(dlg.initCalls, 0);
}

}  // namespace
