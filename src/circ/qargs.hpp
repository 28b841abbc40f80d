/*
 * Holds the qubit arguments of one instruction in two bytes, the count being implied by which
 * slots hold 255 rather than stored. Length and indexing rely on slot 1 being filled only when
 * slot 0 is.
 */
#pragma once

#include <compare>
#include <cstdint>
#include <span>

#include "utils/failure.hpp"
#include "utils/postcard_fwd.hpp"

namespace morvane {

/// Two one-byte qubit slots; 255 marks an absent slot.
struct QArgs16 {
    static constexpr uint8_t NONE = 255;
    uint8_t q0 = NONE;
    uint8_t q1 = NONE;

    constexpr QArgs16() = default;
    constexpr QArgs16(uint8_t a, uint8_t b) : q0(a), q1(b) {}

    static QArgs16 from_slice(std::span<const uint8_t> qubits) {
        if (qubits.size() > 2)
            fail("Instructions take at most two qubit arguments");
        QArgs16 r;
        if (qubits.size() > 0)
            r.q0 = qubits[0];
        if (qubits.size() > 1)
            r.q1 = qubits[1];
        return r;
    }

    constexpr uint32_t len() const { return q0 == NONE ? 0 : (q1 == NONE ? 1 : 2); }
    // Asking for 255 gives false, even though an absent slot holds that value.
    constexpr bool contains(uint8_t q) const { return (q0 == q && q0 != NONE) || (q1 == q && q1 != NONE); }
    uint8_t operator[](uint32_t i) const {
        if (i >= len())
            fail("Index out of bounds");
        return i == 0 ? q0 : q1;
    }
    // Has no bounds check, unlike operator[]: an absent slot reads as 255.
    constexpr uint8_t slot(uint32_t i) const { return i == 0 ? q0 : q1; }

    constexpr uint16_t raw() const { return uint16_t(q0) | uint16_t(q1) << 8; }
    constexpr bool operator==(const QArgs16 &) const = default;
    // An absent slot sorts last, so (3) follows (3, 7). Sorting by raw() differs, as q0 is its low
    // byte.
    constexpr std::strong_ordering operator<=>(const QArgs16 &o) const {
        if (auto c = q0 <=> o.q0; c != 0)
            return c;
        return q1 <=> o.q1;
    }
};

/// Two bytes: slot 0 then slot 1, 255 for an absent slot.
template <>
struct Postcard<QArgs16> {
    static void write(PostcardWriter &w, QArgs16 q);
    static QArgs16 read(PostcardReader &r);
};

}  // namespace morvane
