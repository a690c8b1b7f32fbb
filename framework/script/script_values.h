// The kinds of engine values as native code sees them, and the number rules shared by the call
// context's getters, the value readers and the native fields. A number is an integer when it is
// integral and within the 32-bit range, whatever form the engine holds it in (-0 is 0); every
// other number (fractional, NaN, infinite, beyond the range) is floating-point.
#pragma once

#include <js/Value.h>

#include <cstdint>

namespace velmora::script {

enum class ValueKind { kInteger, kFloat, kBoolean, kString, kOther };

// The kind of `value`; for kInteger *integer receives it, for kFloat *number.
ValueKind KindOf(const JS::Value& value, int32_t* integer, double* number);

// (d + 0.5) truncated toward zero; NaN, the infinities and results beyond the 32-bit range give
// INT32_MIN.
int32_t RoundNumber(double d);

// `d` narrowed to float to nearest; finite values beyond the float range give +-infinity.
float NarrowToFloat(double d);

}  // namespace velmora::script
