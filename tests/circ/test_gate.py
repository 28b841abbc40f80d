"""The gate table: built-in rows, registration by matrix, adjoints, NumPy matrices."""

import cmath
import math
import subprocess
import sys

import numpy as np
import pytest

from morvane import Gate, InternalFailure

R = 0.7071067811865476
I = 1j


def e(theta):
    return complex(math.cos(theta), math.sin(theta))


def diag(*d):
    return np.diag(np.array(d, dtype=complex))


BUILTINS = [
    (0, "i", [], [[1, 0], [0, 1]]),
    (1, "h", [], [[R, R], [R, -R]]),
    (2, "x", [], [[0, 1], [1, 0]]),
    (3, "z", [], [[1, 0], [0, -1]]),
    (4, "y", [], [[0, -I], [I, 0]]),
    (5, "s", [], [[1, 0], [0, I]]),
    (6, "sdg", [], [[1, 0], [0, -I]]),
    (7, "t", [], [[1, 0], [0, complex(0.7071067811865476, 0.7071067811865475)]]),
    (8, "tdg", [], [[1, 0], [0, complex(0.7071067811865476, -0.7071067811865475)]]),
    (9, "cx", [], [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]]),
    (10, "cz", [], diag(1, 1, 1, -1)),
    (11, "cy", [], [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, -I], [0, 0, I, 0]]),
    (12, "cs", [], diag(1, 1, 1, I)),
    (13, "csdg", [], diag(1, 1, 1, -I)),
    (14, "swap", [], [[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]]),
    (15, "t1/2", [], [[1, 0], [0, complex(0.9238795325112867, 0.3826834323650898)]]),
    (16, "tdg1/2", [], [[1, 0], [0, complex(0.9238795325112867, -0.3826834323650898)]]),
    (17, "rz", ["pi/3"], [[1, 0], [0, complex(0.5000000000000001, 0.8660254037844386)]]),
    (18, "rz", ["-pi/3"], [[1, 0], [0, complex(0.5000000000000001, -0.8660254037844386)]]),
    (19, "rz", ["pi/5"], [[1, 0], [0, complex(0.8090169943749475, 0.5877852522924731)]]),
    (20, "rz", ["-pi/5"], [[1, 0], [0, complex(0.8090169943749475, -0.5877852522924731)]]),
    (21, "rz", ["pi/16"], [[1, 0], [0, complex(0.9807852804032304, 0.19509032201612825)]]),
    (22, "rz", ["-pi/16"], [[1, 0], [0, complex(0.9807852804032304, -0.19509032201612825)]]),
]


def display(name, params):
    return f"{name}({', '.join(params)})" if params else name


@pytest.mark.parametrize("index, name, params, matrix", BUILTINS, ids=[display(b[1], b[2]) for b in BUILTINS])
def test_builtin_rows_exactly(index, name, params, matrix):
    g = Gate.from_name(display(name, params))
    assert g is not None
    assert g.name == name
    assert g.params == params
    assert str(g) == display(name, params)
    m = g.matrix
    assert m.dtype == np.complex128
    assert m.shape == (len(matrix), len(matrix))
    # bit-for-bit, not approximately
    assert m.tobytes() == np.asarray(matrix, dtype=complex).tobytes()
    assert g.nqargs == int(math.log2(len(matrix)))
    # the index is the table position: gates defined after the built-ins compare unequal
    assert sum(g == Gate.from_name(display(*b[1:3])) for b in BUILTINS) == 1
    assert index == [display(*b[1:3]) for b in BUILTINS].index(display(name, params))


def test_lookup_by_display_name():
    assert Gate.from_name("rz") is None
    assert Gate.from_name("H") is None
    assert Gate.from_name("rz(pi/3)").params == ["pi/3"]


def test_defining_a_known_matrix_returns_the_existing_gate():
    myh = Gate("myh", [], np.array([[R, R], [R, -R]], dtype=complex))
    assert myh == Gate.from_name("h")
    assert myh.name == "h"
    # within the 2^-24 quantization grid the matrix is the same gate
    nearly = Gate("nearly-x", [], [[1e-9 + 0j, 1 + 0j], [1 + 0j, 0j]])
    assert nearly == Gate.from_name("x")
    assert Gate.from_name("myh") is None


@pytest.mark.parametrize(
    "gate, adjoint",
    [("t", "tdg"), ("tdg", "t"), ("h", "h"), ("s", "sdg"), ("cs", "csdg"), ("t1/2", "tdg1/2"), ("swap", "swap"),
     ("rz(pi/5)", "rz(-pi/5)"), ("cy", "cy")],
)
def test_builtin_adjoints(gate, adjoint):
    assert Gate.from_name(gate).adjoint() == Gate.from_name(adjoint)
    assert Gate.from_name(gate).adjoint().adjoint() == Gate.from_name(gate)


def test_user_gate_adjoint_is_registered_once():
    theta = 0.123456
    m = np.array([[math.cos(theta), -math.sin(theta)], [math.sin(theta), math.cos(theta)]], dtype=complex)
    u = Gate("u", ["0.123456"], m)
    assert u.name == "u"
    adj = u.adjoint()
    assert adj.name == "u\u2020"
    assert adj.params == ["0.123456"]
    assert np.array_equal(adj.matrix, m.conj().T)
    again = u.adjoint()
    assert again == adj
    assert Gate.from_name("u\u2020(0.123456)") == adj
    assert adj.adjoint() == u


def test_params_are_kept_verbatim():
    g = Gate("two", ["pi/2", "x"], np.diag([1, cmath.exp(0.77j)]))
    assert g.params == ["pi/2", "x"]
    assert str(g) == "two(pi/2, x)"


def test_zero_qubit_gate():
    g = Gate("phase0", [], np.array([[cmath.exp(0.4242j)]]))
    assert g.nqargs == 0
    assert g().qargs == []
    assert str(g()) == "phase0()"


def test_matrix_is_a_copy_in_row_column_order():
    # A unitary matrix with four different entries, unlike any other gate: [[a, b], [-b*, a*]] with |a|^2 + |b|^2 = 1.
    a, b = 0.6 * cmath.exp(0.31j), 0.8j
    m = np.array([[a, b], [-b.conjugate(), a.conjugate()]], dtype=complex)
    g = Gate("rc", [], m)
    out = g.matrix
    assert out[0, 1] == 0.8j and out[1, 0] == 0.8j and out[1, 1] == a.conjugate()
    out[0, 0] = 99
    assert g.matrix[0, 0] == m[0, 0]
    assert np.array_equal(Gate("rc-t", [], np.asfortranarray(m)).matrix, m)


@pytest.mark.parametrize(
    "matrix, exc, message",
    [
        (np.eye(3, dtype=complex), InternalFailure, "Matrix must have a number of rows that is a power of two"),
        (np.zeros((0, 0), dtype=complex), InternalFailure,
         "Matrix must have a number of rows that is a power of two"),
        (np.ones((2, 4), dtype=complex), InternalFailure, "Matrix must be squared"),
        (np.eye(2), TypeError, "argument 'matrix'"),  # float64
        (np.eye(2, dtype=np.complex64), TypeError, "argument 'matrix'"),
        (np.ones(2, dtype=complex), TypeError, "argument 'matrix'"),
        (np.ones((2, 2, 2), dtype=complex), TypeError, "argument 'matrix'"),
        ([[1j, 0], [0]], TypeError, "argument 'matrix'"),  # ragged
        ("not a matrix", TypeError, "argument 'matrix'"),
        # The shape checks come first, in their order; then the entries must be finite and the matrix unitary.
        (np.array([[1, 1], [0, 1]], dtype=complex), InternalFailure, "^Matrix must be unitary: "),
        (np.zeros((2, 2), dtype=complex), InternalFailure, "^Matrix must be unitary: "),
        (np.zeros((1, 1), dtype=complex), InternalFailure, "^Matrix must be unitary: "),
        (2 * np.eye(4, dtype=complex), InternalFailure, "^Matrix must be unitary: "),
        (np.array([[R, R], [R, R]], dtype=complex), InternalFailure, "^Matrix must be unitary: "),
        (np.array([[0.7071, 0.7071], [0.7071, -0.7071]], dtype=complex), InternalFailure,
         "^Matrix must be unitary: "),  # four digits: U^H U is 1 - 2e-5 on the diagonal
        (np.array([[np.nan, 0], [0, 1]], dtype=complex), InternalFailure, "^Matrix entries must be finite numbers$"),
        (np.array([[1, 0], [0, complex(0, np.inf)]], dtype=complex), InternalFailure,
         "^Matrix entries must be finite numbers$"),
        (np.array([[-np.inf]], dtype=complex), InternalFailure, "^Matrix entries must be finite numbers$"),
        (np.full((3, 3), np.nan, dtype=complex), InternalFailure,
         "Matrix must have a number of rows that is a power of two"),
        (np.full((2, 4), np.nan, dtype=complex), InternalFailure, "Matrix must be squared"),
    ],
)
def test_bad_matrices_leave_the_table_unchanged(matrix, exc, message):
    probe = np.array([[0, cmath.exp(0.9j)], [1, 0]], dtype=complex)  # not registered anywhere
    with pytest.raises(exc, match=message):
        Gate("bad", [], matrix)
    assert Gate.from_name("bad") is None
    g = Gate("probe-after", [], probe)
    assert g.name == "probe-after"


def test_nested_lists_of_complex_numbers_are_accepted():
    g = Gate("lists", [], [[0j, cmath.exp(0.2j)], [1 + 0j, 0j]])
    assert g.matrix.shape == (2, 2)


def test_hash_is_by_index():
    assert hash(Gate.from_name("h")) == hash(Gate("h2", [], Gate.from_name("h").matrix))
    assert len({Gate.from_name(n) for n in ["h", "x", "h", "t", "x"]}) == 3


def test_the_unitarity_tolerance_is_1e_6():
    theta = 0.4321
    rot = np.array([[math.cos(theta), -math.sin(theta)], [math.sin(theta), math.cos(theta)]], dtype=complex)
    # Off by 4e-7 in one entry: U^H U is off by about 4e-7, within the tolerance.
    near = rot.copy()
    near[0, 0] += 4e-7
    assert Gate("near-rot", [], near).matrix[0, 0] == near[0, 0]
    far = rot.copy()
    far[0, 0] += 4e-6
    with pytest.raises(InternalFailure, match="^Matrix must be unitary: "):
        Gate("far-rot", [], far)


def test_large_matrices_are_checked_on_vectors():
    # 128 rows: past the size where U^H U is formed; a unitary one (a permutation with phases) is accepted, a scaled
    # one and one with a single wrong row are refused.
    n = 128
    rng = np.random.default_rng(5)
    u = np.zeros((n, n), dtype=complex)
    u[np.arange(n), rng.permutation(n)] = np.exp(1j * rng.uniform(0, 2 * np.pi, n))
    assert Gate("big-unitary", [], u).nqargs == 7
    with pytest.raises(InternalFailure, match="^Matrix must be unitary: "):
        Gate("big-scaled", [], u * (1 + 1e-4))
    broken = u.copy()
    broken[3] = 0
    with pytest.raises(InternalFailure, match="^Matrix must be unitary: "):
        Gate("big-broken", [], broken)


# The table grows for the life of the process, so the tests that fill it run in a child.
FILL = """
import sys, time
import numpy as np
from morvane import Gate, InternalFailure

def phase(k):
    # No built-in gate is among these: their angles are no multiple of 2 pi / 70001.
    return np.diag([1, np.exp(2j * np.pi * k / 70001)])

start = time.perf_counter()
made = 0
while True:
    try:
        g = Gate(f"g{made}", [], phase(made + 1))
    except InternalFailure as e:
        message = str(e)
        break
    assert g.name == f"g{made}"  # a new row each time
    made += 1
print(made, time.perf_counter() - start)
print(message)
# Full: a known matrix and a name are still found, only a new gate is refused.
assert Gate("again", [], phase(1)) == Gate.from_name("g0")
assert Gate.from_name(f"g{made - 1}") is not None and Gate.from_name("h").name == "h"
try:
    Gate.from_name("t1/2").adjoint()  # a built-in adjoint: found, not added
    Gate("u", [], np.array([[0, 1], [1j, 0]])).adjoint()
except InternalFailure as e:
    print(e)
"""


def test_filling_the_gate_table_takes_seconds_and_ends_in_a_clear_error():
    run = subprocess.run([sys.executable, "-c", FILL], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    made, seconds = lines[0].split()
    assert int(made) == 65536 - 23
    assert float(seconds) < 60
    full = "The gate table is full: it holds 65536 gates, the most a 16-bit gate index can address"
    assert lines[1:] == [full, full]


COST = """
import time
import numpy as np
from morvane import Gate

def cost(first, count):
    start = time.perf_counter()
    for k in range(first, first + count):
        Gate(f"c{k}", [], np.diag([1, np.exp(2j * np.pi * k / 70000)]))
    return (time.perf_counter() - start) / count

small = cost(1, 2000)
for k in range(2001, 30001):
    Gate(f"c{k}", [], np.diag([1, np.exp(2j * np.pi * k / 70000)]))
large = cost(30001, 2000)
# One large gate: its key is computed once, not again for every later registration.
Gate("big", [], np.diag(np.exp(1j * np.arange(1024) * 1e-3)))
after_big = cost(32001, 2000)
print(small, large, after_big)
"""


def test_a_new_gate_costs_the_same_at_any_table_size():
    run = subprocess.run([sys.executable, "-c", COST], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    small, large, after_big = map(float, run.stdout.split())
    # The linear scan took 43 us a gate at 1,000 gates and 180 us at 5,000 (and 1.3 s after a 4096x4096 gate).
    assert large < 3 * small + 20e-6, (small, large)
    assert after_big < 3 * small + 20e-6, (small, after_big)
