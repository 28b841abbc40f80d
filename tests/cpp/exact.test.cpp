/*
 * Checks arithmetic on numbers a + bω + cω² + dω³, with ω = e^(iπ/4) and optional division by
 * powers of √2, and the exact circuit unitaries built on it. Floating point serves as the
 * reference: ring values are turned into complex numbers, and exact matrices are compared with a
 * column-by-column state simulation. Matrices are mostly compared up to one global phase, since an
 * exact form need not carry the phase of the floating-point matrix. Integer results that do not
 * fit must surface as ExactOverflow, and gates without an exact form as a null pointer, an empty
 * optional or NoExactForm.
 */
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "check.hpp"
#include "circ/circuit.hpp"
#include "state/exact.hpp"
#include "state/gates.hpp"
#include "state/state_vec.hpp"

using namespace morvane;

namespace {

using C = std::complex<double>;
// ω = (1 + i)/√2, so ω² = i, ω⁴ = -1 and ω⁸ = 1; the expected values below rest on these
// identities.
const C OMEGA(std::sqrt(0.5), std::sqrt(0.5));

// Evaluates the four coefficients in doubles without calling to_complex, so that it can serve as a
// reference for it. For {1, 0, 1, 0} it gives 1 + ω² = 1 + i.
C value(const ZOmega &z) {
    return double(z.c[0]) + double(z.c[1]) * OMEGA + double(z.c[2]) * OMEGA * OMEGA +
           double(z.c[3]) * OMEGA * OMEGA * OMEGA;
}

// The tolerance is absolute, so callers must loosen it as magnitudes grow.
bool close(C a, C b, double tol = 1e-12) { return std::abs(a - b) <= tol; }

// Each coefficient lies in the closed range [-range, range]. The braces make the four draws run
// left to right, so a fixed seed gives the same number each time.
ZOmega random_z(std::mt19937_64 &gen, int64_t range) {
    std::uniform_int_distribution<int64_t> d(-range, range);
    return ZOmega{{d(gen), d(gen), d(gen), d(gen)}};
}

Gate16 gate(const char *name) { return Gate16::named(name); }

// With q1 left at NONE the instruction has one qubit. Nothing here compares the number of qubits
// with what the gate expects.
Instr32 on(const char *name, uint8_t q0, uint8_t q1 = QArgs16::NONE) { return Instr32(gate(name), QArgs16(q0, q1)); }

/// Whether b = λ·a for one λ with |λ| = 1, entry by entry within tol.
bool proportional(const GateMatrix &a, const GateMatrix &b, double tol = 1e-9) {
    if (a.rows != b.rows || a.cols != b.cols)
        return false;
    // The largest entry of a becomes the pivot: λ is found by dividing by it, and a tiny divisor
    // would magnify rounding errors.
    size_t p = 0;
    for (size_t i = 0; i < a.data.size(); ++i)
        if (std::abs(a.data[i]) > std::abs(a.data[p]))
            p = i;
    // Comparing the pivot magnitudes is what forces |λ| = 1. Without it a = 1 and b = 2 would give
    // λ = 2 and pass as proportional.
    if (std::abs(a.data[p]) < 1e-6 || std::abs(std::abs(b.data[p]) - std::abs(a.data[p])) > tol)
        return false;
    const C lambda = b.data[p] / a.data[p];
    for (size_t i = 0; i < a.data.size(); ++i)
        if (!close(lambda * a.data[i], b.data[i], tol))
            return false;
    return true;
}

/// The unitary of the circuit by the floating-point state path: column c is the circuit applied to basis state c.
GateMatrix float_unitary(const std::vector<Instr32> &instrs, Permut32 perm, uint32_t n) {
    const uint32_t d = uint32_t(1) << n;
    GateMatrix u(d, d);
    for (uint32_t c = 0; c < d; ++c) {
        // Each column needs a fresh basis state, because apply changes the state in place.
        std::vector<double> re(d, 0.0), im(d, 0.0);
        re[c] = 1;
        StateVec s = StateVec::create(re, im);
        // The permutation is handed over with the instructions, so the resulting column includes
        // it.
        for (Instr32 i : instrs_with_swaps(instrs, perm))
            apply(s, i);
        for (uint32_t r = 0; r < d; ++r)
            u(r, c) = s.at(r);
    }
    return u;
}

GateMatrix one_qubit(C a, C b, C c, C d) { return GateMatrix(2, 2, {a, b, c, d}); }

// Only ExactOverflow counts. Another exception type passes through and fails the test, so a
// different error is not mistaken for an overflow.
template <class F>
bool throws_overflow(F &&f) {
    try {
        f();
    } catch (const ExactOverflow &) {
        return true;
    }
    return false;
}

}  // namespace

TEST(exact, zomega_arithmetic_matches_complex_arithmetic) {
    std::mt19937_64 gen(7);
    for (int trial = 0; trial < 500; ++trial) {
        // Coefficients up to 1000 keep products far from overflow: each product coefficient sums
        // four terms of at most 10⁶.
        const ZOmega a = random_z(gen, 1000), b = random_z(gen, 1000);
        CHECK(close(value(a + b), value(a) + value(b), 1e-9));
        CHECK(close(value(a - b), value(a) - value(b), 1e-9));
        CHECK(close(value(a * b), value(a) * value(b), 1e-6));
        CHECK(close(value(a.conj()), std::conj(value(a)), 1e-9));
        CHECK(close(value(a.times_sqrt2()), value(a) * std::sqrt(2.0), 1e-9));
        // The round trip through √2 is compared on integers, so it has no tolerance.
        CHECK(a.times_sqrt2().divisible_by_sqrt2());
        CHECK_EQ(a.times_sqrt2().div_sqrt2(), a);
        // ω has order 8, so these exponents cover all its distinct powers.
        for (uint32_t j = 0; j < 8; ++j)
            CHECK_EQ(a.times_omega(j), a * ZOmega::omega_power(j));
        CHECK(close(a.to_complex(), value(a), 1e-9));
    }
    CHECK_EQ(ZOmega::omega_power(4), ZOmega::integer(-1));
    // ω⁻¹ = ω⁷ = ω⁴·ω³ = -ω³, so a negative exponent has to wrap modulo 8.
    CHECK_EQ(ZOmega::omega_power(-1), (ZOmega{{0, 0, 0, -1}}));
    CHECK_EQ(ZOmega::omega_power(2) * ZOmega::omega_power(2), ZOmega::integer(-1));
}

TEST(exact, domega_is_canonical) {
    // (1 + ω²)/√2 = (1 + i)/√2 = ω.
    CHECK_EQ(DOmega(ZOmega{{1, 0, 1, 0}}, 1), DOmega::omega_power(1));
    // Factors of √2 shared by numerator and denominator must cancel, or equal values would compare
    // unequal: 2 = √2², so 2/√2² is 1.
    CHECK_EQ(DOmega(ZOmega::integer(2), 2), DOmega::integer(1));
    CHECK_EQ(DOmega(ZOmega::integer(4), 2), DOmega::integer(2));
    // Zero can be divided by √2 without end, so its exponent is fixed at 0; otherwise 0/√2⁵ would
    // differ from 0.
    CHECK_EQ(DOmega(ZOmega{}, 5).k, 0u);
    const DOmega r = DOmega::inv_sqrt2();
    CHECK_EQ(r.k, 1u);
    // Each square is 1/2, and their sum must come back reduced to the integer 1.
    CHECK_EQ(r * r + r * r, DOmega::integer(1));
    CHECK_EQ(r + r, DOmega(ZOmega{{0, 1, 0, -1}}, 0));  // √2 = ω - ω³
    CHECK_EQ((r - r), DOmega());
    CHECK_EQ(DOmega::omega_power(3).conj(), DOmega::omega_power(5));
    CHECK(close(DOmega(ZOmega{{1, 2, 3, 4}}, 3).to_complex(), value(ZOmega{{1, 2, 3, 4}}) / std::pow(2.0, 1.5)));
    CHECK_EQ(DOmega().to_string(), std::string("0"));
    CHECK_EQ(DOmega::omega_power(3).to_string(), std::string("ω³"));
    CHECK_EQ(r.to_string(), std::string("1/√2"));
    CHECK_EQ(DOmega(ZOmega{{1, 0, -1, 0}}, 3).to_string(), std::string("-ω³/√2^2"));  // 1 - i = -√2·ω³
    // The coefficients 1 and -2 of 1 and ω² differ in parity, so √2 does not divide the numerator
    // and the exponent stays 3.
    CHECK_EQ(DOmega(ZOmega{{1, 0, -2, 0}}, 3).to_string(), std::string("(1 - 2ω²)/√2^3"));
    CHECK_EQ(DOmega(ZOmega{{0, -2, 0, 1}}, 0).to_string(), std::string("-2ω + ω³"));
}

TEST(exact, overflow_is_reported_not_wrapped) {
    const ZOmega big{{INT64_MAX, 0, 0, 0}};
    CHECK(throws_overflow([&] { return big + ZOmega::integer(1); }));
    CHECK(throws_overflow([&] { return big * ZOmega::integer(2); }));
    // INT64_MAX·√2 = INT64_MAX·(ω - ω³) still fits in the coefficients, but adding it to itself
    // does not.
    CHECK(throws_overflow([&] { return big.times_sqrt2() + big.times_sqrt2(); }));
    // Multiplying by ω⁴ negates, and -INT64_MIN has no int64_t value. Plain negation below meets
    // the same limit.
    CHECK(throws_overflow([&] { return (ZOmega{{INT64_MIN, 0, 0, 0}}).times_omega(4); }));
    CHECK(throws_overflow([&] { return -ZOmega{{0, 0, INT64_MIN, 0}}; }));
    // Multiplying by ω² only moves this coefficient to another place, so even the largest value
    // must pass.
    CHECK_EQ(big.times_omega(2), (ZOmega{{0, 0, INT64_MAX, 0}}));
    // (h t)^n needs k = n/2 + 1 and coefficients near 2^(k/2): exact up to n = 240 or so, overflowing beyond.
    std::vector<Instr32> ht;
    for (int i = 0; i < 40; ++i) {
        ht.push_back(on("h", 0));
        ht.push_back(on("t", 0));
    }
    const ExactMatrix m = exact_unitary(ht, Permut32::identity(1), 1);
    CHECK(proportional(m.to_complex(), float_unitary(ht, Permut32::identity(1), 1), 1e-6));
    for (int i = 0; i < 260; ++i) {
        ht.push_back(on("h", 0));
        ht.push_back(on("t", 0));
    }
    // The list now holds 40 + 260 = 300 repetitions, past the bound of about 240 given above.
    CHECK(throws_overflow([&] { return exact_unitary(ht, Permut32::identity(1), 1); }));
}

TEST(exact, builtin_gates_have_the_expected_exact_forms) {
    const char *exact[] = {"i", "h", "x", "z", "y", "s", "sdg", "t", "tdg", "cx", "cz", "cy", "cs", "csdg", "swap"};
    const char *inexact[] = {"t1/2", "tdg1/2", "rz(pi/3)", "rz(-pi/3)", "rz(pi/5)", "rz(-pi/5)", "rz(pi/16)",
                             "rz(-pi/16)"};
    for (const char *name : exact) {
        const ExactGate *g = exact_gate(gate(name));
        CHECK(g != nullptr);
        // The exact numbers against the floating matrix of the table, up to the global phase.
        CHECK(proportional(gate(name).matrix(), g->matrix.to_complex(), 1e-12));
        // A second lookup must return the same address, so the form is kept and not built anew for
        // each call.
        CHECK(exact_gate(gate(name)) == g);
        CHECK(has_exact_form(gate(name)));
    }
    for (const char *name : inexact) {
        CHECK(exact_gate(gate(name)) == nullptr);
        CHECK(!has_exact_form(gate(name)));
    }
    const ExactGate *h = exact_gate(gate("h"));
    // The factor 1/√2 of h is the single power of √2 in the denominator. Both sides are brought to
    // canonical phase because the stored form may differ from the textbook matrix by a phase.
    CHECK_EQ(h->matrix.k, 1u);
    CHECK_EQ(h->matrix.with_canonical_phase(), (ExactMatrix{1, 1, {ZOmega::integer(1), ZOmega::integer(1),
                                                                   ZOmega::integer(1), ZOmega::integer(-1)}})
                                                   .with_canonical_phase());
    // Up to phase, t is diagonal with entries 1 and ω, which need no denominator.
    CHECK_EQ(exact_gate(gate("t"))->matrix.k, 0u);
}

TEST(exact, user_gates_are_recognised_up_to_a_global_phase) {
    const double pi = M_PI;
    auto e = [](double t) { return C(std::cos(t), std::sin(t)); };
    const double c8 = std::cos(pi / 8), s8 = std::sin(pi / 8);
    // rz(π/4) in the symmetric convention, rx(π/2), ry(π/4) (whose phase e^{iπ/8} the ring lacks) and a phase.
    CHECK(recognize_exact(one_qubit(e(-pi / 8), 0, 0, e(pi / 8))));
    CHECK(recognize_exact(one_qubit(std::sqrt(0.5), C(0, -std::sqrt(0.5)), C(0, -std::sqrt(0.5)), std::sqrt(0.5))));
    // Multiplied by e^(iπ/8), cos(π/8) becomes (1 + ω)/2 and sin(π/8) becomes (ω - 1)/(2i). Both
    // are in the ring, so the matrix counts as exact although its own entries are not.
    CHECK(recognize_exact(one_qubit(c8, -s8, s8, c8)));
    // Dividing out the phase e^(0.3i) leaves the diagonal 1, ω.
    CHECK(recognize_exact(one_qubit(e(0.3), 0, 0, e(0.3) * OMEGA)));
    // Not in the ring, or not unitary.
    CHECK(!recognize_exact(one_qubit(std::cos(pi / 6), -std::sin(pi / 6), std::sin(pi / 6), std::cos(pi / 6))));
    // The ratio of the two diagonal entries is e^(iπ/8), and no global phase can change a ratio.
    CHECK(!recognize_exact(one_qubit(1, 0, 0, e(pi / 8))));
    // The entries are integers, but the matrix is not unitary, so ring membership alone must not
    // be enough.
    CHECK(!recognize_exact(one_qubit(1, 1, 0, 1)));
    CHECK(!recognize_exact(one_qubit(2, 0, 0, 1)));
    // An error of 1e-9 in one entry must already be refused, so recognition has to be stricter
    // than the tolerances used for comparisons here.
    CHECK(!recognize_exact(GateMatrix(2, 2, {1, 0, 0, C(1, 1e-9)})));
    // A product of many h and t: entries with large numerators and an irregular phase.
    std::vector<Instr32> word;
    for (const char *g : {"h", "t", "h", "t", "t", "h", "t", "s", "h", "t", "h"})
        word.push_back(on(g, 0));
    const GateMatrix w = float_unitary(word, Permut32::identity(1), 1);
    GateMatrix rotated = w;
    for (C &z : rotated.data)
        z *= e(1.234);
    const std::optional<ExactMatrix> found = recognize_exact(rotated);
    CHECK(found.has_value());
    // The recognised matrix is compared with one computed from the gate word by exact arithmetic,
    // which does not depend on the rounded input.
    CHECK(equal_up_to_phase(*found, exact_unitary(word, Permut32::identity(1), 1)));
    // Three qubits: ccz, with a global phase.
    GateMatrix ccz(8, 8);
    // Only basis state 7, with all three qubits set, gets the extra sign.
    for (uint32_t i = 0; i < 8; ++i)
        ccz(i, i) = i == 7 ? -e(2.0) : e(2.0);
    const std::optional<ExactMatrix> ccz_exact = recognize_exact(ccz);
    CHECK(ccz_exact.has_value());
    CHECK_EQ(ccz_exact->nqubits, 3u);
    CHECK(proportional(ccz, ccz_exact->to_complex(), 1e-12));
    // No qubit.
    CHECK(recognize_exact(GateMatrix(1, 1, {e(0.5)})).has_value());
    // A user gate that equals h is h; a new one gets its own form.
    const Gate16 myrx = Gate16::create("myrx_exact_test", {}, one_qubit(c8, C(0, -s8), C(0, -s8), c8));
    // Gates created at run time, and their adjoints, must be recognised as well as those in the
    // table. Here e^(iπ/8) turns -i·sin(π/8) into (1 - ω)/2.
    CHECK(has_exact_form(myrx));
    CHECK(has_exact_form(myrx.adjoint()));
    CHECK(proportional(myrx.matrix(), exact_gate(myrx)->matrix.to_complex(), 1e-12));
}

TEST(exact, circuits_match_the_floating_point_state_path) {
    std::mt19937_64 gen(11);
    const char *one[] = {"h", "x", "y", "z", "s", "sdg", "t", "tdg"};
    const char *two[] = {"cx", "cz", "cy", "cs", "csdg", "swap"};
    for (int trial = 0; trial < 200; ++trial) {
        const uint32_t n = 1 + uint32_t(gen() % 4);
        std::vector<Instr32> instrs;
        // The length runs from 0 to 11; at 0 the unitary is the permutation alone.
        const size_t len = gen() % 12;
        for (size_t i = 0; i < len; ++i) {
            const uint8_t a = uint8_t(gen() % n);
            if (n >= 2 && gen() % 3 == 0) {
                // Drawing from n - 1 values and stepping over a yields a second qubit that differs
                // from a. With n = 3 and a = 1, the draws 0 and 1 become qubits 0 and 2.
                uint8_t b = uint8_t(gen() % (n - 1));
                if (b >= a)
                    ++b;
                instrs.push_back(on(two[gen() % 6], a, b));
            } else {
                instrs.push_back(on(one[gen() % 8], a));
            }
        }
        const auto &perms = Permut32::all(n);
        const Permut32 perm = perms[gen() % perms.size()];
        const ExactMatrix m = exact_unitary(instrs, perm, n);
        CHECK(proportional(float_unitary(instrs, perm, n), m.to_complex(), 1e-9));
        // Qubit indices stay below n, so the width the circuit needs must not exceed n.
        CHECK_EQ(exact_width(instrs, perm) <= n, true);
    }
}

TEST(exact, equality_up_to_phase) {
    const Permut32 id1 = Permut32::identity(1), id2 = Permut32::identity(2);
    CHECK(exact_unitary_equal_up_to_phase(std::vector{on("h", 0), on("h", 0)}, id1, {}, id1, 1));
    CHECK(exact_unitary_equal_up_to_phase(std::vector{on("t", 0), on("t", 0)}, id1, std::vector{on("s", 0)}, id1, 1));
    // x z x z = -1: equal to nothing up to phase.
    CHECK(exact_unitary_equal_up_to_phase(std::vector{on("x", 0), on("z", 0), on("x", 0), on("z", 0)}, id1, {}, id1,
                                          1));
    // The diagonals 1, ω and 1, ω⁻¹ have different ratios, so no single phase links them.
    CHECK(!exact_unitary_equal_up_to_phase(std::vector{on("t", 0)}, id1, std::vector{on("tdg", 0)}, id1, 1));
    CHECK(!exact_unitary_equal_up_to_phase(std::vector{on("s", 0)}, id1, std::vector{on("z", 0)}, id1, 1));
    // A trailing permutation is part of the unitary.
    const Permut32 flip = Permut32::from_iter(std::vector<uint32_t>{1, 0});
    CHECK(!exact_unitary_equal_up_to_phase({}, flip, {}, id2, 2));
    // A swap gate with no permutation must equal no gates with a flip. The next check does the
    // same with three alternating cx gates, which make up a swap.
    CHECK(exact_unitary_equal_up_to_phase(std::vector{on("swap", 0, 1)}, id2, {}, flip, 2));
    CHECK(exact_unitary_equal_up_to_phase(std::vector{on("cx", 0, 1), on("cx", 1, 0), on("cx", 0, 1)}, id2, {}, flip,
                                          2));
    // Sharing the same trailing permutation must not hide that the h gates act on different
    // qubits.
    CHECK(exact_unitary_equal_up_to_phase(std::vector{on("h", 1)}, flip, std::vector{on("h", 0)}, flip, 2) == false);
    // Moving the flip from behind h to in front of it relabels the qubit that h acts on, from 0 to
    // 1.
    CHECK(exact_unitary_equal_up_to_phase(std::vector{on("h", 0)}, flip, std::vector{on("swap", 0, 1), on("h", 1)},
                                          id2, 2));
    // ω·M and M share their canonical phase.
    const ExactMatrix m = exact_unitary(std::vector{on("h", 0), on("t", 1), on("cx", 0, 1)}, id2, 2);
    ExactMatrix rotated = m;
    // One common factor ω³ changes the stored numerators but not the matrix up to phase, so ==
    // must fail where equal_up_to_phase holds.
    for (ZOmega &z : rotated.num)
        z = z.times_omega(3);
    CHECK(equal_up_to_phase(m, rotated));
    CHECK(!(m == rotated));
    CHECK_EQ(m.with_canonical_phase(), rotated.with_canonical_phase());
    CHECK((m * m.adjoint()).is_identity_up_to_phase());
    CHECK(!m.is_identity_up_to_phase());
}

TEST(exact, gates_without_exact_form_and_bad_qubits_fail) {
    // Stays false if nothing is thrown or if the exception names another gate, so one check
    // afterwards covers both cases.
    bool named = false;
    try {
        exact_unitary(std::vector{on("h", 0), on("rz(pi/3)", 0)}, Permut32::identity(1), 1);
    } catch (const NoExactForm &e) {
        named = e.gate() == gate("rz(pi/3)") && std::string(e.what()).find("'rz(pi/3)'") != std::string::npos;
    }
    CHECK(named);
    // Two gates in this list lack an exact form; the earlier one must be reported.
    CHECK_EQ(first_inexact_gate(std::vector{on("h", 0), on("t1/2", 0), on("rz(pi/5)", 0)}), gate("t1/2"));
    CHECK(!first_inexact_gate(std::vector{on("h", 0), on("cx", 0, 1)}).has_value());
    CHECK_FAILS(exact_unitary(std::vector{on("h", 2)}, Permut32::identity(2), 2),
                "index out of bounds: qubit 2 is outside an exact matrix of 2 qubits");
    CHECK_FAILS(exact_unitary(std::vector{on("cx", 1, 1)}, Permut32::identity(2), 2), "Qubit arguments must be unique");
    // The qubit list is built by hand to give cx, a gate on two qubits, only one.
    CHECK_FAILS(exact_unitary(std::vector{Instr32(gate("cx"), QArgs16(0, QArgs16::NONE))}, Permut32::identity(2), 2),
                "The exact form of a gate on 2 qubits was given 1 qubit arguments");
    CHECK_FAILS(exact_width(std::vector{on("h", 8)}, Permut32::identity(1)),
                "A circuit on 9 qubits has no exact matrix: at most 8 qubits are supported");
    // The width follows the highest qubit used, 4, plus one, even though the permutation covers
    // only two qubits.
    CHECK_EQ(exact_width(std::vector{on("cx", 0, 4)}, Permut32::identity(2)), 5u);
}

TEST(exact, eight_qubits) {
    std::vector<Instr32> ladder;
    // Each step also touches q + 1, so stopping at 6 reaches qubit 7, the last of the eight that
    // are supported.
    for (uint8_t q = 0; q < 7; ++q) {
        ladder.push_back(on("h", q));
        ladder.push_back(on("cx", q, uint8_t(q + 1)));
        ladder.push_back(on("t", uint8_t(q + 1)));
    }
    std::vector<Instr32> undo;
    // The inverse of a product is the product of the adjoints in reverse order. Testing i before
    // the decrement lets the unsigned index reach 0 and stop without wrapping.
    for (size_t i = ladder.size(); i-- > 0;)
        undo.push_back(ladder[i].adjoint());
    std::vector<Instr32> both = ladder;
    both.insert(both.end(), undo.begin(), undo.end());
    CHECK(exact_unitary(both, Permut32::identity(8), 8).is_identity_up_to_phase());
    // The ladder alone must not be the identity, or the check above would prove nothing.
    CHECK(!exact_unitary(ladder, Permut32::identity(8), 8).is_identity_up_to_phase());
}
