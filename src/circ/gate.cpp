#include "circ/gate.hpp"

#include <bit>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "utils/chacha.hpp"
#include "utils/numeric.hpp"
#include "utils/postcard.hpp"
#include "utils/siphash.hpp"
#include "utils/spinlock.hpp"

namespace morvane {

GateMatrix GateMatrix::adjoint() const {
    GateMatrix r(cols, rows);
    for (uint32_t i = 0; i < r.rows; ++i)
        for (uint32_t j = 0; j < r.cols; ++j)
            r(i, j) = std::conj((*this)(j, i));
    return r;
}

uint64_t GateData::hash_value() const {
    SipHasher13 h;
    h.write_usize(matrix.rows);
    h.write_usize(matrix.cols);
    for (uint32_t c = 0; c < matrix.cols; ++c) {
        for (uint32_t r = 0; r < matrix.rows; ++r) {
            const Complex &z = matrix(r, c);
            h.write_i64(quantize(z.real()));
            h.write_i64(quantize(z.imag()));
        }
    }
    return h.finish();
}

std::string GateData::display_name() const {
    if (params.empty())
        return name;
    std::string s = name + "(";
    for (size_t i = 0; i < params.size(); ++i) {
        if (i)
            s += ", ";
        s += params[i];
    }
    return s + ")";
}

namespace {

/// conj(a) * b and a * b by their parts: std::complex's product checks for NaN (a library call per product), and
/// the entries are finite here.
Complex conj_times(Complex a, Complex b) {
    return {a.real() * b.real() + a.imag() * b.imag(), a.real() * b.imag() - a.imag() * b.real()};
}
Complex times(Complex a, Complex b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

/// U^H U as far as one column pair goes: the inner product of columns a and b.
Complex column_product(const GateMatrix &m, uint32_t a, uint32_t b) {
    Complex sum = 0;
    for (uint32_t r = 0; r < m.rows; ++r)
        sum += conj_times(m(r, a), m(r, b));
    return sum;
}

/// y = m x, or y = m^H x with `adjoint`.
std::vector<Complex> multiply(const GateMatrix &m, const std::vector<Complex> &x, bool adjoint) {
    std::vector<Complex> y(m.rows);
    for (uint32_t r = 0; r < m.rows; ++r) {
        const Complex *row = &m.data[size_t(r) * m.cols];
        if (adjoint) {
            const Complex xr = x[r];
            for (uint32_t c = 0; c < m.cols; ++c)
                y[c] += conj_times(row[c], xr);
        } else {
            Complex sum = 0;
            for (uint32_t c = 0; c < m.cols; ++c)
                sum += times(row[c], x[c]);
            y[r] = sum;
        }
    }
    return y;
}

}  // namespace

void check_unitary(const GateMatrix &m) {
    for (const Complex &z : m.data)
        if (!std::isfinite(z.real()) || !std::isfinite(z.imag()))
            fail("Matrix entries must be finite numbers");
    const auto refuse = [] {
        fail("Matrix must be unitary: every entry of U^H U within 1e-6 of the identity matrix's");
    };
    if (m.rows <= EXACT_UNITARY_CHECK_ROWS) {
        for (uint32_t a = 0; a < m.cols; ++a)
            for (uint32_t b = a; b < m.cols; ++b)
                if (std::abs(column_product(m, a, b) - Complex(a == b ? 1 : 0)) > UNITARY_TOLERANCE)
                    refuse();
        return;
    }
    // Too many rows to form U^H U: U^H (U x) against x for a few fixed pseudo-random vectors of unit entries,
    // which a unitary matrix passes by a wide margin (its error is about 1e-16 per entry) and any matrix far from
    // unitary fails.
    ChaCha12Rng rng = ChaCha12Rng::from_u64(0x756e6974617279);
    for (int k = 0; k < 2; ++k) {
        std::vector<Complex> x(m.cols);
        for (Complex &v : x) {
            const double angle = 2 * M_PI * rng.next_f64();
            v = {std::cos(angle), std::sin(angle)};
        }
        const std::vector<Complex> back = multiply(m, multiply(m, x, false), true);
        double error = 0;
        for (uint32_t i = 0; i < m.cols; ++i)
            error += std::norm(back[i] - x[i]);
        if (!(std::sqrt(error) <= UNITARY_TOLERANCE * double(m.cols)))
            refuse();
    }
}

namespace {

constexpr double R = 0.7071067811865476;

GateMatrix one_qubit(Complex a, Complex b, Complex c, Complex d) { return GateMatrix(2, 2, {a, b, c, d}); }
GateMatrix phase(Complex p) { return one_qubit(1, 0, 0, p); }
GateMatrix diag4(Complex d) {
    GateMatrix m(4, 4);
    m(0, 0) = 1;
    m(1, 1) = 1;
    m(2, 2) = 1;
    m(3, 3) = d;
    return m;
}
GateMatrix four(std::initializer_list<Complex> entries) { return GateMatrix(4, 4, std::vector<Complex>(entries)); }
Complex e(double theta) { return {std::cos(theta), std::sin(theta)}; }

struct GateTable {
    RwSpinLock lock;
    std::vector<GateData> rows;
    /// The first row of each matrix key, so that registration costs the same at any table size.
    std::unordered_map<uint64_t, uint16_t> by_key;
    /// The first row of each display name, for from_name.
    std::unordered_map<std::string, uint16_t> by_name;

    /// The row with the key, if any.
    std::optional<uint16_t> find(uint64_t key) const {
        auto it = by_key.find(key);
        return it == by_key.end() ? std::nullopt : std::optional<uint16_t>(it->second);
    }

    /// Appends a row whose key no row has; fails when the 16-bit index has no room left. The table is unchanged
    /// when this fails (the limit, or memory).
    uint16_t append(GateData row, uint64_t key) {
        if (rows.size() >= MAX_GATES)
            fail("The gate table is full: it holds " + std::to_string(MAX_GATES) +
                 " gates, the most a 16-bit gate index can address");
        const auto idx = uint16_t(rows.size());
        std::string name = row.display_name();
        rows.push_back(std::move(row));
        try {
            by_key.emplace(key, idx);
            by_name.emplace(std::move(name), idx);
        } catch (...) {
            by_key.erase(key);
            rows.pop_back();
            throw;
        }
        return idx;
    }

    GateTable() {
        const Complex I(0, 1);
        const double pi = M_PI;
        auto add = [&](const char *name, std::vector<std::string> params, GateMatrix m) {
            GateData row(name, std::move(params), std::move(m));
            const uint64_t key = row.hash_value();
            append(std::move(row), key);
        };
        add("i", {}, one_qubit(1, 0, 0, 1));
        add("h", {}, one_qubit(R, R, R, -R));
        add("x", {}, one_qubit(0, 1, 1, 0));
        add("z", {}, one_qubit(1, 0, 0, -1));
        add("y", {}, one_qubit(0, -I, I, 0));
        add("s", {}, phase(I));
        add("sdg", {}, phase(-I));
        add("t", {}, phase(e(pi / 4)));
        add("tdg", {}, phase(e(-pi / 4)));
        add("cx", {}, four({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0}));
        add("cz", {}, diag4(-1));
        add("cy", {}, four({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, -I, 0, 0, I, 0}));
        add("cs", {}, diag4(I));
        add("csdg", {}, diag4(-I));
        add("swap", {}, four({1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1}));
        add("t1/2", {}, phase(e(pi / 8)));
        add("tdg1/2", {}, phase(e(-pi / 8)));
        add("rz", {"pi/3"}, phase(e(pi / 3)));
        add("rz", {"-pi/3"}, phase(e(-pi / 3)));
        add("rz", {"pi/5"}, phase(e(pi / 5)));
        add("rz", {"-pi/5"}, phase(e(-pi / 5)));
        add("rz", {"pi/16"}, phase(e(pi / 16)));
        add("rz", {"-pi/16"}, phase(e(-pi / 16)));
    }
};

GateTable &table() {
    static GateTable t;
    return t;
}

struct ReadLock {
    GateTable &t = table();
    ReadLock() { t.lock.lock_shared(); }
    ~ReadLock() { t.lock.unlock_shared(); }
};

struct WriteLock {
    GateTable &t = table();
    WriteLock() { t.lock.lock(); }
    ~WriteLock() { t.lock.unlock(); }
};

}  // namespace

namespace detail {
GateTableReadGuard::GateTableReadGuard() { table().lock.lock_shared(); }
GateTableReadGuard::~GateTableReadGuard() { table().lock.unlock_shared(); }
const GateData &GateTableReadGuard::row(uint16_t idx) const {
    auto &rows = table().rows;
    if (idx >= rows.size())
        fail("Gate index " + std::to_string(idx) + " is not in the gate table");
    return rows[idx];
}
}  // namespace detail

size_t gate_count() {
    ReadLock l;
    return l.t.rows.size();
}

Gate16 Gate16::create(std::string name, std::vector<std::string> params, GateMatrix matrix) {
    if (matrix.rows == 0 || (matrix.rows & (matrix.rows - 1)) != 0)
        fail("Matrix must have a number of rows that is a power of two");
    if (matrix.cols != matrix.rows)
        fail("Matrix must be squared");
    check_unitary(matrix);
    GateData row(std::move(name), std::move(params), std::move(matrix));
    const uint64_t key = row.hash_value();
    WriteLock l;
    if (std::optional<uint16_t> found = l.t.find(key))
        return Gate16(*found);
    return Gate16(l.t.append(std::move(row), key));
}

std::optional<Gate16> Gate16::from_name(const std::string &display_name) {
    ReadLock l;
    auto it = l.t.by_name.find(display_name);
    if (it == l.t.by_name.end())
        return std::nullopt;
    return Gate16(it->second);
}

Gate16 Gate16::named(const char *display_name) {
    auto g = from_name(display_name);
    if (!g)
        fail(std::string("Gate not found: ") + display_name);
    return *g;
}

uint32_t Gate16::nqargs() const {
    detail::GateTableReadGuard g;
    uint32_t rows = g.row(idx).matrix.rows;
    return uint32_t(std::countr_zero(rows));
}

Gate16 Gate16::adjoint() const {
    std::string adj_name;
    std::vector<std::string> adj_params;
    GateMatrix adj_matrix;
    {
        detail::GateTableReadGuard g;
        const GateData &row = g.row(idx);
        if (row.adjoint)
            return Gate16(*row.adjoint);
        adj_name = row.name + "\u2020";
        adj_params = row.params;
        adj_matrix = row.matrix.adjoint();
    }
    Gate16 adj = create(std::move(adj_name), std::move(adj_params), std::move(adj_matrix));
    WriteLock l;
    l.t.rows[idx].adjoint = adj.idx;
    return adj;
}

std::string Gate16::name() const {
    detail::GateTableReadGuard g;
    return g.row(idx).name;
}

std::vector<std::string> Gate16::params() const {
    detail::GateTableReadGuard g;
    return g.row(idx).params;
}

GateMatrix Gate16::matrix() const {
    detail::GateTableReadGuard g;
    return g.row(idx).matrix;
}

std::string Gate16::display_name() const {
    detail::GateTableReadGuard g;
    return g.row(idx).display_name();
}

std::string Gate16::debug_string() const { return "Gate(" + std::to_string(idx) + " -> " + display_name() + ")"; }

namespace gates {
#define MORVANE_NAMED_GATE(fn, text)                                                                                 \
    Gate16 fn() {                                                                                                    \
        static const Gate16 g = Gate16::named(text);                                                                 \
        return g;                                                                                                    \
    }
MORVANE_NAMED_GATE(H, "h")
MORVANE_NAMED_GATE(S, "s")
MORVANE_NAMED_GATE(T, "t")
MORVANE_NAMED_GATE(X, "x")
MORVANE_NAMED_GATE(Z, "z")
MORVANE_NAMED_GATE(CX, "cx")
MORVANE_NAMED_GATE(SDG, "sdg")
MORVANE_NAMED_GATE(TDG, "tdg")
MORVANE_NAMED_GATE(SWAP, "swap")
#undef MORVANE_NAMED_GATE
}  // namespace gates

void Postcard<Gate16>::write(PostcardWriter &w, Gate16 g) { w.write_str(g.display_name()); }

Gate16 Postcard<Gate16>::read(PostcardReader &r) {
    // Files repeat a few gate texts many times, and from_name takes the table's lock for each. A hit stays valid
    // for the life of the process: rows are never removed, reordered or renamed, and new rows go after every cached
    // one, so the first row with a given text never changes. Misses are not cached.
    thread_local std::unordered_map<std::string, Gate16> cache;
    std::string text = r.read_str();
    if (auto it = cache.find(text); it != cache.end())
        return it->second;
    std::optional<Gate16> g = Gate16::from_name(text);
    if (!g)
        fail("Failed to deserialize Gate16 from " + text);
    cache.emplace(std::move(text), *g);
    return *g;
}

}  // namespace morvane
