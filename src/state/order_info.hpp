#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "groups/permutation.hpp"
#include "utils/failure.hpp"

namespace morvane {

/// The permutations of eight positions that map every class of a 7-bit equality mask into itself (position j+1
/// joins the class of position j when bit j is set), in the order of Permut32::all(8). Row m, for m < 16, lists
/// exactly the permutations of five positions in the order of Permut32::all(5). Masks of 128 or more fail.
std::span<const Permut32> eqmask_to_perms(uint32_t mask);

/// The canonical orders compatible with an OrderInfo: entry k is base * row[k] shortened to n entries.
class PermCandidates {
  public:
    PermCandidates(Permut32 base, std::span<const Permut32> row) : base_(base), row_(row) {}
    size_t size() const { return row_.size(); }
    Permut32 operator[](size_t k) const { return base_ * row_[k].shrink(base_.len()); }

    class iterator {
      public:
        iterator(const PermCandidates *c, size_t k) : c_(c), k_(k) {}
        Permut32 operator*() const { return (*c_)[k_]; }
        iterator &operator++() {
            ++k_;
            return *this;
        }
        bool operator==(const iterator &o) const { return k_ == o.k_; }

      private:
        const PermCandidates *c_;
        size_t k_;
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, row_.size()}; }

  private:
    Permut32 base_;
    std::span<const Permut32> row_;
};

/// An ordering of n qubits with equality classes: permut[i] is the qubit at sorted position i, and eq_classes
/// holds the exclusive end positions of the classes, strictly increasing, the last being n.
class OrderInfo {
  public:
    static constexpr uint32_t MAX_QUBITS = 32;

    /// One class holding qubits 0..size-1 in natural order.
    explicit OrderInfo(uint32_t size);

    uint32_t size() const { return n_; }
    std::span<const uint8_t> permut() const { return {permut_, n_}; }
    std::span<const uint8_t> eq_classes() const { return {eq_classes_, n_classes_}; }
    uint32_t n_eqclasses() const { return n_classes_; }
    /// True when some class holds more than one qubit.
    bool has_eq() const { return first_eqclass().has_value(); }
    std::optional<uint32_t> first_eqclass() const { return first_eqclass_after(0); }
    /// The first class at or after `idx` with more than one qubit.
    std::optional<uint32_t> first_eqclass_after(uint32_t idx) const;

    /// Stably sorts class idx by key(qubit) and splits it into consecutive classes of equal keys, in increasing
    /// key order. Keys need == and <.
    template <class Key>
    void sort_eqclass_by_key(uint32_t idx, Key &&key);

    /// The sorted order as a permutation (entry i = permut[i]) and the equality mask: bit j set when positions j
    /// and j+1 share a class. For fewer than two qubits, the identity and 0.
    std::pair<Permut32, uint8_t> as_bits() const;
    /// Every canonical order compatible with the classes, the sorted order itself first.
    PermCandidates as_perms() const;

  private:
    uint32_t class_start(uint32_t idx) const { return idx == 0 ? 0 : eq_classes_[idx - 1]; }

    uint8_t n_ = 0;
    uint8_t n_classes_ = 0;
    uint8_t permut_[MAX_QUBITS]{};
    uint8_t eq_classes_[MAX_QUBITS + 1]{};
};

template <class Key>
void OrderInfo::sort_eqclass_by_key(uint32_t idx, Key &&key) {
    if (idx >= n_classes_)
        fail_index(idx, n_classes_);
    uint32_t start = class_start(idx), end = eq_classes_[idx];
    using K = decltype(key(uint32_t(0)));
    K keys[MAX_QUBITS];
    for (uint32_t r = start; r < end; ++r)
        keys[r] = key(uint32_t(permut_[r]));
    // Insertion sort: stable, in place, and the fastest choice for at most a handful of qubits.
    for (uint32_t r = start + 1; r < end; ++r) {
        K k = keys[r];
        uint8_t q = permut_[r];
        uint32_t s = r;
        while (s > start && k < keys[s - 1]) {
            keys[s] = keys[s - 1];
            permut_[s] = permut_[s - 1];
            --s;
        }
        keys[s] = k;
        permut_[s] = q;
    }
    for (uint32_t r = start + 1; r < end; ++r) {
        if (!(keys[r] == keys[r - 1])) {
            for (uint32_t c = n_classes_; c > idx; --c)
                eq_classes_[c] = eq_classes_[c - 1];
            eq_classes_[idx] = uint8_t(r);
            ++n_classes_;
            ++idx;
        }
    }
}

}  // namespace morvane
