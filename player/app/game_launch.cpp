/*
 * Finds the executable's directory, reads the settings file there into the launcher's members and
 * gives the window the style, size and title they ask for. The order matters: InitExeDirectory
 * fills the directory from which LoadSettings builds its path, and ApplyWindowStyle needs a
 * created window and the members LoadSettings has filled. CurrentStereoSettings hands the stereo
 * members back in the form SaveStereoSettings writes.
 */
#include "player/app/game_launch.h"

#include <algorithm>

#include "platform/win32/path.h"
#include "platform/win32/ini.h"
#include "platform/win32/module.h"

IMPLEMENT_DYNAMIC(CGameLaunch, CFrameWnd)

using game_config::FromStored;
using game_config::kHundredths;
using game_config::kSection;
using game_config::kThousandths;
using game_config::ToStored;

void CGameLaunch::InitExeDirectory() {
    char module[MAX_PATH] = {};
    char full[MAX_PATH] = {};
    DWORD n = ::GetModuleFileNameA(nullptr, module, MAX_PATH);
    // A result of MAX_PATH means the path was cut, so it counts as a failure just like 0. The
    // directory is then empty and LoadSettings is left with the bare file name.
    if (n == 0 || n >= MAX_PATH) {
        m_strExeDir.Empty();
        return;
    }
    LPSTR filePart = nullptr;
    DWORD length = ::GetFullPathNameA(module, MAX_PATH, full, &filePart);
    if (length == 0 || length >= MAX_PATH) {
        m_strExeDir.Empty();
        return;
    }
    // Cut at the start of the file name: what is left ends in its separator.
    CString path(full);
    // ReverseFind gives -1 for a separator that is absent, so the later of the two wins; with
    // neither, Left(0) leaves an empty directory.
    int slash = std::max(path.ReverseFind('/'), path.ReverseFind('\\'));
    m_strExeDir = path.Left(slash + 1);
}

void CGameLaunch::LoadSettings(const char* fileName) {
    const CString path = m_strExeDir + (fileName ? fileName : "");
    const char* file = path.GetString();
    auto readInt = [file](const char* key, int32_t fallback) {
        return static_cast<int32_t>(::GetPrivateProfileIntA(kSection, key, fallback, file));
    };
    auto readScaled = [file](const char* key, int32_t fallback, int scale) {
        return FromStored(::GetPrivateProfileIntA(kSection, key, fallback, file), scale);
    };

    ::GetPrivateProfileStringA(kSection, "GameTitle", "GameLaunch", m_szTitle, sizeof m_szTitle, file);
    ::GetPrivateProfileStringA(kSection, "FileName", "Tesselink.vmo", m_szGameFile, sizeof m_szGameFile, file);
    ::GetPrivateProfileStringA(kSection, "TexturePath", "Texture", m_szTexturePath, sizeof m_szTexturePath, file);
    ::GetPrivateProfileStringA(kSection, "SoundPath", "Sound", m_szSoundPath, sizeof m_szSoundPath, file);
    m_nWindowWidth = readInt("WindowedWidth", m_nWindowWidth);
    m_nWindowHeight = readInt("WindowedHeight", m_nWindowHeight);
    m_nStereoWidth = readInt("StereoWidth", m_nStereoWidth);
    m_nStereoHeight = readInt("StereoHeight", m_nStereoHeight);
    m_bStereo = readInt("RenderStereo", m_bStereo);
    m_nStereoMode = readInt("StereoMode", m_nStereoMode);
    // These keys have fixed defaults, whatever the launcher was built with.
    m_nUseFocus = readInt("UseFocus", 1);
    m_bEyeSwap = readInt("EyeSwap", 0) != 0;
    m_fRotate = readScaled("Rotate", 0, kThousandths);
    m_n2DOffset = readInt("2DWide", m_n2DOffset);
    // The profile call takes an integer fallback, so the member's current value is scaled like a
    // stored one: 0.65 goes in as 650 and comes back as 0.65.
    m_fFocus = readScaled("Focus", ToStored(m_fFocus, kThousandths), kThousandths);
    m_fEyeSeparation = readScaled("EyeWide", ToStored(m_fEyeSeparation, kThousandths), kThousandths);
    m_fFOV = readScaled("FOV", ToStored(m_fFOV, kHundredths), kHundredths);
    m_nShowCaption = readInt("ShowCaption", 0);
    m_nShowCursor = readInt("ShowCursor", 0);
    m_nTopMost = readInt("TopMost", 0);

    m_strSettingsPath = path;
    if (m_bStereo != 0 && m_nStereoMode == 1) {
        // Side by side: both eyes in one window. The product stops at the int32 range.
        m_nWindowWidth = static_cast<int32_t>(std::min<int64_t>(2LL * m_nStereoWidth, INT32_MAX));
        m_nWindowHeight = m_nStereoHeight;
    }
}

void CGameLaunch::ApplyWindowStyle() {
    // Writing 0 to the extended style also clears the topmost bit, so this must come before
    // SetWindowPos, which sets that bit again when TopMost asks for it.
    if (m_nShowCaption == 0) {
        ::SetWindowLongA(m_hWnd, GWL_EXSTYLE, 0);
        ::SetWindowLongA(m_hWnd, GWL_STYLE, static_cast<LONG>(static_cast<DWORD>(WS_POPUP | WS_SYSMENU)));
    }
    SetWindowPos(m_nTopMost != 0 ? &wndTopMost : &wndNoTopMost, 0, 0, m_nWindowWidth, m_nWindowHeight,
                 m_nShowCaption != 0 ? SWP_NOMOVE : 0);
    // Centring works from the window's current size, so it has to follow the resize above.
    if (m_nShowCaption != 0) CenterWindow();
    SetWindowText(m_szTitle);
}

game_config::StereoSettings CGameLaunch::CurrentStereoSettings() const {
    return game_config::StereoSettingsOf(*this, m_nUseFocus != 0);
}
