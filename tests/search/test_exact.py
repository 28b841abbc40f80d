"""Exact verification of ECC sets: every class multiplied out over the ring Z[1/√2, i] and compared up to a global
phase. Generated sets and Quartz's own file verify; a changed gate, a different trailing permutation and a gate
without exact form are caught; overflow is reported; the answer does not depend on the thread count; Ctrl-C stops
it."""

import contextlib
import io
import json
import signal
import time
from pathlib import Path

import numpy as np
import pytest
from ecc_reference import write_eccs

from morvane import ECCs, Evaluator, Gate, RawECCs

DATA = Path(__file__).resolve().parent.parent / "data"
# Written by Quartz's generator for {h, t, tdg, x, cx} on 3 qubits, up to 3 gates (a copy of
# shared/quartz/clifford_t_3q_3g.json).
QUARTZ_FILE = DATA / "clifford_t_3q_3g.json"


def generate(names, n, max_size, filter_single=True):
    gates = [Gate.from_name(g) for g in names.split(",")]
    with contextlib.redirect_stdout(io.StringIO()):
        raw, _ = RawECCs.generate(Evaluator(n, seed=5), gates, max_size)
    return raw.simplify(filter_single=filter_single)


@pytest.mark.parametrize(
    "names, n, max_size",
    [
        ("h,t", 1, 7),
        ("h,s,t,x", 1, 5),
        ("h,t,cx", 2, 5),
        ("h,x,t,cx", 2, 4),
        ("h,s,cz", 2, 4),
        ("h,y,z,s,cy,cs,swap", 2, 3),
        ("h,t,cx", 3, 5),
        ("h,s,t,cz", 3, 3),
        ("h,t,cx", 4, 3),
    ],
)
def test_every_class_of_generated_clifford_t_sets_verifies(names, n, max_size):
    eccs = generate(names, n, max_size, filter_single=False)
    assert len(eccs.filter_single()) > 3
    assert eccs.verify_exact() == []


def test_quartz_generator_file_verifies():
    eccs = ECCs.from_quartz(QUARTZ_FILE)
    assert len(eccs) == 31
    assert eccs.verify_exact() == []


def test_one_changed_gate_in_a_quartz_file_is_caught(tmp_path):
    doc = json.loads(QUARTZ_FILE.read_text())
    # The first "t" of the file's last circuit that has one, turned into "tdg".
    changed = None
    for key in reversed(list(doc[1])):
        for circuit in reversed(doc[1][key]):
            gates = circuit[1]
            hit = next((g for g in gates if g[0] == "t"), None)
            if hit is not None:
                hit[0] = "tdg"
                changed = key
                break
        if changed:
            break
    path = tmp_path / "changed.json"
    path.write_text(json.dumps(doc))
    original, broken = ECCs.from_quartz(QUARTZ_FILE), ECCs.from_quartz(path)
    differing = [i for i, (a, b) in enumerate(zip(original.to_list(), broken.to_list())) if a != b]
    assert len(differing) == 1
    assert broken.verify_exact() == differing
    assert original.verify_exact() == []


def test_a_global_phase_is_no_difference(tmp_path):
    x, z = ("x", (0,)), ("z", (0,))
    classes = [
        [([x, z, x, z], (0,)), ([], (0,))],  # -1
        [([("t", (0,)), ("t", (0,))], (0,)), ([("s", (0,))], (0,))],
        [([("h", (1,)), ("s", (1,)), ("h", (1,)), ("s", (1,)), ("h", (1,)), ("s", (1,))], (0, 1)), ([], (0, 1))],
    ]
    eccs = write_eccs(tmp_path, classes, 2)
    assert eccs.verify_exact() == []
    assert eccs.check(seed=1) == []


def test_only_the_trailing_permutation_differs(tmp_path):
    classes = [
        [([("swap", (0, 1))], (0, 1)), ([], (1, 0))],  # equal: the swap is the permutation
        [([], (0, 1)), ([], (1, 0))],
        [([("h", (0,))], (0, 1, 2)), ([("h", (0,))], (1, 0, 2)), ([("h", (0,))], (0, 1, 2))],
        [([("h", (0,)), ("h", (1,))], (0, 1)), ([("h", (0,)), ("h", (1,))], (1, 0))],  # symmetric: still different
    ]
    eccs = write_eccs(tmp_path, classes, 3)
    assert eccs.verify_exact() == [1, 2, 3]
    assert [str(e) for e in eccs.check(seed=1)] == [str(eccs.to_list()[i]) for i in (1, 2, 3)]


def test_single_circuit_classes_hold_and_an_empty_set_verifies(tmp_path):
    eccs = write_eccs(tmp_path, [[([("t", (0,))], (0,))]], 1)
    assert eccs.verify_exact() == []
    assert write_eccs(tmp_path, [], 2, name="empty.bin").verify_exact() == []


def test_a_gate_without_exact_form_raises_value_error_naming_it(tmp_path):
    eccs = generate("h,rz(pi/3)", 1, 3)
    with pytest.raises(ValueError, match=r"gate 'rz\((-)?pi/3\)' has no exact form"):
        eccs.verify_exact()
    # Even in a class of one circuit, and named in set order.
    classes = [[([("h", (0,))], (0,)), ([("h", (0,))], (0,))], [([("t1/2", (0,)), ("rz(pi/5)", (0,))], (0,))]]
    with pytest.raises(ValueError, match=r"^gate 't1/2' has no exact form"):
        write_eccs(tmp_path, classes, 1).verify_exact()


def test_overflow_is_reported_not_wrapped(tmp_path):
    ht = [("h", (0,)), ("t", (0,))]
    classes = [[([("h", (0,))], (0,)), ([("h", (0,))], (0,))], [(ht * 300, (0,)), (ht * 300, (0,))]]
    with pytest.raises(OverflowError, match="^class 1: exact arithmetic overflows its 64-bit integer coefficients"):
        write_eccs(tmp_path, classes, 1).verify_exact()
    # A long circuit whose coefficients stay small is fine.
    classes = [[([("t", (0,))] * 1000, (0,)), ([], (0,))], [(ht * 30, (0,)), (ht * 30, (0,))]]
    assert write_eccs(tmp_path, classes, 1, name="ok.bin").verify_exact() == []


def test_a_user_gate_with_an_exact_form_verifies(tmp_path):
    # rz(pi/4) up to its global phase is t: rz(pi/4) t† is the identity up to phase.
    Gate("rz", ["pi/4"], np.diag([np.exp(-1j * np.pi / 8), np.exp(1j * np.pi / 8)]))
    classes = [[([("rz(pi/4)", (0,)), ("tdg", (0,))], (0,)), ([], (0,))],
               [([("rz(pi/4)", (0,))], (0,)), ([("tdg", (0,))], (0,))]]
    assert write_eccs(tmp_path, classes, 1).verify_exact() == [1]


def test_one_and_two_threads_give_the_same_answer(tmp_path, threads):
    eccs = generate("h,t,cx", 3, 5)
    # Every third class broken by giving its last circuit another trailing permutation.
    classes = []
    for k, ecc in enumerate(eccs.to_list()):
        circuits = [([(str(i.gate), tuple(i.qargs)) for i in instrs], tuple(range(3))) for instrs in ecc.circuits()]
        if k % 3 == 0:
            instrs, _ = circuits[-1]
            circuits[-1] = (instrs, (1, 0, 2))
        classes.append(circuits)
    broken = write_eccs(tmp_path, classes, 3)
    answers = {}
    for count in (1, 2):
        threads(count)
        answers[count] = broken.verify_exact()
    assert answers[1] == answers[2]
    # A class breaks unless its last circuit is symmetric in qubits 0 and 1.
    assert len(answers[1]) > len(eccs) // 6 and all(k % 3 == 0 for k in answers[1])


class Stop(Exception):
    """What the test's signal handler raises."""


def test_a_signal_handler_stops_verification_within_a_second(tmp_path):
    # Eight qubits: each circuit is a 256x256 exact matrix, some milliseconds of work; the whole set takes minutes.
    ladder = []
    for q in range(7):
        ladder += [("h", (q,)), ("cx", (q, q + 1)), ("t", (q + 1,))]
    perm = tuple(range(8))
    classes = [[(ladder * 6, perm), (ladder * 6, perm)] for _ in range(400)]
    eccs = write_eccs(tmp_path, classes, 8)

    def handler(signum, frame):
        raise Stop

    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    start = time.monotonic()
    try:
        with pytest.raises(Stop):
            eccs.verify_exact()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # Polling makes it a fraction of a second; the margin is for a loaded machine.
    assert time.monotonic() - start < 3
    # The next call runs.
    assert write_eccs(tmp_path, [[(ladder, perm), (ladder, perm)]], 8, name="one.bin").verify_exact() == []
