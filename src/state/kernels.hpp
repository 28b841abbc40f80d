#pragma once

// The arithmetic of the hand-written gate kernels on raw amplitude arrays, shared by the checked gate functions
// (state/gates.cpp) and the evaluator's decoded circuits, so that both give bit-identical amplitudes. The callers
// check the qubits; nothing here does.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace morvane::kernels {

// Forced inline: called with a length known at compile time, the loops unroll to a few instructions per gate.
#define MORVANE_KERNEL [[gnu::always_inline]] inline

/// The double nearest 1/sqrt(2).
constexpr double C = 0.7071067811865476;

/// Runs f(re0, im0, re1, im1) on every pair of indices that differ only in bit q (re0, im0 with the bit clear).
/// The inner loop runs over contiguous, non-overlapping runs, so it vectorises for q >= 1.
template <class F>
MORVANE_KERNEL void for_pairs(double *re, double *im, uint32_t len, uint32_t q, F &&f) {
    const uint32_t step = uint32_t(1) << q;
    for (uint32_t hi = 0; hi < len; hi += 2 * step) {
        double *__restrict re0 = re + hi;
        double *__restrict re1 = re0 + step;
        double *__restrict im0 = im + hi;
        double *__restrict im1 = im0 + step;
        for (uint32_t j = 0; j < step; ++j)
            f(re0[j], im0[j], re1[j], im1[j]);
    }
}

/// Runs f(re, im) on every amplitude whose index has bit q set: the amplitudes that a phase gate changes.
template <class F>
MORVANE_KERNEL void for_ones(double *re, double *im, uint32_t len, uint32_t q, F &&f) {
    const uint32_t step = uint32_t(1) << q;
    for (uint32_t hi = step; hi < len; hi += 2 * step) {
        double *__restrict r = re + hi;
        double *__restrict m = im + hi;
        for (uint32_t j = 0; j < step; ++j)
            f(r[j], m[j]);
    }
}

MORVANE_KERNEL void h(double *re, double *im, uint32_t len, uint32_t q) {
    for_pairs(re, im, len, q, [](double &re0, double &im0, double &re1, double &im1) {
        const double r0 = re0, r1 = re1, m0 = im0, m1 = im1;
        re0 = (r0 + r1) * C;
        im0 = (m0 + m1) * C;
        re1 = (r0 - r1) * C;
        im1 = (m0 - m1) * C;
    });
}

MORVANE_KERNEL void x(double *re, double *im, uint32_t len, uint32_t q) {
    for_pairs(re, im, len, q, [](double &re0, double &im0, double &re1, double &im1) {
        std::swap(re0, re1);
        std::swap(im0, im1);
    });
}

MORVANE_KERNEL void z(double *re, double *im, uint32_t len, uint32_t q) {
    for_ones(re, im, len, q, [](double &r, double &m) {
        r = -r;
        m = -m;
    });
}

// The products with 0 and -0 below are those of a full complex multiplication, kept so that infinities and NaNs
// propagate the same way.
MORVANE_KERNEL void s(double *re, double *im, uint32_t len, uint32_t q) {
    for_ones(re, im, len, q, [](double &r, double &m) {
        const double a = r, b = m;
        r = a * 0.0 - b;
        m = b * 0.0 + a;
    });
}

MORVANE_KERNEL void sdg(double *re, double *im, uint32_t len, uint32_t q) {
    for_ones(re, im, len, q, [](double &r, double &m) {
        const double a = r, b = m;
        r = a * -0.0 + b;
        m = b * -0.0 - a;
    });
}

MORVANE_KERNEL void t(double *re, double *im, uint32_t len, uint32_t q) {
    for_ones(re, im, len, q, [](double &r, double &m) {
        const double g = r * C, h = m * C;
        r = g - h;
        m = h + g;
    });
}

MORVANE_KERNEL void tdg(double *re, double *im, uint32_t len, uint32_t q) {
    for_ones(re, im, len, q, [](double &r, double &m) {
        const double g = r * C, h = m * C;
        r = g + h;
        m = h - g;
    });
}

/// Exchanges amplitude i with i ^ flip for every index i whose bits in `set` are all 1 and whose bits in `clear`
/// are all 0. Pure moves, so the order of the exchanges does not matter.
MORVANE_KERNEL void exchange(double *re, double *im, uint32_t len, uint32_t set, uint32_t clear, uint32_t flip) {
    for (uint32_t i = 0; i < len; ++i)
        if ((i & set) == set && (i & clear) == 0) {
            std::swap(re[i], re[i ^ flip]);
            std::swap(im[i], im[i ^ flip]);
        }
}

/// cx: where the control is 1, exchange the amplitudes of target 0 and target 1.
MORVANE_KERNEL void cx(double *re, double *im, uint32_t len, uint32_t control, uint32_t target) {
    const uint32_t c = uint32_t(1) << control, t = uint32_t(1) << target;
    exchange(re, im, len, c, t, t);
}

/// swap: exchange the amplitudes where the two qubits are 1, 0 and 0, 1.
MORVANE_KERNEL void swap(double *re, double *im, uint32_t len, uint32_t a, uint32_t b) {
    const uint32_t ma = uint32_t(1) << a, mb = uint32_t(1) << b;
    exchange(re, im, len, ma, mb, ma | mb);
}

/// The gates with a hand-written kernel; NONE takes the checked path (matrix gates, and invalid qubits, whose
/// failure that path reports).
enum class Kernel : uint8_t { H, X, Z, S, SDG, T, TDG, CX, SWAP, NONE };

/// Runs a kernel on qubits q0 (and q1 for the two-qubit kernels); k must not be NONE.
MORVANE_KERNEL void run(Kernel k, double *re, double *im, uint32_t len, uint32_t q0, uint32_t q1) {
    switch (k) {
        case Kernel::H:
            return h(re, im, len, q0);
        case Kernel::X:
            return x(re, im, len, q0);
        case Kernel::Z:
            return z(re, im, len, q0);
        case Kernel::S:
            return s(re, im, len, q0);
        case Kernel::SDG:
            return sdg(re, im, len, q0);
        case Kernel::T:
            return t(re, im, len, q0);
        case Kernel::TDG:
            return tdg(re, im, len, q0);
        case Kernel::CX:
            return cx(re, im, len, q0, q1);
        case Kernel::SWAP:
            return swap(re, im, len, q0, q1);
        case Kernel::NONE:
            return;
    }
}

constexpr bool two_qubit(Kernel k) { return k == Kernel::CX || k == Kernel::SWAP; }

/// A kernel whose state length and qubits are compile-time constants: straight-line code on the raw parts.
using FixedKernel = void (*)(double *re, double *im);

template <uint32_t LEN, Kernel K, uint32_t Q0, uint32_t Q1>
void fixed_kernel(double *re, double *im) {
    run(K, re, im, LEN, Q0, Q1);
}

/// The fixed kernels of states of LEN amplitudes (2 to 32) on N = log2(LEN) qubits: kernel k on qubits (q0, q1)
/// at entry (k * N + q0) * N + q1, where a one-qubit kernel fills its entries for every q1.
template <uint32_t LEN>
struct FixedKernels {
    static constexpr uint32_t N = uint32_t(std::countr_zero(LEN));
    static constexpr uint32_t SIZE = uint32_t(Kernel::NONE) * N * N;
    static_assert(N >= 1 && N <= 5);

    template <size_t... I>
    static constexpr std::array<FixedKernel, SIZE> make(std::index_sequence<I...>) {
        constexpr auto kernel = [](size_t i) { return Kernel(i / (N * N)); };
        return {&fixed_kernel < LEN, kernel(I), uint32_t(I / N % N), two_qubit(kernel(I)) ? uint32_t(I % N) : 0 > ...};
    }
    static constexpr std::array<FixedKernel, SIZE> TABLE = make(std::make_index_sequence<SIZE>());
};

#undef MORVANE_KERNEL

}  // namespace morvane::kernels
