// Small vector helpers of the render half (left-handed, y up).
#pragma once

#include <cmath>

#include "platform/engine/engine_types.h"

namespace vx {
inline VxVector Add(const VxVector& a, const VxVector& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline VxVector Sub(const VxVector& a, const VxVector& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline VxVector Scale(const VxVector& a, float k) { return {a.x * k, a.y * k, a.z * k}; }
inline float Dot(const VxVector& a, const VxVector& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline VxVector Cross(const VxVector& a, const VxVector& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float Length(const VxVector& a) { return std::sqrt(Dot(a, a)); }
// The unit vector of `a`, or `a` itself when it has no length (or is not finite).
inline VxVector Normalize(const VxVector& a) {
    float l = Length(a);
    return l > 0 && std::isfinite(l) ? Scale(a, 1.0f / l) : a;
}
// x * axes[0] + y * axes[1] + z * axes[2].
inline VxVector Combine(const VxVector& v, const VxVector axes[3]) {
    return Add(Add(Scale(axes[0], v.x), Scale(axes[1], v.y)), Scale(axes[2], v.z));
}
// Components of `v` along three orthonormal axes.
inline VxVector Project(const VxVector& v, const VxVector axes[3]) {
    return {Dot(v, axes[0]), Dot(v, axes[1]), Dot(v, axes[2])};
}
// `v` turned by `angle` radians about the unit axis `a` (Rodrigues).
inline VxVector RotateAbout(const VxVector& v, const VxVector& a, float angle) {
    float c = std::cos(angle), s = std::sin(angle);
    return Add(Add(Scale(v, c), Scale(Cross(a, v), s)), Scale(a, Dot(a, v) * (1 - c)));
}
}  // namespace vx
