#pragma once

// The search that moves on when nothing improves: one chain per thread draws windows at random and replaces them
// (cheaper circuits, and now and then others of the same cost), perturbs its circuit now and then, and moves phase
// gates to other places that hold their parity; the chains meet every few thousand steps on the cheapest circuit.

#include <chrono>
#include <cstdint>
#include <utility>
#include <string>
#include <utility>
#include <vector>

#include "circ/instr.hpp"
#include "opt/gate_kinds.hpp"
#include "opt/phase_fold.hpp"
#include "opt/resynthesis.hpp"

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
    /// Most gates in one window (measured on the Clifford+T suite: 20 takes a few gates more off than 14 or 28).
    uint32_t max_window = 20;
    /// Per 100,000 steps: perturbations (a gate and its adjoint inserted) and moves of a phase gate to another
    /// place that holds its parity. Measured on the Clifford+T suite: together they take about 10 gates off the
    /// suite's total, and the moves bring T-counts to what rotation merging across whole programs gives.
    uint32_t perturb_rate = 400, move_rate = 1000;
    /// A chain goes on from its own circuit while it costs at most as much as this many of the dearest gates more
    /// than the best one; beyond, it starts again from the best.
    uint32_t slack = 4;
    /// Makes the run's rotation gate for a new angle, so that rotations by any angles merge into one; empty when
    /// the run writes phases with its fixed gates only. Called on the calling thread before the search.
    MakePhase make_phase;
    /// Keeps each pass's circuit in the result, so that a run whose output fails its check can tell which pass
    /// broke it.
    bool keep_passes = false;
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
    /// With `keep_passes`: the circuit after each pass before the search, by the pass's name, in order.
    std::vector<std::pair<std::string, std::vector<Instr32>>> passes;
};

/// Runs the chains from `circuit` until the step bound, the timeout (counted from `started`) or an interrupt, and
/// returns the cheapest circuit met. Deterministic for the same options and thread count under a step bound.
/// `result.stats.trace` and `seconds` count from `started`.
OptimizeResult search(std::vector<Instr32> circuit, const Resynthesizer &resynth, const PhaseSynthesis &synthesis,
                      const OptimizeOptions &options, std::chrono::steady_clock::time_point started);

}  // namespace morvane
