"""Whether two circuits act alike, up to one global phase and with the qubit order as written.

`equivalent` decides it exactly on the path sum of the first circuit followed by the inverse of the second, at any
width and in time that grows with the gates, not with 2^n: each qubit's value is a Boolean polynomial of the input
bits and of path variables that Hadamard-like gates open, the phase a real polynomial of the same bits (exact in
the angles of rotations about z), and rules that keep the sum's meaning sum the path variables out. The circuits
are equivalent when the identity and a constant phase are all that is left; a difference that is left gives the
evidence (basis states and what the circuits do to them). Where the rules get stuck the check is undecided, and on
up to STATE_QUBITS qubits random states on the native kernels look for a difference (whole unitaries up to
WHOLE_UNITARY_QUBITS qubits decide instead).
"""

from __future__ import annotations

import time
from dataclasses import dataclass
from typing import Sequence, Union

import numpy as np

from . import qasm  # noqa: I001 - first: the reader imports its bases at its end
from . import bases
from .morvane import Gate, Instr, Optimizer, StateVec
from .qasm import GATE_OPS, Program, qubits_of

# Programs up to this width are compared as whole unitaries when the path sum is undecided.
WHOLE_UNITARY_QUBITS = 6
# Random states up to this width: a state of 28 qubits takes 4 GiB, and the check holds two.
STATE_QUBITS = 28
# Seconds per gate and amplitude of the native kernels, with room to spare (measured: 1.0e-9 on 20 qubits).
SECONDS_PER_AMPLITUDE = 1.5e-9
DEFAULT_SEED = 0

Circuit = Union[Program, str, Sequence[Instr]]

EQUIVALENT = "equivalent"
NOT_EQUIVALENT = "not equivalent"
UNDECIDED = "undecided"


@dataclass(frozen=True)
class Verdict:
    """What `equivalent` found: `result` is "equivalent", "not equivalent" or "undecided"; `how` says how it was
    found (with `exact` for the path sum's proof); `evidence` is the first difference found, or why the exact check
    stopped. True as a truth value only for a proof of equivalence."""

    result: str
    how: str
    evidence: str = ""
    exact: bool = False

    def __bool__(self) -> bool:
        return self.result == EQUIVALENT

    def __str__(self) -> str:
        text = f"{self.result} ({self.how})"
        return f"{text}: {self.evidence}" if self.evidence else text


def as_program(circuit: Circuit, nqubits: int | None = None) -> Program:
    """OpenQASM text read, a list of `Instr` on qubits 0 .. n-1 (`nqubits`, else the largest one used, plus one)."""
    if isinstance(circuit, Program):
        return circuit
    if isinstance(circuit, str):
        return Program.from_qasm(circuit)
    instrs = list(circuit)
    n = _width(instrs) if nqubits is None else nqubits
    return Program(qregs=[("q", n)] if n else [], ops=list(instrs))


def _width(instrs: Sequence[Instr]) -> int:
    return 1 + max((q for i in instrs for q in qubits_of(i)), default=-1)


def _qubits(n: int) -> str:
    return f"{n} qubit{'s' if n != 1 else ''}"


def _flat(program: Program) -> tuple[list[Gate], list[int]]:
    gates: list[Gate] = []
    qubits: list[int] = []
    for op in program.ops:
        if isinstance(op, GATE_OPS):
            gates.append(op.gate)
            qubits.extend(qubits_of(op))
    return gates, qubits


_FORMS: dict[Gate, bool] = {}


def _has_path_sum_form(gate: Gate) -> bool:
    """One-qubit gates, and permutations of basis states with phases (cx, swap, Toffolis, diagonal gates)."""
    known = _FORMS.get(gate)
    if known is None:
        m = np.abs(np.asarray(gate.matrix))
        known = gate.nqargs == 1 or bool(np.all((m < 1e-6) | (abs(m - 1) < 1e-6)) and
                                         np.all((m > 0.5).sum(axis=0) == 1))
        _FORMS[gate] = known
    return known


def _path_sum_ready(program: Program) -> Program:
    """The program, with gates that have no path-sum form (ch, crx, rxx, ...) rewritten into h, rz, x and cx."""
    if all(_has_path_sum_form(op.gate) for op in program.ops if isinstance(op, GATE_OPS)):
        return program
    return bases.to_basis(program, "nam")


def state_check_seconds(nqubits: int, gates: int, states: int = 2) -> float:
    """About how long the random-state comparison takes on programs of `gates` gates in all."""
    return states * gates * SECONDS_PER_AMPLITUDE * 2.0 ** nqubits


def equivalent(a: Circuit, b: Circuit, *, seconds: float | None = None, seed: int = DEFAULT_SEED) -> Verdict:
    """Whether circuits `a` and `b` (`Program`s, OpenQASM text or lists of `Instr`) are equal up to one global
    phase, with their qubits in the order written: exactly on path sums at any width, else (where the path sum is
    undecided) as whole unitaries up to WHOLE_UNITARY_QUBITS qubits or on random states up to STATE_QUBITS, within
    `seconds` when given. Returns a `Verdict`."""
    started = time.monotonic()
    # A list of gates takes the width of the program beside it, or of the widest qubit of both lists.
    lists = [c for c in (a, b) if not isinstance(c, (Program, str))]
    programs = [as_program(c) for c in (a, b) if isinstance(c, (Program, str))]
    common = programs[0].nqubits if programs else max(_width(list(c)) for c in lists)
    pa, pb = (as_program(c, common) for c in (a, b))
    n = pa.nqubits
    if pb.nqubits != n:
        return Verdict(NOT_EQUIVALENT, "widths", f"{_qubits(n)} against {pb.nqubits}")

    def left() -> float | None:
        return None if seconds is None else max(seconds - (time.monotonic() - started), 0.0)

    ga, qa = _flat(_path_sum_ready(pa))
    gb, qb = _flat(_path_sum_ready(pb))
    result, detail = Optimizer.path_sum_check(n, ga, qa, gb, qb, left())
    width = _qubits(n)
    if result != UNDECIDED:
        return Verdict(result, f"exact, {width}", detail, exact=True)
    why = f"the path sum is undecided: {detail}"
    if n <= WHOLE_UNITARY_QUBITS:
        same = qasm.equivalent(pa, pb, seed=seed, unitary_up_to=WHOLE_UNITARY_QUBITS)
        return Verdict(EQUIVALENT if same else NOT_EQUIVALENT, f"whole unitaries, {width}",
                       "" if same else "the unitaries differ")
    if n > STATE_QUBITS:
        return Verdict(UNDECIDED, f"{width}, too wide for random states (at most {STATE_QUBITS})", why)
    gates = len(ga) + len(gb)
    states = 2
    while states and (rest := left()) is not None and state_check_seconds(n, gates, states) > rest:
        states -= 1
    if not states:
        return Verdict(UNDECIDED, f"no time for random states on {width}", why)
    return _random_states(pa, pb, states, seed, why)


def _random_states(a: Program, b: Program, states: int, seed: int, why: str) -> Verdict:
    """Both programs on random states: their outputs must agree up to a phase. Two states in memory at a time."""
    n = a.nqubits
    gates_a = [g for g in a.gates() if isinstance(g, Instr)]
    gates_b = [g for g in b.gates() if isinstance(g, Instr)]
    for k in range(states):
        out_a = StateVec.random(n, (seed + k) % 2**64)
        out_b = out_a.clone()
        for g in gates_a:
            out_a *= g
        for g in gates_b:
            out_b *= g
        overlap = abs(out_a.overlap(out_b))
        if overlap < 1 - 1e-6:
            return Verdict(NOT_EQUIVALENT, f"random state {k + 1} of {states}, {n} qubits",
                           f"the two outputs of a random state overlap by {overlap:.6g}")
    plural = "s" if states > 1 else ""
    return Verdict(UNDECIDED, f"{states} random state{plural} on {n} qubits agree", why)
