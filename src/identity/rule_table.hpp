#pragma once

// The rule table's filter of key shapes, shared by the table (rule_table.cpp), which sets a bit per key, and the
// rounds (rounds.hpp), which look a selection's bit up before canonicalizing it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "circ/instr.hpp"
#include "utils/mix.hpp"

namespace morvane {

/// Bits of the filter of key shapes.
constexpr unsigned KEY_FILTER_BITS = 20;

/// A hash of a swap-free circuit that relabelling and reordering leave unchanged, and so the same for the circuit
/// and its canonical representative: the multiset of its instructions, each seen as its gate and, per qubit
/// argument, the instruction before it on that wire (its gate and the argument the wire leaves it by). Reordering
/// only commutes instructions on disjoint qubits, which keeps every wire's order. None for a circuit with a swap
/// gate.
inline std::optional<uint64_t> shape_hash(const std::vector<Instr32> &instrs, Gate16 swap) {
    // Per qubit: the last instruction met on it, as (gate + 1) << 1 | argument, 0 before the first.
    std::array<uint64_t, 8> last{};
    uint64_t h = 0;
    for (Instr32 i : instrs) {
        const QArgs16 q = i.qargs();
        if (i.gate() == swap || (q.q0 != QArgs16::NONE && q.q0 >= 8) || (q.q1 != QArgs16::NONE && q.q1 >= 8))
            return std::nullopt;
        const uint64_t gate = i.gate().idx, args = q.len();
        uint64_t before[2] = {0, 0};
        if (q.q0 != QArgs16::NONE) {
            before[0] = last[q.q0];
            last[q.q0] = (gate + 1) << 1;
        }
        if (q.q1 != QArgs16::NONE) {
            before[1] = last[q.q1];
            last[q.q1] = (gate + 1) << 1 | 1;
        }
        h += mix64(mix64(gate << 8 | args) ^ (before[0] << 32 | before[1]));
    }
    return h;
}

inline size_t filter_bit(uint64_t gates) { return size_t(gates >> (64 - KEY_FILTER_BITS)); }

}  // namespace morvane
