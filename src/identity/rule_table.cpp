// The rule table: circ_map made ready for the rounds. Every rule's identity is canonicalized once, keys without
// targets are left out, and a filter of key shapes (rule_table.hpp) lets a round pass over most selections without
// canonicalizing them. The prover keeps the table in its cache and makes it anew when circ_map has gained or lost
// keys; the rounds (rounds.hpp) take it when they start.

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "identity/eccprove.hpp"
#include "identity/rule_table.hpp"
#include "utils/interrupt.hpp"
#include "utils/parallel.hpp"

namespace morvane {

namespace {

/// Rule tables of fewer keys are canonicalized on the calling thread.
constexpr size_t MIN_PARALLEL_RULES = 64;

}  // namespace

const IdentityCirc &IdentityProver::RuleTarget::rule_identity() const {
    if (!identity)
        fail(failure);
    return *identity;
}

std::shared_ptr<const IdentityProver::RuleTable> IdentityProver::rules(
    const std::vector<const CircMap::value_type *> *with_targets) const {
    // Only a prover moved from has no cache; every other one made its own when it was made, so that the threads
    // of a pool may ask for the rules at once.
    if (!cache_)
        cache_ = std::make_unique<RuleCache>();
    std::lock_guard<std::mutex> lock(cache_->mutex);
    if (cache_->table && cache_->keys == circ_map.size())
        return cache_->table;
    // A rule's identity is the same in every round: canonicalize each once. A failure is kept and raised when
    // the rule is used, as if it had been computed then. A key without targets (a class of one circuit) gives no
    // rule: the table leaves it out, so that no round looks it up.
    std::vector<const CircMap::value_type *> entries;
    if (with_targets) {
        for (const CircMap::value_type *entry : *with_targets)
            if (!entry->second.empty())
                entries.push_back(entry);
    } else {
        entries.reserve(circ_map.size());
        for (const auto &entry : circ_map)
            if (!entry.second.empty())
                entries.push_back(&entry);
    }
    auto canonicalize = [&](size_t i, auto &&emit) {
        poll();
        const auto &[key, targets] = *entries[i];
        std::vector<RuleTarget> out;
        out.reserve(targets.size());
        for (const Circ &t : targets) {
            std::optional<IdentityCirc> identity;
            std::string failure;
            try {
                identity = rotate_representative(t + key.inverse());
            } catch (const InternalFailure &e) {
                failure = e.what();
            }
            out.emplace_back(t, std::move(identity), std::move(failure));
        }
        emit(std::move(out));
    };
    auto built = parallel_flat_map<std::vector<RuleTarget>>(entries.size(), canonicalize, MIN_PARALLEL_RULES);
    auto table = std::make_shared<RuleTable>();
    for (const std::vector<RuleTarget> &targets : built)
        for (const RuleTarget &t : targets)
            table->has_failures = table->has_failures || !t.identity;
    table->map.reserve(entries.size());
    table->key_shapes.assign((size_t(1) << KEY_FILTER_BITS) / 64, 0);
    const Gate16 swap = gates::SWAP();
    for (size_t i = 0; i < entries.size(); ++i) {
        table->longest_key = std::max(table->longest_key, entries[i]->first.len());
        // A key with a swap gate (never made by canonicalizing) would only be matched by an equal circuit.
        if (std::optional<uint64_t> shape = shape_hash(entries[i]->first.instrs, swap)) {
            const size_t bit = filter_bit(*shape);
            table->key_shapes[bit / 64] |= uint64_t(1) << (bit % 64);
        }
        table->map.emplace(entries[i]->first, std::move(built[i]));
    }
    cache_->table = std::move(table);
    cache_->keys = circ_map.size();
    return cache_->table;
}

}  // namespace morvane
