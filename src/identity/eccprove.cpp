#include "identity/eccprove.hpp"

// The prover's own state: copies and moves (each copy with a rule cache of its own), how a search's visited
// identities are established (and indexed while a build runs searches ahead), the check of the assumptions and the
// file layout. The rest lives by concept: rule_table.cpp (rules made ready for the rounds), rounds.hpp and
// rounds.cpp (one rewriting round), bounded_search.hpp and bounded_search.cpp (the searches of add_identity and
// prove_identity), lookahead.hpp and lookahead.cpp (searches run ahead and settled later), build.cpp (building
// from classes), proof.cpp (proof export).

#include <algorithm>
#include <optional>
#include <vector>

#include "identity/proved_index.hpp"
#include "state/exact.hpp"
#include "utils/interrupt.hpp"
#include "utils/parallel.hpp"
#include "utils/postcard.hpp"

namespace morvane {

IdentityProver::IdentityProver(const IdentityProver &other)
    : assume(other.assume), proved(other.proved), circ_map(other.circ_map) {}

IdentityProver &IdentityProver::operator=(const IdentityProver &other) {
    if (this != &other) {
        assume = other.assume;
        proved = other.proved;
        circ_map = other.circ_map;
        cache_ = std::make_unique<RuleCache>();
    }
    return *this;
}

IdentityProver::IdentityProver(IdentityProver &&other) noexcept
    : assume(std::move(other.assume)),
      proved(std::move(other.proved)),
      circ_map(std::move(other.circ_map)),
      cache_(std::move(other.cache_)) {}

IdentityProver &IdentityProver::operator=(IdentityProver &&other) noexcept {
    assume = std::move(other.assume);
    proved = std::move(other.proved);
    circ_map = std::move(other.circ_map);
    cache_ = std::move(other.cache_);
    return *this;
}

void IdentityProver::establish(IdentitySet &visited) {
    if (!index_) {
        proved.merge(visited);
        return;
    }
    // merge moves the nodes it takes, so their addresses hold in `proved`; what stays in `visited` was proved.
    std::vector<const IdentityCirc *> nodes;
    nodes.reserve(visited.size());
    for (const IdentityCirc &id : visited)
        nodes.push_back(&id);
    proved.merge(visited);
    std::vector<const IdentityCirc *> kept;
    for (const IdentityCirc &id : visited)
        kept.push_back(&id);
    std::sort(kept.begin(), kept.end());
    for (const IdentityCirc *id : nodes)
        if (!std::binary_search(kept.begin(), kept.end(), id))
            index_->insert(id);
}

std::vector<IdentityCirc> IdentityProver::verify_assumptions() const {
    for (const IdentityCirc &id : assume)
        if (std::optional<Gate16> g = first_inexact_gate(id.instrs()))
            throw NoExactForm(*g);
    return parallel_flat_map_with<IdentityCirc, ExactMatrix>(
        assume.size(), [&](size_t i, auto &&emit, ExactMatrix &m) {
            poll();
            const IdentityCirc &id = assume[i];
            exact_unitary_into(id.instrs(), id.perm(), exact_width(id.instrs(), id.perm()), m);
            if (!m.is_identity_up_to_phase())
                emit(IdentityCirc(id));
        });
}

void Postcard<IdentityProver>::write(PostcardWriter &w, const IdentityProver &p) {
    w.write(p.assume);
    w.write(p.proved);
    w.write(p.circ_map);
}

IdentityProver Postcard<IdentityProver>::read(PostcardReader &r) {
    IdentityProver p;
    p.assume = r.read<std::vector<IdentityCirc>>();
    p.proved = r.read<IdentitySet>();
    p.circ_map = r.read<CircMap>();
    return p;
}

}  // namespace morvane
