// The player's game load against a plain reference in the same run: the launcher's load of
// "main.vmo" from a regular game archive (archive open, "main.vmo" opened, GetLength, LoadData,
// FileOpenMemory, FileLoadData) against read(2) of the same bytes from a plain file followed by
// the same FileOpenMemory and FileLoadData. The engine is cleared between iterations, outside the
// timing. Also reported: the launcher's load of the plain file (FileOpenFile).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/engine/engine.h"
#include "platform/engine/engine_managers.h"
#include "platform/win32/file.h"
#include "player/app/framework_refs.h"
#include "player/app/game_launch.h"

namespace {

// About 10 MB of composition: boxes, each a mesh with four vertices and a 3D object using it.
std::string Composition() {
    std::string s = "VMCOMP 1\nlevel @level \"Bench\"\n  start-scene @main\nscene @main \"Main\"\n";
    char line[200];
    for (int i = 0; s.size() < 10u * 1024 * 1024; ++i) {
        std::snprintf(line, sizeof line, "mesh @m%d \"Box Mesh %d\"\n", i, i);
        s += line;
        for (int v = 0; v < 4; ++v) {
            std::snprintf(line, sizeof line, "  vertex %d.5 %d.25 -%d 0.5 1\n", v, i % 97, v);
            s += line;
        }
        s += "  triangle 0 1 2\n  triangle 0 2 3\n";
        std::snprintf(line, sizeof line, "object @b%d 3d-object \"Box %d\"\n  position %d 0.5 -2\n  mesh @m%d\n", i, i, i, i);
        s += line;
    }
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
        const std::u16string wide(archive.begin(), archive.end());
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

}  // namespace
