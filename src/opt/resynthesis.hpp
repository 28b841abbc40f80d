#pragma once

// Table lookup and replacement: a window's operation looked up in the table by its evaluator key, the cheapest
// circuit of its class mapped onto the window's qubits and confirmed on the window's own matrix.

#include <cstdint>
#include <span>
#include <vector>

#include "circ/instr.hpp"
#include "opt/fast_rng.hpp"
#include "opt/gate_kinds.hpp"
#include "opt/table.hpp"

namespace morvane {

/// Counters of lookups, kept per thread.
struct LookupCounters {
    uint64_t lookups = 0, hits = 0, refused = 0;
};

/// What a lookup may return: only a cheaper circuit, or also another of the same cost (drawn at random, for the
/// search's moves that keep the cost).
enum class Move { IMPROVE, SIDEWAYS };

class Resynthesizer {
  public:
    /// `allowed` by gate handle: the gates that replacements may use.
    Resynthesizer(const ResynthesisTable &table, const GateInfo &info, std::vector<bool> allowed)
        : table_(table), info_(info), allowed_(std::move(allowed)) {}

    const GateInfo &info() const { return info_; }
    const ResynthesisTable &table() const { return table_; }
    const std::vector<bool> &allowed() const { return allowed_; }
    bool is_allowed(Gate16 g) const { return g.idx < allowed_.size() && allowed_[g.idx]; }
    uint32_t nqubits() const { return table_.nqubits(); }

    /// The cheapest circuit of the class of `window` (k local qubits, below the table's count), or for a sideways
    /// move a random other one of the same cost, into `best`; false when there is none. A circuit is confirmed on
    /// the window's matrix before it is returned, so that a collision of keys cannot change an operation.
    bool lookup(std::span<const Instr32> window, uint32_t k, Move move, FastRng &rng, LookupCounters &counters,
                std::vector<Instr32> &best, std::vector<Instr32> &scratch) const;

  private:
    bool allowed_all(std::span<const Instr32> instrs) const;

    const ResynthesisTable &table_;
    const GateInfo &info_;
    std::vector<bool> allowed_;
};

}  // namespace morvane
