"""The plain-Python form of identity circuits: its exact shape, round trips, the kinds of objects the reader takes,
its errors and the order in which it reads."""

import collections
import collections.abc
import json

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from morvane import Circ, Gate, IdentityCirc, InternalFailure

h, x, cx, t = (Gate.from_name(n) for n in ["h", "x", "cx", "t"])
CXCX = IdentityCirc(Circ([cx(0, 1), cx(0, 1)]))
ID2 = 33554440  # the identity permutation of length 2: 0x2000008


def form(instrs, raw=0, **extra):
    return {"instrs": instrs, "perm": {"raw": raw}, **extra}


# ---- writing ---------------------------------------------------------------------------------------------------


def test_the_documented_example():
    f = CXCX.pythonize()
    assert f == {"instrs": [("cx", (0, 1)), ("cx", (0, 1))], "perm": {"raw": ID2}}
    assert type(f) is dict and list(f) == ["instrs", "perm"]
    assert type(f["instrs"]) is list and type(f["perm"]) is dict and list(f["perm"]) == ["raw"]
    gate, pair = f["instrs"][0]
    assert type(f["instrs"][0]) is tuple and type(gate) is str and type(pair) is tuple
    assert all(type(q) is int for q in pair) and type(f["perm"]["raw"]) is int


def test_absent_slots_parameters_and_the_empty_identity():
    one = IdentityCirc.from_python(form([("h", (3, 255))], raw=(4 << 24) | 0o3210))
    assert one.pythonize()["instrs"] == [("h", (3, 255))]
    rz = Gate.from_name("rz(pi/3)")
    assert IdentityCirc.from_python(form([("rz(pi/3)", (0, 255))], 1 << 24))[0].gate == rz
    assert IdentityCirc(Circ([])).pythonize() == {"instrs": [], "perm": {"raw": 0}}


def test_every_call_builds_fresh_objects():
    a, b = CXCX.pythonize(), CXCX.pythonize()
    assert a == b and a is not b and a["instrs"] is not b["instrs"] and a["perm"] is not b["perm"]
    a["instrs"].clear()
    assert CXCX.pythonize() == b


# ---- round trips -----------------------------------------------------------------------------------------------

GATES = ["h", "x", "z", "s", "sdg", "t", "tdg", "cx", "cz", "swap", "rz(pi/3)", "t1/2"]


@st.composite
def stored_circuits(draw):
    """Any stored value: arbitrary gates, qubit bytes and permutation words, as from_python takes them."""
    instrs = draw(st.lists(st.tuples(st.sampled_from(GATES), st.tuples(st.integers(0, 255), st.integers(0, 255))),
                           max_size=8))
    return form(instrs, draw(st.integers(0, 2**32 - 1)))


def to_lists(obj):
    if isinstance(obj, (list, tuple)):
        return [to_lists(v) for v in obj]
    if isinstance(obj, dict):
        return {k: to_lists(v) for k, v in obj.items()}
    return obj


@given(stored_circuits())
@settings(max_examples=200, deadline=None)
def test_stored_values_round_trip_unchanged(f):
    ident = IdentityCirc.from_python(f)
    assert ident.pythonize() == f
    assert IdentityCirc.from_python(to_lists(f)) == ident
    assert IdentityCirc.from_python(json.loads(json.dumps(f))) == ident


def test_canonical_identities_round_trip():
    for c in [Circ([cx(0, 2), h(1), h(1), cx(0, 2)]), Circ([cx(0, 1), cx(1, 0), cx(0, 1)], [1, 0]),
              Circ([t(0)] * 8)]:
        ident = c.rotate_representative()
        back = IdentityCirc.from_python(ident.pythonize())
        assert back == ident and back.hash_value() == ident.hash_value() and back.check()


def test_no_check_and_no_canonicalization():
    # Not an identity, a one-qubit gate on two qubits, a repeated qubit, an invalid permutation word.
    for instrs, raw in [([("h", (0, 255))], 1 << 24), ([("h", (0, 1))], ID2), ([("cx", (1, 1))], ID2),
                        ([("x", (1, 255)), ("x", (1, 255))], ID2), ([], 0xFFFFFFFF)]:
        assert IdentityCirc.from_python(form(instrs, raw)).pythonize() == form(instrs, raw)


def test_a_shared_display_name_reads_back_as_the_first_gate():
    # Same name, different matrix: a new row whose display name the built-in h already has.
    other = Gate("h", [], np.array([[0, 1j], [1j, 0]]))
    assert other != h and str(other) == "h"
    f = IdentityCirc.from_python(form([("h", (0, 255))], 1 << 24)).pythonize()
    assert IdentityCirc.from_python(f)[0].gate == h


# ---- kinds of objects the reader takes -------------------------------------------------------------------------


class MyMapping(collections.abc.Mapping):
    """A mapping that is not a dict; keys() lists whatever it was given, duplicates included."""

    def __init__(self, *items):
        self.items_ = list(items)

    def __getitem__(self, key):
        return dict(self.items_)[key]

    def __iter__(self):
        return iter([k for k, _ in self.items_])

    def __len__(self):
        return len(self.items_)

    def keys(self):
        return [k for k, _ in self.items_]

    def values(self):
        return [v for _, v in self.items_]


class MySeq(collections.abc.Sequence):
    def __init__(self, *items):
        self.items_ = items

    def __getitem__(self, i):
        return self.items_[i]

    def __len__(self):
        return len(self.items_)


class DictSub(dict):
    pass


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


class StrSub(str):
    pass


WANT = IdentityCirc.from_python(form([("cx", (0, 1)), ("h", (1, 255))], ID2))


@pytest.mark.parametrize(
    "f",
    [
        DictSub(instrs=[("cx", (0, 1)), ("h", (1, 255))], perm=DictSub(raw=ID2)),
        collections.OrderedDict([("perm", {"raw": ID2}), ("instrs", [["cx", [0, 1]], ["h", [1, 255]]])]),
        MyMapping(("instrs", MySeq(MySeq("cx", MySeq(0, 1)), ("h", (1, 255)))), ("perm", MyMapping(("raw", ID2)))),
        form(ListSub([TupleSub(["cx", TupleSub([0, 1])]), ("h", ListSub([1, 255]))]), ID2),
        form((("cx", (0, 1)), ("h", (1, 255))), ID2),
        {StrSub("instrs"): [(StrSub("cx"), (0, 1)), ("h", (1, 255))], "perm": {StrSub("raw"): ID2}},
        form([("cx", (np.uint8(0), True)), ("h", (1, 255))], np.int64(ID2)),
        # Unknown keys are skipped without looking at their values.
        form([("cx", (0, 1)), ("h", (1, 255))], ID2, extra=object(), more=MySeq()),
        {"instrs": [("cx", (0, 1)), ("h", (1, 255))], "x": None, "perm": {"raw": ID2, "y": 5}},
    ],
)
def test_accepted_kinds(f):
    assert IdentityCirc.from_python(f) == WANT


def test_sets_and_strings_as_instruction_lists():
    items = {("cx", (0, 1)), ("h", (1, 255)), ("x", (0, 255))}
    got = IdentityCirc.from_python(form(items, ID2))
    assert [(str(i.gate), tuple(i.qargs)) for i in got] == [(g, (a,) if b == 255 else (a, b)) for g, (a, b) in items]
    assert len(IdentityCirc.from_python(form(frozenset(items), ID2))) == 3
    assert len(IdentityCirc.from_python(form("", 0))) == 0
    with pytest.raises(ValueError, match="^expected sequence of length 2, got 1$"):
        IdentityCirc.from_python(form("hx", 0))


# ---- errors ----------------------------------------------------------------------------------------------------


def mismatch(type_name, kind):
    return f"unexpected type: '{type_name}' object cannot be converted to '{kind}'"


OK_INSTR = ("h", (0, 255))


@pytest.mark.parametrize(
    "f, error, message",
    [
        (5, TypeError, mismatch("int", "Mapping")),
        ([("instrs", []), ("perm", {"raw": 0})], TypeError, mismatch("list", "Mapping")),
        ({}, Exception, "missing field `instrs`"),
        ({"perm": {"raw": 0}}, Exception, "missing field `instrs`"),
        ({"instrs": []}, Exception, "missing field `perm`"),
        (form([], 0) | {"perm": {}}, Exception, "missing field `raw`"),
        ({1: 2, "instrs": []}, TypeError, "dict keys must have type str"),
        ({"instrs": [], "perm": {b"raw": 0}}, TypeError, "dict keys must have type str"),
        (form(5), TypeError, mismatch("int", "Sequence")),
        (form({"a": 1}), TypeError, mismatch("dict", "Sequence")),
        (form(np.array([1, 2])), TypeError, mismatch("numpy.ndarray", "Sequence")),
        (form([5]), TypeError, mismatch("int", "Sequence")),
        (form([{OK_INSTR}]), TypeError, mismatch("set", "Sequence")),
        (form([["cx", (0, 1), 1]]), ValueError, "expected sequence of length 2, got 3"),
        (form([["h"]]), ValueError, "expected sequence of length 2, got 1"),
        (form([(5, (0, 1))]), TypeError, mismatch("int", "str")),
        (form([("h", 0)]), TypeError, mismatch("int", "Sequence")),
        (form([("h", {0, 255})]), TypeError, mismatch("set", "Sequence")),
        (form([("h", (0, 1, 2))]), ValueError, "expected sequence of length 2, got 3"),
        (form([("h", (256, 255))]), OverflowError, "argument 'obj': integer 256 is out of range 0..255"),
        (form([("h", (0, -1))]), OverflowError, "argument 'obj': integer -1 is out of range 0..255"),
        (form([("h", ("0", 255))]), TypeError, "argument 'obj': expected an integer, got 'str'"),
        (form([("h", (0.0, 255))]), TypeError, "argument 'obj': expected an integer, got 'float'"),
        (form([], 2**32), OverflowError, "argument 'obj': integer 4294967296 is out of range 0..4294967295"),
        (form([], None), TypeError, "argument 'obj': expected an integer, got 'NoneType'"),
        ({"instrs": [], "perm": [0, 1]}, TypeError, mismatch("list", "Mapping")),
    ],
)
def test_errors(f, error, message):
    with pytest.raises(error) as info:
        IdentityCirc.from_python(f)
    assert type(info.value) is error
    assert str(info.value) == message


def test_duplicate_fields():
    with pytest.raises(Exception, match="^duplicate field `instrs`$") as info:
        IdentityCirc.from_python(MyMapping(("instrs", []), ("perm", {"raw": 0}), ("instrs", 5)))
    assert type(info.value) is Exception
    with pytest.raises(Exception, match="^duplicate field `perm`$"):
        IdentityCirc.from_python(MyMapping(("perm", {"raw": 0}), ("perm", {"raw": 0}), ("instrs", [])))
    with pytest.raises(Exception, match="^duplicate field `raw`$"):
        IdentityCirc.from_python({"instrs": [], "perm": MyMapping(("raw", 0), ("raw", 1))})


def test_unknown_gate_is_an_internal_failure():
    with pytest.raises(InternalFailure, match=r"^Failed to deserialize Gate16 from nope\(pi\)$"):
        IdentityCirc.from_python(form([OK_INSTR, ("nope(pi)", (0, 255))]))
    # Not an ordinary Exception: `except Exception` does not stop it.
    with pytest.raises(InternalFailure):
        try:
            IdentityCirc.from_python(form([("H", (0, 255))]))
        except Exception:  # noqa: BLE001
            pytest.fail("caught as an Exception")


def test_the_first_failure_in_walking_order_wins():
    # Keys in mapping order: a bad "perm" listed first is reported before a bad "instrs".
    with pytest.raises(TypeError, match="'int' object cannot be converted to 'Mapping'"):
        IdentityCirc.from_python({"perm": 5, "instrs": 5})
    with pytest.raises(TypeError, match="'int' object cannot be converted to 'Sequence'"):
        IdentityCirc.from_python({"instrs": 5, "perm": 5})
    # Instructions in order; inside one, the gate before the qubits, slot 0 before slot 1.
    with pytest.raises(InternalFailure):
        IdentityCirc.from_python(form([OK_INSTR, ("nope", (256, 256)), 5]))
    with pytest.raises(OverflowError, match="256"):
        IdentityCirc.from_python(form([("h", (256, "x"))]))
    with pytest.raises(TypeError, match="str"):
        IdentityCirc.from_python(form([("h", ("x", 256))]))
    # A duplicate key is reported before its value is read, a non-str key before anything after it.
    with pytest.raises(Exception, match="duplicate field `instrs`"):
        IdentityCirc.from_python(MyMapping(("instrs", []), ("instrs", 5)))
    with pytest.raises(TypeError, match="dict keys"):
        IdentityCirc.from_python({"instrs": [], 0: 0, "perm": 5})
    # A missing "instrs" is reported before a missing "perm", after the whole walk.
    with pytest.raises(Exception, match="missing field `instrs`"):
        IdentityCirc.from_python({"other": 1})
    with pytest.raises(TypeError, match="Sequence"):
        IdentityCirc.from_python({"instrs": 5})


class Boom(Exception):
    pass


def raising(*_):
    raise Boom("from Python code")


class RaisingKeys(MyMapping):
    keys = raising


class RaisingValues(MyMapping):
    values = raising


class RaisingLen(MyMapping):
    __len__ = raising


class RaisingItem(MySeq):
    __getitem__ = raising


class RaisingSeqLen(MySeq):
    __len__ = raising


@pytest.mark.parametrize(
    "f",
    [
        RaisingKeys(("instrs", []), ("perm", {"raw": 0})),
        RaisingValues(("instrs", []), ("perm", {"raw": 0})),
        RaisingLen(("instrs", []), ("perm", {"raw": 0})),
        form(RaisingItem(OK_INSTR)),
        form(RaisingSeqLen(OK_INSTR)),
        form([RaisingItem("h", (0, 255))]),
        form([("h", RaisingSeqLen(0, 255))]),
        {"instrs": [], "perm": RaisingKeys(("raw", 0))},
    ],
)
def test_exceptions_of_python_code_propagate_unchanged(f):
    with pytest.raises(Boom, match="^from Python code$"):
        IdentityCirc.from_python(f)


def test_python_code_that_changes_the_form_while_it_is_read():
    # keys() and values() hand out the mapping's own lists, and reading a value empties them; every value was
    # taken while its list still held it, so the decoding goes on with what it got or stops with IndexError.
    class Shrinking(MyMapping):
        def keys(self):
            self.k = super().keys()
            return self.k

        def values(self):
            self.v = super().values()
            return self.v

    class Clearing(MySeq):
        def __getitem__(self, i):
            owner.k.clear()
            owner.v.clear()
            return super().__getitem__(i)

    owner = Shrinking(("instrs", Clearing(("h", (0, 255)))), ("perm", {"raw": 0}))
    with pytest.raises(IndexError):
        IdentityCirc.from_python(owner)


def test_docstrings():
    assert IdentityCirc.pythonize.__doc__ == "Converts this identity to a Python-serializable form."
    assert IdentityCirc.pythonize.__text_signature__ == "($self)"
    assert "Parses a Python-serialized identity object." in IdentityCirc.from_python.__doc__
    assert IdentityCirc.from_python(obj=form([])) == IdentityCirc.from_python(form([]))
