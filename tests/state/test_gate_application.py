import itertools

import numpy as np
import pytest

from morvane import Gate, Instr, InternalFailure, StateVec
from reference import amplitudes, gate_unitary, to_state

BUILT_IN = ["i", "h", "x", "z", "y", "s", "sdg", "t", "tdg", "cx", "cz", "cy", "cs", "csdg", "swap", "t1/2",
            "tdg1/2", "rz(pi/3)", "rz(-pi/3)", "rz(pi/5)", "rz(-pi/5)", "rz(pi/16)", "rz(-pi/16)"]


def g(name: str) -> Gate:
    gate = Gate.from_name(name)
    assert gate is not None
    return gate


def random_vec(n: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    v = rng.normal(size=1 << n) + 1j * rng.normal(size=1 << n)
    return v / np.linalg.norm(v)


def applied(vec: np.ndarray, *instrs: Instr) -> np.ndarray:
    s = to_state(vec)
    for ins in instrs:
        s *= ins
    return amplitudes(s)


@pytest.mark.parametrize("name", BUILT_IN)
def test_every_built_in_gate_matches_the_numpy_model(name):
    gate = g(name)
    n = 3
    for qubits in itertools.permutations(range(n), gate.nqargs):
        v = random_vec(n, hash(qubits) & 0xFFFF)
        expected = gate_unitary(gate.matrix, list(qubits), n) @ v
        assert np.allclose(applied(v, Instr(gate, list(qubits))), expected, atol=1e-14, rtol=0)


def test_a_user_gate_goes_through_its_matrix():
    rng = np.random.default_rng(3)
    q, _ = np.linalg.qr(rng.normal(size=(4, 4)) + 1j * rng.normal(size=(4, 4)))
    user = Gate("user_random_2q", [], q)
    assert user.nqargs == 2
    for qubits in ([0, 2], [2, 0], [3, 1]):
        v = random_vec(4, 11)
        expected = gate_unitary(q, qubits, 4) @ v
        assert np.allclose(applied(v, Instr(user, qubits)), expected, atol=1e-14, rtol=0)


def test_a_gate_defined_with_the_matrix_of_h_is_h_and_uses_its_kernel():
    r = 0.7071067811865476
    myh = Gate("myh", [], np.array([[r, r], [r, -r]], dtype=complex))
    assert myh == g("h")
    v = random_vec(2, 4)
    assert np.array_equal(applied(v, Instr(myh, [1])), applied(v, Instr(g("h"), [1])))


@pytest.mark.parametrize("name, qubits", [("x", [0]), ("z", [1]), ("cx", [2, 0]), ("swap", [0, 2])])
def test_self_inverse_kernels_restore_the_state_exactly(name, qubits):
    v = random_vec(3, 5)
    ins = Instr(g(name), qubits)
    assert np.array_equal(applied(v, ins, ins), v)


def test_h_twice_restores_the_state_up_to_rounding():
    v = random_vec(3, 6)
    h = Instr(g("h"), [1])
    out = applied(v, h, h)
    assert np.allclose(out, v, atol=1e-15, rtol=0)
    assert to_state(out) == to_state(v)


def test_phase_gate_identities():
    v = random_vec(3, 7)
    s, z, t, tdg = (Instr(g(name), [2]) for name in ("s", "z", "t", "tdg"))
    assert np.array_equal(applied(v, s, s), applied(v, z))  # up to the sign of zero parts, which == ignores
    assert to_state(applied(v, t, t)) == to_state(applied(v, s))
    assert np.allclose(applied(v, t, t), applied(v, s), atol=1e-15, rtol=0)
    assert np.allclose(applied(v, t, tdg), v, atol=1e-15, rtol=0)
    sdg = Instr(g("sdg"), [0])
    assert np.allclose(applied(v, Instr(g("s"), [0]), sdg), v, atol=0, rtol=0)


def test_phase_kernels_touch_only_the_amplitudes_with_the_qubit_set():
    v = random_vec(3, 8)
    for name in ("z", "s", "sdg", "t", "tdg"):
        out = applied(v, Instr(g(name), [1]))
        untouched = [i for i in range(8) if not (i >> 1) & 1]
        assert np.array_equal(out[untouched], v[untouched])


def test_cx_control_is_the_first_qubit():
    basis = np.zeros(4, dtype=complex)
    basis[2] = 1  # q1 = 1, q0 = 0
    assert applied(basis, Instr(g("cx"), [1, 0])).tolist() == [0, 0, 0, 1]
    assert applied(basis, Instr(g("cx"), [0, 1])).tolist() == [0, 0, 1, 0]


def test_swap_exchanges_basis_states():
    basis = np.zeros(4, dtype=complex)
    basis[1] = 1
    sw = Instr(g("swap"), [0, 1])
    assert applied(basis, sw).tolist() == [0, 0, 1, 0]
    assert applied(basis, sw, sw).tolist() == [0, 1, 0, 0]


def test_identity_and_cz_through_the_matrix_path():
    v = random_vec(3, 9)
    assert np.array_equal(applied(v, Instr(g("i"), [1])), v)
    out = applied(v, Instr(g("cz"), [0, 2]))
    sign = np.array([-1 if (i & 1) and (i >> 2) & 1 else 1 for i in range(8)])
    assert np.array_equal(out, v * sign)


def test_imul_returns_the_same_object():
    s = StateVec.random(2)
    alias = s
    s *= g("h")(0)
    assert s is alias


def test_imul_refuses_other_operands():
    s = StateVec.random(2)
    with pytest.raises(TypeError):
        s *= 3
    with pytest.raises(TypeError):
        s *= g("h")


def test_out_of_range_qubits_fail_with_an_index_error():
    s = StateVec.random(2)
    before = s.clone()
    with pytest.raises(InternalFailure, match="^index out of bounds: qubit 2 is outside a state of 2 qubits"):
        s *= g("h")(2)
    with pytest.raises(InternalFailure, match="^index out of bounds: qubit 5"):
        s *= g("cz")(0, 5)
    with pytest.raises(InternalFailure, match="^index out of bounds"):
        z = StateVec([1.0], [0.0])
        z *= g("x")(0)
    assert s == before


def test_repeated_qubits_are_refused():
    s = StateVec.random(2)
    with pytest.raises(InternalFailure, match="^Qubit arguments must be unique$"):
        s *= g("cx")(0, 0)
    with pytest.raises(InternalFailure, match="^Qubit arguments must be unique$"):
        s *= g("cz")(1, 1)


def test_a_zero_qubit_gate_is_not_supported_by_multiply():
    g0 = Gate("phase0_for_state_tests", [], np.array([[1j]]))
    s = StateVec.random(1)
    with pytest.raises(InternalFailure, match="^Unsupported number of qubits: 0$"):
        s *= g0()
