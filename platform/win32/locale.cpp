/*
 * Answers locale queries from a setting that is read anew on each call, with a fixed fallback, and
 * keeps a separate override per thread. The user default and both language ids derive from the
 * system default, so a change of the setting reaches them and threads without an override.
 */
#include "platform/win32/locale.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/win32/errors.h"
#include "platform/win32/settings.h"

namespace {

constexpr LCID kDefaultLcid = 0x0804;  // Chinese (PRC), the locale of code page 936

// 0 while the thread has set no locale of its own.
thread_local LCID t_threadLocale = 0;

bool IsValidLcid(unsigned long long lcid) {
    // The first test matters because the mask covers 32 bits: 0x100000804 would otherwise pass and
    // be cut to 0x0804.
    return lcid <= 0xFFFFFFFFull && (lcid & 0xFFF00000ull) == 0 && PRIMARYLANGID(lcid) != LANG_NEUTRAL;
}

// VELMORA_LCID as a decimal or 0x-hexadecimal number; nullopt when unset or not a number.
std::optional<unsigned long long> LcidSetting() {
    std::optional<std::string> text = plat::GetSetting("VELMORA_LCID");
    if (!text) return std::nullopt;
    if (text->size() > 2 && (*text)[0] == '0' && ((*text)[1] == 'x' || (*text)[1] == 'X')) {
        const std::string digits = text->substr(2);
        // strtoull would accept a sign or leading blanks, so the digits are checked first; eight
        // of them fit 32 bits.
        if (digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return std::nullopt;
        return std::strtoull(digits.c_str(), nullptr, 16);
    }
    const long long value = plat::GetSettingInt("VELMORA_LCID", -1);
    if (value < 0) return std::nullopt;
    return static_cast<unsigned long long>(value);
}

}  // namespace

extern "C" {

LCID GetSystemDefaultLCID() {
    const std::optional<unsigned long long> value = LcidSetting();
    return value && IsValidLcid(*value) ? static_cast<LCID>(*value) : kDefaultLcid;
}

LCID GetUserDefaultLCID() { return GetSystemDefaultLCID(); }

LANGID GetSystemDefaultLangID() { return LANGIDFROMLCID(GetSystemDefaultLCID()); }

LANGID GetUserDefaultLangID() { return LANGIDFROMLCID(GetUserDefaultLCID()); }

LCID GetThreadLocale() { return t_threadLocale != 0 ? t_threadLocale : GetSystemDefaultLCID(); }

BOOL SetThreadLocale(LCID locale) {
    if (locale == LOCALE_SYSTEM_DEFAULT) locale = GetSystemDefaultLCID();
    if (locale == LOCALE_USER_DEFAULT) locale = GetUserDefaultLCID();
    if (!IsValidLcid(locale)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A valid id is never 0, so 0 can keep meaning that none is set.
    t_threadLocale = locale;
    return TRUE;
}

}
