#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "circ/instr.hpp"
#include "groups/permutation.hpp"
#include "identity/circuit.hpp"
#include "identity/idcircuit.hpp"
#include "utils/chacha.hpp"
#include "utils/postcard_fwd.hpp"

namespace morvane {

/// A plain circuit: instructions applied first to last, then the state of qubit q moved to qubit perm[q].
using PlainCirc = std::pair<std::vector<Instr32>, Permut32>;

/// One equivalence class of circuits; the first circuit is the reference.
struct ECC {
    std::vector<PlainCirc> circuits;

    /// Every circuit's instructions followed by the swaps of its permutation relative to the first circuit's.
    std::vector<std::vector<Instr32>> materialized() const;
    /// The class with every permutation p replaced by u * p, u the inverse of the first circuit's permutation.
    ECC simplify_permute() &&;
    /// "ECC {\n", per circuit a tab, the materialized instructions and ",\n", then "}".
    std::string to_string() const;

    bool operator==(const ECC &) const = default;
    /// Circuit by circuit: instructions lexicographically (a proper prefix first), then the permutation word.
    std::strong_ordering operator<=>(const ECC &o) const { return circuits <=> o.circuits; }
};

/// A canonical identity with its witnesses: the inverse of a class's first circuit and another circuit of the class.
struct IdentityWitness {
    IdentityCirc identity;
    Circ inverse;
    Circ circuit;

    bool operator==(const IdentityWitness &) const = default;
    auto operator<=>(const IdentityWitness &) const = default;
};

/// A set of equivalence classes of circuits on a fixed number of qubits.
struct ECCs {
    std::vector<ECC> eccs;
    uint32_t nqubits = 0;

    /// Copies of the classes with more than one circuit, in order.
    ECCs filter_single() const;
    /// Copies of the classes whose circuits do not all take one random state to the same hash.
    std::vector<ECC> check(ChaCha12Rng &rng) const;
    /// check with a generator seeded from the operating system.
    std::vector<ECC> check() const;
    /// The classes of at least two circuits, written as str, joined by " & ".
    std::string to_string() const;
    /// For every later circuit c of every class of two or more circuits, with c0 its first circuit: the rotation
    /// representative of c0^-1 + c, c0^-1 and c; sorted by identity, then the two circuits.
    std::vector<IdentityWitness> to_identity_circuits() const;

    bool operator==(const ECCs &) const = default;
};

/// The instructions followed by the swap gates that realise perm.
std::vector<Instr32> instrs_with_swaps(const std::vector<Instr32> &instrs, Permut32 perm);

/// Fails unless p is a permutation of 0..len-1 with len at most 8 and no stray bits (values loaded from files are
/// taken as stored, so they are checked where they are used).
void check_permutation_word(Permut32 p);

/// A sequence of circuits, each its instruction list then its permutation.
template <>
struct Postcard<ECC> {
    static void write(PostcardWriter &w, const ECC &e);
    static ECC read(PostcardReader &r);
};

/// The classes, then `nqubits` (LEB128).
template <>
struct Postcard<ECCs> {
    static void write(PostcardWriter &w, const ECCs &e);
    static ECCs read(PostcardReader &r);
};

}  // namespace morvane
