// The searches of add_identity and prove_identity: the bounded search (bounded_search.hpp) with its rounds computed
// ahead, several identities at once on the pool (RoundsAhead, over the rounds of rounds.hpp), and how each settles
// its end. A build runs the same search ahead of time through lookahead.cpp.

#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "identity/bounded_search.hpp"
#include "identity/eccprove.hpp"
#include "identity/rounds.hpp"
#include "utils/failure.hpp"
#include "utils/interrupt.hpp"
#include "utils/numeric.hpp"
#include "utils/parallel.hpp"

namespace morvane {

/// Most of a search's time goes to its rounds, and most rounds of a long search are too small to be spread over the
/// pool one at a time. So the identities the search will expand next, in the order in which it will take them out
/// of its queues, are expanded together, one per thread, each round on one thread.
///
/// This gives the search exactly the candidates, in exactly the order, of a search that expands one identity at a
/// time. A round reads only the prover and its identity, and a search changes the prover only once it has
/// finished its last round (a shorter candidate is settled by a nested search, after which the search returns):
/// a round computed ahead is the round the search would compute when it takes the identity out. The search still
/// takes identities out one by one and examines their candidates in order, so a candidate pushed in front of
/// identities already expanded is expanded before them, as it would be; and a failure inside a round computed
/// ahead is raised only if the search reaches that identity. What a search ends before using is wasted: the batch
/// starts at one identity, whose round is made chunk by chunk on the pool as the search examines it, and doubles
/// while the search goes on. While the prover's gauge finds that batches do not gain from the pool (a machine busy
/// with other work), rounds run one at a time on the calling thread.
class IdentityProver::RoundsAhead {
  public:
    /// For a search from `target` through identities of at most `max_size` instructions, whose visited set is
    /// `visited`.
    RoundsAhead(const IdentityProver &prover, const IdentityCirc &target, const IdentitySet &visited, size_t max_size)
        : prover_(prover),
          target_(target),
          visited_(visited),
          base_(target.len()),
          max_size_(max_size),
          threads_(pool_threads()) {}

    /// Visits the candidates of `cur`, which the search has just taken out of `queues`, as the search's rounds do,
    /// each with what is known of it.
    template <class Visit>
    bool operator()(const IdentityCirc *cur, const LengthQueues &queues, Visit &&visit) {
        auto each = [&](IdentityCirc &&c, bool checked) {
            return visit(std::move(c), checked ? Known::Checked : Known::Unchecked);
        };
        if (auto it = ready_.find(cur); it != ready_.end()) {
            Round r = std::move(it->second);
            ready_.erase(it);
            return visit_round(r, visit);
        }
        if (!prover_.gauge_.pays())
            return prover_.for_each_rewrite<false>(*cur, max_size_ - cur->len(), false, nullptr, true, each);
        std::vector<const IdentityCirc *> batch{cur};
        queues.peek([&](const IdentityCirc *id) {
            if (batch.size() >= batch_)
                return false;
            if (!ready_.contains(id))
                batch.push_back(id);
            return true;
        });
        if (batch.size() == 1) {
            grow();
            return prover_.for_each_rewrite<false>(*cur, max_size_ - cur->len(), true, nullptr, true, each);
        }
        // The search only ever adds to its visited set, and the prover does not change while it runs, so a
        // candidate visited now is skipped when the search reaches it, and one proved now is proved then: the
        // workers drop the first and check and look up the others, which leaves the search less to do on its own.
        // A visited candidate passed the identity check when it was first made, except the target, which comes
        // from the caller: a candidate equal to it is checked until one passes, as in the search.
        auto expand = [&](size_t i, auto &&emit) {
            // Outside the try: an interrupt ends the whole batch, not just this identity's round.
            poll();
            Round r;
            try {
                prover_.for_each_rewrite<false>(
                    *batch[i], max_size_ - batch[i]->len(), false, nullptr, true, [&](IdentityCirc &&c, bool) {
                        if (visited_.contains(c)) {
                            if (!target_checked_.load(std::memory_order_relaxed) && c == target_) {
                                c.check();
                                target_checked_.store(true, std::memory_order_relaxed);
                            }
                            return true;
                        }
                        c.check();
                        r.proved.push_back(c.len() >= base_ && prover_.is_proved(c));
                        r.ids.push_back(std::move(c));
                        return true;
                    });
            } catch (...) {
                r.failure = std::current_exception();
            }
            emit(std::move(r));
        };
        std::vector<Round> rounds = prover_.gauge_.map<Round>(batch.size(), expand);
        grow();
        for (size_t i = 1; i < batch.size(); ++i)
            ready_.emplace(batch[i], std::move(rounds[i]));
        return visit_round(rounds[0], visit);
    }

  private:
    /// A round's candidates that the search had not visited when they were made, each with whether it is proved.
    struct Round {
        std::vector<IdentityCirc> ids;
        std::vector<uint8_t> proved;
        std::exception_ptr failure;
    };

    template <class Visit>
    static bool visit_round(Round &r, Visit &visit) {
        if (r.failure)
            std::rethrow_exception(r.failure);
        for (size_t k = 0; k < r.ids.size(); ++k)
            if (!visit(std::move(r.ids[k]), r.proved[k] ? Known::Proved : Known::Unproved))
                return false;
        return true;
    }

    void grow() {
        if (threads_ > 1)
            batch_ = std::min(batch_ * 2, MAX_BATCH_PER_THREAD * threads_);
    }

    /// Enough identities per thread to even out rounds of different sizes.
    static constexpr size_t MAX_BATCH_PER_THREAD = 32;

    const IdentityProver &prover_;
    const IdentityCirc &target_;
    std::atomic<bool> target_checked_{false};
    const IdentitySet &visited_;
    size_t base_;
    size_t max_size_;
    size_t threads_;
    size_t batch_ = 1;
    // Identities are queued once per search and are not moved while queued: their addresses identify them.
    std::unordered_map<const IdentityCirc *, Round> ready_;
};

bool IdentityProver::add_identity(const IdentityCirc &id, size_t additional_size, size_t count_limit) {
    if (id.is_empty() || proved.contains(id))
        return false;
    auto [visited, assumed] = add_identity_search(id, additional_size, count_limit);
    establish(visited);
    return assumed;
}

namespace {

/// Throws InvalidValue unless the circuit passes the identity check. A prover that assumed a circuit that is not an
/// identity would derive anything from it; one that is an identity can never lead a search to one that is not (the
/// rules are true), so checking each target before it is searched keeps every assumption true.
void check_assumable(const IdentityCirc &target) {
    try {
        target.check();
    } catch (const InternalFailure &e) {
        std::string reason = e.what();
        const bool not_identity = reason.starts_with("IdentityCirc: circuit is not identity");
        if (reason.ends_with('.'))
            reason.pop_back();
        throw InvalidValue(target.to_string() +
                           (not_identity ? " is not an identity (it fails the identity check)"
                                         : " cannot be checked as an identity: " + reason) +
                           ", so the prover cannot take it");
    }
}

}  // namespace

std::pair<IdentitySet, bool> IdentityProver::add_identity_search(const IdentityCirc &target, size_t additional_size,
                                                                 size_t count_limit) {
    check_assumable(target);
    IdentitySet visited;
    RoundsAhead rounds(*this, target, visited, saturating_add(target.len(), additional_size));
    const SearchEnd end = search(target, additional_size, Limit::Queued, count_limit, visited, rounds);
    if (end.kind == SearchEnd::Shorter) {
        const bool assumed = add_identity(*end.last, additional_size, count_limit);
        return {std::move(visited), assumed};
    }
    if (end.kind == SearchEnd::Proved)
        return {std::move(visited), false};
    assume.push_back(target);
    return {std::move(visited), true};
}

std::pair<std::optional<IdentityCirc>, IdentitySet> IdentityProver::prove_identity_with_visited(
    const IdentityCirc &target, size_t additional_size, size_t count_limit) const {
    IdentitySet visited;
    RoundsAhead rounds(*this, target, visited, saturating_add(target.len(), additional_size));
    const SearchEnd end = search(target, additional_size, Limit::Visited, count_limit, visited, rounds);
    if (end.kind == SearchEnd::Shorter) {
        // Settled as add_identity settles it: the empty identity holds, a proved one is established.
        if (end.last->is_empty() || proved.contains(*end.last))
            return {std::nullopt, std::move(visited)};
        auto [result, inner] = prove_identity_with_visited(*end.last, additional_size, count_limit);
        visited.merge(inner);
        return {std::move(result), std::move(visited)};
    }
    if (end.kind == SearchEnd::Proved)
        return {std::nullopt, std::move(visited)};
    return {target, std::move(visited)};
}

std::optional<IdentityCirc> IdentityProver::prove_identity(const IdentityCirc &id, size_t additional_size,
                                                           size_t count_limit) const {
    return prove_identity_with_visited(id, additional_size, count_limit).first;
}

}  // namespace morvane
