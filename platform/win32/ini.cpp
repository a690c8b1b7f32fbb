#include "platform/win32/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"
#include "platform/win32/file_error.h"
#include "platform/win32/path.h"
#include "platform/win32/wstr.h"

namespace plat::ini {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Names compare without regard to the case of A-Z; the bytes of a double-byte character are
// compared as they are, so a trail byte that looks like a letter is never folded.
bool SameName(std::string_view a, std::string_view b, UINT codePage) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size();) {
        const size_t n = plat::MultiByteCharLength(a, i, codePage);
        if (n == 1) {
            auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
            if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
        } else if (a.compare(i, n, b, i, n) != 0) {
            return false;
        }
        i += n;
    }
    return true;
}

// One line of the file: [begin, contentEnd) is its text, [contentEnd, end) its line ending.
struct Line {
    size_t begin;
    size_t contentEnd;
    size_t end;
};

enum class Kind { Other, Section, Key };

struct Parsed {
    Kind kind = Kind::Other;
    std::string_view name;   // section or key name, trimmed
    std::string_view value;  // key value, trimmed (quotes still on)
};

std::vector<Line> SplitLines(std::string_view file) {
    std::vector<Line> lines;
    size_t pos = 0;
    while (pos < file.size()) {
        const size_t nl = file.find('\n', pos);
        const size_t end = nl == std::string_view::npos ? file.size() : nl + 1;
        size_t contentEnd = nl == std::string_view::npos ? file.size() : nl;
        // A CR counts as part of the ending only before a LF: a last line that ends in a lone CR
        // has no ending, and gets one before anything is written behind it.
        if (nl != std::string_view::npos && contentEnd > pos && file[contentEnd - 1] == '\r') --contentEnd;
        lines.push_back({pos, contentEnd, end});
        pos = end;
    }
    return lines;
}

Parsed Parse(std::string_view text) {
    Parsed p;
    const std::string_view t = Trim(text);
    if (t.empty() || t.front() == ';') return p;
    if (t.front() == '[') {
        const size_t close = t.find(']');
        p.kind = Kind::Section;
        p.name = Trim(t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
        return p;
    }
    const size_t eq = t.find('=');
    if (eq == std::string_view::npos) return p;
    p.kind = Kind::Key;
    p.name = Trim(t.substr(0, eq));
    p.value = Trim(t.substr(eq + 1));
    return p;
}

std::string_view Unquote(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        return v.substr(1, v.size() - 2);
    }
    return v;
}

// Where a section lies in the line list.
struct SectionSpan {
    size_t header = SIZE_MAX;   // the header line
    size_t end = 0;             // the first line after the section
    size_t lastKey = SIZE_MAX;  // its last key line
    size_t key = SIZE_MAX;      // the first line of the key looked for
};

SectionSpan FindSection(std::string_view file, const std::vector<Line>& lines, std::string_view section,
                        const char* key, UINT codePage) {
    SectionSpan span;
    for (size_t i = 0; i < lines.size(); ++i) {
        const Parsed p = Parse(file.substr(lines[i].begin, lines[i].contentEnd - lines[i].begin));
        if (p.kind == Kind::Section) {
            if (span.header != SIZE_MAX) {
                span.end = i;
                return span;
            }
            if (SameName(p.name, section, codePage)) span.header = i;
        } else if (p.kind == Kind::Key && span.header != SIZE_MAX) {
            span.lastKey = i;
            if (key != nullptr && span.key == SIZE_MAX && SameName(p.name, key, codePage)) span.key = i;
        }
    }
    span.end = lines.size();
    return span;
}

}  // namespace

bool FindValue(std::string_view file, std::string_view section, std::string_view key, UINT codePage,
               std::string* value) {
    bool inSection = false;
    for (size_t pos = 0; pos < file.size();) {
        const size_t nl = file.find('\n', pos);
        size_t end = nl == std::string_view::npos ? file.size() : nl;
        if (nl != std::string_view::npos && end > pos && file[end - 1] == '\r') --end;  // as SplitLines
        const Parsed p = Parse(file.substr(pos, end - pos));
        pos = nl == std::string_view::npos ? file.size() : nl + 1;
        if (p.kind == Kind::Section) {
            // The first matching section wins: its end ends the search.
            if (inSection) return false;
            inSection = SameName(p.name, section, codePage);
        } else if (p.kind == Kind::Key && inSection && SameName(p.name, key, codePage)) {
            value->assign(Unquote(p.value));
            return true;
        }
    }
    return false;
}

bool Rewrite(std::string_view file, std::string_view section, const char* key, const char* value, UINT codePage,
             std::string* out) {
    const std::vector<Line> lines = SplitLines(file);
    const SectionSpan span = FindSection(file, lines, section, key, codePage);
    const auto slice = [&](size_t from, size_t to) {  // lines [from, to) as they are
        if (from < to) out->append(file.substr(lines[from].begin, lines[to - 1].end - lines[from].begin));
    };
    const auto newLine = [&](const Line& line) {  // a line that had no ending gets one
        if (line.contentEnd == line.end) out->append("\r\n");
    };
    out->clear();
    if (key == nullptr) {  // delete the section
        if (span.header == SIZE_MAX) return false;
        slice(0, span.header);
        slice(span.end, lines.size());
        return true;
    }
    if (value == nullptr) {  // delete the key
        if (span.key == SIZE_MAX) return false;
        slice(0, span.key);
        slice(span.key + 1, lines.size());
        return true;
    }
    const std::string entry = std::string(key) + "=" + value;
    if (span.header == SIZE_MAX) {
        out->append(file);
        if (!lines.empty()) newLine(lines.back());
        out->append("[").append(section).append("]\r\n").append(entry).append("\r\n");
        return true;
    }
    if (span.key != SIZE_MAX) {
        // Replaced in place; the line keeps its own ending.
        const Line& line = lines[span.key];
        slice(0, span.key);
        out->append(entry);
        out->append(file.substr(line.contentEnd, line.end - line.contentEnd));
        slice(span.key + 1, lines.size());
        return true;
    }
    const size_t after = span.lastKey != SIZE_MAX ? span.lastKey : span.header;
    slice(0, after + 1);
    newLine(lines[after]);
    out->append(entry).append("\r\n");
    slice(after + 1, lines.size());
    return true;
}

}  // namespace plat::ini

namespace {

using plat::ini::kMaxFileSize;

// The host path the profile functions use for `fileName`: a bare name in the Windows directory.
DWORD ProfilePath(LPCSTR fileName, std::string* host) {
    if (fileName == nullptr || *fileName == 0) return ERROR_INVALID_PARAMETER;
    std::u16string wide;
    if (!plat::MultiByteToUtf16(GetACP(), fileName, wide)) return ERROR_INVALID_NAME;
    if (wide.find_first_of(u"\\/") == std::u16string::npos) {
        const UINT n = GetWindowsDirectoryW(nullptr, 0);
        if (n == 0) return GetLastError();
        std::u16string dir(n, 0);
        const UINT got = GetWindowsDirectoryW(dir.data(), n);
        if (got == 0 || got >= n) return ERROR_PATH_NOT_FOUND;
        dir.resize(got);
        wide = dir + (dir.empty() || dir.back() != u'/' ? u"/" : u"") + wide;
    }
    return plat::HostPathOf(wide.c_str(), host);
}

enum class ReadResult { Ok, Missing, Unreadable };

// Reads the whole file; a file that is not a regular file or is above the bound is unreadable.
ReadResult ReadWhole(const std::string& path, std::string* text, int* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = errno;
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Unreadable;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<unsigned long long>(st.st_size) > kMaxFileSize) {
        *error = S_ISDIR(st.st_mode) ? EISDIR : EFBIG;
        close(fd);
        return ReadResult::Unreadable;
    }
    // Room for one byte more than the file had: a regular file reads short only at its end, so
    // one read usually gets it all. A file that grew meanwhile is read on, within the bound.
    text->resize(static_cast<size_t>(st.st_size) + 1);
    size_t have = 0;
    for (;;) {
        const ssize_t n = read(fd, text->data() + have, text->size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = errno;
            close(fd);
            return ReadResult::Unreadable;
        }
        have += static_cast<size_t>(n);
        if (have < text->size()) break;
        if (text->size() > kMaxFileSize) break;
        text->resize(std::min(kMaxFileSize + 1, text->size() + 4096));
    }
    close(fd);
    text->resize(have);
    if (have > kMaxFileSize) {
        *error = EFBIG;
        return ReadResult::Unreadable;
    }
    return ReadResult::Ok;
}

// Copies whole characters of `text` into buffer[0 .. size-1) and terminates; returns the bytes.
DWORD CopyOut(std::string_view text, LPSTR buffer, DWORD size) {
    const UINT codePage = GetACP();
    size_t n = 0;
    while (n < text.size()) {
        const size_t len = plat::MultiByteCharLength(text, n, codePage);
        if (n + len > static_cast<size_t>(size) - 1) break;
        n += len;
    }
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
    return static_cast<DWORD>(n);
}

// One lock per host path, so a read-modify-write of the process never loses another's change.
std::shared_ptr<std::mutex> PathLock(const std::string& path) {
    static std::mutex tableLock;
    static std::map<std::string, std::weak_ptr<std::mutex>> table;
    std::lock_guard<std::mutex> guard(tableLock);
    std::weak_ptr<std::mutex>& slot = table[path];
    std::shared_ptr<std::mutex> lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<std::mutex>();
        slot = lock;
    }
    // Drop slots whose locks are gone, so the table stays as small as the paths in use.
    for (auto it = table.begin(); it != table.end();) {
        it = it->second.expired() ? table.erase(it) : std::next(it);
    }
    return lock;
}

// The file a path names when it is a symbolic link (followed to its end), so a rewrite replaces
// the file the link points at and the link stays. *exists tells whether that file exists, and
// *st holds its status then.
std::string FollowLinks(std::string path, struct stat* st, bool* exists) {
    for (int depth = 0; depth < 40; ++depth) {
        *exists = lstat(path.c_str(), st) == 0;
        if (!*exists || !S_ISLNK(st->st_mode)) return path;
        std::string target(PATH_MAX, '\0');
        const ssize_t n = readlink(path.c_str(), target.data(), target.size());
        if (n <= 0) return path;
        target.resize(static_cast<size_t>(n));
        if (target[0] != '/') {
            const size_t slash = path.rfind('/');
            target = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
        }
        path = target;
    }
    *exists = stat(path.c_str(), st) == 0;
    return path;
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes `text` to a temporary file beside `path`, flushes it and renames it over `path`.
DWORD ReplaceFile(const std::string& path, const std::string& text, const struct stat* old) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // A fresh name per write; the old file's mode is given at creation (the umask may take bits
    // away, which fchmod then puts back), a new file gets 0666 less the umask.
    static std::atomic<unsigned> serial{0};
    static const std::string kPid = std::to_string(getpid());  // O_EXCL settles any clash
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = dir + "." + base + "." + kPid + "." + std::to_string(serial++) + ".tmp";
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  old != nullptr ? (old->st_mode & 0777) : 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return plat::Win32ErrorFromErrno(errno, path.c_str());
    if (old != nullptr) {
        struct stat made {};
        if (fstat(fd, &made) == 0) {
            if ((made.st_mode & 07777) != (old->st_mode & 07777)) fchmod(fd, old->st_mode & 07777);
            if ((made.st_uid != old->st_uid || made.st_gid != old->st_gid) && fchown(fd, old->st_uid, old->st_gid) != 0) {
                // Not permitted for other users' files: the new file is then the caller's.
            }
        }
    }
    int error = 0;
    if (!WriteAll(fd, text)) error = errno != 0 ? errno : EIO;
    if (error == 0 && fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && rename(temp.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        unlink(temp.c_str());
        return plat::Win32ErrorFromErrno(error, path.c_str());
    }
    plat::NoteHostEntryCreated(path);
    return ERROR_SUCCESS;
}

bool HasLineBreak(const char* s) { return s != nullptr && std::strpbrk(s, "\r\n") != nullptr; }

}  // namespace

DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer, DWORD size,
                               LPCSTR fileName) {
    if (buffer == nullptr || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    buffer[0] = 0;
    if (section == nullptr || key == nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    std::string path;
    std::string text;
    std::string value;
    int error = 0;
    DWORD status = ProfilePath(fileName, &path);
    const bool read = status == ERROR_SUCCESS && ReadWhole(path, &text, &error) == ReadResult::Ok;
    if (read && plat::ini::FindValue(text, section, key, GetACP(), &value)) {
        const DWORD n = CopyOut(value, buffer, size);
        SetLastError(ERROR_SUCCESS);
        return n;
    }
    std::string_view fallback = defaultValue != nullptr ? defaultValue : "";
    while (!fallback.empty() && fallback.back() == ' ') fallback.remove_suffix(1);
    const DWORD n = CopyOut(fallback, buffer, size);
    SetLastError(read ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    return n;
}

UINT GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT defaultValue, LPCSTR fileName) {
    if (section == nullptr || key == nullptr) return static_cast<UINT>(defaultValue);
    std::string path;
    std::string text;
    std::string value;
    int error = 0;
    if (ProfilePath(fileName, &path) != ERROR_SUCCESS || ReadWhole(path, &text, &error) != ReadResult::Ok ||
        !plat::ini::FindValue(text, section, key, GetACP(), &value) || value.empty()) {
        return static_cast<UINT>(defaultValue);
    }
    size_t i = 0;
    const bool negative = value[0] == '-';
    if (value[0] == '-' || value[0] == '+') i = 1;
    UINT n = 0;  // wraps modulo 2^32, as the 32-bit value it stands for
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) n = n * 10 + static_cast<UINT>(value[i] - '0');
    return negative ? 0u - n : n;
}

BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR fileName) {
    if (section == nullptr || HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value) ||
        std::strchr(section, ']') != nullptr || (key != nullptr && std::strchr(key, '=') != nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string mapped;
    if (DWORD error = ProfilePath(fileName, &mapped)) {
        SetLastError(error);
        return FALSE;
    }
    // The file is looked at under the lock, so two writers of the process never both start from
    // the same old text. A link's target is locked too: the target is never itself a link, so
    // the two locks are always taken in the same order.
    const std::shared_ptr<std::mutex> lock = PathLock(mapped);
    std::lock_guard<std::mutex> guard(*lock);
    struct stat st {};
    bool exists = false;
    const std::string path = FollowLinks(mapped, &st, &exists);
    std::shared_ptr<std::mutex> targetLock;
    if (path != mapped) targetLock = PathLock(path);
    std::unique_lock<std::mutex> targetGuard;
    if (targetLock) targetGuard = std::unique_lock<std::mutex>(*targetLock);
    if (exists) {
        // Refused on the mode bits before anything is made: a read-only file stays read-only
        // even for a caller whose rights would let it replace the file.
        if (S_ISDIR(st.st_mode) || (st.st_mode & 0222) == 0 || access(path.c_str(), W_OK) != 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    std::string text;
    if (exists) {
        int error = 0;
        if (ReadWhole(path, &text, &error) != ReadResult::Ok) {
            SetLastError(plat::Win32ErrorFromErrno(error, path.c_str()));
            return FALSE;
        }
    }
    std::string updated;
    if (!plat::ini::Rewrite(text, section, key, value, GetACP(), &updated)) {
        SetLastError(ERROR_SUCCESS);  // nothing to delete: the file already says it
        return TRUE;
    }
    if (updated.size() > kMaxFileSize) {
        SetLastError(ERROR_FILE_TOO_LARGE);
        return FALSE;
    }
    if (DWORD error = ReplaceFile(path, updated, exists ? &st : nullptr)) {
        SetLastError(error);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
