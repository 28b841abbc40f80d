// Building a prover from classes: each class's rules and identities, made on the pool and filed in class order,
// then the identities fed shortest first, each settled as add_identity settles it (bounded_search.cpp). With two
// threads or more, feed_ahead settles them in order on one thread while the others search ahead for the next ones
// (lookahead.hpp), reading `proved` as it grows through an index (proved_index.hpp).

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "identity/eccprove.hpp"
#include "identity/proved_index.hpp"
#include "identity/lookahead.hpp"
#include "utils/interrupt.hpp"
#include "utils/parallel.hpp"
#include "utils/progress.hpp"

namespace morvane {

namespace {

/// How many identities past the one being settled build_from_classes may run searches for, and the rounds each may
/// take: a search that needs more is run when its turn comes, with its rounds spread over the pool. A wider window
/// leaves the settling thread waiting less often but searches ahead against an older prover: on the {h,t,cx} sets of
/// sizes 7 and 8, windows of 8 to 16 differ by less than the noise, and 2 or 4 are slower.
constexpr size_t LOOKAHEAD_WINDOW = 12;
constexpr size_t LOOKAHEAD_ROUNDS = 16;
/// The most identities one team of the pool settles: the prover's gauge judges the pool team by team.
constexpr size_t LOOKAHEAD_TEAM_ITEMS = 1024;

/// The room a build makes in `proved` per identity fed.
constexpr size_t PROVED_PER_FED = 64;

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

IdentityProver IdentityProver::build_from_classes(std::vector<std::vector<Circ>> classes, Progress &progress) {
    ECCs eccs;
    eccs.eccs.reserve(classes.size());
    for (std::vector<Circ> &c : classes)
        eccs.eccs.push_back(ECC{std::move(c)});
    return build_from_eccs(eccs, progress);
}

IdentityProver IdentityProver::build_from_eccs(const ECCs &eccs, Progress &progress) {
    const std::vector<ECC> &classes = eccs.eccs;
    progress.write(Progress::Stream::Err,
                   "Building identity prover from " + std::to_string(classes.size()) + " ECCs\n");
    IdentityProver prover;
    std::vector<IdentityCirc> identities;
    // The entries of circ_map given targets, for the rule table: most keys of a set that keeps its one-circuit
    // classes have none.
    std::vector<const CircMap::value_type *> with_targets;
    {
        // Each class's rules and identities are made on the pool, a chunk of classes at a time, and filed in class
        // order: a later class's rule replaces an earlier one's for the same key, as when filed one by one.
        struct ClassRules {
            std::vector<std::pair<Circ, std::vector<Circ>>> rules;
            std::vector<IdentityWitness> witnesses;
            /// For a class of one circuit, its key, and no rules or witnesses.
            std::optional<Circ> key;
        };
        // `plain` is the thread's own buffer for a circuit without its trailing permutation.
        auto make = [&](size_t k, ClassRules &out, Circ &plain) {
            const std::vector<Circ> &circuits = classes[k].circuits;
            if (circuits.size() == 1) {
                // A class of one circuit gives a key without targets and no identity; most classes of a set that
                // keeps them are such, each a microsecond's work. Its key is made straight from the circuit, which
                // is checked as the general case checks it, without allocating on the way; interrupts are polled
                // for once a chunk.
                const Circ &c = circuits.front();
                check_permutation_word(c.perm);
                plain.instrs.assign(c.instrs.begin(), c.instrs.end());
                plain = Circ::new_no_perm(std::move(plain.instrs));
                out.key.emplace();
                plain.representative_with_perm_into(*out.key);
                c.check_valid();
                return;
            }
            poll();
            const std::vector<Circ> cls = ECC{circuits}.simplify_permute().circuits;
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
        };
        // Filed in class order, on the calling thread, while the pool makes the next chunk.
        ProgressBar bar(progress, classes.size());
        auto file = [&](size_t, std::vector<ClassRules> &made) {
            poll();
            // The bar advances by the chunk: a redraw check per class costs a set of mostly one-circuit classes
            // some 5% of the time it takes here.
            bar.inc(made.size());
            for (ClassRules &m : made) {
                if (m.key)
                    prover.circ_map.insert_or_assign(std::move(*m.key), std::vector<Circ>());
                for (auto &[rep, targets] : m.rules)
                    with_targets.push_back(
                        &*prover.circ_map.insert_or_assign(std::move(rep), std::move(targets)).first);
                for (IdentityWitness &w : m.witnesses)
                    identities.push_back(std::move(w.identity));
            }
        };
        // Every circuit of a class is a key: room for all of them at once, at half the map's load, which spares
        // most insertions a walk along a chain of keys (a set that keeps its one-circuit classes has millions).
        size_t keys = 0;
        for (const ECC &e : classes)
            keys += e.circuits.size();
        prover.circ_map.reserve(2 * keys);
        // Classes per chunk. A one-circuit class takes about a microsecond: a chunk of a few thousand would be over
        // before a thread the system has set aside on a busy machine gets back to its join.
        constexpr size_t CHUNK = 65536;
        parallel_make_and_take<ClassRules, Circ>(classes.size(), CHUNK, make, file);
        bar.finish();
    }
    parallel_stable_sort(identities, std::less<IdentityCirc>());
    identities.erase(std::unique(identities.begin(), identities.end()), identities.end());

    progress.write(Progress::Stream::Err, "Proving Identities\n");
    ProgressBar bar(progress, identities.size());
    // See the comment above Lookahead for why this equals feeding the identities one by one. With one thread,
    // or while the pool does not pay, they are fed one by one. The rule table is made here, on the pool, before the
    // searches that run at once all ask for it.
    const size_t threads = pool_threads();
    std::sort(with_targets.begin(), with_targets.end());
    with_targets.erase(std::unique(with_targets.begin(), with_targets.end()), with_targets.end());
    (void)prover.rules(&with_targets);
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
/// list has slot i % LOOKAHEAD_WINDOW. Identities are claimed in their order, by any thread, up to
/// LOOKAHEAD_WINDOW past the first one not settled; only thread 0 settles them.
struct IdentityProver::Ahead {
    enum State : uint32_t { Free, Claimed, Ready };
    struct Slot {
        std::atomic<uint32_t> state{Free};
        /// Whether the identity was empty or proved when claimed: settled as it stands.
        bool settled = false;
        Lookahead lookahead;
    };
    std::array<Slot, LOOKAHEAD_WINDOW> slots;
    /// The first identity not claimed, and the first not settled.
    std::atomic<size_t> claimed{0}, committed{0};
    /// Changes whenever an identity is settled or the team is told to stop; threads searching ahead wait on it.
    std::atomic<uint32_t> tick{0};
    std::atomic<bool> stop{false};
    std::mutex failure_mutex;
    std::exception_ptr failure;

    IdentityProver &prover;
    const std::vector<IdentityCirc> &identities;
    ProvedIndex &index;
    ProgressBar &bar;
    /// The next identity to settle; only the settling thread reads it while a team runs.
    size_t next = 0;

    Ahead(IdentityProver &p, const std::vector<IdentityCirc> &ids, ProvedIndex &i, ProgressBar &b)
        : prover(p), identities(ids), index(i), bar(b) {}

    Slot &slot(size_t i) { return slots[i % LOOKAHEAD_WINDOW]; }
    void wake() {
        tick.fetch_add(1, std::memory_order_release);
        tick.notify_all();
    }

    // The steps of feed_ahead: while the pool does not pay, settle_alone; otherwise settle_as_team, then, where the
    // team stopped at an identity that takes a new search, settle_with_search.

    /// Settles the next identity on the calling thread alone: from its lookahead if it has one, else as
    /// add_identity does.
    void settle_alone();
    /// Runs one team: thread 0 settles identities in order (settle_in_order) while the others search ahead for the
    /// next ones (look_ahead_until_stopped). Whether it stopped at an identity that takes a new search. Rethrows the
    /// first failure of any thread.
    bool settle_as_team();
    /// Settles the next identity, searching again where its lookahead no longer holds, with the rounds on the
    /// whole pool.
    void settle_with_search();

    /// Thread 0 of a team: settles identities from `next` until one takes a new search (true), or
    /// LOOKAHEAD_TEAM_ITEMS have been settled, or the team is told to stop.
    bool settle_in_order(size_t first);
    /// The other threads of a team: search ahead for the identities of the window until the team is told to stop.
    void look_ahead_until_stopped();

    /// Searches ahead for identity i, which the calling thread has claimed. A failure (an interrupt) still marks it
    /// ready, so that no thread waits for it.
    void fill(size_t i);
    /// Claims and searches ahead for the next identity of the window, if there is one; false when the window is full.
    bool look_ahead_next();
    /// Settles identity i from its slot, without a new search unless `may_search`; false when that takes one.
    bool settle(size_t i, bool may_search);
    /// Frees the slot of the settled identity i and wakes the threads searching ahead.
    void release(size_t i);
    /// Between teams, every claimed identity has been searched ahead: the log is kept from the oldest beginning among
    /// them.
    void forget_settled();
};

void IdentityProver::Ahead::fill(size_t i) {
    Slot &s = slot(i);
    s.state.store(Claimed, std::memory_order_relaxed);
    try {
        const IdentityCirc &id = identities[i];
        const size_t since = prover.index_->logged();
        s.settled = id.is_empty() || prover.is_proved(id);
        if (!s.settled) {
            s.lookahead = prover.look_ahead(id, BUILD_ADDITIONAL_SIZE, BUILD_COUNT_LIMIT, LOOKAHEAD_ROUNDS);
            s.lookahead.since = since;
        }
    } catch (...) {
        s.state.store(Ready, std::memory_order_release);
        s.state.notify_all();
        throw;
    }
    s.state.store(Ready, std::memory_order_release);
    s.state.notify_all();
}

bool IdentityProver::Ahead::look_ahead_next() {
    size_t i = claimed.load(std::memory_order_relaxed);
    if (i >= identities.size() || i >= committed.load(std::memory_order_acquire) + LOOKAHEAD_WINDOW)
        return false;
    if (claimed.compare_exchange_weak(i, i + 1, std::memory_order_acq_rel))
        fill(i);
    return true;
}

bool IdentityProver::Ahead::settle(size_t i, bool may_search) {
    Slot &s = slot(i);
    if (s.settled)
        return true;
    if (prover.commit(identities[i], s.lookahead, BUILD_ADDITIONAL_SIZE, BUILD_COUNT_LIMIT, may_search))
        return true;
    // The prover changed an answer the lookahead relied on: run it again now, when nothing else changes it.
    if (!s.lookahead.settled())
        return false;
    const size_t since = prover.index_->logged();
    s.lookahead = prover.look_ahead(identities[i], BUILD_ADDITIONAL_SIZE, BUILD_COUNT_LIMIT, LOOKAHEAD_ROUNDS);
    s.lookahead.since = since;
    return prover.commit(identities[i], s.lookahead, BUILD_ADDITIONAL_SIZE, BUILD_COUNT_LIMIT, may_search);
}

void IdentityProver::Ahead::release(size_t i) {
    Slot &s = slot(i);
    s.lookahead = Lookahead{};
    s.settled = false;
    s.state.store(Free, std::memory_order_relaxed);
    committed.store(i + 1, std::memory_order_release);
    wake();
}

void IdentityProver::Ahead::forget_settled() {
    size_t oldest = index.logged();
    for (size_t i = next; i < claimed.load(std::memory_order_relaxed); ++i)
        if (!slot(i).settled)
            oldest = std::min(oldest, slot(i).lookahead.since);
    index.forget_before(oldest);
}

void IdentityProver::Ahead::settle_alone() {
    poll();
    bar.inc();
    if (next < claimed.load(std::memory_order_relaxed))
        settle(next, true);
    else
        prover.add_identity(identities[next], BUILD_ADDITIONAL_SIZE, BUILD_COUNT_LIMIT);
    claimed.store(std::max(claimed.load(std::memory_order_relaxed), next + 1));
    release(next++);
    forget_settled();
}

bool IdentityProver::Ahead::settle_in_order(size_t first) {
    while (next < identities.size() && next - first < LOOKAHEAD_TEAM_ITEMS && !stop.load(std::memory_order_acquire)) {
        poll();
        Slot &s = slot(next);
        const uint32_t state = s.state.load(std::memory_order_acquire);
        if (state == Free) {
            // Unclaimed, or claimed a moment ago by another thread.
            size_t expected = next;
            if (claimed.compare_exchange_strong(expected, next + 1, std::memory_order_acq_rel))
                fill(next);
            continue;
        }
        if (state == Claimed) {
            if (!look_ahead_next())
                s.state.wait(Claimed, std::memory_order_acquire);
            continue;
        }
        bar.inc();
        if (!settle(next, false))
            return true;
        release(next++);
    }
    return false;
}

void IdentityProver::Ahead::look_ahead_until_stopped() {
    while (!stop.load(std::memory_order_acquire)) {
        const uint32_t seen = tick.load(std::memory_order_acquire);
        if (!stop.load(std::memory_order_acquire) && !look_ahead_next())
            tick.wait(seen, std::memory_order_acquire);
    }
}

bool IdentityProver::Ahead::settle_as_team() {
    stop.store(false);
    const size_t first = next;
    bool search_next = false;
    prover.gauge_.team([&](size_t thread, size_t) {
        bool failed = false;
        try {
            if (thread == 0)
                search_next = settle_in_order(first);
            else
                look_ahead_until_stopped();
        } catch (...) {
            failed = true;
            std::lock_guard<std::mutex> lock(failure_mutex);
            if (!failure)
                failure = std::current_exception();
        }
        if (thread == 0 || failed) {
            stop.store(true, std::memory_order_release);
            wake();
        }
    });
    if (failure)
        std::rethrow_exception(failure);
    return search_next;
}

void IdentityProver::Ahead::settle_with_search() {
    settle(next, true);
    release(next++);
}

void IdentityProver::feed_ahead(const std::vector<IdentityCirc> &identities, ProgressBar &bar) {
    ProvedIndex index(PROVED_PER_FED * identities.size());
    for (const IdentityCirc &id : proved)
        index.insert(&id);
    index_ = &index;
    // A failure (an interrupt) must not leave the prover pointing at the index.
    struct Unindex {
        IdentityProver &p;
        ~Unindex() { p.index_ = nullptr; }
    } unindex{*this};

    Ahead ahead(*this, identities, index, bar);
    while (ahead.next < identities.size()) {
        if (!gauge_.pays()) {
            ahead.settle_alone();
            continue;
        }
        // One team settles the identities from `next` until it meets one that takes a new search (which then runs
        // here, with its rounds on the whole pool), or LOOKAHEAD_TEAM_ITEMS have been settled.
        const bool search_next = ahead.settle_as_team();
        ahead.forget_settled();
        if (search_next)
            ahead.settle_with_search();
    }
}

}  // namespace morvane
