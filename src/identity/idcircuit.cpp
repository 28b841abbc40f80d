/*
 * Decides by simulation whether a circuit is the identity up to global phase, and finds the
 * instruction before or after a given one on each of its wires, reading the circuit as a cycle.
 * The wire queries scan stored positions in place, relabelling qubits once the scan passes the
 * end. rotate_representative joins canonical form and check, so what it returns has passed the
 * check, whereas wrapping or deserializing a circuit does not run it. Problems leave through fail,
 * not through a return value.
 */
#include "identity/idcircuit.hpp"

#include <limits>

#include "state/gates.hpp"
#include "state/state_vec.hpp"
#include "utils/chacha.hpp"
#include "utils/postcard.hpp"
#include "utils/seeded_hash.hpp"
#include "utils/siphash.hpp"

namespace morvane {

namespace {

// Marks an entry not found yet; positions stay below the circuit length, so a found one cannot
// equal it.
constexpr size_t UNSET = std::numeric_limits<size_t>::max();

/// Sets every unset entry k whose qubit (argument k of `target`) appears in `scanned`; true once all are set.
bool match_wires(QArgs16 target, QArgs16 scanned, size_t position, WireNeighbours &out) {
    for (uint32_t s = 0; s < scanned.len(); ++s) {
        uint8_t q = scanned.slot(s);
        for (uint32_t k = 0; k < target.len(); ++k) {
            // A filled entry is never overwritten, so the nearest instruction in scan order wins.
            if (target.slot(k) == q && out[k] == UNSET) {
                out[k] = position;
                break;
            }
        }
    }
    for (uint32_t k = 0; k < target.len(); ++k)
        if (out[k] == UNSET)
            return false;
    return true;
}

// Reached when a full turn leaves a wire unmatched: a lone gate on qubit 0, with a permutation
// swapping 0 and 1, comes back on qubit 1. Entries not found print as the largest size_t.
[[noreturn]] void fail_unlinked_wire(const IdentityCirc &id, const WireNeighbours &partial) {
    std::string s = id.to_string() + " [";
    for (size_t k = 0; k < partial.size(); ++k) {
        if (k)
            s += ", ";
        s += std::to_string(partial[k]);
    }
    fail(s + "]");
}

WireNeighbours unset_entries(QArgs16 q) {
    WireNeighbours out;
    for (uint32_t k = 0; k < q.len(); ++k)
        out.push_back(UNSET);
    return out;
}

}  // namespace

// Seeded per process, so the value must not be stored or compared between runs; hash_value serves
// that.
size_t fast_hash(const Circ &c) {
    WordHasher h;
    h.add(uint32_t(c.instrs.size()));
    for (Instr32 i : c.instrs)
        h.add(i.raw());
    h.add(c.perm.raw);
    return h.finish();
}

uint64_t IdentityCirc::hash_value() const {
    SipHasher13 h;
    h.write_u32(uint32_t(circ.instrs.size()));
    for (Instr32 i : circ.instrs) {
        h.write_u16(i.gate().idx);
        h.write_u32(2);
        h.write_u8(i.qargs().q0);
        h.write_u8(i.qargs().q1);
    }
    h.write_u32(circ.perm.raw);
    return h.finish();
}

bool IdentityCirc::check() const {
    // Every canonicalized identity is checked, and a prover makes millions: one generator per thread, seeded from
    // the system once, keeps the states random without a system call per check.
    thread_local ChaCha12Rng rng = ChaCha12Rng::from_entropy();
    return check(rng);
}

bool IdentityCirc::check(ChaCha12Rng &rng) const {
    circ.check_valid();
    // The inverse taken below needs a true permutation, so this is settled before any simulation.
    if (!circ.perm.is_permutation())
        fail("IdentityCirc: the trailing permutation " + circ.perm.to_string() + " is not a permutation of its " +
             std::to_string(circ.perm.len()) + " qubits");
    // For an identity, the first half alone gives the same state as the inverse permutation
    // followed by the second half undone from its end. With five instructions, a gets 0 and 1, and
    // b gets the adjoints of 4, 3 and 2.
    const size_t len = circ.len(), half = len / 2;
    StateVec a = StateVec::from_random(rng, circ.perm.len());
    StateVec b = a;
    for (size_t i = 0; i < half; ++i)
        apply(a, circ.instrs[i]);
    a.normalize_arg();
    b.apply_permutation(circ.perm.inverse());
    for (size_t i = len; i-- > half;)
        apply(b, Instr32(kernel_aware_adjoint(circ.instrs[i].gate()), circ.instrs[i].qargs()));
    b.normalize_arg();
    if (!a.loose_eq(b))
        fail("IdentityCirc: circuit is not identity " + a.to_string() + " " + b.to_string() + " " + to_string());
    return true;
}

// The scans below walk the instructions of Circ::rotate(g + 1) and Circ::rotate(g - L) in place: the instructions
// that the rotation moves across the end carry their labels through the trailing permutation.

WireNeighbours IdentityCirc::qargs_forward(size_t g) const {
    const size_t n = len();
    if (g >= n)
        fail_index(g, n);
    circ.check_valid();
    const QArgs16 target = circ.instrs[g].qargs();
    WireNeighbours out = unset_entries(target);
    if (target.len() == 0)
        return out;
    const Permut32 inv = circ.perm.inverse();
    // With n = 4 and g = 2 this visits 3, 0, 1, 2. The last is g itself, so an instruction alone
    // on its wire is its own neighbour if the permutation keeps that wire in place.
    for (size_t r = 0; r < n; ++r) {
        size_t pos = g + 1 + r < n ? g + 1 + r : g + 1 + r - n;
        // Positions up to g lie past the end, so their qubits go through the inverse permutation
        // before they are compared with g's labels.
        QArgs16 q = pos > g ? circ.instrs[pos].qargs() : circ.instrs[pos].apply_permutation(inv).qargs();
        if (match_wires(target, q, pos, out))
            return out;
    }
    fail_unlinked_wire(*this, out);
}

WireNeighbours IdentityCirc::qargs_backward(size_t g) const {
    const size_t n = len();
    if (g >= n)
        fail_index(g, n);
    circ.check_valid();
    const QArgs16 target = circ.instrs[g].qargs();
    WireNeighbours out = unset_entries(target);
    if (target.len() == 0)
        return out;
    const Permut32 p = circ.perm;
    for (size_t r = 0; r < n; ++r) {
        // Walks positions g-1, g-2, ..., 0, then L-1, ..., g.
        size_t pos = r < g ? g - 1 - r : n - 1 - (r - g);
        // Crossing the end backwards relabels by the permutation itself, not its inverse. With n =
        // 4 and g = 1, position 0 is read as stored and 3, 2, 1 are relabelled.
        QArgs16 q = pos < g ? circ.instrs[pos].qargs() : circ.instrs[pos].apply_permutation(p).qargs();
        if (match_wires(target, q, pos, out))
            return out;
    }
    fail_unlinked_wire(*this, out);
}

std::string IdentityCirc::to_string() const {
    std::string s = "Identity { ";
    for (Instr32 i : circ.instrs)
        s += i.to_string() + " ";
    return s + circ.perm.to_string() + " }";
}

std::string IdentityCirc::debug_string() const { return "IdentityCirc(" + circ.debug_string() + ")"; }

IdentityCirc rotate_representative(const Circ &c) {
    IdentityCirc id(c.rotation_representative());
    id.check();
    return id;
}

void Postcard<IdentityCirc>::write(PostcardWriter &w, const IdentityCirc &id) { w.write(id.circ); }

IdentityCirc Postcard<IdentityCirc>::read(PostcardReader &r) { return IdentityCirc(r.read<Circ>()); }

}  // namespace morvane
