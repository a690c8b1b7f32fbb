// Process tokens and powering the machine off. A process has one token; OpenProcessToken hands
// out handles to it and AdjustTokenPrivileges enables privileges in it. The only privilege the
// platform knows is "SeShutdownPrivilege", and only while power-off is switched on: by the
// operator setting VELMORA_POWER_OFF_COMMAND (a shell command that powers the machine off), or
// in process by a test's handler. While it is off nothing here can power anything off.
// Thread-safe.
#pragma once

#include <functional>

#include "platform/win32/types.h"

#define TOKEN_QUERY 0x0008u
#define TOKEN_ADJUST_PRIVILEGES 0x0020u
#define SE_PRIVILEGE_ENABLED 0x00000002u
#define SE_SHUTDOWN_NAME "SeShutdownPrivilege"

#define EWX_LOGOFF 0x00000000u
#define EWX_SHUTDOWN 0x00000001u
#define EWX_REBOOT 0x00000002u
#define EWX_FORCE 0x00000004u
#define EWX_POWEROFF 0x00000008u
#define EWX_FORCEIFHUNG 0x00000010u

struct LUID {
    DWORD LowPart;
    LONG HighPart;
};
typedef LUID* PLUID;

struct LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
};

struct TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];
};
typedef TOKEN_PRIVILEGES* PTOKEN_PRIVILEGES;

extern "C" {

// Opens the token of `process` (GetCurrentProcess() only, else ERROR_INVALID_HANDLE) with
// `access` and stores a handle in *token, closed with CloseHandle. ERROR_INVALID_PARAMETER for a
// null `token`.
PLAT_API BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);

// The identifier of privilege `name` on this machine (`systemName` null or empty). Only
// "SeShutdownPrivilege" (any case) exists, and only while power-off is switched on; anything
// else gives FALSE with ERROR_NO_SUCH_PRIVILEGE. ERROR_INVALID_PARAMETER for null arguments.
PLAT_API BOOL LookupPrivilegeValueA(LPCSTR systemName, LPCSTR name, PLUID luid);

// Enables (SE_PRIVILEGE_ENABLED) or disables the privileges of `newState` in the token, or all
// of them with `disableAll`. The token needs TOKEN_ADJUST_PRIVILEGES (else ERROR_ACCESS_DENIED).
// As on Windows, a privilege the token does not hold is not an error: the call answers TRUE
// with the last error ERROR_NOT_ALL_ASSIGNED (ERROR_SUCCESS when all were assigned).
// `previousState`, when given, receives an empty list (its count 0).
PLAT_API BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState, DWORD bufferLength,
                                    PTOKEN_PRIVILEGES previousState, LPDWORD returnLength);

// Powers the machine off for EWX_SHUTDOWN or EWX_POWEROFF (EWX_FORCE and EWX_FORCEIFHUNG
// allowed beside them). Needs the shutdown privilege enabled in the process's token: FALSE with
// ERROR_PRIVILEGE_NOT_HELD without it, and always while power-off is off. A test's handler is
// called in place of the command; otherwise the command runs through /bin/sh -c, is waited for,
// and the call answers TRUE when it exits with status 0 (ERROR_GEN_FAILURE otherwise). Log-off
// and reboot are not offered (ERROR_NOT_SUPPORTED).
PLAT_API BOOL ExitWindowsEx(UINT flags, DWORD reason);

}

namespace plat {

// Called by ExitWindowsEx in place of the power-off command; its answer is the call's answer.
using PowerOffHandler = std::function<bool(UINT flags, DWORD reason)>;

// Installs `handler` (an empty one removes it). While one is installed power-off counts as
// switched on and no command ever runs. For tests; removing it also takes the shutdown
// privilege out of the process's token.
PLAT_API void SetPowerOffHandlerForTesting(PowerOffHandler handler);

// True while power-off is switched on: a test handler is installed or the setting
// VELMORA_POWER_OFF_COMMAND is not empty.
PLAT_API bool PowerOffEnabled();

}  // namespace plat
