// The player's trace channel: one line per call, with its source position and level, sent to a
// trace viewer window of another program ("DT ", else "DebugHelper ") as WM_COPYDATA. Without a
// viewer the line is dropped. No file, no queue, no setting. Callable from any thread; a call
// never waits for the viewer (the platform queues the line or drops it when the viewer lags).
#pragma once

#include <cstdint>

// Where a trace line comes from: the source name ("GameLaunch", "Motion", "UserDT", ...), the
// line, and the level (kTraceError or kTraceInfo).
struct TraceSite {
    const char* file;
    int32_t line;
    int32_t level;
};

inline constexpr int32_t kTraceError = 16;
inline constexpr int32_t kTraceInfo = 4096;

// Formats "$$@@file(line)$$@@level$$@@" and then `format` with the arguments (C printf rules;
// header and format together cut to 1,023 bytes at a conversion boundary, the message to
// 65,535 bytes) and sends it to the viewer with its terminating 0. Always returns 0. Text from
// outside (a game's) goes through "%s", never as the format.
int DebugTrace(const TraceSite* site, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Traces from the calling line: TRACE_AT("GameLaunch", kTraceInfo, "res = %d", res).
#define TRACE_AT(file, level, ...)                                              \
    do {                                                                        \
        static constexpr TraceSite trace_site_ = {(file), __LINE__, (level)};  \
        DebugTrace(&trace_site_, __VA_ARGS__);                                  \
    } while (0)

// Traces with a fixed line number, for sites whose line is part of what the viewer shows.
#define TRACE_AT_LINE(file, line, level, ...)                                   \
    do {                                                                        \
        static constexpr TraceSite trace_site_ = {(file), (line), (level)};    \
        DebugTrace(&trace_site_, __VA_ARGS__);                                  \
    } while (0)

namespace trace {

// Forgets the cached viewer window, so the next call searches as the first call of a process
// does. For tests, which start and stop viewers within one process.
void ResetViewerCacheForTesting();

}  // namespace trace
