/*
 * Checks an evaluator that turns a circuit into a key state, a forward state and a list of front
 * and back permutations. The tests cover its size limits, its refusals, a run that must not
 * allocate, and use from several threads at once. The last ones take evaluate_multiple on the
 * whole circuit as the reference and require the extension calls to match it, whether by the same
 * bits or by the same failure. For these, backward_of and output_of first prepare the prefix, and
 * the last instruction is then added raw, decoded alone, or decoded in a batch.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "alloc_count.hpp"
#include "check.hpp"
#include "search/evaluator.hpp"

using namespace morvane;

namespace {

/// The gates of the extension tests: every kernel, and last a matrix gate of each arity.
std::array<Gate16, 8> one_qubit_gates() {
    // The order matters: random_circuit draws an index below 8, and the decoding test expects the
    // matrix gate y at index 7.
    return {gates::H(), gates::X(), gates::Z(), gates::S(), gates::SDG(), gates::T(), gates::TDG(), Gate16::named("y")};
}
// As above, cz must stay at index 2, where the decoding test looks for the two-qubit matrix gate.
std::array<Gate16, 3> two_qubit_gates() { return {gates::CX(), gates::SWAP(), Gate16::named("cz")}; }

/// `length` random instructions of those gates on n qubits.
std::vector<Instr32> random_circuit(std::mt19937 &gen, uint32_t n, size_t length) {
    const auto one = one_qubit_gates();
    const auto two = two_qubit_gates();
    std::vector<Instr32> circuit;
    for (size_t k = 0; k < length; ++k) {
        const uint8_t q0 = uint8_t(gen() % n);
        // Testing n >= 2 first keeps gen() % (n - 1) from dividing by zero on one qubit. The
        // second qubit is q0 plus an offset of 1 to n - 1, wrapped at n, so it never equals q0:
        // with n = 4, q0 = 3 and a draw of 2 it is (3 + 1 + 2) % 4 = 2.
        if (n >= 2 && gen() % 3 == 0)
            circuit.push_back(Instr32(two[gen() % 3], QArgs16(q0, uint8_t((q0 + 1 + gen() % (n - 1)) % n))));
        else
            circuit.push_back(Instr32(one[gen() % 8], QArgs16(q0, QArgs16::NONE)));
    }
    return circuit;
}

/// Checks that r is `whole` bit for bit: key state, forward state, and the placements in order.
void check_same_evaluation(const Evaluation &r, const Evaluation &whole) {
    // The comparison spans twice len() doubles from re(), so it relies on the whole state lying in
    // one contiguous block. Comparing bytes is stricter than ==: 0.0 and -0.0 count as different.
    auto same_bits = [](const StateVec &a, const StateVec &b) {
        return a.len() == b.len() && std::memcmp(a.re(), b.re(), 2 * sizeof(double) * a.len()) == 0;
    };
    CHECK(same_bits(r.key_state, whole.key_state));
    CHECK(same_bits(r.forward, whole.forward));
    CHECK_EQ(r.placements.size(), whole.placements.size());
    // Bounded by both sizes, so lists of different length are not read past the end of the shorter
    // one.
    for (size_t k = 0; k < r.placements.size() && k < whole.placements.size(); ++k)
        CHECK(r.placements[k] == whole.placements[k]);
}

}  // namespace

TEST(evaluator, qubit_count_limits) {
    ChaCha12Rng rng = ChaCha12Rng::from_entropy();
    // Two separate limits are pinned down: 9 qubits break the limit of 8, while 32 must be
    // reported as an overflow of the state size even though it breaks that limit too.
    CHECK_FAILS(Evaluator::from_random(9, rng), "Evaluators support at most 8 qubits, got 9");
    CHECK_FAILS(Evaluator::from_random(32, rng),
                "Number of qubits too large, resulting in overflow for state vector size.");
    for (uint32_t n = 0; n <= 8; ++n)
        CHECK_EQ(Evaluator::from_random(n, rng).nqubits(), n);
}

TEST(evaluator, single_placement_evaluation_does_not_allocate) {
    ChaCha12Rng rng = ChaCha12Rng::from_entropy();
    for (uint32_t n : {3u, 5u, 8u}) {
        // Every qubit is touched differently, so the output has no symmetry and there is one placement.
        std::vector<Instr32> circuit;
        for (uint8_t q = 0; q < n; ++q)
            circuit.push_back(Instr32(gates::H(), QArgs16(q, 255)));
        for (uint8_t q = 0; q + 1 < n; ++q)
            circuit.push_back(Instr32(gates::CX(), QArgs16(q, uint8_t(q + 1))));
        // Odd and even qubits get different gates; for n = 3 the layer is Gate16(17), T,
        // Gate16(17), after the chain CX(0, 1), CX(1, 2).
        for (uint8_t q = 0; q < n; ++q)
            circuit.push_back(Instr32(q % 2 ? gates::T() : Gate16(17), QArgs16(q, 255)));
        Evaluator e = Evaluator::from_random(n, rng);
        (void)e.evaluate_multiple(circuit);  // warms the scratch cache and the adjoint cache
        // Read after the first call, which may allocate. The second call repeats the same circuit
        // on the same evaluator, and building the Evaluation it returns counts as well.
        size_t before = testing::allocation_count();
        Evaluation r = e.evaluate_multiple(circuit);
        CHECK_EQ(testing::allocation_count(), before);
        CHECK_EQ(r.placements.size(), 1u);
    }
}

TEST(evaluator, empty_circuit_reaches_the_backtrack_state_under_every_order) {
    ChaCha12Rng rng = ChaCha12Rng::from_entropy();
    for (uint32_t n = 0; n <= 6; ++n) {
        Evaluator e = Evaluator::from_random(n, rng);
        Evaluation r = e.evaluate_multiple({});
        CHECK(r.key_state == e.backtrack_state());
        CHECK(r.forward == e.initial_state());
        // With no gates between them, front and back must cancel, so every permutation paired with
        // its inverse is a valid placement. The list must also follow the order of Permut32::all;
        // for n = 6 that is 6! = 720 entries.
        const auto &all = Permut32::all(n);
        CHECK_EQ(r.placements.size(), all.size());
        for (size_t k = 0; k < all.size(); ++k) {
            CHECK_EQ(r.placements[k].front.raw, all[k].raw);
            CHECK_EQ(r.placements[k].back.raw, all[k].inverse().raw);
        }
    }
}

TEST(evaluator, bad_instructions_fail_and_leave_the_evaluator_unchanged) {
    ChaCha12Rng rng = ChaCha12Rng::from_entropy();
    Evaluator e = Evaluator::from_random(2, rng);
    // Kept to compare with after the failed call, which must not alter the evaluator.
    Evaluator copy = e;
    // Two qubits are numbered 0 and 1, so 2 is the first index outside; the length 4 in the
    // message is 2 to the power 2.
    std::vector<Instr32> bad = {Instr32(gates::H(), QArgs16(2, 255))};
    CHECK_FAILS(e.evaluate_multiple(bad), "index out of bounds: qubit 2 is outside a state of 2 qubits (the len is 4)");
    CHECK(e == copy);
}

TEST(evaluator, symmetric_backward_states_are_refused) {
    ChaCha12Rng rng = ChaCha12Rng::from_entropy();
    // Qubits that tie in the backtrack state leave no unique front order, so even the empty
    // circuit has to be refused.
    Evaluator e =
        Evaluator::from_states(StateVec::from_random_symmetric(rng, 3), StateVec::from_random_symmetric(rng, 3));
    CHECK_FAILS(e.evaluate_multiple({}), "Non-deterministic front permutation detected during evaluation");
    CHECK_FAILS(Evaluator::from_states(StateVec::zeros(2), StateVec::zeros(3)),
                "The initial and the backtrack state of an evaluator must have the same length");
}

TEST(evaluator, threads_share_one_evaluator) {
    ChaCha12Rng rng = ChaCha12Rng::from_entropy();
    const Evaluator e = Evaluator::from_random(4, rng);
    std::vector<std::vector<Instr32>> circuits;
    // All ordered pairs of distinct qubits out of four, which makes 12 circuits.
    for (uint8_t a = 0; a < 4; ++a)
        for (uint8_t b = 0; b < 4; ++b)
            if (a != b)
                circuits.push_back({Instr32(gates::H(), QArgs16(a, 255)), Instr32(gates::CX(), QArgs16(a, b)),
                                    Instr32(Gate16(19), QArgs16(b, 255))});
    // The reference keys are computed on this thread before any other starts.
    std::vector<uint64_t> serial;
    for (const auto &c : circuits)
        serial.push_back(e.evaluate_multiple(c).key_state.hash_value());
    // Sized up front, so the vectors the threads hold by reference do not move; each thread
    // appends only to its own.
    std::vector<std::vector<uint64_t>> parallel(4);
    std::vector<std::thread> threads;
    for (auto &keys : parallel)
        threads.emplace_back([&] {
            for (int rep = 0; rep < 20; ++rep)
                for (const auto &c : circuits)
                    keys.push_back(e.evaluate_multiple(c).key_state.hash_value());
        });
    // All threads must be joined before their keys are read below.
    for (auto &t : threads)
        t.join();
    // Each thread records 20 rounds of 12 keys, so key k belongs to circuit k % 12; key 25, for
    // example, is compared with serial[1].
    for (const auto &keys : parallel)
        for (size_t k = 0; k < keys.size(); ++k)
            CHECK_EQ(keys[k], serial[k % serial.size()]);
}

TEST(evaluator, an_extension_that_fails_on_the_forward_state_registers_no_adjoint) {
    // A one-qubit matrix gate whose adjoint is not in the gate table yet, given two qubits: applying it fails, and
    // the failure must come before its adjoint is looked up (which would add a row to the table).
    ChaCha12Rng rng = ChaCha12Rng::from_u64(5);
    const Evaluator e = Evaluator::from_random(2, rng);
    // The second diagonal entry has modulus 1, as 0.36 + 0.64 = 1, so the gate is unitary. Its
    // adjoint holds 0.6 - 0.8i there, a different matrix, so looking it up would need a row of its
    // own.
    const Gate16 g = Gate16::create("evaluator_test_phase", {},
                                    GateMatrix(2, 2, {Complex(1, 0), Complex(0, 0), Complex(0, 0), Complex(0.6, 0.8)}));
    const std::vector<Instr32> circuit = {Instr32(gates::H(), QArgs16(0, 255)), Instr32(g, QArgs16(0, 1))};
    const std::span<const Instr32> prefix = std::span<const Instr32>(circuit).first(1);
    std::vector<DecodedInstr> prefix_backward;
    e.backward_of(prefix, prefix_backward);
    const StateVec prefix_output = e.output_of(prefix);
    // Counted after the gate is created and the prefix is prepared, so only a row added by the
    // failing evaluations below can change it.
    const size_t rows = gate_count();
    // Returns the text of an InternalFailure, or a fixed string if nothing was thrown, so a call
    // that wrongly succeeds shows up as a mismatch. Other exceptions pass through.
    auto failure_of = [](auto &&evaluation) {
        try {
            evaluation();
        } catch (const InternalFailure &f) {
            return std::string(f.what());
        }
        return std::string("no failure");
    };
    // The whole circuit sets the expected failure; both overloads, with and without the decoded
    // prefix, must then give the same text. A gate on two qubits needs a 4 by 4 matrix, and this
    // one is 2 by 2.
    const std::string expected = failure_of([&] { e.evaluate_multiple(circuit); });
    CHECK_EQ(expected, std::string("assertion failed: matrix.nrows() == 4 && matrix.ncols() == 4"));
    CHECK_EQ(failure_of([&] { e.evaluate_extension(prefix_output, prefix_backward, circuit); }), expected);
    CHECK_EQ(failure_of([&] { e.evaluate_extension(prefix_output, circuit); }), expected);
    CHECK_EQ(gate_count(), rows);
}

TEST(evaluator, an_extension_decoded_once_evaluates_as_the_whole_circuit) {
    const auto one = one_qubit_gates();
    const auto two = two_qubit_gates();
    std::mt19937 gen(11);
    size_t decoded = 0, refused = 0;
    for (uint32_t n = 1; n <= 5; ++n) {
        ChaCha12Rng rng = ChaCha12Rng::from_u64(n);
        const Evaluator e = Evaluator::from_random(n, rng);
        for (int rep = 0; rep < 400; ++rep) {
            const size_t length = 1 + gen() % 6;
            const std::vector<Instr32> circuit = random_circuit(gen, n, length);
            // For length 1 the prefix is empty, so the extension then starts directly from the
            // initial state.
            const auto prefix = std::span<const Instr32>(circuit).first(length - 1);
            Evaluator::DecodedExtension last;
            // Refusal is accepted only for the two matrix gates; a refused kernel gate fails the
            // check.
            if (!e.decode_extension(circuit.back(), last)) {
                CHECK(circuit.back().gate() == one[7] || circuit.back().gate() == two[2]);
                ++refused;
                continue;
            }
            std::vector<DecodedInstr> prefix_backward;
            e.backward_of(prefix, prefix_backward);
            const Evaluation whole = e.evaluate_multiple(circuit);
            check_same_evaluation(e.evaluate_extension(e.output_of(prefix), prefix_backward, last), whole);
            ++decoded;
        }
        // Qubits outside the state take the checked path, which reports them.
        Evaluator::DecodedExtension unused;
        CHECK(!e.decode_extension(Instr32(gates::H(), QArgs16(uint8_t(n), QArgs16::NONE)), unused));
    }
    // Of the 5 * 400 = 2000 circuits, enough must take each branch, or the comparisons above would
    // prove little.
    CHECK(decoded > 1000 && refused > 100);
}

TEST(evaluator, extensions_evaluated_together_equal_the_whole_circuits) {
    std::mt19937 gen(12);
    size_t compared = 0, symmetric = 0;
    for (uint32_t n = 1; n <= 6; ++n) {
        ChaCha12Rng rng = ChaCha12Rng::from_u64(20 + n);
        const Evaluator e = Evaluator::from_random(n, rng);
        // Every kernel instruction on n qubits, as the search extends each prefix by all of them.
        std::vector<Instr32> lasts_instrs;
        for (const Gate16 g : one_qubit_gates())
            for (uint8_t q = 0; q < n; ++q)
                lasts_instrs.push_back(Instr32(g, QArgs16(q, QArgs16::NONE)));
        for (const Gate16 g : two_qubit_gates())
            for (uint8_t a = 0; a < n; ++a)
                for (uint8_t b = 0; b < n; ++b)
                    if (a != b)
                        lasts_instrs.push_back(Instr32(g, QArgs16(a, b)));
        std::vector<Instr32> kernel_instrs;
        std::vector<Evaluator::DecodedExtension> lasts;
        // Both lists grow together, so lasts[i] is always the decoded form of kernel_instrs[i].
        // For n = 3 there are 42 candidates; without the 3 for y and the 6 for cz, 33 remain.
        for (const Instr32 instr : lasts_instrs)
            if (Evaluator::DecodedExtension d; e.decode_extension(instr, d)) {
                kernel_instrs.push_back(instr);
                lasts.push_back(d);
            }
        // Reused across batches, so that every evaluation overwrites one of another circuit.
        std::vector<Evaluation> out(lasts.size());
        for (int rep = 0; rep < 60; ++rep) {
            // Short prefixes leave qubits alike (several output orders per lane), matrix gates in the prefix take
            // the general path.
            std::vector<Instr32> circuit = random_circuit(gen, n, gen() % 5);
            std::vector<DecodedInstr> prefix_backward;
            e.backward_of(circuit, prefix_backward);
            const StateVec prefix_output = e.output_of(circuit);
            // Batches of every size from a shifting start, so that each lane count and remainder occurs.
            const size_t start = size_t(rep) % lasts.size(),
                         count = std::min<size_t>(1 + rep % 9, lasts.size() - start);
            e.evaluate_extensions(prefix_output, prefix_backward, std::span(lasts).subspan(start, count),
                                  std::span(out).first(count));
            for (size_t i = 0; i < count; ++i) {
                // The prefix is lengthened only for the reference run and restored at once, since
                // each member of the batch extends the same prefix.
                circuit.push_back(kernel_instrs[start + i]);
                const Evaluation whole = e.evaluate_multiple(circuit);
                circuit.pop_back();
                check_same_evaluation(out[i], whole);
                // Counts circuits with several placements, so the final check can demand that ties
                // really occurred.
                symmetric += whole.placements.size() > 1;
                ++compared;
            }
        }
    }
    CHECK(compared > 1000 && symmetric > 100);

    // A backtrack state whose qubits tie fails in every lane, as one by one.
    ChaCha12Rng rng = ChaCha12Rng::from_u64(3);
    const Evaluator e =
        Evaluator::from_states(StateVec::from_random_symmetric(rng, 3), StateVec::from_random_symmetric(rng, 3));
    std::vector<Evaluator::DecodedExtension> lasts(5);
    // Five extensions on three qubits act on 0, 1, 2, 0, 1. Decoding them must succeed, so the
    // failure expected below comes from the evaluation itself.
    for (uint8_t q = 0; q < 5; ++q)
        CHECK(e.decode_extension(Instr32(gates::T(), QArgs16(uint8_t(q % 3), QArgs16::NONE)), lasts[q]));
    std::vector<Evaluation> out(5);
    // With an empty prefix, its output is the initial state and its backward list is empty.
    CHECK_FAILS(e.evaluate_extensions(e.initial_state(), {}, lasts, out),
                "Non-deterministic front permutation detected during evaluation");
}
