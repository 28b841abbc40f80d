// Making and settling lookaheads (lookahead.hpp): look_ahead runs the bounded search (bounded_search.hpp) with
// its rounds one at a time on the calling thread, recording every answer of is_proved it found "unproved"; commit
// applies it as add_identity would, once every earlier identity of the build is settled, or searches again when an
// answer it relied on has changed.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "identity/bounded_search.hpp"
#include "identity/eccprove.hpp"
#include "identity/proved_index.hpp"
#include "identity/rounds.hpp"
#include "identity/lookahead.hpp"
#include "utils/interrupt.hpp"
#include "utils/numeric.hpp"

namespace morvane {

IdentityProver::Lookahead IdentityProver::look_ahead(const IdentityCirc &target, size_t additional_size,
                                                      size_t count_limit, size_t round_budget) const {
    using End = Lookahead::End;
    Lookahead s;
    size_t rounds = 0;
    auto sequential = [&](const IdentityCirc *cur, const LengthQueues &, auto &&examine) {
        if (rounds++ == round_budget)
            return false;
        return for_each_rewrite<false>(*cur, saturating_add(target.len(), additional_size) - cur->len(), false,
                                       &s.unproved_rules, true, [&](IdentityCirc &&c, bool checked) {
                                           return examine(std::move(c), checked ? Known::Checked : Known::Unchecked);
                                       });
    };
    SearchEnd end;
    try {
        end = search(target, additional_size, Limit::Queued, count_limit, s.visited, sequential, &s.examined);
    } catch (const Interrupted &) {
        throw;
    } catch (...) {
        // add_identity meets the same failure if the prover still leads it there.
        return Lookahead{};
    }
    switch (end.kind) {
        case SearchEnd::Stopped:
            return Lookahead{};
        case SearchEnd::Shorter:
            if (!end.last->is_empty() && !is_proved(*end.last))
                s.shorter =
                    std::make_unique<Lookahead>(look_ahead(*end.last, additional_size, count_limit, round_budget));
            s.end = End::Shorter;
            break;
        case SearchEnd::Proved:
            s.end = End::Proved;
            break;
        case SearchEnd::Limit:
        case SearchEnd::Exhausted:
            s.end = End::Assumed;
            break;
    }
    s.last = end.last;
    std::sort(s.unproved_rules.begin(), s.unproved_rules.end());
    s.unproved_rules.erase(std::unique(s.unproved_rules.begin(), s.unproved_rules.end()), s.unproved_rules.end());
    return s;
}

bool IdentityProver::commit(const IdentityCirc &target, Lookahead &s, size_t additional_size, size_t count_limit,
                            bool may_search) {
    using End = Lookahead::End;
    if (target.is_empty() || proved.contains(target))
        return true;
    bool same = s.end != End::Unsettled;
    // Every identity the lookahead visited (the target among them) was unproved then, but for the last. So an
    // answer has changed exactly when one of them has been established since: when the index tells what has been
    // added since the lookahead began and that is the shorter list, it is looked up in the visited ones, else
    // the other way round.
    std::span<const IdentityCirc *const> added;
    const bool logged = index_ && s.since != SIZE_MAX;
    if (logged)
        added = index_->added_since(s.since);
    if (logged && added.size() < s.visited.size()) {
        for (size_t i = 0; same && i < added.size(); ++i)
            same = !s.visited.contains(*added[i]) || (s.last && *added[i] == *s.last);
    } else {
        for (auto it = s.visited.begin(); same && it != s.visited.end(); ++it)
            same = &*it == s.last || !proved.contains(*it);
    }
    bool same_rules = true;
    for (size_t i = 0; same_rules && i < s.unproved_rules.size(); ++i)
        same_rules = !proved.contains(s.unproved_rules[i]->rule_identity());
    if (!same && same_rules && s.end != End::Unsettled) {
        // Only identities the search met have been proved since, and the rounds are the same: the search now takes
        // the same path up to the first of them, and ends there (it is no shorter than the target, or the search
        // would have ended at it before). So it visits the target and what it met up to there.
        for (size_t k = 0; k < s.examined.size(); ++k) {
            const IdentityCirc *met = s.examined[k];
            if (met == s.last || !proved.contains(*met))
                continue;
            IdentitySet visited;
            visited.insert(s.visited.extract(target));
            for (size_t j = 0; j <= k; ++j)
                visited.insert(s.visited.extract(*s.examined[j]));
            establish(visited);
            return true;
        }
    }
    // Nothing has changed before this point, nor in a shorter identity's commit that returns false.
    if (!same || !same_rules) {
        if (!may_search)
            return false;
        add_identity(target, additional_size, count_limit);
        return true;
    }
    if (s.end == End::Shorter && s.shorter) {
        // Made at once with this lookahead, after it: nothing established since it began is missed.
        s.shorter->since = s.since;
        if (!commit(*s.last, *s.shorter, additional_size, count_limit, may_search))
            return false;
    } else if (s.end == End::Shorter) {
        // The shorter identity was empty or proved when it was met, and still is: this searches nothing.
        add_identity(*s.last, additional_size, count_limit);
    } else if (s.end == End::Assumed) {
        // A build feeds only identities that passed the identity check when they were made canonical.
        assume.push_back(target);
    }
    establish(s.visited);
    return true;
}

}  // namespace morvane
