// Reads the processor facts through a CpuidSource; the processor's own source uses <cpuid.h>,
// and targets other than x86 have none.
#include "framework/core/cpu_feature.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"
#include "platform/win32/registry.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace velmora {
namespace {

class HardwareCpuid final : public CpuidSource {
public:
    bool Available() const override {
#if defined(__x86_64__)
        return true;  // every 64-bit x86 processor has the instruction
#elif defined(__i386__)
        return __get_cpuid_max(0, nullptr) != 0;
#else
        return false;
#endif
    }

    CpuidRegisters Query(std::uint32_t leaf, std::uint32_t subleaf) const override {
        // All four registers start at zero, so a target without the instruction answers every
        // question with zeros.
        CpuidRegisters r;
#if defined(__x86_64__) || defined(__i386__)
        // This form does not check that the processor supports the leaf, so the caller must first
        // learn the highest one, as the CCPUFeature constructor does.
        __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#else
        (void)leaf;
        (void)subleaf;
#endif
        return r;
    }
};

// The bit number must stay below 32, because a wider shift of a 32-bit value is undefined.
bool Bit(std::uint32_t value, unsigned bit) { return (value >> bit) & 1u; }

constexpr char kAmd[] = "AuthenticAMD";

// The 12 vendor characters as a wide text in the thread's code page; "UnknownVendr" when they
// cannot be converted.
std::u16string VendorText(const char (&chars)[12]) {
    WCHAR wide[13] = {};
    const int n = MultiByteToWideChar(CP_THREAD_ACP, 0, chars, 12, wide, 12);
    if (n <= 0) return kUnknownCpuVendor;
    // The length comes from the conversion, since a multibyte code page can turn 12 bytes into
    // fewer than 12 characters.
    return std::u16string(wide, static_cast<size_t>(n));
}

std::u16string Trimmed(const std::u16string& text) {
    auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f'; };
    size_t first = 0;
    size_t last = text.size();
    while (first < last && blank(text[first])) ++first;
    while (last > first && blank(text[last - 1])) --last;
    return text.substr(first, last - first);
}

// "ProcessorNameString" of the open key (up to 260 wide characters); empty when missing.
std::u16string ReadProcessorName(HKEY key) {
    WCHAR buffer[261] = {};
    DWORD type = 0;
    // The registry counts in bytes: 260 units are 520 bytes. A longer value makes the query fail,
    // which yields the empty name rather than a cut one.
    DWORD size = 260 * sizeof(WCHAR);
    if (RegQueryValueExW(key, u"ProcessorNameString", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        return {};
    }
    const size_t units = std::min<size_t>(size / sizeof(WCHAR), 260);
    std::u16string name(buffer, units);
    // Registry text may carry its terminator in the counted size. It is cut off before trimming,
    // because Trimmed does not treat a null as blank and would stop at it.
    if (const size_t end = name.find(u'\0'); end != std::u16string::npos) name.resize(end);
    return Trimmed(name);
}

}  // namespace

const CpuidSource& ProcessorCpuid() {
    static const HardwareCpuid source;
    return source;
}

CCPUFeature::CCPUFeature() : CCPUFeature(ProcessorCpuid()) {}

// Works in stages, each asking only what the previous answer showed to exist. An early return
// leaves the later fields at their defaults.
CCPUFeature::CCPUFeature(const CpuidSource& cpuid) {
    if (!cpuid.Available()) return;
    features_ = CPU_CPUID;
    const CpuidRegisters f0 = cpuid.Query(0, 0);
    char chars[12];
    // The vendor characters lie in EBX, EDX, ECX order, not in register order.
    std::memcpy(chars, &f0.ebx, 4);
    std::memcpy(chars + 4, &f0.edx, 4);
    std::memcpy(chars + 8, &f0.ecx, 4);
    vendor_ = VendorText(chars);
    // Compares the raw bytes, so the AMD test does not depend on the thread's code page.
    const bool amd = std::memcmp(chars, kAmd, 12) == 0;
    highestStandard_ = f0.eax;
    if (highestStandard_ == 0) return;

    features_ |= CPU_STD;
    const CpuidRegisters f1 = cpuid.Query(1, 0);
    signature_ = f1.eax;
    struct EdxBit {
        unsigned bit;
        DWORD feature;
    };
    // Bit 25 appears three times: SSE alone sets CPU_MMXEXT, CPU_SSEFP and CPU_SSE, together
    // 0x2600.
    static constexpr EdxBit kEdxBits[] = {
        {4, CPU_TSC},    {23, CPU_MMX},    {15, CPU_CMOV}, {25, CPU_MMXEXT},
        {25, CPU_SSEFP}, {12, CPU_P6MTRR}, {25, CPU_SSE},  {26, CPU_SSE2},
    };
    for (const EdxBit& entry : kEdxBits) {
        if (Bit(f1.edx, entry.bit)) features_ |= entry.feature;
    }

    const CpuidRegisters e0 = cpuid.Query(0x80000000u, 0);
    // An answer of exactly 0x80000000 means that 0x80000001 cannot be asked, so it counts as
    // having no extended functions.
    if (e0.eax <= 0x80000000u) return;
    highestExtended_ = e0.eax;
    features_ |= CPU_EXT;
    const CpuidRegisters e1 = cpuid.Query(0x80000001u, 0);
    if (Bit(e1.edx, 31)) features_ |= CPU_3DNOW;
    if (!amd) return;
    if (Bit(e1.edx, 30)) features_ |= CPU_3DNOWEXT;
    // SSE already brings the MMX extensions; AMD's own bit only counts without it.
    if (!(features_ & CPU_MMXEXT) && Bit(e1.edx, 22)) features_ |= CPU_MMXEXT;
    // Keeps the base family, model and stepping digits. Signature 0x58C lies in the range and
    // 0x580 below it; 0x100F43 becomes 0xF43 and lies above.
    const DWORD model = signature_ & 0xFFF;
    if (model >= 0x588 && model <= 0x5FF) features_ |= CPU_K6MTRR;
}

CCPUFeature CCPUFeature::Probe(const CpuidSource& cpuid) {
    CCPUFeature facts(cpuid);
    for (int i = 0; i < kNameCount; ++i) {
        const std::string digits = std::to_string(i);
        std::u16string path = u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\";
        path.append(digits.begin(), digits.end());
        HKEY key = nullptr;
        // A key that opens but holds no usable name leaves an empty entry and the loop goes on.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) break;
        facts.names_[static_cast<size_t>(i)] = ReadProcessorName(key);
        RegCloseKey(key);
    }
    return facts;
}

const char16_t* CCPUFeature::Name(int index) const {
    // The range is checked while the index is still signed. The pointer returned below belongs to
    // this object and lasts until it is destroyed or assigned to.
    if (index < 0 || index >= kNameCount) return u"";
    return names_[static_cast<size_t>(index)].c_str();
}

}  // namespace velmora
