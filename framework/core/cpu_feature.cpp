// Reads the feature bits with CPUID (<cpuid.h>); targets other than x86 report none.
#include "framework/core/cpu_feature.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace velmora {
namespace {

#if defined(__x86_64__) || defined(__i386__)
DWORD ReadFeatureBits() {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    const unsigned int highest = __get_cpuid_max(0, nullptr);
#if defined(__x86_64__)
    DWORD bits = CPU_CPUID;  // every 64-bit processor has the instruction
#else
    // 0 here means no instruction, or one with nothing to say beyond function 0.
    if (highest == 0) return 0;
    DWORD bits = CPU_CPUID;
#endif
    if (highest < 1) return bits;
    bits |= CPU_STD;
    __cpuid(1, eax, ebx, ecx, edx);
    struct EdxBit {
        unsigned int bit;
        DWORD feature;
    };
    static constexpr EdxBit kEdxBits[] = {
        {4, CPU_TSC},    {23, CPU_MMX},   {15, CPU_CMOV},  {25, CPU_MMXEXT},
        {25, CPU_SSEFP}, {12, CPU_P6MTRR}, {25, CPU_SSE},  {26, CPU_SSE2},
    };
    for (const EdxBit& entry : kEdxBits) {
        if (edx & (1u << entry.bit)) bits |= entry.feature;
    }
    return bits;
}
#else
DWORD ReadFeatureBits() { return 0; }
#endif

}  // namespace

CCPUFeature::CCPUFeature() : features_(ReadFeatureBits()) {}

}  // namespace velmora
