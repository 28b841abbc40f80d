#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "circ/instr.hpp"
#include "groups/permutation.hpp"
#include "search/ecc.hpp"
#include "search/evaluator.hpp"

namespace morvane {

/// One circuit of the table: its instructions (in the table's pool) and where it sits in its class's canonical
/// frame, as the evaluator placed it.
struct TableMember {
    uint32_t offset = 0;
    uint32_t len = 0;
    Permut32 front, back;
};

/// Every circuit of an ECC set filed under its evaluator key, so that any circuit on at most the set's qubits,
/// whatever its length, finds by one lookup the circuits of the set that implement the same operation up to
/// global phase and qubit relabelling, and each of them mapped onto its own qubits.
class ResynthesisTable {
  public:
    /// Files every circuit of `eccs` whose gates are all in `allowed` (any gate when `allowed` is empty), keyed by
    /// `evaluator`, which must have the set's qubit count. Circuits of a class keep only their instructions: the
    /// key and the placements say how each relates to the circuit looked up. Runs on the thread pool; polls.
    static ResynthesisTable build(const ECCs &eccs, const Evaluator &evaluator, std::span<const Gate16> allowed);

    const Evaluator &evaluator() const { return evaluator_; }
    uint32_t nqubits() const { return evaluator_.nqubits(); }
    size_t classes() const { return index_.size(); }
    size_t circuits() const { return members_.size(); }
    /// The gates that the filed circuits use, ascending.
    const std::vector<Gate16> &gates() const { return gates_; }

    /// The members of the class under key, shortest first; empty when there is none.
    std::span<const TableMember> find(uint64_t key) const;
    std::span<const Instr32> instrs(const TableMember &m) const { return {pool_.data() + m.offset, m.len}; }

  private:
    explicit ResynthesisTable(Evaluator evaluator) : evaluator_(std::move(evaluator)) {}

    Evaluator evaluator_;
    std::unordered_map<uint64_t, std::pair<uint32_t, uint32_t>> index_;  // key -> [begin, end) of members_
    std::vector<TableMember> members_;
    std::vector<Instr32> pool_;
    std::vector<Gate16> gates_;
};

/// The circuit `m` relabelled into the frame of a circuit placed at (front, back) under the same key, when it then
/// implements that circuit's operation exactly as it stands (no qubit permutation left over) on its first `k`
/// qubits; false otherwise. `out` receives the relabelled instructions.
bool map_member(std::span<const Instr32> member, const TableMember &m, Placement window, uint32_t k,
                std::vector<Instr32> &out);

}  // namespace morvane
