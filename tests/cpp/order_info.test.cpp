/*
 * Checks how qubits are ordered by keys and how ties between them are recorded. An ordering holds
 * a permutation together with the end positions of its classes; sorting a class by a key can split
 * it, and a bit mask marks the neighbouring positions that remain tied. From that mask the
 * candidate permutations are enumerated. The tests go from hand-made keys to state vectors, and
 * finally compare the separate sorted_qubits computation with OrderInfo.
 */
#include <bit>
#include <iterator>
#include <random>
#include <set>
#include <vector>

#include "check.hpp"
#include "state/amplitudes.hpp"
#include "state/order_info.hpp"
#include "state/state_vec.hpp"

using namespace morvane;

namespace {

// Joins the candidates in the order they are listed, so a comparison also checks that order.
std::string perms_text(const PermCandidates &c) {
    std::string s;
    for (Permut32 p : c)
        s += p.to_string();
    return s;
}

/// The class of each of n positions under mask m.
std::vector<uint32_t> classes_of(uint32_t m, uint32_t n) {
    std::vector<uint32_t> cls(n, 0);
    // Bit j - 1 of m ties position j to the one before it: m = 0b101 with n = 4 gives the classes
    // 0, 0, 1, 1.
    for (uint32_t j = 1; j < n; ++j)
        cls[j] = (m >> (j - 1)) & 1 ? cls[j - 1] : cls[j - 1] + 1;
    return cls;
}

uint64_t factorial(uint32_t k) { return k <= 1 ? 1 : k * factorial(k - 1); }

}  // namespace

TEST(order_info, empty_ordering) {
    OrderInfo o(0);
    auto [p, mask] = o.as_bits();
    CHECK_EQ(p.raw, 0u);
    CHECK_EQ(mask, 0);
    // With no qubits there is still one arrangement, the empty one.
    CHECK_EQ(o.as_perms().size(), 1u);
    CHECK_EQ(perms_text(o.as_perms()), "()");
    CHECK_EQ(o.eq_classes().size(), 1u);
    CHECK_EQ(o.eq_classes()[0], 0);
}

TEST(order_info, equal_keys_form_classes_and_perms_reorder_inside_them) {
    // Qubits 0 and 2 have equal keys, smaller than qubit 1's.
    OrderInfo o(3);
    const int keys[3] = {1, 5, 1};
    o.sort_eqclass_by_key(0, [&](uint32_t q) { return keys[q]; });
    CHECK(std::vector<uint8_t>(o.permut().begin(), o.permut().end()) == (std::vector<uint8_t>{0, 2, 1}));
    // Classes are stored by their exclusive end positions: {0, 2} ends at 2 and {1} at 3.
    CHECK(std::vector<uint8_t>(o.eq_classes().begin(), o.eq_classes().end()) == (std::vector<uint8_t>{2, 3}));
    auto [p, mask] = o.as_bits();
    CHECK_EQ(p.to_string(), "(0 2 1)");
    CHECK_EQ(mask, 1);
    CHECK_EQ(perms_text(o.as_perms()), "(0 2 1)(2 0 1)");
    CHECK_EQ(o.n_eqclasses(), 2u);
    CHECK(o.has_eq());
    CHECK_EQ(o.first_eqclass().value(), 0u);
    // The second class holds only qubit 1, so there is no other tie to find.
    CHECK(!o.first_eqclass_after(1).has_value());
}

TEST(order_info, sort_is_stable_and_splits_later_classes) {
    OrderInfo o(5);
    const int coarse[5] = {2, 1, 2, 1, 2};
    o.sort_eqclass_by_key(0, [&](uint32_t q) { return coarse[q]; });
    CHECK_EQ(o.as_bits().first.to_string(), "(1 3 0 2 4)");
    // Bit 0 ties qubits 1 and 3, bits 2 and 3 tie 0, 2 and 4, and the clear bit 1 marks the border
    // between the two classes.
    CHECK_EQ(o.as_bits().second, 0b1101);
    // Refine the second class {0, 2, 4}: 4 < 0 = 2.
    const int fine[5] = {7, 0, 7, 0, 3};
    // Only the second class is sorted, so the keys of qubits 1 and 3 play no part. Qubits 0 and 2
    // tie again and keep their order.
    o.sort_eqclass_by_key(1, [&](uint32_t q) { return fine[q]; });
    CHECK_EQ(o.as_bits().first.to_string(), "(1 3 4 0 2)");
    CHECK(std::vector<uint8_t>(o.eq_classes().begin(), o.eq_classes().end()) == (std::vector<uint8_t>{2, 3, 5}));
    CHECK_EQ(o.as_bits().second, 0b1001);
    CHECK_EQ(o.first_eqclass_after(1).value(), 2u);
    // Two classes of two qubits remain, giving 2!·2! = 4 candidates.
    CHECK_EQ(o.as_perms().size(), 4u);
    CHECK_FAILS(o.sort_eqclass_by_key(3, [](uint32_t q) { return q; }),
                "index out of bounds: the len is 3 but the index is 3");
}

TEST(order_info, eqmask_rows_map_classes_into_themselves_in_heap_order) {
    // Each size is the product of the factorials of the run lengths: m = 11 = 0b1011 has runs of 3
    // and 2, hence 3!·2! = 12.
    const uint32_t expected_sizes[16] = {1, 2, 2, 6, 2, 4, 6, 24, 2, 4, 4, 12, 6, 12, 24, 120};
    for (uint32_t m = 0; m < 128; ++m) {
        auto row = eqmask_to_perms(m);
        auto cls = classes_of(m, 8);
        uint64_t size = 1, run = 1;
        // The loop goes on to 8, one past the last position, so that the final run is multiplied
        // in too.
        for (uint32_t j = 1; j <= 8; ++j) {
            if (j < 8 && cls[j] == cls[j - 1]) {
                ++run;
            } else {
                size *= factorial(uint32_t(run));
                run = 1;
            }
        }
        CHECK_EQ(row.size(), size);
        CHECK(row[0].is_identity());
        // Distinct entries that keep the classes, in the full expected number, show that the row
        // holds all such permutations and no others.
        std::set<uint32_t> distinct;
        for (Permut32 p : row) {
            distinct.insert(p.raw);
            for (uint32_t i = 0; i < 8; ++i)
                CHECK_EQ(cls[p.get(i)], cls[i]);
        }
        CHECK_EQ(distinct.size(), row.size());
        if (m < 16) {
            CHECK_EQ(row.size(), size_t(expected_sizes[m]));
            // The five-position rows: exactly the filter of Permut32::all(5), in its order.
            auto cls5 = classes_of(m, 5);
            std::vector<uint32_t> from_five;
            for (Permut32 p : Permut32::all(5)) {
                bool keeps = true;
                for (uint32_t i = 0; i < 5; ++i)
                    keeps = keeps && cls5[p.get(i)] == cls5[i];
                if (keeps)
                    from_five.push_back(p.raw);
            }
            CHECK_EQ(row.size(), from_five.size());
            for (size_t k = 0; k < row.size(); ++k) {
                // With m below 16 no tie reaches past position 4, so positions 5 to 7 must stay
                // fixed.
                CHECK_EQ(row[k].shrink(5).raw, from_five[k]);
                for (uint32_t i = 5; i < 8; ++i)
                    CHECK_EQ(row[k].get(i), i);
            }
        }
    }
    // Eight positions have seven neighbouring pairs, so the masks end at 127.
    CHECK_FAILS(eqmask_to_perms(128), "index out of bounds: the len is 128 but the index is 128");
}

TEST(order_info, symmetric_states_have_one_class) {
    ChaCha12Rng rng = ChaCha12Rng::from_entropy();
    for (uint32_t n = 2; n <= 8; ++n) {
        StateVec s = StateVec::from_random_symmetric(rng, n);
        OrderInfo o = s.get_orderinfo();
        auto [p, mask] = o.as_bits();
        CHECK(p.is_identity());
        // All n - 1 neighbouring pairs are tied, so for n = 3 the mask is 0b11.
        CHECK_EQ(uint32_t(mask), (1u << (n - 1)) - 1);
        CHECK_EQ(o.as_perms().size(), factorial(n));
        CHECK(o.as_perms()[0].is_identity());
    }
}

TEST(order_info, random_states_sort_by_key_without_ties) {
    ChaCha12Rng rng = ChaCha12Rng::from_entropy();
    for (uint32_t n = 0; n <= 8; ++n) {
        StateVec s = StateVec::from_random(rng, n);
        OrderInfo o = s.get_orderinfo();
        auto [p, mask] = o.as_bits();
        CHECK_EQ(mask, 0);
        CHECK_EQ(o.as_perms().size(), 1u);
        CHECK_EQ(o.as_perms()[0].raw, p.raw);
        CHECK_EQ(s.get_permutation().raw, p.raw);
        // After relabelling by the inverse, the canonical order is the identity.
        StateVec c = s;
        c.apply_permutation(p.inverse());
        CHECK(c.get_permutation().is_identity());
    }
}

TEST(order_info, negative_components_sort_after_non_negative_ones) {
    // Two qubits whose keys differ only in the sign of re[2^q]: qubit 1's is positive, so it comes first.
    StateVec s = StateVec::zeros(2);
    // Amplitude index 1 = 2^0 belongs to qubit 0 and index 2 = 2^1 to qubit 1.
    s.set(1, {-0.5, 0});
    s.set(2, {0.5, 0});
    CHECK_EQ(s.get_permutation().to_string(), "(1 0)");
}

TEST(order_info, more_than_eight_qubits_are_refused_by_the_permutation) {
    // A state of nine qubits can be created; the limit of eight applies only once a permutation is
    // requested.
    StateVec s = StateVec::zeros(9);
    CHECK_FAILS(s.get_permutation(), "Permutation values must be less than 8");
}

namespace {

/// Checks amplitudes::sorted_qubits against OrderInfo's as_bits on states of LEN amplitudes whose parts come from a
/// few values (so that keys tie in some components and not in others), and on random and symmetric states.
template <uint32_t LEN>
void check_sorted_qubits(ChaCha12Rng &rng, std::mt19937 &gen) {
    // -0.0 and a value below the grid quantize like 0.0; 0.5 + 2^-30 like 0.5.
    const double values[] = {0.0, -0.0, 0.5, -0.5, 0.25, 1e-9, 0.5 + 1.0 / (1u << 30)};
    size_t with_ties = 0;
    for (int round = 0; round < 3000; ++round) {
        // LEN is a power of two, so its trailing zero count is the number of qubits: 256 gives 8.
        StateVec s = StateVec::zeros(uint32_t(std::countr_zero(LEN)));
        // Every hundredth round uses a generated state: symmetric when the round is a multiple of
        // 200, random otherwise.
        if (round % 100 == 0) {
            s = round % 200 ? StateVec::from_random(rng, s.nqubits())
                            : StateVec::from_random_symmetric(rng, s.nqubits());
        } else {
            // One index runs over both halves, first the real parts and then the imaginary ones.
            for (uint32_t i = 0; i < 2 * LEN; ++i)
                (i < LEN ? s.re()[i] : s.im()[i - LEN]) = values[gen() % std::size(values)];
        }
        const auto [p, mask] = amplitudes::sorted_qubits<LEN>(s.re(), s.im());
        const auto [want_p, want_mask] = s.get_orderinfo().as_bits();
        CHECK_EQ(p.raw, want_p.raw);
        CHECK_EQ(uint32_t(mask), uint32_t(want_mask));
        with_ties += mask != 0;
    }
    // A single qubit has no neighbour to tie with, so LEN = 2 is left out. For larger states this
    // makes sure that ties really occurred.
    if (LEN > 2)
        CHECK(with_ties > 10);
}

}  // namespace

TEST(order_info, sorted_qubits_equals_the_order_of_orderinfo) {
    // Fixed seeds make a failure repeatable. Both generators are shared by the calls below, so
    // changing one call alters the states that later ones draw.
    ChaCha12Rng rng = ChaCha12Rng::from_u64(7);
    std::mt19937 gen(7);
    check_sorted_qubits<2>(rng, gen);
    check_sorted_qubits<4>(rng, gen);
    check_sorted_qubits<8>(rng, gen);
    check_sorted_qubits<16>(rng, gen);
    check_sorted_qubits<32>(rng, gen);
    check_sorted_qubits<256>(rng, gen);
}
