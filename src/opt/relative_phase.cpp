#include "opt/relative_phase.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <optional>

#include "opt/unitary.hpp"
#include "opt/window.hpp"
#include "utils/interrupt.hpp"

namespace morvane {

namespace {

using Complex = std::complex<double>;
constexpr uint32_t DIM = 8;
/// An operator on three local qubits, row-major.
using Mat = std::array<Complex, DIM * DIM>;
constexpr double TOLERANCE = 1e-9;
/// Most gates in a window, and how far past a window the pass looks for its partner.
constexpr uint32_t MAX_WINDOW = 24, HORIZON = 1024;
/// Most places tried for the partner of one window.
constexpr uint32_t MOST_STARTS = 64;

Mat to_mat(const LocalUnitary &u) {
    Mat m;
    for (uint32_t r = 0; r < DIM; ++r)
        for (uint32_t c = 0; c < DIM; ++c)
            m[r * DIM + c] = u.at(r, c);
    return m;
}

/// a·b
Mat times(const Mat &a, const Mat &b) {
    Mat out{};
    for (uint32_t r = 0; r < DIM; ++r)
        for (uint32_t k = 0; k < DIM; ++k) {
            const Complex x = a[r * DIM + k];
            if (std::norm(x) < TOLERANCE)
                continue;
            for (uint32_t c = 0; c < DIM; ++c)
                out[r * DIM + c] += x * b[k * DIM + c];
        }
    return out;
}

/// a·b†
Mat times_adjoint(const Mat &a, const Mat &b) {
    Mat out{};
    for (uint32_t r = 0; r < DIM; ++r)
        for (uint32_t c = 0; c < DIM; ++c) {
            Complex s = 0;
            for (uint32_t k = 0; k < DIM; ++k)
                s += a[r * DIM + k] * std::conj(b[c * DIM + k]);
            out[r * DIM + c] = s;
        }
    return out;
}

bool is_diagonal(const Mat &m) {
    for (uint32_t r = 0; r < DIM; ++r)
        for (uint32_t c = 0; c < DIM; ++c)
            if (r != c && std::norm(m[r * DIM + c]) > TOLERANCE)
                return false;
    return true;
}

/// Every column holds one entry: the operation maps basis states to basis states, as a Toffoli up to a diagonal does.
bool is_monomial(const LocalUnitary &u) {
    for (uint32_t c = 0; c < DIM; ++c) {
        uint32_t found = 0;
        for (uint32_t r = 0; r < DIM; ++r)
            if (std::norm(u.at(r, c)) > TOLERANCE)
                ++found;
        if (found != 1)
            return false;
    }
    return true;
}

bool equal_up_to_phase(const Mat &a, const Mat &b) {
    Complex phase = 0;
    for (uint32_t i = 0; i < DIM * DIM; ++i)
        if (std::norm(b[i]) > 0.25) {
            phase = a[i] / b[i];
            break;
        }
    if (std::abs(std::abs(phase) - 1) > 1e-6)
        return false;
    for (uint32_t i = 0; i < DIM * DIM; ++i)
        if (std::norm(a[i] - phase * b[i]) > TOLERANCE)
            return false;
    return true;
}

/// A relative-phase Toffoli on local qubits, with its operator and cost.
/// The row of each column's largest entry, three bits per column: for monomial operators a and b, a·b† is diagonal
/// exactly when their patterns are equal, which is far cheaper to compare than the product is to make.
uint32_t pattern(const Mat &m) {
    uint32_t out = 0;
    for (uint32_t c = 0; c < DIM; ++c) {
        uint32_t best = 0;
        for (uint32_t r = 1; r < DIM; ++r)
            if (std::norm(m[r * DIM + c]) > std::norm(m[best * DIM + c]))
                best = r;
        out |= best << (3 * c);
    }
    return out;
}

struct Candidate {
    std::vector<Instr32> local;
    Mat m;
    uint64_t weight;
    uint32_t pattern;
};

struct PairGates {
    Gate16 h, t, tdg, cx;
};

std::optional<PairGates> find_gates(const GateInfo &info, const std::vector<bool> &allowed) {
    std::optional<Gate16> h, t, tdg, cx;
    const double pi = std::acos(-1.0);
    for (Gate16 g : info.gates()) {
        if (g.idx >= allowed.size() || !allowed[g.idx])
            continue;
        const GateKind &k = info.kind(g);
        const GateMatrix &m = info.matrices().of(g);
        if (k.role == GateKind::PHASE && std::abs(k.angle - pi / 4) < 1e-9)
            t = g;
        else if (k.role == GateKind::PHASE && std::abs(k.angle - 7 * pi / 4) < 1e-9)
            tdg = g;
        else if (k.role == GateKind::CX && k.axis[0] == GateKind::Z)
            cx = g;
        else if (m.rows == 2 && std::norm(m(0, 0)) > 0.25 && std::norm(m(0, 0) - m(0, 1)) < 1e-12 &&
                 std::norm(m(0, 0) - m(1, 0)) < 1e-12 && std::norm(m(0, 0) + m(1, 1)) < 1e-12)
            h = g;
    }
    if (!h || !t || !tdg || !cx)
        return std::nullopt;
    return PairGates{*h, *t, *tdg, *cx};
}

/// The 4-T relative-phase Toffolis on three local qubits: each target, each order of the controls, each sign of the
/// phases.
std::vector<Candidate> candidates(const PairGates &g, const GateInfo &info) {
    std::vector<Candidate> out;
    const uint8_t perms[6][3] = {{0, 1, 2}, {1, 0, 2}, {0, 2, 1}, {2, 0, 1}, {1, 2, 0}, {2, 1, 0}};
    for (const auto &p : perms)
        for (int sign = 0; sign < 2; ++sign) {
            const uint8_t a = p[0], b = p[1], t = p[2];
            const Gate16 up = sign ? g.t : g.tdg, down = sign ? g.tdg : g.t;
            auto one = [&](Gate16 gate) { return Instr32(gate, QArgs16(t, QArgs16::NONE)); };
            Candidate c;
            c.local = {one(g.h),
                       one(up),
                       Instr32(g.cx, QArgs16(b, t)),
                       one(down),
                       Instr32(g.cx, QArgs16(a, t)),
                       one(up),
                       Instr32(g.cx, QArgs16(b, t)),
                       one(down),
                       one(g.h)};
            c.m = to_mat(LocalUnitary::of(c.local, 3, info.matrices()));
            c.pattern = pattern(c.m);
            c.weight = info.weight(c.local);
            out.push_back(std::move(c));
        }
    return out;
}

/// Follows the value of every qubit through `rest` as a parity of variables (the constant, each qubit's value at
/// the start, and a new one wherever a gate other than a phase, x, cx or swap acts off the window's qubits), and
/// returns the places where a gate meets the window's qubits while each of them holds its value at the start: a
/// diagonal on those qubits moves from the start to any of them. Stops where such a gate acts on them.
std::vector<uint32_t> partner_starts(std::span<const Instr32> rest, const GateInfo &info, const uint8_t qubits[3]) {
    uint32_t nq = 0;
    for (Instr32 i : rest)
        nq = std::max<uint32_t>(nq, uint32_t(i.largest_qubit()) + 1);
    for (int i = 0; i < 3; ++i)
        nq = std::max<uint32_t>(nq, uint32_t(qubits[i]) + 1);
    const uint32_t vars = 1 + nq + 2 * uint32_t(rest.size()), words = (vars + 63) / 64;
    std::vector<uint64_t> val(size_t(nq) * words, 0);
    auto of = [&](uint32_t q) { return val.data() + size_t(q) * words; };
    auto set_var = [&](uint32_t q, uint32_t v) {
        std::fill(of(q), of(q) + words, 0);
        of(q)[v / 64] |= uint64_t(1) << (v % 64);
    };
    for (uint32_t q = 0; q < nq; ++q)
        set_var(q, 1 + q);
    auto in_window = [&](uint8_t q) { return q == qubits[0] || q == qubits[1] || q == qubits[2]; };
    auto holds_start = [&](uint8_t q) {
        const uint64_t *v = of(q);
        const uint32_t x = 1 + q;
        for (uint32_t w = 0; w < words; ++w)
            if (v[w] != (w == x / 64 ? uint64_t(1) << (x % 64) : 0))
                return false;
        return true;
    };
    uint32_t fresh = 1 + nq;
    std::vector<uint32_t> out;
    uint8_t q[2];
    for (uint32_t j = 0; j < rest.size(); ++j) {
        const int c = qubits_of(rest[j], q);
        const bool meets = in_window(q[0]) || (c == 2 && in_window(q[1]));
        if (meets && holds_start(qubits[0]) && holds_start(qubits[1]) && holds_start(qubits[2])) {
            out.push_back(j);
            if (out.size() == MOST_STARTS)
                break;
        }
        const GateKind &kind = info.kind(rest[j].gate());
        if (kind.role == GateKind::PHASE || (c == 2 && kind.axis[0] == GateKind::Z && kind.axis[1] == GateKind::Z))
            continue;
        if (kind.role == GateKind::X && c == 1) {
            of(q[0])[0] ^= 1;
        } else if (kind.role == GateKind::CX && c == 2) {
            const uint8_t control = kind.axis[0] == GateKind::Z ? q[0] : q[1], target = control == q[0] ? q[1] : q[0];
            for (uint32_t w = 0; w < words; ++w)
                of(target)[w] ^= of(control)[w];
        } else if (kind.role == GateKind::SWAP && c == 2) {
            std::swap_ranges(of(q[0]), of(q[0]) + words, of(q[1]));
        } else {
            if (meets)
                break;
            for (int s = 0; s < c; ++s)
                set_var(q[s], fresh++);
        }
    }
    return out;
}

/// Calls f(last, v, cost) for each prefix of two or more of the window's gates whose operation maps basis states to
/// basis states: the index of its last gate, its operator and its cost.
template <class F>
void for_each_monomial_prefix(const Window &w, const GateInfo &info, F &&f) {
    LocalUnitary u(3);
    uint64_t cost = 0;
    for (uint32_t l = 0; l < w.local.size(); ++l) {
        u.apply(w.local[l], info.matrices().of(w.local[l].gate()));
        cost += info.weight(w.local[l].gate());
        if (l > 0 && is_monomial(u))
            f(l, to_mat(u), cost);
    }
}

/// Whether a window has the gates a Toffoli up to a diagonal needs (three two-qubit gates and a gate that is neither
/// diagonal nor x-like): most windows where a partner could start do not, and the matrices are not worth making.
bool may_hold_toffoli(const Window &w, const GateInfo &info) {
    uint32_t two = 0;
    bool mixing = false;
    for (Instr32 i : w.local) {
        const GateKind &k = info.kind(i.gate());
        two += k.two_qubit;
        mixing |= !k.two_qubit && k.axis[0] == GateKind::ANY;
    }
    return two >= 3 && mixing;
}

/// The best pair found with its first window at `start`, applied to `circuit`; false when none pays.
bool improve_at(std::vector<Instr32> &circuit, uint32_t start, const GateInfo &info,
                const std::vector<Candidate> &cands) {
    Window w1, w2;
    w1.k = window_qubits(circuit, start, 3, w1.qubits);
    if (w1.k != 3)
        return false;
    find_window(circuit, start, MAX_WINDOW, info, w1);
    if (w1.positions.size() < 2 || !may_hold_toffoli(w1, info))
        return false;
    const uint32_t end = uint32_t(std::min<size_t>(circuit.size(), size_t(start) + HORIZON));
    struct Best {
        uint64_t gain = 0;
        const Candidate *r = nullptr, *c = nullptr;
        /// The circuit after R, and the prefix of the second window in it that C replaces.
        std::vector<Instr32> rest;
        Window w2;
    } best;
    std::vector<Instr32> rest;
    for_each_monomial_prefix(w1, info, [&](uint32_t l1, const Mat &v1, uint64_t cost1) {
        std::vector<std::pair<const Candidate *, Mat>> firsts;
        const uint32_t p1 = pattern(v1);
        for (const Candidate &r : cands) {
            if (r.pattern != p1)
                continue;
            Mat d = times_adjoint(v1, r.m);
            if (is_diagonal(d))
                firsts.emplace_back(&r, d);
        }
        if (firsts.empty())
            return;
        // The circuit after the window's first l1 + 1 gates, which now stand together at its start.
        rest.clear();
        for (uint32_t j = start, p = 0; j < end; ++j) {
            if (p <= l1 && w1.positions[p] == j) {
                ++p;
                continue;
            }
            rest.push_back(circuit[j]);
        }
        for (uint32_t m : partner_starts(rest, info, w1.qubits)) {
            w2.k = 3;
            std::copy(w1.qubits, w1.qubits + 3, w2.qubits);
            find_window(rest, m, MAX_WINDOW, info, w2);
            if (w2.positions.empty() || w2.positions.front() != m || !may_hold_toffoli(w2, info))
                continue;
            for_each_monomial_prefix(w2, info, [&](uint32_t l2, const Mat &v2, uint64_t cost2) {
                const uint64_t before = cost1 + cost2;
                // v2·d has the pattern of v2, d being diagonal.
                const uint32_t p2 = pattern(v2);
                if (std::none_of(cands.begin(), cands.end(), [&](const Candidate &c) { return c.pattern == p2; }))
                    return;
                for (const auto &[r, d] : firsts) {
                    if (r->weight >= before)
                        continue;
                    const Mat wanted = times(v2, d);
                    for (const Candidate &c : cands) {
                        if (c.pattern != p2)
                            continue;
                        const uint64_t after = r->weight + c.weight;
                        if (after >= before || before - after <= best.gain || !equal_up_to_phase(wanted, c.m))
                            continue;
                        best.gain = before - after;
                        best.r = r;
                        best.c = &c;
                        best.rest = rest;
                        best.w2 = w2;
                        best.w2.positions.resize(l2 + 1);
                    }
                }
            });
        }
    });
    if (!best.r)
        return false;
    std::vector<Instr32> tail;
    replace_window(best.rest, best.w2, best.c->local, tail);
    std::vector<Instr32> out(circuit.begin(), circuit.begin() + start);
    for (Instr32 i : best.r->local)
        out.push_back(on_circuit_qubits(i, w1.qubits));
    out.insert(out.end(), tail.begin(), tail.end());
    out.insert(out.end(), circuit.begin() + end, circuit.end());
    circuit.swap(out);
    return true;
}

}  // namespace

std::vector<Instr32> relative_phase_pairs(std::span<const Instr32> circuit, const GateInfo &info,
                                          const std::vector<bool> &allowed,
                                          std::chrono::steady_clock::time_point deadline) {
    std::vector<Instr32> out(circuit.begin(), circuit.end());
    const std::optional<PairGates> gates = find_gates(info, allowed);
    if (!gates)
        return out;
    const std::vector<Candidate> cands = candidates(*gates, info);
    for (uint32_t start = 0; start < out.size(); ++start) {
        poll();
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        // A pair replaced may let the window now at `start` pair again; the cost falls each time, so this ends.
        while (improve_at(out, start, info, cands)) {
        }
    }
    return out;
}

}  // namespace morvane
