#include "opt/search.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>

#include "opt/fast_rng.hpp"
#include "opt/window.hpp"
#include "utils/interrupt.hpp"

namespace morvane {

namespace {

/// What every chain reads.
struct Context {
    const Resynthesizer *resynth;
    uint32_t max_window;
    uint32_t max_qubits;
    /// Gates whose adjoint may appear too: what a perturbation inserts, as a gate and its adjoint.
    std::vector<Gate16> pair_gates;
    uint32_t perturb_rate, move_rate;
};

struct Counters : LookupCounters {
    uint64_t steps = 0, replacements = 0;
};

/// One search: a circuit, its cost, and what a step needs.
struct Chain {
    std::vector<Instr32> circuit;
    uint64_t cost = 0;
    FastRng rng;
    Counters counters;
    Window window;
    std::vector<Instr32> replacement, scratch, next;

    explicit Chain(uint64_t seed) : rng(seed) {}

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
        const Instr32 first(g, args), second(ctx.resynth->info().adjoint(g), args);
        const uint32_t pos = at + (rng.chance(50) ? 1 : 0);
        circuit.insert(circuit.begin() + pos, {first, second});
        cost += ctx.resynth->info().weight(g) + ctx.resynth->info().weight(second.gate());
    }

    /// One step: now and then a perturbation or a phase move; else a window at a random gate, looked up and
    /// replaced when the table has a cheaper circuit (or, now and then, another of the same cost).
    void step(const Context &ctx) {
        ++counters.steps;
        if (ctx.perturb_rate | ctx.move_rate) {
            const uint32_t r = rng.below(100000);
            if (r < ctx.perturb_rate) {
                perturb(ctx);
                return;
            }
            if (r < ctx.perturb_rate + ctx.move_rate) {
                move_phase(circuit, ctx.resynth->info(), ctx.resynth->allowed(), rng.next());
                cost = ctx.resynth->info().weight(circuit);
                return;
            }
        }
        const uint32_t n = uint32_t(circuit.size());
        if (n < 2)
            return;
        const uint32_t start = rng.below(n);
        const uint32_t max_qubits = ctx.max_qubits;
        const uint32_t want = rng.chance(80) ? max_qubits : 1 + rng.below(max_qubits);
        window.k = window_qubits(circuit, start, std::max<uint32_t>(want, 2), window.qubits);
        if (window.k == 0 || window.k > max_qubits)
            return;
        // Most windows hold nearby gates; on long circuits one in four reaches far, for gates that meet across a
        // stretch longer than a near window scans. On short ones, far windows only take steps from near ones: on
        // MQT Bench's 12-qubit Draper adder in the Nam basis they cost 3 gates.
        const uint32_t reach = n > FAR_REACH / 2 && rng.chance(25) ? FAR_REACH : 0;
        find_window(circuit, start, 2 + rng.below(ctx.max_window - 1), ctx.resynth->info(), window, reach);
        if (window.local.size() < 2)
            return;
        const Move move = rng.chance(30) ? Move::SIDEWAYS : Move::IMPROVE;
        if (!ctx.resynth->lookup(window.local, window.k, move, rng, counters, replacement, scratch))
            return;
        ++counters.replacements;
        const GateInfo &info = ctx.resynth->info();
        const uint64_t old_cost = info.weight(window.local), new_cost = info.weight(replacement);
        replace_window(circuit, window, replacement, next);
        circuit.swap(next);
        cost = cost - old_cost + new_cost;
    }
};

}  // namespace

OptimizeResult search(std::vector<Instr32> circuit, const Resynthesizer &resynth, const PhaseSynthesis &synthesis,
                      const OptimizeOptions &options, std::chrono::steady_clock::time_point started) {
    const GateInfo &info = resynth.info();
    Context ctx{&resynth, std::clamp<uint32_t>(options.max_window, 2, 64),
                std::min<uint32_t>(resynth.nqubits(), LocalUnitary::MAX_QUBITS), {}, options.perturb_rate,
                options.move_rate};
    for (Gate16 g : info.gates())
        if (info.kind(g).windowed && resynth.is_allowed(g) && resynth.is_allowed(info.adjoint(g)) &&
            std::find(ctx.pair_gates.begin(), ctx.pair_gates.end(), g) == ctx.pair_gates.end())
            ctx.pair_gates.push_back(g);
    // Every other chain weighs its windows by another cost: the gate count and the T-count lead to different
    // circuits, and each finds, now and then, what is cheapest under the other (measured on the Clifford+T suite).
    // The chains still meet on the cheapest circuit under the cost asked for.
    const GateInfo other_info = info.with_cost(options.cost == Cost::GATES ? Cost::T : Cost::GATES);
    const Resynthesizer other_resynth(resynth.table(), other_info, resynth.allowed());
    Context other = ctx;
    other.resynth = &other_resynth;
    // The slack counts the dearest gates, so that a chain may wander as far under the T-count as under the gate
    // count.
    uint64_t dearest = 0;
    for (Gate16 g : info.gates())
        dearest = std::max(dearest, info.weight(g));
    const uint64_t slack = options.slack * dearest;
    const uint32_t threads = options.threads ? options.threads : uint32_t(std::max(1, omp_get_max_threads()));
    // Chains meet every EPOCH steps: often enough that a good find spreads, seldom enough that meeting costs
    // nothing measurable.
    constexpr uint64_t EPOCH = 4096;
    const uint64_t per_thread = options.steps ? (options.steps + threads - 1) / threads : UINT64_MAX;
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };

    OptimizeResult result;
    result.circuit = std::move(circuit);
    uint64_t best_cost = info.weight(result.circuit);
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
        const Context &mine = t % 2 == 0 ? ctx : other;
        while (true) {
            const uint64_t todo = std::min<uint64_t>(EPOCH, per_thread - done);
            for (uint64_t s = 0; s < todo && !stop.load(std::memory_order_relaxed); ++s) {
                chain.step(mine);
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
            chain.circuit = fold_phases(chain.circuit, info, synthesis);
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
