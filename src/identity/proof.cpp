/*
 * Turns an identity the prover can derive into an explicit proof, by searching backwards from that
 * identity. IdentityProver::export_proof first runs the forward search to get the set of visited
 * identities. ProofTracker::prove then expands identities from a queue, using wait to record which
 * pairs would settle which identity and notify to carry settlement back up to the root.
 * ProofTracker::export_proof finally walks the settled pairs into a numbered list. The last two
 * stages share the tracker's table, keyed by 64-bit hash, so prove has to succeed before the
 * export reads it.
 */
#include "identity/proof.hpp"

#include <functional>
#include <queue>
#include <unordered_map>

#include "identity/eccprove.hpp"
#include "utils/interrupt.hpp"
#include "utils/numeric.hpp"
#include "utils/progress.hpp"

namespace morvane {

namespace {

using Waiting = ProofFuture::Waiting;
using Result = ProofFuture::Result;
using Link = std::pair<uint64_t, uint64_t>;
using Entry = HashTable64<IdentityCirc, ProofFuture>::Entry;

// Digits come out lowest first and go in at the front, so 0x2f gives "f", then "2f". Testing after
// the first round makes zero print as "0".
std::string hex(uint64_t v) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    do {
        s.insert(s.begin(), digits[v & 15]);
        v >>= 4;
    } while (v);
    return s;
}

}  // namespace

std::string Proof::to_string() const {
    std::string s;
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto &[identity, dependency] = entries[i];
        s += std::to_string(i) + ": " + identity.to_string() + " <- ";
        if (dependency)
            s += std::to_string(dependency->first) + ", " + std::to_string(dependency->second) + "\n";
        else
            s += "ASSUME\n";
    }
    return s;
}

std::string ProofFuture::debug_string() const {
    if (const auto *r = std::get_if<Result>(&state)) {
        if (!r->pair)
            return "Result(None)";
        return "Result(Some((" + std::to_string(r->pair->first) + ", " + std::to_string(r->pair->second) + ")))";
    }
    const auto &w = std::get<Waiting>(state);
    std::string s = "Waiting { notify: [";
    for (size_t i = 0; i < w.notify.size(); ++i) {
        if (i)
            s += ", ";
        s += '(';
        s += std::to_string(w.notify[i].first);
        s += ", ";
        s += std::to_string(w.notify[i].second);
        s += ')';
    }
    return s + "], expanded: " + (w.expanded ? "true" : "false") + " }";
}

bool ProofTracker::wait(const IdentityCirc &identity, std::pair<uint64_t, uint64_t> waiter) {
    auto &entry = table.address_or(identity.hash_value(), {identity, ProofFuture{Waiting{}}});
    auto *w = std::get_if<Waiting>(&entry.second.state);
    // An identity that is already settled takes no waiter; the notify call that prove makes after
    // registering both sides covers that case.
    if (!w)
        return false;
    w->notify.push_back(waiter);
    // This is also true for an identity that is queued but not yet expanded, so the same hash can
    // be queued more than once; prove skips the later copies.
    return !w->expanded;
}

bool ProofTracker::notify(uint64_t id1, uint64_t id2, uint64_t target) {
    // Settles t from a and b when both are settled and t is waiting; hands back t's waiting list.
    auto settle = [&](uint64_t a, uint64_t b, uint64_t t) -> std::optional<std::vector<Link>> {
        const auto *ea = table.address(a), *eb = table.address(b);
        if (!ea || !eb || !ea->second.settled() || !eb->second.settled())
            return std::nullopt;
        // A settled target keeps its first pair. Both members of a pair were therefore settled
        // before the target, and following pairs cannot lead back to it.
        auto *et = table.address(t);
        if (!et || et->second.settled())
            return std::nullopt;
        // The list has to be moved out first, because assigning the Result destroys the Waiting
        // that owns it.
        std::vector<Link> list = std::move(std::get<Waiting>(et->second.state).notify);
        et->second.state = Result{Link(a, b)};
        return list;
    };
    std::optional<std::vector<Link>> first = settle(id1, id2, target);
    if (!first)
        return false;
    // Propagation depth-first, in list order, as nested calls would; an explicit stack keeps long chains of
    // waiting identities off the call stack.
    struct Frame {
        uint64_t settled;
        std::vector<Link> list;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    stack.push_back({target, std::move(*first)});
    while (!stack.empty()) {
        Frame &top = stack.back();
        if (top.next == top.list.size()) {
            stack.pop_back();
            continue;
        }
        // The link and the hash are copied out of the frame because the push_back below may
        // reallocate the stack and leave `top` dangling.
        const auto [partner, dependent] = top.list[top.next++];
        const uint64_t settled = top.settled;
        // If the partner is still waiting, this does nothing and the link is spent. The partner
        // holds a mirrored link, so whichever of the two settles last settles the dependent.
        if (auto list = settle(settled, partner, dependent))
            stack.push_back({dependent, std::move(*list)});
    }
    return true;
}

bool ProofTracker::check_reach(uint64_t from, uint64_t to, std::unordered_set<uint64_t> &seen) const {
    std::vector<uint64_t> stack{from};
    while (!stack.empty()) {
        const uint64_t x = stack.back();
        stack.pop_back();
        if (x == to)
            return true;
        const auto *entry = table.address(x);
        // A settled identity is a dead end: it has no waiting list left, and nothing above it
        // needs more work on its behalf.
        if (!entry || entry->second.settled())
            continue;
        for (const auto &[partner, dependent] : std::get<Waiting>(entry->second.state).notify)
            if (seen.insert(dependent).second)
                stack.push_back(dependent);
    }
    return false;
}

bool ProofTracker::prove(const IdentityProver &prover, const IdentityCirc &identity, size_t additional_size,
                         const std::unordered_set<IdentityCirc, IdentityHash> &visited, Progress &progress) {
    const std::unordered_set<IdentityCirc, IdentityHash> assumed(prover.assume.begin(), prover.assume.end());
    if (assumed.contains(identity)) {
        table.insert(identity, ProofFuture{Result{}});
        return true;
    }
    // The empty identity holds without proof: it settles as a leaf, like an assumption.
    auto known = [&](const IdentityCirc &x) {
        return x.is_empty() || prover.proved.contains(x) || visited.contains(x);
    };
    auto leaf = [&](const IdentityCirc &x) { return x.is_empty() || assumed.contains(x); };

    const uint64_t root = identity.hash_value();
    // Saturation keeps a huge additional_size from wrapping to a small bound. With a length of 10
    // and 2 extra, max_size is 12, and an identity of length 7 may be rewritten with 5 extra.
    const size_t max_size = saturating_add(identity.len(), additional_size);
    using Key = std::pair<size_t, uint64_t>;
    // std::greater puts the smallest key on top: the shortest identity first, and the lower hash
    // among equal lengths.
    std::priority_queue<Key, std::vector<Key>, std::greater<Key>> queue;
    queue.push({identity.len(), root});
    table.insert(identity, ProofFuture{Waiting{}});
    size_t explored = 0;
    while (!queue.empty()) {
        const auto [len, cur] = queue.top();
        queue.pop();
        poll();
        std::unordered_set<uint64_t> seen{cur};
        // An identity queued earlier may since have lost its use, when all the paths from it to
        // the root run through settled identities. Such an entry is dropped without being
        // expanded.
        if (check_reach(cur, root, seen)) {
            auto *entry = table.address(cur);
            if (explored % 50 == 0)
                progress.write(Progress::Stream::Out, "Exploring " + hex(cur) + " " + std::to_string(len) + " " +
                                                          entry->first.to_string() + " (" +
                                                          std::to_string(queue.size()) + " queued)\n");
            auto *w = std::get_if<Waiting>(&entry->second.state);
            if (w && !w->expanded) {
                // Set before the rewrites are walked, so that wait returns false for a rewrite
                // that leads back to `cur`. The assertions below rely on this.
                w->expanded = true;
                // The loop adds entries to the table, so it works on a copy and no longer uses
                // `entry` or `w`.
                const IdentityCirc current = entry->first;
                // For a rule identity longer than the bound the difference wraps around: such rounds are unbounded.
                for (const auto &[next, rule] : prover.par_transition_pairs(current, max_size - current.len())) {
                    if (!known(next) || !known(rule))
                        continue;
                    const uint64_t hn = next.hash_value(), hr = rule.hash_value();
                    if (leaf(next)) {
                        table.insert(next, ProofFuture{Result{}});
                    } else if (wait(next, {hr, cur})) {
                        MORVANE_ASSERT(hn != cur);
                        queue.push({next.len(), hn});
                    }
                    if (leaf(rule)) {
                        table.insert(rule, ProofFuture{Result{}});
                    } else if (wait(rule, {hn, cur})) {
                        MORVANE_ASSERT(hr != cur);
                        queue.push({rule.len(), hr});
                    }
                    // Needed when both sides are settled by now, since no waiting list would then
                    // trigger `cur`. Once `cur` is settled, its remaining rewrites are of no use.
                    if (notify(hn, hr, cur))
                        break;
                }
            }
            ++explored;
        }
        // The root can settle while some other identity is being expanded, through the chain in
        // notify, so it is looked up after each round.
        if (table.address(root)->second.settled())
            return true;
    }
    return false;
}

Proof ProofTracker::export_proof(uint64_t root) const {
    // Gives no pair for an assumption, but also for a waiting or absent entry; the final loop
    // tells these apart.
    auto pair_of = [&](const Entry *e) -> std::optional<Link> {
        const auto *r = e ? std::get_if<Result>(&e->second.state) : nullptr;
        return r ? r->pair : std::nullopt;
    };
    // Pre-order numbering: an identity, then its lhs subtree, then its rhs subtree; shared ones keep their first
    // number.
    std::unordered_map<uint64_t, size_t> number;
    // If the root follows from (A, B) and A from (B, C), the order is root 0, A 1, B 2, C 3. The
    // root then gets the pair (1, 2) and A gets (2, 3).
    std::vector<uint64_t> order;
    struct Frame {
        uint64_t hash;
        int next_child = 0;
    };
    std::vector<Frame> stack;
    auto enter = [&](uint64_t h) {
        number.emplace(h, order.size());
        order.push_back(h);
        stack.push_back({h});
    };
    enter(root);
    while (!stack.empty()) {
        Frame &top = stack.back();
        std::optional<Link> link = pair_of(table.address(top.hash));
        if (!link || top.next_child == 2) {
            stack.pop_back();
            continue;
        }
        // next_child goes from 0 (lhs) to 1 (rhs) to 2 (done). It is advanced before enter, whose
        // push_back may invalidate `top`.
        const uint64_t child = top.next_child++ == 0 ? link->first : link->second;
        if (!number.contains(child))
            enter(child);
    }
    Proof proof;
    proof.entries.reserve(order.size());
    for (uint64_t h : order) {
        const Entry *e = table.address(h);
        MORVANE_ASSERT(e != nullptr);
        // A waiting entry was walked as if it were a leaf; exporting it would pass it off as an
        // assumption, so the export fails instead.
        if (!e->second.settled())
            fail(std::string("(").append(e->first.debug_string()).append(", ").append(e->second.debug_string()) + ")");
        ProofDependency dependency;
        // Both lookups succeed because the walk numbered the two children of every entry that has
        // a pair.
        if (std::optional<Link> link = pair_of(e))
            dependency = std::pair(number.at(link->first), number.at(link->second));
        proof.entries.emplace_back(e->first, dependency);
    }
    return proof;
}

std::optional<Proof> IdentityProver::export_proof(const IdentityCirc &id, size_t additional_size, size_t count_limit,
                                                  Progress &progress) const {
    auto [result, visited] = prove_identity_with_visited(id, additional_size, count_limit);
    // A value here means the forward search ended without a proof, so there is nothing to export.
    if (result)
        return std::nullopt;
    // The count limit bounds the forward search, which decides derivability, not the backward one: that one keeps
    // in one table every shorter identity the target reduces to, where the forward search gives each a search and a
    // count of its own, and it unfolds the proved identities the forward search stopped at down to assumptions. It
    // needs no bound of its own, as it takes only identities that are empty, proved or visited.
    ProofTracker tracker;
    if (!tracker.prove(*this, id, additional_size, visited, progress))
        fail("Failed to export proof for proved identity");
    return tracker.export_proof(id.hash_value());
}

}  // namespace morvane
