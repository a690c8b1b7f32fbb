// The kinds of engine values as native code sees them, and the number rules shared by the call
// context's getters, the value readers and the native fields. A number is an integer when it is
// integral and within the 32-bit range, whatever form the engine holds it in (-0 is 0); every
// other number (fractional, NaN, infinite, beyond the range) is floating-point.
#pragma once

#include <js/TypeDecls.h>
#include <js/Value.h>

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::script {

enum class ValueKind { kInteger, kFloat, kBoolean, kString, kOther };

// True with *integer when `d` is integral and within the 32-bit range (-0 gives 0); false for
// every other number, NaN and the infinities included. Inline: the readers and getters run it
// on every number.
inline bool IntegralInt32(double d, int32_t* integer) {
#if defined(__SSE2__)
    // The truncating conversion answers INT32_MIN for NaN and out-of-range input, which compares
    // unequal to such input; INT32_MIN itself compares equal.
    const int32_t truncated = _mm_cvttsd_si32(_mm_set_sd(d));
    *integer = truncated;
    return static_cast<double>(truncated) == d;
#else
    // In range, the cast truncates; an integral d survives it. NaN fails the range.
    if (!(d >= -2147483648.0 && d <= 2147483647.0)) return false;
    *integer = static_cast<int32_t>(d);
    return static_cast<double>(*integer) == d;
#endif
}

// The double whose bits are `bits` when it is a floating-point number by the rule above, else
// 0.0 (the floating-point reader's answer). Inline and without branches: a truncating round
// trip and a compare give a mask that keeps or clears the number (NaN compares unequal, so it
// is kept). Taking the bits lets the number go straight from an integer register to a vector
// one.
inline double FloatOrZero(uint64_t bits) {
#if defined(__SSE2__)
    const __m128d value = _mm_castsi128_pd(_mm_cvtsi64_si128(static_cast<long long>(bits)));
    const __m128d back = _mm_cvtsi32_sd(_mm_setzero_pd(), _mm_cvttsd_si32(value));
    return _mm_cvtsd_f64(_mm_and_pd(_mm_cmpneq_sd(value, back), value));
#else
    double d;
    std::memcpy(&d, &bits, sizeof d);
    int32_t integer;
    return IntegralInt32(d, &integer) ? 0.0 : d;
#endif
}

// The kind of `value`; for kInteger *integer receives it, for kFloat *number.
inline ValueKind KindOf(const JS::Value& value, int32_t* integer, double* number) {
    if (value.isInt32()) {
        *integer = value.toInt32();
        return ValueKind::kInteger;
    }
    if (value.isDouble()) {
        const double d = value.toDouble();
        if (IntegralInt32(d, integer)) return ValueKind::kInteger;
        *number = d;
        return ValueKind::kFloat;
    }
    if (value.isBoolean()) return ValueKind::kBoolean;
    if (value.isString()) return ValueKind::kString;
    return ValueKind::kOther;
}

// (d + 0.5) truncated toward zero; NaN, the infinities and results beyond the 32-bit range give
// INT32_MIN.
int32_t RoundNumber(double d);

// `d` narrowed to float to nearest; finite values beyond the float range give +-infinity.
float NarrowToFloat(double d);

// The argument getters' rules for one value: true and *out for a value of a kind they accept
// (strings through the platform's variant conversion, on `cx` in its realm), else false and
// *out untouched.
bool ConvertToBool(JSContext* cx, const JS::Value& value, bool* out);
bool ConvertToChar(JSContext* cx, const JS::Value& value, signed char* out);
bool ConvertToInt(JSContext* cx, const JS::Value& value, int32_t* out);
bool ConvertToDouble(JSContext* cx, const JS::Value& value, double* out);
bool ConvertToFloat(JSContext* cx, const JS::Value& value, float* out);

}  // namespace velmora::script
