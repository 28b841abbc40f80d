/*
 * Checks that growth and moves of the chunked vector leave its items where they were, so pointers
 * into it stay usable, and that large allocations come back aligned. The addresses taken while
 * filling are the reference for the checks that follow.
 */
#include <string>

#include "check.hpp"
#include "utils/big_arrays.hpp"
#include "utils/stable_vec.hpp"

using namespace morvane;

TEST(stable_vec, items_keep_their_address_and_index_across_chunks) {
    // 64 + 128 + 256 + 512 items fill four chunks exactly; a few more start the fifth.
    StableVec<std::pair<uint64_t, std::string>> v;
    std::vector<const std::pair<uint64_t, std::string> *> addresses;
    for (uint64_t i = 0; i < 64 + 128 + 256 + 512 + 5; ++i) {
        // The address is taken at insertion and compared after all growth, so an item relocated by
        // a later insertion would be noticed.
        addresses.push_back(&v.emplace_back(i, std::to_string(i)));
        CHECK_EQ(v.size(), size_t(i + 1));
    }
    for (size_t i = 0; i < v.size(); ++i) {
        CHECK(&v[i] == addresses[i]);
        CHECK_EQ(v[i].first, uint64_t(i));
        CHECK_EQ(v[i].second, std::to_string(i));
    }
    uint64_t next = 0;
    for (const auto &[k, s] : v)
        CHECK_EQ(k, next++);
    CHECK_EQ(next, uint64_t(v.size()));
    // The first two chunks hold 192 items, so the jump lands on item 8 of the third.
    CHECK_EQ((v.begin() + 200)->first, uint64_t(200));
    CHECK_EQ(v.end() - v.begin(), ptrdiff_t(v.size()));
    CHECK_EQ(std::prev(v.end())->first, uint64_t(v.size() - 1));

    StableVec<std::pair<uint64_t, std::string>> moved(std::move(v));
    CHECK(v.empty() && moved.size() == addresses.size());
    CHECK(&moved[300] == addresses[300]);
    v = std::move(moved);
    // Index 964 is the last of the 965 items, in the fifth chunk.
    CHECK(&v[964] == addresses[964] && moved.empty());
    v.clear();
    CHECK(v.empty() && v.begin() == v.end());
    CHECK_EQ(v.emplace_back(7, "seven").first, uint64_t(7));
}

TEST(stable_vec, large_allocations_are_aligned) {
    for (size_t bytes : {size_t(1), size_t(100), HUGE_PAGE - 1, HUGE_PAGE, 3 * HUGE_PAGE + 5}) {
        void *p = allocate_large(bytes);
        const size_t align = bytes >= HUGE_PAGE ? HUGE_PAGE : 64;
        CHECK_EQ(reinterpret_cast<uintptr_t>(p) % align, uintptr_t(0));
        // Writing the last byte shows that the whole requested length is usable.
        static_cast<char *>(p)[bytes - 1] = 1;
        free_large(p);
    }
}
