"""Whole programs: OpenQASM 2.0 text in and out.

A `Program` is a circuit on any number of qubits (up to 255, what a compact instruction addresses) over the gates of
morvane's gate table, with the registers, barriers and final measurements of the text it was read from, so that it
can be written back as the same kind of program. Registers are flattened in the order they are declared.
"""

from __future__ import annotations

import cmath
import math
import os
import re
from dataclasses import dataclass, field
from typing import Iterable, Iterator, Sequence

import numpy as np

from .morvane import Gate, Instr

MAX_QUBITS = 255

# qelib1 names of gates without parameters, as the gate table names them.
PLAIN_GATES = {"id": "i", "h": "h", "x": "x", "y": "y", "z": "z", "s": "s", "sdg": "sdg", "t": "t", "tdg": "tdg",
               "cx": "cx", "CX": "cx", "cz": "cz", "cy": "cy", "swap": "swap"}
# Gates with parameters: their parameter count.
PARAM_GATES = {"rz": 1, "p": 1, "u1": 1, "rx": 1, "ry": 1, "u2": 2, "u3": 3, "U": 3}
# The table's names written back in qelib1's spelling.
QASM_NAMES = {"i": "id"}
UNSUPPORTED = {"gate": "gate definitions are not supported", "opaque": "opaque gates are not supported",
               "if": "conditional operations ('if') are not supported", "reset": "reset is not supported"}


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


def _op_key(op: "Instr | Barrier | Measure") -> object:
    return (op.gate, tuple(op.qargs)) if isinstance(op, Instr) else op


@dataclass(eq=False)
class Program:
    """A whole program: registers, then gates (`Instr`), barriers and final measurements in program order.

    Qubits are numbered across the quantum registers in declaration order. A barrier is a wall that no optimization
    moves a gate across; a measurement comes after the last gate on its qubit.
    """

    qregs: list[tuple[str, int]] = field(default_factory=list)
    cregs: list[tuple[str, int]] = field(default_factory=list)
    ops: list[Instr | Barrier | Measure] = field(default_factory=list)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Program):
            return NotImplemented
        return (self.qregs == other.qregs and self.cregs == other.cregs and
                [_op_key(op) for op in self.ops] == [_op_key(op) for op in other.ops])

    @property
    def nqubits(self) -> int:
        return sum(size for _, size in self.qregs)

    @staticmethod
    def from_qasm(text: str, source: str | None = None) -> "Program":
        """Reads OpenQASM 2.0 text; bad input raises ValueError naming the line and column."""
        return _Parser(text, source).parse()

    @staticmethod
    def from_file(path: str | os.PathLike[str]) -> "Program":
        with open(path, encoding="utf-8") as f:
            return Program.from_qasm(f.read(), os.fspath(path))

    def gates(self) -> list[Instr]:
        return [op for op in self.ops if isinstance(op, Instr)]

    def segments(self) -> list[list[Instr]]:
        """The gates between walls: each barrier ends one segment; the measurements stand after the last one."""
        out: list[list[Instr]] = [[]]
        for op in self.ops:
            if isinstance(op, Barrier):
                out.append([])
            elif isinstance(op, Instr):
                out[-1].append(op)
        return out

    def with_segments(self, segments: Sequence[Sequence[Instr]]) -> "Program":
        """This program with the gates of each segment replaced, barriers and measurements kept in place."""
        walls = [op for op in self.ops if isinstance(op, Barrier)]
        if len(segments) != len(walls) + 1:
            raise ValueError(f"expected {len(walls) + 1} segments, got {len(segments)}")
        ops: list[Instr | Barrier | Measure] = list(segments[0])
        for wall, seg in zip(walls, segments[1:]):
            ops.append(wall)
            ops.extend(seg)
        ops.extend(op for op in self.ops if isinstance(op, Measure))
        return Program(list(self.qregs), list(self.cregs), ops)

    def counts(self) -> dict[str, object]:
        """Gates, gates per name, T-count (t, tdg and phase rotations by odd multiples of pi/4), two-qubit gates,
        and depth (the longest chain of gates that share qubits)."""
        per_name: dict[str, int] = {}
        tcount = two = 0
        level = [0] * self.nqubits
        for g in self.gates():
            name = str(g.gate)
            per_name[name] = per_name.get(name, 0) + 1
            tcount += is_t_like(g.gate)
            qs = qubits_of(g)
            two += len(qs) == 2
            d = 1 + max(level[q] for q in qs)
            for q in qs:
                level[q] = d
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


def qubits_of(instr: Instr) -> tuple[int, ...]:
    return tuple(q for q in instr.qargs if q != 255)


def qasm_name(gate: Gate) -> str:
    name = QASM_NAMES.get(gate.name, gate.name)
    return f"{name}({','.join(gate.params)})" if gate.params else name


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


# ---- parameter expressions ---------------------------------------------------------------------------------------

_EXPR_TOKEN = re.compile(r"\s*(?:(\d+\.?\d*(?:[eE][-+]?\d+)?|\.\d+(?:[eE][-+]?\d+)?)|(pi)|([-+*/^()]))")


def evaluate_expression(text: str) -> float:
    """The value of a constant parameter expression: numbers, pi, + - * / ^, unary minus and parentheses."""
    tokens: list[str] = []
    pos = 0
    text = text.strip()
    while pos < len(text):
        m = _EXPR_TOKEN.match(text, pos)
        if not m or m.end() == pos:
            raise ValueError(f"bad parameter expression {text!r}")
        tokens.append(m.group(0).strip())
        pos = m.end()
    it = 0

    def peek() -> str | None:
        return tokens[it] if it < len(tokens) else None

    def take() -> str:
        nonlocal it
        if it >= len(tokens):
            raise ValueError(f"bad parameter expression {text!r}")
        it += 1
        return tokens[it - 1]

    def atom() -> float:
        t = take()
        if t == "(":
            v = expr()
            if take() != ")":
                raise ValueError(f"bad parameter expression {text!r}")
            return v
        if t == "-":
            return -power()
        if t == "+":
            return power()
        if t == "pi":
            return math.pi
        try:
            return float(t)
        except ValueError:
            raise ValueError(f"bad parameter expression {text!r}") from None

    def power() -> float:
        base = atom()
        if peek() == "^":
            take()
            exponent = power()
            try:
                value = base ** exponent
            except (OverflowError, ZeroDivisionError):
                raise ValueError(f"bad parameter expression {text!r}: {base:g}^{exponent:g} has no value") from None
            if isinstance(value, complex):
                raise ValueError(f"bad parameter expression {text!r}: {base:g}^{exponent:g} is not real")
            return float(value)
        return base

    def term() -> float:
        v = power()
        while peek() in ("*", "/"):
            if take() == "*":
                v *= power()
            else:
                d = power()
                if d == 0:
                    raise ValueError(f"division by zero in {text!r}")
                v /= d
        return v

    def expr() -> float:
        v = term()
        while peek() in ("+", "-"):
            v = v + term() if take() == "+" else v - term()
        return v

    value = expr()
    if it != len(tokens) or not math.isfinite(value):
        raise ValueError(f"bad parameter expression {text!r}")
    return value


# ---- the reader ----------------------------------------------------------------------------------------------------

_TOKEN = re.compile(r"""
    (?P<space>[ \t\r\f\v]+|//[^\n]*) | (?P<newline>\n) |
    (?P<real>(?:\d+\.\d*|\.\d+)(?:[eE][-+]?\d+)?|\d+[eE][-+]?\d+) | (?P<int>\d+) |
    (?P<id>[A-Za-z_][A-Za-z0-9_]*) | (?P<string>"[^"\n]*") | (?P<arrow>->) | (?P<eq>==) |
    (?P<sym>[;,\[\](){}+\-*/^])
""", re.X)


@dataclass
class _Token:
    kind: str
    text: str
    line: int
    column: int


class _Parser:
    def __init__(self, text: str, source: str | None):
        self.source = source
        self.tokens = list(self._tokenize(text))
        self.pos = 0
        self.qregs: dict[str, tuple[int, int]] = {}
        self.cregs: dict[str, int] = {}
        self.program = Program()
        self.measured: set[int] = set()

    def error(self, tok: _Token, message: str) -> QasmError:
        return QasmError(tok.line, tok.column, message, self.source)

    def _tokenize(self, text: str) -> Iterator[_Token]:
        line, start, pos = 1, 0, 0
        while pos < len(text):
            m = _TOKEN.match(text, pos)
            if not m:
                raise QasmError(line, pos - start + 1, f"unexpected character {text[pos]!r}", self.source)
            kind = m.lastgroup or ""
            if kind == "newline":
                line, start = line + 1, m.end()
            elif kind != "space":
                yield _Token(kind, m.group(0), line, pos - start + 1)
            pos = m.end()
        yield _Token("end", "", line, pos - start + 1)

    def peek(self) -> _Token:
        return self.tokens[self.pos]

    def take(self) -> _Token:
        tok = self.tokens[self.pos]
        if tok.kind != "end":
            self.pos += 1
        return tok

    def expect(self, text: str) -> _Token:
        tok = self.take()
        if tok.text != text:
            found = "end of input" if tok.kind == "end" else repr(tok.text)
            raise self.error(tok, f"expected {text!r}, found {found}")
        return tok

    def expect_kind(self, kind: str, what: str) -> _Token:
        tok = self.take()
        if tok.kind != kind:
            found = "end of input" if tok.kind == "end" else repr(tok.text)
            raise self.error(tok, f"expected {what}, found {found}")
        return tok

    def parse(self) -> Program:
        first = self.peek()
        if first.text != "OPENQASM":
            raise self.error(first, "expected 'OPENQASM 2.0;' first")
        self.take()
        version = self.take()
        if version.text not in ("2.0", "2"):
            raise self.error(version, f"unsupported OpenQASM version {version.text!r}; only 2.0 is read")
        self.expect(";")
        while self.peek().kind != "end":
            self.statement()
        return self.program

    def statement(self) -> None:
        tok = self.take()
        if tok.kind != "id":
            raise self.error(tok, f"expected a statement, found {tok.text!r}")
        word = tok.text
        if word in UNSUPPORTED:
            raise self.error(tok, UNSUPPORTED[word])
        if word == "include":
            name = self.expect_kind("string", "a file name in quotes")
            if name.text != '"qelib1.inc"':
                raise self.error(name, f"only qelib1.inc can be included, not {name.text}")
            self.expect(";")
        elif word in ("qreg", "creg"):
            self.register(word)
        elif word == "barrier":
            qubits = [q for group in self.arguments() for q in group]
            self.expect(";")
            if len(set(qubits)) != len(qubits):
                raise self.error(tok, "a qubit appears twice in the barrier")
            self.program.ops.append(Barrier(tuple(qubits)))
        elif word == "measure":
            self.measure(tok)
        else:
            self.gate(tok)

    def register(self, kind: str) -> None:
        name = self.expect_kind("id", "a register name")
        self.expect("[")
        size_tok = self.expect_kind("int", "a register size")
        self.expect("]")
        self.expect(";")
        size = int(size_tok.text)
        if name.text in self.qregs or name.text in self.cregs:
            raise self.error(name, f"register {name.text!r} is declared twice")
        if size == 0:
            raise self.error(size_tok, "a register holds at least one bit")
        if kind == "qreg":
            start = self.program.nqubits
            if start + size > MAX_QUBITS:
                raise self.error(size_tok, f"more than {MAX_QUBITS} qubits in all")
            self.qregs[name.text] = (start, size)
            self.program.qregs.append((name.text, size))
        else:
            self.cregs[name.text] = size
            self.program.cregs.append((name.text, size))

    def argument(self) -> list[int]:
        """One quantum argument: a qubit, or a whole register (as its qubits)."""
        name = self.expect_kind("id", "a quantum register")
        if name.text not in self.qregs:
            raise self.error(name, f"unknown quantum register {name.text!r}")
        start, size = self.qregs[name.text]
        if self.peek().text != "[":
            return list(range(start, start + size))
        self.take()
        index = self.expect_kind("int", "a qubit index")
        self.expect("]")
        if int(index.text) >= size:
            raise self.error(index, f"index {index.text} is out of range for {name.text}[{size}]")
        return [start + int(index.text)]

    def arguments(self) -> list[list[int]]:
        args = [self.argument()]
        while self.peek().text == ",":
            self.take()
            args.append(self.argument())
        return args

    def measure(self, tok: _Token) -> None:
        qubits = self.argument()
        self.expect("->")
        name = self.expect_kind("id", "a classical register")
        if name.text not in self.cregs:
            raise self.error(name, f"unknown classical register {name.text!r}")
        size = self.cregs[name.text]
        if self.peek().text == "[":
            self.take()
            index = self.expect_kind("int", "a bit index")
            self.expect("]")
            if int(index.text) >= size:
                raise self.error(index, f"index {index.text} is out of range for {name.text}[{size}]")
            bits = [int(index.text)]
        else:
            bits = list(range(size))
        self.expect(";")
        if len(bits) != len(qubits):
            raise self.error(tok, "measure needs as many bits as qubits")
        for q, b in zip(qubits, bits):
            self.measured.add(q)
            self.program.ops.append(Measure(q, name.text, b))

    def gate(self, tok: _Token) -> None:
        name = tok.text
        params: list[str] = []
        if self.peek().text == "(":
            self.take()
            params = self.parameters()
        if name in PLAIN_GATES:
            if params:
                raise self.error(tok, f"gate {name!r} takes no parameters")
            gate = Gate.from_name(PLAIN_GATES[name])
            assert gate is not None
        elif name in PARAM_GATES:
            if len(params) != PARAM_GATES[name]:
                raise self.error(tok, f"gate {name!r} takes {PARAM_GATES[name]} parameter(s), got {len(params)}")
            try:
                gate = param_gate("u3" if name == "U" else name, params)
            except ValueError as e:
                raise self.error(tok, str(e)) from None
        else:
            raise self.error(tok, f"unknown gate {name!r}")
        args = self.arguments()
        self.expect(";")
        if len(args) != gate.nqargs:
            raise self.error(tok, f"gate {name!r} takes {gate.nqargs} qubit(s), got {len(args)}")
        for qubits in self._broadcast(tok, args):
            if len(set(qubits)) != len(qubits):
                raise self.error(tok, f"gate {name!r} is given the same qubit twice")
            for q in qubits:
                if q in self.measured:
                    raise self.error(tok, "a gate follows a measurement on its qubit; measurements must come last")
            self.program.ops.append(gate(*qubits))

    def _broadcast(self, tok: _Token, args: list[list[int]]) -> Iterable[tuple[int, ...]]:
        sizes = {len(a) for a in args if len(a) > 1}
        if len(sizes) > 1:
            raise self.error(tok, "registers of different sizes in one gate")
        n = sizes.pop() if sizes else 1
        return [tuple(a[i] if len(a) > 1 else a[0] for a in args) for i in range(n)]

    def parameters(self) -> list[str]:
        """Parameter expressions up to the closing parenthesis, as their source text without spaces."""
        params: list[str] = []
        current: list[str] = []
        depth = 0
        first = self.peek()
        while True:
            tok = self.take()
            if tok.kind == "end":
                raise self.error(tok, "unclosed parameter list")
            if tok.text == "(":
                depth += 1
            elif tok.text == ")":
                if depth == 0:
                    break
                depth -= 1
            if tok.text == "," and depth == 0:
                params.append(self._expression(first, current))
                current = []
                first = self.peek()
                continue
            current.append(tok.text)
        params.append(self._expression(first, current))
        return params

    def _expression(self, tok: _Token, parts: list[str]) -> str:
        text = "".join(parts)
        try:
            evaluate_expression(text)
        except ValueError as e:
            raise self.error(tok, str(e)) from None
        return text


# ---- equivalence ---------------------------------------------------------------------------------------------------

def _apply(state: "np.ndarray", instr: Instr, cache: dict[Gate, "np.ndarray"]) -> "np.ndarray":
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
