/*
 * Implements the algebra of permutations packed into one word: inverting, composing, resizing,
 * enumerating and breaking them into swaps. Most builders fill a zero word with put() and record
 * the length with set_len(); these touch separate bits while the index is below 8, so their order
 * is free. Postcard reads accept any word, so a length field may hold up to 15 until a check
 * rejects it. The swap networks and the lists of all permutations are built once and then shared
 * read-only.
 */
#include "groups/permutation.hpp"

#include <cstdio>
#include <mutex>

#include "utils/postcard.hpp"

namespace morvane {

// Length 0 counts as the identity; a length above 8 cannot, since get() yields at most 7.
bool Permut32::is_identity() const {
    uint32_t n = len();
    for (uint32_t i = 0; i < n; ++i)
        if (get(i) != i)
            return false;
    return true;
}

bool Permut32::is_permutation() const {
    const uint32_t n = len();
    if (n > MAX_LEN)
        return false;
    // Each entry sets one bit, so n entries fill the low n bits only if they are distinct and
    // below n: (0 2 2) gives 0b101, not 0b111.
    uint32_t values = 0;
    for (uint32_t i = 0; i < n; ++i)
        values |= 1u << get(i);
    return values == (1u << n) - 1;
}

void check_permutation_word(Permut32 p) {
    if (!p.is_canonical_word()) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08x", p.raw);
        fail(std::string("Invalid permutation word ") + hex +
             ": its entries must be a permutation of 0..n-1 for a length n of at most 8");
    }
}

// Entry i with value v becomes entry v with value i: (1 2 0) inverts to (2 0 1). This needs a true
// permutation, as a repeated value would overwrite an entry and leave another at 0.
Permut32 Permut32::inverse() const {
    uint32_t n = len();
    Permut32 r;
    r.set_len(n);
    for (uint32_t i = 0; i < n; ++i)
        r.put(get(i), i);
    return r;
}

Permut32 Permut32::operator*(Permut32 other) const {
    if (len() != other.len())
        fail("assertion failed: self.len() == other.len()");
    uint32_t n = len();
    Permut32 r;
    r.set_len(n);
    // The order of the factors matters: (1 2 0) * (0 2 1) is (1 0 2), the reverse product (2 1 0).
    for (uint32_t i = 0; i < n; ++i)
        r.put(i, get(other.get(i)));
    return r;
}

std::pair<Permut32, Permut32> Permut32::coordinate_permute(Permut32 a, Permut32 b) {
    auto extend = [](Permut32 p, uint32_t n) {
        // Runs before set_len() because it starts from the old length: (1 0) extended to 4 becomes
        // (1 0 2 3).
        for (uint32_t i = p.len(); i < n; ++i)
            p.put(i, i);
        p.set_len(n);
        return p;
    };
    if (a.len() < b.len())
        a = extend(a, b.len());
    else if (b.len() < a.len())
        b = extend(b, a.len());
    return {a, b};
}

// Keeps the first k entries as they are, so the result need not be a permutation: (2 0 1) shrunk
// to 2 is (2 0).
Permut32 Permut32::shrink(uint32_t k) const {
    Permut32 r;
    for (uint32_t i = 0; i < k && i < 8; ++i)
        r.put(i, get(i));
    r.set_len(k);
    return r;
}

void Permut32::swap_inputs(uint32_t a, uint32_t b) {
    uint32_t va = at(a), vb = at(b);
    put(a, vb);
    put(b, va);
}

// Moves bit i to bit get(i) and drops bits at or beyond the length: (1 2 0) turns 0b011 into
// 0b110.
uint8_t Permut32::permut_bv(uint8_t bv) const {
    uint32_t n = len();
    uint8_t r = 0;
    for (uint32_t i = 0; i < n; ++i)
        if (bv & (1u << i))
            r |= uint8_t(1u << get(i));
    return r;
}

const std::vector<std::pair<uint8_t, uint8_t>> &swap_network(uint32_t n) {
    static const std::array<std::vector<std::pair<uint8_t, uint8_t>>, 9> NETWORKS = {{
        {},
        {},
        {{0, 1}},
        {{0, 2}, {0, 1}, {1, 2}},
        {{0, 2}, {1, 3}, {0, 1}, {2, 3}, {1, 2}},
        {{0, 3}, {1, 4}, {0, 2}, {1, 3}, {0, 1}, {2, 4}, {1, 2}, {3, 4}, {2, 3}},
        {{0, 5}, {1, 3}, {2, 4}, {1, 2}, {3, 4}, {0, 3}, {2, 5}, {0, 1}, {2, 3}, {4, 5}, {1, 2}, {3, 4}},
        {{0, 6}, {2, 3}, {4, 5}, {0, 2}, {1, 4}, {3, 6}, {0, 1}, {2, 5}, {3, 4}, {1, 2}, {4, 6}, {2, 3}, {4, 5},
         {1, 2}, {3, 4}, {5, 6}},
        // Batcher-style 19-comparator network for eight inputs.
        {{0, 2}, {1, 3}, {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}, {0, 1}, {2, 3}, {4, 5}, {6, 7},
         {2, 4}, {3, 5}, {1, 4}, {3, 6}, {1, 2}, {3, 4}, {5, 6}},
    }};
    MORVANE_ASSERT(n <= 8);
    return NETWORKS[n];
}

// Sorts a copy of the entries with the network and records only the pairs that really swapped, in
// order. (2 0 1) yields (0, 2) then (0, 1); the identity yields none.
std::vector<std::pair<uint8_t, uint8_t>> Permut32::generate_swaps() const {
    Permut32 s = *this;
    std::vector<std::pair<uint8_t, uint8_t>> out;
    for (auto [a, b] : swap_network(len())) {
        if (s.get(a) > s.get(b)) {
            uint32_t va = s.get(a);
            s.put(a, s.get(b));
            s.put(b, va);
            out.emplace_back(a, b);
        }
    }
    return out;
}

Permut32 Permut32::from_iter(std::span<const uint32_t> values) {
    uint32_t seen = 0;
    Permut32 r;
    uint32_t i = 0;
    for (uint32_t v : values) {
        // Must precede the shift by v. Together with the uniqueness check it also caps the entries
        // at eight, which keeps put() in range.
        if (v >= 8)
            fail("Permutation values must be less than 8");
        if (seen & (1u << v))
            fail("Permutation values must be unique");
        seen |= 1u << v;
        r.put(i++, v);
    }
    r.set_len(i);
    return r;
}

Permut32 Permut32::from_iter_unchecked(std::span<const uint32_t> values) {
    Permut32 r;
    uint32_t i = 0;
    for (uint32_t v : values) {
        // Entries past the eighth are dropped but still counted in the length.
        if (i < 8)
            r.put(i, v);
        ++i;
    }
    r.set_len(i);
    return r;
}

Permut32 Permut32::from_iter_with_ext(uint32_t n, std::span<const uint32_t> values) {
    MORVANE_ASSERT(n <= 8);
    uint32_t taken = 0;
    Permut32 r;
    uint32_t i = 0;
    for (uint32_t v : values) {
        if (i >= n)
            break;
        if (v >= 8)
            fail("Permutation values must be less than 8");
        if (taken & (1u << v))
            fail("Permutation values must be unique");
        taken |= 1u << v;
        r.put(i++, v);
    }
    for (; i < n; ++i) {
        uint32_t v = i;
        // A free position keeps its own index, otherwise it takes the smallest unused value: n = 4
        // with the single value 2 gives (2 1 0 3). At most seven values are taken here, so the
        // scan ends below 8.
        if (taken & (1u << v)) {
            v = 0;
            while (taken & (1u << v))
                ++v;
        }
        taken |= 1u << v;
        r.put(i, v);
    }
    r.set_len(n);
    return r;
}

namespace {

std::vector<Permut32> heap_row(uint32_t n) {
    std::vector<Permut32> row;
    std::array<uint32_t, 8> d{};
    for (uint32_t i = 0; i < n; ++i)
        d[i] = i;
    auto emit = [&] {
        Permut32 p;
        for (uint32_t i = 0; i < n; ++i)
            p.put(i, d[i]);
        p.set_len(n);
        row.push_back(p);
    };
    // c[k] counts the swaps made into position k + 1, replacing recursion. For n = 3 the order is
    // (0 1 2), (1 0 2), (2 0 1), (0 2 1), (1 2 0), (2 1 0).
    std::array<uint8_t, 15> c{};
    emit();
    uint32_t k = 0;
    while (k + 1 < n) {
        if (c[k] <= k) {
            uint32_t j = (k % 2 == 0) ? c[k] : 0;
            std::swap(d[j], d[k + 1]);
            ++c[k];
            k = 0;
            emit();
        } else {
            c[k] = 0;
            ++k;
        }
    }
    return row;
}

}  // namespace

const std::vector<Permut32> &Permut32::all(uint32_t n) {
    static std::array<std::vector<Permut32>, 9> rows;
    static std::once_flag once;
    // The first call builds every length, 46234 permutations in all, whatever n is; concurrent
    // callers wait for it.
    std::call_once(once, [] {
        for (uint32_t i = 0; i <= 8; ++i)
            rows[i] = heap_row(i);
    });
    MORVANE_ASSERT(n <= 8);
    return rows[n];
}

std::string Permut32::to_string() const {
    std::string s = "(";
    for (uint32_t i = 0; i < len(); ++i) {
        if (i)
            s += ' ';
        s += char('0' + get(i));
    }
    s += ')';
    return s;
}

void Postcard<Permut32>::write(PostcardWriter &w, Permut32 p) { w.write_u32(p.raw); }

Permut32 Postcard<Permut32>::read(PostcardReader &r) { return Permut32(r.read_u32()); }

}  // namespace morvane
