#include "search/evaluator.hpp"

#include "state/gates.hpp"

namespace morvane {

Evaluator Evaluator::from_random(uint32_t n, ChaCha12Rng &rng) {
    if (n > MAX_QUBITS && n < 32)
        fail("Evaluators support at most " + std::to_string(MAX_QUBITS) + " qubits, got " + std::to_string(n));
    Evaluator e;
    e.initial_state_ = StateVec::from_random_symmetric(rng, n);
    StateVec b = StateVec::from_random(rng, n);
    b.normalize_arg();
    b.apply_permutation(b.get_permutation().inverse());
    e.backtrack_state_ = std::move(b);
    return e;
}

Evaluator Evaluator::from_states(StateVec initial_state, StateVec backtrack_state) {
    if (initial_state.len() != backtrack_state.len())
        fail("The initial and the backtrack state of an evaluator must have the same length");
    Evaluator e;
    e.initial_state_ = std::move(initial_state);
    e.backtrack_state_ = std::move(backtrack_state);
    return e;
}

Evaluation Evaluator::evaluate_multiple(std::span<const Instr32> instrs) const {
    Evaluation result;
    result.forward = initial_state_;
    for (Instr32 instr : instrs)
        apply(result.forward, instr);
    result.forward.normalize_arg();

    SmallVec<Gate16, 64> adjoints;
    for (Instr32 instr : instrs)
        adjoints.push_back(kernel_aware_adjoint(instr.gate()));

    // Two buffers: the best state so far and the candidate being built; a better candidate flips them.
    StateVec states[2];
    int best = -1;
    const OrderInfo order = result.forward.get_orderinfo();
    for (Permut32 out_order : order.as_perms()) {
        StateVec &b = states[best == 0 ? 1 : 0];
        b = backtrack_state_;
        b.apply_permutation(out_order);
        for (size_t i = instrs.size(); i-- > 0;)
            apply(b, Instr32(adjoints[i], instrs[i].qargs()));
        b.normalize_arg();
        auto [front, mask] = b.get_orderinfo().as_bits();
        if (mask != 0)
            fail("Non-deterministic front permutation detected during evaluation");
        b.apply_permutation(front.inverse());
        const Placement placement{front, out_order.inverse()};
        if (best < 0) {
            best = 0;
            result.placements.push_back(placement);
            continue;
        }
        auto cmp = b <=> states[best];
        if (cmp < 0) {
            best = 1 - best;
            result.placements.clear();
            result.placements.push_back(placement);
        } else if (cmp == 0) {
            result.placements.push_back(placement);
        }
    }
    result.key_state = std::move(states[best]);
    return result;
}

std::tuple<StateVec, Permut32, Permut32, StateVec> Evaluator::evaluate(std::span<const Instr32> instrs) const {
    Evaluation e = evaluate_multiple(instrs);
    Placement first = e.placements.front();
    return {std::move(e.key_state), first.front, first.back, std::move(e.forward)};
}

uint64_t Evaluator::initial_key() const { return evaluate_multiple({}).key_state.hash_value(); }

}  // namespace morvane
