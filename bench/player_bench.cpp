// The player's game load against a plain reference in the same run: the launcher's load of
// "main.vmo" from a regular game archive (archive open, "main.vmo" opened, GetLength, LoadData,
// FileOpenMemory, FileLoadData) against read(2) of the same bytes from a plain file followed by
// the same FileOpenMemory and FileLoadData. The engine is cleared between iterations, outside the
// timing. Also reported: the launcher's load of the plain file (FileOpenFile).
// Start-up to first frame: tolvane as a child process in a folder of the sample game with TOLVANE_FRAME_LIMIT=1
// (its "Exit？" answered by the setting), from exec to exit, against `vmarc cat` of "main.vmo"
// from the same archive (process start, framework start, archive open and read, exit), with
// /bin/true as the floor of a process start.
// Frame loop overhead: ProcessFrame on an empty level with a 64 x 64 render context and no
// frame-rate limit, against a loop of the same engine calls without the player's logic.
// Stereo frames on the sample game's scene with 320 x 240 eyes: a side-by-side frame and a frame
// through the two eye textures, each against two mono renders at the eye size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_data.h"
#include "platform/engine/engine.h"
#include "platform/engine/engine_managers.h"
#include "platform/win32/file.h"
#include "player/app/framework_refs.h"
#include "player/app/game_launch.h"
#include "player/app/launch_render.h"
#include "platform/win32/settings.h"

namespace {

// About 10 MB of composition: boxes, each a mesh with four vertices and a 3D object using it.
std::string Composition() {
    std::string s = "VMCOMP 1\nlevel @level \"Bench\"\n  start-scene @main\nscene @main \"Main\"\n";
    for (int i = 0; s.size() < 10u * 1024 * 1024; ++i) bench_data::AppendBox(&s, i);
    return s;
}

struct Fixture {
    std::string dir;
    std::string archive;
    std::string plain;
    CGameLaunch launch;

    Fixture() {
        char pattern[] = "/tmp/player-bench-XXXXXX";
        dir = mkdtemp(pattern);
        archive = dir + "/Tesselink.vmo";
        plain = dir + "/main.vmo";
        const std::string text = Composition();
        std::ofstream(plain, std::ios::binary) << text;
        EngineStartUp();
        EngineCreateContext(&launch.m_pContext, nullptr, 0);
        launch.m_pAttributeManager = EngineContextGetAttributeManager(launch.m_pContext);
        // The launcher's own framework start, then the archive made with the same framework.
        launch.LoadGame((dir + "/none").c_str());
        WriteArchive(archive, text);
    }
    // A regular archive at `path` holding `text` as "main.vmo".
    static void WriteArchive(const std::string& path, const std::string& text) {
        const std::u16string wide(path.begin(), path.end());
        ICoStorage* storage = nullptr;
        g_pUtility->GetFS()->CreateArchive(&storage, reinterpret_cast<const WCHAR*>(wide.c_str()), 0, 4096);
        ICoFile* file = nullptr;
        storage->OpenFile(&file, reinterpret_cast<const WCHAR*>(u"main.vmo"), GENERIC_WRITE, CREATE_ALWAYS);
        file->WriteBytes(text.data(), static_cast<DWORD>(text.size()));
        file->Release();
        storage->Commit();
        storage->Release();
    }
    ~Fixture() {
        launch.Destroy();
        framework_refs::ReleaseAll();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void Clear() { EngineContextClearAll(launch.m_pContext); }
};

Fixture& Shared() {
    static Fixture* f = new Fixture;
    return *f;
}

void BM_PlayerGameLoadCore_Archive(benchmark::State& state) {
    Fixture& f = Shared();
    for (auto _ : state) {
        if (!f.launch.GameLoadCore(f.archive.c_str())) state.SkipWithError("load failed");
        state.PauseTiming();
        f.Clear();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PlayerGameLoadCore_Archive)->Unit(benchmark::kMillisecond);

// The reference: read(2) of the plain file, then the same engine calls.
void BM_Reference_ReadThenOpenMemory(benchmark::State& state) {
    Fixture& f = Shared();
    std::string buffer;
    for (auto _ : state) {
        const int fd = ::open(f.plain.c_str(), O_RDONLY);
        const off_t size = ::lseek(fd, 0, SEEK_END);
        buffer.resize(static_cast<size_t>(size));
        ::pread(fd, buffer.data(), buffer.size(), 0);
        ::close(fd);
        EngineFile* reader = EngineContextCreateFile(f.launch.m_pContext);
        EngineObjectArray* array = EngineCreateObjectArray();
        if (FileOpenMemory(reader, buffer.data(), static_cast<uint32_t>(buffer.size()), 3) != 0 ||
            FileLoadData(reader, array) != 0)
            state.SkipWithError("load failed");
        EngineContextDeleteFile(f.launch.m_pContext, reader);
        EngineDeleteObjectArray(array);
        state.PauseTiming();
        f.Clear();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Reference_ReadThenOpenMemory)->Unit(benchmark::kMillisecond);

void BM_PlayerGameLoadCore_PlainFile(benchmark::State& state) {
    Fixture& f = Shared();
    for (auto _ : state) {
        if (!f.launch.GameLoadCore(f.plain.c_str())) state.SkipWithError("load failed");
        state.PauseTiming();
        f.Clear();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PlayerGameLoadCore_PlainFile)->Unit(benchmark::kMillisecond);

// Gives `launch` an engine context of its own with the managers the frame uses, a render context
// of w x h on the display driver it selects, and the composition at `path` loaded and started.
// False when any of it is missing.
bool StartLauncher(CGameLaunch& launch, const std::string& dir, const std::string& path, int w, int h) {
    EngineContext* c = nullptr;
    if (EngineCreateContext(&c, nullptr, 0) != 0) return false;
    launch.m_pContext = c;
    launch.m_pAttributeManager = EngineContextGetAttributeManager(c);
    launch.m_pMessageManager = EngineContextGetMessageManager(c);
    launch.m_pRenderManager = EngineContextGetRenderManager(c);
    launch.m_pTimeManager = EngineContextGetTimeManager(c);
    launch.m_strExeDir = (dir + "/").c_str();
    if (!launch.SelectDisplayDriver()) return false;
    launch.m_pRenderContext = launch_render::CreateRenderContext(launch.m_pRenderManager, nullptr, launch.m_nDisplayDriver, w, h);
    if (launch.m_pRenderContext == nullptr) return false;
    return launch.GameLoadCore(path.c_str()) && launch.FinishLoad();
}

// An empty level played by the launcher on a 64 x 64 render context, without frame-rate limits.
struct FrameFixture {
    std::string dir;
    CGameLaunch launch;
    FrameFixture() {
        char pattern[] = "/tmp/player-frame-bench-XXXXXX";
        dir = mkdtemp(pattern);
        plat::SetSettingOverride("VELMORA_ENGINE_PROCESS_HZ", "0");
        plat::SetSettingOverride("VELMORA_ENGINE_RENDER_HZ", "0");
        // Every engine context starts the cabinet link: never on a real serial device.
        plat::SetSettingOverride("VELMORA_COM1", "/nonexistent/com1");
        Fixture& shared = Shared();  // starts the engine and the framework
        (void)shared;
        // The rasterizers come with the player's modules.
        launch.m_pPluginManager = EngineGetPluginManager();
        launch.RegisterPlugins();
        const std::string path = dir + "/empty.vmo";
        std::ofstream(path, std::ios::binary)
            << "VMCOMP 1\nlevel @level \"Empty\"\n  start-scene @main\nscene @main \"Main\"\n";
        ready = StartLauncher(launch, dir, path, 64, 64);
    }
    bool Ready() const { return ready; }
    bool ready = false;
};

FrameFixture& Frames() {
    static FrameFixture* f = new FrameFixture;
    return *f;
}

void BM_PlayerProcessFrame(benchmark::State& state) {
    FrameFixture& f = Frames();
    if (!f.Ready()) {
        state.SkipWithError("no render context or level");
        return;
    }
    for (auto _ : state) f.launch.ProcessFrame();
}
BENCHMARK(BM_PlayerProcessFrame);

// The reference: the same engine calls, without the player's logic.
void BM_Reference_EngineFrameCalls(benchmark::State& state) {
    FrameFixture& f = Frames();
    if (!f.Ready()) {
        state.SkipWithError("no render context or level");
        return;
    }
    EngineTimeManager* tm = f.launch.m_pTimeManager;
    for (auto _ : state) {
        float render = 0, process = 0;
        TimeManagerGetTimeToWait(tm, &render, &process);
        TimeManagerResetTimers(tm, render <= 0, process <= 0);
        EngineContextProcess(f.launch.m_pContext);
        launch_render::Clear(f.launch.m_pRenderContext);
        launch_render::Render(f.launch.m_pRenderContext);
    }
}
BENCHMARK(BM_Reference_EngineFrameCalls);

// The sample game's scene in a launcher of its own: stereo layout `mode` (1 side by side, 0 the
// eye textures, -1 mono) with eyes of kEyeWidth x kEyeHeight.
constexpr int kEyeWidth = 320;
constexpr int kEyeHeight = 240;

struct SceneFixture {
    CGameLaunch launch;
    bool ready = false;
    explicit SceneFixture(int mode) {
        FrameFixture& frames = Frames();  // the engine, the framework and the player's modules
        std::filesystem::copy_file(std::string(TOLVANE_SAMPLES_DIR) + "/demo-game/main.vmo", frames.dir + "/scene.vmo",
                                   std::filesystem::copy_options::overwrite_existing);
        launch.m_bStereo = mode >= 0 ? 1 : 0;
        launch.m_nStereoMode = mode;
        launch.m_nStereoWidth = kEyeWidth;
        launch.m_nStereoHeight = kEyeHeight;
        launch.m_fEyeSeparation = 0.65f;
        launch.m_fFocus = 200.0f;
        launch.m_fFOV = 65.0f;
        launch.m_n2DOffset = 32;
        launch.m_nUseFocus = 1;
        const int w = mode == 1 ? 2 * kEyeWidth : kEyeWidth;
        ready = StartLauncher(launch, frames.dir, frames.dir + "/scene.vmo", w, kEyeHeight);
    }
};

SceneFixture& Scene(int mode) {
    static SceneFixture* fixtures[3] = {};
    SceneFixture*& f = fixtures[mode + 1];
    if (f == nullptr) f = new SceneFixture(mode);
    return *f;
}

// One stereo frame as the frame loop draws it: the clear, then the layout's passes and present.
void StereoFrames(benchmark::State& state, int mode) {
    SceneFixture& f = Scene(mode);
    if (!f.ready) {
        state.SkipWithError("the sample scene did not start");
        return;
    }
    for (auto _ : state) {
        launch_render::Clear(f.launch.m_pRenderContext);
        f.launch.DrawStereoFrame();
    }
}
void BM_PlayerStereoSideBySide(benchmark::State& state) { StereoFrames(state, 1); }
BENCHMARK(BM_PlayerStereoSideBySide)->Unit(benchmark::kMicrosecond);
void BM_PlayerStereoTextures(benchmark::State& state) { StereoFrames(state, 0); }
BENCHMARK(BM_PlayerStereoTextures)->Unit(benchmark::kMicrosecond);

// The reference of both: the same scene rendered twice in mono at the eye size.
void BM_Reference_TwoMonoRendersAtEyeSize(benchmark::State& state) {
    SceneFixture& f = Scene(-1);
    if (!f.ready) {
        state.SkipWithError("the sample scene did not start");
        return;
    }
    for (auto _ : state) {
        for (int eye = 0; eye < 2; ++eye) {
            launch_render::Clear(f.launch.m_pRenderContext);
            launch_render::Render(f.launch.m_pRenderContext);
        }
    }
}
BENCHMARK(BM_Reference_TwoMonoRendersAtEyeSize)->Unit(benchmark::kMicrosecond);

extern "C" char** environ;

// Runs `argv` in `dir` with its output gone and `extra` added to the environment; its exit status.
int Run(const std::string& dir, std::vector<std::string> argv, const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    std::filesystem::current_path(old);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A game folder with the program in it.
struct GameFolder {
    std::string dir;
    GameFolder() {
        Fixture& f = Shared();
        dir = f.dir + "/game";
        std::filesystem::create_directories(dir + "/Texture");
        std::filesystem::create_directories(dir + "/Sound");
        std::filesystem::copy_file(TOLVANE_PATH, dir + "/tolvane", std::filesystem::copy_options::overwrite_existing);
        // The sample game, as the player ships it.
        std::ifstream in(std::string(TOLVANE_SAMPLES_DIR) + "/demo-game/main.vmo", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Fixture::WriteArchive(dir + "/Tesselink.vmo", text);
    }
};

GameFolder& Game() {
    static GameFolder* g = new GameFolder;
    return *g;
}

const std::vector<std::string> kRunSettings = {"TOLVANE_FRAME_LIMIT=1", "VELMORA_MESSAGE_BOX=yes",
                                               "VELMORA_COM1=/nonexistent/com1"};

void BM_PlayerStartToFirstFrame(benchmark::State& state) {
    GameFolder& g = Game();
    for (auto _ : state) {
        if (Run(g.dir, {g.dir + "/tolvane"}, kRunSettings) != 0) state.SkipWithError("tolvane failed");
    }
}
BENCHMARK(BM_PlayerStartToFirstFrame)->Unit(benchmark::kMillisecond);

void BM_Reference_VmarcCatMainVmo(benchmark::State& state) {
    GameFolder& g = Game();
    for (auto _ : state) {
        if (Run(g.dir, {VMARC_PATH, "cat", "Tesselink.vmo", "main.vmo"}, kRunSettings) != 0)
            state.SkipWithError("vmarc failed");
    }
}
BENCHMARK(BM_Reference_VmarcCatMainVmo)->Unit(benchmark::kMillisecond);

void BM_Floor_BinTrue(benchmark::State& state) {
    GameFolder& g = Game();
    for (auto _ : state) Run(g.dir, {"/bin/true"}, {});
}
BENCHMARK(BM_Floor_BinTrue)->Unit(benchmark::kMillisecond);

}  // namespace
