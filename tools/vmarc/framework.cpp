// The shared parts of vmarc: messages to the user, key files, host path arguments and the
// session that reaches the framework object, its archive factory and its host storage.
#include "tools/vmarc/framework.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/file.h"
#include "platform/win32/file_error.h"
#include "platform/win32/wstr.h"

namespace vmarc {

namespace {

// What the archive engine answers for a file that does not begin with the archive magic.
constexpr HRESULT kNotAnArchive = static_cast<HRESULT>(0xFFFFFFFF);

// True when the host file `path` begins with the archive magic ("Game"): a file too short for
// an archive's header is then a damaged archive, not some other kind of file.
bool StartsLikeAnArchive(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened counts as not starting like an archive, so the caller then
    // words the failure as "not an archive".
    if (fd < 0) return false;
    char magic[4] = {};
    // A file shorter than four bytes gives a short read and answers false before the comparison is
    // made.
    const bool starts = read(fd, magic, sizeof(magic)) == static_cast<ssize_t>(sizeof(magic)) &&
                        std::memcmp(magic, "Game", sizeof(magic)) == 0;
    close(fd);
    return starts;
}

// `arg` as an absolute host path: relative to the working directory, "." and ".." resolved by
// text, no trailing '/'. False when the working directory cannot be read.
bool AbsolutePath(const std::string& arg, std::string* out) {
    // In /home/u, the argument "../x/./y/" becomes "/home/u/../x/./y/", is split into home, x and
    // y, and comes out as "/home/x/y". An empty argument gives the working directory itself. Since
    // ".." is resolved by text, symbolic links are not followed here; ResolvedPath does that.
    std::string full = arg;
    if (full.empty() || full[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof(cwd)) == nullptr) return false;
        full = std::string(cwd) + "/" + full;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    // The test is <= because `start` may equal the size after a trailing '/'; substr then gives an
    // empty part, which is dropped. The last part sets `start` to size + 1, which ends the loop.
    while (start <= full.size()) {
        size_t end = full.find('/', start);
        if (end == std::string::npos) end = full.size();
        const std::string part = full.substr(start, end - start);
        if (part == "..") {
            // At the root there is nothing to pop, so "/../a" stays "/a".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    out->clear();
    for (const std::string& part : parts) *out += "/" + part;
    if (out->empty()) *out = "/";
    return true;
}

}  // namespace

// --- Messages ----------------------------------------------------------------------------------

size_t g_progressLine = 0;

// The empty string padded to the old width overwrites the line with blanks, and the second \r puts
// the cursor back at its start. Zeroing the width makes a repeated call print nothing.
void ClearProgressLine() {
    if (g_progressLine == 0) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(g_progressLine), "");
    g_progressLine = 0;
}

std::string Utf8(std::u16string_view text) {
    std::string out;
    plat::Utf16ToMultiByteLossy(65001, text, "?", out);
    return out;
}

// Turns "\a\b" into "a/b". A path of separators alone comes out empty.
std::string ShowArchivePath(std::u16string_view path) {
    std::u16string text(path);
    for (WCHAR& c : text) {
        if (c == u'\\') c = u'/';
    }
    size_t start = 0;
    while (start < text.size() && text[start] == u'/') ++start;
    return Utf8(std::u16string_view(text).substr(start));
}

// kNotAnArchive is tested first because its facility bits are not FACILITY_WIN32, and it would
// otherwise end as plain "error". A Win32 code is worded by ErrorText where it can be: 0x80070005
// carries code 5, "access denied". Codes that table lacks, such as 14 in 0x8007000E, go on to the
// switch.
const char* HresultText(HRESULT hr) {
    if (hr == kNotAnArchive) return "not an archive";
    if (HRESULT_FACILITY(hr) == FACILITY_WIN32) {
        if (const char* text = ErrorText(HRESULT_CODE(hr))) return text;
    }
    switch (static_cast<DWORD>(hr)) {
        case 0x8007000Eu: return "out of memory or damaged data";
        case 0x80070057u: return "invalid argument";
        case 0x80004005u: return "failed";
        default: return "error";
    }
}

// Call this right before an operation whose failure will be explained through TakeLastError. Both
// records need clearing, since TakeLastError consults both and an older error would be named as
// the cause.
void ClearCause() {
    SetLastError(ERROR_SUCCESS);
    plat::ClearRecentError();
}

// The last error wins whenever ErrorText has words for it. Otherwise the recent error is used, but
// only if it is one of those in EndsRun. A worded "access denied" therefore hides an earlier full
// device, while an unworded last error gives way to it.
DWORD TakeLastError() {
    const DWORD last = GetLastError();
    if (ErrorText(last) != nullptr) return last;
    // The clean-up after a failed write can overwrite its error; a full device is still what
    // the write met.
    const DWORD recent = plat::RecentError();
    return EndsRun(recent) ? recent : last;
}

// Null is an answer callers build on: it means the code explains nothing, and they fall back to
// the HRESULT or the plain reason. ERROR_SUCCESS gives null too. Adding a case here also changes
// which last errors TakeLastError accepts and which number CauseText prints.
const char* ErrorText(DWORD error) {
    switch (error) {
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return "no space left on the device";
        case ERROR_FILE_TOO_LARGE: return "file too large for this system";
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return "in use by another program";
        case ERROR_ACCESS_DENIED: return "access denied";
        case ERROR_WRITE_PROTECT: return "the device is read-only";
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return "not found";
        case ERROR_FILE_EXISTS: return "file exists";
        case ERROR_TOO_MANY_OPEN_FILES: return "too many open files";
        case ERROR_NOT_ENOUGH_MEMORY: return "out of memory";
        case ERROR_FILENAME_EXCED_RANGE: return "the name is too long";
        default: return nullptr;
    }
}

// Going through the Win32 code first gives host calls the same wording as framework failures;
// strerror serves only codes that ErrorText does not word.
std::string ErrnoText(int error, const std::string& path) {
    const char* text = ErrorText(plat::Win32ErrorFromErrno(error, path.empty() ? nullptr : path.c_str()));
    return text != nullptr ? std::string(text) : std::string(std::strerror(error));
}

// Each of these codes also has a text in ErrorText, so a recent error that TakeLastError picks by
// this test can be shown in words.
bool EndsRun(DWORD error) {
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL || error == ERROR_FILE_TOO_LARGE;
}

std::string WithCause(const std::string& reason, DWORD lastError) {
    const char* text = ErrorText(lastError);
    return text != nullptr ? reason + ": " + text : reason;
}

// A worded last error replaces `hr` in the number as well as the text, so the two agree: E_FAIL
// with ERROR_DISK_FULL (112) reads "no space left on the device (0x80070070)".
std::string CauseText(HRESULT hr, DWORD lastError) {
    if (const char* text = ErrorText(lastError)) return WithHresult(text, HRESULT_FROM_WIN32(lastError));
    return WithHresult(HresultText(hr), hr);
}

std::string WithHresult(const std::string& reason, HRESULT hr) {
    // Eight hex digits and the terminating null. The unsigned cast prints a failing HRESULT, which
    // is negative, as its bit pattern.
    char hex[9];
    std::snprintf(hex, sizeof(hex), "%08X", static_cast<unsigned>(hr));
    return reason + " (0x" + hex + ")";
}

// The other Report overloads end here, so clearing the progress line in this one place keeps every
// message off a half-drawn display.
void Report(const char* what, const std::string& path, const std::string& reason) {
    ClearProgressLine();
    std::fprintf(stderr, "vmarc: %s: %s: %s\n", what, path.c_str(), reason.c_str());
}

void Report(const char* what, const std::string& path, const std::string& reason, HRESULT hr) {
    Report(what, path, WithHresult(reason, hr));
}

void Report(const char* what, const std::string& path, HRESULT hr) { Report(what, path, HresultText(hr), hr); }

// With "cannot open" and E_FAIL, a last error of ERROR_ACCESS_DENIED gives "cannot open: access
// denied (0x80070005)", and ERROR_SUCCESS gives "cannot open (0x80004005)". An empty reason leaves
// the cause alone.
std::string ReasonAndCause(const std::string& reason, HRESULT hr, DWORD lastError) {
    if (reason.empty()) return CauseText(hr, lastError);
    if (ErrorText(lastError) == nullptr) return WithHresult(reason, hr);
    return reason + ": " + CauseText(hr, lastError);
}

void Report(const char* what, const std::string& path, const std::string& reason, HRESULT hr, DWORD lastError) {
    Report(what, path, ReasonAndCause(reason, hr, lastError));
}

// --- Keys --------------------------------------------------------------------------------------

Key::~Key() { explicit_bzero(bytes, sizeof(bytes)); }

// The key is the file's raw bytes, so a trailing newline counts as part of it. An unreadable file
// answers kExitFailed and a wrong length kExitUsage. `length` is set only on success, though
// `bytes` may already be partly filled.
int ReadKeyFile(const std::string& path, Key* key) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Report("cannot read key file", path, ErrnoText(errno, path));
        return kExitFailed;
    }
    // One byte more than a key may hold, so a longer file shows.
    size_t length = 0;
    // Kept apart from errno because close() below may overwrite that before it is reported.
    int error = 0;
    // One read may return less than asked for, so reading goes on until end of file, an error or a
    // full buffer. An interrupted read is simply repeated.
    while (length < sizeof(key->bytes)) {
        const ssize_t n = read(fd, key->bytes + length, sizeof(key->bytes) - length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        length += static_cast<size_t>(n);
    }
    close(fd);
    if (error != 0) {
        Report("cannot read key file", path, ErrnoText(error, path));
        return kExitFailed;
    }
    if (length == 0 || length > kMaxKey) {
        Report("bad key file", path, length == 0 ? "it is empty; a key is 1 to 32 bytes"
                                                 : "it holds more than 32 bytes; a key is 1 to 32 bytes");
        return kExitUsage;
    }
    key->length = static_cast<DWORD>(length);
    return kExitOk;
}

// A key given for a file that is not encrypted is ignored, so one key can serve an archive of
// mixed files. An encrypted file without a key fails here, and HresultText words that result as
// "access denied".
HRESULT UnlockForReading(ICoFile* file, const Key* key) {
    if (!file->IsEncrypted()) return S_OK;
    if (key == nullptr) return E_ACCESSDENIED;
    return file->SetReadKey(key->bytes, key->length);
}

// --- Host paths --------------------------------------------------------------------------------

bool HostPathArgument(const std::string& arg, std::string* absolute, std::u16string* wide) {
    // Messages name the argument as typed, while both outputs come from the resolved path, so host
    // calls and the framework are given the same file.
    if (!AbsolutePath(arg, absolute)) {
        Report("cannot read the working directory", arg, ErrnoText(errno));
        return false;
    }
    if (!plat::Utf8ToUtf16(*absolute, *wide)) {
        Report("cannot use path", arg, "the name is not valid UTF-8");
        return false;
    }
    return true;
}

// realpath needs a path that exists, and an archive about to be created does not yet. Its parent
// is resolved instead and the name put back: with /link pointing to /data, "/link/new" becomes
// "/data/new". If the parent cannot be resolved either, the path returns unchanged.
std::string ResolvedPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) return resolved;
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return path;
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    if (realpath(parent.c_str(), resolved) == nullptr) return path;
    std::string base = resolved;
    // A parent of "/" already ends in the separator; adding another would give "//name" and upset
    // the text comparison in PathInside.
    if (base != "/") base += "/";
    return base + path.substr(slash + 1);
}

// Compares text only, so both paths should come from ResolvedPath. The character after the prefix
// must be '/', which keeps "/data/pack2" out of "/data/pack". A directory counts as inside itself.
// The root is handled first because it ends in '/' itself and the character after it is a name's
// first letter.
bool PathInside(const std::string& path, const std::string& directory) {
    if (directory == "/") return true;
    return path == directory || (path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
                                 path[directory.size()] == '/');
}

// stat follows links, so a link to a directory counts. A failing stat also answers false, so
// callers cannot tell a missing path from one they may not reach.
bool IsHostDirectory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// --- The framework -----------------------------------------------------------------------------

bool Session::Start() {
    IVelmora* framework = nullptr;
    HRESULT hr = VelmoraCreate(&framework);
    if (FAILED(hr)) {
        Report("cannot start the framework", "libvelmora", hr);
        return false;
    }
    framework_.Attach(framework);
    hr = framework_->QueryInterface(IID_ICoUtility, reinterpret_cast<void**>(utility_.ReleaseAndGetAddressOf()));
    if (SUCCEEDED(hr)) factory_ = utility_->GetFS();
    // GetFS returns no HRESULT, so a null factory is reported as E_NOINTERFACE.
    if (FAILED(hr) || factory_ == nullptr) {
        Report("cannot start the framework", "archive factory", FAILED(hr) ? hr : E_NOINTERFACE);
        return false;
    }
    hr = framework_->QueryInterface(IID_ICoFileSystem, reinterpret_cast<void**>(fileSystem_.ReleaseAndGetAddressOf()));
    ICoStorage* host = nullptr;
    // Runs only if the query worked; `hr` then holds the result of whichever step failed, and one
    // check covers both.
    if (SUCCEEDED(hr)) hr = fileSystem_->GetMount(&host, u"com");
    if (FAILED(hr)) {
        Report("cannot start the framework", "host storage", hr);
        return false;
    }
    host_ = ComPtr<ICoStorage>(host);
    return true;
}

bool Session::OpenArchive(const std::string& path, const std::u16string& widePath, ComPtr<ICoStorage>* archive) {
    // The host's own word on a missing file or a directory is clearer than the open's.
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        Report("cannot open archive", path, ErrnoText(errno, path));
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        Report("cannot open archive", path, "it is a directory");
        return false;
    }
    // A file that cannot be read would otherwise be taken for a damaged one.
    if (access(path.c_str(), R_OK) != 0) {
        Report("cannot open archive", path, ErrnoText(errno, path));
        return false;
    }
    ClearCause();
    const HRESULT hr = factory_->OpenArchive(archive->ReleaseAndGetAddressOf(), ArchivePath(widePath).c_str(), TRUE);
    if (SUCCEEDED(hr)) return true;
    DWORD cause = TakeLastError();
    if (ErrorText(cause) == nullptr) {
        // The factory answers E_FAIL for a host file that exists but cannot be opened: the host
        // file's own open tells why (a writer holding it gives the sharing error).
        const HANDLE probe = CreateFileW(widePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr);
        // A probe that opens shows the host file is readable, so the cause becomes ERROR_SUCCESS,
        // which has no text, and the content is judged below.
        cause = probe == INVALID_HANDLE_VALUE ? TakeLastError() : ERROR_SUCCESS;
        if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);
    }
    // A named cause comes first, as it says nothing against the content. E_FAIL without one is
    // settled by the first bytes: a truncated file that still begins with the magic is "damaged
    // archive", an empty one "not an archive". Other results, kNotAnArchive among them, are worded
    // by HresultText.
    if (ErrorText(cause) != nullptr) {
        Report("cannot open archive", path, "", hr, cause);
    } else if (hr == E_FAIL) {
        Report("cannot open archive", path, StartsLikeAnArchive(path) ? "damaged archive" : "not an archive", hr);
    } else {
        Report("cannot open archive", path, HresultText(hr), hr);
    }
    return false;
}

}  // namespace vmarc
