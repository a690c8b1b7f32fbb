// Input data shared by the benchmark programs: random bytes and text-like bytes that compress
// about as well as prose. Deterministic for a given seed, so runs compare.
#pragma once

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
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

// Appends box `i` of a composition to `s`: a mesh of four vertices and two triangles, and a 3D
// object using it.
inline void AppendBox(std::string* s, int i) {
    char line[200];
    std::snprintf(line, sizeof line, "mesh @m%d \"Box Mesh %d\"\n", i, i);
    *s += line;
    for (int v = 0; v < 4; ++v) {
        std::snprintf(line, sizeof line, "  vertex %d.5 %d.25 -%d 0.5 1\n", v, i % 97, v);
        *s += line;
    }
    *s += "  triangle 0 1 2\n  triangle 0 2 3\n";
    std::snprintf(line, sizeof line, "object @b%d 3d-object \"Box %d\"\n  position %d 0.5 -2\n  mesh @m%d\n", i, i, i, i);
    *s += line;
}

}  // namespace bench_data
