"""Circuits with a trailing permutation: construction, transformations, order and canonical representatives."""

import inspect
import itertools
import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from morvane import Circ, Gate, Instr, InternalFailure
from strategies import random_circuits

NAMES = ["i", "h", "x", "z", "y", "s", "sdg", "t", "tdg", "cx", "cz", "cy", "cs", "csdg", "swap"]
G = {name: Gate.from_name(name) for name in NAMES}
INDEX = {name: i for i, name in enumerate(NAMES)}  # built-in rows in table order
ADJOINT = {"s": "sdg", "sdg": "s", "t": "tdg", "tdg": "t", "cs": "csdg", "csdg": "cs"}
h, x, s, cx, cz, swap = G["h"], G["x"], G["s"], G["cx"], G["cz"], G["swap"]


# ---- construction and text forms -----------------------------------------------------------------------------


def test_default_permutation_covers_the_qubits_in_use():
    c = Circ([h(0), cx(0, 1)])
    assert c.perm == (0, 1)
    assert c.nqubits() == 2
    assert len(c) == c.len() == 2
    assert str(c) == "Circuit { h(0) cx(0, 1) (0 1) }"
    assert repr(c) == "Circ { instrs: [h(0), cx(0, 1)], perm: (0 1) }"


def test_empty_circuits():
    assert Circ([]).perm == ()
    assert str(Circ([])) == "Circuit { () }"
    assert Circ([]).is_empty() and not Circ([h(0)]).is_empty()
    kept = Circ([], [1, 0])
    assert kept.perm == (1, 0)
    assert kept.compact_qubits() == kept


def test_keywords_and_text_signatures():
    assert Circ(instrs=[h(1)], perm=[1, 0, 2]).perm == (1, 0, 2)
    assert Circ.__text_signature__ == "(instrs, perm=None)"
    assert str(inspect.signature(Circ)) == "(instrs, perm=None)"
    assert Circ.__doc__ == "Circuit with an explicit trailing qubit permutation."
    assert Circ.rotate.__text_signature__ == "($self, n)"
    assert Circ.rotate.__doc__ == "Circularly rotates instruction order by `n`."
    assert Circ.representative_with_perm.__doc__ == "Returns `(representative, applied_perm)` used in canonicalization."
    with pytest.raises(TypeError):
        Circ([h(0)], permutation=[0])


@pytest.mark.parametrize(
    "instrs, perm, message",
    [
        ([h(2)], [0, 1], "Permutation length must be greater than the max qubit index."),
        ([h(0)], [], "Permutation length must be greater than the max qubit index."),
        ([h(8)], None, "Permutation length must be less than or equal to 8"),
        ([h(0)], [0, 0], "Permutation values must be unique"),
        ([h(0)], [0, 9], "Permutation values must be less than 8"),
    ],
)
def test_construction_failures(instrs, perm, message):
    with pytest.raises(InternalFailure, match=f"^{re.escape(message)}$"):
        Circ(instrs, perm)


def test_eight_qubits():
    c = Circ([cx(7, 0)])
    assert c.perm == tuple(range(8))
    assert c.nqubits() == 8
    assert c.representative().perm == (0, 1)


@pytest.mark.parametrize(
    "instrs, perm, error",
    [
        ("h(0)", None, TypeError),
        ([h(0), "x"], None, TypeError),
        ([h(0)], "01", TypeError),
        ([h(0)], [0, 256], OverflowError),
    ],
)
def test_argument_conversion(instrs, perm, error):
    with pytest.raises(error):
        Circ(instrs, perm)


def test_values_are_copies_and_immutable():
    c = Circ([h(0)])
    c.instrs.append(x(0))
    assert len(c) == 1
    with pytest.raises(AttributeError):
        c.perm = (0,)


# ---- indexing and iteration ----------------------------------------------------------------------------------


def test_indexing_is_cyclic():
    c = Circ([h(0), cx(0, 1), x(1)])
    assert str(c[0]) == "h(0)"
    assert str(c[-1]) == "x(1)"
    assert str(c[len(c)]) == "h(0)"
    assert str(c[-4]) == "x(1)"
    assert str(c[2**63 - 1]) == str(c[(2**63 - 1) % 3])


@pytest.mark.parametrize("index, error", [(slice(0, 1), TypeError), (2**63, OverflowError), (1.0, TypeError)])
def test_index_conversion(index, error):
    with pytest.raises(error):
        Circ([h(0)])[index]


def test_indexing_an_empty_circuit_fails():
    with pytest.raises(InternalFailure, match="attempt to calculate the remainder with a divisor of zero"):
        Circ([])[0]


def test_iteration_and_sequence_patterns():
    c = Circ([h(0), cx(0, 1)])
    assert [str(i) for i in c] == ["h(0)", "cx(0, 1)"]
    assert list(Circ([])) == []
    match c:
        case [first, second]:
            assert (str(first), str(second)) == ("h(0)", "cx(0, 1)")
        case _:
            pytest.fail("a two-instruction circuit matches a two-element sequence pattern")


# ---- transformations -----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "c, q, expected",
    [
        (Circ([h(0), cx(0, 1)]), [1, 0], "Circuit { h(1) cx(1, 0) (0 1) }"),
        (Circ([cx(0, 1)], [1, 0]), [1, 2, 0], "Circuit { cx(1, 2) (0 2 1) }"),
        (Circ([h(0)]), [2, 0, 1], "Circuit { h(2) (0 1 2) }"),
        (Circ([h(1)], [0, 2, 1]), [1, 0], "Circuit { h(0) (2 1 0) }"),
    ],
)
def test_permut(c, q, expected):
    assert str(c.permut(q)) == expected


def test_permut_to_labels_out_of_range_fails():
    with pytest.raises(InternalFailure, match="Permutation length must be greater than the max qubit index"):
        Circ([cx(0, 1)]).permut([0, 5])


@pytest.mark.parametrize(
    "k, expected",
    [
        (0, "Circuit { h(0) cx(0, 1) x(1) (1 0) }"),
        (1, "Circuit { cx(0, 1) x(1) h(1) (1 0) }"),
        (3, "Circuit { h(1) cx(1, 0) x(0) (1 0) }"),
        (-1, "Circuit { x(0) h(0) cx(0, 1) (1 0) }"),
        (-3, "Circuit { h(1) cx(1, 0) x(0) (1 0) }"),
    ],
)
def test_rotate(k, expected):
    assert str(Circ([h(0), cx(0, 1), x(1)], [1, 0]).rotate(k)) == expected


@pytest.mark.parametrize("k", [3, -3, 2**40, -(2**63)])
def test_rotation_beyond_the_length_fails(k):
    with pytest.raises(InternalFailure, match="Rotation must not exceed the circuit length"):
        Circ([h(0), cx(0, 1)]).rotate(k)


def test_rotation_of_an_empty_circuit():
    assert Circ([], [1, 0]).rotate(0) == Circ([], [1, 0])
    with pytest.raises(OverflowError):
        Circ([]).rotate(2**63)


def test_inverse():
    assert str(Circ([s(0)]).inverse()) == "Circuit { sdg(0) (0) }"
    assert str(Circ([s(0), cx(0, 1)], [1, 0]).inverse()) == "Circuit { cx(1, 0) sdg(1) (1 0) }"
    c = Circ([h(0), G["t"](1), cx(1, 0)], [1, 0])
    assert str(c + c.inverse()) == "Circuit { h(0) t(1) cx(1, 0) cx(1, 0) tdg(1) h(0) (0 1) }"


def test_concatenation():
    assert str(Circ([h(0)]) + Circ([h(0)])) == "Circuit { h(0) h(0) (0) }"
    assert str(Circ([h(0)], [1, 0]) + Circ([x(1)], [0, 2, 1])) == "Circuit { h(0) x(0) (2 0 1) }"
    with pytest.raises(TypeError):
        Circ([h(0)]) + 5
    with pytest.raises(TypeError):
        5 + Circ([h(0)])


def test_remove_swaps_and_instrs_with_swaps():
    c = Circ([swap(0, 1), h(0)]).remove_swaps()
    assert str(c) == "Circuit { h(1) (1 0) }"
    assert [str(i) for i in c.instrs_with_swaps()] == ["h(1)", "swap(0, 1)"]
    assert [str(i) for i in Circ([h(0)], [1, 2, 0]).instrs_with_swaps()] == ["h(0)", "swap(0, 2)", "swap(1, 2)"]
    assert str(Circ([swap(1, 2), cx(2, 0), swap(0, 1)]).remove_swaps()) == "Circuit { cx(1, 0) (1 2 0) }"


@pytest.mark.parametrize("bad", [Instr(swap, [0, 255]), Instr(swap, [255, 0]), swap(255, 255)])
def test_malformed_swaps_fail(bad):
    c = Circ([h(0), bad])
    with pytest.raises(InternalFailure, match="Index out of bounds"):
        c.remove_swaps()
    with pytest.raises(InternalFailure, match="Index out of bounds"):
        c.representative()


@pytest.mark.parametrize(
    "c, expected",
    [
        (Circ([h(0)], [0, 1, 2]), "(0)"),
        (Circ([h(0)], [0, 2, 1]), "(0 2 1)"),
        (Circ([h(0)], [1, 0, 2]), "(1 0)"),
        (Circ([h(1)], [0, 1, 2, 3]), "(0 1)"),
        (Circ([Gate("blind", [], [[0.6 + 0.8j]])()], [0, 1]), "(0 1)"),
    ],
)
def test_compact_qubits(c, expected):
    compacted = c.compact_qubits()
    assert str(compacted).endswith(" " + expected + " }")
    assert compacted.instrs[0].qargs == c.instrs[0].qargs


@pytest.mark.parametrize(
    "instrs, expected",
    [
        ([h(1), h(0)], "h(0) h(1)"),
        ([cx(0, 1), h(0)], "cx(0, 1) h(0)"),
        ([x(1), h(0)], "h(0) x(1)"),
        ([h(2), x(1), h(0)], "h(0) x(1) h(2)"),
        ([h(2), cx(1, 2), h(0)], "h(0) h(2) cx(1, 2)"),
        # x(0) passes the larger h(2), then stops at cx(0, 1), with which it shares a qubit.
        ([cx(0, 1), h(2), x(0)], "cx(0, 1) x(0) h(2)"),
    ],
)
def test_reorder_instrs(instrs, expected):
    assert str(Circ(instrs).reorder_instrs()).startswith("Circuit { " + expected + " (")


# ---- order, equality, hashing --------------------------------------------------------------------------------


def test_order_counts_instructions_first():
    assert Circ([x(0)]) < Circ([h(0), h(0)])
    assert Circ([cx(0, 1)]) < Circ([h(0)])  # slots (0, 1) before (0, absent)
    assert Circ([h(0)]) < Circ([x(0)])  # then the gate index
    assert Circ([h(0)], [1, 0]) < Circ([h(0)], [0, 1])  # then the word: (1 0) is 1 + (2 << 24), (0 1) is 8 + (2 << 24)
    assert Circ([h(0)], [0]) < Circ([h(0)], [0, 1])
    assert sorted([Circ([h(1)]), Circ([h(0)]), Circ([])]) == [Circ([]), Circ([h(0)]), Circ([h(1)])]
    assert Circ([h(0)]) <= Circ([h(0)]) and Circ([h(0)]) >= Circ([h(0)])


def test_equality_and_hash():
    a, b = Circ([h(0), cx(0, 1)]), Circ([h(0), cx(0, 1)])
    assert a == b and hash(a) == hash(b) and not a != b
    assert a != Circ([h(0), cx(0, 1)], [1, 0])
    assert (a == 5) is False
    with pytest.raises(TypeError):
        a < 5
    assert len({a, b, Circ([h(0)])}) == 2


# ---- canonical representatives -------------------------------------------------------------------------------


def test_representative_ignores_labels():
    assert Circ([h(1), x(0)]).representative() == Circ([h(0), x(1)]).representative()
    assert str(Circ([h(1), x(0)]).representative()) == "Circuit { h(0) x(1) (0 1) }"
    assert str(Circ([h(3)]).representative()) == "Circuit { h(0) (0) }"


def test_representative_of_circuits_without_instructions():
    c = Circ([swap(0, 1)], [0, 1, 2])
    assert str(c.representative()) == "Circuit { (1 0) }"
    assert c.representative_with_perm() == (Circ([], [1, 0]), ())
    assert Circ([]).representative_with_perm() == (Circ([]), ())


def test_representative_with_perm_breaks_ties_by_the_permutation_word():
    # Every relabelling of three h gates gives the same circuit; the least word among them is (2 1 0).
    rep, q = Circ([h(0), h(1), h(2)]).representative_with_perm()
    assert str(rep) == "Circuit { h(0) h(1) h(2) (0 1 2) }"
    assert q == (2, 1, 0)


def test_representative_with_perm_relates_the_swap_free_circuit():
    c = Circ([swap(0, 1), cx(1, 0), x(1)])
    rep, q = c.representative_with_perm()
    assert c.remove_swaps().permut(q).reorder_instrs().compact_qubits() == rep


# ---- brute-force reference -----------------------------------------------------------------------------------
# Circuits as (instructions, permutation): an instruction is (q0, q1, gate index) with 255 for an absent slot, so
# that tuple order is the instruction order; a permutation is a tuple of entries.

NONE = 255


def ref_of(c):
    instrs = []
    for i in c.instrs:
        q = list(i.qargs) + [NONE] * (2 - len(i.qargs))
        instrs.append((q[0], q[1], INDEX[str(i.gate)]))
    return tuple(instrs), tuple(c.perm)


def raw(p):
    return sum(v << (3 * i) for i, v in enumerate(p)) | (len(p) << 24)


def key(c):
    return (len(c[0]), c[0], raw(c[1]))


def relabel(ins, q):
    a, b, g = ins
    return (q[a] if a != NONE else NONE, q[b] if b != NONE else NONE, g)


def inv(p):
    r = [0] * len(p)
    for i, v in enumerate(p):
        r[v] = i
    return tuple(r)


def ref_permut(c, q):
    instrs, p = c
    n = max(len(p), len(q))
    p = tuple(p) + tuple(range(len(p), n))
    q = tuple(q) + tuple(range(len(q), n))
    return tuple(relabel(i, q) for i in instrs), tuple(q[p[inv(q)[i]]] for i in range(n))


def ref_remove_swaps(c):
    instrs, p = c
    labels = list(range(len(p)))
    out = []
    for a, b, g in instrs:
        if g == INDEX["swap"]:
            labels[a], labels[b] = labels[b], labels[a]
        else:
            out.append(relabel((a, b, g), labels))
    li = inv(labels)
    return tuple(out), tuple(p[li[i]] for i in range(len(p)))


def ref_compact(c):
    instrs, p = c
    if not instrs:
        return c
    touched = [q for a, b, _ in instrs for q in (a, b) if q != NONE]
    moved = [i for i, v in enumerate(p) if v != i]
    k = max(touched + moved, default=None)
    if k is None or k + 1 >= len(p):
        return c
    return instrs, p[: k + 1]


def mask(ins):
    return {q for q in ins[:2] if q != NONE}


def ref_reorder(c):
    v = list(c[0])
    for i in range(1, len(v)):
        j = i
        while j >= 1 and not (mask(v[j]) & mask(v[j - 1])) and v[j] < v[j - 1]:
            v[j], v[j - 1] = v[j - 1], v[j]
            j -= 1
    return tuple(v), c[1]


def ref_representative_with_perm(c):
    c = ref_remove_swaps(ref_compact(c))
    if not c[0]:
        return c, ()
    cands = []
    for q in itertools.permutations(range(len(c[1]))):
        cands.append((key(ref_compact(ref_reorder(ref_permut(c, q)))), raw(q), q))
    best = min(cands)
    rep = ref_compact(ref_reorder(ref_permut(c, best[2])))
    return rep, best[2]


def circuits(max_qubits=4, max_len=7):
    return random_circuits(["h", "x", "t", "s"], max_qubits=max_qubits, max_len=max_len)


@settings(max_examples=300, deadline=None, derandomize=True)
@given(circuits())
def test_representative_matches_a_brute_force_reference(c):
    rep, q = c.representative_with_perm()
    expected_rep, expected_q = ref_representative_with_perm(ref_of(c))
    assert ref_of(rep) == expected_rep
    assert q == expected_q
    assert c.representative() == rep


@settings(max_examples=200, deadline=None, derandomize=True)
@given(circuits(), st.data())
def test_transformations_match_a_reference(c, data):
    ref = ref_of(c)
    n = c.nqubits()
    q = data.draw(st.permutations(range(data.draw(st.integers(n, 5)))))
    assert ref_of(c.permut(q)) == ref_permut(ref, q)
    assert ref_of(c.remove_swaps()) == ref_remove_swaps(ref)
    assert ref_of(c.compact_qubits()) == ref_compact(ref)
    assert ref_of(c.reorder_instrs()) == ref_reorder(ref)
    k = data.draw(st.integers(-len(c), len(c)))
    instrs, p = ref
    if k >= 0:
        rotated = instrs[k:] + tuple(relabel(i, inv(p)) for i in instrs[:k])
    else:
        rotated = tuple(relabel(i, p) for i in instrs[len(instrs) + k:]) + instrs[: len(instrs) + k]
    assert ref_of(c.rotate(k)) == (rotated, p)
    inverse = tuple(
        relabel((a, b, INDEX[ADJOINT.get(NAMES[g], NAMES[g])]), p) for a, b, g in reversed(instrs)
    )
    assert ref_of(c.inverse()) == (inverse, inv(p))


@settings(max_examples=100, deadline=None, derandomize=True)
@given(circuits(max_qubits=3), circuits(max_qubits=4))
def test_concatenation_matches_a_reference(a, b):
    (ia, pa), (ib, pb) = ref_of(a), ref_of(b)
    n = max(len(pa), len(pb))
    pa = pa + tuple(range(len(pa), n))
    pb = pb + tuple(range(len(pb), n))
    expected = ia + tuple(relabel(i, inv(pa)) for i in ib), tuple(pb[pa[i]] for i in range(n))
    assert ref_of(a + b) == expected


@settings(max_examples=100, deadline=None, derandomize=True)
@given(circuits(), st.data())
def test_representative_is_invariant_under_relabelling_and_swaps(c, data):
    if c.remove_swaps().is_empty():
        return  # a circuit of swaps alone is its own representative
    q = data.draw(st.permutations(range(c.nqubits())))
    assert c.permut(q).representative() == c.representative()
    assert Circ(c.instrs_with_swaps()).representative() == c.representative()
