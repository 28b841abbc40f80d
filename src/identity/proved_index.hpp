#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "identity/idcircuit.hpp"
#include "utils/big_arrays.hpp"

namespace morvane {

/// A set of identities that other threads may read while one thread adds to it: an open-addressing table of
/// pointers to identities that live elsewhere and never move (the nodes of the prover's `proved`), each tagged with
/// 16 bits of its hash. An entry is written once, after the identity it points to, so a reader finds either nothing
/// or the identity; a table more than half full is followed by one twice its size, and readers look in each. A
/// reader may miss an identity being added; one it finds stays found. The adding thread also keeps the order of
/// what it added, for asking what has been added since a given moment.
class ProvedIndex {
  public:
    /// Room for `expected` identities in the first table.
    explicit ProvedIndex(size_t expected);

    /// Any thread.
    bool contains(const IdentityCirc &id) const;
    /// Adds an identity that is not here yet; one thread only, which must keep it alive and in place while the
    /// index is used.
    void insert(const IdentityCirc *id);

    /// How many identities have been added: a thread that reads n finds every one of the first n here.
    size_t logged() const { return logged_.load(std::memory_order_acquire); }
    /// The identities added since `logged()` gave `n`, in their order; for the adding thread, and only for an `n`
    /// not forgotten.
    std::span<const IdentityCirc *const> added_since(size_t n) const {
        return std::span<const IdentityCirc *const>(log_).subspan(n - log_base_);
    }
    /// Lets go of the order of the identities added before the `n`th (they stay in the set); for the adding thread.
    void forget_before(size_t n);
    /// The tables so far.
    size_t levels() const { return levels_.load(std::memory_order_acquire); }

  private:
    static constexpr unsigned TAG_SHIFT = 48;
    static constexpr uint64_t POINTER_MASK = (uint64_t(1) << TAG_SHIFT) - 1;

    struct Level {
        std::unique_ptr<std::atomic<uint64_t>[], FreeLarge> slots;
        size_t mask = 0;
        size_t count = 0;
    };

    void add_level(size_t capacity);

    std::array<std::unique_ptr<Level>, 40> level_;
    std::atomic<size_t> levels_{0};
    // The identities added, from the `log_base_`th on.
    std::vector<const IdentityCirc *> log_;
    size_t log_base_ = 0;
    std::atomic<size_t> logged_{0};
};

}  // namespace morvane
