#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "circ/gate.hpp"
#include "circ/qargs.hpp"
#include "groups/permutation.hpp"

namespace morvane {

/// A gate on up to two qubits in one 32-bit word: gate index in the low 16 bits, then slot 0, then slot 1.
/// Ordered by qubit slots first, then by gate index.
struct Instr32 {
    Gate16 gate_;
    QArgs16 qargs_;

    constexpr Instr32() = default;
    constexpr Instr32(Gate16 g, QArgs16 q) : gate_(g), qargs_(q) {}

    /// Validated construction: as many distinct qubits as the gate takes.
    static Instr32 create(Gate16 gate, std::span<const uint8_t> qubits);

    constexpr Gate16 gate() const { return gate_; }
    constexpr QArgs16 qargs() const { return qargs_; }

    constexpr uint8_t arg_mask() const {
        uint8_t m = 0;
        if (qargs_.q0 != QArgs16::NONE)
            m |= uint8_t(1u << (qargs_.q0 & 7));
        if (qargs_.q1 != QArgs16::NONE)
            m |= uint8_t(1u << (qargs_.q1 & 7));
        return m;
    }
    constexpr bool disjoint(Instr32 other) const { return (arg_mask() & other.arg_mask()) == 0; }
    constexpr uint8_t largest_qubit() const {
        uint8_t m = 0;
        if (qargs_.q0 != QArgs16::NONE && qargs_.q0 > m)
            m = qargs_.q0;
        if (qargs_.q1 != QArgs16::NONE && qargs_.q1 > m)
            m = qargs_.q1;
        return m;
    }
    constexpr std::optional<uint32_t> position_of_qubit(uint8_t q) const {
        if (qargs_.q0 != QArgs16::NONE && qargs_.q0 == q)
            return 0;
        if (qargs_.q1 != QArgs16::NONE && qargs_.q1 == q)
            return 1;
        return std::nullopt;
    }
    Instr32 apply_permutation(Permut32 perm) const {
        QArgs16 q = qargs_;
        if (q.q0 != QArgs16::NONE)
            q.q0 = uint8_t(perm.at(q.q0));
        if (q.q1 != QArgs16::NONE)
            q.q1 = uint8_t(perm.at(q.q1));
        return {gate_, q};
    }
    Instr32 permut(Permut32 perm) const { return apply_permutation(perm); }
    Instr32 adjoint() const { return {gate_.adjoint(), qargs_}; }
    /// Frontier test: accepts the instruction only if it introduces new qubits in the order 0, 1, 2, ...
    std::optional<uint8_t> pass_mask(uint8_t mask) const;

    constexpr uint32_t raw() const { return uint32_t(gate_.idx) | uint32_t(qargs_.raw()) << 16; }

    std::string to_string() const;

    constexpr bool operator==(const Instr32 &) const = default;
    constexpr std::strong_ordering operator<=>(const Instr32 &o) const {
        if (auto c = qargs_ <=> o.qargs_; c != 0)
            return c;
        return gate_.idx <=> o.gate_.idx;
    }
};

/// The gate (display text), then the qubit slots (two bytes).
template <>
struct Postcard<Instr32> {
    static void write(PostcardWriter &w, Instr32 i);
    static Instr32 read(PostcardReader &r);
};

/// The display forms of the instructions joined by `sep`, e.g. "h(0) cx(0, 1)".
std::string join_instrs(std::span<const Instr32> instrs, const char *sep);

/// A named register argument such as q[0].
struct Argument {
    std::string regid;
    uint64_t index = 0;

    std::string to_string() const { return regid + "[" + std::to_string(index) + "]"; }
    std::string debug_string() const;
    bool operator==(const Argument &) const = default;
};

/// A gate with explicit quantum and classical register arguments.
struct Instruction {
    Gate16 gate;
    std::vector<Argument> qargs;
    std::vector<Argument> cargs;

    std::string to_string() const;
    std::string debug_string() const;
    bool operator==(const Instruction &) const = default;
};

}  // namespace morvane

template <>
struct std::hash<morvane::Instr32> {
    size_t operator()(const morvane::Instr32 &i) const noexcept { return std::hash<uint32_t>()(i.raw()); }
};
