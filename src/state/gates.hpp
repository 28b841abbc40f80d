#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "circ/gate.hpp"
#include "circ/instr.hpp"
#include "state/kernels.hpp"
#include "state/state_vec.hpp"

namespace morvane {

/// A hand-written gate kernel: applies its gate to the listed qubits of the state in place.
using GateKernel = void (*)(StateVec &state, std::span<const uint8_t> qubits);

void perform_h_gate(StateVec &state, std::span<const uint8_t> qubits);
void perform_x_gate(StateVec &state, std::span<const uint8_t> qubits);
void perform_z_gate(StateVec &state, std::span<const uint8_t> qubits);
void perform_s_gate(StateVec &state, std::span<const uint8_t> qubits);
void perform_sdg_gate(StateVec &state, std::span<const uint8_t> qubits);
void perform_t_gate(StateVec &state, std::span<const uint8_t> qubits);
void perform_tdg_gate(StateVec &state, std::span<const uint8_t> qubits);
void perform_swap_gate(StateVec &state, std::span<const uint8_t> qubits);
void perform_cx_gate(StateVec &state, std::span<const uint8_t> qubits);

/// GATE_FUNCS: the kernel of h, x, z, t, tdg, s, sdg, swap and cx, null for every other gate.
GateKernel gate_kernel(Gate16 gate);

/// gate.adjoint(); for the nine kernel gates without taking the gate table's lock (their adjoints are read once).
Gate16 kernel_aware_adjoint(Gate16 gate);

namespace detail {

/// GATE_FUNCS, as a direct table indexed by gate handle, with the kernel id and the adjoint of every kernel gate.
struct GateFuncs {
    std::vector<GateKernel> by_index;
    std::vector<kernels::Kernel> id;
    std::vector<Gate16> adjoint;

    GateFuncs();
};

// Inline, so that the evaluator decodes its instructions without a call.
[[gnu::always_inline]] inline const GateFuncs &gate_funcs() {
    static const GateFuncs GATE_FUNCS;
    return GATE_FUNCS;
}

}  // namespace detail

/// An instruction prepared for repeated application to states of one length: its kernel, or NONE when it takes
/// the checked path (a gate without kernel, or qubits the kernel cannot take, whose failure that path reports).
struct DecodedInstr {
    kernels::Kernel kernel;
    uint8_t q0, q1;
    Instr32 instr;
};

/// Decodes instr for states of the length of `state`.
inline DecodedInstr decode(Instr32 instr, const StateVec &state) {
    const detail::GateFuncs &funcs = detail::gate_funcs();
    const uint32_t gate = instr.gate().idx;
    const QArgs16 q = instr.qargs();
    DecodedInstr d{kernels::Kernel::NONE, q.q0, q.q1, instr};
    const kernels::Kernel k = gate < funcs.id.size() ? funcs.id[gate] : kernels::Kernel::NONE;
    if (k == kernels::Kernel::NONE)
        return d;
    // A valid qubit is below 32, so never the absent slot 255: the slots in use are exactly the kernel's arity.
    const uint32_t len = state.len();
    auto valid = [len](uint8_t x) { return x < 32 && (uint32_t(1) << x) < len; };
    if (valid(q.q0) && (kernels::two_qubit(k) ? valid(q.q1) && q.q1 != q.q0 : q.q1 == QArgs16::NONE))
        d.kernel = k;
    return d;
}

/// decode of the instruction's adjoint (same qubits), given the instruction decoded for the same length.
inline DecodedInstr decode_adjoint(const DecodedInstr &d, const StateVec &state) {
    if (d.kernel == kernels::Kernel::NONE)
        return decode(Instr32(kernel_aware_adjoint(d.instr.gate()), d.instr.qargs()), state);
    const detail::GateFuncs &funcs = detail::gate_funcs();
    const Gate16 adjoint = funcs.adjoint[d.instr.gate().idx];
    const Instr32 instr(adjoint, d.instr.qargs());
    const kernels::Kernel k = adjoint.idx < funcs.id.size() ? funcs.id[adjoint.idx] : kernels::Kernel::NONE;
    // A kernel of the same arity takes the qubits already checked for d.
    if (k == kernels::Kernel::NONE || kernels::two_qubit(k) != kernels::two_qubit(d.kernel))
        return decode(instr, state);
    return DecodedInstr{k, d.q0, d.q1, instr};
}

/// Multiplies the amplitudes of every block of the 1, 2 or 3 qubits with the 2^K x 2^K matrix.
void multiply(StateVec &state, std::span<const uint8_t> qubits, const GateMatrix &matrix);

/// Applies the gate to the qubits (qubits[0] is the most significant bit of the gate's matrix index): by its
/// kernel when it has one, else by its matrix from the gate table, read under the table's read lock.
void apply(StateVec &state, std::span<const uint8_t> qubits, Gate16 gate);
/// Applies the instruction's gate to its present qubits.
void apply(StateVec &state, Instr32 instr);
/// apply of a decoded instruction: its kernel straight away, else the checked path; same amplitudes as apply.
inline void apply(StateVec &state, const DecodedInstr &d) {
    if (d.kernel != kernels::Kernel::NONE)
        kernels::run(d.kernel, state.re(), state.im(), state.len(), d.q0, d.q1);
    else
        apply(state, d.instr);
}

}  // namespace morvane
