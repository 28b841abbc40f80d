"""Argument conversion against Python values that fight back: sequences that make their items on demand and keep no
reference to them, numbers whose `__index__` frees their neighbours or mutates the container, int subclasses that
lie about themselves. Each call must succeed or raise a documented exception; the sanitizer run turns a read of a
freed object here into a failure even where the normal build happens to survive it."""

import collections.abc

import numpy as np
import pytest

from morvane import (ECC, ECCs, Argument, Circ, Evaluator, Gate, IdentityCirc, IdentityProver, Instr, Instruction,
                     InternalFailure, Proof, RawECCs, StateVec)

h, cx = Gate.from_name("h"), Gate.from_name("cx")
IDENT = Circ([h(0), h(0)]).rotate_representative()


class OnDemand(collections.abc.Sequence):
    """A sequence whose items are made when asked for and owned by no one else."""

    def __init__(self, make, n):
        self.make, self.n = make, n

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if i >= self.n:
            raise IndexError(i)
        return self.make(i)


class Events:
    """A log of when each tracked number was read and when it was freed."""

    def __init__(self):
        self.log = []
        self.made = 0

    def index(self, value):
        events, serial = self, self.made
        self.made += 1

        class Index:
            def __index__(self):
                events.log.append(("use", serial))
                return value

            def __del__(self):
                events.log.append(("del", serial))

        return Index()

    def assert_each_read_before_freed(self):
        for serial in range(self.made):
            first = next((e for e, s in self.log if s == serial), None)
            assert first == "use", self.log


class TrackedInstr(Instr):
    pass


def fresh_instrs(n):
    return OnDemand(lambda i: TrackedInstr(h, [i % 2]), n)


@pytest.mark.parametrize(
    "call, check",
    [
        (lambda e: Instr(cx, OnDemand(lambda i: e.index(i), 2)), lambda r: str(r) == "cx(0, 1)"),
        (lambda e: Instr(h, [0]).apply_permutation(OnDemand(lambda i: e.index(1 - i), 2)),
         lambda r: str(r) == "h(1)"),
        (lambda e: Circ([], OnDemand(lambda i: e.index(2 - i), 3)), lambda r: r.perm == (2, 1, 0)),
        (lambda e: StateVec(OnDemand(lambda i: e.index(1 - i), 2), OnDemand(lambda i: e.index(0), 2)),
         lambda r: (r[0], r[1]) == (1, 0)),
        (lambda e: Instruction(h, OnDemand(lambda i: ("q", e.index(i + 3)), 1)),
         lambda r: str(r.qargs[0]) == "q[3]"),
        (lambda e: Proof(OnDemand(lambda i: (IDENT, (e.index(i), e.index(i + 10))), 2)),
         lambda r: r.raw == [(IDENT, (0, 10)), (IDENT, (1, 11))]),
    ],
    ids=["Instr-qargs", "permutation", "Circ-perm", "StateVec", "Instruction-pairs", "Proof"],
)
def test_items_made_on_demand_live_until_read(call, check):
    events = Events()
    assert check(call(events))
    events.assert_each_read_before_freed()


EV1, EV2 = Evaluator(1), Evaluator(2)
H01 = [h(0), h(1), h(0)]
NAMES = ["theta", "phi"]


@pytest.mark.parametrize(
    "call, items, key",
    [
        (Circ, H01, str),
        (EV2.evaluate, H01, lambda r: (r[0].hash_value(), r[1:3])),
        (lambda s: RawECCs.search(EV1, s, 2), [h(0)], lambda r: (len(r[0].simplify()), r[1])),
        (lambda s: RawECCs.generate(EV1, s, 2), [h, Gate.from_name("t")], lambda r: (len(r[0].simplify()), r[1])),
        (lambda s: Gate("fresh-g", s, np.eye(2, dtype=complex)), NAMES, lambda g: g.params),
        (lambda s: Instruction(h, s, s), [Argument("q", 0)], str),
    ],
    ids=["Circ", "Evaluator.evaluate", "RawECCs.search", "RawECCs.generate", "Gate-params", "Instruction"],
)
def test_native_items_made_on_demand(call, items, key):
    def copy(item):
        # A new object each time, so that the sequence holds the only reference while it is read.
        if isinstance(item, str):
            return "".join(list(item))
        if isinstance(item, Argument):
            return Argument(item.regid, item.index)
        if isinstance(item, Gate):
            return Gate.from_name(str(item))
        return TrackedInstr(item.gate, item.qargs)

    assert key(call(OnDemand(lambda i: copy(items[i]), len(items)))) == key(call(list(items)))


def test_proof_entries_made_on_demand():
    with pytest.raises(OverflowError, match=r"^argument 'data': integer 1000000000000000000000000000000 is out"):
        Proof(OnDemand(lambda i: [IDENT, [i, 10**30 + i]], 2))


def test_pair_element_freed_by_its_neighbour():
    dep = []

    class Lhs:
        def __index__(self):
            dep.clear()
            return 0

    dep.extend([Lhs(), int("7" * 30)])
    with pytest.raises(OverflowError, match=f"argument 'data': integer {'7' * 30} is out of range"):
        Proof([(IDENT, dep)])

    dep[:] = [Lhs(), 3]
    assert Proof([(IDENT, dep)]).raw == [(IDENT, (0, 3))]

    entry = []

    class Rhs:
        def __index__(self):
            entry.clear()
            return 1

    entry.extend([IDENT, (2, Rhs())])
    assert Proof([entry]).raw == [(IDENT, (2, 1))]


def test_list_emptied_by_its_own_item():
    qubits = []

    class Clears:
        def __index__(self):
            qubits.clear()
            return 0

    qubits.extend([Clears(), int("1")])
    assert str(Instr(cx, qubits)) == "cx(0, 1)"
    qubits.extend([Clears(), 1, 2])
    with pytest.raises(InternalFailure, match="Number of qubit arguments does not match gate arity"):
        Instr(cx, qubits)


class LyingInt(int):
    """An int that prints something else and whose comparisons raise."""

    def __str__(self):
        return "lies"

    __repr__ = __str__

    def __lt__(self, other):
        raise RuntimeError("compared")

    __gt__ = __le__ = __ge__ = __eq__ = __lt__
    __hash__ = int.__hash__


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: Instr(h, [LyingInt(256)]), OverflowError, "argument 'qargs': integer 256 is out of range 0..255"),
        (lambda: Instr(h, [LyingInt(-1)]), OverflowError, "argument 'qargs': integer -1 is out of range 0..255"),
        (lambda: Circ([h(0)]).rotate(10**5000), OverflowError, "argument 'n': integer is out of range"),
        (lambda: Argument("q", -(10**5000)), OverflowError, "argument 'index': integer is out of range"),
    ],
    ids=["int-subclass-too-large", "int-subclass-negative", "too-many-digits", "too-many-negative-digits"],
)
def test_out_of_range_integers_report_their_true_value(call, exc, message):
    with pytest.raises(exc, match="^" + message.replace("(", r"\(").replace(".", r"\.")):
        call()


def test_lying_int_in_range_converts_by_value():
    assert str(Instr(cx, [LyingInt(1), LyingInt(0)])) == "cx(1, 0)"
    assert Circ([h(0)]).rotate(LyingInt(1)) == Circ([h(0)])


def test_exceptions_of_a_values_own_conversion_go_through():
    class Broken:
        def __index__(self):
            raise RuntimeError("no index today")

    with pytest.raises(RuntimeError, match="no index today"):
        StateVec([Broken()], [0.0])
    with pytest.raises(RuntimeError, match="no index today"):
        Instr(h, [Broken()])


def test_sequences_whose_protocol_fails():
    class BadLen(collections.abc.Sequence):
        def __len__(self):
            raise KeyError("len")

        def __getitem__(self, i):
            return 0

    class ShortLived(collections.abc.Sequence):
        """Claims more items than it has."""

        def __len__(self):
            return 10**18

        def __getitem__(self, i):
            if i >= 1:
                raise IndexError(i)
            return h(0)

    with pytest.raises(KeyError):
        Instr(h, BadLen())
    with pytest.raises(IndexError):
        Circ(ShortLived())


@pytest.mark.parametrize(
    "cls, use",
    [
        (Argument, str), (Instruction, str), (Gate, str), (Instr, str), (StateVec, lambda s: s.len()),
        (ECC, str), (ECCs, len), (RawECCs, lambda r: r.simplify()), (Evaluator, lambda e: e.nqubits()), (Circ, len),
        (IdentityCirc, hash), (IdentityProver, lambda p: p.get_assumed()), (Proof, lambda p: p.raw),
        (Instr, lambda i: Circ([i])), (Evaluator, RawECCs), (ECCs, IdentityProver.build_from_eccs),
        (StateVec, lambda s: s == s), (Argument, lambda a: setattr(a, "index", 3)),
    ],
    ids=lambda v: getattr(v, "__name__", "-"),
)
def test_objects_made_without_init_hold_no_value(cls, use):
    with pytest.raises(TypeError, match="^the object holds no value: it was created by __new__ without __init__$"):
        use(cls.__new__(cls))
