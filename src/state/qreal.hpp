#pragma once

#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>

namespace morvane {

/// Rounds v * 2^24 to the nearest integer, halves away from zero; NaN gives 0, out-of-range values saturate.
inline int64_t quantize(double v) {
    if (std::isnan(v))
        return 0;
    double s = std::round(v * 16777216.0);
    if (s >= 9223372036854775808.0)
        return std::numeric_limits<int64_t>::max();
    if (s < -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return int64_t(s);
}

/// A double compared, ordered and hashed after quantization to multiples of 2^-24.
struct Qreal {
    double v = 0.0;

    constexpr Qreal() = default;
    constexpr Qreal(double value) : v(value) {}
    constexpr operator double() const { return v; }

    int64_t quantized() const { return quantize(v); }
    friend bool operator==(Qreal a, Qreal b) { return a.quantized() == b.quantized(); }
    friend std::strong_ordering operator<=>(Qreal a, Qreal b) { return a.quantized() <=> b.quantized(); }
};

}  // namespace morvane
