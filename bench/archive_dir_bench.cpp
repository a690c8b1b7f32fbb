// Many entries in one directory of an archive: N empty files (N = 1000 and 20000) created in one
// directory of an archive over a memory file, the archive committed, then every name looked up
// (Exists) and opened for reading. The references do the same work in the same run:
// - "map": the same names inserted into and looked up in a std::unordered_map<std::u16string, ...>
//   (the least any name index costs);
// - "host": the same names created with open(2) in a fresh host temp directory, then each one
//   looked up with stat(2) and opened with open(2) (the page cache serves both).
// Each case checks once, outside the timing, that every name is found.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/storage/cfs_test_support.h"

namespace {

using plat::com::ComPtr;
using velmora::cfs::CCoCFSFileHandler;
using velmora::cfs::CCoCFSLite;
namespace cfs = velmora::cfs;

// "\d\file-000123.dat": names of one length, as a packed game folder has them.
std::u16string EntryName(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "file-%06d.dat", i);
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

std::vector<std::u16string> Paths(int n) {
    std::vector<std::u16string> paths;
    paths.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) paths.push_back(u"\\d\\" + EntryName(i));
    return paths;
}

// Creates the files, commits, then looks each up and opens it; the number of names found.
int ArchiveRound(const std::vector<std::u16string>& paths) {
    ComPtr<ICoFile> host = cfs::testing::NewMemFile();
    auto engine = cfs::testing::CreateArchive(host.Get(), 0, 512, false);
    if (!engine || FAILED(engine->CreateDirectory(u"\\d"))) return -1;
    for (const std::u16string& path : paths) {
        CCoCFSFileHandler* handle = nullptr;
        if (FAILED(engine->OpenFile(&handle, path.c_str(), cfs::kGenericWrite, cfs::kCreateNew))) return -1;
        engine->CloseFile(handle);
    }
    if (FAILED(engine->Commit())) return -1;
    int found = 0;
    for (const std::u16string& path : paths) {
        if (engine->Exists(path.c_str()) == 0) continue;
        CCoCFSFileHandler* handle = nullptr;
        if (FAILED(engine->OpenFile(&handle, path.c_str(), cfs::kGenericRead, cfs::kOpenExisting))) continue;
        engine->CloseFile(handle);
        ++found;
    }
    return found;
}

int MapRound(const std::vector<std::u16string>& paths) {
    std::unordered_map<std::u16string, int> names;
    for (size_t i = 0; i < paths.size(); ++i) names.emplace(paths[i], static_cast<int>(i));
    int found = 0;
    for (const std::u16string& path : paths) found += names.count(path) != 0 ? 1 : 0;
    return found;
}

int HostRound(int n) {
    char dir[] = "/tmp/archive_dir_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) return -1;
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) {
        char text[64];
        std::snprintf(text, sizeof text, "%s/file-%06d.dat", dir, i);
        paths.emplace_back(text);
    }
    int found = 0;
    for (const std::string& path : paths) {
        const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        if (fd >= 0) close(fd);
    }
    for (const std::string& path : paths) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) continue;
        close(fd);
        ++found;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return found;
}

// Runs `round` (which answers how many names it found) once to check it, then timed.
template <typename Round>
void Measure(benchmark::State& state, Round round) {
    const int n = static_cast<int>(state.range(0));
    if (round(n) != n) state.SkipWithError("not every name was found");
    for (auto _ : state) benchmark::DoNotOptimize(round(n));
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_ArchiveCreateLookup(benchmark::State& state) {
    const std::vector<std::u16string> paths = Paths(static_cast<int>(state.range(0)));
    Measure(state, [&](int) { return ArchiveRound(paths); });
}

void BM_MapCreateLookup(benchmark::State& state) {
    const std::vector<std::u16string> paths = Paths(static_cast<int>(state.range(0)));
    Measure(state, [&](int) { return MapRound(paths); });
}

void BM_HostCreateLookup(benchmark::State& state) { Measure(state, HostRound); }

BENCHMARK(BM_ArchiveCreateLookup)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapCreateLookup)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostCreateLookup)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
