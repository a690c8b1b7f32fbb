// vmarc: the archive tool for people who build game archives. It creates an archive from a host
// folder (saved, compact, or with a compression level and a key), lists, extracts and checks an
// archive, and writes one file of an archive to standard output the way the player reads it.
// Every action is one of the framework's archive factory or storage operations, reached through
// the framework library as any host program reaches it; the tool adds no storage behaviour.
//
// Exit status: 0 success, 1 an operation failed, 2 bad usage. Messages go to standard error as
// "vmarc: <what>: <path>: <reason> (0x<HRESULT>)". Keys are read from files, never from the
// command line (where other users can see them), and are never printed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "framework/include/velmora/file.h"
#include "framework/include/velmora/file_system.h"
#include "framework/include/velmora/find.h"
#include "framework/include/velmora/storage.h"
#include "framework/include/velmora/utility.h"
#include "framework/include/velmora/velmora.h"
#include "platform/com/com_ptr.h"
#include "platform/win32/file.h"
#include "platform/win32/wstr.h"

namespace {

using plat::com::ComPtr;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// File data moves in pieces of one archive chunk.
constexpr DWORD kPiece = 65520;
// Walks stop at this depth, path length and number of entries, so a damaged archive whose
// directories lead back into themselves cannot keep the tool busy forever.
constexpr int kMaxDepth = 128;
constexpr size_t kMaxPath = 4096;
constexpr size_t kMaxEntries = size_t{1} << 24;
// Archive keys are 1 to 32 bytes.
constexpr size_t kMaxKey = 32;
// Files of this size or more cannot be handed out in one LoadData block.
constexpr ULONGLONG kLoadDataLimit = 0x80000000ull;

constexpr BYTE kFlagCompressed = 1;
constexpr BYTE kFlagEncrypted = 2;
constexpr BYTE kFlagDirectory = 4;

// What the archive engine answers for a file that does not begin with the archive magic.
constexpr HRESULT kNotAnArchive = static_cast<HRESULT>(0xFFFFFFFF);

// --- Messages -----------------------------------------------------------------------------------

// Width of the progress line standing on a terminal, so messages can clear it first.
size_t g_progressLine = 0;

void ClearProgressLine() {
    if (g_progressLine == 0) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(g_progressLine), "");
    g_progressLine = 0;
}

// Text for the user: UTF-16 from the framework as UTF-8, with U+FFFD for what does not convert.
std::string Utf8(std::u16string_view text) {
    std::string out;
    plat::Utf16ToMultiByteLossy(65001, text, "?", out);
    return out;
}

// An archive path as the user writes it: '/' between components, no leading separator.
std::string ShowArchivePath(std::u16string_view path) {
    std::u16string text(path);
    for (WCHAR& c : text) {
        if (c == u'\\') c = u'/';
    }
    size_t start = 0;
    while (start < text.size() && text[start] == u'/') ++start;
    return Utf8(std::u16string_view(text).substr(start));
}

const char* HresultText(HRESULT hr) {
    switch (static_cast<DWORD>(hr)) {
        case 0x80070002u: return "no such file";
        case 0x80070003u: return "no such directory";
        case 0x80070005u: return "access denied";
        case 0x8007000Eu: return "out of memory or damaged data";
        case 0x80070020u: return "in use by another program";
        case 0x80070050u: return "file exists";
        case 0x80070057u: return "invalid argument";
        case 0x80070070u: return "disk full";
        case 0x80004005u: return "failed";
        case 0xFFFFFFFFu: return "not an archive";
        default: return "error";
    }
}

void Report(const char* what, const std::string& path, const std::string& reason) {
    ClearProgressLine();
    std::fprintf(stderr, "vmarc: %s: %s: %s\n", what, path.c_str(), reason.c_str());
}

void Report(const char* what, const std::string& path, const std::string& reason, HRESULT hr) {
    Report(what, path, reason + " (0x" + [hr] {
        char hex[9];
        std::snprintf(hex, sizeof(hex), "%08X", static_cast<unsigned>(hr));
        return std::string(hex);
    }() + ")");
}

void Report(const char* what, const std::string& path, HRESULT hr) { Report(what, path, HresultText(hr), hr); }

// --- Usage --------------------------------------------------------------------------------------

struct CommandHelp {
    const char* name;
    const char* synopsis;
    const char* text;
};

constexpr CommandHelp kCommands[] = {
    {"create", "create [--compact] [--level N] [--key-file FILE] [--progress] ARCHIVE FOLDER",
     "Makes ARCHIVE (replacing it) from the contents of FOLDER.\n"
     "  (plain)          a regular archive, stored uncompressed\n"
     "  --compact        a compact archive (takes neither --level nor --key-file)\n"
     "  --level N        compress every file: 0 (none), 1 (fast), 9 (best), -1 (zlib default)\n"
     "  --key-file FILE  encrypt every file with the key in FILE (1 to 32 raw bytes)\n"
     "  --progress       show progress on standard error (the default on a terminal)\n"
     "ARCHIVE must not lie inside FOLDER.\n"},
    {"list", "list ARCHIVE",
     "Shows every entry of ARCHIVE: its flags (d directory, c compressed, e encrypted), its size\n"
     "in bytes and its path.\n"},
    {"extract", "extract [--key-file FILE] [--progress] ARCHIVE FOLDER",
     "Copies the contents of ARCHIVE into FOLDER, which is created when missing. Every file is\n"
     "read through first, so a damaged archive writes nothing. Encrypted files need --key-file;\n"
     "without it they are reported and left empty.\n"},
    {"check", "check [--key-file FILE] [--progress] ARCHIVE",
     "Opens every file of ARCHIVE and reads it through; prints what fails. Encrypted files are\n"
     "checked with --key-file, and count as failures without it. A wrong key shows only in\n"
     "compressed files: uncompressed data cannot tell it.\n"},
    {"cat", "cat [--key-file FILE] ARCHIVE PATH",
     "Writes the file PATH of ARCHIVE to standard output, read the way the player reads it.\n"},
};

void PrintUsage(std::FILE* out) {
    std::fprintf(out, "usage: vmarc COMMAND [OPTIONS] ARGUMENTS\n\nBuilds and inspects Velmora game archives.\n\n"
                      "commands:\n");
    for (const CommandHelp& command : kCommands) std::fprintf(out, "  vmarc %s\n", command.synopsis);
    std::fprintf(out, "  vmarc --help [COMMAND]\n\n"
                      "Exit status: 0 success, 1 an operation failed, 2 bad usage.\n");
}

const CommandHelp* FindCommand(const std::string& name) {
    for (const CommandHelp& command : kCommands) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

int UsageError(const std::string& message, const char* command) {
    ClearProgressLine();
    std::fprintf(stderr, "vmarc: %s\n", message.c_str());
    const CommandHelp* help = command != nullptr ? FindCommand(command) : nullptr;
    if (help != nullptr) {
        std::fprintf(stderr, "usage: vmarc %s\n", help->synopsis);
    } else {
        std::fprintf(stderr, "Try 'vmarc --help'.\n");
    }
    return kExitUsage;
}

// --- Options ------------------------------------------------------------------------------------

struct Options {
    bool compact = false;
    bool progress = false;
    std::optional<INT> level;
    std::optional<std::string> keyFile;
    std::vector<std::string> arguments;
};

// Reads the options after the command; only those named in `allowed` are accepted. An empty
// result means success, otherwise it is the message of a usage error.
std::string ParseOptions(int argc, char** argv, const std::set<std::string>& allowed, Options* options) {
    bool optionsEnd = false;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
            options->arguments.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnd = true;
            continue;
        }
        std::string name = arg, value;
        bool hasValue = false;
        if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            hasValue = true;
        }
        if (allowed.count(name) == 0) return "unknown option: " + arg;
        const bool takesValue = name == "--level" || name == "--key-file";
        if (!takesValue && hasValue) return "option takes no value: " + name;
        if (takesValue && !hasValue) {
            if (i + 1 >= argc) return "option needs a value: " + name;
            value = argv[++i];
        }
        if (name == "--compact") {
            options->compact = true;
        } else if (name == "--progress") {
            options->progress = true;
        } else if (name == "--level") {
            if (value != "0" && value != "1" && value != "9" && value != "-1") {
                return "--level must be 0, 1, 9 or -1, not '" + value + "'";
            }
            options->level = std::atoi(value.c_str());
        } else if (name == "--key-file") {
            if (value.empty()) return "option needs a value: --key-file";
            options->keyFile = value;
        }
    }
    return {};
}

// --- Keys ---------------------------------------------------------------------------------------

// The key bytes of a key file; wiped when it goes.
struct Key {
    BYTE bytes[kMaxKey + 1] = {};
    DWORD length = 0;
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { explicit_bzero(bytes, sizeof(bytes)); }
};

// Reads the key file `path`: kExitOk, kExitFailed when it cannot be read, kExitUsage when it does
// not hold 1 to 32 bytes.
int ReadKeyFile(const std::string& path, Key* key) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Report("cannot read key file", path, std::strerror(errno));
        return kExitFailed;
    }
    size_t length = 0;
    int error = 0;
    while (length < sizeof(key->bytes)) {
        const ssize_t n = read(fd, key->bytes + length, sizeof(key->bytes) - length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        length += static_cast<size_t>(n);
    }
    close(fd);
    if (error != 0) {
        Report("cannot read key file", path, std::strerror(error));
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

// --- Host paths ---------------------------------------------------------------------------------

// `arg` as an absolute host path: relative to the working directory, "." and ".." resolved by
// text, no trailing '/'. False when the working directory cannot be read.
bool AbsolutePath(const std::string& arg, std::string* out) {
    std::string full = arg;
    if (full.empty() || full[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof(cwd)) == nullptr) return false;
        full = std::string(cwd) + "/" + full;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= full.size()) {
        size_t end = full.find('/', start);
        if (end == std::string::npos) end = full.size();
        const std::string part = full.substr(start, end - start);
        if (part == "..") {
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

// The path with its links resolved: the whole path when it exists, else its directory and the
// last component; the path itself when neither resolves.
std::string ResolvedPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) return resolved;
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return path;
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    if (realpath(parent.c_str(), resolved) == nullptr) return path;
    std::string base = resolved;
    if (base != "/") base += "/";
    return base + path.substr(slash + 1);
}

// True when `path` is `directory` or lies below it (whole components).
bool PathInside(const std::string& path, const std::string& directory) {
    if (directory == "/") return true;
    return path == directory || (path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
                                 path[directory.size()] == '/');
}

bool IsHostDirectory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A host path argument made absolute and converted for the framework. False (reported) when
// the working directory cannot be read or the name is not UTF-8.
bool HostPathArgument(const std::string& arg, std::string* absolute, std::u16string* wide) {
    if (!AbsolutePath(arg, absolute)) {
        Report("cannot read the working directory", arg, std::strerror(errno));
        return false;
    }
    if (!plat::Utf8ToUtf16(*absolute, *wide)) {
        Report("cannot use path", arg, "the name is not valid UTF-8");
        return false;
    }
    return true;
}

// --- The framework ------------------------------------------------------------------------------

// The framework object and what the tool uses of it: the archive factory and the host storage.
class Session {
public:
    // Creates the framework object and looks up the factory and the host storage ("com").
    // Reported on failure.
    bool Start() {
        IVelmora* framework = nullptr;
        HRESULT hr = VelmoraCreate(&framework);
        if (FAILED(hr)) {
            Report("cannot start the framework", "libvelmora", hr);
            return false;
        }
        framework_.Attach(framework);
        hr = framework_->QueryInterface(IID_ICoUtility, reinterpret_cast<void**>(utility_.ReleaseAndGetAddressOf()));
        if (SUCCEEDED(hr)) factory_ = utility_->GetFS();
        if (FAILED(hr) || factory_ == nullptr) {
            Report("cannot start the framework", "archive factory", FAILED(hr) ? hr : E_NOINTERFACE);
            return false;
        }
        hr = framework_->QueryInterface(IID_ICoFileSystem,
                                        reinterpret_cast<void**>(fileSystem_.ReleaseAndGetAddressOf()));
        ICoStorage* host = nullptr;
        if (SUCCEEDED(hr)) hr = fileSystem_->GetMount(&host, u"com");
        if (FAILED(hr)) {
            Report("cannot start the framework", "host storage", hr);
            return false;
        }
        host_ = ComPtr<ICoStorage>(host);
        return true;
    }

    ICoFS* Factory() const { return factory_; }
    ICoStorage* Host() const { return host_.Get(); }

    // Opens the archive at the absolute host path `path` read-only. Reported on failure.
    bool OpenArchive(const std::string& path, const std::u16string& widePath, ComPtr<ICoStorage>* archive) {
        // The host's own word on a missing file or a directory is clearer than the open's.
        struct stat info;
        if (stat(path.c_str(), &info) != 0) {
            Report("cannot open archive", path, std::strerror(errno));
            return false;
        }
        if (S_ISDIR(info.st_mode)) {
            Report("cannot open archive", path, "it is a directory");
            return false;
        }
        // A file that cannot be read would otherwise be taken for a damaged one.
        if (access(path.c_str(), R_OK) != 0) {
            Report("cannot open archive", path, std::strerror(errno));
            return false;
        }
        const HRESULT hr = factory_->OpenArchive(archive->ReleaseAndGetAddressOf(), ArchivePath(widePath).c_str(), TRUE);
        if (FAILED(hr)) {
            Report("cannot open archive", path, hr == E_FAIL ? std::string("damaged archive") : HresultText(hr), hr);
            return false;
        }
        return true;
    }

    // The form of an absolute host path that the framework file system hands to the host storage.
    static std::u16string ArchivePath(const std::u16string& widePath) { return u"com:" + widePath; }

private:
    // Released in reverse order: the host storage and the utility before the framework object.
    ComPtr<IVelmora> framework_;
    ComPtr<ICoUtility> utility_;
    ComPtr<ICoFileSystem> fileSystem_;
    ComPtr<ICoStorage> host_;
    ICoFS* factory_ = nullptr;  // part of the utility
};

// --- Progress -----------------------------------------------------------------------------------

// Shows a copy's progress on standard error (percent of bytes and files) and reports the entries
// that fail. A failure lets the copy go on; the run then exits 1. Lives on the stack for one run.
class Progress final : public ICoCopyProgress {
public:
    // `label` names the run on the progress line, `what` begins its failure messages.
    Progress(bool show, const char* label, const char* what)
        : show_(show), terminal_(isatty(STDERR_FILENO) == 1), label_(label), what_(what) {}

    // How OnError explains the entry at a path (the copy's view path); "cannot be copied" without.
    void SetExplain(std::function<std::string(const std::u16string&)> explain) { explain_ = std::move(explain); }
    // Totals known before the copy starts (a one-pass copy learns them only as it goes).
    void SetTotals(ULONGLONG bytes, DWORD files) {
        knownBytes_ = bytes;
        knownFiles_ = files;
    }
    bool Failed() const { return failed_; }

    // A failure of the tool's own walk: reported like OnError.
    void Fail(const std::string& path, const std::string& reason) {
        Report(what_, path, reason);
        failed_ = true;
    }
    void Fail(const std::string& path, const std::string& reason, HRESULT hr) {
        Report(what_, path, reason, hr);
        failed_ = true;
    }

    // Ends the progress display.
    void Finish() {
        if (show_ && drawn_) Draw(true);
        if (terminal_ && g_progressLine != 0) std::fputc('\n', stderr);
        g_progressLine = 0;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = IsEqualIID(iid, IID_IUnknown) ? static_cast<IUnknown*>(this) : nullptr;
        return *out != nullptr ? S_OK : E_NOINTERFACE;
    }
    // The object belongs to its scope; references do not count.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE OnFileBegin(const WCHAR*, const WCHAR*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnFileProgress(ULONGLONG, ULONGLONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnFileCount(DWORD filesCounted, DWORD filesCopied) override {
        filesCounted_ = filesCounted;
        filesCopied_ = filesCopied;
        Draw(false);
        return S_OK;
    }
    BOOL STDMETHODCALLTYPE OnError(const WCHAR* path) override {
        const std::u16string text = path != nullptr ? path : u"";
        Fail(ShowArchivePath(text), explain_ ? explain_(text) : "cannot be copied");
        return FALSE;
    }
    BOOL STDMETHODCALLTYPE OnFilter(const WCHAR*) override { return FALSE; }
    HRESULT STDMETHODCALLTYPE OnTotalProgress(ULONGLONG totalBytes, ULONGLONG bytesCopied) override {
        totalBytes_ = totalBytes;
        bytesCopied_ = bytesCopied;
        Draw(false);
        return S_OK;
    }

private:
    void Draw(bool last) {
        if (!show_) return;
        const ULONGLONG total = std::max(totalBytes_, knownBytes_);
        const DWORD files = std::max(filesCounted_, knownFiles_);
        const int percent = total == 0 ? 100 : static_cast<int>(std::min<ULONGLONG>(bytesCopied_, total) * 100 / total);
        // A terminal shows one line that changes; a log gets a line at each tenth.
        if (percent == lastPercent_ && filesCopied_ == lastFiles_) return;
        if (!terminal_ && !last && percent / 10 == lastPercent_ / 10 && drawn_) return;
        lastPercent_ = percent;
        lastFiles_ = filesCopied_;
        drawn_ = true;
        char line[160];
        char count[48];
        // A save learns the number of files only as it copies them.
        if (files != 0) {
            std::snprintf(count, sizeof(count), ", %u of %u files", filesCopied_, files);
        } else {
            count[0] = 0;
        }
        const int n = std::snprintf(line, sizeof(line), "vmarc: %s %3d%% of %.1f MB%s", label_, percent,
                                    static_cast<double>(total) / 1e6, count);
        if (terminal_) {
            const size_t width = static_cast<size_t>(std::max(n, 0));
            std::fprintf(stderr, "\r%s%*s", line, static_cast<int>(g_progressLine > width ? g_progressLine - width : 0), "");
            g_progressLine = std::max(width, g_progressLine);
        } else {
            std::fprintf(stderr, "%s\n", line);
        }
        std::fflush(stderr);
    }

    bool show_;
    bool terminal_;
    const char* label_;
    const char* what_;
    std::function<std::string(const std::u16string&)> explain_;
    bool failed_ = false;
    bool drawn_ = false;
    int lastPercent_ = -1;
    DWORD lastFiles_ = 0;
    ULONGLONG knownBytes_ = 0, totalBytes_ = 0, bytesCopied_ = 0;
    DWORD knownFiles_ = 0, filesCounted_ = 0, filesCopied_ = 0;
};

// --- Walks --------------------------------------------------------------------------------------

// One entry of a tree: its path below the top, components joined with '/', and its record.
struct Entry {
    std::u16string path;
    CoFindData record;
    bool IsDirectory() const { return (record.flags & kFlagDirectory) != 0; }
    ULONGLONG Size() const { return (static_cast<ULONGLONG>(record.sizeHigh) << 32) | record.size; }
};

// The entry's name when it is one plain component that may be put behind a path: not empty,
// "." or "..", no separator, ':' or control character.
bool PlainName(const CoFindData& record, std::u16string* name) {
    const size_t capacity = sizeof(record.name) / sizeof(WCHAR);
    const size_t n = plat::StrLenN(record.name, capacity);
    name->assign(record.name, n);
    if (n == 0 || n == capacity || *name == u"." || *name == u"..") return false;
    for (WCHAR c : *name) {
        if (c < 0x20 || c == u'/' || c == u'\\' || c == u':') return false;
    }
    return true;
}

// Collects the tree below the directory `top` of `storage` (pre-order: a directory before what
// it holds). `top` is a storage path without trailing separator, empty for an archive's root.
// On a host storage a directory that is its own ancestor (through links) is not entered again.
// Entries that cannot be taken are reported to `progress` and left out.
class TreeWalk {
public:
    TreeWalk(ICoStorage* storage, std::u16string top, bool host, Progress* progress)
        : storage_(storage), top_(std::move(top)), host_(host), progress_(progress) {}

    std::vector<Entry> Collect() {
        Walk(u"", 0);
        return std::move(entries_);
    }

private:
    void Walk(const std::u16string& directory, int depth) {
        const std::u16string storagePath = top_ + (directory.empty() ? u"" : u"/" + directory);
        std::pair<dev_t, ino_t> id{};
        if (host_) {
            struct stat info;
            const std::string hostPath = Utf8(storagePath.empty() ? u"/" : storagePath);
            if (stat(hostPath.c_str(), &info) != 0) return;
            id = {info.st_dev, info.st_ino};
            if (!ancestors_.insert(id).second) {
                progress_->Fail(Utf8(storagePath), "a link leads back into a directory above it; not entered");
                return;
            }
        }
        ComPtr<ICoFileFind> find;
        if (SUCCEEDED(storage_->FindFiles(find.ReleaseAndGetAddressOf(), (storagePath + u"/*.*").c_str()))) {
            Entry entry;
            while (SUCCEEDED(find->Next(&entry.record))) {
                std::u16string name;
                const bool plain = PlainName(entry.record, &name);
                entry.path = directory.empty() ? name : directory + u"/" + name;
                if (!plain) {
                    progress_->Fail(Shown(entry.path), "the name cannot be used; left out");
                    continue;
                }
                if (entry.path.size() > kMaxPath || entries_.size() >= kMaxEntries) {
                    progress_->Fail(Shown(entry.path), "the tree is too long or too deep; left out");
                    continue;
                }
                entries_.push_back(entry);
                if (entry.IsDirectory()) {
                    if (depth + 1 >= kMaxDepth) {
                        progress_->Fail(Shown(entry.path), "directories nest too deep; not entered");
                    } else {
                        Walk(entry.path, depth + 1);
                    }
                }
            }
        }
        if (host_) ancestors_.erase(id);
    }

    std::string Shown(const std::u16string& path) const { return host_ ? Utf8(top_ + u"/" + path) : Utf8(path); }

    ICoStorage* storage_;
    std::u16string top_;
    bool host_;
    Progress* progress_;
    std::vector<Entry> entries_;
    std::set<std::pair<dev_t, ino_t>> ancestors_;
};

// The bytes and files of a tree.
struct Totals {
    ULONGLONG bytes = 0;
    DWORD files = 0;
    explicit Totals(const std::vector<Entry>& entries) {
        for (const Entry& entry : entries) {
            if (entry.IsDirectory()) continue;
            bytes += entry.Size();
            ++files;
        }
    }
};

// Copies the open file `from` into `to` in pieces, reporting to `progress`. S_OK, the first
// failure of a read or write, or E_FAIL when the source ends before `size` or a write is short.
HRESULT CopyData(ICoFile* from, ICoFile* to, ULONGLONG size, Progress* progress, ULONGLONG* bytesDone,
                 std::vector<BYTE>* buffer) {
    buffer->resize(kPiece);
    ULONGLONG done = 0;
    while (done < size) {
        const DWORD want = static_cast<DWORD>(std::min<ULONGLONG>(kPiece, size - done));
        DWORD read = 0;
        HRESULT hr = from->Read(buffer->data(), want, &read);
        if (FAILED(hr)) return hr;
        if (read == 0) return E_FAIL;
        DWORD written = 0;
        hr = to->Write(buffer->data(), read, &written);
        if (FAILED(hr)) return hr;
        if (written != read) return E_FAIL;
        done += written;
        *bytesDone += written;
        progress->OnTotalProgress(0, *bytesDone);
    }
    return S_OK;
}

// Copies one file's data from `from` into `to` (CopyData), gives `to` the entry's time and
// flushes it. On failure *step tells which part failed.
HRESULT CopyEntry(ICoFile* from, ICoFile* to, const Entry& entry, Progress* progress, ULONGLONG* bytesDone,
                  std::vector<BYTE>* buffer, const char** step) {
    *step = "cannot copy the data";
    HRESULT hr = CopyData(from, to, entry.Size(), progress, bytesDone, buffer);
    if (FAILED(hr)) return hr;
    // Times cross storage kinds unchanged, as the framework's own copies pass them.
    to->SetTime(entry.record.time);
    *step = "cannot write the data";
    return to->Flush();
}

// Opens an encrypted file of an archive for reading with the key. S_OK for a plain file.
HRESULT UnlockForReading(ICoFile* file, const Key* key) {
    if (!file->IsEncrypted()) return S_OK;
    if (key == nullptr) return E_ACCESSDENIED;
    return file->SetReadKey(key->bytes, key->length);
}

// --- Commands -----------------------------------------------------------------------------------

// Progress is shown when asked for and whenever standard error is a terminal.
bool ShowProgress(const Options& options) { return options.progress || isatty(STDERR_FILENO) == 1; }

int FinishRun(Progress& progress, bool ok) {
    progress.Finish();
    return ok && !progress.Failed() ? kExitOk : kExitFailed;
}

// What the reading commands share: the archive named by an argument, opened read-only, and the
// key of --key-file when one is given.
struct OpenedArchive {
    std::string path;
    std::u16string widePath;
    Key key;
    bool keyed = false;
    Session session;
    ComPtr<ICoStorage> archive;  // released before the session

    const Key* KeyOrNull() const { return keyed ? &key : nullptr; }

    // Reads the key file (when given), starts the framework and opens the archive `arg`.
    // kExitOk, or the exit status of the failure, which has been reported.
    int Open(const Options& options, const std::string& arg) {
        if (!HostPathArgument(arg, &path, &widePath)) return kExitFailed;
        if (options.keyFile) {
            if (const int rc = ReadKeyFile(*options.keyFile, &key); rc != kExitOk) return rc;
            keyed = true;
        }
        if (!session.Start() || !session.OpenArchive(path, widePath, &archive)) return kExitFailed;
        return kExitOk;
    }
};

// create with --level or --key-file: the files one by one, each with its level and key.
bool CreateFileByFile(Session& session, const std::string& archivePath, const std::u16string& archiveWide,
                      const std::u16string& folderWide, const Options& options, const Key* key, Progress& progress) {
    ComPtr<ICoStorage> archive;
    HRESULT hr = session.Factory()->CreateArchive(archive.ReleaseAndGetAddressOf(),
                                                  Session::ArchivePath(archiveWide).c_str(), 0, 512);
    if (FAILED(hr)) {
        Report("cannot create archive", archivePath, hr);
        return false;
    }
    ICoStorage* host = session.Host();
    const std::vector<Entry> entries = TreeWalk(host, folderWide, true, &progress).Collect();
    const Totals totals(entries);
    progress.SetTotals(totals.bytes, totals.files);

    std::vector<BYTE> buffer;
    ULONGLONG bytesDone = 0;
    DWORD filesDone = 0;
    for (const Entry& entry : entries) {
        const std::u16string inArchive = u"/" + entry.path;
        const std::string shown = Utf8(entry.path);
        if (entry.IsDirectory()) {
            hr = archive->CreateDirectory(inArchive.c_str());
            if (FAILED(hr)) progress.Fail(shown, "cannot create the directory", hr);
            continue;
        }
        ++filesDone;
        if (entry.Size() > 0xFFFFFFFFull) {
            progress.Fail(shown, "too large for an archive (4 GB or more)");
            continue;
        }
        ComPtr<ICoFile> from, to;
        hr = host->OpenFile(from.ReleaseAndGetAddressOf(), (folderWide + u"/" + entry.path).c_str(), GENERIC_READ,
                            OPEN_EXISTING);
        if (FAILED(hr)) {
            progress.Fail(Utf8(folderWide + u"/" + entry.path), "cannot open", hr);
            continue;
        }
        hr = archive->OpenFile(to.ReleaseAndGetAddressOf(), inArchive.c_str(), GENERIC_READ | GENERIC_WRITE,
                               CREATE_ALWAYS);
        const char* step = "cannot create the file";
        if (SUCCEEDED(hr) && options.level) {
            step = "cannot set the compression level";
            hr = to->SetCompression(*options.level);
        }
        if (SUCCEEDED(hr) && key != nullptr) {
            step = "cannot set the key";
            hr = to->SetKey(key->bytes, key->length);
        }
        if (SUCCEEDED(hr)) hr = CopyEntry(from.Get(), to.Get(), entry, &progress, &bytesDone, &buffer, &step);
        if (FAILED(hr)) progress.Fail(shown, step, hr);
        progress.OnFileCount(totals.files, filesDone);
    }
    hr = archive->Commit();
    if (FAILED(hr)) {
        Report("cannot write the archive's index", archivePath, hr);
        return false;
    }
    return true;
}

int RunCreate(const Options& options) {
    if (options.arguments.size() != 2) return UsageError("create needs ARCHIVE and FOLDER", "create");
    if (options.compact && (options.level || options.keyFile)) {
        return UsageError("a compact archive takes neither --level nor --key-file", "create");
    }
    std::string archivePath, folderPath;
    std::u16string archiveWide, folderWide;
    if (!HostPathArgument(options.arguments[0], &archivePath, &archiveWide) ||
        !HostPathArgument(options.arguments[1], &folderPath, &folderWide)) {
        return kExitFailed;
    }
    struct stat info;
    if (stat(folderPath.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        Report("cannot read folder", folderPath, errno == ENOENT ? "no such directory" : "not a directory");
        return kExitFailed;
    }
    if (PathInside(ResolvedPath(archivePath), ResolvedPath(folderPath))) {
        return UsageError("the archive " + archivePath + " lies inside the folder it would pack", "create");
    }
    if (IsHostDirectory(archivePath)) {
        Report("cannot create archive", archivePath, "it is a directory");
        return kExitFailed;
    }
    const std::string parent = archivePath.substr(0, std::max<size_t>(archivePath.find_last_of('/'), 1));
    if (!IsHostDirectory(parent)) {
        Report("cannot create archive", archivePath, "no such directory: " + parent);
        return kExitFailed;
    }
    Key key;
    if (options.keyFile) {
        if (const int rc = ReadKeyFile(*options.keyFile, &key); rc != kExitOk) return rc;
    }

    Session session;
    if (!session.Start()) return kExitFailed;
    Progress progress(ShowProgress(options), "packing", "cannot pack");
    if (options.level || options.keyFile) {
        const bool ok = CreateFileByFile(session, archivePath, archiveWide, folderWide, options,
                                         options.keyFile ? &key : nullptr, progress);
        return FinishRun(progress, ok);
    }
    // A saved or packed archive holds the current directory of the host storage.
    HRESULT hr = session.Host()->SetCurrentDirectory(folderWide.c_str());
    if (FAILED(hr)) {
        Report("cannot read folder", folderPath, hr);
        return kExitFailed;
    }
    progress.SetExplain([&](const std::u16string&) { return std::string("cannot be read or stored"); });
    const std::u16string target = Session::ArchivePath(archiveWide);
    hr = options.compact ? session.Factory()->PackArchive(session.Host(), target.c_str(), &progress)
                         : session.Factory()->SaveArchive(session.Host(), target.c_str(), &progress);
    if (FAILED(hr)) Report("cannot create archive", archivePath, hr);
    return FinishRun(progress, SUCCEEDED(hr));
}

int RunList(const Options& options) {
    if (options.arguments.size() != 1) return UsageError("list needs ARCHIVE", "list");
    OpenedArchive opened;
    if (const int rc = opened.Open(options, options.arguments[0]); rc != kExitOk) return rc;
    Progress progress(false, "listing", "cannot list");
    for (const Entry& entry : TreeWalk(opened.archive.Get(), u"", false, &progress).Collect()) {
        const BYTE flags = entry.record.flags;
        std::printf("%c%c%c %12llu  %s%s\n", (flags & kFlagDirectory) != 0 ? 'd' : '-',
                    (flags & kFlagCompressed) != 0 ? 'c' : '-', (flags & kFlagEncrypted) != 0 ? 'e' : '-',
                    static_cast<unsigned long long>(entry.Size()), Utf8(entry.path).c_str(),
                    entry.IsDirectory() ? "/" : "");
    }
    if (std::fflush(stdout) != 0) {
        Report("cannot write", "standard output", std::strerror(errno));
        return kExitFailed;
    }
    return FinishRun(progress, true);
}

// Opens every file of `entries` in `archive` and reads it through, encrypted ones with `key`
// (null: an encrypted file is a failure when `encryptedNeedsKey`, else it is passed over).
// Failures go to `progress`; true when there was none.
bool ReadEverything(ICoStorage* archive, const std::vector<Entry>& entries, const Key* key, bool encryptedNeedsKey,
                    Progress& progress) {
    const bool failedBefore = progress.Failed();
    const Totals totals(entries);
    progress.SetTotals(totals.bytes, totals.files);
    bool ok = true;
    std::vector<BYTE> buffer(kPiece);
    ULONGLONG bytesDone = 0;
    DWORD filesDone = 0;
    for (const Entry& entry : entries) {
        if (entry.IsDirectory()) continue;
        ++filesDone;
        const std::string shown = Utf8(entry.path);
        ComPtr<ICoFile> file;
        HRESULT hr = archive->OpenFile(file.ReleaseAndGetAddressOf(), (u"/" + entry.path).c_str(), GENERIC_READ,
                                       OPEN_EXISTING);
        if (FAILED(hr)) {
            progress.Fail(shown, "cannot open", hr);
            ok = false;
        } else if (file->IsEncrypted() && key == nullptr) {
            if (encryptedNeedsKey) {
                progress.Fail(shown, "encrypted; not checked (give --key-file)");
                ok = false;
            }
        } else if (FAILED(hr = UnlockForReading(file.Get(), key))) {
            progress.Fail(shown, "the key is not accepted", hr);
            ok = false;
        } else {
            ULONGLONG read = 0;
            for (;;) {
                DWORD n = 0;
                hr = file->Read(buffer.data(), kPiece, &n);
                if (FAILED(hr) || n == 0) break;
                read += n;
                bytesDone += n;
                progress.OnTotalProgress(0, bytesDone);
            }
            if (FAILED(hr)) {
                progress.Fail(shown, file->IsEncrypted() ? "damaged data or a wrong key" : "damaged data", hr);
                ok = false;
            } else if (read != entry.Size()) {
                progress.Fail(shown, "holds " + std::to_string(read) + " bytes, the index says " +
                                         std::to_string(entry.Size()));
                ok = false;
            }
        }
        progress.OnFileCount(totals.files, filesDone);
    }
    progress.Finish();
    return ok && !failedBefore;
}

int RunCheck(const Options& options) {
    if (options.arguments.size() != 1) return UsageError("check needs ARCHIVE", "check");
    OpenedArchive opened;
    if (const int rc = opened.Open(options, options.arguments[0]); rc != kExitOk) return rc;
    Progress progress(ShowProgress(options), "checking", "check failed");
    const std::vector<Entry> entries = TreeWalk(opened.archive.Get(), u"", false, &progress).Collect();
    if (!ReadEverything(opened.archive.Get(), entries, opened.KeyOrNull(), true, progress)) return kExitFailed;
    const Totals totals(entries);
    std::printf("ok: %u files, %llu bytes\n", totals.files, static_cast<unsigned long long>(totals.bytes));
    return kExitOk;
}

// extract with --key-file: the files one by one, encrypted ones read with the key.
void ExtractFileByFile(ICoStorage* archive, ICoStorage* host, const std::u16string& folderWide,
                       const std::vector<Entry>& entries, const Key& key, Progress& progress) {
    std::vector<BYTE> buffer;
    ULONGLONG bytesDone = 0;
    DWORD filesDone = 0;
    const Totals totals(entries);
    for (const Entry& entry : entries) {
        const std::u16string onHost = folderWide + u"/" + entry.path;
        const std::string shown = Utf8(entry.path);
        if (entry.IsDirectory()) {
            if (FAILED(host->CreateDirectory(onHost.c_str())) || !host->IsDirectory(onHost.c_str())) {
                progress.Fail(Utf8(onHost), "cannot create the directory");
            }
            continue;
        }
        ++filesDone;
        ComPtr<ICoFile> from, to;
        const char* step = "cannot open";
        HRESULT hr = archive->OpenFile(from.ReleaseAndGetAddressOf(), (u"/" + entry.path).c_str(), GENERIC_READ,
                                       OPEN_EXISTING);
        if (SUCCEEDED(hr)) {
            step = "the key is not accepted";
            hr = UnlockForReading(from.Get(), &key);
        }
        if (SUCCEEDED(hr)) {
            step = "cannot create";
            hr = host->OpenFile(to.ReleaseAndGetAddressOf(), onHost.c_str(), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
        }
        if (SUCCEEDED(hr)) hr = CopyEntry(from.Get(), to.Get(), entry, &progress, &bytesDone, &buffer, &step);
        if (FAILED(hr)) progress.Fail(shown, step, hr);
        progress.OnFileCount(totals.files, filesDone);
    }
}

// Makes the host directory `path` and the missing ones above it. False when that fails or a
// file stands in the way.
bool MakeHostDirectories(ICoStorage* host, const std::string& path) {
    if (IsHostDirectory(path)) return true;
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeHostDirectories(host, path.substr(0, slash))) return false;
    const std::u16string wide = plat::FromUtf8(path);
    return SUCCEEDED(host->CreateDirectory(wide.c_str())) && host->IsDirectory(wide.c_str());
}

int RunExtract(const Options& options) {
    if (options.arguments.size() != 2) return UsageError("extract needs ARCHIVE and FOLDER", "extract");
    std::string folderPath;
    std::u16string folderWide;
    if (!HostPathArgument(options.arguments[1], &folderPath, &folderWide)) return kExitFailed;
    struct stat info;
    if (stat(folderPath.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
        Report("cannot extract into", folderPath, "it is not a directory");
        return kExitFailed;
    }
    // The archive is opened, its tree read and every file read through before anything is
    // written, so an archive that is missing or damaged anywhere (cut short, say) leaves no trace.
    OpenedArchive opened;
    if (const int rc = opened.Open(options, options.arguments[0]); rc != kExitOk) return rc;
    ICoStorage* archive = opened.archive.Get();
    Progress checking(ShowProgress(options), "checking", "cannot extract");
    const std::vector<Entry> entries = TreeWalk(archive, u"", false, &checking).Collect();
    if (!ReadEverything(archive, entries, opened.KeyOrNull(), false, checking)) {
        Report("cannot extract", opened.path, "the archive is damaged; nothing was written");
        return kExitFailed;
    }
    Progress progress(ShowProgress(options), "extracting", "cannot extract");
    const Totals totals(entries);
    progress.SetTotals(totals.bytes, totals.files);

    ICoStorage* host = opened.session.Host();
    if (!MakeHostDirectories(host, folderPath)) {
        Report("cannot create folder", folderPath, "failed");
        return kExitFailed;
    }
    if (options.keyFile) {
        ExtractFileByFile(archive, host, folderWide, entries, opened.key, progress);
        return FinishRun(progress, true);
    }
    // The archive's copy writes into the current directory of the host storage.
    HRESULT hr = host->SetCurrentDirectory(folderWide.c_str());
    if (FAILED(hr)) {
        Report("cannot extract into", folderPath, hr);
        return kExitFailed;
    }
    progress.SetExplain([&](const std::u16string& path) {
        const std::string shown = ShowArchivePath(path);
        for (const Entry& entry : entries) {
            if ((entry.record.flags & kFlagEncrypted) != 0 && Utf8(entry.path) == shown) {
                return std::string("encrypted; extracted empty (give --key-file)");
            }
        }
        return std::string("cannot be created or copied");
    });
    // An empty archive has nothing to copy (the copy would answer that nothing matches).
    if (!entries.empty()) hr = archive->CopyTo(u"\\*.*", host, &progress);
    if (FAILED(hr)) Report("cannot extract", opened.path, hr);
    return FinishRun(progress, SUCCEEDED(hr));
}

bool WriteOut(const BYTE* data, size_t length) {
    return length == 0 || std::fwrite(data, 1, length, stdout) == length;
}

int RunCat(const Options& options) {
    if (options.arguments.size() != 2) return UsageError("cat needs ARCHIVE and PATH", "cat");
    std::u16string inArchive;
    if (!plat::Utf8ToUtf16(options.arguments[1], inArchive)) {
        return UsageError("the path in the archive is not valid UTF-8", "cat");
    }
    OpenedArchive opened;
    if (const int rc = opened.Open(options, options.arguments[0]); rc != kExitOk) return rc;
    const std::string shown = options.arguments[1] + " in " + opened.path;
    ComPtr<ICoFile> file;
    HRESULT hr = opened.archive->OpenFile(file.ReleaseAndGetAddressOf(), inArchive.c_str(), GENERIC_READ, OPEN_EXISTING);
    if (FAILED(hr)) {
        // The engine answers E_FAIL for a missing file, E_INVALIDARG for a missing directory.
        const bool missing = hr == E_FAIL || hr == E_INVALIDARG;
        Report("cannot open", shown, missing ? std::string("no such file in the archive") : HresultText(hr), hr);
        return kExitFailed;
    }
    if (file->IsEncrypted() && !options.keyFile) {
        Report("cannot read", shown, "encrypted (give --key-file)");
        return kExitFailed;
    }
    if (FAILED(hr = UnlockForReading(file.Get(), opened.KeyOrNull()))) {
        Report("cannot read", shown, "the key is not accepted", hr);
        return kExitFailed;
    }
    ULONGLONG size = 0;
    file->GetSize(&size);
    const DWORD length = file->GetLength();
    bool written = true;
    if (size < kLoadDataLimit && length != 0) {
        // The player's way: the whole file in one block.
        const BYTE* data = file->LoadData(0, 0xFFFFFFFF);
        if (data == nullptr) {
            std::vector<BYTE> probe(kPiece);
            DWORD n = 0;
            hr = file->Read(probe.data(), kPiece, &n);
            Report("cannot read", shown, file->IsEncrypted() ? "damaged data or a wrong key" : "damaged data",
                   FAILED(hr) ? hr : E_FAIL);
            return kExitFailed;
        }
        written = WriteOut(data, length);
        file->UnloadData();
    } else if (length != 0) {
        // Too large for one block: read in pieces.
        std::vector<BYTE> buffer(kPiece);
        for (;;) {
            DWORD n = 0;
            hr = file->Read(buffer.data(), kPiece, &n);
            if (FAILED(hr) || n == 0 || !(written = WriteOut(buffer.data(), n))) break;
        }
        if (FAILED(hr)) {
            Report("cannot read", shown, "damaged data", hr);
            return kExitFailed;
        }
    }
    if (!written || std::fflush(stdout) != 0) {
        Report("cannot write", "standard output", std::strerror(errno));
        return kExitFailed;
    }
    return kExitOk;
}

struct Runner {
    const char* name;
    std::set<std::string> options;
    int (*run)(const Options&);
};

int Main(int argc, char** argv) {
    if (argc < 2) return UsageError("no command given", nullptr);
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        const CommandHelp* help = argc > 2 ? FindCommand(argv[2]) : nullptr;
        if (argc > 2 && help == nullptr) return UsageError(std::string("unknown command: ") + argv[2], nullptr);
        if (help != nullptr) {
            std::printf("usage: vmarc %s\n\n%s", help->synopsis, help->text);
        } else {
            PrintUsage(stdout);
        }
        return kExitOk;
    }
    const Runner runners[] = {
        {"create", {"--compact", "--level", "--key-file", "--progress"}, RunCreate},
        {"list", {}, RunList},
        {"extract", {"--key-file", "--progress"}, RunExtract},
        {"check", {"--key-file", "--progress"}, RunCheck},
        {"cat", {"--key-file"}, RunCat},
    };
    for (const Runner& runner : runners) {
        if (command != runner.name) continue;
        for (int i = 2; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--") break;
            if (arg == "--help" || arg == "-h") {
                const CommandHelp* help = FindCommand(command);
                std::printf("usage: vmarc %s\n\n%s", help->synopsis, help->text);
                return kExitOk;
            }
        }
        Options options;
        const std::string error = ParseOptions(argc - 2, argv + 2, runner.options, &options);
        if (!error.empty()) return UsageError(error, runner.name);
        return runner.run(options);
    }
    return UsageError("unknown command: " + command, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Main(argc, argv);
    } catch (const std::bad_alloc&) {
        Report("stopped", "vmarc", "out of memory");
    } catch (const std::exception& e) {
        Report("stopped", "vmarc", e.what());
    }
    return kExitFailed;
}
