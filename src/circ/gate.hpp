#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/failure.hpp"
#include "utils/postcard_fwd.hpp"

namespace morvane {

using Complex = std::complex<double>;

/// Dense complex matrix, row-major: entry (r, c) at data[r * cols + c].
struct GateMatrix {
    uint32_t rows = 0;
    uint32_t cols = 0;
    std::vector<Complex> data;

    GateMatrix() = default;
    GateMatrix(uint32_t r, uint32_t c) : rows(r), cols(c), data(size_t(r) * c) {}
    GateMatrix(uint32_t r, uint32_t c, std::vector<Complex> d) : rows(r), cols(c), data(std::move(d)) {}

    Complex &operator()(uint32_t r, uint32_t c) { return data[size_t(r) * cols + c]; }
    const Complex &operator()(uint32_t r, uint32_t c) const { return data[size_t(r) * cols + c]; }
    GateMatrix adjoint() const;
};

/// One row of the gate table.
struct GateData {
    std::string name;
    std::vector<std::string> params;
    GateMatrix matrix;
    std::optional<uint16_t> adjoint;

    GateData(std::string n, std::vector<std::string> p, GateMatrix m)
        : name(std::move(n)), params(std::move(p)), matrix(std::move(m)) {}
    /// SipHash-1-3 over the dimensions and the quantized entries, column by column.
    uint64_t hash_value() const;
    std::string display_name() const;
};

/// A gate: an index into the process-wide, grow-only gate table `INSTRUCTION_SET`.
struct Gate16 {
    uint16_t idx = 0;

    constexpr Gate16() = default;
    constexpr explicit Gate16(uint16_t i) : idx(i) {}

    /// Registers a gate, or returns the row whose quantized matrix is the same (found by its key, in constant time).
    /// Fails, with the internal-failure exception and the table unchanged, for a matrix that is not square with a
    /// power-of-two size, that fails check_unitary, or when the table already holds MAX_GATES rows.
    static Gate16 create(std::string name, std::vector<std::string> params, GateMatrix matrix);
    static std::optional<Gate16> from_name(const std::string &display_name);
    /// Looks up a built-in gate by name; fails when the table does not have it.
    static Gate16 named(const char *display_name);

    uint32_t nqargs() const;
    Gate16 adjoint() const;
    std::string name() const;
    std::vector<std::string> params() const;
    GateMatrix matrix() const;
    /// Runs f on the row's matrix under the table's read lock.
    template <class F>
    decltype(auto) with_matrix(F &&f) const;
    std::string display_name() const;
    std::string debug_string() const;

    constexpr auto operator<=>(const Gate16 &) const = default;
};

/// Number of rows in the gate table.
size_t gate_count();
/// The most rows the table holds: a 16-bit index addresses no more.
constexpr size_t MAX_GATES = 65536;

/// Largest tolerated difference between an entry of U^H U and the identity matrix's.
constexpr double UNITARY_TOLERANCE = 1e-6;
/// Matrices of at most this many rows have U^H U formed entry by entry.
constexpr uint32_t EXACT_UNITARY_CHECK_ROWS = 64;
/// Fails, with the internal-failure exception, for a square matrix with a non-finite entry ("Matrix entries must be
/// finite numbers") or one that is not unitary within UNITARY_TOLERANCE ("Matrix must be unitary: ..."): for at
/// most EXACT_UNITARY_CHECK_ROWS rows, every entry of U^H U must be within the tolerance of the identity's; larger
/// matrices, for which U^H U would cost seconds, must take two fixed pseudo-random vectors x of unit entries back
/// to themselves, U^H U x within UNITARY_TOLERANCE * rows of x in Euclidean norm.
void check_unitary(const GateMatrix &m);

namespace gates {
Gate16 H();
Gate16 S();
Gate16 T();
Gate16 X();
Gate16 Z();
Gate16 CX();
Gate16 SDG();
Gate16 TDG();
Gate16 SWAP();
}  // namespace gates

namespace detail {
class GateTableReadGuard {
  public:
    GateTableReadGuard();
    ~GateTableReadGuard();
    GateTableReadGuard(const GateTableReadGuard &) = delete;
    GateTableReadGuard &operator=(const GateTableReadGuard &) = delete;
    const GateData &row(uint16_t idx) const;
};
}  // namespace detail

template <class F>
decltype(auto) Gate16::with_matrix(F &&f) const {
    detail::GateTableReadGuard guard;
    return f(guard.row(idx).matrix);
}

/// A gate is stored as its display text and read back with `from_name`; an unknown text fails with the
/// internal-failure exception "Failed to deserialize Gate16 from <text>" (the gate table is never extended).
template <>
struct Postcard<Gate16> {
    static void write(PostcardWriter &w, Gate16 g);
    static Gate16 read(PostcardReader &r);
};

}  // namespace morvane

template <>
struct std::hash<morvane::Gate16> {
    size_t operator()(const morvane::Gate16 &g) const noexcept { return g.idx; }
};
