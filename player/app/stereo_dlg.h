// CStereoDlg, the modeless stereo settings dialog (template 103): it holds the live stereo values
// the frames read, lets the operator change them with its sliders and check boxes, writes them
// to the settings file on OK, and goes back to the values of its last opening on Cancel or
// restore. Main thread only.
#pragma once

#include <cstdint>

#include "platform/mfc/afxwin.h"
#include "platform/mfc/dialog.h"
#include "player/app/game_config.h"

class CStereoDlg : public CDialog {
    DECLARE_DYNAMIC(CStereoDlg)

public:
    static constexpr UINT kTemplateId = 103;

    CStereoDlg() = default;
    ~CStereoDlg() override = default;

    // Registers template 103 with the main program (once per process is enough; again is
    // harmless).
    static void RegisterTemplate();

    void DoDataExchange(CDataExchange* dx) override;
    BOOL Create(UINT templateId, CWnd* parent = nullptr) override;
    BOOL OnInitDialog() override;

    // Takes the live values as the saved copy and shows them.
    void UpdateControls();
    // Writes the seven stereo keys to the settings path.
    void SaveSettings();

    // The live values as the settings file stores them, and their assignment (live and saved).
    game_config::StereoSettings LiveValues() const;
    void SetValues(const game_config::StereoSettings& values);

    void OnDestroy();
    void OnHScroll(UINT code, UINT pos, CWnd* sender);
    void OnOK() override;
    void OnCancel() override;
    void OnSwapEyes();
    void OnUseFocus();
    void OnRestore();

    CSliderCtrl m_sliderFOV;        // 1007
    CSliderCtrl m_slider2D;         // 1005
    CSliderCtrl m_sliderEyeWide;    // 1000
    CSliderCtrl m_sliderFocus;      // 1001
    CSliderCtrl m_sliderRotate;     // 1009
    CString m_strSettingsPath;
    bool m_bMono = false;  // mono override (F8, "WideScreen"); never saved
    bool m_bUseFocus = true;
    float m_fFocus = 200.0f;
    float m_fRotate = 1.0f;
    float m_fEyeSeparation = 0.65f;
    float m_fFOV = 65.0f;
    int32_t m_n2DOffset = 32;
    bool m_bEyeSwap = false;

    // The values at the last opening.
    float m_fSavedFocus = 200.0f;
    float m_fSavedEyeSeparation = 0.65f;
    float m_fSavedFOV = 65.0f;
    float m_fSavedRotate = 1.0f;
    int32_t m_nSaved2DOffset = 32;
    bool m_bSavedEyeSwap = false;
    bool m_bSavedUseFocus = true;

    DECLARE_MESSAGE_MAP()

private:
    // Step 2 of UpdateControls: labels, slider positions, check boxes, focus or angle controls.
    void ShowValues();
    void ShowModeControls();
    void RestoreSaved();
};
