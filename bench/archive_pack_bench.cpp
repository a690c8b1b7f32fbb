// Packing host folders into archives and reading a game file back, through the framework as a
// client reaches it (VelmoraCreate, the utility's archive factory, the "com" host storage),
// each beside the outside tools that do the same job on the same folder in the same run:
// - a stored pack (ICoFS::SaveArchive, regular, block 512) and a compact pack
//   (ICoFS::PackArchive, block 16) of three folders: 1 x 256 MB, 1000 x 1 MB, 20000 x 4 KB,
//   against `tar cf` and `zip -r -q -0` of the same folder;
// - a compressed pack (CreateArchive, then per file SetCompression(-1 or 9) and Write) of
//   32 x 1 MB and of the 20000 small files, against `zip -r -q -6` and `-9`; every pack reports
//   input bytes / archive bytes as the "ratio" counter;
// - reading "main.vmo" of 64 MB as the player does (OpenArchive read-only, OpenFile, GetLength,
//   LoadData of the whole file) against open + read(2) of the same host file into a new buffer
//   and into a buffer that was touched before (no page faults: the floor of any read), and
//   against `unzip -p` of a stored zip of it into /dev/null.
// The tools run as child processes inside the timed loop, so every case is timed on the wall
// clock (UseRealTime). The folders are made once per process, of text-like and random bytes, in a
// directory under $TMPDIR (or /tmp) that is removed at exit; all of them stay in the page cache,
// so these are warm-cache figures. Each pack of ours is checked after its runs: one file read
// back from the archive must equal the host file.
#include <benchmark/benchmark.h>

#include "bench/archive_bench_support.h"
#include "bench/bench_data.h"
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "framework/include/velmora/file_system.h"
#include "framework/include/velmora/storage.h"
#include "framework/include/velmora/utility.h"
#include "framework/include/velmora/velmora.h"
#include "platform/com/com_ptr.h"
#include "platform/win32/file.h"
#include "platform/win32/wstr.h"

namespace {

namespace fs = std::filesystem;
using archive_bench::FactoryPath;
using archive_bench::Framework;
using archive_bench::HostFileSize;
using archive_bench::PlayerRead;
using archive_bench::ReadAll;
using archive_bench::ReadHostFile;
using archive_bench::RunTool;
using archive_bench::WriteHostFile;
using plat::com::ComPtr;

constexpr size_t kMB = 1u << 20;

// --- Input data ---------------------------------------------------------------------------------

// Pools the file contents are cut from: each file is a run of 64 KB segments (or one shorter
// segment), each taken at a random place of either the text-like or the random pool, so the
// data compresses about half as well as text does.
class Pools {
public:
    static const Pools& Get() {
        static const Pools pools;
        return pools;
    }

    void Fill(std::vector<BYTE>& out, size_t size, unsigned seed) const {
        std::mt19937 random(seed);
        out.resize(size);
        for (size_t at = 0; at < size; at += kSegment) {
            const size_t n = std::min(kSegment, size - at);
            const std::vector<BYTE>& pool = (random() & 1) != 0 ? text_ : random_;
            const size_t from = random() % (pool.size() - n);
            std::memcpy(out.data() + at, pool.data() + from, n);
        }
    }

private:
    static constexpr size_t kSegment = 64u << 10;
    static constexpr size_t kPool = 8u << 20;

    Pools() : text_(bench_data::TextBytes(kPool)), random_(bench_data::RandomBytes(kPool, 11)) {}

    std::vector<BYTE> text_;
    std::vector<BYTE> random_;
};

// One folder of input: `count` files of `size` bytes each in one directory.
struct FolderSpec {
    const char* name;
    int count;
    size_t size;
    const char* sample;  // the file checked in each archive made of the folder
};

constexpr FolderSpec kBig{"big", 1, 256 * kMB, "f00000.bin"};
constexpr FolderSpec kMedium{"medium", 1000, kMB, "f00500.bin"};
constexpr FolderSpec kSmall{"small", 20000, 4096, "f12345.bin"};
// Compression costs tens of times more per byte than a stored copy: a smaller folder of large
// files shows it without minutes of deflate.
constexpr FolderSpec kCompressible{"compressible", 32, kMB, "f00017.bin"};
constexpr FolderSpec kGame{"game", 1, 64 * kMB, "main.vmo"};

// The process's scratch directory: the input folders, made on first use, and the outputs of the
// runs. Removed with everything in it when the process ends.
class Scratch {
public:
    static Scratch& Get() {
        static Scratch scratch;
        return scratch;
    }

    bool ok() const { return !root_.empty(); }
    // Where the runs write their archives; emptied by the runs themselves.
    std::string Output(const std::string& name) const { return root_ + "/out/" + name; }

    // The host path of the folder, made now unless it exists; empty when it cannot be made.
    // Its total size goes to *bytes.
    std::string Folder(const FolderSpec& spec, int64_t* bytes) {
        *bytes = static_cast<int64_t>(spec.count) * static_cast<int64_t>(spec.size);
        const std::string path = root_ + "/" + spec.name;
        if (!ok()) return {};
        std::error_code error;
        if (fs::exists(path, error)) return path;
        if (!fs::create_directory(path, error)) return {};
        std::vector<BYTE> data;
        for (int i = 0; i < spec.count; ++i) {
            char name[32];
            std::snprintf(name, sizeof(name), "f%05d.bin", i);
            Pools::Get().Fill(data, spec.size, static_cast<unsigned>(i) + 1);
            const std::string file = path + "/" + (spec.count == 1 ? std::string(spec.sample) : std::string(name));
            if (!WriteHostFile(file, data)) return {};
        }
        return path;
    }

private:
    Scratch() {
        const char* base = getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/archive_pack_bench.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) return;
        std::error_code error;
        if (!fs::create_directory(pattern + "/out", error)) {
            fs::remove_all(pattern, error);
            return;
        }
        root_ = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        if (ok()) fs::remove_all(root_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    std::string root_;
};

void RemoveOutput(const std::string& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// --- The framework ------------------------------------------------------------------------------

// Stops the run with an error unless the spec's sample file, read from `archive` through the
// player path, holds the bytes of the host file in `folder`.
void CheckSample(benchmark::State& state, const std::string& archive, const std::string& folder,
                 const FolderSpec& spec) {
    if (state.error_occurred()) return;
    const std::vector<BYTE> expected = ReadHostFile(folder + "/" + spec.sample);
    bool same = false;
    const HRESULT hr = PlayerRead(archive, plat::FromUtf8(spec.sample).c_str(), [&](const BYTE* data, DWORD length) {
        same = length == expected.size() && (length == 0 || std::memcmp(data, expected.data(), length) == 0);
    });
    if (FAILED(hr)) return state.SkipWithError("the sample file does not open in the archive");
    if (!same) state.SkipWithError("the sample file in the archive differs from the host file");
}

// --- Outside tools ------------------------------------------------------------------------------

// Times `argv` run in the folder of `spec`, writing `output` (removed after each run; "" when the
// tool writes no file). The archive's size against the input goes to the "ratio" counter.
void TimeTool(benchmark::State& state, const FolderSpec& spec, std::vector<std::string> argv,
              const std::string& output) {
    int64_t bytes = 0;
    const std::string folder = Scratch::Get().Folder(spec, &bytes);
    if (folder.empty()) return state.SkipWithError("the input folder cannot be made");
    int64_t archiveBytes = 0;
    for (auto _ : state) {
        if (!RunTool(argv, folder)) {
            state.SkipWithError(("`" + argv[0] + "` failed").c_str());
            break;
        }
        state.PauseTiming();
        if (!output.empty()) {
            archiveBytes = HostFileSize(output);
            RemoveOutput(output);
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    if (archiveBytes > 0) state.counters["ratio"] = static_cast<double>(bytes) / static_cast<double>(archiveBytes);
}

void TarFolder(benchmark::State& state, const FolderSpec& spec) {
    const std::string out = Scratch::Get().Output(std::string(spec.name) + ".tar");
    TimeTool(state, spec, {"tar", "cf", out, "."}, out);
}

void ZipFolder(benchmark::State& state, const FolderSpec& spec, const char* level) {
    const std::string out = Scratch::Get().Output(std::string(spec.name) + ".zip");
    TimeTool(state, spec, {"zip", "-r", "-q", level, out, "."}, out);
}

// --- Packs of ours ------------------------------------------------------------------------------

// Times `pack`(factory, source storage, factory path of the archive) over the folder of `spec`,
// then checks the last archive it made.
template <typename Pack>
void TimeOurPack(benchmark::State& state, const FolderSpec& spec, const char* suffix, Pack&& pack) {
    int64_t bytes = 0;
    const std::string folder = Scratch::Get().Folder(spec, &bytes);
    if (folder.empty()) return state.SkipWithError("the input folder cannot be made");
    if (!Framework::Get().ok()) return state.SkipWithError("the framework does not start");
    const std::string out = Scratch::Get().Output(std::string(spec.name) + suffix);
    const std::u16string path = FactoryPath(out);
    ICoStorage* source = Framework::Get().HostAt(folder);
    if (source == nullptr) return state.SkipWithError("the folder cannot be made current");
    int64_t archiveBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        RemoveOutput(out);
        state.ResumeTiming();
        if (FAILED(pack(Framework::Get().Factory(), source, path))) {
            state.SkipWithError("the pack failed");
            break;
        }
    }
    archiveBytes = HostFileSize(out);
    CheckSample(state, out, folder, spec);
    RemoveOutput(out);
    state.SetBytesProcessed(state.iterations() * bytes);
    if (archiveBytes > 0) state.counters["ratio"] = static_cast<double>(bytes) / static_cast<double>(archiveBytes);
}

void SaveArchive(benchmark::State& state, const FolderSpec& spec) {
    TimeOurPack(state, spec, ".vma", [](ICoFS* factory, ICoStorage* source, const std::u16string& path) {
        return factory->SaveArchive(source, path.c_str(), nullptr);
    });
}

void PackArchive(benchmark::State& state, const FolderSpec& spec) {
    TimeOurPack(state, spec, ".vmc", [](ICoFS* factory, ICoStorage* source, const std::u16string& path) {
        return factory->PackArchive(source, path.c_str(), nullptr);
    });
}

// What an archive tool does for a compressed pack: a new archive (block 512), and for every file
// of the host folder `source` the same file in the archive, SetCompression(level), then the data
// in 1 MB writes. The host folder is read with read(2). The first failure; committed either way.
HRESULT CompressedPack(ICoFS* factory, ICoStorage* source, const std::u16string& path, INT level) {
    WCHAR current[MAX_PATH] = {};
    HRESULT hr = source->GetCurrentDirectory(MAX_PATH, current);
    if (FAILED(hr)) return hr;
    const fs::path folder(plat::ToUtf8(current));
    ComPtr<ICoStorage> archive;
    hr = factory->CreateArchive(archive.ReleaseAndGetAddressOf(), path.c_str(), 0, 512);
    if (FAILED(hr)) return hr;
    std::vector<BYTE> piece(kMB);
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); SUCCEEDED(hr) && !error && it != fs::end(it);
         it.increment(error)) {
        std::u16string name = plat::FromUtf8(it->path().lexically_relative(folder).generic_string());
        std::replace(name.begin(), name.end(), u'/', u'\\');
        if (it->is_directory(error)) {
            hr = archive->CreateDirectory(name.c_str());
            continue;
        }
        ComPtr<ICoFile> file;
        hr = archive->OpenFile(file.ReleaseAndGetAddressOf(), name.c_str(), GENERIC_READ | GENERIC_WRITE,
                               CREATE_ALWAYS);
        if (SUCCEEDED(hr)) hr = file->SetCompression(level);
        const int fd = SUCCEEDED(hr) ? open(it->path().c_str(), O_RDONLY) : -1;
        if (SUCCEEDED(hr) && fd < 0) hr = E_FAIL;
        while (SUCCEEDED(hr)) {
            const ssize_t n = read(fd, piece.data(), piece.size());
            if (n < 0) hr = E_FAIL;
            if (n <= 0) break;
            DWORD written = 0;
            hr = file->Write(piece.data(), static_cast<DWORD>(n), &written);
            if (SUCCEEDED(hr) && written != static_cast<DWORD>(n)) hr = E_FAIL;
        }
        if (fd >= 0) close(fd);
        if (SUCCEEDED(hr)) hr = file->Flush();
    }
    if (SUCCEEDED(hr) && error) hr = E_FAIL;
    const HRESULT committed = archive->Commit();
    return FAILED(hr) ? hr : committed;
}

void CompressedArchive(benchmark::State& state, const FolderSpec& spec, INT level) {
    TimeOurPack(state, spec, ".vmz", [level](ICoFS* factory, ICoStorage* source, const std::u16string& path) {
        return CompressedPack(factory, source, path, level);
    });
}

// --- Registration of the packs ------------------------------------------------------------------

// Registers `name`/folder, run once per repetition: a pack of the big folders takes seconds.
template <typename Function>
void Register(const std::string& name, const FolderSpec& spec, Function function) {
    benchmark::RegisterBenchmark((name + "/" + spec.name).c_str(), function)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
}

void RegisterPacks(const FolderSpec& spec) {
    const auto add = [&](const char* name, auto function) { Register(name, spec, function); };
    add("StoredPack/SaveArchive", [spec](benchmark::State& s) { SaveArchive(s, spec); });
    add("StoredPack/PackArchive", [spec](benchmark::State& s) { PackArchive(s, spec); });
    add("StoredPack/tar", [spec](benchmark::State& s) { TarFolder(s, spec); });
    add("StoredPack/zip-0", [spec](benchmark::State& s) { ZipFolder(s, spec, "-0"); });
}

// Level -1 is zlib's default, 6, as zip's -6; level 9 has zip -9 beside it.
void RegisterCompressedPacks(const FolderSpec& spec) {
    const auto add = [&](const char* name, auto function) { Register(name, spec, function); };
    add("CompressedPack/Archive-level-1", [spec](benchmark::State& s) { CompressedArchive(s, spec, -1); });
    add("CompressedPack/Archive-level9", [spec](benchmark::State& s) { CompressedArchive(s, spec, 9); });
    add("CompressedPack/zip-6", [spec](benchmark::State& s) { ZipFolder(s, spec, "-6"); });
    add("CompressedPack/zip-9", [spec](benchmark::State& s) { ZipFolder(s, spec, "-9"); });
}

// --- Extraction ---------------------------------------------------------------------------------

// Times extracting the folder of `spec` from an archive of it (SaveArchive, made once, outside the
// timing) with the archive's CopyTo into a fresh host folder, beside `tar xf` of a tar of it.
void ExtractArchive(benchmark::State& state, const FolderSpec& spec) {
    int64_t bytes = 0;
    const std::string folder = Scratch::Get().Folder(spec, &bytes);
    if (folder.empty()) return state.SkipWithError("the input folder cannot be made");
    if (!Framework::Get().ok()) return state.SkipWithError("the framework does not start");
    const std::string archivePath = Scratch::Get().Output(std::string(spec.name) + ".extract.vma");
    const std::string out = Scratch::Get().Output(std::string(spec.name) + ".extracted");
    ICoStorage* source = Framework::Get().HostAt(folder);
    ComPtr<ICoStorage> archive;
    if (source == nullptr ||
        FAILED(Framework::Get().Factory()->SaveArchive(source, FactoryPath(archivePath).c_str(), nullptr)) ||
        FAILED(Framework::Get().Factory()->OpenArchive(archive.ReleaseAndGetAddressOf(),
                                                       FactoryPath(archivePath).c_str(), TRUE))) {
        return state.SkipWithError("the archive cannot be made");
    }
    for (auto _ : state) {
        state.PauseTiming();
        RemoveOutput(out);
        fs::create_directories(out);
        ICoStorage* destination = Framework::Get().HostAt(out);
        state.ResumeTiming();
        if (destination == nullptr || archive->CopyTo(u"\\*.*", destination, nullptr) != S_OK) {
            state.SkipWithError("the extraction failed");
            break;
        }
    }
    if (!state.error_occurred() && ReadHostFile(out + "/" + spec.sample) != ReadHostFile(folder + "/" + spec.sample)) {
        state.SkipWithError("the extracted sample differs from the host file");
    }
    archive.Reset();
    RemoveOutput(out);
    RemoveOutput(archivePath);
    state.SetBytesProcessed(state.iterations() * bytes);
}

void ExtractTar(benchmark::State& state, const FolderSpec& spec) {
    int64_t bytes = 0;
    const std::string folder = Scratch::Get().Folder(spec, &bytes);
    if (folder.empty()) return state.SkipWithError("the input folder cannot be made");
    const std::string tar = Scratch::Get().Output(std::string(spec.name) + ".extract.tar");
    const std::string out = Scratch::Get().Output(std::string(spec.name) + ".untarred");
    if (!RunTool({"tar", "cf", tar, "."}, folder)) return state.SkipWithError("`tar cf` failed");
    for (auto _ : state) {
        state.PauseTiming();
        RemoveOutput(out);
        fs::create_directories(out);
        state.ResumeTiming();
        if (!RunTool({"tar", "xf", tar}, out)) {
            state.SkipWithError("`tar xf` failed");
            break;
        }
    }
    RemoveOutput(out);
    RemoveOutput(tar);
    state.SetBytesProcessed(state.iterations() * bytes);
}

void RegisterExtracts(const FolderSpec& spec) {
    Register("Extract/CopyTo", spec, [spec](benchmark::State& s) { ExtractArchive(s, spec); });
    Register("Extract/tar-x", spec, [spec](benchmark::State& s) { ExtractTar(s, spec); });
}

// --- Reading the game file ----------------------------------------------------------------------

// The game folder and, made once, its archive (SaveArchive) and a stored zip of it.
struct Game {
    std::string folder;
    std::string file;
    std::string archive;
    std::string zip;
    int64_t bytes = 0;
};

const Game* GetGame() {
    static const Game game = [] {
        Game made;
        const std::string folder = Scratch::Get().Folder(kGame, &made.bytes);
        if (folder.empty() || !Framework::Get().ok()) return made;
        ICoStorage* source = Framework::Get().HostAt(folder);
        const std::string archive = Scratch::Get().Output("game.vmp");
        const std::string zip = Scratch::Get().Output("game.zip");
        if (source == nullptr ||
            FAILED(Framework::Get().Factory()->SaveArchive(source, FactoryPath(archive).c_str(), nullptr)) ||
            !RunTool({"zip", "-q", "-0", zip, kGame.sample}, folder)) {
            return made;
        }
        made.folder = folder;
        made.file = folder + "/" + kGame.sample;
        made.archive = archive;
        made.zip = zip;
        return made;
    }();
    return game.folder.empty() ? nullptr : &game;
}

// Times `once`(game), one whole read of the game file that is true when it succeeded; stops
// with `failure` when it did not.
template <typename Once>
void TimeGameReads(benchmark::State& state, const char* failure, Once&& once) {
    const Game* game = GetGame();
    if (game == nullptr) return state.SkipWithError("the game archive cannot be made");
    for (auto _ : state) {
        if (!once(*game)) {
            state.SkipWithError(failure);
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * game->bytes);
}

void ReadPlayerPath(benchmark::State& state) {
    if (const Game* game = GetGame()) CheckSample(state, game->archive, game->folder, kGame);
    TimeGameReads(state, "the player path failed", [](const Game& game) {
        return SUCCEEDED(PlayerRead(game.archive, u"main.vmo", [](const BYTE* data, DWORD length) {
            benchmark::DoNotOptimize(data);
            benchmark::DoNotOptimize(length);
        }));
    });
}

// The same work by hand on the host file: open, size, a new buffer, read(2) until the end.
void ReadSyscall(benchmark::State& state) {
    TimeGameReads(state, "the host file does not read", [](const Game& game) {
        const int fd = open(game.file.c_str(), O_RDONLY);
        if (fd < 0) return false;
        struct stat info {};
        bool ok = fstat(fd, &info) == 0;
        if (ok) {
            const size_t size = static_cast<size_t>(info.st_size);
            std::unique_ptr<BYTE[]> data(new BYTE[size]);
            ok = ReadAll(fd, data.get(), size);
            benchmark::DoNotOptimize(data.get());
        }
        close(fd);
        return ok;
    });
}

// The same read into one buffer that stays allocated and was written once before the runs, so
// its pages are in place: what the read costs without the first touch of new memory.
void ReadSyscallTouched(benchmark::State& state) {
    const Game* game = GetGame();
    const size_t size = game != nullptr ? static_cast<size_t>(game->bytes) : 0;
    std::unique_ptr<BYTE[]> data(new BYTE[size > 0 ? size : 1]);
    std::memset(data.get(), 0x5A, size);
    TimeGameReads(state, "the host file does not read", [&](const Game& g) {
        const int fd = open(g.file.c_str(), O_RDONLY);
        if (fd < 0) return false;
        struct stat info {};
        const bool ok = fstat(fd, &info) == 0 && static_cast<size_t>(info.st_size) == size &&
                        ReadAll(fd, data.get(), size);
        benchmark::DoNotOptimize(data.get());
        close(fd);
        return ok;
    });
}

void ReadUnzip(benchmark::State& state) {
    TimeGameReads(state, "`unzip -p` failed", [](const Game& game) {
        return RunTool({"unzip", "-p", game.zip, kGame.sample}, game.folder);
    });
}

BENCHMARK(ReadPlayerPath)->Name("ReadGameFile/PlayerPath")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReadSyscall)->Name("ReadGameFile/read")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReadSyscallTouched)->Name("ReadGameFile/read-touched")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReadUnzip)->Name("ReadGameFile/unzip-p")->Unit(benchmark::kMillisecond)->UseRealTime();

[[maybe_unused]] const bool kRegistered = [] {
    for (const FolderSpec& spec : {kBig, kMedium, kSmall}) RegisterPacks(spec);
    for (const FolderSpec& spec : {kCompressible, kSmall}) RegisterCompressedPacks(spec);
    for (const FolderSpec& spec : {kMedium, kSmall}) RegisterExtracts(spec);
    return true;
}();

}  // namespace
