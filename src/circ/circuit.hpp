#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "circ/instr.hpp"
#include "groups/permutation.hpp"
#include "utils/postcard_fwd.hpp"

namespace morvane {

/// A circuit: instructions applied first to last, then a trailing permutation that moves the state of qubit q to
/// qubit perm[q]. Ordered by instruction count, then instructions pairwise, then the permutation word.
/// Circ{instrs, perm} stores both as given; create() checks them.
struct Circ {
    std::vector<Instr32> instrs;
    Permut32 perm;

    /// Fails when an instruction touches a qubit at or beyond perm.len().
    static Circ create(std::vector<Instr32> instrs, Permut32 perm);
    /// Trailing identity on the qubits in use: Circ::new_no_perm({h(2)}).perm is (0 1 2).
    static Circ new_no_perm(std::vector<Instr32> instrs);

    /// Fails unless the permutation has at most 8 entries and every qubit in use is below its length. Circuits read
    /// from files and Python forms are stored as given, so every operation that relabels qubits, follows wires
    /// through the permutation or canonicalizes checks this first.
    void check_valid() const;

    size_t len() const { return instrs.size(); }
    bool is_empty() const { return instrs.empty(); }
    uint32_t nqubits() const { return perm.len(); }
    /// The instruction at position idx modulo the length (Euclidean: -1 is the last).
    const Instr32 &at(int64_t idx) const;

    /// Relabels every qubit j as q[j]; the trailing permutation becomes q * perm * q^-1.
    Circ permut(Permut32 q) const;
    /// Moves the first k instructions to the end (k > 0) or the last -k to the front (k < 0), carrying their
    /// labels through the trailing permutation; |k| <= len().
    Circ rotate(int64_t k) const;
    Circ inverse() const;
    /// This circuit, then other.
    Circ operator+(const Circ &other) const;
    /// operator+ written into `out`, whose buffer is reused; `out` must be neither circuit.
    void concat_into(const Circ &other, Circ &out) const;
    /// Folds swap gates into the trailing permutation: [swap(0, 1), h(0)] becomes [h(1)] with perm (1 0).
    Circ remove_swaps() const;
    /// Shortens the permutation to the qubits that are touched or moved.
    Circ compact_qubits() const;
    /// Stable insertion sort that moves an instruction left only past smaller, qubit-disjoint neighbours.
    Circ reorder_instrs() const;
    /// The instructions followed by the swap gates that realise the trailing permutation.
    std::vector<Instr32> instrs_with_swaps() const;

    /// The least relabelling of the swap-free, compacted circuit, each relabelling reordered and compacted.
    Circ representative() const;
    /// The representative with the relabelling that produced it (the least such relabelling on ties).
    std::pair<Circ, Permut32> representative_with_perm() const;
    /// representative_with_perm() with the representative written into `rep`, whose buffer is reused; returns the
    /// relabelling.
    Permut32 representative_with_perm_into(Circ &rep) const;
    /// The least reordered, compacted rotation that starts with an instruction on qubit 0; none without one.
    std::optional<Circ> _rotate_representative() const;
    /// The least circuit over every rotation and relabelling of the swap-free, compacted circuit (the canonical
    /// form of identity circuits).
    Circ rotation_representative() const;

    std::string to_string() const;
    std::string debug_string() const;

    bool operator==(const Circ &) const = default;
    std::strong_ordering operator<=>(const Circ &other) const;
};

/// Instructions lexicographically (a proper prefix first), then the permutation word: the order of the members of
/// an equivalence class, unlike the circuit order, which puts fewer instructions first.
std::strong_ordering lexicographic_order(const Circ &a, const Circ &b);

/// The instructions followed by the swap gates that realise perm, without validation.
std::vector<Instr32> instrs_with_swaps(const std::vector<Instr32> &instrs, Permut32 perm);

/// The instructions (a sequence of Instr32), then the permutation word; read back as stored, without validation.
template <>
struct Postcard<Circ> {
    static void write(PostcardWriter &w, const Circ &c);
    static Circ read(PostcardReader &r);
};

}  // namespace morvane
