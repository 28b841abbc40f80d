/*
 * Keeps an ordering of qubits with classes of ties, and lists the permutations that only reorder
 * qubits within their classes. An ordering is reduced to a permutation plus a mask of tied
 * neighbours, and the mask selects a row of a table shared by all callers.
 */
#include "state/order_info.hpp"

#include <mutex>
#include <vector>

namespace morvane {

namespace {

constexpr uint32_t TABLE_POSITIONS = 8;
// Eight positions have seven neighbouring pairs, hence 128 masks.
constexpr uint32_t TABLE_ROWS = 1u << (TABLE_POSITIONS - 1);

/// EQMASK_TO_PERMS: every row in one flat list, row m at rows[offsets[m] .. offsets[m + 1]).
struct EqmaskTable {
    std::vector<Permut32> perms;
    std::vector<size_t> offsets;

    EqmaskTable() {
        const std::vector<Permut32> &all = Permut32::all(TABLE_POSITIONS);
        offsets.push_back(0);
        for (uint32_t m = 0; m < TABLE_ROWS; ++m) {
            // Numbers the classes from left to right: mask 5 (bits 0 and 2) gives 0, 0, 1, 1, 2,
            // 3, 4, 5, and 4 permutations keep it.
            uint32_t cls[TABLE_POSITIONS];
            cls[0] = 0;
            for (uint32_t j = 1; j < TABLE_POSITIONS; ++j)
                cls[j] = (m >> (j - 1)) & 1 ? cls[j - 1] : cls[j - 1] + 1;
            for (Permut32 p : all) {
                bool keeps = true;
                for (uint32_t i = 0; i < TABLE_POSITIONS && keeps; ++i)
                    keeps = cls[p.get(i)] == cls[i];
                if (keeps)
                    perms.push_back(p);
            }
            offsets.push_back(perms.size());
        }
    }
};

}  // namespace

std::span<const Permut32> eqmask_to_perms(uint32_t mask) {
    static std::once_flag once;
    static const EqmaskTable *table;
    // The table is built once, even with several threads calling, and never freed, so the returned
    // spans stay valid.
    std::call_once(once, [] { table = new EqmaskTable(); });
    if (mask >= TABLE_ROWS)
        fail_index(mask, TABLE_ROWS);
    return std::span<const Permut32>(table->perms).subspan(table->offsets[mask],
                                                            table->offsets[mask + 1] - table->offsets[mask]);
}

OrderInfo::OrderInfo(uint32_t size) {
    if (size > MAX_QUBITS)
        fail("An ordering holds at most " + std::to_string(MAX_QUBITS) + " qubits, got " + std::to_string(size));
    n_ = uint8_t(size);
    for (uint32_t i = 0; i < size; ++i)
        permut_[i] = uint8_t(i);
    eq_classes_[0] = uint8_t(size);
    n_classes_ = 1;
}

std::optional<uint32_t> OrderInfo::first_eqclass_after(uint32_t idx) const {
    for (uint32_t c = idx; c < n_classes_; ++c)
        if (eq_classes_[c] - class_start(c) > 1)
            return c;
    return std::nullopt;
}

std::pair<Permut32, uint8_t> OrderInfo::as_bits() const {
    if (n_ < 2)
        return {Permut32::identity(n_), 0};
    uint32_t values[MAX_QUBITS];
    for (uint32_t i = 0; i < n_; ++i)
        values[i] = permut_[i];
    Permut32 p = Permut32::from_iter(std::span<const uint32_t>(values, n_));
    // Starts with bits 1 to n-1 set, clears the bit where each class ends, then shifts down by
    // one. For n = 4 and ends 2 and 4, 1110 becomes 1010 and then 101: positions 0, 1 and 2, 3 are
    // tied.
    uint64_t mask = (uint64_t(1) << n_) - 2;
    for (uint32_t c = 0; c < n_classes_; ++c)
        mask &= ~(uint64_t(1) << eq_classes_[c]);
    return {p, uint8_t(mask >> 1)};
}

PermCandidates OrderInfo::as_perms() const {
    auto [p, mask] = as_bits();
    return PermCandidates(p, eqmask_to_perms(mask));
}

}  // namespace morvane
