// The INI profile calls against the same work done by hand on a 20-key "GameConfig" file.
// References: read(2) of the whole file plus a plain scan for the key, for a read; writing a
// temporary file, flushing it and renaming it into place, for a write. The cost of a flush depends
// on what the disk did just before, so compare the write pair from a run with
// --benchmark_enable_random_interleaving=true --benchmark_repetitions=6 (medians).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/win32/ini.h"

namespace {

const char* const kKeys[][2] = {
    {"GameTitle", "GameLaunch"}, {"FileName", "Tesselink.vmo"}, {"TexturePath", "Texture"}, {"SoundPath", "Sound"},
    {"WindowedWidth", "800"},    {"WindowedHeight", "600"},     {"StereoWidth", "800"},     {"StereoHeight", "600"},
    {"RenderStereo", "0"},       {"StereoMode", "0"},           {"UseFocus", "1"},          {"EyeSwap", "0"},
    {"Rotate", "0"},             {"2DWide", "32"},              {"Focus", "200000"},        {"EyeWide", "650"},
    {"FOV", "6500"},             {"ShowCaption", "0"},          {"ShowCursor", "0"},        {"TopMost", "0"},
};

std::string GameConfigText() {
    std::string text = "[Settings]\r\n";
    for (const auto& kv : kKeys) text += std::string(kv[0]) + "=" + kv[1] + "\r\n";
    return text;
}

// A temporary directory holding one GameConfig, removed at the end of the benchmark.
struct ConfigDir {
    ConfigDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velmora_ini_bench_XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        path = dir + "/GameConfig";
        Write(path, GameConfigText(), false);
    }
    ~ConfigDir() { std::filesystem::remove_all(dir); }
    static void Write(const std::string& file, const std::string& text, bool flush) {
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
        if (flush && fsync(fd) != 0) std::abort();
        close(fd);
    }
    std::string dir;
    std::string path;
};

void BM_GetPrivateProfileString(benchmark::State& state) {
    ConfigDir config;
    char buffer[64];
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetPrivateProfileStringA("Settings", "UseFocus", "", buffer, sizeof buffer,
                                                          config.path.c_str()));
    }
}
BENCHMARK(BM_GetPrivateProfileString);

void BM_Reference_ReadAndScan(benchmark::State& state) {
    ConfigDir config;
    std::string text(4096, '\0');
    char buffer[64];
    for (auto _ : state) {
        const int fd = open(config.path.c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t n = read(fd, text.data(), text.size());
        close(fd);
        const char* hit = static_cast<const char*>(memmem(text.data(), static_cast<size_t>(n), "\nUseFocus=", 10));
        const char* value = hit + 10;
        const char* end = static_cast<const char*>(std::memchr(value, '\r', text.data() + n - value));
        std::memcpy(buffer, value, static_cast<size_t>(end - value));
        buffer[end - value] = 0;
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_Reference_ReadAndScan);

void BM_WritePrivateProfileString(benchmark::State& state) {
    ConfigDir config;
    int i = 0;
    for (auto _ : state) {
        const char* value = (++i & 1) ? "649" : "650";
        if (!WritePrivateProfileStringA("Settings", "EyeWide", value, config.path.c_str())) std::abort();
    }
}
BENCHMARK(BM_WritePrivateProfileString)->UseRealTime();

void BM_Reference_TempFlushRename(benchmark::State& state) {
    ConfigDir config;
    const std::string text = GameConfigText();
    const std::string temp = config.path + ".tmp";
    for (auto _ : state) {
        ConfigDir::Write(temp, text, true);
        if (rename(temp.c_str(), config.path.c_str()) != 0) std::abort();
    }
}
BENCHMARK(BM_Reference_TempFlushRename)->UseRealTime();

}  // namespace
