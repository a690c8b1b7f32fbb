// CCoInfo (ICoInfo), the utility's system information: the processor facts and topology, the
// Windows identity, directories and description, the DirectX version and the framework clock
// count. Everything but the DirectX version is gathered when it is made (with the utility) and
// never refreshed; the texts live as long as the utility. No operation reports an error: a fact
// that cannot be read keeps its default (empty text, 0, "UnknownVendr", the one-core topology).
// The system facts are read-only after construction, so any thread may ask; the DirectX version
// is cached in atomics and the clock locks for itself.
//
// The clock count is the framework clock (sound_clock.h), which the utility starts and stops:
// the looping sound buffer's count when it runs on the sound device, else the performance
// counter.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "framework/core/cpu_feature.h"
#include "framework/core/cpu_topology.h"
#include "framework/core/os_description.h"
#include "framework/core/sound_clock.h"
#include "framework/include/velmora/utility.h"
#include "platform/com/object.h"

namespace velmora {

// Where system information reads the machine: the processor, the topology's system calls and
// the identity come from here, so tests give it any machine.
struct SystemInfoSources {
    const CpuidSource* cpuid = &ProcessorCpuid();
    TopologySystem* topology = &HostTopologySystem();
};

// The DirectX diagnostic provider's answer, packed: COM initialised for the call, the provider
// made and initialised, its "DxDiag_SystemInfo" child's major and minor (VT_UI4) and the first
// character of its non-empty letter text (VT_BSTR). A failing step, or a property missing or
// of another type, fails the probe (*version 0), so the caller goes on to the files; without
// the diagnostic module (off by default) that is REGDB_E_CLASSNOTREG.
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
    // The framework clock behind GetCounter and GetClockCounter.
    SoundClock& Clock() { return clock_; }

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
    SoundClock clock_;
};

}  // namespace velmora
