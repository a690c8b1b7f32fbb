// The processor facts: the feature bits the framework keys its tuned code on, the processor
// signature, the vendor text and the processor names. The memory service holds one made with the
// plain constructor (bits, signature and vendor, read with the identification instruction); the
// system information of the utility makes the full one with Probe, which also reads the names from
// the registry. Every reading goes through a CpuidSource, so tests give the probe any processor.
// Immutable once made, so any thread may read it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/win32/types.h"

namespace velmora {

// The feature bits, as the framework names them (the script constants use the same values).
// Bit 8 (value 8) is never set.
constexpr DWORD CPU_CPUID = 0x0001;     // the identification instruction exists
constexpr DWORD CPU_STD = 0x0002;       // standard function 1 can be asked
constexpr DWORD CPU_EXT = 0x0004;       // extended functions above 0x80000000 exist
constexpr DWORD CPU_TSC = 0x0010;       // time-stamp counter
constexpr DWORD CPU_MMX = 0x0020;
constexpr DWORD CPU_CMOV = 0x0040;
constexpr DWORD CPU_3DNOW = 0x0080;
constexpr DWORD CPU_3DNOWEXT = 0x0100;  // AMD only
constexpr DWORD CPU_MMXEXT = 0x0200;    // set with SSE, or by AMD's extended bit
constexpr DWORD CPU_SSEFP = 0x0400;
constexpr DWORD CPU_K6MTRR = 0x0800;    // AMD K6 family memory-type registers
constexpr DWORD CPU_P6MTRR = 0x1000;
constexpr DWORD CPU_SSE = 0x2000;
constexpr DWORD CPU_SSE2 = 0x4000;

// The vendor text of a processor that cannot be identified.
inline constexpr char16_t kUnknownCpuVendor[] = u"UnknownVendr";

// The registers one question to the identification instruction answers.
struct CpuidRegisters {
    std::uint32_t eax = 0;
    std::uint32_t ebx = 0;
    std::uint32_t ecx = 0;
    std::uint32_t edx = 0;
};

// Where the probe asks its questions: the processor itself, or a table in tests.
class CpuidSource {
public:
    virtual ~CpuidSource() = default;
    // False when there is no identification instruction (the probe then reads nothing).
    virtual bool Available() const = 0;
    // The answer to function `leaf`, sub-function `subleaf`.
    virtual CpuidRegisters Query(std::uint32_t leaf, std::uint32_t subleaf) const = 0;
};

// The processor this code runs on (<cpuid.h>); on targets other than x86 it is not available.
const CpuidSource& ProcessorCpuid();

class CCPUFeature {
public:
    static constexpr int kNameCount = 64;

    // Reads the processor's feature bits, signature and vendor (no names).
    CCPUFeature();

    // Facts with the given bits, without asking the processor: for tests, and for running the
    // framework's plain code paths on a processor that has the tuned ones.
    explicit CCPUFeature(DWORD features) : features_(features) {}

    // The bits, signature and vendor read from `cpuid`.
    explicit CCPUFeature(const CpuidSource& cpuid);

    virtual ~CCPUFeature() = default;
    CCPUFeature(const CCPUFeature&) = default;
    CCPUFeature& operator=(const CCPUFeature&) = default;

    // The full facts: those of `cpuid`, and processor names 0..63 from the registry keys
    // HKEY_LOCAL_MACHINE\HARDWARE\DESCRIPTION\System\CentralProcessor\<n> ("ProcessorNameString",
    // trimmed), stopping at the first key that cannot be opened.
    static CCPUFeature Probe(const CpuidSource& cpuid);

    // The feature bits (CPU_ constants or-ed together).
    DWORD Features() const { return features_; }

    // True when every bit of `bits` is set.
    bool Has(DWORD bits) const { return (features_ & bits) == bits; }

    // EAX of standard function 1 (0 when it was not read).
    DWORD Signature() const { return signature_; }

    // The 12-character vendor text, or "UnknownVendr".
    const std::u16string& Vendor() const { return vendor_; }

    // The highest standard and extended functions the processor reported (0 when not read).
    std::uint32_t HighestStandard() const { return highestStandard_; }
    std::uint32_t HighestExtended() const { return highestExtended_; }

    // The name of processor `index`: the empty text outside 0..63 or for a processor without one.
    const char16_t* Name(int index) const;

private:
    DWORD features_ = 0;
    DWORD signature_ = 0;
    std::uint32_t highestStandard_ = 0;
    std::uint32_t highestExtended_ = 0;
    std::u16string vendor_ = kUnknownCpuVendor;
    std::array<std::u16string, kNameCount> names_;
};

}  // namespace velmora
