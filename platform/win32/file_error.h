// The one table that turns a host errno into the Win32 error code that GetLastError reports for
// file and directory calls. Callers test these codes (a missing file is 2, a missing directory 3,
// a sharing violation 32 ...), so every file call of the platform maps its failures here.
// Thread-safe: the table is constant; the only host access is the parent probe for ENOENT.
#pragma once

#include "platform/win32/types.h"

namespace plat {

// The call whose failure is being mapped, where one errno means different things to Windows.
enum class FileCall {
    Other,            // any call without a special meaning for an errno
    CreateNew,        // a create that must not find the name: EEXIST is ERROR_FILE_EXISTS (80)
    CreateDirectory,  // mkdir: EEXIST is ERROR_ALREADY_EXISTS (183)
    RemoveDirectory,  // rmdir: EEXIST and ENOTEMPTY are ERROR_DIR_NOT_EMPTY (145)
};

// The Win32 error code for `error` (an errno value) raised by `call` on the host path `hostPath`.
// ENOENT is ERROR_FILE_NOT_FOUND (2) when the parent directory of `hostPath` exists and
// ERROR_PATH_NOT_FOUND (3) otherwise (2 when `hostPath` is null). An errno without an entry
// gives ERROR_GEN_FAILURE (31); 0 gives ERROR_SUCCESS.
PLAT_API DWORD Win32ErrorFromErrno(int error, const char* hostPath = nullptr,
                                   FileCall call = FileCall::Other);

// Sets the thread's last error to Win32ErrorFromErrno(error, hostPath, call).
PLAT_API void SetLastErrorFromErrno(int error, const char* hostPath = nullptr,
                                    FileCall call = FileCall::Other);

}  // namespace plat
