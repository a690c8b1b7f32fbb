// Script paths: the checks that keep a script's path text inside the framework's home.
#include "framework/base/script_paths.h"

#include <string_view>

#include "platform/win32/errors.h"

namespace velmora {
namespace {

bool IsSeparator(WCHAR c) { return c == u'/' || c == u'\\'; }
bool IsWildcard(WCHAR c) { return c == u'*' || c == u'?'; }
bool IsControl(WCHAR c) { return c < 0x20 || c == 0x7F; }

}  // namespace

// Checks and copies one component at a time, and assigns *full only after the last check, so a
// refused pattern leaves the caller's string as it was.
HRESULT ResolveScriptPluginPattern(const WCHAR* home, const WCHAR* pattern, std::u16string* full) {
    if (pattern == nullptr || full == nullptr) return E_POINTER;
    if (home == nullptr || home[0] == 0) return E_FAIL;
    const std::u16string_view text(pattern);
    if (text.empty()) return E_INVALIDARG;

    std::u16string relative;
    size_t start = 0;
    // The <= matters for a trailing separator: for "a/" the second round starts at 2, the text's
    // size, finds an empty component and refuses it. With < the loop would end there and accept
    // the pattern.
    while (start <= text.size()) {
        size_t end = start;
        while (end < text.size() && !IsSeparator(text[end])) ++end;
        const std::u16string_view component = text.substr(start, end - start);
        const bool last = end == text.size();
        // Compares whole components, so a name such as "..x.so" passes.
        if (component.empty() || component == u"." || component == u"..") return E_INVALIDARG;
        for (WCHAR c : component) {
            if (c == u':' || IsControl(c) || (!last && IsWildcard(c))) return E_INVALIDARG;
        }
        relative.append(component);
        if (last) break;
        relative.push_back(u'/');
        start = end + 1;
    }

    std::u16string result(home);
    // back() needs a non-empty string, which the check of home at the top ensures.
    if (!IsSeparator(result.back())) result.push_back(u'/');
    result.append(relative);
    // size() leaves out the terminating 0, so a path that passes fits a MAX_PATH buffer together
    // with it.
    if (result.size() >= MAX_PATH) return E_INVALIDARG;
    *full = std::move(result);
    return S_OK;
}

HRESULT ResolveScriptHomeFile(const WCHAR* home, const WCHAR* name, std::u16string* path) {
    if (name == nullptr || path == nullptr) return E_POINTER;
    // Comes before the test for an empty name, so a missing home is E_FAIL even then.
    if (home == nullptr || home[0] == 0) return E_FAIL;
    const std::u16string_view bare(name);
    if (bare.empty()) {
        path->clear();
        return S_OK;
    }
    if (bare == u"." || bare == u"..") return E_INVALIDARG;
    for (WCHAR c : bare) {
        if (IsSeparator(c) || c == u':' || IsControl(c)) return E_INVALIDARG;
    }
    std::u16string full(home);
    if (!IsSeparator(full.back())) full.push_back(u'/');
    full.append(bare);
    if (full.size() >= MAX_PATH) return E_INVALIDARG;
    *path = std::move(full);
    return S_OK;
}

}  // namespace velmora
