// Test support: WAV files built byte by byte, with optional chunks before the samples, so tests
// know exactly which bytes are the format and which the samples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat::testing {

inline void PutU32(std::string* s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void PutU16(std::string* s, uint16_t v) {
    s->push_back(static_cast<char>(v & 0xFF));
    s->push_back(static_cast<char>(v >> 8));
}

// One chunk: id, size, body and its pad byte when the size is odd.
inline std::string Chunk(const std::string& id, const std::string& body) {
    std::string c = id;
    PutU32(&c, static_cast<uint32_t>(body.size()));
    c += body;
    if (body.size() % 2) c.push_back('\0');
    return c;
}

inline std::string FormatBody(uint16_t channels, uint32_t rate, uint16_t bits, uint16_t formatTag = 1) {
    std::string f;
    const uint16_t align = static_cast<uint16_t>(channels * (bits / 8));
    PutU16(&f, formatTag);
    PutU16(&f, channels);
    PutU32(&f, rate);
    PutU32(&f, rate * align);
    PutU16(&f, align);
    PutU16(&f, bits);
    return f;
}

// A whole RIFF/WAVE file: "fmt ", then `before` (ready-made chunks), then "data" with `samples`.
inline std::string WaveFile(uint16_t channels, uint32_t rate, uint16_t bits, const std::string& samples,
                            const std::string& before = "") {
    std::string body = "WAVE" + Chunk("fmt ", FormatBody(channels, rate, bits)) + before + Chunk("data", samples);
    std::string file = "RIFF";
    PutU32(&file, static_cast<uint32_t>(body.size()));
    return file + body;
}

}  // namespace plat::testing
