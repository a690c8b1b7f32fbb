/*
 * Turns the raw bytes of one received message into a single display line. FormatTraceLine bounds
 * the text, Split cuts it into views over the caller's buffer without copying, and ToUtf8Line
 * converts the file and text parts. The line and level fields are appended unconverted, because
 * Split accepts them only as digits with an optional minus. No state is kept between calls.
 */
#include "tools/dtview/trace_line.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "platform/win32/codepage.h"

namespace dtview {
namespace {

constexpr std::string_view kMarker = "$$@@";

bool AllDigits(std::string_view text, bool allowSign) {
    // "-5" passes as "5"; a lone "-" becomes empty here and is refused by the next test.
    if (allowSign && !text.empty() && text[0] == '-') text.remove_prefix(1);
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Splits a trace message into file, line, level and text; false when it is not one.
bool Split(std::string_view message, std::string_view* file, std::string_view* line, std::string_view* level,
           std::string_view* text) {
    if (message.substr(0, kMarker.size()) != kMarker) return false;
    std::string_view rest = message.substr(kMarker.size());
    size_t second = rest.find(kMarker);
    if (second == std::string_view::npos) return false;
    std::string_view site = rest.substr(0, second);
    rest.remove_prefix(second + kMarker.size());
    // The first marker after the level ends it, so a text that contains the marker itself is kept
    // whole.
    size_t third = rest.find(kMarker);
    if (third == std::string_view::npos) return false;
    *level = rest.substr(0, third);
    *text = rest.substr(third + kMarker.size());
    // The site is "file(line)"; the file itself may hold parentheses, the line is the last pair.
    size_t open = site.rfind('(');
    // For "a(1).cpp(27)", 12 characters long, the last '(' is at 8: the file is "a(1).cpp" and the
    // line is the 12 - 8 - 2 = 2 characters "27".
    if (open == std::string_view::npos || site.empty() || site.back() != ')') return false;
    *file = site.substr(0, open);
    *line = site.substr(open + 1, site.size() - open - 2);
    return AllDigits(*line, true) && AllDigits(*level, true);
}

// ANSI code page bytes to UTF-8, CR and LF spelled out.
std::string ToUtf8Line(std::string_view bytes) {
    std::string out;
    size_t start = 0;
    auto convert = [&out](std::string_view part) {
        // Parts are empty between CR and LF, or when a break begins or ends the text.
        if (part.empty()) return;
        int units = ::MultiByteToWideChar(CP_ACP, 0, part.data(), static_cast<int>(part.size()), nullptr, 0);
        if (units <= 0) return;
        std::vector<WCHAR> wide(static_cast<size_t>(units));
        ::MultiByteToWideChar(CP_ACP, 0, part.data(), static_cast<int>(part.size()), wide.data(), units);
        int bytesNeeded = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, nullptr, 0, nullptr, nullptr);
        if (bytesNeeded <= 0) return;
        size_t at = out.size();
        out.resize(at + static_cast<size_t>(bytesNeeded));
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, out.data() + at, bytesNeeded, nullptr, nullptr);
    };
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\r' && bytes[i] != '\n') continue;
        convert(bytes.substr(start, i - start));
        out += bytes[i] == '\r' ? "\\r" : "\\n";
        start = i + 1;
    }
    convert(bytes.substr(start));
    return out;
}

}  // namespace

std::string FormatTraceLine(const char* data, size_t size) {
    if (!data) return {};
    const void* zero = std::memchr(data, 0, size);
    std::string_view message(data, zero ? static_cast<size_t>(static_cast<const char*>(zero) - data) : size);
    std::string_view file, line, level, text;
    // Split may have set some views before refusing, so only the whole message is used then.
    if (!Split(message, &file, &line, &level, &text)) return ToUtf8Line(message);
    std::string out = ToUtf8Line(file);
    out += '(';
    out += line;
    out += ") [";
    out += level;
    out += "] ";
    out += ToUtf8Line(text);
    return out;
}

}  // namespace dtview
