#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "identity/idcircuit.hpp"

namespace morvane {

/// Identity lengths that have an entry in COMBINATIONS: 0 to 19.
constexpr size_t COMBINATION_LENGTHS = 20;

/// Entry n of the process-wide table COMBINATIONS: every subset of the positions 0..n-1 with at most n/2 + 1
/// elements, by size, then in lexicographic order of the increasing position lists; each subset as a mask with
/// bit p for position p. Built once, on first use. Fails with an index error for n >= 20.
std::span<const uint32_t> combinations(size_t n);

/// The positions of a selection mask, increasing.
std::vector<uint8_t> selection_positions(uint32_t mask);

/// One end of a selection on one wire: argument `qargs_idx` of instruction `instr_id`, on qubit `qubit`.
struct Port {
    size_t instr_id = 0;
    size_t qargs_idx = 0;
    uint8_t qubit = 0;

    bool operator==(const Port &) const = default;
};

/// A selection of the instructions of an identity; the identity must outlive it.
struct IdentitySubcircuit {
    std::vector<bool> gates;
    const IdentityCirc *circuit;

    IdentitySubcircuit(const IdentityCirc &c, std::vector<bool> selected) : gates(std::move(selected)), circuit(&c) {}

    /// Selected arguments whose previous instruction on the wire is unselected (or themselves).
    std::vector<Port> inputs() const;
    /// Selected arguments whose next instruction on the wire is unselected (or themselves).
    std::vector<Port> outputs() const;
    /// Whether the selected instructions are linked along the wires of the cyclic identity.
    bool is_connected() const;
    /// Whether no qubit is entered twice and no qubit left twice.
    bool is_convex() const;
    /// The identity rearranged, by commuting disjoint instructions and by rotation, into the selected
    /// instructions (with the identity permutation) followed by the rest (with the identity's permutation);
    /// nothing when the selection is empty or cannot be cut out.
    std::optional<std::pair<Circ, Circ>> split() const;
};

/// The selection filter: the split of the selected positions when the selection is connected and convex.
std::optional<std::pair<Circ, Circ>> split_selection(const IdentityCirc &id, std::span<const uint8_t> positions);

/// The selections that a rewriting round uses on an identity of any length: every connected, convex selection of
/// at most n/2 + 1 of its n instructions, by size, then in lexicographic order of the increasing position lists
/// (for lengths below 20, the selections of COMBINATIONS entry n that pass the selection filter, in table order).
/// Each selection as its increasing positions. Found along the wires, without listing every subset; the
/// SubcircuitScanner finds the same selections faster on identities it takes.
std::vector<std::vector<uint32_t>> accepted_selection_positions(const IdentityCirc &id);

/// The selection filter of one identity on selection masks: wire neighbours computed once, splits written into
/// reused buffers, no allocation once the buffers have grown.
class SubcircuitScanner {
  public:
    /// The longest identity a scanner takes: selections are 32-bit masks.
    static constexpr size_t MAX_LENGTH = 32;

    /// Walks every wire of the identity (failing as its qargs_forward/qargs_backward do); at most MAX_LENGTH
    /// instructions.
    explicit SubcircuitScanner(const IdentityCirc &id);

    bool is_connected(uint32_t mask) const;
    bool is_convex(uint32_t mask) const;
    /// Connected, then convex.
    bool accepts(uint32_t mask) const { return is_connected(mask) && is_convex(mask); }
    /// accepted_selection_positions as masks, written into `out`: for lengths below 20, the selections of
    /// COMBINATIONS entry len() that `accepts`, in table order. Only the selections that are connected along the
    /// wires are visited, not every subset.
    void accepted_selections(std::vector<uint32_t> &out) const;
    /// The selections of accepted_selections with at most `max_size` instructions: a prefix of the whole list.
    void accepted_selections(std::vector<uint32_t> &out, size_t max_size) const;
    /// IdentitySubcircuit::split of the selection, written into `sub` and `rest`; false for nothing.
    bool split(uint32_t mask, Circ &sub, Circ &rest) const;

  private:
    static constexpr size_t MAX = MAX_LENGTH;

    /// Selections by size, each kept as the complement of its bit reversal.
    using BySize = std::array<std::vector<uint32_t>, MAX / 2 + 2>;
    void extend(uint32_t sub, uint32_t reach, uint32_t ext, uint32_t above, uint32_t size, uint32_t max_size,
                BySize &out) const;
    bool is_convex_wide(uint32_t mask) const;

    const IdentityCirc &id_;
    size_t n_;
    Permut32 inv_;
    std::array<uint32_t, MAX> linked_{};                   // positions on a wire next to each instruction
    std::array<uint32_t, MAX> adjacent_{};                 // the same, symmetric and without the instruction itself
    std::array<std::array<uint8_t, 2>, MAX> label_bit_{};  // the qubit of each argument as a bit
    std::array<uint8_t, MAX> nargs_{};
    // Convexity on argument masks (bit 2p + a for argument a of instruction p), by byte of the selection: the
    // arguments of the selected instructions, and those whose previous (next) instruction on the wire is another
    // selected one. An argument of a selected instruction is an input (output) port unless it is in the second.
    using ByteTable = std::array<std::array<uint64_t, 256>, (MAX + 7) / 8>;
    ByteTable args_of_{}, after_selected_{}, before_selected_{};
    std::array<uint64_t, 8> args_on_qubit_{};
    bool symmetric_ = true;     // adjacency is mutual, as on every identity: connected sets need no further test
    bool wide_labels_ = false;  // some qubit label is 8 or more: convexity compares labels as bytes
    std::array<std::array<uint8_t, 2>, MAX> forward_{};   // next instruction per argument
    std::array<std::array<uint8_t, 2>, MAX> backward_{};  // previous instruction per argument
};

}  // namespace morvane
