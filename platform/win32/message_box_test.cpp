/*
 * Checks how a headless message box gets its answer and what it logs. Each test runs with no
 * handler and no override of VELMORA_MESSAGE_BOX until it installs its own, and asks through Ask,
 * which captures standard error around the MessageBoxA call. Handler and settings are
 * process-wide, so the fixture puts the earlier handler back and clears its overrides afterwards.
 */
#include "platform/win32/message_box.h"

#include <gtest/gtest.h>

#include "platform/win32/errors.h"
#include "platform/win32/settings.h"
#include "platform/win32/window.h"

namespace {

class MessageBoxes : public ::testing::Test {
protected:
    void SetUp() override {
        plat::ClearSettingOverride("VELMORA_MESSAGE_BOX");
        // Pins the code page, because the tests pass raw bytes: A3 BF is the fullwidth question
        // mark only under 936.
        plat::SetSettingOverride("VELMORA_ANSI_CODEPAGE", "936");
        // Passing null both removes the handler and hands back the one to restore in TearDown.
        previous_ = plat::SetMessageBoxHandler(nullptr);
    }
    void TearDown() override {
        plat::SetMessageBoxHandler(previous_);
        plat::ClearSettingOverride("VELMORA_MESSAGE_BOX");
        plat::ClearSettingOverride("VELMORA_ANSI_CODEPAGE");
    }

    // MessageBoxA's answer, with its log line.
    int Ask(const char* text, const char* caption, UINT type, std::string* line = nullptr) {
        ::testing::internal::CaptureStderr();
        int answer = MessageBoxA(nullptr, text, caption, type);
        std::string said = ::testing::internal::GetCapturedStderr();
        if (line) *line = said;
        return answer;
    }

    plat::MessageBoxHandler previous_;
};

TEST_F(MessageBoxes, TheHandlerSeesTheBoxAndItsAnswerIsReturned) {
    // Starts as non-null, so finding null later proves that the handler was given the owner and
    // stored it.
    HWND seenOwner = reinterpret_cast<HWND>(1);
    std::string seenText, seenCaption;
    UINT seenType = 0;
    plat::SetMessageBoxHandler([&](HWND owner, const char* text, const char* caption, UINT type) {
        seenOwner = owner;
        seenText = text;
        seenCaption = caption;
        seenType = type;
        // The same answer serves both boxes below: a button of the Yes/No box, but not of the OK
        // box.
        return IDNO;
    });
    plat::SetSettingOverride("VELMORA_MESSAGE_BOX", "yes");  // the handler wins
    EXPECT_EQ(Ask("Exit\xA3\xBF", "GameLaunch", MB_YESNO | MB_ICONQUESTION), IDNO);
    EXPECT_EQ(seenOwner, nullptr);
    EXPECT_EQ(seenText, "Exit\xA3\xBF");
    EXPECT_EQ(seenCaption, "GameLaunch");
    EXPECT_EQ(seenType, MB_YESNO | MB_ICONQUESTION);

    EXPECT_EQ(Ask("t", nullptr, MB_OK), IDOK);  // IDNO is no button of an OK box
    EXPECT_EQ(seenCaption, "Error");
}

TEST_F(MessageBoxes, WithoutAHandlerTheSettingThenTheDefaultButtonAnswers) {
    // Rows without a setting show the default button alone. The others show a setting overriding
    // it, in either letter case, and unknown or unavailable words giving way to it: "maybe" with
    // MB_DEFBUTTON2 still answers No.
    struct Case {
        const char* setting;  // null: unset
        UINT type;
        int expected;
    } cases[] = {
        {nullptr, MB_OK, IDOK},
        {nullptr, MB_YESNO, IDYES},
        {nullptr, MB_YESNO | MB_DEFBUTTON2, IDNO},
        {nullptr, MB_YESNO | MB_DEFBUTTON3, IDYES},  // beyond the last button: the first
        {nullptr, MB_ABORTRETRYIGNORE | MB_DEFBUTTON3, IDIGNORE},
        {nullptr, MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
        {"default", MB_RETRYCANCEL | MB_DEFBUTTON2, IDCANCEL},
        {"no", MB_YESNO, IDNO},
        {"NO", MB_YESNO | MB_ICONQUESTION, IDNO},
        {"cancel", MB_OKCANCEL, IDCANCEL},
        {"retry", MB_ABORTRETRYIGNORE, IDRETRY},
        {"cancel", MB_YESNO, IDYES},  // a button the box lacks: the default
        {"maybe", MB_YESNO | MB_DEFBUTTON2, IDNO},
    };
    for (const Case& c : cases) {
        // Names the setting and type of the row in any failure, since all rows share one EXPECT
        // line.
        SCOPED_TRACE(std::string(c.setting ? c.setting : "(unset)") + " " + std::to_string(c.type));
        if (c.setting) {
            plat::SetSettingOverride("VELMORA_MESSAGE_BOX", c.setting);
        } else {
            // Makes a row independent of the override left by the row before it, whatever their
            // order.
            plat::ClearSettingOverride("VELMORA_MESSAGE_BOX");
        }
        EXPECT_EQ(Ask("question", "Caption", c.type), c.expected);
    }
}

TEST_F(MessageBoxes, AnUnknownButtonSetIsRefused) {
    // The button sets run from 0 to 5 here, so 7 matches none of them and the call gives 0, which
    // is no button id.
    EXPECT_EQ(Ask("x", "y", 0x7), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(MessageBoxes, EachBoxIsLoggedAsOneUtf8Line) {
    std::string line;
    plat::SetSettingOverride("VELMORA_MESSAGE_BOX", "yes");
    // The two bytes A3 BF become U+FF1F, which is EF BC 9F in UTF-8. The icon flag leaves no trace
    // in the line.
    Ask("Exit\xA3\xBF", "GameLaunch", MB_YESNO | MB_ICONQUESTION, &line);
    EXPECT_EQ(line, "message box \"GameLaunch\": Exit\xEF\xBC\x9F [Yes/No] -> Yes\n");
    plat::ClearSettingOverride("VELMORA_MESSAGE_BOX");
    // An icon flag alone leaves the button-set bits at 0, which is MB_OK. Both line feeds must
    // show as \n so that the box stays on one line.
    Ask("Init Game Failed!\n\n", "GameLaunch", MB_ICONERROR, &line);
    EXPECT_EQ(line, "message box \"GameLaunch\": Init Game Failed!\\n\\n [OK] -> OK\n");
    // A byte that is no character of the code page shows as U+FFFD.
    EXPECT_EQ(plat::MessageBoxLogLine("a\xFF" "b\r", nullptr, MB_RETRYCANCEL, IDRETRY),
              "message box \"Error\": a\xEF\xBF\xBD" "b\\r [Retry/Cancel] -> Retry");
}

}  // namespace
