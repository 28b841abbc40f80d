"""Whole programs: OpenQASM 2.0 text in and out.

A `Program` is a circuit on any number of qubits (up to 255, what a compact instruction addresses) over the gates of
morvane's gate table, with the registers, barriers and final measurements of the text it was read from, so that it
can be written back as the same kind of program. Registers are flattened in the order they are declared.

The reader takes qelib1.inc's gates, the gates Qiskit and MQT Bench write beside them, and the file's own `gate`
definitions. A program holds only primitive gates (PRIMITIVES); every other gate is replaced in place by its
definition, exact up to a global phase.
"""

from __future__ import annotations

import cmath
import functools
import math
import os
import re
from dataclasses import dataclass, field
from typing import Callable, Iterable, Sequence, Union, cast

import numpy as np

from .morvane import Gate, Instr, InternalFailure

# Qubits an `Instr` addresses (0 to 254); wider programs hold `WideOp` for gates on the others.
INSTR_QUBITS = 255
MAX_QUBITS = 65536
# What a program may expand to, counted before any gate is made: nested definitions grow exponentially.
MAX_GATES = 50_000_000

# qelib1 names of gates without parameters, as the gate table names them.
PLAIN_GATES = {"id": "i", "h": "h", "x": "x", "y": "y", "z": "z", "s": "s", "sdg": "sdg", "t": "t", "tdg": "tdg",
               "sx": "sx", "sxdg": "sxdg", "cx": "cx", "CX": "cx", "cz": "cz", "cy": "cy", "cs": "cs",
               "csdg": "csdg", "swap": "swap"}
# Gates with parameters: their parameter count.
PARAM_GATES = {"rz": 1, "p": 1, "u1": 1, "rx": 1, "ry": 1, "u2": 2, "u3": 3, "U": 3}
# The gates a program holds, by the gate table's names (parameterised ones by their name alone). The table has its
# own names for p(pi/8) and p(-pi/8), and gives them to any gate with their matrices.
PRIMITIVES = frozenset(PLAIN_GATES.values()) | {"rz", "p", "u1", "rx", "ry", "u2", "u3", "t1/2", "tdg1/2"}
# The table's names written back in qelib1's spelling.
QASM_NAMES = {"i": "id", "t1/2": "p(pi/8)", "tdg1/2": "p(-pi/8)"}
UNSUPPORTED = {"opaque": "opaque gates are not supported",
               "if": "conditional operations ('if') are not supported", "reset": "reset is not supported"}
# Words that name statements or constants, so no gate or parameter can take them.
RESERVED = frozenset({"OPENQASM", "include", "qreg", "creg", "gate", "opaque", "barrier", "measure", "reset", "if",
                      "U", "CX", "pi", "sin", "cos", "tan", "exp", "ln", "sqrt"})
_NOT_IN_BODIES = RESERVED - {"U", "CX"}

# The square root of X and its inverse, which the table has no name for: made once, on first use.
_SQRT_X = {"sx": [[0.5 + 0.5j, 0.5 - 0.5j], [0.5 - 0.5j, 0.5 + 0.5j]],
           "sxdg": [[0.5 - 0.5j, 0.5 + 0.5j], [0.5 + 0.5j, 0.5 - 0.5j]]}


@functools.cache
def named_gate(name: str) -> Gate:
    """The primitive gate without parameters of a qelib1 name (`id`, `h`, `sx`, `cx`, ...)."""
    table_name = PLAIN_GATES[name]
    if table_name in _SQRT_X:
        return Gate(table_name, [], np.array(_SQRT_X[table_name], dtype=complex))
    gate = Gate.from_name(table_name)
    assert gate is not None
    return gate


def _unitary_of(name: str, args: Sequence[float]) -> list[list[complex]]:
    """qelib1's matrix of a gate with parameters (rz and friends up to the global phase qelib1 gives them)."""
    e = cmath.exp
    if name == "rz":
        (theta,) = args
        return [[e(-0.5j * theta), 0], [0, e(0.5j * theta)]]
    if name in ("p", "u1"):
        (lam,) = args
        return [[1, 0], [0, e(1j * lam)]]
    if name == "rx":
        (theta,) = args
        c, s = math.cos(theta / 2), math.sin(theta / 2)
        return [[c, -1j * s], [-1j * s, c]]
    if name == "ry":
        (theta,) = args
        c, s = math.cos(theta / 2), math.sin(theta / 2)
        return [[c, -s], [s, c]]
    if name == "u2":
        phi, lam = args
        r = 1 / math.sqrt(2)
        return [[r, -r * e(1j * lam)], [r * e(1j * phi), r * e(1j * phi) * e(1j * lam)]]
    theta, phi, lam = args  # u3 and U
    c, s = math.cos(theta / 2), math.sin(theta / 2)
    # e^{i phi} e^{i lam}, not e^{i (phi + lam)}: beside a large angle the sum loses the other one, and the matrix its
    # unitarity.
    return [[c, -e(1j * lam) * s], [e(1j * phi) * s, e(1j * phi) * e(1j * lam) * c]]


def _matrix(rows: list[list[complex]]) -> "np.ndarray":
    m = np.array(rows, dtype=complex)
    # Entries that are zero up to rounding are stored as zero, so that equal gates meet in the gate table.
    m.real[abs(m.real) < 1e-15] = 0.0
    m.imag[abs(m.imag) < 1e-15] = 0.0
    return m


def param_gate(name: str, texts: Sequence[str]) -> Gate:
    """The gate `name(texts...)` of qelib1, registered in the gate table under that name when it is new."""
    values = [evaluate_expression(t) for t in texts]
    return Gate(name, list(texts), _matrix(_unitary_of(name, values)))


class QasmError(ValueError):
    """Bad OpenQASM input: the message starts with the line and column."""

    def __init__(self, line: int, column: int, message: str, source: str | None = None):
        where = f"{source}:" if source else ""
        super().__init__(f"{where}line {line}, column {column}: {message}")
        self.line, self.column = line, column


@dataclass(frozen=True)
class Measure:
    qubit: int
    creg: str
    index: int


@dataclass(frozen=True)
class Barrier:
    qubits: tuple[int, ...]


@dataclass(frozen=True, slots=True)
class WideOp:
    """A gate on qubits an `Instr` cannot address (its qubits in order, any of them 255 or above): what programs of
    more than 255 qubits hold for such gates. The optimizer takes them in runs relabelled onto fewer qubits."""

    gate: Gate
    qargs: tuple[int, ...]

    def __str__(self) -> str:
        return f"{self.gate}({', '.join(map(str, self.qargs))})"


# What a program holds for a gate.
GateOp = Union[Instr, WideOp]
GATE_OPS = (Instr, WideOp)


def make_op(gate: Gate, qubits: Sequence[int]) -> GateOp:
    """The gate on the qubits: an `Instr` where it addresses them, else a `WideOp`."""
    return gate(*qubits) if max(qubits) < INSTR_QUBITS else WideOp(gate, tuple(qubits))


def _instr(gate: Gate, qubits: Sequence[int]) -> GateOp:
    return gate(*qubits)


def _op_key(op: "GateOp | Barrier | Measure") -> object:
    return (op.gate, qubits_of(op)) if isinstance(op, GATE_OPS) else op


@dataclass(eq=False)
class Program:
    """A whole program: registers, then gates (`Instr`, or `WideOp` on qubits from 255 on), barriers and final
    measurements in program order.

    Qubits are numbered across the quantum registers in declaration order. A barrier is a wall that no optimization
    moves a gate across; a measurement comes after the last gate on its qubit.
    """

    qregs: list[tuple[str, int]] = field(default_factory=list)
    cregs: list[tuple[str, int]] = field(default_factory=list)
    ops: list[GateOp | Barrier | Measure] = field(default_factory=list)
    # Whether the reader replaced any gate by others (a definition of the file's or a gate that is not primitive).
    expanded: bool = False

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Program):
            return NotImplemented
        return (self.qregs == other.qregs and self.cregs == other.cregs and
                [_op_key(op) for op in self.ops] == [_op_key(op) for op in other.ops])

    @property
    def nqubits(self) -> int:
        return sum(size for _, size in self.qregs)

    @staticmethod
    def from_qasm(text: str, source: str | None = None, max_gates: int = MAX_GATES) -> "Program":
        """Reads OpenQASM 2.0 text; bad input, and a program that expands to more than `max_gates` gates, raise
        ValueError naming the line and column."""
        return _Parser(text, source, max_gates).parse()

    @staticmethod
    def from_file(path: str | os.PathLike[str]) -> "Program":
        with open(path, encoding="utf-8") as f:
            return Program.from_qasm(f.read(), os.fspath(path))

    def gates(self) -> list[GateOp]:
        return [op for op in self.ops if isinstance(op, GATE_OPS)]

    def segments(self) -> list[list[GateOp]]:
        """The gates between walls: each barrier ends one segment; the measurements stand after the last one."""
        out: list[list[GateOp]] = [[]]
        for op in self.ops:
            if isinstance(op, Barrier):
                out.append([])
            elif isinstance(op, GATE_OPS):
                out[-1].append(op)
        return out

    def with_segments(self, segments: Sequence[Sequence[GateOp]]) -> "Program":
        """This program with the gates of each segment replaced, barriers and measurements kept in place."""
        walls = [op for op in self.ops if isinstance(op, Barrier)]
        if len(segments) != len(walls) + 1:
            raise ValueError(f"expected {len(walls) + 1} segments, got {len(segments)}")
        ops: list[GateOp | Barrier | Measure] = list(segments[0])
        for wall, seg in zip(walls, segments[1:]):
            ops.append(wall)
            ops.extend(seg)
        ops.extend(op for op in self.ops if isinstance(op, Measure))
        return Program(list(self.qregs), list(self.cregs), ops, self.expanded)

    def counts(self) -> dict[str, object]:
        """Gates, gates per name, T-count (t, tdg and phase rotations by odd multiples of pi/4), two-qubit gates,
        and depth (the longest chain of gates that share qubits)."""
        per_gate: dict[Gate, int] = {}
        level = [0] * self.nqubits
        for g in self.ops:
            if not isinstance(g, GATE_OPS):
                continue
            gate = g.gate
            per_gate[gate] = per_gate.get(gate, 0) + 1
            qs = qubits_of(g)
            d = 1 + max(level[q] for q in qs)
            for q in qs:
                level[q] = d
        per_name: dict[str, int] = {}
        tcount = two = 0
        for gate, n in per_gate.items():
            name = str(gate)
            per_name[name] = per_name.get(name, 0) + n
            tcount += n * is_t_like(gate)
            two += n * (gate.nqargs == 2)
        return {"gates": sum(per_name.values()), "per_gate": dict(sorted(per_name.items())), "t": tcount,
                "two_qubit": two, "depth": max(level, default=0)}

    def to_qasm(self) -> str:
        names = [(reg, i) for reg, size in self.qregs for i in range(size)]

        def arg(q: int) -> str:
            reg, i = names[q]
            return f"{reg}[{i}]"

        lines = ["OPENQASM 2.0;", 'include "qelib1.inc";']
        lines += [f"qreg {reg}[{size}];" for reg, size in self.qregs]
        lines += [f"creg {reg}[{size}];" for reg, size in self.cregs]
        for op in self.ops:
            if isinstance(op, Barrier):
                lines.append("barrier " + ",".join(arg(q) for q in op.qubits) + ";")
            elif isinstance(op, Measure):
                lines.append(f"measure {arg(op.qubit)} -> {op.creg}[{op.index}];")
            else:
                lines.append(f"{qasm_name(op.gate)} " + ",".join(arg(q) for q in qubits_of(op)) + ";")
        return "\n".join(lines) + "\n"

    def write(self, path: str | os.PathLike[str]) -> None:
        with open(path, "w", encoding="utf-8") as f:
            f.write(self.to_qasm())


def qubits_of(instr: GateOp) -> tuple[int, ...]:
    if isinstance(instr, WideOp):
        return instr.qargs
    return tuple(q for q in instr.qargs if q != 255)


_NAMES: dict[Gate, str] = {}


def qasm_name(gate: Gate) -> str:
    """The gate as an OpenQASM 2.0 statement writes it: a text that reads back as this gate of the table."""
    text = _NAMES.get(gate)
    if text is None:
        name = QASM_NAMES.get(gate.name, gate.name)
        # The table's built-in rz(pi/3), rz(pi/16) and their kin are phase gates, diag(1, e^{i angle}).
        if name == "rz" and gate.matrix[0, 0] == 1:
            name = "p"
        if name.endswith("\u2020"):
            text = _adjoint_text(gate, name[:-1])
        else:
            text = f"{name}({','.join(gate.params)})" if gate.params else name
        _NAMES[gate] = text
    return text


def _adjoint_text(gate: Gate, name: str) -> str:
    """A gate the table made as the adjoint of another (named with a dagger, which OpenQASM has no word for),
    written as the gate it is: a rotation by the opposite angle, else u3 of its matrix (up to a global phase)."""
    values = [evaluate_expression(p) for p in gate.params]
    if name in ("rz", "rx", "ry", "p", "u1") and len(values) == 1:
        return f"{name}({angle_text(-values[0])})"
    if gate.nqargs != 1:
        raise ValueError(f"gate {gate} has no OpenQASM 2.0 form")
    m = gate.matrix
    theta = 2 * math.atan2(abs(m[1, 0]), abs(m[0, 0]))
    if abs(m[1, 0]) < 1e-12:  # diagonal: only phi + lambda counts
        phi, lam = 0.0, cmath.phase(m[1, 1] / m[0, 0])
    elif abs(m[0, 0]) < 1e-12:  # anti-diagonal: only phi - lambda counts
        phi, lam = cmath.phase(-m[1, 0] / m[0, 1]), 0.0
    else:
        alpha = cmath.phase(m[0, 0])
        phi, lam = cmath.phase(m[1, 0]) - alpha, cmath.phase(-m[0, 1]) - alpha
    return f"u3({','.join(angle_text(v) for v in (theta, phi, lam))})"


def phase_angle(gate: Gate) -> float | None:
    """The relative phase of a one-qubit diagonal gate, in (-pi, pi]; None for any other gate."""
    if gate.nqargs != 1:
        return None
    m = gate.matrix
    if abs(m[0, 1]) > 1e-12 or abs(m[1, 0]) > 1e-12:
        return None
    return cmath.phase(m[1, 1] / m[0, 0])


def is_t_like(gate: Gate) -> bool:
    angle = phase_angle(gate)
    if angle is None:
        return False
    k = angle / (math.pi / 4)
    return abs(k - round(k)) < 1e-9 and round(k) % 2 == 1


# ---- angles as text ------------------------------------------------------------------------------------------------


def angle_text(value: float) -> str:
    """An angle as parameter text: `pi/4`, `-3*pi/8`, `pi`, `0` for a multiple k*pi/2^j (j <= 10, within 1e-12, up to
    64*pi), `repr(value)` for any other; both read back as the angle."""
    if math.isfinite(value) and abs(value) <= 64 * math.pi:
        for j in range(11):
            k = round(value * (1 << j) / math.pi)
            if abs(value - k * math.pi / (1 << j)) <= 1e-12:
                if k == 0:
                    return "0"
                sign = "-" if k < 0 else ""
                factor = "" if abs(k) == 1 else f"{abs(k)}*"
                return f"{sign}{factor}pi" + (f"/{1 << j}" if j else "")
    return repr(float(value))


# ---- parameter expressions ---------------------------------------------------------------------------------------

# One token per match (group 1); a match without it is space or a comment. Any character that starts no token is a
# token of its own, refused where the grammar meets it.
_TOKENS = re.compile(r"""(?:\s|//[^\n]*)+|(
    (?:[0-9]+\.[0-9]*|\.[0-9]+)(?:[eE][-+]?[0-9]+)? | [0-9]+(?:[eE][-+]?[0-9]+)? |
    [A-Za-z_][A-Za-z0-9_]* | "[^"\n]*" | -> | == | .)""", re.S | re.A | re.X)
_ID_START = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_")
_NUMBER_START = frozenset("0123456789.")
_SYMBOLS = frozenset(";,[](){}+-*/^") | {"->", "=="}


def _tokens(text: str) -> list[str]:
    """The tokens of `text`, then "" for its end."""
    out = [t for t in _TOKENS.findall(text) if t]
    out.append("")
    return out


def _is_id(tok: str) -> bool:
    return tok[:1] in _ID_START


def _is_number(tok: str) -> bool:
    return tok[:1] in _NUMBER_START and tok != "."


def _is_int(tok: str) -> bool:
    return tok.isascii() and tok.isdigit()


def _is_stray(tok: str) -> bool:
    return bool(tok) and not (_is_id(tok) or _is_number(tok) or tok in _SYMBOLS or tok[0] == '"')


_FUNCTIONS = {"sin": math.sin, "cos": math.cos, "tan": math.tan, "exp": math.exp, "ln": math.log, "sqrt": math.sqrt}
# Binding strength of the operators (unary minus between the products and the power, as OpenQASM 2 has it) and
# whether they group to the right.
_PRECEDENCE = {"+": 1, "-": 1, "*": 2, "/": 2, "neg": 3, "^": 4}
_RIGHT = frozenset({"neg", "^"})

# A compiled expression: its operations in postfix order. A float is a constant, an int the enclosing definition's
# parameter of that index, a string an operator or a function.
Compiled = tuple[Union[float, int, str], ...]


class ExpressionError(ValueError):
    """A parameter expression that is malformed or has no real value; `token` is the index of the token at fault
    (None: the expression as a whole)."""

    def __init__(self, message: str, token: int | None = None):
        super().__init__(message)
        self.token = token


def expression_text(tokens: Sequence[str]) -> str:
    """The tokens as one text, spaced only where two of them would otherwise read as one."""
    out: list[str] = []
    for tok in tokens:
        if out and out[-1][-1:].isalnum() and tok[:1].isalnum():
            out.append(" ")
        out.append(tok)
    return "".join(out)


def compile_expression(tokens: Sequence[str], names: dict[str, int] | None = None) -> Compiled:
    """Postfix form of the expression in `tokens`, with `names` the parameters in scope (by index); parsed without
    recursion, so that no depth of nesting exhausts the stack. An expression without parameters is folded to its
    value."""
    text = expression_text(tokens)

    def bad(why: str = "", token: int | None = None) -> ExpressionError:
        return ExpressionError(f"bad parameter expression {text!r}" + (f": {why}" if why else ""), token)

    out: list[float | int | str] = []
    stack: list[str] = []
    operand = True  # whether an operand comes next
    variable = False
    for k, tok in enumerate(tokens):
        if _is_number(tok):
            if not operand:
                raise bad()
            try:
                value = float(tok)
            except ValueError:
                raise bad() from None
            if not math.isfinite(value):
                raise bad(f"{tok} is too large")
            out.append(value)
            operand = False
        elif _is_id(tok):
            if not operand:
                raise bad()
            if tok == "pi":
                out.append(math.pi)
                operand = False
            elif tok in _FUNCTIONS:
                if k + 1 >= len(tokens) or tokens[k + 1] != "(":
                    raise bad(f"{tok} needs its argument in parentheses", k)
                stack.append(tok)
            elif names is not None and tok in names:
                out.append(names[tok])
                operand, variable = False, True
            else:
                raise bad(f"unknown name {tok!r}", k)
        elif tok == "(":
            if not operand:
                raise bad()
            stack.append(tok)
        elif tok == ")":
            if operand:
                raise bad()
            while stack and stack[-1] != "(":
                out.append(stack.pop())
            if not stack:
                raise bad("unbalanced parentheses")
            stack.pop()
            if stack and stack[-1] in _FUNCTIONS:
                out.append(stack.pop())
        elif tok in _PRECEDENCE:
            if operand:
                if tok == "-":
                    stack.append("neg")
                elif tok != "+":
                    raise bad()
                continue
            rank = _PRECEDENCE[tok]
            while stack and stack[-1] in _PRECEDENCE and (
                    _PRECEDENCE[stack[-1]] > rank or (_PRECEDENCE[stack[-1]] == rank and tok not in _RIGHT)):
                out.append(stack.pop())
            stack.append(tok)
            operand = True
        else:
            raise bad()
    if operand:
        raise bad()
    while stack:
        op = stack.pop()
        if op == "(":
            raise bad("unbalanced parentheses")
        out.append(op)
    compiled = tuple(out)
    if variable:
        return compiled
    return (evaluate_compiled(compiled, (), text),)


def evaluate_compiled(compiled: Compiled, values: Sequence[float], text: str = "") -> float:
    """The value of a compiled expression with the given parameter values; ExpressionError when it has none."""
    if len(compiled) == 1:
        only = compiled[0]
        return values[only] if type(only) is int else float(only)
    stack: list[float] = []
    for op in compiled:
        if type(op) is float:
            stack.append(op)
            continue
        if type(op) is int:
            stack.append(values[op])
            continue
        assert isinstance(op, str)
        try:
            if op == "neg":
                stack[-1] = -stack[-1]
                continue
            if op in _FUNCTIONS:
                stack[-1] = _FUNCTIONS[op](stack[-1])
            else:
                b = stack.pop()
                a = stack[-1]
                if op == "+":
                    r = a + b
                elif op == "-":
                    r = a - b
                elif op == "*":
                    r = a * b
                elif op == "/":
                    if b == 0:
                        raise ExpressionError(f"division by zero in {text!r}")
                    r = a / b
                else:
                    p = a ** b
                    if isinstance(p, complex):
                        raise ExpressionError(f"bad parameter expression {text!r}: {a:g}^{b:g} is not real")
                    r = float(p)
                stack[-1] = r
        except (OverflowError, ZeroDivisionError, ValueError) as e:
            if isinstance(e, ExpressionError):
                raise
            raise ExpressionError(f"bad parameter expression {text!r}: {op} has no real value there") from None
        if not math.isfinite(stack[-1]):
            raise ExpressionError(f"bad parameter expression {text!r}: the value overflows")
    return stack[0]


def evaluate_expression(text: str) -> float:
    """The value of a constant parameter expression: numbers, pi, + - * / ^, unary minus, parentheses and the
    functions sin cos tan exp ln sqrt."""
    tokens = _tokens(text)[:-1]
    return evaluate_compiled(compile_expression(tokens), (), text.strip())


# ---- the reader ----------------------------------------------------------------------------------------------------


@dataclass(frozen=True)
class _Rotation:
    """A primitive gate with parameters: the gate table's name for it and its parameter count."""
    name: str
    nparams: int


# One gate of a definition's body: the kind (0: a gate without parameters, 1: a rotation, 2: a definition), what it
# applies, the indices of its qubits among the definition's, its compiled parameters and their texts.
_Item = tuple[int, Union[Gate, _Rotation, "_Definition"], tuple[int, ...], tuple[Compiled, ...], tuple[str, ...]]


@dataclass(eq=False)
class _Definition:
    name: str
    nparams: int
    nqubits: int
    body: list[_Item]
    count: int  # primitive gates in its expansion


_Target = Union[Gate, _Rotation, _Definition]
# Toffolis whose every other use takes the mirrored 7-T form.
_MIRRORED = {"ccz": "ccz_mirrored", "ccx": "ccx_mirrored"}

# Definitions expanding to at most this many gates are expanded once for each parameter values they are used with,
# while the kept expansions hold fewer gates in all than the second bound (distinct values seldom come back).
_SHARED_EXPANSION = 4096
_SHARED_IN_ALL = 1_000_000

# The gates that are not primitive, written in primitive gates (and the ones before them), exact up to a global
# phase. From qelib1.inc and Qiskit's definitions; c4x undoes its rc3x with rc3x's inverse written out.
PRELUDE = """
gate u0(gamma) a { id a; }
gate ch a,b { s b; h b; t b; cx a,b; tdg b; h b; sdg b; }
gate ccx a,b,c { h c; cx b,c; tdg c; cx a,c; t c; cx b,c; tdg c; cx a,c; t b; t c; h c; cx a,b; t a; tdg b; cx a,b; }
gate ccz a,b,c { cx b,c; tdg c; cx a,c; t c; cx b,c; tdg c; cx a,c; t b; t c; cx a,b; t a; tdg b; cx a,b; }
gate ccz_mirrored a,b,c { cx a,b; t b; tdg a; cx a,b; tdg c; tdg b; cx a,c; t c; cx b,c; tdg c; cx a,c; t c; cx b,c; }
gate ccx_mirrored a,b,c { h c; ccz_mirrored a,b,c; h c; }
gate cswap a,b,c { cx c,b; ccx a,b,c; cx c,b; }
gate crx(lambda) a,b { u1(pi/2) b; cx a,b; u3(-lambda/2,0,0) b; cx a,b; u3(lambda/2,-pi/2,0) b; }
gate cry(lambda) a,b { ry(lambda/2) b; cx a,b; ry(-lambda/2) b; cx a,b; }
gate crz(lambda) a,b { rz(lambda/2) b; cx a,b; rz(-lambda/2) b; cx a,b; }
gate cu1(lambda) a,b { u1(lambda/2) a; cx a,b; u1(-lambda/2) b; cx a,b; u1(lambda/2) b; }
gate cp(lambda) a,b { p(lambda/2) a; cx a,b; p(-lambda/2) b; cx a,b; p(lambda/2) b; }
gate cu3(theta,phi,lambda) c,t {
  u1((lambda+phi)/2) c; u1((lambda-phi)/2) t; cx c,t; u3(-theta/2,0,-(phi+lambda)/2) t; cx c,t; u3(theta/2,phi,0) t;
}
gate cu(theta,phi,lambda,gamma) c,t {
  p(gamma) c; p((lambda+phi)/2) c; p((lambda-phi)/2) t; cx c,t; u3(-theta/2,0,-(phi+lambda)/2) t; cx c,t;
  u3(theta/2,phi,0) t;
}
gate csx a,b { h b; cu1(pi/2) a,b; h b; }
gate rxx(theta) a,b { u3(pi/2,theta,0) a; h b; cx a,b; u1(-theta) b; cx a,b; h b; u2(-pi,pi-theta) a; }
gate rzz(theta) a,b { cx a,b; u1(theta) b; cx a,b; }
gate rzx(theta) a,b { h b; cx a,b; rz(theta) b; cx a,b; h b; }
gate ecr a,b { rzx(pi/4) a,b; x a; rzx(-pi/4) a,b; }
gate rccx a,b,c { h c; t c; cx b,c; tdg c; cx a,c; t c; cx b,c; tdg c; h c; }
gate rc3x a,b,c,d {
  h d; t d; cx c,d; tdg d; h d; cx a,d; t d; cx b,d; tdg d; cx a,d; t d; cx b,d; tdg d; h d; t d; cx c,d; tdg d; h d;
}
gate c3x a,b,c,d {
  h d; p(pi/8) a; p(pi/8) b; p(pi/8) c; p(pi/8) d; cx a,b; p(-pi/8) b; cx a,b; cx b,c; p(-pi/8) c; cx a,c;
  p(pi/8) c; cx b,c; p(-pi/8) c; cx a,c; cx c,d; p(-pi/8) d; cx b,d; p(pi/8) d; cx c,d; p(-pi/8) d; cx a,d;
  p(pi/8) d; cx c,d; p(-pi/8) d; cx b,d; p(pi/8) d; cx c,d; p(-pi/8) d; cx a,d; h d;
}
gate c3sqrtx a,b,c,d {
  h d; cu1(pi/8) a,d; h d; cx a,b; h d; cu1(-pi/8) b,d; h d; cx a,b; h d; cu1(pi/8) b,d; h d; cx b,c; h d;
  cu1(-pi/8) c,d; h d; cx a,c; h d; cu1(pi/8) c,d; h d; cx b,c; h d; cu1(-pi/8) c,d; h d; cx a,c; h d;
  cu1(pi/8) c,d; h d;
}
gate c4x a,b,c,d,e {
  h e; cu1(pi/2) d,e; h e; rc3x a,b,c,d; h e; cu1(-pi/2) d,e; h e;
  h d; t d; cx c,d; tdg d; h d; t d; cx b,d; tdg d; cx a,d; t d; cx b,d; tdg d; cx a,d; h d; t d; cx c,d; tdg d; h d;
  c3sqrtx a,b,c,e;
}
"""


@functools.cache
def _primitive_targets() -> dict[str, _Target]:
    targets: dict[str, _Target] = {name: named_gate(name) for name in PLAIN_GATES}
    for name, count in PARAM_GATES.items():
        targets[name] = _Rotation("u3" if name == "U" else name, count)
    targets["u"] = targets["U"]
    return targets


@functools.cache
def _known_targets() -> dict[str, _Target]:
    """Every gate a program may use without defining it: the primitives, then the prelude's definitions."""
    parser = _Parser("OPENQASM 2.0;" + PRELUDE, "prelude", MAX_GATES, _primitive_targets())
    parser.parse()
    return parser.targets


class _Parser:
    def __init__(self, text: str, source: str | None, max_gates: int,
                 targets: dict[str, _Target] | None = None):
        self.text = text
        self.source = source
        self.toks = _tokens(text)
        self.i = 0
        self.targets = dict(_known_targets() if targets is None else targets)
        self.defined: set[str] = set()  # the names the file defines
        self.toffolis: dict[tuple[frozenset[int], int | None], int] = {}  # Toffolis met so far, by qubits
        self.qregs: dict[str, tuple[int, int]] = {}
        self.cregs: dict[str, int] = {}
        self.program = Program()
        self.measured: set[int] = set()
        self.max_gates = max_gates
        self.total = 0  # gates of the program so far, counted before they are made
        self.rotations: dict[tuple[str, tuple[str, ...] | tuple[float, ...]], Gate] = {}
        self.expansions: dict[tuple[_Definition, tuple[float, ...]], list[tuple[Gate, int, int]]] = {}
        self.shared = 0  # gates in self.expansions
        # How a gate on qubits becomes an op: an Instr while every qubit declared so far is one an Instr addresses.
        self.make: Callable[[Gate, Sequence[int]], GateOp] = _instr

    # -- positions and errors --

    def position(self, k: int) -> tuple[int, int]:
        """Line and column of token `k` (found again on error only, so that reading keeps no positions)."""
        pos = len(self.text)
        if k < len(self.toks) - 1:
            seen = 0
            for m in _TOKENS.finditer(self.text):
                if m.group(1):
                    if seen == k:
                        pos = m.start(1)
                        break
                    seen += 1
        start = self.text.rfind("\n", 0, pos) + 1
        return self.text.count("\n", 0, pos) + 1, pos - start + 1

    def error(self, k: int, message: str) -> QasmError:
        line, column = self.position(k)
        return QasmError(line, column, message, self.source)

    def unexpected(self, k: int, what: str) -> QasmError:
        tok = self.toks[k]
        if _is_stray(tok):
            return self.error(k, f"unexpected character {tok!r}")
        found = "end of input" if not tok else repr(tok)
        return self.error(k, f"expected {what}, found {found}")

    def expect(self, text: str) -> int:
        k = self.i
        if self.toks[k] != text:
            raise self.unexpected(k, repr(text))
        self.i = k + 1
        return k

    def expect_id(self, what: str) -> int:
        k = self.i
        if not _is_id(self.toks[k]):
            raise self.unexpected(k, what)
        self.i = k + 1
        return k

    def expect_int(self, what: str) -> int:
        k = self.i
        if not _is_int(self.toks[k]):
            raise self.unexpected(k, what)
        self.i = k + 1
        return k

    # -- statements --

    def parse(self) -> Program:
        toks = self.toks
        if toks[0] != "OPENQASM":
            raise self.error(0, "expected 'OPENQASM 2.0;' first")
        if toks[1] not in ("2.0", "2"):
            raise self.error(1, f"unsupported OpenQASM version {toks[1]!r}; only 2.0 is read")
        self.i = 2
        self.expect(";")
        while toks[self.i]:
            self.statement()
        return self.program

    def statement(self) -> None:
        k = self.i
        word = self.toks[k]
        if not _is_id(word):
            raise self.unexpected(k, "a statement")
        self.i = k + 1
        if word in UNSUPPORTED:
            raise self.error(k, UNSUPPORTED[word])
        if word == "include":
            name = self.i
            if self.toks[name][:1] != '"':
                raise self.unexpected(name, "a file name in quotes")
            if self.toks[name] != '"qelib1.inc"':
                raise self.error(name, f"only qelib1.inc can be included, not {self.toks[name]}")
            self.i += 1
            self.expect(";")
        elif word in ("qreg", "creg"):
            self.register(word)
        elif word == "gate":
            self.definition()
        elif word == "barrier":
            qubits = [q for group in self.arguments() for q in group]
            self.expect(";")
            if len(set(qubits)) != len(qubits):
                raise self.error(k, "a qubit appears twice in the barrier")
            self.program.ops.append(Barrier(tuple(qubits)))
        elif word == "measure":
            self.measure(k)
        else:
            self.gate(k)

    def register(self, kind: str) -> None:
        name = self.toks[self.expect_id("a register name")]
        self.expect("[")
        size_k = self.expect_int("a register size")
        self.expect("]")
        self.expect(";")
        size = int(self.toks[size_k])
        if name in self.qregs or name in self.cregs:
            raise self.error(size_k - 2, f"register {name!r} is declared twice")
        if size == 0:
            raise self.error(size_k, "a register holds at least one bit")
        if kind == "qreg":
            start = self.program.nqubits
            if start + size > MAX_QUBITS:
                raise self.error(size_k, f"more than {MAX_QUBITS} qubits in all")
            self.qregs[name] = (start, size)
            self.program.qregs.append((name, size))
            if start + size > INSTR_QUBITS:
                self.make = make_op
        else:
            self.cregs[name] = size
            self.program.cregs.append((name, size))

    def index(self, size: int, name: str) -> int:
        """`[i]` after a register name, checked against its size."""
        self.i += 1
        k = self.expect_int("an index")
        self.expect("]")
        index = int(self.toks[k])
        if index >= size:
            raise self.error(k, f"index {index} is out of range for {name}[{size}]")
        return index

    def arguments(self) -> list[list[int]]:
        """Quantum arguments: each a qubit, or a whole register (as its qubits)."""
        toks = self.toks
        args: list[list[int]] = []
        while True:
            k = self.i
            name = toks[k]
            reg = self.qregs.get(name)
            if reg is None:
                if not _is_id(name):
                    raise self.unexpected(k, "a quantum register")
                raise self.error(k, f"unknown quantum register {name!r}")
            self.i = k + 1
            start, size = reg
            if toks[k + 1] == "[":
                args.append([start + self.index(size, name)])
            else:
                args.append(list(range(start, start + size)))
            if toks[self.i] != ",":
                return args
            self.i += 1

    def measure(self, k: int) -> None:
        qubits = self.arguments()
        if len(qubits) != 1:
            raise self.error(k, "measure takes one quantum argument")
        self.expect("->")
        name_k = self.expect_id("a classical register")
        name = self.toks[name_k]
        if name not in self.cregs:
            raise self.error(name_k, f"unknown classical register {name!r}")
        size = self.cregs[name]
        bits = [self.index(size, name)] if self.toks[self.i] == "[" else list(range(size))
        self.expect(";")
        if len(bits) != len(qubits[0]):
            raise self.error(k, "measure needs as many bits as qubits")
        for q, b in zip(qubits[0], bits):
            self.measured.add(q)
            self.program.ops.append(Measure(q, name, b))

    def parameters(self) -> list[tuple[int, list[str]]]:
        """The parameter expressions between the parentheses that start here, each as its first token's index and its
        tokens."""
        toks = self.toks
        params: list[tuple[int, list[str]]] = []
        self.i += 1
        first = self.i
        depth = 0
        while True:
            tok = toks[self.i]
            if not tok:
                raise self.error(self.i, "unclosed parameter list")
            if tok == "(":
                depth += 1
            elif tok == ")":
                if depth == 0:
                    break
                depth -= 1
            elif tok == "," and depth == 0:
                params.append((first, toks[first:self.i]))
                first = self.i + 1
            elif tok in (";", "{", "}"):
                raise self.unexpected(self.i, "')'")
            self.i += 1
        if self.i > first or params:
            params.append((first, toks[first:self.i]))
        self.i += 1
        return params

    def compile(self, where: int, tokens: list[str], names: dict[str, int] | None) -> Compiled:
        try:
            return compile_expression(tokens, names)
        except ExpressionError as e:
            raise self.error(where if e.token is None else where + e.token, str(e)) from None

    def gate(self, k: int) -> None:
        toks = self.toks
        name = toks[k]
        params = self.parameters() if toks[self.i] == "(" else []
        args = self.arguments()
        self.expect(";")
        target = self.targets.get(name)
        if target is None:
            raise self.error(k, f"unknown gate {name!r}")
        nparams = 0 if isinstance(target, Gate) else target.nparams
        if len(params) != nparams:
            raise self.error(k, f"gate {name!r} takes {nparams} parameter(s), got {len(params)}"
                             if nparams else f"gate {name!r} takes no parameters")
        nqubits = target.nqubits if isinstance(target, _Definition) else target.nqargs if isinstance(target, Gate) \
            else 1
        if len(args) != nqubits:
            raise self.error(k, f"gate {name!r} takes {nqubits} qubit(s), got {len(args)}")
        calls = self.broadcast(k, name, args)
        size = len(calls) * (target.count if isinstance(target, _Definition) else 1)
        if self.total + size > self.max_gates:
            raise self.error(k, f"the program expands to more than {self.max_gates:,} gates")
        self.total += size
        ops = self.program.ops
        if isinstance(target, Gate):
            ops.extend(self.make(target, qubits) for qubits in calls)
            return
        values = tuple(evaluate_compiled(self.compile(start, tokens, None), ()) for start, tokens in params)
        if isinstance(target, _Rotation):
            texts = tuple("".join(tokens) for _, tokens in params)
            gate = self.rotation(k, target.name, texts)
            ops.extend(self.make(gate, qubits) for qubits in calls)
            return
        self.program.expanded = True
        for qubits in calls:
            ops.extend(self.expand(k, self.polarity(name, target, qubits), qubits, values))

    def polarity(self, name: str, target: _Definition, qubits: tuple[int, ...]) -> _Definition:
        """The Toffoli to write on these qubits. A Toffoli is its own inverse, and so is its 7-T form read backwards
        with t and tdg swapped: every other Toffoli on the same controls and target takes that mirrored form, so
        that the T gates of a Toffoli and of the one that undoes it cancel instead of adding up to s and z."""
        if name not in _MIRRORED or name in self.defined:
            return target
        key = (frozenset(qubits), qubits[2] if name == "ccx" else None)
        count = self.toffolis[key] = self.toffolis.get(key, 0) + 1
        return target if count % 2 else cast(_Definition, self.targets[_MIRRORED[name]])

    def broadcast(self, k: int, name: str, args: list[list[int]]) -> list[tuple[int, ...]]:
        if all(len(a) == 1 for a in args):
            calls = [tuple(a[0] for a in args)]
        else:
            sizes = {len(a) for a in args if len(a) > 1}
            if len(sizes) > 1:
                raise self.error(k, "registers of different sizes in one gate")
            n = sizes.pop()
            calls = [tuple(a[i] if len(a) > 1 else a[0] for a in args) for i in range(n)]
        for qubits in calls:
            if len(set(qubits)) != len(qubits):
                raise self.error(k, f"gate {name!r} is given the same qubit twice")
            if self.measured and not self.measured.isdisjoint(qubits):
                raise self.error(k, "a gate follows a measurement on its qubit; measurements must come last")
        return calls

    def rotation(self, k: int, name: str, texts: tuple[str, ...] | tuple[float, ...]) -> Gate:
        """The rotation `name` by the given parameter texts, or by values written with angle_text."""
        key = (name, texts)
        gate = self.rotations.get(key)
        if gate is None:
            strings = [t if isinstance(t, str) else angle_text(t) for t in texts]
            try:
                gate = self.rotations[key] = param_gate(name, strings)
            except InternalFailure as e:
                raise self.error(k, f"cannot make the gate {name}({','.join(strings)}): {e}") from None
        return gate

    # -- definitions --

    def definition(self) -> None:
        toks = self.toks
        name_k = self.expect_id("a gate name")
        name = toks[name_k]
        if name in RESERVED:
            raise self.error(name_k, f"{name!r} is a reserved word and cannot name a gate")
        if name in self.defined:
            raise self.error(name_k, f"gate {name!r} is defined twice")
        declared: dict[str, int] = {}

        def declare(kind: str) -> list[str]:
            names: list[str] = []
            while True:
                k = self.expect_id(f"a {kind} name")
                arg = toks[k]
                if arg in RESERVED:
                    raise self.error(k, f"{arg!r} is a reserved word and cannot name a {kind}")
                if arg in declared:
                    raise self.error(k, f"{arg!r} is declared twice in the definition of {name!r}")
                declared[arg] = k
                names.append(arg)
                if toks[self.i] != ",":
                    return names
                self.i += 1

        params: list[str] = []
        if toks[self.i] == "(":
            self.i += 1
            if toks[self.i] != ")":
                params = declare("parameter")
            self.expect(")")
        qubit_names = declare("qubit")
        param_index = {p: i for i, p in enumerate(params)}
        qubit_index = {q: i for i, q in enumerate(qubit_names)}
        self.expect("{")
        body: list[_Item] = []
        count = 0
        while True:
            k = self.i
            word = toks[k]
            if word == "}":
                self.i += 1
                break
            if not _is_id(word):
                raise self.unexpected(k, "a gate or '}'")
            self.i += 1
            if word == "barrier":
                # A wall inside a gate stands for nothing outside it: its gates are placed as any others.
                self.body_qubits(name, qubit_index)
                self.expect(";")
                continue
            if word in _NOT_IN_BODIES:
                raise self.error(k, f"{word!r} cannot stand in a gate body")
            if word == name:
                raise self.error(k, f"gate {name!r} is used in its own definition")
            target = self.targets.get(word)
            if target is None:
                raise self.error(k, f"unknown gate {word!r} (a gate body uses only gates defined before it)")
            exprs = self.parameters() if toks[self.i] == "(" else []
            qubits = self.body_qubits(name, qubit_index)
            self.expect(";")
            compiled = tuple(self.compile(start, tokens, param_index) for start, tokens in exprs)
            if isinstance(target, Gate):
                kind, nparams, nqubits, size = 0, 0, target.nqargs, 1
            elif isinstance(target, _Rotation):
                kind, nparams, nqubits, size = 1, target.nparams, 1, 1
            else:
                kind, nparams, nqubits, size = 2, target.nparams, target.nqubits, target.count
            if len(compiled) != nparams:
                raise self.error(k, f"gate {word!r} takes {nparams} parameter(s), got {len(compiled)}"
                                 if nparams else f"gate {word!r} takes no parameters")
            if len(qubits) != nqubits:
                raise self.error(k, f"gate {word!r} takes {nqubits} qubit(s), got {len(qubits)}")
            if len(set(qubits)) != len(qubits):
                raise self.error(k, f"gate {word!r} is given the same qubit twice")
            body.append((kind, target, qubits, compiled, tuple(expression_text(t) for _, t in exprs)))
            count += size
        self.targets[name] = _Definition(name, len(params), len(qubit_names), body, count)
        self.defined.add(name)

    def body_qubits(self, name: str, qubit_index: dict[str, int]) -> tuple[int, ...]:
        out: list[int] = []
        while True:
            k = self.expect_id("a qubit")
            index = qubit_index.get(self.toks[k])
            if index is None:
                raise self.error(k, f"{self.toks[k]!r} is not a qubit of gate {name!r}")
            out.append(index)
            if self.toks[self.i] != ",":
                return tuple(out)
            self.i += 1

    def expand(self, k: int, definition: _Definition, qubits: tuple[int, ...],
               values: tuple[float, ...]) -> Iterable[GateOp]:
        """The primitive gates of `definition` on `qubits`: the same expansion serves every use with the same
        values when it is small."""
        key = (definition, values)
        shared = self.expansions.get(key)
        if shared is None:
            if definition.count > _SHARED_EXPANSION or self.shared + definition.count > _SHARED_IN_ALL:
                return (self.make(gate, qs) for gate, qs in self.instances(k, definition, qubits, values))
            local = self.instances(k, definition, tuple(range(definition.nqubits)), values)
            shared = self.expansions[key] = [(gate, qs[0], qs[1] if len(qs) > 1 else -1) for gate, qs in local]
            self.shared += len(shared)
        if self.make is make_op:
            return [make_op(gate, (qubits[a],) if b < 0 else (qubits[a], qubits[b])) for gate, a, b in shared]
        return [gate(qubits[a]) if b < 0 else gate(qubits[a], qubits[b]) for gate, a, b in shared]

    def instances(self, k: int, definition: _Definition, qubits: tuple[int, ...],
                  values: tuple[float, ...]) -> list[tuple[Gate, tuple[int, ...]]]:
        """The expansion as gates and qubits, walked with a stack of its own (definitions nest without bound)."""
        out: list[tuple[Gate, tuple[int, ...]]] = []
        stack = [(definition, 0, qubits, values)]
        try:
            while stack:
                current, pos, qmap, vals = stack.pop()
                body = current.body
                while pos < len(body):
                    kind, target, local, compiled, _ = body[pos]
                    pos += 1
                    qs = tuple([qmap[j] for j in local])
                    if kind == 0:
                        assert isinstance(target, Gate)
                        out.append((target, qs))
                        continue
                    args = tuple([evaluate_compiled(c, vals) for c in compiled])
                    if isinstance(target, _Rotation):
                        out.append((self.rotation(k, target.name, args), qs))
                    else:
                        assert isinstance(target, _Definition)
                        stack.append((current, pos, qmap, vals))
                        stack.append((target, 0, qs, args))
                        break
        except ExpressionError:
            # Evaluated again one by one, for the text of the one without a value.
            *_, compiled, texts = body[pos - 1]
            for c, text in zip(compiled, texts):
                try:
                    evaluate_compiled(c, vals, text)
                except ExpressionError as e:
                    raise self.error(k, f"in gate {current.name!r}: {e}") from None
            raise
        return out


# ---- equivalence ---------------------------------------------------------------------------------------------------

def _apply(state: "np.ndarray", instr: GateOp, cache: dict[Gate, "np.ndarray"]) -> "np.ndarray":
    """The gate applied to the columns of `state` (2^n rows, amplitude index bit q for qubit q)."""
    m = cache.get(instr.gate)
    if m is None:
        m = cache[instr.gate] = instr.gate.matrix
    qs = qubits_of(instr)
    rows, cols = state.shape
    if len(qs) == 1:
        (q,) = qs
        v = state.reshape(rows >> (q + 1), 2, 1 << q, cols)
        parts = [v[:, 0], v[:, 1]]
        out = np.empty_like(v)
        for r in range(2):
            out[:, r] = m[r, 0] * parts[0] + m[r, 1] * parts[1]
        return out.reshape(rows, cols)
    a, b = qs
    hi, lo = max(a, b), min(a, b)
    v = state.reshape(rows >> (hi + 1), 2, 1 << (hi - lo - 1), 2, 1 << lo, cols)
    # The gate's own index has its first qubit as the high bit.
    def block(index: int) -> tuple[int, int]:
        bit_a, bit_b = index >> 1, index & 1
        return (bit_a, bit_b) if a == hi else (bit_b, bit_a)

    parts = [v[:, block(c)[0], :, block(c)[1]] for c in range(4)]
    out = np.empty_like(v)
    for r in range(4):
        x, y = block(r)
        out[:, x, :, y] = sum(m[r, c] * parts[c] for c in range(4) if m[r, c] != 0)
    return out.reshape(rows, cols)


def _run(program: Program, columns: "np.ndarray") -> "np.ndarray":
    cache: dict[Gate, np.ndarray] = {}
    state = columns
    for g in program.gates():
        state = _apply(state, g, cache)
    return state


def equivalent(a: Program, b: Program, seed: int = 0, tolerance: float = 1e-7, unitary_up_to: int = 10) -> bool:
    """Whether two programs on the same qubits implement the same unitary up to a global phase: compared as whole
    unitaries up to `unitary_up_to` qubits, beyond on three random states (the same phase on each) up to 24 qubits;
    ValueError beyond."""
    n = a.nqubits
    if b.nqubits != n:
        return False
    if n > 24:
        raise ValueError(f"programs of {n} qubits are too large to compare")
    if n <= unitary_up_to:
        columns = np.eye(2**n, dtype=complex)
    else:
        rng = np.random.default_rng(seed)
        columns = rng.normal(size=(2**n, 3)) + 1j * rng.normal(size=(2**n, 3))
        columns /= np.linalg.norm(columns, axis=0)
    ua, ub = _run(a, columns), _run(b, columns)
    k = np.unravel_index(np.argmax(abs(ua)), ua.shape)
    if abs(ua[k]) < 1e-9:
        return False
    phase = ub[k] / ua[k]
    return bool(abs(abs(phase) - 1) < tolerance and np.allclose(ub, phase * ua, atol=tolerance, rtol=0))


# Translation into gate bases lives beside the reader; its names are reached from here too.
from .bases import BASES as BASES, default_basis as default_basis, to_basis as to_basis  # noqa: E402
