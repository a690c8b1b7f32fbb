/*
 * Keeps two error values per thread: the last one set, which a success overwrites, and the latest
 * failure, which outlives successes.
 */
#include "platform/win32/errors.h"

namespace {
thread_local DWORD t_lastError = ERROR_SUCCESS;
thread_local DWORD t_recentError = ERROR_SUCCESS;
}

extern "C" {

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD error) {
    t_lastError = error;
    if (error != ERROR_SUCCESS) t_recentError = error;
}

}

namespace plat {

DWORD RecentError() { return t_recentError; }

void ClearRecentError() { t_recentError = ERROR_SUCCESS; }

}  // namespace plat
