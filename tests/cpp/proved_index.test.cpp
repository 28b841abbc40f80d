#include <atomic>
#include <thread>
#include <vector>

#include "check.hpp"
#include "identity/proved_index.hpp"

using namespace morvane;

namespace {

/// n distinct identities (their circuits need not be identities here): the bits of i as h and x gates.
std::vector<IdentityCirc> distinct(size_t n) {
    std::vector<IdentityCirc> out;
    for (size_t i = 0; i < n; ++i) {
        std::vector<Instr32> instrs;
        for (size_t b = 0; b < 16; ++b)
            instrs.push_back(Instr32::create(Gate16::named(i >> b & 1 ? "x" : "h"), std::vector<uint8_t>{uint8_t(b % 2)}));
        out.emplace_back(Circ::new_no_perm(std::move(instrs)));
    }
    return out;
}

}  // namespace

TEST(proved_index, finds_what_was_added_across_its_tables_and_logs_it_in_order) {
    const std::vector<IdentityCirc> ids = distinct(6000);
    ProvedIndex index(10);  // a first table of 1024 slots: the later ones follow
    for (size_t i = 0; i < 4000; ++i)
        index.insert(&ids[i]);
    CHECK(index.levels() >= 3);
    for (size_t i = 0; i < ids.size(); ++i)
        CHECK_EQ(index.contains(ids[i]), i < 4000);
    // Equal identities elsewhere in memory are found as well.
    CHECK(index.contains(IdentityCirc(ids[17].circ)));

    CHECK_EQ(index.logged(), size_t(4000));
    const auto since = index.added_since(3990);
    CHECK_EQ(since.size(), size_t(10));
    for (size_t i = 0; i < since.size(); ++i)
        CHECK(since[i] == &ids[3990 + i]);
    // Forgetting the start of the order keeps the rest and the set.
    index.forget_before(3000);
    CHECK_EQ(index.added_since(3000).size(), size_t(1000));
    CHECK(index.added_since(3000)[0] == &ids[3000]);
    index.insert(&ids[4000]);
    CHECK_EQ(index.logged(), size_t(4001));
    CHECK(index.added_since(4000)[0] == &ids[4000]);
    CHECK(index.contains(ids[0]) && index.contains(ids[4000]));
}

TEST(proved_index, a_reader_finds_everything_logged_before_it_looked_and_nothing_else) {
    const std::vector<IdentityCirc> ids = distinct(20000);
    const size_t added = 15000;
    ProvedIndex index(100);
    std::atomic<bool> done{false};
    std::atomic<size_t> wrong{0}, rounds{0};
    std::thread reader([&] {
        size_t k = 0;
        while (!done.load(std::memory_order_acquire)) {
            const size_t n = index.logged();
            if (n > 0 && !index.contains(ids[(k * 7919) % n]))
                ++wrong;
            if (index.contains(ids[added + k % (ids.size() - added)]))
                ++wrong;
            ++k;
            ++rounds;
        }
    });
    // New tables are made while the reader looks.
    for (size_t i = 0; i < added; ++i) {
        index.insert(&ids[i]);
        if (i % 256 == 0)
            std::this_thread::yield();
    }
    while (rounds.load() < 1000)
        std::this_thread::yield();
    done.store(true, std::memory_order_release);
    reader.join();
    CHECK_EQ(wrong.load(), size_t(0));
}
