// The Windows identity the platform reports. Nothing on Linux fixes it; by default it is version
// 6.1, build 7601, platform NT (2), "Service Pack 1" (service pack 1.0), product type workstation,
// suite mask 0x100. The settings VELMORA_OS_VERSION ("major.minor.build", default "6.1.7601") and
// VELMORA_OS_SERVICE_PACK (the text, default "Service Pack 1"; its trailing number is the
// service-pack major) change it, read at each call. Tests set any record, or refuse the extended
// form or both, through plat::SetOsIdentityForTesting. Thread-safe.
#pragma once

#include <optional>
#include <string>

#include "platform/win32/types.h"

#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2

#define VER_NT_WORKSTATION 1
#define VER_NT_DOMAIN_CONTROLLER 2
#define VER_NT_SERVER 3

#define VER_MINORVERSION 0x0000001u
#define VER_MAJORVERSION 0x0000002u
#define VER_BUILDNUMBER 0x0000004u
#define VER_PLATFORMID 0x0000008u
#define VER_SERVICEPACKMINOR 0x0000010u
#define VER_SERVICEPACKMAJOR 0x0000020u
#define VER_SUITENAME 0x0000040u
#define VER_PRODUCT_TYPE 0x0000080u

#define VER_EQUAL 1
#define VER_GREATER 2
#define VER_GREATER_EQUAL 3
#define VER_LESS 4
#define VER_LESS_EQUAL 5

#ifndef ERROR_OLD_WIN_VERSION
#define ERROR_OLD_WIN_VERSION 1150L
#endif
#ifndef ERROR_BAD_ARGUMENTS
#define ERROR_BAD_ARGUMENTS 160L
#endif

typedef struct _OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *LPOSVERSIONINFOW;

typedef struct _OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
} OSVERSIONINFOEXW, *LPOSVERSIONINFOEXW;

extern "C" {

// Fills the plain or the extended record, chosen by its dwOSVersionInfoSize. FALSE with
// ERROR_INVALID_PARAMETER for null, ERROR_INSUFFICIENT_BUFFER for another size, or the refusal a
// test set (ERROR_NOT_SUPPORTED).
PLAT_API BOOL GetVersionExW(LPOSVERSIONINFOW info);

// Adds `condition` for the field `typeBit` (one VER_ bit) to `mask`; the mask keeps three bits per
// field. A typeBit of more than one bit or a condition outside 1..5 leaves the mask as it is.
PLAT_API ULONGLONG VerSetConditionMask(ULONGLONG mask, DWORD typeBit, BYTE condition);

// Compares the identity with `info` for the fields of `typeMask`, each with its condition in
// `conditionMask`. When major, minor, service-pack major and minor are asked together (any of
// them present, all with VER_GREATER_EQUAL), they compare in that order as one version, as
// Windows does. TRUE when every field passes; FALSE with ERROR_OLD_WIN_VERSION when one fails,
// ERROR_BAD_ARGUMENTS for a null record, an empty type mask or a field without a condition.
// The suite compares as "all bits of info present" for VER_EQUAL or VER_GREATER_EQUAL.
PLAT_API BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW info, DWORD typeMask, ULONGLONG conditionMask);

}  // extern "C"

namespace plat {

struct OsIdentity {
    DWORD major = 6;
    DWORD minor = 1;
    DWORD build = 7601;
    DWORD platform = VER_PLATFORM_WIN32_NT;
    std::u16string servicePack = u"Service Pack 1";
    WORD servicePackMajor = 1;
    WORD servicePackMinor = 0;
    WORD suiteMask = 0x100;
    BYTE productType = VER_NT_WORKSTATION;
};

// The identity as the settings give it now.
PLAT_API OsIdentity CurrentOsIdentity();

// For tests: `identity` replaces the settings' (nullopt: back to them); `refuseExtended` makes
// GetVersionExW refuse the extended record, `refusePlain` the plain one.
PLAT_API void SetOsIdentityForTesting(std::optional<OsIdentity> identity, bool refuseExtended = false,
                                      bool refusePlain = false);

}  // namespace plat
