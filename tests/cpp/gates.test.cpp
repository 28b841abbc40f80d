/*
 * Checks the gate kernels, the index arithmetic beneath them and general matrix multiplication on
 * state vectors. Index helpers are compared with hand-worked bit patterns, the kernel table with
 * the functions it must return, and a three-qubit product with a direct sum over basis states. Two
 * bit orders meet here: qubit q is bit q of an amplitude index, while the first qubit of a gate's
 * list is the most significant bit of its matrix index.
 */
#include <random>
#include <vector>

#include "check.hpp"
#include "state/gates.hpp"
#include "state/indices.hpp"

using namespace morvane;

namespace {
std::vector<uint8_t> Q(std::initializer_list<uint8_t> q) { return std::vector<uint8_t>(q); }
}  // namespace

// Bits at and above the position move up by one and a zero fills the gap: 0b1011 at position 2
// keeps the low 11, shifts the high 10 and gives 0b10011.
TEST(gates, insert_bit) {
    CHECK_EQ(insert_bit(0b1011, 0), 0b10110u);
    CHECK_EQ(insert_bit(0b1011, 2), 0b10011u);
    CHECK_EQ(insert_bit(0b1011, 4), 0b1011u);
}

TEST(gates, qubit_matrix_indices_partition_the_state_with_the_first_qubit_most_significant) {
    const uint8_t qubits[3] = {4, 0, 2};
    QubitMatrixIndices<3> idx(qubits);
    CHECK_EQ(idx.offset[0b100], 1u << 4);
    CHECK_EQ(idx.offset[0b010], 1u << 0);
    CHECK_EQ(idx.offset[0b001], 1u << 2);
    // Two free qubits give 4 bases, with 8 offsets each. Together they must hit each of the 32
    // amplitudes exactly once.
    std::vector<int> seen(32, 0);
    for (uint32_t b = 0; b < 4; ++b)
        for (uint32_t k = 0; k < 8; ++k)
            ++seen[idx.base(b) + idx.offset[k]];
    for (int s : seen)
        CHECK_EQ(s, 1);
    CHECK_EQ(idx.base(0b11), 0b01010u);  // b with zero bits inserted at 0, 2 and 4
}

TEST(gates, kernel_table_holds_the_nine_gates) {
    CHECK(gate_kernel(gates::H()) == &perform_h_gate);
    CHECK(gate_kernel(gates::X()) == &perform_x_gate);
    CHECK(gate_kernel(gates::Z()) == &perform_z_gate);
    CHECK(gate_kernel(gates::T()) == &perform_t_gate);
    CHECK(gate_kernel(gates::TDG()) == &perform_tdg_gate);
    CHECK(gate_kernel(gates::S()) == &perform_s_gate);
    CHECK(gate_kernel(gates::SDG()) == &perform_sdg_gate);
    CHECK(gate_kernel(gates::SWAP()) == &perform_swap_gate);
    CHECK(gate_kernel(gates::CX()) == &perform_cx_gate);
    size_t with_kernel = 0;
    // Counting over indices 0 to 22 rules out a kernel for any gate in that range beyond the nine
    // named above.
    for (uint16_t g = 0; g < 23; ++g)
        with_kernel += gate_kernel(Gate16(g)) != nullptr;
    CHECK_EQ(with_kernel, 9u);
    CHECK(gate_kernel(Gate16(60000)) == nullptr);
}

TEST(gates, wrong_qubit_lists_fail) {
    StateVec s = StateVec::zeros(2);
    CHECK_FAILS(perform_h_gate(s, Q({0, 1})),
                "The qubit list of the h kernel could not be taken as a list of length 1: it has length 2");
    CHECK_FAILS(perform_cx_gate(s, Q({0})),
                "The qubit list of the cx kernel could not be taken as a list of length 2: it has length 1");
    CHECK_FAILS(perform_x_gate(s, Q({2})),
                "index out of bounds: qubit 2 is outside a state of 2 qubits (the len is 4)");
    StateVec one = StateVec::zeros(0);
    CHECK_FAILS(apply(one, Q({0}), gates::H()),
                "index out of bounds: qubit 0 is outside a state of 0 qubits (the len is 1)");
    CHECK_FAILS(apply(one, Q({0}), Gate16(1)),
                "index out of bounds: qubit 0 is outside a state of 0 qubits (the len is 1)");
    CHECK_FAILS(perform_swap_gate(s, Q({1, 1})), "Qubit arguments must be unique");
    GateMatrix m2(2, 2, {1, 0, 0, 1});
    CHECK_FAILS(multiply(s, Q({0, 1}), m2), "assertion failed: matrix.nrows() == 4 && matrix.ncols() == 4");
    CHECK_FAILS(multiply(s, Q({0}), GateMatrix(4, 4)), "assertion failed: matrix.nrows() == 2 && matrix.ncols() == 2");
    // A 1x1 matrix has the right shape for no qubits, so the failure comes from the qubit count
    // itself.
    CHECK_FAILS(multiply(s, Q({}), GateMatrix(1, 1)), "Unsupported number of qubits: 0");
    CHECK_FAILS(apply(s, Q({0}), Gate16(60000)), "Gate index 60000 is not in the gate table");
}

TEST(gates, three_qubit_matrices_multiply_with_the_first_qubit_most_significant) {
    // A random 8x8 matrix on qubits (2, 0, 1) of a 4-qubit state against a direct sum over basis states.
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<double> dist(-1, 1);
    GateMatrix m(8, 8);
    for (auto &z : m.data)
        z = {dist(gen), dist(gen)};
    StateVec s = StateVec::zeros(4);
    for (uint32_t i = 0; i < 16; ++i)
        s.set(i, {dist(gen), dist(gen)});
    const uint8_t qubits[3] = {2, 0, 1};
    StateVec expected = StateVec::zeros(4);
    for (uint32_t i = 0; i < 16; ++i) {
        // Bits 2, 0 and 1 of i become matrix bits 2, 1 and 0, so i = 0b0001 gives row 0b010.
        uint32_t row = (i >> 2 & 1) << 2 | (i >> 0 & 1) << 1 | (i >> 1 & 1);
        std::complex<double> sum = 0;
        for (uint32_t col = 0; col < 8; ++col) {
            // The reverse mapping keeps bit 3, which the matrix does not act on, and puts the
            // column bits back at qubits 2, 0 and 1.
            uint32_t j = (i & ~7u) | (col >> 2 & 1) << 2 | (col >> 1 & 1) << 0 | (col & 1) << 1;
            sum += m(row, col) * s.at(j);
        }
        expected.set(i, sum);
    }
    // multiply overwrites s, so the expected sums have to be finished first.
    multiply(s, qubits, m);
    for (uint32_t i = 0; i < 16; ++i)
        CHECK(std::abs(s.at(i) - expected.at(i)) < 1e-12);
}
