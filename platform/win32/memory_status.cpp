/*
 * Answers GlobalMemoryStatusEx from two kernel sources: sysinfo for totals, swap and free memory,
 * and /proc/meminfo for what can be reclaimed. Arguments and the sysinfo call are checked before
 * the first write, so a failed call leaves the caller's record as it was.
 */
#include "platform/win32/memory_status.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <cstdio>

#include "platform/win32/errors.h"

namespace {

// "MemAvailable:" of /proc/meminfo in bytes. False when the kernel does not report it.
bool ReadMemAvailable(ULONGLONG* bytes) {
    std::FILE* file = std::fopen("/proc/meminfo", "re");
    if (file == nullptr) return false;
    char line[256];
    bool found = false;
    unsigned long long kilobytes = 0;
    while (!found && std::fgets(line, sizeof line, file) != nullptr) {
        // sscanf gives 1 only when the label matches and a number follows; other lines give 0 or
        // EOF and the loop reads on.
        found = std::sscanf(line, "MemAvailable: %llu kB", &kilobytes) == 1;
    }
    std::fclose(file);
    if (found) *bytes = static_cast<ULONGLONG>(kilobytes) * 1024;
    return found;
}

// The user part of the x86-64 address space.
constexpr ULONGLONG kVirtualBytes = 1ULL << 47;

}  // namespace

extern "C" BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX status) {
    if (status == nullptr || status->dwLength != sizeof(MEMORYSTATUSEX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct sysinfo info;
    if (sysinfo(&info) != 0) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    const ULONGLONG unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    const ULONGLONG total = static_cast<ULONGLONG>(info.totalram) * unit;
    ULONGLONG available = 0;
    if (!ReadMemAvailable(&available)) {
        available = (static_cast<ULONGLONG>(info.freeram) + info.bufferram) * unit;
    }
    // The two sources are read at different moments; without the cap the unsigned subtraction for
    // the load could wrap.
    available = std::min(available, total);
    status->ullTotalPhys = total;
    status->ullAvailPhys = available;
    // With 3 units in total and 1 available, 100 / 3 truncates to 33 and the load is 67.
    status->dwMemoryLoad = total == 0 ? 0 : static_cast<DWORD>(100 - (available * 100) / total);
    status->ullTotalPageFile = total + static_cast<ULONGLONG>(info.totalswap) * unit;
    status->ullAvailPageFile = available + static_cast<ULONGLONG>(info.freeswap) * unit;
    status->ullTotalVirtual = kVirtualBytes;
    status->ullAvailVirtual = kVirtualBytes;
    status->ullAvailExtendedVirtual = 0;
    return TRUE;
}
