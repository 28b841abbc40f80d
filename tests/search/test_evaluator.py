import inspect
import itertools
import math
import random

import numpy as np
import pytest

from morvane import Evaluator, Gate, Instr, InternalFailure, StateVec
from reference import (
    amplitudes,
    circuit_unitary,
    equivalent_up_to_phase_and_relabelling,
    inverse,
    normalize_arg,
    quantize,
    relabel,
    weight_classes,
)

TOO_LARGE = "Number of qubits too large, resulting in overflow for state vector size."
GATE_SET = ["h", "t", "tdg", "cx", "x", "s", "z"]


def g(name: str) -> Gate:
    return Gate.from_name(name)


def key(ev: Evaluator, instrs) -> int:
    return ev.evaluate(instrs)[0].hash_value()


def qubit_key(state: StateVec, q: int) -> tuple[int, ...]:
    """The ordering key of qubit q: the amplitudes with only q set and only q clear, as unsigned quantized values."""
    one, zero = state[1 << q], state[state.len() - 1 - (1 << q)]
    return tuple(quantize(x) % 2**64 for x in (one.real, one.imag, zero.real, zero.imag))


def random_circuit(rnd: random.Random, n: int, length: int, names=GATE_SET) -> list[Instr]:
    out = []
    for _ in range(length):
        gate = g(rnd.choice(names))
        out.append(Instr(gate, rnd.sample(range(n), gate.nqargs)))
    return out


def relabelled(instrs, perm) -> list[Instr]:
    return [ins.apply_permutation(list(perm)) for ins in instrs]


def swaps_realising(perm) -> list[Instr]:
    """Swap gates that move the state of qubit p to qubit perm[p]."""
    out, current = [], list(range(len(perm)))  # current[p]: where the state of qubit p is now
    for p, target in enumerate(perm):
        at = current[p]
        if at != target:
            other = current.index(target)
            out.append(g("swap")(at, target))
            current[p], current[other] = target, at
    return out


def test_construction_and_qubit_count():
    for n in range(9):
        assert Evaluator(n).nqubits() == n
    assert Evaluator(nqubits=2).nqubits() == 2
    assert str(inspect.signature(Evaluator)) == "(nqubits, seed=None)"
    assert Evaluator.__doc__ == "Randomized evaluator used to hash circuits and recover permutation metadata."
    assert Evaluator.__init__.__doc__.endswith("Creates a random evaluator for `nqubits`.")
    assert Evaluator.evaluate.__doc__ == "Python wrapper for circuit evaluation."
    assert Evaluator.evaluate.__text_signature__ == "($self, instrs)"
    assert Evaluator.initial_key.__doc__ == "Hash key for the empty circuit under this evaluator."
    assert Evaluator.nqubits.__doc__ == "Returns evaluator qubit count."


def test_qubit_count_limits():
    with pytest.raises(InternalFailure, match="^Evaluators support at most 8 qubits, got 9$"):
        Evaluator(9)
    with pytest.raises(InternalFailure, match=f"^{TOO_LARGE}$"):
        Evaluator(32)
    with pytest.raises(OverflowError, match="argument 'nqubits'"):
        Evaluator(-1)
    with pytest.raises(OverflowError, match="argument 'nqubits'"):
        Evaluator(2**32)
    with pytest.raises(TypeError, match="argument 'nqubits'"):
        Evaluator("3")


def test_bad_instruction_lists():
    ev = Evaluator(2)
    with pytest.raises(TypeError, match="argument 'instrs'"):
        ev.evaluate(g("h")(0))
    with pytest.raises(TypeError, match="argument 'instrs'"):
        ev.evaluate([g("h")(0), 3])
    with pytest.raises(TypeError, match="argument 'instrs'"):
        ev.evaluate("h")
    with pytest.raises(InternalFailure, match="^index out of bounds: qubit 2 is outside a state of 2 qubits"):
        ev.evaluate([g("h")(0), g("cx")(0, 2)])
    with pytest.raises(InternalFailure, match="^Qubit arguments must be unique$"):
        ev.evaluate([g("cx")(1, 1)])


def test_result_shape():
    ev = Evaluator(3)
    result = ev.evaluate([g("h")(0), g("cx")(0, 1)])
    assert isinstance(result, tuple) and len(result) == 4
    key_state, front, back, forward = result
    assert isinstance(key_state, StateVec) and isinstance(forward, StateVec)
    assert isinstance(front, tuple) and isinstance(back, tuple)
    assert sorted(front) == [0, 1, 2] and sorted(back) == [0, 1, 2]
    assert key_state.nqubits() == 3 and forward.nqubits() == 3
    assert key_state.check() and forward.check()


@pytest.mark.parametrize("n", range(6))
def test_empty_circuit(n):
    ev = Evaluator(n)
    key_state, front, back, forward = ev.evaluate([])
    assert front == tuple(range(n)) and back == tuple(range(n))
    assert ev.initial_key() == key_state.hash_value()
    # The forward state is the initial state: normalized, phase-canonical and symmetric under relabelling.
    amps = amplitudes(forward)
    assert forward.check() and amps[0].imag == 0.0 and amps[0].real > 0
    for cls in weight_classes(n):
        assert all(amps[i] == amps[cls[0]] for i in cls)
    # The key state is the backtrack state: in canonical qubit order, so its qubit keys ascend.
    assert key_state.check()
    keys = [qubit_key(key_state, q) for q in range(n)]
    assert keys == sorted(keys)


def test_zero_qubit_evaluator():
    ev = Evaluator(0)
    key_state, front, back, forward = ev.evaluate([])
    assert front == () and back == ()
    assert key_state.len() == 1 and abs(key_state[0] - 1) < 1e-12
    assert isinstance(ev.initial_key(), int)
    with pytest.raises(InternalFailure, match="^index out of bounds"):
        ev.evaluate([g("h")(0)])


def test_evaluator_equality():
    a, b = Evaluator(2), Evaluator(2)
    assert a == a and not (a != a)
    assert a != b
    assert (a == 3) is False
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        a < b  # noqa: B015


def test_separate_evaluators_give_unrelated_keys():
    circuit = [g("h")(0), g("cx")(0, 1), g("t")(1)]
    assert key(Evaluator(2), circuit) != key(Evaluator(2), circuit)


def test_h_on_either_qubit_gives_one_key_with_different_placements():
    ev = Evaluator(2)
    k0, f0, b0, _ = ev.evaluate([g("h")(0)])
    k1, f1, b1, _ = ev.evaluate([g("h")(1)])
    assert k0 == k1
    assert k0.hash_value() == k1.hash_value()
    assert (f0, b0) != (f1, b1)


def test_identities_up_to_global_phase_share_the_key():
    ev = Evaluator(3)
    c = [g("h")(0), g("cx")(0, 1), g("t")(2), g("cx")(2, 1)]
    x0, z0 = g("x")(0), g("z")(0)
    assert key(ev, [x0, x0] + c) == key(ev, c)
    assert key(ev, c + [x0, z0, x0, z0]) == key(ev, c)  # -1 global phase
    assert key(ev, [x0, z0, x0, z0]) == ev.initial_key()
    assert key(ev, c[:2] + [g("s")(1)] + c[2:]) == key(ev, c[:2] + [g("t")(1), g("t")(1)] + c[2:])
    assert key(ev, [g("z")(1)]) == key(ev, [g("s")(1), g("s")(1)])
    assert key(ev, [g("h")(2), g("h")(2)]) == ev.initial_key()


def test_different_operations_get_different_keys():
    ev = Evaluator(3)
    c = [g("h")(0), g("cx")(0, 1), g("t")(2), g("cx")(2, 1)]
    assert key(ev, c + [g("z")(1)]) != key(ev, c)
    assert key(ev, c + [g("s")(0)]) != key(ev, c + [g("sdg")(0)])
    assert key(ev, [g("cx")(0, 1)]) != ev.initial_key()


@pytest.mark.parametrize("n", [2, 3, 4, 5])
def test_keys_are_invariant_under_relabelling_on_either_side(n):
    ev = Evaluator(n)
    rnd = random.Random(n)
    for _ in range(20):
        c = random_circuit(rnd, n, rnd.randint(1, 8))
        k = key(ev, c)
        perm = rnd.sample(range(n), n)
        other = rnd.sample(range(n), n)
        assert key(ev, relabelled(c, perm)) == k
        assert key(ev, swaps_realising(perm) + c) == k
        assert key(ev, c + swaps_realising(perm)) == k
        assert key(ev, swaps_realising(other) + relabelled(c, perm) + swaps_realising(perm)) == k


def test_swap_realisation_helper():
    n = 4
    for perm in itertools.permutations(range(n)):
        u = circuit_unitary(swaps_realising(perm), n)
        for i in range(1 << n):
            basis = np.zeros(1 << n)
            basis[i] = 1
            assert np.array_equal(u @ basis, relabel(basis, perm))


def test_keys_agree_with_numpy_equivalence_classes():
    # Random short circuits on three qubits: two get the same key exactly when their unitaries are equal up to
    # global phase and qubit relabelling on both sides.
    n = 3
    ev = Evaluator(n)
    rnd = random.Random(42)
    circuits = [random_circuit(rnd, n, rnd.randint(0, 3), ["h", "t", "tdg", "s", "cx", "x"]) for _ in range(60)]
    circuits += [[g("t")(0), g("t")(0)], [g("s")(2)], [g("h")(1)], [g("x")(1), g("z")(1), g("x")(1), g("z")(1)]]
    keys = [key(ev, c) for c in circuits]
    unitaries = [circuit_unitary(c, n) for c in circuits]
    same_key_pairs = 0
    for i, j in itertools.combinations(range(len(circuits)), 2):
        equivalent = equivalent_up_to_phase_and_relabelling(unitaries[i], unitaries[j], n)
        assert (keys[i] == keys[j]) == equivalent, (circuits[i], circuits[j])
        same_key_pairs += equivalent
    assert same_key_pairs > 20  # the sample holds many nontrivial equivalences


@pytest.mark.parametrize("n", [2, 3, 5])
def test_evaluation_matches_the_numpy_model(n):
    # With the hidden states recovered from the empty circuit (forward state = initial state, key state = backtrack
    # state), the forward state, the key state and the first placement of a circuit follow from NumPy.
    ev = Evaluator(n)
    _, _, _, initial = ev.evaluate([])
    backtrack, *_ = ev.evaluate([])
    rnd = random.Random(100 + n)
    for _ in range(30):
        c = random_circuit(rnd, n, rnd.randint(1, 10))
        key_state, front, back, forward = ev.evaluate(c)
        u = circuit_unitary(c, n)
        assert np.allclose(amplitudes(forward), normalize_arg(u @ amplitudes(initial)), atol=1e-12)
        # Canonical output order L = inverse(back): relabel the backtrack state by L, run the adjoint, relabel the
        # input side by inverse(front).
        b = relabel(amplitudes(backtrack), inverse(back))
        b = normalize_arg(u.conj().T @ b)
        b = relabel(b, inverse(front))
        assert np.allclose(amplitudes(key_state), b, atol=1e-12)


def test_forward_states_of_relabelled_circuits_agree_in_canonical_order():
    n = 4
    ev = Evaluator(n)
    rnd = random.Random(9)
    for _ in range(20):
        c = random_circuit(rnd, n, 8)
        perm = rnd.sample(range(n), n)
        _, _, back1, f1 = ev.evaluate(c)
        _, _, back2, f2 = ev.evaluate(relabelled(c, perm))
        canon1 = relabel(amplitudes(f1), back1)
        canon2 = relabel(amplitudes(f2), back2)
        assert np.allclose(canon1, canon2, atol=1e-12)


@pytest.mark.parametrize("n", [6, 7, 8])
def test_six_to_eight_qubits_are_supported(n):
    ev = Evaluator(n)
    rnd = random.Random(n)
    c = random_circuit(rnd, n, 12)
    k = key(ev, c)
    perm = rnd.sample(range(n), n)
    assert key(ev, relabelled(c, perm)) == k
    assert key(ev, c + swaps_realising(perm)) == k
    assert key(ev, c + [g("z")(0)]) != k
    assert math.isfinite(ev.evaluate(c)[0][0].real)
