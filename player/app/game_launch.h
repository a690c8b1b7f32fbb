// CGameLaunch, the player's launcher: the main window's frame with the player's settings and run
// state. This part holds the settings read from "GameConfig" (LoadSettings), their effect on
// the window (ApplyWindowStyle) and the executable directory the files are found in. The engine
// objects, the stereo textures and the start-up road join it with the player application.
// Main thread only.
#pragma once

#include <cstdint>

#include "platform/mfc/afxwin.h"
#include "player/app/game_config.h"

class CStereoDlg;

class CGameLaunch : public CFrameWnd {
    DECLARE_DYNAMIC(CGameLaunch)

public:
    CGameLaunch() = default;

    // Stores the directory of the running executable, ending in a separator ("/opt/game/").
    void InitExeDirectory();
    // Reads every key of section "Settings" of the executable directory + `fileName` into the
    // members, each with its default when the file, the section or the key is missing, and keeps
    // that path as the settings path. Side-by-side stereo (RenderStereo non-zero, StereoMode 1)
    // makes the window twice the stereo width by the stereo height.
    void LoadSettings(const char* fileName);
    // Gives the window its style (a popup without caption unless ShowCaption), its topmost
    // state, its size (at the top-left corner, or centred with a caption) and its title.
    void ApplyWindowStyle();
    // The stereo values as the settings file stores them (what the stereo dialog starts from).
    game_config::StereoSettings CurrentStereoSettings() const;

    // Members in the launcher's order, with the values it is built with.
    char m_szSoundPath[MAX_PATH] = "";    // `SoundPath`
    char m_szTexturePath[MAX_PATH] = "";  // `TexturePath`
    char m_szTitle[255] = "";             // `GameTitle`
    char m_szGameFile[MAX_PATH] = "";     // `FileName`
    CString m_strExeDir;                  // ends in a separator
    int32_t m_nShowCaption = 0;
    int32_t m_nShowCursor = 1;
    int32_t m_nTopMost = 0;
    int32_t m_nUseFocus = 1;
    float m_fRotate = 0.001f;
    int32_t m_nClickMessageType = 0;       // engine message type of "OnClick"
    int32_t m_nDoubleClickMessageType = 0; // engine message type of "OnDblClick"
    int32_t m_nWindowWidth = 800;
    int32_t m_nWindowHeight = 600;
    int32_t m_nDisplayDriver = 0;
    CString m_strSettingsPath;
    int32_t m_nPlayState = 0;  // 1 playing, 3 paused while inactive, 4 paused while minimised
    int32_t m_nAttributeTypes[11] = {};
    CStereoDlg* m_pStereoDlg = nullptr;
    int32_t m_n2DOffset = 32;
    bool m_bEyeSwap = false;
    float m_fFocus = 200.0f;
    float m_fEyeSeparation = 0.65f;
    float m_fFOV = 65.0f;
    int32_t m_nStereoWidth = 800;
    int32_t m_nStereoHeight = 600;
    int32_t m_nStereoMode = 0;
    int32_t m_bStereo = 0;  // `RenderStereo`
};
