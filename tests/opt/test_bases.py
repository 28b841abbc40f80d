"""Programs rewritten into gate bases: the same unitary up to a global phase, only the basis's gates, walls and
measurements in place, and the short forms each basis is known by."""

import math

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from morvane import Gate
from morvane.morvane import Instr
from morvane.qasm import BASES, Barrier, Program, _unitary_of, angle_text, default_basis, equivalent, to_basis

HEADER = 'OPENQASM 2.0;\ninclude "qelib1.inc";\n'


def read(body):
    return Program.from_qasm(HEADER + body)


def body_of(program):
    """The program's statements after its registers."""
    return [line for line in program.to_qasm().splitlines()[2:] if not line.startswith(("qreg", "creg"))]


def check(program, basis, names):
    out = to_basis(program, basis)
    assert {op.gate.name for op in out.gates()} <= set(names)
    assert [op for op in out.ops if not isinstance(op, Instr)] == [op for op in program.ops if not isinstance(op, Instr)]
    # Each stretch between walls holds the same unitary as before.
    for mine, theirs in zip(program.segments(), out.segments(), strict=True):
        assert equivalent(Program(program.qregs, [], list(mine)), Program(out.qregs, [], list(theirs)))
    return out


# Programs whose angles are all multiples of pi/4, and programs with any angles.
QUARTERS = [
    "qreg q[1];\nh q[0];\nx q[0];\ny q[0];\nz q[0];\ns q[0];\nsdg q[0];\nt q[0];\ntdg q[0];\nsx q[0];\nsxdg q[0];\n",
    "qreg q[1];\nid q[0];\nrz(3*pi/4) q[0];\nrx(-pi/4) q[0];\nry(pi/2) q[0];\nu3(pi/2,pi/4,-3*pi/4) q[0];\n"
    "u2(0,pi) q[0];\np(-5*pi/4) q[0];\nu1(pi) q[0];\nrx(pi) q[0];\nry(-pi) q[0];\n",
    "qreg q[3];\nccx q[0],q[1],q[2];\ncswap q[2],q[0],q[1];\nch q[1],q[0];\n",
    "qreg q[2];\ncz q[0],q[1];\ncy q[1],q[0];\nswap q[0],q[1];\ncs q[0],q[1];\ncsdg q[1],q[0];\nrzz(pi/2) q[0],q[1];\n",
    "qreg a[2];\nqreg b[1];\ncreg c[2];\nh a;\nbarrier a[0],b[0];\ncy a[1],b[0];\nbarrier a;\nt b[0];\n"
    "measure a[0] -> c[0];\nmeasure b[0] -> c[1];\n",
]
ANY_ANGLES = [
    "qreg q[1];\nrz(0.35) q[0];\nrx(-1.2) q[0];\nry(2.5) q[0];\nu3(0.11,0.23,0.37) q[0];\nu2(-0.4,1.9) q[0];\n",
    "qreg q[3];\ncp(0.3) q[0],q[1];\ncrx(-0.7) q[2],q[0];\ncu(0.1,0.2,0.3,0.4) q[1],q[2];\nbarrier q;\n"
    "rxx(0.6) q[0],q[2];\n",
]


@pytest.mark.parametrize("basis", list(BASES))
@pytest.mark.parametrize("body", QUARTERS)
def test_multiples_of_pi_over_4_go_into_every_basis(body, basis):
    check(read(body), basis, BASES[basis])


@pytest.mark.parametrize("basis", ["nam", "ibm"])
@pytest.mark.parametrize("body", ANY_ANGLES)
def test_any_angle_goes_into_nam_and_ibm(body, basis):
    check(read(body), basis, BASES[basis])


@pytest.mark.parametrize("basis, body, expected", [
    ("nam", "s q[0];", ["rz(pi/2) q[0];"]),
    ("nam", "t q[0];", ["rz(pi/4) q[0];"]),
    ("nam", "z q[0];", ["rz(pi) q[0];"]),
    ("nam", "sdg q[0];", ["rz(-pi/2) q[0];"]),
    ("nam", "y q[0];", ["rz(pi) q[0];", "x q[0];"]),
    ("nam", "sx q[0];", ["h q[0];", "rz(pi/2) q[0];", "h q[0];"]),
    ("nam", "rx(pi) q[0];", ["x q[0];"]),
    ("nam", "u3(0,0,0) q[0];\nh q[0];", ["h q[0];"]),
    ("nam", "cz q[0],q[1];", ["h q[1];", "cx q[0],q[1];", "h q[1];"]),
    ("nam", "swap q[1],q[0];", ["cx q[1],q[0];", "cx q[0],q[1];", "cx q[1],q[0];"]),
    ("ibm", "h q[0];", ["rz(pi/2) q[0];", "sx q[0];", "rz(pi/2) q[0];"]),
    ("ibm", "y q[0];", ["rz(pi) q[0];", "x q[0];"]),
    ("ibm", "t q[0];", ["rz(pi/4) q[0];"]),
    ("ibm", "rx(pi/2) q[0];", ["sx q[0];"]),
    ("clifford+t", "sx q[0];", ["h q[0];", "s q[0];", "h q[0];"]),
    ("clifford+t", "rx(-pi/4) q[0];", ["h q[0];", "tdg q[0];", "h q[0];"]),
    ("clifford+t", "rz(3*pi/4) q[0];", ["s q[0];", "t q[0];"]),
    ("clifford+t", "rz(-3*pi/4) q[0];", ["sdg q[0];", "tdg q[0];"]),
    ("clifford+t", "rz(pi) q[0];", ["z q[0];"]),
    ("clifford+t", "ry(pi/2) q[0];", ["z q[0];", "h q[0];"]),
    ("clifford+t", "y q[0];", ["z q[0];", "x q[0];"]),
    ("clifford+t", "cy q[0],q[1];", ["sdg q[1];", "cx q[0],q[1];", "s q[1];"]),
])
def test_short_forms(basis, body, expected):
    assert body_of(to_basis(read(f"qreg q[2];\n{body}\n"), basis)) == expected


@pytest.mark.parametrize("k, gates", [(0, 0), (1, 1), (2, 1), (3, 2), (4, 1), (5, 2), (6, 1), (7, 1)])
def test_clifford_t_phases_take_the_fewest_gates(k, gates):
    program = read(f"qreg q[1];\nrz({k}*pi/4) q[0];\n")
    assert len(check(program, "clifford+t", BASES["clifford+t"]).gates()) == gates


# The gate table is shared by every test and gives a matrix the name and text it was first made with, so these
# tests make no rotation by a special angle that another gate's matrix could equal (an ry(-pi) is a u3(-pi,0,0)).
quarter_angles = st.integers(-8, 8).map(lambda k: k * math.pi / 4)
# Angles of no special value (none within the gate table's rounding of another test's).
any_angles = st.integers(-9000, 9000).map(lambda k: k / 997)
near_special = st.sampled_from([1e-9, -1e-9, 2**-24, 1e-7, math.pi - 1e-10, math.pi / 2 + 1e-10, 1e6])


@settings(max_examples=100, deadline=None)
@given(st.tuples(any_angles | near_special, any_angles | near_special, any_angles | near_special)
       | st.tuples(quarter_angles, quarter_angles, quarter_angles))
def test_every_one_qubit_gate_goes_into_the_bases_briefly(angles):
    # A global phase of its own keeps the gate from standing for a standard one in the shared table.
    gate = Gate("w", [], np.exp(0.123456789j) * np.array(_unitary_of("u3", angles)))
    program = Program([("q", 1)], [], [gate(0)])
    nam = check(program, "nam", BASES["nam"]).counts()["per_gate"]
    assert sum(n for g, n in nam.items() if g.startswith("rz")) <= 3 and nam.get("h", 0) <= 2
    ibm = check(program, "ibm", BASES["ibm"]).counts()
    assert ibm["per_gate"].get("sx", 0) <= 2 and ibm["gates"] <= 5
    if all(abs(a / (math.pi / 4) - round(a / (math.pi / 4))) < 1e-12 for a in angles):
        assert len(check(program, "clifford+t", BASES["clifford+t"]).gates()) <= 8


FIXED = ["h", "x", "y", "z", "s", "sdg", "t", "tdg", "sx", "sxdg", "id", "cx", "cz", "cy", "swap", "cs", "csdg", "ch",
         "ccx", "ccz"]
# Rotations whose special angles make no other gate's matrix, and the ones whose angles must not be special.
PHASE_LIKE = ["rz", "p", "crz", "rzz"]
ANY_ROTATION = PHASE_LIKE + ["rx", "ry", "u3", "cu3"]
ARITY = {"cx": 2, "cz": 2, "cy": 2, "swap": 2, "cs": 2, "csdg": 2, "ch": 2, "crz": 2, "cu3": 2, "rzz": 2, "ccx": 3,
         "ccz": 3}
PARAMS = {"rz": 1, "rx": 1, "ry": 1, "p": 1, "u3": 3, "crz": 1, "cu3": 3, "rzz": 1}


@st.composite
def programs(draw, angles, rotations):
    lines = []
    for _ in range(draw(st.integers(0, 8))):
        name = draw(st.sampled_from(FIXED + rotations))
        qubits = draw(st.permutations(range(3)))[:ARITY.get(name, 1)]
        params = [angle_text(draw(angles)) for _ in range(PARAMS.get(name, 0))]
        lines.append(name + (f"({','.join(params)})" if params else "") + " " + ",".join(f"q[{q}]" for q in qubits)
                     + ";\n")
        if draw(st.integers(0, 5)) == 0:
            lines.append("barrier q;\n")
    return read("qreg q[3];\n" + "".join(lines))


# Right angles: what the controlled rotations halve into quarter turns.
right_angles = st.integers(-4, 4).map(lambda k: k * math.pi / 2)


@settings(max_examples=60, deadline=None)
@given(programs(right_angles, PHASE_LIKE), st.sampled_from(list(BASES)))
def test_programs_of_right_angles_go_into_every_basis(program, basis):
    check(program, basis, BASES[basis])


@settings(max_examples=60, deadline=None)
@given(programs(any_angles, ANY_ROTATION), st.sampled_from(["nam", "ibm", "h,rz,cz", "sx,rz,cz", "sxdg,rz,cx", "h,y,rz,cx"]))
def test_programs_of_any_angles_go_into_bases_with_a_rotation(program, basis):
    check(program, basis, basis.split(",") if "," in basis else BASES[basis])


@pytest.mark.parametrize("basis, body", [
    ("h,t,tdg,cx", "s q[0];\nz q[1];\nsdg q[0];\ncs q[0],q[1];\nccx q[2],q[0],q[1];\n"),
    (["h", "t", "tdg", "cx"], "cy q[0],q[1];\n"),
    ("h,s,t,cz", "cx q[0],q[1];\nccx q[0],q[1],q[2];\nswap q[2],q[0];\n"),
    (" h , rz , CX, id ", "id q[0];\nsx q[1];\ncz q[0],q[2];\n"),
    ("x,h,z,cz", "y q[0];\ncx q[1],q[2];\n"),
])
def test_gate_lists_as_bases(basis, body):
    names = [n.strip() for n in basis.split(",")] if isinstance(basis, str) else basis
    names = [{"CX": "cx", "id": "i"}.get(n, n) for n in names]
    check(read(f"qreg q[3];\n{body}"), basis, names)


def test_gates_in_the_basis_are_kept_as_they_are():
    program = read("qreg q[2];\nh q[0];\nrz(0.1) q[1];\ncz q[0],q[1];\nx q[1];\n")
    out = to_basis(program, "nam")
    assert out.ops[0] is program.ops[0] and out.ops[1] is program.ops[1] and out.ops[-1] is program.ops[-1]
    assert to_basis(program, "h,rz,cz,x").ops == program.ops


@pytest.mark.parametrize("basis, body, message", [
    ("clifford+t", "h q[1];\nt q[0];\nrz(0.35) q[1];\n",
     r"^gate 2 of the program \(counting from 0\), rz\(0.35\) q\[1\], cannot be written in the clifford\+t basis "
     r"\(h, x, s, sdg, t, tdg, z, cx\): its angles are not multiples of pi/4; the nam basis holds any angle$"),
    ("clifford+t", "crz(0.35) q[0],q[1];\n", r"^gate 0 .*rz\(0.175\) q\[1\], .*clifford\+t"),
    ("h,cx", "cx q[0],q[1];\nt q[1];\n", r"^gate 1 .*, t q\[1\], cannot be written in the basis h,cx$"),
    ("h,t", "cx q[0],q[1];\n", r"^gate 0 .*, cx q\[0\],q\[1\], cannot be written in the basis h,t$"),
    ("rz,sx", "x q[0];\n", None),
    ("h,foo", "h q[0];\n", r"unknown gate 'foo' in the basis"),
    ("h,u3", "h q[0];\n", r"unknown gate 'u3' in the basis"),
    ("h,ry,cx", "h q[0];\n", r"unknown gate 'ry' in the basis"),
    ("", "h q[0];\n", r"a basis lists gate names"),
    ([], "h q[0];\n", r"a basis lists gate names"),
])
def test_gates_a_basis_cannot_hold(basis, body, message):
    program = read(f"qreg q[2];\n{body}")
    if message is None:
        check(program, basis, basis.split(","))  # x = sx sx
        return
    with pytest.raises(ValueError, match=message):
        to_basis(program, basis)


def test_named_bases_keep_the_program_as_read():
    program = read("qreg a[1];\nqreg b[2];\ncreg c[3];\nccz a[0],b[0],b[1];\n")
    out = to_basis(program, "Clifford+T")
    assert (out.qregs, out.cregs, out.expanded) == (program.qregs, program.cregs, True)


@pytest.mark.parametrize("body, basis", [
    ("h q[0];\nrz(0.35) q[0];\ncx q[0],q[1];\n", None),
    ("sx q[0];\nrz(0.35) q[0];\n", None),
    ("ccx q[0],q[1],q[2];\n", "clifford+t"),
    ("ccz q[0],q[1],q[2];\nrz(0.35) q[0];\n", "nam"),
    ("cp(0.3) q[0],q[1];\n", "nam"),
    ("cp(pi/2) q[0],q[1];\n", "clifford+t"),
    ("gate g a { sx a; rz(0.35) a; }\ng q[0];\n", "ibm"),
    ("gate g a { sx a; rz(pi/4) a; }\ng q[0];\n", "ibm"),
    ("gate g a { sxdg a; h a; }\ng q[0];\n", "clifford+t"),
    ("crz(0.35) q[0],q[1];\nsx q[2];\n", "ibm"),
])
def test_default_basis(body, basis):
    program = read(f"qreg q[3];\n{body}")
    assert default_basis(program) == basis
    if basis is not None:
        check(program, basis, BASES[basis])


def test_walls_stay_where_they_stand():
    program = read("qreg q[2];\ncreg c[1];\ncz q[0],q[1];\nbarrier q;\ns q[1];\nmeasure q[1] -> c[0];\n")
    out = to_basis(program, "nam")
    assert isinstance(out.ops[3], Barrier) and body_of(out)[-2:] == ["rz(pi/2) q[1];", "measure q[1] -> c[0];"]
