#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "identity/proof.hpp"
#include "identity/idcircuit.hpp"
#include "identity/proved_index.hpp"
#include "search/ecc.hpp"
#include "utils/parallel.hpp"
#include "utils/progress.hpp"

namespace morvane {

using IdentitySet = std::unordered_set<IdentityCirc, IdentityHash>;
using CircMap = std::unordered_map<Circ, std::vector<Circ>, CircHash>;
/// (rewritten identity, identity of the rule that rewrote it).
using TransitionPair = std::pair<IdentityCirc, IdentityCirc>;

/// A canonical identity with its witnesses: the inverse of a class's first circuit and another circuit of the class.
struct IdentityWitness {
    IdentityCirc identity;
    Circ inverse;
    Circ circuit;

    bool operator==(const IdentityWitness &) const = default;
    auto operator<=>(const IdentityWitness &) const = default;
};

/// For every later circuit c of every class of two or more circuits, with c0 its first circuit: the rotation
/// representative of c0^-1 + c, c0^-1 and c; sorted by identity, then the two circuits.
std::vector<IdentityWitness> to_identity_circuits(const ECCs &eccs);

/// Rule-based prover of identity circuits: rewrite rules from equivalence classes, and the identities established
/// so far, each derived by rewriting or kept as an assumption.
class IdentityProver {
  public:
    /// The assumed identities, in the order in which they were assumed.
    std::vector<IdentityCirc> assume;
    /// Every identity established so far (assumed, derived, or met by a search of add_identity). It only grows.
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

    /// Builds a prover from equivalence classes: rules from every class (as made by ECC::simplify_permute),
    /// identities fed shortest first. Reports the build messages and two progress bars on standard error, and polls
    /// for interrupts.
    static IdentityProver build_from_classes(std::vector<std::vector<Circ>> classes,
                                             Progress &progress = Progress::none());
    static IdentityProver build_from_eccs(const ECCs &eccs, Progress &progress = Progress::none());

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
    /// A proof DAG of the identity when it is derivable under the limits; the backward search reports its exploring
    /// lines on standard output.
    std::optional<Proof> export_proof(const IdentityCirc &id, size_t additional_size, size_t count_limit,
                                      Progress &progress = Progress::none()) const;

    /// The assumed identities whose unitaries are not exactly the identity up to a global phase (state/exact.hpp),
    /// in the order of `assume`. Throws NoExactForm for the first gate of the assumptions without exact form, and
    /// ExactOverflow; runs on the thread pool and polls for interrupts.
    std::vector<IdentityCirc> verify_assumptions() const;

  private:
    /// A rule target with its rule identity (or the failure that canonicalizing the rule identity gave).
    struct RuleTarget {
        Circ target;
        std::optional<IdentityCirc> identity;
        std::string failure;
        /// Set once the rule identity has been found in `proved`, which only grows: later rounds skip the lookup.
        mutable std::atomic<bool> known_proved{false};

        RuleTarget(Circ t, std::optional<IdentityCirc> id, std::string f)
            : target(std::move(t)), identity(std::move(id)), failure(std::move(f)) {}
        RuleTarget(RuleTarget &&o) noexcept
            : target(std::move(o.target)),
              identity(std::move(o.identity)),
              failure(std::move(o.failure)),
              known_proved(o.known_proved.load()) {}

        const IdentityCirc &rule_identity() const;
    };
    struct RuleTable {
        std::unordered_map<Circ, std::vector<RuleTarget>, CircHash> map;
        /// A bit per shape (instructions up to relabelling and reordering) of some key: a circuit whose bit is
        /// clear has no rule, whatever its canonical form.
        std::vector<uint64_t> key_shapes;
        /// Whether some rule's identity could not be canonicalized.
        bool has_failures = false;
        /// The most instructions of a key.
        size_t longest_key = 0;
    };

    /// circ_map with the rule identities computed once; rebuilt when circ_map has gained or lost keys. A caller
    /// that knows which entries of circ_map may have targets (each once) passes them in `with_targets`, sparing the
    /// walk over every key.
    std::shared_ptr<const RuleTable> rules(
        const std::vector<const CircMap::value_type *> *with_targets = nullptr) const;

    /// The rewrites of one identity, selection by selection.
    class Rewrites;
    /// Visits the rewrites of one round in order, as visit(rewrite, checked), while `visit` returns true (false once
    /// it returned false). With `parallel`, chunks of selections are made on the thread pool ahead of the visit;
    /// otherwise they are made one at a time on the calling thread, where `unproved` (if given) collects the rules
    /// left out because their identities are not proved. Each rewrite is canonical; it has passed the identity
    /// check when `checked`, which is always so unless `defer_checks` asked the caller to check the ones it keeps.
    template <bool Pairs, class Visit>
    bool for_each_rewrite(const IdentityCirc &id, size_t additional_size, bool parallel,
                          std::vector<const RuleTarget *> *unproved, bool defer_checks, Visit &&visit) const;
    /// Every rewrite of one round.
    template <bool Pairs>
    auto round(const IdentityCirc &id, size_t additional_size, bool parallel = true) const;

    /// How a bounded search ended: at a candidate shorter than the target or proved (`last`, in the visited set),
    /// past its queue limit, with nothing left to expand, or stopped by its rounds.
    struct SearchEnd {
        enum Kind { Shorter, Proved, Limit, Exhausted, Stopped } kind = Stopped;
        const IdentityCirc *last = nullptr;
    };
    /// What the limit of a search counts: queued candidates, or visited identities (the target included).
    enum class Limit { Queued, Visited };
    /// What the maker of a candidate already knows of it: nothing (it is still to pass the identity check), that it
    /// passed the check, or that and whether it is proved.
    enum class Known { Unchecked, Checked, Proved, Unproved };
    template <class Rounds>
    SearchEnd search(const IdentityCirc &target, size_t additional_size, Limit limit, size_t count_limit,
                     IdentitySet &visited, Rounds &&rounds,
                     std::vector<const IdentityCirc *> *examined = nullptr) const;

    /// The search of add_identity run ahead against the prover as it stands, for build_from_classes.
    struct Lookahead;
    Lookahead look_ahead(const IdentityCirc &target, size_t additional_size, size_t count_limit,
                          size_t round_budget) const;
    /// The lookaheads of a build under way, and who runs them.
    struct Ahead;
    /// Feeds the identities of a build, each settled in order by the calling thread while the others of the pool
    /// run the searches of the next ones.
    void feed_ahead(const std::vector<IdentityCirc> &identities, ProgressBar &bar);
    /// Does what add_identity(target) does now, using the lookahead when the prover has not changed any answer
    /// it relied on. Without `may_search`, does nothing and returns false where that takes a new search.
    bool commit(const IdentityCirc &target, Lookahead &s, size_t additional_size, size_t count_limit,
                bool may_search = true);

    /// Whether an identity is proved, as `proved.contains` tells; while a build runs searches ahead on other
    /// threads, as its index tells (see ProvedIndex). Asked for every candidate and rule of every round: defined
    /// here, so that the rounds and searches inline it.
    bool is_proved(const IdentityCirc &id) const { return index_ ? index_->contains(id) : proved.contains(id); }
    /// Merges a search's visited identities into `proved`, and adds the new ones to the index when there is one.
    void establish(IdentitySet &visited);
    /// `proved` readable while it grows, for the searches a build runs ahead.
    ProvedIndex *index_ = nullptr;

    /// The rounds of one search, computed ahead for the identities it will expand next.
    class RoundsAhead;

    struct RuleCache {
        std::mutex mutex;
        std::shared_ptr<const RuleTable> table;
        size_t keys = 0;
    };
    mutable std::unique_ptr<RuleCache> cache_ = std::make_unique<RuleCache>();
    /// Whether the batches of searches and of rounds currently gain from the pool.
    mutable TeamGauge gauge_;
};

/// `assume` (a sequence), `proved` (a set: a map to the unit value) and `circ_map` (a map from circuit to a sequence
/// of circuits). The hash containers are written in key order, so that a prover saves to the same bytes in every
/// process; any order is read back.
template <>
struct Postcard<IdentityProver> {
    static void write(PostcardWriter &w, const IdentityProver &p);
    static IdentityProver read(PostcardReader &r);
};

}  // namespace morvane
