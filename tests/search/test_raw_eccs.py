"""The raw ECC map and its searches, simplification into ECC sets, and the cross-checks between raw maps.

Every class of a generated set is checked against unitaries rebuilt from the gate matrices with NumPy, so these
tests do not trust the evaluator that built the classes.
"""

import itertools
import random
import re

import numpy as np
import pytest
from ecc_reference import equal_up_to_phase, instr_model, load_model, unitary
from hypothesis import given, settings
from hypothesis import strategies as st
from reference import circuit_unitary, permutation_operator

import morvane
from morvane import ECCs, Evaluator, Gate, InternalFailure, RawECCs


def instructions(gate_names, n):
    """Every placement of the gates on n qubits."""
    out = []
    for name in gate_names:
        g = Gate.from_name(name)
        if g.nqargs == 1:
            out += [g(q) for q in range(n)]
        else:
            out += [g(a, b) for a in range(n) for b in range(n) if a != b]
    return out


@pytest.fixture(scope="module")
def htcx3():
    """A size-3 search over h, t, cx on 3 qubits (adjoints added), with its evaluator."""
    ev = Evaluator(3)
    gates = [Gate.from_name(n) for n in ("h", "t", "cx")]
    raw, counts = RawECCs.generate(ev, gates, 3)
    return ev, raw, counts


def assert_classes_are_single_operations(eccs, tmp_path):
    """Every circuit of a class, trailing permutation included, is one unitary up to global phase."""
    classes, n = load_model(eccs, tmp_path)
    assert n == eccs.nqubits
    for circuits in classes:
        first = unitary(*circuits[0], n)
        for instrs, perm in circuits[1:]:
            assert equal_up_to_phase(unitary(instrs, perm, n), first), (circuits[0], (instrs, perm))


def assert_distinct_classes_differ(eccs, tmp_path):
    """Representatives of different classes are different operations, even after relabelling qubits."""
    classes, n = load_model(eccs, tmp_path)
    perms = [permutation_operator(p, n) for p in itertools.permutations(range(n))]
    reps = [unitary(*c[0], n) for c in classes]
    for a, b in itertools.combinations(range(len(reps)), 2):
        for p, q in itertools.product(perms, perms):
            assert not equal_up_to_phase(reps[a], p @ reps[b] @ q), (classes[a][0], classes[b][0])


# ---- the empty map --------------------------------------------------------------------------------------------


def test_new_map_holds_only_the_empty_circuit_class():
    ev = Evaluator(2)
    eccs = RawECCs(ev).simplify()
    assert len(eccs) == 1 and eccs.nqubits == 2
    [ecc] = eccs.to_list()
    assert ecc.circuits() == [[]]
    assert str(ecc) == "ECC {\n\t,\n}"


def test_search_without_instructions_explores_the_empty_circuit_once(capfd):
    ev = Evaluator(2)
    raw, counts = RawECCs.search(ev, [], 5)
    assert counts == [1, 0, 0]
    assert capfd.readouterr().out == "#0 Exploring  (0 queued, 1 ECCs, 0 circs, 0 circs perm)\n"
    assert raw.simplify() == RawECCs(ev).simplify()


@pytest.mark.parametrize("search", [RawECCs.search, RawECCs.search_naive])
@pytest.mark.parametrize("max_size", [0, 1])
def test_small_max_size_evaluates_each_instruction_once_and_queues_nothing(search, max_size, capfd):
    ev = Evaluator(2)
    instrs = instructions(["h", "x", "cx"], 2)
    raw, counts = search(ev, instrs, max_size)
    assert counts[:2] == [1, len(instrs)]
    assert capfd.readouterr().out.count("Exploring") == 1


def test_progress_line_every_400_dequeued_circuits(capfd):
    ev = Evaluator(3)
    raw, (explored, evaluated, placed) = RawECCs.generate(ev, [Gate.from_name(n) for n in ("h", "t", "cx")], 5)
    lines = capfd.readouterr().out.splitlines()
    assert explored > 800
    assert len(lines) == (explored + 399) // 400
    pattern = re.compile(r"#(\d+) Exploring ((?:\S+\(\d(?:, \d)?\) ?)*) \((\d+) queued, (\d+) ECCs, (\d+) circs, "
                         r"(\d+) circs perm\)")
    numbers = []
    for k, line in enumerate(lines):
        m = pattern.fullmatch(line)
        assert m, line
        assert int(m[1]) == 400 * k
        numbers.append([int(m[i]) for i in (3, 4, 5, 6)])
    assert lines[0] == f"#0 Exploring  ({0} queued, 1 ECCs, 0 circs, 0 circs perm)"
    # Counters only grow, and stay below the totals of the search.
    for a, b in zip(numbers, numbers[1:]):
        assert a[1] <= b[1] and a[2] <= b[2] and a[3] <= b[3]
    assert numbers[-1][2] <= evaluated and numbers[-1][3] <= placed


def test_counters_of_a_search(htcx3):
    ev, raw, (explored, evaluated, placed) = htcx3
    n_instrs = 3 * 3 + 6  # h, t, tdg on three qubits, cx on six ordered pairs
    assert evaluated == explored * n_instrs
    assert placed >= evaluated


# ---- classes are single operations ----------------------------------------------------------------------------


def test_generated_classes_are_single_operations(htcx3, tmp_path):
    ev, raw, _ = htcx3
    eccs = raw.simplify()
    assert eccs.nqubits == 3
    assert_classes_are_single_operations(eccs, tmp_path)
    assert_distinct_classes_differ(eccs.filter_single(), tmp_path)
    assert eccs.check() == []


@pytest.mark.parametrize("gate_names, n, max_size", [(["h", "x", "t", "cx"], 2, 4), (["s", "cz", "swap"], 2, 3)])
def test_classes_of_other_gate_sets_are_single_operations(gate_names, n, max_size, tmp_path):
    raw, _ = RawECCs.generate(Evaluator(n), [Gate.from_name(g) for g in gate_names], max_size)
    assert_classes_are_single_operations(raw.simplify(), tmp_path)


def test_naive_classes_hold_equal_unitaries_without_relabelling(tmp_path):
    ev = Evaluator(2)
    raw, (explored, evaluated, placed) = RawECCs.generate_naive(ev, [Gate.from_name(n) for n in ("h", "cx")], 3)
    assert placed == evaluated
    eccs = raw.simplify()
    classes, n = load_model(eccs, tmp_path)
    for circuits in classes:
        assert all(perm == (0, 1) for _, perm in circuits)
        first = unitary(circuits[0][0], None, n)
        for instrs, _ in circuits[1:]:
            assert equal_up_to_phase(unitary(instrs, None, n), first)


GATE_INDEX = {n: i for i, n in enumerate(["i", "h", "x", "z", "y", "s", "sdg", "t", "tdg", "cx", "cz", "cy", "cs",
                                          "csdg", "swap"])}


def circuit_key(circuit):
    """The ECC order of one circuit: instructions by (first qubit, second qubit or 255, gate handle), then the
    permutation word."""
    instrs, perm = circuit
    word = len(perm) << 24 | sum(p << (3 * i) for i, p in enumerate(perm))
    return [(q[0] if q else 255, q[1] if len(q) > 1 else 255, GATE_INDEX[g]) for g, q in instrs], word


def test_simplified_classes_are_sorted_and_compacted(htcx3, tmp_path):
    _, raw, _ = htcx3
    classes, _ = load_model(raw.simplify(), tmp_path)
    for circuits in classes:
        used = sorted({q for _, qs in circuits[0][0] for q in qs})
        assert used == list(range(len(used)))
        lengths = [len(c[0]) for c in circuits]
        assert lengths == sorted(lengths)
    keys = [[circuit_key(c) for c in circuits] for circuits in classes]
    assert keys == sorted(keys)
    assert len({str(k) for k in keys}) == len(keys)


def test_simplify_leaves_the_map_unchanged(htcx3):
    _, raw, _ = htcx3
    assert raw.simplify() == raw.simplify()
    assert raw.simplify(filter_single=True) == raw.simplify(filter_single=True)


@pytest.mark.parametrize(
    "gate_names, n, max_size, naive",
    [
        ("h,t,cx", 3, 4, False),
        ("h,x,t,cx", 2, 5, False),
        ("s,cz,swap", 2, 3, False),
        ("h,t,cx", 3, 3, True),
        ("x", 1, 0, False),  # only single-circuit classes: the filtered set is empty
    ],
)
def test_filtered_simplification_equals_simplify_then_filter_single(tmp_path, gate_names, n, max_size, naive):
    ev = Evaluator(n, seed=5)
    generate = RawECCs.generate_naive if naive else RawECCs.generate
    raw, _ = generate(ev, [Gate.from_name(g) for g in gate_names.split(",")], max_size)
    expected, filtered = raw.simplify().filter_single(), raw.simplify(filter_single=True)
    assert filtered == expected and filtered.nqubits == n
    assert len(filtered) == sum(len(e.circuits()) > 1 for e in raw.simplify().to_list())
    for eccs, name in ((expected, "expected"), (filtered, "filtered")):
        eccs.dump_postcard(str(tmp_path / f"{name}.bin"))
        eccs.dump_quartz(str(tmp_path / f"{name}.json"))
    for suffix in ("bin", "json"):
        assert (tmp_path / f"filtered.{suffix}").read_bytes() == (tmp_path / f"expected.{suffix}").read_bytes()
    assert raw.simplify(filter_single=False) == raw.simplify()
    assert RawECCs(ev).simplify(filter_single=True) == RawECCs(ev).simplify().filter_single()


def test_circuit_equivalent_to_the_empty_circuit_is_filed_with_it(tmp_path):
    ev = Evaluator(1)
    raw, _ = RawECCs.search(ev, [Gate.from_name("h")(0)], 2)
    classes, _ = load_model(raw.simplify(), tmp_path)
    empty = [c for c in classes if c[0][0] == []]
    assert empty == [[([], (0,)), ([("h", (0,)), ("h", (0,))], (0,))]]


def test_members_sharing_a_surface_gate_are_not_filed(tmp_path):
    ev = Evaluator(1)
    x, z = Gate.from_name("x"), Gate.from_name("z")
    raw, _ = RawECCs.search(ev, [x(0), z(0)], 3)
    classes, _ = load_model(raw.simplify(), tmp_path)
    by_first = {tuple(c[0][0]): [instrs for instrs, _ in c] for c in classes}
    X, Z = ("x", (0,)), ("z", (0,))
    # x x and z z are the empty circuit; neither shares a surface gate with the other.
    assert by_first[()] == [[], [X, X], [Z, Z]]
    # x z and z x differ by a global phase only.
    assert by_first[(X, Z)] == [[X, Z], [Z, X]]
    # x z x is z up to phase and is filed; x z z is x up to phase but starts with x, the front gate of the class
    # of x, so it is not filed.
    assert by_first[(Z,)] == [[Z], [X, Z, X]]
    assert by_first[(X,)] == [[X]]


# ---- generate -------------------------------------------------------------------------------------------------


def test_generate_adds_adjoints_and_orders_instructions():
    ev = Evaluator(2)
    h, t = Gate.from_name("h"), Gate.from_name("t")
    tdg = t.adjoint()
    pool = [g(q) for g in (h, t, tdg) for q in range(2)]

    def signature(result):
        """The counters and, for every circuit of up to two instructions, its class's members in filing order
        (which depends on the order in which instructions are tried)."""
        raw, counts = result
        members = []
        for k in range(3):
            for c in itertools.product(pool, repeat=k):
                ecc = raw.find_equivalents(ev, list(c))
                members.append(None if ecc is None else [[str(i) for i in m] for m in ecc.circuits()])
        return counts, members

    # Gates sorted by handle (h, t, tdg), then instructions stably by largest qubit.
    expected = signature(RawECCs.search(ev, [h(0), t(0), tdg(0), h(1), t(1), tdg(1)], 3))
    for gates in ([t, h], [h, t, tdg], [tdg, h]):
        assert signature(RawECCs.generate(ev, gates, 3)) == expected
    # The signature tells instruction orders apart.
    assert signature(RawECCs.search(ev, [t(0), tdg(0), h(0), t(1), tdg(1), h(1)], 3)) != expected


def test_generate_progress_lists_instructions_in_generated_order(capfd):
    ev = Evaluator(2)
    RawECCs.generate(ev, [Gate.from_name("t")], 1)
    assert capfd.readouterr().out == "#0 Exploring  (0 queued, 1 ECCs, 0 circs, 0 circs perm)\n"


@pytest.mark.parametrize("dim", [1, 8])
@pytest.mark.parametrize("generate", [RawECCs.generate, RawECCs.generate_naive])
def test_generate_refuses_gates_of_other_arity(dim, generate, capfd):
    gate = Gate(f"u{dim}", [], np.diag(np.exp(1j * np.arange(dim) * 0.3)))
    with pytest.raises(InternalFailure, match="^Only 1 and 2 qubit instructions are supported$"):
        generate(Evaluator(3), [Gate.from_name("h"), gate], 2)
    assert capfd.readouterr().out == ""  # refused before any search


# ---- lookups --------------------------------------------------------------------------------------------------


def test_compute_next_key(htcx3):
    ev, raw, _ = htcx3
    h = Gate.from_name("h")
    start = ev.initial_key()
    assert raw.compute_next_key(ev, start, h(1)) == ev.evaluate([h(0)])[0].hash_value()
    assert raw.compute_next_key(ev, start ^ 1, h(0)) is None
    # A class filed at the maximum size is not extended, so its successors are unknown.
    long_key = ev.evaluate([h(0), Gate.from_name("t")(0), h(0)])[0].hash_value()
    assert raw.compute_next_key(ev, long_key, Gate.from_name("t")(0)) is None


def test_find_equivalents_of_an_unknown_circuit_is_none(htcx3):
    ev, raw, _ = htcx3
    h, t = Gate.from_name("h"), Gate.from_name("t")
    assert raw.find_equivalents(ev, [h(0), t(0), h(0), t(0)]) is None


@settings(max_examples=60, deadline=None)
@given(st.lists(st.integers(0, 14), max_size=3))
def test_find_equivalents_returns_the_class_in_the_circuit_frame(htcx3, picks):
    ev, raw, _ = htcx3
    pool = instructions(["h", "t", "tdg", "cx"], 3)
    circuit = [pool[i] for i in picks]
    ecc = raw.find_equivalents(ev, circuit)
    assert ecc is not None  # every circuit up to the maximum size has a filed class
    members = [circuit_unitary(m, 3) for m in ecc.circuits()]
    assert all(equal_up_to_phase(members[0], m) for m in members)
    given_u = circuit_unitary(circuit, 3)
    assert any(equal_up_to_phase(given_u, permutation_operator(p, 3) @ members[0])
               for p in itertools.permutations(range(3)))


# ---- switching evaluators and cross-checks --------------------------------------------------------------------


def test_switched_map_outlives_its_source(tmp_path):
    gates = [Gate.from_name(n) for n in ("h", "t", "cx")]
    raw, _ = RawECCs.generate(Evaluator(3), gates, 3)
    ev2 = Evaluator(3)
    switched = raw.switch_evaluator(ev2)
    expected = switched.simplify()
    del raw
    for _ in range(3):
        RawECCs.generate(Evaluator(3), gates, 2)  # reuse freed memory, if any was freed too early
    assert switched.simplify() == expected
    assert_classes_are_single_operations(expected, tmp_path)


def test_switched_classes_are_representable_in_a_fresh_search():
    gates = [Gate.from_name(n) for n in ("h", "t", "cx")]
    ev1, ev2 = Evaluator(3), Evaluator(3)
    raw1, _ = RawECCs.generate(ev1, gates, 3)
    raw2, _ = RawECCs.generate(ev2, gates, 3)
    raw1.check_identity_subset(raw1, ev1)
    raw1.switch_evaluator(ev2).check_identity_subset(raw2, ev2)
    raw2.check_identity_subset(raw1, ev1)


def test_switched_map_keeps_the_classes():
    gates = [Gate.from_name(n) for n in ("h", "x", "cx")]
    raw, _ = RawECCs.generate(Evaluator(2), gates, 3)
    switched = raw.switch_evaluator(Evaluator(2))
    a, b = raw.simplify(), switched.simplify()
    assert len(a) == len(b)
    assert sorted(len(e.circuits()) for e in a.to_list()) == sorted(len(e.circuits()) for e in b.to_list())


def test_cross_check_failure_in_a_worker_reaches_the_caller():
    ev = Evaluator(2)
    big, _ = RawECCs.generate(ev, [Gate.from_name(n) for n in ("h", "t", "cx")], 2)
    small, _ = RawECCs.generate(ev, [Gate.from_name("h")], 2)
    # Classes are visited in map order, so which failing class is reported first is not fixed: one whose key the
    # small map lacks, or the empty-circuit class, where cx cx has no counterpart.
    failures = "|".join(re.escape(m) for m in ("assertion failed: ecc1.contains_key(&bv.hash_value())",
                                                 "No equivalence found during export_equivalence: "))
    for _ in range(2):  # the pool survives a failure
        with pytest.raises(InternalFailure, match=failures):
            big.check_identity_subset(small, ev)
    small.check_identity_subset(big, ev)


# ---- Python surface -------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "method, text_signature, doc",
    [
        (RawECCs.search, "(evaluator, instrs, max_size)",
         "Optimized search using permutation-equivalent placements per circuit."),
        (RawECCs.search_naive, "(evaluator, instrs, max_size)",
         "Exhaustive baseline search without permutation-based multiplicity reduction."),
        (RawECCs.generate, "(evaluator, gates, max_size)",
         "Generates ECCs from a gate set using the optimized search.\n\nAdjoint gates are added automatically if "
         "missing."),
        (RawECCs.generate_naive, "(evaluator, gates, max_size)",
         "Generates ECCs from a gate set using the naive search."),
        (RawECCs.find_equivalents, "($self, evaluator, instrs)",
         "Python wrapper returning equivalent circuits for a candidate program."),
        (RawECCs.compute_next_key, "($self, evaluator, current_key, instr)",
         "Computes the next reachable ECC hash after appending one instruction.\n\nReturns `None` when the resulting "
         "state was not discovered in this map."),
        (RawECCs.simplify, "($self, filter_single=False)",
         "Converts raw buckets into sorted, normalized ECCs.\n\nWith `filter_single` the classes with only one circuit "
         "are left out as they are met: the result equals `simplify().filter_single()` without building every class "
         "first."),
        (RawECCs.switch_evaluator, "($self, new_evaluator)",
         "Re-evaluates all stored circuits under a new evaluator.\n\nUseful for cross-checking "
         "evaluator-independence of discovered classes."),
        (RawECCs.check_identity_subset, "($self, ecc1, evaluator)",
         "Checks that every identity in `self` is representable in `ecc1`."),
    ],
)
def test_method_text_signatures(method, text_signature, doc):
    assert method.__text_signature__ == text_signature
    assert method.__doc__ == doc


def test_class_docstring_and_surface():
    assert RawECCs.__text_signature__ == "(evaluator)"
    assert RawECCs.__doc__ == ("Mutable ECC map keyed by evaluator hash.\n\nThis is the direct output of the search "
                               "algorithm before final simplification.")
    raw = RawECCs(evaluator=Evaluator(1))
    with pytest.raises(TypeError):
        len(raw)
    with pytest.raises(TypeError):
        raw < raw  # noqa: B015


@pytest.mark.parametrize(
    "call, exc, name",
    [
        (lambda ev, h: RawECCs.search(ev, [h(0)], -1), OverflowError, "max_size"),
        (lambda ev, h: RawECCs.search(ev, [h(0)], 2**32), OverflowError, "max_size"),
        (lambda ev, h: RawECCs.search("ev", [h(0)], 1), TypeError, "evaluator"),
        (lambda ev, h: RawECCs.search("ev", "bad", -1), TypeError, "evaluator"),
        (lambda ev, h: RawECCs.search(ev, "h(0)", 1), TypeError, "instrs"),
        (lambda ev, h: RawECCs.search_naive(ev, [h], 1), TypeError, "instrs"),
        (lambda ev, h: RawECCs.generate(ev, [h(0)], 1), TypeError, "gates"),
        (lambda ev, h: RawECCs.generate_naive(ev, [h], 1.5), TypeError, "max_size"),
        (lambda ev, h: RawECCs(None), TypeError, "evaluator"),
        (lambda ev, h: RawECCs(ev).compute_next_key(ev, -1, h(0)), OverflowError, "current_key"),
        (lambda ev, h: RawECCs(ev).compute_next_key(ev, 2**64, h(0)), OverflowError, "current_key"),
        (lambda ev, h: RawECCs(ev).compute_next_key(ev, 0, h), TypeError, "instr"),
        (lambda ev, h: RawECCs(ev).find_equivalents(ev, [0]), TypeError, "instrs"),
        (lambda ev, h: RawECCs(ev).switch_evaluator(RawECCs(ev)), TypeError, "new_evaluator"),
        (lambda ev, h: RawECCs(ev).check_identity_subset(ev, ev), TypeError, "ecc1"),
        (lambda ev, h: RawECCs(ev).check_identity_subset(RawECCs(ev), None), TypeError, "evaluator"),
        (lambda ev, h: RawECCs(ev).simplify(1), TypeError, "filter_single"),
        (lambda ev, h: RawECCs(ev).simplify(filter_single=None), TypeError, "filter_single"),
    ],
)
def test_conversion_errors_name_the_argument(call, exc, name):
    with pytest.raises(exc, match=f"argument '{name}'"):
        call(Evaluator(1), Gate.from_name("h"))


def test_evaluation_errors_surface_as_internal_failures():
    ev = Evaluator(2)
    with pytest.raises(InternalFailure, match="index out of bounds"):
        RawECCs.search(ev, [Gate.from_name("h")(3)], 1)
    with pytest.raises(InternalFailure, match="index out of bounds"):
        RawECCs(ev).find_equivalents(ev, [Gate.from_name("h")(2)])


def test_keywords_follow_the_text_signatures():
    ev = Evaluator(1)
    raw, counts = RawECCs.search(evaluator=ev, instrs=[Gate.from_name("h")(0)], max_size=1)
    assert counts == [1, 1, 1]
    assert raw.compute_next_key(evaluator=ev, current_key=ev.initial_key(), instr=Gate.from_name("h")(0)) is not None
    assert isinstance(raw.simplify(), ECCs)
    assert raw.simplify(filter_single=True) == raw.simplify().filter_single()


def test_search_with_a_random_instruction_order_still_files_single_operations(tmp_path):
    pool = instructions(["h", "s", "cx"], 2)
    random.Random(7).shuffle(pool)
    raw, _ = RawECCs.search(Evaluator(2), pool, 3)
    assert_classes_are_single_operations(raw.simplify(), tmp_path)


def test_search_can_be_interrupted():
    import signal

    class Stop(Exception):
        pass

    def stop(signum, frame):
        raise Stop

    previous = signal.signal(signal.SIGALRM, stop)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.02)
        with pytest.raises(Stop):
            # Would take many seconds: the search polls for signals at every progress line.
            RawECCs.generate(Evaluator(3), [Gate.from_name(n) for n in ("h", "t", "cx")], 9)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
