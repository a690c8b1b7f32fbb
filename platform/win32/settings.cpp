/*
 * Looks settings up in a process-wide table of overrides guarded by one mutex, then in the
 * environment. The text and integer forms both go through GetSetting, so they share the same
 * precedence and treat a null name as not set.
 */
#include "platform/win32/settings.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

namespace plat {
namespace {

// Built on first call, so code that runs during static initialisation can already use it.
std::mutex& OverrideLock() {
    static std::mutex m;
    return m;
}

std::map<std::string, std::string>& Overrides() {
    static std::map<std::string, std::string> table;
    return table;
}

}  // namespace

std::optional<std::string> GetSetting(const char* name) {
    if (name == nullptr) return std::nullopt;
    {
        std::lock_guard<std::mutex> lock(OverrideLock());
        auto it = Overrides().find(name);
        // The string is copied before the lock is released, so a later set or clear cannot touch
        // the result.
        if (it != Overrides().end()) return it->second;
    }
    const char* env = std::getenv(name);
    if (env == nullptr) return std::nullopt;
    return std::string(env);
}

std::string GetSettingOr(const char* name, const std::string& fallback) {
    auto v = GetSetting(name);
    return v ? *v : fallback;
}

long long GetSettingInt(const char* name, long long fallback) {
    auto v = GetSetting(name);
    if (!v || v->empty()) return fallback;
    const char* begin = v->c_str();
    char* end = nullptr;
    // strtoll leaves errno alone on success, so a stale value would look like overflow. With it
    // cleared, "99999999999999999999" gives ERANGE and the fallback.
    errno = 0;
    long long n = std::strtoll(begin, &end, 10);
    // Leading white space is accepted by strtoll; a setting with it is not a plain number.
    if (errno != 0 || end == begin || *end != '\0' || (*begin != '-' && *begin != '+' &&
                                                       (*begin < '0' || *begin > '9'))) {
        return fallback;
    }
    return n;
}

void SetSettingOverride(const char* name, const std::string& value) {
    if (name == nullptr) return;
    std::lock_guard<std::mutex> lock(OverrideLock());
    Overrides()[name] = value;
}

void ClearSettingOverride(const char* name) {
    if (name == nullptr) return;
    std::lock_guard<std::mutex> lock(OverrideLock());
    Overrides().erase(name);
}

}  // namespace plat
