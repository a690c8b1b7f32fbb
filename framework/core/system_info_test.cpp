#include "framework/core/system_info.h"

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/init.h"
#include "platform/media/dxdiag.h"
#include "platform/win32/builtin_modules.h"
#include "platform/win32/clock.h"
#include "platform/win32/os_version.h"
#include "platform/win32/path.h"
#include "platform/win32/registry.h"
#include "platform/win32/settings.h"
#include "platform/win32/file_testing.h"
#include "platform/win32/version_info_testing.h"

namespace velmora {
namespace {

// The utility's place: the owner a sub-object counts on.
class Owner final : public IUnknown {
public:
    // Clears the result before refusing, as COM asks of a failing QueryInterface.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are constants because the owner is a fixture member: no Release may delete it.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

// Process masks as the test sets them; the processor relations are never offered.
class MaskSystem final : public TopologySystem {
public:
    bool readable = true;
    // 0x7 has three bits set, so the default is a process allowed on three processors.
    DWORD_PTR process = 0x7;
    bool VersionAtLeastVista() override { return false; }
    bool ProcessorRelations(std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION>*) override { return false; }
    bool GetProcessMasks(DWORD_PTR* p, DWORD_PTR* s) override {
        // An unreadable mask leaves both outputs untouched, so the caller has to go by the return
        // value.
        if (!readable) return false;
        *p = process;
        *s = process;
        return true;
    }
    bool SetProcessMask(DWORD_PTR) override { return false; }
    DWORD_PTR SetThreadMask(DWORD_PTR) override { return 0; }
    void YieldProcessor() override {}
};

// A processor without CPUID: this is what leads to the "UnknownVendr" vendor and the feature word
// 0 expected below.
class NoCpuid final : public CpuidSource {
public:
    bool Available() const override { return false; }
    CpuidRegisters Query(std::uint32_t, std::uint32_t) const override { return {}; }
};

class SystemInfo : public ::testing::Test {
protected:
    // Takes back the identity a test may have set, so that the next CCoInfo sees the default
    // Windows again.
    void TearDown() override { plat::SetOsIdentityForTesting(std::nullopt); }
    Owner owner_;
};

// One object is asked under changing masks, which works because the thread count is taken from the
// topology system at the call and not stored at construction. The mask (0xF << 32) | 0x3 has six
// bits set, but its low half is 0x3, so the answer is 2. A mask that cannot be read gives 0.
TEST_F(SystemInfo, ThreadsCountTheLow32BitsOfTheProcessMask) {
    MaskSystem system;
    NoCpuid cpuid;
    SystemInfoSources sources{&cpuid, &system};
    CCoInfo info(&owner_, sources);
    struct Case {
        DWORD_PTR mask;
        bool readable;
        INT threads;
    };
    const Case cases[] = {{0x7, true, 3}, {0x1, true, 1}, {0xFFFFFFFFu, true, 32},
                          {(DWORD_PTR{0xF} << 32) | 0x3, true, 2}, {0x7, false, 0}};
    for (const Case& c : cases) {
        system.process = c.mask;
        system.readable = c.readable;
        EXPECT_EQ(info.GetCPUThreads(), c.threads) << std::hex << c.mask;
    }
    // Neither relation records nor a known vendor: the one-core fallback.
    EXPECT_EQ(info.Topology(), TopologyKind::kDefault);
    EXPECT_EQ(info.GetCPUCores(), 1);
    EXPECT_EQ(std::u16string(info.GetCPUVendor()), u"UnknownVendr");
    EXPECT_EQ(info.GetCPUFeatures(), 0u);
}

// Walks through four identities: the default one, an XP one, the same with the extended record
// refused, and with both records refused. The version packs the major number in the high byte and
// the minor in the low one, so 5.1 reads 0x0501.
TEST_F(SystemInfo, IdentityRecordsAndDescription) {
    MaskSystem system;
    NoCpuid cpuid;
    SystemInfoSources sources{&cpuid, &system};
    {
        CCoInfo info(&owner_, sources);
        EXPECT_EQ(std::u16string(info.GetOSDescription()), u"Microsoft Windows NT Professional Service Pack 1 (Build 7601)");
        EXPECT_EQ(info.GetOSVersion(), 0x0601u);
    }
    plat::OsIdentity xp;
    xp.major = 5;
    xp.minor = 1;
    xp.build = 2600;
    xp.servicePack = u"Service Pack 3";
    plat::SetOsIdentityForTesting(xp);
    {
        CCoInfo info(&owner_, sources);
        EXPECT_EQ(std::u16string(info.GetOSDescription()), u"Microsoft Windows XP Professional Service Pack 3 (Build 2600)");
        EXPECT_EQ(info.GetOSVersion(), 0x0501u);
    }
    // The extended record refused: the plain one, whose product type is not in the registry.
    plat::ResetRegistry();
    plat::SetOsIdentityForTesting(xp, true, false);
    {
        CCoInfo info(&owner_, sources);
        ASSERT_NE(info.VersionRecord(), nullptr);
        EXPECT_FALSE(info.VersionRecord()->extended);
        EXPECT_EQ(std::u16string(info.GetOSDescription()), u"Microsoft Windows XP ");
    }
    // With the second flag set too, the plain record is refused as well: no record, empty
    // description and version 0, but still no error.
    plat::SetOsIdentityForTesting(xp, true, true);
    {
        CCoInfo info(&owner_, sources);
        EXPECT_EQ(info.VersionRecord(), nullptr);
        EXPECT_EQ(std::u16string(info.GetOSDescription()), u"");
        EXPECT_EQ(info.GetOSVersion(), 0u);
    }
}

// On the manual clock both counters must give the same count: 5000, then 5025 after an advance of
// 25. The checks are EXPECTs, which do not leave the test, so the line that turns the manual clock
// off is reached even when one fails.
TEST_F(SystemInfo, ClockCounterAndFrequency) {
    CCoInfo info(&owner_);
    plat::ClockSetManual(true);
    plat::ClockSetCounter(5000);
    EXPECT_EQ(info.GetClockCounter(), 5000u);
    EXPECT_EQ(info.GetCounter(), 5000u);
    plat::ClockAdvance(25);
    EXPECT_EQ(info.GetCounter(), 5025u);
    plat::ClockSetManual(false);
    // Whole megahertz of the 10 MHz counter over 1000: not the processor's clock rate.
    EXPECT_FLOAT_EQ(info.GetCPUFrequency(), 0.01f);
}

// Races two first calls on one object. The slots start at 1, so a 0 must have come from the call,
// and both threads are joined before the slots are read.
TEST_F(SystemInfo, NoDirectXVersionIsKnownAndTwoFirstCallsAgree) {
    CCoInfo info(&owner_);
    DWORD seen[2] = {1, 1};
    std::thread a([&] { seen[0] = info.GetDXVersion(); });
    std::thread b([&] { seen[1] = info.GetDXVersion(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], 0u);
    EXPECT_EQ(seen[1], 0u);
    EXPECT_EQ(info.GetDXVersion(), 0u);
}

// DirectX from the system DLLs' versions, in a system directory of the test's own.
class DirectXFiles : public plat::testing::TempDirTest {
protected:
    // The base comes first because the override takes the path of the directory it sets up;
    // TearDown goes the other way round.
    void SetUp() override {
        TempDirTest::SetUp();
        plat::SetSettingOverride("VELMORA_SYSTEM_DIR", Host());
    }
    void TearDown() override {
        plat::ClearSettingOverride("VELMORA_SYSTEM_DIR");
        TempDirTest::TearDown();
    }
    // A file of the system directory with version a.b.c.d.
    void File(const std::string& name, DWORD a, DWORD b, DWORD c, DWORD d) {
        plat::testing::VersionBlockWriter::WriteFile(Host(name),
                                                     plat::testing::VersionBlockWriter::Standard((a << 16) | b, (c << 16) | d, u"x"));
    }
    // Asks Windows for the directory instead of passing Host() straight in, so the override is
    // exercised too. The buffer is zeroed, so a failing call would pass an empty directory, which
    // gives 0.
    DWORD Probe() {
        WCHAR dir[MAX_PATH + 1] = {};
        GetSystemDirectoryW(dir, MAX_PATH);
        return DirectXVersionFromFiles(dir);
    }
    Owner owner_;
};

// Expected values hold the major version in the high word, the minor in the next byte and the
// letter in the lowest, with a as 1: 8.1a is 0x00080101.
TEST_F(DirectXFiles, OneFileEachTime) {
    struct Case {
        const char* file;
        DWORD a, b, c, d;
        DWORD expected;
    };
    const Case cases[] = {
        {"ddraw.dll", 4, 8, 0, 400, 0x00080000},     // 8.0
        {"ddraw.dll", 4, 8, 0, 399, 0x00070000},     // just below: 7.0
        {"d3d8.dll", 5, 1, 2600, 881, 0x00080100},   // 8.1
        {"d3d8.dll", 5, 1, 2600, 901, 0x00080101},   // 8.1a
        {"d3d8.dll", 4, 8, 1, 881, 0x00080100},      // the major-4 threshold
        {"d3d8.dll", 6, 0, 0, 0, 0},                 // another major fails its rows
        {"mpg2splt.ax", 6, 3, 1, 885, 0x00080102},   // 8.1b
        {"ddraw.dll", 6, 0, 0, 0, 0x00070000},       // row 11 refuses major 6
        {"ddraw.dll", 4, 2, 0, 95, 0x00010000},
        {"ddraw.dll", 4, 1, 0, 0, 0},
        {"dpnet.dll", 5, 2, 3677, 134, 0x00080200},
        {"dplayx.dll", 4, 6, 3, 518, 0x00060101},
        {"d3d9.dll", 0, 0, 0, 0, 0x00090000},        // any version information
    };
    for (const Case& c : cases) {
        File(c.file, c.a, c.b, c.c, c.d);
        EXPECT_EQ(Probe(), c.expected) << c.file << " " << c.a << "." << c.b << "." << c.c << "." << c.d;
        // The file goes before the next case, otherwise its passing test would mix into that
        // case's answer.
        std::filesystem::remove(Host(c.file));
    }
}

TEST_F(DirectXFiles, Direct3D9WinsWhateverTheOthersSay) {
    File("ddraw.dll", 4, 2, 0, 95);
    File("d3d8.dll", 5, 1, 2600, 901);
    EXPECT_EQ(Probe(), 0x00080101u);
    File("d3d9.dll", 1, 0, 0, 0);
    EXPECT_EQ(Probe(), 0x00090000u);
    // A d3d9.dll without version information counts as absent.
    std::ofstream(Host("d3d9.dll")) << "no block";
    EXPECT_EQ(Probe(), 0x00080101u);
}

// A 0 is kept like a real version, which is why the object holds a separate probed flag beside the
// number. A file added later is seen by a new CCoInfo alone.
TEST_F(DirectXFiles, NoFilesGiveZeroAndTheAnswerIsKept) {
    EXPECT_EQ(DirectXVersionFromFiles(u""), 0u);
    CCoInfo info(&owner_);
    EXPECT_EQ(info.GetDXVersion(), 0u);
    File("d3d9.dll", 9, 0, 0, 0);
    EXPECT_EQ(info.GetDXVersion(), 0u) << "the first answer is kept";
    CCoInfo fresh(&owner_);
    EXPECT_EQ(fresh.GetDXVersion(), 0x00090000u);
}

// The diagnostic provider's stand-in switched on, in front of the files of a system directory
// that says 9.0 (d3d9.dll), so each answer shows which step gave it.
class DirectXProvider : public DirectXFiles {
protected:
    void SetUp() override {
        DirectXFiles::SetUp();
        plat::SetBuiltinModuleEnabled("dxdiagn.dll", true);
        File("d3d9.dll", 9, 0, 0, 0);
    }
    void TearDown() override {
        plat::DxDiagResetProperties();
        plat::ResetBuiltinModules();
        DirectXFiles::TearDown();
    }
    // Returns void because ASSERT_TRUE can be used only in such functions. A signed number goes in
    // through ulVal too, since the members of the VARIANT share storage; VariantClear frees the
    // string allocated here.
    static void Set(const WCHAR* name, VARTYPE type, DWORD number, const WCHAR* text = nullptr) {
        VARIANT v;
        VariantInit(&v);
        v.vt = type;
        if (type == VT_BSTR) {
            v.bstrVal = SysAllocString(text);
        } else {
            v.ulVal = number;
        }
        ASSERT_TRUE(plat::DxDiagSetProperty(name, &v));
        VariantClear(&v);
    }
    static void Remove(const WCHAR* name) { ASSERT_TRUE(plat::DxDiagSetProperty(name, nullptr)); }
};

TEST_F(DirectXProvider, ItsAnswerComesFirstAndIsKept) {
    DWORD version = 1;
    ASSERT_EQ(ProbeDiagnosticProvider(&version), S_OK);
    EXPECT_EQ(version, 0x00090003u) << "9.0c";
    CCoInfo info(&owner_);
    EXPECT_EQ(info.GetDXVersion(), 0x00090003u);
    Set(u"dwDirectXVersionMinor", VT_UI4, 1);
    EXPECT_EQ(info.GetDXVersion(), 0x00090003u) << "the first answer is kept";
    // Other answers pack as given, the letter lowered.
    Set(u"dwDirectXVersionMajor", VT_UI4, 8);
    Set(u"szDirectXVersionLetter", VT_BSTR, 0, u"B");
    ASSERT_EQ(ProbeDiagnosticProvider(&version), S_OK);
    EXPECT_EQ(version, 0x00080102u);
    Set(u"szDirectXVersionLetter", VT_BSTR, 0, u"-");
    ASSERT_EQ(ProbeDiagnosticProvider(&version), S_OK);
    EXPECT_EQ(version, 0x00080100u) << "no letter";
}

// Each change must fail the probe and turn the preset 1 into 0. CCoInfo then answers 0x00090000
// from d3d9.dll, which differs from the provider's 0x00090003 and so proves where the answer came
// from.
TEST_F(DirectXProvider, AnyPropertyMissingOrOfAnotherTypeFallsToTheFiles) {
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"letter empty", [] { Set(u"szDirectXVersionLetter", VT_BSTR, 0, u""); }},
        {"letter a number", [] { Set(u"szDirectXVersionLetter", VT_UI4, 3); }},
        {"letter missing", [] { Remove(u"szDirectXVersionLetter"); }},
        {"major signed", [] { Set(u"dwDirectXVersionMajor", VT_I4, 9); }},
        {"major missing", [] { Remove(u"dwDirectXVersionMajor"); }},
        {"minor a text", [] { Set(u"dwDirectXVersionMinor", VT_BSTR, 0, u"0"); }},
        {"child missing", [] { plat::DxDiagSetSystemInfoPresent(false); }},
        {"module off", [] { plat::SetBuiltinModuleEnabled("dxdiagn.dll", false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        DWORD version = 1;
        EXPECT_TRUE(FAILED(ProbeDiagnosticProvider(&version)));
        EXPECT_EQ(version, 0u);
        CCoInfo info(&owner_);
        EXPECT_EQ(info.GetDXVersion(), 0x00090000u) << "the files' answer";
        plat::DxDiagResetProperties();
        plat::SetBuiltinModuleEnabled("dxdiagn.dll", true);
    }
    EXPECT_EQ(plat::DxDiagLiveObjects(), 0) << "nothing of the probe stays";
}

// One CoUninitialize too many in the probe would end this thread's only initialisation, and the
// apartment-threaded call below would then succeed instead of failing.
TEST_F(DirectXProvider, ComIsUndoneOnlyWhenTheProbeInitialisedIt) {
    // A thread in the other concurrency model keeps it: the probe's initialisation fails and
    // nothing is undone, the provider still answers.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    DWORD version = 0;
    EXPECT_EQ(ProbeDiagnosticProvider(&version), S_OK);
    EXPECT_EQ(version, 0x00090003u);
    // A refused initialisation needs no CoUninitialize, so the single one below balances the first
    // call of the test.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE) << "still multithreaded";
    CoUninitialize();
    // S_OK and not S_FALSE is the proof: S_FALSE would mean that COM was still initialised on this
    // thread.
    EXPECT_EQ(CoInitialize(nullptr), S_OK) << "the probe left no initialisation behind";
    CoUninitialize();
}

// The real machine, read through the real sources.
TEST_F(SystemInfo, ThisMachine) {
    CCoInfo info(&owner_);
    EXPECT_FALSE(std::u16string(info.GetCPUVendor()).empty());
    const int online = static_cast<int>(std::thread::hardware_concurrency());
    EXPECT_GE(info.GetCPUThreads(), 1);
    // hardware_concurrency may return 0 when the number is unknown, and then there is no upper
    // bound to check.
    if (online > 0) {
        EXPECT_LE(info.GetCPUThreads(), online);
    }
    EXPECT_GE(info.GetCPUCores(), 1);
#if defined(__x86_64__)
    // SSE2 belongs to the x86-64 baseline, so these bits hold on any such processor.
    EXPECT_EQ(info.GetCPUFeatures() & (CPU_CPUID | CPU_STD | CPU_SSE2), CPU_CPUID | CPU_STD | CPU_SSE2);
#endif
    EXPECT_EQ(std::u16string(info.GetOSDescription()), u"Microsoft Windows NT Professional Service Pack 1 (Build 7601)");
    EXPECT_EQ(info.GetDXVersion(), 0u);
    EXPECT_FALSE(std::u16string(info.GetOSDirectory()).empty());
    EXPECT_FALSE(std::u16string(info.GetOSSystemDir()).empty());
    // An index outside the names gives empty text, not null, at both ends of the range.
    EXPECT_EQ(std::u16string(info.GetCPUName(64)), u"");
    EXPECT_EQ(std::u16string(info.GetCPUName(-1)), u"");
    // The strategy is certain only where the kernel publishes its topology files; elsewhere the
    // test prints what was chosen instead of failing.
    if (std::filesystem::exists("/sys/devices/system/cpu/cpu0/topology/thread_siblings_list")) {
        EXPECT_EQ(info.Topology(), TopologyKind::kGlpi);
    } else {
        std::printf("topology strategy found: %d\n", static_cast<int>(info.Topology()));
    }
}

}  // namespace
}  // namespace velmora
