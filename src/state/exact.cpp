/*
 * Computes circuit unitaries without rounding, as matrices of integer polynomials in ω (ω⁴ = -1)
 * over one shared power of √2. A gate's floating-point matrix is first recognized as such a matrix
 * up to a global phase, sorted by shape and cached for the life of the program. A circuit's matrix
 * starts as the identity, takes the gates in order as row operations, and has its output
 * permutation applied last. Matrices are kept with the smallest possible exponent, which lets
 * equality be tested by comparing integers. Coefficient arithmetic is checked and throws instead
 * of wrapping.
 */
#include "state/exact.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>

#include "state/indices.hpp"
#include "utils/failure.hpp"

namespace morvane {

namespace {

[[noreturn]] void overflow() { throw ExactOverflow("exact arithmetic overflows its 64-bit integer coefficients"); }

// The builtin stores the wrapped result even when it reports overflow, so r may be used only after
// the check. The same holds in sub and mul.
int64_t add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) [[unlikely]]
        overflow();
    return r;
}

int64_t sub(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) [[unlikely]]
        overflow();
    return r;
}

int64_t mul(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) [[unlikely]]
        overflow();
    return r;
}

// Going through sub makes the negation of INT64_MIN throw, where a plain minus would be undefined
// behavior.
int64_t neg(int64_t a) { return sub(0, a); }

constexpr long double SQRT2 = 1.414213562373095048801688724209698079L;

}  // namespace

NoExactForm::NoExactForm(Gate16 gate)
    : std::runtime_error("gate '" + gate.display_name() +
                         "' has no exact form: its matrix is not, up to a global phase, a unitary over Z[1/√2, i]"),
      gate_(gate) {}

// ---- ZOmega ---------------------------------------------------------------------------------------------------

ZOmega ZOmega::omega_power(int64_t j) {
    // The second modulo brings negative powers into 0..7, since % keeps the sign in C++. For j =
    // -1 this gives e = 7, so the result is -ω³, which is ω⁻¹.
    const int64_t e = ((j % 8) + 8) % 8;
    ZOmega r;
    r.c[size_t(e % 4)] = e < 4 ? 1 : -1;
    return r;
}

ZOmega ZOmega::operator+(const ZOmega &o) const {
    return ZOmega{{add(c[0], o.c[0]), add(c[1], o.c[1]), add(c[2], o.c[2]), add(c[3], o.c[3])}};
}

ZOmega ZOmega::operator-(const ZOmega &o) const {
    return ZOmega{{sub(c[0], o.c[0]), sub(c[1], o.c[1]), sub(c[2], o.c[2]), sub(c[3], o.c[3])}};
}

ZOmega ZOmega::operator-() const { return ZOmega{{neg(c[0]), neg(c[1]), neg(c[2]), neg(c[3])}}; }

ZOmega &ZOmega::operator+=(const ZOmega &o) {
    for (size_t i = 0; i < 4; ++i)
        c[i] = add(c[i], o.c[i]);
    return *this;
}

ZOmega ZOmega::operator*(const ZOmega &o) const {
    // ω⁴ = -1: the products of degree 4 to 6 come back negated at degree 0 to 2.
    const auto &a = c, &b = o.c;
    // Each product and each partial sum is checked, so a sum that leaves 64 bits on the way throws
    // even if the final coefficient would fit.
    auto dot = [](std::initializer_list<std::pair<int64_t, int64_t>> plus,
                  std::initializer_list<std::pair<int64_t, int64_t>> minus) {
        int64_t s = 0;
        for (auto [x, y] : plus)
            s = add(s, mul(x, y));
        for (auto [x, y] : minus)
            s = sub(s, mul(x, y));
        return s;
    };
    // For ω times ω³ only a[1] and b[3] are nonzero: the product is subtracted at degree 0 and
    // gives -1, which is ω⁴.
    return ZOmega{{dot({{a[0], b[0]}}, {{a[1], b[3]}, {a[2], b[2]}, {a[3], b[1]}}),
                   dot({{a[0], b[1]}, {a[1], b[0]}}, {{a[2], b[3]}, {a[3], b[2]}}),
                   dot({{a[0], b[2]}, {a[1], b[1]}, {a[2], b[0]}}, {{a[3], b[3]}}),
                   dot({{a[0], b[3]}, {a[1], b[2]}, {a[2], b[1]}, {a[3], b[0]}}, {})}};
}

ZOmega ZOmega::times_omega(uint32_t j) const {
    j &= 7;
    ZOmega r;
    for (uint32_t i = 0; i < 4; ++i) {
        // The coefficient of ω^i comes from ω^m with m + j = i + 4w, negated for odd w.
        int32_t m = int32_t(i) - int32_t(j);
        bool negate = false;
        // With j at most 7 this runs at most twice. For i = 0 and j = 3, m goes from -3 to 1 with
        // one sign change, so the constant term becomes -c1.
        while (m < 0) {
            m += 4;
            negate = !negate;
        }
        r.c[i] = negate ? neg(c[size_t(m)]) : c[size_t(m)];
    }
    return r;
}

// Uses √2 = ω - ω³, which follows from ω = (1 + i)/√2. The number 1 becomes {0, 1, 0, -1}.
ZOmega ZOmega::times_sqrt2() const {
    // (c0 + c1ω + c2ω² + c3ω³)(ω - ω³)
    return ZOmega{{sub(c[1], c[3]), add(c[0], c[2]), add(c[1], c[3]), sub(c[2], c[0])}};
}

// Exact only for a multiple of √2, that is when c0 and c2 have the same parity and so do c1 and
// c3. Otherwise the halves are truncated without notice, so callers test first. For 2 the result
// is {0, 1, 0, -1}, which is √2.
ZOmega ZOmega::div_sqrt2() const {
    // times_sqrt2 over 2, in 128 bits: the halves of differences and sums of two int64 always fit 64 bits.
    auto half = [](__int128 v) { return int64_t(v / 2); };
    return ZOmega{{half(__int128(c[1]) - c[3]), half(__int128(c[0]) + c[2]), half(__int128(c[1]) + c[3]),
                   half(__int128(c[2]) - c[0])}};
}

// The conjugate of ω is ω⁻¹ = -ω³, so c1 and c3 trade places with a change of sign, and ω² = i
// only changes sign.
ZOmega ZOmega::conj() const { return ZOmega{{c[0], neg(c[3]), neg(c[2]), neg(c[1])}}; }

std::complex<double> ZOmega::to_complex() const {
    // The coefficients become long double before they are subtracted or added, because the integer
    // difference of two int64 values could overflow.
    const long double re = (long double)c[0] + ((long double)c[1] - (long double)c[3]) / SQRT2;
    const long double im = (long double)c[2] + ((long double)c[1] + (long double)c[3]) / SQRT2;
    return {double(re), double(im)};
}

// ---- DOmega ---------------------------------------------------------------------------------------------------

DOmega::DOmega(ZOmega n, uint32_t exponent) : num(n), k(exponent) {
    // Zero is divisible by √2 any number of times, so the loop below would only count k down step
    // by step.
    if (num.is_zero()) {
        k = 0;
        return;
    }
    while (k > 0 && num.divisible_by_sqrt2()) {
        num = num.div_sqrt2();
        --k;
    }
}

namespace {
// Multiplies a numerator by √2 once per step, so that it can stand over a larger exponent with its
// value unchanged. Coefficients grow on the way and may overflow, which throws.
ZOmega raise_exponent(ZOmega n, uint32_t by) {
    for (uint32_t i = 0; i < by; ++i)
        n = n.times_sqrt2();
    return n;
}
}  // namespace

// Both numerators are brought to the larger exponent, and the constructor reduces the sum again.
// 1/√2 + 1/√2 first has numerator 2 over √2 and ends as √2 with k = 0.
DOmega DOmega::operator+(const DOmega &o) const {
    const uint32_t e = std::max(k, o.k);
    return DOmega(raise_exponent(num, e - k) + raise_exponent(o.num, e - o.k), e);
}

DOmega DOmega::operator-(const DOmega &o) const { return *this + (-o); }

DOmega DOmega::operator*(const DOmega &o) const {
    // Unsigned addition would wrap silently, so the exponent is checked by hand as the
    // coefficients are.
    if (k > UINT32_MAX - o.k)
        overflow();
    return DOmega(num * o.num, k + o.k);
}

std::complex<double> DOmega::to_complex() const {
    // k is converted before it is negated, because it is unsigned, and halved as a floating-point
    // number, so odd exponents keep their factor of √2.
    const long double scale = std::pow(2.0L, -(long double)k / 2);
    const long double re = ((long double)num.c[0] + ((long double)num.c[1] - (long double)num.c[3]) / SQRT2) * scale;
    const long double im = ((long double)num.c[2] + ((long double)num.c[1] + (long double)num.c[3]) / SQRT2) * scale;
    return {double(re), double(im)};
}

// Prints the nonzero terms from low to high degree. The numerator {1, -2, 0, 0} with k = 3 gives
// "(1 - 2ω)/√2^3"; a single term gets no parentheses.
std::string DOmega::to_string() const {
    static const char *const UNITS[4] = {"", "ω", "ω²", "ω³"};
    std::string s;
    size_t terms = 0;
    for (size_t i = 0; i < 4; ++i) {
        const int64_t v = num.c[i];
        if (v == 0)
            continue;
        ++terms;
        const bool negative = v < 0;
        // The magnitude as unsigned, so that INT64_MIN prints too.
        const uint64_t mag = negative ? uint64_t(0) - uint64_t(v) : uint64_t(v);
        if (s.empty())
            s += negative ? "-" : "";
        else
            s += negative ? " - " : " + ";
        // A coefficient of 1 is left out before a power of ω but has to be printed for the
        // constant term, which has no unit of its own.
        if (mag != 1 || i == 0)
            s += std::to_string(mag);
        s += UNITS[i];
    }
    if (s.empty())
        return "0";
    if (k == 0)
        return s;
    return (terms > 1 ? "(" + s + ")" : s) + "/√2" + (k > 1 ? "^" + std::to_string(k) : "");
}

// ---- ExactMatrix ----------------------------------------------------------------------------------------------

ExactMatrix ExactMatrix::identity(uint32_t n) {
    if (n > Permut32::MAX_LEN)
        fail("Exact matrices hold at most 8 qubits, not " + std::to_string(n));
    ExactMatrix m;
    m.nqubits = n;
    const uint32_t d = m.dim();
    m.num.assign(size_t(d) * d, ZOmega{});
    for (uint32_t i = 0; i < d; ++i)
        m.num[size_t(i) * d + i] = ZOmega::integer(1);
    return m;
}

// All entries share one exponent, so it can drop only when each of them is divisible by √2. The
// product of two Hadamard matrices has numerators 2, 0, 0, 2 with k = 2 and is divided twice, to
// the identity with k = 0.
void ExactMatrix::normalize() {
    while (k > 0) {
        int64_t odd = 0;
        // Divisibility needs equal parity of c0 and c2 and of c1 and c3. The lowest bit of each
        // xor is that test; the or collects it over the whole matrix, and the higher bits are
        // ignored.
        for (const ZOmega &z : num)
            odd |= (z.c[0] ^ z.c[2]) | (z.c[1] ^ z.c[3]);
        if (odd & 1)
            return;
        for (ZOmega &z : num)
            z = z.div_sqrt2();
        --k;
    }
}

GateMatrix ExactMatrix::to_complex() const {
    const uint32_t d = dim();
    GateMatrix out(d, d);
    for (uint32_t r = 0; r < d; ++r)
        for (uint32_t c = 0; c < d; ++c)
            out(r, c) = DOmega(num[size_t(r) * d + c], k).to_complex();
    return out;
}

// The exponent stays as it is, because √2 is real. Conjugation keeps the parities that normalize
// looks at, so a normalized matrix stays normalized.
ExactMatrix ExactMatrix::adjoint() const {
    ExactMatrix out = *this;
    const uint32_t d = dim();
    for (uint32_t r = 0; r < d; ++r)
        for (uint32_t c = 0; c < d; ++c)
            out.num[size_t(r) * d + c] = num[size_t(c) * d + r].conj();
    return out;
}

ExactMatrix ExactMatrix::operator*(const ExactMatrix &o) const {
    if (nqubits != o.nqubits)
        fail("Exact matrices of " + std::to_string(nqubits) + " and " + std::to_string(o.nqubits) +
             " qubits cannot be multiplied");
    if (k > UINT32_MAX - o.k)
        overflow();
    const uint32_t d = dim();
    ExactMatrix out;
    out.nqubits = nqubits;
    out.k = k + o.k;
    out.num.assign(size_t(d) * d, ZOmega{});
    for (uint32_t r = 0; r < d; ++r)
        for (uint32_t j = 0; j < d; ++j) {
            // The whole row j of the right factor is scaled by one entry, so a zero entry saves a
            // full row of products. Gate matrices and their products often have many zeros.
            const ZOmega &a = num[size_t(r) * d + j];
            if (a.is_zero())
                continue;
            for (uint32_t c = 0; c < d; ++c)
                out.num[size_t(r) * d + c] += a * o.num[size_t(j) * d + c];
        }
    out.normalize();
    return out;
}

// Relies on the matrix being unitary: the exponent is not examined, and twice the identity would
// pass as well.
bool ExactMatrix::is_identity_up_to_phase() const {
    // Of a unitary: zero off the diagonal and one number along it (a power of ω, with k = 0 once normalized).
    const uint32_t d = dim();
    if (num.size() != size_t(d) * d || num.empty())
        return false;
    for (uint32_t r = 0; r < d; ++r)
        for (uint32_t c = 0; c < d; ++c) {
            const ZOmega &z = num[size_t(r) * d + c];
            if (r == c ? z != num[0] : !z.is_zero())
                return false;
        }
    return !num[0].is_zero();
}

// Matrices that differ by a power of ω come out identical, since their first nonzero entries have
// the same eight rotations and so the same largest one. A zero matrix is returned unchanged.
ExactMatrix ExactMatrix::with_canonical_phase() const {
    ExactMatrix out = *this;
    for (const ZOmega &z : num) {
        if (z.is_zero())
            continue;
        uint32_t best = 0;
        ZOmega top = z;
        for (uint32_t j = 1; j < 8; ++j) {
            ZOmega r = z.times_omega(j);
            if (r > top) {
                top = r;
                best = j;
            }
        }
        if (best != 0)
            for (ZOmega &e : out.num)
                e = e.times_omega(best);
        break;
    }
    return out;
}

// Both matrices must be normalized, because the exponents are compared directly: the same unitary
// stored with two different exponents would count as different.
bool equal_up_to_phase(const ExactMatrix &a, const ExactMatrix &b) {
    if (a.nqubits != b.nqubits || a.k != b.k || a.num.size() != b.num.size())
        return false;
    // Two exact unitaries with b = λa have λ = b·a† over the ring and |λ| = 1: λ is a power of ω, found at the
    // first nonzero entry.
    size_t p = 0;
    while (p < a.num.size() && a.num[p].is_zero())
        ++p;
    if (p == a.num.size())
        return b == a;
    for (uint32_t j = 0; j < 8; ++j) {
        // The eight rotations of a nonzero number are all different, so at most one j fits here.
        // If another entry then disagrees, no other phase needs to be tried.
        if (a.num[p].times_omega(j) != b.num[p])
            continue;
        for (size_t e = 0; e < a.num.size(); ++e)
            if (a.num[e].times_omega(j) != b.num[e])
                return false;
        return true;
    }
    return false;
}

// ---- recognition ----------------------------------------------------------------------------------------------

namespace {

using LComplex = std::complex<long double>;

/// The determinant by Gaussian elimination with partial pivoting.
LComplex determinant(const GateMatrix &m) {
    const uint32_t d = m.rows;
    std::vector<LComplex> a(size_t(d) * d);
    for (uint32_t r = 0; r < d; ++r)
        for (uint32_t c = 0; c < d; ++c)
            a[size_t(r) * d + c] = LComplex(m(r, c).real(), m(r, c).imag());
    LComplex det = 1;
    for (uint32_t col = 0; col < d; ++col) {
        uint32_t piv = col;
        for (uint32_t r = col + 1; r < d; ++r)
            if (std::abs(a[size_t(r) * d + col]) > std::abs(a[size_t(piv) * d + col]))
                piv = r;
        // If even the largest candidate is zero, the matrix is singular; returning here also
        // avoids a division by zero below.
        if (std::abs(a[size_t(piv) * d + col]) == 0)
            return 0;
        if (piv != col) {
            for (uint32_t c = 0; c < d; ++c)
                std::swap(a[size_t(piv) * d + c], a[size_t(col) * d + c]);
            det = -det;
        }
        const LComplex p = a[size_t(col) * d + col];
        det *= p;
        for (uint32_t r = col + 1; r < d; ++r) {
            const LComplex f = a[size_t(r) * d + col] / p;
            for (uint32_t c = col; c < d; ++c)
                a[size_t(r) * d + c] -= f * a[size_t(col) * d + c];
        }
    }
    return det;
}

/// The integers (a, u) with |a| <= bound, |u| <= 2·bound and |x - a - u/√2| <= tol: at most one is expected, since
/// such numbers lie far further apart than tol for the bounds used.
struct Fit {
    int64_t a = 0, u = 0;
    int count = 0;
};

// For each u the integer a is fixed as the nearest one to the rest. The scan does not stop at the
// first hit, since count has to show the caller whether the fit is unique.
Fit fit_real(long double x, int64_t bound, long double tol) {
    Fit f;
    for (int64_t u = -2 * bound; u <= 2 * bound; ++u) {
        const long double rest = x - (long double)u / SQRT2;
        const long double a = std::nearbyint(rest);
        if (std::fabs(a) > (long double)bound || std::fabs(rest - a) > tol)
            continue;
        if (f.count++ == 0) {
            f.a = int64_t(a);
            f.u = u;
        }
    }
    return f;
}

/// The numerator a with |z - a/√2^k| within the tolerance in both parts, when exactly one fits the bounds.
std::optional<ZOmega> round_entry(LComplex z, uint32_t k) {
    // Real part c0 + (c1 - c3)/√2, imaginary part c2 + (c1 + c3)/√2, each coefficient at most 2^{k/2}.
    const long double scale = std::pow(SQRT2, (long double)k);
    // The small addend keeps floor from losing one when the power is a whole number but is
    // computed slightly low.
    const int64_t bound = int64_t(std::floor(std::pow(2.0L, (long double)k / 2) + 1e-9L));
    const long double tol = (long double)EXACT_TOLERANCE * scale;
    const Fit re = fit_real(z.real() * scale, bound, tol);
    if (re.count != 1)
        return std::nullopt;
    const Fit im = fit_real(z.imag() * scale, bound, tol);
    if (im.count != 1 || ((re.u ^ im.u) & 1) != 0)
        return std::nullopt;
    const int64_t c1 = (re.u + im.u) / 2, c3 = (im.u - re.u) / 2;
    // Each u may reach twice the bound, so the halved sum and difference can still exceed what a
    // single coefficient may be.
    if (std::abs(c1) > bound || std::abs(c3) > bound)
        return std::nullopt;
    return ZOmega{{re.a, c1, im.a, c3}};
}

// The product is normalized by operator*, so it can be compared with the identity, whose exponent
// is 0, entry by entry without a tolerance.
bool exactly_unitary(const ExactMatrix &m) {
    const ExactMatrix p = m * m.adjoint();
    return p == ExactMatrix::identity(m.nqubits);
}

}  // namespace

// Multiplies the matrix by each candidate phase and looks for the smallest exponent at which every
// entry rounds to a ring element. Rounding only proposes a matrix; it is accepted after the exact
// unitarity test. Anything but a square matrix of 1, 2, 4 or 8 rows whose determinant has modulus
// close to 1 gives nullopt.
std::optional<ExactMatrix> recognize_exact(const GateMatrix &m) {
    const uint32_t d = m.rows;
    if (d == 0 || m.cols != d || (d & (d - 1)) != 0 || d > 8 || m.data.size() != size_t(d) * d)
        return std::nullopt;
    const uint32_t n = uint32_t(std::countr_zero(d));
    const LComplex det = determinant(m);
    if (std::fabs(std::abs(det) - 1) > 1e-9L)
        return std::nullopt;
    const long double arg = std::arg(det);
    constexpr long double PI = 3.141592653589793238462643383279502884L;
    // λ^d·det = ω^j: λ = exp(i(πj/4 - arg)/d) times a d-th root of unity, and modulo the powers of ω (phases the
    // ring has) the candidates are exp(i(πt/4 - arg)/d) for t in 0..d-1.
    for (uint32_t t = 0; t < d; ++t) {
        const long double phi = (PI * t / 4 - arg) / d;
        const LComplex lambda(std::cos(phi), std::sin(phi));
        std::vector<LComplex> entries;
        entries.reserve(m.data.size());
        for (const Complex &z : m.data)
            entries.push_back(lambda * LComplex(z.real(), z.imag()));
        for (uint32_t k = 0; k <= EXACT_MAX_K; ++k) {
            ExactMatrix e;
            e.nqubits = n;
            e.k = k;
            bool ok = true;
            for (const LComplex &z : entries) {
                std::optional<ZOmega> a = round_entry(z, k);
                if (!a) {
                    ok = false;
                    break;
                }
                e.num.push_back(*a);
            }
            // An entry that does not fit may do so over a higher power of √2, so the next exponent
            // is tried with the same phase.
            if (!ok)
                continue;
            e.normalize();
            if (exactly_unitary(e))
                return e;
            // Once all entries fit but the result is not unitary, this phase is given up and the
            // next one is tried.
            break;
        }
    }
    return std::nullopt;
}

// ---- exact forms of gates -------------------------------------------------------------------------------------

ExactGate ExactGate::create(ExactMatrix m) {
    ExactGate g;
    const uint32_t d = m.dim();
    g.term.reserve(m.num.size());
    for (const ZOmega &z : m.num) {
        uint8_t t = 9;
        if (z.is_zero())
            t = 0;
        for (uint32_t j = 0; j < 8 && t == 9; ++j)
            if (z == ZOmega::omega_power(j))
                t = uint8_t(1 + j);
        g.term.push_back(t);
    }
    bool diagonal = true, monomial = true;
    for (uint32_t r = 0; r < d; ++r) {
        uint32_t nonzero = 0, col = 0;
        for (uint32_t c = 0; c < d; ++c)
            if (g.term[size_t(r) * d + c] != 0) {
                ++nonzero;
                col = c;
            }
        // A row qualifies only with one nonzero entry that is a power of ω; its column becomes the
        // source row. One failing row settles the kind, and the sources collected so far are
        // cleared below.
        if (nonzero != 1 || g.term[size_t(r) * d + col] == 9) {
            monomial = diagonal = false;
            break;
        }
        diagonal = diagonal && col == r;
        g.source.push_back(uint8_t(col));
    }
    // A diagonal matrix passes the monomial test too, so the narrower kind has to be asked first.
    g.kind = diagonal ? Kind::Diagonal : monomial ? Kind::Monomial : Kind::General;
    if (g.kind == Kind::General)
        g.source.clear();
    // Moved last, because the loops above still read the numerators.
    g.matrix = std::move(m);
    return g;
}

namespace {

/// The address that marks a gate known to have no exact form.
const ExactGate NO_EXACT_FORM{};
/// One slot per possible gate index: null until the gate's form is first asked for. Forms are never freed.
std::atomic<const ExactGate *> EXACT_GATES[65536];

}  // namespace

// Finds a gate's form on first use and then answers from the table, with null for a gate that has
// none. Published forms are not freed, so callers may keep the pointer. If recognition throws, the
// slot stays empty and the next call tries again.
const ExactGate *exact_gate(Gate16 gate) {
    std::atomic<const ExactGate *> &slot = EXACT_GATES[gate.idx];
    // The acquire pairs with the exchange that publishes the pointer, so a thread that sees it
    // also sees the finished ExactGate.
    const ExactGate *p = slot.load(std::memory_order_acquire);
    if (p == nullptr) {
        std::optional<ExactMatrix> m = recognize_exact(gate.matrix());
        const ExactGate *made = m ? new ExactGate(ExactGate::create(std::move(*m))) : &NO_EXACT_FORM;
        const ExactGate *expected = nullptr;
        // Two threads may build the same form at once; the first to store it wins. A failed
        // exchange puts the winner's pointer in expected, and the loser deletes its own copy. The
        // strong form is needed since there is no retry: a spurious failure would leave expected
        // null.
        if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
            p = made;
        } else {
            if (made != &NO_EXACT_FORM)
                delete made;
            p = expected;
        }
    }
    return p == &NO_EXACT_FORM ? nullptr : p;
}

bool has_exact_form(Gate16 gate) { return exact_gate(gate) != nullptr; }

std::optional<Gate16> first_inexact_gate(std::span<const Instr32> instrs) {
    for (Instr32 i : instrs)
        if (!has_exact_form(i.gate()))
            return i.gate();
    return std::nullopt;
}

// ---- exact unitaries of circuits ------------------------------------------------------------------------------

namespace {

/// dst[i] = src[i]·ω^J for i < n; dst may be src.
template <uint32_t J>
void rotate_row(ZOmega *dst, const ZOmega *src, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        const auto &c = src[i].c;
        if constexpr (J == 0)
            dst[i] = src[i];
        else if constexpr (J == 1)
            dst[i] = ZOmega{{neg(c[3]), c[0], c[1], c[2]}};
        else if constexpr (J == 2)
            dst[i] = ZOmega{{neg(c[2]), neg(c[3]), c[0], c[1]}};
        else if constexpr (J == 3)
            dst[i] = ZOmega{{neg(c[1]), neg(c[2]), neg(c[3]), c[0]}};
        else if constexpr (J == 4)
            dst[i] = ZOmega{{neg(c[0]), neg(c[1]), neg(c[2]), neg(c[3])}};
        else if constexpr (J == 5)
            dst[i] = ZOmega{{c[3], neg(c[0]), neg(c[1]), neg(c[2])}};
        else if constexpr (J == 6)
            dst[i] = ZOmega{{c[2], c[3], neg(c[0]), neg(c[1])}};
        else
            dst[i] = ZOmega{{c[1], c[2], c[3], neg(c[0])}};
    }
}

void rotate_row(ZOmega *dst, const ZOmega *src, uint32_t n, uint32_t j) {
    switch (j & 7) {
        case 0: rotate_row<0>(dst, src, n); break;
        case 1: rotate_row<1>(dst, src, n); break;
        case 2: rotate_row<2>(dst, src, n); break;
        case 3: rotate_row<3>(dst, src, n); break;
        case 4: rotate_row<4>(dst, src, n); break;
        case 5: rotate_row<5>(dst, src, n); break;
        case 6: rotate_row<6>(dst, src, n); break;
        default: rotate_row<7>(dst, src, n); break;
    }
}

/// acc[i] += src[i]·ω^j for i < n, through `tmp` (n entries).
void add_rotated_row(ZOmega *acc, const ZOmega *src, uint32_t n, uint32_t j, ZOmega *tmp) {
    // A rotation by ω⁰ needs no copy, so the source row is added directly. Otherwise tmp is
    // overwritten and must not overlap acc or src.
    const ZOmega *rotated = src;
    if ((j & 7) != 0) {
        rotate_row(tmp, src, n, j);
        rotated = tmp;
    }
    for (uint32_t i = 0; i < n; ++i)
        acc[i] += rotated[i];
}

/// The gate's rows of one block at a time: the 2^K rows of the matrix whose indices differ only in the gate's
/// qubits, each combined from the block's old rows as the gate's matrix says.
template <uint32_t K>
void apply_block(ExactMatrix &m, const ExactGate &g, const uint8_t *qubits) {
    constexpr uint32_t D = 1u << K;
    const QubitMatrixIndices<K> idx(qubits);
    const uint32_t d = m.dim();
    ZOmega *num = m.num.data();
    // New rows are made in a scratch buffer (one row per gate row, and one for rotations), then copied back.
    thread_local std::vector<ZOmega> scratch;
    // The buffer is kept per thread and only grows, so repeated gates do not allocate. It may hold
    // old values, so rows that are summed up must be cleared first.
    if (scratch.size() < size_t(D + 1) * d)
        scratch.resize(size_t(D + 1) * d);
    ZOmega *tmp = scratch.data() + size_t(D) * d;
    for (uint32_t b = 0; b < (d >> K); ++b) {
        const uint32_t base = idx.base(b);
        ZOmega *rows[D];
        for (uint32_t j = 0; j < D; ++j)
            rows[j] = num + size_t(base + idx.offset[j]) * d;
        if (g.kind == ExactGate::Kind::Diagonal) {
            // In a diagonal gate no row feeds another, so rows are rotated in place. A term of 1
            // is ω⁰ and leaves its row alone.
            for (uint32_t r = 0; r < D; ++r)
                if (const uint32_t t = g.term[r * D + r]; t != 1)
                    rotate_row(rows[r], rows[r], d, t - 1);
            continue;
        }
        for (uint32_t r = 0; r < D; ++r) {
            ZOmega *out = scratch.data() + size_t(r) * d;
            if (g.kind == ExactGate::Kind::Monomial) {
                const uint32_t j = g.source[r];
                // Written to scratch even though it is a single rotation: a gate that exchanges
                // two rows would otherwise overwrite one before it is read.
                rotate_row(out, rows[j], d, g.term[r * D + j] - 1u);
                continue;
            }
            std::fill(out, out + d, ZOmega{});
            for (uint32_t j = 0; j < D; ++j) {
                const uint32_t t = g.term[r * D + j];
                if (t == 0)
                    continue;
                // Powers of ω need only shifts and additions. Only a term of 9 pays for full ring
                // products.
                if (t <= 8) {
                    add_rotated_row(out, rows[j], d, t - 1, tmp);
                } else {
                    const ZOmega &coef = g.matrix.num[r * D + j];
                    for (uint32_t c = 0; c < d; ++c)
                        out[c] += coef * rows[j][c];
                }
            }
        }
        // Copied back only when all D new rows are made, since each of them may read any old row
        // of the block.
        for (uint32_t r = 0; r < D; ++r)
            std::copy(scratch.data() + size_t(r) * d, scratch.data() + size_t(r + 1) * d, rows[r]);
    }
}

}  // namespace

void apply_exact(ExactMatrix &m, const ExactGate &g, std::span<const uint8_t> qubits) {
    const uint32_t kq = g.matrix.nqubits;
    if (qubits.size() != kq)
        fail("The exact form of a gate on " + std::to_string(kq) + " qubits was given " +
             std::to_string(qubits.size()) + " qubit arguments");
    for (size_t j = 0; j < qubits.size(); ++j) {
        if (qubits[j] >= m.nqubits)
            fail("index out of bounds: qubit " + std::to_string(qubits[j]) + " is outside an exact matrix of " +
                 std::to_string(m.nqubits) + " qubits");
        // A repeated qubit would make several gate rows point to the same matrix row.
        for (size_t i = 0; i < j; ++i)
            if (qubits[i] == qubits[j])
                fail("Qubit arguments must be unique");
    }
    switch (kq) {
        case 0:
            break;
        case 1:
            apply_block<1>(m, g, qubits.data());
            break;
        case 2:
            apply_block<2>(m, g, qubits.data());
            break;
        case 3:
            apply_block<3>(m, g, qubits.data());
            break;
        default:
            fail("Unsupported number of qubits: " + std::to_string(kq));
    }
    if (g.matrix.k != 0) {
        // A gate over Z[ω] (k = 0) is invertible over Z[ω]: it keeps a normalized matrix normalized.
        if (m.k > UINT32_MAX - g.matrix.k)
            overflow();
        // The block step multiplied numerators only, so the gate's power of √2 is added here. Two
        // Hadamards on one qubit raise k from 0 to 1 and then to 2, and normalize brings it back
        // to 0.
        m.k += g.matrix.k;
        m.normalize();
    }
}

// Permutes rows only, so the values and the exponent stay as they are and no normalization is
// needed. A permutation shorter than the matrix leaves the remaining qubits in place.
void apply_permutation_exact(ExactMatrix &m, Permut32 perm) {
    if (!perm.is_permutation() || perm.len() > m.nqubits)
        fail("The permutation " + perm.to_string() + " is not a permutation of at most " +
             std::to_string(m.nqubits) + " qubits");
    const uint32_t d = m.dim();
    for (auto [a, b] : perm.generate_swaps()) {
        const uint32_t ba = uint32_t(1) << a, bb = uint32_t(1) << b;
        // Visits each pair of rows once, from the side where bit a is set and bit b clear. For a =
        // 0 and b = 1 on two qubits, row 1 is exchanged with row 2.
        for (uint32_t r = 0; r < d; ++r)
            if ((r & ba) && !(r & bb))
                std::swap_ranges(m.num.begin() + ptrdiff_t(size_t(r) * d), m.num.begin() + ptrdiff_t(size_t(r + 1) * d),
                                 m.num.begin() + ptrdiff_t(size_t(r ^ ba ^ bb) * d));
    }
}

// Overwrites whatever out held, so one matrix can be reused for many circuits without a new
// allocation each time. Gates multiply from the left in circuit order, and the permutation acts on
// the finished product. If a gate has no exact form, the exception leaves out with a partial
// product.
void exact_unitary_into(std::span<const Instr32> instrs, Permut32 perm, uint32_t nqubits, ExactMatrix &out) {
    if (nqubits > Permut32::MAX_LEN)
        fail("Exact matrices hold at most 8 qubits, not " + std::to_string(nqubits));
    out.nqubits = nqubits;
    out.k = 0;
    const uint32_t d = out.dim();
    out.num.assign(size_t(d) * d, ZOmega{});
    for (uint32_t i = 0; i < d; ++i)
        out.num[size_t(i) * d + i] = ZOmega::integer(1);
    for (Instr32 instr : instrs) {
        const ExactGate *g = exact_gate(instr.gate());
        if (g == nullptr)
            throw NoExactForm(instr.gate());
        const QArgs16 q = instr.qargs();
        // The slots in use, up to the first absent one; a present slot after an absent one counts as a qubit too,
        // so that apply_exact reports the mismatch.
        uint8_t qubits[2];
        size_t count = 0;
        if (q.q0 != QArgs16::NONE)
            qubits[count++] = q.q0;
        if (q.q1 != QArgs16::NONE)
            qubits[count++] = q.q1;
        apply_exact(out, *g, std::span<const uint8_t>(qubits, count));
    }
    apply_permutation_exact(out, perm);
}

ExactMatrix exact_unitary(std::span<const Instr32> instrs, Permut32 perm, uint32_t nqubits) {
    ExactMatrix m;
    exact_unitary_into(instrs, perm, nqubits, m);
    return m;
}

// Both matrices come out normalized, as equal_up_to_phase requires. A gate without an exact form
// throws NoExactForm and is not reported as inequality.
bool exact_unitary_equal_up_to_phase(std::span<const Instr32> a, Permut32 pa, std::span<const Instr32> b,
                                     Permut32 pb, uint32_t nqubits) {
    return equal_up_to_phase(exact_unitary(a, pa, nqubits), exact_unitary(b, pb, nqubits));
}

// The width is one more than the highest qubit used, but at least the permutation's length. A
// permutation of length 1 and a gate on qubits 0 and 4 give 5; an empty circuit gives the
// permutation's length.
uint32_t exact_width(std::span<const Instr32> instrs, Permut32 perm) {
    uint32_t w = perm.len();
    for (Instr32 i : instrs) {
        const QArgs16 q = i.qargs();
        if (q.q0 != QArgs16::NONE)
            w = std::max(w, uint32_t(q.q0) + 1);
        if (q.q1 != QArgs16::NONE)
            w = std::max(w, uint32_t(q.q1) + 1);
    }
    if (w > Permut32::MAX_LEN)
        fail("A circuit on " + std::to_string(w) + " qubits has no exact matrix: at most 8 qubits are supported");
    return w;
}

}  // namespace morvane
