/*
 * Checks that an identity circuit finds, for the qubits of an instruction, the next or previous
 * instruction on the same wire, and how it fails where there is none.
 */
#include "check.hpp"
#include "identity/idcircuit.hpp"

using namespace morvane;

namespace {

Instr32 I(const char *gate, std::initializer_list<uint8_t> qubits) {
    return Instr32::create(Gate16::named(gate), std::vector<uint8_t>(qubits));
}

}  // namespace

// Only a circuit that bypasses the identity check can have a wire without a neighbour.
TEST(idcircuit, wire_without_neighbour_fails_with_the_partial_list) {
    IdentityCirc broken(Circ::create({I("h", {0}), I("h", {1})}, Permut32::identity(2)));
    broken.circ.perm = Permut32::from_iter(std::vector<uint32_t>{1, 0});
    // The number in the message is 2^64 - 1, the largest 64-bit value.
    CHECK_FAILS(broken.qargs_forward(0), "Identity { h(0) h(1) (1 0) } [18446744073709551615]");
    CHECK_FAILS(broken.qargs_backward(1), "Identity { h(0) h(1) (1 0) } [18446744073709551615]");
}

TEST(idcircuit, instructions_without_qubits_have_no_neighbours) {
    Gate16 phase = Gate16::create("phase0", {}, GateMatrix(1, 1, {Complex(0.0, 1.0)}));
    IdentityCirc id(Circ::create({Instr32(phase, QArgs16()), I("x", {0}), I("x", {0})}, Permut32::identity(1)));
    CHECK_EQ(id.qargs_forward(0).size(), size_t(0));
    CHECK_EQ(id.qargs_backward(0).size(), size_t(0));
    // The search wraps round the end and passes over instruction 0, which touches no qubit, so x
    // at index 2 finds index 1.
    CHECK_EQ(id.qargs_forward(2)[0], size_t(1));
}
