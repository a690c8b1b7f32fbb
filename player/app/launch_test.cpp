// The launcher's engine side: the module table it registers, the display-driver test, the
// shut-down, game loading (plain compositions, the missing plug-in log, gates) and the player's
// run settings.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/engine/engine_control.h"
#include "platform/engine/engine_managers.h"
#include "platform/win32/clock.h"
#include "platform/win32/file.h"
#include "platform/win32/module.h"
#include "platform/win32/settings.h"
#include "player/app/engine_modules.h"
#include "player/cabinet/plugin.h"
#include "player/app/framework_refs.h"
#include "player/app/game_launch.h"
#include "player/app/player_settings.h"
#include "player/app/stereo_dlg.h"

#ifndef TOLVANE_SAMPLES_DIR
#error "TOLVANE_SAMPLES_DIR must name the samples folder"
#endif
#ifndef VMARC_PATH
#error "VMARC_PATH must name the archive tool"
#endif

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A launcher with an engine context but no window: what the loading and frame steps need.
class LaunchEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/launch-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldCwd_ = cwd;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        launch_.Destroy();
        framework_refs::ReleaseAll();
        EngineControlResetHooks();
        EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // The engine as InitEngine makes it, up to the managers (the render half is not there).
    void StartEngine() {
        ASSERT_EQ(EngineStartUp(), 0);
        launch_.m_pPluginManager = EngineGetPluginManager();
        launch_.RegisterPlugins();
        ASSERT_EQ(EngineCreateContext(&launch_.m_pContext, nullptr, 0), 0);
        EngineContext* c = launch_.m_pContext;
        launch_.m_pInputManager = static_cast<DX5InputManager*>(EngineContextGetManagerByGuid(c, engine_managers::kInput));
        launch_.m_pAttributeManager = EngineContextGetAttributeManager(c);
        launch_.m_pMessageManager = EngineContextGetMessageManager(c);
        launch_.m_pRenderManager = EngineContextGetRenderManager(c);
        launch_.m_pTimeManager = EngineContextGetTimeManager(c);
        launch_.m_strExeDir = (dir_ + "/").c_str();
    }

    void CopySample(const char* name, const std::string& as) {
        std::filesystem::copy_file(std::string(TOLVANE_SAMPLES_DIR) + "/demo-game/" + name, dir_ + "/" + as,
                                   std::filesystem::copy_options::overwrite_existing);
    }

    std::string dir_;
    std::string oldCwd_;
    CGameLaunch launch_;
};

TEST_F(LaunchEngineTest, RegistersTheModuleTableInOrder) {
    StartEngine();
    const std::vector<EngineModuleView> modules = EngineControlModules();
    // The 44 engine modules, then the player's own plug-in.
    ASSERT_EQ(modules.size(), 45u);
    EXPECT_EQ(EngineControlRasterizerCount(), 2);
    for (int row = 0; row < 45; ++row) {
        const engine_modules::Module& m = engine_modules::ModuleAt(row);
        SCOPED_TRACE(m.name);
        EXPECT_EQ(modules[row].name, m.name);
        ASSERT_EQ(static_cast<int>(modules[row].entries.size()), m.entries);
        for (int e = 0; e < m.entries; ++e) {
            const bool reader = m.kind == engine_modules::Kind::kReader;
            if (m.kind == engine_modules::Kind::kPlayer) {
                EXPECT_EQ(modules[row].entries[e].info.guid.d1, PlatformPluginGetInfo(0)->guid.d1);
            }
            EXPECT_EQ(modules[row].entries[e].hasReader, reader) << "entry " << e;
            // "Narratives" carries the player's own declaration function.
            EXPECT_EQ(modules[row].entries[e].hasDeclarations, e == m.declarationEntry) << "entry " << e;
        }
    }
    // Where the declaration functions sit, as the engine needs them.
    struct Row { int row; const char* name; int entry; };
    for (const Row& r : {Row{14, "DX9VideoManager", 1}, Row{20, "Collision", 2}, Row{31, "Shaders", 1},
                         Row{15, "3DTransfo", 0}, Row{0, "ck2_3d", -1}, Row{1, "Virtools Reader", -1}}) {
        EXPECT_STREQ(engine_modules::ModuleAt(r.row).name, r.name);
        EXPECT_EQ(engine_modules::ModuleAt(r.row).declarationEntry, r.entry) << r.name;
    }
    EXPECT_STREQ(engine_modules::ModuleAt(44).name, "Quandel");
}

TEST(DisplayDriverTest, UsableOnlyWithHardwareNoSoftwareAndADevice) {
    struct Case { int32_t hardware; int32_t software; uint32_t caps; bool usable; };
    const Case cases[] = {
        {1, 0, 0x20, true},   {1, 0, 0x800, true}, {1, 0, 0x820, true}, {7, 0, 0x20 | 0x1, true},
        {0, 0, 0x20, false},  {1, 1, 0x20, false}, {1, 0, 0x0, false},  {1, 0, 0x400, false},
        {-1, 0, 0x800, true}, {1, -5, 0x820, false},
    };
    for (const Case& c : cases) {
        EngineDriverDescription d;
        d.hardware = c.hardware;
        d.software = c.software;
        d.caps = c.caps;
        EXPECT_EQ(CGameLaunch::IsUsableDriver(&d), c.usable)
            << c.hardware << " " << c.software << " 0x" << std::hex << c.caps;
    }
    EXPECT_FALSE(CGameLaunch::IsUsableDriver(nullptr));
}

TEST_F(LaunchEngineTest, DestroyClosesOnceAndClearsThePointersEvenAfterAnException) {
    StartEngine();
    launch_.Destroy();
    EXPECT_EQ(launch_.m_pContext, nullptr);
    EXPECT_EQ(launch_.m_pInputManager, nullptr);
    EXPECT_EQ(EngineGetPluginManager(), nullptr);
    launch_.Destroy();  // nothing left: no second close

    StartEngine();
    EngineControlThrowOnNextClose();
    launch_.Destroy();
    EXPECT_EQ(launch_.m_pContext, nullptr);
    EXPECT_EQ(launch_.m_pPluginManager, nullptr);
    EXPECT_EQ(launch_.m_pTimeManager, nullptr);
    launch_.Destroy();
    EngineShutdown();
}

TEST_F(LaunchEngineTest, LoadsAPlainCompositionAndLogsTheMissingPlugin) {
    StartEngine();
    CopySample("main.vmo", "Tesselink.vmo");
    const std::string path = dir_ + "/Tesselink.vmo";
    ASSERT_TRUE(launch_.LoadGame(path.c_str()));
    // Not an archive: nothing stays open, and the level is current.
    EXPECT_EQ(g_pGameArchive, nullptr);
    EXPECT_NE(g_pVelmora, nullptr);
    EXPECT_NE(g_pUtility, nullptr);
    EXPECT_NE(g_pFileSystem, nullptr);
    EXPECT_NE(EngineContextGetCurrentLevel(launch_.m_pContext), nullptr);
    // One plug-in of the sample has no module: one line, CR LF, in the current directory.
    EXPECT_EQ(ReadAll(dir_ + "/log.txt"), "Missing GUID: 13572468,2468ace0\r\n");

    // The framework is made once; the services are queried again on every load.
    IVelmora* first = g_pVelmora;
    ASSERT_TRUE(launch_.LoadGame(path.c_str()));
    EXPECT_EQ(g_pVelmora, first);
}

// Writes an archive at `path` holding `entries` (name, bytes) through the framework.
void MakeArchive(const std::string& path, const std::vector<std::pair<std::u16string, std::string>>& entries) {
    IVelmora* velmora = nullptr;
    ASSERT_TRUE(SUCCEEDED(VelmoraCreate(&velmora)));
    ICoUtility* utility = nullptr;
    ASSERT_TRUE(SUCCEEDED(velmora->QueryInterface(IID_ICoUtility, reinterpret_cast<void**>(&utility))));
    const std::u16string wide(path.begin(), path.end());
    ICoStorage* archive = nullptr;
    ASSERT_TRUE(SUCCEEDED(utility->GetFS()->CreateArchive(&archive, reinterpret_cast<const WCHAR*>(wide.c_str()), 0, 4096)));
    for (const auto& [name, bytes] : entries) {
        ICoFile* file = nullptr;
        ASSERT_TRUE(SUCCEEDED(archive->OpenFile(&file, reinterpret_cast<const WCHAR*>(name.c_str()), GENERIC_WRITE,
                                                CREATE_ALWAYS)));
        EXPECT_EQ(file->WriteBytes(bytes.data(), static_cast<DWORD>(bytes.size())), bytes.size());
        file->Release();
    }
    EXPECT_TRUE(SUCCEEDED(archive->Commit()));
    archive->Release();
    utility->Release();
    velmora->Release();
}

TEST_F(LaunchEngineTest, LoadsMainVmoFromTheGameArchiveAndKeepsOneArchiveOpen) {
    StartEngine();
    const std::string game = dir_ + "/Tesselink.vmo";
    MakeArchive(game, {{u"main.vmo", ReadAll(std::string(TOLVANE_SAMPLES_DIR) + "/demo-game/main.vmo")}});
    ASSERT_TRUE(launch_.LoadGame(game.c_str()));
    // Read from the archive (which stays open for later loads), the plug-in still missing.
    EXPECT_NE(g_pGameArchive, nullptr);
    EXPECT_NE(EngineContextGetCurrentLevel(launch_.m_pContext), nullptr);
    EXPECT_EQ(ReadAll(dir_ + "/log.txt"), "Missing GUID: 13572468,2468ace0\r\n");

    // Three reloads in a row: one descriptor of the game file stays open.
    std::snprintf(launch_.m_szGameFile, sizeof launch_.m_szGameFile, "%s", "Tesselink.vmo");
    for (int i = 0; i < 3; ++i) launch_.ReInitCK();
    int open = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(fd.path(), ec) == std::filesystem::path(game)) ++open;
    }
    EXPECT_EQ(open, 1);
}

TEST_F(LaunchEngineTest, AnArchiveWithoutMainVmoFallsBackToThePlainLoad) {
    StartEngine();
    const std::string game = dir_ + "/Tesselink.vmo";
    MakeArchive(game, {{u"other.vmo", "VMCOMP 1\n"}});
    // The archive is no composition, so the engine refuses the plain load.
    EXPECT_FALSE(launch_.LoadGame(game.c_str()));
    EXPECT_EQ(EngineContextGetCurrentLevel(launch_.m_pContext), nullptr);
}

TEST_F(LaunchEngineTest, RefusesWhatIsNoComposition) {
    StartEngine();
    struct Case { const char* name; std::string bytes; };
    const Case cases[] = {
        {"random.vmo", std::string("\x13\x8f\x00\xfe garbage \x01\x02", 15)},
        {"empty.vmo", ""},
        {"fake-archive.vmo", std::string("VMARC\x01\x00\x00 broken", 15)},
    };
    for (const Case& c : cases) {
        const std::string path = dir_ + "/" + c.name;
        std::ofstream(path, std::ios::binary) << c.bytes;
        EXPECT_FALSE(launch_.LoadGame(path.c_str())) << c.name;
        EXPECT_EQ(g_pGameArchive, nullptr) << c.name;
    }
    const std::string missing = dir_ + "/none.vmo";
    EXPECT_FALSE(launch_.LoadGame(missing.c_str()));
}

TEST_F(LaunchEngineTest, GateFileNames) {
    std::snprintf(launch_.m_szGameFile, sizeof launch_.m_szGameFile, "%s", "Tesselink.vmo");
    struct Case { int gate; const char* file; };
    for (const Case& c : {Case{1, "1.vmo"}, Case{2, "2.vmo"}, Case{4, "4.vmo"}, Case{6, "6.vmo"},
                          Case{0, "Tesselink.vmo"}, Case{3, "Tesselink.vmo"}, Case{5, "Tesselink.vmo"},
                          Case{-1, "Tesselink.vmo"}, Case{7, "Tesselink.vmo"}}) {
        EXPECT_STREQ(launch_.GetGateFileName(c.gate).GetString(), c.file) << c.gate;
    }
}

TEST_F(LaunchEngineTest, AFailedGateLeavesNoLevel) {
    StartEngine();
    std::snprintf(launch_.m_szGameFile, sizeof launch_.m_szGameFile, "%s", "Tesselink.vmo");
    CopySample("main.vmo", "Tesselink.vmo");
    ASSERT_TRUE(launch_.LoadGame((dir_ + "/Tesselink.vmo").c_str()));
    // No "1.vmo" beside the game: the engine is cleared and no level is left.
    EXPECT_FALSE(launch_.LoadGate(1));
    EXPECT_EQ(launch_.m_pLevel, nullptr);
}

TEST(PlayerSettingsTest, PeerCloseTag) {
    struct Case { const char* text; bool set; uint32_t tag; };
    const Case cases[] = {
        {nullptr, false, 0},     {"", false, 0},          {"0", false, 0},          {"0x0", false, 0},
        {"1", true, 1},          {"4294967295", true, 0xFFFFFFFFu}, {"4294967296", false, 0},
        {"0x1234abcd", true, 0x1234ABCDu}, {"0XFF", true, 0xFF}, {"0x", false, 0}, {"-1", false, 0},
        {" 5", false, 0},        {"5 ", false, 0},        {"12ab", false, 0},       {"0x1g", false, 0},
        {"99999999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        const std::optional<uint32_t> tag = player_settings::ParsePeerCloseTag(c.text);
        EXPECT_EQ(tag.has_value(), c.set) << (c.text ? c.text : "(unset)");
        if (tag && c.set) {
            EXPECT_EQ(*tag, c.tag) << c.text;
        }
    }
}

TEST(PlayerSettingsTest, FrameLimit) {
    struct Case { const char* text; uint64_t limit; };
    for (const Case& c : {Case{nullptr, 0}, Case{"", 0}, Case{"0", 0}, Case{"600", 600}, Case{"0x10", 16},
                          Case{"abc", 0}, Case{"-3", 0}, Case{"1", 1}}) {
        EXPECT_EQ(player_settings::ParseFrameLimit(c.text), c.limit) << (c.text ? c.text : "(unset)");
    }
}

}  // namespace

namespace {

// A level carrying `attributes` (lines "attribute NAME VALUE" or "attribute NAME"), with every
// control attribute type declared.
std::string LevelWith(const std::string& attributes) {
    return "VMCOMP 1\n"
           "attribute-type \"Quit\"\n"
           "attribute-type \"Windowed Resolution\" \"Vector 2D\"\n"
           "attribute-type \"ReInitCK\"\n"
           "attribute-type \"Gate\" \"Integer\"\n"
           "attribute-type \"RenderStereo\" \"Integer\"\n"
           "attribute-type \"2DWidth\" \"Integer\"\n"
           "attribute-type \"WideScreen\" \"Integer\"\n"
           "attribute-type \"CamSparate\" \"Integer\"\n"
           "attribute-type \"CamFocus\" \"Integer\"\n"
           "attribute-type \"CamFOV\" \"Integer\"\n"
           "attribute-type \"CamRotate\" \"Integer\"\n"
           "level @level \"L\"\n" +
           attributes +
           "  start-scene @main\n"
           "scene @main \"Main\"\n";
}

TEST_F(LaunchEngineTest, OneControlAttributeActsPerFrame) {
    StartEngine();
    CStereoDlg dialog;
    launch_.m_pStereoDlg = &dialog;
    const std::string path = dir_ + "/level.vmo";
    std::ofstream(path, std::ios::binary) << LevelWith(
        "  attribute \"CamFOV\" \"9000\"\n"
        "  attribute \"CamRotate\" \"200\"\n"
        "  attribute \"2DWidth\" \"48\"\n"
        "  attribute \"WideScreen\" \"1\"\n"
        "  attribute \"CamSparate\" \"1300\"\n");
    ASSERT_TRUE(launch_.LoadGame(path.c_str()));
    ASSERT_TRUE(launch_.FinishLoad());
    CKObject* level = launch_.m_pLevel;
    ASSERT_NE(level, nullptr);
    auto carried = [&](const char* name) {
        return ObjectHasAttribute(level, AttributeManagerGetTypeByName(launch_.m_pAttributeManager, name));
    };
    // Removed at load: the camera and stereo attributes; "CamSparate" stays.
    EXPECT_FALSE(carried("CamFOV"));
    EXPECT_FALSE(carried("WideScreen"));
    ASSERT_TRUE(carried("CamSparate"));
    launch_.ProcessFrame();
    EXPECT_FALSE(carried("CamSparate"));
    EXPECT_FLOAT_EQ(dialog.m_fEyeSeparation, 1.3f);

    // Set again while playing: one per frame, in the table's order.
    struct Step { const char* attribute; const char* value; std::function<void()> check; };
    const Step steps[] = {
        {"2DWidth", "48", [&] { EXPECT_EQ(dialog.m_n2DOffset, 48); }},
        {"WideScreen", "1", [&] { EXPECT_TRUE(dialog.m_bMono); }},
        {"CamRotate", "200", [&] { EXPECT_FLOAT_EQ(dialog.m_fRotate, 0.2f); EXPECT_FALSE(dialog.m_bUseFocus); }},
        {"CamFocus", "5000", [&] { EXPECT_FLOAT_EQ(dialog.m_fFocus, 5.0f); EXPECT_TRUE(dialog.m_bUseFocus); }},
        {"CamFOV", "9000", [&] { EXPECT_FLOAT_EQ(dialog.m_fFOV, 90.0f); }},
    };
    for (const Step& s : steps) {
        const int32_t type = AttributeManagerGetTypeByName(launch_.m_pAttributeManager, s.attribute);
        ASSERT_EQ(ObjectSetAttribute(level, type, s.value), 0) << s.attribute;
    }
    for (const Step& s : steps) {
        SCOPED_TRACE(s.attribute);
        launch_.ProcessFrame();
        EXPECT_FALSE(carried(s.attribute));
        s.check();
    }
    launch_.m_pStereoDlg = nullptr;
}

TEST_F(LaunchEngineTest, GateAttributeLoadsTheGateLevel) {
    StartEngine();
    std::snprintf(launch_.m_szGameFile, sizeof launch_.m_szGameFile, "%s", "Tesselink.vmo");
    const std::string path = dir_ + "/Tesselink.vmo";
    std::ofstream(path, std::ios::binary) << LevelWith("  attribute \"Gate\" \"1\"\n");
    std::string gateLevel = LevelWith("");
    gateLevel.replace(gateLevel.find("\"L\""), 3, "\"Gate 1\"");
    std::ofstream(dir_ + "/1.vmo", std::ios::binary) << gateLevel;
    ASSERT_TRUE(launch_.LoadGame(path.c_str()));
    ASSERT_TRUE(launch_.FinishLoad());
    // "Gate" is not removed at load: it acts in the first frame.
    EXPECT_STREQ(launch_.m_pLevel->GetName(), "L");
    launch_.ProcessFrame();
    ASSERT_NE(launch_.m_pLevel, nullptr);
    EXPECT_STREQ(launch_.m_pLevel->GetName(), "Gate 1");
    EXPECT_EQ(std::string(EngineContextGetLastCmoLoaded(launch_.m_pContext)), dir_ + "/");
    const int32_t gate = AttributeManagerGetTypeByName(launch_.m_pAttributeManager, "Gate");
    EXPECT_FALSE(ObjectHasAttribute(launch_.m_pLevel, gate));
}

}  // namespace

namespace {

// "RenderStereo" is looked up at load only while stereo is on: loaded with stereo off it stays on
// the level and never acts; loaded with stereo on it is removed at load and, set again while
// playing, switches stereo each time.
TEST_F(LaunchEngineTest, RenderStereoActsOnlyWhenStereoWasOnAtLoad) {
    StartEngine();
    const std::string path = dir_ + "/level.vmo";
    std::ofstream(path, std::ios::binary) << LevelWith("  attribute \"RenderStereo\" \"1\"\n");
    auto carried = [&] {
        return ObjectHasAttribute(launch_.m_pLevel,
                                  AttributeManagerGetTypeByName(launch_.m_pAttributeManager, "RenderStereo"));
    };
    auto set = [&](const char* value) {
        const int32_t type = AttributeManagerGetTypeByName(launch_.m_pAttributeManager, "RenderStereo");
        ASSERT_EQ(ObjectSetAttribute(launch_.m_pLevel, type, value), 0);
    };

    launch_.m_bStereo = 0;
    ASSERT_TRUE(launch_.LoadGame(path.c_str()));
    ASSERT_TRUE(launch_.FinishLoad());
    EXPECT_TRUE(carried());
    for (int i = 0; i < 3; ++i) launch_.ProcessFrame();
    EXPECT_TRUE(carried());
    EXPECT_EQ(launch_.m_bStereo, 0);

    launch_.m_bStereo = 1;
    ASSERT_TRUE(launch_.LoadGame(path.c_str()));
    ASSERT_TRUE(launch_.FinishLoad());
    EXPECT_FALSE(carried());
    EXPECT_EQ(launch_.m_bStereo, 1);
    struct Step { const char* value; int32_t stereo; };
    for (const Step& s : {Step{"0", 0}, Step{"7", 1}, Step{"0", 0}}) {
        SCOPED_TRACE(s.value);
        set(s.value);
        launch_.ProcessFrame();
        EXPECT_FALSE(carried());
        EXPECT_EQ(launch_.m_bStereo, s.stereo);
    }
}

// Runs vmarc with `args` and answers its exit status.
int RunVmarc(const std::vector<std::string>& args) {
    std::string command = VMARC_PATH;
    for (const std::string& a : args) command += " '" + a + "'";
    command += " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// "main.vmo" from a regular, a level-9 and a compact archive made with vmarc: the game file is no
// composition, so only the archive road can load it; what loads is exactly the sample's game.
TEST_F(LaunchEngineTest, LoadsMainVmoFromEveryArchiveKind) {
    StartEngine();
    CopySample("main.vmo", "plain.vmo");
    ASSERT_TRUE(launch_.LoadGame((dir_ + "/plain.vmo").c_str()));
    // What the engine holds, in its canonical form.
    const std::string plain = EngineControlSaveComposition(launch_.m_pContext);
    ASSERT_NE(plain.find("Tesselink Demo"), std::string::npos);

    std::filesystem::create_directory(dir_ + "/src");
    CopySample("main.vmo", "src/main.vmo");
    struct Case { const char* name; std::vector<std::string> options; };
    const Case cases[] = {
        {"regular", {}},
        {"level 9", {"--level", "9"}},
        {"compact", {"--compact"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string game = dir_ + "/" + c.name + ".vma";
        std::vector<std::string> args = {"create"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(game);
        args.push_back(dir_ + "/src");
        ASSERT_EQ(RunVmarc(args), 0);
        std::filesystem::remove(dir_ + "/log.txt");
        EngineContextClearAll(launch_.m_pContext);
        ASSERT_TRUE(launch_.LoadGame(game.c_str()));
        EXPECT_NE(g_pGameArchive, nullptr);
        // Loaded with the plug-in missing (-55 is the open result): the log is written.
        EXPECT_EQ(ReadAll(dir_ + "/log.txt"), "Missing GUID: 13572468,2468ace0\r\n");
        EXPECT_EQ(EngineControlSaveComposition(launch_.m_pContext), plain);
    }
}

}  // namespace

namespace {

// The sample game as the frame loop plays it, one Process per frame (no frame-rate limit, the
// process clock held so no timed directive falls due): its frame timeline reaches the stereo
// values in order, then gate 1 loads the gate level.
TEST_F(LaunchEngineTest, TheSampleGamesTimelineSetsTheStereoValuesThenTakesTheGate) {
    struct Unlimited {
        Unlimited() {
            plat::SetSettingOverride("VELMORA_ENGINE_PROCESS_HZ", "0");
            plat::SetSettingOverride("VELMORA_ENGINE_RENDER_HZ", "0");
        }
        ~Unlimited() {
            plat::ClockSetManual(false);
            plat::ClearSettingOverride("VELMORA_ENGINE_PROCESS_HZ");
            plat::ClearSettingOverride("VELMORA_ENGINE_RENDER_HZ");
        }
    } unlimited;
    StartEngine();
    plat::ClockSetManual(true);
    CStereoDlg dialog;
    dialog.m_fEyeSeparation = 0.0f;
    launch_.m_pStereoDlg = &dialog;
    std::snprintf(launch_.m_szGameFile, sizeof launch_.m_szGameFile, "%s", "Tesselink.vmo");
    CopySample("main.vmo", "Tesselink.vmo");
    CopySample("1.vmo", "1.vmo");
    ASSERT_TRUE(launch_.LoadGame((dir_ + "/Tesselink.vmo").c_str()));
    ASSERT_TRUE(launch_.FinishLoad());

    struct Step {
        int frames;  // frames played in all when the values are looked at
        float fov, eyeSeparation;
        int32_t offset2D;
        bool mono;
        const char* level;
    };
    const Step steps[] = {
        {5, 65.0f, 0.65f, 32, false, "Tesselink Demo"},   // the level's own "CamSparate" 650
        {27, 90.0f, 0.65f, 32, false, "Tesselink Demo"},  // frame 20 "CamFOV" 9000
        {42, 90.0f, 1.0f, 32, false, "Tesselink Demo"},   // frame 35 "CamSparate" 1000
        {60, 90.0f, 1.0f, 48, false, "Tesselink Demo"},   // frame 50 "2DWidth" 48
        {78, 90.0f, 1.0f, 48, true, "Tesselink Demo"},    // frame 70 "WideScreen" 1
        {95, 90.0f, 1.0f, 48, false, "Tesselink Demo"},   // frame 85 "WideScreen" 0
        {160, 90.0f, 1.0f, 48, false, "Gate 1"},          // frame 150 "Gate" 1
    };
    int played = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.frames);
        for (; played < s.frames; ++played) launch_.ProcessFrame();
        EXPECT_FLOAT_EQ(dialog.m_fFOV, s.fov);
        EXPECT_FLOAT_EQ(dialog.m_fEyeSeparation, s.eyeSeparation);
        EXPECT_EQ(dialog.m_n2DOffset, s.offset2D);
        EXPECT_EQ(dialog.m_bMono, s.mono);
        ASSERT_NE(launch_.m_pLevel, nullptr);
        EXPECT_STREQ(launch_.m_pLevel->GetName(), s.level);
    }
    launch_.m_pStereoDlg = nullptr;
}

}  // namespace
