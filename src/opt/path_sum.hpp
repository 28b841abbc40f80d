#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "circ/gate.hpp"

namespace morvane {

/// What an equivalence check found, and the evidence or the reason.
struct PathSumVerdict {
    enum class Kind : uint8_t { equivalent, not_equivalent, undecided };
    Kind kind = Kind::undecided;
    /// For not_equivalent, the first evidence found (basis states and what the circuits do to them); for
    /// undecided, why the check stopped; empty for equivalent.
    std::string detail;
};

/// Phases of the path sum are compared to within this many radians: the gate table resolves rotation angles no
/// finer than that, and it is far below what any device or text of an angle resolves.
constexpr double PATH_SUM_ANGLE_TOLERANCE = 1e-7;

/// Whether two circuits on `nqubits` qubits are equal up to a global phase, decided exactly on the path sum of the
/// first followed by the inverse of the second: each qubit's value is a Boolean polynomial over the input bits and
/// the path variables that Hadamard-like gates open, the phase a real polynomial over the same bits; the sum is
/// reduced by rules that keep its meaning (a path variable summed out where its phase is linear, or a quarter turn
/// plus a linear part), and the circuits are equal when nothing is left but the identity and a constant phase.
///
/// Each circuit is its gates in order and their qubits, flattened (gate i takes the next nqargs qubits). A gate is
/// read from its matrix: a permutation of basis states with phases (x, cx, swap, Toffolis, diagonal gates of any
/// angle), or a one-qubit gate written as phases around one or two Hadamards. Other gates leave it undecided, as do
/// sums the rules cannot reduce (when a few path variables are left, sample inputs are summed out to look for a
/// difference), and `deadline`.
PathSumVerdict path_sum_equivalence(uint32_t nqubits, std::span<const Gate16> a_gates,
                                    std::span<const uint32_t> a_qubits, std::span<const Gate16> b_gates,
                                    std::span<const uint32_t> b_qubits, std::chrono::steady_clock::time_point deadline);

}  // namespace morvane
