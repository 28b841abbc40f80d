#include "opt/path_sum.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <map>
#include <numbers>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace morvane {
namespace {

using Clock = std::chrono::steady_clock;
/// A variable: input bits are 0 .. n-1, path variables follow.
using Var = uint32_t;
/// A product of distinct variables, ascending; empty is the constant 1.
using Mono = std::vector<Var>;
/// A Boolean polynomial: distinct monomials, ascending, added over GF(2).
using BoolPoly = std::vector<Mono>;

constexpr double TWO_PI = 2 * std::numbers::pi;
/// Phases are kept in turns (fractions of 2pi), modulo 1.
constexpr double EPS = PATH_SUM_ANGLE_TOLERANCE / TWO_PI;
/// Tolerance for the structure of a gate's matrix (zero entries, moduli 1 and 1/sqrt2).
constexpr double MATRIX_EPS = 1e-6;
/// The most terms a phase on a Boolean polynomial may expand to (a rotation by a generic angle on a parity of t
/// terms expands to 2^t - 1 products).
constexpr size_t LIFT_LIMIT = size_t(1) << 16;
/// The most path variables, and the most (variables x terms) work, the sampling of inputs sums out.
constexpr uint32_t SAMPLE_VARS = 22;
constexpr double SAMPLE_WORK = 4e8;
/// The most terms the phase may hold (about 100 bytes each, with their index).
constexpr size_t MAX_TERMS = size_t(1) << 21;
/// Gates of at most this many qubits are read as permutations with phases.
constexpr uint32_t MAX_GATE_QUBITS = 8;

/// How the sum is reduced. Every rule keeps the sum's meaning; the order decides whether it gets to the end. A
/// circuit followed by the inverse of an equal one is best left unreduced until the second circuit comes (its
/// variables then meet their counterparts), with products kept small while gates come; the rest waits for the end.
struct Strategy {
    /// The first circuit goes in without reductions.
    bool lazy_first;
    /// While gates come, a variable is replaced only where the phase's terms stay within this degree.
    size_t max_degree;
};

/// Tried in order until one decides.
constexpr Strategy STRATEGIES[] = {{true, 3}, {false, SIZE_MAX}};

struct MonoHash {
    size_t operator()(const Mono &m) const noexcept {
        uint64_t h = 0x9e3779b97f4a7c15ull ^ m.size();
        for (Var v : m)
            h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        return size_t(h);
    }
};

struct Undecided {
    std::string why;
};

double frac(double t) {
    t -= std::floor(t);
    return t >= 1.0 ? 0.0 : t;
}
bool near(double t, double v) {
    const double d = frac(t - v);
    return d < EPS || d > 1 - EPS;
}
bool near_zero(double t) { return near(t, 0.0); }

Mono mono_union(const Mono &a, const Mono &b) {
    Mono out;
    out.reserve(a.size() + b.size());
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

Mono mono_without(const Mono &m, Var v) {
    Mono out;
    out.reserve(m.size());
    for (Var w : m)
        if (w != v)
            out.push_back(w);
    return out;
}

bool mono_has(const Mono &m, Var v) { return std::binary_search(m.begin(), m.end(), v); }

/// Sorts and cancels equal monomials in pairs.
BoolPoly canonical(BoolPoly ms) {
    std::sort(ms.begin(), ms.end());
    BoolPoly out;
    out.reserve(ms.size());
    for (size_t i = 0; i < ms.size();) {
        size_t j = i;
        while (j < ms.size() && ms[j] == ms[i])
            ++j;
        if ((j - i) % 2)
            out.push_back(std::move(ms[i]));
        i = j;
    }
    return out;
}

BoolPoly poly_xor(const BoolPoly &a, const BoolPoly &b) {
    BoolPoly out;
    out.reserve(a.size() + b.size());
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (j == b.size() || (i < a.size() && a[i] < b[j]))
            out.push_back(a[i++]);
        else if (i == a.size() || b[j] < a[i])
            out.push_back(b[j++]);
        else
            ++i, ++j;
    }
    return out;
}

BoolPoly poly_mul(const BoolPoly &a, const BoolPoly &b) {
    BoolPoly out;
    out.reserve(a.size() * b.size());
    for (const Mono &x : a)
        for (const Mono &y : b)
            out.push_back(mono_union(x, y));
    return canonical(std::move(out));
}

BoolPoly mono_times(const Mono &m, const BoolPoly &q) {
    BoolPoly out;
    out.reserve(q.size());
    for (const Mono &x : q)
        out.push_back(mono_union(m, x));
    return canonical(std::move(out));
}

bool poly_has_var(const BoolPoly &p, Var v) {
    for (const Mono &m : p)
        if (mono_has(m, v))
            return true;
    return false;
}

std::vector<Var> vars_of(const BoolPoly &p) {
    std::vector<Var> out;
    for (const Mono &m : p)
        out.insert(out.end(), m.begin(), m.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

double turns(std::complex<double> z) { return frac(std::arg(z) / TWO_PI); }

/// How a gate acts on the path sum, read from its matrix once.
struct Plan {
    bool supported = false;
    uint32_t nqubits = 0;
    /// A permutation of basis states with phases: per qubit of the gate, the products of input bits (masks over
    /// the gate's qubits, bit i for its qubit i) whose sum is that qubit's output bit, and the phase as a real
    /// polynomial in the input bits.
    bool permutation = false;
    std::vector<std::vector<uint32_t>> outputs;
    std::vector<std::pair<uint32_t, double>> phase;
    /// A one-qubit gate: phase gates diag(1, e^{2 pi i t}) by these turns, with a Hadamard between each two.
    std::vector<double> around;
    double global = 0;
};

/// Local basis index of a k-qubit gate: its qubit 0 is the most significant bit.
uint32_t local_bit(uint32_t qubit, uint32_t k) { return k - 1 - qubit; }

Plan plan_for(const GateMatrix &m) {
    Plan plan;
    const uint32_t dim = m.rows;
    if (dim < 2 || dim != m.cols || !std::has_single_bit(dim))
        return plan;
    const uint32_t k = uint32_t(std::countr_zero(dim));
    if (k > MAX_GATE_QUBITS)
        return plan;
    plan.nqubits = k;
    // A permutation with phases: one entry of modulus 1 per column, the others zero.
    std::vector<uint32_t> row_of(dim);
    std::vector<double> phase_of(dim);
    bool perm = true;
    for (uint32_t c = 0; c < dim && perm; ++c) {
        int found = -1;
        for (uint32_t r = 0; r < dim; ++r) {
            const double a = std::abs(m(r, c));
            if (a < MATRIX_EPS)
                continue;
            if (found >= 0 || std::abs(a - 1) > MATRIX_EPS) {
                perm = false;
                break;
            }
            found = int(r);
        }
        if (found < 0)
            perm = false;
        if (perm) {
            row_of[c] = uint32_t(found);
            phase_of[c] = turns(m(uint32_t(found), c));
        }
    }
    // Masks over the gate's qubits (bit i for qubit i) from masks over the local index.
    const auto to_qubits = [&](uint32_t index_mask) {
        uint32_t out = 0;
        for (uint32_t q = 0; q < k; ++q)
            if (index_mask >> local_bit(q, k) & 1)
                out |= 1u << q;
        return out;
    };
    if (perm) {
        plan.supported = plan.permutation = true;
        // Moebius transforms: over the reals for the phase, over GF(2) for each output bit.
        std::vector<double> coef = phase_of;
        for (uint32_t b = 0; b < k; ++b)
            for (uint32_t s = 0; s < dim; ++s)
                if (s >> b & 1)
                    coef[s] -= coef[s ^ (1u << b)];
        for (uint32_t s = 0; s < dim; ++s)
            if (!near_zero(coef[s]))
                plan.phase.emplace_back(to_qubits(s), frac(coef[s]));
        plan.outputs.resize(k);
        for (uint32_t q = 0; q < k; ++q) {
            std::vector<uint8_t> anf(dim);
            for (uint32_t s = 0; s < dim; ++s)
                anf[s] = uint8_t(row_of[s] >> local_bit(q, k) & 1);
            for (uint32_t b = 0; b < k; ++b)
                for (uint32_t s = 0; s < dim; ++s)
                    if (s >> b & 1)
                        anf[s] ^= anf[s ^ (1u << b)];
            for (uint32_t s = 0; s < dim; ++s)
                if (anf[s])
                    plan.outputs[q].push_back(to_qubits(s));
        }
        return plan;
    }
    if (k != 1)
        return plan;
    const std::complex<double> u00 = m(0, 0), u01 = m(0, 1), u10 = m(1, 0), u11 = m(1, 1);
    const double r = std::numbers::sqrt2 / 2;
    std::vector<double> around;
    double global = 0;
    if (std::abs(std::abs(u00) - r) < MATRIX_EPS && std::abs(std::abs(u01) - r) < MATRIX_EPS &&
        std::abs(std::abs(u10) - r) < MATRIX_EPS && std::abs(std::abs(u11) - r) < MATRIX_EPS) {
        // diag(p0, p1) H diag(1, q1)
        const std::complex<double> p0 = std::numbers::sqrt2 * u00, p1 = std::numbers::sqrt2 * u10;
        const std::complex<double> q1 = std::numbers::sqrt2 * u01 / p0;
        around = {turns(q1), turns(p1 / p0)};
        global = turns(p0);
    } else {
        // e^{i alpha} D(phi) H D(theta) H D(lambda)
        const double half = std::acos(std::min(1.0, std::abs(u00)));
        const double base = std::arg(u00);
        const double lambda = std::arg(u01) - base + std::numbers::pi / 2;
        const double phi = std::arg(u10) - base + std::numbers::pi / 2;
        around = {frac(lambda / TWO_PI), frac(2 * half / TWO_PI), frac(phi / TWO_PI)};
        global = frac((base - half) / TWO_PI);
    }
    // The decomposition must give the matrix back.
    using C = std::complex<double>;
    const auto phase = [](double t) { return std::polar(1.0, TWO_PI * t); };
    C w[2][2] = {{1, 0}, {0, phase(around[0])}};
    for (size_t i = 1; i < around.size(); ++i) {
        C h[2][2] = {{r * (w[0][0] + w[1][0]), r * (w[0][1] + w[1][1])},
                     {r * (w[0][0] - w[1][0]), r * (w[0][1] - w[1][1])}};
        const C d = phase(around[i]);
        w[0][0] = h[0][0], w[0][1] = h[0][1], w[1][0] = d * h[1][0], w[1][1] = d * h[1][1];
    }
    const C g = phase(global);
    if (std::abs(g * w[0][0] - u00) > MATRIX_EPS || std::abs(g * w[0][1] - u01) > MATRIX_EPS ||
        std::abs(g * w[1][0] - u10) > MATRIX_EPS || std::abs(g * w[1][1] - u11) > MATRIX_EPS)
        return plan;
    plan.supported = true;
    plan.around = std::move(around);
    plan.global = global;
    return plan;
}

std::string qubits_text(const std::vector<uint8_t> &bits) {
    std::string out;
    for (size_t q = 0; q < bits.size(); ++q)
        if (bits[q])
            out += (out.empty() ? "" : ", ") + std::to_string(q);
    return out.empty() ? "no qubit at 1" : "qubits " + out + " at 1";
}

std::string radians_text(double t) {
    double r = frac(t) * TWO_PI;
    if (r > std::numbers::pi)
        r -= TWO_PI;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g rad", r);
    return buf;
}

class PathSum {
  public:
    PathSum(uint32_t n, Clock::time_point deadline, Strategy strategy)
        : n_(n), deadline_(deadline), strategy_(strategy), reducing_(!strategy.lazy_first) {
        out_.resize(n);
        for (Var q = 0; q < n; ++q) {
            new_var();
            out_[q] = {Mono{q}};
            out_count_[q] = 1;
        }
    }

    void apply(const Plan &plan, const uint32_t *qs) {
        if (plan.permutation) {
            const uint32_t k = plan.nqubits;
            std::vector<BoolPoly> in(k);
            for (uint32_t i = 0; i < k; ++i)
                in[i] = out_[qs[i]];
            const auto product = [&](uint32_t mask) {
                BoolPoly p{Mono{}};
                for (uint32_t i = 0; i < k; ++i)
                    if (mask >> i & 1)
                        p = poly_mul(p, in[i]);
                return p;
            };
            for (const auto &[mask, c] : plan.phase)
                add_lifted(c, product(mask));
            for (uint32_t i = 0; i < k; ++i) {
                const std::vector<uint32_t> &masks = plan.outputs[i];
                if (masks.size() == 1 && std::has_single_bit(masks[0])) {
                    const uint32_t from = uint32_t(std::countr_zero(masks[0]));
                    if (from != i)
                        set_output(qs[i], in[from]);
                    continue;
                }
                BoolPoly p;
                for (uint32_t mask : masks)
                    p = poly_xor(p, product(mask));
                set_output(qs[i], std::move(p));
            }
        } else {
            const uint32_t q = qs[0];
            constant_ = frac(constant_ + plan.global);
            add_lifted(plan.around[0], out_[q]);
            for (size_t i = 1; i < plan.around.size(); ++i) {
                hadamard(q);
                add_lifted(plan.around[i], out_[q]);
            }
        }
        if (reducing_) {
            for (uint32_t i = 0; i < plan.nqubits; ++i)
                normalize_output(qs[i]);
            reduce_dirty();
        }
    }

    /// From now on each gate is followed by the reductions it allows.
    void start_reducing() {
        reducing_ = true;
        dirty_.clear();
        std::fill(queued_.begin(), queued_.end(), 0);
    }

    PathSumVerdict verdict() {
        // Every variable that the outputs left, once more: with products kept small first, then replacing any
        // variable by any polynomial.
        // Where variables are left after the first, the sampled inputs may show a difference before the second
        // would grow the sum.
        for (bool last : {false, true}) {
            finishing_ = last;
            for (uint32_t q = 0; q < n_; ++q)
                normalize_output(q);
            reduce_dirty();
            for (bool progress = true; progress;) {
                progress = false;
                for (Var v = n_; v < alive_.size(); ++v)
                    if (alive_[v] && out_count_[v] == 0 && try_reduce(v)) {
                        progress = true;
                        reduce_dirty();
                    }
            }
            if (paths_ == 0)
                return closed_verdict();
            PathSumVerdict sampled = sampled_verdict();
            if (last || sampled.kind == PathSumVerdict::Kind::not_equivalent)
                return sampled;
        }
        return {};
    }

    void check_deadline() {
        if (++ticks_ % 64 == 0 && Clock::now() > deadline_)
            throw Undecided{"out of time"};
    }

  private:
    Var new_var() {
        const Var v = Var(alive_.size());
        alive_.push_back(1);
        out_count_.push_back(0);
        occ_.emplace_back();
        queued_.push_back(0);
        if (v >= n_)
            ++paths_;
        return v;
    }

    void kill(Var v) {
        alive_[v] = 0;
        --paths_;
    }

    void touch(Var v) {
        if (v >= n_ && alive_[v] && out_count_[v] == 0 && !queued_[v]) {
            queued_[v] = 1;
            dirty_.push_back(v);
        }
    }

    void set_output(uint32_t q, BoolPoly p) {
        const std::vector<Var> before = vars_of(out_[q]), after = vars_of(p);
        out_[q] = std::move(p);
        for (Var v : after)
            ++out_count_[v];
        for (Var v : before)
            if (--out_count_[v] == 0) {
                touch(v);
                // A variable that waited for v to leave the outputs may now be summed out.
                for (const Mono &m : occ_[v])
                    for (Var w : m)
                        touch(w);
            }
    }

    void add_term(const Mono &m, double c) {
        if (m.empty()) {
            constant_ = frac(constant_ + c);
            return;
        }
        c = frac(c);
        if (near_zero(c))
            return;
        auto [it, inserted] = terms_.try_emplace(m, c);
        if (inserted && terms_.size() > MAX_TERMS)
            throw Undecided{"the phase grew past " + std::to_string(MAX_TERMS) + " terms"};
        if (inserted) {
            for (Var v : m)
                occ_[v].insert(m);
        } else {
            it->second = frac(it->second + c);
            if (near_zero(it->second)) {
                for (Var v : m)
                    occ_[v].erase(m);
                terms_.erase(it);
            }
        }
        for (Var v : m)
            touch(v);
    }

    void remove_term(const Mono &m) {
        terms_.erase(m);
        for (Var v : m) {
            occ_[v].erase(m);
            touch(v);
        }
    }

    /// Adds c times the Boolean polynomial p read as a 0/1 number: a sum of its monomials' products over the
    /// subsets S of its monomials, with coefficient c (-2)^{|S|-1}; subsets whose coefficient is a whole number of
    /// turns are left out.
    void add_lifted(double c, const BoolPoly &p) {
        c = frac(c);
        if (near_zero(c) || p.empty())
            return;
        const size_t t = p.size();
        size_t largest = 0;
        double scaled = c;
        while (largest < t && !near_zero(scaled)) {
            ++largest;
            scaled *= 2;
        }
        double count = 0, choose = 1;
        for (size_t s = 1; s <= largest; ++s) {
            choose = choose * double(t - s + 1) / double(s);
            count += choose;
        }
        if (count > double(LIFT_LIMIT))
            throw Undecided{"a rotation on a parity of " + std::to_string(t) + " terms"};
        if (largest == 1) {
            for (const Mono &m : p)
                add_term(m, c);
            return;
        }
        Mono current;
        const auto walk = [&](auto &&self, size_t from, size_t size, const Mono &prod, double coef) -> void {
            for (size_t i = from; i < t; ++i) {
                const Mono next = mono_union(prod, p[i]);
                add_term(next, coef);
                if (size + 1 < largest)
                    self(self, i + 1, size + 1, next, coef * -2);
            }
        };
        walk(walk, 0, 0, current, c);
    }

    void hadamard(uint32_t q) {
        const Var y = new_var();
        const BoolPoly before = out_[q];
        set_output(q, BoolPoly{Mono{y}});
        for (const Mono &m : before)
            add_term(mono_union(m, Mono{y}), 0.5);
        --sqrt2_;
    }

    void reduce_dirty() {
        while (!dirty_.empty()) {
            check_deadline();
            const Var v = dirty_.back();
            dirty_.pop_back();
            queued_[v] = 0;
            if (alive_[v] && out_count_[v] == 0)
                try_reduce(v);
        }
    }

    /// Writes output q as one path variable where it holds one alone (y + g, g free of y): the path variable y
    /// becomes y + g everywhere, a change of variables that leaves the sum as it was. The variables of g may then
    /// leave the outputs and be summed out.
    void normalize_output(uint32_t q) {
        const BoolPoly &f = out_[q];
        if (f.size() < 2)
            return;
        std::map<Var, uint32_t> seen;
        for (const Mono &m : f)
            for (Var v : m)
                ++seen[v];
        Var best = 0;
        size_t best_cost = SIZE_MAX;
        for (const Mono &m : f)
            if (m.size() == 1 && m[0] >= n_ && seen[m[0]] == 1 && occ_[m[0]].size() < best_cost) {
                // Not the variable another output is written as.
                bool pivot = false;
                for (uint32_t r = 0; r < n_ && !pivot && out_count_[m[0]] > 1; ++r)
                    pivot = r != q && out_[r].size() == 1 && out_[r][0] == m;
                if (!pivot)
                    best = m[0], best_cost = occ_[m[0]].size();
            }
        if (best_cost == SIZE_MAX)
            return;
        const BoolPoly shifted = f;  // y + g, what y stands for from now on
        std::vector<std::pair<Mono, double>> moved;
        for (const Mono &m : occ_[best])
            moved.emplace_back(m, terms_.at(m));
        for (const auto &[m, c] : moved)
            remove_term(m);
        for (const auto &[m, c] : moved)
            add_lifted(c, mono_times(mono_without(m, best), shifted));
        if (out_count_[best] > 1)
            for (uint32_t r = 0; r < n_; ++r)
                if (r != q && poly_has_var(out_[r], best))
                    set_output(r, replaced(out_[r], best, shifted));
        set_output(q, BoolPoly{Mono{best}});
    }

    static BoolPoly replaced(const BoolPoly &f, Var v, const BoolPoly &p) {
        BoolPoly next;
        for (const Mono &m : f) {
            if (!mono_has(m, v)) {
                next.push_back(m);
                continue;
            }
            const Mono rest = mono_without(m, v);
            for (const Mono &x : p)
                next.push_back(mono_union(rest, x));
        }
        return canonical(std::move(next));
    }

    /// Sums out a path variable that no output holds, where a rule applies.
    bool try_reduce(Var y) {
        const std::vector<Mono> with_y(occ_[y].begin(), occ_[y].end());
        if (with_y.empty()) {
            kill(y);
            sqrt2_ += 2;
            return true;
        }
        double c0 = 0;
        BoolPoly q;
        for (const Mono &m : with_y) {
            const double c = terms_.at(m);
            if (m.size() == 1)
                c0 = c;
            else if (!near(c, 0.5))
                return false;
            else
                q.push_back(mono_without(m, y));
        }
        std::sort(q.begin(), q.end());
        if (near_zero(c0) || near(c0, 0.5)) {
            if (near(c0, 0.5))
                q = poly_xor(q, BoolPoly{Mono{}});
            // A path variable that the polynomial holds only alone: the sum forces it to the rest.
            std::map<Var, uint32_t> seen;
            for (const Mono &m : q)
                for (Var v : m)
                    ++seen[v];
            // While gates are still coming, a variable that an output holds is not replaced by a product: the
            // outputs would then carry the classical function the circuit computes, whose polynomial grows with
            // every gate (a chain of Toffolis), and so would the phases that later gates put on them. A circuit
            // followed by its equal's inverse undoes such products before they reach the outputs.
            bool nonlinear = false;
            for (const Mono &m : q)
                nonlinear |= m.size() > 1;
            Var best = 0;
            size_t best_cost = SIZE_MAX;
            for (const Mono &m : q)
                if (m.size() == 1 && m[0] >= n_ && m[0] != y && seen[m[0]] == 1 && alive_[m[0]] &&
                    (finishing_ || !nonlinear || out_count_[m[0]] == 0) &&
                    (finishing_ || substituted_degree(m[0], q) <= strategy_.max_degree)) {
                    const size_t cost = occ_[m[0]].size() + (out_count_[m[0]] ? 1000000 : 0);
                    if (cost < best_cost)
                        best = m[0], best_cost = cost;
                }
            if (best_cost == SIZE_MAX)
                return false;
            for (const Mono &m : with_y)
                remove_term(m);
            kill(y);
            sqrt2_ += 2;
            substitute(best, poly_xor(q, BoolPoly{Mono{best}}));
            return true;
        }
        // The quarter-turn rule puts products of the polynomial's terms into the phase: while gates come, only
        // for a linear one.
        const bool linear = std::all_of(q.begin(), q.end(), [](const Mono &m) { return m.size() <= 1; });
        if ((near(c0, 0.25) || near(c0, 0.75)) && (finishing_ || linear)) {
            const double s = near(c0, 0.25) ? 1 : -1;
            for (const Mono &m : with_y)
                remove_term(m);
            kill(y);
            sqrt2_ += 1;
            constant_ = frac(constant_ + s / 8);
            add_lifted(-s / 4, q);
            return true;
        }
        return false;
    }

    /// The highest degree of a phase term once v is replaced by the polynomial q without v's own monomial.
    size_t substituted_degree(Var v, const BoolPoly &q) const {
        size_t qd = 0;
        for (const Mono &m : q)
            if (!(m.size() == 1 && m[0] == v))
                qd = std::max(qd, m.size());
        size_t most = 0;
        for (const Mono &m : occ_[v])
            most = std::max(most, m.size() - 1 + qd);
        return most;
    }

    /// Replaces the path variable v by the polynomial p (which does not hold v) everywhere.
    void substitute(Var v, const BoolPoly &p) {
        std::vector<std::pair<Mono, double>> moved;
        for (const Mono &m : occ_[v])
            moved.emplace_back(m, terms_.at(m));
        for (const auto &[m, c] : moved)
            remove_term(m);
        kill(v);
        for (const auto &[m, c] : moved)
            add_lifted(c, mono_times(mono_without(m, v), p));
        if (out_count_[v] > 0)
            for (uint32_t q = 0; q < n_; ++q)
                if (poly_has_var(out_[q], v))
                    set_output(q, replaced(out_[q], v, p));
    }

    static bool eval(const Mono &m, const std::vector<uint8_t> &bits) {
        for (Var v : m)
            if (!bits[v])
                return false;
        return true;
    }

    PathSumVerdict closed_verdict() {
        for (uint32_t q = 0; q < n_; ++q) {
            if (out_[q] == BoolPoly{Mono{q}})
                continue;
            const BoolPoly diff = poly_xor(out_[q], BoolPoly{Mono{q}});
            const Mono &smallest = *std::min_element(
                diff.begin(), diff.end(), [](const Mono &a, const Mono &b) { return a.size() < b.size(); });
            std::vector<uint8_t> x(n_, 0), y(n_, 0);
            for (Var v : smallest)
                x[v] = 1;
            for (uint32_t r = 0; r < n_; ++r)
                for (const Mono &m : out_[r])
                    y[r] ^= uint8_t(eval(m, x));
            return {PathSumVerdict::Kind::not_equivalent,
                    "the first circuit followed by the inverse of the second takes the basis state with " +
                        qubits_text(x) + " to the one with " + qubits_text(y)};
        }
        if (!terms_.empty()) {
            const Mono *smallest = nullptr;
            double c = 0;
            for (const auto &[m, coef] : terms_)
                if (!smallest || m.size() < smallest->size() || (m.size() == smallest->size() && m < *smallest))
                    smallest = &m, c = coef;
            std::vector<uint8_t> x(n_, 0);
            for (Var v : *smallest)
                x[v] = 1;
            return {PathSumVerdict::Kind::not_equivalent,
                    "the first circuit followed by the inverse of the second gives the basis states with no qubit at "
                    "1 and with " + qubits_text(x) + " phases that differ by " + radians_text(c)};
        }
        if (sqrt2_ != 0)
            return {PathSumVerdict::Kind::undecided, "the reduced sum is not normalised"};
        return {PathSumVerdict::Kind::equivalent, ""};
    }

    /// Path variables are left: on a few inputs, the sum with the input bits fixed is reduced further and what
    /// is left summed out, looking for an input that the circuits treat differently (part of it taken to another
    /// basis state, or two inputs given different phases).
    PathSumVerdict sampled_verdict() {
        size_t left = paths_;
        const std::string undecided =
            std::to_string(left) + " path variable" + (left == 1 ? "" : "s") + " left unreduced";
        uint64_t seed = 0x243f6a8885a308d3ull;
        std::optional<double> first_phase;
        std::vector<uint8_t> first_input;
        bool all = true;
        const uint32_t samples = 8;
        for (uint32_t s = 0; s < samples; ++s) {
            std::vector<uint8_t> x(n_, 0);
            if (s == 1)
                std::fill(x.begin(), x.end(), 1);
            else if (s > 1)
                for (uint32_t q = 0; q < n_; ++q) {
                    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
                    x[q] = uint8_t(seed & 1);
                }
            std::optional<PathSumVerdict> found;
            try {
                PathSum fixed = *this;
                fixed.fix_inputs(x);
                found = fixed.sum_out(x, first_phase, first_input);
            } catch (const Undecided &) {
                if (Clock::now() > deadline_)
                    throw;
            }
            if (!found)
                all = false;
            else if (found->kind == PathSumVerdict::Kind::not_equivalent)
                return *found;
        }
        return {PathSumVerdict::Kind::undecided, undecided + (all ? "; the sampled inputs agree" : "")};
    }

    /// Sets the input bits to x, and reduces what that allows.
    void fix_inputs(const std::vector<uint8_t> &x) {
        const auto fixed = [&](const Mono &m, Mono &out) {
            out.clear();
            for (Var v : m) {
                if (v >= n_)
                    out.push_back(v);
                else if (!x[v])
                    return false;
            }
            return true;
        };
        std::vector<std::pair<Mono, double>> old(terms_.begin(), terms_.end());
        terms_.clear();
        for (auto &o : occ_)
            o.clear();
        Mono m;
        for (const auto &[term, c] : old)
            if (fixed(term, m))
                add_term(m, c);
        std::fill(out_count_.begin(), out_count_.end(), 0);
        for (uint32_t q = 0; q < n_; ++q) {
            BoolPoly next;
            for (const Mono &term : out_[q])
                if (fixed(term, m))
                    next.push_back(m);
            out_[q] = canonical(std::move(next));
            for (Var v : vars_of(out_[q]))
                ++out_count_[v];
        }
        for (Var v = 0; v < n_; ++v)
            alive_[v] = 0;
        // Products kept small first, as while gates come, then anything.
        for (bool last : {false, true}) {
            finishing_ = last;
            for (Var v = n_; v < alive_.size(); ++v)
                touch(v);
            reduce_dirty();
            for (uint32_t q = 0; q < n_; ++q)
                normalize_output(q);
            reduce_dirty();
        }
    }

    /// Sums the path variables out on input x (already fixed): a verdict when x shows a difference, an empty
    /// one when too many variables are left to sum, else records x's phase and says equivalent.
    std::optional<PathSumVerdict> sum_out(const std::vector<uint8_t> &x, std::optional<double> &first_phase,
                                          std::vector<uint8_t> &first_input) {
        std::vector<Var> left;
        for (Var v = n_; v < alive_.size(); ++v)
            if (alive_[v])
                left.push_back(v);
        size_t work_terms = terms_.size();
        for (const BoolPoly &p : out_)
            work_terms += p.size();
        if (left.size() > SAMPLE_VARS || std::ldexp(double(work_terms), int(left.size())) > SAMPLE_WORK)
            return std::nullopt;
        std::unordered_map<Var, uint32_t> bit;
        for (uint32_t i = 0; i < left.size(); ++i)
            bit[left[i]] = i;
        // Restricted to this input: monomials over the path variables as masks.
        const auto restrict = [&](const Mono &m, uint32_t &mask) {
            mask = 0;
            for (Var v : m) {
                if (v < n_) {
                    if (!x[v])
                        return false;
                } else {
                    mask |= 1u << bit.at(v);
                }
            }
            return true;
        };
        std::vector<std::pair<uint32_t, double>> phase;
        for (const auto &[m, c] : terms_) {
            uint32_t mask;
            if (restrict(m, mask))
                phase.emplace_back(mask, c);
        }
        std::vector<std::vector<uint32_t>> outs(n_);
        for (uint32_t q = 0; q < n_; ++q)
            for (const Mono &m : out_[q]) {
                uint32_t mask;
                if (restrict(m, mask))
                    outs[q].push_back(mask);
            }
        // Every output the input reaches, with its amplitude.
        std::unordered_map<std::string, std::complex<double>> reached;
        std::string bits(n_, '0');
        for (uint32_t y = 0; y < (1u << left.size()); ++y) {
            check_deadline();
            for (uint32_t q = 0; q < n_; ++q) {
                uint8_t b = 0;
                for (uint32_t mask : outs[q])
                    b ^= uint8_t((y & mask) == mask);
                bits[q] = char('0' + b);
            }
            double t = constant_;
            for (const auto &[mask, c] : phase)
                if ((y & mask) == mask)
                    t += c;
            reached[bits] += std::polar(1.0, TWO_PI * frac(t));
        }
        const double scale = std::pow(std::numbers::sqrt2, double(sqrt2_));
        std::string home(n_, '0');
        for (uint32_t q = 0; q < n_; ++q)
            home[q] = char('0' + x[q]);
        const std::complex<double> amp = reached[home] * scale;
        // A rotation off by d radians moves about d/2 of the amplitude elsewhere.
        for (const auto &[out, a] : reached)
            if (out != home && std::abs(a) * scale > PATH_SUM_ANGLE_TOLERANCE / 2) {
                std::vector<uint8_t> y(n_);
                for (uint32_t q = 0; q < n_; ++q)
                    y[q] = uint8_t(out[q] - '0');
                char buf[64];
                std::snprintf(buf, sizeof buf, "%.6g", std::abs(a) * scale);
                return PathSumVerdict{PathSumVerdict::Kind::not_equivalent,
                        "the first circuit followed by the inverse of the second takes the basis state with " +
                            qubits_text(x) + " partly (amplitude " + buf + ") to the one with " + qubits_text(y)};
            }
        const double modulus = std::abs(amp);
        if (modulus < 1 - 1e-6) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.6g", modulus * modulus);
            return PathSumVerdict{PathSumVerdict::Kind::not_equivalent,
                    "the first circuit followed by the inverse of the second keeps only " + std::string(buf) +
                        " of the basis state with " + qubits_text(x)};
        }
        const double t = turns(amp);
        if (!first_phase) {
            first_phase = t;
            first_input = x;
        } else if (!near(t, *first_phase)) {
            return PathSumVerdict{PathSumVerdict::Kind::not_equivalent,
                    "the first circuit followed by the inverse of the second gives the basis states with " +
                        qubits_text(first_input) + " and with " + qubits_text(x) + " phases that differ by " +
                        radians_text(t - *first_phase)};
        }
        return PathSumVerdict{PathSumVerdict::Kind::equivalent, ""};
    }

    uint32_t n_;
    Clock::time_point deadline_;
    std::vector<BoolPoly> out_;
    std::vector<uint32_t> out_count_;
    std::vector<uint8_t> alive_;
    std::vector<uint8_t> queued_;
    std::vector<std::unordered_set<Mono, MonoHash>> occ_;
    std::unordered_map<Mono, double, MonoHash> terms_;
    std::vector<Var> dirty_;
    double constant_ = 0;
    /// The sum's amplitudes carry the factor sqrt2^sqrt2_.
    int64_t sqrt2_ = 0;
    size_t paths_ = 0;
    uint64_t ticks_ = 0;
    /// Set once every gate is in.
    bool finishing_ = false;
    Strategy strategy_;
    bool reducing_;
};

}  // namespace

PathSumVerdict path_sum_equivalence(uint32_t nqubits, std::span<const Gate16> a_gates,
                                    std::span<const uint32_t> a_qubits, std::span<const Gate16> b_gates,
                                    std::span<const uint32_t> b_qubits, Clock::time_point deadline) {
    std::map<std::pair<uint16_t, bool>, Plan> plans;
    const auto plan_of = [&](Gate16 g, bool inverse) -> const Plan & {
        auto it = plans.find({g.idx, inverse});
        if (it == plans.end()) {
            GateMatrix m = g.matrix();
            it = plans.emplace(std::pair{g.idx, inverse}, plan_for(inverse ? m.adjoint() : m)).first;
        }
        if (!it->second.supported)
            throw Undecided{"the gate " + g.display_name() + " has no path-sum form here"};
        return it->second;
    };
    // The circuits' lengths in qubits, for reading the second one backwards.
    std::vector<size_t> starts;
    starts.reserve(b_gates.size());
    size_t at = 0;
    for (Gate16 g : b_gates) {
        starts.push_back(at);
        at += g.nqargs();
    }
    std::optional<PathSumVerdict> first;
    for (const Strategy &strategy : STRATEGIES) {
        PathSumVerdict v;
        try {
            PathSum sum(nqubits, deadline, strategy);
            at = 0;
            for (Gate16 g : a_gates) {
                sum.check_deadline();
                sum.apply(plan_of(g, false), a_qubits.data() + at);
                at += g.nqargs();
            }
            sum.start_reducing();
            // The second circuit's inverse: its gates backwards, each inverted.
            for (size_t i = b_gates.size(); i-- > 0;) {
                sum.check_deadline();
                sum.apply(plan_of(b_gates[i], true), b_qubits.data() + starts[i]);
            }
            v = sum.verdict();
        } catch (const Undecided &u) {
            v = {PathSumVerdict::Kind::undecided, u.why};
        }
        if (v.kind != PathSumVerdict::Kind::undecided)
            return v;
        if (!first)
            first = v;
        if (Clock::now() > deadline)
            break;
    }
    return *first;
}

}  // namespace morvane
