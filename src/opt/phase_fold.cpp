#include "opt/phase_fold.hpp"

#include <cmath>
#include <numbers>
#include <unordered_map>

#include "utils/failure.hpp"

namespace morvane {

namespace {

constexpr double TWO_PI = 2 * std::numbers::pi;
constexpr double EPS = 1e-9;

double normalize(double a) {
    a = std::fmod(a, TWO_PI);
    if (a < 0)
        a += TWO_PI;
    return a > TWO_PI - EPS || a < EPS ? 0 : a;
}

bool same_angle(double a, double b) {
    const double d = normalize(a - b);
    return d < EPS;
}

/// A parity of path variables: bit v set when variable v takes part.
using Parity = std::vector<uint64_t>;

struct ParityHash {
    size_t operator()(const Parity &p) const noexcept {
        uint64_t h = 0x9e3779b97f4a7c15ull;
        for (uint64_t w : p)
            h = (h ^ w) * 0xff51afd7ed558ccdull + (h >> 29);
        return size_t(h);
    }
};

struct Term {
    double angle = 0;
    uint32_t first = 0;       // position of the first phase gate on this parity
    bool first_negated = false;  // the qubit held the parity's complement there
    std::vector<uint32_t> positions;
};

}  // namespace

PhaseSynthesis::PhaseSynthesis(const GateInfo &info) {
    const std::vector<Gate16> &phases = info.phase_gates();
    // Every multiset of at most four phase gates, cheapest kept per angle.
    std::vector<Gate16> current;
    auto visit = [&](auto &&self, size_t from, double angle, uint64_t weight) -> void {
        bool replaced = false;
        for (Option &o : options_)
            if (same_angle(o.angle, angle)) {
                if (weight < o.weight) {
                    o.weight = weight;
                    o.gates = current;
                }
                replaced = true;
                break;
            }
        if (!replaced)
            options_.push_back(Option{normalize(angle), weight, current});
        if (current.size() == 4)
            return;
        for (size_t i = from; i < phases.size(); ++i) {
            current.push_back(phases[i]);
            self(self, i, angle + info.kind(phases[i]).angle, weight + info.weight(phases[i]));
            current.pop_back();
        }
    };
    visit(visit, 0, 0.0, 0);
}

std::optional<std::vector<Gate16>> PhaseSynthesis::gates_for(double angle) const {
    for (const Option &o : options_)
        if (same_angle(o.angle, angle))
            return o.gates;
    return std::nullopt;
}

std::vector<Instr32> fold_phases(std::span<const Instr32> circuit, const GateInfo &info,
                                 const PhaseSynthesis &synthesis) {
    uint32_t nqubits = 0;
    for (Instr32 i : circuit)
        nqubits = std::max<uint32_t>(nqubits, uint32_t(i.largest_qubit()) + 1);
    // One variable per qubit at the start and per qubit of every gate that starts new ones.
    size_t variables = nqubits;
    for (Instr32 i : circuit)
        if (info.kind(i.gate()).role == GateKind::OTHER)
            variables += info.kind(i.gate()).two_qubit ? 2 : 1;
    const size_t words = (variables + 63) / 64;
    std::vector<Parity> parity(nqubits, Parity(words, 0));
    std::vector<uint8_t> negated(nqubits, 0);
    for (uint32_t q = 0; q < nqubits; ++q)
        parity[q][q / 64] |= uint64_t(1) << (q % 64);
    size_t next_variable = nqubits;

    std::unordered_map<Parity, uint32_t, ParityHash> term_of;
    std::vector<Term> terms;
    std::vector<int64_t> term_at(circuit.size(), -1);
    for (uint32_t pos = 0; pos < circuit.size(); ++pos) {
        const Instr32 instr = circuit[pos];
        const GateKind &k = info.kind(instr.gate());
        const uint8_t a = instr.qargs().q0, b = instr.qargs().q1;
        switch (k.role) {
        case GateKind::PHASE: {
            auto [it, added] = term_of.try_emplace(parity[a], uint32_t(terms.size()));
            if (added)
                terms.push_back(Term{0, pos, negated[a] != 0, {}});
            Term &t = terms[it->second];
            // A phase on the complement of a parity is the opposite phase on the parity, up to a global phase.
            t.angle += negated[a] ? -k.angle : k.angle;
            t.positions.push_back(pos);
            term_at[pos] = it->second;
            break;
        }
        case GateKind::X:
            negated[a] ^= 1;
            break;
        case GateKind::CX:
            for (size_t w = 0; w < words; ++w)
                parity[b][w] ^= parity[a][w];
            negated[b] ^= negated[a];
            break;
        case GateKind::SWAP:
            std::swap(parity[a], parity[b]);
            std::swap(negated[a], negated[b]);
            break;
        default:
            for (uint8_t q : {a, b}) {
                if (q == QArgs16::NONE)
                    continue;
                std::fill(parity[q].begin(), parity[q].end(), 0);
                parity[q][next_variable / 64] |= uint64_t(1) << (next_variable % 64);
                ++next_variable;
                negated[q] = 0;
            }
        }
    }

    // Per term: the gates written at its first position, or none to keep its gates as they are.
    std::vector<std::optional<std::vector<Gate16>>> merged(terms.size());
    for (size_t t = 0; t < terms.size(); ++t) {
        const Term &term = terms[t];
        auto gates = synthesis.gates_for(term.first_negated ? -term.angle : term.angle);
        if (!gates)
            continue;
        uint64_t before = 0, after = 0;
        for (uint32_t p : term.positions)
            before += info.weight(circuit[p].gate());
        for (Gate16 g : *gates)
            after += info.weight(g);
        if (after <= before)
            merged[t] = std::move(gates);
    }
    std::vector<Instr32> out;
    out.reserve(circuit.size());
    for (uint32_t pos = 0; pos < circuit.size(); ++pos) {
        const int64_t t = term_at[pos];
        if (t < 0 || !merged[size_t(t)]) {
            out.push_back(circuit[pos]);
            continue;
        }
        if (terms[size_t(t)].first != pos)
            continue;
        for (Gate16 g : *merged[size_t(t)])
            out.push_back(Instr32(g, circuit[pos].qargs()));
    }
    return out;
}

}  // namespace morvane
