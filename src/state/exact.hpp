#pragma once

// Exact arithmetic for Clifford+T-like circuits: numbers of the ring Z[1/√2, i] (sums of powers of ω = e^{iπ/4}
// over a power of √2), matrices over it, the exact forms of gates (up to a global phase) and the exact unitaries of
// circuits. Every integer operation is checked: a result that does not fit 64 bits throws ExactOverflow, never
// wraps.

#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "circ/gate.hpp"
#include "circ/instr.hpp"
#include "groups/permutation.hpp"

namespace morvane {

/// A coefficient of exact arithmetic would not fit a signed 64-bit integer.
class ExactOverflow : public std::overflow_error {
  public:
    explicit ExactOverflow(const std::string &message) : std::overflow_error(message) {}
};

/// A gate without exact form met where one is needed: "gate 'NAME' has no exact form ...".
class NoExactForm : public std::runtime_error {
  public:
    explicit NoExactForm(Gate16 gate);
    Gate16 gate() const { return gate_; }

  private:
    Gate16 gate_;
};

/// An element of Z[ω], ω = e^{iπ/4}: c[0] + c[1]·ω + c[2]·ω² + c[3]·ω³ with integer coefficients (ω⁴ = -1, so the
/// four coefficients are unique). The numerators of exact numbers and matrices.
struct ZOmega {
    std::array<int64_t, 4> c{};

    static constexpr ZOmega integer(int64_t v) { return ZOmega{{v, 0, 0, 0}}; }
    /// ω^j for any j (ω^8 = 1).
    static ZOmega omega_power(int64_t j);

    bool is_zero() const { return (c[0] | c[1] | c[2] | c[3]) == 0; }
    /// Whether √2 divides it in Z[ω]: c[0] ≡ c[2] and c[1] ≡ c[3] (mod 2).
    bool divisible_by_sqrt2() const { return (((c[0] ^ c[2]) | (c[1] ^ c[3])) & 1) == 0; }

    ZOmega operator+(const ZOmega &o) const;
    ZOmega operator-(const ZOmega &o) const;
    ZOmega operator-() const;
    ZOmega operator*(const ZOmega &o) const;
    ZOmega &operator+=(const ZOmega &o);
    /// This times ω^j, j in 0..7: the coefficients rotate, those that pass ω⁴ negated.
    ZOmega times_omega(uint32_t j) const;
    /// This times √2 = ω - ω³.
    ZOmega times_sqrt2() const;
    /// This over √2; only when divisible_by_sqrt2().
    ZOmega div_sqrt2() const;
    /// The complex conjugate (ω ↦ ω⁷).
    ZOmega conj() const;
    /// The value (long double parts rounded to double).
    std::complex<double> to_complex() const;

    bool operator==(const ZOmega &) const = default;
    auto operator<=>(const ZOmega &) const = default;
};

/// An element of Z[1/√2, i]: num / √2^k. Canonical, so that equal numbers have equal representations: k is the
/// least exponent >= 0 for which the numerator lies in Z[ω] (k > 0 only while √2 does not divide the numerator); zero
/// is 0 / √2^0. Every operation returns the canonical form.
struct DOmega {
    ZOmega num;
    uint32_t k = 0;

    DOmega() = default;
    /// num / √2^k, brought to canonical form.
    DOmega(ZOmega n, uint32_t exponent);
    static DOmega integer(int64_t v) { return DOmega(ZOmega::integer(v), 0); }
    /// ω^j.
    static DOmega omega_power(int64_t j) { return DOmega(ZOmega::omega_power(j), 0); }
    /// 1/√2.
    static DOmega inv_sqrt2() { return DOmega(ZOmega::integer(1), 1); }

    bool is_zero() const { return num.is_zero(); }
    DOmega operator+(const DOmega &o) const;
    DOmega operator-(const DOmega &o) const;
    DOmega operator-() const { return DOmega(-num, k); }
    DOmega operator*(const DOmega &o) const;
    DOmega conj() const { return DOmega(num.conj(), k); }
    std::complex<double> to_complex() const;
    /// "(a + bω + cω² + dω³)/√2^k" with the zero terms left out, e.g. "1", "ω", "(1 - ω²)/√2^3".
    std::string to_string() const;

    bool operator==(const DOmega &) const = default;
};

/// A square matrix over Z[1/√2, i] of dimension 2^n: numerators in Z[ω], row-major, over one shared √2^k. Kept
/// normalized by the operations below: k is the least exponent >= 0 for which every numerator is in Z[ω], so two
/// normalized matrices are equal exactly when their k and numerators are.
struct ExactMatrix {
    uint32_t nqubits = 0;
    uint32_t k = 0;
    std::vector<ZOmega> num;

    /// The identity on n qubits (n <= 8).
    static ExactMatrix identity(uint32_t n);

    uint32_t dim() const { return uint32_t(1) << nqubits; }
    DOmega at(uint32_t r, uint32_t c) const { return DOmega(num[size_t(r) * dim() + c], k); }
    /// Lowers k while √2 divides every numerator.
    void normalize();
    /// The entries as doubles, row-major.
    GateMatrix to_complex() const;
    /// The conjugate transpose.
    ExactMatrix adjoint() const;
    /// The product this · o (same dimension).
    ExactMatrix operator*(const ExactMatrix &o) const;
    bool is_identity_up_to_phase() const;
    /// The same matrix times the power of ω that makes its first nonzero numerator the greatest of its eight
    /// rotations (lexicographically): one representative per matrix up to a global phase ω^j, which is the only
    /// phase two exact unitaries can differ by. Equal up to phase exactly when their canonical phases are equal.
    ExactMatrix with_canonical_phase() const;

    bool operator==(const ExactMatrix &) const = default;
};

/// Whether two normalized exact unitaries differ only by a global phase (necessarily a power of ω).
bool equal_up_to_phase(const ExactMatrix &a, const ExactMatrix &b);

/// The exact form of a gate: its matrix over Z[1/√2, i] up to a global phase, with what applying it needs.
struct ExactGate {
    /// Diagonal: every nonzero numerator on the diagonal and a power of ω; Monomial: one nonzero numerator per row,
    /// a power of ω; General: anything else.
    enum class Kind : uint8_t { Diagonal, Monomial, General };

    ExactMatrix matrix;
    /// Per entry (row-major): 0 for zero, 1 + j for the numerator ω^j, 9 for any other numerator.
    std::vector<uint8_t> term;
    Kind kind = Kind::General;
    /// Diagonal and Monomial: per row, the column of its nonzero entry.
    std::vector<uint8_t> source;

    static ExactGate create(ExactMatrix m);
};

/// Recognises a unitary matrix over Z[1/√2, i] up to a global phase, on up to 3 qubits (a 1x1 matrix is the
/// identity on no qubit). The phases tried are the e^{iφ} that make the determinant a power of ω (every unitary
/// over the ring has one): for each, every entry of e^{iφ}·U must lie within 1e-12 (real and imaginary parts) of a
/// number a/√2^k with k <= EXACT_MAX_K and coefficients of a at most 2^{k/2} (a bound every unitary over the ring
/// meets), the least such k is taken, and the result must be exactly unitary. None when no phase gives one.
std::optional<ExactMatrix> recognize_exact(const GateMatrix &m);
constexpr uint32_t EXACT_MAX_K = 24;
constexpr double EXACT_TOLERANCE = 1e-12;

/// The gate's exact form, recognised from its matrix on first use and kept for the life of the process (gates never
/// change); null when it has none. Lock-free once known, so workers of the thread pool may call it.
const ExactGate *exact_gate(Gate16 gate);
/// Whether the gate has an exact form (exact_gate is not null).
bool has_exact_form(Gate16 gate);
/// The first gate of `instrs` (in order) without exact form; none when every gate has one.
std::optional<Gate16> first_inexact_gate(std::span<const Instr32> instrs);

/// Left-multiplies `m` by the gate on the given qubits (qubits[0] the most significant bit of the gate's matrix
/// index, as in state/gates.hpp), then normalizes. Fails unless the qubits are as many as the gate takes, distinct
/// and below m.nqubits.
void apply_exact(ExactMatrix &m, const ExactGate &gate, std::span<const uint8_t> qubits);
/// Left-multiplies `m` by the swap gates that realise `perm` (those of Permut32::generate_swaps, in order: the
/// state of qubit q ends on qubit perm[q]).
void apply_permutation_exact(ExactMatrix &m, Permut32 perm);

/// The exact unitary, up to a global phase, of `instrs` followed by the trailing permutation `perm` on `nqubits`
/// qubits (1..8; the permutation may be shorter), written into `out`. Throws NoExactForm for the first gate without
/// exact form, ExactOverflow when a coefficient would overflow, and the internal failure for qubits out of range.
void exact_unitary_into(std::span<const Instr32> instrs, Permut32 perm, uint32_t nqubits, ExactMatrix &out);
ExactMatrix exact_unitary(std::span<const Instr32> instrs, Permut32 perm, uint32_t nqubits);
/// Whether the circuits (a, pa) and (b, pb) have exactly the same unitary up to a global phase on `nqubits`
/// qubits. The function the optimizer uses to check a rewrite; throws as exact_unitary does.
bool exact_unitary_equal_up_to_phase(std::span<const Instr32> a, Permut32 pa, std::span<const Instr32> b,
                                     Permut32 pb, uint32_t nqubits);

/// The least number of qubits that holds the circuit: its permutation's length and every qubit it uses. Fails for
/// more than 8.
uint32_t exact_width(std::span<const Instr32> instrs, Permut32 perm);

}  // namespace morvane
