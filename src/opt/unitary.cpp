/*
 * Multiplies short circuits out into small dense matrices and compares the results. The matrices
 * of the gates involved have to be added before a circuit is built from them, because lookup
 * asserts that they are held. A circuit starts as the identity and takes its gates in order, with
 * every column evolving on its own like a state vector.
 */
#include "opt/unitary.hpp"

#include <cmath>

#include "utils/failure.hpp"

namespace morvane {

void GateMatrices::add(std::span<const Gate16> gates) {
    for (Gate16 g : gates) {
        if (has(g))
            continue;
        // Growing may move the storage, so references handed out by of() do not survive a later
        // add, and no thread may be reading meanwhile.
        if (rows_.size() <= g.idx)
            rows_.resize(size_t(g.idx) + 1);
        rows_[g.idx] = g.matrix();
    }
}

const GateMatrix &GateMatrices::of(Gate16 g) const {
    MORVANE_ASSERT(has(g));
    return rows_[g.idx];
}

LocalUnitary::LocalUnitary(uint32_t n) : n_(n), dim_(uint32_t(1) << n), data_(size_t(dim_) * dim_) {
    MORVANE_ASSERT(n <= MAX_QUBITS);
    for (uint32_t i = 0; i < dim_; ++i)
        data_[size_t(i) * dim_ + i] = 1.0;
}

LocalUnitary LocalUnitary::of(std::span<const Instr32> instrs, uint32_t n, const GateMatrices &matrices) {
    LocalUnitary u(n);
    for (Instr32 i : instrs)
        u.apply(i, matrices.of(i.gate()));
    return u;
}

void LocalUnitary::apply(Instr32 instr, const GateMatrix &m) {
    const QArgs16 q = instr.qargs();
    const bool two = q.q1 != QArgs16::NONE;
    MORVANE_ASSERT(q.q0 < n_ && (!two || q.q1 < n_) && m.rows == (two ? 4u : 2u));
    std::complex<double> in[4], out[4];
    for (uint32_t col = 0; col < dim_; ++col) {
        std::complex<double> *v = &data_[size_t(col) * dim_];
        if (!two) {
            const uint32_t bit = 1u << q.q0;
            for (uint32_t i = 0; i < dim_; ++i) {
                // Each pair is visited once, from the index with the bit clear; both old values
                // are saved because both results need them.
                if (i & bit)
                    continue;
                in[0] = v[i], in[1] = v[i | bit];
                v[i] = m(0, 0) * in[0] + m(0, 1) * in[1];
                v[i | bit] = m(1, 0) * in[0] + m(1, 1) * in[1];
            }
        } else {
            const uint32_t hi = 1u << q.q0, lo = 1u << q.q1;
            for (uint32_t i = 0; i < dim_; ++i) {
                if (i & (hi | lo))
                    continue;
                // Ordered by the gate's own index: with q0 = 0 and q1 = 2, hi is 1 and lo is 4, so
                // i = 0 gives {0, 4, 1, 5}.
                const uint32_t idx[4] = {i, i | lo, i | hi, i | hi | lo};
                for (int k = 0; k < 4; ++k)
                    in[k] = v[idx[k]];
                for (int r = 0; r < 4; ++r) {
                    out[r] = 0;
                    for (int k = 0; k < 4; ++k)
                        out[r] += m(uint32_t(r), uint32_t(k)) * in[k];
                }
                for (int k = 0; k < 4; ++k)
                    v[idx[k]] = out[k];
            }
        }
    }
}

bool LocalUnitary::equal_up_to_phase(const LocalUnitary &other, double tolerance) const {
    if (other.n_ != n_)
        return false;
    // The phase is read off the largest entry, where rounding matters least.
    size_t best = 0;
    for (size_t i = 1; i < data_.size(); ++i)
        if (std::norm(data_[i]) > std::norm(data_[best]))
            best = i;
    if (std::abs(data_[best]) < 1e-6)
        return false;
    const std::complex<double> phase = other.data_[best] / data_[best];
    // Without this test a scaled matrix would pass: twice this one gives a ratio of 2, and every
    // entry would then match.
    if (std::abs(std::abs(phase) - 1.0) > tolerance)
        return false;
    for (size_t i = 0; i < data_.size(); ++i)
        if (std::abs(other.data_[i] - phase * data_[i]) > tolerance)
            return false;
    return true;
}

}  // namespace morvane
