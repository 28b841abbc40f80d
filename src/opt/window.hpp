#pragma once

// Windows: convex groups of a circuit's gates on a few qubits, which can be taken out and replaced by an equivalent
// circuit written where the window starts. The search draws them at random; the partition covers a circuit with
// them.

#include <cstdint>
#include <span>
#include <vector>

#include "circ/instr.hpp"
#include "opt/gate_kinds.hpp"
#include "opt/unitary.hpp"

namespace morvane {

/// The qubits of an instruction that are present, into out; returns how many.
inline int qubits_of(Instr32 i, uint8_t out[2]) {
    int n = 0;
    if (i.qargs().q0 != QArgs16::NONE)
        out[n++] = i.qargs().q0;
    if (i.qargs().q1 != QArgs16::NONE)
        out[n++] = i.qargs().q1;
    return n;
}

struct Window {
    /// Positions of the window's gates in the circuit, ascending; the first is where the window starts.
    std::vector<uint32_t> positions;
    /// The gates on local qubits: circuit qubit qubits[i] is local qubit i.
    std::vector<Instr32> local;
    uint8_t qubits[LocalUnitary::MAX_QUBITS] = {};
    uint32_t k = 0;
};

/// The qubits of a window that starts at `start`: the gate's own, then the outside qubits of the next gates that
/// meet them, up to `want`. Returns how many (0 when the gate alone has more than `want`).
uint32_t window_qubits(std::span<const Instr32> circuit, uint32_t start, uint32_t want,
                       uint8_t out[LocalUnitary::MAX_QUBITS]);

/// The gates on the window's qubits from `start` on, in order, at most `limit` of them, until every qubit is blocked
/// by a gate left out (gates that are not windowed always are). A gate left out blocks its qubits for the gates that
/// do not commute with it there (on a qubit, diagonal gates commute with diagonal gates, and x-like ones with x-like
/// ones), so every gate taken can move back past the gates left out before it: the window is convex and its
/// replacement goes where it starts.
/// The scan ends `reach` positions after `start`, by default a few times `limit` (windows of nearby gates).
/// `out.qubits` and `out.k` must be set.
void find_window(std::span<const Instr32> circuit, uint32_t start, uint32_t limit, const GateInfo &info,
                 Window &out, uint32_t reach = 0);

/// A reach for windows whose gates meet across a long stretch on other qubits (an h before and after a row of
/// Toffolis that leave its qubit alone cancel), still bounded so that a window whose qubits stay idle costs a
/// bounded scan. Measured on GF(2^n) multipliers: the default reach finds no such pair beyond 8 bits.
constexpr uint32_t FAR_REACH = 1024;

/// A gate on a window's local qubits, on the circuit's qubits instead.
inline Instr32 on_circuit_qubits(Instr32 local, const uint8_t qubits[LocalUnitary::MAX_QUBITS]) {
    const QArgs16 q = local.qargs();
    return Instr32(local.gate(), QArgs16(qubits[q.q0], q.q1 == QArgs16::NONE ? q.q1 : qubits[q.q1]));
}

/// The circuit with the window's gates taken out and `replacement` (on the window's local qubits) written where the
/// window starts, into `out`.
void replace_window(std::span<const Instr32> circuit, const Window &w, std::span<const Instr32> replacement,
                    std::vector<Instr32> &out);

/// A partition of the circuit into windows of at most `max_qubits` qubits and `limit` gates, left to right: each
/// window starts at the first gate no window holds yet and takes what it can of the gates after it, within
/// FAR_REACH.
std::vector<Window> partition(std::span<const Instr32> circuit, uint32_t max_qubits, uint32_t limit,
                              const GateInfo &info);

}  // namespace morvane
