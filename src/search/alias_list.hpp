#pragma once

// Persistent instruction lists with shared tails: the circuits of a breadth-first search share their prefixes, so a
// circuit is one pointer to its last cell. Cells live in an arena that is released as a whole.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "circ/instr.hpp"

namespace morvane {

struct AliasCons;

/// A persistent list of instructions: Nil, or a cell holding the LAST instruction and the list before it.
class AliasList {
  public:
    /// The empty list (Nil).
    constexpr AliasList() = default;
    constexpr explicit AliasList(const AliasCons *cell) : cell_(cell) {}

    constexpr bool is_nil() const { return cell_ == nullptr; }
    constexpr const AliasCons *cell() const { return cell_; }
    /// Number of instructions (stored in the head cell, no walk).
    inline uint32_t len() const;
    /// Replaces out with the instructions in circuit order (first to last); reuses out's storage.
    inline void collect(std::vector<Instr32> &out) const;
    /// The instructions in circuit order.
    std::vector<Instr32> to_vec() const {
        std::vector<Instr32> out;
        collect(out);
        return out;
    }

    constexpr bool operator==(const AliasList &) const = default;

  private:
    const AliasCons *cell_ = nullptr;
};

/// One cell: the last instruction of a circuit and the circuit without it.
struct AliasCons {
    Instr32 head;
    uint32_t len;
    AliasList tail;
};

uint32_t AliasList::len() const { return cell_ ? cell_->len : 0; }

void AliasList::collect(std::vector<Instr32> &out) const {
    out.resize(len());
    size_t i = out.size();
    for (const AliasCons *c = cell_; c; c = c->tail.cell())
        out[--i] = c->head;
}

/// Owner of list cells: cells keep their address for the arena's life and are released together with it.
class AliasArena {
  public:
    AliasArena() = default;
    AliasArena(const AliasArena &) = delete;
    AliasArena &operator=(const AliasArena &) = delete;

    /// A new cell { head, tail } as a list.
    AliasList cons(Instr32 head, AliasList tail) {
        if (used_ == capacity_)
            grow();
        AliasCons *c = &chunks_.back()[used_++];
        *c = AliasCons{head, tail.len() + 1, tail};
        ++cells_;
        return AliasList(c);
    }
    /// Number of cells made so far.
    size_t cells() const { return cells_; }

  private:
    void grow() {
        // Geometric chunks: a search of a million circuits makes about twenty allocations for its cells.
        capacity_ = capacity_ == 0 ? 256 : std::min<size_t>(capacity_ * 2, size_t(1) << 16);
        chunks_.push_back(std::make_unique<AliasCons[]>(capacity_));
        used_ = 0;
    }

    std::vector<std::unique_ptr<AliasCons[]>> chunks_;
    size_t used_ = 0;
    size_t capacity_ = 0;
    size_t cells_ = 0;
};

}  // namespace morvane
