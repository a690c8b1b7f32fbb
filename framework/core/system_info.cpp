// The system information: facts gathered at construction, the DirectX version on first request.
#include "framework/core/system_info.h"

#include <bit>

#include "platform/win32/clock.h"
#include "platform/win32/os_version.h"
#include "platform/win32/path.h"

namespace velmora {
namespace {

std::u16string Directory(UINT (*read)(LPWSTR, UINT)) {
    WCHAR buffer[MAX_PATH + 1] = {};
    const UINT n = read(buffer, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return {};
    return std::u16string(buffer, n);
}

// The extended record, else the plain one; false when both are refused.
bool ReadVersionRecord(OsVersionRecord* record) {
    OSVERSIONINFOEXW ex{};
    ex.dwOSVersionInfoSize = sizeof(ex);
    if (GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex))) {
        record->extended = true;
        record->servicePackMajor = ex.wServicePackMajor;
        record->servicePackMinor = ex.wServicePackMinor;
        record->suiteMask = ex.wSuiteMask;
        record->productType = ex.wProductType;
    } else {
        ex = {};
        ex.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
        if (!GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex))) return false;
        record->extended = false;
    }
    record->major = ex.dwMajorVersion;
    record->minor = ex.dwMinorVersion;
    record->build = ex.dwBuildNumber;
    record->platform = ex.dwPlatformId;
    ex.szCSDVersion[127] = u'\0';
    record->servicePack = ex.szCSDVersion;
    return true;
}

}  // namespace

HRESULT ProbeDirectXVersion(DWORD* version) {
    *version = 0;
    return E_NOTIMPL;
}

CCoInfo::CCoInfo(IUnknown* owner, const SystemInfoSources& sources)
    : SubObject(owner), system_(sources.topology), cpu_(CCPUFeature::Probe(*sources.cpuid)) {
    topology_ = ChooseTopology(cpu_, *sources.cpuid, *system_, &topologyKind_);
    windowsDirectory_ = Directory(&GetWindowsDirectoryW);
    systemDirectory_ = Directory(&GetSystemDirectoryW);
    haveRecord_ = ReadVersionRecord(&record_);
    if (haveRecord_) description_ = DescribeOperatingSystem(record_);
}

ULONGLONG CCoInfo::GetCounter() { return GetClockCounter(); }

DWORD CCoInfo::GetCPUFeatures() { return cpu_.Features(); }

FLOAT CCoInfo::GetCPUFrequency() {
    LARGE_INTEGER frequency{};
    if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0) return 0.0f;
    return static_cast<FLOAT>(static_cast<double>(frequency.QuadPart / 1000000) / 1000.0);
}

const WCHAR* CCoInfo::GetCPUName(INT index) { return cpu_.Name(index); }

INT CCoInfo::GetCPUCores() { return topology_->GetSystemCoreCount(); }

INT CCoInfo::GetCPUThreads() {
    DWORD_PTR process = 0, all = 0;
    if (!system_->GetProcessMasks(&process, &all)) return 0;
    return std::popcount(static_cast<std::uint32_t>(process));
}

const WCHAR* CCoInfo::GetCPUVendor() { return cpu_.Vendor().c_str(); }

DWORD CCoInfo::GetDXVersion() {
    if (dxProbed_.load(std::memory_order_acquire)) return dxVersion_.load(std::memory_order_relaxed);
    DWORD version = 0;
    if (FAILED(ProbeDirectXVersion(&version))) return 0;
    dxVersion_.store(version, std::memory_order_relaxed);
    dxProbed_.store(true, std::memory_order_release);
    return version;
}

const WCHAR* CCoInfo::GetOSDescription() { return description_.c_str(); }

DWORD CCoInfo::GetOSVersion() { return haveRecord_ ? ((record_.major << 8) | record_.minor) : 0; }

const WCHAR* CCoInfo::GetOSSystemDir() { return systemDirectory_.c_str(); }

const WCHAR* CCoInfo::GetOSDirectory() { return windowsDirectory_.c_str(); }

ULONGLONG CCoInfo::GetClockCounter() {
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    return static_cast<ULONGLONG>(now.QuadPart);
}

}  // namespace velmora
