#include "opt/optimizer.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "opt/phase_fold.hpp"
#include "opt/unitary.hpp"
#include "utils/failure.hpp"
#include "utils/interrupt.hpp"

namespace morvane {

namespace {

using Clock = std::chrono::steady_clock;

/// xoshiro256**, seeded by splitmix64: the search draws several numbers per step, and ChaCha would be a tenth of
/// its time.
class FastRng {
  public:
    explicit FastRng(uint64_t seed) {
        for (uint64_t &w : s_) {
            seed += 0x9e3779b97f4a7c15ull;
            uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            w = z ^ (z >> 31);
        }
    }
    uint64_t next() {
        const uint64_t result = rotl(s_[1] * 5, 7) * 9, t = s_[1] << 17;
        s_[2] ^= s_[0], s_[3] ^= s_[1], s_[1] ^= s_[2], s_[0] ^= s_[3], s_[2] ^= t, s_[3] = rotl(s_[3], 45);
        return result;
    }
    /// Uniform in [0, n), n > 0.
    uint32_t below(uint32_t n) { return uint32_t((next() >> 32) * n >> 32); }
    bool chance(uint32_t percent) { return below(100) < percent; }

  private:
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t s_[4];
};

/// The qubits of an instruction that are present.
inline int qubits_of(Instr32 i, uint8_t out[2]) {
    int n = 0;
    if (i.qargs().q0 != QArgs16::NONE)
        out[n++] = i.qargs().q0;
    if (i.qargs().q1 != QArgs16::NONE)
        out[n++] = i.qargs().q1;
    return n;
}

/// What every chain reads: the table, the gates and their weights, the options.
struct Context {
    const ResynthesisTable &table;
    const GateInfo &info;
    const PhaseSynthesis &synthesis;
    std::vector<bool> allowed;  // by gate handle: may appear in the output
    uint32_t max_window;
    uint32_t max_qubits;
    /// Gates whose adjoint may appear too: what a perturbation inserts, as a gate and its adjoint.
    std::vector<Gate16> pair_gates;
    /// Perturbations and phase moves per 100,000 steps.
    uint32_t perturb_rate = 0, move_rate = 0;

    bool is_allowed(std::span<const Instr32> instrs) const {
        for (Instr32 i : instrs)
            if (i.gate().idx >= allowed.size() || !allowed[i.gate().idx])
                return false;
        return true;
    }
};

/// Counters of one chain.
struct Counters {
    uint64_t steps = 0, lookups = 0, hits = 0, replacements = 0, refused = 0;
};

enum class Move { IMPROVE, SIDEWAYS };

/// The cheapest member of the window's class (or, for a sideways move, a random other member of the same cost),
/// mapped onto the window's k qubits and confirmed on the window's matrix. False when there is none.
bool lookup(const Context &ctx, std::span<const Instr32> window, uint32_t k, Move move, FastRng &rng,
            Counters &counters, std::vector<Instr32> &best, std::vector<Instr32> &scratch) {
    ++counters.lookups;
    Evaluation e;
    try {
        e = ctx.table.evaluator().evaluate_multiple(window);
    } catch (const InternalFailure &) {
        return false;  // a window the evaluator cannot place; another window will do
    }
    const std::span<const TableMember> members = ctx.table.find(e.key_state.hash_value());
    if (members.empty())
        return false;
    ++counters.hits;
    const uint64_t window_cost = ctx.info.weight(window);
    uint64_t best_cost = window_cost;
    uint32_t ties = 0;
    bool found = false;
    for (const TableMember &m : members) {
        // Members come shortest first; under the gate count nothing much longer than the window is cheaper.
        if (ctx.info.cost() == Cost::GATES && m.len > window.size())
            break;
        if (m.len > window.size() + 4)
            break;
        const std::span<const Instr32> instrs = ctx.table.instrs(m);
        const uint64_t c = ctx.info.weight(instrs);
        if (c > best_cost || (c == window_cost && move == Move::IMPROVE) || !ctx.is_allowed(instrs))
            continue;
        for (const Placement &p : e.placements) {
            if (!map_member(instrs, m, p, k, scratch))
                continue;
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
            break;
        }
    }
    if (!found)
        return false;
    const LocalUnitary a = LocalUnitary::of(window, k, ctx.info.matrices());
    const LocalUnitary b = LocalUnitary::of(best, k, ctx.info.matrices());
    if (!a.equal_up_to_phase(b)) {
        ++counters.refused;
        return false;
    }
    return true;
}

/// One search: a circuit, its cost, and what a step needs.
struct Chain {
    std::vector<Instr32> circuit;
    uint64_t cost = 0;
    FastRng rng;
    Counters counters;
    std::vector<uint32_t> positions;
    std::vector<Instr32> window, replacement, scratch, next;

    explicit Chain(uint64_t seed) : rng(seed) {}

    /// Picks a window at a random gate, looks it up and replaces it when the table has a cheaper circuit (or, now
    /// and then, another of the same cost).
    /// Inserts a gate and its adjoint next to a random gate, on its qubits: the circuit gets costlier, and the
    /// windows around it find what the circuit as it was had no window for.
    void perturb(const Context &ctx) {
        const uint32_t n = uint32_t(circuit.size());
        if (n == 0 || ctx.pair_gates.empty())
            return;
        const uint32_t at = rng.below(n);
        const Gate16 g = ctx.pair_gates[rng.below(uint32_t(ctx.pair_gates.size()))];
        uint8_t q[2];
        const int c = qubits_of(circuit[at], q);
        QArgs16 args;
        if (g.nqargs() == 1) {
            args = QArgs16(q[rng.below(uint32_t(c))], QArgs16::NONE);
        } else {
            if (c < 2)
                return;
            const bool flip = rng.chance(50);
            args = QArgs16(q[flip], q[!flip]);
        }
        const Instr32 first(g, args), second(ctx.info.adjoint(g), args);
        const uint32_t pos = at + (rng.chance(50) ? 1 : 0);
        circuit.insert(circuit.begin() + pos, {first, second});
        cost += ctx.info.weight(g) + ctx.info.weight(second.gate());
    }

    void step(const Context &ctx) {
        ++counters.steps;
        if (ctx.perturb_rate | ctx.move_rate) {
            const uint32_t r = rng.below(100000);
            if (r < ctx.perturb_rate) {
                perturb(ctx);
                return;
            }
            if (r < ctx.perturb_rate + ctx.move_rate) {
                move_phase(circuit, ctx.info, ctx.allowed, rng.next());
                cost = ctx.info.weight(circuit);
                return;
            }
        }
        const uint32_t n = uint32_t(circuit.size());
        if (n < 2)
            return;
        const uint32_t start = rng.below(n);
        // The window's qubits: the first gate's, then the outside qubits of the next gates that meet them.
        uint8_t qubits[LocalUnitary::MAX_QUBITS];
        uint8_t tmp[2];
        uint32_t k = uint32_t(qubits_of(circuit[start], tmp));
        if (k > ctx.max_qubits)
            return;
        std::copy(tmp, tmp + k, qubits);
        const uint32_t want = rng.chance(80) ? ctx.max_qubits : std::max<uint32_t>(k, 1 + rng.below(ctx.max_qubits));
        auto local = [&](uint8_t q) -> int {
            for (uint32_t i = 0; i < k; ++i)
                if (qubits[i] == q)
                    return int(i);
            return -1;
        };
        for (uint32_t j = start + 1; j < n && j < start + 24 && k < want; ++j) {
            const int c = qubits_of(circuit[j], tmp);
            if (c == 2 && (local(tmp[0]) >= 0) != (local(tmp[1]) >= 0))
                qubits[k++] = local(tmp[0]) >= 0 ? tmp[1] : tmp[0];
        }
        const uint32_t limit = 2 + rng.below(ctx.max_window - 1);
        // Gates on the window's qubits, in order, until every qubit is blocked by a gate left out. A gate left out
        // blocks its qubits for the gates that do not commute with it there (on a qubit, diagonal gates commute
        // with diagonal gates, and x-like ones with x-like ones), so every gate taken can move back past the gates
        // left out before it: the window is convex and is written back where it starts.
        positions.clear();
        window.clear();
        uint8_t state[LocalUnitary::MAX_QUBITS] = {};  // 0: free, else the axis of the gates that may still pass
        uint32_t full = 0;
        const uint32_t all = (1u << k) - 1;
        const uint32_t reach = std::min<uint32_t>(n, start + 4 * limit + 32);
        for (uint32_t j = start; j < reach && full != all && positions.size() < limit; ++j) {
            const int c = qubits_of(circuit[j], tmp);
            const GateKind &kind = ctx.info.kind(circuit[j].gate());
            int l[2] = {local(tmp[0]), c == 2 ? local(tmp[1]) : 0};
            bool take = l[0] >= 0 && l[1] >= 0;
            for (int slot = 0; slot < c && take; ++slot) {
                const uint8_t st = state[l[slot]];
                take = st == 0 || (st == kind.axis[slot] && st != GateKind::ANY);
            }
            if (take) {
                positions.push_back(j);
                QArgs16 q(uint8_t(l[0]), c == 2 ? uint8_t(l[1]) : QArgs16::NONE);
                window.push_back(Instr32(circuit[j].gate(), q));
                continue;
            }
            for (int slot = 0; slot < c; ++slot) {
                if (l[slot] < 0)
                    continue;
                uint8_t &st = state[l[slot]];
                st = st == 0 || st == kind.axis[slot] ? kind.axis[slot] : uint8_t(GateKind::ANY);
                if (st == GateKind::ANY)
                    full |= 1u << l[slot];
            }
        }
        if (window.size() < 2)
            return;
        const Move move = rng.chance(30) ? Move::SIDEWAYS : Move::IMPROVE;
        if (!lookup(ctx, window, k, move, rng, counters, replacement, scratch))
            return;
        ++counters.replacements;
        const uint64_t old_cost = ctx.info.weight(window), new_cost = ctx.info.weight(replacement);
        next.clear();
        next.insert(next.end(), circuit.begin(), circuit.begin() + start);
        for (Instr32 r : replacement) {
            const QArgs16 q = r.qargs();
            next.push_back(Instr32(r.gate(), QArgs16(qubits[q.q0], q.q1 == QArgs16::NONE ? q.q1 : qubits[q.q1])));
        }
        size_t p = 0;
        for (uint32_t j = start; j < n; ++j) {
            if (p < positions.size() && positions[p] == j) {
                ++p;
                continue;
            }
            next.push_back(circuit[j]);
        }
        circuit.swap(next);
        cost = cost - old_cost + new_cost;
    }
};

}  // namespace

std::optional<std::vector<Instr32>> Optimizer::resynthesize(std::span<const Instr32> window, Cost cost) const {
    std::vector<Gate16> gates = table_.gates();
    for (Instr32 i : window)
        gates.push_back(i.gate());
    const GateInfo info(gates, cost);
    const PhaseSynthesis synthesis(info);
    Context ctx{table_, info, synthesis, {}, 0, table_.nqubits()};
    for (Gate16 g : gates) {
        if (ctx.allowed.size() <= g.idx)
            ctx.allowed.resize(size_t(g.idx) + 1);
        ctx.allowed[g.idx] = true;
    }
    uint32_t k = 0;
    for (Instr32 i : window) {
        if (i.largest_qubit() >= table_.nqubits())
            fail("A window's qubits must lie below the table's qubit count");
        k = std::max<uint32_t>(k, uint32_t(i.largest_qubit()) + 1);
    }
    FastRng rng(0);
    Counters counters;
    std::vector<Instr32> best, scratch;
    if (!lookup(ctx, window, k, Move::IMPROVE, rng, counters, best, scratch))
        return std::nullopt;
    return best;
}

OptimizeResult Optimizer::optimize(std::span<const Instr32> circuit, std::span<const Gate16> gates,
                                   const OptimizeOptions &options) const {
    if (options.steps == 0 && options.timeout <= 0)
        fail("An optimization needs a step bound or a timeout");
    const auto started = Clock::now();
    std::vector<Gate16> known(gates.begin(), gates.end());
    known.insert(known.end(), table_.gates().begin(), table_.gates().end());
    for (Instr32 i : circuit)
        known.push_back(i.gate());
    const GateInfo info(known, options.cost);
    const PhaseSynthesis synthesis(info);
    Context ctx{table_, info, synthesis, {}, std::clamp<uint32_t>(options.max_window, 2, 64),
                std::min<uint32_t>(table_.nqubits(), LocalUnitary::MAX_QUBITS)};
    auto allow = [&](Gate16 g) {
        if (ctx.allowed.size() <= g.idx)
            ctx.allowed.resize(size_t(g.idx) + 1);
        ctx.allowed[g.idx] = true;
    };
    for (Gate16 g : gates)
        allow(g);
    for (Instr32 i : circuit)
        allow(i.gate());

    const uint32_t threads = options.threads ? options.threads : uint32_t(std::max(1, omp_get_max_threads()));
    // Chains meet every EPOCH steps: often enough that a good find spreads, seldom enough that meeting costs
    // nothing measurable.
    constexpr uint64_t EPOCH = 4096;
    const uint64_t per_thread = options.steps ? (options.steps + threads - 1) / threads : UINT64_MAX;

    OptimizeResult result;
    result.circuit.assign(circuit.begin(), circuit.end());
    auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
    auto settle = [&](std::vector<Instr32> c) {
        std::vector<Instr32> folded = fold_phases(c, info, synthesis);
        return info.weight(folded) <= info.weight(c) ? folded : c;
    };
    result.circuit = settle(result.circuit);
    uint64_t best_cost = info.weight(result.circuit);
    result.stats.trace.emplace_back(seconds(), info.weight(circuit));
    if (best_cost != info.weight(circuit))
        result.stats.trace.emplace_back(seconds(), best_cost);

    ctx.perturb_rate = options.perturb_rate;
    ctx.move_rate = options.move_rate;
    const uint64_t slack = options.slack * GateInfo::weight_of(GateKind{}, options.cost);
    for (Gate16 g : known)
        if (g.idx < ctx.allowed.size() && ctx.allowed[g.idx] && ctx.info.adjoint(g).idx < ctx.allowed.size() &&
            ctx.allowed[ctx.info.adjoint(g).idx] &&
            std::find(ctx.pair_gates.begin(), ctx.pair_gates.end(), g) == ctx.pair_gates.end())
            ctx.pair_gates.push_back(g);
    std::vector<Chain> chains;
    for (uint32_t t = 0; t < threads; ++t) {
        chains.emplace_back(options.seed * 0x100000001b3ull + t);
        chains.back().circuit = result.circuit;
        chains.back().cost = best_cost;
    }
    std::atomic<bool> stop{false};
    bool interrupted = false;
    bool finished = false;  // written only between the barriers of a meeting
    uint64_t done = 0;      // steps per thread so far
#pragma omp parallel num_threads(threads)
    {
        const uint32_t t = uint32_t(omp_get_thread_num());
        Chain &chain = chains[t];
        while (true) {
            const uint64_t todo = std::min<uint64_t>(EPOCH, per_thread - done);
            for (uint64_t s = 0; s < todo && !stop.load(std::memory_order_relaxed); ++s) {
                chain.step(ctx);
                if (t == 0 && (s & 63) == 0) {
                    try {
                        poll();
                    } catch (const Interrupted &) {
                        interrupted = true;
                        stop = true;
                    }
                    if (options.timeout > 0 && seconds() >= options.timeout)
                        stop = true;
                } else if (interrupt_requested()) {
                    stop = true;
                }
            }
            // Each chain merges its rotations before the chains meet: windows bring phase gates together that
            // rotation merging then joins, and the chains compare costs that include it.
            chain.circuit = settle(std::move(chain.circuit));
            chain.cost = info.weight(chain.circuit);
#pragma omp barrier
#pragma omp single
            {
                done += todo;
                // The chain with the least cost leads (the lowest thread on ties, so that runs repeat).
                uint32_t lead = 0;
                for (uint32_t c = 1; c < threads; ++c)
                    if (chains[c].cost < chains[lead].cost)
                        lead = c;
                if (chains[lead].cost < best_cost) {
                    best_cost = chains[lead].cost;
                    result.circuit = chains[lead].circuit;
                    result.stats.trace.emplace_back(seconds(), best_cost);
                }
                for (Chain &c : chains)
                    if (c.cost > best_cost + slack) {
                        c.circuit = result.circuit;
                        c.cost = best_cost;
                    }
                finished = stop.load() || done >= per_thread;
            }
            if (finished)
                break;
        }
    }
    for (const Chain &c : chains) {
        result.stats.steps += c.counters.steps;
        result.stats.lookups += c.counters.lookups;
        result.stats.hits += c.counters.hits;
        result.stats.replacements += c.counters.replacements;
        result.stats.refused += c.counters.refused;
    }
    result.stats.interrupted = interrupted;
    result.stats.seconds = seconds();
    return result;
}

}  // namespace morvane
