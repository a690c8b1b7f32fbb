/*
 * Turns the text of a maps file into MapsLine records without allocating. MapsReader keeps unread
 * bytes between begin_ and end_ of the caller's buffer; Next looks for a newline there, calls Fill
 * for more when there is none, and hands each complete line to ParseMapsLine. The parser walks the
 * line once with a Cursor, whose methods return false as soon as the text does not fit. A parsed
 * path points into the buffer, so it must be used or copied before the next call to Next.
 */
#include "platform/media/maps_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plat {
namespace {

// A cursor over the line that never moves past its end.
struct Cursor {
    const char* p;
    const char* end;

    bool AtEnd() const { return p >= end; }

    // Stops at the first character that is not a hex digit and leaves it for the next step. False
    // when there is no digit at all.
    bool Hex(uint64_t* value) {
        const char* first = p;
        uint64_t v = 0;
        while (p < end) {
            const char c = *p;
            int digit;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            else break;
            // The next shift would push out the top four bits, so they must be zero.
            // ffffffffff600000 has 16 digits and passes; a 17th digit after it would be refused.
            if (v >> 60) return false;  // more than 64 bits
            v = (v << 4) | static_cast<uint64_t>(digit);
            ++p;
        }
        *value = v;
        return p > first;
    }

    bool Decimal(uint64_t* value) {
        const char* first = p;
        uint64_t v = 0;
        while (p < end && *p >= '0' && *p <= '9') {
            const uint64_t digit = static_cast<uint64_t>(*p - '0');
            // Tests before multiplying, so nothing wraps. With v at 1844674407370955161, a digit 5
            // gives exactly UINT64_MAX and passes, while a 6 is refused.
            if (v > (UINT64_MAX - digit) / 10) return false;
            v = v * 10 + digit;
            ++p;
        }
        *value = v;
        return p > first;
    }

    bool Char(char c) {
        if (p >= end || *p != c) return false;
        ++p;
        return true;
    }

    // One or more blanks.
    bool Blanks() {
        const char* first = p;
        while (p < end && *p == ' ') ++p;
        return p > first;
    }
};

}  // namespace

bool ParseMapsLine(const char* line, size_t length, MapsLine* out) {
    if (line == nullptr || out == nullptr) return false;
    Cursor c{line, line + length};
    uint64_t start = 0, end = 0, offset = 0, major = 0, minor = 0, inode = 0;
    if (!c.Hex(&start) || !c.Char('-') || !c.Hex(&end) || end < start || !c.Blanks()) return false;
    // The four permission letters are indexed directly below, so they must be known to lie inside
    // the line.
    if (c.end - c.p < 4) return false;
    const char* perms = c.p;
    if ((perms[0] != 'r' && perms[0] != '-') || (perms[1] != 'w' && perms[1] != '-') ||
        (perms[2] != 'x' && perms[2] != '-') || (perms[3] != 'p' && perms[3] != 's'))
        return false;
    c.p += 4;
    if (!c.Blanks() || !c.Hex(&offset) || !c.Blanks()) return false;
    if (!c.Hex(&major) || !c.Char(':') || !c.Hex(&minor) || !c.Blanks() || !c.Decimal(&inode)) return false;
    // Checked before the narrowing casts, which would turn a major of 100000000 (hex) into 0.
    if (major > UINT32_MAX || minor > UINT32_MAX) return false;
    out->start = static_cast<uintptr_t>(start);
    out->end = static_cast<uintptr_t>(end);
    out->readable = perms[0] == 'r';
    out->writable = perms[1] == 'w';
    out->executable = perms[2] == 'x';
    out->offset = offset;
    out->deviceMajor = static_cast<uint32_t>(major);
    out->deviceMinor = static_cast<uint32_t>(minor);
    out->inode = inode;
    // Without a path this stays a non-null pointer to the line's end, with length 0.
    out->path = c.p;
    out->pathLength = 0;
    if (!c.AtEnd()) {
        if (!c.Blanks()) return false;
        out->path = c.p;
        out->pathLength = static_cast<size_t>(c.end - c.p);
    }
    return true;
}

MapsReader::MapsReader(char* buffer, size_t size, const char* path)
    : fd_(open(path, O_RDONLY | O_CLOEXEC)), buffer_(buffer), size_(size) {}

MapsReader::~MapsReader() {
    if (fd_ >= 0) close(fd_);
}

// Makes room by moving the unread bytes to the front, then reads once. False means end of file, a
// read error or a full buffer; Next tells the full buffer apart by end_ and begin_.
bool MapsReader::Fill() {
    if (eof_) return false;
    if (begin_ > 0) {
        std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == size_) return false;  // full without a newline
    ssize_t n;
    do n = read(fd_, buffer_ + end_, size_ - end_);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    end_ += static_cast<size_t>(n);
    return true;
}

bool MapsReader::Next(MapsLine* line) {
    if (fd_ < 0) return false;
    for (;;) {
        char* newline = static_cast<char*>(std::memchr(buffer_ + begin_, '\n', end_ - begin_));
        if (newline == nullptr) {
            if (Fill()) continue;
            if (end_ == size_ && begin_ == 0) {
                // A line longer than the buffer: drop what is here and skip to its newline.
                end_ = 0;
                bool found = false;
                while (!found && Fill()) {
                    char* nl = static_cast<char*>(std::memchr(buffer_, '\n', end_));
                    if (nl != nullptr) {
                        // Bytes after the newline already belong to the next line, so they are
                        // kept.
                        begin_ = static_cast<size_t>(nl - buffer_) + 1;
                        found = true;
                    } else {
                        end_ = 0;
                    }
                }
                if (found) continue;
                return false;
            }
            if (begin_ == end_) return false;
            // The last line without a newline.
            newline = buffer_ + end_;
        }
        const size_t length = static_cast<size_t>(newline - (buffer_ + begin_));
        const char* text = buffer_ + begin_;
        // Steps over a real newline. A last line without one ends at end_, so the next call finds
        // nothing left and returns false.
        begin_ = newline - buffer_ + (newline < buffer_ + end_ ? 1 : 0);
        // A line that does not parse is passed over and the search goes on.
        if (ParseMapsLine(text, length, line)) return true;
    }
}

}  // namespace plat
