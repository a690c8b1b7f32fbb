// CGameLaunch, the player's launcher: the main window's frame with the player's settings and run
// state. This part holds the settings read from "GameConfig" (LoadSettings), their effect on
// the window (ApplyWindowStyle) and the executable directory the files are found in. The engine
// objects, the stereo textures and the start-up road join it with the player application.
// Main thread only.
#pragma once

#include <cstdint>

#include "platform/engine/engine.h"
#include "platform/mfc/afxwin.h"
#include "player/app/game_config.h"

class CStereoDlg;
class CKRenderContext;
class CKCamera;
struct IDirect3DDevice9;
struct IDirect3DTexture9;

// Writes "log.txt" in the current directory: one "Missing GUID: %x,%x" line (CR LF) for every
// plug-in the open composition needs that no module provides. Answers false.
bool WriteMissingPluginLog(EngineFile* file);

class CGameLaunch : public CFrameWnd {
    DECLARE_DYNAMIC(CGameLaunch)

public:
    CGameLaunch() = default;
    // Closes what is left of the engine.
    ~CGameLaunch() override;

    // The start-up road inside window creation: directory, settings, window style, engine, game
    // file, load, first clears and level start. False when a step failed (its box was shown).
    bool StartGame();
    // CWnd::MessageBox on this window titled "GameLaunch"; answers the button.
    int ShowMessage(const char* text, UINT flags);
    // A render context exists and it is full screen.
    bool IsFullScreen();
    // Clears the level, destroys the render context, closes the context and shuts the engine
    // down; the engine pointers are null afterwards, also after an exception. Safe twice.
    void Destroy();

    // Engine start-up: plug-ins, context, data paths, managers, display driver, render context.
    // False after showing the step's message.
    bool InitEngine();
    void RegisterPlugins();
    void RegisterRenderEnginePlugin();
    void RegisterReaderPlugins();
    void RegisterManagerPlugins();
    void RegisterBehaviorPlugins();
    // Picks the first driver that is hardware, not software and has a Direct3D 9 or OpenGL device.
    bool SelectDisplayDriver();
    // Game loading. LoadGame starts the framework (once) and queries its two services, then
    // loads `path`: from the archive's "main.vmo" when it is a game archive, else as a plain
    // composition. False when the framework or the load failed.
    bool LoadGame(const char* path);
    // The load sequence with the references held: true when FileLoadData accepted the game.
    bool GameLoadCore(const char* path, int* openResult = nullptr);
    // Starts the loaded level: render context, first camera, hidden curves, attribute ids, scene,
    // click message types, first render, play. False without a level (after its box).
    bool FinishLoad();
    // Clears the engine and loads the FileName game again from the executable directory.
    bool ReInitCK();
    // Loads the game of gate `gate`.
    bool LoadGate(int gate);
    // "1.vmo" ... "6.vmo" for gates 1, 2, 4 and 6, else the FileName game.
    CString GetGateFileName(int gate) const;
    // One frame: process and render when the engine's time manager says so (else a 1 ms
    // sleep), then the first control attribute the level carries.
    void ProcessFrame();
    // The stereo passes of a frame (after the render context's clear): side by side (StereoMode 1)
    // or through the two eye textures (StereoMode 0); other modes draw nothing. Without a
    // Direct3D 9 device the mono frame is drawn. The camera is restored before it returns.
    void DrawStereoFrame();
    // Draws the texture bound to stage 0 over `target` with pre-transformed vertices of
    // `colour`, keeping the device's vertex declaration. Answers 0.
    int DrawScreenQuad(IDirect3DDevice9* device, const RECT* target, DWORD colour);

    // Whether a driver description passes that test (the words at bytes 16, 40 and 152).
    static bool IsUsableDriver(const EngineDriverDescription* description);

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
    EnginePluginManager* m_pPluginManager = nullptr;
    EngineContext* m_pContext = nullptr;
    CKRenderContext* m_pRenderContext = nullptr;
    EngineMessageManager* m_pMessageManager = nullptr;
    EngineRenderManager* m_pRenderManager = nullptr;
    EngineTimeManager* m_pTimeManager = nullptr;
    EngineAttributeManager* m_pAttributeManager = nullptr;
    DX5InputManager* m_pInputManager = nullptr;
    EngineLevel* m_pLevel = nullptr;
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
    // Render-target textures: slots 0 and 1 hold the left and right eye images of the texture
    // layout, made on first use and kept; the others stay empty. Released by Destroy.
    IDirect3DTexture9* m_pRenderTextures[6] = {};
    // Frames drawn since start, and the frame limit of headless runs (0: none).
    uint64_t m_nFramesDrawn = 0;
    uint64_t m_nFrameLimit = 0;
    bool m_bFrameLimitPosted = false;

private:
    // Takes the stereo dialog's live values (when there is a dialog) for this frame.
    void ReadLiveStereoValues();
    void DrawMonoFrame();
    // The two layouts of DrawStereoFrame, on `device`.
    void DrawSideBySide(IDirect3DDevice9* device, CKCamera* camera);
    void DrawThroughTextures(IDirect3DDevice9* device, CKCamera* camera);
    // Makes the eye textures that are missing; false when one is still missing.
    bool MakeEyeTextures(IDirect3DDevice9* device);
    void ReleaseRenderTextures();
    // Counts a drawn frame; at the frame limit (TOLVANE_FRAME_LIMIT) asks once to close.
    void CountDrawnFrame();
    // Acts on the first control attribute the level carries and removes it; false for none.
    bool HandleLevelAttribute();
    // Loads `path`, clears and presents the render context and starts the level.
    bool StartLoadedGame(const char* path);
    // The shared end of ReInitCK and LoadGate.
    bool ReloadFrom(const CString& path);
};
