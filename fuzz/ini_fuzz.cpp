// Feeds arbitrary file bytes to the INI reader and writer. The first bytes choose the code page,
// the section, key and value of one write; the rest is the file. Checks: reads never fail
// badly; a write's result reads back the value written; every line the write did not change is
// kept, in order, with only the new key line (and a new section line) added; deletes remove
// exactly what they name; the profile calls on a real file agree with the pure functions and cut
// at whole characters.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/codepage.h"
#include "platform/win32/ini.h"
#include "platform/win32/settings.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

std::vector<std::string> Lines(std::string_view text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        const size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string line(text.substr(pos, end - pos));
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    return lines;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A name or value the writer accepts and a reader finds again as written.
std::string Clean(std::string_view s, const char* forbidden) {
    std::string out(s);
    for (char& c : out) {
        if (c == '\r' || c == '\n' || c == 0 || std::strchr(forbidden, c) != nullptr) c = 'x';
    }
    out = std::string(Trim(out));
    if (!out.empty() && (out[0] == ';' || out[0] == '[')) out[0] = 'x';
    return out;
}

std::string Unquote(std::string_view v) {
    v = Trim(v);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return std::string(v);
}

// `after` is `before` with the one line `entry` in place of one line (or the same line again),
// or inserted, or appended behind a new header line `header`; every other line is as it was.
void CheckOneLineChanged(const std::string& before, const std::string& after, const std::string& entry,
                         const std::string& header) {
    const std::vector<std::string> a = Lines(before), b = Lines(after);
    if (a == b) {  // the key already held this value: the line stands as it was
        Check(std::find(b.begin(), b.end(), entry) != b.end());
        return;
    }
    size_t k = 0;
    while (k < a.size() && k < b.size() && a[k] == b[k]) ++k;
    if (b.size() == a.size()) {
        Check(k < b.size() && b[k] == entry);
        Check(std::equal(a.begin() + k + 1, a.end(), b.begin() + k + 1));
    } else if (b.size() == a.size() + 1) {
        Check(b[k] == entry && std::equal(a.begin() + k, a.end(), b.begin() + k + 1));
    } else {
        Check(b.size() == a.size() + 2 && k == a.size() && b[k] == header && b[k + 1] == entry);
    }
}

// The one file the calls work on, in a directory of the run's own that goes when the run ends.
std::string TempFile() {
    static std::string dir;
    static std::string path = [] {
        char name[] = "/tmp/velmora_ini_fuzz_XXXXXX";
        Check(mkdtemp(name) != nullptr);
        dir = name;
        std::atexit([] { std::filesystem::remove_all(dir); });
        return dir + "/cfg.ini";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const UINT codePage = data[0] % 3 == 0 ? 936 : data[0] % 3 == 1 ? 65001 : 1252;
    const size_t sl = data[1] % 8, kl = data[2] % 8, vl = data[3] % 16;
    std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);
    if (rest.size() < sl + kl + vl) return 0;
    const std::string section = Clean(rest.substr(0, sl), "]");
    const std::string key = Clean(rest.substr(sl, kl), "=");
    const std::string value = Clean(rest.substr(sl + kl, vl), "");
    const std::string file(rest.substr(sl + kl + vl));

    std::string found;
    plat::ini::FindValue(file, section, key, codePage, &found);

    // A set reads back and keeps the rest.
    std::string out;
    Check(plat::ini::Rewrite(file, section, key.c_str(), value.c_str(), codePage, &out));
    std::string again;
    Check(plat::ini::FindValue(out, section, key, codePage, &again));
    Check(again == Unquote(value));
    CheckOneLineChanged(file, out, key + "=" + value, "[" + section + "]");

    // A delete removes exactly one line and keeps the others as they were.
    std::string deleted;
    if (plat::ini::Rewrite(file, section, key.c_str(), nullptr, codePage, &deleted)) {
        const std::vector<std::string> a = Lines(file), b = Lines(deleted);
        Check(b.size() + 1 == a.size());
        size_t skipped = 0;
        for (size_t i = 0, j = 0; i < a.size(); ++i) {
            if (j < b.size() && a[i] == b[j]) {
                ++j;
            } else {
                ++skipped;
            }
        }
        Check(skipped == 1);
    }

    // The calls on a real file agree with the pure functions (for one input in 16: a write
    // flushes the file to the disk, which is slow).
    if ((data[0] >> 4) != 0) return 0;
    plat::SetSettingOverride("VELMORA_ANSI_CODEPAGE", std::to_string(codePage));
    const std::string path = TempFile();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Check(fd >= 0);
    Check(write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size()));
    close(fd);
    if (file.size() <= plat::ini::kMaxFileSize) {
        Check(WritePrivateProfileStringA(section.c_str(), key.c_str(), value.c_str(), path.c_str()));
        std::string written(out.size() + 1, '\0');
        const int rd = open(path.c_str(), O_RDONLY);
        Check(rd >= 0);
        const ssize_t n = read(rd, written.data(), written.size());
        close(rd);
        Check(n == static_cast<ssize_t>(out.size()) && written.compare(0, out.size(), out) == 0);
        for (DWORD room : {1u, 2u, 3u, 7u, 64u}) {
            char buffer[64];
            const DWORD got = GetPrivateProfileStringA(section.c_str(), key.c_str(), "", buffer, room, path.c_str());
            const std::string expected = Unquote(value);
            Check(got < room && got <= expected.size() && expected.compare(0, got, buffer, got) == 0);
            // The cut falls on a character boundary of the expected text.
            size_t at = 0;
            while (at < got) at += plat::MultiByteCharLength(expected, at, codePage);
            Check(at == got);
        }
    }
    return 0;
}
