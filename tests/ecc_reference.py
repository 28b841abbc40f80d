"""An independent model of ECC-set files and of circuit unitaries, for checking the native ECC code.

A circuit is (instrs, perm): instrs a list of (gate display name, tuple of qubits), perm a tuple of qubit images
(the state of qubit q ends on qubit perm[q]). A class is a list of circuits; a set is (classes, nqubits).
"""

from __future__ import annotations

import numpy as np

import morvane
from reference import gate_unitary, permutation_operator


def leb128(value: int) -> bytes:
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def perm_word(perm) -> int:
    word = len(perm) << 24
    for i, p in enumerate(perm):
        word |= p << (3 * i)
    return word


def word_perm(word: int) -> tuple[int, ...]:
    n = (word >> 24) & 0xF
    return tuple((word >> (3 * i)) & 7 for i in range(n))


def encode_eccs(classes, nqubits: int) -> bytes:
    """The binary ECC-set file; a permutation given as an int is written as that packed word."""
    out = bytearray(leb128(len(classes)))
    for circuits in classes:
        out += leb128(len(circuits))
        for instrs, perm in circuits:
            out += leb128(len(instrs))
            for name, qubits in instrs:
                text = name.encode()
                out += leb128(len(text)) + text
                slots = list(qubits) + [255] * (2 - len(qubits))
                out += bytes(slots)
            out += leb128(perm if isinstance(perm, int) else perm_word(perm))
    return bytes(out + leb128(nqubits))


class Reader:
    def __init__(self, data: bytes):
        self.data = data
        self.pos = 0

    def byte(self) -> int:
        b = self.data[self.pos]
        self.pos += 1
        return b

    def varint(self) -> int:
        value, shift = 0, 0
        while True:
            b = self.byte()
            value |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return value

    def text(self) -> str:
        n = self.varint()
        s = self.data[self.pos:self.pos + n].decode()
        self.pos += n
        return s


def decode_eccs(data: bytes):
    """(classes, nqubits) from the bytes of an ECC-set file."""
    r = Reader(data)
    classes = []
    for _ in range(r.varint()):
        circuits = []
        for _ in range(r.varint()):
            instrs = []
            for _ in range(r.varint()):
                name = r.text()
                q0, q1 = r.byte(), r.byte()
                instrs.append((name, tuple(q for q in (q0, q1) if q != 255)))
            circuits.append((instrs, word_perm(r.varint())))
        classes.append(circuits)
    return classes, r.varint()


def load_model(eccs: morvane.ECCs, tmp_path) -> tuple[list, int]:
    """The classes of a native set, read back through its file with the model decoder."""
    path = tmp_path / "model.bin"
    eccs.dump_postcard(str(path))
    return decode_eccs(path.read_bytes())


def write_eccs(tmp_path, classes, nqubits: int, name: str = "set.bin") -> morvane.ECCs:
    path = tmp_path / name
    path.write_bytes(encode_eccs(classes, nqubits))
    return morvane.ECCs.from_postcard(str(path))


_MATRICES: dict[str, np.ndarray] = {}


def matrix_of(name: str) -> np.ndarray:
    if name not in _MATRICES:
        _MATRICES[name] = morvane.Gate.from_name(name).matrix
    return _MATRICES[name]


def unitary(instrs, perm, n: int) -> np.ndarray:
    """The operator of the instructions followed by the trailing permutation, rebuilt from the gate matrices."""
    u = np.eye(1 << n, dtype=complex)
    for name, qubits in instrs:
        u = gate_unitary(matrix_of(name), list(qubits), n) @ u
    if perm is not None:
        full = tuple(perm) + tuple(range(len(perm), n))
        u = permutation_operator(full, n) @ u
    return u


def instr_model(instrs: list[morvane.Instr]):
    return [(str(i.gate), tuple(i.qargs)) for i in instrs]


def equal_up_to_phase(u: np.ndarray, v: np.ndarray) -> bool:
    k = np.unravel_index(np.argmax(np.abs(v)), v.shape)
    if abs(v[k]) < 1e-9:
        return False
    phase = u[k] / v[k]
    return abs(abs(phase) - 1) < 1e-9 and np.allclose(u, phase * v, atol=1e-9)
