// How the trace viewer shows one received message: "$$@@file(line)$$@@level$$@@text" becomes
// "file(line) [level] text"; anything else is shown as it came. Bytes are read in the ANSI code
// page and written as UTF-8 (invalid bytes as U+FFFD), CR and LF as the two characters \r and
// \n, so one message is always one line. Pure.
#pragma once

#include <cstddef>
#include <string>

namespace dtview {

// The line for the `size` bytes of a WM_COPYDATA message. The text ends at its first 0 byte
// or after `size` bytes, whichever comes first; nothing past `size` is read.
std::string FormatTraceLine(const char* data, size_t size);

}  // namespace dtview
