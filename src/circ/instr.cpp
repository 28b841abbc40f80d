/*
 * Implements the checked construction, the frontier test, the text forms and the serialized forms
 * of the instruction types. The text functions build on each other: a list joins the text of its
 * items, and an instruction's text starts with its gate's display name. The Postcard readers take
 * fields in the order the writers put them, so each pair must change together.
 */
#include "circ/instr.hpp"

#include <bit>

#include "utils/postcard.hpp"

namespace morvane {

Instr32 Instr32::create(Gate16 gate, std::span<const uint8_t> qubits) {
    if (qubits.size() != gate.nqargs())
        fail("Number of qubit arguments does not match gate arity");
    // Compares each pair, so a two-qubit gate on qubits 2, 2 fails here; the count has already
    // been matched to the gate.
    for (size_t i = 0; i < qubits.size(); ++i)
        for (size_t j = i + 1; j < qubits.size(); ++j)
            if (qubits[i] == qubits[j])
                fail("Qubit arguments must be unique");
    return {gate, QArgs16::from_slice(qubits)};
}

// Bits of mask stand for qubits already seen. With mask 0b011, slots 1, 2 give 0b111, since 1 is
// seen and 2 is the lowest clear bit; slots 1, 3 give nullopt.
std::optional<uint8_t> Instr32::pass_mask(uint8_t mask) const {
    for (uint32_t i = 0; i < qargs_.len(); ++i) {
        uint8_t q = qargs_.slot(i);
        if (q < 8 && (mask & (1u << q)))
            continue;
        uint32_t lowest_clear = uint32_t(std::countr_one(mask));
        if (q != lowest_clear)
            return std::nullopt;
        mask |= uint8_t(1u << q);
    }
    return mask;
}

std::string Instr32::to_string() const {
    std::string s = gate_.display_name() + "(";
    for (uint32_t i = 0; i < qargs_.len(); ++i) {
        if (i)
            s += ", ";
        s += std::to_string(qargs_.slot(i));
    }
    return s + ")";
}

std::string join_instrs(std::span<const Instr32> instrs, const char *sep) {
    std::string s;
    for (size_t i = 0; i < instrs.size(); ++i) {
        if (i)
            s += sep;
        s += instrs[i].to_string();
    }
    return s;
}

std::string Argument::debug_string() const {
    std::string s = "Argument { regid: \"";
    for (char c : regid) {
        if (c == '"' || c == '\\')
            s += '\\';
        s += c;
    }
    return s + "\", index: " + std::to_string(index) + " }";
}

namespace {
std::string debug_list(const std::vector<Argument> &args) {
    std::string s = "[";
    for (size_t i = 0; i < args.size(); ++i) {
        if (i)
            s += ", ";
        s += args[i].debug_string();
    }
    return s + "]";
}
}  // namespace

std::string Instruction::to_string() const {
    std::string s = gate.display_name() + " ";
    bool first = true;
    // One `first` flag spans both lists, so a comma also separates the last qubit from the first
    // classical argument.
    for (const auto *list : {&qargs, &cargs}) {
        for (const auto &a : *list) {
            if (!first)
                s += ", ";
            first = false;
            s += a.to_string();
        }
    }
    return s + ";";
}

std::string Instruction::debug_string() const {
    return "Instruction { gate: " + gate.debug_string() + ", qargs: " + debug_list(qargs) +
           ", cargs: " + debug_list(cargs) + " }";
}

void Postcard<QArgs16>::write(PostcardWriter &w, QArgs16 q) {
    w.write_byte(q.q0);
    w.write_byte(q.q1);
}

QArgs16 Postcard<QArgs16>::read(PostcardReader &r) {
    // Read into a local first: the order in which function arguments are evaluated is unspecified,
    // and two reads in one call could swap the slots.
    uint8_t q0 = r.read_byte();
    return QArgs16(q0, r.read_byte());
}

void Postcard<Instr32>::write(PostcardWriter &w, Instr32 i) {
    w.write(i.gate());
    w.write(i.qargs());
}

Instr32 Postcard<Instr32>::read(PostcardReader &r) {
    Gate16 g = r.read<Gate16>();
    return Instr32(g, r.read<QArgs16>());
}

}  // namespace morvane
