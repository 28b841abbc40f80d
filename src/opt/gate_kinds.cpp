/*
 * Reads off each gate's matrix what the optimizer needs (role, angle, commutation axes) and packs
 * its cost into one integer. The GateInfo constructor loads the matrices first, then the private
 * add classifies each gate and fills tables indexed by `idx`. Matrices must be in place before
 * that step, because it looks them up. The tables can grow on a later add, so references obtained
 * from kind() must not be held across one.
 */
#include "opt/gate_kinds.hpp"

#include <cmath>
#include <complex>
#include <numbers>
#include <algorithm>

namespace morvane {

namespace {

constexpr double EPS = 1e-9;

/// Whether m equals `want` (given as 0/1 entries) up to one global phase.
bool equals_pattern(const GateMatrix &m, std::span<const int> want) {
    // The first nonzero entry of the pattern fixes the phase, and the rest must match it: {0, i,
    // i, 0} equals X with phase i. Requiring modulus 1 rejects h, whose entry there is about
    // 0.707. The patterns used are symmetric, so row or column storage order makes no difference.
    std::complex<double> phase = 0;
    for (size_t i = 0; i < m.data.size(); ++i)
        if (want[i] != 0) {
            phase = m.data[i];
            break;
        }
    if (std::abs(std::abs(phase) - 1.0) > EPS)
        return false;
    for (size_t i = 0; i < m.data.size(); ++i)
        if (std::abs(m.data[i] - phase * double(want[i])) > EPS)
            return false;
    return true;
}

GateKind classify_role(const GateMatrix &m) {
    GateKind k;
    if (m.rows == 2 && m.cols == 2) {
        static constexpr int X[] = {0, 1, 1, 0};
        if (std::abs(m(0, 1)) < EPS && std::abs(m(1, 0)) < EPS && std::abs(m(0, 0)) > EPS) {
            k.role = GateKind::PHASE;
            // The ratio cancels the global phase: diag(e^(-i pi/8), e^(i pi/8)) gives pi/4, so
            // eighths is 1 and the gate is t_like. Its adjoint normalizes to 7pi/4, eighths 7,
            // also odd; pi/2 gives 2 and is not. The check on m(0, 0) above keeps the divisor away
            // from zero.
            k.angle = normalize_angle(std::arg(m(1, 1) / m(0, 0)));
            const double eighths = k.angle / (std::numbers::pi / 4);
            k.t_like = std::abs(eighths - std::round(eighths)) < 1e-9 && (long(std::round(eighths)) & 1) == 1;
        } else if (equals_pattern(m, X)) {
            k.role = GateKind::X;
        }
    } else if (m.rows == 4 && m.cols == 4) {
        k.two_qubit = true;
        // Rows and columns: the first qubit is the high bit.
        static constexpr int CX[] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0};
        static constexpr int SWAP[] = {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1};
        if (equals_pattern(m, CX))
            k.role = GateKind::CX;
        else if (equals_pattern(m, SWAP))
            k.role = GateKind::SWAP;
    }
    return k;
}

}  // namespace

double normalize_angle(double a) {
    const double two_pi = 2 * std::numbers::pi;
    // fmod keeps the sign, so -pi/4 stays negative and becomes 7pi/4 below. The snap to 0 also
    // catches a tiny negative angle that rounds to 2pi itself when the turn is added.
    a = std::fmod(a, two_pi);
    if (a < 0)
        a += two_pi;
    if (a > two_pi - EPS || a < EPS)
        a = 0;
    return a;
}

GateKind classify(const GateMatrix &m) {
    GateKind k = classify_role(m);
    switch (k.role) {
    case GateKind::PHASE:
        k.axis[0] = GateKind::Z;
        break;
    case GateKind::X:
        k.axis[0] = GateKind::XAXIS;
        break;
    case GateKind::CX:
        // The control commutes with diagonal gates, the target with functions of X. A cx with its
        // qubits reversed does not match the pattern, so it is OTHER and keeps ANY on both.
        k.axis[0] = GateKind::Z, k.axis[1] = GateKind::XAXIS;
        break;
    // SWAP and OTHER arrive here; a diagonal gate such as cz gets Z on both qubits, while swap and
    // h keep ANY.
    default: {
        bool diagonal = true;
        for (uint32_t r = 0; r < m.rows && diagonal; ++r)
            for (uint32_t c = 0; c < m.cols && diagonal; ++c)
                diagonal = r == c || std::abs(m(r, c)) < EPS;
        if (diagonal)
            k.axis[0] = k.axis[1] = GateKind::Z;
        break;
    }
    }
    return k;
}

uint64_t GateInfo::weight_of(const GateKind &k, Cost cost) {
    // Gates that end a phase region (h and the like): fewer of them let rotation merging join more phases.
    const uint64_t t = k.t_like, two = k.two_qubit, other = k.role == GateKind::OTHER;
    // The counts sit 15 bits apart, so summed weights compare by priority while each lower count
    // stays below 32768. Under Cost::T, the circuit t, cx, h sums to L3 + 3 * L2 + L1 + 1: one t,
    // three gates, one OTHER, one two-qubit gate.
    constexpr uint64_t L3 = uint64_t(1) << 45, L2 = uint64_t(1) << 30, L1 = uint64_t(1) << 15;
    switch (cost) {
    case Cost::T:
        return t * L3 + L2 + other * L1 + two;
    case Cost::CX:
        return two * L3 + L2 + t * L1 + other;
    case Cost::GATES:
    default:
        return L3 + t * L2 + other * L1 + two;
    }
}

GateInfo::GateInfo(std::span<const Gate16> gates, Cost cost, std::span<const Gate16> table_gates) : cost_(cost) {
    matrices_.add(gates);
    for (Gate16 g : gates)
        add(g, table_gates.empty() || std::find(table_gates.begin(), table_gates.end(), g) != table_gates.end());
}

GateInfo GateInfo::with_cost(Cost cost) const {
    GateInfo out = *this;
    out.cost_ = cost;
    // Kinds and matrices do not depend on the cost, so only the weights are recomputed.
    for (Gate16 g : gates_)
        out.weights_[g.idx] = weight_of(kinds_[g.idx], cost);
    return out;
}

void GateInfo::add(Gate16 g) {
    matrices_.add(std::span<const Gate16>(&g, 1));
    add(g, false);
}

void GateInfo::add(Gate16 g, bool windowed) {
    if (kinds_.size() <= g.idx) {
        kinds_.resize(size_t(g.idx) + 1);
        weights_.resize(size_t(g.idx) + 1);
        adjoints_.resize(size_t(g.idx) + 1);
    }
    adjoints_[g.idx] = g.adjoint();
    // Must be known before the push_back. A new gate's slot in kinds_ still holds the default
    // windowed = true, so without this flag a gate added as not windowed would become windowed.
    const bool is_new = std::find(gates_.begin(), gates_.end(), g) == gates_.end();
    if (is_new)
        gates_.push_back(g);
    GateKind k = classify(matrices_.of(g));
    // A gate given twice is windowed when either says so.
    k.windowed = windowed || (!is_new && kinds_[g.idx].windowed);
    kinds_[g.idx] = k;
    weights_[g.idx] = weight_of(k, cost_);
    if (k.role == GateKind::PHASE && std::find(phase_gates_.begin(), phase_gates_.end(), g) == phase_gates_.end())
        phase_gates_.push_back(g);
}

}  // namespace morvane
