#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "check.hpp"
#include "utils/parallel.hpp"

using namespace morvane;

namespace {

/// Unequal work per item, so that threads finish their chunks out of order.
void spin(size_t i) {
    volatile size_t x = 0;
    for (size_t k = 0; k < (i * 7919) % 5000; ++k)
        x = x + k;
}

struct Restore {
    int threads = omp_get_max_threads();
    ~Restore() { omp_set_num_threads(threads); }
};

}  // namespace

TEST(parallel, items_come_back_in_sequential_order) {
    Restore restore;
    omp_set_num_threads(4);
    std::vector<size_t> expected;
    for (size_t i = 0; i < 500; ++i)
        for (size_t k = 0; k < i % 3; ++k)
            expected.push_back(i * 10 + k);
    for (int round = 0; round < 20; ++round) {
        auto got = parallel_flat_map<size_t>(500, [](size_t i, auto &&emit) {
            spin(i);
            for (size_t k = 0; k < i % 3; ++k)
                emit(i * 10 + k);
        });
        CHECK_EQ(got, expected);
    }
    CHECK(parallel_flat_map<int>(0, [](size_t, auto &&) {}).empty());
}

TEST(parallel, the_first_failure_in_sequential_order_reaches_the_caller) {
    Restore restore;
    omp_set_num_threads(4);
    for (int round = 0; round < 10; ++round) {
        bool caught = false;
        try {
            parallel_flat_map<int>(300, [](size_t i, auto &&emit) {
                spin(300 - i);
                if (i == 250)
                    fail("late failure");
                if (i == 37)
                    fail("first failure");
                emit(int(i));
            });
        } catch (const InternalFailure &e) {
            caught = true;
            CHECK_EQ(std::string(e.what()), std::string("first failure"));
        }
        CHECK(caught);
    }
    // Other exceptions keep their type.
    CHECK_FAILS(parallel_flat_map<int>(1, [](size_t, auto &&) { fail("alone"); }), "alone");
    bool runtime = false;
    try {
        parallel_flat_map<int>(100, [](size_t i, auto &&) {
            if (i == 3)
                throw std::runtime_error("x");
        });
    } catch (const std::runtime_error &) {
        runtime = true;
    }
    CHECK(runtime);
}

TEST(parallel, each_thread_has_its_own_state) {
    Restore restore;
    omp_set_num_threads(4);
    struct State {
        std::thread::id owner = std::this_thread::get_id();
        size_t seen = 0;
    };
    auto got = parallel_flat_map_with<int, State>(400, [](size_t i, auto &&emit, State &s) {
        spin(i);
        ++s.seen;
        emit(int(s.owner == std::this_thread::get_id()));
    });
    CHECK_EQ(got, std::vector<int>(400, 1));
    // Below the threshold, everything runs on the calling thread.
    const auto caller = std::this_thread::get_id();
    auto on_caller = [&](size_t, auto &&emit) { emit(int(std::this_thread::get_id() == caller)); };
    auto here = parallel_flat_map<int>(10, on_caller, 64);
    CHECK_EQ(here, std::vector<int>(10, 1));
}

TEST(parallel, an_interrupt_stops_the_workers_and_reaches_the_caller_once) {
    Restore restore;
    omp_set_num_threads(4);
    // Only the calling thread asks the hook; the others stop on the flag it raises.
    static std::atomic<int> asked{0};
    static std::atomic<bool> caller_only{true};
    static std::thread::id caller;
    caller = std::this_thread::get_id();
    set_interrupt_hook([] {
        if (std::this_thread::get_id() != caller)
            caller_only = false;
        return ++asked >= 3;
    });
    std::atomic<size_t> ran{0};
    bool interrupted = false;
    try {
        parallel_flat_map<int>(100000, [&](size_t i, auto &&) {
            ++ran;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            poll();
            spin(i);
        });
    } catch (const Interrupted &) {
        interrupted = true;
    }
    set_interrupt_hook(nullptr);
    const bool flag = interrupt_requested();
    clear_interrupt();
    CHECK(interrupted);
    CHECK(flag);
    CHECK(caller_only.load());
    CHECK(ran.load() < 100000);
    // Cleared, the next call runs to the end.
    CHECK_EQ(parallel_flat_map<int>(10, [](size_t, auto &&emit) { emit(1); }).size(), size_t(10));
}

TEST(parallel, the_gauge_sets_the_pool_aside_while_it_does_not_pay_and_tries_it_again) {
    // Two threads doing nearly twice the work of one per second: the pool pays and stays.
    TeamGauge gauge;
    for (int i = 0; i < 64; ++i) {
        CHECK(gauge.pays());
        gauge.record(1.0, 1.9);
    }
    // A window whose work took no longer than its wall time: the next batches run alone, then the pool again.
    TeamGauge busy_machine;
    for (int i = 0; i < 16; ++i) {
        CHECK(busy_machine.pays());
        busy_machine.record(1.0, 1.05);
    }
    size_t alone = 0;
    while (!busy_machine.pays())
        ++alone;
    CHECK(alone >= 16);
    CHECK(busy_machine.pays());
}

TEST(parallel, the_stable_sort_gives_what_std_stable_sort_gives) {
    Restore restore;
    for (int threads : {1, 2, 3, 4}) {
        omp_set_num_threads(threads);
        for (size_t n : {0, 1, 100, 4095, 4096, 5000, 70000, 300001}) {
            // Many equal keys, each item tagged with its position: stability shows in the tags.
            std::vector<std::pair<uint32_t, uint32_t>> items(n);
            uint64_t x = 12345;
            for (size_t i = 0; i < n; ++i) {
                x = x * 6364136223846793005ull + 1442695040888963407ull;
                items[i] = {uint32_t(x >> 40) % 997, uint32_t(i)};
            }
            auto expected = items;
            auto by_key = [](const auto &a, const auto &b) { return a.first < b.first; };
            std::stable_sort(expected.begin(), expected.end(), by_key);
            parallel_stable_sort(items, by_key, 4096, 1000);
            CHECK(items == expected);
        }
    }
}

TEST(parallel, an_interrupt_stops_the_stable_sort_between_its_steps) {
    std::vector<uint32_t> items(100000);
    for (size_t i = 0; i < items.size(); ++i)
        items[i] = uint32_t((i * 2654435761u) % 1000);
    request_interrupt();
    bool stopped = false;
    try {
        parallel_stable_sort(items, std::less<uint32_t>());
    } catch (const Interrupted &) {
        stopped = true;
    }
    clear_interrupt();
    CHECK(stopped);
}

TEST(parallel, make_and_take_hands_over_every_chunk_in_order) {
    Restore restore;
    for (int threads : {1, 2, 4}) {
        omp_set_num_threads(threads);
        for (size_t count : {0, 1, 63, 64, 65, 1000}) {
            // Each take is handed its own chunk, whole, after the chunk before it: a take handed the chunk still
            // being made, or one already taken (zeroed below), would see other values.
            std::vector<size_t> taken, firsts;
            parallel_make_and_take<size_t, int>(
                count, 64,
                [&](size_t i, size_t &item, int &) {
                    spin(i);
                    item = i * 3;
                },
                [&](size_t first, std::vector<size_t> &items) {
                    firsts.push_back(first);
                    for (size_t &x : items)
                        taken.push_back(std::exchange(x, 0));
                });
            std::vector<size_t> expected, expected_firsts;
            for (size_t i = 0; i < count; ++i)
                expected.push_back(i * 3);
            for (size_t first = 0; first < count; first += 64)
                expected_firsts.push_back(first);
            CHECK_EQ(taken, expected);
            CHECK_EQ(firsts, expected_firsts);
        }
    }
}

TEST(parallel, make_and_take_meet_the_failure_a_sequential_loop_meets_first) {
    Restore restore;
    omp_set_num_threads(4);
    for (int round = 0; round < 10; ++round) {
        // A make's failure: the earliest item's, and nothing of its chunk is taken.
        size_t taken = 0;
        CHECK_FAILS((parallel_make_and_take<int, int>(
                        1000, 100,
                        [](size_t i, int &, int &) {
                            spin(1000 - i);
                            if (i == 480 || i == 437)
                                fail(i == 437 ? "first failure" : "late failure");
                        },
                        [&](size_t, std::vector<int> &items) { taken += items.size(); })),
                    "first failure");
        CHECK_EQ(taken, size_t(400));
        // A take's failure comes before those of the next chunk's makes.
        CHECK_FAILS((parallel_make_and_take<int, int>(
                        1000, 100,
                        [](size_t i, int &, int &) {
                            if (i == 350)
                                fail("make failure");
                        },
                        [](size_t first, std::vector<int> &) {
                            if (first == 200)
                                fail("take failure");
                        })),
                    "take failure");
    }
    // An interrupt stops the makes and reaches the caller.
    request_interrupt();
    bool interrupted = false;
    try {
        parallel_make_and_take<int, int>(1000, 100, [](size_t, int &, int &) {}, [](size_t, std::vector<int> &) {});
    } catch (const Interrupted &) {
        interrupted = true;
    }
    clear_interrupt();
    CHECK(interrupted);
}
