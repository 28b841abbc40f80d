#include <omp.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <random>
#include <set>

#include "alloc_count.hpp"
#include "check.hpp"
#include "identity/eccprove.hpp"
#include "identity/subcircuit.hpp"
#include "search/raw_eccs.hpp"
#include "state/gates.hpp"

using namespace morvane;

namespace {

Instr32 I(const char *gate, std::initializer_list<uint8_t> qubits) {
    return Instr32::create(Gate16::named(gate), std::vector<uint8_t>(qubits));
}

const Permut32 ONE = Permut32::identity(1);

Circ C(std::vector<Instr32> instrs) { return {std::move(instrs), ONE}; }

IdentityCirc canon(std::vector<Instr32> instrs) { return rotate_representative(Circ::new_no_perm(std::move(instrs))); }

// One-qubit classes whose identities are easy to follow by hand.
const Circ EMPTY = C({});
const Circ HH = C({I("h", {0}), I("h", {0})});
const Circ ZZ = C({I("z", {0}), I("z", {0})});
const std::vector<Circ> X_HZH = {C({I("x", {0})}), C({I("h", {0}), I("z", {0}), I("h", {0})})};
const std::vector<Circ> Z_SS = {C({I("z", {0})}), C({I("s", {0}), I("s", {0})})};
const std::vector<Circ> XZ_ZX = {C({I("x", {0}), I("z", {0})}), C({I("z", {0}), I("x", {0})})};

std::vector<IdentityCirc> sorted(const IdentitySet &s) {
    std::vector<IdentityCirc> v(s.begin(), s.end());
    std::sort(v.begin(), v.end());
    return v;
}

/// Entry 0 is the identity, indices are in range, derivations only point forward in a DAG (no cycles), and
/// every leaf is an assumption or the empty identity.
void check_well_formed(const Proof &proof, const IdentityCirc &id, const IdentityProver &prover) {
    CHECK(!proof.entries.empty());
    CHECK_EQ(proof.entries[0].first, id);
    const size_t n = proof.entries.size();
    std::set<IdentityCirc> distinct;
    for (const auto &[entry, dep] : proof.entries) {
        distinct.insert(entry);
        if (dep) {
            CHECK(dep->first < n && dep->second < n);
        } else {
            bool assumed = std::find(prover.assume.begin(), prover.assume.end(), entry) != prover.assume.end();
            CHECK(assumed || entry.is_empty());
        }
    }
    CHECK_EQ(distinct.size(), n);
    std::vector<int> state(n, 0);  // 0 new, 1 on the path, 2 done
    std::function<void(size_t)> visit = [&](size_t i) {
        CHECK(state[i] != 1);
        if (state[i] == 2)
            return;
        state[i] = 1;
        if (const auto &dep = proof.entries[i].second) {
            visit(dep->first);
            visit(dep->second);
        }
        state[i] = 2;
    };
    visit(0);
}

/// The classes of two or more circuits of the gates on `qubits` qubits, up to `max_size` instructions, from an
/// evaluator of random states drawn from `seed`.
ECCs generated(std::vector<Gate16> gates, uint32_t qubits, uint32_t max_size, ChaCha12Rng::Seed seed = {}) {
    ChaCha12Rng rng(seed);
    return RawECCs::generate(Evaluator::from_random(qubits, rng), gates, max_size).map.simplify().filter_single();
}

/// A rewriting round written from its definition: every selection of the subset table that is connected and convex,
/// cut out literally, canonicalized, and replaced by each rule of its key at most `additional` instructions longer,
/// in rule order; each rewrite with its rule's identity.
std::vector<TransitionPair> literal_round(const IdentityProver &p, const IdentityCirc &id, size_t additional) {
    std::vector<TransitionPair> out;
    for (uint32_t mask : combinations(id.len())) {
        std::vector<bool> gates(id.len());
        for (uint8_t q : selection_positions(mask))
            gates[q] = true;
        const IdentitySubcircuit selection(id, gates);
        if (!selection.is_connected() || !selection.is_convex())
            continue;
        auto parts = selection.split();
        if (!parts)
            continue;
        auto [rep, q] = parts->first.representative_with_perm();
        auto it = p.circ_map.find(rep);
        if (it == p.circ_map.end())
            continue;
        for (const Circ &target : it->second)
            if (target.len() <= rep.len() + additional)
                out.emplace_back(IdentityCirc((target + parts->second.permut(q)).rotation_representative()),
                                 rotate_representative(target + rep.inverse()));
    }
    return out;
}

}  // namespace

TEST(eccprove, build_assumes_what_it_cannot_derive) {
    // [h h] comes first and is assumed; [z z] is assumed before [z s s] makes z -> s s usable; [h x h z] (from
    // x = h z h) is then assumed as well, and so is [x z x z].
    IdentityProver p = IdentityProver::build_from_classes({{EMPTY, HH}, {EMPTY, ZZ}, X_HZH, Z_SS, XZ_ZX});
    std::vector<std::string> assumed;
    for (const IdentityCirc &a : p.assume)
        assumed.push_back(a.to_string());
    CHECK_EQ(assumed, (std::vector<std::string>{
                          "Identity { h(0) h(0) (0) }", "Identity { z(0) z(0) (0) }", "Identity { z(0) s(0) s(0) (0) }",
                          "Identity { h(0) x(0) h(0) z(0) (0) }", "Identity { x(0) z(0) x(0) z(0) (0) }"}));
    for (const IdentityCirc &a : p.assume)
        CHECK(p.proved.contains(a));
    // Met on the way: [h x h z] with z replaced by s s.
    CHECK(p.proved.contains(canon({I("h", {0}), I("x", {0}), I("h", {0}), I("s", {0}), I("s", {0})})));
    // The rules: each circuit of a class to the others; the empty circuit's entry was replaced by the later class.
    CHECK_EQ(p.circ_map.at(Circ::new_no_perm({I("x", {0})})),
             std::vector<Circ>{Circ::create({I("h", {0}), I("z", {0}), I("h", {0})}, ONE)});
    CHECK_EQ(p.circ_map.at(Circ()), std::vector<Circ>{Circ::create(ZZ.instrs, ONE)});
}

TEST(eccprove, equal_identities_of_two_classes_are_fed_once) {
    // x = h z h and z = h x h give the same canonical identity.
    std::vector<Circ> z_hxh = {C({I("z", {0})}), C({I("h", {0}), I("x", {0}), I("h", {0})})};
    IdentityProver p = IdentityProver::build_from_classes({X_HZH, z_hxh});
    CHECK_EQ(p.assume.size(), size_t(1));
    CHECK_EQ(p.assume[0].to_string(), "Identity { h(0) x(0) h(0) z(0) (0) }");
}

TEST(eccprove, derivations_and_shorter_identities) {
    IdentityProver p = IdentityProver::build_from_classes({{EMPTY, HH}});
    const IdentityCirc hhzz = canon({I("h", {0}), I("h", {0}), I("z", {0}), I("z", {0})});
    const IdentityCirc zz = canon(ZZ.instrs);
    // h h -> nothing leaves [z z], which is shorter, unproved and has no rewrite: it is what cannot be proved.
    CHECK_EQ(*p.prove_identity(hhzz, 3, 100), zz);
    // Adding the target settles [z z] first: it, not the target, is assumed, and the target is reported assumed.
    IdentityProver q = p;
    CHECK(q.add_identity(hhzz, 3, 100));
    CHECK_EQ(q.assume.size(), size_t(2));
    CHECK_EQ(q.assume[1], zz);
    CHECK(q.proved.contains(zz) && q.proved.contains(hhzz));
    // Now [h h z z] reduces to [z z], which is proved.
    CHECK(!q.prove_identity(hhzz, 3, 100).has_value());
    // Adding an identity again, or the empty identity, changes nothing.
    CHECK(!q.add_identity(hhzz, 3, 100));
    CHECK(!q.add_identity(IdentityCirc(), 3, 100));
    CHECK_EQ(q.assume.size(), size_t(2));
}

TEST(eccprove, rewrites_to_the_empty_identity_settle_the_search) {
    // [h h] rewrites to the empty identity by its own rule; a longer target reduces to [h h] first.
    IdentityProver p = IdentityProver::build_from_classes({{EMPTY, HH}});
    const IdentityCirc hh = canon(HH.instrs);
    const IdentityCirc hhhh = canon({I("h", {0}), I("h", {0}), I("h", {0}), I("h", {0})});
    auto [result, visited] = p.prove_identity_with_visited(hh, 3, 100);
    CHECK(!result.has_value());
    CHECK(visited.contains(IdentityCirc(Circ::create({}, ONE))));
    CHECK(!p.prove_identity(hhhh, 3, 100).has_value());
    Proof proof = *p.export_proof(hhhh, 3, 100);
    CHECK_EQ(proof.to_string(),
             "0: Identity { h(0) h(0) h(0) h(0) (0) } <- 1, 1\n1: Identity { h(0) h(0) (0) } <- ASSUME\n");
    check_well_formed(proof, hhhh, p);
    CHECK_EQ(p.export_proof(hh, 3, 100)->to_string(), "0: Identity { h(0) h(0) (0) } <- ASSUME\n");
}

TEST(eccprove, the_empty_identity_is_a_leaf_of_exported_proofs) {
    // s followed by a multiple of sdg is an identity whose inverse is another identity. With only the inverse
    // assumed, the one rewrite of [s u] (to the empty identity) proves it.
    GateMatrix m(2, 2);
    m(0, 0) = Complex(0.6, 0.8);
    m(1, 1) = Complex(0.8, -0.6);  // (0.6 + 0.8i) * sdg
    Gate16 u = Gate16::create("u_sdg", {}, m);
    Circ su = Circ::create({I("s", {0}), Instr32(u, QArgs16(0, QArgs16::NONE))}, ONE);
    IdentityCirc target = rotate_representative(su);
    IdentityCirc inverse = rotate_representative(su.inverse());
    CHECK(!(inverse == target));
    IdentityProver p;
    p.assume = {inverse};
    p.proved = {inverse};
    p.circ_map.emplace(su.representative(), std::vector<Circ>{Circ::create({}, ONE)});
    CHECK_EQ(p.par_apply_rules(target, 0), std::vector<IdentityCirc>{IdentityCirc(Circ::create({}, ONE))});
    CHECK(!p.prove_identity(target, 3, 100).has_value());
    Proof proof = *p.export_proof(target, 3, 100);
    check_well_formed(proof, target, p);
    CHECK_EQ(proof.entries.size(), size_t(3));
    CHECK(proof.entries[1].first.is_empty() && !proof.entries[1].second);
}

TEST(eccprove, exported_proofs_of_a_built_prover_are_well_formed) {
    IdentityProver p = IdentityProver::build_from_classes({{EMPTY, HH}, {EMPTY, ZZ}, X_HZH, XZ_ZX});
    size_t exported = 0;
    for (const IdentityCirc &id : sorted(p.proved)) {
        if (p.prove_identity(id, 3, 10000))
            continue;
        std::optional<Proof> proof = p.export_proof(id, 3, 10000);
        CHECK(proof.has_value());
        check_well_formed(*proof, id, p);
        ++exported;
    }
    CHECK(exported >= p.assume.size());
}

TEST(eccprove, count_limits) {
    // Only z -> s s applies to [h x h z]: one candidate, which then has no proved rewrite.
    IdentityProver p = IdentityProver::build_from_classes({Z_SS});
    const IdentityCirc target = canon({I("h", {0}), I("x", {0}), I("h", {0}), I("z", {0})});
    auto [visited, assumed] = IdentityProver(p).add_identity_search(target, 3, 0);
    CHECK(assumed);
    CHECK_EQ(visited.size(), size_t(2));
    auto [result, seen] = p.prove_identity_with_visited(target, 3, 0);
    CHECK_EQ(*result, target);
    CHECK_EQ(seen.size(), size_t(2));
    IdentityProver q = p;
    CHECK(q.add_identity(target, 3, 50));
    CHECK_EQ(q.assume.back(), target);
    CHECK_EQ(q.proved.size(), p.proved.size() + 2);
}

TEST(eccprove, unproved_rules_are_not_applied_but_reported_as_pairs) {
    IdentityProver p = IdentityProver::build_from_classes({Z_SS});
    const IdentityCirc zz = canon(ZZ.instrs);
    // z -> s s is proved; s s -> z has the inverse identity [z sdg sdg], which is not.
    const IdentityCirc zss = canon({I("z", {0}), I("s", {0}), I("s", {0})});
    CHECK(p.proved.contains(zss));
    CHECK_EQ(p.par_apply_rules(zz, 3).size(), size_t(2));
    CHECK(p.par_apply_rules(zz, 0).empty());
    // [z s s]: z -> s s applies; s s -> z is reported, with its unproved identity.
    CHECK_EQ(p.par_apply_rules(zss, 3), std::vector<IdentityCirc>{canon(std::vector<Instr32>(4, I("s", {0})))});
    CHECK(p.par_apply_rules(zss, 0).empty());
    auto pairs = p.par_transition_pairs(zss, 3);
    CHECK_EQ(pairs.size(), size_t(2));
    CHECK_EQ(pairs[0].first, canon(std::vector<Instr32>(4, I("s", {0}))));
    CHECK_EQ(pairs[0].second, zss);
    CHECK_EQ(pairs[1].first, zz);
    CHECK_EQ(pairs[1].second, canon({I("z", {0}), I("sdg", {0}), I("sdg", {0})}));
    // Long identities are rewritten like short ones, beyond a selection mask too: in a run of z gates, z becomes
    // s s, whatever the length.
    for (size_t n : {20, 24, 40}) {
        std::vector<Instr32> zs(n, I("z", {0}));
        std::vector<IdentityCirc> got = p.par_apply_rules(IdentityCirc(Circ::new_no_perm(zs)), 3);
        zs.back() = I("s", {0});
        zs.push_back(I("s", {0}));
        CHECK_EQ(got, std::vector<IdentityCirc>(n, canon(zs)));
    }
}

TEST(eccprove, rounds_do_not_depend_on_the_thread_count) {
    IdentityProver p = IdentityProver::build_from_classes({{EMPTY, HH}, {EMPTY, ZZ}, X_HZH, Z_SS, XZ_ZX});
    std::vector<IdentityCirc> targets = sorted(p.proved);
    // Long identities have enough selections to be spread over the pool.
    std::vector<Instr32> xhzh;
    for (int i = 0; i < 3; ++i)
        for (const char *g : {"x", "h", "z", "h"})
            xhzh.push_back(I(g, {0}));
    targets.push_back(canon(xhzh));
    xhzh.resize(10);  // the last z becomes s s
    xhzh.push_back(I("s", {0}));
    xhzh.push_back(I("s", {0}));
    xhzh.push_back(I("h", {0}));
    targets.push_back(canon(xhzh));
    CHECK(p.par_apply_rules(targets.back(), 3).size() > 5);
    const int threads = omp_get_max_threads();
    for (const IdentityCirc &id : targets) {
        omp_set_num_threads(1);
        auto serial = p.par_apply_rules(id, 3);
        auto serial_pairs = p.par_transition_pairs(id, 3);
        omp_set_num_threads(std::max(threads, 4));
        CHECK_EQ(p.par_apply_rules(id, 3), serial);
        CHECK(p.par_transition_pairs(id, 3) == serial_pairs);
    }
    omp_set_num_threads(threads);
}

TEST(eccprove, builds_do_not_depend_on_the_thread_count) {
    // x h z h, x h z h, then x h z h with z written s s.
    std::vector<Instr32> long_id;
    for (const char *g : {"x", "h", "z", "h", "x", "h", "z", "h", "x", "h", "s", "s", "h"})
        long_id.push_back(I(g, {0}));
    auto run = [&](int threads) {
        const int before = omp_get_max_threads();
        omp_set_num_threads(threads);
        IdentityProver p = IdentityProver::build_from_classes({{EMPTY, HH}, {EMPTY, ZZ}, X_HZH, Z_SS, XZ_ZX});
        p.add_identity(canon(long_id), 3, 5000);
        omp_set_num_threads(before);
        return std::pair(p.assume, sorted(p.proved));
    };
    auto serial = run(1);
    CHECK(serial.second.size() > 20);
    CHECK(run(4) == serial);
}

TEST(eccprove, generated_sets_give_the_same_prover_with_any_thread_count) {
    // Builds from generated classes: the searches that end in an assumption run long enough to be expanded several
    // identities at a time, and with more than one thread the build runs searches ahead and settles them in order.
    // On the {h,t,cx} set of size 6 these searches end in every way (a proved or a shorter candidate, an
    // assumption, past the round budget) and often meet an identity settled meanwhile, so that the build must redo
    // them. One thread, two and three give the same assumptions in the same order, the same established identities
    // and rules, and the same answers and proofs.
    struct Set {
        std::vector<Gate16> gates;
        uint32_t qubits, max_size;
    };
    const int before = omp_get_max_threads();
    for (const Set &set : {Set{{gates::H(), gates::T(), gates::CX()}, 3, 4}, Set{{gates::H(), gates::CX()}, 2, 5},
                           Set{{gates::H(), gates::T()}, 1, 9}, Set{{gates::H(), gates::T(), gates::CX()}, 3, 6}}) {
        ChaCha12Rng::Seed seed{};
        seed[0] = uint8_t(set.max_size);
        ECCs eccs = generated(set.gates, set.qubits, set.max_size, seed);
        auto build = [&](int threads) {
            omp_set_num_threads(threads);
            IdentityProver p = IdentityProver::build_from_eccs(eccs);
            omp_set_num_threads(before);
            return p;
        };
        IdentityProver one = build(1), two = build(2), three = build(3);
        CHECK(!one.assume.empty());
        for (const IdentityProver *p : {&two, &three}) {
            CHECK_EQ(p->assume, one.assume);
            CHECK_EQ(sorted(p->proved), sorted(one.proved));
            CHECK(p->circ_map == one.circ_map);
        }
        std::vector<IdentityCirc> sample = sorted(one.proved);
        for (size_t i = 0; i < sample.size(); i += 1 + sample.size() / 24) {
            const IdentityCirc &id = sample[i];
            omp_set_num_threads(1);
            auto answer = one.prove_identity_with_visited(id, 3, 20000);
            auto proof = one.export_proof(id, 3, 20000);
            omp_set_num_threads(2);
            auto answer2 = one.prove_identity_with_visited(id, 3, 20000);
            CHECK_EQ(answer2.first, answer.first);
            CHECK_EQ(sorted(answer2.second), sorted(answer.second));
            CHECK(one.export_proof(id, 3, 20000) == proof);
            omp_set_num_threads(before);
        }
    }
}

/// The bounded search written plainly: each round made whole with par_apply_rules, then its candidates examined in
/// order. Adds to `ref` as add_identity does when `add` is set; otherwise answers as prove_identity_with_visited.
std::pair<std::optional<IdentityCirc>, IdentitySet> plain_search(IdentityProver &ref, const IdentityCirc &target,
                                                                 size_t limit, bool add) {
    const size_t base = target.len(), max_size = base + 3;
    IdentitySet visited{target};
    std::vector<std::deque<IdentityCirc>> queues(4);
    queues[0].push_back(target);
    size_t queued = 0;
    auto give_up = [&] {
        if (add)
            ref.assume.push_back(target);
        return std::pair(std::optional(target), std::move(visited));
    };
    for (;;) {
        auto q = std::find_if(queues.begin(), queues.end(), [](const auto &d) { return !d.empty(); });
        if (q == queues.end())
            return give_up();
        const IdentityCirc cur = q->front();
        q->pop_front();
        for (const IdentityCirc &c : ref.par_apply_rules(cur, max_size - cur.len())) {
            if (!visited.insert(c).second)
                continue;
            if (c.len() < base) {
                std::optional<IdentityCirc> result;
                if (add) {
                    if (!c.is_empty() && !ref.proved.contains(c)) {
                        auto inner = plain_search(ref, c, limit, true);
                        ref.proved.insert(inner.second.begin(), inner.second.end());
                        result = inner.first;
                    }
                } else if (!c.is_empty() && !ref.proved.contains(c)) {
                    auto inner = plain_search(ref, c, limit, false);
                    visited.insert(inner.second.begin(), inner.second.end());
                    result = inner.first;
                }
                return {result, std::move(visited)};
            }
            if (ref.proved.contains(c))
                return {std::nullopt, std::move(visited)};
            queues[c.len() - base].push_back(c);
            if (add ? ++queued > limit : visited.size() > limit)
                return give_up();
        }
    }
}

TEST(eccprove, builds_and_searches_equal_the_plain_algorithm) {
    // Searches stop examining a round at the candidate that settles them, and builds run searches ahead: neither
    // may change what the plain algorithm gives, whole rounds examined in order and identities fed one by one.
    ECCs eccs = generated({gates::H(), gates::T(), gates::CX()}, 3, 5);
    const int before = omp_get_max_threads();
    for (int threads : {1, 2}) {
        omp_set_num_threads(threads);
        IdentityProver built = IdentityProver::build_from_eccs(eccs);
        IdentityProver ref;
        ref.circ_map = built.circ_map;
        std::vector<IdentityCirc> identities;
        for (const ECC &e : eccs.eccs) {
            const std::vector<Circ> cls = ECC{e.circuits}.simplify_permute().circuits;
            const Circ inverse = Circ::create(cls[0].instrs, cls[0].perm).inverse();
            for (size_t i = 1; i < cls.size(); ++i)
                identities.push_back(rotate_representative(inverse + Circ::create(cls[i].instrs, cls[i].perm)));
        }
        std::stable_sort(identities.begin(), identities.end());
        identities.erase(std::unique(identities.begin(), identities.end()), identities.end());
        for (const IdentityCirc &id : identities)
            if (!id.is_empty() && !ref.proved.contains(id)) {
                auto [result, visited] = plain_search(ref, id, IdentityProver::BUILD_COUNT_LIMIT, true);
                ref.proved.insert(visited.begin(), visited.end());
            }
        CHECK(!ref.assume.empty());
        CHECK_EQ(built.assume, ref.assume);
        CHECK_EQ(sorted(built.proved), sorted(ref.proved));
        // Answers of the pure search, also past small limits, on identities proved or not.
        std::vector<IdentityCirc> sample = sorted(built.proved);
        for (size_t i = 0; i < sample.size(); i += 1 + sample.size() / 40)
            for (size_t limit : {size_t(3), size_t(20000)}) {
                auto [answer, visited] = built.prove_identity_with_visited(sample[i], 3, limit);
                auto [expected, expected_visited] = plain_search(ref, sample[i], limit, false);
                CHECK_EQ(answer, expected);
                CHECK_EQ(sorted(visited), sorted(expected_visited));
            }
    }
    omp_set_num_threads(before);
}

TEST(eccprove, rounds_equal_their_definition) {
    // The rounds skip selections without canonicalizing them (by the shape of their instructions, by their size
    // against the longest key) and canonicalize rewrites by shortcuts: none of that may change what a round gives.
    ECCs eccs = generated({gates::H(), gates::T(), gates::CX()}, 3, 4);
    const int before = omp_get_max_threads();
    omp_set_num_threads(1);
    const IdentityProver p = IdentityProver::build_from_eccs(eccs);
    omp_set_num_threads(before);
    // Proved identities of every length, and longer ones made of two, whose selections outgrow every key.
    std::vector<IdentityCirc> ids = sorted(p.proved), sample;
    for (size_t i = 0; i < ids.size(); i += 1 + ids.size() / 24)
        sample.push_back(ids[i]);
    for (size_t i = 0; i + 1 < sample.size() && i < 8; ++i)
        if (sample[i].len() + sample.back().len() <= 14)
            sample.push_back(rotate_representative(sample[i].circ + sample[sample.size() - 1 - i].circ));
    size_t rewrites = 0, longer = 0;
    for (const IdentityCirc &id : sample) {
        longer += id.len() / 2 + 1 > 4;
        for (size_t additional : {size_t(0), size_t(1), size_t(3)}) {
            const std::vector<TransitionPair> literal = literal_round(p, id, additional);
            CHECK(p.par_transition_pairs(id, additional) == literal);
            std::vector<IdentityCirc> applied;
            for (const auto &[rewrite, rule] : literal)
                if (p.proved.contains(rule))
                    applied.push_back(rewrite);
            CHECK_EQ(p.par_apply_rules(id, additional), applied);
            rewrites += literal.size();
        }
    }
    CHECK(rewrites > 1000);
    CHECK(longer > 4);

    // Swap gates vanish from a selection's canonical form, so a selection longer than every key may still match
    // one: here h swap swap z h, which is the key h z h.
    IdentityProver q = IdentityProver::build_from_classes({X_HZH});
    const Permut32 two = Permut32::identity(2);
    std::vector<Instr32> instrs = {I("h", {0}), I("swap", {0, 1}), I("swap", {0, 1}),
                                   I("z", {0}), I("h", {0}),       I("x", {0})};
    for (int i = 0; i < 3; ++i) {
        instrs.push_back(I("t", {1}));
        instrs.push_back(I("tdg", {1}));
    }
    const IdentityCirc swapped(Circ::create(instrs, two));
    CHECK(swapped.check());
    const std::vector<TransitionPair> literal = literal_round(q, swapped, 3);
    CHECK(q.par_transition_pairs(swapped, 3) == literal);
    CHECK(std::any_of(literal.begin(), literal.end(), [](const TransitionPair &t) { return t.first.len() == 8; }));
}

TEST(eccprove, a_failure_in_a_worker_reaches_the_caller) {
    IdentityProver p = IdentityProver::build_from_classes({X_HZH});
    // Not an identity: rewriting x gives a circuit that fails the identity check inside the round.
    IdentityCirc broken(Circ::new_no_perm({I("x", {0}), I("h", {0})}));
    const auto before = p.par_apply_rules(p.assume[0], 3);
    bool failed = false;
    try {
        p.par_apply_rules(broken, 3);
    } catch (const InternalFailure &e) {
        failed = std::string(e.what()).starts_with("IdentityCirc: circuit is not identity ");
    }
    CHECK(failed);
    CHECK_EQ(p.par_apply_rules(p.assume[0], 3), before);
}

TEST(eccprove, a_target_that_is_no_identity_fails_though_its_only_rewrite_is_itself) {
    // The rule x -> x rewrites x h into x h: the only candidate is the target, which the search takes as given.
    // Like every rewrite it must pass the identity check, and x h is no identity. add_identity checks its target
    // before it searches (a prover must never assume a non-identity), and refuses it as an invalid value.
    IdentityProver p;
    p.circ_map[Circ::new_no_perm({I("x", {0})}).representative_with_perm().first] = {C({I("x", {0})})};
    p.proved.insert(canon({I("x", {0}), I("x", {0})}));
    const IdentityCirc broken(Circ::new_no_perm({I("x", {0}), I("h", {0})}).rotation_representative());
    CHECK_EQ(p.par_apply_rules(IdentityCirc(Circ::new_no_perm({I("x", {0}), I("x", {0})})), 3).size(), size_t(2));
    const int before = omp_get_max_threads();
    for (int threads : {1, 2}) {
        omp_set_num_threads(threads);
        for (bool add : {false, true}) {
            bool failed = false;
            try {
                if (add)
                    p.add_identity(broken, 3, 100);
                else
                    p.prove_identity(broken, 3, 100);
            } catch (const InternalFailure &e) {
                failed = !add && std::string(e.what()).starts_with("IdentityCirc: circuit is not identity ");
            } catch (const InvalidValue &e) {
                failed = add && std::string(e.what()) == "Identity { h(0) x(0) (0) } is not an identity (it fails the "
                                                         "identity check), so the prover cannot take it";
            }
            CHECK(failed);
        }
    }
    CHECK(p.assume.empty());
    omp_set_num_threads(before);
}

TEST(eccprove, a_round_with_an_unusable_rule_fails_before_it_settles_anything) {
    // A round is made whole before its first rewrite is examined when some rule cannot be used: here h z -> x,
    // whose identity x z h is no identity. With the limit 0 the search would stop at the first rewrite of
    // x h z h (x -> h z h, a selection of one instruction, ahead of every selection of two); it fails instead.
    IdentityProver p = IdentityProver::build_from_classes({X_HZH});
    const IdentityCirc target = canon({I("x", {0}), I("h", {0}), I("z", {0}), I("h", {0})});
    CHECK_EQ(p.prove_identity(target, 3, 0), std::optional(target));
    p.circ_map[Circ::new_no_perm({I("h", {0}), I("z", {0})}).representative_with_perm().first] = {C({I("x", {0})})};
    const int before = omp_get_max_threads();
    for (int threads : {1, 2}) {
        omp_set_num_threads(threads);
        bool failed = false;
        try {
            p.prove_identity(target, 3, 0);
        } catch (const InternalFailure &e) {
            failed = std::string(e.what()).starts_with("IdentityCirc: circuit is not identity ");
        }
        CHECK(failed);
    }
    omp_set_num_threads(before);
}

TEST(eccprove, selections_without_rewrites_do_not_allocate) {
    IdentityProver p = IdentityProver::build_from_classes({X_HZH});
    // Twelve gates, none of them x: thousands of selections, no rule applies.
    std::vector<Instr32> instrs;
    for (int i = 0; i < 6; ++i)
        instrs.push_back(I(i % 2 ? "s" : "t", {0}));
    Circ half = Circ::new_no_perm(instrs);
    IdentityCirc id = rotate_representative(half + half.inverse());
    CHECK(combinations(id.len()).size() > 2000);
    p.par_apply_rules(id, 3);
    size_t before = testing::allocation_count();
    CHECK(p.par_apply_rules(id, 3).empty());
    CHECK(testing::allocation_count() - before < size_t(8 * omp_get_max_threads() + 16));
}

TEST(proof, hash_table_rejects_collisions) {
    struct Key {
        uint64_t h;
        int tag;
        uint64_t hash_value() const { return h; }
        bool operator==(const Key &) const = default;
    };
    HashTable64<Key, int> table;
    CHECK(!table.insert({7, 1}, 10).has_value());
    CHECK_EQ(table.insert({7, 1}, 11)->second, 10);
    CHECK_FAILS(table.insert({7, 2}, 12), "Hash collision detected in HashTable64");
    CHECK_EQ(table.address(7)->second, 11);
    CHECK_EQ(table.address_or(7, {{7, 3}, 0}).first.tag, 1);
    CHECK_EQ(table.address_or(9, {{9, 3}, 5}).second, 5);
    CHECK(table.address(8) == nullptr);
    CHECK_EQ(table.size(), size_t(2));
}

TEST(proof, tracker_waits_notifies_and_reaches) {
    const IdentityCirc a = canon(HH.instrs), b = canon(ZZ.instrs), c = canon({I("x", {0}), I("x", {0})}),
                       d = canon({I("s", {0}), I("sdg", {0})});
    const uint64_t ha = a.hash_value(), hb = b.hash_value(), hc = c.hash_value(), hd = d.hash_value();
    ProofTracker t;
    t.table.insert(a, ProofFuture{ProofFuture::Waiting{}});
    // c waits for b to settle a; d waits for a (with b) to settle c.
    CHECK(t.wait(b, {hc, ha}));
    CHECK(t.wait(c, {hb, ha}));
    CHECK(t.wait(d, {hb, hc}));
    std::unordered_set<uint64_t> seen{hd};
    CHECK(t.check_reach(hd, ha, seen));
    seen = {ha};
    CHECK(!t.check_reach(ha, hd, seen));
    std::get<ProofFuture::Waiting>(t.table.address(hb)->second.state).expanded = true;
    CHECK(!t.wait(b, {hd, hc}));   // expanded: recorded, nothing to push
    CHECK(!t.notify(hb, hc, ha));  // b, c still waiting
    t.table.insert(b, ProofFuture{ProofFuture::Result{}});
    t.table.insert(d, ProofFuture{ProofFuture::Result{}});
    // Settling c from d and b settles a in turn, from c and its partner b.
    CHECK(t.notify(hd, hb, hc));
    CHECK(t.table.address(ha)->second.settled());
    CHECK_EQ(t.table.address(ha)->second.debug_string(),
             "Result(Some((" + std::to_string(hc) + ", " + std::to_string(hb) + ")))");
    CHECK(!t.notify(hd, hb, hc));  // already settled
    CHECK(!t.wait(a, {hd, hc}));
    Proof proof = t.export_proof(ha);
    // Pre-order: a, then its lhs c with c's own subtree (d, b), then a's rhs b, already numbered.
    CHECK_EQ(proof.to_string(), "0: " + a.to_string() + " <- 1, 3\n1: " + c.to_string() + " <- 2, 3\n2: " +
                                    d.to_string() + " <- ASSUME\n3: " + b.to_string() + " <- ASSUME\n");
}

TEST(proof, exporting_a_waiting_identity_fails_with_its_state) {
    ProofTracker t;
    const IdentityCirc a = canon(HH.instrs);
    t.table.insert(a, ProofFuture{ProofFuture::Waiting{{{1, 2}}, true}});
    CHECK_FAILS(t.export_proof(a.hash_value()),
                "(IdentityCirc(Circ { instrs: [h(0), h(0)], perm: (0) }), Waiting { "
                "notify: [(1, 2)], expanded: true })");
}
