"""The Qiskit integration: conversions checked against Qiskit's own OpenQASM reader and unitaries, the transpiler
pass, and the optimization stage plugin of `transpile`."""

import importlib
import math
import sys

import numpy as np
import pytest

qiskit = pytest.importorskip("qiskit")

from qiskit import ClassicalRegister, QuantumCircuit, QuantumRegister, qasm2, transpile  # noqa: E402
from qiskit.circuit import Gate as QiskitGate  # noqa: E402
from qiskit.circuit import Parameter, Qubit  # noqa: E402
from qiskit.quantum_info import Operator  # noqa: E402
from qiskit.transpiler import PassManager, TranspilerError  # noqa: E402
from qiskit.transpiler.preset_passmanagers.plugin import list_stage_plugins  # noqa: E402

import morvane  # noqa: E402
from morvane.optimization import generate_eccs  # noqa: E402
from morvane.qasm import Program, _run  # noqa: E402
from morvane.qiskit import MorvaneOptimization, from_qiskit, to_qiskit  # noqa: E402

HEAD = 'OPENQASM 2.0;\ninclude "qelib1.inc";\n'


@pytest.fixture(scope="session")
def clifford_t_eccs():
    return generate_eccs([morvane.Gate.from_name(n) for n in ("h", "cx", "t", "tdg")], size=5, cache=False)


def unitary_of(program):
    n = program.nqubits
    return _run(program, np.eye(2**n, dtype=complex))


def gate_count(circuit):
    return sum(n for name, n in circuit.count_ops().items() if name not in ("barrier", "measure"))


# Programs that both readers take; conversion must agree with Qiskit's reader in each direction and keep the
# exact unitary, global phase included.
TEXTS = {
    "registers, barrier, final measurements": """
        qreg a[2]; qreg b[1]; creg c[2]; creg d[1];
        h a[0]; cx a[0],b[0]; t a[1]; barrier a[0],b[0];
        measure a[0] -> c[1]; measure b[0] -> d[0]; measure a[1] -> c[0];""",
    # Qiskit's reader knows neither swap nor p, and reads id as a u gate: those are tested from Qiskit's side.
    "every plain gate": """
        qreg q[3];
        h q[1]; x q[2]; y q[0]; z q[1]; s q[2]; sdg q[0]; t q[1]; tdg q[2];
        cx q[0],q[2]; cz q[2],q[1]; cy q[1],q[0];""",
    "parameters": """
        qreg q[2];
        rz(pi/4) q[0]; rz(-3*pi/8) q[1]; u1(0.3) q[0]; rx(1e-05) q[1]; ry(-pi) q[0];
        u2(pi/2,-pi) q[1]; u3(0.1,0.2,-0.7) q[0]; cx q[1],q[0];""",
    "idle qubits and unmeasured bits": """
        qreg q[4]; creg c[3];
        h q[2]; barrier q[0],q[1],q[2],q[3]; measure q[2] -> c[1];""",
}


@pytest.mark.parametrize("body", TEXTS.values(), ids=TEXTS.keys())
def test_conversion_agrees_with_qiskits_reader(body):
    text = HEAD + body
    ours, theirs = Program.from_qasm(text), qasm2.loads(text)
    assert to_qiskit(ours) == theirs
    assert from_qiskit(theirs).to_qasm() == ours.to_qasm()
    assert to_qiskit(from_qiskit(theirs)) == theirs
    gates_only = theirs.remove_final_measurements(inplace=False)
    gates_only.data = [i for i in gates_only.data if i.operation.name != "barrier"]
    assert np.allclose(unitary_of(ours), Operator(gates_only).data, atol=1e-12)


def test_gates_that_only_qiskit_writes_round_trip_with_their_unitary():
    qc = QuantumCircuit(2)
    qc.u(0.1, -0.2, math.pi / 3, 0)
    qc.p(0.2, 1)
    qc.rz(0.1 + 0.2, 0)  # a float with no short decimal form
    qc.rx(math.pi / 4 + 1e-12, 1)  # close to a multiple of pi, but not one
    qc.swap(1, 0)
    qc.id(1)  # Qiskit's reader makes id a u gate
    p = from_qiskit(qc)
    back = to_qiskit(p)
    assert back == qc
    # Qiskit compares parameters to 1e-10; the conversion keeps them exactly.
    assert [i.operation.params for i in back.data] == [i.operation.params for i in qc.data]
    assert np.allclose(unitary_of(p), Operator(qc).data, atol=1e-12)
    assert "rz(0.30000000000000004) q[0];" in p.to_qasm()


def test_a_rotation_equal_to_a_named_gate_becomes_that_gate():
    qc = QuantumCircuit(1)
    qc.p(-math.pi / 4, 0)
    qc.rz(math.pi, 0)
    p = from_qiskit(qc)
    assert [str(g.gate) for g in p.gates()] == ["tdg", "rz(pi)"]
    assert Operator(to_qiskit(p)) == Operator(qc)


def test_bits_outside_registers_number_through_one_register_each():
    qc = QuantumCircuit([Qubit(), Qubit()], ClassicalRegister(1, "q"))
    qc.cx(1, 0)
    qc.measure(1, 0)
    p = from_qiskit(qc)
    assert (p.qregs, p.cregs) == ([("q1", 2)], [("q", 1)])
    assert p.to_qasm().endswith("cx q1[1],q1[0];\nmeasure q1[1] -> q[0];\n")


def test_without_qiskit_the_import_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "qiskit", None)
    monkeypatch.delitem(sys.modules, "morvane.qiskit")
    with pytest.raises(ImportError, match=r"pip install 'morvane\[qiskit\]'"):
        importlib.import_module("morvane.qiskit")


def bad_circuits():
    theta = Parameter("theta")

    def reset(qc):
        qc.h(0)
        qc.reset(1)

    def unbound(qc):
        qc.h(0)
        qc.rz(theta, 1)

    def custom(qc):
        qc.append(QiskitGate("mine", 1, []), [0])

    def impostor(qc):
        qc.append(QiskitGate("h", 1, []), [0])  # a user's gate that takes a standard name

    def ccx(qc):
        qc.h(0)
        qc.x(1)
        qc.ccx(0, 1, 2)

    def gate_after_measure(qc):
        qc.measure(0, 0)
        qc.h(1)
        qc.h(0)

    def conditional(qc):
        with qc.if_test((qc.clbits[0], 1)):
            qc.x(0)

    def not_a_number(qc):
        qc.rx(math.nan, 0)

    return [(reset, r"instruction 1 \('reset'\) is not supported"),
            (unbound, r"instruction 1 \('rz'\) has an unbound parameter theta"),
            (custom, r"instruction 0 \('mine'\) is not supported"),
            (impostor, r"instruction 0 \('h'\) is not supported"),
            (ccx, r"instruction 2 \('ccx'\) is not supported"),
            (gate_after_measure, r"instruction 2 \('h'\) follows a measurement"),
            (conditional, r"instruction 0 \('if_else'\) acts on classical bits"),
            (not_a_number, r"instruction 0 \('rx'\) has the parameter nan")]


@pytest.mark.parametrize("build, message", bad_circuits(), ids=lambda c: getattr(c, "__name__", ""))
def test_what_a_program_cannot_hold_is_refused_by_instruction(build, message):
    qc = QuantumCircuit(3, 1)
    build(qc)
    with pytest.raises(ValueError, match=message):
        from_qiskit(qc)
    with pytest.raises(TranspilerError, match=message):
        MorvaneOptimization(steps=10)(qc)


def test_a_gate_without_a_qiskit_name_is_refused_by_instruction():
    program = Program.from_qasm(HEAD + "qreg q[2]; h q[0];")
    program.ops.append(morvane.Gate.from_name("t1/2")(1))
    with pytest.raises(ValueError, match=r"instruction 1 \('t1/2'\) has no Qiskit gate"):
        to_qiskit(program)


def redundant_circuit():
    qr, cr = QuantumRegister(3, "data"), ClassicalRegister(3, "out")
    qc = QuantumCircuit(qr, cr)
    qc.h(0)
    qc.h(0)
    qc.cx(0, 1)
    qc.cx(0, 1)
    qc.t(2)
    qc.t(2)
    qc.cx(2, 0)
    qc.tdg(2)
    qc.h(1)
    qc.barrier()
    qc.t(0)
    qc.tdg(0)
    qc.cx(1, 2)
    qc.measure(qr, cr)
    return qc


def test_the_pass_shrinks_a_circuit_keeping_registers_walls_and_measurements(clifford_t_eccs):
    qc = redundant_circuit()
    pm = PassManager([MorvaneOptimization(steps=500, eccs=clifford_t_eccs)])
    out = pm.run(qc)
    assert gate_count(out) <= 4 < gate_count(qc)
    assert (out.qregs, out.cregs) == (qc.qregs, qc.cregs)
    names = [i.operation.name for i in out.data]
    assert names.count("barrier") == 1 and names[-3:] == ["measure"] * 3
    assert [out.find_bit(i.qubits[0]).index for i in out.data[-3:]] == [0, 1, 2]
    before = qc.remove_final_measurements(inplace=False)
    after = out.remove_final_measurements(inplace=False)
    assert Operator(after).equiv(Operator(before))
    assert Operator(after) == Operator(before)  # the global phase too
    assert pm.run(qc) == out  # the same steps and seed give the same circuit, with the optimizer reused


def test_the_pass_keeps_the_global_phase_when_gates_cancel_up_to_one():
    qc = QuantumCircuit(2, global_phase=0.25)
    qc.x(0)
    qc.z(0)
    qc.x(0)
    qc.z(0)  # xzxz = -1: the sign survives only in the global phase
    qc.cx(0, 1)
    out = MorvaneOptimization(steps=200)(qc)
    assert out.count_ops() == {"cx": 1}
    assert Operator(out) == Operator(qc)


def test_the_stage_plugin_is_registered():
    assert "morvane" in list_stage_plugins("optimization")


@pytest.mark.parametrize("basis", [["h", "t", "tdg", "cx"], ["h", "s", "sdg", "t", "tdg", "cx"], ["h", "t", "cx"],
                                   ["rz", "sx", "x", "cx"], ["h", "x", "rz", "cx"]])
def test_transpile_with_the_morvane_stage_stays_in_the_basis(basis):
    qc = QuantumCircuit(3)
    qc.h(0)
    qc.h(0)
    qc.ccx(0, 1, 2)
    qc.cx(0, 1)
    qc.cx(0, 1)
    qc.t(2)
    out = transpile(qc, basis_gates=basis, optimization_method="morvane", optimization_level=1, seed_transpiler=1)
    unoptimized = transpile(qc, basis_gates=basis, optimization_level=0)
    assert set(out.count_ops()) <= set(basis)
    assert gate_count(out) < gate_count(unoptimized)
    assert Operator(out).equiv(Operator(qc))


def test_the_pass_writes_its_basis_and_keeps_the_circuits_gates_when_the_basis_cannot_hold_it():
    qc = QuantumCircuit(2)
    qc.h(0)
    qc.cx(0, 1)
    qc.h(0)
    qc.t(1)
    ibm = PassManager([MorvaneOptimization(steps=2000, seed=1, basis="ibm")]).run(qc)
    assert set(ibm.count_ops()) <= {"rz", "sx", "x", "cx"} and Operator(ibm).equiv(Operator(qc))
    qc.rx(0.4321, 1)  # no clifford+t form: the pass falls back to the circuit's own gates
    own = PassManager([MorvaneOptimization(steps=2000, seed=1, basis="clifford+t")]).run(qc)
    assert "rx" in own.count_ops() and Operator(own).equiv(Operator(qc))
