/*
 * Keeps seven stereo settings in three places: live members, saved copies, and the controls of a
 * dialog built from a table in code. Slider and check box handlers write the live members at once,
 * so a change counts before OK. UpdateControls copies live to saved and then fills the controls;
 * Cancel and restore copy saved back to live. RegisterTemplate has to run before Create, and
 * UpdateControls before each showing, because OK does not renew the saved copies. The object
 * deletes itself when its window is destroyed, so it must come from new.
 */
#include "player/app/stereo_dlg.h"

#include <cmath>
#include <cstdio>

#include "platform/win32/dialog_template.h"
#include "player/app/cp936_texts.h"

IMPLEMENT_DYNAMIC(CStereoDlg, CDialog)

BEGIN_MESSAGE_MAP(CStereoDlg, CDialog)
    ON_WM_DESTROY()
    ON_WM_HSCROLL()
    ON_BN_CLICKED(IDOK, OnOK)
    ON_BN_CLICKED(IDCANCEL, OnCancel)
    ON_BN_CLICKED(1004, OnSwapEyes)
    ON_BN_CLICKED(1011, OnUseFocus)
    ON_BN_CLICKED(100, OnRestore)
END_MESSAGE_MAP()

namespace {

// Control ids.
enum : int {
    kSliderEyeWide = 1000, kSliderFocus = 1001, kLabelEyeWide = 1002, kLabelFocus = 1003, kCheckSwap = 1004,
    kSlider2D = 1005, kLabel2D = 1006, kSliderFOV = 1007, kLabelFOV = 1008, kSliderRotate = 1009,
    kLabelRotate = 1010, kCheckUseFocus = 1011, kTextFocus = 1012, kTextRotate = 1013, kRestore = 100,
};
constexpr int kNoId = -1;

using plat::DialogItemKind;
constexpr DWORD kSlider = WS_CHILD | WS_VISIBLE | WS_TABSTOP | TBS_HORZ | TBS_NOTICKS;
constexpr DWORD kText = WS_CHILD | WS_VISIBLE;
// BS_AUTOCHECKBOX flips the box before BN_CLICKED is sent, so the handlers read the new state and
// do not toggle it themselves.
constexpr DWORD kCheck = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX;
constexpr DWORD kButton = WS_CHILD | WS_VISIBLE | WS_TABSTOP;

// Rows of 18 units; the angle slider and its labels sit where the focus ones are.
const plat::DialogItemTemplate kItems[] = {
    {kNoId, DialogItemKind::Static, cp936::kLabelFieldOfView, 7, 8, 30, 10, kText, false},
    {kSliderFOV, DialogItemKind::Trackbar, nullptr, 40, 6, 200, 14, kSlider, false},
    {kLabelFOV, DialogItemKind::Static, "", 245, 8, 40, 10, kText, false},
    {kNoId, DialogItemKind::Static, cp936::kLabelEyeSeparation, 7, 26, 30, 10, kText, false},
    {kSliderEyeWide, DialogItemKind::Trackbar, nullptr, 40, 24, 200, 14, kSlider, false},
    {kLabelEyeWide, DialogItemKind::Static, "", 245, 26, 40, 10, kText, false},
    {kTextFocus, DialogItemKind::Static, cp936::kLabelFocus, 7, 44, 30, 10, kText, false},
    {kSliderFocus, DialogItemKind::Trackbar, nullptr, 40, 42, 200, 14, kSlider, false},
    {kLabelFocus, DialogItemKind::Static, "", 245, 44, 40, 10, kText, false},
    {kTextRotate, DialogItemKind::Static, cp936::kLabelAngle, 7, 44, 30, 10, kText, true},
    {kSliderRotate, DialogItemKind::Trackbar, nullptr, 40, 42, 200, 14, kSlider, true},
    {kLabelRotate, DialogItemKind::Static, "", 245, 44, 40, 10, kText, true},
    {kNoId, DialogItemKind::Static, cp936::kLabel2DOffset, 7, 62, 30, 10, kText, false},
    {kSlider2D, DialogItemKind::Trackbar, nullptr, 40, 60, 200, 14, kSlider, false},
    {kLabel2D, DialogItemKind::Static, "", 245, 62, 40, 10, kText, false},
    {kCheckSwap, DialogItemKind::CheckBox, cp936::kSwapEyes, 7, 80, 70, 10, kCheck, false},
    {kCheckUseFocus, DialogItemKind::CheckBox, cp936::kUseFocus, 85, 80, 70, 10, kCheck, false},
    {kNoId, DialogItemKind::Static, cp936::kUseFocusNote, 160, 80, 90, 10, kText, false},
    {kRestore, DialogItemKind::Button, cp936::kRestoreValues, 7, 96, 60, 14, kButton, false},
    {IDOK, DialogItemKind::DefaultButton, cp936::kOk, 210, 96, 55, 14, kButton | BS_DEFPUSHBUTTON, false},
    {IDCANCEL, DialogItemKind::Button, cp936::kCancel, 273, 96, 55, 14, kButton, false},
};

// Rounds to the nearest step because many values have no exact float form: 0.65f is slightly below
// 0.65, so times 1000 it gives about 649.99998, which a plain cast would cut to 649 while lround
// gives 650.
int Rounded(float value, int scale) { return static_cast<int>(std::lround(static_cast<double>(value) * scale)); }

}  // namespace

void CStereoDlg::RegisterTemplate() {
    plat::DialogTemplate t{};
    t.caption = cp936::kStereoDialogCaption;
    t.x = 0;
    t.y = 0;
    t.cx = 335;
    t.cy = 116;
    // Without WS_VISIBLE the dialog stays hidden after Create until ShowWindow is called.
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
    t.fontName = "MS Shell Dlg";
    t.fontSize = 9;
    t.items = kItems;
    t.itemCount = sizeof kItems / sizeof kItems[0];
    plat::RegisterDialogTemplate(nullptr, kTemplateId, t);
}

// Binds the slider members to their windows. The base OnInitDialog runs this exchange, so the
// sliders are usable only after that call. OnHScroll relies on it too, since it finds the moved
// slider by comparing member addresses.
void CStereoDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, kSliderFOV, m_sliderFOV);
    DDX_Control(dx, kSlider2D, m_slider2D);
    DDX_Control(dx, kSliderEyeWide, m_sliderEyeWide);
    DDX_Control(dx, kSliderFocus, m_sliderFocus);
    DDX_Control(dx, kSliderRotate, m_sliderRotate);
}

BOOL CStereoDlg::Create(UINT templateId, CWnd* parent) { return CDialog::Create(templateId, parent); }

BOOL CStereoDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    // A slider holds whole numbers, so each range is the value times a fixed scale: 2500 to 12000
    // is 25 to 120 degrees, 1000 to 200000 is a focus of 1 to 200. The ranges must be set before
    // UpdateControls, because SetPos clamps to the range in force.
    m_sliderFOV.SetRange(2500, 12000, FALSE);
    m_sliderEyeWide.SetRange(0, 2000, FALSE);
    m_sliderFocus.SetRange(1000, 200000, FALSE);
    m_sliderRotate.SetRange(0, 1000, FALSE);
    m_slider2D.SetRange(0, 200, FALSE);
    UpdateControls();
    return TRUE;
}

void CStereoDlg::UpdateControls() {
    m_fSavedFocus = m_fFocus;
    m_fSavedEyeSeparation = m_fEyeSeparation;
    m_fSavedFOV = m_fFOV;
    m_fSavedRotate = m_fRotate;
    m_nSaved2DOffset = m_n2DOffset;
    m_bSavedEyeSwap = m_bEyeSwap;
    m_bSavedUseFocus = m_bUseFocus;
    ShowValues();
}

void CStereoDlg::ShowValues() {
    // Before Create there are no controls to fill; UpdateControls has still renewed the saved
    // copies by then.
    if (m_hWnd == nullptr) return;
    char text[64];
    std::snprintf(text, sizeof text, "%0.2f", static_cast<double>(m_fFOV));
    SetDlgItemText(kLabelFOV, text);
    std::snprintf(text, sizeof text, "%d", m_n2DOffset);
    SetDlgItemText(kLabel2D, text);
    std::snprintf(text, sizeof text, "%0.2f", static_cast<double>(m_fEyeSeparation));
    SetDlgItemText(kLabelEyeWide, text);
    std::snprintf(text, sizeof text, "%0.2f", static_cast<double>(m_fFocus));
    SetDlgItemText(kLabelFocus, text);
    std::snprintf(text, sizeof text, "%4.3lf", static_cast<double>(m_fRotate));
    SetDlgItemText(kLabelRotate, text);
    // These scales must match the ranges in OnInitDialog and the divisors in OnHScroll. A live
    // value outside its range only clamps the slider: at 150 degrees the thumb stands at 12000,
    // the label reads 150.00 and the member keeps 150, since SetPos sends no WM_HSCROLL.
    m_sliderFOV.SetPos(Rounded(m_fFOV, 100));
    m_sliderEyeWide.SetPos(Rounded(m_fEyeSeparation, 1000));
    m_sliderFocus.SetPos(Rounded(m_fFocus, 1000));
    m_slider2D.SetPos(m_n2DOffset);
    m_sliderRotate.SetPos(Rounded(m_fRotate, 1000));
    CheckDlgButton(kCheckSwap, m_bEyeSwap ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(kCheckUseFocus, m_bUseFocus ? BST_CHECKED : BST_UNCHECKED);
    ShowModeControls();
}

// The focus and angle groups occupy the same rectangles in the template, so only one of them may
// be visible at a time.
void CStereoDlg::ShowModeControls() {
    const int focus = m_bUseFocus ? SW_SHOW : SW_HIDE;
    const int angle = m_bUseFocus ? SW_HIDE : SW_SHOW;
    for (int id : {kSliderFocus, kTextFocus, kLabelFocus})
        if (CWnd* w = GetDlgItem(id)) w->ShowWindow(focus);
    for (int id : {kSliderRotate, kTextRotate, kLabelRotate})
        if (CWnd* w = GetDlgItem(id)) w->ShowWindow(angle);
}

void CStereoDlg::SaveSettings() { game_config::SaveStereoSettings(m_strSettingsPath.GetString(), LiveValues()); }

game_config::StereoSettings CStereoDlg::LiveValues() const {
    return game_config::StereoSettingsOf(*this, m_bUseFocus);
}

// Leaves the controls as they are; UpdateControls shows the new values.
void CStereoDlg::SetValues(const game_config::StereoSettings& v) {
    m_n2DOffset = m_nSaved2DOffset = v.offset2D;
    m_bEyeSwap = m_bSavedEyeSwap = v.eyeSwap;
    m_fFocus = m_fSavedFocus = v.focus;
    m_fEyeSeparation = m_fSavedEyeSeparation = v.eyeSeparation;
    m_fFOV = m_fSavedFOV = v.fieldOfView;
    m_bUseFocus = m_bSavedUseFocus = v.useFocus;
    m_fRotate = m_fSavedRotate = v.rotate;
}

void CStereoDlg::OnDestroy() {
    CWnd::OnDestroy();
    // Has to be the last step: after it no member may be touched, and pointers to the dialog kept
    // elsewhere are dangling.
    delete this;
}

void CStereoDlg::OnHScroll(UINT code, UINT pos, CWnd* sender) {
    char text[64];
    // The position comes from the slider and not from pos, which WM_HSCROLL fills only for thumb
    // moves and only with 16 bits, too few for a focus position of 200000. Arrow keys and page
    // clicks thus work the same way. A position of 9000 gives 90.0 and the label 90.00.
    if (sender == &m_sliderFOV) {
        m_fFOV = static_cast<float>(m_sliderFOV.GetPos()) / 100.0f;
        std::snprintf(text, sizeof text, "%0.2f", static_cast<double>(m_fFOV));
        SetDlgItemText(kLabelFOV, text);
    } else if (sender == &m_sliderEyeWide) {
        m_fEyeSeparation = static_cast<float>(m_sliderEyeWide.GetPos()) / 1000.0f;
        std::snprintf(text, sizeof text, "%0.2f", static_cast<double>(m_fEyeSeparation));
        SetDlgItemText(kLabelEyeWide, text);
    } else if (sender == &m_sliderFocus) {
        m_fFocus = static_cast<float>(m_sliderFocus.GetPos()) / 1000.0f;
        std::snprintf(text, sizeof text, "%0.2f", static_cast<double>(m_fFocus));
        SetDlgItemText(kLabelFocus, text);
    } else if (sender == &m_sliderRotate) {
        m_fRotate = static_cast<float>(m_sliderRotate.GetPos()) / 1000.0f;
        std::snprintf(text, sizeof text, "%4.3lf", static_cast<double>(m_fRotate));
        SetDlgItemText(kLabelRotate, text);
    } else if (sender == &m_slider2D) {
        m_n2DOffset = m_slider2D.GetPos();
        std::snprintf(text, sizeof text, "%d", m_n2DOffset);
        SetDlgItemText(kLabel2D, text);
    }
    CWnd::OnHScroll(code, pos, sender);
}

void CStereoDlg::RestoreSaved() {
    m_fFocus = m_fSavedFocus;
    m_fEyeSeparation = m_fSavedEyeSeparation;
    m_fFOV = m_fSavedFOV;
    m_fRotate = m_fSavedRotate;
    m_n2DOffset = m_nSaved2DOffset;
    m_bEyeSwap = m_bSavedEyeSwap;
    m_bUseFocus = m_bSavedUseFocus;
}

void CStereoDlg::OnOK() {
    SaveSettings();
    CDialog::OnOK();
}

void CStereoDlg::OnCancel() {
    RestoreSaved();
    // Only the check boxes are set back here; sliders, labels and the visible group are refreshed
    // by ShowValues at the next opening.
    CheckDlgButton(kCheckUseFocus, m_bUseFocus ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(kCheckSwap, m_bEyeSwap ? BST_CHECKED : BST_UNCHECKED);
    CDialog::OnCancel();
}

void CStereoDlg::OnSwapEyes() { m_bEyeSwap = IsDlgButtonChecked(kCheckSwap) == BST_CHECKED; }

void CStereoDlg::OnUseFocus() {
    m_bUseFocus = IsDlgButtonChecked(kCheckUseFocus) == BST_CHECKED;
    ShowModeControls();
}

void CStereoDlg::OnRestore() {
    // The saved copies stay as they are, so the button can be used again after further changes.
    RestoreSaved();
    ShowValues();
}
