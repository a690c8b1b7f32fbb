// The processor topology of the system information: how many cores the machine has, how many the
// process may run on, and which processors make up each core. Three strategies, the first that
// applies is taken: the system's processor-relation records (GlpiImpl, from version 6.0 on), the
// processor identifiers read while pinned to each processor (CpuidImpl, Intel and AMD), and a
// fallback of one core (DefaultImpl). Every system call goes through a TopologySystem, so tests
// give the strategies any machine. A strategy is immutable once made; its answers read the
// process affinity mask at each call.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "framework/core/cpu_feature.h"
#include "platform/win32/processor.h"

namespace velmora {

class ICpuTopology {
public:
    virtual ~ICpuTopology() = default;
    virtual bool IsFallback() const = 0;
    // The cores the process may run on.
    virtual int GetProcessCoreCount() const = 0;
    // The cores of the machine.
    virtual int GetSystemCoreCount() const = 0;
    // The processors of core `index` (from 0) within the process mask; 0 for an index without a core.
    virtual DWORD_PTR GetCoreAffinityMask(int index) const = 0;
};

// The system calls the strategies make.
class TopologySystem {
public:
    virtual ~TopologySystem() = default;
    // True when the system is version 6.0 (service pack 0) or later.
    virtual bool VersionAtLeastVista() = 0;
    // The processor-relation records; false when the system has no such call or it fails.
    virtual bool ProcessorRelations(std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION>* records) = 0;
    virtual bool GetProcessMasks(DWORD_PTR* process, DWORD_PTR* system) = 0;
    virtual bool SetProcessMask(DWORD_PTR mask) = 0;
    // The previous mask of the calling thread, 0 on failure.
    virtual DWORD_PTR SetThreadMask(DWORD_PTR mask) = 0;
    virtual void YieldProcessor() = 0;
};

// The real system: the version check and the look-up of GetLogicalProcessorInformation in
// "kernel32.dll" are made once per process.
TopologySystem& HostTopologySystem();

enum class TopologyKind { kGlpi, kCpuid, kDefault };

// The first strategy that applies for processor `cpu` (read through `cpuid`) on `system`.
std::unique_ptr<ICpuTopology> ChooseTopology(const CCPUFeature& cpu, const CpuidSource& cpuid, TopologySystem& system,
                                             TopologyKind* kind = nullptr);

}  // namespace velmora
