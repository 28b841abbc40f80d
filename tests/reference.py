"""An independent NumPy model of state vectors and gate application, for checking the native code.

Conventions: bit q of an amplitude index is qubit q; in a k-qubit gate matrix the first qubit argument is the most
significant bit of the row and column index.
"""

from __future__ import annotations

import itertools
from decimal import ROUND_HALF_UP, Decimal

import numpy as np

import morvane


def amplitudes(state: morvane.StateVec) -> np.ndarray:
    return np.array([state[i] for i in range(state.len())], dtype=complex)


def to_state(vec) -> morvane.StateVec:
    vec = np.asarray(vec, dtype=complex)
    return morvane.StateVec(vec.real, vec.imag)


def quantize(x: float) -> int:
    """x * 2^24 rounded to the nearest integer, halves away from zero (exact, through Decimal); NaN gives 0 and
    values outside the signed 64-bit range saturate."""
    m = x * 16777216.0
    if m != m:
        return 0
    if m >= 2.0**63:
        return 2**63 - 1
    if m < -(2.0**63):
        return -(2**63)
    return int(Decimal(m).to_integral_value(rounding=ROUND_HALF_UP))


def gate_unitary(matrix: np.ndarray, qubits: list[int], n: int) -> np.ndarray:
    """The 2^n x 2^n operator of a gate matrix acting on `qubits` of an n-qubit state."""
    k = len(qubits)
    dim = 1 << n
    u = np.zeros((dim, dim), dtype=complex)
    for col in range(dim):
        c = sum(((col >> q) & 1) << (k - 1 - j) for j, q in enumerate(qubits))
        for r in range(1 << k):
            row = col
            for j, q in enumerate(qubits):
                bit = (r >> (k - 1 - j)) & 1
                row = (row & ~(1 << q)) | (bit << q)
            u[row, col] += matrix[r, c]
    return u


def circuit_unitary(instrs: list[morvane.Instr], n: int) -> np.ndarray:
    u = np.eye(1 << n, dtype=complex)
    for ins in instrs:
        u = gate_unitary(ins.gate.matrix, ins.qargs, n) @ u
    return u


def relabel(vec: np.ndarray, perm) -> np.ndarray:
    """Moves qubit p to position perm[p]."""
    out = np.zeros_like(vec)
    for i, a in enumerate(vec):
        j = 0
        for p, target in enumerate(perm):
            if (i >> p) & 1:
                j |= 1 << target
        out[j] = a
    return out


def inverse(perm) -> tuple[int, ...]:
    inv = [0] * len(perm)
    for i, p in enumerate(perm):
        inv[p] = i
    return tuple(inv)


def permutation_operator(perm, n: int) -> np.ndarray:
    """The operator that moves qubit p to position perm[p]."""
    return np.stack([relabel(col, perm) for col in np.eye(1 << n, dtype=complex)], axis=1)


def normalize_arg(vec: np.ndarray) -> np.ndarray:
    def small(z: complex) -> bool:
        return abs(z.real) < 2.0**-24 and abs(z.imag) < 2.0**-24

    if not small(vec[0]):
        c = vec[0]
    elif not small(vec[-1]):
        c = vec[-1]
    else:
        s = vec.sum()
        c = s / abs(s)
    out = vec * (np.conj(c) / abs(c))
    out[0] = complex(out[0].real, 0.0)
    return out


def equivalent_up_to_phase_and_relabelling(u: np.ndarray, v: np.ndarray, n: int) -> bool:
    """Whether u = e^(i phi) P v Q for qubit relabellings P and Q."""
    perms = [permutation_operator(p, n) for p in itertools.permutations(range(n))]
    for p in perms:
        pv = p @ v
        for q in perms:
            w = pv @ q
            k = np.unravel_index(np.argmax(np.abs(w)), w.shape)
            if abs(u[k]) < 1e-9:
                continue
            phase = u[k] / w[k]
            if abs(abs(phase) - 1) < 1e-9 and np.allclose(u, phase * w, atol=1e-9):
                return True
    return False


def weight_classes(n: int) -> list[list[int]]:
    return [[i for i in range(1 << n) if bin(i).count("1") == w] for w in range(n + 1)]

