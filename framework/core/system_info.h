// CCoInfo (ICoInfo), the utility's system information: the processor facts and topology, the
// Windows identity, directories and description, the DirectX version and the framework clock
// count. Everything but the DirectX version is gathered when it is made (with the utility) and
// never refreshed; the texts live as long as the utility. No operation reports an error: a fact
// that cannot be read keeps its default (empty text, 0, "UnknownVendr", the one-core topology).
// Read-only after construction, so any thread may ask; the DirectX version is cached in atomics.
//
// Not built yet: the diagnostic provider's stand-in (ProbeDiagnosticProvider below answers as a
// machine without one, so the DirectX probe reads the system DLLs' file versions), and the
// framework clock on the sound device, so the clock count is the performance counter.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "framework/core/cpu_feature.h"
#include "framework/core/cpu_topology.h"
#include "framework/core/os_description.h"
#include "framework/include/velmora/utility.h"
#include "platform/com/object.h"

namespace velmora {

// Where system information reads the machine: the processor, the topology's system calls and
// the identity come from here, so tests give it any machine.
struct SystemInfoSources {
    const CpuidSource* cpuid = &ProcessorCpuid();
    TopologySystem* topology = &HostTopologySystem();
};

// The DirectX diagnostic provider's answer, packed. The provider's stand-in is not built yet:
// E_NOTIMPL, as on a machine without it, so the probe goes on to the files.
HRESULT ProbeDiagnosticProvider(DWORD* version);

// The DirectX version from the file versions of the system DLLs in `systemDirectory` (later
// passing tests override earlier ones; any version information on d3d9.dll gives 9.0 and ends
// it); 0 when none passes or the directory is empty.
DWORD DirectXVersionFromFiles(const std::u16string& systemDirectory);

// The DirectX probe: the diagnostic provider, else the files. Always succeeds.
HRESULT ProbeDirectXVersion(const std::u16string& systemDirectory, DWORD* version);

class CCoInfo final : public plat::com::SubObject<ICoInfo> {
public:
    explicit CCoInfo(IUnknown* owner, const SystemInfoSources& sources = SystemInfoSources());

    // The topology strategy chosen.
    TopologyKind Topology() const { return topologyKind_; }
    // The version record read (extended or plain), when one was.
    const OsVersionRecord* VersionRecord() const { return haveRecord_ ? &record_ : nullptr; }

    // ICoInfo (see framework/include/velmora/utility.h).
    ULONGLONG STDMETHODCALLTYPE GetCounter() override;
    DWORD STDMETHODCALLTYPE GetCPUFeatures() override;
    FLOAT STDMETHODCALLTYPE GetCPUFrequency() override;
    const WCHAR* STDMETHODCALLTYPE GetCPUName(INT index) override;
    INT STDMETHODCALLTYPE GetCPUCores() override;
    INT STDMETHODCALLTYPE GetCPUThreads() override;
    const WCHAR* STDMETHODCALLTYPE GetCPUVendor() override;
    DWORD STDMETHODCALLTYPE GetDXVersion() override;
    const WCHAR* STDMETHODCALLTYPE GetOSDescription() override;
    DWORD STDMETHODCALLTYPE GetOSVersion() override;
    const WCHAR* STDMETHODCALLTYPE GetOSSystemDir() override;
    const WCHAR* STDMETHODCALLTYPE GetOSDirectory() override;
    ULONGLONG STDMETHODCALLTYPE GetClockCounter() override;

private:
    TopologySystem* system_;
    CCPUFeature cpu_;
    std::unique_ptr<ICpuTopology> topology_;
    TopologyKind topologyKind_ = TopologyKind::kDefault;
    bool haveRecord_ = false;
    OsVersionRecord record_;
    std::u16string description_;
    std::u16string windowsDirectory_;
    std::u16string systemDirectory_;
    std::atomic<DWORD> dxVersion_{0};
    std::atomic<bool> dxProbed_{false};
};

}  // namespace velmora
