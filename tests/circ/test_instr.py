"""Compact and high-level instructions, and binding a gate to arguments."""

import pytest

from morvane import Argument, Gate, Instr, Instruction, InternalFailure


def test_masks_and_queries(gates):
    cx, h = gates["cx"], gates["h"]
    assert Instr(cx, [0, 1]).arg_mask() == 3
    assert Instr(h, [5]).arg_mask() == 32
    assert Instr(cx, [2, 0]).largest_qubit() == 2
    assert Instr(h, [0]).disjoint(Instr(cx, [1, 2])) is True
    assert Instr(h, [0]).disjoint(Instr(cx, [0, 2])) is False
    assert Instr(cx, [0, 2]).position_of_qubit(2) == 1
    assert Instr(cx, [0, 2]).position_of_qubit(0) == 0
    assert Instr(cx, [0, 2]).position_of_qubit(3) is None
    assert Instr(h, [3]).adjoint().gate == h
    assert str(Instr(gates["t"], [1]).adjoint()) == "tdg(1)"


@pytest.mark.parametrize(
    "gate, qargs, mask, result",
    [
        ("cx", [0, 1], 0, 0b11),
        ("cx", [1, 0], 0, None),
        ("h", [0], 0, 0b1),
        ("h", [1], 0b1, 0b11),
        ("h", [2], 0b1, None),
        ("h", [0], 0b1, 0b1),
        ("cx", [2, 0], 0b11, 0b111),
        ("cx", [0, 3], 0b11, None),
    ],
)
def test_pass_mask(gates, gate, qargs, mask, result):
    assert Instr(gates[gate], qargs).pass_mask(mask) == result


def test_apply_permutation(gates):
    assert Instr(gates["cx"], [1, 0]).apply_permutation([1, 0]).qargs == [0, 1]
    assert Instr(gates["cx"], [2, 0]).permut([1, 2, 0]).qargs == [0, 1]
    # a qubit at or beyond the permutation's length maps to 0
    assert Instr(gates["h"], [3]).apply_permutation([1, 0]).qargs == [0]
    with pytest.raises(InternalFailure, match="^assertion failed: idx < 8$"):
        Instr(gates["h"], [9]).apply_permutation([0])


@pytest.mark.parametrize(
    "perm, message",
    [([0, 1, 1], "Permutation values must be unique"), ([0, 0], "Permutation values must be unique"),
     ([0, 9], "Permutation values must be less than 8"), ([9, 9], "Permutation values must be less than 8")],
)
def test_invalid_permutations(gates, perm, message):
    with pytest.raises(InternalFailure, match=f"^{message}$"):
        Instr(gates["h"], [0]).apply_permutation(perm)


def test_eight_entry_permutation(gates):
    assert Instr(gates["cx"], [7, 0]).apply_permutation([1, 2, 3, 4, 5, 6, 7, 0]).qargs == [0, 1]


@pytest.mark.parametrize(
    "gate, qargs, message",
    [("cx", [0, 0], "Qubit arguments must be unique"),
     ("h", [0, 1], "Number of qubit arguments does not match gate arity"),
     ("cx", [0], "Number of qubit arguments does not match gate arity")],
)
def test_instr_validation(gates, gate, qargs, message):
    with pytest.raises(InternalFailure, match=f"^{message}$"):
        Instr(gates[gate], qargs)


def test_three_qubit_gate_cannot_be_compact():
    import numpy as np

    ccz = Gate("ccz", [], np.diag([1, 1, 1, 1, 1, 1, 1, -1]).astype(complex))
    assert ccz.nqargs == 3
    with pytest.raises(InternalFailure):
        Instr(ccz, [0, 1, 2])
    with pytest.raises(InternalFailure):
        ccz(0, 1, 2)
    assert str(ccz(Argument("q", 0), Argument("q", 1), Argument("q", 2))) == "ccz q[0], q[1], q[2];"


def test_text_forms(gates):
    rz = Gate.from_name("rz(pi/3)")
    assert str(Instr(rz, [2])) == "rz(pi/3)(2)"
    assert repr(Instr(gates["cx"], [0, 1])) == "cx(0, 1)"


def test_instr_hashes_by_value_but_compares_by_identity(gates):
    a, b = Instr(gates["cx"], [0, 1]), Instr(gates["cx"], [0, 1])
    assert hash(a) == hash(b)
    assert a != b
    assert a == a
    assert hash(Instr(gates["cx"], [1, 0])) != hash(a)


def test_instr_order_of_slots_is_not_exposed(gates):
    with pytest.raises(TypeError):
        Instr(gates["cx"], [0, 1]) < Instr(gates["h"], [0])  # noqa: B015


def test_calling_a_gate(gates):
    cx = gates["cx"]
    i = cx(0, 1)
    assert isinstance(i, Instr) and i.qargs == [0, 1]
    assert cx(0, 0).qargs == [0, 0]  # no uniqueness check on this path
    with pytest.raises(InternalFailure, match="^Number of arguments not match for gate cx$"):
        cx(0)
    ins = cx(Argument("q", 0), Argument("q", 1), Argument("c", 0))
    assert isinstance(ins, Instruction)
    assert [str(a) for a in ins.qargs] == ["q[0]", "q[1]"]
    assert [str(a) for a in ins.cargs] == ["c[0]"]
    with pytest.raises(InternalFailure):
        cx(Argument("q", 0))
    with pytest.raises(TypeError):
        cx(0, Argument("q", 1))
    with pytest.raises(TypeError):
        cx("0", "1")
    # An integer outside 0..255 is no qubit index: the call has neither form.
    for bad in [(0, 256), (-1, 0), (0, 2**70)]:
        with pytest.raises(TypeError, match=rf"^argument 'args': .* \(integer {bad[0] if bad[0] else bad[1]} is out "
                                            r"of range 0\.\.255\)$"):
            cx(*bad)
    with pytest.raises(TypeError):
        cx(0, q=1)


def test_argument():
    a = Argument("q", 0)
    assert str(a) == "q[0]"
    assert repr(a) == 'Argument { regid: "q", index: 0 }'
    assert a == Argument("q", 0) and a != Argument("q", 1) and a != Argument("c", 0)
    assert hash(a) == hash(Argument("q", 0))
    a.regid, a.index = "anc", 7
    assert str(a) == "anc[7]"
    with pytest.raises(TypeError, match="argument 'index'"):
        a.index = "3"
    assert a.index == 7


def test_instruction(gates):
    cx, h = gates["cx"], gates["h"]
    ins = Instruction(cx, [("q", 0), Argument("q", 1)])
    assert ins.cargs == []
    assert str(ins) == "cx q[0], q[1];"
    assert repr(Instruction(h, [Argument("q", 0)])) == (
        'Instruction { gate: Gate(1 -> h), qargs: [Argument { regid: "q", index: 0 }], cargs: [] }')
    assert Instruction(cx, [("q", 0)], cargs=[("c", 1)]) == Instruction(cx, [("q", 0)], [Argument("c", 1)])
    assert hash(ins) == hash(Instruction(cx, [Argument("q", 0), ("q", 1)]))
    # getters return copies
    ins.qargs[0].index = 9
    assert str(ins) == "cx q[0], q[1];"
    ins.qargs = [Argument("r", 2)]
    ins.gate = h
    assert str(ins) == "h r[2];"
    with pytest.raises(TypeError, match="argument 'qargs'"):
        ins.qargs = [("q", 0)]  # setters take Argument objects only
    with pytest.raises(TypeError, match="argument 'gate'"):
        ins.gate = "h"
    with pytest.raises(TypeError, match="argument 'qargs'"):
        Instruction(cx, [("q", 0, 1)])
    with pytest.raises(TypeError, match="argument 'cargs'"):
        Instruction(cx, [], "c")
    for attr in ["gate", "qargs", "cargs"]:
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(ins, attr)
