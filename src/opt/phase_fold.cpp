#include "opt/phase_fold.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <unordered_map>

#include "utils/failure.hpp"

namespace morvane {

namespace {

constexpr double TWO_PI = 2 * std::numbers::pi;
constexpr double EPS = 1e-9;
/// Most phase gates a run makes: the gate table holds 65,536 gates in all.
constexpr size_t MAX_MADE = 16384;

double normalize(double a) { return normalize_angle(a); }

bool same_angle(double a, double b) {
    const double d = normalize(a - b);
    return d < EPS;
}

/// A parity of path variables: bit v set when variable v takes part.
using Parity = std::vector<uint64_t>;

struct Term {
    double angle = 0;
    uint32_t first = 0;       // position of the first phase gate on this parity
    bool first_negated = false;  // the qubit held the parity's complement there
    std::vector<uint32_t> positions;
};

}  // namespace

void PhaseSynthesis::add_option(std::vector<Option> &to, double angle, uint64_t weight,
                                const std::vector<Gate16> &gates) {
    for (Option &o : to)
        if (same_angle(o.angle, angle)) {
            if (weight < o.weight) {
                o.weight = weight;
                o.gates = gates;
            }
            return;
        }
    to.push_back(Option{normalize(angle), weight, gates});
}

PhaseSynthesis::PhaseSynthesis(const GateInfo &info) {
    // Products of every phase gate while there are few; else of those by multiples of pi/4, which keep the
    // products to eight angles, and every other gate stands for its own angle alone.
    constexpr size_t FEW = 8;
    std::vector<Gate16> phases;
    for (Gate16 g : info.phase_gates()) {
        const double eighths = info.kind(g).angle / (std::numbers::pi / 4);
        if (info.phase_gates().size() <= FEW || std::abs(eighths - std::round(eighths)) < 1e-9)
            phases.push_back(g);
        else
            add_single(g, info);
    }
    std::vector<Gate16> current;
    auto visit = [&](auto &&self, size_t from, double angle, uint64_t weight) -> void {
        add_option(products_, angle, weight, current);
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

void PhaseSynthesis::add_single(Gate16 g, const GateInfo &info) {
    const double angle = info.kind(g).angle;
    const uint64_t weight = info.weight(g);
    auto it = std::lower_bound(singles_.begin(), singles_.end(), angle,
                               [](const Option &o, double a) { return o.angle < a; });
    if (it != singles_.end() && same_angle(it->angle, angle)) {
        if (weight < it->weight)
            *it = Option{it->angle, weight, {g}};
        return;
    }
    singles_.insert(it, Option{angle, weight, {g}});
}

std::optional<std::vector<Gate16>> PhaseSynthesis::gates_for(double angle) const {
    for (const Option &o : products_)
        if (same_angle(o.angle, angle))
            return o.gates;
    if (singles_.empty())
        return std::nullopt;
    // The angles nearest below and above, and the first and last, for totals near 0 = 2pi.
    const double a = normalize(angle);
    auto it = std::lower_bound(singles_.begin(), singles_.end(), a - EPS,
                               [](const Option &o, double x) { return o.angle < x; });
    for (const Option *o : {it == singles_.end() ? nullptr : &*it, &singles_.front(), &singles_.back()})
        if (o && same_angle(o->angle, a))
            return o->gates;
    return std::nullopt;
}

namespace {

/// Every qubit's value as a parity of path variables, followed gate by gate: x and cx change parities, swap swaps
/// them, phase gates leave them, and any other gate gives its qubits new variables.
class ParityTracker {
  public:
    ParityTracker(std::span<const Instr32> circuit, const GateInfo &info) : info_(info) {
        for (Instr32 i : circuit)
            nqubits_ = std::max<uint32_t>(nqubits_, uint32_t(i.largest_qubit()) + 1);
        size_t variables = nqubits_;
        for (Instr32 i : circuit)
            if (info.kind(i.gate()).role == GateKind::OTHER)
                variables += info.kind(i.gate()).two_qubit ? 2 : 1;
        words_ = (variables + 63) / 64;
        parity_.assign(nqubits_, Parity(words_, 0));
        negated_.assign(nqubits_, 0);
        for (uint32_t q = 0; q < nqubits_; ++q)
            parity_[q][q / 64] |= uint64_t(1) << (q % 64);
        next_ = nqubits_;
    }

    uint32_t nqubits() const { return nqubits_; }
    const Parity &parity(uint32_t q) const { return parity_[q]; }
    bool negated(uint32_t q) const { return negated_[q] != 0; }

    void apply(Instr32 instr) {
        const GateKind &k = info_.kind(instr.gate());
        const uint8_t a = instr.qargs().q0, b = instr.qargs().q1;
        switch (k.role) {
        case GateKind::PHASE:
            break;
        case GateKind::X:
            negated_[a] ^= 1;
            break;
        case GateKind::CX:
            for (size_t w = 0; w < words_; ++w)
                parity_[b][w] ^= parity_[a][w];
            negated_[b] ^= negated_[a];
            break;
        case GateKind::SWAP:
            std::swap(parity_[a], parity_[b]);
            std::swap(negated_[a], negated_[b]);
            break;
        default:
            for (uint8_t q : {a, b}) {
                if (q == QArgs16::NONE)
                    continue;
                std::fill(parity_[q].begin(), parity_[q].end(), 0);
                parity_[q][next_ / 64] |= uint64_t(1) << (next_ % 64);
                ++next_;
                negated_[q] = 0;
            }
        }
    }

  private:
    const GateInfo &info_;
    uint32_t nqubits_ = 0;
    size_t words_ = 0, next_ = 0;
    std::vector<Parity> parity_;
    std::vector<uint8_t> negated_;
};

}  // namespace

namespace {

/// Rotation merging; `gates_for(angle)` writes a term's total.
template <class GatesFor>
std::vector<Instr32> fold(std::span<const Instr32> circuit, const GateInfo &info, GatesFor &&gates_for) {
    ParityTracker tracker(circuit, info);
    std::unordered_map<Parity, uint32_t, WordsHash> term_of;
    std::vector<Term> terms;
    std::vector<int64_t> term_at(circuit.size(), -1);
    for (uint32_t pos = 0; pos < circuit.size(); ++pos) {
        const Instr32 instr = circuit[pos];
        const GateKind &k = info.kind(instr.gate());
        if (k.role == GateKind::PHASE) {
            const uint8_t a = instr.qargs().q0;
            auto [it, added] = term_of.try_emplace(tracker.parity(a), uint32_t(terms.size()));
            if (added)
                terms.push_back(Term{0, pos, tracker.negated(a), {}});
            Term &t = terms[it->second];
            // A phase on the complement of a parity is the opposite phase on the parity, up to a global phase.
            t.angle += tracker.negated(a) ? -k.angle : k.angle;
            t.positions.push_back(pos);
            term_at[pos] = it->second;
        }
        tracker.apply(instr);
    }

    // Per term: the gates written at its first position, or none to keep its gates as they are.
    std::vector<std::optional<std::vector<Gate16>>> merged(terms.size());
    for (size_t t = 0; t < terms.size(); ++t) {
        const Term &term = terms[t];
        auto gates = gates_for(term.first_negated ? -term.angle : term.angle);
        if (!gates)
            continue;
        // Merged where that costs no more under the run's cost and adds no T gate: with phase gates that lack
        // the right ones (say tdg and s), the fewest gates for an angle can be more T gates than the term had.
        uint64_t before = 0, after = 0, t_before = 0, t_after = 0;
        for (uint32_t p : term.positions) {
            before += info.weight(circuit[p].gate());
            t_before += info.kind(circuit[p].gate()).t_like;
        }
        for (Gate16 g : *gates) {
            after += info.weight(g);
            t_after += info.kind(g).t_like;
        }
        if (after <= before && t_after <= t_before)
            merged[t] = std::move(gates);
    }
    std::vector<uint32_t> anchors;
    for (const Term &term : terms)
        anchors.push_back(term.first);
    return write_merged(circuit, term_at, anchors, merged);
}

}  // namespace

std::vector<Instr32> write_merged(std::span<const Instr32> circuit, std::span<const int64_t> term_at,
                                  std::span<const uint32_t> anchors,
                                  const std::vector<std::optional<std::vector<Gate16>>> &gates) {
    std::vector<Instr32> out;
    out.reserve(circuit.size());
    for (uint32_t pos = 0; pos < circuit.size(); ++pos) {
        const int64_t t = term_at[pos];
        if (t < 0 || !gates[size_t(t)]) {
            out.push_back(circuit[pos]);
            continue;
        }
        if (anchors[size_t(t)] != pos)
            continue;
        for (Gate16 g : *gates[size_t(t)])
            out.push_back(Instr32(g, circuit[pos].qargs()));
    }
    return out;
}

std::vector<Instr32> fold_phases(std::span<const Instr32> circuit, const GateInfo &info,
                                 const PhaseSynthesis &synthesis) {
    return fold(circuit, info, [&](double angle) { return synthesis.gates_for(angle); });
}

bool may_make(const GateInfo &info) { return info.phase_gates().size() < MAX_MADE; }

std::optional<std::vector<Gate16>> gates_or_made(double angle, GateInfo &info, PhaseSynthesis &synthesis,
                                                 const MakePhase &make) {
    std::optional<std::vector<Gate16>> gates = synthesis.gates_for(angle);
    if ((gates && gates->size() <= 1) || !may_make(info))
        return gates;
    const std::optional<Gate16> g = make(angle);
    if (!g)
        return gates;
    info.add(*g);
    if (info.kind(*g).role != GateKind::PHASE || !same_angle(info.kind(*g).angle, angle))
        fail("A rotation made for rotation merging must be a phase gate by the angle asked for");
    synthesis.add_single(*g, info);
    if (gates && info.weight(*gates) <= info.weight(*g))
        return gates;
    return std::vector<Gate16>{*g};
}

std::vector<Instr32> fold_phases(std::span<const Instr32> circuit, GateInfo &info, PhaseSynthesis &synthesis,
                                 const MakePhase &make) {
    return fold(circuit, info, [&](double angle) { return gates_or_made(angle, info, synthesis, make); });
}

bool move_phase(std::vector<Instr32> &circuit, const GateInfo &info, const std::vector<bool> &allowed,
                uint64_t random) {
    std::vector<uint32_t> phases;
    for (uint32_t i = 0; i < circuit.size(); ++i)
        if (info.kind(circuit[i].gate()).role == GateKind::PHASE)
            phases.push_back(i);
    if (phases.empty())
        return false;
    const uint32_t from = phases[random % phases.size()];
    const uint8_t qubit = circuit[from].qargs().q0;
    ParityTracker tracker(circuit, info);
    for (uint32_t j = 0; j < from; ++j)
        tracker.apply(circuit[j]);
    const Parity target = tracker.parity(qubit);
    const bool negated = tracker.negated(qubit);
    const Gate16 gate = circuit[from].gate(), flipped = info.adjoint(gate);
    const bool may_flip = flipped.idx < allowed.size() && allowed[flipped.idx];

    // Every other place where a qubit holds the parity (or its complement, with the opposite phase).
    struct Place {
        uint32_t at;
        uint8_t qubit;
        bool flip;
    };
    std::vector<Place> places;
    ParityTracker again(circuit, info);
    for (uint32_t j = 0; j <= circuit.size(); ++j) {
        for (uint32_t q = 0; q < again.nqubits(); ++q) {
            if (again.parity(q) != target || (q == qubit && (j == from || j == from + 1)))
                continue;
            const bool flip = again.negated(q) != negated;
            if (!flip || may_flip)
                places.push_back(Place{j, uint8_t(q), flip});
        }
        if (j < circuit.size())
            again.apply(circuit[j]);
    }
    if (places.empty())
        return false;
    const Place p = places[(random >> 32) % places.size()];
    const Instr32 moved(p.flip ? flipped : gate, QArgs16(p.qubit, QArgs16::NONE));
    circuit.erase(circuit.begin() + from);
    circuit.insert(circuit.begin() + (p.at > from ? p.at - 1 : p.at), moved);
    return true;
}

}  // namespace morvane
