/*
 * Fixes the behaviour of a permutation of up to eight entries packed in one 32-bit word: three
 * bits per entry from the bottom, the length in the four bits from bit 24. Small cases are
 * compared as text, while inverses and swap lists are checked over the full listing for lengths 0
 * to 8. Several tests read the raw word, so a change of layout shows up here.
 */
#include <algorithm>
#include <set>

#include "check.hpp"
#include "groups/permutation.hpp"

using namespace morvane;

namespace {
Permut32 P(std::initializer_list<uint32_t> v) { return Permut32::from_iter(std::vector<uint32_t>(v)); }
}  // namespace

TEST(permutation, text_and_identity) {
    CHECK_EQ(Permut32::identity(3).to_string(), "(0 1 2)");
    CHECK_EQ(Permut32().to_string(), "()");
    CHECK(Permut32::identity(0).is_identity());
    CHECK(!P({1, 0}).is_identity());
}

TEST(permutation, composition_applies_right_operand_first) {
    // Entry i of the product is left[right[i]]: left[0] = 1, left[2] = 0, left[1] = 2.
    CHECK_EQ((P({1, 2, 0}) * P({0, 2, 1})).to_string(), "(1 0 2)");
    CHECK_FAILS(P({1, 0}) * P({0, 1, 2}), "assertion failed: self.len() == other.len()");
    CHECK_EQ((Permut32() * Permut32()).raw, 0u);
}

TEST(permutation, inverse) {
    CHECK_EQ(P({1, 2, 0}).inverse().to_string(), "(2 0 1)");
    CHECK_EQ(Permut32().inverse().raw, 0u);
    for (uint32_t n = 0; n <= 8; ++n)
        for (Permut32 p : Permut32::all(n))
            CHECK((p * p.inverse()).is_identity());
}

TEST(permutation, construction_helpers) {
    // The shorter operand is extended with fixed points to the length of the longer one.
    auto [a, b] = Permut32::coordinate_permute(P({1, 0}), P({0, 2, 1}));
    CHECK_EQ(a.to_string(), "(1 0 2)");
    CHECK_EQ(b.to_string(), "(0 2 1)");
    // Values not given are appended in ascending order: after 2 and 0 come 1 and 3.
    CHECK_EQ(Permut32::from_iter_with_ext(4, std::vector<uint32_t>{2, 0}).to_string(), "(2 0 1 3)");
    CHECK_FAILS(Permut32::from_iter_with_ext(3, std::vector<uint32_t>{1, 1}), "Permutation values must be unique");
    CHECK_FAILS(P({0, 9}), "Permutation values must be less than 8");
    CHECK_FAILS(P({0, 1, 1}), "Permutation values must be unique");
    // Bit i moves to position p[i]: bits 0 and 1 go to positions 2 and 0.
    CHECK_EQ(P({2, 0, 1}).permut_bv(0b011), 0b101);
    CHECK_EQ(P({2, 0, 1, 3}).shrink(2).to_string(), "(2 0)");
    Permut32 s = P({0, 1, 2});
    s.swap_inputs(0, 2);
    CHECK_EQ(s.to_string(), "(2 1 0)");
}

TEST(permutation, stored_entries_and_bounds) {
    // The bound is the eight slots of the word, not the length, so an unused slot reads as 0.
    CHECK_EQ(P({1, 0}).at(5), 0u);
    CHECK_FAILS(P({1, 0}).at(8), "assertion failed: idx < 8");
}

TEST(permutation, eight_entries_round_trip) {
    Permut32 p = P({7, 6, 5, 4, 3, 2, 1, 0});
    CHECK_EQ(p.len(), 8u);
    CHECK_EQ(p.raw >> 24, 8u);
    CHECK_EQ(p.to_string(), "(7 6 5 4 3 2 1 0)");
    CHECK_EQ(p.at(7), 0u);
}

TEST(permutation, heap_order) {
    std::string row;
    for (Permut32 p : Permut32::all(3))
        row += p.to_string();
    CHECK_EQ(row, "(0 1 2)(1 0 2)(2 0 1)(0 2 1)(1 2 0)(2 1 0)");
    size_t fact = 1;
    for (uint32_t n = 0; n <= 8; ++n) {
        // Lengths 0 and 1 both have a single permutation; multiplying by n = 0 would wipe out the
        // running factorial.
        if (n > 1)
            fact *= n;
        const auto &all = Permut32::all(n);
        CHECK_EQ(all.size(), fact);
        CHECK(all[0].is_identity());
        std::set<uint32_t> distinct;
        for (Permut32 p : all)
            distinct.insert(p.raw);
        CHECK_EQ(distinct.size(), fact);
        // Heap's order lists every permutation of the first k positions before touching position k.
        if (n > 0) {
            const auto &shorter = Permut32::all(n - 1);
            for (size_t i = 0; i < shorter.size(); ++i)
                CHECK_EQ(all[i].shrink(n - 1).raw, shorter[i].raw);
        }
    }
}

TEST(permutation, swaps_realise_every_permutation) {
    CHECK(P({1, 0}).generate_swaps() == (std::vector<std::pair<uint8_t, uint8_t>>{{0, 1}}));
    // Applied in order, the swaps lead back to the identity: (1 2 0) becomes (0 2 1), then (0 1
    // 2).
    CHECK(P({1, 2, 0}).generate_swaps() == (std::vector<std::pair<uint8_t, uint8_t>>{{0, 2}, {1, 2}}));
    CHECK(Permut32::identity(5).generate_swaps().empty());
    CHECK_EQ(swap_network(8).size(), 19u);
    for (uint32_t n = 0; n <= 8; ++n) {
        for (Permut32 p : Permut32::all(n)) {
            Permut32 s = p;
            for (auto [a, b] : p.generate_swaps()) {
                CHECK(a < b);
                s.swap_inputs(a, b);
            }
            CHECK(s.is_identity());
        }
    }
}

TEST(permutation, is_permutation_reads_only_the_entries_in_use) {
    CHECK(Permut32::identity(8).is_permutation());
    CHECK(Permut32().is_permutation());
    CHECK(P({2, 0, 1}).is_permutation());
    // Construction only asks for distinct values below 8, so this one can be built; the check also
    // wants each value below the length, here 2.
    CHECK(!P({0, 7}).is_permutation());
    CHECK(!Permut32(2u << 24).is_permutation());                           // (0 0)
    CHECK(Permut32(0xf0000000u | (2u << 24) | 070010).is_permutation());  // (0 1), junk in unused bits
    CHECK(!Permut32(9u << 24).is_permutation());
}

TEST(permutation, identity_of_a_length_beyond_eight_stays_in_the_word) {
    // Lengths come from unchecked words; entries 8 and up do not exist, and must not be shifted out of the word.
    Permut32 p = Permut32::identity(12);
    // The length field keeps 12 as given, while the entry bits match those of length 8.
    CHECK_EQ(p.len(), 12u);
    CHECK_EQ(p.raw & 0xffffff, Permut32::identity(8).raw & 0xffffff);
}
