/*
 * Exercises dialogs from template registration to destruction through the public window calls and
 * injected input. The fixture registers one template, creates an owner and a modeless dialog, and
 * records each message the dialog procedure receives. Tests then drive controls and compare the
 * recorded commands with the state of the windows. The recorder is reached through a global
 * pointer that must be set before the dialog is created and cleared before the fixture goes away.
 */
#include <gtest/gtest.h>

#include "platform/win32/dialog_template.h"
#include "platform/win32/window.h"
#include "platform/win32/window_input.h"
#include "platform/win32/window_testing.h"

namespace {

using plat::DialogItemKind;
using plat::testing::Logged;
using plat::testing::Pump;
using plat::testing::WindowTest;

constexpr int kDialogId = 4103;

// A dialog shaped like the player's stereo dialog: sliders, check boxes, labels and buttons.
const plat::DialogItemTemplate kItems[] = {
    {1007, DialogItemKind::Trackbar, nullptr, 40, 7, 150, 15, TBS_NOTICKS, false},
    {1008, DialogItemKind::Static, "65.00", 195, 9, 30, 10, 0, false},
    {1001, DialogItemKind::Trackbar, nullptr, 40, 27, 150, 15, 0, false},
    {1009, DialogItemKind::Trackbar, nullptr, 40, 27, 150, 15, 0, true},
    {1004, DialogItemKind::CheckBox, "\xBD\xBB\xBB\xBB", 240, 7, 80, 10, 0, false},
    {100, DialogItemKind::Button, "Restore", 240, 60, 50, 14, 0, false},
    {IDOK, DialogItemKind::DefaultButton, "OK", 240, 80, 50, 14, 0, false},
    {IDCANCEL, DialogItemKind::Button, "Cancel", 240, 98, 50, 14, 0, false},
};

// The caption is given as raw non-ASCII bytes, so the test that reads it back shows that such text
// survives unchanged.
const plat::DialogTemplate kDialog = {
    "\xC1\xA2\xCC\xE5", 0, 0, 335, 116, WS_POPUP | WS_CAPTION | WS_SYSMENU, "MS Shell Dlg", 9,
    kItems, sizeof kItems / sizeof kItems[0],
};

struct DialogRecord {
    std::vector<Logged> messages;
    LPARAM initParam = 0;
    INT_PTR answerCommand = FALSE;  // what the procedure answers to WM_COMMAND
};
// A dialog procedure has no context argument, so it finds the current fixture's record through
// this pointer. Null makes the procedure ignore messages.
DialogRecord* gRecord = nullptr;

// Answers FALSE to everything but WM_COMMAND, so default handling runs after recording. A test
// changes `answerCommand` to choose whether a command also reaches DefDlgProcA.
INT_PTR RecordingDialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!gRecord) return FALSE;
    gRecord->messages.push_back({hwnd, message, wParam, lParam});
    if (message == WM_INITDIALOG) gRecord->initParam = lParam;
    if (message == WM_COMMAND) return gRecord->answerCommand;
    return FALSE;
}

// Gives each test a fresh owner, dialog and record.
class Dialogs : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        ASSERT_TRUE(plat::RegisterDialogTemplate(nullptr, kDialogId, kDialog));
        // Set before CreateDialogParamA, because WM_INITDIALOG arrives during that call and would
        // otherwise go unrecorded.
        gRecord = &record_;
        owner_ = Make(WS_CAPTION | WS_VISIBLE, 100, 100, 800, 600);
        dialog_ = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(kDialogId), owner_, RecordingDialogProc, 1234);
        ASSERT_NE(dialog_, nullptr);
    }
    void TearDown() override {
        // The dialog is destroyed while the record is still attached, and the pointer is cleared
        // before `record_` is destroyed with the fixture. The template is removed so that it does
        // not reach the next test.
        DestroyWindow(dialog_);
        gRecord = nullptr;
        plat::UnregisterDialogTemplate(nullptr, kDialogId);
        WindowTest::TearDown();
    }

    // Picks out the control notifications in the order they arrived, leaving out creation,
    // painting and other traffic that would make exact counts fragile.
    std::vector<Logged> Commands() {
        std::vector<Logged> out;
        for (const Logged& m : record_.messages) {
            if (m.message == WM_COMMAND || m.message == WM_HSCROLL) out.push_back(m);
        }
        return out;
    }

    DialogRecord record_;
    HWND owner_ = nullptr;
    HWND dialog_ = nullptr;
};

TEST_F(Dialogs, ATemplateBuildsAHiddenOwnedDialogWithItsControlsThenInitDialog) {
    // The template's style lacks WS_VISIBLE, so creation alone must not show the dialog.
    EXPECT_FALSE(IsWindowVisible(dialog_));
    EXPECT_EQ(GetParent(dialog_), owner_);
    EXPECT_EQ(record_.initParam, 1234);
    size_t inits = 0;
    // Adds one for each match, so the check below catches a repeated WM_INITDIALOG as well as a
    // missing one.
    for (const Logged& m : record_.messages) inits += m.message == WM_INITDIALOG;
    EXPECT_EQ(inits, 1u);
    char text[32];
    GetWindowTextA(dialog_, text, sizeof text);
    EXPECT_STREQ(text, "\xC1\xA2\xCC\xE5");
    for (const plat::DialogItemTemplate& item : kItems) {
        SCOPED_TRACE(item.id);
        HWND control = GetDlgItem(dialog_, item.id);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(GetDlgCtrlID(control), item.id);
        EXPECT_EQ(GetParent(control), dialog_);
        // Item 1009 is the one marked hidden; the others must have WS_VISIBLE even though the
        // table does not list it.
        EXPECT_EQ((GetWindowLongA(control, GWL_STYLE) & WS_VISIBLE) != 0, !item.hidden);
    }
    EXPECT_EQ(GetDlgItem(dialog_, 4242), nullptr);
    // Read straight after the failed lookup, before another call can change the last error.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CONTROL_ID_NOT_FOUND));
    EXPECT_EQ(GetDlgItemTextA(dialog_, 1008, text, sizeof text), 5u);
    EXPECT_STREQ(text, "65.00");
    EXPECT_TRUE(SetDlgItemTextA(dialog_, 1008, "120.00"));
    GetDlgItemTextA(dialog_, 1008, text, sizeof text);
    EXPECT_STREQ(text, "120.00");

    // 335 x 116 dialog units of a 9-point font (6 x 14 pixel base units).
    RECT client;
    GetClientRect(dialog_, &client);
    // (335 * 6 + 2) / 4 = 503 and (116 * 14 + 4) / 8 = 203. The client area is measured, so the
    // caption and borders must have been added outside it.
    EXPECT_EQ(client.right, 503);
    EXPECT_EQ(client.bottom, 203);
    SIZE base = plat::DialogBaseUnits(9);
    EXPECT_EQ(base.cx, 6);
    EXPECT_EQ(base.cy, 14);
}

TEST_F(Dialogs, MissingTemplatesAndBadTablesAreRefused) {
    EXPECT_EQ(CreateDialogParamA(nullptr, MAKEINTRESOURCEA(9999), owner_, RecordingDialogProc, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    // Only the item pointer is cleared. The count stays non-zero, and that combination is what
    // registration refuses.
    plat::DialogTemplate broken = kDialog;
    broken.items = nullptr;
    EXPECT_FALSE(plat::RegisterDialogTemplate(nullptr, 9998, broken));
    // Finding nothing to remove shows that the refused call stored no entry.
    EXPECT_FALSE(plat::UnregisterDialogTemplate(nullptr, 9998));
}

TEST_F(Dialogs, TrackbarPositionsClampToTheRange) {
    HWND slider = GetDlgItem(dialog_, 1001);
    // The bounds are set one at a time because 200000 does not fit in the 16-bit halves of
    // TBM_SETRANGE.
    SendMessageA(slider, TBM_SETRANGEMIN, FALSE, 1000);
    SendMessageA(slider, TBM_SETRANGEMAX, TRUE, 200000);
    struct Case {
        LPARAM set;
        LRESULT expected;
    } cases[] = {{200000, 200000}, {200001, 200000}, {999, 1000}, {-5, 1000}, {65000, 65000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        SendMessageA(slider, TBM_SETPOS, TRUE, c.set);
        EXPECT_EQ(SendMessageA(slider, TBM_GETPOS, 0, 0), c.expected);
    }
    // The packed form carries 16-bit bounds; a narrower range pulls the position in.
    SendMessageA(slider, TBM_SETRANGE, TRUE, MAKELPARAM(2500, 12000));
    EXPECT_EQ(SendMessageA(slider, TBM_GETRANGEMIN, 0, 0), 2500);
    EXPECT_EQ(SendMessageA(slider, TBM_GETRANGEMAX, 0, 0), 12000);
    // The last case above left the position at 65000, so reading 12000 shows that the new range
    // moved it without a TBM_SETPOS.
    EXPECT_EQ(SendMessageA(slider, TBM_GETPOS, 0, 0), 12000);
}

TEST_F(Dialogs, ASliderMoveSendsHScrollWithTheSlidersHandle) {
    HWND slider = GetDlgItem(dialog_, 1007);
    SendMessageA(slider, TBM_SETRANGE, FALSE, MAKELPARAM(2500, 12000));
    ShowWindow(dialog_, SW_SHOW);
    // 20000 lies beyond the upper bound of 12000 on purpose: the move must be clamped like a
    // direct TBM_SETPOS.
    ASSERT_TRUE(plat::InjectSlider(dialog_, 1007, 20000));
    std::vector<Logged> seen = Commands();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, static_cast<UINT>(WM_HSCROLL));
    // The slider's handle in lParam is how a dialog with several sliders tells which one moved.
    EXPECT_EQ(seen[0].lParam, reinterpret_cast<LPARAM>(slider));
    EXPECT_EQ(LOWORD(seen[0].wParam), TB_THUMBPOSITION);
    EXPECT_EQ(SendMessageA(slider, TBM_GETPOS, 0, 0), 12000);
    EXPECT_FALSE(plat::InjectSlider(dialog_, 1004, 3));  // a check box is no slider
    EXPECT_FALSE(plat::InjectSlider(dialog_, 4242, 3));
}

TEST_F(Dialogs, ACheckBoxClickTogglesThenNotifies) {
    HWND box = GetDlgItem(dialog_, 1004);
    EXPECT_EQ(IsDlgButtonChecked(dialog_, 1004), static_cast<UINT>(BST_UNCHECKED));
    // 99 is not a check state, so the variable cannot match an expected value before it has been
    // assigned.
    UINT checkedWhenNotified = 99;
    // Two clicks cover both directions of the toggle. The record is cleared each round so that
    // exactly one notification is expected per click.
    for (UINT expected : {BST_CHECKED, BST_UNCHECKED}) {
        record_.messages.clear();
        ASSERT_TRUE(plat::InjectButton(dialog_, 1004));
        std::vector<Logged> seen = Commands();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].wParam, MAKEWPARAM(1004, BN_CLICKED));
        EXPECT_EQ(seen[0].lParam, reinterpret_cast<LPARAM>(box));
        checkedWhenNotified = IsDlgButtonChecked(dialog_, 1004);
        EXPECT_EQ(checkedWhenNotified, expected);
    }
    EXPECT_TRUE(CheckDlgButton(dialog_, 1004, BST_CHECKED));
    EXPECT_EQ(IsDlgButtonChecked(dialog_, 1004), static_cast<UINT>(BST_CHECKED));
    // Push buttons have no check state.
    CheckDlgButton(dialog_, 100, BST_CHECKED);
    // CheckDlgButton succeeds in finding the button, yet the state stays unchecked because
    // ButtonProc stores it for check boxes alone.
    EXPECT_EQ(IsDlgButtonChecked(dialog_, 100), static_cast<UINT>(BST_UNCHECKED));
}

TEST_F(Dialogs, AClickOnAVisibleButtonReachesTheDialog) {
    ShowWindow(dialog_, SW_SHOW);
    RECT r;
    // The rectangle is in screen coordinates, which the injected click uses too. Two pixels in
    // from the corner lands inside the button.
    GetWindowRect(GetDlgItem(dialog_, 100), &r);
    ASSERT_TRUE(plat::InjectClick(r.left + 2, r.top + 2));
    // The mouse messages are dispatched here; the button then turns the press and release into one
    // WM_COMMAND.
    Pump();
    std::vector<Logged> seen = Commands();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].wParam, MAKEWPARAM(100, BN_CLICKED));
}

TEST_F(Dialogs, OkAndCancelHideAModelessDialogWithoutDestroyingIt) {
    // The recorder answers FALSE, so each command falls through to DefDlgProcA and EndDialog,
    // which hides a modeless dialog. Showing it again each round proves that it is still usable.
    for (int id : {IDOK, IDCANCEL}) {
        SCOPED_TRACE(id);
        ShowWindow(dialog_, SW_SHOW);
        ASSERT_TRUE(IsWindowVisible(dialog_));
        ASSERT_TRUE(plat::InjectButton(dialog_, id));
        EXPECT_FALSE(IsWindowVisible(dialog_));
        EXPECT_TRUE(IsWindow(dialog_));
    }
    // WM_CLOSE becomes Cancel.
    ShowWindow(dialog_, SW_SHOW);
    record_.messages.clear();
    SendMessageA(dialog_, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindowVisible(dialog_));
    std::vector<Logged> seen = Commands();
    ASSERT_EQ(seen.size(), 1u);
    // The command is recorded because WM_CLOSE sends it through the dialog's procedure and does
    // not hide the window directly.
    EXPECT_EQ(LOWORD(seen[0].wParam), IDCANCEL);
    // A procedure that handles the command itself keeps the dialog shown.
    ShowWindow(dialog_, SW_SHOW);
    // A TRUE answer makes DialogWindowProc return before DefDlgProcA, so EndDialog is not called
    // for OK.
    record_.answerCommand = TRUE;
    plat::InjectButton(dialog_, IDOK);
    EXPECT_TRUE(IsWindowVisible(dialog_));
}

TEST_F(Dialogs, TheDialogGoesWithItsOwner) {
    // The handle is fetched while the dialog exists, so the last check can show that the controls
    // went along with it.
    HWND box = GetDlgItem(dialog_, 1004);
    DestroyWindow(owner_);
    EXPECT_FALSE(IsWindow(dialog_));
    EXPECT_FALSE(IsWindow(box));
}

}  // namespace
