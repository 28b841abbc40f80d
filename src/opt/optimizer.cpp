#include "opt/optimizer.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "opt/pauli_merge.hpp"
#include "opt/phase_fold.hpp"
#include "opt/relative_phase.hpp"
#include "opt/resynthesis.hpp"
#include "opt/unitary.hpp"
#include "opt/window.hpp"
#include "utils/failure.hpp"
#include "utils/interrupt.hpp"

namespace morvane {

namespace {

/// The gates that a run knows: those it may write, the table's and the circuit's.
std::vector<Gate16> known_gates(std::span<const Gate16> gates, const ResynthesisTable &table,
                                std::span<const Instr32> circuit) {
    std::vector<Gate16> known(gates.begin(), gates.end());
    known.insert(known.end(), table.gates().begin(), table.gates().end());
    for (Instr32 i : circuit)
        known.push_back(i.gate());
    return known;
}

std::vector<bool> allowed_gates(std::span<const Gate16> gates, std::span<const Instr32> circuit) {
    std::vector<bool> allowed;
    auto allow = [&](Gate16 g) {
        if (allowed.size() <= g.idx)
            allowed.resize(size_t(g.idx) + 1);
        allowed[g.idx] = true;
    };
    for (Gate16 g : gates)
        allow(g);
    for (Instr32 i : circuit)
        allow(i.gate());
    return allowed;
}

/// Window partition and table lookup: every window of a partition replaced by the cheapest circuit of its class.
/// The windows interleave, so the replacements are written in one pass over the circuit as it was: each where its
/// window starts. That is sound together as it is for each alone: a gate moves back only past gates its window's
/// scan left out and found commuting with it, whichever window those belong to.
std::vector<Instr32> resynthesize_partition(const std::vector<Instr32> &circuit, const Resynthesizer &resynth,
                                            uint32_t max_window, std::chrono::steady_clock::time_point deadline) {
    const uint32_t k = std::min<uint32_t>(resynth.nqubits(), LocalUnitary::MAX_QUBITS);
    FastRng rng(0);
    LookupCounters counters;
    std::vector<Instr32> scratch;
    const std::vector<Window> windows = partition(circuit, k, max_window, resynth.info());
    std::vector<std::optional<std::vector<Instr32>>> replacement(windows.size());
    constexpr uint32_t NONE = UINT32_MAX;
    std::vector<uint32_t> window_at(circuit.size(), NONE);  // the window whose replacement starts at a position
    std::vector<bool> replaced(circuit.size(), false);
    for (size_t i = 0; i < windows.size(); ++i) {
        poll();
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        const Window &w = windows[i];
        std::vector<Instr32> best;
        if (w.local.size() < 2 || !resynth.lookup(w.local, w.k, Move::IMPROVE, rng, counters, best, scratch))
            continue;
        for (Instr32 &r : best)
            r = on_circuit_qubits(r, w.qubits);
        replacement[i] = std::move(best);
        window_at[w.positions.front()] = uint32_t(i);
        for (uint32_t p : w.positions)
            replaced[p] = true;
    }
    std::vector<Instr32> out;
    for (uint32_t p = 0; p < circuit.size(); ++p) {
        if (window_at[p] != NONE)
            out.insert(out.end(), replacement[window_at[p]]->begin(), replacement[window_at[p]]->end());
        else if (!replaced[p])
            out.push_back(circuit[p]);
    }
    return out;
}

}  // namespace

OptimizeResult Optimizer::optimize(std::span<const Instr32> circuit, std::span<const Gate16> gates,
                                   const OptimizeOptions &options) const {
    if (options.steps == 0 && options.timeout <= 0)
        fail("An optimization needs a step bound or a timeout");
    const auto started = std::chrono::steady_clock::now();
    // The first passes stop where the time is up; the search then only takes its best of what they made.
    const auto deadline = options.timeout > 0 ? started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                               std::chrono::duration<double>(options.timeout))
                                              : std::chrono::steady_clock::time_point::max();
    GateInfo info(known_gates(gates, table_, circuit), options.cost, table_.gates());
    PhaseSynthesis synthesis(info);
    const Resynthesizer resynth(table_, info, allowed_gates(gates, circuit));
    auto fold = [&](const std::vector<Instr32> &c) {
        return options.make_phase ? fold_phases(c, info, synthesis, options.make_phase)
                                  : fold_phases(c, info, synthesis);
    };
    auto across = [&](const std::vector<Instr32> &c) {
        return options.make_phase ? merge_across_cliffords(c, info, synthesis, options.make_phase)
                                  : merge_across_cliffords(c, info, synthesis);
    };

    std::vector<std::pair<std::string, std::vector<Instr32>>> kept;
    const auto passed = [&](const char *name, const std::vector<Instr32> &c) {
        if (options.keep_passes)
            kept.emplace_back(name, c);
    };
    std::vector<Instr32> c = relative_phase_pairs(circuit, info, resynth.allowed(), deadline);
    passed("Toffoli pairs made relative-phase", c);
    c = fold(c);
    passed("rotation merging", c);
    c = across(c);
    passed("rotation merging across Cliffords", c);
    c = resynthesize_partition(c, resynth, options.max_window, deadline);
    passed("window partition", c);
    c = across(fold(c));
    passed("rotation merging after the partition", c);
    const uint64_t start_cost = info.weight(circuit), cost = info.weight(c);
    const double passes = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    OptimizeResult result = search(std::move(c), resynth, synthesis, options, started);
    auto &trace = result.stats.trace;
    // The search's chains merge rotations within Hadamard-free regions only; its windows also bring together
    // rotations that meet across Cliffords.
    if (std::vector<Instr32> merged = across(fold(result.circuit)); info.weight(merged) < info.weight(result.circuit)) {
        result.circuit = std::move(merged);
        trace.emplace_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                           info.weight(result.circuit));
    }
    if (cost != start_cost)
        trace.insert(trace.begin(), {passes, cost});
    trace.insert(trace.begin(), {0.0, start_cost});
    result.passes = std::move(kept);
    return result;
}

std::optional<std::vector<Instr32>> Optimizer::resynthesize(std::span<const Instr32> window, Cost cost) const {
    uint32_t k = 0;
    for (Instr32 i : window) {
        if (i.largest_qubit() >= table_.nqubits())
            fail("A window's qubits must lie below the table's qubit count");
        k = std::max<uint32_t>(k, uint32_t(i.largest_qubit()) + 1);
    }
    const std::vector<Gate16> known = known_gates({}, table_, window);
    const GateInfo info(known, cost);
    const Resynthesizer resynth(table_, info, allowed_gates(known, window));
    FastRng rng(0);
    LookupCounters counters;
    std::vector<Instr32> best, scratch;
    if (!resynth.lookup(window, k, Move::IMPROVE, rng, counters, best, scratch))
        return std::nullopt;
    return best;
}

}  // namespace morvane
