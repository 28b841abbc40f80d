#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
        int64_t i = int64_t(m);                          // truncates toward zero
        const double frac = m - double(i);
        return i + int64_t(frac >= 0.5) - int64_t(frac <= -0.5);
    }
    return saturate_to_i64(m);  // NaN, or an integer already
}

/// Writes quantize(v[i]) for i < n to out as little-endian 8-byte words, out + 8 * i for value i (unaligned).
/// With SSE2, two values at a time: after the same scaling, cvttpd2dq truncates to 32 bits, and the exact fraction
/// m - trunc(m) gives the same rounding as quantize. It gives INT32_MIN for every value it cannot truncate (NaN,
/// |m| >= 2^31), so the range is checked once for all values: when any truncation is INT32_MIN (-2^31 itself
/// included, harmlessly), all of them are redone by quantize. A state's hash quantizes every amplitude, and the
/// scalar rounding's conversions and compares were most of its cost.
inline void quantize_into(const double *v, uint32_t n, unsigned char *out) {
    uint32_t i = 0;
#if defined(__SSE2__)
    const __m128d scale = _mm_set1_pd(16777216.0);
    const __m128d half = _mm_set1_pd(0.5), minus_half = _mm_set1_pd(-0.5);
    const __m128i indefinite = _mm_set1_epi32(std::numeric_limits<int32_t>::min());
    __m128i outside = _mm_setzero_si128();
    for (; i + 2 <= n; i += 2) {
        const __m128d m = _mm_mul_pd(_mm_loadu_pd(v + i), scale);
        // The two truncations in the low half, zeros (never INT32_MIN) in the high half.
        const __m128i t = _mm_cvttpd_epi32(m);
        outside = _mm_or_si128(outside, _mm_cmpeq_epi32(t, indefinite));
        const __m128d frac = _mm_sub_pd(m, _mm_cvtepi32_pd(t));
        // Sign-extended to 64 bits, then the compare masks (all ones: -1) added as the rounding's -1 or +1.
        __m128i q = _mm_unpacklo_epi32(t, _mm_srai_epi32(t, 31));
        q = _mm_sub_epi64(q, _mm_castpd_si128(_mm_cmpge_pd(frac, half)));
        q = _mm_add_epi64(q, _mm_castpd_si128(_mm_cmple_pd(frac, minus_half)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 8 * i), q);
    }
    if (_mm_movemask_epi8(outside) != 0) [[unlikely]]
        i = 0;
#endif
    for (; i < n; ++i) {
        const uint64_t q = uint64_t(quantize(v[i]));
        std::memcpy(out + 8 * i, &q, 8);
    }
}

/// a + b, or SIZE_MAX when the sum does not fit.
constexpr size_t saturating_add(size_t a, size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

}  // namespace morvane
