#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "circ/instr.hpp"
#include "groups/permutation.hpp"
#include "state/gates.hpp"
#include "state/state_vec.hpp"
#include "utils/chacha.hpp"
#include "utils/small_vec.hpp"

namespace morvane {

/// How a circuit's qubits sit in the canonical frame of its key: (front, back) relabel its input and output side.
struct Placement {
    Permut32 front;
    Permut32 back;
    bool operator==(const Placement &) const = default;
};
/// The placements of one evaluation, in the order found; up to six (every output order of three qubits) are stored
/// inline.
using Placements = SmallVec<Placement, 6>;

struct Evaluation {
    /// The least canonical backward state; its hash_value is the circuit's key.
    StateVec key_state;
    Placements placements;
    /// The circuit's output on the initial state, phase-canonical, in its own qubit order.
    StateVec forward;
};

/// Turns a circuit into a key that is the same for circuits equal up to global phase and qubit relabelling on
/// either side: the circuit runs forward on a permutation-symmetric random state, and, for every output order
/// compatible with the forward state's qubit classes, backward (adjoints in reverse order) on a second random
/// state; the least backward state in canonical input order is the key state. Immutable once built.
class Evaluator {
  public:
    static constexpr uint32_t MAX_QUBITS = 8;

    /// Two random states of n qubits from rng: a symmetric initial state and a backtrack state put into
    /// canonical qubit order. Fails for 32 or more qubits (state size) and for more than eight (qubit orders).
    static Evaluator from_random(uint32_t n, ChaCha12Rng &rng);

    /// An evaluator with the given states, taken as they are (for tests and tools that need known states).
    static Evaluator from_states(StateVec initial_state, StateVec backtrack_state);

    uint32_t nqubits() const { return initial_state_.nqubits(); }
    const StateVec &initial_state() const { return initial_state_; }
    const StateVec &backtrack_state() const { return backtrack_state_; }

    Evaluation evaluate_multiple(std::span<const Instr32> instrs) const;
    /// The circuit's output on the initial state, before the phase is removed: what evaluate_extension takes.
    StateVec output_of(std::span<const Instr32> instrs) const;
    /// evaluate_multiple(instrs), bit for bit, for a circuit that extends a prefix by one instruction (the last of
    /// `instrs`), given the prefix's output_of: the forward run starts where the prefix's ended.
    Evaluation evaluate_extension(const StateVec &prefix_output, std::span<const Instr32> instrs) const;
    /// What the backward passes of a circuit run: the adjoints of its instructions in reverse order, decoded for
    /// this evaluator's states. Replaces out's contents.
    void backward_of(std::span<const Instr32> instrs, std::vector<DecodedInstr> &out) const;
    /// evaluate_extension given also the prefix's backward_of, so that only the new instruction is decoded.
    Evaluation evaluate_extension(const StateVec &prefix_output, std::span<const DecodedInstr> prefix_backward,
                                  std::span<const Instr32> instrs) const;
    /// A new last instruction decoded once for all the prefixes it extends: forward, and its adjoint backward.
    struct DecodedExtension {
        DecodedInstr forward, backward;
    };
    /// Decodes instr as the last instruction of extensions into out, without side effects; false (out unchanged)
    /// when it takes the checked path, whose failures the other overloads report in their order.
    bool decode_extension(Instr32 instr, DecodedExtension &out) const;
    /// evaluate_extension with the new instruction (the last of the circuit) from decode_extension: the same
    /// evaluation, without decoding anything.
    Evaluation evaluate_extension(const StateVec &prefix_output, std::span<const DecodedInstr> prefix_backward,
                                  const DecodedExtension &last) const;
    /// evaluate_extension(prefix_output, prefix_backward, lasts[i]) into out[i] for every i (out as long as lasts;
    /// its evaluations' storage is reused): the same evaluations, computed two at a time so that their chains of
    /// dependent operations overlap. A failure is the one that evaluating them one by one would report first.
    void evaluate_extensions(const StateVec &prefix_output, std::span<const DecodedInstr> prefix_backward,
                             std::span<const DecodedExtension> lasts, std::span<Evaluation> out) const;
    /// evaluate_multiple with its first placement: (key state, front, back, forward state).
    std::tuple<StateVec, Permut32, Permut32, StateVec> evaluate(std::span<const Instr32> instrs) const;
    /// The key of the empty circuit.
    uint64_t initial_key() const;

    friend bool operator==(const Evaluator &a, const Evaluator &b) {
        return a.initial_state_ == b.initial_state_ && a.backtrack_state_ == b.backtrack_state_;
    }

  private:
    /// Sets the forward state to forward_start and applies forward_last to it (each when given), removes its phase
    /// and runs the backward passes (first, when given, then rest): the rest of evaluate_multiple.
    void finish(Evaluation &result, const StateVec *forward_start, const DecodedInstr *forward_last,
                const DecodedInstr *first, std::span<const DecodedInstr> rest) const;

    StateVec initial_state_;
    StateVec backtrack_state_;
};

}  // namespace morvane
