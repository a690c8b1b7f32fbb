// The RIFF/WAVE reader. Offsets and sizes are 64-bit while they are checked, so a size near
// 4 GiB cannot wrap past the end of the input.
#include "platform/media/wave_file.h"

#include <cstring>

namespace plat {
namespace {

// Builds a little-endian value byte by byte, whatever the alignment or host byte order: 24 08 00
// 00 gives 0x824, or 2084. Each byte is widened before the shift, since p[3] << 24 as an int could
// reach the sign bit.
uint32_t U32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

bool Fail(std::string* cause, const char* text) {
    if (cause) *cause = text;
    return false;
}

}  // namespace

bool ReadWave(const uint8_t* bytes, size_t size, WaveData* out, std::string* cause) {
    if (!bytes && size != 0) return Fail(cause, "no bytes");
    if (size > kMaxWaveFileSize) return Fail(cause, "the file is larger than 64 MiB");
    // The length test comes first, so neither memcmp reads past a short input; it also ends a null
    // pointer with size 0.
    if (size < 12 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0)
        return Fail(cause, "not a RIFF/WAVE file");
    // The RIFF size does not count its own 8-byte header: a size of 36 ends at 44. Bytes after
    // that end are ignored.
    const uint64_t riffEnd = 8ull + U32(bytes + 4);
    if (riffEnd > size) return Fail(cause, "the RIFF size claims more bytes than the file holds");
    if (riffEnd < 12) return Fail(cause, "the RIFF size is too small");

    bool haveFormat = false;
    WaveFormat format;
    uint64_t pos = 12;
    while (pos + 8 <= riffEnd) {
        const uint8_t* header = bytes + pos;
        const uint64_t bodySize = U32(header + 4);
        const uint64_t body = pos + 8;
        if (body + bodySize > riffEnd) return Fail(cause, "a chunk runs past the end of the file");
        if (std::memcmp(header, "fmt ", 4) == 0) {
            if (bodySize < 16) return Fail(cause, "the format chunk is shorter than 16 bytes");
            const uint8_t* f = bytes + body;
            if (U16(f) != 1) return Fail(cause, "the samples are not PCM");
            format.channels = U16(f + 2);
            format.samplesPerSecond = U32(f + 4);
            format.bytesPerSecond = U32(f + 8);
            format.blockAlign = U16(f + 12);
            format.bitsPerSample = U16(f + 14);
            if (format.channels < 1 || format.channels > 8) return Fail(cause, "the channel count is not 1 to 8");
            const uint16_t bits = format.bitsPerSample;
            if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
                return Fail(cause, "the sample size is not 8, 16, 24 or 32 bits");
            if (format.samplesPerSecond < 8000 || format.samplesPerSecond > 192000)
                return Fail(cause, "the sample rate is not 8,000 to 192,000 Hz");
            // Stereo at 16 bits must give 2 * 2 = 4. As channels and bits are already in range, a
            // match also means blockAlign is not zero, which the modulo on the data chunk relies
            // on.
            if (format.blockAlign != format.channels * (bits / 8))
                return Fail(cause, "the block alignment does not match channels and sample size");
            haveFormat = true;
        } else if (std::memcmp(header, "data", 4) == 0) {
            if (!haveFormat) return Fail(cause, "the data chunk comes before the format chunk");
            if (bodySize % format.blockAlign != 0) return Fail(cause, "the data chunk ends inside a sample frame");
            // out is first written here, after the last check, so a failed call leaves it
            // unchanged.
            out->format = format;
            out->dataOffset = static_cast<size_t>(body);
            out->dataSize = static_cast<size_t>(bodySize);
            return true;
        }
        // An odd body has a pad byte: a 5-byte body at 20 puts the next header at 26. A missing
        // last pad only moves pos one past riffEnd, which ends the loop.
        pos = body + bodySize + (bodySize & 1);
    }
    return Fail(cause, haveFormat ? "the file has no data chunk" : "the file has no format chunk");
}

}  // namespace plat
