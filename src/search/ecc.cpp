#include "search/ecc.hpp"

#include <algorithm>

#include "circ/gate.hpp"
#include "search/evaluator.hpp"
#include "state/exact.hpp"
#include "state/gates.hpp"
#include "state/state_vec.hpp"
#include "utils/interrupt.hpp"
#include "utils/parallel.hpp"
#include "utils/postcard.hpp"

namespace morvane {

// ---- ECC ------------------------------------------------------------------------------------------------------

std::strong_ordering ECC::operator<=>(const ECC &o) const {
    return std::lexicographical_compare_three_way(circuits.begin(), circuits.end(), o.circuits.begin(),
                                                  o.circuits.end(), lexicographic_order);
}

std::vector<std::vector<Instr32>> ECC::materialized() const {
    if (circuits.empty())
        fail_index(0, 0);
    for (const auto &c : circuits)
        check_permutation_word(c.perm);
    const Permut32 u = circuits.front().perm.inverse();
    std::vector<std::vector<Instr32>> out;
    out.reserve(circuits.size());
    for (const Circ &c : circuits)
        out.push_back(instrs_with_swaps(c.instrs, u * c.perm));
    return out;
}

ECC ECC::simplify_permute() && {
    if (circuits.empty())
        fail_index(0, 0);
    for (const auto &c : circuits)
        check_permutation_word(c.perm);
    const Permut32 u = circuits.front().perm.inverse();
    ECC out = std::move(*this);
    for (Circ &c : out.circuits)
        c.perm = u * c.perm;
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
        poll();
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

std::vector<size_t> ECCs::verify_exact() const {
    // Named in set order, single-circuit classes included, before any class is multiplied out.
    for (const ECC &e : eccs)
        for (const Circ &c : e.circuits)
            if (std::optional<Gate16> g = first_inexact_gate(c.instrs))
                throw NoExactForm(*g);
    struct Scratch {
        ExactMatrix first, other;
    };
    return parallel_flat_map_with<size_t, Scratch>(eccs.size(), [&](size_t k, auto &&emit, Scratch &s) {
        poll();
        const ECC &e = eccs[k];
        if (e.circuits.size() < 2)
            return;
        uint32_t width = 0;
        for (const Circ &c : e.circuits) {
            check_permutation_word(c.perm);
            width = std::max(width, exact_width(c.instrs, c.perm));
        }
        const Permut32 u = e.circuits.front().perm.inverse();
        try {
            exact_unitary_into(e.circuits.front().instrs, u * e.circuits.front().perm, width, s.first);
            for (size_t i = 1; i < e.circuits.size(); ++i) {
                poll();
                exact_unitary_into(e.circuits[i].instrs, u * e.circuits[i].perm, width, s.other);
                if (!equal_up_to_phase(s.first, s.other)) {
                    emit(size_t(k));
                    return;
                }
            }
        } catch (const ExactOverflow &overflow) {
            throw ExactOverflow("class " + std::to_string(k) + ": " + overflow.what());
        }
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

// ---- persistence ----------------------------------------------------------------------------------------------

void Postcard<ECC>::write(PostcardWriter &w, const ECC &e) { w.write(e.circuits); }

ECC Postcard<ECC>::read(PostcardReader &r) { return ECC{r.read<std::vector<Circ>>()}; }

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
