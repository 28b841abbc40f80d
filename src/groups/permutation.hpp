#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "utils/failure.hpp"
#include "utils/postcard_fwd.hpp"

namespace morvane {

/// A relabelling of up to eight qubits: entry i in bits 3i..3i+2, the length in bits 24..27.
/// Compared, ordered and hashed as the raw word. (a * b)[i] = a[b[i]]: b applies first.
struct Permut32 {
    uint32_t raw = 0;

    static constexpr uint32_t MAX_LEN = 8;

    constexpr Permut32() = default;
    constexpr explicit Permut32(uint32_t raw_word) : raw(raw_word) {}

    static constexpr Permut32 identity(uint32_t n) {
        uint32_t r = n << 24;
        for (uint32_t i = 0; i < n && i < MAX_LEN; ++i)  // a length taken from an unchecked word stays in the word
            r |= i << (3 * i);
        return Permut32(r);
    }

    constexpr uint32_t len() const { return (raw >> 24) & 0xf; }
    uint32_t at(uint32_t idx) const {
        MORVANE_ASSERT(idx < 8);
        return get(idx);
    }
    /// Entry without the bounds check, for hot loops whose index is known to be below 8. Shifts in 64 bits, so an
    /// unvalidated word (read from a file) whose length field says 9..15 still gives defined results.
    constexpr uint32_t get(uint32_t idx) const { return uint32_t(uint64_t(raw) >> (3 * idx)) & 7; }
    void set(uint32_t idx, uint32_t v) {
        MORVANE_ASSERT(idx < 8);
        put(idx, v);
    }
    constexpr void put(uint32_t idx, uint32_t v) {
        uint64_t r = (uint64_t(raw) & ~(uint64_t(7) << (3 * idx))) | (uint64_t(v & 7) << (3 * idx));
        raw = uint32_t(r);
    }
    constexpr void set_len(uint32_t n) { raw = (raw & 0x00ffffffu) | ((n & 0xf) << 24); }

    bool is_identity() const;
    /// Whether the length is at most 8 and entries 0..n-1 are a permutation of 0..n-1 (words read from files and
    /// Python forms are stored without this check; the unused bits are not looked at).
    bool is_permutation() const;
    /// is_permutation() with every bit beyond the entries in use clear: the only words this module writes.
    bool is_canonical_word() const {
        return (raw >> 28) == 0 && (uint64_t(raw & 0xffffff) >> (3 * len())) == 0 && is_permutation();
    }

    Permut32 inverse() const;
    Permut32 inv() const { return inverse(); }
    Permut32 operator*(Permut32 other) const;

    /// Extends the shorter of the two with identity entries up to the longer length.
    static std::pair<Permut32, Permut32> coordinate_permute(Permut32 a, Permut32 b);
    Permut32 shrink(uint32_t k) const;
    void swap_inputs(uint32_t a, uint32_t b);
    uint8_t permut_bv(uint8_t bv) const;
    /// Swap pairs (a, b), a < b, whose swap gates realise this permutation.
    std::vector<std::pair<uint8_t, uint8_t>> generate_swaps() const;

    /// Validated construction: values below 8 and pairwise distinct.
    static Permut32 from_iter(std::span<const uint32_t> values);
    static Permut32 from_iter_unchecked(std::span<const uint32_t> values);
    static Permut32 from_iter_with_ext(uint32_t n, std::span<const uint32_t> values);
    /// All n! permutations of length n in the order of Heap's algorithm.
    static const std::vector<Permut32> &all(uint32_t n);

    std::string to_string() const;

    constexpr auto operator<=>(const Permut32 &) const = default;
};

struct Permut32Iter {
    Permut32 perm;
    uint8_t idx = 0;
    bool next(uint32_t &out) {
        if (idx >= perm.len())
            return false;
        out = perm.get(idx++);
        return true;
    }
};

/// Fails unless p.is_canonical_word() (values loaded from files are taken as stored, so they are checked where they
/// are used).
void check_permutation_word(Permut32 p);

/// Sorting networks, one row per length 0..8, each pair (a, b) with a < b.
const std::vector<std::pair<uint8_t, uint8_t>> &swap_network(uint32_t n);

/// LEB128 of the raw word (4 bytes once the length field is set); read back as stored, without validation.
template <>
struct Postcard<Permut32> {
    static void write(PostcardWriter &w, Permut32 p);
    static Permut32 read(PostcardReader &r);
};

}  // namespace morvane

template <>
struct std::hash<morvane::Permut32> {
    size_t operator()(const morvane::Permut32 &p) const noexcept { return std::hash<uint32_t>()(p.raw); }
};
