// Reading the framework log's UTF-16LE file from the host for vmscript.
#include "tools/vmscript/log_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/win32/wstr.h"

namespace vmscript {

namespace {

// True when `text` begins with `pattern`, where '9' stands for any decimal digit.
bool StartsWithShape(std::string_view text, std::string_view pattern) {
    if (text.size() < pattern.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (pattern[i] == '9' ? !digit : text[i] != pattern[i]) return false;
    }
    return true;
}

// True for "Script: FILE(LINE) : MESSAGE" with its stamps already removed. FILE may itself hold
// parentheses, so the last "(digits) : " decides.
bool IsReportLine(std::string_view line) {
    constexpr std::string_view kStart = "Script: ";
    if (line.substr(0, kStart.size()) != kStart) return false;
    for (size_t close = line.find(") : ", kStart.size()); close != std::string_view::npos;
         close = line.find(") : ", close + 1)) {
        size_t open = close;
        while (open > kStart.size() && std::isdigit(static_cast<unsigned char>(line[open - 1])) != 0) --open;
        if (open < close && open > kStart.size() && line[open - 1] == '(') return true;
    }
    return false;
}

// The temporary log the signal handler removes while `g_armed` is set. The path is written
// before the handlers are installed and never changed afterwards.
char g_temporaryLog[4096];
volatile sig_atomic_t g_armed = 0;
constexpr int kRemovingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void RemoveAndEnd(int signal) {
    if (g_armed != 0) unlink(g_temporaryLog);
    // The default action ends the process as the signal would have.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigaction(signal, &action, nullptr);
    raise(signal);
}

}  // namespace

void RemoveOnSignal(const std::string& path) {
    if (g_armed != 0 || path.size() >= sizeof(g_temporaryLog)) return;
    std::memcpy(g_temporaryLog, path.c_str(), path.size() + 1);
    g_armed = 1;
    struct sigaction action = {};
    action.sa_handler = RemoveAndEnd;
    sigemptyset(&action.sa_mask);
    for (int signal : kRemovingSignals) sigaddset(&action.sa_mask, signal);
    for (int signal : kRemovingSignals) {
        // A signal the tool was started with ignored stays ignored.
        struct sigaction before = {};
        if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
}

void ForgetTemporaryLog() { g_armed = 0; }

bool MakeTemporaryLog(std::string* path) {
    const char* directory = std::getenv("TMPDIR");
    std::string pattern = directory != nullptr && directory[0] == '/' ? directory : "/tmp";
    if (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
    pattern += "/vmscript-XXXXXX.log";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemps(name.data(), 4);
    if (fd < 0) return false;
    close(fd);
    *path = name.data();
    return true;
}

std::uint64_t HostFileSize(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    return static_cast<std::uint64_t>(info.st_size);
}

std::string ReadLogText(const std::string& path, std::uint64_t offset) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string bytes;
    char buffer[65536];
    off_t at = static_cast<off_t>(offset);
    for (;;) {
        const ssize_t n = pread(fd, buffer, sizeof(buffer), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    close(fd);

    size_t start = 0;
    if (offset == 0 && bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        start = 2;
    }
    std::u16string text;
    text.reserve((bytes.size() - start) / 2);
    for (size_t i = start; i + 1 < bytes.size(); i += 2) {
        const char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                    static_cast<unsigned char>(bytes[i + 1]) << 8);
        // CR LF ends each line; a lone CR inside a line stays.
        if (unit == u'\r' && i + 3 < bytes.size() && bytes[i + 2] == '\n' && bytes[i + 3] == '\0') continue;
        text += unit;
    }
    std::string out;
    plat::Utf16ToMultiByteLossy(65001, text, "\xEF\xBF\xBD", out);
    return out;
}

bool HasScriptReport(const std::string& lines) {
    size_t start = 0;
    while (start < lines.size()) {
        size_t end = lines.find('\n', start);
        if (end == std::string::npos) end = lines.size();
        std::string_view line(lines.data() + start, end - start);
        // The stamps, each only while its switch is on: "MM/DD/YYYY " and "HH:MM:SS ".
        if (StartsWithShape(line, "99/99/9999 ")) line.remove_prefix(11);
        if (StartsWithShape(line, "99:99:99 ")) line.remove_prefix(9);
        if (IsReportLine(line)) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace vmscript
