#pragma once
// The one checked conversion from a floating-point value to an integer: a plain cast
// is undefined for NaN and for values outside the target type, and device
// coordinates, step counts and gesture points all come from outside input.

#include <cmath>
#include <concepts>
#include <limits>

namespace velmora_base {

/// `v` rounded half away from zero into `Int`; NaN gives 0 and values beyond the
/// type's range (infinities included) give its nearest end.
template <std::integral Int>
constexpr Int round_clamped(double v) {
    if (std::isnan(v)) return 0;
    constexpr Int lo = std::numeric_limits<Int>::min();
    constexpr Int hi = std::numeric_limits<Int>::max();
    // `hi` as a double may round up past the type's range, so the test is ">=": every
    // double below it rounds to a value that fits.
    if (v <= static_cast<double>(lo)) return lo;
    if (v >= static_cast<double>(hi)) return hi;
    return static_cast<Int>(std::round(v));
}

}  // namespace velmora_base
