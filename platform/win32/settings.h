// Settings of the platform stand-ins and of the programs on top of them. A setting is read from
// an environment variable (VELMORA_... for the platform and framework, TOLVANE_... for the
// player); an in-process override, set by tests or by a program, wins over the environment.
// Every setting is listed with its default in docs/settings.md. Thread-safe.
#pragma once

#include <optional>
#include <string>

#include "platform/win32/types.h"

namespace plat {

// The value of setting `name`: the override if one is set, else the environment variable,
// else nullopt. An empty environment variable counts as set to "".
PLAT_API std::optional<std::string> GetSetting(const char* name);

// The value of `name`, or `fallback` when it is not set.
PLAT_API std::string GetSettingOr(const char* name, const std::string& fallback);

// The value of `name` read as a whole decimal number (an optional sign, digits, nothing else),
// or `fallback` when it is not set or is not such a number.
PLAT_API long long GetSettingInt(const char* name, long long fallback);

// Sets an in-process override for `name`; it wins over the environment until cleared. The
// environment itself is never changed (setenv is not thread-safe).
PLAT_API void SetSettingOverride(const char* name, const std::string& value);

// Removes the override of `name`, so the environment applies again.
PLAT_API void ClearSettingOverride(const char* name);

}  // namespace plat
