"""The optimizer: rotation merging, window resynthesis, the search, and what it promises of its output."""

import json
import math

import numpy as np

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import morvane
from morvane import ECCs, Gate, Optimizer, optimization
from morvane.qasm import Program, WideOp, equivalent, make_op, qubits_of

from conftest import make_eccs

G = {n: Gate.from_name(n) for n in ("h", "x", "z", "s", "sdg", "t", "tdg", "cx", "cz", "swap", "y")}
h, x, z, s, sdg, t, tdg, cx = (G[n] for n in ("h", "x", "z", "s", "sdg", "t", "tdg", "cx"))


def program(instrs, n=None):
    n = n if n is not None else 1 + max(q for i in instrs for q in i.qargs if q != 255)
    return Program(qregs=[("q", n)], ops=list(instrs))


def same(a, b, n=None):
    n = n if n is not None else 1 + max((q for i in list(a) + list(b) for q in i.qargs if q != 255), default=0)
    return equivalent(program(a, n), program(b, n))


def tcount(instrs):
    return sum(str(i.gate) in ("t", "tdg") for i in instrs)


def circuits(names, nqubits, max_len):
    """Random circuits over the named gates."""
    gate = st.sampled_from([G[n] for n in names])

    def bind(g, qubits):
        return g(*qubits[: g.nqargs])

    qubits = st.lists(st.integers(0, nqubits - 1), min_size=2, max_size=2, unique=True)
    return st.lists(st.builds(bind, gate, qubits), min_size=1, max_size=max_len)


# ---- rotation merging --------------------------------------------------------------------------------------------

@pytest.mark.parametrize("before, after_t", [
    ([t(0), cx(0, 1), t(1), cx(0, 1), t(0)], 3),            # t t on x0 meet across the cx pair; x0+x1 keeps its t
    ([t(0), cx(0, 1), cx(0, 1), tdg(0)], 0),
    ([t(0), x(0), t(0)], 0),                                 # t on x and on not-x cancel up to phase
    ([cx(0, 1), t(1), cx(1, 0), cx(0, 1), cx(1, 0), tdg(0)], 0),  # the parity moves through a swap made of cx
    ([t(0), h(0), t(0)], 2),                                 # h starts a new variable: nothing merges
    ([t(0), tdg(0), t(1), t(1)], 2),
])
def test_rotation_merging(before, after_t):
    after = Optimizer.fold_phases(before)
    assert same(before, after)
    assert tcount(after) == after_t


def test_merged_phases_are_written_in_the_given_gates():
    merged = Optimizer.fold_phases([t(0), t(0), cx(0, 1), t(0), t(0)], gates=[s, z])
    assert [str(i) for i in merged] == ["z(0)", "cx(0, 1)"]
    assert [str(i) for i in Optimizer.fold_phases([t(0), t(0), cx(0, 1), t(0), t(0)])].count("t(0)") == 4


def test_merging_trades_no_t_gate_for_fewer_gates():
    # tdg s s s is a phase of 5pi/4, three gates fewer as tdg tdg tdg, but with three T gates for one.
    merged = Optimizer.fold_phases([tdg(0), s(0), s(0), s(0)])
    assert same([tdg(0), s(0), s(0), s(0)], merged, 1)
    assert tcount(merged) <= 1 and len(merged) <= 4


def rz(angle):
    return Gate("rz", [repr(angle)], np.diag([np.exp(-0.5j * angle), np.exp(0.5j * angle)]))


def test_rotations_by_any_angles_merge_into_gates_made_for_them():
    made = []

    def make(angle):
        made.append(angle)
        return rz(angle)

    # Angles no other test uses: the gate table names a matrix by the first text it was made with.
    before = [rz(0.3137)(0), cx(0, 1), rz(0.5021)(1), cx(0, 1), rz(0.2213)(0), x(0), rz(0.1171)(0), t(1)]
    after = Optimizer.fold_phases(before, make_phase=make)
    assert same(before, after)
    # x0 gets 0.3137 + 0.2213 - 0.1171; x0+x1 keeps its one rotation; x1 its t
    assert len(after) == len(before) - 2 and made == [pytest.approx(0.4179)]
    # Without a maker (or when it declines) a total that no product of the run's gates makes stays as it was.
    for without in (Optimizer.fold_phases(before), Optimizer.fold_phases(before, make_phase=lambda a: None)):
        assert [str(i) for i in without] == [str(i) for i in before]
    # Totals that the fixed gates make need no new gate.
    assert [str(i) for i in Optimizer.fold_phases([rz(0.3137)(0), rz(math.pi / 4 - 0.3137)(0), t(0)], gates=[s],
                                                  make_phase=make)] == ["s(0)"]


@pytest.mark.parametrize("made, error", [(lambda a: G["h"], "must be a phase gate"), (lambda a: 3, "TypeError")])
def test_a_maker_that_makes_the_wrong_gate_is_refused(made, error):
    with pytest.raises((morvane.InternalFailure, TypeError), match=error if error != "TypeError" else None):
        Optimizer.fold_phases([rz(0.3137)(0), rz(0.5021)(0)], make_phase=made)


@settings(max_examples=60, deadline=None)
@given(circuits(("h", "x", "t", "tdg", "s", "cx", "z", "swap", "y"), 3, 24))
def test_rotation_merging_is_exact_and_never_adds_t(instrs):
    after = Optimizer.fold_phases(instrs)
    assert same(instrs, after, 3)
    assert tcount(after) <= tcount(instrs) and len(after) <= len(instrs)


# ---- window resynthesis --------------------------------------------------------------------------------------------

@pytest.mark.parametrize("window, best", [
    ([h(0), h(0)], 0),
    ([cx(0, 1), cx(0, 1), t(2)], 1),
    ([t(0), t(0), t(0), t(0)], 3),                 # z as h x h: the set has no z
    ([cx(0, 1), cx(1, 0), cx(0, 1), cx(1, 0)], 2),
    ([h(2), cx(2, 1), h(2), h(1), x(1), h(1)], 4),
])
def test_resynthesis_finds_the_shortest_circuit(clifford_t_optimizer, window, best):
    found = clifford_t_optimizer.resynthesize(window)
    assert found is not None and len(found) == best
    assert same(window, found, 3)


def test_nothing_cheaper_is_none(clifford_t_optimizer):
    assert clifford_t_optimizer.resynthesize([h(0), t(0), cx(0, 1)]) is None
    assert clifford_t_optimizer.resynthesize([h(1)]) is None


def test_resynthesis_under_the_t_cost(clifford_t_optimizer):
    window = [t(0), h(1), t(0)]  # 2 T gates; the gate count keeps them, the T cost cannot lose them either
    for cost in ("gates", "t", "cx"):
        found = clifford_t_optimizer.resynthesize(window, cost)
        assert found is None or (same(window, found, 3) and tcount(found) <= 2)


def test_the_table(clifford_t_eccs, clifford_t_optimizer):
    assert clifford_t_optimizer.nqubits == 3
    assert clifford_t_optimizer.classes == len(clifford_t_eccs)
    assert clifford_t_optimizer.circuits >= len(clifford_t_eccs)
    assert {str(g) for g in clifford_t_optimizer.gates} == {"h", "x", "t", "tdg", "cx"}
    restricted = Optimizer(clifford_t_eccs, gates=[h, cx])
    assert {str(g) for g in restricted.gates} == {"h", "cx"}


@pytest.mark.parametrize("bad, message", [
    ({"cost": "depth"}, "the cost is 'gates', 't' or 'cx'"),
    ({}, "step bound"),
])
def test_bad_options(clifford_t_optimizer, bad, message):
    with pytest.raises(ValueError, match=message):
        clifford_t_optimizer.optimize([h(0), h(0)], **({"steps": 10} | bad if bad else {}))


# ---- the search ------------------------------------------------------------------------------------------------------

@settings(max_examples=25, deadline=None)
@given(circuits(("h", "x", "t", "tdg", "cx"), 5, 40), st.sampled_from(["gates", "t", "cx"]))
def test_optimized_circuits_are_equivalent_and_no_costlier(clifford_t_optimizer, instrs, cost):
    out, stats = clifford_t_optimizer.optimize(instrs, cost=cost, steps=3000, seed=3)
    assert same(instrs, out, 5)
    key = {"gates": len, "t": tcount, "cx": lambda c: sum(i.gate.nqargs == 2 for i in c)}[cost]
    assert key(out) <= key(instrs)
    allowed = {str(g) for i in instrs for g in (i.gate, i.gate.adjoint())}
    assert {str(i.gate) for i in out} <= allowed
    assert stats["refused"] == 0 and stats["steps"] >= 3000


@pytest.mark.parametrize("instrs, left", [
    ([h(0), h(1), h(0), h(1)], 0),                      # two windows that interleave
    ([h(0), cx(1, 2), h(0), x(3), cx(1, 2), x(3), t(4)], 1),
    ([cx(0, 1), h(2), cx(0, 1), t(3), h(2), tdg(3)], 0),
])
def test_the_first_pass_replaces_interleaved_windows_together(clifford_t_optimizer, instrs, left):
    out, _ = clifford_t_optimizer.optimize(instrs, steps=1)
    assert same(instrs, out, 5) and len(out) == left


@settings(max_examples=80, deadline=None)
@given(circuits(("h", "x", "t", "tdg", "cx"), 6, 30))
def test_the_first_pass_alone_keeps_the_operation(clifford_t_optimizer, instrs):
    out, _ = clifford_t_optimizer.optimize(instrs, steps=1, threads=1)
    assert same(instrs, out, 6) and len(out) <= len(instrs)


def test_a_redundant_circuit_shrinks(clifford_t_optimizer):
    core = [h(0), cx(0, 1), t(1), cx(1, 2), tdg(2), cx(0, 2)]
    padded = [x(3), x(3)] + core[:3] + [h(4), cx(3, 4), h(4), h(4), cx(3, 4), h(4)] + core[3:] + [t(0), tdg(0)]
    out, stats = clifford_t_optimizer.optimize(padded, steps=20000, seed=1)
    assert same(padded, out, 5)
    assert len(out) <= len(core)
    assert stats["trace"][0][1] > stats["trace"][-1][1] and stats["replacements"] > 0


@pytest.mark.parametrize("threads", [1, 2])
def test_a_step_bound_repeats_itself(clifford_t_optimizer, threads):
    instrs = [h(0), cx(0, 1), t(1), h(1), cx(1, 2), t(2), h(0), cx(2, 0), tdg(0), h(2), x(1), cx(1, 0)] * 3
    runs = [clifford_t_optimizer.optimize(instrs, steps=20000, seed=7, threads=threads)[0] for _ in range(2)]
    assert [str(i) for i in runs[0]] == [str(i) for i in runs[1]]


def test_gates_from_another_set_are_not_used(clifford_t_eccs):
    # The set has x; a circuit without x and without permission for it gets none.
    out, _ = Optimizer(clifford_t_eccs).optimize([t(0)] * 4 + [cx(0, 1)], steps=5000)
    assert "x" not in {str(i.gate) for i in out}
    out, _ = Optimizer(clifford_t_eccs).optimize([t(0)] * 4 + [cx(0, 1)], gates=[h, x], steps=5000)
    assert len(out) == 4  # h x h for t^4


# ---- Toffoli pairs ----------------------------------------------------------------------------------------------

def toffoli(a, b, c):
    """The 15-gate Toffoli of the Clifford+T benchmark circuits: controls a, b, target c."""
    return [h(c), cx(b, c), tdg(c), cx(a, c), t(c), cx(b, c), tdg(c), cx(a, c), t(b), t(c), h(c), cx(a, b), t(a),
            tdg(b), cx(a, b)]


@pytest.mark.parametrize("between, most", [
    (toffoli(2, 3, 4), 33),                  # the middle reads the pair's target as a control
    (toffoli(2, 3, 4) + [x(1), x(1)], 33),   # ... and x comes and goes on a control of the pair
    ([cx(2, 0), t(0), cx(2, 0)], 21),         # a phase on a parity that comes back to the pair's qubit
    ([h(3), cx(3, 2), h(3)], None),         # the pair's target depends on another qubit's new value: no pair
    ([cx(2, 4), h(2)], None),              # the pair's target is changed for good: no pair
])
def test_toffoli_pairs_become_relative_phase(clifford_t_optimizer, between, most):
    instrs = toffoli(0, 1, 2) + between + toffoli(0, 1, 2)
    out, _ = clifford_t_optimizer.optimize(instrs, steps=1, threads=1)
    assert same(instrs, out, 5)
    if most is not None:
        assert len(out) <= most
    t_out, _ = clifford_t_optimizer.optimize(instrs, cost="t", steps=1, threads=1)
    assert same(instrs, t_out, 5) and tcount(t_out) <= tcount(instrs)


@settings(max_examples=60, deadline=None)
@given(st.lists(st.one_of(st.tuples(st.just("toffoli"), st.permutations(range(5))),
                          st.tuples(st.sampled_from(["h", "x", "t", "tdg", "cx"]), st.permutations(range(5)))),
                min_size=2, max_size=9))
def test_circuits_of_toffolis_keep_their_operation(clifford_t_optimizer, parts):
    instrs = []
    for name, q in parts:
        instrs += toffoli(*q[:3]) if name == "toffoli" else [G[name](*q[:G[name].nqargs])]
    out, _ = clifford_t_optimizer.optimize(instrs, steps=1, threads=1)
    assert same(instrs, out, 5) and len(out) <= len(instrs)


# ---- whole programs ----------------------------------------------------------------------------------------------

HEADER = 'OPENQASM 2.0;\ninclude "qelib1.inc";\n'


def test_optimize_a_program_keeps_walls_and_measurements(clifford_t_eccs):
    text = HEADER + ("qreg q[2];\ncreg c[2];\nh q[0];\nbarrier q[0],q[1];\nh q[0];\ncx q[0],q[1];\ncx q[0],q[1];\n"
                     "t q[1];\nt q[1];\nmeasure q[0] -> c[0];\nmeasure q[1] -> c[1];\n")
    result = morvane.optimize(text, eccs=clifford_t_eccs, steps=5000)
    first, second = result.program.segments()
    # The two h cancel only across the barrier, which stands; the cx pair goes.
    assert [str(i) for i in first] == ["h(0)"]
    assert sorted(str(i) for i in second) == ["h(0)", "t(1)", "t(1)"]
    assert result.program.to_qasm().endswith("measure q[0] -> c[0];\nmeasure q[1] -> c[1];\n")
    assert equivalent(Program.from_qasm(text), result.program)
    assert result.before["gates"] == 6 and result.after["gates"] == 4


def compact(program, used):
    """The program on the qubits `used`, renumbered in order: small enough to compare as a whole unitary."""
    index = {q: i for i, q in enumerate(sorted(used))}
    return Program([("q", len(used))], [], [make_op(g.gate, [index[q] for q in qubits_of(g)]) for g in program.gates()])


def test_gates_on_qubits_an_instr_cannot_address_are_optimized(clifford_t_eccs):
    body = "cx q[299],q[298];\ncx q[299],q[298];\nt q[299];\nt q[299];\nx q[7];\ncx q[7],q[260];\nx q[7];\nh q[1];\n"
    program = Program.from_qasm(HEADER + "qreg q[300];\n" + body)
    assert [type(g).__name__ for g in program.gates()] == ["WideOp"] * 4 + ["Instr", "WideOp", "Instr", "Instr"]
    assert str(program.gates()[5]) == "cx(7, 260)"
    result = morvane.optimize(program, eccs=clifford_t_eccs, steps=20000)
    assert result.after["gates"] <= result.before["gates"] - 2  # the cx pair on q[299], q[298] goes
    used = {q for g in program.gates() for q in qubits_of(g)}
    assert equivalent(compact(program, used), compact(result.program, used))
    assert Program.from_qasm(result.program.to_qasm()) == result.program


def test_a_run_of_more_qubits_than_an_instr_addresses_is_cut(clifford_t_eccs):
    # h t on each of 300 qubits, then tdg h on each in the reverse order: the identity, qubit by qubit. A run ends
    # before it would span a 256th qubit: the second run holds all four gates of q[255] to q[299], which go.
    body = "".join(f"h q[{k}];\nt q[{k}];\n" for k in range(300))
    body += "".join(f"tdg q[{k}];\nh q[{k}];\n" for k in reversed(range(300)))
    program = Program.from_qasm(HEADER + "qreg q[300];\n" + body)
    result = morvane.optimize(program, eccs=clifford_t_eccs, steps=20000)
    assert 0 < result.after["gates"] <= result.before["gates"] - 4 * 45
    for q in range(300):
        alone = [g.gate(0) for g in result.program.gates() if qubits_of(g) == (q,)]
        assert equivalent(Program([("q", 1)], [], alone), Program([("q", 1)], [], []))


def test_optimize_generates_and_caches_its_table(tmp_path):
    text = HEADER + "qreg q[3];\nh q[0];\nh q[0];\nt q[1];\nt q[1];\ncx q[1],q[2];\ncx q[1],q[2];\n"
    result = morvane.optimize(text, steps=2000)
    assert result.after["gates"] == 2
    cached = list((tmp_path / "cache").iterdir())
    assert len(cached) == 1 and cached[0].name.startswith("table-3q-6g-")
    assert morvane.optimize(text, steps=2000).program == result.program


def test_a_set_that_fails_its_check_is_refused(tmp_path):
    path = tmp_path / "false.json"
    path.write_text(json.dumps([[[0], [0]], {"0_0": [[[1, 1], [["t", ["Q0"], ["Q0"]]]],
                                                      [[1, 1], [["tdg", ["Q0"], ["Q0"]]]]]}]))
    with pytest.raises(ValueError, match="fails its check"):
        morvane.optimize(HEADER + "qreg q[1];\nt q[0];\nt q[0];\n", eccs=path, steps=100)


def test_optimize_checks_its_options():
    with pytest.raises(ValueError, match="cost must be one of"):
        morvane.optimize([h(0), h(0)], cost="depth", steps=10)
    with pytest.raises(ValueError, match="timeout must be positive"):
        morvane.optimize([h(0), h(0)], timeout=0)


def test_a_set_of_more_qubits_than_windows_take_is_refused():
    with pytest.raises(ValueError, match="1 to 4 qubits"):
        Optimizer(make_eccs(("h", "cx"), qubits=5, size=1))


def test_rules_leave_out_a_gate_whose_adjoint_is_a_row_made_by_an_angle_near_it():
    # The table keeps one row per matrix up to its rounding: once a row within 1e-9 of (T H)^dagger exists, the
    # adjoint of the exact T H is that row, and rules made of the two would differ by 1e-9 and fail their checks.
    r = 2 ** -0.5
    th = np.array([[r, r], [r * np.exp(0.25j * np.pi), -r * np.exp(0.25j * np.pi)]])
    near = th.conj().T @ np.diag([1, np.exp(1e-9j)])
    Gate("th_adjoint_near", [], near)
    exact = Gate("th_exact", [], th)
    assert exact.has_exact_form and not exact.adjoint().has_exact_form
    plan = optimization.plan_gates(program([exact(0), h(0), cx(0, 1)]))
    assert exact in plan.allowed and exact not in plan.table and h in plan.table
