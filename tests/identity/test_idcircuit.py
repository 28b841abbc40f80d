"""Identity circuits: construction and check, stable hash, order, wire neighbours, cyclic indexing, text forms, and
the canonical identity of a circuit."""

import inspect
import os
import re
import struct
import subprocess
import sys

import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st

from morvane import Circ, Gate, IdentityCirc, Instr, InternalFailure
from strategies import random_circuits

NAMES = ["i", "h", "x", "z", "y", "s", "sdg", "t", "tdg", "cx", "cz", "cy", "cs", "csdg", "swap"]
G = {name: Gate.from_name(name) for name in NAMES}
INDEX = {name: i for i, name in enumerate(NAMES)}  # built-in rows in table order
h, x, t, tdg, s, cx, cz, swap = (G[n] for n in ["h", "x", "t", "tdg", "s", "cx", "cz", "swap"])

HH = IdentityCirc(Circ([h(0), h(0)]))
# cx(0, 1) cx(1, 0) cx(0, 1) is a swap; the trailing swap undoes it.
SWAP3 = IdentityCirc(Circ([cx(0, 1), cx(1, 0), cx(0, 1)], [1, 0]))
NOT_IDENTITY = re.compile(r"^IdentityCirc: circuit is not identity \[.*\] \[.*\] Identity \{ .* \}$")


def packed(perm) -> int:
    return sum(v << (3 * i) for i, v in enumerate(perm)) | len(perm) << 24


# ---- random identities: a circuit followed by its inverse --------------------------------------------------------

def circuits(max_qubits=3, max_len=5):
    return random_circuits(["h", "x", "t", "s", "tdg"], max_qubits=max_qubits, min_len=1, max_len=max_len)


@st.composite
def identities(draw):
    """Identity circuits in no particular form: c + c^-1, rotated and relabelled."""
    c = draw(circuits())
    ident = c + c.inverse()
    ident = ident.rotate(draw(st.integers(-len(ident), len(ident))))
    return ident.permut(list(draw(st.permutations(range(ident.nqubits())))))


# ---- construction, check and text forms ------------------------------------------------------------------------


def test_construction_keeps_the_circuit_as_given():
    c = Circ([h(1), h(1), x(0), x(0)])
    ident = IdentityCirc(c)
    assert ident.inner == c
    assert ident.nqubits() == 2
    assert len(ident) == 4
    canonical = c.rotate_representative()
    assert canonical != ident
    assert canonical.inner == Circ([h(0), h(0), x(1), x(1)])
    assert ident.inner is not ident.inner  # a copy on every read


def test_class_and_method_docs():
    assert IdentityCirc.__text_signature__ == "(circuit, seed=None)"
    assert str(inspect.signature(IdentityCirc)) == "(circuit, seed=None)"
    assert IdentityCirc.__doc__ == "Canonical identity circuit (a circuit proven equivalent to identity)."
    assert IdentityCirc.qargs_forward.__text_signature__ == "($self, gate_id)"
    assert IdentityCirc.qargs_backward.__doc__ == (
        "For each argument of gate `gate_id`, returns previous gate index using that qubit.")
    assert IdentityCirc.check.__doc__ == "Randomized semantic check that this circuit is identity."
    assert IdentityCirc.hash_value.__doc__ == "Stable hash of the canonical identity representation."
    assert IdentityCirc.inner.__doc__ == "Underlying circuit representation."
    assert Circ.rotate_representative.__doc__ == (
        "Returns canonical identity representative across rotations/permutations.")
    assert IdentityCirc(circuit=Circ([x(0), x(0)])) == IdentityCirc(Circ([x(0), x(0)]))


@pytest.mark.parametrize(
    "circ",
    [
        Circ([h(0)]),
        Circ([cx(0, 1)]),
        Circ([t(0), t(0)]),
        Circ([cx(0, 1), cx(1, 0)]),
        Circ([], [1, 0]),
        Circ([x(0), x(1)], [1, 0]),
    ],
)
def test_non_identities_fail_the_check(circ):
    with pytest.raises(InternalFailure, match=NOT_IDENTITY):
        IdentityCirc(circ)
    with pytest.raises(InternalFailure, match=NOT_IDENTITY):
        circ.rotate_representative()


def test_the_failure_message_ends_with_the_identity_display():
    with pytest.raises(InternalFailure) as info:
        IdentityCirc(Circ([h(0), x(0)]))
    assert str(info.value).endswith("] Identity { h(0) x(0) (0) }")


def test_identities_up_to_global_phase_pass():
    # x z x z is minus the identity; eight t gates are the identity.
    assert IdentityCirc(Circ([x(0), G["z"](0), x(0), G["z"](0)])).check() is True
    assert IdentityCirc(Circ([t(0)] * 8)).check() is True
    assert SWAP3.check() is True


@given(identities())
@settings(max_examples=60, deadline=None)
def test_every_circuit_followed_by_its_inverse_is_an_identity(circ):
    ident = IdentityCirc(circ)
    assert ident.check() is True
    assert ident.inner == circ


def test_text_forms():
    assert str(HH) == "Identity { h(0) h(0) (0) }"
    assert repr(HH) == "IdentityCirc(Circ { instrs: [h(0), h(0)], perm: (0) })"
    assert str(SWAP3) == "Identity { cx(0, 1) cx(1, 0) cx(0, 1) (1 0) }"
    empty = IdentityCirc(Circ([]))
    assert str(empty) == "Identity { () }"
    assert repr(empty) == "IdentityCirc(Circ { instrs: [], perm: () })"


def test_the_empty_identity():
    empty = IdentityCirc(Circ([], [0, 1]))
    assert len(empty) == 0
    assert empty.nqubits() == 2
    assert empty.check() is True
    assert list(empty) == []
    with pytest.raises(InternalFailure, match="^attempt to calculate the remainder with a divisor of zero$"):
        empty[0]
    assert Circ([]).rotate_representative() == IdentityCirc(Circ([]))


def test_argument_conversion():
    with pytest.raises(TypeError, match="circuit"):
        IdentityCirc([h(0), h(0)])
    with pytest.raises(TypeError, match="circuit"):
        IdentityCirc(HH)

    class MyCirc(Circ):
        pass

    assert IdentityCirc(MyCirc([h(0), h(0)])) == HH


# ---- cyclic indexing -----------------------------------------------------------------------------------------


def test_indexing_is_cyclic_and_returns_the_stored_instruction():
    ident = SWAP3
    stored = ident.inner.instrs
    for i in range(-7, 8):
        got = ident[i]
        assert isinstance(got, Instr)
        want = stored[i % 3]
        assert (got.gate, got.qargs) == (want.gate, want.qargs)
    assert str(ident[-1]) == "cx(0, 1)" and str(ident[1]) == "cx(1, 0)"
    assert [str(i) for i in ident] == ["cx(0, 1)", "cx(1, 0)", "cx(0, 1)"]


@pytest.mark.parametrize("idx, error", [("0", TypeError), (1.0, TypeError), (2**63, OverflowError)])
def test_index_conversion(idx, error):
    with pytest.raises(error, match="idx"):
        HH[idx]


# ---- stable hash ---------------------------------------------------------------------------------------------


def _hash_layout(ident: IdentityCirc) -> bytes:
    out = struct.pack("<I", len(ident))
    for ins in ident.inner.instrs:
        q = ins.qargs + [255] * (2 - len(ins.qargs))
        out += struct.pack("<HIBB", INDEX[ins.gate.name], 2, q[0], q[1])
    return out + struct.pack("<I", packed(ident.inner.perm))


def test_hash_value_is_siphash13_with_zero_keys_over_the_layout():
    # CPython (3.11+) hashes non-empty bytes with SipHash-1-3; PYTHONHASHSEED=0 makes both keys zero.
    idents = [HH, SWAP3, IdentityCirc(Circ([])), IdentityCirc(Circ([], [0, 1, 2])),
              Circ([cx(0, 2), h(1), h(1), cx(0, 2)]).rotate_representative(),
              IdentityCirc(Circ([G["i"](0)]))]
    layouts = [_hash_layout(i) for i in idents]
    assert len(layouts[2]) == 8 and len(layouts[0]) == 4 + 8 * 2 + 4
    oracle = subprocess.run(
        [sys.executable, "-c", "import sys\nfor line in sys.stdin: print(hash(bytes.fromhex(line.strip())))"],
        input="\n".join(b.hex() for b in layouts), capture_output=True, text=True, check=True,
        env={**os.environ, "PYTHONHASHSEED": "0"},
    )
    for ident, want in zip(idents, [int(v) for v in oracle.stdout.split()], strict=True):
        got = ident.hash_value()
        assert 0 <= got < 2**64
        signed = got - 2**64 if got >= 2**63 else got
        assert (-2 if signed == -1 else signed) == want
        assert hash(ident) == (-2 if signed == -1 else signed)


def test_equal_identities_hash_equally():
    a = Circ([h(1), h(1), cx(0, 1), cx(0, 1)]).rotate_representative()
    b = Circ([cx(1, 0), cx(1, 0), h(0), h(0)]).rotate_representative()
    assert a == b and hash(a) == hash(b) and a.hash_value() == b.hash_value()
    assert len({a, b, HH}) == 2


# ---- order -----------------------------------------------------------------------------------------------------


def test_order_is_the_circuit_order():
    pool = [
        HH,
        IdentityCirc(Circ([x(0), x(0)])),
        IdentityCirc(Circ([h(1), h(1)])),
        IdentityCirc(Circ([x(0), x(0), h(0), h(0)])),
        IdentityCirc(Circ([cx(0, 1), cx(0, 1)])),
        IdentityCirc(Circ([cx(0, 1), cx(0, 1)], [0, 1, 2])),
        SWAP3,
        IdentityCirc(Circ([cx(1, 0), cx(0, 1), cx(1, 0)], [1, 0])),
        IdentityCirc(Circ([])),
    ]
    by_circuit = sorted(pool, key=lambda i: i.inner)
    assert sorted(pool) == by_circuit
    assert by_circuit[0] == IdentityCirc(Circ([]))
    for a in pool:
        for b in pool:
            assert (a < b) == (a.inner < b.inner)
            assert (a <= b) == (a.inner <= b.inner)
            assert (a == b) == (a.inner == b.inner)


def test_order_details():
    # Fewer instructions first, whatever they are.
    assert IdentityCirc(Circ([cx(1, 0), cx(1, 0)])) < IdentityCirc(Circ([h(0), h(0), h(0), h(0)]))
    # Only the permutation differs: its packed word decides.
    a, b = IdentityCirc(Circ([cx(0, 1), cx(0, 1)], [0, 1])), IdentityCirc(Circ([cx(0, 1), cx(0, 1)], [0, 1, 2]))
    assert (a < b) == (packed((0, 1)) < packed((0, 1, 2)))
    # Qubit slots decide before gates; an absent second slot sorts after a present one.
    assert IdentityCirc(Circ([cx(0, 1), cx(0, 1)])) < IdentityCirc(Circ([h(0), h(0)], [0, 1]))
    assert IdentityCirc(Circ([x(0), x(0)])) > IdentityCirc(Circ([h(0), h(0)]))


def test_comparison_with_other_types():
    assert (HH == 5) is False
    assert HH != HH.inner
    with pytest.raises(TypeError):
        HH < HH.inner  # noqa: B015


# ---- wire neighbours -------------------------------------------------------------------------------------------


def literal_forward(ident: IdentityCirc, g: int) -> list[int]:
    c = ident.inner
    n = len(c)
    target = c.instrs[g].qargs
    rot = c.rotate(g + 1)
    out = [None] * len(target)
    for r in range(n):
        for q in rot.instrs[r].qargs:
            for k, tq in enumerate(target):
                if tq == q and out[k] is None:
                    out[k] = (r + g + 1) % n
                    break
        if all(v is not None for v in out):
            break
    return out


def literal_backward(ident: IdentityCirc, g: int) -> list[int]:
    c = ident.inner
    n = len(c)
    target = c.instrs[g].qargs
    rot = c.rotate(g - n)
    out = [None] * len(target)
    for r in reversed(range(n)):
        for q in rot.instrs[r].qargs:
            for k, tq in enumerate(target):
                if tq == q and out[k] is None:
                    out[k] = (g + r) % n
                    break
        if all(v is not None for v in out):
            break
    return out


def test_wire_neighbours_of_two_gates_on_one_wire():
    assert (HH.qargs_forward(0), HH.qargs_backward(0), HH.qargs_forward(1), HH.qargs_backward(1)) == (
        [1], [1], [0], [0])


def test_wire_neighbours_follow_the_trailing_permutation():
    # cx(0, 1) cx(1, 0) cx(0, 1) then a swap: qubit 0 leaves the last gate on its first argument and comes back
    # as qubit 1, the second argument of gate 0.
    assert SWAP3.qargs_forward(2) == [0, 0]
    assert SWAP3.qargs_forward(0) == [1, 1]
    assert SWAP3.qargs_backward(0) == [2, 2]
    assert SWAP3.qargs_backward(1) == [0, 0]


@given(identities())
@settings(max_examples=80, deadline=None)
def test_wire_neighbours_match_the_scan_of_the_rotated_circuit(circ):
    ident = IdentityCirc(circ)
    for g in range(len(ident)):
        assert ident.qargs_forward(g) == literal_forward(ident, g)
        assert ident.qargs_backward(g) == literal_backward(ident, g)


def test_wire_neighbours_out_of_range():
    with pytest.raises(InternalFailure, match="^index out of bounds: the len is 2 but the index is 2$"):
        HH.qargs_forward(2)
    with pytest.raises(InternalFailure, match="^index out of bounds"):
        IdentityCirc(Circ([])).qargs_backward(0)
    with pytest.raises(OverflowError, match="gate_id"):
        HH.qargs_backward(-1)


# ---- canonical identities --------------------------------------------------------------------------------------


@given(identities(), st.data())
@settings(max_examples=60, deadline=None)
def test_the_canonical_identity_ignores_rotation_and_relabelling(circ, data):
    # A circuit of swaps alone folds into a bare permutation whose length follows the relabelling, so it is not
    # relabelling-invariant.
    assume(any(i.gate != swap for i in circ.instrs))
    canon = circ.rotate_representative()
    assert isinstance(canon, IdentityCirc)
    k = data.draw(st.integers(-len(circ), len(circ)))
    q = list(data.draw(st.permutations(range(circ.nqubits()))))
    assert circ.rotate(k).permut(q).rotate_representative() == canon
    assert circ.inverse().rotate_representative().check()


def test_canonical_identity_folds_swaps_and_compacts():
    c = Circ([swap(0, 1), swap(0, 1), h(0), h(0)], [0, 1, 2])
    assert c.rotate_representative() == HH
