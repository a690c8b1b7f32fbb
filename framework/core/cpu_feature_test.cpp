/*
 * Checks how CCPUFeature turns processor answers into feature flags, a signature and a vendor
 * string, and registry values into processor names. The flag tests script a processor in a table
 * keyed by function number, build the facts object from it and compare whole flag sets, so an
 * extra flag fails as surely as a missing one. The name tests instead write registry keys, reset
 * the registry around each test and switch the identification instruction off. One test runs on
 * the real processor and asserts only broad facts.
 */
#include "framework/core/cpu_feature.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "platform/win32/errors.h"
#include "platform/win32/registry.h"

namespace velmora {
namespace {

// A processor described by the answers of its functions; unlisted functions answer zeros.
class TableCpuid final : public CpuidSource {
public:
    explicit TableCpuid(bool available = true) : available_(available) {}
    bool Available() const override { return available_; }
    // The subfunction is ignored, so a scripted function gives the same answer whatever
    // subfunction is asked for.
    CpuidRegisters Query(std::uint32_t leaf, std::uint32_t /*subleaf*/) const override {
        auto found = answers_.find(leaf);
        return found == answers_.end() ? CpuidRegisters{} : found->second;
    }
    // Function 0: the highest standard function and the vendor's 12 characters.
    TableCpuid& Vendor(const char* vendor, std::uint32_t highest) {
        CpuidRegisters r;
        r.eax = highest;
        // The text is spread over EBX, EDX and ECX in that order: "GenuineIntel" becomes "Genu",
        // "ineI" and "ntel". The argument must have at least 12 readable characters; its
        // terminator is not copied.
        std::memcpy(&r.ebx, vendor, 4);
        std::memcpy(&r.edx, vendor + 4, 4);
        std::memcpy(&r.ecx, vendor + 8, 4);
        answers_[0] = r;
        return *this;
    }
    // A second answer for the same function replaces the first. Returning the object lets a test
    // chain its whole processor in one statement.
    TableCpuid& Set(std::uint32_t leaf, CpuidRegisters r) {
        answers_[leaf] = r;
        return *this;
    }

private:
    bool available_;
    std::map<std::uint32_t, CpuidRegisters> answers_;
};

// Turns bit numbers into a register value, so {4, 23} gives 0x00800010. Each number must be below
// 32 for the shift to be defined; a repeated number changes nothing.
constexpr std::uint32_t Bits(std::initializer_list<unsigned> bits) {
    std::uint32_t v = 0;
    for (unsigned b : bits) v |= 1u << b;
    return v;
}

TEST(CpuFeature, NoIdentificationInstructionReadsNothing) {
    const TableCpuid none(false);
    const CCPUFeature facts(none);
    EXPECT_EQ(facts.Features(), 0u);
    EXPECT_EQ(facts.Signature(), 0u);
    EXPECT_EQ(facts.Vendor(), u"UnknownVendr");
}

TEST(CpuFeature, HighestStandardZeroGivesOnlyTheInstructionAndVendor) {
    TableCpuid cpu;
    // Function 1 is filled with a signature and four feature bits on purpose. With 0 as the
    // highest standard function it must not be consulted, so none of these values may show up
    // below.
    cpu.Vendor("GenuineIntel", 0).Set(1, {0x6A5, 0, 0, Bits({4, 23, 25, 26})});
    const CCPUFeature facts(cpu);
    EXPECT_EQ(facts.Features(), CPU_CPUID);
    EXPECT_EQ(facts.Signature(), 0u);
    EXPECT_EQ(facts.Vendor(), u"GenuineIntel");
}

// Standard EDX bits, one at a time and all together, on a processor without extended functions.
TEST(CpuFeature, StandardEdxBitsWithoutExtendedFunctions) {
    struct Case {
        std::uint32_t edx;
        DWORD expected;
    };
    // The last row sets all 32 bits and expects the same flags as the row before it, which shows
    // that the remaining bits add nothing.
    const Case cases[] = {
        {0, 0},
        {Bits({4}), CPU_TSC},
        {Bits({23}), CPU_MMX},
        {Bits({15}), CPU_CMOV},
        {Bits({12}), CPU_P6MTRR},
        {Bits({25}), CPU_MMXEXT | CPU_SSEFP | CPU_SSE},
        {Bits({26}), CPU_SSE2},
        {Bits({4, 12, 15, 23, 25, 26}),
         CPU_TSC | CPU_P6MTRR | CPU_CMOV | CPU_MMX | CPU_MMXEXT | CPU_SSEFP | CPU_SSE | CPU_SSE2},
        {0xFFFFFFFFu, CPU_TSC | CPU_P6MTRR | CPU_CMOV | CPU_MMX | CPU_MMXEXT | CPU_SSEFP | CPU_SSE | CPU_SSE2},
    };
    for (const Case& c : cases) {
        TableCpuid cpu;
        // The extended function 0 answers exactly 0x80000000: no extended functions.
        cpu.Vendor("GenuineIntel", 1).Set(1, {0x6A5, 0, 0, c.edx}).Set(0x80000000u, {0x80000000u, 0, 0, 0});
        const CCPUFeature facts(cpu);
        // The EDX value is attached to the failure messages that follow, as the rows share the
        // same assertions.
        SCOPED_TRACE(c.edx);
        EXPECT_EQ(facts.Features(), CPU_CPUID | CPU_STD | c.expected);
        EXPECT_FALSE(facts.Features() & CPU_EXT);
        EXPECT_FALSE(facts.Features() & 8u);
        EXPECT_EQ(facts.Signature(), 0x6A5u);
    }
}

// Extended function 0x80000001 EDX bits 30, 31 and 22 and the K6 signature range, on AMD and
// on Intel.
TEST(CpuFeature, ExtendedBitsDependOnVendor) {
    struct Case {
        const char* vendor;
        std::uint32_t standardEdx;
        std::uint32_t signature;
        std::uint32_t extendedEdx;
        DWORD extra;
    };
    const std::uint32_t amdBits = Bits({30, 31, 22});
    // Bit 31 gives CPU_3DNOW for both vendors, while bits 30 and 22 and the signature range count
    // for AMD only. The range is 0x588 to 0x5FF inclusive, with 0x587 and 0x600 just outside.
    // 0xF05A0 matches because its low 12 bits are 0x5A0.
    const Case cases[] = {
        {"AuthenticAMD", 0, 0x58C, amdBits, CPU_3DNOW | CPU_3DNOWEXT | CPU_MMXEXT | CPU_K6MTRR},
        {"GenuineIntel", 0, 0x58C, amdBits, CPU_3DNOW},
        // Range ends of the K6 signature (low 12 bits only).
        {"AuthenticAMD", 0, 0x588, 0, CPU_K6MTRR},
        {"AuthenticAMD", 0, 0x5FF, 0, CPU_K6MTRR},
        {"AuthenticAMD", 0, 0x587, 0, 0},
        {"AuthenticAMD", 0, 0x600, 0, 0},
        {"AuthenticAMD", 0, 0xF05A0, 0, CPU_K6MTRR},
        // With SSE the MMX extensions are already there; AMD's bit adds nothing.
        {"AuthenticAMD", Bits({25}), 0, Bits({22}), CPU_MMXEXT | CPU_SSEFP | CPU_SSE},
        {"AuthenticAMD", 0, 0, Bits({30}), CPU_3DNOWEXT},
    };
    for (const Case& c : cases) {
        TableCpuid cpu;
        // The extended function 0 answers above 0x80000000 here, so CPU_EXT is expected in each
        // row, even where the extended EDX is 0.
        cpu.Vendor(c.vendor, 1)
            .Set(1, {c.signature, 0, 0, c.standardEdx})
            .Set(0x80000000u, {0x80000008u, 0, 0, 0})
            .Set(0x80000001u, {0, 0, 0, c.extendedEdx});
        const CCPUFeature facts(cpu);
        SCOPED_TRACE(std::string(c.vendor) + " " + std::to_string(c.signature));
        EXPECT_EQ(facts.Features(), CPU_CPUID | CPU_STD | CPU_EXT | c.extra);
        EXPECT_EQ(facts.HighestExtended(), 0x80000008u);
    }
}

TEST(CpuFeature, ProcessorOfThisMachine) {
    const CCPUFeature facts;
    EXPECT_FALSE(facts.Vendor().empty());
#if defined(__x86_64__)
    // SSE2 belongs to the x86-64 baseline, so this may be demanded of any such processor; other
    // architectures skip the block.
    EXPECT_TRUE(facts.Has(CPU_CPUID | CPU_STD | CPU_SSE2)) << facts.Features();
    EXPECT_NE(facts.Vendor(), u"UnknownVendr");
    EXPECT_NE(facts.Signature(), 0u);
#endif
    EXPECT_FALSE(facts.Features() & 8u);
}

// Processor names come from registry keys of the test's own.
class CpuFeatureNames : public ::testing::Test {
protected:
    static constexpr const char16_t* kRoot = u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor";
    void SetUp() override {
        // The tree is deleted after the reset so that only keys made by the test exist. The result
        // of the delete is not checked, as the tree may be absent.
        plat::ResetRegistry();
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kRoot);
    }
    void TearDown() override { plat::ResetRegistry(); }
    // Creates key `index`, with the name when it is not null.
    void Key(int index, const char16_t* name) {
        const std::string digits = std::to_string(index);
        std::u16string path = std::u16string(kRoot) + u"\\";
        path.append(digits.begin(), digits.end());
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        if (name != nullptr) {
            const std::u16string text(name);
            // The size is in bytes and includes the terminator, so "p" is stored as 4 bytes.
            ASSERT_EQ(RegSetValueExW(key, u"ProcessorNameString", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                     static_cast<DWORD>((text.size() + 1) * sizeof(char16_t))),
                      ERROR_SUCCESS);
        }
        RegCloseKey(key);
    }
};

TEST_F(CpuFeatureNames, TrimmedNamesUpToTheFirstMissingKey) {
    Key(0, u"  Test Processor 3000 \t");
    Key(1, nullptr);  // a key without a name
    Key(2, u"Second");
    Key(4, u"after the gap");  // key 3 is missing: never read
    // The processor has no identification instruction, yet names are still expected: they depend
    // on the registry alone.
    const CCPUFeature facts = CCPUFeature::Probe(TableCpuid(false));
    struct Case {
        int index;
        std::u16string expected;
    };
    // Key 1 exists without a name and gives an empty text but does not end the scan, as key 2 is
    // still found. The missing key 3 does end it. Indexes past the end and -1 give an empty text
    // too.
    const Case cases[] = {{0, u"Test Processor 3000"}, {1, u""}, {2, u"Second"}, {3, u""},
                          {4, u""},  {63, u""},  {64, u""},       {-1, u""}};
    for (const Case& c : cases) {
        EXPECT_EQ(std::u16string(facts.Name(c.index)), c.expected) << c.index;
    }
}

TEST_F(CpuFeatureNames, SixtyFourKeysAtMost) {
    // Makes keys 0 to 64 without a gap, so only the limit can stop the scan. Key 63 has a name of
    // its own to prove that the last slot is filled from its own key, and key 64 has one that must
    // not appear.
    for (int i = 0; i < 65; ++i) Key(i, i == 63 ? u"last" : u"p");
    const CCPUFeature facts = CCPUFeature::Probe(TableCpuid(false));
    EXPECT_EQ(std::u16string(facts.Name(63)), u"last");
    EXPECT_EQ(std::u16string(facts.Name(64)), u"");
}

}  // namespace
}  // namespace velmora
