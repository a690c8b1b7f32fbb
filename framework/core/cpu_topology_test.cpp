/*
 * Tests which topology strategy is chosen and what it answers, mostly on invented machines. A fake
 * system holds the affinity masks, and a fake processor reads the thread mask from it to decide
 * which identifier to report, so pinning the thread changes the processor's answer as on real
 * hardware. The tests build both, let ChooseTopology probe them, then compare core counts and
 * masks and, where the probe pins threads, check that the masks were put back. Two tests use the
 * host system instead, one on a processor tree written to a temporary directory and one on the
 * machine as it is.
 */
#include "framework/core/cpu_topology.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win32/os_version.h"
#include "platform/win32/settings.h"

namespace velmora {
namespace {

// A machine of the test's own: masks kept in fields, every change recorded.
class FakeSystem final : public TopologySystem {
public:
    bool vista = true;
    bool relationsOk = true;
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records;
    bool masksReadable = true;
    bool processSettable = true;
    bool threadSettable = true;
    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    DWORD_PTR threadMask = 0;
    // Counts the yields, which lets a test tell how many processors the probe visited.
    int yields = 0;

    bool VersionAtLeastVista() override { return vista; }
    bool ProcessorRelations(std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION>* out) override {
        if (!relationsOk) return false;
        *out = records;
        return true;
    }
    bool GetProcessMasks(DWORD_PTR* process, DWORD_PTR* system) override {
        if (!masksReadable) return false;
        *process = processMask;
        *system = systemMask;
        return true;
    }
    bool SetProcessMask(DWORD_PTR mask) override {
        // Refuses an empty mask and processors the machine does not have. A refused call leaves
        // the mask as it was.
        if (!processSettable || mask == 0 || (mask & ~systemMask)) return false;
        processMask = mask;
        return true;
    }
    DWORD_PTR SetThreadMask(DWORD_PTR mask) override {
        // Enforces that a thread stays within its process mask, so a probe that did not widen the
        // process mask first could not pin to the other processors.
        if (!threadSettable || mask == 0 || (mask & ~processMask)) return 0;
        // Because 0 means failure, a test that expects the identifier probe to work on several
        // processors must start with a non-zero thread mask.
        const DWORD_PTR previous = threadMask;
        threadMask = mask;
        return previous;
    }
    void YieldProcessor() override { ++yields; }

    void AddRecord(DWORD_PTR mask, LOGICAL_PROCESSOR_RELATIONSHIP kind) {
        SYSTEM_LOGICAL_PROCESSOR_INFORMATION r{};
        r.ProcessorMask = mask;
        r.Relationship = kind;
        records.push_back(r);
    }
};

// A processor whose function 1 EBX reports the identifier of the processor the thread is pinned to.
class PinnedCpuid final : public CpuidSource {
public:
    PinnedCpuid(const FakeSystem& system, const char* vendor, std::uint32_t perPackage, std::uint32_t coresField,
                std::vector<unsigned> apicIds)
        : system_(system), perPackage_(perPackage), coresField_(coresField), apicIds_(std::move(apicIds)) {
        // Copies exactly 12 characters without a terminator, so the vendor text must be at least
        // that long.
        std::memcpy(vendor_, vendor, 12);
    }
    bool Available() const override { return true; }
    CpuidRegisters Query(std::uint32_t leaf, std::uint32_t /*subleaf*/) const override {
        CpuidRegisters r;
        if (leaf == 0) {
            // Reports function 4 as the highest standard one, so that the Intel path goes on to
            // read the core count from it.
            r.eax = 4;
            std::memcpy(&r.ebx, vendor_, 4);
            std::memcpy(&r.edx, vendor_ + 4, 4);
            std::memcpy(&r.ecx, vendor_ + 8, 4);
        } else if (leaf == 1) {
            // The lowest bit of the thread mask stands for the processor the thread runs on: mask
            // 0x08 gives index 3. An empty mask gives 64, which is past the list and so reports
            // identifier 0.
            const int n = std::countr_zero(static_cast<std::uint64_t>(system_.threadMask));
            const unsigned id = n < static_cast<int>(apicIds_.size()) ? apicIds_[static_cast<size_t>(n)] : 0;
            // Sets the bit that makes the strategy read the per-package count from EBX; without it
            // perPackage_ would be ignored.
            r.edx = 1u << 28;
            r.ebx = (id << 24) | (perPackage_ << 16);
        } else if (leaf == 4) {
            r.eax = coresField_ << 26;  // cores per package - 1
        } else if (leaf == 0x80000000u) {
            r.eax = 0x80000008u;
        } else if (leaf == 0x80000008u) {
            r.ecx = coresField_;  // cores per package - 1, no shift field
        }
        return r;
    }

private:
    const FakeSystem& system_;
    char vendor_[12];
    std::uint32_t perPackage_;
    std::uint32_t coresField_;
    std::vector<unsigned> apicIds_;
};

// 2 packages x 4 cores x 2 threads: processors n and n + 8 share core n % 8, and the process may
// run on package 0 (processors 0-3 and 8-11).
TEST(CpuTopology, RelationRecordsWithinTheProcessMask) {
    FakeSystem system;
    system.systemMask = 0xFFFF;
    system.processMask = 0x0F0F;
    // Core 0 becomes 0x0101 and core 3 becomes 0x0808, the pairs expected below.
    for (int core = 0; core < 8; ++core) system.AddRecord((DWORD_PTR{1} << core) | (DWORD_PTR{1} << (core + 8)), RelationProcessorCore);
    // The two package records must be skipped, or the machine would appear to have 10 cores.
    system.AddRecord(0x0F0F, RelationProcessorPackage);
    system.AddRecord(0xF0F0, RelationProcessorPackage);
    TopologyKind kind{};
    // The processor arguments are only fillers here, since the relation records are tried first
    // and apply.
    const auto topology = ChooseTopology(CCPUFeature(0), PinnedCpuid(system, "GenuineIntel", 0, 0, {}), system, &kind);
    EXPECT_EQ(kind, TopologyKind::kGlpi);
    EXPECT_FALSE(topology->IsFallback());
    EXPECT_EQ(topology->GetSystemCoreCount(), 8);
    EXPECT_EQ(topology->GetProcessCoreCount(), 4);
    EXPECT_EQ(topology->GetCoreAffinityMask(0), 0x0101u);
    EXPECT_EQ(topology->GetCoreAffinityMask(3), 0x0808u);
    // Core 4 exists as 0x1010 but shares no bit with 0x0F0F, whereas the indexes 8 and -1 below
    // name no core at all. Both situations give 0.
    EXPECT_EQ(topology->GetCoreAffinityMask(4), 0u);  // outside the process mask
    EXPECT_EQ(topology->GetCoreAffinityMask(8), 0u);
    EXPECT_EQ(topology->GetCoreAffinityMask(-1), 0u);
    // The answers follow the mask as it is at each call.
    system.processMask = 0xFFFF;
    EXPECT_EQ(topology->GetProcessCoreCount(), 8);
    EXPECT_EQ(topology->GetCoreAffinityMask(4), 0x1010u);
}

// The same machine read from a processor directory tree through the real system calls.
TEST(CpuTopology, HostSystemReadsTheProcessorTree) {
    // The array must be writable, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/cpu_topology_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    for (int n = 0; n < 16; ++n) {
        const std::string topology = dir + "/cpu" + std::to_string(n) + "/topology";
        std::filesystem::create_directories(topology);
        const int core = n % 8;
        // The stream is a temporary, so the file is flushed and closed at the end of the
        // statement, before the tree is read.
        std::ofstream(topology + "/thread_siblings_list") << core << "," << core + 8 << "\n";
        std::ofstream(topology + "/core_siblings_list") << (core < 4 ? "0-3,8-11" : "4-7,12-15") << "\n";
    }
    plat::SetSettingOverride("VELMORA_SYSFS_CPU", dir);
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records;
    const bool read = HostTopologySystem().ProcessorRelations(&records);
    // The override and the directory are removed before the assertions, so a failed one cannot
    // leave them behind for later tests.
    plat::ClearSettingOverride("VELMORA_SYSFS_CPU");
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(read);
    // Eight cores and two packages make ten records. Record 7 is core 7 with processors 7 and 15,
    // which gives 0x8080.
    ASSERT_EQ(records.size(), 10u);
    EXPECT_EQ(records[7].ProcessorMask, 0x8080u);
    EXPECT_TRUE(HostTopologySystem().VersionAtLeastVista());  // the default identity is 6.1
}

// Below version 6.0: the identifiers of 2 packages x 2 cores x 2 threads (identifier bit 0 the
// thread, bit 1 the core, bit 2 the package), read while pinned to each processor.
TEST(CpuTopology, IdentifiersReadOnEachProcessor) {
    // Both vendors must give the same answers by different routes: Intel's core count comes from
    // function 4 and AMD's from 0x80000008. Each yields 2 cores, hence 2 threads per core and one
    // thread bit, so identifiers 0 to 7 become cores 0, 0, 1, 1, 2, 2, 3, 3.
    for (const char* vendor : {"GenuineIntel", "AuthenticAMD"}) {
        FakeSystem system;
        system.vista = false;
        system.systemMask = 0xFF;
        // Narrower than the system mask on purpose, so the probe has to widen it to reach
        // processors 4 to 7 and restore it afterwards.
        system.processMask = 0x0F;
        system.threadMask = 0x03;
        // 4 processors per package, 2 cores per package (the field holds cores - 1).
        const PinnedCpuid cpuid(system, vendor, 4, 1, {0, 1, 2, 3, 4, 5, 6, 7});
        TopologyKind kind{};
        const auto topology = ChooseTopology(CCPUFeature(cpuid), cpuid, system, &kind);
        SCOPED_TRACE(vendor);
        EXPECT_EQ(kind, TopologyKind::kCpuid);
        EXPECT_FALSE(topology->IsFallback());
        EXPECT_EQ(topology->GetSystemCoreCount(), 4);
        // Only cores 0 and 1 have processors inside 0x0F. Core 2 exists but is outside it, and
        // index 4 is past the last core.
        EXPECT_EQ(topology->GetProcessCoreCount(), 2);
        EXPECT_EQ(topology->GetCoreAffinityMask(0), 0x03u);
        EXPECT_EQ(topology->GetCoreAffinityMask(1), 0x0Cu);
        EXPECT_EQ(topology->GetCoreAffinityMask(2), 0u);
        EXPECT_EQ(topology->GetCoreAffinityMask(4), 0u);
        // Masks as they were before the probe.
        EXPECT_EQ(system.processMask, 0x0Fu);
        EXPECT_EQ(system.threadMask, 0x03u);
        EXPECT_EQ(system.yields, 9);  // one per processor and one after
    }
}

TEST(CpuTopology, OneProcessorRecordsIdentifierZero) {
    FakeSystem system;
    system.vista = false;
    system.systemMask = system.processMask = system.threadMask = 1;
    // The processor would report identifier 9 if asked. The absence of yields below shows that the
    // pinning loop did not run.
    const PinnedCpuid cpuid(system, "GenuineIntel", 1, 0, {9});
    TopologyKind kind{};
    const auto topology = ChooseTopology(CCPUFeature(cpuid), cpuid, system, &kind);
    EXPECT_EQ(kind, TopologyKind::kCpuid);
    EXPECT_EQ(topology->GetSystemCoreCount(), 1);
    EXPECT_EQ(topology->GetCoreAffinityMask(0), 1u);
    EXPECT_EQ(system.yields, 0);
}

// Each reason the first strategies do not apply, and what comes instead.
TEST(CpuTopology, FallsToTheNextStrategy) {
    struct Case {
        const char* what;
        void (*setUp)(FakeSystem*);
        const char* vendor;
        TopologyKind expected;
    };
    // Each row changes one or two settings of a machine on which relation records are supported
    // but none are listed. The first two rows reach the identifier probe, the third fails there on
    // its vendor, and the rest fail on a mask that cannot be read or set.
    const Case cases[] = {
        {"no relation records", [](FakeSystem* s) { s->relationsOk = false; }, "GenuineIntel", TopologyKind::kCpuid},
        {"records without a core", [](FakeSystem* s) { s->AddRecord(0xF, RelationProcessorPackage); }, "GenuineIntel",
         TopologyKind::kCpuid},
        {"no records, another vendor", [](FakeSystem* s) { s->relationsOk = false; }, "CyrixInstead",
         TopologyKind::kDefault},
        {"old system, process mask unreadable", [](FakeSystem* s) { s->vista = false; s->masksReadable = false; },
         "GenuineIntel", TopologyKind::kDefault},
        {"old system, process mask fixed", [](FakeSystem* s) { s->vista = false; s->processSettable = false; },
         "AuthenticAMD", TopologyKind::kDefault},
        {"old system, thread mask fixed", [](FakeSystem* s) { s->vista = false; s->threadSettable = false; },
         "GenuineIntel", TopologyKind::kDefault},
    };
    for (const Case& c : cases) {
        FakeSystem system;
        system.systemMask = 0xF;
        // Differs from the system mask so that the probe must try to change the process mask; with
        // equal masks the row with a fixed process mask would not fail.
        system.processMask = 0x3;
        system.threadMask = 0x1;
        c.setUp(&system);
        const PinnedCpuid cpuid(system, c.vendor, 2, 0, {0, 1, 2, 3});
        TopologyKind kind{};
        const auto topology = ChooseTopology(CCPUFeature(cpuid), cpuid, system, &kind);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kind, c.expected);
        EXPECT_GE(topology->GetSystemCoreCount(), 1);
        if (c.expected == TopologyKind::kDefault) {
            EXPECT_TRUE(topology->IsFallback());
            EXPECT_EQ(topology->GetSystemCoreCount(), 1);
            EXPECT_EQ(topology->GetProcessCoreCount(), 1);
            // The fallback passes the process mask on as its only core, or 0 in the row where the
            // masks cannot be read.
            EXPECT_EQ(topology->GetCoreAffinityMask(0), system.masksReadable ? 0x3u : 0u);
            EXPECT_EQ(topology->GetCoreAffinityMask(1), 0u);
        }
        // Holds for each row, whether the probe finished, gave up halfway or did not begin: the
        // caller's masks must come out unchanged.
        EXPECT_EQ(system.processMask, 0x3u);
        EXPECT_EQ(system.threadMask, 0x1u);
    }
}

TEST(CpuTopology, ThisMachine) {
    TopologyKind kind{};
    // Uses the real processor and system, so only relations that do not depend on the machine are
    // asserted.
    const auto topology = ChooseTopology(CCPUFeature(), ProcessorCpuid(), HostTopologySystem(), &kind);
    EXPECT_GE(topology->GetSystemCoreCount(), 1);
    EXPECT_GE(topology->GetProcessCoreCount(), 1);
    EXPECT_LE(topology->GetProcessCoreCount(), topology->GetSystemCoreCount());
    EXPECT_NE(topology->GetCoreAffinityMask(0), 0u);
    // Some environments, such as containers, may not provide this file. The relation records are
    // demanded only where it exists; elsewhere the chosen strategy is just printed.
    const bool hasTopology = std::filesystem::exists("/sys/devices/system/cpu/cpu0/topology/thread_siblings_list");
    if (hasTopology) {
        EXPECT_EQ(kind, TopologyKind::kGlpi);
    } else {
        std::printf("topology strategy found: %d\n", static_cast<int>(kind));
    }
}

}  // namespace
}  // namespace velmora
