"""Rotation merging across Clifford gates: phases that meet once the Cliffords between them are moved aside."""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import morvane
from morvane import Gate, Optimizer
from morvane.qasm import Program, equivalent, named_gate

G = {n: named_gate(n) for n in ("h", "x", "y", "z", "s", "sdg", "t", "tdg", "sx", "cx", "cz", "swap")}
h, x, s, sdg, t, tdg, sx, cx, cz, swap = (G[n] for n in ("h", "x", "s", "sdg", "t", "tdg", "sx", "cx", "cz", "swap"))
CLIFFORD_PHASES = [s, sdg, G["z"]]


def rz(angle):
    return Gate("rz", [repr(angle)], np.diag([np.exp(-0.5j * angle), np.exp(0.5j * angle)]))


def ry(angle):
    c, v = np.cos(angle / 2), np.sin(angle / 2)
    return Gate("ry", [repr(angle)], np.array([[c, -v], [v, c]], dtype=complex))


# Gates no Pauli goes through as a Pauli: a rotation about y and a controlled rotation, by angles no other test uses.
RY = ry(0.4127)
CRZ = Gate("crz", ["0.3391"], np.diag([1, 1 + 0j, np.exp(-0.5j * 0.3391), np.exp(0.5j * 0.3391)]))


def same(a, b, n):
    return equivalent(Program([("q", n)], [], list(a)), Program([("q", n)], [], list(b)))


def tcount(instrs):
    return sum(str(i.gate) in ("t", "tdg") for i in instrs)


def x_rotation(q, gate=t):
    return [h(q), gate(q), h(q)]


@pytest.mark.parametrize("before, t_after", [
    # Rotations about X on the target of a cx: the cx keeps X there, so they meet (into an s).
    (x_rotation(0) + [cx(1, 0)] + x_rotation(0), 0),
    # A rotation about Z on the same qubit between them does not commute with X: nothing merges.
    (x_rotation(0) + [t(0)] + x_rotation(0), 3),
    # ... but about Z on another qubit it does.
    (x_rotation(0) + [t(1)] + x_rotation(0), 1),
    # X on the control of a cx becomes X X: a rotation after it about X on one qubit is another Pauli.
    (x_rotation(0) + [cx(0, 1)] + x_rotation(0), 2),
    # Rotations about -Y (s h t h sdg) and about Y (sdg h t h s) cancel; an x or two sx between make the second
    # one about -Y too, and they add up to an sdg.
    ([s(0), h(0), t(0), h(0), sdg(0), sdg(0), h(0), t(0), h(0), s(0)], 0),
    ([s(0), h(0), t(0), h(0), sdg(0), sx(0), sx(0), sdg(0), h(0), t(0), h(0), s(0)], 0),
    ([s(0), h(0), t(0), h(0), sdg(0), x(0), sdg(0), h(0), t(0), h(0), s(0)], 0),
    # Gates outside the Cliffords stand between rotations that do not commute with their qubits' Paulis.
    (x_rotation(0) + [RY(0)] + x_rotation(0), 2),
    (x_rotation(0) + [CRZ(1, 2)] + x_rotation(0), 0),
    ([t(1), CRZ(1, 2), t(1)], 0),
    (x_rotation(1) + [CRZ(1, 2)] + x_rotation(1), 2),
    # A pair that cancelled stands in no one's way.
    (x_rotation(0) + [t(0), tdg(0)] + x_rotation(0), 0),
])
def test_rotations_merge_where_everything_between_commutes(before, t_after):
    n = 1 + max(q for i in before for q in i.qargs if q != 255)
    after = Optimizer.merge_across_cliffords(before, gates=CLIFFORD_PHASES)
    assert same(before, after, n)
    assert tcount(after) == t_after


def test_rotation_merging_within_hadamard_free_regions_misses_what_this_finds():
    before = x_rotation(0) + [cx(1, 0)] + x_rotation(0)
    assert tcount(Optimizer.fold_phases(before, gates=CLIFFORD_PHASES)) == 2
    assert [str(i) for i in Optimizer.merge_across_cliffords(before, gates=CLIFFORD_PHASES)] == \
        ["h(0)", "s(0)", "h(0)", "cx(1, 0)", "h(0)", "h(0)"]


def test_merges_that_would_cost_more_are_not_made():
    # Without s, t t stays two T gates.
    before = x_rotation(0) + [cx(1, 0)] + x_rotation(0)
    after = Optimizer.merge_across_cliffords(before)
    assert same(before, after, 2) and tcount(after) == 2 and len(after) == len(before)
    # t and tdg cancel without any other gate.
    after = Optimizer.merge_across_cliffords(x_rotation(0) + [cx(1, 0)] + x_rotation(0, tdg))
    assert tcount(after) == 0 and len(after) == 5


def test_rotations_by_any_angles_merge_into_a_gate_made_for_their_total():
    made = []

    def make(angle):
        made.append(angle)
        return rz(angle)

    a, b = 0.2719, 0.1843
    before = [h(0), rz(a)(0), h(0), cx(1, 0), h(0), rz(b)(0), h(0)]
    after = Optimizer.merge_across_cliffords(before, make_phase=make)
    assert same(before, after, 2)
    assert made == [pytest.approx(a + b)] and len(after) == len(before) - 1
    # Without a maker the total has no gate of its own: its two rotations stand together, no fewer.
    after = Optimizer.merge_across_cliffords(before)
    assert same(before, after, 2) and len(after) == len(before)


def circuits(nqubits, max_len):
    # Half of the gates T gates, so that rotations meet often.
    cliffords = [G[n] for n in ("h", "x", "y", "s", "sdg", "sx", "cx", "cz", "swap")] + [RY, CRZ]
    gates = cliffords + [t, tdg] * (len(cliffords) // 2)
    qubits = st.lists(st.integers(0, nqubits - 1), min_size=2, max_size=2, unique=True)
    return st.lists(st.builds(lambda g, qs: g(*qs[: g.nqargs]), st.sampled_from(gates), qubits), min_size=1,
                    max_size=max_len)


@settings(max_examples=150, deadline=None)
@given(circuits(3, 30))
def test_output_equals_input_and_never_costs_more(before):
    for cost in ("gates", "t"):
        after = Optimizer.merge_across_cliffords(before, gates=CLIFFORD_PHASES, cost=cost)
        assert same(before, after, 3)
        assert tcount(after) <= tcount(before)
        assert len(after) <= len(before)


def test_t_count_runs_may_write_the_clifford_phase_gates():
    # Two rotations about X that only meet as an s: the T-count wants it, whether or not the input has an s.
    text = ("OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[2];\n"
            "h q[0];\nt q[0];\nh q[0];\ncx q[1],q[0];\nh q[0];\nt q[0];\nh q[0];\n")
    result = morvane.optimize(text, cost="t", steps=200, table_size=3)
    assert result.after["t"] == 0 and result.stats["basis"] == "clifford+t"
    assert morvane.equivalent(text, result.program).result == "equivalent"
    assert morvane.optimize(text, cost="gates", steps=200, table_size=3).stats["basis"] == "the input's own gates"
