// The processor facts the framework keys its tuned code on: a word of feature bits read once with
// the processor's identification instruction. The memory service holds one to pick its copy
// routine. Only the standard feature bits are filled so far; the vendor, names, signature and the
// extended and vendor-specific bits come with the system-information service. Immutable once
// made, so any thread may read it.
#pragma once

#include "platform/win32/types.h"

namespace velmora {

// The feature bits, as the framework names them (the script constants use the same values).
constexpr DWORD CPU_CPUID = 0x0001;   // the identification instruction exists
constexpr DWORD CPU_STD = 0x0002;     // standard function 1 can be asked
constexpr DWORD CPU_TSC = 0x0010;     // time-stamp counter
constexpr DWORD CPU_MMX = 0x0020;
constexpr DWORD CPU_CMOV = 0x0040;
constexpr DWORD CPU_MMXEXT = 0x0200;  // set with SSE, which brings the MMX extensions
constexpr DWORD CPU_SSEFP = 0x0400;
constexpr DWORD CPU_P6MTRR = 0x1000;
constexpr DWORD CPU_SSE = 0x2000;
constexpr DWORD CPU_SSE2 = 0x4000;

class CCPUFeature {
public:
    // Reads the processor. On a processor (or a build target) without the identification
    // instruction every bit stays 0.
    CCPUFeature();

    // Facts with the given bits, without asking the processor: for tests, and for running the
    // framework's plain code paths on a processor that has the tuned ones.
    explicit CCPUFeature(DWORD features) : features_(features) {}

    // The feature bits (CPU_ constants or-ed together).
    DWORD Features() const { return features_; }

    // True when every bit of `bits` is set.
    bool Has(DWORD bits) const { return (features_ & bits) == bits; }

private:
    DWORD features_ = 0;
};

}  // namespace velmora
