// The launcher's game loading: the framework start, the load from the game archive or a plain
// composition, the missing plug-in log, reloads and gates, and the start of the loaded level.
#include <cstdio>
#include <string>

#include "platform/engine/engine_objects.h"
#include "platform/win32/codepage.h"
#include "platform/win32/file.h"
#include "platform/win32/path.h"
#include "player/app/debug_trace.h"
#include "player/app/framework_refs.h"
#include "player/app/game_launch.h"
#include "player/app/launch_render.h"

namespace {

// The control attributes, in the order their ids are looked up and kept.
constexpr const char* kAttributeNames[11] = {"Quit",       "Windowed Resolution", "ReInitCK", "Gate",
                                             "RenderStereo", "2DWidth",          "WideScreen", "CamSparate",
                                             "CamFocus",   "CamFOV",             "CamRotate"};
// Index into kAttributeNames and m_nAttributeTypes, so its order must follow the names above.
// launch_frame.cpp reads the same ids through an identical enum.
enum AttributeSlot { kQuit, kWindowedResolution, kReInit, kGate, kRenderStereo, k2DWidth, kWideScreen,
                     kCamSparate, kCamFocus, kCamFov, kCamRotate };
// The carried ones removed at load ("CamSparate" stays), in removal order.
constexpr AttributeSlot kRemovedAtLoad[] = {kReInit, kCamFov, kCamFocus, kCamRotate, kWideScreen,
                                           k2DWidth, kRenderStereo, kQuit, kWindowedResolution};

// The composition's open result that means "opened, with plug-ins missing".
constexpr CKERROR kPluginsMissing = -55;

template <typename T>
void ReleaseRef(T*& ref) {
    // Taken by reference so that the caller's pointer is cleared too; a second call on it then
    // does nothing.
    if (ref != nullptr) ref->Release();
    ref = nullptr;
}

// The game path in UTF-16 as the framework takes it; empty when it does not convert.
std::u16string WidePath(const char* path) {
    // The first call only measures. A length of -1 makes the count include the terminator, so
    // "1.vmo" gives 6 and the string is cut to 5 below.
    int n = ::MultiByteToWideChar(CP_THREAD_ACP, 0, path, -1, nullptr, 0);
    if (n <= 0) return {};
    std::u16string wide(static_cast<size_t>(n), u'\0');
    if (::MultiByteToWideChar(CP_THREAD_ACP, 0, path, -1, reinterpret_cast<LPWSTR>(wide.data()), n) != n) return {};
    wide.resize(static_cast<size_t>(n - 1));
    return wide;
}

}  // namespace

bool WriteMissingPluginLog(EngineFile* file) {
    // Binary mode writes the CR LF as given, and each log replaces the last one. The name is
    // relative, so the file lands in the current directory.
    FILE* log = std::fopen("log.txt", "wb");
    if (log == nullptr) return false;
    for (const EnginePluginNeeds& needs : FileGetMissingPlugins(file)) {
        for (size_t i = 0; i < needs.guids.size(); ++i) {
            // The flags are packed 32 to a word: plug-in 37 is bit 5 of word 1. An index past the
            // end of the flags counts as missing.
            const bool present = i / 32 < needs.present.size() && (needs.present[i / 32] >> (i % 32) & 1u) != 0;
            if (present) continue;
            std::fprintf(log, "Missing GUID: %x,%x\r\n", needs.guids[i].d1, needs.guids[i].d2);
        }
    }
    std::fclose(log);
    return false;
}

// Makes sure the framework exists, fetches its services afresh and then loads. The framework is
// created once and kept; reloads go straight to GameLoadCore and rely on the g_pUtility stored
// here.
bool CGameLaunch::LoadGame(const char* path) {
    if (g_pVelmora == nullptr && FAILED(VelmoraCreate(&g_pVelmora))) {
        g_pVelmora = nullptr;
        return false;
    }
    ICoFileSystem* fileSystem = nullptr;
    HRESULT hr = g_pVelmora->QueryInterface(IID_ICoFileSystem, reinterpret_cast<void**>(&fileSystem));
    // The new reference is already held when the old one is dropped. If the query failed, the
    // global stays null instead of keeping an outdated service.
    ReleaseRef(g_pFileSystem);
    if (FAILED(hr) || fileSystem == nullptr) return false;
    g_pFileSystem = fileSystem;
    ICoUtility* utility = nullptr;
    hr = g_pVelmora->QueryInterface(IID_ICoUtility, reinterpret_cast<void**>(&utility));
    ReleaseRef(g_pUtility);
    if (FAILED(hr) || utility == nullptr) return false;
    g_pUtility = utility;

    int openResult = 0;
    const bool loaded = GameLoadCore(path, &openResult);
    TRACE_AT("GameLaunch", kTraceInfo, "res = %d", openResult);
    if (loaded) TRACE_AT("GameLaunch", kTraceInfo, "Load Ok");
    return loaded;
}

// Tries "main.vmo" inside an archive first, then opens the path itself as a composition. It needs
// both the engine context and g_pUtility. The open result goes out through `openResult`, while the
// return value tells whether the data was loaded as well.
bool CGameLaunch::GameLoadCore(const char* path, int* openResult) {
    if (m_pContext == nullptr || g_pUtility == nullptr) return false;
    EngineFile* reader = EngineContextCreateFile(m_pContext);
    if (reader == nullptr) return false;
    ICoFile* mainFile = nullptr;
    CKERROR res = -1;
    bool opened = false;
    const std::u16string wide = WidePath(path);
    ICoFS* fs = g_pUtility->GetFS();
    // At most one game archive is open: the previous one goes before the next open.
    ReleaseRef(g_pGameArchive);
    if (!wide.empty() && fs != nullptr &&
        SUCCEEDED(fs->OpenArchive(&g_pGameArchive, reinterpret_cast<const WCHAR*>(wide.c_str()), TRUE)) &&
        g_pGameArchive != nullptr) {
        if (SUCCEEDED(g_pGameArchive->OpenFile(&mainFile, reinterpret_cast<const WCHAR*>(u"main.vmo"), GENERIC_READ,
                                               OPEN_EXISTING)) &&
            mainFile != nullptr) {
            const DWORD size = mainFile->GetLength();
            const BYTE* data = mainFile->LoadData(0, 0xFFFFFFFF);
            // A null block counts as "main.vmo did not open".
            if (data != nullptr) {
                res = FileOpenMemory(reader, data, size, 3);
                // Plug-ins missing is an open that worked: the load goes on from memory.
                opened = res == 0 || res == kPluginsMissing;
            }
        }
    }
    // Reached when the path is no archive, when the archive has no usable "main.vmo", or when the
    // engine refused the block. The result of this attempt replaces the earlier one.
    if (!opened) res = FileOpenFile(reader, path, 0x83);
    if (openResult != nullptr) *openResult = res;
    if (res == kPluginsMissing) WriteMissingPluginLog(reader);
    EngineObjectArray* array = EngineCreateObjectArray();
    // Data is loaded only from a reader that opened. Otherwise the open error is carried on, and
    // being non-zero it makes the method return false.
    const CKERROR loadResult = (res == 0 || res == kPluginsMissing) ? FileLoadData(reader, array) : res;
    EngineContextDeleteFile(m_pContext, reader);
    EngineDeleteObjectArray(array);
    // Released after the reader is deleted, because the reader may have been opened on the block
    // this file supplied.
    ReleaseRef(mainFile);
    return loadResult == 0;
}

bool CGameLaunch::StartLoadedGame(const char* path) {
    if (!LoadGame(path)) return false;
    // The first clear and present put an empty picture on the window; the second clear empties the
    // target again before FinishLoad renders into it.
    launch_render::Clear(m_pRenderContext);
    launch_render::Present(m_pRenderContext);
    launch_render::Clear(m_pRenderContext);
    return FinishLoad();
}

// Turns a loaded composition into a running level, for the first start and for every reload. It
// relies on a load that has just succeeded, and fails only when the engine has no current level.
bool CGameLaunch::FinishLoad() {
    m_pLevel = m_pContext != nullptr ? EngineContextGetCurrentLevel(m_pContext) : nullptr;
    if (m_pLevel == nullptr) {
        MessageBox("Cannot find Level.\nPlayer will quit!", "GameLaunch", MB_ICONERROR);
        return false;
    }
    launch_render::AddToLevel(m_pLevel, m_pRenderContext);
    // The first camera in the list becomes the view; a level without one keeps the current view.
    // The list belongs to this method and is deleted even when it is empty.
    if (EngineObjectArray* cameras = EngineContextGetObjectListByClass(m_pContext, CKCID_CAMERA, 1)) {
        if (ObjectArrayGetCount(cameras) > 0)
            launch_render::AttachCamera(m_pRenderContext,
                                        static_cast<CKCamera*>(ObjectArrayGetObject(cameras, m_pContext, 0)));
        EngineDeleteObjectArray(cameras);
    }
    const int curves = EngineContextGetObjectCountByClass(m_pContext, CKCID_CURVE);
    const EngineObjectId* curveIds = EngineContextGetObjectIdsByClass(m_pContext, CKCID_CURVE);
    for (int i = 0; i < curves && curveIds != nullptr; ++i) {
        auto* curve = static_cast<CK3dEntity*>(EngineContextGetObject(m_pContext, curveIds[i]));
        if (curve == nullptr) continue;
        // Curves are hidden through their mesh, so one without a mesh needs nothing done.
        if (EngineMesh* mesh = curve->GetCurrentMesh()) mesh->Show(CKHIDE);
    }
    for (int slot = 0; slot < 11; ++slot) {
        // "RenderStereo" is looked up only while stereo is on; otherwise its id stays.
        if (slot == kRenderStereo && m_bStereo == 0) continue;
        m_nAttributeTypes[slot] = AttributeManagerGetTypeByName(m_pAttributeManager, kAttributeNames[slot]);
    }
    // Clears control attributes saved with the level, so that a stored "Quit" does not close the
    // player at once. "Gate" is not in the list either, and a level saved with it changes over in
    // its first frame.
    for (AttributeSlot slot : kRemovedAtLoad) {
        // An id of 0 means "RenderStereo" was not looked up, so there is nothing to test the level
        // for.
        if (slot == kRenderStereo && m_nAttributeTypes[slot] == 0) continue;
        if (ObjectHasAttribute(static_cast<CKObject*>(m_pLevel), m_nAttributeTypes[slot]))
            ObjectRemoveAttribute(static_cast<CKObject*>(m_pLevel), m_nAttributeTypes[slot]);
    }
    EngineContextSetLastCmoLoaded(m_pContext, m_strExeDir.GetString());
    LevelLaunchScene(m_pLevel, nullptr, 0, 1);
    m_nClickMessageType = MessageManagerAddMessageType(m_pMessageManager, "OnClick");
    m_nDoubleClickMessageType = MessageManagerAddMessageType(m_pMessageManager, "OnDblClick");
    launch_render::Render(m_pRenderContext);
    m_nPlayState = 1;
    // The reset comes before play; from then on ProcessFrame finds the context playing and begins
    // to process and draw.
    EngineContextReset(m_pContext, 0);
    EngineContextPlay(m_pContext);
    return true;
}

// Gates 1, 2, 4 and 6 have files of their own. Any other number, such as 3 or -1, leads back to
// the main game file.
CString CGameLaunch::GetGateFileName(int gate) const {
    switch (gate) {
        case 1: return CString("1.vmo");
        case 2: return CString("2.vmo");
        case 4: return CString("4.vmo");
        case 6: return CString("6.vmo");
        default: return CString(m_szGameFile);
    }
}

// Replaces the running level. The old one is cleared before the new file is opened, so a failed
// load leaves no level to fall back on.
bool CGameLaunch::ReloadFrom(const CString& path) {
    if (m_pContext == nullptr) return false;
    EngineContextReset(m_pContext, 0);
    EngineContextClearAll(m_pContext);
    // Cleared along with the engine's objects, since the pointer would otherwise outlast the
    // level. After a failed load, ProcessFrame sees null and skips the attributes.
    m_pLevel = nullptr;
    ::SetCurrentDirectoryA(m_strExeDir.GetString());
    if (!GameLoadCore(path.GetString())) return false;
    launch_render::Clear(m_pRenderContext);
    launch_render::Present(m_pRenderContext);
    launch_render::Clear(m_pRenderContext);
    return FinishLoad();
}

bool CGameLaunch::ReInitCK() { return ReloadFrom(m_strExeDir + m_szGameFile); }

// The frame code ignores this result and looks at m_pLevel instead to learn whether a level was
// loaded.
bool CGameLaunch::LoadGate(int gate) {
    TRACE_AT("GameLaunch", kTraceInfo, "CGameLaunch::LoadGate m_bStereo %d", m_bStereo);
    return ReloadFrom(m_strExeDir + GetGateFileName(gate));
}
