// Physical and virtual memory figures of the machine, as GlobalMemoryStatusEx reports them. The
// figures come from the kernel (sysinfo and /proc/meminfo); "available" physical memory is the
// kernel's MemAvailable (free memory plus what it can reclaim), never more than the total.
#pragma once

#include "platform/win32/types.h"

struct MEMORYSTATUSEX {
    DWORD dwLength;  // must be sizeof(MEMORYSTATUSEX) (64)
    DWORD dwMemoryLoad;  // percent of physical memory in use
    ULONGLONG ullTotalPhys;
    ULONGLONG ullAvailPhys;
    ULONGLONG ullTotalPageFile;
    ULONGLONG ullAvailPageFile;
    ULONGLONG ullTotalVirtual;
    ULONGLONG ullAvailVirtual;
    ULONGLONG ullAvailExtendedVirtual;
};
static_assert(sizeof(MEMORYSTATUSEX) == 64);
typedef MEMORYSTATUSEX* LPMEMORYSTATUSEX;

extern "C" {
// Fills *status. FALSE with ERROR_INVALID_PARAMETER for a null pointer or a wrong dwLength, and
// with the host's error when the kernel cannot tell. Page-file figures are physical memory plus
// swap; the virtual figures describe the process address space (47 bits here).
PLAT_API BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX status);
}
