#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "circ/gate.hpp"
#include "circ/instr.hpp"
#include "opt/unitary.hpp"

namespace morvane {

/// What the optimizer needs to know of a gate beyond its matrix.
struct GateKind {
    enum Role : uint8_t { OTHER, PHASE, X, CX, SWAP };
    Role role = OTHER;
    /// For PHASE: the relative phase of the diagonal, in [0, 2pi).
    double angle = 0;
    /// Counts toward the T-count: a phase by an odd multiple of pi/4.
    bool t_like = false;
    bool two_qubit = false;
    /// How the gate acts on each of its qubits, for commuting it past others: diagonal (Z), a function of X (X), or
    /// neither. Gates of the same axis on a qubit commute there.
    enum Axis : uint8_t { Z = 1, XAXIS = 2, ANY = 3 };
    Axis axis[2] = {ANY, ANY};
    /// Windows may hold the gate: the table has circuits with it. Other gates (rotations by angles the table does
    /// not know) are walls for windows, left to rotation merging.
    bool windowed = true;
};

/// An angle in [0, 2pi), and 0 within 1e-9 of a whole turn.
double normalize_angle(double a);

/// What to minimize: the primary count first, then the others as tie-breaks.
enum class Cost : uint8_t { GATES, T, CX };

/// The gates of one run, classified once: their kinds, matrices and weights under the run's cost.
class GateInfo {
  public:
    /// `table_gates`, when not empty, are the gates that windows may hold (see GateKind::windowed).
    GateInfo(std::span<const Gate16> gates, Cost cost, std::span<const Gate16> table_gates = {});
    /// The same gates, weighed by another cost.
    GateInfo with_cost(Cost cost) const;
    /// Adds a gate made during the run (a rotation by a new angle), not windowed. Only while no other thread reads.
    void add(Gate16 g);

    const GateKind &kind(Gate16 g) const { return kinds_[g.idx]; }
    uint64_t weight(Gate16 g) const { return weights_[g.idx]; }
    uint64_t weight(std::span<const Instr32> instrs) const {
        uint64_t w = 0;
        for (Instr32 i : instrs)
            w += weights_[i.gate().idx];
        return w;
    }
    uint64_t weight(std::span<const Gate16> gates) const {
        uint64_t w = 0;
        for (Gate16 g : gates)
            w += weights_[g.idx];
        return w;
    }
    const GateMatrices &matrices() const { return matrices_; }
    /// The phase gates among the gates, each once.
    const std::vector<Gate16> &phase_gates() const { return phase_gates_; }
    /// The gates given, each once.
    const std::vector<Gate16> &gates() const { return gates_; }
    Cost cost() const { return cost_; }
    /// The adjoint of one of the gates, read once.
    Gate16 adjoint(Gate16 g) const { return adjoints_[g.idx]; }

    /// The weight of one gate under a cost: the primary count in the high bits, gates and the other count below.
    static uint64_t weight_of(const GateKind &k, Cost cost);

  private:
    void add(Gate16 g, bool windowed);

    Cost cost_;
    std::vector<GateKind> kinds_;
    std::vector<uint64_t> weights_;
    std::vector<Gate16> phase_gates_;
    std::vector<Gate16> adjoints_;
    std::vector<Gate16> gates_;
    GateMatrices matrices_;
};

/// The kind of a gate, read off its matrix (x, cx and swap up to a global phase).
GateKind classify(const GateMatrix &m);

}  // namespace morvane
