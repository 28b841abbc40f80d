import inspect
import math
import os
import random
import struct
import subprocess
import sys

import numpy as np
import pytest

import morvane
from morvane import InternalFailure, StateVec
from reference import amplitudes, quantize, to_state, weight_classes

R = 0.7071067811865476
TOO_LARGE = "Number of qubits too large, resulting in overflow for state vector size."


def test_zero_qubit_state():
    s = StateVec([1.0], [0.0])
    assert s.nqubits() == 0
    assert s.len() == 1
    assert str(s) == "[1.0000]"


def test_keywords_of_the_text_signature():
    assert StateVec(re=[1.0, 0.0], im=[0.0, 0.0]).len() == 2
    with pytest.raises(TypeError):
        StateVec(real=[1.0], im=[0.0])
    assert str(inspect.signature(StateVec)) == "(re, im)"


@pytest.mark.parametrize("re, im", [([1, 0, 0], [0, 0, 0]), ([], [])])
def test_length_must_be_a_power_of_two(re, im):
    with pytest.raises(InternalFailure, match="^Length must be a power of 2$"):
        StateVec(re, im)


def test_parts_must_have_the_same_length():
    with pytest.raises(InternalFailure) as e:
        StateVec([1.0, 0.0], [0.0])
    message = str(e.value)
    assert "Real and imaginary parts must have the same length" in message
    assert "2" in message and "1" in message


def test_internal_failure_is_not_an_exception():
    try:
        StateVec([1.0, 0.0], [0.0])
    except Exception:  # pragma: no cover - would be a bug
        pytest.fail("InternalFailure must not derive from Exception")
    except BaseException as e:
        assert isinstance(e, InternalFailure)


@pytest.mark.parametrize(
    "re, im",
    [("ab", [0.0, 0.0]), (None, [0.0]), ([1.0, "x"], [0.0, 0.0]), ([1.0, None], [0.0, 0.0]), ([1j], [0.0]),
     ([[1.0], [0.0]], [0.0, 0.0])],
)
def test_arrays_that_are_not_real_numbers_are_refused(re, im):
    with pytest.raises(TypeError, match="argument 're'"):
        StateVec(re, im)


def test_numpy_arrays_are_accepted_with_their_real_dtypes():
    s = StateVec(np.array([0.6, 0.8]), np.zeros(2, dtype=np.float32))
    assert s[1] == 0.8 + 0j
    assert StateVec(np.array([1, 0], dtype=np.int64), (0, 0))[0] == 1
    with pytest.raises(TypeError, match=r"argument 'im'.*complex128 with 1 dimension"):
        StateVec([1.0, 0.0], np.zeros(2, dtype=complex))
    with pytest.raises(TypeError, match=r"argument 're'.*float64 with 2 dimension"):
        StateVec(np.zeros((2, 2)), [0.0, 0.0])


def test_check_and_normalize_arg_of_a_canonical_state():
    s = StateVec([0.6, 0.8], [0.0, 0.0])
    assert s.check()
    s.normalize_arg()
    assert s[0] == 0.6 and s[1] == 0.8
    assert math.copysign(1.0, s[0].imag) == 1.0


def test_normalize_arg_rotates_amplitude_zero_to_the_real_axis():
    s = StateVec([0.0, 0.0], [1.0, 0.0])
    s.normalize_arg()
    assert s[0] == 1 + 0j
    assert math.copysign(1.0, s[0].imag) == 1.0


def test_normalize_arg_takes_the_last_amplitude_then_the_sum():
    s = to_state([1e-9, 0.6, 0.0, -0.8j])
    s.normalize_arg()
    assert np.allclose(amplitudes(s), [1e-9, 0.6j, 0.0, 0.8])
    t = to_state([0.0, 0.6j, 0.8j, 0.0])
    t.normalize_arg()
    assert np.allclose(amplitudes(t), [0.0, 0.6, 0.8, 0.0])


def test_normalize_arg_keeps_the_global_phase_class():
    rng = np.random.default_rng(1)
    for n in range(4):
        v = rng.normal(size=1 << n) + 1j * rng.normal(size=1 << n)
        phase = np.exp(1j * rng.uniform(0, 2 * np.pi))
        a, b = to_state(v), to_state(phase * v)
        a.normalize_arg()
        b.normalize_arg()
        assert a == b
        assert a.hash_value() == b.hash_value()
        assert a[0].imag == 0.0 and a[0].real > 0


def test_normalize_scales_to_unit_norm_and_canonical_phase():
    s = to_state([3j, 4.0])
    s.normalize()
    assert s.check()
    assert np.allclose(amplitudes(s), [0.6, -0.8j])


def test_normalize_of_a_zero_vector_gives_the_all_zeros_basis_state():
    for n in range(4):
        s = StateVec([0.0] * (1 << n), [1e-9] * (1 << n))
        s.normalize()
        assert amplitudes(s).tolist() == [1.0] + [0.0] * ((1 << n) - 1)
        assert s.check()


def test_normalize_help_text():
    assert StateVec.normalize.__doc__.startswith("Normalizes the state vector in place.\n\nNormalization ensures")
    assert StateVec.normalize.__doc__.endswith("If the vector has zero length, this function does nothing.")
    assert StateVec.normalize.__text_signature__ == "($self)"
    assert StateVec.__doc__ == "Complex state vector used for randomized circuit evaluation."


def test_quantized_equality_and_hash():
    assert StateVec([1e-9], [0.0]) == StateVec([-1e-9], [0.0])
    a = StateVec([0.5, 0.25], [0.0, 0.1])
    b = StateVec([0.5 + 1e-9, 0.25 - 1e-9], [0.0, 0.1 + 2e-9])
    assert a == b and not (a != b)
    assert a.hash_value() == b.hash_value()
    c = StateVec([0.5, 0.25 + 1e-6], [0.0, 0.1])
    assert a != c
    assert a.hash_value() != c.hash_value()


def test_equality_with_other_types_and_no_order_or_hash():
    s = StateVec([1.0], [0.0])
    assert (s == 5) is False
    assert s != "x"
    with pytest.raises(TypeError):
        s < s  # noqa: B015
    with pytest.raises(TypeError):
        hash(s)


def _hash_layout(state: StateVec) -> bytes:
    n = state.len()
    values = amplitudes(state)
    out = struct.pack("<I", n) + b"".join(struct.pack("<q", quantize(v.real)) for v in values)
    return out + struct.pack("<I", n) + b"".join(struct.pack("<q", quantize(v.imag)) for v in values)


def test_hash_value_is_siphash13_with_zero_keys_by_the_cpython_oracle():
    # CPython (3.11+) hashes non-empty bytes with SipHash-1-3; PYTHONHASHSEED=0 makes both keys zero. The result is
    # the signed 64-bit hash, with -1 reported as -2.
    rnd = random.Random(5)
    states = [StateVec([1.0], [0.0]), StateVec([-0.5, 1e300], [float("nan"), -1e300]), StateVec.random(3)]
    for n in range(5):
        re, im = ([rnd.uniform(-2, 2) for _ in range(1 << n)] for _ in range(2))
        states.append(StateVec(re, im))
    layouts = [_hash_layout(s).hex() for s in states]
    oracle = subprocess.run(
        [sys.executable, "-c", "import sys\nfor line in sys.stdin: print(hash(bytes.fromhex(line.strip())))"],
        input="\n".join(layouts), capture_output=True, text=True, check=True,
        env={**os.environ, "PYTHONHASHSEED": "0"},
    )
    expected = [int(x) for x in oracle.stdout.split()]
    for state, want in zip(states, expected, strict=True):
        got = state.hash_value()
        assert 0 <= got < 2**64
        signed = got - 2**64 if got >= 2**63 else got
        assert (-2 if signed == -1 else signed) == want


def test_hash_value_is_the_same_in_another_process():
    s = StateVec([0.1, 0.2, 0.3, 0.4], [0.5, -0.6, 0.7, -0.8])
    code = "import morvane; print(morvane.StateVec([0.1, 0.2, 0.3, 0.4], [0.5, -0.6, 0.7, -0.8]).hash_value())"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert int(out.stdout) == s.hash_value()


def test_hash_value_does_not_normalize():
    s = StateVec([2.0, 0.0], [0.0, 0.0])
    t = s.clone()
    t.normalize()
    assert s.hash_value() != t.hash_value()


def test_random_states():
    z = StateVec.random(0)
    assert z.len() == 1 and abs(z[0] - 1) < 1e-12 and z[0].imag == 0.0
    for n in range(1, 9):
        s = StateVec.random(n)
        assert s.nqubits() == n and s.len() == 1 << n
        assert s.check()
        assert abs(np.linalg.norm(amplitudes(s)) - 1) < 1e-12
        assert s[0].imag == 0.0 and s[0].real > 0
    assert StateVec.random(3) != StateVec.random(3)


def test_random_symmetric_states_depend_only_on_hamming_weight():
    for n in range(6):
        s = StateVec.random_symmetric(n)
        assert s.check()
        a = amplitudes(s)
        for cls in weight_classes(n):
            assert all(a[i] == a[cls[0]] for i in cls)


@pytest.mark.parametrize("factory", [StateVec.random, StateVec.random_symmetric])
def test_random_qubit_count_limits(factory):
    with pytest.raises(InternalFailure, match=f"^{TOO_LARGE}$"):
        factory(32)
    with pytest.raises(OverflowError, match="argument 'num_qubits'"):
        factory(-1)
    with pytest.raises(OverflowError, match="argument 'num_qubits'"):
        factory(2**32)
    with pytest.raises(TypeError, match="argument 'num_qubits'"):
        factory(2.0)


def test_display():
    assert str(StateVec([R, 0.0], [0.0, -R])) == "[0.7071, -0.7071j]"
    assert str(StateVec([0.5, 0.5, 0.0, -0.0], [-0.5, 0.5, 0.5, 0.0])) == (
        "[0.5000-0.5000j, 0.5000+0.5000j, 0.5000j, -0.0000]")
    assert str(StateVec([1e-9, -0.25], [3e-8, 1e-9])) == "[0.0000, -0.2500]"


def test_indexing():
    s = StateVec([0.1, 0.2], [0.3, 0.4])
    assert s[1] == complex(0.2, 0.4)
    assert isinstance(s[0], complex)
    s[0] = 1 - 2j
    assert s[0] == 1 - 2j
    s[1] = 3
    assert s[1] == 3 + 0j
    s[1] = np.complex64(0.5 + 0.5j)
    assert s[1] == 0.5 + 0.5j
    with pytest.raises(InternalFailure, match="^index out of bounds: the len is 2 but the index is 2$"):
        s[2]
    with pytest.raises(InternalFailure, match="^index out of bounds: the len is 2 but the index is 7$"):
        s[7] = 1.0
    with pytest.raises(OverflowError, match="argument 'index'"):
        s[-1]
    with pytest.raises(TypeError, match="argument 'index'"):
        s[0.0]
    with pytest.raises(TypeError, match="argument 'value'"):
        s[0] = "1"
    with pytest.raises(TypeError, match="argument 'value'"):
        s[0] = None
    with pytest.raises(NotImplementedError, match="^can't delete item$"):
        del s[0]
    assert s[0] == 1 - 2j


def test_clone_is_deep():
    s = StateVec([0.6, 0.8], [0.0, 0.0])
    c = s.clone()
    c[0] = 0.0
    assert s[0] == 0.6
    assert c != s


def test_methods_carry_their_help_texts():
    docs = {
        "hash_value": "Hashes the current normalized state.",
        "nqubits": "Returns qubit count.",
        "len": "Returns vector length (`2^nqubits`).",
        "normalize_arg": "Canonicalizes global phase for stable equality/hash comparison.",
        "clone": "Returns a deep copy.",
        "check": "Checks unit-norm invariant.",
    }
    for name, doc in docs.items():
        method = getattr(StateVec, name)
        assert method.__doc__ == doc
        assert method.__text_signature__ == "($self)"
    assert StateVec.random.__doc__.endswith("Creates a random normalized state.")
    assert StateVec.random_symmetric.__doc__.endswith(
        "Creates a random state tailored for symmetry-aware evaluator use.")


def test_module_exports():
    assert morvane.StateVec is StateVec
    import morvane.morvane as native

    assert native.StateVec is StateVec and native.Evaluator is morvane.Evaluator


def test_overlap_is_the_inner_product_and_one_only_up_to_a_global_phase():
    a = StateVec([0.6, 0.0], [0.0, 0.8])
    b = StateVec([0.0, 0.6], [0.8, 0.0])  # i * (0.8 - 0.6i, ...) is not a; a times a phase is
    assert a.overlap(a) == pytest.approx(1)
    phased = StateVec([0.0, -0.8], [0.6, 0.0])  # i * a
    assert a.overlap(phased) == pytest.approx(1j)
    assert abs(a.overlap(b)) < 0.99
    assert a.overlap(b) == pytest.approx(np.vdot([0.6, 0.8j], [0.8j, 0.6]))
    with pytest.raises(InternalFailure, match="different lengths"):
        a.overlap(StateVec.random(2, 0))
    with pytest.raises(TypeError, match="argument 'other'"):
        a.overlap([0.6, 0.8j])
