/*
 * Tests circuit operations on small fixed examples and compares the canonical forms with slow
 * reference versions. The references try each relabelling, and for rotations each start on qubit
 * 0, using only public operations, and keep the smallest result. RandomCircuits supplies seeded
 * inputs rich in swaps and ties. Other tests check that relabelling, rotating or writing the
 * permutation as swaps leaves the canonical form unchanged.
 */
#include <optional>
#include <random>

#include "check.hpp"
#include "circ/circuit.hpp"

using namespace morvane;

namespace {

Permut32 P(std::initializer_list<uint32_t> v) { return Permut32::from_iter(std::vector<uint32_t>(v)); }
Instr32 I(const char *gate, std::initializer_list<uint8_t> qubits) {
    return Instr32::create(Gate16::named(gate), std::vector<uint8_t>(qubits));
}

// Literal compositions of the public operations: the reference that the canonicalizer must reproduce.

std::pair<Circ, Permut32> literal_representative_with_perm(const Circ &self) {
    Circ c = self.compact_qubits().remove_swaps();
    // With no instruction left there is nothing to minimize: the circuit keeps its trailing
    // permutation and is paired with a default one.
    if (c.is_empty())
        return {c, Permut32()};
    std::optional<std::pair<Circ, Permut32>> best;
    for (Permut32 q : Permut32::all(c.perm.len())) {
        Circ cand = c.permut(q).reorder_instrs().compact_qubits();
        // Equal candidates are settled by the smaller relabelling, so the answer does not depend
        // on the order in which they are tried.
        if (!best || cand < best->first || (cand == best->first && q < best->second))
            best = {cand, q};
    }
    return *best;
}

// Considers only rotations by the index of an instruction that acts on qubit 0, and returns
// nothing if there is none.
std::optional<Circ> literal_rotate_step(const Circ &d) {
    std::optional<Circ> best;
    for (size_t i = 0; i < d.len(); ++i) {
        if (!d.instrs[i].qargs().contains(0))
            continue;
        Circ cand = d.rotate(int64_t(i)).reorder_instrs().compact_qubits();
        if (!best || cand < *best)
            best = cand;
    }
    return best;
}

// The step looks only at qubit 0, so trying the relabellings is what lets instructions on other
// qubits come first. The result is empty only when instructions remain but none of them touches a
// qubit; a circuit without instructions is returned as it is.
std::optional<Circ> literal_rotation_representative(const Circ &self) {
    Circ c = self.compact_qubits().remove_swaps();
    if (c.is_empty())
        return c;
    std::optional<Circ> best;
    for (Permut32 q : Permut32::all(c.perm.len())) {
        auto r = literal_rotate_step(c.permut(q));
        if (r && (!best || *r < *best))
            best = r;
    }
    return best;
}

/// Random circuits on up to n qubits, with swaps, repeated instructions, instructions without qubits (a 1x1
/// gate) and random trailing permutations.
struct RandomCircuits {
    std::mt19937_64 rng;
    std::vector<Gate16> one{Gate16::named("h"), Gate16::named("x"), Gate16::named("t"), Gate16::named("s")};
    std::vector<Gate16> two{Gate16::named("cx"), Gate16::named("cz"), Gate16::named("swap")};
    // The single entry has modulus 1 (0.36 + 0.64), so the gate is a pure phase.
    Gate16 nothing = Gate16::create("phase0", {}, GateMatrix(1, 1, {Complex(0.6, 0.8)}));

    explicit RandomCircuits(uint64_t seed) : rng(seed) {}
    // Gives 0 to n - 1; n must not be 0, as the remainder would be undefined.
    uint32_t below(uint32_t n) { return uint32_t(rng() % n); }

    Circ make(uint32_t n, size_t len, bool blind) {
        std::vector<Instr32> instrs;
        // A small alphabet makes ties between relabellings and rotations frequent.
        for (size_t i = 0; i < len; ++i) {
            // Kinds 0 to 4 give a one-qubit gate, 5 to 7 a two-qubit gate and 8 the gate without
            // qubits, which is drawn only when blind is set. With n = 1, kinds 5 to 7 fall through
            // to a one-qubit gate.
            uint32_t kind = below(blind ? 9 : 8);
            if (kind == 8) {
                instrs.emplace_back(nothing, QArgs16());
            } else if (n >= 2 && kind >= 5) {
                // The offset from a is 1 to n - 1, so b always differs from a: with n = 4, a = 3
                // and a draw of 2, b is 6 % 4 = 2.
                uint8_t a = uint8_t(below(n)), b = uint8_t((a + 1 + below(n - 1)) % n);
                instrs.emplace_back(two[below(uint32_t(two.size()))], QArgs16(a, b));
            } else {
                instrs.emplace_back(one[below(2)], QArgs16(uint8_t(below(n)), QArgs16::NONE));
            }
        }
        const auto &row = Permut32::all(n);
        // About a third of the circuits take a drawn permutation, which can itself be the
        // identity.
        Permut32 perm = below(3) == 0 ? row[below(uint32_t(row.size()))] : Permut32::identity(n);
        return Circ::create(std::move(instrs), perm);
    }
};

}  // namespace

TEST(circuit, construction) {
    Circ c = Circ::new_no_perm({I("h", {0}), I("cx", {0, 1})});
    CHECK_EQ(c.perm.to_string(), "(0 1)");
    CHECK_EQ(c.to_string(), "Circuit { h(0) cx(0, 1) (0 1) }");
    CHECK_EQ(c.debug_string(), "Circ { instrs: [h(0), cx(0, 1)], perm: (0 1) }");
    CHECK_EQ(Circ::new_no_perm({}).to_string(), "Circuit { () }");
    CHECK_EQ(Circ::new_no_perm({I("h", {7})}).nqubits(), 8u);
    // Qubit 8 would need a permutation of nine labels, one more than fits.
    CHECK_FAILS(Circ::new_no_perm({I("h", {8})}), "Permutation length must be less than or equal to 8");
    CHECK_FAILS(Circ::create({I("h", {2})}, P({0, 1})), "Permutation length must be greater than the max qubit index.");
    CHECK_FAILS(Circ().at(0), "attempt to calculate the remainder with a divisor of zero");
    CHECK_EQ(c.at(-1), I("cx", {0, 1}));
    // Indices wrap by the length: INT64_MIN is even, so with two instructions it lands on the
    // first.
    CHECK_EQ(c.at(INT64_MIN), I("h", {0}));
}

TEST(circuit, malformed_swaps) {
    Gate16 swap = Gate16::named("swap");
    // Built with the Instr32 constructor to leave an operand out. Circ::create must accept such a
    // swap; the failure is expected only once the swap has to be resolved.
    Circ half = Circ::create({Instr32(swap, QArgs16(0, QArgs16::NONE))}, P({0, 1}));
    CHECK_FAILS(half.remove_swaps(), "Index out of bounds");
    CHECK_FAILS(half.representative(), "Index out of bounds");
    Circ none = Circ::create({Instr32(swap, QArgs16())}, P({0, 1}));
    CHECK_FAILS(none.remove_swaps(), "Index out of bounds");
}

TEST(circuit, rotation_bounds) {
    Circ c = Circ::new_no_perm({I("h", {0}), I("cx", {0, 1})});
    // Both ends of the range, len and -len, are allowed.
    CHECK_EQ(c.rotate(2).len(), 2u);
    CHECK_EQ(c.rotate(-2).len(), 2u);
    CHECK_FAILS(c.rotate(3), "Rotation must not exceed the circuit length");
    CHECK_FAILS(c.rotate(-3), "Rotation must not exceed the circuit length");
    // INT64_MIN has no positive counterpart, so a bounds check that negates its argument would
    // overflow on this value.
    CHECK_FAILS(c.rotate(INT64_MIN), "Rotation must not exceed the circuit length");
}

TEST(circuit, rotate_step_examples) {
    // [h(1), cx(0, 1), h(1)] with perm (1 0): rotations 1 and 2 start on qubit 0.
    Circ d = Circ::create({I("h", {1}), I("cx", {0, 1}), I("h", {1})}, P({1, 0}));
    // The reference tries only i = 1 here, since the cx is the only instruction whose operands
    // include qubit 0.
    CHECK_EQ(*d._rotate_representative(), *literal_rotate_step(d));
    // The only gate sits on qubit 1, so no rotation qualifies; the step does not relabel by
    // itself.
    CHECK(!Circ::create({I("h", {1})}, P({0, 1}))._rotate_representative().has_value());
    CHECK(!Circ()._rotate_representative().has_value());
    Gate16 nothing = Gate16::create("phase0", {}, GateMatrix(1, 1, {Complex(0.6, 0.8)}));
    Circ blind = Circ::create({Instr32(nothing, QArgs16())}, P({0}));
    CHECK_FAILS(blind.rotation_representative(), "Rotation representative needs an instruction on a qubit");
    // Two h gates on qubit 0 form the identity; every rotation and relabelling gives the same form.
    Circ hh = Circ::create({I("h", {2}), I("h", {2})}, P({0, 1, 2}));
    CHECK_EQ(hh.rotation_representative().to_string(), "Circuit { h(0) h(0) (0) }");
}

TEST(circuit, canonical_forms_match_their_definitions) {
    RandomCircuits gen(12345);
    Circ reused;  // representative_with_perm_into writes over whatever the buffer held
    for (int round = 0; round < 3000; ++round) {
        // Usually 1 to 4 qubits, and up to 7 in every fiftieth round, because the reference's work
        // grows with the factorial of the qubit count.
        uint32_t n = 1 + gen.below(round % 50 == 0 ? 7 : 4);
        Circ c = gen.make(n, 1 + gen.below(round % 3 == 0 ? 16 : 9), round % 7 == 0);
        auto literal = literal_representative_with_perm(c);
        auto fast = c.representative_with_perm();
        CHECK_EQ(fast.first.to_string(), literal.first.to_string());
        CHECK_EQ(fast.second.to_string(), literal.second.to_string());
        CHECK_EQ(c.representative_with_perm_into(reused), literal.second);
        CHECK_EQ(reused, literal.first);
        CHECK_EQ(c.representative(), literal.first);
        // Not compacted first, so the step also meets circuits in which qubit 0 is idle and must
        // then return nothing, as the reference does.
        Circ swap_free = c.remove_swaps();
        CHECK_EQ(swap_free._rotate_representative(), literal_rotate_step(swap_free));
        auto rot = literal_rotation_representative(c);
        if (rot) {
            CHECK_EQ(c.rotation_representative().to_string(), rot->to_string());
        } else {
            CHECK_FAILS(c.rotation_representative(), "Rotation representative needs an instruction on a qubit");
        }
    }
}

// Covers the largest permitted qubit count. Eight labels have 40320 permutations, each tried by
// the reference, hence the few rounds and the short circuits of 6 to 9 instructions.
TEST(circuit, canonical_forms_on_eight_qubits) {
    RandomCircuits gen(777);
    for (int round = 0; round < 4; ++round) {
        Circ c = gen.make(8, 6 + gen.below(4), false);
        auto literal = literal_representative_with_perm(c);
        auto fast = c.representative_with_perm();
        CHECK_EQ(fast.first, literal.first);
        CHECK_EQ(fast.second, literal.second);
    }
}

TEST(circuit, canonical_forms_are_invariant) {
    RandomCircuits gen(99);
    for (int round = 0; round < 500; ++round) {
        uint32_t n = 1 + gen.below(4);
        Circ c = gen.make(n, 1 + gen.below(8), false);
        const auto &row = Permut32::all(n);
        Permut32 q = row[gen.below(uint32_t(row.size()))];
        // A circuit of swaps alone is its own representative, whatever its labels.
        if (c.remove_swaps().is_empty())
            continue;
        Circ rep = c.representative();
        CHECK_EQ(c.permut(q).representative(), rep);
        // Writes the trailing permutation out as swap gates and ends with the identity; the
        // representative must not tell the two spellings apart.
        CHECK_EQ(Circ::create(c.instrs_with_swaps(), Permut32::identity(n)).representative(), rep);
        Circ rr = c.rotation_representative();
        // k runs from 0 to the length inclusive, so that k and -k stay within what rotate accepts.
        int64_t k = int64_t(gen.below(uint32_t(c.len()) + 1));
        CHECK_EQ(c.rotate(k).rotation_representative(), rr);
        CHECK_EQ(c.rotate(-k).permut(q).rotation_representative(), rr);
    }
}

TEST(circuit, inverse_and_concatenation) {
    Circ c = Circ::create({I("s", {0}), I("cx", {0, 1})}, P({1, 0}));
    Circ inv = c.inverse();
    // The order is reversed and each gate inverted, with labels passed through the permutation (1
    // 0): s(0) becomes sdg(1) and cx(0, 1) becomes cx(1, 0).
    CHECK_EQ(inv.to_string(), "Circuit { cx(1, 0) sdg(1) (1 0) }");
    // c's permutation relabels the gates appended after it, turning cx(1, 0) back into cx(0, 1)
    // and sdg(1) into sdg(0); the two permutations cancel.
    CHECK_EQ((c + inv).to_string(), "Circuit { s(0) cx(0, 1) cx(0, 1) sdg(0) (0 1) }");
}

TEST(circuit, labels_that_are_not_a_permutation) {
    // Python accepts any distinct values below 8 as a permutation; the canonical forms still follow their
    // definitions on such circuits.
    RandomCircuits gen(4242);
    for (int round = 0; round < 300; ++round) {
        uint32_t n = 2 + gen.below(3);
        Circ c = gen.make(n, 1 + gen.below(7), false);
        std::vector<uint32_t> values;
        // Keeps 0 to n - 2 and replaces the last label by 6 or 7: n = 3 gives (0 1 6) or (0 1 7).
        // With n at most 4 the values stay distinct.
        for (uint32_t i = 0; i < n; ++i)
            values.push_back((i + 1 == n) ? 7 - gen.below(2) : i);
        c = Circ::create(c.instrs, Permut32::from_iter(values));
        auto literal = literal_representative_with_perm(c);
        CHECK_EQ(c.representative_with_perm().first, literal.first);
        CHECK_EQ(c.representative_with_perm().second, literal.second);
        Circ into;
        CHECK_EQ(c.representative_with_perm_into(into), literal.second);
        CHECK_EQ(into, literal.first);
        auto rot = literal_rotation_representative(c);
        if (rot)
            CHECK_EQ(c.rotation_representative(), *rot);
        else
            CHECK_FAILS(c.rotation_representative(), "Rotation representative needs an instruction on a qubit");
    }
}
