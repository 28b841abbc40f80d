"""Proof values: construction from raw entries, text forms, order and conversion errors."""

import inspect

import pytest

from morvane import Circ, Gate, IdentityCirc, Proof

h, x, z, cx = (Gate.from_name(n) for n in ["h", "x", "z", "cx"])
HH = IdentityCirc(Circ([h(0), h(0)]))
XX = IdentityCirc(Circ([x(0), x(0)]))
ZZ = IdentityCirc(Circ([z(0), z(0)]))
HHHH = IdentityCirc(Circ([h(0)] * 4))


def test_docs_and_signature():
    assert Proof.__doc__ == (
        "Exported proof DAG.\n\nEach entry stores:\n- an identity circuit,\n"
        "- either `None` (assumption) or `(lhs_idx, rhs_idx)` showing how it is derived.")
    assert Proof.__text_signature__ == "(data)"
    assert str(inspect.signature(Proof)) == "(data)"
    assert Proof.raw.__doc__ == "Returns raw proof entries."
    assert Proof.__init__.__doc__.endswith("Creates a proof from raw `(identity, dependency)` entries.")


def test_raw_round_trip_and_copies():
    p = Proof([(HHHH, (1, 1)), (HH, None)])
    raw = p.raw
    assert raw == [(HHHH, (1, 1)), (HH, None)]
    assert isinstance(raw[0], tuple) and isinstance(raw[0][1], tuple)
    assert Proof(raw) == p
    raw.append((ZZ, None))
    assert len(p.raw) == 2
    assert Proof(data=[[HH, [0, 0]]]) == Proof([(HH, (0, 0))])  # lists as pairs too


def test_text_forms():
    p = Proof([(HHHH, (1, 2)), (HH, None), (ZZ, (7, 0))])
    assert str(p) == (
        "0: Identity { h(0) h(0) h(0) h(0) (0) } <- 1, 2\n"
        "1: Identity { h(0) h(0) (0) } <- ASSUME\n"
        "2: Identity { z(0) z(0) (0) } <- 7, 0\n")
    assert repr(p) == "3"
    empty = Proof([])
    assert repr(empty) == "0"
    assert str(empty) == ""


@pytest.mark.parametrize(
    "smaller, larger",
    [
        ([(HH, None)], [(HH, None), (XX, None)]),  # a prefix is smaller
        ([(HH, None), (XX, None)], [(HH, None), (ZZ, None)]),  # equal first entries: the later ones decide
        ([(HH, None)], [(HH, (0, 0))]),  # an assumption before any pair
        ([(HH, (0, 5))], [(HH, (1, 0))]),  # lhs first
        ([(HH, (1, 0))], [(HH, (1, 2))]),  # then rhs
        ([(HH, (9, 9))], [(XX, None)]),  # the identity before the dependency
        ([(ZZ, None)], [(HHHH, None)]),  # identities by their order: shorter first
        ([], [(HH, None)]),
    ],
)
def test_order(smaller, larger):
    a, b = Proof(smaller), Proof(larger)
    assert a < b and a <= b and b > a and b >= a
    assert a != b and not (a == b)
    assert sorted([b, a]) == [a, b]


def test_equality_other_types_and_no_hash():
    p = Proof([(HH, None)])
    assert p == Proof([(HH, None)])
    assert (p == 5) is False
    assert p != [(HH, None)]
    with pytest.raises(TypeError):
        p < 5  # noqa: B015
    with pytest.raises(TypeError):
        hash(p)


def test_out_of_range_indices_are_accepted():
    assert Proof([(HH, (10, 2**64 - 1))]).raw == [(HH, (10, 2**64 - 1))]


@pytest.mark.parametrize(
    "data, error",
    [
        (5, TypeError),
        ("ab", TypeError),
        ([HH], TypeError),
        ([(HH,)], TypeError),
        ([(HH, None, None)], TypeError),
        ([(HH.inner, None)], TypeError),
        ([(HH, 3)], TypeError),
        ([(HH, (1,))], TypeError),
        ([(HH, "ab")], TypeError),
        ([(HH, (1.0, 2))], TypeError),
        ([(HH, (-1, 2))], OverflowError),
        ([(HH, (1, 2**64))], OverflowError),
    ],
)
def test_malformed_data(data, error):
    with pytest.raises(error, match="data"):
        Proof(data)
