#pragma once

#include <cmath>
#include <compare>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "utils/numeric.hpp"

namespace morvane {

/// Shortest round-trip decimal form without an exponent, or `precision` fixed decimals; non-finite values read
/// NaN, inf and -inf. With `plus`, non-negative values carry a "+" sign.
std::string format_real(double v, std::optional<int> precision = std::nullopt, bool plus = false);

/// A double compared, ordered and hashed after quantization to multiples of 2^-24.
/// The order is that of the quantized 64-bit patterns as unsigned integers: every non-negative value sorts
/// before every negative one.
struct Qreal {
    double v = 0.0;

    static constexpr double EPSILON = 1.0 / 16777216.0;

    constexpr Qreal() = default;
    constexpr Qreal(double value) : v(value) {}
    constexpr operator double() const { return v; }

    int64_t quantized() const { return quantize(v); }
    /// The quantized value's 64-bit pattern: what equality, order and hash see.
    uint64_t percision_repr() const { return uint64_t(quantize(v)); }
    /// |v| < 2^-24, strict.
    bool near_zero() const { return std::fabs(v) < EPSILON; }
    /// Equality on the coarse grid 1/256 (values scaled by 256 and truncated toward zero).
    bool loose_eq(Qreal other) const {
        return saturate_to_i64(std::trunc(v * 256.0)) == saturate_to_i64(std::trunc(other.v * 256.0));
    }
    std::string to_string(std::optional<int> precision = std::nullopt) const { return format_real(v, precision); }

    Qreal &operator+=(double o) {
        v += o;
        return *this;
    }
    Qreal &operator-=(double o) {
        v -= o;
        return *this;
    }
    Qreal &operator*=(double o) {
        v *= o;
        return *this;
    }
    Qreal &operator/=(double o) {
        v /= o;
        return *this;
    }

    friend bool operator==(Qreal a, Qreal b) { return a.percision_repr() == b.percision_repr(); }
    friend std::strong_ordering operator<=>(Qreal a, Qreal b) { return a.percision_repr() <=> b.percision_repr(); }
};

inline Qreal sqrt(Qreal x) { return std::sqrt(x.v); }

}  // namespace morvane

template <>
struct std::hash<morvane::Qreal> {
    size_t operator()(const morvane::Qreal &q) const noexcept { return std::hash<uint64_t>()(q.percision_repr()); }
};
