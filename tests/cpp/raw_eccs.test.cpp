/*
 * Checks the shared-cell circuit lists, the map of equivalence classes built on them, and the
 * search, evaluator switch and lookups that use the map. Evaluators are seeded from entropy, so
 * tests on real keys assert relations that hold whatever the seed, while hand-built maps pass
 * small made-up keys to add_entry. That function files by the key it is given, which lets a test
 * put unrelated circuits into one class or equal ones into two. Hand-built maps file a parent
 * first, because the cell it returns is what a longer circuit extends.
 */
#include <memory>
#include <vector>

#include "alloc_count.hpp"
#include "check.hpp"
#include "utils/interrupt.hpp"
#include "search/raw_eccs.hpp"
#include "state/gates.hpp"

using namespace morvane;

namespace {

// With b left at NONE the instruction acts on one qubit: I(gates::H(), 0) prints as h(0),
// I(gates::CX(), 0, 1) as cx(0, 1).
Instr32 I(Gate16 g, uint8_t a, uint8_t b = QArgs16::NONE) { return Instr32(g, QArgs16(a, b)); }

// Two evaluators made here give unrelated keys, so compare keys only when they come from the same
// one.
Evaluator make_evaluator(uint32_t n) {
    ChaCha12Rng rng = ChaCha12Rng::from_entropy();
    return Evaluator::from_random(n, rng);
}

SearchResult htcx(const Evaluator &ev, uint32_t max_size) {
    std::vector<Gate16> gates{gates::H(), gates::T(), gates::CX()};
    return RawECCs::generate(ev, gates, max_size);
}

// The empty circuit counts too, so a new map gives 1. Unlike the number of classes, this total
// also moves when a circuit joins an existing class.
size_t member_count(const RawECCs &map) {
    size_t n = 0;
    for (const auto &[key, c] : map.inner())
        n += c.circuits.size();
    return n;
}

}  // namespace

// cons puts the newest instruction at the head, so a list is stored last instruction first and has
// to be reversed on reading. That layout lets ab and ac extend the same cell of a without copying
// it.
TEST(alias_list, cells_share_tails_and_read_in_circuit_order) {
    AliasArena arena;
    AliasList nil;
    CHECK(nil.is_nil());
    CHECK_EQ(nil.len(), 0u);
    AliasList a = arena.cons(I(gates::H(), 0), nil);
    AliasList ab = arena.cons(I(gates::X(), 1), a);
    AliasList ac = arena.cons(I(gates::CX(), 0, 1), a);
    CHECK_EQ(ab.len(), 2u);
    CHECK(ab.cell()->tail == a && ac.cell()->tail == a);
    CHECK(ab.to_vec() == (std::vector<Instr32>{I(gates::H(), 0), I(gates::X(), 1)}));
    // The ten stale entries show that collect replaces the contents and shrinks the buffer to the
    // list's length instead of appending.
    std::vector<Instr32> buffer(10, I(gates::Z(), 3));
    ac.collect(buffer);
    CHECK(buffer == (std::vector<Instr32>{I(gates::H(), 0), I(gates::CX(), 0, 1)}));
    nil.collect(buffer);
    CHECK(buffer.empty());
    // Cells keep their address while the arena grows.
    const AliasCons *first = a.cell();
    AliasList l = ab;
    for (int i = 0; i < 100000; ++i)
        l = arena.cons(I(gates::T(), 2), l);
    CHECK(a.cell() == first && first->head == I(gates::H(), 0));
    // The list starts from ab with 2 cells and gains 100000. The arena holds one more, 100003,
    // because the cell of ac is not on this path.
    CHECK_EQ(l.len(), 100002u);
    CHECK_EQ(arena.cells(), 100003u);
}

TEST(raw_eccs, new_map_holds_the_empty_circuit_class) {
    Evaluator ev = make_evaluator(3);
    RawECCs map(ev);
    CHECK_EQ(map.nqubits(), 3u);
    CHECK(!map.drop());
    CHECK_EQ(map.inner().size(), 1u);
    // The constructor files the empty circuit under the evaluator's initial key; having no
    // instructions, it contributes no surface gates.
    const CircuitECC &c = map.inner().at(ev.initial_key());
    CHECK_EQ(c.size, 0u);
    CHECK(c.front_gates.empty() && c.back_gates.empty());
    CHECK_EQ(c.circuits.size(), 1u);
    CHECK(c.circuits[0].circ.is_nil());
    CHECK(c.circuits[0].front_perm == Permut32::identity(3) && c.circuits[0].back_perm == Permut32::identity(3));
}

TEST(raw_eccs, add_entry_files_new_classes_and_prunes_shared_surfaces) {
    Evaluator ev = make_evaluator(2);
    RawECCs map(ev);
    const Permut32 id = Permut32::identity(2), swap = Permut32::from_iter(std::vector<uint32_t>{1, 0});
    const Instr32 h0 = I(gates::H(), 0), h1 = I(gates::H(), 1), x0 = I(gates::X(), 0), x1 = I(gates::X(), 1);
    const Instr32 cx01 = I(gates::CX(), 0, 1);

    // A new key creates a class and returns its cell; surfaces: front by front^-1, back by back itself.
    std::vector<Instr32> c1{h0, x1, cx01};
    // The cell is built from the parent list and the last instruction, so with an empty parent its
    // length is 1 although c1 has three instructions. The vector supplies the size and the
    // surfaces.
    auto cell = map.add_entry(7, swap, id, AliasList(), c1);
    CHECK(cell.has_value() && cell->len() == 1 && cell->cell()->head == cx01);
    // A reference into the map, so the effects of later calls with key 7 show through it.
    const CircuitECC &c = map.inner().at(7);
    CHECK_EQ(c.size, 3u);
    // h(0) and x(1) touch different qubits and both lead the circuit; the swap turns them into
    // h(1) and x(0). cx(0, 1) is behind both, and at the back it covers both qubits, leaving it
    // alone there.
    CHECK(c.front_gates == (std::vector<Instr32>{h1, x0}));
    CHECK(c.back_gates == (std::vector<Instr32>{cx01}));

    // Same key, a front surface gate already present in the frame: not filed.
    CHECK(!map.add_entry(7, id, id, AliasList(), std::vector<Instr32>{h1, cx01}).has_value());
    CHECK_EQ(c.circuits.size(), 1u);
    // A back surface gate already present: not filed either.
    CHECK(!map.add_entry(7, id, id, AliasList(), std::vector<Instr32>{I(gates::Z(), 0), cx01}).has_value());
    CHECK_EQ(c.circuits.size(), 1u);
    // New surfaces on both sides: filed, surface sets grow in scan order, no list is returned.
    CHECK(!map.add_entry(7, id, swap, *cell, std::vector<Instr32>{I(gates::T(), 0), I(gates::S(), 1)}).has_value());
    CHECK_EQ(c.circuits.size(), 2u);
    CHECK(c.front_gates == (std::vector<Instr32>{h1, x0, I(gates::T(), 0), I(gates::S(), 1)}));
    // The back is scanned from the end: s(1) comes first and the swap makes it s(0), then t(0)
    // becomes t(1).
    CHECK(c.back_gates == (std::vector<Instr32>{cx01, I(gates::S(), 0), I(gates::T(), 1)}));
    // An empty return does not mean nothing was filed: joining an existing class stores the member
    // on its parent cell but hands back no list to extend.
    CHECK(c.circuits[1].circ.cell()->tail == *cell);
    CHECK_EQ(c.circuits[1].circ.len(), 2u);
    // The last instruction becomes the new cell, so there must be one. The empty circuit enters a
    // map through the constructor instead.
    CHECK_FAILS(map.add_entry(8, id, id, AliasList(), std::vector<Instr32>{}), "assertion failed: !instrs.empty()");
}

TEST(raw_eccs, candidates_that_store_nothing_do_not_allocate) {
    Evaluator ev = make_evaluator(3);
    std::vector<Gate16> g{gates::H(), gates::T(), gates::CX()};
    std::vector<Instr32> instrs = RawECCs::generate_instructions(3, g);
    SearchResult r = RawECCs::search(ev, instrs, 4);
    RawECCs &map = r.map;
    // Replaying the candidates of the search files nothing more: each one's surfaces are now in its class.
    std::vector<AliasList> roots;
    // Roots shorter than 4 extended by one instruction stay within the size the search was run
    // with.
    for (const auto &[key, c] : map.inner())
        if (c.root().circ.len() < 4)
            roots.push_back(c.root().circ);
    std::vector<Instr32> buffer;
    // Candidates have at most 4 instructions, so with this reserve neither collect nor push_back
    // has to grow the buffer inside the measured part.
    buffer.reserve(16);
    (void)ev.evaluate_multiple(instrs);  // warms the thread's scratch states and the adjoint cache
    const size_t members = member_count(map), classes = map.inner().size();
    size_t single = 0;
    for (AliasList root : roots) {
        for (Instr32 instr : instrs) {
            // Read anew for each candidate, so allocations made by one that is skipped below do
            // not count against the next.
            size_t before = testing::allocation_count();
            root.collect(buffer);
            buffer.push_back(instr);
            const Evaluation e = ev.evaluate_multiple(buffer);
            if (e.placements.size() != 1)
                continue;  // several placements spill out of the inline slot of the evaluator's list
            const uint64_t key = e.key_state.hash_value();
            CHECK(!map.add_entry(key, e.placements[0].front, e.placements[0].back, root, buffer).has_value());
            CHECK_EQ(testing::allocation_count(), before);
            ++single;
        }
    }
    // Guards against a hollow pass in which nearly all candidates were skipped for having several
    // placements.
    CHECK(single > 1000);
    // Needed besides the empty returns above, since add_entry also returns nothing when it files
    // into an existing class.
    CHECK_EQ(member_count(map), members);
    CHECK_EQ(map.inner().size(), classes);
}

TEST(raw_eccs, progress_lines_do_not_change_the_result) {
    struct Lines : Progress {
        std::vector<std::string> out;
        void write(Stream stream, const std::string &text) override {
            CHECK(stream == Stream::Out);
            out.push_back(text);
        }
    } lines;
    Evaluator ev = make_evaluator(2);
    std::vector<Gate16> g{gates::H(), gates::X(), gates::T(), gates::CX()};
    SearchResult a = RawECCs::generate(ev, g, 5, lines);
    SearchResult b = RawECCs::generate(ev, g, 5);
    // One line per 400 of the first count, rounded up: 400 gives 1 line, 401 gives 2.
    CHECK_EQ(lines.out.size(), size_t((a.counts[0] + 399) / 400));
    // The first line is written before anything is explored, so the one class it reports is that
    // of the empty circuit.
    CHECK(lines.out[0].starts_with("#0 Exploring  (0 queued, 1 ECCs, 0 circs, 0 circs perm)\n"));
    CHECK(a.counts == b.counts);
    CHECK(a.map.simplify() == b.map.simplify());
}

TEST(raw_eccs, an_interrupt_abandons_the_search) {
    // A progress sink that asks to stop at the second line: the search stops at its next poll.
    struct StopAtSecondLine : Progress {
        int lines = 0;
        void write(Stream, const std::string &) override {
            // This merely raises a request; write returns normally and the search throws later,
            // when it polls.
            if (++lines == 2)
                request_interrupt();
        }
    } stop;
    Evaluator ev = make_evaluator(2);
    std::vector<Gate16> g{gates::H(), gates::X(), gates::T(), gates::CX()};
    bool thrown = false;
    try {
        (void)RawECCs::generate(ev, g, 5, stop);
    } catch (const Interrupted &) {
        thrown = true;
    }
    // The request outlives the search that it stopped, so it is cleared before a later test starts
    // a search.
    clear_interrupt();
    CHECK(thrown);
    // No third line may appear after the request. The search must also be large enough to reach a
    // second line, or nothing would be thrown.
    CHECK_EQ(stop.lines, 2);
}

TEST(raw_eccs, switch_to_the_same_evaluator_keeps_keys_and_member_lists) {
    Evaluator ev = make_evaluator(3);
    // Held by pointer so that the source map can be destroyed in the middle of the test.
    auto source = std::make_unique<SearchResult>(htcx(ev, 3));
    CHECK(source->map.drop());
    RawECCs switched = source->map.switch_evaluator(ev);
    CHECK(!switched.drop());
    CHECK_EQ(switched.inner().size(), source->map.inner().size());
    std::vector<std::pair<uint64_t, std::vector<std::vector<Instr32>>>> lists;
    for (const auto &[key, c] : source->map.inner()) {
        const CircuitECC &d = switched.inner().at(key);
        CHECK_EQ(d.size, c.size);
        // The switch carries over the size and the members but leaves the surface sets empty.
        CHECK(d.front_gates.empty() && d.back_gates.empty());
        CHECK_EQ(d.circuits.size(), c.circuits.size());
        std::vector<std::vector<Instr32>> members;
        for (size_t i = 0; i < c.circuits.size(); ++i) {
            CHECK(d.circuits[i].circ == c.circuits[i].circ);  // the same cells
            // Copies the instructions out, so the later comparison has a reference that does not
            // depend on the cells being tested.
            members.push_back(c.circuits[i].circ.to_vec());
        }
        lists.emplace_back(key, std::move(members));
    }
    // The switched map keeps the cells alive after its source is gone.
    source.reset();
    // Fresh searches are likely to reuse memory freed with the source, so a cell that had not been
    // kept alive would probably read back differently.
    std::vector<std::unique_ptr<SearchResult>> churn;
    for (int i = 0; i < 4; ++i)
        churn.push_back(std::make_unique<SearchResult>(htcx(ev, 3)));
    for (const auto &[key, members] : lists) {
        const CircuitECC &d = switched.inner().at(key);
        for (size_t i = 0; i < members.size(); ++i)
            CHECK(d.circuits[i].circ.to_vec() == members[i]);
    }
}

TEST(raw_eccs, switched_classes_are_checked_against_a_fresh_search) {
    Evaluator ev1 = make_evaluator(3), ev2 = make_evaluator(3);
    SearchResult a = htcx(ev1, 3), b = htcx(ev2, 3);
    // In both directions the evaluator passed is the one that built the argument map. The receiver
    // is switched to it here, but in the second call still has keys from the other evaluator.
    a.map.switch_evaluator(ev2).check_identity_subset(b.map, ev2);
    b.map.check_identity_subset(a.map, ev1);
}

TEST(raw_eccs, checked_equivalent_of_the_empty_circuit_is_its_permutation) {
    Evaluator ev = make_evaluator(3);
    SearchResult r = htcx(ev, 2);
    for (Permut32 p : Permut32::all(3)) {
        Circ c = r.map.checked_equivalent(ev, {}, p);
        CHECK(c.instrs.empty());
        CHECK(c.perm == p);
    }
}

TEST(raw_eccs, checked_equivalent_returns_the_same_operation_from_the_class) {
    Evaluator ev = make_evaluator(3);
    SearchResult r = htcx(ev, 3);
    ChaCha12Rng rng = ChaCha12Rng::from_entropy();
    const StateVec probe = StateVec::from_random(rng, 3);
    // The action of a circuit, trailing permutation included, on one random state, up to global phase.
    auto action = [&](const Circ &c) {
        // Starts from a copy of the same probe, so equal hashes mean equal effects on one input.
        // The permutation is applied after the gates, matching its trailing place in the circuit.
        StateVec s = probe;
        for (Instr32 i : c.instrs)
            apply(s, i);
        s.apply_permutation(c.perm);
        s.normalize_arg();
        return s.hash_value();
    };
    // Looks at the instructions alone, so it confirms the class but says nothing about the
    // permutation; action covers that.
    auto key = [&](const std::vector<Instr32> &c) { return std::get<0>(ev.evaluate(c)).hash_value(); };
    size_t checked = 0;
    for (const auto &[k, c] : r.map.inner()) {
        for (const Circ &member : c.simplify().circuits) {
            for (Permut32 p : {Permut32::identity(3), Permut32::all(3)[3], Permut32::all(3)[4]}) {
                // Varying the trailing permutation makes the lookup compensate for it instead of
                // just returning a stored member.
                Circ given{member.instrs, p * member.perm};
                Circ got = r.map.checked_equivalent(ev, given.instrs, given.perm);
                CHECK_EQ(key(got.instrs), key(given.instrs));
                CHECK_EQ(action(got), action(given));
                ++checked;
            }
        }
    }
    CHECK(checked > 100);
}

TEST(raw_eccs, checked_equivalent_of_an_unknown_circuit_fails) {
    Evaluator ev = make_evaluator(2);
    // The map holds just the empty circuit and h(0), so t(0) has no class to be found in.
    SearchResult r = RawECCs::search(ev, std::vector<Instr32>{I(gates::H(), 0)}, 1);
    CHECK_FAILS(r.map.checked_equivalent(ev, std::vector<Instr32>{I(gates::T(), 0)}, Permut32::identity(2)),
                "no entry found for key");
}

TEST(raw_eccs, reduce_equivalence_removes_common_surfaces) {
    const Permut32 id = Permut32::identity(2);
    const Instr32 h0 = I(gates::H(), 0), x0 = I(gates::X(), 0), z1 = I(gates::Z(), 1), t1 = I(gates::T(), 1);
    // h0 leads both circuits and z1 ends both: removing them leaves x0 against t1.
    auto [k1, k2, removed] = reduce_equivalence({{h0, x0, z1}, id}, {{h0, t1, z1}, id});
    CHECK(k1 == std::vector<Instr32>{x0});
    CHECK(k2 == std::vector<Instr32>{t1});
    // The count is per circuit: h(0) and z(1) leave both sides, which gives 2, not 4.
    CHECK_EQ(removed, 2u);
    // The back pass reads qubits through the permutations: z1 under (1 0) is z0.
    const Permut32 swap = Permut32::from_iter(std::vector<uint32_t>{1, 0});
    auto [l1, l2, r2] = reduce_equivalence({{x0, z1}, swap}, {{t1, I(gates::Z(), 0)}, id});
    CHECK(l1 == std::vector<Instr32>{x0});
    CHECK(l2 == std::vector<Instr32>{t1});
    CHECK_EQ(r2, 1u);
    // Nothing in common.
    CHECK_EQ(std::get<2>(reduce_equivalence({{x0}, id}, {{t1}, id})), 0u);
    // Unequal removals are an inconsistency, reported with the masks in binary.
    CHECK_FAILS(reduce_equivalence({{h0, h0}, id}, {{h0}, id}), "mask1f: 10, mask1b: 10, mask2f: 0, mask2b: 0");
    // Position masks are 64-bit words.
    std::vector<Instr32> long_circuit(64, h0);
    // 64 is the first length refused; the 63 left after the pop below is the longest accepted, and
    // there the whole circuit cancels.
    CHECK_FAILS(reduce_equivalence({long_circuit, id}, {{h0}, id}),
                "reduce_equivalence handles circuits of at most 63 instructions, got one of 64");
    long_circuit.pop_back();
    CHECK_EQ(std::get<2>(reduce_equivalence({long_circuit, id}, {long_circuit, id})), 63u);
}

TEST(raw_eccs, text_forms) {
    Evaluator ev = make_evaluator(2);
    RawECCs map(ev);
    const Permut32 id = Permut32::identity(2), swap = Permut32::from_iter(std::vector<uint32_t>{1, 0});
    std::vector<Instr32> c{I(gates::H(), 0), I(gates::CX(), 0, 1)};
    auto cell = map.add_entry(5, swap, id, AliasList(), std::vector<Instr32>{I(gates::H(), 0)});
    map.add_entry(5, id, id, *cell, c);
    const CircuitECC &e = map.inner().at(5);
    // The plain form maps the instructions through the front permutation, so the stored h(0)
    // prints as h(1), followed by one combined permutation.
    CHECK_EQ(e.circuits[0].to_string(), "h(1) (1 0)");
    CHECK_EQ(e.to_string(), "CircuitECC {h(1) (1 0), h(0) cx(0, 1) (0 1)}");
    // The debug form shows the stored instructions unmapped between their two permutations. The
    // size stays 1, that of the first circuit, after a longer one joins.
    CHECK_EQ(e.debug_string(),
             "CircuitECC { size: 1, front_gates: {h(1), h(0)}, back_gates: {h(0), cx(0, 1)}, "
             "circuits: [(1 0) h(0) (0 1), (0 1) h(0) cx(0, 1) (0 1)] }");
    const CircuitECC &empty = map.inner().at(ev.initial_key());
    // With no instructions the separator still prints, hence the space after the brace here and
    // the double space in the debug form.
    CHECK_EQ(empty.to_string(), "CircuitECC { (0 1)}");
    CHECK_EQ(empty.debug_string(), "CircuitECC { size: 0, front_gates: {}, back_gates: {}, circuits: [(0 1)  (0 1)] }");
}

TEST(raw_eccs, simplify_sorts_members_and_compacts_the_first_circuit) {
    Evaluator ev = make_evaluator(3);
    RawECCs map(ev);
    const Permut32 id = Permut32::identity(3);
    // Filed under another key just to obtain a cell, so that the two-instruction member of class 9
    // has its full list.
    auto parent = map.add_entry(8, id, id, AliasList(), std::vector<Instr32>{I(gates::CX(), 2, 1)});
    map.add_entry(9, id, id, *parent, std::vector<Instr32>{I(gates::CX(), 2, 1), I(gates::H(), 2)});
    map.add_entry(9, id, id, AliasList(), std::vector<Instr32>{I(gates::X(), 1)});
    ECC e = map.inner().at(9).simplify();
    // x(1) sorts first (fewer instructions) and its qubit 1 becomes 0: base (1 0 2).
    CHECK_EQ(e.circuits.size(), 2u);
    CHECK(e.circuits[0].instrs == std::vector<Instr32>{I(gates::X(), 0)});
    // The base chosen from x(1) relabels the other member too: cx(2, 1) becomes cx(2, 0), while
    // h(2) keeps its qubit.
    CHECK(e.circuits[1].instrs == (std::vector<Instr32>{I(gates::CX(), 2, 0), I(gates::H(), 2)}));
    CHECK(e.circuits[0].perm == id && e.circuits[1].perm == id);
}

TEST(raw_eccs, evaluator_switch_reports_classes_that_merge) {
    Evaluator ev = make_evaluator(2);
    const Permut32 id = Permut32::identity(2);
    const Instr32 h0 = I(gates::H(), 0), x0 = I(gates::X(), 0);
    // The switch evaluates circuits again under ev and files them by the resulting keys, so
    // classes holding the same operation meet there whatever keys they had before.
    auto expect_collision = [&](const RawECCs &map) {
        bool thrown = false;
        try {
            (void)map.switch_evaluator(ev);
        } catch (const InternalFailure &e) {
            thrown = true;
            CHECK(std::string(e.what()).starts_with("Hash collision detected during evaluator switch: CircuitECC { "));
        }
        CHECK(thrown);
    };
    // Two classes of one operation, filed under made-up keys.
    RawECCs two(ev);
    two.add_entry(1, id, id, AliasList(), std::vector<Instr32>{h0});
    two.add_entry(2, id, id, AliasList(), std::vector<Instr32>{h0});
    expect_collision(two);
    // A class of the empty operation besides the map's own empty-circuit class: reported whichever of the two
    // is visited first, never replaced silently.
    RawECCs empty(ev);
    auto x = empty.add_entry(3, id, id, AliasList(), std::vector<Instr32>{x0});
    // Passing *x as parent makes the stored list x(0) x(0), which cancels to the identity and so
    // gets the key of the empty circuit.
    empty.add_entry(4, id, id, *x, std::vector<Instr32>{x0, x0});
    expect_collision(empty);
    // Without such classes the switch goes through.
    RawECCs fine(ev);
    fine.add_entry(5, id, id, AliasList(), std::vector<Instr32>{h0});
    // The two classes are the empty circuit's and that of h(0).
    CHECK_EQ(fine.switch_evaluator(ev).inner().size(), 2u);
}
