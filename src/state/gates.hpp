#pragma once

#include <cstdint>
#include <span>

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

/// An instruction prepared for repeated application to states of one length: its kernel, or NONE when it takes
/// the checked path (a gate without kernel, or qubits the kernel cannot take, whose failure that path reports).
struct DecodedInstr {
    kernels::Kernel kernel;
    uint8_t q0, q1;
    Instr32 instr;
};
/// Decodes instr for states of the length of `state`.
DecodedInstr decode(Instr32 instr, const StateVec &state);
/// decode of the instruction's adjoint (same qubits), given the instruction decoded for the same length.
DecodedInstr decode_adjoint(const DecodedInstr &d, const StateVec &state);

/// gate.adjoint(); for the nine kernel gates without taking the gate table's lock (their adjoints are read once).
Gate16 kernel_aware_adjoint(Gate16 gate);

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
