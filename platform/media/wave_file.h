// A strict reader of RIFF/WAVE files with PCM samples. Every chunk size is checked against the
// bytes given, in 64-bit arithmetic, before it moves the reader, so no input makes it read
// outside them. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win32/types.h"

namespace plat {

struct WaveFormat {
    uint16_t channels = 0;
    uint32_t samplesPerSecond = 0;
    uint16_t bitsPerSample = 0;
    uint16_t blockAlign = 0;
    uint32_t bytesPerSecond = 0;
};

struct WaveData {
    WaveFormat format;
    size_t dataOffset = 0;  // where the samples start in the bytes given
    size_t dataSize = 0;    // how many bytes of samples (dataOffset + dataSize <= the size given)
};

// The largest WAV file the platform plays.
constexpr uint64_t kMaxWaveFileSize = 64ull * 1024 * 1024;

// Reads `size` bytes of a WAV file: "RIFF", a size, "WAVE", then chunks of an 8-byte header
// and an even-padded body, among them "fmt " (at least 16 bytes: format 1 (PCM), 1 to 8
// channels, 8, 16, 24 or 32 bits, 8,000 to 192,000 samples per second, block alignment
// channels * bits / 8) before "data", whose body must lie inside the bytes given (the RIFF size
// may not claim more than there is). Other chunks are skipped. False with the cause in words in
// *cause when anything does not hold.
PLAT_API bool ReadWave(const uint8_t* bytes, size_t size, WaveData* out, std::string* cause);

}  // namespace plat
