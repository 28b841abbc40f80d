#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "utils/progress.hpp"

#include "identity/idcircuit.hpp"
#include "utils/hashtable64.hpp"

namespace morvane {

class IdentityProver;

/// How an entry of a proof is established: none for an assumption, else the indices (lhs, rhs) of the two
/// entries it follows from.
using ProofDependency = std::optional<std::pair<size_t, size_t>>;

/// A proof DAG: entry 0 is the proved identity; every other entry is used by an earlier one.
struct Proof {
    std::vector<std::pair<IdentityCirc, ProofDependency>> entries;

    /// One line per entry: "i: <identity> <- lhs, rhs" or "i: <identity> <- ASSUME".
    std::string to_string() const;

    bool operator==(const Proof &) const = default;
    /// Entry by entry: identity, then dependency (an assumption before any pair); a prefix sorts first.
    std::strong_ordering operator<=>(const Proof &) const = default;
};

/// The state of one identity in a proof search.
struct ProofFuture {
    /// Settled: an assumption (no pair) or derived from the identities with hashes (lhs, rhs).
    struct Result {
        std::optional<std::pair<uint64_t, uint64_t>> pair;
    };
    /// Not yet settled: once settled, each (partner, dependent) of `notify` settles the dependent together with
    /// the partner; `expanded` once its rewrites have been generated.
    struct Waiting {
        std::vector<std::pair<uint64_t, uint64_t>> notify;
        bool expanded = false;
    };
    std::variant<Result, Waiting> state;

    bool settled() const { return std::holds_alternative<Result>(state); }
    std::string debug_string() const;
};

/// Bookkeeping of the backward search that turns a derivable identity into a proof DAG.
class ProofTracker {
  public:
    HashTable64<IdentityCirc, ProofFuture> table;

    /// Backward search from `identity` over the rewrites whose identities are proved or in `visited`; whether the
    /// identity became settled. Its table holds only such identities (and the empty one), so it needs no limit.
    /// Reports its exploring lines on standard output, and polls for interrupts.
    bool prove(const IdentityProver &prover, const IdentityCirc &identity, size_t additional_size,
               const std::unordered_set<IdentityCirc, IdentityHash> &visited, Progress &progress = Progress::none());
    /// Records that, once `identity` is settled, it settles `waiter.second` with `waiter.first`; whether the
    /// identity still has to be expanded.
    bool wait(const IdentityCirc &identity, std::pair<uint64_t, uint64_t> waiter);
    /// Settles `target` from id1 and id2 when both are settled, and everything waiting on it in turn; whether
    /// `target` was settled by this call.
    bool notify(uint64_t id1, uint64_t id2, uint64_t target);
    /// Whether `to` is reached from `from` along the dependents of waiting identities; `seen` holds the dependents
    /// already met.
    bool check_reach(uint64_t from, uint64_t to, std::unordered_set<uint64_t> &seen) const;
    /// The proof of the settled identity with hash `root`, numbered in pre-order.
    Proof export_proof(uint64_t root) const;
};

}  // namespace morvane
