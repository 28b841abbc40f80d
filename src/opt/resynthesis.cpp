/*
 * Turns a window's key into candidate circuits, filters them by weight and allowed gates, and maps
 * the survivors onto the window's qubits. One winner is kept while scanning, and only that one is
 * checked by matrix. A failed check ends the lookup with no second choice, so `best` means
 * something only when the result is true.
 */
#include "opt/resynthesis.hpp"

#include <algorithm>

#include "opt/unitary.hpp"
#include "utils/failure.hpp"

namespace morvane {

bool Resynthesizer::allowed_all(std::span<const Instr32> instrs) const {
    for (Instr32 i : instrs)
        if (!is_allowed(i.gate()))
            return false;
    return true;
}

bool Resynthesizer::lookup(std::span<const Instr32> window, uint32_t k, Move move, FastRng &rng,
                           LookupCounters &counters, std::vector<Instr32> &best,
                           std::vector<Instr32> &scratch) const {
    ++counters.lookups;
    Evaluation e;
    try {
        e = table_.evaluator().evaluate_multiple(window);
    } catch (const InternalFailure &) {
        return false;  // a window the evaluator cannot place; another window will do
    }
    const std::span<const TableMember> members = table_.find(e.key_state.hash_value());
    if (members.empty())
        return false;
    ++counters.hits;
    const uint64_t window_cost = info_.weight(window);
    uint64_t best_cost = window_cost;
    // Counts mapped candidates at the current best cost. The n-th replaces the choice with chance
    // 1/n, so of three ties the first survives with 1/2 · 2/3 = 1/3, like the others.
    uint32_t ties = 0;
    bool found = false;
    for (const TableMember &m : members) {
        // Members come shortest first; under the gate count nothing longer than the window is cheaper.
        if ((info_.cost() == Cost::GATES && m.len > window.size()) || m.len > window.size() + 4)
            break;
        const std::span<const Instr32> instrs = table_.instrs(m);
        const uint64_t c = info_.weight(instrs);
        // Weight and gates are tested first, which spares the mapping below for members that
        // cannot win.
        if (c > best_cost || (c == window_cost && move == Move::IMPROVE) || !allowed_all(instrs))
            continue;
        for (const Placement &p : e.placements) {
            if (!map_member(instrs, m, p, k, scratch))
                continue;
            // A sideways move must change something, so a member that maps to the window itself is
            // dropped.
            if (c == window_cost && std::equal(scratch.begin(), scratch.end(), window.begin(), window.end()))
                break;
            if (c < best_cost) {
                best_cost = c;
                ties = 1;
                best = scratch;
                found = true;
            } else if (rng.below(++ties) == 0) {
                best = scratch;
                found = true;
            }
            // The first placement that maps settles this member, so it enters the draw at most
            // once.
            break;
        }
    }
    if (!found)
        return false;
    const LocalUnitary a = LocalUnitary::of(window, k, info_.matrices());
    const LocalUnitary b = LocalUnitary::of(best, k, info_.matrices());
    if (!a.equal_up_to_phase(b)) {
        ++counters.refused;
        return false;
    }
    return true;
}

}  // namespace morvane
