#include "opt/pauli_merge.hpp"

#include <bit>
#include <cmath>
#include <complex>
#include <numbers>
#include <optional>
#include <unordered_map>

#include "utils/failure.hpp"

namespace morvane {

namespace {

constexpr double TWO_PI = 2 * std::numbers::pi;
constexpr double EPS = 1e-9;
/// Most entries a rotation looks back over for the one it merges into: bounds the pass on long stretches of
/// commuting rotations, which rotation merging within Hadamard-free regions has joined already.
constexpr size_t MAX_SCAN = size_t(1) << 14;

double normalize(double a) { return normalize_angle(a); }

bool multiple_of(double angle, double unit) {
    const double k = angle / unit;
    return std::abs(k - std::round(k)) < 1e-9;
}

/// i^e X^x Z^z on a gate's qubits: bit l of x and z for the gate's qubit l (0: its first).
struct LocalPauli {
    uint8_t e = 0, x = 0, z = 0;
};

/// How a Clifford gate conjugates Paulis: image[l][0] = G† X_l G, image[l][1] = G† Z_l G.
struct CliffordAction {
    bool clifford = false;
    LocalPauli image[2][2];
};

using Complex = std::complex<double>;

/// X^x Z^z on n qubits, dense; qubit 0 is the high bit of an index, as in gate matrices.
std::vector<Complex> pauli_matrix(uint32_t n, uint8_t x, uint8_t z) {
    const uint32_t dim = 1u << n;
    std::vector<Complex> m(size_t(dim) * dim);
    for (uint32_t r = 0; r < dim; ++r)
        for (uint32_t c = 0; c < dim; ++c) {
            Complex v = 1;
            for (uint32_t l = 0; l < n && v != Complex(0); ++l) {
                const uint32_t rb = (r >> (n - 1 - l)) & 1, cb = (c >> (n - 1 - l)) & 1;
                const bool xl = (x >> l) & 1, zl = (z >> l) & 1;
                // X^x Z^z: Z's sign goes with the column, X's flip takes the row to the other column.
                if ((rb ^ cb) != uint32_t(xl))
                    v = 0;
                else if (zl && cb)
                    v = -v;
            }
            m[size_t(r) * dim + c] = v;
        }
    return m;
}

CliffordAction clifford_action(const GateMatrix &u) {
    CliffordAction a;
    if (u.rows != u.cols || (u.rows != 2 && u.rows != 4))
        return a;
    const uint32_t n = u.rows == 2 ? 1 : 2, dim = u.rows;
    for (uint32_t l = 0; l < n; ++l)
        for (uint32_t t = 0; t < 2; ++t) {
            const uint8_t bit = uint8_t(1u << l);
            const std::vector<Complex> p = pauli_matrix(n, t == 0 ? bit : 0, t == 1 ? bit : 0);
            // M = U† P U
            std::vector<Complex> pu(size_t(dim) * dim, 0), m(size_t(dim) * dim, 0);
            for (uint32_t r = 0; r < dim; ++r)
                for (uint32_t k = 0; k < dim; ++k)
                    for (uint32_t c = 0; c < dim; ++c)
                        pu[size_t(r) * dim + c] += p[size_t(r) * dim + k] * u(k, c);
            for (uint32_t r = 0; r < dim; ++r)
                for (uint32_t k = 0; k < dim; ++k)
                    for (uint32_t c = 0; c < dim; ++c)
                        m[size_t(r) * dim + c] += std::conj(u(k, r)) * pu[size_t(k) * dim + c];
            bool found = false;
            for (uint8_t x = 0; x < dim && !found; ++x)
                for (uint8_t z = 0; z < dim && !found; ++z) {
                    const std::vector<Complex> q = pauli_matrix(n, x, z);
                    Complex c = 0;
                    for (size_t i = 0; i < q.size(); ++i)
                        c += std::conj(q[i]) * m[i];
                    c /= double(dim);
                    if (std::abs(c) < 0.5)
                        continue;
                    static constexpr Complex POWERS[] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
                    for (uint8_t e = 0; e < 4; ++e)
                        if (std::abs(c - POWERS[e]) < 1e-6) {
                            a.image[l][t] = LocalPauli{e, x, z};
                            found = true;
                        }
                    if (!found)
                        return a;
                }
            if (!found)
                return a;
        }
    a.clifford = true;
    return a;
}

/// Paulis on a circuit's qubits, stored flat: a phase exponent (of i) and words of X bits, then of Z bits.
class PauliStore {
  public:
    explicit PauliStore(size_t words) : words_(words) {}
    size_t words() const { return words_; }

    size_t add() {
        bits_.resize(bits_.size() + 2 * words_, 0);
        phase_.push_back(0);
        return phase_.size() - 1;
    }
    uint64_t *x(size_t i) { return bits_.data() + i * 2 * words_; }
    uint64_t *z(size_t i) { return x(i) + words_; }
    const uint64_t *x(size_t i) const { return bits_.data() + i * 2 * words_; }
    const uint64_t *z(size_t i) const { return x(i) + words_; }
    uint8_t &phase(size_t i) { return phase_[i]; }
    uint8_t phase(size_t i) const { return phase_[i]; }
    size_t size() const { return phase_.size(); }

    /// Pauli i becomes i * Pauli j of `other` (the product in that order).
    void multiply(size_t i, const PauliStore &other, size_t j) {
        uint64_t *xi = x(i), *zi = z(i);
        const uint64_t *xj = other.x(j), *zj = other.z(j);
        uint32_t swaps = 0;
        for (size_t w = 0; w < words_; ++w) {
            swaps += uint32_t(std::popcount(zi[w] & xj[w]));
            xi[w] ^= xj[w];
            zi[w] ^= zj[w];
        }
        phase_[i] = uint8_t((phase_[i] + other.phase(j) + 2 * swaps) & 3);
    }
    void pop() {
        bits_.resize(bits_.size() - 2 * words_);
        phase_.pop_back();
    }
    void copy(size_t i, const PauliStore &other, size_t j) {
        std::copy(other.x(j), other.x(j) + 2 * words_, x(i));
        phase_[i] = other.phase(j);
    }
    bool commute(size_t i, const PauliStore &other, size_t j) const {
        const uint64_t *xi = x(i), *zi = z(i), *xj = other.x(j), *zj = other.z(j);
        uint32_t n = 0;
        for (size_t w = 0; w < words_; ++w)
            n += uint32_t(std::popcount((xi[w] & zj[w]) ^ (zi[w] & xj[w])));
        return (n & 1) == 0;
    }

  private:
    size_t words_;
    std::vector<uint64_t> bits_;
    std::vector<uint8_t> phase_;
};

/// What each qubit's X and Z are, conjugated by the Clifford gates so far: C† X_q C at 2q, C† Z_q C at 2q + 1.
class PauliFrame {
  public:
    PauliFrame(uint32_t nqubits, size_t words) : images_(words), scratch_(words) {
        for (uint32_t q = 0; q < nqubits; ++q) {
            images_.x(images_.add())[q / 64] |= uint64_t(1) << (q % 64);
            images_.z(images_.add())[q / 64] |= uint64_t(1) << (q % 64);
        }
        for (int i = 0; i < 4; ++i)
            scratch_.add();
    }
    const PauliStore &images() const { return images_; }
    static size_t of_x(uint32_t q) { return 2 * size_t(q); }
    static size_t of_z(uint32_t q) { return 2 * size_t(q) + 1; }

    /// Appends a Clifford gate on qubits `qs` (one or two): C becomes G C.
    void apply(const CliffordAction &a, const uint8_t *qs, uint32_t n) {
        for (uint32_t l = 0; l < n; ++l)
            for (uint32_t t = 0; t < 2; ++t) {
                const size_t s = 2 * l + t;
                std::fill(scratch_.x(s), scratch_.x(s) + 2 * scratch_.words(), 0);
                const LocalPauli &p = a.image[l][t];
                scratch_.phase(s) = p.e;
                for (uint32_t m = 0; m < n; ++m) {
                    if ((p.x >> m) & 1)
                        scratch_.multiply(s, images_, of_x(qs[m]));
                    if ((p.z >> m) & 1)
                        scratch_.multiply(s, images_, of_z(qs[m]));
                }
            }
        for (uint32_t l = 0; l < n; ++l)
            for (uint32_t t = 0; t < 2; ++t)
                images_.copy(2 * size_t(qs[l]) + t, scratch_, 2 * l + t);
    }

  private:
    PauliStore images_, scratch_;
};

/// Rotations merged into one: its total (about its Pauli taken with a + sign), where it is written, and what it
/// replaces.
struct Term {
    double total = 0;
    uint32_t anchor = 0;
    int sign = 1;  // the anchor's phase gate turns by sign * its angle about the Pauli
    size_t entry = 0;
    std::vector<uint32_t> positions;
    uint64_t weight = 0;  // of the gates it replaces
    uint32_t t_count = 0;
};

/// Something rotations must commute with to move past it: a term's rotation, or another gate's Paulis.
struct Entry {
    size_t first_pauli = 0;
    uint32_t paulis = 0;
    int64_t term = -1;
};

/// The gates for one total; `gates_for` returns none when no gate makes it, `estimate` what a made gate would
/// weigh (none when no gate can be made).
template <class GatesFor, class Estimate>
std::vector<Instr32> merge(std::span<const Instr32> circuit, const GateInfo &info, GatesFor &&gates_for,
                           Estimate &&estimate) {
    uint32_t nqubits = 0;
    for (Instr32 i : circuit)
        nqubits = std::max<uint32_t>(nqubits, uint32_t(i.largest_qubit()) + 1);
    const size_t words = (size_t(nqubits) + 63) / 64;
    PauliFrame frame(nqubits, words);
    PauliStore paulis(words);  // the entries' Paulis
    std::vector<Entry> entries;
    std::vector<Term> terms;
    std::vector<int64_t> term_at(circuit.size(), -1);
    std::unordered_map<std::vector<uint64_t>, uint32_t, WordsHash> last_term;  // by a Pauli's X and Z bits
    std::vector<std::optional<CliffordAction>> actions;
    std::vector<uint64_t> key(2 * words);

    auto action_of = [&](Gate16 g) -> const CliffordAction & {
        if (actions.size() <= g.idx)
            actions.resize(size_t(g.idx) + 1);
        if (!actions[g.idx])
            actions[g.idx] = clifford_action(info.matrices().of(g));
        return *actions[g.idx];
    };
    // Whether the rotation about Pauli `p` (of `paulis`) may move back past every entry after `entry`.
    auto passes_back = [&](size_t p, size_t entry) {
        if (entries.size() - entry - 1 > MAX_SCAN)
            return false;
        for (size_t e = entries.size(); e-- > entry + 1;) {
            const Entry &en = entries[e];
            if (en.term >= 0 && normalize(terms[size_t(en.term)].total) == 0)
                continue;  // rotations that cancelled
            for (uint32_t i = 0; i < en.paulis; ++i)
                if (!paulis.commute(en.first_pauli + i, paulis, p))
                    return false;
        }
        return true;
    };
    // The weight and T gates of writing `total` at a term's anchor, when it can be written.
    auto cost_of = [&](double angle) -> std::optional<std::pair<uint64_t, uint32_t>> {
        if (normalize(angle) == 0)
            return std::pair<uint64_t, uint32_t>{0, 0};
        if (const std::optional<std::vector<Gate16>> gates = gates_for(angle, false)) {
            uint32_t t = 0;
            for (Gate16 g : *gates)
                t += info.kind(g).t_like;
            return std::pair<uint64_t, uint32_t>{info.weight(*gates), t};
        }
        return estimate(angle);
    };

    for (uint32_t pos = 0; pos < circuit.size(); ++pos) {
        const Instr32 instr = circuit[pos];
        const Gate16 g = instr.gate();
        const GateKind &k = info.kind(g);
        const uint8_t qs[2] = {instr.qargs().q0, instr.qargs().q1};
        const uint32_t n = qs[1] == QArgs16::NONE ? 1 : 2;
        if (k.role == GateKind::PHASE && !multiple_of(k.angle, std::numbers::pi / 2)) {
            const size_t p = paulis.add();
            paulis.copy(p, frame.images(), PauliFrame::of_z(qs[0]));
            uint32_t both = 0;
            for (size_t w = 0; w < words; ++w)
                both += uint32_t(std::popcount(paulis.x(p)[w] & paulis.z(p)[w]));
            // i^e X^x Z^z is +-(i^|x&z| X^x Z^z), the Hermitian Pauli taken with a + sign.
            if (((paulis.phase(p) - both) & 1) != 0)
                fail("Rotation merging across Cliffords: a conjugated Z is not Hermitian");
            const int sign = ((paulis.phase(p) - both) & 3) == 0 ? 1 : -1;
            std::copy(paulis.x(p), paulis.x(p) + 2 * words, key.begin());
            const double turn = sign * k.angle;
            bool merged = false;
            if (auto it = last_term.find(key); it != last_term.end()) {
                Term &t = terms[it->second];
                if (passes_back(p, t.entry)) {
                    const auto cost = cost_of(t.sign * (t.total + turn));
                    if (cost && cost->first <= t.weight + info.weight(g) && cost->second <= t.t_count + k.t_like) {
                        t.total += turn;
                        t.positions.push_back(pos);
                        t.weight += info.weight(g);
                        t.t_count += k.t_like;
                        term_at[pos] = it->second;
                        merged = true;
                    }
                }
            }
            if (merged) {
                paulis.pop();
                continue;
            }
            const uint32_t id = uint32_t(terms.size());
            terms.push_back(Term{turn, pos, sign, entries.size(), {pos}, info.weight(g), uint32_t(k.t_like)});
            entries.push_back(Entry{p, 1, id});
            last_term[key] = id;
            term_at[pos] = id;
            continue;
        }
        const CliffordAction &a = action_of(g);
        if (a.clifford) {
            frame.apply(a, qs, n);
            continue;
        }
        // Any other gate: rotations pass it when they commute with the Paulis of its qubits (Z alone where the gate
        // is diagonal there, X alone where it is a function of X).
        const size_t first = paulis.size();
        uint32_t count = 0;
        for (uint32_t l = 0; l < n; ++l) {
            if (k.axis[l] != GateKind::XAXIS)
                paulis.copy(paulis.add(), frame.images(), PauliFrame::of_z(qs[l])), ++count;
            if (k.axis[l] != GateKind::Z)
                paulis.copy(paulis.add(), frame.images(), PauliFrame::of_x(qs[l])), ++count;
        }
        entries.push_back(Entry{first, count, -1});
    }

    // The gates of every term that merged rotations; the circuit as it was when one cannot be written.
    std::vector<std::optional<std::vector<Gate16>>> written(terms.size());
    for (size_t t = 0; t < terms.size(); ++t) {
        if (terms[t].positions.size() < 2)
            continue;
        const double angle = terms[t].sign * terms[t].total;
        if (normalize(angle) == 0) {
            written[t].emplace();
            continue;
        }
        written[t] = gates_for(angle, true);
        if (!written[t])
            return std::vector<Instr32>(circuit.begin(), circuit.end());
    }
    std::vector<uint32_t> anchors;
    for (const Term &term : terms)
        anchors.push_back(term.anchor);
    return write_merged(circuit, term_at, anchors, written);
}

}  // namespace

std::vector<Instr32> merge_across_cliffords(std::span<const Instr32> circuit, const GateInfo &info,
                                            const PhaseSynthesis &synthesis) {
    return merge(
        circuit, info, [&](double angle, bool) { return synthesis.gates_for(angle); },
        [](double) { return std::optional<std::pair<uint64_t, uint32_t>>(); });
}

std::vector<Instr32> merge_across_cliffords(std::span<const Instr32> circuit, GateInfo &info,
                                            PhaseSynthesis &synthesis, const MakePhase &make) {
    return merge(
        circuit, info,
        [&](double angle, bool final) {
            return final ? gates_or_made(angle, info, synthesis, make) : synthesis.gates_for(angle);
        },
        [&](double angle) -> std::optional<std::pair<uint64_t, uint32_t>> {
            if (!may_make(info))
                return std::nullopt;
            GateKind k;
            k.role = GateKind::PHASE;
            k.t_like = multiple_of(angle, std::numbers::pi / 4) && !multiple_of(angle, std::numbers::pi / 2);
            return std::pair<uint64_t, uint32_t>{GateInfo::weight_of(k, info.cost()), uint32_t(k.t_like)};
        });
}

}  // namespace morvane
