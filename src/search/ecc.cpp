/*
 * Compares, rewrites, checks and stores classes of circuits that are meant to be equivalent. A
 * circuit's trailing permutation only has meaning relative to its class, so the checks first
 * rebase all of them on the class's first circuit. Equivalence is tested either by hashing the
 * images of one random state or by exact matrices, and both tests run class by class on the thread
 * pool. Validation inspects the stored values before it simulates anything, because the simulation
 * relies on them.
 */
#include "search/ecc.hpp"

#include <algorithm>
#include <cstdio>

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
    // Circuits are compared pairwise from the front, and a class that is a prefix of another sorts
    // before it.
    return std::lexicographical_compare_three_way(circuits.begin(), circuits.end(), o.circuits.begin(),
                                                  o.circuits.end(), lexicographic_order);
}

std::vector<std::vector<Instr32>> ECC::materialized() const {
    if (circuits.empty())
        fail_index(0, 0);
    // All words are checked before any is inverted or multiplied, so a malformed one is reported
    // before a circuit is built.
    for (const auto &c : circuits)
        check_permutation_word(c.perm);
    // Multiplying by the first circuit's inverse makes its own permutation the identity. If the
    // first has (1 0 2), another circuit with (1 0 2) needs no swaps either, while one with the
    // identity ends up with (1 0 2).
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
    // Taken before the move below, which empties this object's circuits. The relation between two
    // members is kept: for permutations p and q, the inverse of u * p times u * q is still the
    // inverse of p times q.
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

std::vector<size_t> ECCs::failing_classes(ChaCha12Rng &rng) const {
    // The count comes from the caller or a file; a state of more qubits than any evaluator handles would only
    // exhaust memory.
    if (nqubits > Evaluator::MAX_QUBITS)
        fail("Cannot check an ECC set of " + std::to_string(nqubits) + " qubits: at most " +
             std::to_string(Evaluator::MAX_QUBITS) + " are supported");
    // Drawn once on the calling thread, so the generator is not touched by the workers and
    // advances the same way whatever the number of classes.
    const StateVec state = StateVec::from_random(rng, nqubits);
    // Classes are checked on the thread pool against the one state drawn above; the failed ones come back in set
    // order, whatever the number of threads.
    struct Scratch {
        StateVec s;
    };
    return parallel_flat_map_with<size_t, Scratch>(eccs.size(), [&](size_t k, auto &&emit, Scratch &scratch) {
        poll();
        const ECC &e = eccs[k];
        bool first = true, pass = true;
        uint64_t expected = 0;
        // A class with one circuit is simulated but has nothing to differ from, so it passes; an
        // empty class ends in materialized's failure.
        for (const auto &instrs : e.materialized()) {
            StateVec &s = scratch.s;
            // Every circuit must start from the same input, and the previous one has overwritten
            // the scratch state.
            s = state;
            for (Instr32 i : instrs)
                apply(s, i);
            // Normalized before hashing so that circuits differing only by a global phase get the
            // same hash.
            s.normalize_arg();
            uint64_t h = s.hash_value();
            if (first)
                expected = h;
            else if (h != expected)
                pass = false;
            first = false;
        }
        if (!pass)
            emit(size_t(k));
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
        // Besides having nothing to compare, this also keeps empty classes away from the front()
        // calls below.
        if (e.circuits.size() < 2)
            return;
        uint32_t width = 0;
        for (const Circ &c : e.circuits) {
            check_permutation_word(c.perm);
            // The widest circuit sets the size for the whole class, since matrices of different
            // sizes could not be compared: widths 2 and 3 are both built at 3.
            width = std::max(width, exact_width(c.instrs, c.perm));
        }
        const Permut32 u = e.circuits.front().perm.inverse();
        try {
            // The first circuit's matrix is built once and kept, while the others take turns in
            // s.other. Comparing each with the first is enough, because equality up to phase
            // carries over between them.
            exact_unitary_into(e.circuits.front().instrs, u * e.circuits.front().perm, width, s.first);
            for (size_t i = 1; i < e.circuits.size(); ++i) {
                poll();
                exact_unitary_into(e.circuits[i].instrs, u * e.circuits[i].perm, width, s.other);
                if (!equal_up_to_phase(s.first, s.other)) {
                    // Returning at the first mismatch reports the class once and skips its
                    // remaining products.
                    emit(size_t(k));
                    return;
                }
            }
        } catch (const ExactOverflow &overflow) {
            // An overflow is not a verdict on the class, so it is thrown on rather than emitted,
            // with the class index put in front of the message.
            throw ExactOverflow("class " + std::to_string(k) + ": " + overflow.what());
        }
    });
}

std::vector<ECC> ECCs::check(ChaCha12Rng &rng) const {
    std::vector<ECC> out;
    for (size_t k : failing_classes(rng))
        out.push_back(eccs[k]);
    return out;
}

namespace {

/// Most bytes of a class's circuits quoted in a message.
constexpr size_t MAX_CLASS_TEXT = 400;

std::string hex_word(uint32_t raw) {
    // The longest result is 10 characters and a terminator, which fits.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", raw);
    return hex;
}

/// A circuit as stored, for messages: "[h(0) t(0)]", with "; permutation (1 0 2)" when its permutation is not the
/// identity on the set's qubits (or its raw word when that is no permutation).
std::string stored_circuit_text(const Circ &c, uint32_t nqubits) {
    std::string s = "[" + join_instrs(c.instrs, " ");
    if (!c.perm.is_canonical_word())
        s += std::string(c.instrs.empty() ? "" : "; ") + "permutation word " + hex_word(c.perm.raw);
    else if (c.perm != Permut32::identity(nqubits))
        s += std::string(c.instrs.empty() ? "" : "; ") + "permutation " + c.perm.to_string();
    return s + "]";
}

/// The circuits of a class as stored, for messages, cut after about MAX_CLASS_TEXT bytes.
std::string stored_class_text(const ECC &e, uint32_t nqubits) {
    std::string s;
    for (size_t i = 0; i < e.circuits.size(); ++i) {
        std::string c = stored_circuit_text(e.circuits[i], nqubits);
        // The first circuit is always quoted, if need be shortened below. Later, 300 bytes held
        // and 150 more would pass 400, so the text ends with the size of the whole class instead.
        if (i && s.size() + c.size() > MAX_CLASS_TEXT) {
            s += " ... (" + std::to_string(e.circuits.size()) + " circuits)";
            break;
        }
        if (i)
            s += ' ';
        // The cut removes the closing bracket, so the suffix puts one back.
        s += c.size() > MAX_CLASS_TEXT ? c.substr(0, MAX_CLASS_TEXT) + "...]" : c;
    }
    return s;
}

/// What is wrong with the values of one circuit of a set of nqubits qubits, if anything.
std::string circuit_value_problem(const Circ &c, uint32_t nqubits) {
    // Tested first because the length and text used next are only meaningful for a proper
    // permutation word. The first problem found is returned, and an empty string means none.
    if (!c.perm.is_canonical_word())
        return "its permutation word " + hex_word(c.perm.raw) + " is not a permutation of at most 8 qubits";
    if (c.perm.len() != nqubits)
        return "its permutation " + c.perm.to_string() + " has length " + std::to_string(c.perm.len()) +
               ", not the set's " + std::to_string(nqubits);
    for (size_t g = 0; g < c.instrs.size(); ++g) {
        const Instr32 i = c.instrs[g];
        const QArgs16 q = i.qargs();
        const std::string where = "instruction " + std::to_string(g) + ", " + i.to_string() + ", ";
        // Checked before counting, since a lone second qubit could otherwise pass as the one
        // operand of a one-qubit gate.
        if (q.q0 == QArgs16::NONE && q.q1 != QArgs16::NONE)
            return where + "has its second qubit slot set without the first";
        const uint32_t given = q.len(), takes = i.gate().nqargs();
        if (given != takes)
            return where + "gives its gate " + std::to_string(given) + " qubit" + (given == 1 ? "" : "s") +
                   ", but it takes " + std::to_string(takes);
        for (uint32_t s = 0; s < given; ++s)
            if (q.slot(s) >= nqubits)
                return where + "acts on qubit " + std::to_string(q.slot(s)) + ", outside the set's " +
                       std::to_string(nqubits) + " qubit" + (nqubits == 1 ? "" : "s");
        if (given == 2 && q.q0 == q.q1)
            return where + "names qubit " + std::to_string(q.q0) + " twice";
    }
    return {};
}

}  // namespace

void ECCs::validate(ChaCha12Rng &rng) const {
    if (nqubits < 1 || nqubits > Permut32::MAX_LEN)
        throw InvalidValue("the set is on " + std::to_string(nqubits) + " qubits; an ECC set has 1 to 8");
    // Every class is inspected before the random state is drawn, so a set rejected here leaves the
    // generator untouched.
    for (size_t k = 0; k < eccs.size(); ++k) {
        poll();
        const ECC &e = eccs[k];
        if (e.circuits.empty())
            throw InvalidValue("class " + std::to_string(k) + " holds no circuit");
        for (size_t c = 0; c < e.circuits.size(); ++c) {
            std::string problem = circuit_value_problem(e.circuits[c], nqubits);
            if (!problem.empty())
                throw InvalidValue("class " + std::to_string(k) + ", circuit " + std::to_string(c) + ": " + problem +
                                   ": " + stored_class_text(e, nqubits));
        }
    }
    // Indices come in set order, so the class named and quoted is the lowest failing one. With
    // classes 3 and 7 failing out of 10, the message names class 3 and says 2 of 10.
    const std::vector<size_t> failed = failing_classes(rng);
    if (!failed.empty())
        throw InvalidValue("class " + std::to_string(failed.front()) +
                           " fails the randomized equivalence check (" + std::to_string(failed.size()) + " of " +
                           std::to_string(eccs.size()) + " classes fail): " +
                           stored_class_text(eccs[failed.front()], nqubits));
}

std::vector<ECC> ECCs::check() const {
    // Fresh entropy means that each call tests against a different random state; pass a seeded
    // generator for a repeatable run.
    ChaCha12Rng rng = ChaCha12Rng::from_entropy();
    return check(rng);
}

std::string ECCs::to_string() const {
    std::string s;
    bool any = false;
    for (const ECC &e : eccs) {
        if (e.circuits.size() < 2)
            continue;
        // A flag rather than the index decides on the separator, because skipped classes leave
        // gaps: sizes 1, 2, 1, 3 give two texts and one " & ".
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
    // The classes go before the qubit count, and read must take them in this same order.
    w.write(e.eccs);
    w.write_u32(e.nqubits);
}

ECCs Postcard<ECCs>::read(PostcardReader &r) {
    ECCs e;
    e.eccs = r.read<std::vector<ECC>>();
    // The count is not compared with the circuits here; validate does that.
    e.nqubits = r.read_u64_as_u32();
    return e;
}

}  // namespace morvane
