// The three topology strategies and their choice.
#include "framework/core/cpu_topology.h"

#include <bit>
#include <mutex>

#include "platform/win32/clock.h"
#include "platform/win32/errors.h"
#include "platform/win32/handle.h"
#include "platform/win32/module.h"
#include "platform/win32/os_version.h"
#include "platform/win32/thread.h"

namespace velmora {
namespace {

// Reads the mask afresh on each call, so the strategies follow later changes. A failed read gives
// 0, which makes the masks handed out 0 and the counts computed from it 0 rather than raising an
// error.
DWORD_PTR ProcessMask(TopologySystem& system) {
    DWORD_PTR process = 0, all = 0;
    return system.GetProcessMasks(&process, &all) ? process : 0;
}

class GlpiImpl final : public ICpuTopology {
public:
    GlpiImpl(TopologySystem& system, std::vector<DWORD_PTR> cores) : system_(system), cores_(std::move(cores)) {}
    bool IsFallback() const override { return false; }
    int GetSystemCoreCount() const override { return static_cast<int>(cores_.size()); }
    int GetProcessCoreCount() const override {
        const DWORD_PTR mask = ProcessMask(system_);
        int count = 0;
        // A core counts once if at least one of its processors is allowed. With cores 0x0101 and
        // 0x0202 and mask 0x0001 the result is 1.
        for (DWORD_PTR core : cores_) count += (core & mask) != 0;
        return count;
    }
    DWORD_PTR GetCoreAffinityMask(int index) const override {
        if (index < 0 || static_cast<size_t>(index) >= cores_.size()) return 0;
        // The index runs over the machine's cores and is not renumbered for the process, so a
        // valid index can still give 0 when the process may not use that core.
        return cores_[static_cast<size_t>(index)] & ProcessMask(system_);
    }

private:
    TopologySystem& system_;
    std::vector<DWORD_PTR> cores_;  // the processor mask of each core record
};

class CpuidImpl final : public ICpuTopology {
public:
    // `coreOf[j]` is the core identifier of recorded processor j.
    CpuidImpl(TopologySystem& system, std::vector<unsigned> coreOf) : system_(system), coreOf_(std::move(coreOf)) {
        // Reduces the identifiers to one entry per core, keeping the order of first appearance
        // because the public core index is a position in that list. For {0, 0, 1, 1} the list is
        // {0, 1}. The list is short, so a linear search is enough.
        for (unsigned id : coreOf_) {
            bool seen = false;
            for (unsigned d : distinct_) seen = seen || d == id;
            if (!seen) distinct_.push_back(id);
        }
    }
    bool IsFallback() const override { return false; }
    int GetSystemCoreCount() const override { return static_cast<int>(distinct_.size()); }
    int GetProcessCoreCount() const override {
        // The distinct cores among the recorded processors the process may run on.
        const DWORD_PTR mask = ProcessMask(system_);
        int count = 0;
        // Shares CoreMask with the affinity query, so a core is counted exactly when its mask
        // would be non-zero.
        for (unsigned id : distinct_) count += CoreMask(id, mask) != 0;
        return count;
    }
    DWORD_PTR GetCoreAffinityMask(int index) const override {
        if (index < 0 || static_cast<size_t>(index) >= distinct_.size()) return 0;
        return CoreMask(distinct_[static_cast<size_t>(index)], ProcessMask(system_));
    }

private:
    DWORD_PTR CoreMask(unsigned id, DWORD_PTR processMask) const {
        DWORD_PTR bits = 0;
        for (size_t j = 0; j < coreOf_.size(); ++j) {
            // The shift is done on a DWORD_PTR because an int would not reach the higher
            // processors. With coreOf {0, 0, 1, 1}, core 1 and process mask 0x0F, the result is
            // 0x0C.
            if (coreOf_[j] == id && (processMask & (DWORD_PTR{1} << j))) bits |= DWORD_PTR{1} << j;
        }
        return bits;
    }
    TopologySystem& system_;
    std::vector<unsigned> coreOf_;
    std::vector<unsigned> distinct_;  // in order of first appearance
};

class DefaultImpl final : public ICpuTopology {
public:
    explicit DefaultImpl(TopologySystem& system) : system_(system) {}
    bool IsFallback() const override { return true; }
    int GetSystemCoreCount() const override { return 1; }
    int GetProcessCoreCount() const override { return 1; }
    // The single core stands for everything the process may use, so its mask can hold many
    // processors, or be 0 if the mask cannot be read.
    DWORD_PTR GetCoreAffinityMask(int index) const override { return index == 0 ? ProcessMask(system_) : 0; }

private:
    TopologySystem& system_;
};

// GlpiImpl when the records can be read and hold at least one core (else the next strategy).
std::unique_ptr<ICpuTopology> TryGlpi(TopologySystem& system) {
    if (!system.VersionAtLeastVista()) return nullptr;
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records;
    if (!system.ProcessorRelations(&records)) return nullptr;
    std::vector<DWORD_PTR> cores;
    for (const auto& r : records) {
        // Other kinds of record, such as packages, also carry processor masks and would inflate
        // the core count if they were kept.
        if (r.Relationship == RelationProcessorCore) cores.push_back(r.ProcessorMask);
    }
    if (cores.empty()) return nullptr;
    return std::make_unique<GlpiImpl>(system, std::move(cores));
}

// Bits needed to write `value` (0 for 0).
unsigned BitsFor(unsigned value) { return static_cast<unsigned>(std::bit_width(value)); }

// Whether the thread can be moved between processors, as CpuidImpl needs.
bool CanMoveThread(TopologySystem& system, DWORD_PTR* process, DWORD_PTR* all) {
    // Both masks are handed to the caller, which needs them to widen the process mask and later
    // put it back.
    if (!system.GetProcessMasks(process, all)) return false;
    if (*process != *all) {
        // Tries the widening that the probe will do and undoes it at once. Equal masks need no
        // widening, so the process mask is left alone.
        if (!system.SetProcessMask(*all) || !system.SetProcessMask(*process)) return false;
    }
    if (std::popcount(static_cast<std::uint64_t>(*all)) > 1) {
        // SetThreadMask returns the previous mask, or 0 on failure, so the same value serves as
        // the test and as the mask to restore. A single processor needs no pinning and skips this.
        const DWORD_PTR previous = system.SetThreadMask(*process);
        if (previous == 0 || system.SetThreadMask(previous) == 0) return false;
    }
    return true;
}

std::unique_ptr<ICpuTopology> TryCpuid(const CCPUFeature& cpu, const CpuidSource& cpuid, TopologySystem& system) {
    const bool intel = cpu.Vendor() == u"GenuineIntel";
    if (!intel && cpu.Vendor() != u"AuthenticAMD") return nullptr;
    DWORD_PTR process = 0, all = 0;
    // This must succeed before the probe starts, because the calls that move the thread further
    // down do not check for failure.
    if (!CanMoveThread(system, &process, &all)) return nullptr;

    unsigned perPackage = 1, cores = 1;
    const CpuidRegisters f1 = cpuid.Query(1, 0);
    // Bit 28 says that the package can hold several logical processors and that EBX bits 16 to 23
    // count them. Without it, both counts stay at 1 and the whole identifier names the core.
    if ((f1.edx >> 28) & 1u) {
        perPackage = (f1.ebx >> 16) & 0xFF;
        if (intel) {
            // EAX bits 26 to 31 hold the cores per package minus one, so a field of 1 means 2
            // cores. Without function 4 a package is taken to have one core.
            if (cpu.HighestStandard() >= 4) cores = (cpuid.Query(4, 0).eax >> 26) + 1;
        } else if (cpu.HighestExtended() >= 0x80000008u) {
            const std::uint32_t ecx = cpuid.Query(0x80000008u, 0).ecx;
            const unsigned shift = (ecx >> 12) & 0xF;
            // A non-zero shift field gives a power of two, so 2 means 4 cores; otherwise the low
            // byte holds the count minus one. Whichever path is taken, cores is at least 1, so the
            // division below is defined.
            cores = shift != 0 ? (1u << shift) : (ecx & 0xFF) + 1;
        }
    }
    // A package reporting fewer processors than cores has no thread field.
    const unsigned threadsPerCore = perPackage / cores;
    // The zero check keeps the subtraction from wrapping to a 32-bit width. Otherwise the width
    // rounds up to whole bits: 4 processors on 2 cores give 2 threads and width 1, while 3 threads
    // would need width 2.
    const unsigned threadWidth = threadsPerCore == 0 ? 0 : BitsFor(threadsPerCore - 1);
    // The core field (BitsFor(cores - 1) bits) and the package field above it together are all
    // bits of the 8-bit identifier above the thread field.
    const unsigned keep = (0xFFu << threadWidth) & 0xFFu;

    std::vector<unsigned> ids;
    // With a single processor there is nothing to tell apart, so identifier 0 is recorded without
    // pinning or asking the processor.
    if (all == 1) {
        ids.push_back(0);
    } else {
        // A thread can only be pinned inside its process mask, so the mask is widened to reach
        // processors the process normally may not use.
        if (process != all) system.SetProcessMask(all);
        DWORD_PTR threadBefore = 0;
        // Walks all 64 mask bits but stops after 32 recorded processors.
        for (unsigned n = 0; n < 64 && ids.size() < 32; ++n) {
            const DWORD_PTR bit = DWORD_PTR{1} << n;
            if (!(all & bit)) continue;
            const DWORD_PTR previous = system.SetThreadMask(bit);
            // Only the first non-zero answer is the thread's mask from before the loop; later
            // calls return the pin of the previous round.
            if (threadBefore == 0) threadBefore = previous;
            // Gives the scheduler a chance to move the thread first, since the identifier read
            // next belongs to whichever processor runs the query.
            system.YieldProcessor();
            ids.push_back(cpuid.Query(1, 0).ebx >> 24);
        }
        // The process mask goes back first and the thread mask is then set within it.
        system.SetProcessMask(process);
        if (threadBefore != 0) system.SetThreadMask(threadBefore);
        system.YieldProcessor();
    }
    std::vector<unsigned> coreOf;
    // Dropping the thread bits makes threads of one core equal, while the package bits stay and
    // keep equal core numbers in different packages apart. With width 1, identifiers 4 and 5 both
    // give 2.
    for (unsigned id : ids) coreOf.push_back((id & keep) >> threadWidth);
    return std::make_unique<CpuidImpl>(system, std::move(coreOf));
}

class HostSystem final : public TopologySystem {
public:
    bool VersionAtLeastVista() override {
        std::call_once(once_, [this] { Look(); });
        return vista_;
    }
    bool ProcessorRelations(std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION>* records) override {
        std::call_once(once_, [this] { Look(); });
        if (glpi_ == nullptr) return false;
        DWORD length = 0;
        // Asks for the size first: with no buffer the call is expected to fail with
        // ERROR_INSUFFICIENT_BUFFER and fill in length. Any other outcome counts as having no
        // records.
        if (glpi_(nullptr, &length) || GetLastError() != ERROR_INSUFFICIENT_BUFFER || length == 0) return false;
        records->resize(length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
        length = static_cast<DWORD>(records->size() * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
        if (!glpi_(records->data(), &length)) return false;
        // The second call may report fewer bytes than the buffer holds, so surplus records are cut
        // off.
        records->resize(length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
        return true;
    }
    bool GetProcessMasks(DWORD_PTR* process, DWORD_PTR* system) override {
        return GetProcessAffinityMask(GetCurrentProcess(), process, system) != FALSE;
    }
    bool SetProcessMask(DWORD_PTR mask) override { return SetProcessAffinityMask(GetCurrentProcess(), mask) != FALSE; }
    DWORD_PTR SetThreadMask(DWORD_PTR mask) override { return SetThreadAffinityMask(GetCurrentThread(), mask); }
    void YieldProcessor() override { SwitchToThread(); }

private:
    using GlpiFn = BOOL (*)(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION, PDWORD);
    void Look() {
        vista_ = HostVersionAtLeastVista();
        if (HMODULE kernel = GetModuleHandleW(u"kernel32.dll")) {
            // The function is looked up at run time so that a system without it leaves a null
            // pointer and the next strategy is tried. The inner cast to a plain function pointer
            // avoids a direct cast between unrelated signatures.
            glpi_ = reinterpret_cast<GlpiFn>(
                reinterpret_cast<void (*)()>(GetProcAddress(kernel, "GetLogicalProcessorInformation")));
        }
    }
    // Version 6.0, service pack 0, or later, with every field compared as greater or equal.
    static bool HostVersionAtLeastVista() {
        OSVERSIONINFOEXW wanted{};
        wanted.dwOSVersionInfoSize = sizeof(wanted);
        // The minor version and service pack fields stay 0, so a "greater or equal" test on them
        // excludes nothing and the major version decides: 6.1 passes, 5.1 fails.
        wanted.dwMajorVersion = 6;
        ULONGLONG conditions = 0;
        const DWORD fields = VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR;
        for (DWORD bit : {VER_MAJORVERSION, VER_MINORVERSION, VER_SERVICEPACKMAJOR, VER_SERVICEPACKMINOR}) {
            conditions = VerSetConditionMask(conditions, bit, VER_GREATER_EQUAL);
        }
        return VerifyVersionInfoW(&wanted, fields, conditions) != FALSE;
    }
    std::once_flag once_;
    bool vista_ = false;
    GlpiFn glpi_ = nullptr;
};

}  // namespace

TopologySystem& HostTopologySystem() {
    static HostSystem system;
    return system;
}

// Tries the strategies in order and does not return null, because the fallback has no conditions.
// The result keeps a reference to the system, which must outlive it; the processor arguments are
// used only during the call.
std::unique_ptr<ICpuTopology> ChooseTopology(const CCPUFeature& cpu, const CpuidSource& cpuid, TopologySystem& system,
                                             TopologyKind* kind) {
    std::unique_ptr<ICpuTopology> topology = TryGlpi(system);
    TopologyKind chosen = TopologyKind::kGlpi;
    if (topology == nullptr) {
        topology = TryCpuid(cpu, cpuid, system);
        chosen = TopologyKind::kCpuid;
    }
    if (topology == nullptr) {
        topology = std::make_unique<DefaultImpl>(system);
        chosen = TopologyKind::kDefault;
    }
    if (kind != nullptr) *kind = chosen;
    return topology;
}

}  // namespace velmora
