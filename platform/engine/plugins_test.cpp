/*
 * Checks plugin registration, context creation and shut-down, and the behaviour of the managers a
 * context hands out. The Plugins tests start the engine with an empty plugin table, mostly fill it
 * through RegisterLikeThePlayer, and then create contexts, which is when the player's callbacks
 * run and log themselves in g_calls. The Managers tests take a ready context from an
 * EngineTestBench instead. The last two tests use no fixture and set up what they need themselves.
 * Throughout, order matters: start up, register, create a context, close it or shut down.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/engine/context.h"
#include "platform/engine/engine_control.h"
#include "platform/win32/clock.h"
#include "platform/win32/settings.h"

namespace {

// Log shared by the three player callbacks below, in call order. SetUp empties it, so a test
// compares the whole log rather than searching it.
std::vector<std::string> g_calls;

void PlayerDeclarations(EngineDeclarationList*) { g_calls.push_back("declare"); }
CKERROR PlayerInit(EngineContext*) {
    g_calls.push_back("init");
    return 0;
}
CKERROR PlayerExit(EngineContext*) {
    g_calls.push_back("exit");
    return 0;
}

const EnginePluginInfo* PlayerInfo() {
    static EnginePluginInfo info;
    // The static record is filled afresh on every call, so a test that edits it through the
    // returned pointer does not affect the next caller. Every call returns the same address, which
    // TheInformationRecordIsCopied depends on.
    info = EnginePluginInfo();
    info.guid = EngineGuid(0x37491557, 0x6C6235E6);
    info.type = ENGINE_PLUGIN_BEHAVIOR;
    info.version = 0x00010000;
    info.description = "Platform Controller";
    info.author = "brelmotavinquer";
    info.summary = "Game Platform";
    info.init = PlayerInit;
    info.exit = PlayerExit;
    return &info;
}

// Registers the 44 engine modules and the player's own, as the player's start-up does.
void RegisterLikeThePlayer() {
    EnginePluginManager* pm = EngineGetPluginManager();
    // A failed ASSERT returns from this helper only, not from the test that called it, and it
    // needs a function returning void.
    ASSERT_NE(pm, nullptr);
    PluginManagerAddRasterizer(pm, EngineRasterizerDirectX9());
    PluginManagerAddRasterizer(pm, EngineRasterizerOpenGL());
    // Modules are registered in index order, which fixes their positions in EngineControlModules:
    // 0 to 43 here, and the player's own module last at 44.
    for (int m = 0; m < kEngineStandInModuleCount; ++m) {
        for (int i = 0; i < EngineModuleEntryCount(m); ++i)
            ASSERT_EQ(PluginManagerAddStaticEntry(pm, i, EngineModuleGetPluginInfo(m, i), EngineModuleDeclarationFunction(m, i),
                                                  EngineModuleReaderFactory(m)),
                      ENGINE_OK);
        // Registration comes after the entries are added because it claims them by count: the
        // count must match what was added since the last module, as RegistrationErrors shows.
        ASSERT_EQ(PluginManagerRegisterStatic(pm, EngineModuleName(m), EngineModuleEntryCount(m)), ENGINE_OK);
    }
    ASSERT_EQ(PluginManagerAddStaticEntry(pm, 0, PlayerInfo(), PlayerDeclarations, nullptr), ENGINE_OK);
    ASSERT_EQ(PluginManagerRegisterStatic(pm, "Quandel", 1), ENGINE_OK);
}

class Plugins : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        EngineControlResetHooks();
        // Shutting down before starting gives each test an empty plugin table, whatever ran before
        // it. RegistrationErrors needs this, since it expects no modules at all.
        EngineShutdown();
        ASSERT_EQ(EngineStartUp(), ENGINE_OK);
    }
    void TearDown() override {
        EngineShutdown();
        EngineControlResetHooks();
    }
};

TEST_F(Plugins, ThePlayersTableRegistersInOrder) {
    RegisterLikeThePlayer();
    const auto modules = EngineControlModules();
    // 44 engine modules plus the player's one. The names are checked at both ends of the table, so
    // a shifted or missing module shows up.
    ASSERT_EQ(modules.size(), 45u);
    EXPECT_EQ(modules[0].name, "ck2_3d");
    EXPECT_EQ(modules[1].name, "Virtools Reader");
    EXPECT_EQ(modules[43].name, "Database");
    EXPECT_EQ(modules[44].name, "Quandel");
    EXPECT_EQ(EngineControlRasterizerCount(), 2);
    int entries = 0;
    std::set<EngineGuid> guids;
    for (const auto& m : modules)
        for (const auto& e : m.entries) {
            ++entries;
            guids.insert(e.info.guid);
        }
    // The player adds one entry, so the 44 engine modules contribute 66 between them.
    EXPECT_EQ(entries, 67);
    EXPECT_EQ(guids.size(), 67u);  // distinct per entry
    // Which entries carry declaration functions and reader factories.
    struct Row {
        const char* name;
        // One flag per entry in entry order, so the length of this vector also states how many
        // entries the module must have.
        std::vector<bool> declarations;
        // One flag is enough for a whole module, because RegisterLikeThePlayer passes the same
        // reader factory for all of its entries.
        bool reader;
    };
    const Row rows[] = {
        {"ck2_3d", {false}, false},          {"Virtools Reader", {false, false, false, false}, true},
        {"Wav Reader", {false, false, false}, true}, {"InputManager", {false}, false},
        {"DX9VideoManager", {false, true}, false}, {"3DTransfo", {true, false}, false},
        {"Collision", {false, false, true}, false}, {"Shaders", {false, true}, false},
        {"Narratives", {true}, false},      {"Quandel", {true}, false},
    };
    for (const Row& r : rows) {
        auto it = std::find_if(modules.begin(), modules.end(), [&](auto& m) { return m.name == r.name; });
        // These two ASSERTs guard what follows: the first stops before the end iterator is
        // dereferenced, the second before entries are indexed by the row's length.
        ASSERT_NE(it, modules.end()) << r.name;
        ASSERT_EQ(it->entries.size(), r.declarations.size()) << r.name;
        for (size_t i = 0; i < r.declarations.size(); ++i) {
            EXPECT_EQ(it->entries[i].hasDeclarations, r.declarations[i]) << r.name << " entry " << i;
            EXPECT_EQ(it->entries[i].hasReader, r.reader) << r.name << " entry " << i;
        }
    }
    EXPECT_EQ(modules[1].entries[0].info.type, ENGINE_PLUGIN_READER);
    EXPECT_EQ(modules[10].entries[0].info.type, ENGINE_PLUGIN_MANAGER);
}

TEST_F(Plugins, TheInformationRecordIsCopied) {
    RegisterLikeThePlayer();
    // PlayerInfo returns the very storage whose address was registered, so these edits would show
    // in the table if it had kept the pointer. The cast is allowed because the static record
    // itself is not const.
    EnginePluginInfo* live = const_cast<EnginePluginInfo*>(PlayerInfo());
    live->description = "changed";
    live->guid = EngineGuid(1, 1);
    const auto modules = EngineControlModules();
    EXPECT_EQ(modules.back().entries[0].info.description, "Platform Controller");
    EXPECT_EQ(modules.back().entries[0].info.guid, EngineGuid(0x37491557, 0x6C6235E6));
}

TEST_F(Plugins, CallbacksRunOnceAtTheirTimes) {
    RegisterLikeThePlayer();
    EngineContext* c = nullptr;
    ASSERT_EQ(EngineCreateContext(&c, nullptr, 0), ENGINE_OK);
    // Registration alone runs no callback. Creating the context runs the declaration function
    // first and the init function after it, so types are declared before init.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"declare", "init"}));
    ASSERT_EQ(EngineCloseContext(c), ENGINE_OK);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"declare", "init", "exit"}));
    // A context left open is closed by the shut-down, which runs the exit callback once.
    g_calls.clear();
    // The table outlives a closed context: a second context runs declare and init again without
    // any new registration.
    ASSERT_EQ(EngineCreateContext(&c, nullptr, 0), ENGINE_OK);
    ASSERT_EQ(EngineShutdown(), ENGINE_OK);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"declare", "init", "exit"}));
    EXPECT_EQ(EngineGetPluginManager(), nullptr);
    EXPECT_EQ(EngineCreateContext(&c, nullptr, 0), ENGINE_ERR_NOT_STARTED);
    // Before the failed call c still held the address of the closed context, so null here shows
    // that a failed creation overwrites the output pointer.
    EXPECT_EQ(c, nullptr);
}

TEST_F(Plugins, RegistrationErrors) {
    EnginePluginManager* pm = EngineGetPluginManager();
    const EnginePluginInfo* info = EngineModuleGetPluginInfo(0, 0);
    EXPECT_EQ(PluginManagerAddStaticEntry(pm, 0, nullptr, nullptr, nullptr), ENGINE_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(PluginManagerAddStaticEntry(pm, 0, info, nullptr, nullptr), ENGINE_OK);
    // Index 0 is already taken by the entry just added, so adding it again is refused instead of
    // replacing it.
    EXPECT_EQ(PluginManagerAddStaticEntry(pm, 0, info, nullptr, nullptr), ENGINE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(PluginManagerRegisterStatic(pm, "x", 2), ENGINE_ERR_INVALID_ARGUMENT);  // one entry was added
    // The refused registration must leave nothing behind: no module named "x" appears, not even
    // with its single entry.
    EXPECT_TRUE(EngineControlModules().empty());
    // Both lookups go one past the end: modules run from 0 to 43, and module 1 has four entries, 0
    // to 3. Out-of-range indexes give null.
    EXPECT_EQ(EngineModuleGetPluginInfo(44, 0), nullptr);
    EXPECT_EQ(EngineModuleGetPluginInfo(1, 4), nullptr);
}

TEST_F(Plugins, ManagersAndHooks) {
    RegisterLikeThePlayer();
    EngineContext* c = nullptr;
    EngineControlFailCreateContext(true);
    EXPECT_NE(EngineCreateContext(&c, nullptr, 0), ENGINE_OK);
    EXPECT_EQ(c, nullptr);
    // The failure hook stays on until it is switched off, unlike the throwing hooks at the end of
    // this test, which act once.
    EngineControlFailCreateContext(false);
    const EngineGuid input(0xF787C904, 0);
    EngineControlSetAbsentManager(&input);
    ASSERT_EQ(EngineCreateContext(&c, nullptr, 0), ENGINE_OK);
    EXPECT_EQ(EngineContextGetManagerByGuid(c, input), nullptr);
    EXPECT_NE(EngineContextGetAttributeManager(c), nullptr);
    EngineCloseContext(c);
    EngineControlSetAbsentManager(nullptr);
    // A fresh context, made after the hook is cleared, finds the manager again under the same
    // GUID.
    ASSERT_EQ(EngineCreateContext(&c, nullptr, 0), ENGINE_OK);
    auto* im = static_cast<DX5InputManager*>(EngineContextGetManagerByGuid(c, input));
    ASSERT_NE(im, nullptr);
    EXPECT_TRUE(im->GetCursorVisibility());
    im->ShowCursor(false);
    EXPECT_FALSE(im->GetCursorVisibility());
    InputManagerPause(im, true);
    EXPECT_TRUE(im->IsPaused());
    EXPECT_NE(EngineContextGetManagerByGuid(c, EngineGuid(0xDCE135F6, 0)), nullptr);
    // The casts give the list a single element type, without which the loop over different manager
    // pointers would not compile.
    for (auto* m : {static_cast<void*>(EngineContextGetMessageManager(c)), static_cast<void*>(EngineContextGetRenderManager(c)),
                    static_cast<void*>(EngineContextGetTimeManager(c)), static_cast<void*>(EngineContextGetPathManager(c)),
                    static_cast<void*>(EngineContextGetVariableManager(c))})
        EXPECT_NE(m, nullptr);
    // The shut-down test of the player: the next ClearAll and close throw.
    EngineControlThrowOnNextClearAll();
    EXPECT_THROW(EngineContextClearAll(c), std::runtime_error);
    // The hook is used up by the call that threw, and the context stays usable, so the same call
    // now succeeds. Closing behaves the same way below.
    EXPECT_EQ(EngineContextClearAll(c), ENGINE_OK);
    EngineControlThrowOnNextClose();
    EXPECT_THROW(EngineCloseContext(c), std::runtime_error);
    EXPECT_EQ(EngineCloseContext(c), ENGINE_OK);
}

class Managers : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so each gets its own bench and
    // context, and attribute types or variables set in one test do not reach another.
    EngineTestBench bench{{}};
    EngineContext* c() { return bench.Context(); }
};

TEST_F(Managers, AttributesVariablesAndMessages) {
    EngineAttributeManager* am = EngineContextGetAttributeManager(c());
    const EngineGuid integer = engine_types::kInteger;
    // -1 means the name is not registered, so it can't be mistaken for a type number.
    EXPECT_EQ(AttributeManagerGetTypeByName(am, "CamFOV"), -1);
    const int32_t fov = AttributeManagerRegisterType(am, "CamFOV", &integer);
    const int32_t quit = AttributeManagerRegisterType(am, "Quit", nullptr);
    EXPECT_EQ(AttributeManagerGetTypeByName(am, "CamFOV"), fov);
    // Registering a known name again returns the existing number rather than making a second type,
    // so callers can register without looking first.
    EXPECT_EQ(AttributeManagerRegisterType(am, "CamFOV", &integer), fov);
    EngineLevel* level = bench.Level();
    EXPECT_FALSE(ObjectHasAttribute(level, fov));
    // The value is given as text and converted to the type's parameter: "6500" reads back as the
    // integer 6500, while "wide" is refused further down.
    ASSERT_EQ(ObjectSetAttribute(level, fov, "6500"), ENGINE_OK);
    ASSERT_EQ(ObjectSetAttribute(level, quit, nullptr), ENGINE_OK);
    int32_t v = 0;
    EXPECT_EQ(ParameterGetValue(ObjectGetAttributeParameter(level, fov), &v, 1), ENGINE_OK);
    EXPECT_EQ(v, 6500);
    EXPECT_TRUE(ObjectHasAttribute(level, quit));
    EXPECT_EQ(ObjectGetAttributeParameter(level, quit), nullptr);  // a type without a parameter
    EXPECT_EQ(ObjectSetAttribute(level, fov, "wide"), ENGINE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ObjectRemoveAttribute(level, fov), ENGINE_OK);
    EXPECT_FALSE(ObjectHasAttribute(level, fov));
    // Removing an attribute the object no longer has is reported as an error, not silently
    // accepted.
    EXPECT_EQ(ObjectRemoveAttribute(level, fov), ENGINE_ERR_NOT_FOUND);

    EngineVariableManager* vm = EngineContextGetVariableManager(c());
    EXPECT_EQ(VariableManagerGetValue(vm, "Player/Focus Lost Behavior", &v), ENGINE_OK);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(VariableManagerSetValue(vm, "Player/Focus Lost Behavior", 3), ENGINE_OK);
    // The variable and the context's accessor show the same state: writing 3 through the variable
    // manager is seen by the context at once.
    EXPECT_EQ(EngineContextGetFocusLostBehavior(c()), 3);
    EXPECT_EQ(VariableManagerGetValue(vm, "Compatibility/KeepSAS", &v), ENGINE_OK);
    EXPECT_EQ(VariableManagerSetValue(vm, "No/Such", 1), ENGINE_ERR_NOT_FOUND);
    EXPECT_EQ(VariableManagerGetValue(vm, "No/Such", &v), ENGINE_ERR_NOT_FOUND);

    EngineMessageManager* mm = EngineContextGetMessageManager(c());
    const int32_t click = MessageManagerAddMessageType(mm, "OnClick");
    // New message types get consecutive numbers, and a name already known gets its old number
    // back.
    EXPECT_EQ(MessageManagerAddMessageType(mm, "OnDblClick"), click + 1);
    EXPECT_EQ(MessageManagerAddMessageType(mm, "OnClick"), click);
    CKObject* frame = bench.CreateObject(CKCID_2DENTITY, "frame");
    EXPECT_EQ(MessageManagerSendMessageSingle(mm, click, frame, nullptr), ENGINE_OK);
    EXPECT_EQ(MessageManagerSendMessageSingle(mm, 99, frame, nullptr), ENGINE_ERR_INVALID_ARGUMENT);
    // The count of one also proves that the refused message of type 99 was not recorded for the
    // frame.
    ASSERT_EQ(EngineControlMessagesTo(c(), frame->GetID()).size(), 1u);
    EXPECT_EQ(EngineControlMessagesTo(c(), frame->GetID())[0].type, click);
    EXPECT_TRUE(EngineControlMessagesTo(c(), level->GetID()).empty());

    // Types and variables survive ClearAll; objects do not.
    EngineContextClearAll(c());
    EXPECT_EQ(AttributeManagerGetTypeByName(am, "CamFOV"), fov);
    EXPECT_EQ(MessageManagerAddMessageType(mm, "OnClick"), click);
    EXPECT_EQ(EngineContextGetFocusLostBehavior(c()), 3);
    EXPECT_EQ(EngineContextGetCurrentLevel(c()), nullptr);
}

TEST_F(Managers, TimeManagerOnTheManualClock) {
    EngineTimeManager* tm = EngineContextGetTimeManager(c());
    tm->processPeriodMs = tm->renderPeriodMs = 1000.0 / 60;
    TimeManagerResetTimers(tm, true, true);
    float render = 1, process = 1;
    // Both outputs start at 1, so the checks can't pass on untouched zeros. Just after a reset the
    // wait is a full period, 1000 / 60 = 16.667 ms.
    TimeManagerGetTimeToWait(tm, &render, &process);
    EXPECT_NEAR(render, 16.667f, 0.01f);
    bench.AdvanceMs(10);
    TimeManagerGetTimeToWait(tm, &render, &process);
    // 10 ms of the period have passed: 16.667 - 10 = 6.667. After another 10 ms the period is
    // overrun by 3.333 ms, so the wait is no longer positive.
    EXPECT_NEAR(process, 6.667f, 0.01f);
    bench.AdvanceMs(10);
    TimeManagerGetTimeToWait(tm, &render, &process);
    EXPECT_LE(process, 0);
    // Only the second flag is set, and only the process timer starts a new period. The render
    // timer stays overrun, which shows that the two are independent.
    TimeManagerResetTimers(tm, false, true);
    TimeManagerGetTimeToWait(tm, &render, &process);
    EXPECT_NEAR(process, 16.667f, 0.01f);
    EXPECT_LE(render, 0);
    tm->processPeriodMs = 0;  // no limit
    TimeManagerGetTimeToWait(tm, &render, &process);
    EXPECT_EQ(process, 0);
}

TEST_F(Managers, ResolveFileNameOnDataPaths) {
    // mkdtemp writes the generated name over the six X characters, so these must be writable
    // arrays and not pointers to literals.
    char first[] = "/tmp/engine_paths_a_XXXXXX";
    char second[] = "/tmp/engine_paths_b_XXXXXX";
    ASSERT_NE(mkdtemp(first), nullptr);
    ASSERT_NE(mkdtemp(second), nullptr);
    const std::string file = std::string(second) + "/obj.vmo";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EnginePathManager* pm = EngineContextGetPathManager(c());
    // The first directory stays empty, so finding the file in the second shows that the search
    // goes on after a miss.
    PathManagerAddPath(pm, 1, first);
    PathManagerAddPath(pm, 1, second);
    std::string name = "obj.vmo";
    EXPECT_EQ(PathManagerResolveFileName(pm, name, 1, -1), ENGINE_OK);
    // The name is both input and output. The directory is joined to it with a backslash even
    // though the directory itself uses forward slashes.
    EXPECT_EQ(name, std::string(second) + "\\obj.vmo");
    std::string asGiven = file;
    EXPECT_EQ(PathManagerResolveFileName(pm, asGiven, 1, -1), ENGINE_OK);
    // A name that already leads to an existing file is left exactly as given, with no data path
    // put in front. A failed search leaves its name unchanged too.
    EXPECT_EQ(asGiven, file);
    std::string missing = "none.vmo";
    EXPECT_EQ(PathManagerResolveFileName(pm, missing, 1, -1), ENGINE_ERR_NOT_FOUND);
    EXPECT_EQ(missing, "none.vmo");
    std::string other = "obj.vmo";
    EXPECT_EQ(PathManagerResolveFileName(pm, other, 0, -1), ENGINE_ERR_NOT_FOUND);  // wrong category
    // The file goes first, since rmdir removes only empty directories.
    remove(file.c_str());
    rmdir(first);
    rmdir(second);
}

}  // namespace

namespace {

TEST(TimeSettings, PeriodsComeFromTheSettings) {
    struct Case {
        const char* process;
        const char* render;
        double processMs, renderMs;
    };
    // A null leaves the setting alone and gives the default of 60 Hz. "30" gives 1000 / 30 =
    // 33.333 ms, "0" gives a period of 0, text that is not a number falls back to 60 Hz, and a
    // negative rate gives 0.
    const Case cases[] = {{nullptr, nullptr, 1000.0 / 60, 1000.0 / 60}, {"0", "30", 0, 1000.0 / 30}, {"fast", "-5", 1000.0 / 60, 0}};
    for (const Case& k : cases) {
        if (k.process) plat::SetSettingOverride("VELMORA_ENGINE_PROCESS_HZ", k.process);
        if (k.render) plat::SetSettingOverride("VELMORA_ENGINE_RENDER_HZ", k.render);
        // The overrides are in place before the engine starts, so the new context's time manager
        // takes its periods from them.
        EngineStartUp();
        EngineContext* c = nullptr;
        ASSERT_EQ(EngineCreateContext(&c, nullptr, 0), ENGINE_OK);
        EXPECT_NEAR(EngineContextGetTimeManager(c)->processPeriodMs, k.processMs, 1e-9);
        EXPECT_NEAR(EngineContextGetTimeManager(c)->renderPeriodMs, k.renderMs, 1e-9);
        EngineShutdown();
        // Overrides are cleared after each case so that none carries over into the next case or a
        // later test.
        plat::ClearSettingOverride("VELMORA_ENGINE_PROCESS_HZ");
        plat::ClearSettingOverride("VELMORA_ENGINE_RENDER_HZ");
    }
}

TEST(ResetAndLaunch, ResetRestoresInitialStatesAndStopsPlaying) {
    EngineTestBench bench{{}};
    EngineContext* c = bench.Context();
    auto* cube = static_cast<CK3dEntity*>(bench.CreateObject(CKCID_3DOBJECT, "cube"));
    auto* frame = static_cast<CK2dEntity*>(bench.CreateObject(CKCID_2DENTITY, "frame"));
    cube->position = {1, 2, 3};
    frame->SetRect({0, 0, 100, 20});
    LevelLaunchScene(bench.Level(), nullptr, 0, 1);  // takes the initial states
    // Each of these four changes differs from the launch state, so every check after the reset
    // proves a separate restoration: position, visibility, rectangle and source-rectangle use.
    cube->position = {9, 9, 9};
    cube->Show(CKHIDE);
    frame->SetRect({0, 0, 50, 20});
    frame->UseSourceRect(true);
    EXPECT_TRUE(EngineContextIsPlaying(c));
    EngineContextReset(c, 0);
    EXPECT_FALSE(EngineContextIsPlaying(c));
    EXPECT_EQ(cube->position, (VxVector{1, 2, 3}));
    EXPECT_TRUE(cube->IsVisible());
    VxRect r;
    frame->GetRect(&r);
    // The width was cut to 50 after the launch, so 100 can only come from the saved state.
    EXPECT_EQ(r.right, 100);
    EXPECT_FALSE(frame->IsUsingSourceRect());
    // An object added after the launch has no initial state.
    CKObject* late = bench.CreateObject(CKCID_3DOBJECT, "late");
    EXPECT_EQ(SceneGetInitialState(bench.Scene(), late), nullptr);
    // With nothing saved, restoring reports false instead of inventing a state for the object.
    EXPECT_FALSE(SceneRestoreInitialState(bench.Scene(), late));
}

}  // namespace
