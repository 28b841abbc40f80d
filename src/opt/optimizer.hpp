#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "circ/instr.hpp"
#include "opt/gate_kinds.hpp"
#include "opt/search.hpp"
#include "opt/table.hpp"

namespace morvane {

/// The optimizer: a pipeline of passes over a whole circuit (any qubits below 255), with the circuits of an ECC set
/// as its rules. See optimize().
class Optimizer {
  public:
    explicit Optimizer(ResynthesisTable table) : table_(std::move(table)) {}

    const ResynthesisTable &table() const { return table_; }

    /// The cheapest circuit found for `circuit` using only `gates` and the gates of `circuit`: rotation merging,
    /// then every window of a partition of the circuit resynthesized, then the search. Deterministic for the same
    /// options, thread count and step bound. Stops early on interrupt, with the best circuit so far and
    /// `stats.interrupted` set (the interrupt stays requested).
    OptimizeResult optimize(std::span<const Instr32> circuit, std::span<const Gate16> gates,
                            const OptimizeOptions &options) const;

    /// The cheapest circuit of the table equivalent to `window` (qubits below the table's count) under `cost`, mapped
    /// onto the window's qubits and confirmed on its matrix; none when the table has nothing cheaper.
    std::optional<std::vector<Instr32>> resynthesize(std::span<const Instr32> window, Cost cost) const;

  private:
    ResynthesisTable table_;
};

}  // namespace morvane
