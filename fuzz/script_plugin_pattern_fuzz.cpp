// Feeds random homes and patterns to the check of the plug-in patterns that scripts register.
// The input is "home\npattern": each byte one UTF-16 unit, except that 0xFF followed by two
// bytes (little-endian) is any unit. Checks: an accepted pattern gives a result below MAX_PATH
// that begins with the home and a separator, whose rest has no empty, "." or ".." component,
// no ':' and no control character, and that the platform's normalisation keeps inside the
// normalised home.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/base/script_paths.h"
#include "platform/win32/errors.h"
#include "platform/win32/path.h"
#include "platform/win32/types.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

std::u16string Decode(const uint8_t* data, size_t size, size_t* at) {
    std::u16string text;
    for (; *at < size; ++*at) {
        const uint8_t b = data[*at];
        if (b == '\n') {
            ++*at;
            break;
        }
        if (b == 0xFF && *at + 2 < size) {
            text.push_back(char16_t(data[*at + 1] | data[*at + 2] << 8));
            *at += 2;
        } else {
            text.push_back(char16_t(b));
        }
    }
    // The function sees C strings: they end at the first 0.
    return text.substr(0, text.find(u'\0'));
}

bool Normalised(const std::u16string& path, std::u16string* out) {
    WCHAR buffer[4 * MAX_PATH];
    const DWORD length = GetFullPathNameW(path.c_str(), 4 * MAX_PATH, buffer, nullptr);
    if (length == 0 || length >= 4 * MAX_PATH) return false;
    out->assign(buffer, length);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    const std::u16string home = u"/" + Decode(data, size, &at);
    const std::u16string pattern = Decode(data, size, &at);
    std::u16string full;
    if (velmora::ResolveScriptPluginPattern(home.c_str(), pattern.c_str(), &full) != S_OK) return 0;

    Check(full.size() < MAX_PATH);
    std::u16string prefix = home;
    if (prefix.back() != u'/' && prefix.back() != u'\\') prefix.push_back(u'/');
    Check(full.compare(0, prefix.size(), prefix) == 0);
    const std::u16string rest = full.substr(prefix.size());
    Check(!rest.empty());
    size_t start = 0;
    while (true) {
        const size_t end = rest.find(u'/', start);
        const std::u16string component = rest.substr(start, end == std::u16string::npos ? end : end - start);
        Check(!component.empty() && component != u"." && component != u"..");
        for (char16_t c : component) Check(c != u':' && c != u'\\' && c >= 0x20 && c != 0x7F);
        if (end == std::u16string::npos) break;
        start = end + 1;
    }

    std::u16string normalHome, normalFull;
    if (Normalised(prefix, &normalHome) && Normalised(full, &normalFull)) {
        if (normalHome.back() != u'/') normalHome.push_back(u'/');
        Check(normalFull.compare(0, normalHome.size(), normalHome) == 0);
    }
    return 0;
}
