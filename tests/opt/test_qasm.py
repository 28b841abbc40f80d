"""OpenQASM programs: reading, writing, counts and the equivalence check."""

import math

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from morvane import Gate, Optimizer
from morvane.qasm import (PRIMITIVES, Barrier, Measure, Program, QasmError, _run, angle_text, equivalent,
                          evaluate_expression, param_gate, qasm_name)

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
    ("qreg q[1];\ngate g a { g a; }\n", 4, 12, "'g' is used in its own definition"),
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
    ("qreg q[1];\ngate f a { g a; }\ngate g a { h a; }\n", 4, 12, "unknown gate 'g'"),
    ("qreg q[1];\ngate f a { h b; }\n", 4, 14, "'b' is not a qubit of gate 'f'"),
    ("qreg q[1];\ngate f(t) a { rz(s) a; }\n", 4, 18, "unknown name 's'"),
    ("qreg q[1];\ngate f a,a { h a; }\n", 4, 10, "'a' is declared twice"),
    ("qreg q[1];\ngate f(a) a { h a; }\n", 4, 11, "'a' is declared twice"),
    ("qreg q[2];\ngate f a,b { cx a; }\n", 4, 14, "'cx' takes 2 qubit"),
    ("qreg q[2];\ngate f a,b { cx a,a; }\n", 4, 14, "same qubit twice"),
    ("qreg q[1];\ngate f(t) a { rz(t,t) a; }\n", 4, 15, "'rz' takes 1 parameter"),
    ("qreg q[1];\ngate f a { h(0) a; }\n", 4, 12, "'h' takes no parameters"),
    ("qreg q[2];\ngate f a,b { cx a,b; }\nf q[0];\n", 5, 1, "'f' takes 2 qubit"),
    ("qreg q[1];\ngate f(t) a { rz(t) a; }\nf q[0];\n", 5, 1, "'f' takes 1 parameter"),
    ("qreg q[1];\ngate f a { h a; }\ngate f a { x a; }\n", 5, 6, "'f' is defined twice"),
    ("qreg q[1];\ngate U a { h a; }\n", 4, 6, "reserved"),
    ("qreg q[1];\ngate f(pi) a { h a; }\n", 4, 8, "reserved"),
    ("qreg q[1];\ngate f a { gate g b { h b; } }\n", 4, 12, "'gate' cannot stand in a gate body"),
    ("qreg q[1];\ncreg c[1];\ngate f a { measure a -> c[0]; }\n", 5, 12, "'measure' cannot stand"),
    ("qreg q[1];\ngate f a { h a;\n", 5, 1, "end of input"),
    ("qreg q[1];\ngate f a { h q[0]; }\n", 4, 14, "'q' is not a qubit"),
    ("qreg q[1];\nopaque g a;\n", 4, 1, "opaque"),
    ("qreg q[1];\nrz(1e300*1e300) q[0];\n", 4, 4, "overflows"),
    ("qreg q[1];\nrz(sqrt(-2)) q[0];\n", 4, 4, "no real value"),
    ("qreg q[1];\ngate f(t) a { rz(t*t) a; }\nf(1e200) q[0];\n", 5, 1, "in gate 'f'.*overflows"),
    ("qreg q[2];\ncu3(1e308,1e308,1e308) q[0],q[1];\n", 4, 1, "in gate 'cu3'.*overflows"),
    ("qreg q[3];\nccx q[0],q[1],q[0];\n", 4, 1, "same qubit twice"),
    ("qreg q[2];\ncreg c[1];\nmeasure q[0] -> c[0];\nccz q[1],q[0],q[0];\n", 6, 1, "same qubit twice"),
    ("qreg q[2];\ncreg c[1];\nmeasure q[0] -> c[0];\ncrz(0.1) q[1],q[0];\n", 6, 1, "measurements must come last"),
    ("qreg q[1];\nrz(1 q[0];\n", 4, 10, "expected '\\)', found ';'"),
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
                                         ("(1+2)*0.5", 1.5), ("2^3", 8.0), ("1e-3", 1e-3), ("-(pi/2)", -math.pi / 2),
                                         ("-2^2", -4.0), ("2^-1", 0.5), ("2^3^2", 512.0), ("1-2-3", -4.0),
                                         ("8/2/2", 2.0), ("-pi/2*2", -math.pi), ("+3", 3.0), ("--1", 1.0),
                                         ("sin(pi/2)", 1.0), ("cos(0)*tan(pi/4)", 1.0), ("ln(exp(2))+sqrt(16)", 6.0),
                                         ("sqrt(2)^2", 2.0), ("-sin(-(pi/6))", 0.5), ("2*cos(pi)^2", 2.0)])
def test_parameter_expressions(text, value):
    assert evaluate_expression(text) == pytest.approx(value)


@pytest.mark.parametrize("text", ["2^99999", "0^-1", "(-8)^(1/3)", "1e999", "pi/", "()", "pi pi", "ln(0)", "sqrt(-1)",
                                  "exp(1000)", "1e300*1e300", "sin", "sin 1", "sin()", "((1)", "(1))", "theta", "2 3",
                                  "*2", "", "1,2", "2^", "ln(-1)^2"])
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


# ---- every gate the reader knows, against Qiskit's reader ---------------------------------------------------------

# Each gate with parameters of no special value, and the qubits it acts on. (The gate table keeps the first text of
# each matrix, so tests use angles of their own where others test texts.)
GATE_TABLE = [
    ("u3(0.3,-0.2,1.1)", 1), ("u2(0.3,-0.4)", 1), ("u1(0.7)", 1), ("u0(2)", 1), ("U(0.3,0.2,-0.1)", 1),
    ("u(0.3,0.2,-0.1)", 1), ("p(-0.4)", 1), ("id", 1), ("x", 1), ("y", 1), ("z", 1), ("h", 1), ("s", 1), ("sdg", 1),
    ("t", 1), ("tdg", 1), ("sx", 1), ("sxdg", 1), ("rx(0.3)", 1), ("ry(-0.8)", 1), ("rz(0.35)", 1),
    ("CX", 2), ("cx", 2), ("cz", 2), ("cy", 2), ("ch", 2), ("swap", 2), ("cs", 2), ("csdg", 2), ("crx(0.3)", 2),
    ("cry(-0.7)", 2), ("crz(0.3)", 2), ("cu1(0.9)", 2), ("cp(-0.9)", 2), ("cu3(0.3,0.2,-0.5)", 2),
    ("cu(0.3,0.2,-0.5,0.4)", 2), ("csx", 2), ("rxx(0.6)", 2), ("rzz(0.6)", 2), ("rzx(-0.6)", 2), ("ecr", 2),
    ("ccx", 3), ("ccz", 3), ("cswap", 3), ("rccx", 3), ("rc3x", 4), ("c3x", 4), ("c3sqrtx", 4), ("c4x", 5),
]
# The gates that a program holds as they are written.
KEPT = {"u3", "u2", "u1", "U", "u", "p", "id", "x", "y", "z", "h", "s", "sdg", "t", "tdg", "sx", "sxdg", "rx", "ry",
        "rz", "CX", "cx", "cz", "cy", "swap", "cs", "csdg"}


def qiskit_unitary(text):
    """The program's unitary by Qiskit's reader (qubit q as bit q of the index, as `_run` has it)."""
    qasm2 = pytest.importorskip("qiskit.qasm2")
    from qiskit.circuit import library as lib
    from qiskit.quantum_info import Operator

    extra = [qasm2.CustomInstruction(name, nparams, nqubits, cls, builtin=True)
             for name, nparams, nqubits, cls in [("ccz", 0, 3, lib.CCZGate), ("cs", 0, 2, lib.CSGate),
                                                 ("csdg", 0, 2, lib.CSdgGate), ("rzx", 1, 2, lib.RZXGate),
                                                 ("ecr", 0, 2, lib.ECRGate)]
             if f"gate {name} " not in text]
    circuit = qasm2.loads(text, custom_instructions=[*qasm2.LEGACY_CUSTOM_INSTRUCTIONS, *extra])
    circuit.remove_final_measurements()
    return Operator(circuit).data


def unitary(program):
    return _run(program, np.eye(2**program.nqubits, dtype=complex))


def equal_up_to_phase(a, b):
    k = np.unravel_index(np.argmax(abs(b)), b.shape)
    phase = a[k] / b[k]
    return abs(abs(phase) - 1) < 1e-9 and np.allclose(a, phase * b, atol=1e-9)


@pytest.mark.parametrize("gate, n", GATE_TABLE, ids=[g for g, _ in GATE_TABLE])
def test_every_gate_is_its_qiskit_matrix_in_primitive_gates(gate, n):
    # The qubits rotated, so that a definition that mixes up its qubits shows.
    args = ",".join(f"q[{(i + 1) % n}]" for i in range(n))
    text = HEADER + f"qreg q[{n}];\n{gate} {args};\n"
    program = Program.from_qasm(text)
    assert equal_up_to_phase(unitary(program), qiskit_unitary(text))
    assert {op.gate.name for op in program.gates()} <= PRIMITIVES
    assert program.expanded == (gate.split("(")[0] not in KEPT)
    assert Program.from_qasm(program.to_qasm()) == program


# Gates to draw random programs from: name, parameter count, qubit count (not u0, a delay to Qiskit's reader by
# anything but a whole number).
DRAWN = [(g.split("(")[0], g.count(",") + 1 if "(" in g else 0, n) for g, n in GATE_TABLE if n <= 3 and g != "u0(2)"]


@st.composite
def programs_of_known_gates(draw):
    lines = []
    for _ in range(draw(st.integers(1, 6))):
        name, nparams, n = draw(st.sampled_from(DRAWN))
        qubits = draw(st.permutations(range(4)))[:n]
        # Angles of no special value: the gate table is shared with other tests (see test_bases).
        angles = [angle_text(draw(st.integers(-7000, 7000).map(lambda k: k / 997))) for _ in range(nparams)]
        params = f"({','.join(angles)})" if angles else ""
        lines.append(f"{name}{params} " + ",".join(f"q[{q}]" for q in qubits) + ";\n")
    return HEADER + "qreg q[4];\n" + "".join(lines)


@settings(max_examples=40, deadline=None)
@given(programs_of_known_gates())
def test_programs_of_known_gates_match_qiskit(text):
    """Definitions expanded once and shared between uses with the same angles, placed on other qubits each time."""
    assert equal_up_to_phase(unitary(Program.from_qasm(text)), qiskit_unitary(text))


EXPORTED = HEADER + """gate step(theta) q0,q1,q2 { ccx q0,q1,q2; crz(theta/2) q1,q2; ch q0,q2; }
gate ccz q0,q1,q2 { h q2; ccx q0,q1,q2; h q2; }
gate mcx q0,q1,q2,q3 { c3x q0,q1,q2,q3; }
qreg q[4];
qreg anc[1];
creg meas[5];
h q;
step(pi/3) q[0],q[1],q[2];
ccz q[1],q[2],q[3];
mcx q[3],q[0],anc[0],q[1];
cswap anc[0],q[0],q[1];
rzz(0.7) q[2],q[3];
u(0.3,0.2,0.1) q[0];
sx q[1];
sxdg q[2];
step(-0.4) anc[0],q[3],q[2];
barrier q[0],q[1],q[2],q[3],anc[0];
measure q[0] -> meas[0];
measure anc[0] -> meas[4];
"""


def test_a_program_as_qiskit_exports_it():
    program = Program.from_qasm(EXPORTED)
    assert program.expanded and program.nqubits == 5
    assert equal_up_to_phase(unitary(program), qiskit_unitary(EXPORTED))
    assert program.ops[-3:] == [Barrier((0, 1, 2, 3, 4)), Measure(0, "meas", 0), Measure(4, "meas", 4)]


# ---- gate definitions ---------------------------------------------------------------------------------------------

# A program with definitions, and the same program written without them.
@pytest.mark.parametrize("defined, plain", [
    ("qreg q[2];\ngate g(a,b) x,y { rz(a+b) x; cx x,y; ry(-a/2) y; }\ng(pi/3,0.2) q[1],q[0];\n",
     "qreg q[2];\nrz(pi/3+0.2) q[1];\ncx q[1],q[0];\nry(-pi/6) q[0];\n"),
    ("qreg q[3];\ngate inner(t) a,b { cx b,a; rz(t) a; }\n"
     "gate outer(s) x,y,z { inner(2*s) z,x; inner(-s) y,z; h y; }\nouter(0.25) q[0],q[1],q[2];\n",
     "qreg q[3];\ncx q[0],q[2];\nrz(0.5) q[2];\ncx q[2],q[1];\nrz(-0.25) q[1];\nh q[1];\n"),
    # The file's definition of a known gate holds from where it stands.
    ("qreg q[2];\nch q[0],q[1];\ngate ch a,b { cz a,b; }\nch q[0],q[1];\n",
     "qreg q[2];\nch q[0],q[1];\ncz q[0],q[1];\n"),
    ("qreg q[1];\ngate g a { h a; }\ngate h a { x a; }\ng q[0];\nh q[0];\n", "qreg q[1];\nh q[0];\nx q[0];\n"),
    ("qreg q[3];\ngate ccz a,b,c { h c; ccx a,b,c; h c; }\nccz q[2],q[0],q[1];\n",
     "qreg q[3];\nh q[1];\nccx q[2],q[0],q[1];\nh q[1];\n"),
    ("qreg a[1];\nqreg b[2];\ngate g x,y { cx x,y; t y; }\ng a[0],b;\n",
     "qreg a[1];\nqreg b[2];\ncx a[0],b[0];\nt b[0];\ncx a[0],b[1];\nt b[1];\n"),
    ("qreg q[2];\ngate g a,b { h a; barrier a,b; cx a,b; }\ng q[0],q[1];\n", "qreg q[2];\nh q[0];\ncx q[0],q[1];\n"),
    ("qreg q[1];\ngate g(t) a { rz(sin(t)^2 + cos(t)^2) a; u3(ln(exp(t)), sqrt(t*t), -t) a; }\ng(0.5) q[0];\n",
     "qreg q[1];\nrz(1) q[0];\nu3(0.5,0.5,-0.5) q[0];\n"),
    ("qreg q[1];\ngate g() a { x a; }\ngate e a { }\ng() q[0];\ng q[0];\ne q[0];\nx q[0];\n", "qreg q[1];\nx q[0];\n"),
    ("qreg q[2];\ngate g(t) a { rz(t) a; }\ng(0.1) q[0];\ng(0.2) q[1];\ng(0.1) q[1];\n",
     "qreg q[2];\nrz(0.1) q[0];\nrz(0.2) q[1];\nrz(0.1) q[1];\n"),
])
def test_definitions_expand_in_place(defined, plain):
    program = Program.from_qasm(HEADER + defined)
    assert program.expanded and not any(isinstance(op, Barrier) for op in program.ops)
    assert equivalent(program, Program.from_qasm(HEADER + plain))


def test_instantiated_angles_are_written_as_multiples_of_pi():
    program = Program.from_qasm(HEADER + "qreg q[2];\ncrz(3*pi/16) q[0],q[1];\ncp(0.301) q[1],q[0];\n"
                                "rz(2*pi/17+0) q[0];\n")
    assert [qasm_name(op.gate) for op in program.gates()] == [
        "rz(3*pi/32)", "cx", "rz(-3*pi/32)", "cx", "p(0.1505)", "cx", "p(-0.1505)", "cx", "p(0.1505)", "rz(2*pi/17+0)"]


@pytest.mark.parametrize("value, text", [
    (math.pi / 4, "pi/4"), (-3 * math.pi / 8, "-3*pi/8"), (math.pi, "pi"), (-math.pi, "-pi"), (0.0, "0"),
    (-0.0, "0"), (2 * math.pi, "2*pi"), (5 * math.pi / 1024, "5*pi/1024"), (math.pi / 4 + 5e-13, "pi/4"),
    (math.pi / 4 + 1e-9, repr(math.pi / 4 + 1e-9)), (math.pi / 3, repr(math.pi / 3)), (0.3, "0.3"),
    (math.pi / 2048, repr(math.pi / 2048)), (1e300, "1e+300"), (1e-13, "0"), (-2.5, "-2.5"),
])
def test_angle_text(value, text):
    assert angle_text(value) == text


@given(st.floats(-1e6, 1e6, allow_nan=False) | st.integers(-600, 600).map(lambda k: k * math.pi / 64))
def test_angle_texts_read_back_as_the_angle(value):
    assert evaluate_expression(angle_text(value)) == pytest.approx(value, abs=1e-12, rel=1e-15)


def test_deep_expressions_and_deep_definitions_read_without_recursion():
    # Angles of their own: the table would give their long texts to any later gate with their matrices.
    deep = "(" * 10_000 + "0.1234567" + ")" * 10_000
    negated = "-" * 10_001 + "0.7654321"
    chain = "gate g0 a { t a; }\n" + "".join(f"gate g{i} a {{ g{i - 1} a; }}\n" for i in range(1, 3000))
    program = Program.from_qasm(HEADER + f"qreg q[1];\nrz({deep}) q[0];\nrz({negated}) q[0];\n{chain}g2999 q[0];\n")
    assert [op.gate for op in program.gates()][2:] == [Gate.from_name("t")]
    assert evaluate_expression(deep) == 0.1234567 and evaluate_expression(negated) == -0.7654321
    with pytest.raises(ValueError, match="unbalanced parentheses"):
        evaluate_expression(deep[1:])
    with pytest.raises(ValueError, match="^line 4, column 20018: expected '\\)', found ';'"):
        Program.from_qasm(HEADER + f"qreg q[1];\nrz({deep[:-1]}) q[0];\n")


def test_expansion_is_counted_before_it_is_made():
    laughs = "gate a0 x { h x; h x; h x; h x; h x; h x; h x; h x; h x; h x; }\n" + "".join(
        f"gate a{i} x {{ " + f"a{i - 1} x; " * 10 + "}\n" for i in range(1, 30))
    with pytest.raises(ValueError, match="^line 34, column 1: the program expands to more than 50,000,000 gates"):
        Program.from_qasm(HEADER + "qreg q[1];\n" + laughs + "a29 q[0];\n")
    body = HEADER + "qreg q[2];\nh q[0];\nccx q[0],q[1],q;\n"  # 1 + 15 gates; the last ccx broadcast to no end
    with pytest.raises(ValueError, match="same qubit twice"):
        Program.from_qasm(body)
    body = HEADER + "qreg q[3];\nh q[0];\nccx q[0],q[1],q[2];\n"
    assert len(Program.from_qasm(body, max_gates=16).gates()) == 16
    with pytest.raises(ValueError, match="^line 5, column 1: the program expands to more than 15 gates"):
        Program.from_qasm(body, max_gates=15)


DEFINED_SAMPLE = HEADER + ("gate g(t) a,b { rz(t/2) b; cx a,b; u3(t,pi,-t) a; }\ngate k a,b,c { g(pi/4) c,a; ccz a,b,c; }\n"
                           "qreg q[3];\ncreg c[1];\ng(0.5) q[0],q[1];\nk q[2],q[0],q[1];\ncp(pi/8) q[0],q[2];\n"
                           "measure q[1] -> c[0];\n")


@settings(max_examples=300, deadline=None)
@given(st.integers(0, len(DEFINED_SAMPLE)), st.integers(0, 8),
       st.text(alphabet=";,[](){}-+*/^.0123456789e \nqgkabtcxpi>", max_size=6))
def test_damaged_definitions_read_or_raise_value_error(start, length, insert):
    text = DEFINED_SAMPLE[:start] + insert + DEFINED_SAMPLE[start + length:]
    try:
        program = Program.from_qasm(text)
    except QasmError as e:
        assert str(e).startswith("line ")
        return
    assert {op.gate.name for op in program.gates()} <= PRIMITIVES
    assert Program.from_qasm(program.to_qasm()) == program


@pytest.mark.parametrize("name, params", [("rz", ["0.4321987"]), ("rx", ["-0.6661"]), ("p", ["2.2222"]),
                                          ("u3", ["0.3187", "0.2019", "-1.1"]), ("u2", ["0.91", "0.13"]),
                                          ("u3", ["pi", "0.5", "0.2"]), ("u3", ["0", "0.57", "0.21"])])
def test_adjoints_the_table_names_with_a_dagger_are_written_as_gates_that_read_back(name, params):
    # The table names an adjoint it makes u†; OpenQASM has no such word, so the writer names what the gate is.
    adjoint = param_gate(name, params).adjoint()
    assert str(adjoint).startswith(name + "\u2020")
    program = Program([("q", 1)], [], [adjoint(0)])
    again = Program.from_qasm(program.to_qasm())
    assert "\u2020" not in program.to_qasm() and equivalent(program, again)


@pytest.mark.parametrize("gates, phases_left", [
    (["ccz q[0],q[1],q[2]", "ccz q[2],q[0],q[1]"], 0),     # the same Toffoli twice: every phase cancels
    (["ccx q[0],q[1],q[2]", "cx q[0],q[1]", "ccx q[1],q[0],q[2]"], None),  # h on the target parts their phases
    (["ccz q[0],q[1],q[2]", "ccz q[0],q[1],q[2]", "ccz q[0],q[1],q[2]"], 7),
    (["ccx q[0],q[1],q[2]", "ccx q[0],q[2],q[1]"], None),  # another target: each keeps its own form
])
def test_a_toffoli_that_undoes_another_is_written_so_that_their_phases_cancel(gates, phases_left):
    program = Program.from_qasm(HEADER + "qreg q[3];\n" + "".join(g + ";\n" for g in gates))
    s = [Gate.from_name(n) for n in ("s", "sdg", "z")]
    folded = Program([("q", 3)], [], Optimizer.fold_phases(program.gates(), gates=s))
    assert equivalent(program, folded)
    phases = sum(c for name, c in folded.counts()["per_gate"].items() if name in ("t", "tdg", "s", "sdg", "z"))
    if phases_left is not None:
        assert phases == phases_left
