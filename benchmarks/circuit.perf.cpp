/*
 * Measures how many canonical forms per second are computed for random circuits. For each of three
 * shapes, a pool of 256 circuits is built before timing starts. per_second then cycles through
 * that pool, so generation stays out of the figure.
 */
#include <random>
#include <string>

#include "circ/circuit.hpp"
#include "perf.hpp"

using namespace morvane;

namespace {

/// Random circuits of `len` gates from {h, t, tdg, x, cx, cz} on n qubits, every qubit used, identity trailing
/// permutation.
std::vector<Circ> random_circuits(uint32_t n, size_t len, size_t count) {
    std::mt19937_64 rng(n * 1000 + len);
    std::vector<Gate16> one{gates::H(), gates::T(), gates::TDG(), gates::X()};
    std::vector<Gate16> two{gates::CX(), Gate16::named("cz")};
    std::vector<Circ> out;
    while (out.size() < count) {
        std::vector<Instr32> instrs;
        for (size_t i = 0; i < len; ++i) {
            if (rng() % 2) {
                // The offset 1 + rng() % (n - 1) lies in 1..n-1, so b differs from a; n must be at
                // least 2. With n = 5, a = 4 and an offset of 3, b is 2.
                uint8_t a = uint8_t(rng() % n), b = uint8_t((a + 1 + rng() % (n - 1)) % n);
                instrs.emplace_back(two[rng() % two.size()], QArgs16(a, b));
            } else {
                instrs.emplace_back(one[rng() % one.size()], QArgs16(uint8_t(rng() % n), QArgs16::NONE));
            }
        }
        Circ c = Circ::new_no_perm(std::move(instrs));
        // A circuit with another qubit count is dropped and a new one drawn, so out still ends
        // with exactly count entries.
        if (c.nqubits() == n)
            out.push_back(std::move(c));
    }
    return out;
}

template <class F>
void per_second(const std::string &figure, const std::vector<Circ> &circuits, F &&form) {
    size_t i = 0, sink = 0;
    // Summing the lengths into sink, which the report reads, keeps the timed calls from being
    // optimised away.
    double r = bench::rate([&] { sink += form(circuits[i++ % circuits.size()]).len(); });
    bench::report(figure, r, sink ? "representatives/s" : "representatives/s (empty)");
}

}  // namespace

BENCHMARK(circuit_canonical_forms) {
    for (auto [n, len] : {std::pair<uint32_t, size_t>{3, 10}, {5, 16}, {7, 16}}) {
        auto circuits = random_circuits(n, len, 256);
        std::string shape = std::to_string(len) + " instrs, " + std::to_string(n) + " qubits";
        per_second("representative (" + shape + ")", circuits, [](const Circ &c) { return c.representative(); });
        per_second("representative_with_perm (" + shape + ")", circuits,
                   [](const Circ &c) { return c.representative_with_perm().first; });
        per_second("rotation representative (" + shape + ")", circuits,
                   [](const Circ &c) { return c.rotation_representative(); });
    }
}
