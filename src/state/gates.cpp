/*
 * Applies gates to a state vector in place, by one of two routes. A table indexed by gate handle
 * sends nine gates to hand-written kernels; any other gate is multiplied in as a 2x2, 4x4 or 8x8
 * matrix. Both routes check the qubit list before an amplitude changes, because the kernels and
 * the block loop index raw arrays unchecked. The table is filled on first use and only read
 * afterwards.
 */
#include "state/gates.hpp"

#include <tuple>
#include <vector>

#include "state/indices.hpp"
#include "state/kernels.hpp"

namespace morvane {

namespace {

/// Every qubit must address the state, and no qubit may repeat.
void check_qubits(const StateVec &state, std::span<const uint8_t> qubits) {
    for (size_t j = 0; j < qubits.size(); ++j) {
        uint32_t q = qubits[j];
        // The test against 32 comes first because shifting a 32-bit value by 32 or more is
        // undefined. With 8 amplitudes qubit 2 passes (4 < 8) and qubit 3 fails; a state of length
        // 0 rejects every qubit.
        if (q >= 32 || (uint32_t(1) << q) >= state.len())
            fail("index out of bounds: qubit " + std::to_string(q) + " is outside a state of " +
                 std::to_string(state.len() ? state.nqubits() : 0) + " qubits (the len is " +
                 std::to_string(state.len()) + ")");
        // A repeated qubit would make block offsets collide: qubits 1, 1 give matrix indices 1, 2
        // and 3 the same offset 2.
        for (size_t k = 0; k < j; ++k)
            if (qubits[k] == q)
                fail("Qubit arguments must be unique");
    }
}

/// The kernel's fixed-length qubit list, checked against the state.
template <size_t K>
const uint8_t *take_qubits(const StateVec &state, std::span<const uint8_t> qubits, const char *gate) {
    // The length is settled first, so callers may index K entries of the returned pointer, which
    // still points into their own list.
    if (qubits.size() != K)
        fail(std::string("The qubit list of the ") + gate + " kernel could not be taken as a list of length " +
             std::to_string(K) + ": it has length " + std::to_string(qubits.size()));
    check_qubits(state, qubits);
    return qubits.data();
}

// Gathers the 2^K amplitudes of a block, multiplies them by the matrix and scatters the result
// back. For K = 1 on qubit 1 of 8 amplitudes, the four bases are 0, 1, 4 and 5 and the offsets 0
// and 2.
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
        // The old amplitudes are copied out because each row needs all of them, while the rows
        // before it have already overwritten their slots.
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

// The qubit check runs while the arguments are evaluated, so it is over before the kernel touches
// an amplitude. The other one-qubit functions rely on the same.
void perform_h_gate(StateVec &state, std::span<const uint8_t> qubits) {
    kernels::h(state.re(), state.im(), state.len(), take_qubits<1>(state, qubits, "h")[0]);
}

void perform_x_gate(StateVec &state, std::span<const uint8_t> qubits) {
    kernels::x(state.re(), state.im(), state.len(), take_qubits<1>(state, qubits, "x")[0]);
}

void perform_z_gate(StateVec &state, std::span<const uint8_t> qubits) {
    kernels::z(state.re(), state.im(), state.len(), take_qubits<1>(state, qubits, "z")[0]);
}

void perform_s_gate(StateVec &state, std::span<const uint8_t> qubits) {
    kernels::s(state.re(), state.im(), state.len(), take_qubits<1>(state, qubits, "s")[0]);
}

void perform_sdg_gate(StateVec &state, std::span<const uint8_t> qubits) {
    kernels::sdg(state.re(), state.im(), state.len(), take_qubits<1>(state, qubits, "sdg")[0]);
}

void perform_t_gate(StateVec &state, std::span<const uint8_t> qubits) {
    kernels::t(state.re(), state.im(), state.len(), take_qubits<1>(state, qubits, "t")[0]);
}

void perform_tdg_gate(StateVec &state, std::span<const uint8_t> qubits) {
    kernels::tdg(state.re(), state.im(), state.len(), take_qubits<1>(state, qubits, "tdg")[0]);
}

void perform_swap_gate(StateVec &state, std::span<const uint8_t> qubits) {
    const uint8_t *q = take_qubits<2>(state, qubits, "swap");
    kernels::swap(state.re(), state.im(), state.len(), q[0], q[1]);
}

void perform_cx_gate(StateVec &state, std::span<const uint8_t> qubits) {
    // Order matters here: q[0] is the control and q[1] the target.
    const uint8_t *q = take_qubits<2>(state, qubits, "cx");
    kernels::cx(state.re(), state.im(), state.len(), q[0], q[1]);
}

namespace detail {

GateFuncs::GateFuncs() {
    using K = kernels::Kernel;
    // Function and kernel id in a row must mean the same gate, since direct calls use the function
    // and decoded instructions the id.
    const std::tuple<Gate16, GateKernel, K> entries[] = {
        {gates::H(), perform_h_gate, K::H},       {gates::X(), perform_x_gate, K::X},
        {gates::Z(), perform_z_gate, K::Z},       {gates::T(), perform_t_gate, K::T},
        {gates::TDG(), perform_tdg_gate, K::TDG}, {gates::S(), perform_s_gate, K::S},
        {gates::SDG(), perform_sdg_gate, K::SDG}, {gates::SWAP(), perform_swap_gate, K::SWAP},
        {gates::CX(), perform_cx_gate, K::CX},
    };
    for (auto [gate, kernel, k] : entries) {
        // The three vectors grow together, so one size test covers them all. Handles skipped on
        // the way keep a null kernel and NONE, which sends those gates to the matrix route.
        if (gate.idx >= by_index.size()) {
            by_index.resize(gate.idx + 1, nullptr);
            id.resize(gate.idx + 1, K::NONE);
            adjoint.resize(gate.idx + 1);
        }
        by_index[gate.idx] = kernel;
        id[gate.idx] = k;
        adjoint[gate.idx] = gate.adjoint();
    }
}

}  // namespace detail

GateKernel gate_kernel(Gate16 gate) {
    const detail::GateFuncs &funcs = detail::gate_funcs();
    return gate.idx < funcs.by_index.size() ? funcs.by_index[gate.idx] : nullptr;
}

Gate16 kernel_aware_adjoint(Gate16 gate) {
    const detail::GateFuncs &funcs = detail::gate_funcs();
    // The adjoint slot of a gate without kernel holds only a default value, so the kernel is
    // tested before the slot is read.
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
    // Turns the run-time count into a compile-time block size; the range check above leaves only 3
    // for the default.
    switch (k) {
        case 1:
            return multiply_blocks<1>(state, qubits.data(), matrix);
        case 2:
            return multiply_blocks<2>(state, qubits.data(), matrix);
        default:
            return multiply_blocks<3>(state, qubits.data(), matrix);
    }
}

void apply(StateVec &state, std::span<const uint8_t> qubits, Gate16 gate) {
    if (GateKernel kernel = gate_kernel(gate))
        return kernel(state, qubits);
    gate.with_matrix([&](const GateMatrix &matrix) { multiply(state, qubits, matrix); });
}

void apply(StateVec &state, Instr32 instr) {
    const QArgs16 q = instr.qargs();
    // Both slots are copied, but the span ends at q.len(), so an absent second qubit never reaches
    // the checks.
    const uint8_t qubits[2] = {q.q0, q.q1};
    apply(state, std::span<const uint8_t>(qubits, q.len()), instr.gate());
}

StateVec &StateVec::operator*=(Instr32 instr) {
    apply(*this, instr);
    return *this;
}

}  // namespace morvane
