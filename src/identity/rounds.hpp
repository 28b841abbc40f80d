#pragma once

// One rewriting round: every connected, convex selection of an identity (subcircuit.hpp) replaced by every rule of
// the table (rule_table.cpp) that matches it, canonicalized. `Rewrites` makes the rewrites of one selection;
// `for_each_rewrite` visits them in selection order, on the calling thread or in chunks on the pool. The public
// rounds (rounds.cpp) collect them; the searches (bounded_search.hpp, lookahead.cpp) visit them lazily and stop
// at the first that ends the search.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "identity/eccprove.hpp"
#include "identity/rule_table.hpp"
#include "identity/subcircuit.hpp"
#include "utils/interrupt.hpp"
#include "utils/numeric.hpp"
#include "utils/parallel.hpp"

namespace morvane {

/// Rounds with fewer accepted selections run on the calling thread: their work is smaller than what a parallel
/// region costs.
constexpr size_t MIN_PARALLEL_SELECTIONS = 64;

/// Selections of the first chunk of a round spread over the pool; later chunks double.
constexpr size_t FIRST_SELECTION_CHUNK = 256;
/// The selections a round on one thread finds before its first rewrite: those of at most this many instructions.
/// Nine searches in ten that end in a round end at one of them.
constexpr size_t FIRST_SELECTION_SIZES = 3;

/// The rewrites of one identity, selection by selection: every connected, convex selection replaced by every rule
/// for it at most `additional_size` instructions longer, canonicalized.
class IdentityProver::Rewrites {
  public:
    /// Buffers reused across the selections of one thread: a selection without a rewrite allocates nothing.
    struct Scratch {
        Circ sub, rest, rep, rewritten;
    };

    Rewrites(const IdentityProver &prover, const IdentityCirc &id, size_t additional_size)
        : prover_(prover), id_(id), additional_size_(additional_size), table_(prover.rules()) {
        // The accepted selections are found along the wires, so no table of subsets bounds the length. Identities
        // longer than a scanner takes are cut literally.
        if (id.len() <= SubcircuitScanner::MAX_LENGTH) {
            // A selection is canonicalized as it is, swap gates aside: on a swap-free identity, one of more
            // instructions than any key matches no key and is left out.
            const Gate16 swap = swap_;
            if (std::none_of(id.instrs().begin(), id.instrs().end(), [&](Instr32 in) { return in.gate() == swap; }))
                largest_ = table_->longest_key;
            // Most searches end at a rewrite of one of their first selections: the small ones are found first, the
            // others when a visit gets past them.
            scanner_.emplace(id);
            scanner_->accepted_selections(masks_, std::min(FIRST_SELECTION_SIZES, largest_));
            complete_ = std::min(id.len() / 2 + 1, largest_) <= FIRST_SELECTION_SIZES;
            count_ = masks_.size();
        } else {
            wide_ = accepted_selection_positions(id);
            count_ = wide_.size();
        }
    }

    /// The selections found so far.
    size_t selections() const { return count_; }
    /// Finds the remaining selections, if any are left to find; whether that added some. The selections found
    /// first are those of at most FIRST_SELECTION_SIZES instructions, which come first in the order.
    bool find_remaining() {
        if (complete_)
            return false;
        complete_ = true;
        scanner_->accepted_selections(masks_, largest_);
        const size_t before = count_;
        count_ = masks_.size();
        return count_ > before;
    }
    /// Whether some rule's identity could not be canonicalized: using that rule fails.
    bool has_failures() const { return table_->has_failures; }

    /// Hands the rewrites of selection `i` to `emit` in rule order while it returns true; false once it returned
    /// false. With Pairs, each goes with its rule's identity and unproved rules are used too; otherwise a rule whose
    /// identity is not proved is left out (and added to `unproved`, if given). Each rewrite is canonicalized, and
    /// passes the identity check first when `check` is set. Inlined into every loop over selections, the prover's
    /// hot path: as a call, it costs a build some 1% more instructions.
    template <bool Pairs, class Emit>
    [[gnu::always_inline]] bool emit(size_t i, Scratch &s, std::vector<const RuleTarget *> *unproved, bool check,
                                     Emit &&emit) const {
        if (!split(i, s.sub, s.rest))
            return true;
        // Many selections match no key: the shape tells without canonicalizing.
        if (std::optional<uint64_t> shape = shape_hash(s.sub.instrs, swap_)) {
            const size_t bit = filter_bit(*shape);
            if (!(table_->key_shapes[bit / 64] >> (bit % 64) & 1))
                return true;
        }
        const Permut32 q = s.sub.representative_with_perm_into(s.rep);
        auto it = table_->map.find(s.rep);
        if (it == table_->map.end())
            return true;
        const size_t max_len = saturating_add(s.rep.len(), additional_size_);
        std::optional<Circ> rest;
        for (const RuleTarget &rule : it->second) {
            if (rule.target.len() > max_len)
                continue;
            const IdentityCirc &rule_id = rule.rule_identity();
            if constexpr (!Pairs) {
                if (!rule.known_proved.load(std::memory_order_relaxed)) {
                    if (!prover_.is_proved(rule_id)) {
                        if (unproved)
                            unproved->push_back(&rule);
                        continue;
                    }
                    rule.known_proved.store(true, std::memory_order_relaxed);
                }
            }
            if (!rest)
                rest = s.rest.permut(q);
            rule.target.concat_into(*rest, s.rewritten);
            IdentityCirc next(s.rewritten.rotation_representative());
            if (check)
                next.check();
            bool more;
            if constexpr (Pairs)
                more = emit(TransitionPair(std::move(next), rule_id));
            else
                more = emit(std::move(next));
            if (!more)
                return false;
        }
        return true;
    }

  private:
    bool split(size_t i, Circ &sub, Circ &rest) const {
        if (scanner_)
            return scanner_->split(masks_[i], sub, rest);
        std::vector<bool> gates(id_.len());
        for (uint32_t p : wide_[i])
            gates[p] = true;
        std::optional<std::pair<Circ, Circ>> parts = IdentitySubcircuit(id_, std::move(gates)).split();
        if (!parts)
            return false;
        sub = std::move(parts->first);
        rest = std::move(parts->second);
        return true;
    }

    const IdentityProver &prover_;
    const IdentityCirc &id_;
    size_t additional_size_;
    std::shared_ptr<const RuleTable> table_;
    const Gate16 swap_ = gates::SWAP();
    std::optional<SubcircuitScanner> scanner_;
    std::vector<uint32_t> masks_;
    std::vector<std::vector<uint32_t>> wide_;
    size_t count_ = 0;
    bool complete_ = true;
    // The most instructions of a selection that may match a key.
    size_t largest_ = SIZE_MAX;
};

template <bool Pairs, class Visit>
bool IdentityProver::for_each_rewrite(const IdentityCirc &id, size_t additional_size, bool parallel,
                                      std::vector<const RuleTarget *> *unproved, bool defer_checks,
                                      Visit &&visit) const {
    using Item = std::conditional_t<Pairs, TransitionPair, IdentityCirc>;
    Rewrites rewrites(*this, id, additional_size);
    // A round that would fail for a rule it does not reach fails all the same: such rounds are made whole before
    // their first rewrite is visited.
    const bool whole = rewrites.has_failures();
    const bool pool = parallel && pool_threads() >= 2;
    if (whole || pool)
        rewrites.find_remaining();
    const size_t count = rewrites.selections();
    if (!whole && (!pool || count < MIN_PARALLEL_SELECTIONS)) {
        Rewrites::Scratch s;
        for (size_t i = 0; i < rewrites.selections() || rewrites.find_remaining(); ++i)
            if (!rewrites.template emit<Pairs>(i, s, unproved, !defer_checks,
                                               [&](Item &&x) { return visit(std::move(x), !defer_checks); }))
                return false;
        return true;
    }
    // On the pool, the selections go in chunks that double in size, each visited in order once made, so that a
    // visit that stops early leaves most of the round unmade. A failure is kept in its place and raised only when
    // the visit reaches it, as on one thread. The workers check every rewrite: the visit would check the kept ones
    // on one thread.
    struct Made {
        std::optional<Item> item;
        std::exception_ptr failure;
    };
    std::vector<const RuleTarget *> *const record = parallel ? nullptr : unproved;
    size_t chunk = whole ? count : FIRST_SELECTION_CHUNK;
    for (size_t first = 0; first < count; first += chunk, chunk *= 2) {
        const size_t n = std::min(chunk, count - first);
        std::vector<Made> made = parallel_flat_map_with<Made, Rewrites::Scratch>(
            n,
            [&](size_t i, auto &&out, Rewrites::Scratch &s) {
                try {
                    rewrites.template emit<Pairs>(first + i, s, record, true, [&](Item &&x) {
                        out(Made{std::move(x), nullptr});
                        return true;
                    });
                } catch (const Interrupted &) {
                    throw;
                } catch (...) {
                    out(Made{std::nullopt, std::current_exception()});
                }
            },
            parallel ? MIN_PARALLEL_SELECTIONS : SIZE_MAX);
        if (whole)
            for (const Made &m : made)
                if (m.failure)
                    std::rethrow_exception(m.failure);
        for (Made &m : made) {
            if (m.failure)
                std::rethrow_exception(m.failure);
            if (!visit(std::move(*m.item), true))
                return false;
        }
    }
    return true;
}

}  // namespace morvane
