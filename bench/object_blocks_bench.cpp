// "UserBB Object Loader" loading in the background beside the reference, the same composition
// loaded in the foreground: EngineContextLoadFile plus the same collection on the calling
// thread. Measured: the time from the "Load" activation to "Loaded" (Process called in a loop,
// no sleeping) and the longest single Process call meanwhile, with the medians per load of the
// longest, the first (it queues the load) and the last frame (the completion); and the two in
// turns within one benchmark, for their ratio on a machine whose speed drifts. Also "Object
// Load" from the game archive beside the same file from the host path, and the loaders' host-path
// check beside one open and close of the same file. Compositions of 100 and 10,000 objects are
// written by the engine stand-in's writer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/include/velmora/utility.h"
#include "framework/include/velmora/velmora.h"
#include "platform/engine/engine_control.h"
#include "platform/win32/file.h"
#include "platform/win32/work_item.h"
#include "player/app/framework_refs.h"
#include "player/cabinet/object_blocks.h"
#include "player/cabinet/object_blocks_internal.h"
#include "player/cabinet/plugin.h"

namespace {

using Clock = std::chrono::steady_clock;

// A composition of `n` 3D objects (every tenth with a mesh), as the engine's writer emits it.
std::string Composition(int n) {
    EngineTestBench maker({});
    EngineContext* c = maker.Context();
    EngineContextClearAll(c);  // the bench's own level is not part of an object file
    EngineMesh* mesh = static_cast<EngineMesh*>(EngineContextCreateObject(c, CKCID_MESH, "Shared Mesh", 0));
    for (int i = 0; i < n; ++i) {
        auto* e = static_cast<CK3dEntity*>(EngineContextCreateObject(c, CKCID_3DOBJECT, ("Thing " + std::to_string(i)).c_str(), 0));
        if (i % 10 == 0) e->SetCurrentMesh(mesh);
    }
    return EngineControlSaveComposition(c);
}

// A data folder holding "objects-N.nmo" for the sizes measured (and the archives of "Object
// Load"), made once per process and removed when the process ends.
const std::string& Folder() {
    struct Made {
        std::string path;
        ~Made() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Made folder = [] {
        char pattern[] = "/tmp/object-blocks-bench-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        for (int n : {100, 10000}) std::ofstream(std::string(pattern) + "/objects-" + std::to_string(n) + ".nmo") << Composition(n);
        return Made{pattern};
    }();
    return folder.path;
}

std::string FileName(int n) { return "objects-" + std::to_string(n) + ".nmo"; }

struct Bench {
    Bench() : folder(Folder()), bench({PlatformPluginRegisterBehaviors, RegisterObjectLoadBlock}) {
        PathManagerAddPath(EngineContextGetPathManager(bench.Context()), 1, folder.c_str());
    }
    // Made first: writing the compositions needs an engine of its own.
    const std::string& folder;
    EngineTestBench bench;
};

// Each round starts from an empty context with a fresh level and loader (destroying the last
// round's objects one by one would cost more than the load itself).
// With `stage` the level starts a scene of its own, as a game's starting scene, so the loaders
// also add the objects to the current scene; otherwise the level's own scene is current.
EngineBehavior* FreshRound(Bench& b, const char* block, int n, bool stage = false) {
    EngineContextClearAll(b.bench.Context());
    auto* level = static_cast<EngineLevel*>(EngineContextCreateObject(b.bench.Context(), CKCID_LEVEL, "Round", 0));
    EngineScene* scene = nullptr;
    if (stage) {
        scene = static_cast<EngineScene*>(EngineContextCreateObject(b.bench.Context(), CKCID_SCENE, "Stage", 0));
        LevelAddScene(level, scene);
    }
    LevelLaunchScene(level, scene, 0, 1);
    EngineBehavior* behavior = nullptr;
    for (EngineDeclaration* d : EngineControlDeclarations(b.bench.Context()))
        if (d->name == block) behavior = b.bench.CreateBehavior(d->guid, CKCID_3DENTITY, nullptr, level);
    b.bench.SetInput(behavior, "File", FileName(n).c_str());
    return behavior;
}

double Median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// The frames of one background load.
struct Frames {
    double longest = 0, first = 0, last = 0;
    int64_t count = 0;
};

// One background load from the "Load" activation to "Loaded", calling Process in a loop. False
// when the loader failed.
bool LoadInBackground(Bench& b, EngineBehavior* loader, Frames* f) {
    b.bench.Activate(loader, 0);
    double frame = 0;
    do {
        const auto start = Clock::now();
        b.bench.Process();
        frame = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        f->longest = std::max(f->longest, frame);
        if (f->count++ == 0) f->first = frame;
    } while (!b.bench.Fired(loader, 0) && !b.bench.Fired(loader, 3));
    f->last = frame;
    return b.bench.Fired(loader, 0);
}

// The reference: the same load and collection on the calling thread, in one call.
bool LoadInForeground(Bench& b, EngineBehavior* owner, const std::string& path) {
    EngineObjectArray* array = EngineCreateObjectArray();
    const bool loaded = EngineContextLoadFile(b.bench.Context(), path.c_str(), array, 0x33) == ENGINE_OK;
    if (loaded) {
        object_blocks::CollectTarget t;
        t.context = b.bench.Context();
        t.level = EngineContextGetCurrentLevel(b.bench.Context());
        t.owner = owner;
        object_blocks::CollectLoadedObjects(t, array->ids);
    }
    EngineDeleteObjectArray(array);
    return loaded;
}

void BM_BackgroundLoad(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Bench b;
    double longest = 0;
    // Per load: the longest frame, the first (it queues the load) and the last (the completion).
    std::vector<double> roundLongest, roundFirst, roundLast;
    int64_t frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        EngineBehavior* loader = FreshRound(b, "UserBB Object Loader", n, state.range(1) != 0);
        state.ResumeTiming();
        Frames f;
        if (!LoadInBackground(b, loader, &f)) state.SkipWithError("the load failed");
        frames += f.count;
        longest = std::max(longest, f.longest);
        roundLongest.push_back(f.longest);
        roundFirst.push_back(f.first);
        roundLast.push_back(f.last);
    }
    // The worst frame of all rounds, and the median of each load's worst frame (one frame taken
    // by the machine's other work lifts the first, not the second).
    state.counters["longest_process_us"] = longest;
    if (!roundLongest.empty()) {
        state.counters["median_longest_us"] = Median(roundLongest);
        state.counters["median_first_us"] = Median(roundFirst);
        state.counters["median_completion_us"] = Median(roundLast);
    }
    state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kAvgIterations);
}

void BM_ForegroundLoadReference(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Bench b;
    const std::string path = Folder() + "/" + FileName(n);
    for (auto _ : state) {
        state.PauseTiming();
        EngineBehavior* owner = FreshRound(b, "UserBB Object Loader", n, state.range(1) != 0);
        state.ResumeTiming();
        if (!LoadInForeground(b, owner, path)) state.SkipWithError("load");
    }
}

// The two above in turns: each iteration loads once in the background and once in the
// foreground (each in a context of its own, as above), so both sides meet the machine as it is
// at that moment. On a shared machine the speed of a core drifts by up to a factor of two over
// seconds, and two benchmarks run one after the other take that drift in as a difference between
// them. The iteration time is the background load's; the counters give both medians, their
// ratio and the median of the ratios of the pairs.
void BM_BackgroundBesideForeground(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const bool stage = state.range(1) != 0;
    Bench background;
    Bench foreground;
    const std::string path = Folder() + "/" + FileName(n);
    std::vector<double> bg, fg, ratios;
    for (auto _ : state) {
        EngineBehavior* loader = FreshRound(background, "UserBB Object Loader", n, stage);
        Frames f;
        const auto start = Clock::now();
        const bool loaded = LoadInBackground(background, loader, &f);
        const double bgMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        EngineBehavior* owner = FreshRound(foreground, "UserBB Object Loader", n, stage);
        const auto fgStart = Clock::now();
        const bool reference = LoadInForeground(foreground, owner, path);
        const double fgMs = std::chrono::duration<double, std::milli>(Clock::now() - fgStart).count();
        if (!loaded || !reference) state.SkipWithError("a load failed");
        state.SetIterationTime(bgMs / 1000);
        bg.push_back(bgMs);
        fg.push_back(fgMs);
        ratios.push_back(bgMs / fgMs);
    }
    if (!bg.empty()) {
        state.counters["background_ms"] = Median(bg);
        state.counters["foreground_ms"] = Median(fg);
        state.counters["ratio_of_medians"] = Median(bg) / Median(fg);
        state.counters["median_ratio"] = Median(ratios);
    }
}

// "Object Load" of the same file from the open game archive, and from the host path.
void ObjectLoad(benchmark::State& state, bool fromArchive) {
    const int n = static_cast<int>(state.range(0));
    Bench b;
    IVelmora* velmora = nullptr;
    ICoUtility* utility = nullptr;
    if (fromArchive) {
        if (FAILED(VelmoraCreate(&velmora)) ||
            FAILED(velmora->QueryInterface(IID_ICoUtility, reinterpret_cast<void**>(&utility)))) {
            state.SkipWithError("no framework");
            return;
        }
        const std::string path = Folder() + "/game-" + std::to_string(n) + ".vmo";
        const std::u16string wide(path.begin(), path.end());
        ICoStorage* archive = nullptr;
        utility->GetFS()->CreateArchive(&archive, reinterpret_cast<const WCHAR*>(wide.c_str()), 0, 4096);
        ICoFile* file = nullptr;
        const std::string narrow = FileName(n);
        const std::u16string name(narrow.begin(), narrow.end());
        archive->OpenFile(&file, reinterpret_cast<const WCHAR*>(name.c_str()), GENERIC_WRITE, CREATE_ALWAYS);
        std::ifstream in(Folder() + "/" + FileName(n), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        file->WriteBytes(bytes.data(), static_cast<DWORD>(bytes.size()));
        file->Release();
        archive->Commit();
        archive->Release();
        utility->GetFS()->OpenArchive(&g_pGameArchive, reinterpret_cast<const WCHAR*>(wide.c_str()), TRUE);
    }
    for (auto _ : state) {
        state.PauseTiming();
        EngineBehavior* block = FreshRound(b, "Object Load", n);
        state.ResumeTiming();
        b.bench.Activate(block, 0);
        b.bench.Run(block);
        if (!b.bench.Fired(block, 0)) state.SkipWithError("the load failed");
    }
    framework_refs::ReleaseAll();
    if (utility) utility->Release();
    if (velmora) velmora->Release();
}

void BM_ObjectLoadFromArchive(benchmark::State& state) { ObjectLoad(state, true); }
void BM_ObjectLoadFromHostReference(benchmark::State& state) { ObjectLoad(state, false); }

// The host-path check of the loaders for one composition file that exists in a registered data
// folder (the game folder, the executable's directory, does not hold it), beside the
// reference: one open and close of the same file.
void BM_HostPathCheck(benchmark::State& state) {
    Bench b;
    const std::string name = FileName(100);
    for (auto _ : state) {
        std::string resolved, reason;
        if (!object_blocks::ResolveHostPath(b.bench.Context(), name, &resolved, &reason)) state.SkipWithError("refused");
        benchmark::DoNotOptimize(resolved);
    }
}

void BM_HostPathOpenCloseReference(benchmark::State& state) {
    const std::string path = Folder() + "/" + FileName(100);
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) state.SkipWithError("no file");
        close(fd);
    }
}

// Destroying n objects of the level one at a time (as a composition replacing same-named
// objects does) beside the reference, the same objects destroyed together in one call.
void DestroyObjects(benchmark::State& state, bool oneByOne) {
    const int n = static_cast<int>(state.range(0));
    EngineTestBench bench({});
    EngineContext* c = bench.Context();
    std::vector<EngineObjectId> ids;
    for (auto _ : state) {
        state.PauseTiming();
        EngineContextClearAll(c);
        auto* level = static_cast<EngineLevel*>(EngineContextCreateObject(c, CKCID_LEVEL, "Round", 0));
        LevelLaunchScene(level, nullptr, 0, 1);
        ids.clear();
        for (int i = 0; i < n; ++i) {
            CKObject* o = EngineContextCreateObject(c, CKCID_3DOBJECT, "Thing", 0);
            LevelAddObject(level, o);
            ids.push_back(o->GetID());
        }
        state.ResumeTiming();
        if (oneByOne) {
            for (EngineObjectId id : ids) EngineContextDestroyObject(c, EngineContextGetObject(c, id), 0, nullptr);
        } else {
            EngineContextDestroyObjects(c, ids.data(), n, 0, nullptr);
        }
        if (EngineContextGetObject(c, ids.back())) state.SkipWithError("not destroyed");
    }
}

void BM_DestroyOneByOne(benchmark::State& state) { DestroyObjects(state, true); }
void BM_DestroyTogetherReference(benchmark::State& state) { DestroyObjects(state, false); }

BENCHMARK(BM_DestroyOneByOne)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DestroyTogetherReference)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
// Second argument 1: a starting scene of the level is current ("Add To Current Scene" applies).
BENCHMARK(BM_BackgroundLoad)->Args({100, 0})->Args({10000, 0})->Args({10000, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ForegroundLoadReference)->Args({100, 0})->Args({10000, 0})->Args({10000, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BackgroundBesideForeground)->Args({10000, 0})->Args({10000, 1})->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ObjectLoadFromArchive)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ObjectLoadFromHostReference)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostPathCheck);
BENCHMARK(BM_HostPathOpenCloseReference);

}  // namespace
