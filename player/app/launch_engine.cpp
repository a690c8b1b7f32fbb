// The launcher's engine start-up and shut-down, its message boxes and the start-up road.
#include <cstring>
#include <exception>

#include "platform/d3d9/d3d9.h"
#include "platform/engine/engine_managers.h"
#include "platform/win32/file.h"
#include "platform/win32/work_item.h"
#include "player/app/debug_trace.h"
#include "player/app/engine_modules.h"
#include "player/app/game_launch.h"
#include "player/app/launch_render.h"
#include "player/app/player_settings.h"

namespace {

constexpr char kBoxTitle[] = "GameLaunch";

// Table rows of each registration group ([first, last) of the module table).
constexpr int kRenderRows[2] = {0, 1};
// The ranges adjoin, each ending where the next begins: rows 1 to 8 are readers, 9 to 14 managers
// and 15 to 44 behaviors, after row 0 for the render engine. A row put into the table shifts every
// bound after it, and the bounds have to move together or a module is registered twice or left
// out.
constexpr int kReaderRows[2] = {1, 9};
constexpr int kManagerRows[2] = {9, 15};
constexpr int kBehaviorRows[2] = {15, 45};

// Copies the bytes out instead of casting the pointer, so neither alignment nor type aliasing
// matters. The offset counts bytes, not words, and the result is unsigned, so a stored -1 reads as
// a large non-zero value.
uint32_t WordAt(const EngineDriverDescription* d, size_t offset) {
    uint32_t word = 0;
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(d) + offset, sizeof word);
    return word;
}

}  // namespace

// Destroy may already have run; the null m_pContext it leaves makes this second call stop before
// the engine part.
CGameLaunch::~CGameLaunch() { Destroy(); }

int CGameLaunch::ShowMessage(const char* text, UINT flags) { return MessageBox(text, kBoxTitle, flags); }

bool CGameLaunch::IsFullScreen() {
    return m_pRenderContext != nullptr && launch_render::IsFullScreen(m_pRenderContext);
}

// Shuts down in the reverse order of InitEngine: level contents first, then the render context,
// then the engine context, then the engine itself. It also copes with an InitEngine that stopped
// half-way, since the render context is destroyed only if both it and its manager exist.
void CGameLaunch::Destroy() {
    // The eye textures hold their own reference on the device, so they may go first.
    ReleaseRenderTextures();
    if (m_pContext == nullptr) return;
    // Work items of the building blocks (background loads) end first: none may reach the
    // context once it is closed. Their completions are discarded with the context.
    plat::WaitForWorkItems();
    try {
        EngineContextReset(m_pContext, 0);
        EngineContextClearAll(m_pContext);
        // The render manager is reached through the context, so the render context has to go while
        // that context is still open.
        if (m_pRenderManager != nullptr && m_pRenderContext != nullptr)
            launch_render::DestroyRenderContext(m_pRenderManager, m_pRenderContext);
        EngineCloseContext(m_pContext);
        EngineShutdown();
    } catch (...) {
        TRACE_AT("GameLaunch", kTraceError, "CGameLaunch::Destroy catch CKContext");
    }
    // Cleared after an exception too, so a second call never closes a half-closed engine again.
    m_pPluginManager = nullptr;
    m_pContext = nullptr;
    m_pRenderContext = nullptr;
    m_pMessageManager = nullptr;
    m_pRenderManager = nullptr;
    m_pTimeManager = nullptr;
    m_pAttributeManager = nullptr;
    m_pInputManager = nullptr;
    m_pLevel = nullptr;
}

// Start-up in the order the steps depend on each other. m_strExeDir must be set before InitEngine
// builds the search paths from it, and it must end in a separator, because file names are appended
// to it directly. A false result can leave a partly built engine behind, which Destroy takes down.
bool CGameLaunch::StartGame() {
    InitExeDirectory();
    m_nFrameLimit = player_settings::FrameLimit();
    LoadSettings(game_config::kFileName);
    ApplyWindowStyle();
    if (!InitEngine()) return false;
    const CString path = m_strExeDir + m_szGameFile;
    DWORD attributes = ::GetFileAttributesA(path.GetString());
    // A folder with the game's name is turned away like a missing file, before any load begins.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        ShowMessage("Game Vmo File Is not Exist !", MB_ICONERROR);
        return false;
    }
    return StartLoadedGame(path.GetString());
}

bool CGameLaunch::InitEngine() {
    EngineStartUp();
    m_pPluginManager = EngineGetPluginManager();
    // Registration sits between engine start-up and the creation of the context, so the modules
    // are already known when the context and its managers are asked for.
    RegisterPlugins();
    if (EngineCreateContext(&m_pContext, m_hWnd, 0) != 0 || m_pContext == nullptr) {
        // Put back to null even if the call stored something before failing, because Destroy and
        // ProcessFrame take a non-null m_pContext for a working engine.
        m_pContext = nullptr;
        MessageBox("Unable to initialize CK Engine.\nPlayer will quit!", kBoxTitle, MB_ICONERROR);
        return false;
    }
    if (EnginePathManager* paths = EngineContextGetPathManager(m_pContext)) {
        const CString textures = m_strExeDir + m_szTexturePath;
        PathManagerAddPath(paths, 0, textures.GetString());
        // An empty setting is skipped; otherwise the launcher's own folder would become the sound
        // path.
        if (m_szSoundPath[0] != '\0') {
            const CString sounds = m_strExeDir + m_szSoundPath;
            PathManagerAddPath(paths, 2, sounds.GetString());
        }
    }
    m_pInputManager =
        static_cast<DX5InputManager*>(EngineContextGetManagerByGuid(m_pContext, engine_managers::kInput));
    m_pAttributeManager = EngineContextGetAttributeManager(m_pContext);
    m_pMessageManager = EngineContextGetMessageManager(m_pContext);
    m_pRenderManager = EngineContextGetRenderManager(m_pContext);
    m_pTimeManager = EngineContextGetTimeManager(m_pContext);
    // All five are required here, so later code such as ProcessFrame can pass m_pTimeManager on
    // without testing it.
    if (m_pInputManager == nullptr || m_pAttributeManager == nullptr || m_pMessageManager == nullptr ||
        m_pRenderManager == nullptr || m_pTimeManager == nullptr) {
        MessageBox("Unable to initialize Managers.\nPlayer will quit!", kBoxTitle, MB_ICONERROR);
        return false;
    }
    // Has to come before the render context is created, since it stores the m_nDisplayDriver used
    // there.
    if (!SelectDisplayDriver()) {
        MessageBox("Unable to initialize display driver.\nPlayer will quit!", kBoxTitle, MB_ICONERROR);
        return false;
    }
    m_pRenderContext = launch_render::CreateRenderContext(m_pRenderManager, m_hWnd, m_nDisplayDriver,
                                                          m_nWindowWidth, m_nWindowHeight);
    if (m_pRenderContext == nullptr) {
        MessageBox("Cannot initialize RenderContext.\nPlayer will quit!", kBoxTitle, MB_ICONERROR);
        return false;
    }
    // In this mode the target is twice the stereo width: 800 by 600 gives 1600 by 600. The context
    // was created at window size, so both branches set the final size.
    if (m_bStereo != 0 && m_nStereoMode == 1)
        launch_render::Resize(m_pRenderContext, 2 * m_nStereoWidth, m_nStereoHeight);
    else
        launch_render::Resize(m_pRenderContext, m_nWindowWidth, m_nWindowHeight);
    return true;
}

// The groups go in by ascending table row, which makes the engine's module list match the table,
// rows 0 to 44.
void CGameLaunch::RegisterPlugins() {
    RegisterRenderEnginePlugin();
    RegisterReaderPlugins();
    RegisterManagerPlugins();
    RegisterBehaviorPlugins();
}

void CGameLaunch::RegisterRenderEnginePlugin() {
    // The "DirectX 9" rasterizer with its software Direct3D 9 device, then "OpenGL 1.5".
    PluginManagerAddRasterizer(m_pPluginManager, D3D9Rasterizer());
    PluginManagerAddRasterizer(m_pPluginManager, EngineRasterizerOpenGL());
    engine_modules::RegisterRange(m_pPluginManager, kRenderRows[0], kRenderRows[1]);
}

void CGameLaunch::RegisterReaderPlugins() {
    engine_modules::RegisterRange(m_pPluginManager, kReaderRows[0], kReaderRows[1]);
}

void CGameLaunch::RegisterManagerPlugins() {
    engine_modules::RegisterRange(m_pPluginManager, kManagerRows[0], kManagerRows[1]);
}

void CGameLaunch::RegisterBehaviorPlugins() {
    // The last row is the player's own plug-in, registered through its own function.
    engine_modules::RegisterRange(m_pPluginManager, kBehaviorRows[0], kBehaviorRows[1]);
}

bool CGameLaunch::IsUsableDriver(const EngineDriverDescription* d) {
    if (d == nullptr) return false;
    // The words at byte offsets 16 and 152 must qualify and the one at 40 must be zero, so a
    // change in the description's layout breaks this test. Either flag is enough: 0x820 and 0x20
    // pass, while 0x400 shares no bit with them and fails.
    return WordAt(d, 16) != 0 && WordAt(d, 40) == 0 && (WordAt(d, 152) & (0x20u | 0x800u)) != 0;
}

// The first usable driver in the engine's order wins. With no drivers, or none usable,
// m_nDisplayDriver keeps its old value and InitEngine gives up.
bool CGameLaunch::SelectDisplayDriver() {
    const int count = launch_render::GetDriverCount(m_pRenderManager);
    for (int i = 0; i < count; ++i) {
        if (IsUsableDriver(launch_render::GetDriverDescription(m_pRenderManager, i))) {
            m_nDisplayDriver = i;
            return true;
        }
    }
    return false;
}
