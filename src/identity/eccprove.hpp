#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "identity/eccprove/proof.hpp"
#include "identity/idcircuit.hpp"

namespace morvane {

using IdentitySet = std::unordered_set<IdentityCirc, IdentityHash>;
using CircMap = std::unordered_map<Circ, std::vector<Circ>, CircHash>;
/// One circuit of an equivalence class: instructions and trailing permutation.
using ClassCircuit = std::pair<std::vector<Instr32>, Permut32>;
/// (rewritten identity, identity of the rule that rewrote it).
using TransitionPair = std::pair<IdentityCirc, IdentityCirc>;

/// Rule-based prover of identity circuits: rewrite rules from equivalence classes, and the identities established
/// so far, each derived by rewriting or kept as an assumption.
class IdentityProver {
  public:
    /// The assumed identities, in the order in which they were assumed.
    std::vector<IdentityCirc> assume;
    /// Every identity established so far (assumed, derived, or met by a search of add_identity).
    IdentitySet proved;
    /// Rewrite rules: a canonical circuit (without trailing permutation) to the circuits that may replace it, each
    /// with the trailing permutation that makes it equal to the key. Filled once, before the first search.
    CircMap circ_map;

    /// Default size bound and queue limit of the searches run while building.
    static constexpr size_t BUILD_ADDITIONAL_SIZE = 3;
    static constexpr size_t BUILD_COUNT_LIMIT = 50000000;

    IdentityProver() = default;
    IdentityProver(const IdentityProver &other);
    IdentityProver &operator=(const IdentityProver &other);
    IdentityProver(IdentityProver &&other) noexcept;
    IdentityProver &operator=(IdentityProver &&other) noexcept;

    /// Builds a prover from classes whose first circuit carries the identity permutation (as made by
    /// ECC::simplify_permute): rules from every class, identities fed shortest first. With `progress`, writes the
    /// build messages and two progress bars to standard error.
    static IdentityProver build_from_classes(const std::vector<std::vector<ClassCircuit>> &classes,
                                             bool progress = true);

    /// One parallel rewriting round: every connected, convex selection replaced by every proved rule at most
    /// `additional_size` instructions longer, canonicalized, in selection order, then rule order.
    std::vector<IdentityCirc> par_apply_rules(const IdentityCirc &id, size_t additional_size) const;
    /// The same round over every rule, proved or not, giving (rewritten identity, rule identity).
    std::vector<TransitionPair> par_transition_pairs(const IdentityCirc &id, size_t additional_size) const;

    /// Adds an identity, deriving it when possible; true when it (or a shorter identity it led to) was assumed.
    bool add_identity(const IdentityCirc &id, size_t additional_size, size_t count_limit);
    /// The bounded search of add_identity: (visited identities, assumed).
    std::pair<IdentitySet, bool> add_identity_search(const IdentityCirc &id, size_t additional_size,
                                                     size_t count_limit);
    /// The same search without changing the prover: none when derivable, else the identity that could not be
    /// proved; with the identities visited.
    std::pair<std::optional<IdentityCirc>, IdentitySet> prove_identity_with_visited(const IdentityCirc &id,
                                                                                    size_t additional_size,
                                                                                    size_t count_limit) const;
    std::optional<IdentityCirc> prove_identity(const IdentityCirc &id, size_t additional_size,
                                               size_t count_limit) const;
    /// A proof DAG of the identity when it is derivable under the limits.
    std::optional<Proof> export_proof(const IdentityCirc &id, size_t additional_size, size_t count_limit) const;

  private:
    /// A rule target with its rule identity (or the failure that canonicalizing the rule identity gave).
    struct RuleTarget {
        Circ target;
        std::optional<IdentityCirc> identity;
        std::string failure;

        const IdentityCirc &rule_identity() const;
    };
    using RuleTable = std::unordered_map<Circ, std::vector<RuleTarget>, CircHash>;

    /// circ_map with the rule identities computed once; rebuilt when circ_map has gained or lost keys.
    std::shared_ptr<const RuleTable> rules() const;

    template <bool Pairs>
    auto round(const IdentityCirc &id, size_t additional_size) const;

    struct RuleCache {
        std::mutex mutex;
        std::shared_ptr<const RuleTable> table;
        size_t keys = 0;
    };
    mutable std::unique_ptr<RuleCache> cache_;
};

}  // namespace morvane
