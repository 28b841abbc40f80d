/*
 * Implements a hash set that only grows, with one writing thread and lock-free readers, plus the
 * writer's log of additions. insert fills the newest table and calls add_level when that is half
 * full, while contains probes the tables from oldest to newest. Release stores of slots and
 * counters pair with the readers' acquire loads.
 */
#include "identity/proved_index.hpp"

#include <omp.h>

#include <algorithm>
#include <bit>
#include <memory>

#include "utils/failure.hpp"
#include "utils/mix.hpp"
#include "utils/parallel.hpp"

namespace morvane {

// The capacity must be a power of two for the masks to work: 3000 expected identities give 8192
// slots.
ProvedIndex::ProvedIndex(size_t expected) { add_level(std::bit_ceil(std::max<size_t>(1024, 2 * expected))); }

bool ProvedIndex::contains(const IdentityCirc &id) const {
    const uint64_t h = mix64(fast_hash(id.circ)), tag = h >> TAG_SHIFT;
    const size_t levels = levels_.load(std::memory_order_acquire);
    for (size_t k = 0; k < levels; ++k) {
        const Level &l = *level_[k];
        for (size_t pos = h & l.mask;; pos = (pos + 1) & l.mask) {
            const uint64_t e = l.slots[pos].load(std::memory_order_acquire);
            // An empty slot ends the probe, since entries are never removed; tables stay at most
            // half full, so one is always found.
            if (e == 0)
                break;
            if (e >> TAG_SHIFT == tag && *reinterpret_cast<const IdentityCirc *>(e & POINTER_MASK) == id)
                return true;
        }
    }
    return false;
}

void ProvedIndex::insert(const IdentityCirc *id) {
    Level *l = level_[levels_.load(std::memory_order_relaxed) - 1].get();
    // With 1024 slots, the 512th identity still fits and the 513th opens a table of 2048. Older
    // entries stay where they are.
    if (2 * (l->count + 1) > l->mask + 1) {
        add_level(2 * (l->mask + 1));
        l = level_[levels_.load(std::memory_order_relaxed) - 1].get();
    }
    const auto address = uint64_t(reinterpret_cast<uintptr_t>(id));
    // The upper 16 bits of a slot hold the tag, so the address must leave them clear.
    if (address & ~POINTER_MASK)
        fail("assertion failed: an identity's address fits in 48 bits");
    const uint64_t h = mix64(fast_hash(id->circ));
    size_t pos = h & l->mask;
    while (l->slots[pos].load(std::memory_order_relaxed) != 0)
        pos = (pos + 1) & l->mask;
    l->slots[pos].store((h >> TAG_SHIFT) << TAG_SHIFT | address, std::memory_order_release);
    ++l->count;
    log_.push_back(id);
    logged_.store(log_base_ + log_.size(), std::memory_order_release);
}

void ProvedIndex::forget_before(size_t n) {
    // Erasing shifts the rest of the log, so it waits for a large enough part: with 10000 logged,
    // dropping 4500 does nothing and dropping 5000 erases.
    if (n - log_base_ < std::max<size_t>(4096, log_.size() / 2))
        return;
    log_.erase(log_.begin(), log_.begin() + ptrdiff_t(n - log_base_));
    log_base_ = n;
}

void ProvedIndex::add_level(size_t capacity) {
    const size_t k = levels_.load(std::memory_order_relaxed);
    if (k == level_.size())
        fail("assertion failed: the index of proved identities has room for its tables");
    auto l = std::make_unique<Level>();
    auto *slots = static_cast<std::atomic<uint64_t> *>(allocate_large(capacity * sizeof(std::atomic<uint64_t>)));
    // The system clears each page as it is first written, at well under 1 GB/s here: the first table of a large build
    // (64 MB for 44,000 identities fed) is cleared on the whole pool, a huge page at a time.
    const size_t chunk = HUGE_PAGE / sizeof(std::atomic<uint64_t>), chunks = (capacity + chunk - 1) / chunk;
#pragma omp parallel for num_threads(int(pool_threads())) schedule(static) if (chunks > 1)
    for (size_t c = 0; c < chunks; ++c)
        std::uninitialized_value_construct_n(slots + c * chunk, std::min(chunk, capacity - c * chunk));
    l->slots.reset(slots);
    l->mask = capacity - 1;
    level_[k] = std::move(l);
    // Stored last, so a reader that sees the new count also finds the finished table.
    levels_.store(k + 1, std::memory_order_release);
}

}  // namespace morvane
