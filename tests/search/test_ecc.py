"""ECC sets: text forms, equality, filtering, randomized checks and their binary files (including values read from
files that native code must not misuse)."""

import os

import numpy as np
import pytest
from ecc_reference import decode_eccs, encode_eccs, equal_up_to_phase, unitary, write_eccs

from morvane import ECC, ECCs, Circ, Evaluator, Gate, IdentityCirc, InternalFailure, RawECCs

H0 = ("h", (0,))
X0, X1, Z1 = ("x", (0,)), ("x", (1,)), ("z", (1,))
CX01, CX10 = ("cx", (0, 1)), ("cx", (1, 0))

# The documented example: one class of [h(0)] and [x(1), z(1)] on two qubits, identity permutations.
EXAMPLE_BYTES = bytes.fromhex("01 02 01 01 68 00 FF 88 80 80 10 02 01 78 01 FF 01 7A 01 FF 88 80 80 10 02")
EXAMPLE = [[([H0], (0, 1)), ([X1, Z1], (0, 1))]]


def materialized(ecc):
    return [[str(i) for i in c] for c in ecc.circuits()]


@pytest.fixture(scope="module")
def generated():
    raw, _ = RawECCs.generate(Evaluator(2), [Gate.from_name(n) for n in ("h", "x", "cx")], 3)
    return raw.simplify()


# ---- binary files ---------------------------------------------------------------------------------------------


def test_documented_example_bytes(tmp_path):
    assert encode_eccs(EXAMPLE, 2) == EXAMPLE_BYTES
    path = tmp_path / "example.bin"
    path.write_bytes(EXAMPLE_BYTES)
    eccs = ECCs.from_postcard(str(path))
    assert eccs.nqubits == 2 and len(eccs) == 1
    assert materialized(eccs.to_list()[0]) == [["h(0)"], ["x(1)", "z(1)"]]
    out = tmp_path / "again.bin"
    eccs.dump_postcard(str(out))
    assert out.read_bytes() == EXAMPLE_BYTES


@pytest.mark.parametrize("nqubits, encoded", [(3, "00 03"), (200, "00 C8 01"), (2**32 - 1, "00 FF FF FF FF 0F")])
def test_empty_set_bytes(tmp_path, nqubits, encoded):
    path = tmp_path / "empty.bin"
    path.write_bytes(bytes.fromhex(encoded))
    eccs = ECCs.from_postcard(str(path))
    assert (len(eccs), eccs.nqubits) == (0, nqubits)
    eccs.dump_postcard(str(path))
    assert path.read_bytes() == bytes.fromhex(encoded)


def test_round_trip_of_a_generated_set(generated, tmp_path):
    path = str(tmp_path / "set.bin")
    generated.dump_postcard(path)
    assert ECCs.from_postcard(path) == generated
    # Junk after the value is ignored.
    with open(path, "ab") as f:
        f.write(b"\x05junk")
    assert ECCs.from_postcard(path) == generated


def test_round_trip_keeps_permutations(tmp_path):
    classes = [[([CX01], (0, 1)), ([CX10], (1, 0))], [([], (2, 0, 1))]]
    eccs = write_eccs(tmp_path, classes, 3)
    eccs.dump_postcard(str(tmp_path / "out.bin"))
    assert decode_eccs((tmp_path / "out.bin").read_bytes()) == (classes, 3)


def test_truncated_file_at_every_length_fails_cleanly(tmp_path):
    path = tmp_path / "cut.bin"
    for n in range(len(EXAMPLE_BYTES)):
        path.write_bytes(EXAMPLE_BYTES[:n])
        with pytest.raises(ValueError, match="^Failed to read postcard data: Hit the end of buffer, expected more data$"):
            ECCs.from_postcard(str(path))


@pytest.mark.parametrize(
    "data, exc, message",
    [
        (bytes.fromhex("01 01 01 03") + b"foo" + bytes.fromhex("00 FF 00 01"), InternalFailure,
         "^Failed to deserialize Gate16 from foo$"),
        (bytes.fromhex("01 01 01 02 C3 28 00 FF 00 01"), ValueError,
         "^Failed to read postcard data: Tried to parse invalid utf-8$"),
        (bytes.fromhex("00 80 80 80 80 80 80 80 80 80 80"), ValueError, "^Failed to read postcard data: "),
        (bytes.fromhex("00 80 80 80 80 10"), ValueError, "^Failed to read postcard data: "),
    ],
)
def test_undecodable_files(tmp_path, data, exc, message):
    path = tmp_path / "bad.bin"
    path.write_bytes(data)
    with pytest.raises(exc, match=message):
        ECCs.from_postcard(str(path))


def test_file_errors(generated, tmp_path):
    with pytest.raises(OSError, match="^Failed to open file: "):
        ECCs.from_postcard(str(tmp_path / "missing.bin"))
    with pytest.raises(OSError, match="^Failed to create file: "):
        generated.dump_postcard(str(tmp_path / "no" / "such" / "folder.bin"))
    with pytest.raises(OSError, match="^Failed to create file: "):
        generated.dump_postcard(str(tmp_path))
    with pytest.raises(TypeError, match="argument 'filepath'"):
        ECCs.from_postcard(b"bytes.bin")
    # The system's reason, as for the JSON export.
    with pytest.raises(ValueError, match="^Failed to write postcard data: No space left on device$"):
        generated.dump_postcard("/dev/full")


# ---- text forms, equality, filtering --------------------------------------------------------------------------


def test_text_forms(tmp_path):
    classes = [[([H0], (0, 1))], [([X0, H0], (0, 1)), ([CX01], (1, 0))], [([], (0, 1)), ([H0, H0], (0, 1))]]
    eccs = write_eccs(tmp_path, classes, 2)
    single, swapped, empty = eccs.to_list()
    assert str(single) == "ECC {\n\th(0),\n}"
    assert str(swapped) == "ECC {\n\tx(0) h(0),\n\tcx(0, 1) swap(0, 1),\n}"
    assert str(empty) == "ECC {\n\t,\n\th(0) h(0),\n}"
    assert str(eccs) == str(swapped) + " & " + str(empty)
    assert str(write_eccs(tmp_path, classes[:1], 2)) == ""
    assert repr(eccs) == "<ECCs: 3 classes on 2 qubits>"
    assert repr(write_eccs(tmp_path, [[([], (0,))]], 1)) == "<ECCs: 1 class on 1 qubit>"
    assert repr(write_eccs(tmp_path, [], 3)) == "<ECCs: 0 classes on 3 qubits>"


@pytest.mark.parametrize(
    "perms, expected",
    [
        ([(0, 1), (0, 1)], [["cx(0, 1)"], ["cx(1, 0)"]]),
        ([(0, 1), (1, 0)], [["cx(0, 1)"], ["cx(1, 0)", "swap(0, 1)"]]),
        ([(1, 0), (0, 1)], [["cx(0, 1)"], ["cx(1, 0)", "swap(0, 1)"]]),
        ([(1, 0), (1, 0)], [["cx(0, 1)"], ["cx(1, 0)"]]),
    ],
)
def test_circuits_materialize_swaps_relative_to_the_first(tmp_path, perms, expected):
    eccs = write_eccs(tmp_path, [[([CX01], perms[0]), ([CX10], perms[1])]], 2)
    assert materialized(eccs.to_list()[0]) == expected


def test_circuits_of_three_qubits_follow_the_swap_network(tmp_path):
    eccs = write_eccs(tmp_path, [[([], (0, 1, 2)), ([], (1, 2, 0))]], 3)
    assert materialized(eccs.to_list()[0]) == [[], ["swap(0, 2)", "swap(1, 2)"]]


def test_empty_set(tmp_path):
    eccs = write_eccs(tmp_path, [], 3)
    assert len(eccs) == 0 and str(eccs) == ""
    assert eccs.check() == [] and eccs.to_list() == []
    assert eccs.filter_single() == eccs


def test_equality(tmp_path):
    a = write_eccs(tmp_path, EXAMPLE, 2, "a.bin")
    b = write_eccs(tmp_path, EXAMPLE, 2, "b.bin")
    assert a == b and not (a != b)
    assert a != write_eccs(tmp_path, EXAMPLE, 3, "c.bin")
    assert a != write_eccs(tmp_path, [[([H0], (0, 1)), ([X1, Z1], (1, 0))]], 2, "d.bin")
    assert a.to_list()[0] == b.to_list()[0]
    assert a.to_list()[0] != write_eccs(tmp_path, [EXAMPLE[0][:1]], 2, "e.bin").to_list()[0]
    assert (a == 5) is False and (a.to_list()[0] == "ECC") is False
    for x, y in [(a, b), (a.to_list()[0], b.to_list()[0])]:
        with pytest.raises(TypeError):
            x < y  # noqa: B015
        with pytest.raises(TypeError):
            hash(x)


def test_filter_single_copies_and_leaves_the_set_alone(tmp_path):
    classes = [[([H0], (0, 1))], EXAMPLE[0], [([X0], (0, 1))]]
    eccs = write_eccs(tmp_path, classes, 2)
    filtered = eccs.filter_single()
    assert len(filtered) == 1 and filtered.nqubits == 2
    assert filtered.to_list()[0] == eccs.to_list()[1]
    assert len(eccs) == 3 and filtered != eccs
    assert filtered.filter_single() == filtered


def test_no_constructors():
    for cls in (ECC, ECCs):
        with pytest.raises(TypeError):
            cls()
    assert ECC.__doc__ == "One equivalence class of circuits."
    assert ECCs.__doc__ == "Collection of equivalence classes for a fixed number of qubits."


@pytest.mark.parametrize(
    "method, text_signature, doc",
    [
        (ECC.circuits, "($self)", "Returns all circuits in this class with swap instructions materialized."),
        (ECCs.to_list, "($self)", "Returns all classes as a Python list."),
        (ECCs.filter_single, "($self)", "Removes classes with only one circuit."),
        (ECCs.check, "($self, seed=None)", "Returns classes that fail randomized equivalence checks."),
        (ECCs.dump_postcard, "($self, filepath)", "Saves ECCs as postcard."),
        (ECCs.from_postcard, "(filepath)", "Loads ECCs from a postcard file."),
        (ECCs.dump_quartz, "($self, filepath, swaps=True)",
         "Exports ECCs to Quartz JSON format.\n\nWith `swaps` a circuit's trailing permutation becomes `swap` gates, "
         "so Quartz needs `swap` in its gate set; without, only circuits that share a permutation are written "
         "together, and the file names only the gates of the set."),
        (ECCs.from_quartz, "(filepath, nqubits=None)",
         "Loads ECCs from a Quartz ECC-set JSON file.\n\nEach entry becomes one class, its circuits in entry order; "
         "swap gates that end a circuit become its qubit permutation. Gates are looked up by name, and parameterized "
         "gates cannot be read. `nqubits` (1 to 8) defaults to the largest qubit count that a circuit declares. A "
         "file that cannot be read raises ValueError naming the entry and what is wrong."),
    ],
)
def test_method_text_signatures(method, text_signature, doc):
    assert method.__text_signature__ == text_signature
    assert method.__doc__ == doc


# ---- randomized check -----------------------------------------------------------------------------------------


def test_check_passes_generated_classes_and_catches_wrong_ones(generated, tmp_path):
    assert generated.check() == []
    classes = [EXAMPLE[0], [([H0], (0, 1)), ([X0], (0, 1))], [([CX01], (0, 1)), ([CX10], (1, 0))],
               [([CX01], (0, 1)), ([CX10], (0, 1))]]
    eccs = write_eccs(tmp_path, classes, 2)
    # h(0) = x(1) z(1) is false, and so is h = x; cx(0, 1) = cx(1, 0) up to relabelling only holds with the
    # permutation (1 0), which check turns into swaps: cx(1, 0) swap is not cx(0, 1) either.
    failing = eccs.check()
    assert failing == [eccs.to_list()[i] for i in (0, 1, 2, 3)]
    # True classes: cx(0, 1) = swap cx(1, 0) swap with explicit swaps; a swap gate = the permutation (1 0).
    swap = ("swap", (0, 1))
    good = write_eccs(tmp_path, [[([CX01], (0, 1)), ([swap, CX10, swap], (0, 1))], [([], (1, 0)), ([swap], (0, 1))],
                                 [([CX01], (1, 0)), ([swap, CX10], (0, 1))]], 2, "good.bin")
    assert good.check() == []


def test_check_agrees_with_unitaries(generated, tmp_path):
    path = tmp_path / "g.bin"
    generated.dump_postcard(str(path))
    classes, n = decode_eccs(path.read_bytes())
    for circuits in classes:
        first = unitary(*circuits[0], n)
        assert all(equal_up_to_phase(unitary(i, p, n), first) for i, p in circuits)


# ---- values read from files -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "word",
    [
        2 << 24,  # entries 0, 0: not a permutation
        (2 << 24) | 1 | (2 << 3),  # entries 1, 2 on two qubits
        (9 << 24) | 0o76543210,  # length 9
        (1 << 31) | (2 << 24) | 0o10,  # a stray high bit
        (2 << 24) | 0o10 | (5 << 9),  # an entry beyond the length
    ],
)
def test_invalid_permutation_words_fail_cleanly(tmp_path, word):
    eccs = write_eccs(tmp_path, [[([H0], 0o10 | 2 << 24), ([H0], word)]], 2)
    [ecc] = eccs.to_list()
    for op in (ecc.circuits, lambda: str(ecc), lambda: str(eccs), eccs.check,
               lambda: eccs.dump_quartz(str(tmp_path / "q.json"))):
        with pytest.raises(InternalFailure, match="^Invalid permutation word 0x"):
            op()
    assert not os.path.exists(tmp_path / "q.json")
    # Taken as stored: the value itself still compares and saves.
    eccs.dump_postcard(str(tmp_path / "again.bin"))
    assert ECCs.from_postcard(str(tmp_path / "again.bin")) == eccs


def test_qubits_beyond_the_state_fail_cleanly(tmp_path):
    eccs = write_eccs(tmp_path, [[([("h", (5,))], (0, 1)), ([("h", (5,))], (0, 1))]], 2)
    with pytest.raises(InternalFailure, match="index out of bounds"):
        eccs.check()
    eccs = write_eccs(tmp_path, [[([("h", (200,))], (0, 1)), ([("h", (200,))], (0, 1))]], 2)
    with pytest.raises(InternalFailure, match="index out of bounds"):
        eccs.check()


@pytest.mark.parametrize("nqubits", [9, 31, 32, 2**32 - 1])
def test_oversized_qubit_counts_fail_cleanly(tmp_path, nqubits):
    eccs = write_eccs(tmp_path, [], nqubits)
    with pytest.raises(InternalFailure, match="at most 8"):
        eccs.check()


def test_classes_without_circuits_fail_cleanly(tmp_path):
    eccs = write_eccs(tmp_path, [[]], 2)
    [ecc] = eccs.to_list()
    for op in (ecc.circuits, lambda: str(ecc), eccs.check):
        with pytest.raises(InternalFailure, match="index out of bounds"):
            op()
    assert str(eccs) == "" and len(eccs.filter_single()) == 0 and len(ecc) == 0


# ---- validate: what every operation can use -----------------------------------------------------------------


def test_validate_passes_generated_and_written_sets(generated, tmp_path):
    generated.validate()
    generated.validate(seed=7)
    path = tmp_path / "g.bin"
    generated.dump_postcard(str(path))
    again = ECCs.from_postcard(str(path))
    again.validate(seed=0)
    # Every operation then works.
    assert again.check(seed=0) == []
    again.to_identity_circuits()
    write_eccs(tmp_path, [], 3).validate()  # no class is no fault of the values


ID2 = (0, 1)


@pytest.mark.parametrize(
    "classes, nqubits, message",
    [
        ([], 0, "^the set is on 0 qubits; an ECC set has 1 to 8$"),
        ([], 9, "^the set is on 9 qubits; an ECC set has 1 to 8$"),
        ([EXAMPLE[0], []], 2, "^class 1 holds no circuit$"),
        # A qubit outside the set, as one changed byte of a file gives.
        ([[([H0], ID2), ([("h", (102,))], ID2)]], 2,
         r"^class 0, circuit 1: instruction 0, h\(102\), acts on qubit 102, outside the set's 2 qubits: "
         r"\[h\(0\)\] \[h\(102\)\]$"),
        ([[([CX01], ID2), ([("cx", (1, 1))], ID2)]], 2, r"circuit 1: instruction 0, cx\(1, 1\), names qubit 1 twice"),
        ([[([H0], ID2), ([("h", (0, 1))], ID2)]], 2,
         r"circuit 1: instruction 0, h\(0, 1\), gives its gate 2 qubits, but it takes 1"),
        ([[([("cx", (0,))], ID2), ([H0], ID2)]], 2, r"circuit 0: instruction 0, cx\(0\), gives its gate 1 qubit, but"),
        ([[([H0], ID2), ([H0], (0, 1, 2))]], 2, r"circuit 1: its permutation \(0 1 2\) has length 3, not the set's 2"),
        ([[([H0], (0,)), ([H0], (0,))]], 2,
         r"^class 0, circuit 0: its permutation \(0\) has length 1, not the set's 2"),
        ([[([H0], ID2), ([H0], 2 << 24)]], 2,
         r"circuit 1: its permutation word 0x02000000 is not a permutation of at most 8 qubits: "
         r"\[h\(0\)\] \[h\(0\); permutation word 0x02000000\]$"),
        ([EXAMPLE[0]], 2, r"^class 0 fails the randomized equivalence check \(1 of 1 classes fail\): "
                          r"\[h\(0\)\] \[x\(1\) z\(1\)\]$"),
        ([[([H0], ID2), ([H0], ID2)], [([], ID2), ([], (1, 0))], [([CX01], ID2), ([CX10], (1, 0))]], 2,
         r"^class 1 fails the randomized equivalence check \(2 of 3 classes fail\): \[\] \[permutation \(1 0\)\]$"),
    ],
)
def test_validate_names_the_first_class_at_fault(tmp_path, classes, nqubits, message):
    eccs = write_eccs(tmp_path, classes, nqubits)
    with pytest.raises(ValueError, match=message):
        eccs.validate(seed=0)


def test_validate_reports_values_before_the_check_and_cuts_long_classes(tmp_path):
    # Class 0 fails the check, class 1 has a bad qubit: the values are looked at first.
    eccs = write_eccs(tmp_path, [EXAMPLE[0], [([H0], ID2), ([("h", (7,))], ID2)]], 2)
    with pytest.raises(ValueError, match="^class 1, circuit 1: "):
        eccs.validate()
    many = [([H0, H0] * 10, ID2)] * 60 + [([("h", (9,))], ID2)]
    with pytest.raises(ValueError) as caught:
        write_eccs(tmp_path, [many], 2).validate()
    text = str(caught.value)
    assert text.startswith("class 0, circuit 60: ") and text.endswith(" ... (61 circuits)") and len(text) < 700


def test_validate_of_changed_bytes_agrees_with_the_operations(generated, tmp_path):
    # Every single-byte change of a saved set at fixed offsets: what validate accepts, check and the conversions
    # take without a failure; what they fail on, validate refuses with ValueError.
    path = tmp_path / "g.bin"
    generated.dump_postcard(str(path))
    data = path.read_bytes()
    accepted = refused = 0
    for offset in range(0, len(data), max(1, len(data) // 150)):
        for value in (0, 2, 102, 255):
            changed = bytearray(data)
            changed[offset] = value
            (tmp_path / "c.bin").write_bytes(bytes(changed))
            try:
                eccs = ECCs.from_postcard(str(tmp_path / "c.bin"))
            except (ValueError, InternalFailure):
                continue
            try:
                eccs.validate(seed=3)
            except ValueError:
                refused += 1
                continue
            accepted += 1
            assert eccs.check(seed=3) == []
            eccs.to_identity_circuits()
            for ecc in eccs.to_list():
                ecc.circuits()
                str(ecc)
    assert accepted and refused


def test_validate_signature_and_seed(tmp_path):
    assert ECCs.validate.__text_signature__ == "($self, seed=None)"
    assert ECCs.validate.__doc__.startswith("Raises ValueError unless every operation can use the set.")
    eccs = write_eccs(tmp_path, [EXAMPLE[0]], 2)
    with pytest.raises(TypeError, match="argument 'seed'"):
        eccs.validate(seed="1")


# ---- identities -----------------------------------------------------------------------------------------------


def circ_model(c):
    return [(str(i.gate), tuple(i.qargs)) for i in c.instrs], c.perm


def test_to_identity_circuits_of_generated_classes(generated):
    triples = generated.to_identity_circuits()
    assert [len(e) for e in generated.to_list()] == [len(e.circuits()) for e in generated.to_list()]
    multi = [e for e in generated.to_list() if len(e) > 1]
    assert len(triples) == sum(len(e.circuits()) - 1 for e in multi)
    n = generated.nqubits
    for identity, inverse, circuit in triples:
        assert isinstance(identity, IdentityCirc) and isinstance(inverse, Circ) and isinstance(circuit, Circ)
        # The identity is the canonical form of inverse + circuit, and both are the identity operation.
        assert identity == (inverse + circuit).rotate_representative()
        for c in (identity.inner, inverse + circuit):
            instrs, perm = circ_model(c)
            assert equal_up_to_phase(unitary(instrs, perm, n), np.eye(1 << n))
    keys = [(t[0], t[1], t[2]) for t in triples]
    assert all(a[0] < b[0] or (a[0] == b[0] and (a[1], a[2]) <= (b[1], b[2])) for a, b in zip(keys, keys[1:]))


def test_to_identity_circuits_of_one_class(tmp_path):
    swap = ("swap", (0, 1))
    classes = [[([X0], (0, 1))], [([CX01], (0, 1)), ([swap, CX10, swap], (0, 1)), ([swap, CX10], (1, 0))]]
    triples = write_eccs(tmp_path, classes, 2).to_identity_circuits()
    assert len(triples) == 2
    first = Circ([Gate.from_name("cx")(0, 1)], [0, 1])
    assert all(t[1] == first.inverse() for t in triples)
    assert sorted(circ_model(t[2]) for t in triples) == sorted(
        [([swap, CX10, swap], (0, 1)), ([swap, CX10], (1, 0))])
    assert write_eccs(tmp_path, classes[:1], 2).to_identity_circuits() == []
    assert write_eccs(tmp_path, [], 2).to_identity_circuits() == []


@pytest.mark.parametrize(
    "classes, message",
    [
        ([[([("h", (2,))], (0, 1)), ([("h", (2,))], (0, 1))]],
         "Permutation length must be greater than the max qubit index."),
        ([[([H0], (0, 1)), ([H0], 2 << 24)]], "Invalid permutation word"),
        ([[([H0], (0, 1)), ([X0], (0, 1))]], "IdentityCirc: circuit is not identity"),
        ([[]], "index out of bounds"),
    ],
)
def test_to_identity_circuits_of_bad_classes_fails_cleanly(tmp_path, classes, message):
    with pytest.raises(InternalFailure, match=message):
        write_eccs(tmp_path, classes, 2).to_identity_circuits()


def test_to_identity_circuits_docstring():
    assert ECCs.to_identity_circuits.__text_signature__ == "($self)"
    assert ECCs.to_identity_circuits.__doc__ == "Converts classes into canonical identities plus witness circuit pairs."
