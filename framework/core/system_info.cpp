// The system information: facts gathered at construction, the DirectX version on first request.
#include "framework/core/system_info.h"

#include <bit>
#include <cstring>
#include <vector>

#include "platform/com/com_ptr.h"
#include "platform/com/create_instance.h"
#include "platform/com/init.h"
#include "platform/media/dxdiag.h"
#include "platform/win32/clock.h"
#include "platform/win32/os_version.h"
#include "platform/win32/path.h"
#include "platform/win32/version_info.h"

namespace velmora {
namespace {

std::u16string Directory(UINT (*read)(LPWSTR, UINT)) {
    WCHAR buffer[MAX_PATH + 1] = {};
    const UINT n = read(buffer, MAX_PATH);
    // Zero means the call failed. When the buffer is too small these calls answer the size they
    // need, so a large result means no usable path; both cases give an empty string.
    if (n == 0 || n >= MAX_PATH) return {};
    return std::u16string(buffer, n);
}

// The extended record, else the plain one; false when both are refused.
bool ReadVersionRecord(OsVersionRecord* record) {
    OSVERSIONINFOEXW ex{};
    // The size tells GetVersionExW which of the two records is wanted, so it must be set before
    // each attempt.
    ex.dwOSVersionInfoSize = sizeof(ex);
    if (GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex))) {
        record->extended = true;
        record->servicePackMajor = ex.wServicePackMajor;
        record->servicePackMinor = ex.wServicePackMinor;
        record->suiteMask = ex.wSuiteMask;
        record->productType = ex.wProductType;
    } else {
        // Starts again from zeros with the smaller size. The plain record has the same leading
        // fields as the extended one, so the shared copying below serves both.
        ex = {};
        ex.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
        if (!GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex))) return false;
        record->extended = false;
    }
    record->major = ex.dwMajorVersion;
    record->minor = ex.dwMinorVersion;
    record->build = ex.dwBuildNumber;
    record->platform = ex.dwPlatformId;
    // Forces a terminator into the last of the 128 units, so the string copy cannot run past the
    // array.
    ex.szCSDVersion[127] = u'\0';
    record->servicePack = ex.szCSDVersion;
    return true;
}

}  // namespace

namespace {

// Declared early because the provider code needs it before its definition further down; the
// unnamed namespace blocks of one source file are the same namespace.
DWORD Pack(int major, int minor, char letter);

// One property of a container as the given type (a VT_UI4 value, or a non-empty text).
bool ReadUi4(IDxDiagContainer* container, const WCHAR* name, DWORD* value) {
    VARIANT v;
    VariantInit(&v);
    // The type is checked before the union is read, and *value is written only on success.
    // VariantClear runs either way, so whatever the property holds is freed.
    const bool ok = SUCCEEDED(container->GetProp(name, &v)) && v.vt == VT_UI4;
    if (ok) *value = v.ulVal;
    VariantClear(&v);
    return ok;
}

bool ReadFirstLetter(IDxDiagContainer* container, const WCHAR* name, WCHAR* letter) {
    VARIANT v;
    VariantInit(&v);
    // The order of the tests matters: type, then null, then first character, each making the next
    // one valid. The letter is copied out before VariantClear frees the text.
    const bool ok = SUCCEEDED(container->GetProp(name, &v)) && v.vt == VT_BSTR && v.bstrVal != nullptr &&
                    v.bstrVal[0] != u'\0';
    if (ok) *letter = v.bstrVal[0];
    VariantClear(&v);
    return ok;
}

// The provider's answer on a thread with COM initialised.
HRESULT ReadDiagnosticProvider(DWORD* version) {
    plat::com::ComPtr<IDxDiagProvider> provider;
    HRESULT hr = CoCreateInstance(CLSID_DxDiagProvider, nullptr, CLSCTX_INPROC_SERVER, IID_IDxDiagProvider,
                                  reinterpret_cast<void**>(provider.ReleaseAndGetAddressOf()));
    if (FAILED(hr)) return hr;
    DXDIAG_INIT_PARAMS params{};
    params.dwSize = sizeof params;
    params.dwDxDiagHeaderVersion = DXDIAG_DX9_SDK_VERSION;
    params.bAllowWHQLChecks = FALSE;
    hr = provider->Initialize(&params);
    if (FAILED(hr)) return hr;
    plat::com::ComPtr<IDxDiagContainer> root, systemInfo;
    hr = provider->GetRootContainer(root.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    hr = root->GetChildContainer(u"DxDiag_SystemInfo", systemInfo.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    DWORD major = 0, minor = 0;
    WCHAR letter = 0;
    // All three properties are required. If one is missing, has another type or is an empty letter
    // text, the E_FAIL sends ProbeDirectXVersion on to the file table.
    if (!ReadUi4(systemInfo.Get(), u"dwDirectXVersionMajor", &major) ||
        !ReadUi4(systemInfo.Get(), u"dwDirectXVersionMinor", &minor) ||
        !ReadFirstLetter(systemInfo.Get(), u"szDirectXVersionLetter", &letter)) {
        return E_FAIL;
    }
    // Only an ASCII letter counts; anything else packs as no letter.
    *version = Pack(static_cast<int>(major), static_cast<int>(minor), letter < 0x80 ? static_cast<char>(letter) : 0);
    return S_OK;
}

}  // namespace

HRESULT ProbeDiagnosticProvider(DWORD* version) {
    *version = 0;
    // COM is undone only when this call initialised it (S_OK or S_FALSE).
    const HRESULT init = CoInitialize(nullptr);
    // The interface pointers live inside this call and are released when it returns, before COM is
    // undone. It also runs when CoInitialize fails, as it does on a thread already set to another
    // concurrency model.
    const HRESULT hr = ReadDiagnosticProvider(version);
    if (SUCCEEDED(init)) CoUninitialize();
    if (FAILED(hr)) *version = 0;
    return hr;
}

namespace {

// One test of the file-version table: a file, its minimum version (by the file's major version
// for the rows that have two) and the version it gives.
struct FileTest {
    const char16_t* file;
    DWORD ms4, ls4;  // minimum for a file of major version 4 (or any major, when ms5 is 0)
    DWORD ms5, ls5;  // minimum for major version 5; 0: the row has one threshold
    int major, minor;
    char letter;
    bool anyVersion;  // passes with any version information and ends the probe
};

// Same layout as the version words of VS_FIXEDFILEINFO: V(4, 9) is 0x00040009. Words packed this
// way can be compared as plain numbers.
constexpr DWORD V(DWORD a, DWORD b) { return (a << 16) | b; }

// The order of the rows is significant: they rise by resulting version and a later pass replaces
// an earlier one, so a new row belongs at its place in that order.
constexpr FileTest kFileTests[] = {
    {u"ddraw.dll", V(4, 2), V(0, 95), 0, 0, 1, 0, 0, false},
    {u"ddraw.dll", V(4, 3), V(0, 1096), 0, 0, 2, 0, 0, false},
    {u"ddraw.dll", V(4, 4), V(0, 68), 0, 0, 3, 0, 0, false},
    {u"d3drg8x.dll", V(4, 4), V(0, 70), 0, 0, 3, 0, 'a', false},
    {u"ddraw.dll", V(4, 5), V(0, 155), 0, 0, 5, 0, 0, false},
    {u"ddraw.dll", V(4, 6), V(0, 318), 0, 0, 6, 0, 0, false},
    {u"ddraw.dll", V(4, 6), V(0, 436), 0, 0, 6, 1, 0, false},
    {u"dplayx.dll", V(4, 6), V(3, 518), 0, 0, 6, 1, 'a', false},
    {u"ddraw.dll", V(4, 7), V(0, 700), 0, 0, 7, 0, 0, false},
    {u"dinput.dll", V(4, 7), V(0, 716), 0, 0, 7, 0, 'a', false},
    {u"ddraw.dll", V(4, 8), V(0, 400), V(5, 1), V(2258, 400), 8, 0, 0, false},
    {u"d3d8.dll", V(4, 8), V(1, 881), V(5, 1), V(2600, 881), 8, 1, 0, false},
    {u"d3d8.dll", V(4, 8), V(1, 901), V(5, 1), V(2600, 901), 8, 1, 'a', false},
    {u"mpg2splt.ax", V(6, 3), V(1, 885), 0, 0, 8, 1, 'b', false},
    {u"dpnet.dll", V(4, 9), V(0, 134), V(5, 2), V(3677, 134), 8, 2, 0, false},
    {u"d3d9.dll", 0, 0, 0, 0, 9, 0, 0, true},
};

// The file version of `path` as (most-significant, least-significant); false without one.
bool FileVersion(const std::u16string& path, DWORD* ms, DWORD* ls) {
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0) return false;
    std::vector<std::uint8_t> data(size);
    if (!GetFileVersionInfoW(path.c_str(), handle, size, data.data())) return false;
    LPVOID value = nullptr;
    UINT length = 0;
    // The path "\\" asks for the fixed block at the root of the version data. The length is
    // checked before that many bytes are copied out.
    if (!VerQueryValueW(data.data(), u"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) return false;
    VS_FIXEDFILEINFO fixed;
    std::memcpy(&fixed, value, sizeof fixed);
    // The outputs are written only after this last check, so a false result leaves the caller's
    // values alone.
    if (fixed.dwSignature != VS_FFI_SIGNATURE) return false;
    *ms = fixed.dwFileVersionMS;
    *ls = fixed.dwFileVersionLS;
    return true;
}

bool AtLeast(DWORD ms, DWORD ls, DWORD wantMs, DWORD wantLs) { return ms > wantMs || (ms == wantMs && ls >= wantLs); }

// One byte each for minor version and letter, with the major above them: Pack(8, 1, 'b') is
// 0x00080102. Case is ignored, and a character outside a to z adds 0.
DWORD Pack(int major, int minor, char letter) {
    const char lower = (letter >= 'A' && letter <= 'Z') ? static_cast<char>(letter - 'A' + 'a') : letter;
    const DWORD letterValue = (lower >= 'a' && lower <= 'z') ? static_cast<DWORD>(lower - 'a' + 1) : 0;
    return (static_cast<DWORD>(major) << 16) | (static_cast<DWORD>(minor) << 8) | letterValue;
}

}  // namespace

DWORD DirectXVersionFromFiles(const std::u16string& systemDirectory) {
    // An empty directory is what the helper Directory gives on failure; without this test the
    // paths would point at the root of the drive.
    if (systemDirectory.empty()) return 0;
    DWORD found = 0;
    for (const FileTest& test : kFileTests) {
        DWORD ms = 0, ls = 0;
        // A file that is missing or has no version is skipped and does not end the search, since
        // later rows name other files.
        if (!FileVersion(systemDirectory + u"\\" + test.file, &ms, &ls)) continue;
        if (test.anyVersion) return Pack(test.major, test.minor, test.letter);
        bool pass = false;
        // Rows with one threshold compare files of every major version with it. Rows with two pick
        // the threshold by major version, and a file that is neither 4 nor 5 does not pass them.
        if (test.ms5 == 0) {
            pass = AtLeast(ms, ls, test.ms4, test.ls4);
        } else if ((ms >> 16) == 4) {
            pass = AtLeast(ms, ls, test.ms4, test.ls4);
        } else if ((ms >> 16) == 5) {
            pass = AtLeast(ms, ls, test.ms5, test.ls5);
        }
        if (pass) found = Pack(test.major, test.minor, test.letter);
    }
    return found;
}

HRESULT ProbeDirectXVersion(const std::u16string& systemDirectory, DWORD* version) {
    // The diagnostic provider comes first and the file table is only the fallback. The result is
    // S_OK in both cases, with version 0 when neither finds one.
    if (SUCCEEDED(ProbeDiagnosticProvider(version))) return S_OK;
    *version = DirectXVersionFromFiles(systemDirectory);
    return S_OK;
}

CCoInfo::CCoInfo(IUnknown* owner, const SystemInfoSources& sources)
    : SubObject(owner), system_(sources.topology), cpu_(CCPUFeature::Probe(*sources.cpuid)) {
    // Needs the processor facts and the system source, which the initialiser list has set up by
    // now.
    topology_ = ChooseTopology(cpu_, *sources.cpuid, *system_, &topologyKind_);
    windowsDirectory_ = Directory(&GetWindowsDirectoryW);
    systemDirectory_ = Directory(&GetSystemDirectoryW);
    haveRecord_ = ReadVersionRecord(&record_);
    // Without a version record the description stays empty and GetOSVersion answers 0.
    if (haveRecord_) description_ = DescribeOperatingSystem(record_);
}

// Gives the same count as GetClockCounter, so its unit changes with the clock: 44100 a second on
// the sound device, otherwise performance counter ticks.
ULONGLONG CCoInfo::GetCounter() { return GetClockCounter(); }

DWORD CCoInfo::GetCPUFeatures() { return cpu_.Features(); }

FLOAT CCoInfo::GetCPUFrequency() {
    LARGE_INTEGER frequency{};
    if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0) return 0.0f;
    // The integer division drops everything below one million before the scaling by 1000: a
    // counter frequency of 10,000,000 becomes 10 and then 0.01.
    return static_cast<FLOAT>(static_cast<double>(frequency.QuadPart / 1000000) / 1000.0);
}

const WCHAR* CCoInfo::GetCPUName(INT index) { return cpu_.Name(index); }

INT CCoInfo::GetCPUCores() { return topology_->GetSystemCoreCount(); }

INT CCoInfo::GetCPUThreads() {
    DWORD_PTR process = 0, all = 0;
    if (!system_->GetProcessMasks(&process, &all)) return 0;
    // Counts the set bits in the low 32 bits of the process's affinity mask, so a mask of 0x0F
    // gives 4. These are the processors this process may use, not all that exist.
    return std::popcount(static_cast<std::uint32_t>(process));
}

const WCHAR* CCoInfo::GetCPUVendor() { return cpu_.Vendor().c_str(); }

DWORD CCoInfo::GetDXVersion() {
    // There is no lock: threads arriving together may each probe and store their result. Once the
    // flag is seen set, the acquire load guarantees that the stored version is seen too.
    if (dxProbed_.load(std::memory_order_acquire)) return dxVersion_.load(std::memory_order_relaxed);
    DWORD version = 0;
    if (FAILED(ProbeDirectXVersion(systemDirectory_, &version))) return 0;
    // The version must be stored before the flag, or another thread could see the flag and still
    // read the old value.
    dxVersion_.store(version, std::memory_order_relaxed);
    dxProbed_.store(true, std::memory_order_release);
    return version;
}

// Points into a member string filled by the constructor, as do the two directory getters below, so
// the text must not be used after this object is gone.
const WCHAR* CCoInfo::GetOSDescription() { return description_.c_str(); }

// The major version sits above the low byte: 6.1 becomes 0x0601.
DWORD CCoInfo::GetOSVersion() { return haveRecord_ ? ((record_.major << 8) | record_.minor) : 0; }

const WCHAR* CCoInfo::GetOSSystemDir() { return systemDirectory_.c_str(); }

const WCHAR* CCoInfo::GetOSDirectory() { return windowsDirectory_.c_str(); }

// The clock thread relies on this call reaching Counter each time, because wraps are counted
// there; answering from a stored value would lose them.
ULONGLONG CCoInfo::GetClockCounter() { return clock_.Counter(); }

}  // namespace velmora
