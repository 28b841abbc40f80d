"""Prover files: their layout, round trips in one process, and files that do not decode."""

import re

import pytest
from ecc_reference import perm_word, write_eccs
from prover_model import as_identity, as_model, decode_prover, encode_prover

from morvane import Circ, Evaluator, Gate, IdentityProver, InternalFailure, RawECCs

H = ("h", 0, 255)
ID1 = 1 << 24  # (0)
HH = ((H, H), ID1)


@pytest.fixture(scope="module")
def built():
    """A prover with assumptions, derived identities and rules: every class of {h, t, cx} on two qubits."""
    raw, _ = RawECCs.generate(Evaluator(2), [Gate.from_name(n) for n in ("h", "t", "cx")], 3)
    return IdentityProver.build_from_eccs(raw.simplify().filter_single())


def prover_from_classes(tmp_path, classes, nqubits):
    return IdentityProver.build_from_eccs(write_eccs(tmp_path, classes, nqubits))


def saved(prover, path):
    prover.dump_postcard(str(path))
    return path.read_bytes()


def test_layout_of_a_prover_with_one_rule(tmp_path):
    # One class with the single circuit h(0): one rule key, no targets, no identities.
    prover = prover_from_classes(tmp_path, [[([("h", (0,))], (0,))]], 1)
    assert saved(prover, tmp_path / "p.bin") == bytes.fromhex("00 00 01 01 01 68 00 FF 80 80 80 08 00")


def test_layout_of_a_prover_with_one_assumption(tmp_path):
    # The class {[], [h(0), h(0)]}: both circuits are rule keys, and h h is assumed (no rule proves it yet).
    prover = prover_from_classes(tmp_path, [[([], (0,)), ([("h", (0,)), ("h", (0,))], (0,))]], 1)
    assume, proved, circ_map = decode_prover(saved(prover, tmp_path / "p.bin"))
    assert assume == [HH] and proved == [HH]
    assert dict(circ_map) == {((), 0): [HH], HH: [((), ID1)]} and len(circ_map) == 2
    assert [as_model(i) for i in prover.get_assumed()] == [HH]


def circ_model(circ):
    return tuple((str(i.gate), *i.qargs, *[255] * (2 - len(i.qargs))) for i in circ.instrs), perm_word(circ.perm)


HAND_MADE = [
    [([], (0, 1, 2)), ([("h", (0,)), ("h", (0,))], (0, 1, 2))],
    [([("swap", (0, 2)), ("h", (0,))], (0, 1, 2))],  # a swap gate: canonicalized by its own path
    [([("h", (2,)), ("cx", (2, 1))], (1, 0, 2))],  # qubit 0 left out, a trailing permutation
    [([("t", (1,))], (0, 1, 2))],
]


@pytest.mark.parametrize("source", [(2, ["h", "t", "cx"], 3), (3, ["h", "cx", "swap"], 3), "hand-made"])
def test_classes_of_one_circuit_add_only_their_keys(tmp_path, source):
    # Each such class files its circuit's representative as a key without targets; nothing else of the prover
    # changes.
    if source == "hand-made":
        whole = write_eccs(tmp_path, HAND_MADE, 3)
    else:
        nqubits, names, size = source
        raw, _ = RawECCs.generate(Evaluator(nqubits, seed=0), [Gate.from_name(n) for n in names], size)
        whole = raw.simplify()
    singles = [c.circuits()[0] for c in whole.to_list() if len(c) == 1]
    assert len(singles) >= 3
    full, filtered = IdentityProver.build_from_eccs(whole), IdentityProver.build_from_eccs(whole.filter_single())
    assume, proved, circ_map = decode_prover(saved(full, tmp_path / "whole.bin"))
    assume_f, proved_f, circ_map_f = decode_prover(saved(filtered, tmp_path / "filtered.bin"))
    assert assume and assume == assume_f and proved == proved_f
    keys = dict(circ_map)
    for key, targets in circ_map_f:
        assert keys.pop(key) == targets
    assert keys == {circ_model(Circ(instrs).representative()): [] for instrs in singles}
    for ident in [as_identity(c) for c in proved[:40]]:
        assert full.par_apply_rules(ident, 2) == filtered.par_apply_rules(ident, 2)


@pytest.mark.parametrize(
    "circuit, message",
    [
        (([("h", (3,))], (0,)), "Permutation length must be greater than the max qubit index."),
        (([("swap", (0, 4))], (0, 1)), "Permutation length must be greater than the max qubit index."),
        (([("h", (9,))], (0,)), "Permutation length must be less than or equal to 8"),
        (([("h", (0,))], 2 << 24), "Invalid permutation word 0x02000000: "),
    ],
)
def test_a_malformed_class_of_one_circuit_fails(tmp_path, circuit, message):
    with pytest.raises(InternalFailure, match="^" + re.escape(message)):
        prover_from_classes(tmp_path, [[([("h", (0,))], (0,))], [circuit]], 1)


def test_round_trip_in_one_process(built, tmp_path):
    first = decode_prover(saved(built, tmp_path / "a.bin"))
    loaded = IdentityProver.from_postcard(str(tmp_path / "a.bin"))
    again = decode_prover(saved(loaded, tmp_path / "b.bin"))
    assume, proved, circ_map = first
    assert len(proved) > len(assume) > 0 and circ_map
    # The same assumption list; equal sets and maps, whatever order their hash tables list them in.
    assert again[0] == assume
    assert len(set(proved)) == len(proved) and sorted(again[1]) == sorted(proved)
    assert len(dict(circ_map)) == len(circ_map) and dict(again[2]) == dict(circ_map) and len(again[2]) == len(circ_map)
    assert loaded.get_assumed() == built.get_assumed()
    # The loaded prover answers like the saved one: its rules apply in the same order, and what was proved is not
    # searched again.
    rewrites = 0
    for ident in [as_identity(c) for c in proved[:12]]:
        rewritten = built.par_apply_rules(ident, 2)
        assert loaded.par_apply_rules(ident, 2) == rewritten
        rewrites += len(rewritten)
        assert loaded.add_identity(ident, 3, 1000) is False
    assert rewrites > 0
    assert loaded.get_assumed() == built.get_assumed()


def test_an_unsound_rule_fails_only_when_used(built, tmp_path):
    assume, proved, circ_map = decode_prover(saved(built, tmp_path / "a.bin"))
    # A key on a qubit beyond its permutation, and a target of the same kind: neither matches a sound subcircuit.
    bad = ((("h", 5, 255),), ID1)
    damaged = encode_prover(assume, proved, [(bad, [((), ID1)]), (((H,), ID1 | 0o7), [bad])] + circ_map)
    (tmp_path / "b.bin").write_bytes(damaged)
    loaded = IdentityProver.from_postcard(str(tmp_path / "b.bin"))
    for ident in [as_identity(c) for c in proved[:12]]:
        assert loaded.par_apply_rules(ident, 2) == built.par_apply_rules(ident, 2)


def test_saving_keeps_the_prover(built, tmp_path):
    before = built.get_assumed()
    built.dump_postcard(str(tmp_path / "a.bin"))
    built.dump_postcard(str(tmp_path / "b.bin"))
    assert built.get_assumed() == before
    assert sorted(decode_prover((tmp_path / "a.bin").read_bytes())[1]) == sorted(
        decode_prover((tmp_path / "b.bin").read_bytes())[1])


def test_files_that_do_not_decode(tmp_path):
    data = encode_prover([HH], [HH], [(HH, [((), ID1)])])
    path = tmp_path / "p.bin"
    for n in range(len(data)):
        path.write_bytes(data[:n])
        with pytest.raises(ValueError, match="^Failed to read postcard data: Hit the end of buffer, expected more data$"):
            IdentityProver.from_postcard(str(path))
    path.write_bytes(data + b"\x07trailing junk")
    assert [as_model(i) for i in IdentityProver.from_postcard(str(path)).get_assumed()] == [HH]
    path.write_bytes(encode_prover([], [((("hadamard", 0, 255),), ID1)], []))
    with pytest.raises(InternalFailure, match="^Failed to deserialize Gate16 from hadamard$"):
        IdentityProver.from_postcard(str(path))
    path.write_bytes(bytes.fromhex("01 01 02 C3 28 00 FF 00"))
    with pytest.raises(ValueError, match="^Failed to read postcard data: Tried to parse invalid utf-8$"):
        IdentityProver.from_postcard(str(path))
    path.write_bytes(bytes.fromhex("80 80 80 80 80 01"))
    with pytest.raises(ValueError, match="^Failed to read postcard data: Found a varint that didn't terminate$"):
        IdentityProver.from_postcard(str(path))


def test_repeated_entries_keep_the_last(tmp_path):
    other = ((("x", 0, 255), ("x", 0, 255)), ID1)
    path = tmp_path / "p.bin"
    path.write_bytes(encode_prover([HH, HH], [HH, other, HH], [(HH, [other]), (other, []), (HH, [((), ID1)])]))
    loaded = IdentityProver.from_postcard(str(path))
    assume, proved, circ_map = decode_prover(saved(loaded, tmp_path / "again.bin"))
    assert assume == [HH, HH]
    assert sorted(proved) == sorted([HH, other])
    assert dict(circ_map) == {HH: [((), ID1)], other: []} and len(circ_map) == 2


def test_docstrings():
    assert IdentityProver.dump_postcard.__doc__ == "Stores a prover as postcard serialization."
    assert IdentityProver.dump_postcard.__text_signature__ == "($self, filepath)"
    assert "Loads a prover from postcard serialization." in IdentityProver.from_postcard.__doc__
