#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "circ/circuit.hpp"
#include "state/order_info.hpp"
#include "utils/chacha.hpp"
#include "utils/small_vec.hpp"

namespace morvane {

/// Wire neighbours of one instruction: one entry per qubit argument, in argument order.
using WireNeighbours = SmallVec<size_t, 2>;

/// A circuit equal to the identity up to global phase, read cyclically: rotations and relabellings of its qubits
/// are identities too. Ordered and compared as its circuit.
struct IdentityCirc {
    Circ circ;

    IdentityCirc() = default;
    /// Wraps the circuit as given, without checking or canonicalizing it.
    explicit IdentityCirc(Circ c) : circ(std::move(c)) {}

    size_t len() const { return circ.len(); }
    bool is_empty() const { return circ.is_empty(); }
    uint32_t nqubits() const { return circ.nqubits(); }
    const std::vector<Instr32> &instrs() const { return circ.instrs; }
    Permut32 perm() const { return circ.perm; }
    /// The instruction at position idx modulo the length (Euclidean), as stored.
    const Instr32 &at(int64_t idx) const { return circ.at(idx); }

    /// SipHash-1-3 with zero keys over: the count (u32), per instruction the gate (u16), 2 (u32) and both qubit
    /// bytes, then the permutation word (u32); all little-endian. Stable across processes.
    uint64_t hash_value() const;
    /// Runs the first half forwards and the second half backwards on a fresh random state; returns true, or fails
    /// with "IdentityCirc: circuit is not identity ..." when the two states differ on the 1/256 grid.
    bool check(ChaCha12Rng &rng) const;
    /// check with this thread's generator, seeded once from the operating system.
    bool check() const;

    /// For each qubit argument of instruction g, the next instruction on that wire, following the wire across
    /// the end of the circuit through the trailing permutation.
    WireNeighbours qargs_forward(size_t g) const;
    /// For each qubit argument of instruction g, the previous instruction on that wire.
    WireNeighbours qargs_backward(size_t g) const;

    /// "Identity { h(0) h(0) (0) }".
    std::string to_string() const;
    /// "IdentityCirc(Circ { instrs: [...], perm: (...) })".
    std::string debug_string() const;

    bool operator==(const IdentityCirc &) const = default;
    std::strong_ordering operator<=>(const IdentityCirc &other) const { return circ <=> other.circ; }
};

/// Exactly the layout of its circuit.
template <>
struct Postcard<IdentityCirc> {
    static void write(PostcardWriter &w, const IdentityCirc &id);
    static IdentityCirc read(PostcardReader &r);
};

/// The canonical identity of a circuit that is an identity: its rotation representative (least over rotations and
/// relabellings), checked with IdentityCirc::check.
IdentityCirc rotate_representative(const Circ &c);

/// Process-seeded hash of a circuit's words, for in-memory sets and maps.
size_t fast_hash(const Circ &c);

// The hashes below are deliberately not noexcept: the standard library then keeps each element's hash in its node.
// The prover's sets hold millions of identities whose words live behind a pointer, so without the stored hash every
// rehash and every merge into `proved` reads each element again (a cache miss apiece), and every lookup compares the
// words of each element in its bucket.
struct CircHash {
    size_t operator()(const Circ &c) const { return fast_hash(c); }
};

struct IdentityHash {
    size_t operator()(const IdentityCirc &c) const { return fast_hash(c.circ); }
};

}  // namespace morvane

template <>
struct std::hash<morvane::IdentityCirc> {
    size_t operator()(const morvane::IdentityCirc &c) const noexcept { return morvane::fast_hash(c.circ); }
};
