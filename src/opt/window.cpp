/*
 * Picks a few qubits around a starting gate, collects the gates on them that can be moved
 * together, and splices a replacement in at the start. The qubits are chosen first, since the scan
 * needs them fixed to tell which gates are inside and which only block. The partition repeats both
 * steps along the circuit and shares one record of taken gates, so no gate lands in two windows.
 */
#include "opt/window.hpp"

#include <algorithm>

namespace morvane {

namespace {

int local_of(const uint8_t *qubits, uint32_t k, uint8_t q) {
    for (uint32_t i = 0; i < k; ++i)
        if (qubits[i] == q)
            return int(i);
    return -1;
}

/// find_window over the gates not yet `taken` (a gate taken counts as left out).
void scan(std::span<const Instr32> circuit, uint32_t start, uint32_t limit, uint32_t span, const GateInfo &info,
          Window &w, const std::vector<bool> *taken) {
    w.positions.clear();
    w.local.clear();
    uint8_t state[LocalUnitary::MAX_QUBITS] = {};  // 0: free, else the axis of the gates that may still pass
    uint32_t full = 0;
    const uint32_t all = (1u << w.k) - 1, n = uint32_t(circuit.size());
    if (span == 0)
        span = 4 * limit + 32;
    // Summed in 64 bits so that a start near the top of the range cannot wrap. With the default
    // span, a limit of 8 looks at 64 positions.
    const uint32_t reach = uint32_t(std::min<uint64_t>(n, uint64_t(start) + span));
    uint8_t q[2];
    for (uint32_t j = start; j < reach && full != all && w.positions.size() < limit; ++j) {
        const int c = qubits_of(circuit[j], q);
        const GateKind &kind = info.kind(circuit[j].gate());
        // A one-qubit gate gets 0 in the second slot just to satisfy the l[1] >= 0 test; the slot
        // loops stop at c and never use it.
        const int l[2] = {local_of(w.qubits, w.k, q[0]), c == 2 ? local_of(w.qubits, w.k, q[1]) : 0};
        bool take = kind.windowed && l[0] >= 0 && l[1] >= 0 && !(taken && (*taken)[j]);
        for (int slot = 0; slot < c && take; ++slot) {
            const uint8_t st = state[l[slot]];
            // Two gates of axis ANY are not assumed to commute, so equal axes are not enough.
            take = st == 0 || (st == kind.axis[slot] && st != GateKind::ANY);
        }
        if (take) {
            w.positions.push_back(j);
            w.local.push_back(Instr32(circuit[j].gate(), QArgs16(uint8_t(l[0]), c == 2 ? uint8_t(l[1]) : QArgs16::NONE)));
            continue;
        }
        for (int slot = 0; slot < c; ++slot) {
            if (l[slot] < 0)
                continue;
            uint8_t &st = state[l[slot]];
            // The first blocker sets the axis and a second one of another axis turns it into ANY,
            // after which nothing passes on that qubit. Once all k qubits are there, the scan can
            // stop.
            st = st == 0 || st == kind.axis[slot] ? kind.axis[slot] : uint8_t(GateKind::ANY);
            if (st == GateKind::ANY)
                full |= 1u << l[slot];
        }
    }
}

}  // namespace

uint32_t window_qubits(std::span<const Instr32> circuit, uint32_t start, uint32_t want,
                       uint8_t out[LocalUnitary::MAX_QUBITS]) {
    uint8_t q[2];
    uint32_t k = uint32_t(qubits_of(circuit[start], q));
    if (k > want)
        return 0;
    std::copy(q, q + k, out);
    const uint32_t n = uint32_t(circuit.size());
    for (uint32_t j = start + 1; j < n && j < start + 24 && k < want; ++j) {
        const int c = qubits_of(circuit[j], q);
        // Exactly one qubit must be inside already. From cx(0,1), a cx(3,4) is passed over and a
        // following cx(1,2) adds qubit 2; gates passed over are not revisited.
        if (c == 2 && (local_of(out, k, q[0]) >= 0) != (local_of(out, k, q[1]) >= 0)) {
            const uint8_t added = local_of(out, k, q[0]) >= 0 ? q[1] : q[0];
            out[k++] = added;
        }
    }
    return k;
}

void find_window(std::span<const Instr32> circuit, uint32_t start, uint32_t limit, const GateInfo &info,
                 Window &out, uint32_t reach) {
    scan(circuit, start, limit, reach, info, out, nullptr);
}

void replace_window(std::span<const Instr32> circuit, const Window &w, std::span<const Instr32> replacement,
                    std::vector<Instr32> &out) {
    // The window must hold at least one gate, and out must not be the storage behind circuit or
    // replacement, since it is cleared before they are read.
    const uint32_t start = w.positions.front();
    out.clear();
    out.insert(out.end(), circuit.begin(), circuit.begin() + start);
    for (Instr32 r : replacement)
        out.push_back(on_circuit_qubits(r, w.qubits));
    size_t p = 0;
    for (uint32_t j = start; j < circuit.size(); ++j) {
        // One cursor suffices because positions ascend: with positions {2, 5} in seven gates, the
        // result is 0, 1, the replacement, 3, 4, 6.
        if (p < w.positions.size() && w.positions[p] == j) {
            ++p;
            continue;
        }
        out.push_back(circuit[j]);
    }
}

std::vector<Window> partition(std::span<const Instr32> circuit, uint32_t max_qubits, uint32_t limit,
                              const GateInfo &info) {
    std::vector<Window> out;
    std::vector<bool> taken(circuit.size(), false);
    for (uint32_t start = 0; start < circuit.size(); ++start) {
        if (taken[start])
            continue;
        Window w;
        w.k = window_qubits(circuit, start, max_qubits, w.qubits);
        if (w.k == 0) {
            taken[start] = true;  // a gate wider than any window stays as it is
            continue;
        }
        // Gates of earlier windows still block their qubits here, so a later window cannot pull a
        // gate across one that it does not commute with.
        scan(circuit, start, limit, FAR_REACH, info, w, &taken);
        for (uint32_t p : w.positions)
            taken[p] = true;
        out.push_back(std::move(w));
    }
    return out;
}

}  // namespace morvane
