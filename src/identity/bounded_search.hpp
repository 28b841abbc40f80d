#pragma once

// The bounded search: from a target, identities taken out shortest first, their rounds' candidates examined in
// order, until one is shorter than the target or proved, or the queue limit is passed. Its caller settles the end:
// add_identity_search and prove_identity_with_visited (bounded_search.cpp), whose rounds come ahead in batches,
// and look_ahead (lookahead.cpp), whose rounds run one at a time on one thread.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <vector>

#include "identity/eccprove.hpp"
#include "utils/failure.hpp"
#include "utils/interrupt.hpp"
#include "utils/numeric.hpp"

namespace morvane {

/// First-in first-out queues by length: the front of the shortest non-empty queue comes out first.
class LengthQueues {
  public:
    explicit LengthQueues(size_t base) : base_(base) {}

    void push(const IdentityCirc *id) {
        size_t d = id->len() - base_;
        if (d >= queues_.size())
            queues_.resize(d + 1);
        queues_[d].push_back(id);
        lowest_ = std::min(lowest_, d);
    }
    /// Visits the queued identities in the order in which pop() would give them, while `visit` returns true.
    template <class Visit>
    void peek(Visit &&visit) const {
        for (size_t d = lowest_; d < queues_.size(); ++d)
            for (const IdentityCirc *id : queues_[d])
                if (!visit(id))
                    return;
    }
    const IdentityCirc *pop() {
        for (; lowest_ < queues_.size(); ++lowest_) {
            auto &q = queues_[lowest_];
            if (!q.empty()) {
                const IdentityCirc *id = q.front();
                q.pop_front();
                return id;
            }
        }
        return nullptr;
    }

  private:
    size_t base_;
    size_t lowest_ = 0;
    // Pointers into the search's visited set, whose elements never move.
    std::vector<std::deque<const IdentityCirc *>> queues_;
};

inline void check_candidate_length(const IdentityCirc &candidate, size_t max_size) {
    if (candidate.len() > max_size)
        fail("assertion failed: new_id.len() <= max_size");
}

/// The bounded search shared by add_identity_search, prove_identity_with_visited and look_ahead. From the target
/// (inserted into `visited`), it takes identities out shortest first, and examines the candidates `rounds` gives
/// for each in their order: a candidate already visited is skipped, otherwise visited; a shorter one or a proved
/// one ends the search; any other is queued, and the search ends when the queue limit is passed. The caller
/// settles the end. Each newly visited candidate is also appended to `examined`, when given.
///
/// A round's candidates after the one that ends the search are never examined, so `rounds` makes them lazily: a
/// search that ends early (most do) leaves the rest of its last round unmade.
template <class Rounds>
IdentityProver::SearchEnd IdentityProver::search(const IdentityCirc &target, size_t additional_size, Limit limit,
                                                 size_t count_limit, IdentitySet &visited, Rounds &&rounds,
                                                 std::vector<const IdentityCirc *> *examined) const {
    const size_t base = target.len(), max_size = saturating_add(base, additional_size);
    LengthQueues queues(base);
    const IdentityCirc *const start = &*visited.insert(target).first;
    queues.push(start);
    size_t queued = 0;
    // Stays Stopped only when `rounds` stops of its own accord.
    SearchEnd end{SearchEnd::Stopped, nullptr};
    // Whether a candidate equal to the target, which the caller made, has passed the identity check.
    bool target_checked = false;
    auto examine = [&](IdentityCirc &&next, Known known) {
        // A candidate that was visited already passed the identity check and the length check then, unless it is
        // the target; a new one passes them now, in that order, as if it had been checked when it was made.
        auto [it, fresh] = visited.insert(std::move(next));
        if (!fresh) {
            if (known == Known::Unchecked && !target_checked && &*it == start) {
                it->check();
                target_checked = true;
            }
            return true;
        }
        const IdentityCirc &candidate = *it;
        if (examined)
            examined->push_back(&candidate);
        if (known == Known::Unchecked)
            candidate.check();
        check_candidate_length(candidate, max_size);
        if (candidate.len() < base) {
            end = {SearchEnd::Shorter, &candidate};
            return false;
        }
        if (known == Known::Proved || (known != Known::Unproved && is_proved(candidate))) {
            end = {SearchEnd::Proved, &candidate};
            return false;
        }
        queues.push(&candidate);
        ++queued;
        if (limit == Limit::Queued ? queued > count_limit : visited.size() > count_limit) {
            end = {SearchEnd::Limit, nullptr};
            return false;
        }
        return true;
    };
    while (const IdentityCirc *cur = queues.pop()) {
        poll();
        if (!rounds(cur, queues, examine))
            return end;
    }
    return {SearchEnd::Exhausted, nullptr};
}

}  // namespace morvane
