#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "circ/instr.hpp"
#include "opt/gate_kinds.hpp"

namespace morvane {

/// Writes phase rotations with the phase gates of a run: the cheapest product of at most four of them that makes
/// an angle, remembered per angle.
class PhaseSynthesis {
  public:
    explicit PhaseSynthesis(const GateInfo &info);
    /// The gates whose phases add up to `angle` (mod 2pi), cheapest first found; none when no product of at most
    /// four phase gates makes it.
    std::optional<std::vector<Gate16>> gates_for(double angle) const;

  private:
    struct Option {
        double angle;
        uint64_t weight;
        std::vector<Gate16> gates;
    };
    std::vector<Option> options_;
};

/// Rotation merging (phase folding): follows every qubit's value as a parity of path variables (x and cx change
/// parities, any other non-phase gate starts a new variable on its qubits), adds up the phases applied to each
/// parity, and writes each parity's total once, with `synthesis`, where the parity first received a phase; the
/// other phase gates of that parity go. A parity whose total has no cheaper form keeps its gates as they were.
/// Exact up to a global phase.
std::vector<Instr32> fold_phases(std::span<const Instr32> circuit, const GateInfo &info,
                                 const PhaseSynthesis &synthesis);

/// Moves one phase gate (chosen by `random`) to another place where a qubit holds the parity it acts on, written as
/// its adjoint where the qubit holds the complement (when `allowed`, by gate handle, admits it). The circuit keeps
/// its operation up to a global phase and its cost, and changes shape: a move no window can make. False when the
/// circuit has no such gate or place.
bool move_phase(std::vector<Instr32> &circuit, const GateInfo &info, const std::vector<bool> &allowed,
                uint64_t random);

}  // namespace morvane
