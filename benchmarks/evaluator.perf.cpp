/*
 * Times the evaluator on random circuits of 4 and 8 instructions over 3 and 5 qubits. Each circuit
 * is first evaluated whole, then as a prefix extended by one instruction, and finally each prefix
 * is extended by a whole gate set, singly and in batches. Prefix states, backward instructions and
 * decoded instructions are prepared outside the timed loops. A second benchmark times gates, a
 * permutation and the hash on one 5-qubit state.
 */
#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "perf.hpp"
#include "search/evaluator.hpp"
#include "state/gates.hpp"

using namespace morvane;

namespace {

/// Random circuits of `length` instructions over {h, t, tdg, cx, x} on n qubits (n >= 2).
std::vector<std::vector<Instr32>> random_circuits(uint32_t n, size_t length, size_t count, uint32_t seed) {
    const Gate16 one[] = {gates::H(), gates::T(), gates::TDG(), gates::X()};
    std::mt19937 gen(seed);
    std::vector<std::vector<Instr32>> circuits(count);
    for (auto &c : circuits) {
        for (size_t k = 0; k < length; ++k) {
            // Values 0 to 3 index one and 4 selects cx, so the five gates are about equally
            // likely.
            uint32_t pick = gen() % 5;
            uint8_t q0 = uint8_t(gen() % n);
            if (pick == 4) {
                // Stepping 1 to n - 1 places modulo n keeps q1 different from q0: with n = 3, q0 =
                // 2 and a draw of 1, q1 is (2 + 1 + 1) % 3 = 1.
                uint8_t q1 = uint8_t((q0 + 1 + gen() % (n - 1)) % n);
                c.push_back(Instr32(gates::CX(), QArgs16(q0, q1)));
            } else {
                c.push_back(Instr32(one[pick], QArgs16(q0, QArgs16::NONE)));
            }
        }
    }
    return circuits;
}

/// Every instruction of {h, t, tdg, x, cx} on n qubits: what the search appends to each prefix.
std::vector<Instr32> gate_set(uint32_t n) {
    std::vector<Instr32> set;
    for (Gate16 g : {gates::H(), gates::T(), gates::TDG(), gates::X()})
        for (uint8_t q = 0; q < n; ++q)
            set.push_back(Instr32(g, QArgs16(q, QArgs16::NONE)));
    // Both orders of a pair are listed, since cx treats its two qubits differently. For n = 3 the
    // set has 4 * 3 + 3 * 2 = 18 instructions, for n = 5 it has 20 + 20 = 40.
    for (uint8_t a = 0; a < n; ++a)
        for (uint8_t b = 0; b < n; ++b)
            if (a != b)
                set.push_back(Instr32(gates::CX(), QArgs16(a, b)));
    return set;
}

}  // namespace

BENCHMARK(evaluator) {
    // Seeded from entropy, so what the evaluator draws varies between runs, while the circuits
    // below come from fixed seeds.
    ChaCha12Rng rng = ChaCha12Rng::from_entropy();
    for (uint32_t n : {3u, 5u}) {
        Evaluator e = Evaluator::from_random(n, rng);
        for (size_t length : {4u, 8u}) {
            // The pool size has to stay 1024, a power of two: the loops below select a circuit
            // with & 1023 and the average divides by 1024. The seed differs per shape, for example
            // 1234 + 30 + 4 = 1268 for n = 3 and length 4.
            auto circuits = random_circuits(n, length, 1024, 1234 + n * 10 + uint32_t(length));
            size_t placements = 0;
            for (const auto &c : circuits)
                placements += e.evaluate_multiple(c).placements.size();
            size_t i = 0, sink = 0;
            double per_second =
                bench::rate([&] { sink += e.evaluate_multiple(circuits[i++ & 1023]).placements.size(); });
            // substr cuts the six-decimal text to four characters without rounding, so an average
            // of 2.347 prints as 2.34.
            bench::report("evaluate_multiple, " + std::to_string(n) + " qubits, " + std::to_string(length) +
                              " instrs (avg " + std::to_string(double(placements) / 1024).substr(0, 4) + " placements)",
                          per_second, "evals/s");
            // The prefix's output and backward instructions are computed once for all its extensions.
            std::vector<StateVec> prefixes;
            // Sized up front because backward_of fills a slot passed to it, whereas output_of
            // returns its state.
            std::vector<std::vector<DecodedInstr>> backwards(circuits.size());
            for (size_t k = 0; k < circuits.size(); ++k) {
                // All but the last instruction, so length must be at least 1. The span only
                // borrows from circuits, which must stay unchanged while it is in use.
                const auto prefix = std::span<const Instr32>(circuits[k]).first(length - 1);
                prefixes.push_back(e.output_of(prefix));
                e.backward_of(prefix, backwards[k]);
            }
            // An extension path's rate over the same circuits, evaluate(k) giving the k-th one's result.
            auto extension_rate = [&](const std::string &given, auto &&evaluate) {
                // Starts at 0 for each path, so both paths visit the circuits in the same order.
                size_t k = 0;
                bench::report("evaluate_extension (" + given + "), " + std::to_string(n) + " qubits, " +
                                  std::to_string(length) + " instrs",
                              bench::rate([&] { sink += evaluate(k++ & 1023).placements.size(); }), "evals/s");
            };
            extension_rate("prefix output and backward given",
                           [&](size_t k) { return e.evaluate_extension(prefixes[k], backwards[k], circuits[k]); });
            // The search decodes each new instruction once for all the prefixes it extends.
            std::vector<Evaluator::DecodedExtension> lasts(circuits.size());
            for (size_t k = 0; k < circuits.size(); ++k)
                if (!e.decode_extension(circuits[k].back(), lasts[k]))
                    std::abort();  // every gate here has a kernel
            extension_rate("new instruction also decoded",
                           [&](size_t k) { return e.evaluate_extension(prefixes[k], backwards[k], lasts[k]); });
            // The search's path: each prefix extended by every instruction of the gate set, decoded once, one at
            // a time and all together.
            const std::vector<Instr32> set = gate_set(n);
            std::vector<Evaluator::DecodedExtension> set_lasts(set.size());
            for (size_t j = 0; j < set.size(); ++j)
                if (!e.decode_extension(set[j], set_lasts[j]))
                    std::abort();
            const std::string set_figure = " (" + std::to_string(set.size()) +
                                           " instrs of {h, t, tdg, x, cx} per prefix), " + std::to_string(n) +
                                           " qubits, " + std::to_string(length) + " instrs";
            // Shared by the two loops below: the second continues with the prefix after the one
            // where the first stopped.
            size_t k = 0;
            double evaluations = bench::rate([&] {
                const size_t p = k++ & 1023;
                for (const Evaluator::DecodedExtension &last : set_lasts)
                    sink += e.evaluate_extension(prefixes[p], backwards[p], last).placements.size();
            });
            // One timed call covers the whole set for one prefix, hence the factor: 100 calls per
            // second with 18 instructions are 1800 evals/s.
            bench::report("evaluate_extension, one at a time" + set_figure, evaluations * double(set.size()),
                          "evals/s");
            // Four at a time into the same four evaluations, as the search calls it.
            std::vector<Evaluation> out(4);
            evaluations = bench::rate([&] {
                const size_t p = k++ & 1023;
                for (size_t j = 0; j < set_lasts.size(); j += 4) {
                    // The last batch may be short: 18 instructions give four batches of 4 and one
                    // of 2, while 40 divide evenly. Both spans are cut to this count so that each
                    // instruction has its own output slot.
                    const size_t count = std::min<size_t>(4, set_lasts.size() - j);
                    e.evaluate_extensions(prefixes[p], backwards[p], std::span(set_lasts).subspan(j, count),
                                          std::span(out).first(count));
                    // Each batch holds at least one instruction, so slot 0 belongs to the current
                    // batch even when the later slots are left over from an earlier one.
                    sink += out[0].placements.size();
                }
            });
            bench::report("evaluate_extensions, four at a time" + set_figure, evaluations * double(set.size()),
                          "evals/s");
            // Reading sink here makes the sums observable, so the compiler cannot drop the timed
            // calls. The empty line appears only if the total is exactly 1.
            if (sink == 1)
                std::puts("");
        }
    }
}

BENCHMARK(gate_application) {
    ChaCha12Rng rng = ChaCha12Rng::from_entropy();
    // This one state goes through all the figures without being reset, so each starts from
    // whatever the previous ones left in it.
    StateVec s = StateVec::from_random(rng, 5);
    const uint8_t q1[1] = {2}, q2[2] = {1, 3};
    auto figure = [&](const char *name, Gate16 g, std::span<const uint8_t> qubits) {
        double r = bench::rate([&] { apply(s, qubits, g); });
        bench::report(std::string(name) + " on 5 qubits", r, "gates/s");
    };
    figure("h kernel", gates::H(), q1);
    figure("t kernel", gates::T(), q1);
    figure("cx kernel", gates::CX(), q2);
    figure("y matrix path", Gate16::named("y"), q1);
    figure("cz matrix path", Gate16::named("cz"), q2);
    // A single cycle through all five positions (0, 4, 3, 1, 2 and back to 0), so no qubit stays
    // in place.
    const Permut32 p = Permut32::from_iter(std::vector<uint32_t>{4, 2, 0, 1, 3});
    double r = bench::rate([&] { s.apply_permutation(p); });
    bench::report("apply_permutation on 5 qubits", r, "perms/s");
    uint64_t sink = 0;
    r = bench::rate([&] { sink += s.hash_value(); });
    bench::report("hash_value (the key) of 5 qubits", r, "hashes/s");
    if (sink == 1)
        std::puts("");
}
