"""Circuits taken as stored: Python forms (and files) keep any permutation word, qubit bytes and gate arity. Reading,
printing, comparing and writing them back work; operations that rely on a sound circuit fail with InternalFailure
instead of reading or writing past the end of their tables."""

import re

import pytest

from morvane import Circ, Gate, IdentityCirc, InternalFailure

ID2 = 33554440  # (0 1)


def stored(instrs, raw):
    return IdentityCirc.from_python({"instrs": instrs, "perm": {"raw": raw}})


HH = [("h", (0, 255)), ("h", (0, 255))]

CIRC_OPS = {
    "representative": lambda c: c.representative(),
    "representative_with_perm": lambda c: c.representative_with_perm(),
    "rotate_representative": lambda c: c.rotate_representative(),
    "remove_swaps": lambda c: c.remove_swaps(),
    "compact_qubits": lambda c: c.compact_qubits(),
    "reorder_instrs": lambda c: c.reorder_instrs(),
    "instrs_with_swaps": lambda c: c.instrs_with_swaps(),
    "inverse": lambda c: c.inverse(),
    "rotate": lambda c: c.rotate(1),
    "rotate back": lambda c: c.rotate(-1),
    "permut": lambda c: c.permut([0]),
    "concatenation": lambda c: c + Circ([]),
    "concatenation after": lambda c: Circ([]) + c,
}
IDENTITY_OPS = {
    "check": lambda i: i.check(),
    "IdentityCirc": lambda i: IdentityCirc(i.inner),
    "qargs_forward": lambda i: i.qargs_forward(0),
    "qargs_backward": lambda i: i.qargs_backward(1),
}

TOO_LONG = "^Permutation length must be less than or equal to 8$"
BEYOND = r"^Permutation length must be greater than the max qubit index\.$"


@pytest.mark.parametrize(
    "instrs, raw, message",
    [
        # Lengths 9 to 15 fit the length field but not the tables of eight qubits.
        (HH, 9 << 24, TOO_LONG),
        (HH, 0x0FFFFFFF, TOO_LONG),
        ([("cx", (0, 1)), ("cx", (0, 1))], 12 << 24 | 0o10, TOO_LONG),
        # A qubit at or beyond the permutation's length would be relabelled by an entry it does not have.
        ([("h", (5, 255)), ("h", (5, 255))], ID2, BEYOND),
        ([("h", (0, 255)), ("cx", (0, 2))], ID2, BEYOND),
        ([("h", (200, 255)), ("h", (200, 255))], 8 << 24 | 0o76543210, BEYOND),
        ([("h", (255, 2)), ("h", (255, 2))], ID2, BEYOND),
        (HH, 0, BEYOND),
    ],
)
@pytest.mark.parametrize("op", list(CIRC_OPS) + list(IDENTITY_OPS))
def test_unsound_circuits_fail_cleanly(instrs, raw, message, op):
    ident = stored(instrs, raw)
    with pytest.raises(InternalFailure, match=message):
        if op in CIRC_OPS:
            CIRC_OPS[op](ident.inner)
        else:
            IDENTITY_OPS[op](ident)


@pytest.mark.parametrize(
    "instrs, raw",
    [(HH, 9 << 24), ([("h", (200, 255)), ("swap", (0, 1))], 0xFFFFFFFF), ([], 0x0F000000),
     ([("cx", (7, 7)), ("h", (255, 3))], ID2)],
)
def test_reading_printing_comparing_and_writing_work_on_anything(instrs, raw):
    ident = stored(instrs, raw)
    again = stored(instrs, raw)
    assert ident == again and hash(ident) == hash(again) and not ident < again
    assert ident.pythonize() == {"instrs": instrs, "perm": {"raw": raw}}
    assert ident.hash_value() == again.hash_value()
    assert len(ident) == len(instrs) and len(list(ident)) == len(instrs)
    assert str(ident).startswith("Identity { ") and repr(ident).startswith("IdentityCirc(Circ { ")
    assert ident.inner == again.inner and str(ident.inner).startswith("Circuit { ")
    assert len(ident.inner.perm) == ident.nqubits() == (raw >> 24) & 0xF
    if instrs:
        assert ident[-1].gate == Gate.from_name(instrs[-1][0])


def test_the_identity_check_needs_a_permutation():
    # Entries (0 0) do not permute the two qubits: applying their inverse to a state would mix old amplitudes in.
    message = "^IdentityCirc: the trailing permutation (0 0) is not a permutation of its 2 qubits$"
    for ident in [stored(HH, 2 << 24), stored([], 2 << 24)]:
        with pytest.raises(InternalFailure, match=re.escape(message[1:-1])):
            ident.check()
    # Distinct values below 8 pass the permutation argument, but (0 7) does not permute qubits 0 and 1 either.
    with pytest.raises(InternalFailure, match=r"the trailing permutation \(0 7\) is not a permutation of its 2"):
        IdentityCirc(Circ([Gate.from_name("h")(0)] * 2, [0, 7]))
    # The canonical forms themselves follow their definitions on such words.
    assert isinstance(stored(HH, 2 << 24).inner.representative(), Circ)


@pytest.mark.parametrize(
    "instrs, message",
    [
        ([("h", (0, 1)), ("h", (0, 1))], "The qubit list of the h kernel could not be taken as a list of length 1"),
        ([("cx", (0, 255)), ("cx", (0, 255))], "The qubit list of the cx kernel could not be taken as a list of length"),
        ([("cz", (0, 255)), ("cz", (0, 255))], r"assertion failed: matrix.nrows\(\) == 2"),
        ([("cx", (1, 1)), ("cx", (1, 1))], "Qubit arguments must be unique"),
        ([("h", (255, 1)), ("h", (255, 1))], "The qubit list of the h kernel"),
    ],
)
def test_wrong_arities_fail_when_applied_to_a_state(instrs, message):
    ident = stored(instrs, ID2)
    with pytest.raises(InternalFailure, match=message):
        ident.check()
    # Circuit algebra does not apply gates, so it keeps such instructions as they are.
    assert ident.inner.inverse().inverse() == ident.inner
    assert ident.inner.rotate(1).rotate(-1) == ident.inner
