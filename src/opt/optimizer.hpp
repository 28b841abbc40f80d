#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "circ/instr.hpp"
#include "opt/gate_kinds.hpp"
#include "opt/table.hpp"

namespace morvane {

struct OptimizeOptions {
    Cost cost = Cost::GATES;
    /// Search steps over all threads; 0 for no bound (then `timeout` bounds the run).
    uint64_t steps = 0;
    /// Seconds; 0 or less for no bound (then `steps` bounds the run).
    double timeout = 0;
    uint64_t seed = 0;
    /// Threads of the search; 0 for the thread pool's count.
    uint32_t threads = 0;
    /// Most gates in one window.
    uint32_t max_window = 14;
    /// Per 100,000 steps: perturbations (a gate and its adjoint inserted) and moves of a phase gate to another
    /// place that holds its parity. Measured on the Clifford+T suite: together they take about 10 gates off the
    /// suite's total, and the moves bring T-counts to what rotation merging across whole programs gives.
    uint32_t perturb_rate = 400, move_rate = 1000;
    /// A chain goes on from its own circuit while it costs at most this many plain gates more than the best one;
    /// beyond, it starts again from the best.
    uint32_t slack = 4;
};

struct OptimizeStats {
    uint64_t steps = 0;
    /// Windows looked up in the table, windows whose operation it holds, and windows replaced.
    uint64_t lookups = 0, hits = 0, replacements = 0;
    /// Replacements refused because the window's own matrix disagreed (a collision of keys).
    uint64_t refused = 0;
    double seconds = 0;
    /// (seconds, cost) each time the best circuit improved, the first entry being the start.
    std::vector<std::pair<double, uint64_t>> trace;
    bool interrupted = false;
};

struct OptimizeResult {
    std::vector<Instr32> circuit;
    OptimizeStats stats;
};

/// The optimizer: rotation merging, then a search over windows of the circuit on at most the table's qubits, each
/// looked up in the table and replaced by the cheapest circuit of its class, with moves that keep the cost so that
/// new windows form. Several chains run at once, one per thread, and meet now and then on the best circuit.
class Optimizer {
  public:
    explicit Optimizer(ResynthesisTable table) : table_(std::move(table)) {}

    const ResynthesisTable &table() const { return table_; }

    /// The cheapest circuit found for `circuit` (qubits below 255) using only `gates` and the gates of `circuit`.
    /// Deterministic for the same options, thread count and step bound. Stops early on interrupt, with the best
    /// circuit so far and `stats.interrupted` set (the interrupt stays requested).
    OptimizeResult optimize(std::span<const Instr32> circuit, std::span<const Gate16> gates,
                            const OptimizeOptions &options) const;

    /// The cheapest circuit of the table equivalent to `window` (qubits below the table's count) under `cost`, mapped
    /// onto the window's qubits and confirmed on its matrix; none when the table has nothing cheaper.
    std::optional<std::vector<Instr32>> resynthesize(std::span<const Instr32> window, Cost cost) const;

  private:
    ResynthesisTable table_;
};

}  // namespace morvane
