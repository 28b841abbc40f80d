#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "circ/instr.hpp"
#include "opt/gate_kinds.hpp"

namespace morvane {

/// A hash of bit sets held as words (parities of path variables, Paulis' X and Z bits).
struct WordsHash {
    size_t operator()(const std::vector<uint64_t> &words) const noexcept {
        uint64_t h = 0x9e3779b97f4a7c15ull;
        for (uint64_t w : words)
            h = (h ^ w) * 0xff51afd7ed558ccdull + (h >> 29);
        return size_t(h);
    }
};

/// Writes phase rotations with the phase gates of a run: the cheapest product of at most four of them that makes
/// an angle (of the gates by multiples of pi/4 only, when the run has more than a few phase gates), else one gate
/// by that angle.
class PhaseSynthesis {
  public:
    explicit PhaseSynthesis(const GateInfo &info);
    /// The gates whose phases add up to `angle` (mod 2pi), cheapest first found; none when no product makes it.
    std::optional<std::vector<Gate16>> gates_for(double angle) const;
    /// Writes the angle of a phase gate of `info` (a rotation made during the run) as that gate from now on.
    void add_single(Gate16 g, const GateInfo &info);

  private:
    struct Option {
        double angle;
        uint64_t weight;
        std::vector<Gate16> gates;
    };
    void add_option(std::vector<Option> &to, double angle, uint64_t weight, const std::vector<Gate16> &gates);
    /// Products, a handful of angles, scanned.
    std::vector<Option> products_;
    /// Single gates by any angle, ascending by angle.
    std::vector<Option> singles_;
};

/// Makes the run's rotation gate for an angle (a relative phase), when the run has one (rz, p or u1 by any angle).
using MakePhase = std::function<std::optional<Gate16>(double angle)>;

/// Whether the run may still make phase gates (the gate table holds 65,536 gates in all).
bool may_make(const GateInfo &info);
/// The gates for a phase `angle`: the cheapest product of the run's phase gates, or a gate `make` makes for it
/// (added to `info` and `synthesis`) where no single gate has it; none when neither makes it. Calls `make` on the
/// calling thread.
std::optional<std::vector<Gate16>> gates_or_made(double angle, GateInfo &info, PhaseSynthesis &synthesis,
                                                 const MakePhase &make);

/// The circuit with merged phases written: the phase gate at a position belongs to term `term_at[pos]` (-1: to
/// none); a term with `gates` has them written at its anchor, on that gate's qubit, and its other gates go; a term
/// without keeps its gates as they were.
std::vector<Instr32> write_merged(std::span<const Instr32> circuit, std::span<const int64_t> term_at,
                                  std::span<const uint32_t> anchors,
                                  const std::vector<std::optional<std::vector<Gate16>>> &gates);

/// Rotation merging (phase folding): follows every qubit's value as a parity of path variables (x and cx change
/// parities, any other non-phase gate starts a new variable on its qubits), adds up the phases applied to each
/// parity, and writes each parity's total once, with `synthesis`, where the parity first received a phase; the
/// other phase gates of that parity go. A parity whose total has no cheaper form keeps its gates as they were.
/// Exact up to a global phase.
std::vector<Instr32> fold_phases(std::span<const Instr32> circuit, const GateInfo &info,
                                 const PhaseSynthesis &synthesis);
/// fold_phases that writes a total no product makes with a gate `make` makes for it, added to `info` and
/// `synthesis`: rotations by any angles merge into one. Calls `make` on the calling thread, in circuit order.
std::vector<Instr32> fold_phases(std::span<const Instr32> circuit, GateInfo &info, PhaseSynthesis &synthesis,
                                 const MakePhase &make);

/// Moves one phase gate (chosen by `random`) to another place where a qubit holds the parity it acts on, written as
/// its adjoint where the qubit holds the complement (when `allowed`, by gate handle, admits it). The circuit keeps
/// its operation up to a global phase and its cost, and changes shape: a move no window can make. False when the
/// circuit has no such gate or place.
bool move_phase(std::vector<Instr32> &circuit, const GateInfo &info, const std::vector<bool> &allowed,
                uint64_t random);

}  // namespace morvane
