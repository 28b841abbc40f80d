"""OpenQASM programs: reading, writing, counts and the equivalence check."""

import math

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from morvane import Gate
from morvane.qasm import Barrier, Measure, Program, equivalent, evaluate_expression

HEADER = 'OPENQASM 2.0;\ninclude "qelib1.inc";\n'


@pytest.mark.parametrize("body", [
    "qreg q[2];\nh q[0];\ncx q[0],q[1];\nt q[1];\n",
    "qreg a[1];\nqreg b[2];\ncreg c[3];\nx a[0];\ncx b[1],a[0];\nbarrier a[0],b[0];\ntdg b[0];\n"
    "measure a[0] -> c[0];\nmeasure b[1] -> c[2];\n",
    "qreg q[1];\nrz(pi/4) q[0];\nrx(-pi/2) q[0];\nu3(0.5,pi,-pi/8) q[0];\n",
    "qreg q[3];\nswap q[0],q[2];\ncz q[1],q[2];\ns q[0];\nsdg q[1];\nid q[2];\n",
])
def test_round_trip(body):
    text = HEADER + body
    program = Program.from_qasm(text)
    assert program.to_qasm() == text
    assert Program.from_qasm(program.to_qasm()) == program


def test_registers_flatten_in_order_and_broadcast():
    p = Program.from_qasm(HEADER + "qreg a[2];\nqreg b[2];\ncreg c[2];\nh b;\ncx a,b;\nmeasure b -> c;\n")
    h, cx = Gate.from_name("h"), Gate.from_name("cx")
    assert p.nqubits == 4
    assert [str(g) for g in p.gates()] == [
        str(i) for i in (h(2), h(3), cx(0, 2), cx(1, 3))]
    assert [op for op in p.ops if isinstance(op, Measure)] == [Measure(2, "c", 0), Measure(3, "c", 1)]


def test_counts():
    p = Program.from_qasm(HEADER + "qreg q[3];\nh q[0];\nt q[0];\ncx q[0],q[1];\ntdg q[1];\nrz(pi/4) q[2];\n"
                          "s q[2];\ncx q[1],q[2];\n")
    assert p.counts() == {"gates": 7, "per_gate": {"cx": 2, "h": 1, "rz(pi/4)": 1, "s": 1, "t": 1, "tdg": 1},
                          "t": 3, "two_qubit": 2, "depth": 5}


def test_segments_split_at_barriers():
    p = Program.from_qasm(HEADER + "qreg q[2];\nh q[0];\nbarrier q;\nh q[0];\nx q[1];\n")
    first, second = p.segments()
    assert [str(i) for i in first] == ["h(0)"] and [str(i) for i in second] == ["h(0)", "x(1)"]
    assert p.with_segments([[], second]).ops == [Barrier((0, 1)), *second]


@pytest.mark.parametrize("body, line, column, message", [
    ("qreg q[1];\ngate g a { h a; }\n", 4, 1, "gate definitions"),
    ("qreg q[1];\ncreg c[1];\nif(c==1) x q[0];\n", 5, 1, "conditional"),
    ("qreg q[1];\nreset q[0];\n", 4, 1, "reset"),
    ("qreg q[1];\nfoo q[0];\n", 4, 1, "unknown gate 'foo'"),
    ("qreg q[1];\nh q[1];\n", 4, 5, "out of range"),
    ("qreg q[1];\nh r[0];\n", 4, 3, "unknown quantum register"),
    ("qreg q[1];\nh q[0]\nx q[0];\n", 5, 1, "expected ';'"),
    ("qreg q[2];\ncx q[0],q[0];\n", 4, 1, "same qubit twice"),
    ("qreg q[1];\ncreg c[1];\nmeasure q[0] -> c[0];\nx q[0];\n", 6, 1, "measurements must come last"),
    ("qreg q[1];\nrz(pi/0) q[0];\n", 4, 4, "division by zero"),
    ("qreg q[1];\nrz q[0];\n", 4, 1, "takes 1 parameter"),
    ("qreg q[1];\nh q[0]; $\n", 4, 9, "unexpected character"),
])
def test_bad_programs_name_line_and_column(body, line, column, message):
    with pytest.raises(ValueError, match=rf"^line {line}, column {column}: .*{message}"):
        Program.from_qasm(HEADER + body)


def test_the_header_comes_first():
    with pytest.raises(ValueError, match="line 1, column 1: expected 'OPENQASM 2.0;'"):
        Program.from_qasm("qreg q[1];")


def test_file_errors_name_the_file(tmp_path):
    path = tmp_path / "bad.qasm"
    path.write_text(HEADER + "qreg q[1];\nccx q[0];\n")
    with pytest.raises(ValueError, match=r"bad\.qasm:line 4, column 1"):
        Program.from_file(path)


@pytest.mark.parametrize("text, value", [("pi/4", math.pi / 4), ("-pi", -math.pi), ("2*pi/3", 2 * math.pi / 3),
                                         ("(1+2)*0.5", 1.5), ("2^3", 8.0), ("1e-3", 1e-3), ("-(pi/2)", -math.pi / 2)])
def test_parameter_expressions(text, value):
    assert evaluate_expression(text) == pytest.approx(value)


@pytest.mark.parametrize("text", ["2^99999", "0^-1", "(-8)^(1/3)", "1e999", "pi/", "()", "pi pi"])
def test_expressions_without_a_value(text):
    with pytest.raises(ValueError, match="bad parameter expression"):
        evaluate_expression(text)


@pytest.mark.parametrize("gate", ["u3(0.1,pi/2,2^66*pi)", "u2(0.1,2^66*pi)", "U(2^60,1e300,-1e300)", "rz(2^80)",
                                  "rx(1e200)"])
def test_huge_angles_still_make_unitary_gates(gate):
    program = Program.from_qasm(HEADER + f"qreg q[1];\n{gate} q[0];\n")
    assert Program.from_qasm(program.to_qasm()) == program


def test_equivalence_up_to_global_phase_only():
    p = Program.from_qasm(HEADER + "qreg q[2];\nz q[0];\nx q[0];\ncx q[0],q[1];\n")
    phase = Program.from_qasm(HEADER + "qreg q[2];\nx q[0];\nz q[0];\ncx q[0],q[1];\n")  # -1 times p
    other = Program.from_qasm(HEADER + "qreg q[2];\nx q[0];\ncx q[0],q[1];\n")
    assert equivalent(p, phase)
    assert not equivalent(p, other)


def test_equivalence_of_larger_programs_on_random_states():
    body = "qreg q[12];\n" + "".join(f"h q[{i}];\ncx q[{i}],q[{i + 1}];\n" for i in range(11))
    p = Program.from_qasm(HEADER + body)
    assert equivalent(p, Program.from_qasm(HEADER + body))
    assert not equivalent(p, Program.from_qasm(HEADER + body + "t q[11];\n"))
    assert np.isfinite(p.counts()["depth"])


SAMPLE = HEADER + ("qreg q[3];\ncreg c[2];\nh q[0];\ncx q[0],q[1];\nrz(-pi/4) q[2];\nbarrier q;\nu3(0.1,pi/2,2*pi) q[1];\n"
                   "measure q[0] -> c[0];\n")


@settings(max_examples=300, deadline=None)
@given(st.integers(0, len(SAMPLE)), st.integers(0, 8), st.text(alphabet=";,[]()-+*/^.0123456789e \nqchxtpi>", max_size=6))
def test_damaged_programs_read_or_raise_value_error(start, length, insert):
    text = SAMPLE[:start] + insert + SAMPLE[start + length:]
    try:
        program = Program.from_qasm(text)
    except ValueError as e:
        assert str(e).startswith("line ")
        return
    assert Program.from_qasm(program.to_qasm()) == program
