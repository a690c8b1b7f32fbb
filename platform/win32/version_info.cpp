// The version-block trailer, the block walk and the file calls.
#include "platform/win32/version_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/path.h"

namespace {

constexpr char kTag[8] = {'V', 'L', 'M', 'V', 'I', 'N', 'F', 'O'};
constexpr std::size_t kTrailer = 12;
constexpr std::size_t kHeader = 6;  // length, value length, type

// Builds the value byte by byte, so `p` needs no alignment: the bytes 34 02 give 0x0234.
std::uint16_t Word(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Rounds up to a multiple of four: 30 becomes 32, and 32 stays 32.
std::size_t Align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// One block at `p` within `avail` bytes: its key, value and children ranges.
struct Block {
    std::size_t length;
    std::size_t valueOffset;  // from the block's start
    std::size_t valueBytes;
    std::size_t valueUnits;  // as VerQueryValueW reports it
    // Equal to `length` when the block has no children, so loops over the children end at once.
    std::size_t childrenOffset;
    std::u16string key;
};

// Checks this block alone; its children are left to Valid. After false, `b` may be partly filled
// and must not be used.
bool ReadBlock(const std::uint8_t* p, std::size_t avail, Block* b) {
    if (avail < kHeader) return false;
    b->length = Word(p);
    const std::size_t valueLength = Word(p + 2);
    const std::uint16_t type = Word(p + 4);
    if (b->length < kHeader || b->length > avail || type > 1) return false;
    b->key.clear();
    std::size_t at = kHeader;
    while (true) {
        // The bound is tested before each unit is read. With a length of 10, the units at 6 and 8
        // are read, and then 12 exceeds 10, so a key without a terminator fails.
        if (at + 2 > b->length) return false;
        const char16_t c = static_cast<char16_t>(Word(p + at));
        at += 2;
        if (c == 0) break;
        b->key.push_back(c);
    }
    at = Align4(at);
    b->valueUnits = valueLength;
    b->valueBytes = type == 1 ? valueLength * 2 : valueLength;
    // The comparison of `at` must come first: with `at` beyond the length, the unsigned
    // subtraction would wrap to a huge number.
    if (at > b->length || b->valueBytes > b->length - at) {
        // A block may end right after its key when it has no value.
        if (!(b->valueBytes == 0 && at >= b->length)) return false;
    }
    b->valueOffset = at;
    // The length may leave out the padding after the last value. A value that ends at 58 in a
    // block of 58 bytes aligns to 60 and is cut back to 58.
    b->childrenOffset = std::min<std::size_t>(Align4(at + b->valueBytes), b->length);
    return true;
}

// Checks `p` and every child within it, to a bounded depth.
bool Valid(const std::uint8_t* p, std::size_t avail, int depth) {
    Block b;
    // The root has depth 0, so nine levels are accepted, and deeper nesting cannot drive the
    // recursion further.
    if (depth > 8 || !ReadBlock(p, avail, &b)) return false;
    std::size_t at = b.childrenOffset;
    while (at < b.length) {
        // Up to three bytes may remain as padding. Four or five are too many for that and too few
        // for a header, so the block is refused.
        if (b.length - at < kHeader) return at == b.length || b.length - at < 4;  // padding only
        Block child;
        if (!ReadBlock(p + at, b.length - at, &child) || !Valid(p + at, b.length - at, depth + 1)) return false;
        // ReadBlock accepts no length below six, so each turn moves forward.
        at += Align4(child.length);
    }
    return true;
}

char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool SameKey(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

// Reads the version block of the host file `host`; an error code (ERROR_SUCCESS when found).
DWORD ReadFileBlock(const std::string& host, std::vector<std::uint8_t>* block) {
    const int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    struct stat st {};
    // Stays the answer for a directory, a file shorter than the trailer, a short read and a
    // missing or refused block.
    DWORD result = ERROR_RESOURCE_TYPE_NOT_FOUND;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) >= kTrailer) {
        // A block is at most 64 KB (its length is a WORD), so the tail holds it and the trailer.
        const std::size_t size = static_cast<std::size_t>(st.st_size);
        // A file of 1000000 bytes is read from offset 934453, which gives 65547 bytes; a file
        // smaller than that is read whole.
        const std::size_t tailSize = std::min<std::size_t>(size, 65535 + kTrailer);
        std::vector<std::uint8_t> tail(tailSize);
        std::size_t offset = 0, length = 0;
        if (pread(fd, tail.data(), tailSize, static_cast<off_t>(size - tailSize)) == static_cast<ssize_t>(tailSize) &&
            plat::FindVersionBlock(tail.data(), tailSize, &offset, &length)) {
            block->assign(tail.begin() + static_cast<std::ptrdiff_t>(offset),
                          tail.begin() + static_cast<std::ptrdiff_t>(offset + length));
            result = ERROR_SUCCESS;
        }
    }
    close(fd);
    return result;
}

DWORD BlockOf(LPCWSTR path, std::vector<std::uint8_t>* block) {
    if (path == nullptr) return ERROR_INVALID_PARAMETER;
    std::string host;
    const DWORD error = plat::HostPathOf(path, &host);
    if (error != ERROR_SUCCESS) return error;
    return ReadFileBlock(host, block);
}

}  // namespace

namespace plat {

bool FindVersionBlock(const std::uint8_t* tail, std::size_t size, std::size_t* offset, std::size_t* length) {
    if (tail == nullptr || size < kTrailer) return false;
    const std::uint8_t* trailer = tail + size - kTrailer;
    if (std::memcmp(trailer + 4, kTag, sizeof kTag) != 0) return false;
    const std::size_t n = static_cast<std::size_t>(trailer[0]) | (static_cast<std::size_t>(trailer[1]) << 8) |
                          (static_cast<std::size_t>(trailer[2]) << 16) | (static_cast<std::size_t>(trailer[3]) << 24);
    // `n` is bounded before it is subtracted from a pointer. The size check at the top keeps `size
    // - kTrailer` from wrapping.
    if (n < kHeader || n > 65535 || n > size - kTrailer) return false;
    const std::uint8_t* block = trailer - n;
    if (Word(block) != n || !VersionBlockValid(block, n)) return false;
    *offset = static_cast<std::size_t>(block - tail);
    *length = n;
    return true;
}

bool VersionBlockValid(const void* block, std::size_t size) {
    if (block == nullptr) return false;
    const auto* p = static_cast<const std::uint8_t*>(block);
    return size >= kHeader && Word(p) <= size && Valid(p, Word(p), 0);
}

}  // namespace plat

extern "C" {

DWORD GetFileVersionInfoSizeW(LPCWSTR path, LPDWORD handle) {
    if (handle != nullptr) *handle = 0;
    std::vector<std::uint8_t> block;
    const DWORD error = BlockOf(path, &block);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    // A block that was found has at least six bytes, so a size of 0 always means failure.
    return static_cast<DWORD>(block.size());
}

BOOL GetFileVersionInfoW(LPCWSTR path, DWORD /*handle*/, DWORD length, LPVOID data) {
    if (data == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::uint8_t> block;
    const DWORD error = BlockOf(path, &block);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    std::memcpy(data, block.data(), std::min<std::size_t>(length, block.size()));
    return TRUE;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* value, PUINT length) {
    if (block == nullptr || subBlock == nullptr || value == nullptr || length == nullptr) return FALSE;
    const auto* p = static_cast<const std::uint8_t*>(block);
    const std::size_t size = Word(p);
    // A block copied short (GetFileVersionInfoW with a small length) is refused here.
    if (!plat::VersionBlockValid(p, size)) return FALSE;
    Block current;
    if (!ReadBlock(p, size, &current)) return FALSE;
    std::u16string rest(subBlock);
    std::size_t base = 0;  // the current block's offset in `block`
    while (true) {
        while (!rest.empty() && rest.front() == u'\\') rest.erase(0, 1);
        // A lone backslash ends here on the first pass with the root as the current block, so the
        // root's value is the result.
        if (rest.empty()) break;
        const std::size_t slash = rest.find(u'\\');
        const std::u16string name = rest.substr(0, slash);
        // `rest` keeps its leading backslash, which the next pass strips.
        // "\VarFileInfo\Translation" gives the name VarFileInfo and leaves "\Translation".
        rest = slash == std::u16string::npos ? std::u16string() : rest.substr(slash);
        bool found = false;
        for (std::size_t at = current.childrenOffset; at + kHeader <= current.length;) {
            Block child;
            if (!ReadBlock(p + base + at, current.length - at, &child)) return FALSE;
            if (SameKey(child.key, name)) {
                // `at` counts from the start of the current block, so it is added to `base` before
                // the child becomes the current block.
                base += at;
                current = child;
                found = true;
                break;
            }
            at += Align4(child.length);
        }
        if (!found) return FALSE;
    }
    // A block that merely groups others, such as "\StringFileInfo" in a standard block, is found
    // but has no value to point to.
    if (current.valueBytes == 0) return FALSE;
    *value = const_cast<std::uint8_t*>(p + base + current.valueOffset);
    *length = static_cast<UINT>(current.valueUnits);
    return TRUE;
}

}  // extern "C"
