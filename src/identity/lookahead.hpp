#pragma once

// A lookahead: the search of add_identity run ahead of its turn, against the prover as it stands while earlier
// identities are still being settled, with what it relied on. look_ahead makes one, commit settles it
// (lookahead.cpp); the build (build.cpp) runs them for the identities after the one it settles.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "identity/eccprove.hpp"

namespace morvane {

/// A build feeds thousands of identities, most settled by a search of a few small rounds: too little work for the
/// pool one round at a time. So while one thread settles the identities one by one in their order (`commit`), the
/// others run the searches of the next few, each on one thread, against the prover as it stands (`look_ahead`, which
/// changes nothing but reads `proved` as it grows, through its index).
///
/// This gives exactly the prover of feeding the identities one by one. A search reads the prover only through the
/// answers of `is_proved`: for each new candidate, and for the identity of each rule a round could apply (the rules
/// themselves are fixed while building). `proved` only grows, and the index holds nothing that is not in it, so an
/// answer "proved" stays true, however late the lookahead is settled; an answer "unproved" may have been out of
/// date already when it was given. So the lookahead records every candidate and rule identity it found
/// unproved, and `commit` asks `proved` again, once every earlier identity is settled (a candidate became proved
/// after the lookahead began, or it would have been found proved: the index's log of what it was given since
/// then tells which). If every answer is still "unproved", the search add_identity would run now takes the same
/// path to the same end, and its outcome is applied as add_identity applies it: the visited identities join
/// `proved`, an exhausted search assumes its identity, and a shorter candidate is added before that (through its
/// own lookahead, settled the same way, when it was not proved already). If only candidates have become proved,
/// the answers before the first of them in the order of the search are unchanged, so the search now takes the same
/// path up to that candidate and ends there, as proved: it is applied as such. Otherwise (a rule has become
/// proved) the search is run again by the settling thread, which nothing else changes the prover under; when the
/// lookahead ran out of its round budget (a long search runs best with its rounds spread over the pool) or
/// failed, add_identity runs as it would have, on the whole pool.
struct IdentityProver::Lookahead {
    enum class End { Proved, Assumed, Shorter, Unsettled } end = End::Unsettled;
    IdentitySet visited;
    /// The candidate that ended the search: proved, or shorter than the target.
    const IdentityCirc *last = nullptr;
    std::vector<const RuleTarget *> unproved_rules;
    /// The visited identities but the target, in the order in which the search met them.
    std::vector<const IdentityCirc *> examined;
    /// For a shorter candidate that was not proved: the lookahead of the search that adds it.
    std::unique_ptr<Lookahead> shorter;

    /// How many identities the build's index had logged when the lookahead began, if known.
    size_t since = SIZE_MAX;

    /// Whether the search, and that of its shorter candidate, came to an end within the round budget.
    bool settled() const { return end != End::Unsettled && (!shorter || shorter->settled()); }
};

}  // namespace morvane
