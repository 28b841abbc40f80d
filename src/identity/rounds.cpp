// The rounds the prover offers: par_apply_rules (proved rules only) and par_transition_pairs (every rule, with its
// identity, for the backward search of proof export), each collecting a whole round of rounds.hpp.

#include <type_traits>
#include <vector>

#include "identity/eccprove.hpp"
#include "identity/rounds.hpp"

namespace morvane {

template <bool Pairs>
auto IdentityProver::round(const IdentityCirc &id, size_t additional_size, bool parallel) const {
    std::vector<std::conditional_t<Pairs, TransitionPair, IdentityCirc>> out;
    for_each_rewrite<Pairs>(id, additional_size, parallel, nullptr, false, [&](auto &&x, bool) {
        out.push_back(std::move(x));
        return true;
    });
    return out;
}

std::vector<IdentityCirc> IdentityProver::par_apply_rules(const IdentityCirc &id, size_t additional_size) const {
    return round<false>(id, additional_size);
}

std::vector<TransitionPair> IdentityProver::par_transition_pairs(const IdentityCirc &id, size_t additional_size) const {
    return round<true>(id, additional_size);
}

}  // namespace morvane
