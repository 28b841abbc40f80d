"""Quartz ECC-set JSON export: the exact compact text, its meaning (every entry is one operation), and that a failed
export never replaces a good file."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from ecc_reference import equal_up_to_phase, load_model, unitary, write_eccs

from morvane import ECCs, Evaluator, Gate, InternalFailure, RawECCs

H0, X0 = ("h", (0,)), ("x", (0,))
CX01, CX10 = ("cx", (0, 1)), ("cx", (1, 0))


@pytest.fixture(scope="module")
def uq():
    """A user gate whose adjoint's name ends with a dagger (non-ASCII)."""
    theta = 0.3
    gate = Gate("uq", [], np.array([[np.cos(theta), -np.sin(theta)], [np.sin(theta), np.cos(theta)]]) + 0j)
    return gate, gate.adjoint()


def export(eccs, tmp_path, name="out.json", **kwargs) -> bytes:
    path = tmp_path / name
    eccs.dump_quartz(str(path), **kwargs)
    return path.read_bytes()


def test_golden_document(tmp_path, uq):
    assert str(uq[1]) == "uq\u2020"
    single = [([H0], (0, 1, 2))]
    classes = [single] * 27
    classes[1] = [([H0, H0], (0, 1)), ([], (0, 1))]
    classes[2] = [([CX01], (0, 1)), ([CX10], (1, 0))]
    classes[16] = [([("uq", (0,)), ("uq\u2020", (0,))], (0,)), ([], (0,))]
    classes[26] = [([("t", (2,)), ("tdg", (2,))], (0, 1, 2)), ([], (0, 1, 2))]
    eccs = write_eccs(tmp_path, classes, 3)
    data = export(eccs, tmp_path)
    entries = {
        "10_0": '[[[1,2],[["uq",["Q0"],["Q0"]],["uq\u2020",["Q0"],["Q0"]]]],[[1,0],[]]]',
        "1_0": '[[[1,2],[["h",["Q0"],["Q0"]],["h",["Q0"],["Q0"]]]],[[1,0],[]]]',
        "1a_0": '[[[3,2],[["t",["Q2"],["Q2"]],["tdg",["Q2"],["Q2"]]]],[[3,0],[]]]',
        "2_0": '[[[2,1],[["cx",["Q0","Q1"],["Q0","Q1"]]]],'
               '[[2,2],[["cx",["Q1","Q0"],["Q1","Q0"]],["swap",["Q0","Q1"],["Q0","Q1"]]]]]',
        "2_1": '[[[2,2],[["cx",["Q0","Q1"],["Q0","Q1"]],["swap",["Q0","Q1"],["Q0","Q1"]]]],'
               '[[2,1],[["cx",["Q1","Q0"],["Q1","Q0"]]]]]',
    }

    def document(keys):
        return ("[[[0],[0]],{" + ",".join(f'"{k}":{entries[k]}' for k in keys) + "}]").encode("utf-8")

    assert data == document(["10_0", "1_0", "1a_0", "2_0", "2_1"])
    # Without swaps, class 2's circuits differ by their permutations, so nothing of it is written.
    assert export(eccs, tmp_path, swaps=False) == document(["10_0", "1_0", "1a_0"])
    assert "\u2020".encode() in data  # the dagger is written as UTF-8, not as an escape


@pytest.mark.parametrize("swaps", [True, False])
@pytest.mark.parametrize("classes", [[], [[([H0], (0, 1))], [([], (0, 1))]], [[([CX01], (0, 1)), ([CX10], (1, 0))]]])
def test_nothing_to_write(tmp_path, classes, swaps):
    if swaps and len(classes) == 1:
        return  # with swaps, the class of two permutations is written
    assert export(write_eccs(tmp_path, classes, 2), tmp_path, swaps=swaps) == b"[[[0],[0]],{}]"


def test_classes_with_one_permutation_give_one_entry(tmp_path):
    classes = [[([CX01], (1, 0)), ([CX10], (1, 0)), ([X0, X0, CX01], (1, 0))]]
    doc = json.loads(export(write_eccs(tmp_path, classes, 2), tmp_path))
    assert list(doc[1]) == ["0_0"]
    assert [c[0] for c in doc[1]["0_0"]] == [[2, 1], [2, 1], [2, 3]]


def test_swap_free_entries_group_circuits_by_shared_permutation(tmp_path):
    # Circuit m is m h gates, so an entry's circuits are told apart by their gate counts.
    perms = [(1, 0, 2), (0, 1, 2), (2, 0, 1), (0, 1, 2), (1, 0, 2), (0, 2, 1), (0, 1, 2)]
    classes = [[([H0] * m, p) for m, p in enumerate(perms)]]
    doc = json.loads(export(write_eccs(tmp_path, classes, 3), tmp_path, swaps=False))
    assert {key: [header for header, _ in entry] for key, entry in doc[1].items()} == {
        "0_0": [[1, 0], [1, 4]], "0_1": [[1, 1], [1, 3], [1, 6]]}
    assert all(g[0] == "h" for entry in doc[1].values() for _, gates in entry for g in gates)


def test_one_entry_per_distinct_permutation(tmp_path):
    perms = [(0, 1, 2), (1, 0, 2), (0, 1, 2), (2, 0, 1), (1, 0, 2)]
    classes = [[([], p) for p in perms]]
    doc = json.loads(export(write_eccs(tmp_path, classes, 3), tmp_path))
    assert list(doc[1]) == ["0_0", "0_1", "0_2"]
    for key, reference in zip(["0_0", "0_1", "0_2"], [0, 1, 3]):
        entry = doc[1][key]
        assert len(entry) == 5
        # The reference circuit and those sharing its permutation carry no swaps.
        for m, circuit in enumerate(entry):
            assert (circuit[0][1] == 0) == (perms[m] == perms[reference])


@pytest.fixture(scope="module")
def generated():
    raw, _ = RawECCs.generate(Evaluator(3), [Gate.from_name(n) for n in ("h", "t", "cx")], 3)
    return raw.simplify()


GENERATED = [(("h", "t", "cx"), 3, 3), (("h", "x", "cz"), 2, 4), (("s", "h", "cx", "swap"), 2, 3),
             (("h", "t", "cx"), 4, 2)]


@pytest.fixture(scope="module", params=GENERATED, ids=lambda p: f"{','.join(p[0])}-n{p[1]}-m{p[2]}")
def generated_set(request):
    names, n, size = request.param
    gates = [Gate.from_name(name) for name in names]
    raw, _ = RawECCs.generate(Evaluator(n), gates, size)
    allowed = {str(g) for g in gates} | {str(g.adjoint()) for g in gates}
    return raw.simplify(), n, allowed


def check_entries(doc, n):
    """Every entry declares one qubit count (1 + the largest qubit any of its gates uses, at least 1), counts its
    gates, repeats its qubit lists, and is one operator up to phase. Returns the gate names used."""
    names = set()
    for key, entry in doc[1].items():
        qubits = [int(q[1:]) for _, gates in entry for _, qs, _ in gates for q in qs]
        declared = {header[0] for header, _ in entry}
        assert declared == {max(qubits, default=0) + 1}, key
        ops = []
        for (_, ngates), gates in entry:
            assert ngates == len(gates)
            for name, qs, qs2 in gates:
                assert qs == qs2
                names.add(name)
            ops.append(unitary([(name, tuple(int(q[1:]) for q in qs)) for name, qs, _ in gates], None, n))
        assert all(equal_up_to_phase(op, ops[0]) for op in ops), key
    return names


def test_generated_export_is_a_valid_ecc_set(generated_set, tmp_path):
    eccs, n, _ = generated_set
    doc = json.loads(export(eccs, tmp_path))
    assert doc[0] == [[0], [0]]
    assert list(doc[1]) == sorted(doc[1], key=lambda k: k.encode())
    multi = [i for i, e in enumerate(eccs.to_list()) if len(e.circuits()) > 1]
    assert {k.split("_")[0] for k in doc[1]} == {format(i, "x") for i in multi}
    assert len(doc[1]) >= len(multi)
    check_entries(doc, n)


def gate_json(name, qubits):
    names = [f"Q{q}" for q in qubits]
    return [name, names, names]


def swap_free_model(classes):
    """The swap-free document's members, derived from the classes: per class, each permutation that two or more
    circuits share, in order of its first circuit, gives an entry of those circuits as they stand."""
    members = {}
    for k, circuits in enumerate(classes):
        perms = list(dict.fromkeys(p for _, p in circuits))
        shared = [p for p in perms if sum(q == p for _, q in circuits) >= 2]
        for j, p in enumerate(shared):
            entry = [instrs for instrs, q in circuits if q == p]
            largest = max((q for instrs in entry for _, qs in instrs for q in qs), default=0)
            members[f"{k:x}_{j}"] = [[[largest + 1, len(instrs)], [gate_json(name, qs) for name, qs in instrs]]
                                     for instrs in entry]
    return dict(sorted(members.items(), key=lambda item: item[0].encode()))


def test_swap_free_export_of_generated_sets(generated_set, tmp_path):
    eccs, n, allowed = generated_set
    data = export(eccs, tmp_path, swaps=False)
    doc = json.loads(data)
    assert doc[0] == [[0], [0]]
    classes, _ = load_model(eccs, tmp_path)
    expected = swap_free_model(classes)
    assert list(doc[1]) == list(expected)
    assert doc[1] == expected
    assert check_entries(doc, n) <= allowed
    # Every class of two or more circuits that share no permutation still gives entries with swaps.
    assert len(json.loads(export(eccs, tmp_path, swaps=True))[1]) >= len(doc[1])


# ---- failures -------------------------------------------------------------------------------------------------


def test_unwritable_targets(generated, tmp_path):
    with pytest.raises(OSError, match="^Failed to create file: "):
        generated.dump_quartz(str(tmp_path / "missing" / "out.json"))
    with pytest.raises(OSError, match="^Failed to create file: "):
        generated.dump_quartz(str(tmp_path))
    with pytest.raises(ValueError, match="^Failed to write JSON: No space left on device$"):
        generated.dump_quartz("/dev/full")
    with pytest.raises(TypeError, match="argument 'filepath'"):
        generated.dump_quartz(tmp_path / "out.json")
    assert os.listdir(tmp_path) == []


def test_failed_build_leaves_the_old_file(tmp_path):
    path = tmp_path / "out.json"
    path.write_text("good")
    bad = write_eccs(tmp_path, [[([H0], (0, 1)), ([H0], 2 << 24)]], 2)
    with pytest.raises(InternalFailure, match="^Invalid permutation word"):
        bad.dump_quartz(str(path))
    assert path.read_text() == "good"


@pytest.mark.parametrize("method", ["dump_quartz", "dump_postcard"])
def test_failed_write_leaves_the_old_file(tmp_path, method):
    # The child limits its file size, so writing the new file fails half way.
    target = tmp_path / "out.file"
    target.write_bytes(b"good" * 10000)
    script = textwrap.dedent(f"""
        import resource, signal, sys
        import morvane
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        gates = [morvane.Gate.from_name(n) for n in ("h", "t", "cx")]
        raw, _ = morvane.RawECCs.generate(morvane.Evaluator(3), gates, 3)
        eccs = raw.simplify()
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
        try:
            eccs.{method}(sys.argv[1])
        except ValueError as e:
            print(e)
    """)
    run = subprocess.run([sys.executable, "-c", script, str(target)], capture_output=True, text=True, check=True)
    prefix = "Failed to write JSON: " if method == "dump_quartz" else "Failed to write postcard data: "
    assert run.stdout.splitlines()[-1].startswith(prefix)
    assert target.read_bytes() == b"good" * 10000
    assert os.listdir(tmp_path) == ["out.file"]  # no temporary file left behind
