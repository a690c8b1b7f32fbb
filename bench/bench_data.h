// Input data shared by the benchmark programs: random bytes and text-like bytes that compress
// about as well as prose. Deterministic for a given seed, so runs compare.
#pragma once

#include <cstring>
#include <random>
#include <vector>

#include "platform/win32/types.h"

namespace bench_data {

inline std::vector<BYTE> RandomBytes(size_t n, unsigned seed = 42) {
    std::mt19937 random(seed);
    std::vector<BYTE> bytes(n);
    for (BYTE& b : bytes) b = static_cast<BYTE>(random());
    return bytes;
}

// Words of a small vocabulary with spaces and line ends: compresses about as well as text.
inline std::vector<BYTE> TextBytes(size_t n) {
    static const char* kWords[] = {"archive ", "chunk ", "index ", "of ", "the ", "block ", "file ", "\r\n",
                                   "compressed ", "header ", "entry ", "data "};
    std::mt19937 random(7);
    std::vector<BYTE> bytes;
    while (bytes.size() < n) {
        const char* word = kWords[random() % 12];
        bytes.insert(bytes.end(), word, word + std::strlen(word));
    }
    bytes.resize(n);
    return bytes;
}

}  // namespace bench_data
