#include "state/gates.hpp"

#include <vector>

#include "state/indices.hpp"

namespace morvane {

namespace {

constexpr double C = 0.7071067811865476;

/// Every qubit must address the state, and no qubit may repeat.
void check_qubits(const StateVec &state, std::span<const uint8_t> qubits) {
    for (size_t j = 0; j < qubits.size(); ++j) {
        uint32_t q = qubits[j];
        if (q >= 32 || (uint32_t(1) << q) >= state.len())
            fail("index out of bounds: qubit " + std::to_string(q) + " is outside a state of " +
                 std::to_string(state.len() ? state.nqubits() : 0) + " qubits (the len is " +
                 std::to_string(state.len()) + ")");
        for (size_t k = 0; k < j; ++k)
            if (qubits[k] == q)
                fail("Qubit arguments must be unique");
    }
}

/// The kernel's fixed-length qubit list, checked against the state.
template <size_t K>
const uint8_t *take_qubits(const StateVec &state, std::span<const uint8_t> qubits, const char *gate) {
    if (qubits.size() != K)
        fail(std::string("The qubit list of the ") + gate + " kernel could not be taken as a list of length " +
             std::to_string(K) + ": it has length " + std::to_string(qubits.size()));
    check_qubits(state, qubits);
    return qubits.data();
}

/// Runs f(re0, im0, re1, im1) on the amplitudes of every pair of indices that differ only in bit q (re0, im0 with
/// the bit clear). The inner loop runs over contiguous, non-overlapping runs, so it vectorises for q >= 1.
template <class F>
inline void for_pairs(StateVec &state, uint32_t q, F &&f) {
    const uint32_t len = state.len(), step = uint32_t(1) << q;
    for (uint32_t hi = 0; hi < len; hi += 2 * step) {
        double *__restrict re0 = state.re() + hi;
        double *__restrict re1 = re0 + step;
        double *__restrict im0 = state.im() + hi;
        double *__restrict im1 = im0 + step;
        for (uint32_t j = 0; j < step; ++j)
            f(re0[j], im0[j], re1[j], im1[j]);
    }
}

/// Runs f(re, im) on every amplitude whose index has bit q set: the amplitudes that a phase gate changes.
template <class F>
inline void for_ones(StateVec &state, uint32_t q, F &&f) {
    const uint32_t len = state.len(), step = uint32_t(1) << q;
    for (uint32_t hi = step; hi < len; hi += 2 * step) {
        double *__restrict re = state.re() + hi;
        double *__restrict im = state.im() + hi;
        for (uint32_t j = 0; j < step; ++j)
            f(re[j], im[j]);
    }
}

/// Exchanges the amplitudes at offsets ka and kb of every two-qubit block.
void swap_in_blocks(StateVec &state, const uint8_t *qubits, uint32_t ka, uint32_t kb) {
    QubitMatrixIndices<2> idx(qubits);
    double *__restrict re = state.re();
    double *__restrict im = state.im();
    const uint32_t oa = idx.offset[ka], ob = idx.offset[kb];
    for (uint32_t b = 0; b < state.len() / 4; ++b) {
        uint32_t base = idx.base(b);
        std::swap(re[base + oa], re[base + ob]);
        std::swap(im[base + oa], im[base + ob]);
    }
}

template <uint32_t K>
void multiply_blocks(StateVec &state, const uint8_t *qubits, const GateMatrix &matrix) {
    constexpr uint32_t D = 1u << K;
    double mre[D * D], mim[D * D];
    for (uint32_t k = 0; k < D * D; ++k) {
        mre[k] = matrix.data[k].real();
        mim[k] = matrix.data[k].imag();
    }
    QubitMatrixIndices<K> idx(qubits);
    double *__restrict re = state.re();
    double *__restrict im = state.im();
    for (uint32_t b = 0; b < (state.len() >> K); ++b) {
        const uint32_t base = idx.base(b);
        double ore[D], oim[D];
        for (uint32_t c = 0; c < D; ++c) {
            ore[c] = re[base + idx.offset[c]];
            oim[c] = im[base + idx.offset[c]];
        }
        for (uint32_t k = 0; k < D; ++k) {
            const double *rr = mre + k * D, *ri = mim + k * D;
            double sr = rr[0] * ore[0] - ri[0] * oim[0];
            double si = rr[0] * oim[0] + ri[0] * ore[0];
            for (uint32_t c = 1; c < D; ++c) {
                sr += rr[c] * ore[c] - ri[c] * oim[c];
                si += rr[c] * oim[c] + ri[c] * ore[c];
            }
            re[base + idx.offset[k]] = sr;
            im[base + idx.offset[k]] = si;
        }
    }
}

}  // namespace

void perform_h_gate(StateVec &state, std::span<const uint8_t> qubits) {
    uint32_t q = take_qubits<1>(state, qubits, "h")[0];
    for_pairs(state, q, [](double &re0, double &im0, double &re1, double &im1) {
        const double r0 = re0, r1 = re1, m0 = im0, m1 = im1;
        re0 = (r0 + r1) * C;
        im0 = (m0 + m1) * C;
        re1 = (r0 - r1) * C;
        im1 = (m0 - m1) * C;
    });
}

void perform_x_gate(StateVec &state, std::span<const uint8_t> qubits) {
    uint32_t q = take_qubits<1>(state, qubits, "x")[0];
    for_pairs(state, q, [](double &re0, double &im0, double &re1, double &im1) {
        std::swap(re0, re1);
        std::swap(im0, im1);
    });
}

void perform_z_gate(StateVec &state, std::span<const uint8_t> qubits) {
    uint32_t q = take_qubits<1>(state, qubits, "z")[0];
    for_ones(state, q, [](double &re, double &im) {
        re = -re;
        im = -im;
    });
}

// The products with 0 and -0 below are those of a full complex multiplication, kept so that infinities and NaNs
// propagate the same way.
void perform_s_gate(StateVec &state, std::span<const uint8_t> qubits) {
    uint32_t q = take_qubits<1>(state, qubits, "s")[0];
    for_ones(state, q, [](double &re, double &im) {
        const double r = re, m = im;
        re = r * 0.0 - m;
        im = m * 0.0 + r;
    });
}

void perform_sdg_gate(StateVec &state, std::span<const uint8_t> qubits) {
    uint32_t q = take_qubits<1>(state, qubits, "sdg")[0];
    for_ones(state, q, [](double &re, double &im) {
        const double r = re, m = im;
        re = r * -0.0 + m;
        im = m * -0.0 - r;
    });
}

void perform_t_gate(StateVec &state, std::span<const uint8_t> qubits) {
    uint32_t q = take_qubits<1>(state, qubits, "t")[0];
    for_ones(state, q, [](double &re, double &im) {
        const double g = re * C, h = im * C;
        re = g - h;
        im = h + g;
    });
}

void perform_tdg_gate(StateVec &state, std::span<const uint8_t> qubits) {
    uint32_t q = take_qubits<1>(state, qubits, "tdg")[0];
    for_ones(state, q, [](double &re, double &im) {
        const double g = re * C, h = im * C;
        re = g + h;
        im = h - g;
    });
}

void perform_swap_gate(StateVec &state, std::span<const uint8_t> qubits) {
    swap_in_blocks(state, take_qubits<2>(state, qubits, "swap"), 1, 2);
}

void perform_cx_gate(StateVec &state, std::span<const uint8_t> qubits) {
    swap_in_blocks(state, take_qubits<2>(state, qubits, "cx"), 2, 3);
}

namespace {

/// GATE_FUNCS, as a direct table indexed by gate handle, with the adjoint of every kernel gate.
struct GateFuncs {
    std::vector<GateKernel> by_index;
    std::vector<Gate16> adjoint;

    GateFuncs() {
        const std::pair<Gate16, GateKernel> entries[] = {
            {gates::H(), perform_h_gate},     {gates::X(), perform_x_gate},     {gates::Z(), perform_z_gate},
            {gates::T(), perform_t_gate},     {gates::TDG(), perform_tdg_gate}, {gates::S(), perform_s_gate},
            {gates::SDG(), perform_sdg_gate}, {gates::SWAP(), perform_swap_gate}, {gates::CX(), perform_cx_gate},
        };
        for (auto [gate, kernel] : entries) {
            if (gate.idx >= by_index.size()) {
                by_index.resize(gate.idx + 1, nullptr);
                adjoint.resize(gate.idx + 1);
            }
            by_index[gate.idx] = kernel;
            adjoint[gate.idx] = gate.adjoint();
        }
    }
};

const GateFuncs &gate_funcs() {
    static const GateFuncs GATE_FUNCS;
    return GATE_FUNCS;
}

}  // namespace

GateKernel gate_kernel(Gate16 gate) {
    const GateFuncs &funcs = gate_funcs();
    return gate.idx < funcs.by_index.size() ? funcs.by_index[gate.idx] : nullptr;
}

Gate16 kernel_aware_adjoint(Gate16 gate) {
    const GateFuncs &funcs = gate_funcs();
    if (gate.idx < funcs.by_index.size() && funcs.by_index[gate.idx])
        return funcs.adjoint[gate.idx];
    return gate.adjoint();
}

void multiply(StateVec &state, std::span<const uint8_t> qubits, const GateMatrix &matrix) {
    const size_t k = qubits.size();
    if (k < 1 || k > 3)
        fail("Unsupported number of qubits: " + std::to_string(k));
    const uint32_t dim = uint32_t(1) << k;
    if (matrix.rows != dim || matrix.cols != dim) {
        std::string d = std::to_string(dim);
        fail("assertion failed: matrix.nrows() == " + d + " && matrix.ncols() == " + d);
    }
    check_qubits(state, qubits);
    switch (k) {
        case 1: return multiply_blocks<1>(state, qubits.data(), matrix);
        case 2: return multiply_blocks<2>(state, qubits.data(), matrix);
        default: return multiply_blocks<3>(state, qubits.data(), matrix);
    }
}

void apply(StateVec &state, std::span<const uint8_t> qubits, Gate16 gate) {
    if (GateKernel kernel = gate_kernel(gate))
        return kernel(state, qubits);
    gate.with_matrix([&](const GateMatrix &matrix) { multiply(state, qubits, matrix); });
}

void apply(StateVec &state, Instr32 instr) {
    const QArgs16 q = instr.qargs();
    const uint8_t qubits[2] = {q.q0, q.q1};
    apply(state, std::span<const uint8_t>(qubits, q.len()), instr.gate());
}

StateVec &StateVec::operator*=(Instr32 instr) {
    apply(*this, instr);
    return *this;
}

}  // namespace morvane
