// The machine's processors as the system reports them: the logical-processor relations (which
// processors share a core, which a package) read from the kernel's processor directories, and the
// affinity masks. The processor directories are the setting VELMORA_SYSFS_CPU (default
// /sys/devices/system/cpu): processor N is the directory "cpuN" with a "topology" directory
// holding "thread_siblings_list" (its core) and "core_siblings_list" or "package_cpus_list" (its
// package); only processors 0..63 count, as masks have 64 bits.
//
// Affinity is kept per thread on Linux, so "the process" here is its main thread: the process mask
// is sched_getaffinity of the process id, the system mask the processors online (the "online"
// list of the processor directories; without it, the processors the host counts online).
// SetProcessAffinityMask applies to the main thread, SetThreadAffinityMask to the calling thread.
// Only the current process (GetCurrentProcess()) and the current thread (GetCurrentThread()) are
// accepted; any other handle fails with ERROR_INVALID_HANDLE. Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/win32/types.h"

typedef DWORD* PDWORD;
typedef DWORD_PTR* PDWORD_PTR;

typedef enum _LOGICAL_PROCESSOR_RELATIONSHIP {
    RelationProcessorCore = 0,
    RelationNumaNode = 1,
    RelationCache = 2,
    RelationProcessorPackage = 3,
} LOGICAL_PROCESSOR_RELATIONSHIP;

// One relation record: the processors (ProcessorMask) that share one core or one package.
// ProcessorCore.Flags is 1 for a core whose processors share its units (more than one thread).
typedef struct _SYSTEM_LOGICAL_PROCESSOR_INFORMATION {
    ULONG_PTR ProcessorMask;
    LOGICAL_PROCESSOR_RELATIONSHIP Relationship;
    union {
        struct {
            BYTE Flags;
        } ProcessorCore;
        struct {
            DWORD NodeNumber;
        } NumaNode;
        ULONGLONG Reserved[2];
    };
} SYSTEM_LOGICAL_PROCESSOR_INFORMATION, *PSYSTEM_LOGICAL_PROCESSOR_INFORMATION;

extern "C" {

// Fills `buffer` with one core record per distinct thread-sibling set and one package record
// per distinct package set, cores first, in processor order. *length is the buffer's size in
// bytes on entry and the size written (or needed) on return. FALSE with ERROR_INSUFFICIENT_BUFFER
// (and *length the size needed) for a buffer too small or null; ERROR_INVALID_PARAMETER for a
// null length; ERROR_FILE_NOT_FOUND when no processor directory has a readable topology.
PLAT_API BOOL GetLogicalProcessorInformation(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION buffer, PDWORD length);

// The process (main thread) mask and the system mask. ERROR_INVALID_PARAMETER for a null
// pointer; ERROR_INVALID_HANDLE for another process; the host's error when the mask cannot be read.
PLAT_API BOOL GetProcessAffinityMask(HANDLE process, PDWORD_PTR processMask, PDWORD_PTR systemMask);

// Pins the main thread to `mask`: ERROR_INVALID_PARAMETER for 0 or a mask with processors outside
// the system mask, or one the host refuses.
PLAT_API BOOL SetProcessAffinityMask(HANDLE process, DWORD_PTR mask);

// Pins the calling thread to `mask` and returns its previous mask; 0 on failure (the errors of
// SetProcessAffinityMask).
PLAT_API DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask);

}  // extern "C"

namespace plat {

// Reads a kernel processor list ("0-3,8,10-11", an optional final newline) into a mask of
// processors 0..63 (higher numbers are valid and left out). False for anything else: an empty
// list, a reversed range, a number above 65535, a stray character.
PLAT_API bool ParseProcessorList(std::string_view text, std::uint64_t* mask);

}  // namespace plat
