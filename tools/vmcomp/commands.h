// The commands of vmcomp and what they share: the engine it starts and the input reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class EngineContext;

namespace vmcomp {

// The engine with the player's engine modules and one headless context, on the manual clock.
struct Engine {
    Engine();
    ~Engine();
    EngineContext* context = nullptr;
};

struct RunOptions {
    int64_t frames = 60;
    double msPerFrame = 1000.0 / 60.0;
    // Non-empty: each frame is rendered and written there as frame-000001.png, ...
    std::string pngDir;
    int32_t width = 800, height = 600;
};

// Code page 936 text of the engine as UTF-8 for the terminal.
std::string Utf8(const std::string& cp936);
// Reads a file, or standard input for "-". False with the cause in *error.
bool ReadInput(const std::string& path, std::string* bytes, std::string* error);

int Check(const std::vector<std::string>& files);
int Dump(const std::string& file);
int Format(const std::string& file, const std::string& out);
int Run(const std::string& file, const RunOptions& options);

}  // namespace vmcomp
