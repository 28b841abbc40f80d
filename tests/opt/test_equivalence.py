"""Equivalence of circuits: the exact path-sum check at any width, its evidence, and `python -m morvane check`."""

import subprocess
import sys

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from morvane import Gate, Optimizer, equivalent
from morvane.qasm import Program, to_basis

HEADER = 'OPENQASM 2.0;\ninclude "qelib1.inc";\n'


def toffoli_chain(n):
    """Toffolis down a line of n qubits and back (Clifford+T once read), with s and cx between: a reversible
    computation, as the benchmark's circuits are, where rotation merging finds T gates to cancel."""
    lines = [f"qreg q[{n}];"]
    for i in range(n - 2):
        lines += [f"ccx q[{i}],q[{i + 1}],q[{i + 2}];", f"s q[{i + 1}];"]
    for i in reversed(range(n - 2)):
        lines += [f"ccx q[{i}],q[{i + 1}],q[{i + 2}];", f"cx q[{i + 2}],q[{i}];"]
    return Program.from_qasm(HEADER + "\n".join(lines) + "\n")


def folded(program):
    """The program after rotation merging: the same operation, another circuit."""
    out = Program(list(program.qregs), [], Optimizer.fold_phases(program.gates()))
    assert len(out.gates()) < len(program.gates())
    return out


def with_gates(program, gates):
    return Program(list(program.qregs), [], list(gates))


def one_qubit_gate(text):
    return Program.from_qasm(HEADER + f"qreg q[1];\n{text} q[0];\n").gates()[0].gate


def first(gates, name):
    return next(i for i, g in enumerate(gates) if g.gate.name == name)


def t_to_tdg(gates):
    i = first(gates, "t")
    gates[i] = Gate.from_name("tdg")(*gates[i].qargs)
    return gates


def cx_reversed(gates):
    i = first(gates, "cx")
    c, t = gates[i].qargs
    gates[i] = Gate.from_name("cx")(t, c)
    return gates


def gate_removed(gates):
    del gates[len(gates) // 2]
    return gates


def swapped(gates):
    """Two adjacent gates on a common qubit that do not commute, exchanged."""
    for i in range(len(gates) - 1):
        a, b = gates[i], gates[i + 1]
        if set(a.qargs) & set(b.qargs):
            if not equivalent([a, b], [b, a]):
                gates[i], gates[i + 1] = b, a
                return gates
    raise AssertionError("no two adjacent gates that do not commute")


def rz_nudged(gates):
    """The circuit in h, rz, x, cx with its first rotation off by 1e-6 rad."""
    nam = to_basis(with_gates(Program([("q", 1 + max(q for g in gates for q in g.qargs))]), gates), "nam").gates()
    i = first(nam, "rz")
    angle = nam[i].gate.params_f[0] + 1e-6
    nam[i] = one_qubit_gate(f"rz({angle!r})")(*nam[i].qargs)
    return nam


TAMPERS = [t_to_tdg, cx_reversed, gate_removed, swapped, rz_nudged]


@pytest.fixture(scope="module", params=[5, 24, 48, 96])
def pair(request):
    a = toffoli_chain(request.param)
    return a, folded(a)


def test_an_optimized_circuit_is_proven_equivalent_at_every_width(pair):
    a, b = pair
    verdict = equivalent(a, b)
    assert verdict.result == "equivalent" and verdict.exact and verdict
    assert verdict.how == f"exact, {a.nqubits} qubits"


@pytest.mark.parametrize("tamper", TAMPERS, ids=lambda f: f.__name__)
def test_a_tampered_circuit_is_proven_different_at_every_width(pair, tamper):
    a, b = pair
    verdict = equivalent(a, with_gates(b, tamper(list(b.gates()))))
    assert verdict.result == "not equivalent" and verdict.exact and not verdict
    assert verdict.evidence.startswith("the first circuit followed by the inverse of the second ")


@pytest.mark.parametrize("a, b, evidence", [
    ("x q[0];", "x q[1];",
     "takes the basis state with no qubit at 1 to the one with qubits 0, 1 at 1"),
    ("z q[1];", "",
     "gives the basis states with no qubit at 1 and with qubits 1 at 1 phases that differ by 3.14159265 rad"),
    ("cx q[0],q[1];", "cx q[1],q[0];",
     "takes the basis state with qubits 0 at 1 to the one with qubits 1 at 1"),
    ("h q[0];", "",
     "takes the basis state with no qubit at 1 partly (amplitude 0.707107) to the one with qubits 0 at 1"),
    ("rz(0.3137) q[0]; rz(0.5021) q[0];", "rz(0.8159) q[0];",
     "gives the basis states with no qubit at 1 and with qubits 0 at 1 phases that differ by -0.0001 rad"),
])
def test_the_evidence_names_basis_states_and_what_the_circuits_do_to_them(a, b, evidence):
    verdict = equivalent(HEADER + "qreg q[2];\n" + a, HEADER + "qreg q[2];\n" + b)
    assert (verdict.result, verdict.exact) == ("not equivalent", True)
    assert verdict.evidence == "the first circuit followed by the inverse of the second " + evidence


def test_rotations_by_any_angle_are_compared_exactly_in_the_angles():
    # A QFT-like circuit in controlled phases by pi/2^k, read into h, rz, x and cx, against its rotations merged.
    # (From pi/64 on: the gate table names a matrix by the first text it meets, and other tests read pi/4.)
    n = 6
    lines = [f"qreg q[{n}];"]
    for i in range(n):
        lines.append(f"h q[{i}];")
        lines += [f"cp(pi/{2 ** (j - i + 5)}) q[{j}],q[{i}];" for j in range(i + 1, n)]
    qft = to_basis(Program.from_qasm(HEADER + "\n".join(lines) + "\n"), "nam")
    merged = Optimizer.fold_phases(qft.gates(), make_phase=lambda angle: one_qubit_gate(f"rz({angle!r})"))
    assert len(merged) < len(qft.gates())
    verdict = equivalent(qft, with_gates(qft, merged))
    assert verdict.result == "equivalent" and verdict.exact
    # The smallest rotation off by a thousandth of itself.
    i = min(range(len(merged)), key=lambda k: abs(merged[k].gate.params_f[0]) if merged[k].gate.name == "rz" else 9)
    angle = merged[i].gate.params_f[0] * 1.001
    merged[i] = one_qubit_gate(f"rz({angle!r})")(*merged[i].qargs)
    assert equivalent(qft, with_gates(qft, merged)).result == "not equivalent"


def test_widths_and_inputs_of_every_kind():
    assert equivalent(HEADER + "qreg q[2];\n", HEADER + "qreg q[3];\n").evidence == "2 qubits against 3"
    cx = Gate.from_name("cx")
    h = Gate.from_name("h")
    # Instruction lists share one width: the widest qubit of either.
    assert equivalent([cx(0, 2)], [h(2), h(0), cx(2, 0), h(0), h(2)])
    assert not equivalent([cx(0, 2)], [cx(2, 0)])
    assert equivalent(HEADER + "qreg q[1];\nh q[0];\nh q[0];\n", [])


# Gates whose matrices the dense reference builds; ccx and rz by an angle no other test uses.
POOL = [("h", 1), ("x", 1), ("s", 1), ("sdg", 1), ("t", 1), ("tdg", 1), ("sx", 1), ("rz(0.7179)", 1),
        ("u3(0.2113,0.4,0.9)", 1), ("cx", 2), ("cz", 2), ("swap", 2), ("ch", 2), ("ccx", 3)]
QUBITS = 3


def program_of(ops):
    text = "".join(f"{name} {','.join(f'q[{q}]' for q in qs)};\n" for name, qs in ops)
    return Program.from_qasm(HEADER + f"qreg q[{QUBITS}];\n" + text)


def dense(program):
    u = np.eye(2 ** QUBITS, dtype=complex)
    for g in program.gates():
        qs = list(g.qargs)
        m = np.asarray(g.gate.matrix).reshape([2] * (2 * len(qs)))
        t = u.reshape([2] * QUBITS + [2 ** QUBITS])
        # Qubit 0 is the most significant bit of a basis index.
        t = np.moveaxis(np.tensordot(m, t, axes=(list(range(len(qs), 2 * len(qs))), qs)), list(range(len(qs))), qs)
        u = t.reshape(2 ** QUBITS, 2 ** QUBITS)
    return u


def same_up_to_phase(u, v):
    k = np.unravel_index(np.argmax(abs(u)), u.shape)
    phase = v[k] / u[k]
    return abs(abs(phase) - 1) < 1e-9 and np.allclose(v, phase * u, atol=1e-9)


op = st.sampled_from(POOL).flatmap(
    lambda g: st.permutations(range(QUBITS)).map(lambda p, g=g: (g[0], tuple(p[:g[1]]))))
circuits = st.lists(op, min_size=1, max_size=10)


@settings(max_examples=300, deadline=None)
@given(circuits, circuits, st.integers(0, 10), st.booleans())
def test_the_path_sum_never_calls_different_circuits_equivalent(a_ops, b_ops, cut, mutate):
    # Circuits equal by construction (b's gates and their inverses around a), and those with one gate changed.
    inverse = {"t": "tdg", "tdg": "t", "s": "sdg", "sdg": "s", "sx": "sxdg", "rz(0.7179)": "rz(-0.7179)",
               "u3(0.2113,0.4,0.9)": "u3(-0.2113,-0.9,-0.4)"}
    undo = [(inverse.get(name, name), qs) for name, qs in reversed(b_ops)]
    cut %= len(a_ops) + 1
    c_ops = a_ops[:cut] + b_ops + undo + a_ops[cut:]
    if mutate:
        c_ops[cut] = ("t", (c_ops[cut][1][0],)) if c_ops[cut][0] != "t" else ("h", c_ops[cut][1][:1])
    a, c = program_of(a_ops), program_of(c_ops)
    same = same_up_to_phase(dense(a), dense(c))
    verdict = equivalent(a, c)
    if verdict.exact:
        assert (verdict.result == "equivalent") == same, verdict
    else:
        assert verdict.result != "equivalent" and not same or verdict.result == "equivalent" and same
    if not mutate:
        assert verdict.result == "equivalent"


def check_cli(*args):
    return subprocess.run([sys.executable, "-m", "morvane", "check", *args], capture_output=True, text=True,
                          timeout=120)


@pytest.fixture
def files(tmp_path):
    def write(name, text):
        path = tmp_path / name
        path.write_text(HEADER + text)
        return str(path)
    return write


def test_check_on_the_command_line_prints_the_verdict_and_exits_with_it(files):
    a = files("a.qasm", "qreg q[2];\nh q[1];\ncx q[0],q[1];\nh q[1];\n")
    b = files("b.qasm", "qreg q[2];\ncz q[0],q[1];\n")
    c = files("c.qasm", "qreg q[2];\ncx q[0],q[1];\n")
    done = check_cli(a, b)
    assert (done.returncode, done.stdout) == (0, "equivalent\n  exact, 2 qubits\n")
    done = check_cli(a, c)
    assert done.returncode == 1
    assert done.stdout.startswith("not equivalent: the first circuit followed by the inverse of the second ")
    # Too wide for random states, and no time for the path sum.
    wide = files("wide.qasm", "qreg q[40];\n" + "".join(f"h q[{i}];\nt q[{i}];\n" for i in range(40)) * 50)
    done = check_cli(wide, wide, "--timeout", "1e-9")
    assert (done.returncode, done.stdout) == (
        2, "undecided: the path sum is undecided: out of time\n  40 qubits, too wide for random states (at most 28)\n")


@pytest.mark.parametrize("args, message", [
    (["missing.qasm", "missing.qasm"], "morvane check: cannot read 'missing.qasm': No such file or directory"),
    (["bad.qasm", "bad.qasm"], "morvane check: bad.qasm:line 4, column 1: unknown gate 'foo'"),
    (["a.qasm", "a.qasm", "--timeout", "0"], "morvane check: error: --timeout must be positive, got 0 (see --help)"),
])
def test_check_on_the_command_line_refuses_what_it_cannot_read(files, tmp_path, args, message):
    files("a.qasm", "qreg q[1];\n")
    files("bad.qasm", "qreg q[1];\nfoo q[0];\n")
    done = subprocess.run([sys.executable, "-m", "morvane", "check", *args], capture_output=True, text=True,
                          timeout=120, cwd=tmp_path)
    assert done.returncode == 2 and done.stderr.startswith(message), done.stderr
    assert done.stdout == ""


def test_the_first_pass_that_broke_an_output_is_named():
    from morvane.optimize_cli import broken_pass
    a = toffoli_chain(5)
    bad = with_gates(a, t_to_tdg(list(a.gates())))
    passes = [("rewriting into the basis", a), ("rotation merging", folded(a)), ("window partition", bad),
              ("rotation merging after the partition", bad)]
    assert broken_pass(a, passes) == "window partition"
    assert broken_pass(a, passes[:2]) == "the search"


def test_gates_without_a_path_sum_form_are_rewritten_first():
    # ch and rxx are neither one-qubit gates nor permutations with phases.
    a = HEADER + "qreg q[2];\nch q[0],q[1];\nrxx(0.4418) q[0],q[1];\n"
    b = HEADER + "qreg q[2];\nrxx(0.4418) q[0],q[1];\nch q[0],q[1];\n"
    assert equivalent(a, a).exact
    verdict = equivalent(a, b)
    assert verdict.result == "not equivalent" and verdict.exact
