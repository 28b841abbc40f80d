/*
 * Tests how a selection of gates is cut out of an identity circuit. A selection is accepted when
 * it is non-empty, connected along the wires and convex; splitting it gives two circuits that, put
 * one after the other, form the identity again. IdentitySubcircuit judges one selection given as
 * flags, while SubcircuitScanner does the same for bit masks and reuses its storage. Small
 * hand-checked cases come first, then random identities on which the two must agree, and last the
 * order of long selections and the scanner's allocations.
 */
#include <bit>
#include <random>

#include "alloc_count.hpp"
#include "check.hpp"
#include "identity/subcircuit.hpp"

using namespace morvane;

namespace {

Instr32 I(const char *gate, std::initializer_list<uint8_t> qubits) {
    return Instr32::create(Gate16::named(gate), std::vector<uint8_t>(qubits));
}

IdentityCirc identity(std::vector<Instr32> instrs) {
    IdentityCirc id(Circ::new_no_perm(std::move(instrs)));
    id.check();
    return id;
}

// Turns positions into one flag per instruction. Their order does not matter, but each must be
// below the circuit's length, since the flag vector is indexed without a check.
IdentitySubcircuit select(const IdentityCirc &id, std::initializer_list<size_t> positions) {
    std::vector<bool> gates(id.len());
    for (size_t p : positions)
        gates[p] = true;
    return IdentitySubcircuit(id, gates);
}

// Prints each port as instruction, operand index and qubit, so (2 1 1) is the second operand of
// instruction 2, on qubit 1.
std::string show(const std::vector<Port> &ports) {
    std::string s;
    for (const Port &p : ports)
        s += "(" + std::to_string(p.instr_id) + " " + std::to_string(p.qargs_idx) + " " + std::to_string(p.qubit) + ")";
    return s;
}

uint64_t binomial(uint64_t n, uint64_t k) {
    uint64_t r = 1;
    // After step i the value is the binomial of n - k + i over i, so each division is exact. For 4
    // over 2 it goes 1, 3, 6. It needs k <= n, because n - k is unsigned.
    for (uint64_t i = 1; i <= k; ++i)
        r = r * (n - k + i) / i;
    return r;
}

/// Identities c + c^-1, rotated and relabelled, on up to `qubits` qubits.
struct RandomIdentities {
    std::mt19937_64 rng;
    explicit RandomIdentities(uint64_t seed) : rng(seed) {}
    uint32_t below(uint32_t n) { return uint32_t(rng() % n); }

    // Makes an identity of 2 * half instructions. It is one by construction, as a circuit is
    // followed by its own inverse; the later rotation and relabelling keep that true but hide the
    // seam between the halves.
    IdentityCirc make(uint32_t qubits, size_t half) {
        const char *one[] = {"h", "x", "t", "s"};
        const char *two[] = {"cx", "cz", "swap"};
        std::vector<Instr32> instrs;
        for (size_t i = 0; i < half; ++i) {
            // The qubit count is tested first because below(qubits - 1) would divide by zero on a
            // single qubit.
            if (qubits >= 2 && below(2)) {
                uint8_t a = uint8_t(below(qubits)), b = uint8_t((a + 1 + below(qubits - 1)) % qubits);
                instrs.push_back(I(two[below(3)], {a, b}));
            } else {
                instrs.push_back(I(one[below(4)], {uint8_t(below(qubits))}));
            }
        }
        const auto &row = Permut32::all(qubits);
        // The circuit also ends in a random permutation, which the inverse has to undo along with
        // the gates.
        Circ c = Circ::create(std::move(instrs), row[below(uint32_t(row.size()))]);
        Circ id = c + c.inverse();
        id = id.rotate(int64_t(below(uint32_t(id.len()) + 1))).permut(row[below(uint32_t(row.size()))]);
        return IdentityCirc(id);
    }
};

}  // namespace

TEST(subcircuit, combinations_table) {
    CHECK_FAILS(combinations(20), "index out of bounds: the len is 20 but the index is 20");
    CHECK_EQ(combinations(0).size(), size_t(1));
    CHECK_EQ(combinations(0)[0], 0u);
    auto two = combinations(2);
    CHECK_EQ(std::vector<uint32_t>(two.begin(), two.end()), (std::vector<uint32_t>{0b00, 0b01, 0b10, 0b11}));
    auto three = combinations(3);
    CHECK_EQ(std::vector<uint32_t>(three.begin(), three.end()),
             (std::vector<uint32_t>{0, 0b001, 0b010, 0b100, 0b011, 0b101, 0b110}));
    for (size_t n = 0; n < COMBINATION_LENGTHS; ++n) {
        auto entry = combinations(n);
        // Selections stop at one more than half the length: 3 of 4 gates, or 2 of 3. For n = 3 the
        // sizes add up to 1 + 3 + 3 = 7 entries.
        const size_t max_size = std::min(n, n / 2 + 1);
        uint64_t expected = 0;
        for (size_t k = 0; k <= max_size; ++k)
            expected += binomial(n, k);
        CHECK_EQ(entry.size(), size_t(expected));
        CHECK_EQ(entry[0], 0u);
        for (size_t i = 1; i < entry.size(); ++i) {
            // Order goes by the position lists, not by the value of the mask: with four gates {0,
            // 3}, mask 9, comes before {1, 2}, mask 6. Strict order also rules out duplicates, so
            // together with the expected count and the bounds below it shows that the entry is
            // complete.
            auto a = selection_positions(entry[i - 1]), b = selection_positions(entry[i]);
            // By size, then lexicographically: every pair of neighbours is strictly ordered.
            CHECK(a.size() < b.size() || (a.size() == b.size() && a < b));
            CHECK(b.size() <= max_size && (entry[i] >> n) == 0);
        }
    }
    CHECK_EQ(std::popcount(combinations(4).back()), 3);
    // Sizes 0 to 10 of 19 positions make up 2^18 subsets plus the 92378 of size 10.
    CHECK_EQ(combinations(19).size(), size_t(354522));
}

TEST(subcircuit, a_single_gate_of_two_on_one_wire) {
    IdentityCirc hh = identity({I("h", {0}), I("h", {0})});
    IdentitySubcircuit sub = select(hh, {0});
    CHECK(sub.is_connected());
    CHECK(sub.is_convex());
    CHECK_EQ(show(sub.inputs()), "(0 0 0)");
    CHECK_EQ(show(sub.outputs()), "(0 0 0)");
    auto parts = sub.split();
    CHECK(parts.has_value());
    CHECK_EQ(parts->first.to_string(), "Circuit { h(0) (0) }");
    CHECK_EQ(parts->second.to_string(), "Circuit { h(0) (0) }");
    // split_selection takes positions, not flags, so {1} names the second h here.
    CHECK_EQ(split_selection(hh, std::vector<uint8_t>{1})->first.to_string(), "Circuit { h(0) (0) }");
}

TEST(subcircuit, selection_edge_cases) {
    // Two wires that never meet.
    IdentityCirc apart = identity({I("h", {0}), I("x", {1}), I("x", {1}), I("h", {0})});
    // h(0) and x(1) share no wire, whereas positions 1 and 2 both lie on qubit 1.
    CHECK(!select(apart, {0, 1}).is_connected());
    CHECK(select(apart, {1, 2}).is_connected());
    CHECK(!split_selection(apart, std::vector<uint8_t>{0, 1}).has_value());

    // x on the target commutes with cx: selecting both cx enters qubit 1 twice and leaves it twice.
    IdentityCirc cxx = identity({I("cx", {0, 1}), I("x", {1}), I("cx", {0, 1}), I("x", {1})});
    IdentitySubcircuit both = select(cxx, {0, 2});
    CHECK(both.is_connected());
    // Both cx enter on qubit 1 as their operand 1. Qubit 0 adds no port, because every gate on
    // that wire is selected and nothing outside borders the selection there.
    CHECK_EQ(show(both.inputs()), "(0 1 1)(2 1 1)");
    CHECK(!both.is_convex());
    CHECK(!split_selection(cxx, std::vector<uint8_t>{0, 2}).has_value());
    CHECK(select(cxx, {0, 1}).is_convex());

    // The empty selection is connected and convex but never splits.
    IdentitySubcircuit none = select(cxx, {});
    CHECK(none.is_connected() && none.is_convex());
    CHECK(!none.split().has_value());
    IdentityCirc empty;
    CHECK(IdentitySubcircuit(empty, {}).is_connected());
    // An empty identity has nothing to select, so it reports no split, just like the empty
    // selection above.
    CHECK(!IdentitySubcircuit(empty, {}).split().has_value());

    CHECK_FAILS(split_selection(cxx, std::vector<uint8_t>{4}), "index out of bounds: the len is 4 but the index is 4");
}

TEST(subcircuit, blocked_both_ways) {
    // On one wire, after taking h0 the gate h1 blocks h2 from the front, and h3 blocks it from the back.
    IdentityCirc h4 = identity({I("h", {0}), I("h", {0}), I("h", {0}), I("h", {0})});
    CHECK(!select(h4, {0, 2}).split().has_value());
    // The second x(1) commutes past h(0) to join the first.
    IdentityCirc mixed = identity({I("h", {0}), I("x", {1}), I("h", {0}), I("x", {1})});
    // The h gates act on qubit 0 only and never stand in the way on qubit 1, so the positions of a
    // selection need not be adjacent in the list.
    auto parts = select(mixed, {1, 3}).split();
    CHECK_EQ(parts->first.to_string(), "Circuit { x(1) x(1) (0 1) }");
    CHECK_EQ(parts->second.to_string(), "Circuit { h(0) h(0) (0 1) }");
}

TEST(subcircuit, scanner_agrees_with_the_selection) {
    RandomIdentities gen(2024);
    size_t splits = 0, blocked = 0;
    for (int round = 0; round < 160; ++round) {
        // Most rounds reach 12 instructions and every twentieth may reach 16, which keeps the
        // sweep over all masks affordable.
        IdentityCirc id = gen.make(1 + gen.below(4), 1 + gen.below(round % 20 == 0 ? 8 : 6));
        SubcircuitScanner scanner(id);
        // Shared by all splits of the round, so a split that left something of the previous result
        // behind would fail the comparisons below.
        Circ sub, rest;
        std::vector<uint32_t> accepted, expected;
        scanner.accepted_selections(accepted);
        for (uint32_t mask : combinations(id.len())) {
            std::vector<bool> gates(id.len());
            for (uint8_t p : selection_positions(mask))
                gates[p] = true;
            IdentitySubcircuit literal(id, gates);
            CHECK_EQ(scanner.is_connected(mask), literal.is_connected());
            CHECK_EQ(scanner.is_convex(mask), literal.is_convex());
            // The empty mask passes both tests but is no accepted selection, so it is excluded by
            // hand.
            if (mask && literal.is_connected() && literal.is_convex())
                expected.push_back(mask);
            auto want = literal.split();
            bool got = scanner.split(mask, sub, rest);
            CHECK_EQ(got, want.has_value());
            // Without a split, sub and rest hold nothing to compare. The empty mask is not counted
            // as blocked, since it is refused for being empty.
            if (!want) {
                blocked += mask != 0;
                continue;
            }
            ++splits;
            CHECK_EQ(sub, want->first);
            CHECK_EQ(rest, want->second);
            CHECK_EQ(sub.len(), size_t(std::popcount(mask)));
            CHECK_EQ(sub.len() + rest.len(), id.len());
            // The two parts, one after the other, are the identity rearranged.
            CHECK(IdentityCirc(sub + rest).check());
        }
        // The accepted selections, found along the wires, are those of the table in table order.
        CHECK_EQ(accepted, expected);
        // Those of at most k instructions are the ones of the whole list that have at most k.
        for (size_t k : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(5)}) {
            std::vector<uint32_t> capped, small;
            scanner.accepted_selections(capped, k);
            for (uint32_t mask : expected)
                if (size_t(std::popcount(mask)) <= k)
                    small.push_back(mask);
            CHECK_EQ(capped, small);
        }
    }
    // Guards against a generator that yields only trivial cases: both outcomes of a split must
    // really have occurred.
    CHECK(splits > 1000);
    CHECK(blocked > 0);
}

TEST(subcircuit, selections_of_any_length) {
    // Along the wires, with masks or position sets: the same selections, in the order of COMBINATIONS, whose
    // entries the scanner has been checked against above.
    RandomIdentities gen(91);
    for (int round = 0; round < 16; ++round) {
        // Up to 16 instructions per half give at most 32, the longest identity whose selections
        // still fit a 32-bit mask.
        IdentityCirc id = gen.make(1 + gen.below(3), 1 + gen.below(16));
        std::vector<uint32_t> masks;
        SubcircuitScanner(id).accepted_selections(masks);
        std::vector<std::vector<uint32_t>> expected;
        for (uint32_t m : masks) {
            std::vector<uint8_t> p = selection_positions(m);
            expected.emplace_back(p.begin(), p.end());
        }
        CHECK_EQ(accepted_selection_positions(id), expected);
    }
    // Beyond a mask: on one wire of n gates, the selections are the arcs of 1 to n/2 + 1 gates.
    const size_t n = 38;
    // An even number of h gates on one wire cancels, so 38 of them form an identity too long for a
    // mask.
    IdentityCirc ring(Circ::new_no_perm(std::vector<Instr32>(n, I("h", {0}))));
    std::vector<std::vector<uint32_t>> arcs;
    // Each size k up to 20 has 38 arcs, one per starting gate, 760 in all. An arc may run past the
    // end: start 37 with two gates gives {37, 0}, stored as {0, 37}.
    for (size_t k = 1; k <= n / 2 + 1; ++k) {
        for (size_t start = 0; start < n; ++start) {
            std::vector<uint32_t> arc;
            for (size_t i = 0; i < k; ++i)
                arc.push_back(uint32_t((start + i) % n));
            std::sort(arc.begin(), arc.end());
            arcs.push_back(arc);
        }
        // Only the arcs just added are sorted, because shorter ones come first in the expected
        // order and are already in place.
        std::sort(arcs.end() - ptrdiff_t(n), arcs.end());
    }
    CHECK_EQ(accepted_selection_positions(ring), arcs);
}

TEST(subcircuit, scanner_on_long_identities) {
    // Eighteen instructions use all three bytes of the selection masks; a sample of the table entry is compared.
    RandomIdentities gen(55);
    for (int round = 0; round < 6; ++round) {
        IdentityCirc id = gen.make(2 + gen.below(3), 9);
        SubcircuitScanner scanner(id);
        auto entry = combinations(id.len());
        for (int k = 0; k < 3000; ++k) {
            // Draws from the table entry with replacement, so a mask may be compared twice; the
            // whole entry would be slow with the literal check.
            uint32_t mask = entry[gen.below(uint32_t(entry.size()))];
            std::vector<bool> gates(id.len());
            for (uint8_t p : selection_positions(mask))
                gates[p] = true;
            IdentitySubcircuit literal(id, gates);
            CHECK_EQ(scanner.is_connected(mask), literal.is_connected());
            CHECK_EQ(scanner.is_convex(mask), literal.is_convex());
        }
    }
}

TEST(subcircuit, scanner_does_not_allocate_once_warm) {
    RandomIdentities gen(7);
    IdentityCirc id = gen.make(3, 7);
    SubcircuitScanner scanner(id);
    Circ sub, rest;
    // Asks accepts first, so only accepted masks reach split. The return value counts the splits
    // that succeeded.
    auto sweep = [&] {
        size_t n = 0;
        for (uint32_t mask : combinations(id.len()))
            if (scanner.accepts(mask) && scanner.split(mask, sub, rest))
                ++n;
        return n;
    };
    // The first sweep lets the scanner and both circuits grow to their largest size. The second
    // repeats the same work and must not allocate, so the counter is read between the two.
    size_t kept = sweep();
    size_t before = testing::allocation_count();
    CHECK_EQ(sweep(), kept);
    CHECK_EQ(testing::allocation_count(), before);
    // If no split had succeeded, the allocation check would have covered no finished split.
    CHECK(kept > 0);
}
