// The kinds of engine values as native code sees them, and the number rules shared by the call
// context's getters, the value readers and the native fields. A number is an integer when it is
// integral and within the 32-bit range, whatever form the engine holds it in (-0 is 0); every
// other number (fractional, NaN, infinite, beyond the range) is floating-point.
#pragma once

#include <js/TypeDecls.h>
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

// The argument getters' rules for one value: true and *out for a value of a kind they accept
// (strings through the platform's variant conversion, on `cx` in its realm), else false and
// *out untouched.
bool ConvertToBool(JSContext* cx, const JS::Value& value, bool* out);
bool ConvertToChar(JSContext* cx, const JS::Value& value, signed char* out);
bool ConvertToInt(JSContext* cx, const JS::Value& value, int32_t* out);
bool ConvertToDouble(JSContext* cx, const JS::Value& value, double* out);
bool ConvertToFloat(JSContext* cx, const JS::Value& value, float* out);

}  // namespace velmora::script
