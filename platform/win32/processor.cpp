// The processor relations over the kernel's processor directories and the affinity masks over
// sched_getaffinity / sched_setaffinity.
#include "platform/win32/processor.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/handle.h"
#include "platform/win32/settings.h"
#include "platform/win32/thread.h"

namespace plat {

// Turns the kernel's textual processor lists into 64-bit masks, builds the topology records and
// the system mask from them, and converts such masks to and from cpu_set_t for the affinity calls.
// ReadList feeds each file through this parser; ReadRelations collects the core and package sets,
// and WriteMask checks a request against SystemMask before it asks the kernel. Nothing is cached,
// so a processor that goes offline shows in the next call. The parser writes *mask only once the
// whole text is accepted.
bool ParseProcessorList(std::string_view text, std::uint64_t* mask) {
    if (mask == nullptr) return false;
    // Only one newline is dropped; a second one stays in the text and is refused as a stray
    // character.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.empty()) return false;
    std::uint64_t bits = 0;
    size_t i = 0;
    // One number of at most 5 digits (65535 at most) at `i`.
    auto number = [&](unsigned* value) {
        size_t digits = 0;
        unsigned v = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // Stopping at five digits keeps v below 100000, so it cannot overflow however long the
            // text is. Leading zeros count as digits too.
            if (++digits > 5) return false;
            v = v * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        // No digits at all is how "1-", ",1" and a trailing comma are refused.
        if (digits == 0 || v > 65535) return false;
        *value = v;
        return true;
    };
    while (true) {
        unsigned first = 0;
        if (!number(&first)) return false;
        // A single number is a range onto itself: "8" runs from 8 to 8.
        unsigned last = first;
        if (i < text.size() && text[i] == '-') {
            ++i;
            if (!number(&last) || last < first) return false;
        }
        // The bound of 64 keeps the shift defined and the loop short for a range such as 0-65535.
        // "10-11" adds 0x400 and 0x800.
        for (unsigned n = first; n <= last && n < 64; ++n) bits |= std::uint64_t{1} << n;
        if (i == text.size()) break;
        if (text[i] != ',') return false;
        ++i;
    }
    *mask = bits;
    return true;
}

}  // namespace plat

namespace {

std::string CpuRoot() { return plat::GetSettingOr("VELMORA_SYSFS_CPU", "/sys/devices/system/cpu"); }

// A missing file, an empty one and a malformed one all give false, and the callers treat them
// alike as no data.
bool ReadList(const std::string& path, std::uint64_t* mask) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::ostringstream text;
    text << file.rdbuf();
    return plat::ParseProcessorList(text.str(), mask);
}

struct Relation {
    std::uint64_t mask;
    LOGICAL_PROCESSOR_RELATIONSHIP kind;
};

// The distinct core and package sets of processors 0..63, cores first.
std::vector<Relation> ReadRelations() {
    const std::string root = CpuRoot();
    std::vector<Relation> cores;
    std::vector<Relation> packages;
    // Compares masks only, which is why cores and packages have separate lists: a package with one
    // single-threaded core has the same mask as that core and would be lost in a shared list.
    auto addUnique = [](std::vector<Relation>* list, std::uint64_t mask, LOGICAL_PROCESSOR_RELATIONSHIP kind) {
        for (const Relation& r : *list) {
            if (r.mask == mask) return;
        }
        list->push_back({mask, kind});
    };
    for (int n = 0; n < 64; ++n) {
        const std::string topology = root + "/cpu" + std::to_string(n) + "/topology/";
        std::uint64_t core = 0;
        // Goes on to the next number instead of stopping, since the directories can have gaps. A
        // processor without a usable core list adds no package either.
        if (!ReadList(topology + "thread_siblings_list", &core) || core == 0) continue;
        addUnique(&cores, core, RelationProcessorCore);
        std::uint64_t package = 0;
        // The second file name is tried when the first is missing or malformed. If neither can be
        // read, the core stays without a package record.
        if ((ReadList(topology + "core_siblings_list", &package) || ReadList(topology + "package_cpus_list", &package)) &&
            package != 0) {
            addUnique(&packages, package, RelationProcessorPackage);
        }
    }
    cores.insert(cores.end(), packages.begin(), packages.end());
    return cores;
}

std::uint64_t SystemMask() {
    std::uint64_t mask = 0;
    if (ReadList(CpuRoot() + "/online", &mask) && mask != 0) return mask;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online <= 0) return 1;
    // Without an online list the processors are taken to be numbered from 0 without gaps: 4 online
    // give 0xF. A shift by 64 would be undefined, so 64 or more take the full mask.
    return online >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << online) - 1;
}

bool ReadMask(pid_t who, std::uint64_t* mask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(who, sizeof(set), &set) != 0) return false;
    std::uint64_t bits = 0;
    for (int n = 0; n < 64; ++n) {
        if (CPU_ISSET(n, &set)) bits |= std::uint64_t{1} << n;
    }
    *mask = bits;
    return true;
}

// Pins `who` (0: the calling thread) to `mask`; sets the last error on failure.
bool WriteMask(pid_t who, DWORD_PTR mask) {
    // The kernel ignores absent processors as long as one in the set is usable, so they are
    // refused here: with a system mask of 0x27, a request for 0x28 leaves 0x08 over and fails.
    if (mask == 0 || (mask & ~SystemMask()) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int n = 0; n < 64; ++n) {
        if (mask & (std::uint64_t{1} << n)) CPU_SET(n, &set);
    }
    if (sched_setaffinity(who, sizeof(set), &set) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

BOOL GetLogicalProcessorInformation(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION buffer, PDWORD length) {
    if (length == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Read before the buffer is looked at, so a missing topology is reported even to a caller who
    // only asks for the size.
    const std::vector<Relation> relations = ReadRelations();
    if (relations.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    const DWORD needed = static_cast<DWORD>(relations.size() * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    if (buffer == nullptr || *length < needed) {
        *length = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    for (size_t i = 0; i < relations.size(); ++i) {
        // Zeroed first, so the union bytes that are not set below reach the caller as 0.
        SYSTEM_LOGICAL_PROCESSOR_INFORMATION record{};
        record.ProcessorMask = relations[i].mask;
        record.Relationship = relations[i].kind;
        if (relations[i].kind == RelationProcessorCore) {
            // mask & (mask - 1) clears the lowest set bit, so anything left means at least two
            // threads: 0x101 leaves 0x100 and gives 1, 0x2 leaves 0 and gives 0.
            record.ProcessorCore.Flags = (relations[i].mask & (relations[i].mask - 1)) != 0 ? 1 : 0;
        }
        buffer[i] = record;
    }
    *length = needed;
    return TRUE;
}

BOOL GetProcessAffinityMask(HANDLE process, PDWORD_PTR processMask, PDWORD_PTR systemMask) {
    if (processMask == nullptr || systemMask == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (process != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::uint64_t mask = 0;
    // The process id is also the main thread's id on Linux; passing 0 here would read the calling
    // thread instead.
    if (!ReadMask(getpid(), &mask)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    *processMask = mask;
    *systemMask = SystemMask();
    return TRUE;
}

BOOL SetProcessAffinityMask(HANDLE process, DWORD_PTR mask) {
    if (process != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return WriteMask(getpid(), mask) ? TRUE : FALSE;
}

DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask) {
    if (thread != GetCurrentThread()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    std::uint64_t previous = 0;
    // Read before the change, because the old mask is the return value and cannot be had
    // afterwards.
    if (!ReadMask(0, &previous)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    return WriteMask(0, mask) ? previous : 0;
}

}  // extern "C"
