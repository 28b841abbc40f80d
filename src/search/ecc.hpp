#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "circ/circuit.hpp"
#include "circ/instr.hpp"
#include "groups/permutation.hpp"
#include "utils/chacha.hpp"
#include "utils/postcard_fwd.hpp"

namespace morvane {

/// One equivalence class of circuits; the first circuit is the reference.
struct ECC {
    /// Stored as made or read, without validation: the operations check what they rely on.
    std::vector<Circ> circuits;

    /// Every circuit's instructions followed by the swaps of its permutation relative to the first circuit's.
    std::vector<std::vector<Instr32>> materialized() const;
    /// The class with every permutation p replaced by u * p, u the inverse of the first circuit's permutation.
    ECC simplify_permute() &&;
    /// "ECC {\n", per circuit a tab, the materialized instructions and ",\n", then "}".
    std::string to_string() const;

    bool operator==(const ECC &) const = default;
    /// Circuit by circuit: instructions lexicographically (a proper prefix first), then the permutation word.
    std::strong_ordering operator<=>(const ECC &o) const;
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
    /// The indices of the classes whose circuits, each with its trailing permutation relative to the first
    /// circuit's (as `materialized` writes them), do not all have exactly the same unitary up to a global phase
    /// (state/exact.hpp), in set order; classes of one circuit hold. Throws NoExactForm for the first gate of the set
    /// (in set order) without exact form, and ExactOverflow naming the class whose arithmetic would overflow. Runs
    /// on the thread pool and polls for interrupts.
    std::vector<size_t> verify_exact() const;
    /// Throws InvalidValue, naming the first class at fault with its circuits, unless every operation on the set can
    /// use it: 1 to 8 qubits; in every class at least one circuit; in every circuit a valid permutation word of
    /// length `nqubits`, and instructions that give their gate as many distinct qubits as it takes, each below
    /// `nqubits`; and every class passes `check(rng)`. The values are looked at before the check is run.
    void validate(ChaCha12Rng &rng) const;
    /// The classes of at least two circuits, written as str, joined by " & ".
    std::string to_string() const;

    bool operator==(const ECCs &) const = default;

  private:
    /// The positions of the classes that check(rng) returns, in order.
    std::vector<size_t> failing_classes(ChaCha12Rng &rng) const;
};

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
