#pragma once

// Toffoli pairs made relative-phase. A Toffoli that is undone later, with nothing in between that minds a diagonal on
// its three qubits, can be written up to a diagonal D, provided its partner absorbs D: the pair costs two 4-T
// relative-phase Toffolis (9 gates each) instead of two full ones (15 each). Neither half of the pair is cheaper
// alone, so no window lookup or rotation merging finds it, and the tables that hold a 9-gate Toffoli are too large
// to build: the pass looks for the pairs themselves, on the windows' matrices.

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "circ/instr.hpp"
#include "opt/gate_kinds.hpp"

namespace morvane {

/// The circuit with every pair found replaced while the cost under `info` falls: a convex window W1 on three qubits
/// whose operation is a Toffoli up to a diagonal, later gates that keep each of its qubits at its value (phases,
/// cx and x that undo themselves, anything off those qubits), then a window W2 on the same qubits. W1 becomes a
/// relative-phase Toffoli R and W2 a circuit C with C = W2·W1·R†, when C is one of the relative-phase Toffolis too
/// and R and C cost less than W1 and W2. Every replacement is confirmed on the windows' matrices, so the circuit keeps
/// its operation up to a global phase. The circuit comes back as it was when `allowed` (by gate handle) lacks h, t,
/// tdg or cx. Stops looking at `deadline`, with the pairs found so far.
std::vector<Instr32> relative_phase_pairs(std::span<const Instr32> circuit, const GateInfo &info,
                                          const std::vector<bool> &allowed,
                                          std::chrono::steady_clock::time_point deadline);

}  // namespace morvane
