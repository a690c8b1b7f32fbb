// The operating-system facts of the system information: the version record as the system
// reports it and the readable description built from it ("Microsoft Windows XP Professional
// Service Pack 3 (Build 2600)"). The description also reads two registry places: the product
// type of the plain record (HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\ProductOptions,
// "ProductType") and the NT 4 hot-fix key Q246009. Stateless; any thread.
#pragma once

#include <string>

#include "platform/win32/types.h"

namespace velmora {

// The version record: `extended` says whether the service-pack numbers, suite mask and product
// type were reported (the plain record lacks them).
struct OsVersionRecord {
    bool extended = false;
    DWORD major = 0;
    DWORD minor = 0;
    DWORD build = 0;
    DWORD platform = 0;  // 0 Win32s, 1 the 95 family, 2 NT
    std::u16string servicePack;
    WORD servicePackMajor = 0;
    WORD servicePackMinor = 0;
    WORD suiteMask = 0;
    BYTE productType = 0;  // 1 workstation, 2 domain controller, 3 server
};

// The description of `record`. Texts keep their trailing blanks as built: a plain NT record
// whose product type cannot be read ends after the system's name ("Microsoft Windows XP "), and a
// platform or 95-family version without a name gives the empty text.
std::u16string DescribeOperatingSystem(const OsVersionRecord& record);

}  // namespace velmora
