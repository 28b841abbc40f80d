#include "identity/eccprove.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <exception>
#include <span>
#include <type_traits>

#include "identity/proved_index.hpp"
#include "identity/subcircuit.hpp"
#include "state/exact.hpp"
#include "utils/interrupt.hpp"
#include "utils/mix.hpp"
#include "utils/numeric.hpp"
#include "utils/parallel.hpp"
#include "utils/postcard.hpp"
#include "utils/progress.hpp"

namespace morvane {

namespace {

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

/// Bits of the filter of key shapes.
constexpr unsigned KEY_FILTER_BITS = 20;

/// A hash of a swap-free circuit that relabelling and reordering leave unchanged, and so the same for the circuit
/// and its canonical representative: the multiset of its instructions, each seen as its gate and, per qubit
/// argument, the instruction before it on that wire (its gate and the argument the wire leaves it by). Reordering
/// only commutes instructions on disjoint qubits, which keeps every wire's order. None for a circuit with a swap
/// gate.
std::optional<uint64_t> shape_hash(const std::vector<Instr32> &instrs, Gate16 swap) {
    // Per qubit: the last instruction met on it, as (gate + 1) << 1 | argument, 0 before the first.
    std::array<uint64_t, 8> last{};
    uint64_t h = 0;
    for (Instr32 i : instrs) {
        const QArgs16 q = i.qargs();
        if (i.gate() == swap || (q.q0 != QArgs16::NONE && q.q0 >= 8) || (q.q1 != QArgs16::NONE && q.q1 >= 8))
            return std::nullopt;
        const uint64_t gate = i.gate().idx, args = q.len();
        uint64_t before[2] = {0, 0};
        if (q.q0 != QArgs16::NONE) {
            before[0] = last[q.q0];
            last[q.q0] = (gate + 1) << 1;
        }
        if (q.q1 != QArgs16::NONE) {
            before[1] = last[q.q1];
            last[q.q1] = (gate + 1) << 1 | 1;
        }
        h += mix64(mix64(gate << 8 | args) ^ (before[0] << 32 | before[1]));
    }
    return h;
}

/// Rounds with fewer accepted selections run on the calling thread: their work is smaller than what a parallel
/// region costs.
constexpr size_t MIN_PARALLEL_SELECTIONS = 64;

/// Selections of the first chunk of a round spread over the pool; later chunks double.
constexpr size_t FIRST_SELECTION_CHUNK = 256;
/// The selections a round on one thread finds before its first rewrite: those of at most this many instructions.
/// Nine searches in ten that end in a round end at one of them.
constexpr size_t FIRST_SELECTION_SIZES = 3;

/// Rule tables of fewer keys are canonicalized on the calling thread.
constexpr size_t MIN_PARALLEL_RULES = 64;

/// How many identities past the one being settled build_from_classes may run searches for, and the rounds each may
/// take: a search that needs more is run when its turn comes, with its rounds spread over the pool. A wider window
/// leaves the settling thread waiting less often but speculates against an older prover: on the {h,t,cx} sets of
/// sizes 7 and 8, windows of 8 to 16 differ by less than the noise, and 2 or 4 are slower.
constexpr size_t SPECULATION_WINDOW = 12;
constexpr size_t SPECULATION_ROUNDS = 16;
/// The most identities one team of the pool settles: the prover's gauge judges the pool team by team.
constexpr size_t SPECULATION_TEAM_ITEMS = 1024;

/// The room a build makes in `proved` per identity fed.
constexpr size_t PROVED_PER_FED = 64;

size_t filter_bit(uint64_t gates) { return size_t(gates >> (64 - KEY_FILTER_BITS)); }

void check_candidate_length(const IdentityCirc &candidate, size_t max_size) {
    if (candidate.len() > max_size)
        fail("assertion failed: new_id.len() <= max_size");
}

}  // namespace

bool IdentityProver::is_proved(const IdentityCirc &id) const {
    return index_ ? index_->contains(id) : proved.contains(id);
}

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

// ---- rules ----------------------------------------------------------------------------------------------------

const IdentityCirc &IdentityProver::RuleTarget::rule_identity() const {
    if (!identity)
        fail(failure);
    return *identity;
}

std::shared_ptr<const IdentityProver::RuleTable> IdentityProver::rules() const {
    // Only a prover moved from has no cache; every other one made its own when it was made, so that the threads
    // of a pool may ask for the rules at once.
    if (!cache_)
        cache_ = std::make_unique<RuleCache>();
    std::lock_guard<std::mutex> lock(cache_->mutex);
    if (cache_->table && cache_->keys == circ_map.size())
        return cache_->table;
    // A rule's identity is the same in every round: canonicalize each once. A failure is kept and raised when
    // the rule is used, as if it had been computed then.
    std::vector<const CircMap::value_type *> entries;
    entries.reserve(circ_map.size());
    for (const auto &entry : circ_map)
        entries.push_back(&entry);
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
    /// passes the identity check first when `check` is set.
    template <bool Pairs, class Emit>
    bool emit(size_t i, Scratch &s, std::vector<const RuleTarget *> *unproved, bool check, Emit &&emit) const {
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

// ---- searches ---------------------------------------------------------------------------------------------------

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

/// The bounded search shared by add_identity_search, prove_identity_with_visited and speculate. From the target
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

// ---- building in parallel -------------------------------------------------------------------------------------

/// A build feeds thousands of identities, most settled by a search of a few small rounds: too little work for the
/// pool one round at a time. So while one thread settles the identities one by one in their order (`commit`), the
/// others run the searches of the next few, each on one thread, against the prover as it stands (`speculate`, which
/// changes nothing but reads `proved` as it grows, through its index).
///
/// This gives exactly the prover of feeding the identities one by one. A search reads the prover only through the
/// answers of `is_proved`: for each new candidate, and for the identity of each rule a round could apply (the rules
/// themselves are fixed while building). `proved` only grows, and the index holds nothing that is not in it, so an
/// answer "proved" stays true, however late the speculation is settled; an answer "unproved" may have been out of
/// date already when it was given. So the speculation records every candidate and rule identity it found
/// unproved, and `commit` asks `proved` again, once every earlier identity is settled (a candidate became proved
/// after the speculation began, or it would have been found proved: the index's log of what it was given since
/// then tells which). If every answer is still "unproved", the search add_identity would run now takes the same
/// path to the same end, and its outcome is applied as add_identity applies it: the visited identities join
/// `proved`, an exhausted search assumes its identity, and a shorter candidate is added before that (through its
/// own speculation, settled the same way, when it was not proved already). If only candidates have become proved,
/// the answers before the first of them in the order of the search are unchanged, so the search now takes the same
/// path up to that candidate and ends there, as proved: it is applied as such. Otherwise (a rule has become
/// proved) the search is run again by the settling thread, which nothing else changes the prover under; when the
/// speculation ran out of its round budget (a long search runs best with its rounds spread over the pool) or
/// failed, add_identity runs as it would have, on the whole pool.
struct IdentityProver::Speculation {
    enum class End { Proved, Assumed, Shorter, Unsettled } end = End::Unsettled;
    IdentitySet visited;
    /// The candidate that ended the search: proved, or shorter than the target.
    const IdentityCirc *last = nullptr;
    std::vector<const RuleTarget *> unproved_rules;
    /// The visited identities but the target, in the order in which the search met them.
    std::vector<const IdentityCirc *> examined;
    /// For a shorter candidate that was not proved: the speculation of the search that adds it.
    std::unique_ptr<Speculation> shorter;

    /// How many identities the build's index had logged when the speculation began, if known.
    size_t since = SIZE_MAX;

    /// Whether the search, and that of its shorter candidate, came to an end within the round budget.
    bool settled() const { return end != End::Unsettled && (!shorter || shorter->settled()); }
};

IdentityProver::Speculation IdentityProver::speculate(const IdentityCirc &target, size_t additional_size,
                                                      size_t count_limit, size_t round_budget) const {
    using End = Speculation::End;
    Speculation s;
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
        return Speculation{};
    }
    switch (end.kind) {
        case SearchEnd::Stopped:
            return Speculation{};
        case SearchEnd::Shorter:
            if (!end.last->is_empty() && !is_proved(*end.last))
                s.shorter =
                    std::make_unique<Speculation>(speculate(*end.last, additional_size, count_limit, round_budget));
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

bool IdentityProver::commit(const IdentityCirc &target, Speculation &s, size_t additional_size, size_t count_limit,
                            bool may_search) {
    using End = Speculation::End;
    if (target.is_empty() || proved.contains(target))
        return true;
    bool same = s.end != End::Unsettled;
    // Every identity the speculation visited (the target among them) was unproved then, but for the last. So an
    // answer has changed exactly when one of them has been established since: when the index tells what has been
    // added since the speculation began and that is the shorter list, it is looked up in the visited ones, else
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
        // Made at once with this speculation, after it: nothing established since it began is missed.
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

// ---- building -------------------------------------------------------------------------------------------------

namespace {

/// The identities c0^-1 + c of a class, c0 its first and c each later circuit, with their witnesses; each circuit is
/// checked as it is reached.
void add_class_identities(const std::vector<Circ> &circuits, std::vector<IdentityWitness> &out) {
    const Circ inverse = Circ::create(circuits.front().instrs, circuits.front().perm).inverse();
    for (size_t i = 1; i < circuits.size(); ++i) {
        Circ circuit = Circ::create(circuits[i].instrs, circuits[i].perm);
        IdentityCirc identity = rotate_representative(inverse + circuit);
        out.push_back(IdentityWitness{std::move(identity), inverse, std::move(circuit)});
    }
}

}  // namespace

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

std::vector<IdentityWitness> to_identity_circuits(const ECCs &eccs) {
    std::vector<IdentityWitness> out;
    for (const ECC &e : eccs.eccs) {
        poll();
        if (e.circuits.empty())
            fail_index(0, 0);
        if (e.circuits.size() < 2)
            continue;
        for (const Circ &c : e.circuits)
            check_permutation_word(c.perm);
        add_class_identities(e.circuits, out);
    }
    std::stable_sort(out.begin(), out.end());
    return out;
}

IdentityProver IdentityProver::build_from_eccs(ECCs eccs, Progress &progress) {
    std::vector<std::vector<Circ>> classes;
    classes.reserve(eccs.eccs.size());
    for (ECC &e : eccs.eccs)
        classes.push_back(std::move(e.circuits));
    return build_from_classes(std::move(classes), progress);
}

IdentityProver IdentityProver::build_from_classes(std::vector<std::vector<Circ>> classes, Progress &progress) {
    progress.write(Progress::Stream::Err,
                   "Building identity prover from " + std::to_string(classes.size()) + " ECCs\n");
    IdentityProver prover;
    std::vector<IdentityCirc> identities;
    {
        // Each class's rules and identities are made on the pool, a chunk of classes at a time, and filed in class
        // order: a later class's rule replaces an earlier one's for the same key, as when filed one by one.
        struct ClassRules {
            std::vector<std::pair<Circ, std::vector<Circ>>> rules;
            std::vector<IdentityWitness> witnesses;
        };
        auto make = [&](size_t k, auto &&emit) {
            poll();
            ClassRules out;
            const std::vector<Circ> cls = ECC{std::move(classes[k])}.simplify_permute().circuits;
            for (const Circ &c : cls) {
                auto [rep, q] = Circ::new_no_perm(c.instrs).representative_with_perm();
                const Permut32 p_inv = c.perm.inverse();
                std::vector<Circ> targets;
                for (const Circ &cj : cls)
                    if (cj.instrs != c.instrs)
                        targets.push_back(Circ::create(cj.instrs, p_inv * cj.perm).permut(q));
                out.rules.emplace_back(std::move(rep), std::move(targets));
            }
            add_class_identities(cls, out.witnesses);
            emit(std::move(out));
        };
        constexpr size_t CHUNK = 4096;
        ProgressBar bar(progress, classes.size());
        for (size_t first = 0; first < classes.size(); first += CHUNK) {
            const size_t count = std::min(CHUNK, classes.size() - first);
            std::vector<ClassRules> made =
                parallel_flat_map<ClassRules>(count, [&](size_t i, auto &&emit) { make(first + i, emit); });
            for (ClassRules &m : made) {
                bar.inc();
                for (auto &[rep, targets] : m.rules)
                    prover.circ_map.insert_or_assign(std::move(rep), std::move(targets));
                for (IdentityWitness &w : m.witnesses)
                    identities.push_back(std::move(w.identity));
            }
        }
        bar.finish();
    }
    parallel_stable_sort(identities, std::less<IdentityCirc>());
    identities.erase(std::unique(identities.begin(), identities.end()), identities.end());

    progress.write(Progress::Stream::Err, "Proving Identities\n");
    ProgressBar bar(progress, identities.size());
    // See the comment above Speculation for why this equals feeding the identities one by one. With one thread,
    // or while the pool does not pay, they are fed one by one. The rule table is made here, on the pool, before the
    // searches that run at once all ask for it.
    const size_t threads = pool_threads();
    (void)prover.rules();
    // `proved` grows to tens of identities per identity fed (some 50 on the {h,t,cx} sets of sizes 7 and 8), and
    // every rehash on the way reads each element again, a cache miss apiece: room made now costs 8 bytes a bucket.
    prover.proved.reserve(PROVED_PER_FED * identities.size());
    if (threads == 1) {
        for (const IdentityCirc &id : identities) {
            poll();
            bar.inc();
            prover.add_identity(id, BUILD_ADDITIONAL_SIZE, BUILD_COUNT_LIMIT);
        }
    } else {
        prover.feed_ahead(identities, bar);
    }
    bar.finish();
    return prover;
}

/// The searches run ahead of the identity being settled, on a ring of slots: the identity at index i of the fed
/// list has slot i % SPECULATION_WINDOW. Identities are claimed in their order, by any thread, up to
/// SPECULATION_WINDOW past the first one not settled; only thread 0 settles them.
struct IdentityProver::Ahead {
    enum State : uint32_t { Free, Claimed, Ready };
    struct Slot {
        std::atomic<uint32_t> state{Free};
        /// Whether the identity was empty or proved when claimed: settled as it stands.
        bool settled = false;
        Speculation speculation;
    };
    std::array<Slot, SPECULATION_WINDOW> slots;
    /// The first identity not claimed, and the first not settled.
    std::atomic<size_t> claimed{0}, committed{0};
    /// Changes whenever an identity is settled or the team is told to stop; speculating threads wait on it.
    std::atomic<uint32_t> tick{0};
    std::atomic<bool> stop{false};
    std::mutex failure_mutex;
    std::exception_ptr failure;

    Slot &slot(size_t i) { return slots[i % SPECULATION_WINDOW]; }
    void wake() {
        tick.fetch_add(1, std::memory_order_release);
        tick.notify_all();
    }
};

void IdentityProver::feed_ahead(const std::vector<IdentityCirc> &identities, ProgressBar &bar) {
    const size_t count = identities.size();
    ProvedIndex index(PROVED_PER_FED * count);
    for (const IdentityCirc &id : proved)
        index.insert(&id);
    index_ = &index;
    // A failure (an interrupt) must not leave the prover pointing at the index.
    struct Unindex {
        IdentityProver &p;
        ~Unindex() { p.index_ = nullptr; }
    } unindex{*this};

    Ahead ahead;
    // Speculates identity i, which the calling thread has claimed. A failure (an interrupt) still marks it ready,
    // so that no thread waits for it.
    auto fill = [&](size_t i) {
        Ahead::Slot &s = ahead.slot(i);
        s.state.store(Ahead::Claimed, std::memory_order_relaxed);
        try {
            const IdentityCirc &id = identities[i];
            const size_t since = index_->logged();
            s.settled = id.is_empty() || is_proved(id);
            if (!s.settled) {
                s.speculation = speculate(id, BUILD_ADDITIONAL_SIZE, BUILD_COUNT_LIMIT, SPECULATION_ROUNDS);
                s.speculation.since = since;
            }
        } catch (...) {
            s.state.store(Ahead::Ready, std::memory_order_release);
            s.state.notify_all();
            throw;
        }
        s.state.store(Ahead::Ready, std::memory_order_release);
        s.state.notify_all();
    };
    // Claims and speculates the next identity of the window, if there is one; false when the window is full.
    auto speculate_next = [&]() {
        size_t i = ahead.claimed.load(std::memory_order_relaxed);
        if (i >= count || i >= ahead.committed.load(std::memory_order_acquire) + SPECULATION_WINDOW)
            return false;
        if (ahead.claimed.compare_exchange_weak(i, i + 1, std::memory_order_acq_rel))
            fill(i);
        return true;
    };
    // Settles identity i from its slot, without a new search; false when that takes one.
    auto settle = [&](size_t i, bool may_search) {
        Ahead::Slot &s = ahead.slot(i);
        if (s.settled)
            return true;
        if (commit(identities[i], s.speculation, BUILD_ADDITIONAL_SIZE, BUILD_COUNT_LIMIT, may_search))
            return true;
        // The prover changed an answer the speculation relied on: run it again now, when nothing else changes it.
        if (!s.speculation.settled())
            return false;
        const size_t since = index_->logged();
        s.speculation = speculate(identities[i], BUILD_ADDITIONAL_SIZE, BUILD_COUNT_LIMIT, SPECULATION_ROUNDS);
        s.speculation.since = since;
        return commit(identities[i], s.speculation, BUILD_ADDITIONAL_SIZE, BUILD_COUNT_LIMIT, may_search);
    };
    auto release = [&](size_t i) {
        Ahead::Slot &s = ahead.slot(i);
        s.speculation = Speculation{};
        s.settled = false;
        s.state.store(Ahead::Free, std::memory_order_relaxed);
        ahead.committed.store(i + 1, std::memory_order_release);
        ahead.wake();
    };

    // Between teams, every claimed identity is speculated: the log is kept from the oldest beginning among them.
    size_t next = 0;
    auto forget_settled = [&]() {
        size_t oldest = index.logged();
        for (size_t i = next; i < ahead.claimed.load(std::memory_order_relaxed); ++i)
            if (!ahead.slot(i).settled)
                oldest = std::min(oldest, ahead.slot(i).speculation.since);
        index.forget_before(oldest);
    };
    while (next < count) {
        if (!gauge_.pays()) {
            // Alone: a speculation made earlier is settled, the others are fed as they come.
            poll();
            bar.inc();
            if (next < ahead.claimed.load(std::memory_order_relaxed))
                settle(next, true);
            else
                add_identity(identities[next], BUILD_ADDITIONAL_SIZE, BUILD_COUNT_LIMIT);
            ahead.claimed.store(std::max(ahead.claimed.load(std::memory_order_relaxed), next + 1));
            release(next++);
            forget_settled();
            continue;
        }
        // One team settles the identities from `next` until it meets one that takes a new search (which then runs
        // here, with its rounds on the whole pool), or SPECULATION_TEAM_ITEMS have been settled.
        ahead.stop.store(false);
        const size_t first = next;
        bool search_next = false;
        gauge_.team([&](size_t thread, size_t) {
            bool failed = false;
            try {
                if (thread == 0) {
                    while (next < count && next - first < SPECULATION_TEAM_ITEMS &&
                           !ahead.stop.load(std::memory_order_acquire)) {
                        poll();
                        Ahead::Slot &s = ahead.slot(next);
                        const uint32_t state = s.state.load(std::memory_order_acquire);
                        if (state == Ahead::Free) {
                            // Unclaimed, or claimed a moment ago by another thread.
                            size_t expected = next;
                            if (ahead.claimed.compare_exchange_strong(expected, next + 1,
                                                                      std::memory_order_acq_rel))
                                fill(next);
                            continue;
                        }
                        if (state == Ahead::Claimed) {
                            if (!speculate_next())
                                s.state.wait(Ahead::Claimed, std::memory_order_acquire);
                            continue;
                        }
                        bar.inc();
                        if (!settle(next, false)) {
                            search_next = true;
                            break;
                        }
                        release(next++);
                    }
                } else {
                    while (!ahead.stop.load(std::memory_order_acquire)) {
                        const uint32_t seen = ahead.tick.load(std::memory_order_acquire);
                        if (!ahead.stop.load(std::memory_order_acquire) && !speculate_next())
                            ahead.tick.wait(seen, std::memory_order_acquire);
                    }
                }
            } catch (...) {
                failed = true;
                std::lock_guard<std::mutex> lock(ahead.failure_mutex);
                if (!ahead.failure)
                    ahead.failure = std::current_exception();
            }
            if (thread == 0 || failed) {
                ahead.stop.store(true, std::memory_order_release);
                ahead.wake();
            }
        });
        if (ahead.failure)
            std::rethrow_exception(ahead.failure);
        forget_settled();
        if (search_next) {
            settle(next, true);
            release(next++);
        }
    }
}

// ---- persistence ----------------------------------------------------------------------------------------------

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
