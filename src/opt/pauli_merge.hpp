#pragma once

#include <span>
#include <vector>

#include "circ/instr.hpp"
#include "opt/gate_kinds.hpp"
#include "opt/phase_fold.hpp"

namespace morvane {

/// Rotation merging across Clifford gates. Every phase gate by an angle that is not a multiple of pi/2 is a rotation
/// about the Pauli operator its qubit's Z becomes when the Clifford gates before it (h, s, cx, sx and any other gate
/// whose matrix maps Paulis to Paulis) are moved to the end of the circuit. A rotation merges into the last earlier
/// one about the same Pauli when everything between them commutes with it: the other rotations, and the other gates
/// through the Paulis of their qubits. The total is written where the first one stands, and the others go. This
/// joins what rotation merging within Hadamard-free regions cannot: phases that meet across h gates.
///
/// A merge is made only when the total's gates cost no more under the run's cost, and add no T gate, than the gates
/// it replaces. Exact up to a global phase; the circuit comes back unchanged when a total cannot be written.
std::vector<Instr32> merge_across_cliffords(std::span<const Instr32> circuit, const GateInfo &info,
                                            const PhaseSynthesis &synthesis);
/// merge_across_cliffords that writes a total no product makes with a gate `make` makes for it, added to `info` and
/// `synthesis` (see fold_phases).
std::vector<Instr32> merge_across_cliffords(std::span<const Instr32> circuit, GateInfo &info,
                                            PhaseSynthesis &synthesis, const MakePhase &make);

}  // namespace morvane
