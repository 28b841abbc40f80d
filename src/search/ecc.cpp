#include "search/ecc.hpp"

#include "utils/parallel.hpp"

#include <algorithm>
#include <cstdio>

#include "circ/gate.hpp"
#include "search/evaluator.hpp"
#include "state/gates.hpp"
#include "state/state_vec.hpp"
#include "utils/parallel.hpp"
#include "utils/postcard.hpp"

namespace morvane {

namespace {

[[noreturn]] void fail_empty_class() { fail("index out of bounds: the len is 0 but the index is 0"); }

}  // namespace

void check_permutation_word(Permut32 p) {
    const uint32_t n = p.len();
    bool ok = n <= Permut32::MAX_LEN && (p.raw >> 28) == 0;
    uint32_t seen = 0;
    for (uint32_t i = 0; ok && i < 8; ++i) {
        uint32_t v = p.get(i);
        if (i >= n)
            ok = v == 0;
        else if (v >= n || (seen & (1u << v)))
            ok = false;
        else
            seen |= 1u << v;
    }
    if (!ok) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08x", p.raw);
        fail(std::string("Invalid permutation word ") + hex +
             ": its entries must be a permutation of 0..n-1 for a length n of at most 8");
    }
}

std::vector<Instr32> instrs_with_swaps(const std::vector<Instr32> &instrs, Permut32 perm) {
    std::vector<Instr32> out = instrs;
    auto swaps = perm.generate_swaps();
    if (!swaps.empty()) {
        const Gate16 swap = gates::SWAP();
        for (auto [a, b] : swaps)
            out.push_back(Instr32(swap, QArgs16(a, b)));
    }
    return out;
}

// ---- ECC ------------------------------------------------------------------------------------------------------

std::vector<std::vector<Instr32>> ECC::materialized() const {
    if (circuits.empty())
        fail_empty_class();
    for (const auto &c : circuits)
        check_permutation_word(c.second);
    const Permut32 u = circuits.front().second.inverse();
    std::vector<std::vector<Instr32>> out;
    out.reserve(circuits.size());
    for (const auto &[instrs, p] : circuits)
        out.push_back(instrs_with_swaps(instrs, u * p));
    return out;
}

ECC ECC::simplify_permute() && {
    if (circuits.empty())
        fail_empty_class();
    for (const auto &c : circuits)
        check_permutation_word(c.second);
    const Permut32 u = circuits.front().second.inverse();
    ECC out = std::move(*this);
    for (auto &c : out.circuits)
        c.second = u * c.second;
    return out;
}

std::string ECC::to_string() const {
    std::string s = "ECC {\n";
    for (const auto &instrs : materialized()) {
        s += '\t';
        s += join_instrs(instrs, " ");
        s += ",\n";
    }
    return s + "}";
}

// ---- ECCs -----------------------------------------------------------------------------------------------------

ECCs ECCs::filter_single() const {
    ECCs out;
    out.nqubits = nqubits;
    for (const ECC &e : eccs)
        if (e.circuits.size() > 1)
            out.eccs.push_back(e);
    return out;
}

std::vector<ECC> ECCs::check(ChaCha12Rng &rng) const {
    // The count comes from the caller or a file; a state of more qubits than any evaluator handles would only
    // exhaust memory.
    if (nqubits > Evaluator::MAX_QUBITS)
        fail("Cannot check an ECC set of " + std::to_string(nqubits) + " qubits: at most " +
             std::to_string(Evaluator::MAX_QUBITS) + " are supported");
    const StateVec state = StateVec::from_random(rng, nqubits);
    // Classes are checked on the thread pool against the one state drawn above; the failed ones come back in set
    // order, whatever the number of threads.
    struct Scratch {
        StateVec s;
    };
    return parallel_flat_map_with<ECC, Scratch>(eccs.size(), [&](size_t k, auto &&emit, Scratch &scratch) {
        const ECC &e = eccs[k];
        bool first = true, pass = true;
        uint64_t expected = 0;
        for (const auto &instrs : e.materialized()) {
            StateVec &s = scratch.s;
            s = state;
            for (Instr32 i : instrs)
                apply(s, i);
            s.normalize_arg();
            uint64_t h = s.hash_value();
            if (first)
                expected = h;
            else if (h != expected)
                pass = false;
            first = false;
        }
        if (!pass)
            emit(ECC(e));
    });
}

std::vector<ECC> ECCs::check() const {
    ChaCha12Rng rng = ChaCha12Rng::from_entropy();
    return check(rng);
}

std::string ECCs::to_string() const {
    std::string s;
    bool any = false;
    for (const ECC &e : eccs) {
        if (e.circuits.size() < 2)
            continue;
        if (any)
            s += " & ";
        s += e.to_string();
        any = true;
    }
    return s;
}

std::vector<IdentityWitness> ECCs::to_identity_circuits() const {
    std::vector<IdentityWitness> out;
    for (const ECC &e : eccs) {
        if (e.circuits.empty())
            fail_empty_class();
        if (e.circuits.size() < 2)
            continue;
        for (const auto &c : e.circuits)
            check_permutation_word(c.second);
        const Circ inverse = Circ::create(e.circuits.front().first, e.circuits.front().second).inverse();
        for (size_t i = 1; i < e.circuits.size(); ++i) {
            Circ circuit = Circ::create(e.circuits[i].first, e.circuits[i].second);
            IdentityCirc identity = rotate_representative(inverse + circuit);
            out.push_back(IdentityWitness{std::move(identity), inverse, std::move(circuit)});
        }
    }
    std::stable_sort(out.begin(), out.end());
    return out;
}

std::vector<QuartzEntry> ECCs::as_quartz() const {
    std::vector<QuartzEntry> entries;
    for (size_t k = 0; k < eccs.size(); ++k) {
        const auto &circuits = eccs[k].circuits;
        if (circuits.size() < 2)
            continue;
        for (const auto &c : circuits)
            check_permutation_word(c.second);
        std::vector<bool> covered(circuits.size(), false);
        size_t j = 0;
        for (size_t i = 0; i < circuits.size(); ++i) {
            if (covered[i])
                continue;
            const Permut32 u = circuits[i].second.inverse();
            QuartzEntry entry;
            char key[40];
            std::snprintf(key, sizeof key, "%zx_%zu", k, j++);
            entry.key = key;
            for (size_t m = 0; m < circuits.size(); ++m) {
                const Permut32 f = u * circuits[m].second;
                if (f.is_identity())
                    covered[m] = true;
                entry.circuits.push_back(instrs_with_swaps(circuits[m].first, f));
            }
            entries.push_back(std::move(entry));
        }
    }
    std::sort(entries.begin(), entries.end(), [](const QuartzEntry &a, const QuartzEntry &b) { return a.key < b.key; });
    return entries;
}

// ---- persistence ----------------------------------------------------------------------------------------------

void Postcard<ECC>::write(PostcardWriter &w, const ECC &e) { w.write(e.circuits); }

ECC Postcard<ECC>::read(PostcardReader &r) { return ECC{r.read<std::vector<PlainCirc>>()}; }

void Postcard<ECCs>::write(PostcardWriter &w, const ECCs &e) {
    w.write(e.eccs);
    w.write_u32(e.nqubits);
}

ECCs Postcard<ECCs>::read(PostcardReader &r) {
    ECCs e;
    e.eccs = r.read<std::vector<ECC>>();
    e.nqubits = r.read_u64_as_u32();
    return e;
}

}  // namespace morvane
