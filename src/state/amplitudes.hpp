#pragma once

// Operations on a state's raw amplitude arrays (real parts, imaginary parts, length len), inline so that a caller
// that knows the length at compile time (the evaluator, for each qubit count) gets them unrolled. StateVec's
// methods are these same functions, so both give bit-identical values.

#include <array>
#include <bit>
#include <cmath>
#include <compare>
#include <cstdint>
#include <utility>

#include "groups/permutation.hpp"
#include "state/order_info.hpp"
#include "state/qreal.hpp"

namespace morvane::amplitudes {

/// Removes the global phase: the reference amplitude (amplitude 0, else the last, else the sum of all divided by
/// its modulus) is made real and non-negative, and im[0] becomes +0.0. A zero vector keeps its amplitudes.
inline void normalize_arg(double *__restrict re, double *__restrict im, uint32_t len) {
    const uint32_t last = len - 1;
    auto near_zero = [](double x) { return Qreal(x).near_zero(); };
    double cr, ci;
    if (!(near_zero(re[0]) && near_zero(im[0]))) {
        cr = re[0];
        ci = im[0];
    } else if (!(near_zero(re[last]) && near_zero(im[last]))) {
        cr = re[last];
        ci = im[last];
    } else {
        double sr = 0.0, si = 0.0;
        for (uint32_t i = 0; i < len; ++i) {
            sr += re[i];
            si += im[i];
        }
        double mod = std::sqrt(sr * sr + si * si);
        if (mod == 0.0) {
            // A zero vector has no phase to remove (0/0 would turn it into NaNs).
            im[0] = 0.0;
            return;
        }
        cr = sr / mod;
        ci = si / mod;
    }
    double abs = std::sqrt(cr * cr + ci * ci);
    double fr = abs * cr / (abs * abs);
    double fi = abs * -ci / (abs * abs);
    for (uint32_t i = 0; i < len; ++i) {
        double r = re[i], m = im[i];
        re[i] = r * fr - m * fi;
        im[i] = r * fi + m * fr;
    }
    im[0] = 0.0;
}

/// The target index of every index below 256 when qubit p moves to position perm[p], the length's qubits
/// checked against the permutation (an image outside the state fails). Higher index bits lie beyond any
/// permutation and are dropped.
inline void permutation_targets(Permut32 perm, uint32_t len, uint32_t *target) {
    const uint32_t n = uint32_t(std::countr_zero(len));
    const uint32_t plen = std::min(perm.len(), Permut32::MAX_LEN);
    uint32_t image[8] = {};
    for (uint32_t p = 0; p < plen; ++p) {
        image[p] = uint32_t(1) << perm.get(p);
        if (p < n && image[p] >= len)
            fail_index(image[p], len);
    }
    const uint32_t low = std::min(len, 256u);
    target[0] = 0;
    for (uint32_t i = 1; i < low; ++i)
        target[i] = target[i & (i - 1)] | image[std::countr_zero(i)];
}

/// Copies amplitude i of (re, im) to index target[i & 255] of (ore, oim).
inline void permute(const double *__restrict re, const double *__restrict im, double *__restrict ore,
                    double *__restrict oim, uint32_t len, const uint32_t *target) {
    for (uint32_t i = 0; i < len; ++i) {
        uint32_t j = target[i & 255];
        ore[j] = re[i];
        oim[j] = im[i];
    }
}

/// A qubit's key in orderinfo: the quantized (re, im) of the basis state with only the qubit set, then of the one
/// with only it clear, compared in that order. The first component is quantized at once and decides nearly every
/// comparison; the other three are quantized only when the first ties.
struct QubitKey {
    const double *re, *im;
    uint32_t one, zero;
    uint64_t first;

    uint64_t rest(int k) const {
        const double v = k == 0 ? im[one] : k == 1 ? re[zero] : im[zero];
        return Qreal(v).percision_repr();
    }
    friend bool operator<(const QubitKey &a, const QubitKey &b) {
        if (a.first != b.first)
            return a.first < b.first;
        for (int k = 0; k < 3; ++k)
            if (const uint64_t x = a.rest(k), y = b.rest(k); x != y)
                return x < y;
        return false;
    }
    friend bool operator==(const QubitKey &a, const QubitKey &b) {
        if (a.first != b.first)
            return false;
        for (int k = 0; k < 3; ++k)
            if (a.rest(k) != b.rest(k))
                return false;
        return true;
    }
};

/// The qubits sorted by key: for qubit q, the quantized amplitude of the basis state with only q set, then of the
/// one with only q clear.
inline OrderInfo orderinfo(const double *re, const double *im, uint32_t len) {
    const uint32_t n = uint32_t(std::countr_zero(len));
    OrderInfo info(n);
    const uint32_t last = len - 1;
    info.sort_eqclass_by_key(0, [&](uint32_t q) {
        const uint32_t one = uint32_t(1) << q;
        return QubitKey{re, im, one, last - one, Qreal(re[one]).percision_repr()};
    });
    return info;
}

/// orderinfo(re, im, LEN).as_bits() for a state of LEN amplitudes (2 to 256) without building the OrderInfo: the
/// qubits in the stable order of their keys, and bit j set when the keys at sorted positions j and j+1 are equal.
template <uint32_t LEN>
[[gnu::always_inline]] inline std::pair<Permut32, uint8_t> sorted_qubits(const double *re, const double *im) {
    static_assert(LEN >= 2 && LEN <= 256 && std::has_single_bit(LEN));
    constexpr uint32_t N = uint32_t(std::countr_zero(LEN));
    uint64_t first[N];
    for (uint32_t q = 0; q < N; ++q)
        first[q] = Qreal(re[uint32_t(1) << q]).percision_repr();
    // Distinct first components (nearly always): a qubit's sorted position is the number of qubits with a
    // smaller key, counted without branches.
    uint32_t rank[N] = {};
    bool distinct = true;
    for (uint32_t p = 0; p < N; ++p)
        for (uint32_t q = p + 1; q < N; ++q) {
            distinct &= first[p] != first[q];
            const uint32_t lt = first[p] < first[q];
            rank[q] += lt;
            rank[p] += 1 - lt;
        }
    uint32_t raw = N << 24;
    if (distinct) [[likely]] {
        for (uint32_t q = 0; q < N; ++q)
            raw |= q << (3 * rank[q]);
        return {Permut32(raw), 0};
    }
    // Ties: a stable insertion sort on the whole keys, as OrderInfo sorts (QubitKey's order: the first component,
    // then im of the one-state, re and im of the zero-state), each component quantized once.
    std::array<uint64_t, 4> keys[N];
    for (uint32_t q = 0; q < N; ++q) {
        const uint32_t one = uint32_t(1) << q, zero = LEN - 1 - one;
        keys[q] = {first[q], Qreal(im[one]).percision_repr(), Qreal(re[zero]).percision_repr(),
                   Qreal(im[zero]).percision_repr()};
    }
    uint8_t order[N];
    for (uint32_t q = 0; q < N; ++q)
        order[q] = uint8_t(q);
    for (uint32_t r = 1; r < N; ++r) {
        const uint8_t q = order[r];
        uint32_t s = r;
        for (; s > 0 && keys[q] < keys[order[s - 1]]; --s)
            order[s] = order[s - 1];
        order[s] = q;
    }
    uint8_t mask = 0;
    for (uint32_t i = 0; i < N; ++i) {
        raw |= uint32_t(order[i]) << (3 * i);
        if (i + 1 < N && keys[order[i]] == keys[order[i + 1]])
            mask |= uint8_t(1u << i);
    }
    return {Permut32(raw), mask};
}

/// The Qreal order of two equally long parts, element by element.
inline std::strong_ordering compare(const double *a, const double *b, uint32_t len) {
    for (uint32_t i = 0; i < len; ++i) {
        if (a[i] == b[i])  // equal doubles quantize alike; equal states are the common case
            continue;
        if (auto c = Qreal(a[i]) <=> Qreal(b[i]); c != 0)
            return c;
    }
    return std::strong_ordering::equal;
}

}  // namespace morvane::amplitudes
