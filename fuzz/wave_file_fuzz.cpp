// Feeds arbitrary bytes to the RIFF/WAVE reader. Checks: the input is refused with a cause, or
// the samples it names lie inside the input, start after the RIFF header, fill whole sample
// frames, and come with a format inside the supported ranges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/media/wave_file.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    plat::WaveData w;
    std::string cause;
    if (!plat::ReadWave(data, size, &w, &cause)) {
        Check(!cause.empty());
        return 0;
    }
    Check(w.dataOffset >= 20 && w.dataOffset <= size && w.dataSize <= size - w.dataOffset);
    const plat::WaveFormat& f = w.format;
    Check(f.channels >= 1 && f.channels <= 8);
    Check(f.bitsPerSample == 8 || f.bitsPerSample == 16 || f.bitsPerSample == 24 || f.bitsPerSample == 32);
    Check(f.samplesPerSecond >= 8000 && f.samplesPerSecond <= 192000);
    Check(f.blockAlign == f.channels * f.bitsPerSample / 8 && w.dataSize % f.blockAlign == 0);
    // Touch every sample byte, so a range outside the input shows under the sanitizer.
    unsigned sum = 0;
    for (size_t i = 0; i < w.dataSize; ++i) sum += data[w.dataOffset + i];
    Check(sum <= 255u * w.dataSize);
    return 0;
}
