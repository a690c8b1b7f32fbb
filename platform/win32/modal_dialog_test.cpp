/*
 * Runs modal dialogs with nobody at the screen and checks what they leave behind. The fixture
 * registers one small template under a private module handle; DialogBoxParamW runs it through
 * Proc, and the VELMORA_MESSAGE_BOX setting decides which button is pressed. The outcome is read
 * from the text logged to stderr, from the record of LastModalDialog and from the call's result.
 * The setting and the templates outlive a single call, so they are cleared after a test.
 */
#include "platform/win32/modal_dialog.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/dialog_template.h"
#include "platform/win32/errors.h"
#include "platform/win32/settings.h"

namespace {

// A module handle of its own, so the template cannot meet the main program's.
const HINSTANCE kModule = reinterpret_cast<HINSTANCE>(0x5150);
constexpr int kId = 103;

// 1004 starts empty and is filled by Proc, while 1005 keeps its template text, so the log shows
// whether texts are read after WM_INITDIALOG. The 0xFFFF label is not expected in the log.
const plat::DialogItemTemplate kItems[] = {
    {0xFFFF, plat::DialogItemKind::Static, "Label", 4, 4, 40, 8, 0, false},
    {1004, plat::DialogItemKind::Static, "", 48, 4, 100, 8, 0, false},
    {1005, plat::DialogItemKind::Static, "initial", 48, 14, 100, 8, 0, false},
    {IDOK, plat::DialogItemKind::DefaultButton, "OK", 40, 40, 40, 14, 0, false},
    {IDCANCEL, plat::DialogItemKind::Button, "Cancel", 90, 40, 40, 14, 0, false},
};
// Position and size are in dialog units, not pixels. Proc replaces the position 10, 20, and the
// tests convert the size 200 by 60.
const plat::DialogTemplate kDialog = {"Test", 10, 20, 200, 60, 0, "MS Sans Serif", 8, kItems, std::size(kItems)};

// Expects 77 as the init parameter, so the calls below that pass 0 would also report a failure
// here if their dialog were created after all.
INT_PTR CALLBACK Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM param) {
    if (message == WM_INITDIALOG) {
        EXPECT_EQ(param, 77);
        // Both sizes get the same stock icon, so the record must hold two equal handles that are
        // not null.
        SendMessageW(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(LoadIconW(nullptr, IDI_ERROR)));
        SendMessageW(dialog, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(LoadIconW(nullptr, IDI_ERROR)));
        SetDlgItemTextW(dialog, 1004, u"caf\u00e9.exe");
        RECT r;
        EXPECT_TRUE(GetWindowRect(dialog, &r));
        // SWP_NOSIZE makes the call ignore the two zeros, so the size checked later is still the
        // template's.
        EXPECT_TRUE(SetWindowPos(dialog, nullptr, 5, 6, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
        return TRUE;
    }
    if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
        // Ends with 0, which is neither IDOK nor IDCANCEL, so a result of 0 proves that the
        // procedure's value is returned and not the button's id.
        EndDialog(dialog, 0);
        return TRUE;
    }
    return FALSE;
}

class ModalDialogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(plat::RegisterDialogTemplate(kModule, kId, kDialog)); }
    // Drops the override too, or the last case's value would decide the answer in later tests.
    void TearDown() override {
        plat::UnregisterDialogTemplate(kModule, kId);
        plat::ClearSettingOverride("VELMORA_MESSAGE_BOX");
    }
};

TEST_F(ModalDialogTest, RunsTheProcedureLogsTheTextsAndAnswersByTheSetting) {
    struct Case {
        const char* setting;  // null: unset
        int answer;
        const char* line;
    } cases[] = {
        {nullptr, IDOK, "crash dialog: answered OK\n"},
        {"default", IDOK, "crash dialog: answered OK\n"},
        {"cancel", IDCANCEL, "crash dialog: answered Cancel\n"},
        {"yes", IDOK, "crash dialog: answered OK\n"},  // a button the dialog lacks
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "unset");
        if (c.setting) plat::SetSettingOverride("VELMORA_MESSAGE_BOX", c.setting);
        else plat::ClearSettingOverride("VELMORA_MESSAGE_BOX");
        // The name given here starts the log lines; a dialog that was not prepared logs as "dialog
        // 104" instead.
        ASSERT_TRUE(plat::PrepareModalDialog(kModule, kId, "crash dialog"));
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(DialogBoxParamW(kModule, MAKEINTRESOURCEW(kId), nullptr, Proc, 77), 0);
        const std::string log = ::testing::internal::GetCapturedStderr();
        // The log is UTF-8: the single UTF-16 unit 00E9 set by Proc comes out as the two bytes C3
        // A9.
        EXPECT_EQ(log, std::string("crash dialog 1004: caf\xC3\xA9.exe\ncrash dialog 1005: initial\n") + c.line);
        const plat::ModalDialogRecord& r = plat::LastModalDialog();
        EXPECT_EQ(r.answer, c.answer);
        EXPECT_TRUE(r.ended);
        EXPECT_NE(r.bigIcon, nullptr);
        EXPECT_EQ(r.bigIcon, r.smallIcon);
        const SIZE base = plat::DialogBaseUnits(8);
        EXPECT_EQ(r.rect.left, 5);
        EXPECT_EQ(r.rect.top, 6);
        // A horizontal unit is a quarter of the base width and a vertical one an eighth of the
        // base height, rounded to nearest by adding half the divisor. With a base height of 13, 60
        // units give (780 + 4) / 8 = 98 pixels.
        EXPECT_EQ(r.rect.right - r.rect.left, (200 * base.cx + 2) / 4);
        EXPECT_EQ(r.rect.bottom - r.rect.top, (60 * base.cy + 4) / 8);
    }
}

TEST_F(ModalDialogTest, UnpreparedTemplatesRunTooAndMissingOnesFail) {
    // Without a procedure nobody ends the dialog: the button pressed is the result.
    ASSERT_TRUE(plat::RegisterDialogTemplate(kModule, 104, kDialog));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(DialogBoxParamW(kModule, MAKEINTRESOURCEW(104), nullptr, nullptr, 0), IDOK);
    // With no procedure to fill it, 1004 logs its empty template text, so that line ends right
    // after the colon and space.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "dialog 104 1004: \ndialog 104 1005: initial\ndialog 104: answered OK\n");
    plat::UnregisterDialogTemplate(kModule, 104);
    SetLastError(0);
    EXPECT_EQ(DialogBoxParamW(kModule, MAKEINTRESOURCEW(999), nullptr, Proc, 0), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    // The main program's template of the same id is another one.
    EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(kId), nullptr, Proc, 0), -1);
}

TEST_F(ModalDialogTest, TheDesktopRectIsTheScreen) {
    ASSERT_TRUE(plat::PrepareModalDialog(kModule, kId, "x"));
    RECT r;
    ASSERT_TRUE(GetWindowRect(GetDesktopWindow(), &r));
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.right, GetSystemMetrics(SM_CXSCREEN));
    EXPECT_EQ(r.bottom, GetSystemMetrics(SM_CYSCREEN));
}

}  // namespace
