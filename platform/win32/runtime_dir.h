// The per-user runtime directory: where window endpoints and the lock files of named mutexes
// live, so that processes of one user find each other and nobody else can. The setting
// VELMORA_RUNTIME_DIR names it (default `$XDG_RUNTIME_DIR/velmora`, or `velmora-<uid>` in TMPDIR
// or /tmp when XDG_RUNTIME_DIR is unset). It is created with mode 0700 when missing, and used
// only while it is a real directory owned by the effective user with no access for group or
// others; otherwise it is refused with one message on standard error and the cross-process
// features are off for the process. Thread-safe.
#pragma once

#include <optional>
#include <string>

#include "platform/win32/types.h"

namespace plat {

// The runtime directory as a host path without a trailing '/', or nullopt when it is unusable.
// The checks run again whenever the setting's value changes (tests point each fixture at a
// directory of its own with SetSettingOverride).
PLAT_API std::optional<std::string> RuntimeDirectory();

// Why `path` cannot serve as the runtime directory ("" when it can), after creating it with
// mode 0700 when it is missing (its parent must exist). Nothing is printed.
PLAT_API std::string CheckRuntimeDirectory(const std::string& path);

}  // namespace plat
