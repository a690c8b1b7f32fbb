// HRESULT values, the Win32 error codes that callers test, and the thread's last-error value.
// The last error is per thread, as on Windows.
#pragma once

#include "platform/win32/types.h"

// HRESULT construction and tests. A failure has the top bit set, so FAILED(0xFFFFFFFF) holds.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
#define MAKE_HRESULT(sev, fac, code) \
    (static_cast<HRESULT>((static_cast<DWORD>(sev) << 31) | (static_cast<DWORD>(fac) << 16) | static_cast<DWORD>(code)))
#define HRESULT_CODE(hr) ((hr) & 0xFFFF)
#define HRESULT_FACILITY(hr) (((hr) >> 16) & 0x1fff)
#define FACILITY_NULL 0
#define FACILITY_ITF 4
#define FACILITY_DISPATCH 2
#define FACILITY_WIN32 7

constexpr HRESULT HRESULT_FROM_WIN32(DWORD e) {
    return static_cast<LONG>(e) <= 0 ? static_cast<HRESULT>(e)
                                     : static_cast<HRESULT>((e & 0xFFFFu) | 0x80070000u);
}

#define HR_(v) (static_cast<HRESULT>(static_cast<DWORD>(v)))
#define S_OK HR_(0x00000000)
#define S_FALSE HR_(0x00000001)
#define E_NOTIMPL HR_(0x80004001)
#define E_NOINTERFACE HR_(0x80004002)
#define E_POINTER HR_(0x80004003)
#define E_ABORT HR_(0x80004004)
#define E_FAIL HR_(0x80004005)
#define E_UNEXPECTED HR_(0x8000FFFF)
#define E_ACCESSDENIED HR_(0x80070005)
#define E_HANDLE HR_(0x80070006)
#define E_OUTOFMEMORY HR_(0x8007000E)
#define E_INVALIDARG HR_(0x80070057)
#define CLASS_E_NOAGGREGATION HR_(0x80040110)
#define CLASS_E_CLASSNOTAVAILABLE HR_(0x80040111)
#define REGDB_E_CLASSNOTREG HR_(0x80040154)
#define SELFREG_E_CLASS HR_(0x80040201)
#define SELFREG_E_TYPELIB HR_(0x80040200)
#define CO_E_NOTINITIALIZED HR_(0x800401F0)
#define CO_E_CLASSSTRING HR_(0x800401F3)
#define DISP_E_TYPEMISMATCH HR_(0x80020005)
#define DISP_E_OVERFLOW HR_(0x8002000A)
#define DISP_E_BADVARTYPE HR_(0x80020008)
#define TYPE_E_LIBNOTREGISTERED HR_(0x8002801D)
#define RPC_E_CHANGED_MODE HR_(0x80010106)
#define RPC_E_WRONG_THREAD HR_(0x8001010E)

// Win32 error codes (GetLastError values).
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_INVALID_DRIVE 15L
#define ERROR_CURRENT_DIRECTORY 16L
#define ERROR_NOT_SAME_DEVICE 17L
#define ERROR_NO_MORE_FILES 18L
#define ERROR_WRITE_PROTECT 19L
#define ERROR_NOT_READY 21L
#define ERROR_SEEK 25L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_LOCK_VIOLATION 33L
#define ERROR_HANDLE_EOF 38L
#define ERROR_HANDLE_DISK_FULL 39L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_CANNOT_MAKE 82L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_OPEN_FAILED 110L
#define ERROR_BUFFER_OVERFLOW 111L
#define ERROR_DISK_FULL 112L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BUSY 170L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_ENVVAR_NOT_FOUND 203L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_DIRECTORY 267L
#define ERROR_TOO_MANY_POSTS 298L
#define ERROR_NOT_OWNER 288L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
#define ERROR_IO_PENDING 997L
#define ERROR_NOACCESS 998L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_BADKEY 1010L
#define ERROR_CANTOPEN 1011L
#define ERROR_CANTREAD 1012L
#define ERROR_CANTWRITE 1013L
#define ERROR_KEY_DELETED 1018L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#define ERROR_TIMEOUT 1460L
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_DLL_INIT_FAILED 1114L
#define ERROR_SIGNAL_REFCOUNT_EXCEEDED 156L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_SEEK_ON_DEVICE 132L
#define ERROR_FILE_TOO_LARGE 223L
#define ERROR_CANT_RESOLVE_FILENAME 1921L
#define ERROR_NOT_ALL_ASSIGNED 1300L
#define ERROR_NO_SUCH_PRIVILEGE 1313L
#define ERROR_PRIVILEGE_NOT_HELD 1314L

extern "C" {
// The calling thread's last-error value.
PLAT_API DWORD GetLastError();
PLAT_API void SetLastError(DWORD error);
}

namespace plat {

// The last non-zero value this thread set as its last error since ClearRecentError; later
// calls that succeed (and set 0) leave it. For a caller that learns of a failure only after
// clean-up calls have overwritten the last error, to find what the failing call reported.
PLAT_API DWORD RecentError();
PLAT_API void ClearRecentError();

}  // namespace plat
