"""Quartz ECC-set JSON files. Writing: the exact compact text, one qubit count per entry, the swap-free form, its
meaning (every entry is one operation), and that a failed export never replaces a good file. Reading: our files of
both forms and files in Quartz's own layout, and every damaged file a ValueError, never a crash."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from ecc_reference import equal_up_to_phase, load_model, unitary, write_eccs
from reference import inverse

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


def test_a_path_like_target(generated, tmp_path):
    generated.dump_quartz(str(tmp_path / "str.json"))
    generated.dump_quartz(tmp_path / "path.json")
    assert (tmp_path / "path.json").read_bytes() == (tmp_path / "str.json").read_bytes()


def test_unwritable_targets(generated, tmp_path):
    with pytest.raises(OSError, match="^Failed to create file: "):
        generated.dump_quartz(str(tmp_path / "missing" / "out.json"))
    with pytest.raises(OSError, match="^Failed to create file: "):
        generated.dump_quartz(str(tmp_path))
    with pytest.raises(ValueError, match="^Failed to write JSON: No space left on device$"):
        generated.dump_quartz("/dev/full")
    with pytest.raises(TypeError, match="argument 'filepath'"):
        generated.dump_quartz(None)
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


# ---- reading --------------------------------------------------------------------------------------------------

# A file in the layout of Quartz's own generator (indented over many lines, one count per entry), written by hand:
# {h, t, tdg, x, cx} on 3 qubits, with an empty circuit in the identity entry.
QUARTZ_LAYOUT = """[
[[0], [0]],
{
"0_2": [
[[2,2], [["x", ["Q0"], ["Q0"]], ["cx", ["Q0", "Q1"], ["Q0", "Q1"]]]]
,[[2,3], [["cx", ["Q0", "Q1"], ["Q0", "Q1"]], ["x", ["Q0"], ["Q0"]], ["x", ["Q1"], ["Q1"]]]]
]
,"1_2": [
[[2,2], [["t", ["Q0"], ["Q0"]], ["cx", ["Q0", "Q1"], ["Q0", "Q1"]]]]
,[[2,2], [["cx", ["Q0", "Q1"], ["Q0", "Q1"]], ["t", ["Q0"], ["Q0"]]]]
]
,"2_2": [
[[3,1], [["tdg", ["Q2"], ["Q2"]]]]
,[[3,3], [["x", ["Q2"], ["Q2"]], ["t", ["Q2"], ["Q2"]], ["x", ["Q2"], ["Q2"]]]]
]
,"3_5": [
[[3,0], []]
,[[3,2], [["h", ["Q1"], ["Q1"]], ["h", ["Q1"], ["Q1"]]]]
,[[3,2], [["t", ["Q2"], ["Q2"]], ["tdg", ["Q2"], ["Q2"]]]]
,[[3,2], [["cx", ["Q2", "Q0"], ["Q2", "Q0"]], ["cx", ["Q2", "Q0"], ["Q2", "Q0"]]]]
,[[3,2], [["x", ["Q1"], ["Q1"]], ["x", ["Q1"], ["Q1"]]]]
]
}
]
"""

QUARTZ_LAYOUT_CLASSES = [
    [[X0, CX01], [CX01, X0, ("x", (1,))]],
    [[("t", (0,)), CX01], [CX01, ("t", (0,))]],
    [[("tdg", (2,))], [("x", (2,)), ("t", (2,)), ("x", (2,))]],
    [[], [("h", (1,))] * 2, [("t", (2,)), ("tdg", (2,))], [("cx", (2, 0))] * 2, [("x", (1,))] * 2],
]


def read(tmp_path, text, name="in.json", **kwargs) -> ECCs:
    path = tmp_path / name
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return ECCs.from_quartz(str(path), **kwargs)


def compose(a, b):
    """a * b: b applies first."""
    return tuple(a[i] for i in b)


def fold_trailing_swaps(instrs, perm):
    """A circuit that ends with swap gates (the set has swap) reads back with them in its permutation, which then
    first moves the states as those swaps do."""
    end = len(instrs)
    while end and instrs[end - 1][0] == "swap":
        end -= 1
    moved = list(range(len(perm)))  # moved[q]: where the state of qubit q is
    for _, (a, b) in instrs[end:]:
        moved = [b if m == a else a if m == b else m for m in moved]
    return instrs[:end], compose(perm, tuple(moved))


def test_reads_the_quartz_layout(tmp_path):
    eccs = read(tmp_path, QUARTZ_LAYOUT)
    assert eccs.nqubits == 3 and len(eccs) == 4
    classes, n = load_model(eccs, tmp_path)
    assert n == 3
    assert classes == [[(instrs, (0, 1, 2)) for instrs in circuits] for circuits in QUARTZ_LAYOUT_CLASSES]
    assert eccs.check() == []
    for circuits in QUARTZ_LAYOUT_CLASSES:
        first = unitary(circuits[0], None, 3)
        assert all(equal_up_to_phase(unitary(c, None, 3), first) for c in circuits)
    # A larger count widens the set; the circuits stay as they are.
    wide = read(tmp_path, QUARTZ_LAYOUT, nqubits=5)
    assert wide.nqubits == 5 and wide.check() == []
    assert [[c for c, _ in circuits] for circuits in load_model(wide, tmp_path)[0]] == QUARTZ_LAYOUT_CLASSES


@pytest.mark.parametrize("swaps", [True, False])
def test_reads_back_both_export_forms(generated_set, tmp_path, swaps):
    eccs, n, _ = generated_set
    path = tmp_path / "out.json"
    eccs.dump_quartz(str(path), swaps=swaps)
    back = ECCs.from_quartz(str(path))
    assert back.nqubits == n
    assert back.check() == []
    # Entry by entry, in key order: the original circuits' instruction lists, with their permutations taken
    # relative to the entry's reference circuit (swaps) or shared (swap-free, so the identity).
    classes, _ = load_model(eccs, tmp_path)
    expected = {}
    for k, circuits in enumerate(classes):
        if len(circuits) < 2:
            continue
        perms = list(dict.fromkeys(p for _, p in circuits))
        if not swaps:
            perms = [p for p in perms if sum(q == p for _, q in circuits) >= 2]
        for j, p in enumerate(perms):
            u = inverse(p)
            expected[f"{k:x}_{j}"] = [fold_trailing_swaps(instrs, compose(u, q)) for instrs, q in circuits
                                      if swaps or q == p]
    got, _ = load_model(back, tmp_path)
    assert got == [expected[key] for key in sorted(expected, key=str.encode)]


def test_trailing_swaps_fold_into_the_permutation(tmp_path):
    def circuit(*gates):
        return [[3, len(gates)], [gate_json(name, qs) for name, qs in gates]]

    sw = lambda a, b: ("swap", (a, b))
    doc = [[[0], [0]], {"e": [circuit(sw(0, 1), H0), circuit(H0, sw(0, 1), sw(1, 2)), circuit(sw(0, 2))]}]
    eccs = read(tmp_path, json.dumps(doc))
    (circuits,), _ = load_model(eccs, tmp_path)
    # A swap before another gate stays a gate; a run of them at the end moves the states: after swap(0, 1) then
    # swap(1, 2), the state of qubit 0 is on qubit 2, that of 1 on 0 and that of 2 on 1.
    assert circuits == [([sw(0, 1), H0], (0, 1, 2)), ([H0], (2, 0, 1)), ([], (2, 1, 0))]
    assert [str(i) for i in eccs.to_list()[0].circuits()[1]] == ["h(0)", "swap(0, 2)", "swap(0, 1)"]


def test_lenient_where_quartz_files_differ(tmp_path):
    # Element 0 is not read; qubit counts may differ within an entry; escapes are decoded.
    doc = ('[{"anything": [1.5e3, null, true, "\\u00e9"]}, {"k\\u00e9y": [[[2, 1], [["\\u0068", ["Q1"], ["Q1"]]]],'
           ' [[3, 1], [["h", ["Q1"], ["Q1"]]]]]}] \n')
    eccs = read(tmp_path, doc)
    assert eccs.nqubits == 3 and eccs.check() == []
    assert [str(c) for c in eccs.to_list()] == ["ECC {\n\th(1),\n\th(1),\n}"]
    empty = read(tmp_path, "[[[0],[0]],{}]")
    assert len(empty) == 0 and empty.nqubits == 1
    assert read(tmp_path, "[[[0],[0]],{}]", nqubits=4).nqubits == 4


def gate_doc(gate, header=(2, 1)):
    return '[[[0],[0]],{"7_1":[[[%d,%d],[%s]]]}]' % (header[0], header[1], gate)


@pytest.mark.parametrize("text, message", [
    ("", r"^Failed to read Quartz JSON: expected the document, .*, found the end of the file \(line 1, column 1\)$"),
    ("hello", r"expected the document, .*, found 'h' \(line 1, column 1\)$"),
    ('{"a": 1}', r"expected the document"),
    ("[[[0],[0]],{}", r"expected '\]' after the entries, found the end of the file"),
    ("[[[0],[0]],{}] x", r"expected the end of the file after the document, found 'x' \(line 1, column 16\)$"),
    ("[[[0],[0]],[]]", r"expected '\{' for the entries, found '\['"),
    ("[[[0],[0]]]", r"expected ',' after element 0 of the document, found '\]'"),
    ("[" * 100000, r"element 0 of the document is nested more than 64 deep"),
    ('[[[0],[0]],{"a":[]}]', r'^Failed to read Quartz JSON: entry "a": the entry holds no circuits \(line 1, col'),
    ('[[[0],[0]],{"a":[[[1,0],[]]],"a":[[[1,0],[]]]}]', r'entry "a": the key appears twice'),
    ('[[[0],[0]],{"a":{}}]', r'entry "a": expected .\[. for the entry, an array of circuits'),
    ('[[[0],[0]],{"a":[[1,0]]}]', r'entry "a", circuit 0: expected .\[. for the circuit.s header'),
    ('[[[0],[0]],{"a":[[[1,0],[]],[["1",0],[]]]}]', r'entry "a", circuit 1: expected a number'),
    ('[[[0],[0]],{"a":[[[0,0],[]]]}]', r"circuit 0: the circuit's qubit count must be a whole number from 1 to 8"),
    ('[[[0],[0]],{"a":[[[9,0],[]]]}]', r"qubit count must be a whole number from 1 to 8"),
    ('[[[0],[0]],{"a":[[[2.0,0],[]]]}]', r"qubit count must be a whole number from 1 to 8"),
    ('[[[0],[0]],{"a":[[[99999999999999999999999,0],[]]]}]', r"qubit count must be a whole number from 1 to 8"),
    ('[[[0],[0]],{"a":[[[1,0],[],[]]]}]', r"expected '\]' after the circuit's gates, found ','"),
    # The gate count must be the number of gates listed, swaps that end the circuit included.
    (gate_doc('["h",["Q0"],["Q0"]]', (1, 7)),
     r'^Failed to read Quartz JSON: entry "7_1", circuit 0: the circuit declares 7 gates but lists 1 '
     r'\(line 1, column 24\)$'),
    (gate_doc('["h",["Q0"],["Q0"]]', (1, 0)), r'entry "7_1", circuit 0: the circuit declares 0 gates but lists 1'),
    ('[[[0],[0]],{"a":[[[1,1],[]]]}]', r'entry "a", circuit 0: the circuit declares 1 gate but lists 0'),
    ('[[[0],[0]],{"a":[[[2,1],[["swap",["Q0","Q1"],["Q0","Q1"]],["swap",["Q0","Q1"],["Q0","Q1"]]]]]}]',
     r'entry "a", circuit 0: the circuit declares 1 gate but lists 2'),
    ('[[[0],[0]],{"a":[[[1,99999999999999999999],[]]]}]', r"declares 4294967295 gates but lists 0"),
    ('[[[0],[0]],{"a":[[[1,-1],[]]]}]', r"circuit 0: the circuit's gate count must be a whole number"),
    ('[[[0],[0]],{"a":[[[1,0.0],[]]]}]', r"circuit 0: the circuit's gate count must be a whole number"),
    (gate_doc('["foo",["Q0"],["Q0"]]'), r'^Failed to read Quartz JSON: entry "7_1", circuit 0, gate 0: '
                                         r'unknown gate "foo" \(line 1, column'),
    (gate_doc('["rz",["Q0"],["Q0","P0"]]'), r'gate 0: parameter argument "P0": gates with parameter arguments'),
    (gate_doc('["h",["Q2"],["Q2"]]'), r'qubit "Q2" is at or beyond the circuit\'s declared count of 2'),
    (gate_doc('["h",["Q8"],["Q8"]]', (8, 1)), r'qubit "Q8" is beyond the 8 qubits supported'),
    (gate_doc('["h",["Q1234"],["Q1234"]]'), r'expected a qubit name Q<k>, found "Q1234"'),
    (gate_doc('["h",["Q01"],["Q01"]]'), r'expected a qubit name Q<k>, found "Q01"'),
    (gate_doc('["h",["q0"],["q0"]]'), r'expected a qubit name Q<k>, found "q0"'),
    (gate_doc('["h",[0],[0]]'), r'expected a string \(qubit name\), found \'0\''),
    (gate_doc('["cx",["Q0"],["Q0"]]'), r'gate "cx" takes 2 qubits, found 1'),
    (gate_doc('["h",["Q0","Q1"],["Q0","Q1"]]'), r'gate "h" takes 1 qubit, found 2'),
    (gate_doc('["h",["Q0","Q1","Q2"],["Q0"]]', (3, 1)), r'the gate lists more than 2 qubits'),
    (gate_doc('["h",[],[]]'), r'gate "h" takes 1 qubit, found 0'),
    (gate_doc('["cx",["Q1","Q1"],["Q1","Q1"]]'), r'gate "cx" names qubit Q1 twice'),
    (gate_doc('["h",["Q0"],["Q1"]]'), r"gate 0: the gate's output qubits differ from its input qubits"),
    (gate_doc('["h",["Q0"]]'), r"expected ',' after the gate's output qubits, found '\]'"),
    (gate_doc('["h\\u0000x",["Q0"],["Q0"]]'), r'unknown gate "h\\u0000x"'),
    (gate_doc('["\\ud800",["Q0"],["Q0"]]'), r"unpaired surrogate escape in a string"),
    (gate_doc('["h\x01",["Q0"],["Q0"]]'), r"control character in a string"),
    (gate_doc('["h\\x",["Q0"],["Q0"]]'), r"invalid escape in a string"),
    ('[[[0],[0]],{"' + "k" * 5000 + '":[]}]', r"entry key longer than 4096 bytes"),
    ('[[[0],[0]],{"' + "k" * 100 + '":[]}]', r'entry "k{48}\.\.\.": the entry holds no circuits'),
    (b'[[[0],[0]],{"\xff":[]}]', r"entry key is not valid UTF-8"),
])
def test_damaged_files_raise_value_error(tmp_path, text, message):
    with pytest.raises(ValueError, match=message):
        read(tmp_path, text)


def test_errors_give_the_line_of_an_indented_file(tmp_path):
    damaged = QUARTZ_LAYOUT.replace('["tdg", ["Q2"], ["Q2"]]]]', '["tdh", ["Q2"], ["Q2"]]]]')
    with pytest.raises(ValueError, match=r'entry "2_2", circuit 0, gate 0: unknown gate "tdh" \(line 13, column 11\)'):
        read(tmp_path, damaged)


def test_arguments(tmp_path):
    path = str(tmp_path / "in.json")
    (tmp_path / "in.json").write_text(QUARTZ_LAYOUT)
    with pytest.raises(ValueError, match=r"circuit 0: the circuit declares 3 qubits, more than the 2 asked for"):
        ECCs.from_quartz(path, nqubits=2)
    for bad in (0, 9):
        with pytest.raises(ValueError, match=f"^argument 'nqubits': .* 1 to 8 qubits, got {bad}$"):
            ECCs.from_quartz(path, bad)
    with pytest.raises(TypeError, match="argument 'nqubits'"):
        ECCs.from_quartz(path, nqubits="3")
    with pytest.raises(OverflowError, match="argument 'nqubits'"):
        ECCs.from_quartz(path, nqubits=-1)
    assert ECCs.from_quartz(tmp_path / "in.json") == ECCs.from_quartz(path)
    with pytest.raises(TypeError, match="argument 'filepath'"):
        ECCs.from_quartz(None)
    with pytest.raises(OSError, match="^Failed to open file: "):
        ECCs.from_quartz(str(tmp_path / "missing.json"))


def test_every_truncation_raises_value_error(tmp_path):
    data = QUARTZ_LAYOUT.rstrip().encode()
    for end in range(len(data)):
        with pytest.raises(ValueError, match="^Failed to read Quartz JSON: "):
            read(tmp_path, data[:end])


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(st.tuples(st.sampled_from(["delete", "insert", "replace"]), st.integers(0, len(QUARTZ_LAYOUT)),
                          st.sampled_from(list(b'[]{},:"\\0123456789QPhx -.eu\n') + [0, 0x80, 0xff])),
                min_size=1, max_size=6))
def test_mutated_files_load_or_raise_value_error(tmp_path, edits):
    data = bytearray(QUARTZ_LAYOUT.encode())
    for op, at, byte in edits:
        at = min(at, len(data))
        if op == "delete":
            del data[at:at + 1]
        elif op == "insert":
            data[at:at] = bytes([byte])
        elif at < len(data):
            data[at] = byte
    try:
        eccs = read(tmp_path, bytes(data))
    except ValueError as e:
        assert str(e).startswith("Failed to read Quartz JSON: ")
        return
    # Whatever loads is a usable set. A mutation can swap one gate for another and leave a class whose circuits
    # differ: check() reports it, and only a set that passes its check has identities to derive.
    assert 1 <= eccs.nqubits <= 8
    if eccs.check(seed=1) == []:
        eccs.to_identity_circuits()
    eccs.dump_quartz(str(tmp_path / "again.json"))
    ECCs.from_quartz(str(tmp_path / "again.json"), nqubits=eccs.nqubits)
