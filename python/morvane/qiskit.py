"""Qiskit integration: conversion between `QuantumCircuit` and `Program`, a transpiler pass, and a stage plugin.

    from morvane.qiskit import from_qiskit, to_qiskit, MorvaneOptimization
    PassManager([MorvaneOptimization(steps=20000)]).run(qc)
    transpile(qc, basis_gates=["h", "t", "tdg", "cx"], optimization_method="morvane")

Only circuits that morvane's programs can hold convert: gates of the gate table with bound parameters, barriers and
final measurements. Anything else raises ValueError naming the instruction and its index.
"""

# mypy: disable-error-code="import-untyped, import-not-found"
# Qiskit ships no type information, and it is an optional dependency: its names are typed as Any here.

from __future__ import annotations

import math
import os
from fractions import Fraction
from typing import Any, Iterator, Sequence

import numpy as np

try:
    from qiskit import ClassicalRegister, QuantumCircuit, QuantumRegister
    from qiskit.circuit import Barrier as QiskitBarrier
    from qiskit.circuit import Measure as QiskitMeasure
    from qiskit.circuit import ParameterExpression
    from qiskit.circuit import library as lib
    from qiskit.converters import dag_to_circuit
    from qiskit.passmanager import ConditionalController
    from qiskit.transpiler import PassManager, TransformationPass, TranspilerError
    from qiskit.transpiler.passes import GatesInBasis
    from qiskit.transpiler.preset_passmanagers.plugin import PassManagerStagePlugin, PassManagerStagePluginManager
except ImportError as e:
    raise ImportError("morvane.qiskit needs Qiskit; install it with the extra: pip install 'morvane[qiskit]'") from e

from .morvane import ECCs, Gate, Optimizer
from .optimization import DEFAULT_SEED, checked_optimizer, load_eccs, optimize
from .qasm import (BASES, MAX_QUBITS, PARAM_GATES, Barrier, GateOp, Measure, Program, _run, evaluate_expression,
                   make_op, named_gate, param_gate, qubits_of)

__all__ = ["from_qiskit", "to_qiskit", "MorvaneOptimization", "MorvaneStagePlugin"]

# Qiskit's gate names, with the gate table's name for each and Qiskit's class for it.
_GATES: dict[str, tuple[str, Any]] = {
    "id": ("i", lib.IGate), "h": ("h", lib.HGate), "x": ("x", lib.XGate), "y": ("y", lib.YGate),
    "z": ("z", lib.ZGate), "s": ("s", lib.SGate), "sdg": ("sdg", lib.SdgGate), "t": ("t", lib.TGate),
    "tdg": ("tdg", lib.TdgGate), "cx": ("cx", lib.CXGate), "cz": ("cz", lib.CZGate), "cy": ("cy", lib.CYGate),
    "swap": ("swap", lib.SwapGate), "rz": ("rz", lib.RZGate), "p": ("p", lib.PhaseGate), "u1": ("u1", lib.U1Gate),
    "rx": ("rx", lib.RXGate), "ry": ("ry", lib.RYGate), "u": ("U", lib.UGate), "u2": ("u2", lib.U2Gate),
    "u3": ("u3", lib.U3Gate), "sx": ("sx", lib.SXGate), "sxdg": ("sxdg", lib.SXdgGate), "cs": ("cs", lib.CSGate),
    "csdg": ("csdg", lib.CSdgGate),
}
_QISKIT_CLASS: dict[str, Any] = {ours: cls for ours, cls in _GATES.values()}
_PARAM_COUNT = dict(PARAM_GATES, U=3)

# The optimization stage's budget by optimization level: a step bound where a quick, repeatable run is wanted, a
# timeout of a few seconds where the caller asked for more effort. Level 0 asks for no optimization.
STAGE_BUDGET: dict[int, dict[str, Any]] = {1: {"steps": 2000}, 2: {"timeout": 2.0}, 3: {"timeout": 5.0}}
DEFAULT_TIMEOUT = 10.0
# Up to this many qubits in use, the pass restores the exact global phase of its input by simulation.
PHASE_QUBITS = 20


def _param_text(value: float) -> str:
    """A parameter as text that reads back as exactly the same float: a multiple of pi where one is exact."""
    frac = Fraction(value / math.pi).limit_denominator(64)
    k, d = frac.numerator, frac.denominator
    if k != 0:
        text = ("-" if k < 0 else "") + ("" if abs(k) == 1 else f"{abs(k)}*") + "pi" + ("" if d == 1 else f"/{d}")
        if evaluate_expression(text) == value:
            return text
    return repr(float(value))


def _where(index: int, name: str) -> str:
    return f"instruction {index} ({name!r})"


def _gate_of(index: int, op: Any) -> Gate:
    name = op.name
    entry = _GATES.get(name)
    if entry is None or not isinstance(op, entry[1]):
        raise ValueError(f"{_where(index, name)} is not supported: only {', '.join(sorted(_GATES))}, barriers and "
                         f"final measurements convert")
    ours, _ = entry
    if not op.params:
        return named_gate(name)
    values: list[float] = []
    for p in op.params:
        if isinstance(p, ParameterExpression):
            if p.parameters:
                raise ValueError(f"{_where(index, name)} has an unbound parameter {p}; bind it first")
            p = p.numeric()
        if isinstance(p, complex) or not math.isfinite(float(p)):
            raise ValueError(f"{_where(index, name)} has the parameter {p}, not a finite real number")
        values.append(float(p))
    return param_gate(ours, [_param_text(v) for v in values])


def _registers(regs: Sequence[Any], bits: Sequence[Any], default: str, taken: set[str]) -> list[tuple[str, int]]:
    """The registers as (name, size) when they hold every bit once, in order; else one register of all the bits,
    since a program numbers its bits through its registers, named `default` or, when that is taken, the first free
    name of `default` with a number."""
    if [b for r in regs for b in r] == list(bits):
        return [(r.name, r.size) for r in regs]
    if not bits:
        return []
    name, n = default, 0
    while name in taken:
        n += 1
        name = f"{default}{n}"
    taken.add(name)
    return [(name, len(bits))]


def from_qiskit(circuit: Any) -> Program:
    """The `Program` of a `QuantumCircuit`, registers kept when they hold each bit once in order (otherwise one
    register `q` of all the qubits, and `c` of all the bits). The circuit's global phase is not kept. A rotation
    whose matrix is that of a gate of the gate table becomes that gate (`p(-pi/4)` is `tdg`). Anything but
    supported gates with bound parameters, barriers and final measurements raises ValueError naming the instruction
    and its index."""
    if circuit.num_qubits > MAX_QUBITS:
        raise ValueError(f"the circuit has {circuit.num_qubits} qubits; at most {MAX_QUBITS} convert")
    taken = {r.name for r in circuit.qregs + circuit.cregs}
    qregs = _registers(circuit.qregs, circuit.qubits, "q", taken)
    cregs = _registers(circuit.cregs, circuit.clbits, "c", taken)
    qubit = {b: i for i, b in enumerate(circuit.qubits)}
    clbit: dict[Any, tuple[str, int]] = {}
    for name, size in cregs:
        for i in range(size):
            clbit[circuit.clbits[len(clbit)]] = (name, i)
    measured: set[int] = set()
    ops: list[GateOp | Barrier | Measure] = []
    for index, inst in enumerate(circuit.data):
        op = inst.operation
        qs = tuple(qubit[q] for q in inst.qubits)
        if isinstance(op, QiskitBarrier):
            ops.append(Barrier(qs))
        elif isinstance(op, QiskitMeasure):
            measured.add(qs[0])
            ops.append(Measure(qs[0], *clbit[inst.clbits[0]]))
        else:
            if inst.clbits:
                raise ValueError(f"{_where(index, op.name)} acts on classical bits, which is not supported")
            gate = _gate_of(index, op)
            if measured.intersection(qs):
                raise ValueError(f"{_where(index, op.name)} follows a measurement on its qubit; measurements must "
                                 f"come last")
            ops.append(make_op(gate, qs))
    return Program(qregs, cregs, ops)


def _qiskit_ops(program: Program) -> Iterator[tuple[Any, tuple[int, ...], tuple[int, ...]]]:
    """Each operation of the program as a Qiskit operation with its qubit and clbit indices."""
    clbit: dict[tuple[str, int], int] = {}
    for name, size in program.cregs:
        for i in range(size):
            clbit[(name, i)] = len(clbit)
    for index, op in enumerate(program.ops):
        if isinstance(op, Barrier):
            yield QiskitBarrier(len(op.qubits)), op.qubits, ()
        elif isinstance(op, Measure):
            yield QiskitMeasure(), (op.qubit,), (clbit[(op.creg, op.index)],)
        else:
            name = op.gate.name
            cls = _QISKIT_CLASS.get(name)
            if cls is None or len(op.gate.params) != _PARAM_COUNT.get(name, 0):
                raise ValueError(f"{_where(index, str(op.gate))} has no Qiskit gate")
            yield cls(*(evaluate_expression(t) for t in op.gate.params)), qubits_of(op), ()


def to_qiskit(program: Program) -> Any:
    """The `QuantumCircuit` of a `Program`, with its registers."""
    circuit = QuantumCircuit(*(QuantumRegister(size, name) for name, size in program.qregs),
                             *(ClassicalRegister(size, name) for name, size in program.cregs))
    for op, qs, cs in _qiskit_ops(program):
        circuit.append(op, [circuit.qubits[q] for q in qs], [circuit.clbits[c] for c in cs], copy=False)
    return circuit


def _phase_change(before: Program, after: Program) -> float:
    """The global phase that `after` adds to `before` (the two being equal up to it), or 0.0 when too many qubits
    are in use to find it."""
    used = sorted({q for g in before.gates() + after.gates() for q in qubits_of(g)})
    if not used or len(used) > PHASE_QUBITS:
        return 0.0
    index = {q: i for i, q in enumerate(used)}

    def compact(p: Program) -> Program:
        return Program([("q", len(used))], [], [g.gate(*(index[q] for q in qubits_of(g))) for g in p.gates()])

    zero = np.zeros((2 ** len(used), 1), dtype=complex)
    zero[0, 0] = 1.0
    a, b = _run(compact(before), zero), _run(compact(after), zero)
    k = int(np.argmax(abs(a)))
    return float(np.angle(b[k, 0] / a[k, 0]))


class MorvaneOptimization(TransformationPass):  # type: ignore[misc]
    """A transpiler pass that runs `morvane.optimize` on the circuit and keeps its registers, and its exact global
    phase when at most `PHASE_QUBITS` qubits are in use.

    `timeout` (seconds; by default 10, or none when `steps` is given), `steps`, `cost` ('gates', 't' or 'cx'),
    `seed`, `gates`, `threads` and `basis` are those of `morvane.optimize`; a basis that the circuit cannot be
    written in leaves the circuit's own gates. With `eccs` (an `ECCs` set or a file path) one
    optimizer over it serves every run of this pass; without, the classes of the circuit's own gates are generated
    (and cached on disk). A circuit that does not convert to a program raises TranspilerError naming the
    instruction.
    """

    def __init__(self, cost: str = "gates", timeout: float | None = None, steps: int | None = None,
                 seed: int = DEFAULT_SEED, eccs: ECCs | str | os.PathLike[str] | None = None,
                 gates: Sequence[Gate] = (), threads: int = 0, basis: str | Sequence[str] | None = None) -> None:
        super().__init__()
        self.cost, self.steps, self.seed, self.gates, self.threads = cost, steps, seed, tuple(gates), threads
        self.basis = basis
        self.timeout = timeout if timeout is not None or steps is not None else DEFAULT_TIMEOUT
        self.eccs = eccs
        self._optimizer: Optimizer | None = None

    def optimizer(self) -> Optimizer | None:
        if self._optimizer is None and self.eccs is not None:
            eccs = self.eccs if isinstance(self.eccs, ECCs) else load_eccs(self.eccs)
            self._optimizer = checked_optimizer(eccs, None, self.seed)
        return self._optimizer

    def run(self, dag: Any) -> Any:
        try:
            program = from_qiskit(dag_to_circuit(dag, copy_operations=False))
        except ValueError as e:
            raise TranspilerError(f"morvane cannot optimize this circuit: {e}") from e
        if len(program.gates()) < 2:
            return dag
        def run(basis: str | Sequence[str] | None) -> Program:
            return optimize(program, optimizer=self.optimizer(), cost=self.cost, timeout=self.timeout,
                            steps=self.steps, seed=self.seed, gates=self.gates, threads=self.threads,
                            basis=basis).program

        try:
            result = run(self.basis)
        except ValueError:
            if self.basis is None:
                raise
            result = run(None)
        out = dag.copy_empty_like()
        for op, qs, cs in _qiskit_ops(result):
            out.apply_operation_back(op, tuple(dag.qubits[q] for q in qs), tuple(dag.clbits[c] for c in cs),
                                     check=False)
        out.global_phase = dag.global_phase - _phase_change(program, result)
        return out


def _basis_of(basis_gates: Sequence[str] | None) -> list[str] | None:
    """The target's gates that programs hold, as a basis for the optimizer; None when it names none of them."""
    known = {g for names in BASES.values() for g in names} | set(_GATES)
    names = [g for g in basis_gates or () if g in known and g not in ("u", "id")]
    return names or None


class MorvaneStagePlugin(PassManagerStagePlugin):  # type: ignore[misc]
    """The optimization stage `optimization_method="morvane"` of `transpile`: one `MorvaneOptimization` with a budget
    by optimization level (none at level 0), seeded by `seed_transpiler`, between translations to the target's gates
    where a circuit has left them."""

    def pass_manager(self, pass_manager_config: Any, optimization_level: int | None = None) -> Any:
        budget = STAGE_BUDGET.get(2 if optimization_level is None else optimization_level)
        if budget is None:
            return None
        seed = pass_manager_config.seed_transpiler
        morvane = MorvaneOptimization(seed=DEFAULT_SEED if seed is None or seed < 0 else seed,
                                      basis=_basis_of(pass_manager_config.basis_gates), **budget)
        # Translation can leave gates outside the basis for the optimization stage to finish (Qiskit's Clifford+T
        # translation leaves s), and the optimizer may write the adjoint of a basis gate that the basis lacks.
        translation = PassManagerStagePluginManager().get_passmanager_stage(
            "translation", pass_manager_config.translation_method or "default", pass_manager_config,
            optimization_level=optimization_level)

        def unroll() -> list[Any]:
            return [GatesInBasis(pass_manager_config.basis_gates, target=pass_manager_config.target),
                    ConditionalController(translation.to_flow_controller(),
                                          condition=lambda props: not props["all_gates_in_basis"])]

        return PassManager(unroll() + [morvane] + unroll())
