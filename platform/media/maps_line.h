// A parser for one line of /proc/self/maps, safe to use in a signal handler: it allocates
// nothing, reads only the bytes it is given and never writes outside its result.
//
//   start-end perms offset major:minor inode   path
//   7f12a000-7f12c000 r-xp 00001000 08:01 131 /usr/lib/x86_64-linux-gnu/libc.so.6
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32/types.h"

namespace plat {

struct MapsLine {
    uintptr_t start = 0;
    uintptr_t end = 0;
    bool readable = false;
    bool writable = false;
    bool executable = false;
    uint64_t offset = 0;
    uint32_t deviceMajor = 0;
    uint32_t deviceMinor = 0;
    uint64_t inode = 0;
    const char* path = nullptr;  // inside the line; not terminated; empty for anonymous memory
    size_t pathLength = 0;
};

// Parses `line` (`length` bytes, without its newline) into *out. False for a line that lacks a
// field, has a malformed number or an end below its start; *out is then unspecified.
PLAT_API bool ParseMapsLine(const char* line, size_t length, MapsLine* out);

// Reads /proc/self/maps (or another file of its form) line by line through a caller's buffer,
// with read(2) only. A line longer than the buffer is skipped whole.
class PLAT_API MapsReader {
public:
    MapsReader(char* buffer, size_t size, const char* path = "/proc/self/maps");
    ~MapsReader();
    MapsReader(const MapsReader&) = delete;
    MapsReader& operator=(const MapsReader&) = delete;

    bool ok() const { return fd_ >= 0; }
    // The next line that parses; false at the end.
    bool Next(MapsLine* line);

private:
    bool Fill();

    int fd_;
    char* buffer_;
    size_t size_;
    size_t begin_ = 0;
    size_t end_ = 0;
    bool eof_ = false;
};

}  // namespace plat
