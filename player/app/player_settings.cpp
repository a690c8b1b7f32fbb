/*
 * Reads two settings as text and turns them into numbers through one strict parser, so malformed
 * text is rejected whole instead of being read up to the first bad character. A bad tag becomes
 * nullopt, a bad frame limit 0.
 */
#include "player/app/player_settings.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/win32/settings.h"

namespace player_settings {
namespace {

// A whole unsigned number in decimal or 0x hex, no sign, no spaces; nullopt otherwise.
std::optional<uint64_t> ParseUnsigned(const char* text) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    // "0x1F" gives 31, while "010" gives 10, since a leading zero does not mean octal.
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = hex ? text + 2 : text;
    if (*digits == '\0') return std::nullopt;
    for (const char* p = digits; *p != '\0'; ++p) {
        const bool ok = hex ? std::isxdigit(static_cast<unsigned char>(*p)) != 0 : (*p >= '0' && *p <= '9');
        if (!ok) return std::nullopt;
    }
    // strtoull sets errno only on failure, so an old ERANGE would reject a good value.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(digits, &end, hex ? 16 : 10);
    if (errno == ERANGE || end == digits || *end != '\0') return std::nullopt;
    return static_cast<uint64_t>(value);
}

}  // namespace

std::optional<uint32_t> ParsePeerCloseTag(const char* text) {
    const std::optional<uint64_t> value = ParseUnsigned(text);
    // 4294967296 is refused here; the cast would turn it into 0.
    if (!value || *value == 0 || *value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*value);
}

std::optional<uint32_t> PeerCloseTag() {
    const std::optional<std::string> text = plat::GetSetting("TOLVANE_PEER_CLOSE_TAG");
    return ParsePeerCloseTag(text ? text->c_str() : nullptr);
}

// Unset, malformed and "0" all give 0.
uint64_t ParseFrameLimit(const char* text) { return ParseUnsigned(text).value_or(0); }

uint64_t FrameLimit() {
    const std::optional<std::string> text = plat::GetSetting("TOLVANE_FRAME_LIMIT");
    return ParseFrameLimit(text ? text->c_str() : nullptr);
}

}  // namespace player_settings
