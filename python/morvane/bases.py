"""Programs rewritten into a named set of gates, exactly up to a global phase of the whole program.

A basis is one of BASES by name, or a list of gate names (also as one comma-separated string). A one-qubit gate is
written from its Euler angles, U = Rz(a) Rx(b) Rz(c) up to phase, each rotation by what the basis has for it; a
two-qubit gate by its form in cx (or cz) and one-qubit gates. Of the forms a basis allows, the shortest is taken.
"""

from __future__ import annotations

import cmath
import math
from typing import Sequence, Union

import numpy as np

from . import qasm
from .morvane import Gate, Instr, InternalFailure

BASES: dict[str, tuple[str, ...]] = {
    "clifford+t": ("h", "x", "s", "sdg", "t", "tdg", "z", "cx"),
    "nam": ("h", "x", "rz", "cx"),
    "ibm": ("rz", "sx", "x", "cx"),
}

# The gate names a basis may list (the gate table's names; id and CX also in qelib1's spelling). Of the rotations
# only rz: the table names each gate after the first one with its matrix, so that a p(pi/4) made here would be its
# t, and an ry(0.3) the u3(0.3,0,0) of an earlier program; no other gate has the matrix of an rz by an angle in
# (-pi, pi].
KNOWN = frozenset({"i", "h", "x", "y", "z", "s", "sdg", "t", "tdg", "sx", "sxdg", "rz", "cx", "cz", "cy", "cs",
                   "csdg", "swap"})
ALIASES = {"id": "i", "CX": "cx"}

# Angles closer than this to a multiple of pi/4 (or to 0) are taken as that multiple where the basis has no rotation
# by any angle: about the gate table's resolution (it holds matrices that differ by less than 2^-24 as one gate, so
# the angles of a gate it gives back may be that far from the ones written).
SNAP = 1e-7
# Where it has one, only rounding is forgiven, and the rotation keeps its exact angle.
ROUNDING = 1e-12
PI = math.pi

# Phase gates by their phase in eighths of a turn, in the order a shortest product is looked for.
PHASES = (("s", 2), ("sdg", 6), ("t", 1), ("tdg", 7), ("z", 4))

# The two-qubit gates in cx and primitive one-qubit gates: (name, qubits) with 0 the first qubit, 1 the second.
TWO_QUBIT: dict[str, tuple[tuple[str, tuple[int, ...]], ...]] = {
    "cx": (("cx", (0, 1)),),
    "cz": (("h", (1,)), ("cx", (0, 1)), ("h", (1,))),
    "cy": (("sdg", (1,)), ("cx", (0, 1)), ("s", (1,))),
    "swap": (("cx", (0, 1)), ("cx", (1, 0)), ("cx", (0, 1))),
    "cs": (("t", (0,)), ("t", (1,)), ("cx", (0, 1)), ("tdg", (1,)), ("cx", (0, 1))),
    "csdg": (("tdg", (0,)), ("tdg", (1,)), ("cx", (0, 1)), ("t", (1,)), ("cx", (0, 1))),
}

# A gate's rewriting: the gates with the positions of their qubits among the gate's own.
Template = list[tuple[Gate, tuple[int, ...]]]


def basis_names(basis: Union[str, Sequence[str]]) -> tuple[str, frozenset[str]]:
    """The basis as (how messages name it, its gate names in the gate table's spelling)."""
    if isinstance(basis, str):
        key = basis.strip().lower()
        if key in BASES:
            return key, frozenset(BASES[key])
        basis = basis.split(",")
    names = [n.strip() for n in basis]
    if not names or not all(names):
        raise ValueError(f"a basis lists gate names, got {list(basis)!r}")
    out = set()
    for n in names:
        n = ALIASES.get(n, n)
        if n not in KNOWN:
            raise ValueError(f"unknown gate {n!r} in the basis; a basis lists gates of {', '.join(sorted(KNOWN))}")
        out.add(n)
    return ",".join(names), frozenset(out)


def _norm(angle: float) -> float:
    """The angle in (-pi, pi]."""
    a = math.remainder(angle, 2 * PI)
    return PI if a <= -PI + ROUNDING else a


def _eighths(angle: float, eps: float) -> int | None:
    """The angle as a multiple of pi/4 (0..7), or None."""
    k = round(angle / (PI / 4))
    return k % 8 if abs(angle - k * PI / 4) < eps else None


def euler_zxz(m: "np.ndarray", eps: float = ROUNDING) -> list[tuple[float, float, float]]:
    """Angles (a, b, c) with m = Rz(a) Rx(b) Rz(c) up to a global phase, each in (-pi, pi]: the choices that can
    differ in length once written (where b is 0 only the sum a + c counts, where b is pi only the difference; b
    closer than `eps` to either is taken as it)."""
    det = m[0, 0] * m[1, 1] - m[0, 1] * m[1, 0]
    v = m / cmath.sqrt(det)
    # v = [[cos(b/2) e^{-is}, -i sin(b/2) e^{-id}], [-i sin(b/2) e^{id}, cos(b/2) e^{is}]], s = (a+c)/2, d = (a-c)/2
    cos_b, sin_b = abs(v[1, 1]), abs(v[1, 0])
    b = 2 * math.atan2(sin_b, cos_b)
    if b < eps:
        return [(_norm(2 * cmath.phase(v[1, 1])), 0.0, 0.0)]
    if b > PI - eps:
        d = _norm(2 * cmath.phase(1j * v[1, 0]))
        return [(0.0, PI, _norm(-d)), (d, PI, 0.0)]
    s, d = cmath.phase(v[1, 1]), cmath.phase(1j * v[1, 0])
    a, c = s + d, s - d
    # Rz(a+pi) Rx(-b) Rz(c+pi) is the same rotation.
    return [(_norm(a), b, _norm(c)), (_norm(a + PI), _norm(-b), _norm(c + PI))]


class Translator:
    """Rewrites gates into one basis; each gate's rewriting is found once."""

    def __init__(self, names: frozenset[str]):
        self.names = names
        self.eps = ROUNDING if "rz" in names else SNAP
        self.templates: dict[Gate, Template | None] = {}
        # Shortest products of the basis's phase gates, by eighths of a turn.
        self.phase_words: dict[int, list[Gate]] = {0: []}
        steps = [(qasm.named_gate(n), k) for n, k in PHASES if n in names]
        frontier = [0]
        while frontier:
            nxt = []
            for k in frontier:
                for gate, step in steps:
                    j = (k + step) % 8
                    if j not in self.phase_words:
                        self.phase_words[j] = self.phase_words[k] + [gate]
                        nxt.append(j)
            frontier = nxt

    # -- one-qubit pieces: each a list of gates in circuit order, or None when the basis cannot write it --

    def rotation(self, name: str, *angles: float) -> list[Gate]:
        texts = [qasm.angle_text(a) for a in angles]
        try:
            gate = qasm.param_gate(name, texts)
        except InternalFailure as e:
            raise ValueError(f"cannot make the gate {name}({','.join(texts)}): {e}") from None
        # The table takes a rotation by a tiny angle for the identity.
        return [] if gate.name == "i" else [gate]

    def z_rotation(self, angle: float) -> list[Gate] | None:
        """Rz(angle) up to phase."""
        if abs(angle) < self.eps:
            return []
        k = _eighths(angle, self.eps)
        if k is not None and len(self.phase_words.get(k, ())) == 1:
            return self.phase_words[k]
        if "rz" in self.names:
            return self.rotation("rz", angle)
        return None if k is None else self.phase_words.get(k)

    def x_rotation(self, angle: float) -> list[Gate] | None:
        """Rx(angle) up to phase."""
        if abs(angle) < self.eps:
            return []
        forms: list[list[Gate]] = []
        if abs(angle - PI) < self.eps and "x" in self.names:
            forms.append([qasm.named_gate("x")])
        quarter = round(angle / (PI / 2))
        if abs(angle - quarter * PI / 2) < self.eps:
            for name, step in (("sx", 1), ("sxdg", 3)):
                if name in self.names:
                    forms.append([qasm.named_gate(name)] * ((quarter * step) % 4))
        if "h" in self.names:
            z = self.z_rotation(angle)
            if z is not None:
                h = qasm.named_gate("h")
                forms.append([h, *z, h])
        return min(forms, key=len) if forms else None

    def one_qubit(self, m: "np.ndarray") -> list[Gate] | None:
        forms: list[list[Gate]] = []
        zxz = euler_zxz(m, self.eps)
        for a, b, c in zxz:
            za, xb, zc = self.z_rotation(a), self.x_rotation(b), self.z_rotation(c)
            if za is not None and xb is not None and zc is not None:
                forms.append(zc + xb + za)
            if abs(b - PI / 2) < self.eps and "h" in self.names:
                # H = Rz(pi/2) Rx(pi/2) Rz(pi/2) up to phase: one h where h rz h would stand.
                za, zc = self.z_rotation(_norm(a - PI / 2)), self.z_rotation(_norm(c - PI / 2))
                if za is not None and zc is not None:
                    forms.append(zc + [qasm.named_gate("h")] + za)
        # Rz(a) Rx(b) Rz(c) = Rz(phi) Ry(theta) Rz(lambda) with phi = a - pi/2, theta = b, lambda = c + pi/2; then
        # U3(theta, phi, lambda) = Rz(phi + pi) SX Rz(theta + pi) SX Rz(lambda), and as SX = Z SXdg Z, = Rz(phi)
        # SXdg Rz(theta + pi) SXdg Rz(lambda + pi), up to phase.
        a, b, c = zxz[0]
        phi, theta, lam = a - PI / 2, b, c + PI / 2
        for name, angles in (("sx", (lam, theta + PI, phi + PI)), ("sxdg", (lam + PI, theta + PI, phi))):
            if name in self.names:
                parts = [self.z_rotation(_norm(angle)) for angle in angles]
                first, middle, last = parts
                if first is not None and middle is not None and last is not None:
                    half = qasm.named_gate(name)
                    forms.append(first + [half] + middle + [half] + last)
        return min(forms, key=len) if forms else None

    # -- whole gates --

    def template(self, gate: Gate) -> Template | None:
        """The gate in the basis, or None when the basis cannot write it."""
        if gate in self.templates:
            return self.templates[gate]
        out: Template | None
        if gate.name in self.names:
            out = [(gate, tuple(range(gate.nqargs)))]
        elif gate.nqargs == 1:
            gates = self.one_qubit(gate.matrix)
            out = None if gates is None else [(g, (0,)) for g in gates]
        elif gate.nqargs == 2 and gate.name in TWO_QUBIT:
            out = self.two_qubit(TWO_QUBIT[gate.name])
        else:
            out = None
        self.templates[gate] = out
        return out

    def two_qubit(self, form: tuple[tuple[str, tuple[int, ...]], ...]) -> Template | None:
        out: Template = []
        for name, qubits in form:
            if name == "cx" and "cx" not in self.names:
                if "cz" not in self.names:
                    return None
                inner = self.template(qasm.named_gate("h"))
                if inner is None:
                    return None
                hs: Template = [(g, (qubits[1],)) for g, _ in inner]
                out += hs + [(qasm.named_gate("cz"), qubits)] + hs
                continue
            inner = self.template(qasm.named_gate(name))
            if inner is None:
                return None
            out += [(g, tuple(qubits[j] for j in local)) for g, local in inner]
        return out


def _describe(program: qasm.Program, index: int, instr: qasm.GateOp) -> str:
    names = [f"{reg}[{i}]" for reg, size in program.qregs for i in range(size)]
    args = ",".join(names[q] if q < len(names) else str(q) for q in qasm.qubits_of(instr))
    return f"gate {index} of the program (counting from 0), {qasm.qasm_name(instr.gate)} {args},"


def to_basis(program: qasm.Program, basis: Union[str, Sequence[str]]) -> qasm.Program:
    """The program with every gate rewritten into the basis, exactly up to a global phase of the whole program;
    gates already in the basis, barriers and measurements stay as they are. ValueError names the first gate that
    the basis cannot write."""
    label, names = basis_names(basis)
    translator = Translator(names)
    ops: list[qasm.GateOp | qasm.Barrier | qasm.Measure] = []
    index = 0
    for op in program.ops:
        if not isinstance(op, qasm.GATE_OPS):
            ops.append(op)
            continue
        template = translator.template(op.gate)
        if template is None:
            where = _describe(program, index, op)
            if label == "clifford+t":
                raise ValueError(f"{where} cannot be written in the clifford+t basis ({', '.join(BASES[label])}): "
                                 f"its angles are not multiples of pi/4; the nam basis holds any angle")
            raise ValueError(f"{where} cannot be written in the basis {label}")
        if len(template) == 1 and template[0][0] == op.gate:
            ops.append(op)
        else:
            qs = qasm.qubits_of(op)
            ops.extend(qasm.make_op(g, [qs[j] for j in local]) for g, local in template)
        index += 1
    return qasm.Program(list(program.qregs), list(program.cregs), ops, program.expanded)


def default_basis(program: qasm.Program) -> str | None:
    """The basis a program read with expansions is written in: None when the reader kept every gate as written;
    ibm when it uses sx or sxdg and no h; else clifford+t when that holds every gate (all angles multiples of pi/4),
    else nam."""
    if not program.expanded:
        return None
    gates = {op.gate for op in program.ops if isinstance(op, qasm.GATE_OPS)}
    names = {g.name for g in gates}
    if names & {"sx", "sxdg"} and "h" not in names:
        return "ibm"
    translator = Translator(frozenset(BASES["clifford+t"]))
    if all(translator.template(g) is not None for g in gates):
        return "clifford+t"
    return "nam"
