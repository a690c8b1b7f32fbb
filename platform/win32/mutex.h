// Named mutexes, as far as programs use them to learn that another instance runs: a mutex exists
// while any process of the user holds a handle to it, and creating one under a name that exists
// answers a handle with ERROR_ALREADY_EXISTS. In the process, mutexes share the name table of
// events and semaphores. Across processes every holder keeps a shared open-file-description lock
// on `<runtime dir>/mutex-<name>`; a creator takes an exclusive guard lock on the same file while
// it looks for other holders and takes its own lock, so two processes starting at once are never
// both first. The kernel drops the locks of a process that ends. Without a usable runtime
// directory (runtime_dir.h) a mutex is seen in its own process only. Owning, releasing and
// waiting are not offered. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32/types.h"

extern "C" {

// Creates the mutex `name` (null or empty: an unnamed one) or opens the one that exists in this
// process or another. The last error is ERROR_ALREADY_EXISTS when it existed, else ERROR_SUCCESS.
// Null with ERROR_INVALID_HANDLE when an event or semaphore holds the name, ERROR_FILENAME_EXCED_RANGE
// for a name above MAX_PATH units. `attributes` is ignored; `initialOwner` is recorded.
PLAT_API HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
// As CreateMutexW, the name in the ANSI code page (ERROR_INVALID_NAME when it is not such text).
PLAT_API HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name);

}

namespace plat {

// The file name in the runtime directory that stands for the mutex `name` ("Global\" and "Local\"
// removed): "mutex-" and the name's UTF-8 bytes with every byte outside A-Z, a-z, 0-9, '.', '_'
// and '-' written as %XX; a name whose form would pass 120 bytes becomes "mutex-#" and a
// 128-bit digest in hex.
PLAT_API std::string MutexFileName(std::u16string_view name);

}  // namespace plat
