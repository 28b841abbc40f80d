#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace morvane {

/// Saturating double-to-int64 conversion: NaN gives 0, values at or above 2^63 the largest, below -2^63 the
/// smallest signed value.
inline int64_t saturate_to_i64(double v) {
    if (std::isnan(v))
        return 0;
    if (v >= 9223372036854775808.0)
        return std::numeric_limits<int64_t>::max();
    if (v < -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return int64_t(v);
}

/// Rounds v * 2^24 to the nearest integer, halves away from zero; NaN gives 0, out-of-range values saturate.
/// (Inline rounding: the library call to round() dominated the evaluator's profile.)
inline int64_t quantize(double v) {
    const double m = v * 16777216.0;
    if (std::fabs(m) < 4503599627370496.0) [[likely]] {  // |m| < 2^52: the fraction is exact
        int64_t i = int64_t(m);                            // truncates toward zero
        const double frac = m - double(i);
        return i + int64_t(frac >= 0.5) - int64_t(frac <= -0.5);
    }
    return saturate_to_i64(m);  // NaN, or an integer already
}

/// a + b, or SIZE_MAX when the sum does not fit.
constexpr size_t saturating_add(size_t a, size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

}  // namespace morvane
