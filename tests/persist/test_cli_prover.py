"""The command line's prover files: building and saving a prover with the ECC set, from a saved ECC set, and
reporting on a saved prover, run as a separate process like a user would."""

import os
import subprocess
import sys

import pytest

from ecc_reference import encode_eccs
from morvane import ECCs, IdentityProver

JOB = ["-n", "1", "--gates", "h,t", "-m", "4"]


def run(args, cwd):
    return subprocess.run([sys.executable, "-m", "morvane", *args], cwd=cwd, capture_output=True, text=True)


def assumed(path):
    return [str(i) for i in IdentityProver.from_postcard(str(path)).get_assumed()]


def test_prove_saves_the_prover_beside_the_ecc_set(tmp_path):
    result = run([*JOB, "--prove"], tmp_path)
    assert result.returncode == 0, result.stderr
    assert sorted(os.listdir(tmp_path)) == ["eccs.bin", "eccs.json", "eccs.prover.bin"]
    identities = assumed(tmp_path / "eccs.prover.bin")
    assert identities
    fed = {i for i, _, _ in ECCs.from_postcard(str(tmp_path / "eccs.bin")).to_identity_circuits()}
    derived = len(fed - set(IdentityProver.from_postcard(str(tmp_path / "eccs.prover.bin")).get_assumed()))
    assert f"prover: {len(fed)} identities fed, {derived} derived, {len(identities)} assumed identities" in (
        result.stdout)
    assert "    Identity {" not in result.stdout
    assert "wrote eccs.prover.bin (binary prover)" in result.stdout
    # The prover's progress goes to standard error, unless asked to be quiet.
    assert "Building identity prover from 2 ECCs" in result.stderr
    quiet = run([*JOB, "--prove", "-q", "-o", "q.json", "-p", "q-prover.bin"], tmp_path)
    assert quiet.returncode == 0 and quiet.stderr == ""
    assert "Exploring" not in quiet.stdout
    assert assumed(tmp_path / "q-prover.bin") == identities
    listed = run([*JOB, "--prove", "-q", "--assumptions", "-o", "a.json", "-p", "a-prover.bin"], tmp_path)
    assert listed.returncode == 0, listed.stderr
    assert [line.strip() for line in listed.stdout.splitlines() if line.startswith("    ")] == identities


def test_a_prover_from_a_saved_ecc_set(tmp_path):
    assert run([*JOB, "-q"], tmp_path).returncode == 0
    os.remove(tmp_path / "eccs.json")
    result = run(["--from-eccs", "eccs.bin", "-q"], tmp_path)
    assert result.returncode == 0, result.stderr
    # Nothing is generated: no search line, no JSON file; the prover gets the ECC set's name.
    assert "circuits evaluated" not in result.stdout
    assert "2 classes on 1 qubit from eccs.bin" in result.stdout
    assert sorted(os.listdir(tmp_path)) == ["eccs.bin", "eccs.prover.bin"]
    built_here = IdentityProver.build_from_eccs(ECCs.from_postcard(str(tmp_path / "eccs.bin")))
    assert assumed(tmp_path / "eccs.prover.bin") == [str(i) for i in built_here.get_assumed()]
    assert run(["--from-eccs", "eccs.bin", "-q", "-p", "named.bin"], tmp_path).returncode == 0
    assert assumed(tmp_path / "named.bin") == assumed(tmp_path / "eccs.prover.bin")


@pytest.mark.parametrize("name", ["eccs.json", "quartz-set"])
def test_a_prover_from_a_quartz_file(tmp_path, name):
    # The JSON file of a job, as Quartz would get it, swap-free or not; without a .json suffix it is still seen
    # for what it is.
    assert run([*JOB, "-q", "--swaps", "-o", "swaps.json", "-b", "swaps.bin"], tmp_path).returncode == 0
    assert run([*JOB, "-q"], tmp_path).returncode == 0
    if name != "eccs.json":
        os.rename(tmp_path / "eccs.json", tmp_path / name)
    result = run(["--from-eccs", name, "-q"], tmp_path)
    assert result.returncode == 0, result.stderr
    from_json = ECCs.from_quartz(str(tmp_path / name))
    assert f"{len(from_json)} classes on 1 qubit" in result.stdout and f"from {name}" in result.stdout
    prover = "eccs.prover.bin" if name == "eccs.json" else name + ".prover.bin"
    built_here = IdentityProver.build_from_eccs(from_json)
    assert assumed(tmp_path / prover) == [str(i) for i in built_here.get_assumed()]
    assert run(["--from-eccs", "swaps.json", "-q"], tmp_path).returncode == 0
    assert (tmp_path / "swaps.prover.bin").exists()


def test_report_on_a_saved_prover(tmp_path):
    assert run([*JOB, "--prove", "-q"], tmp_path).returncode == 0
    before = sorted(os.listdir(tmp_path))
    result = run(["--report", "eccs.prover.bin"], tmp_path)
    assert result.returncode == 0, result.stderr
    identities = assumed(tmp_path / "eccs.prover.bin")
    totals = IdentityProver.from_postcard(tmp_path / "eccs.prover.bin").totals()
    assert totals["assumed"] == len(identities) and totals["proved"] >= len(identities) and totals["rules"] > 0
    assert result.stdout.splitlines() == [
        "morvane: prover eccs.prover.bin",
        f"  {totals['proved']} established identities (assumptions included), {totals['rules']} rewrite rules",
        f"  {len(identities)} assumed identities:",
        *[f"    {i}" for i in identities],
    ]
    assert sorted(os.listdir(tmp_path)) == before


@pytest.mark.parametrize(
    "args, message",
    [
        (["--report", "missing.bin"], "cannot read prover 'missing.bin': Failed to open file: No such file or directory"),
        (["--report", "eccs.prover.bin"],
         "cannot read prover 'eccs.prover.bin': Failed to read postcard data: Hit the end of buffer, expected more data"),
        (["--report", "eccs.prover.bin", "-n", "2"], "--report cannot be combined with --qubits"),
        (["--report", "eccs.prover.bin", "--prove"], "--report cannot be combined with --prove"),
        (["--from-eccs", "eccs.bin", "--gates", "h"], "--from-eccs cannot be combined with --gates"),
        (["--from-eccs", "eccs.prover.bin"], "cannot read ECC set 'eccs.prover.bin': "),
        (["--from-eccs", "bad.json"], "cannot read Quartz ECC set 'bad.json': Failed to read Quartz JSON: entry \"0_0\""),
        (["--from-eccs", "eccs.bin", "-p", "eccs.bin"], "must be different files"),
        (["--from-eccs", "eccs.bin", "-p", "eccs.bin/p.bin"], "cannot create folder"),
        (["--report", "eccs.prover.bin", "--assumptions"], "--report cannot be combined with --assumptions"),
        (["--prover", "p.bin"], "--prover needs --prove or --from-eccs"),
        ([*JOB, "--prove", "-p", "eccs.json"], "must be different files"),
        ([*JOB, "--prove", "-p", "."], "is a folder"),
    ],
)
def test_bad_input_fails_with_one_line(tmp_path, args, message):
    assert run([*JOB, "-q"], tmp_path).returncode == 0
    (tmp_path / "eccs.prover.bin").write_bytes(b"kept")
    (tmp_path / "bad.json").write_text('[[[0],[0]],{"0_0":[[[1,1],[["ccz",["Q0"],["Q0"]]]]]}]')
    before = {name: (tmp_path / name).read_bytes() for name in os.listdir(tmp_path)}
    result = run(args, tmp_path)
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("morvane: error: ") and message in lines[0], result.stderr
    assert {name: (tmp_path / name).read_bytes() for name in os.listdir(tmp_path)} == before


# Sets that load (the loaders take values as stored) but that nothing can be built on.
H = ("h", (0,))
NOT_EQUIVALENT_QUARTZ = ('[[[0],[0]],{"0_0":[[[1,1],[["h",["Q0"],["Q0"]]]],[[1,1],[["x",["Q0"],["Q0"]]]]],'
                         '"1_0":[[[1,2],[["h",["Q0"],["Q0"]],["h",["Q0"],["Q0"]]]],[[1,0],[]]]}]')


def unusable_files(folder):
    """name -> (bytes, what the one-line error says)."""
    good = encode_eccs([[([H, H], (0, 1, 2)), ([], (0, 1, 2))], [([H], (0, 1, 2)), ([H, H, H], (0, 1, 2))]], 3)
    # Byte 5 is the qubit of the first h: changed to 102, outside the set's 3 qubits.
    assert good[3:6] == b"\x01h\x00"
    far_qubit = good[:5] + bytes([102]) + good[6:]
    return {
        "far-qubit.bin": (far_qubit, "cannot use ECC set 'far-qubit.bin': class 0, circuit 0: instruction 0, h(102), "
                                     "acts on qubit 102, outside the set's 3 qubits: [h(102) h(0)] []"),
        "short-perm.bin": (encode_eccs([[([H], (0, 1, 2)), ([H], (0, 1))]], 3),
                           "cannot use ECC set 'short-perm.bin': class 0, circuit 1: its permutation (0 1) has "
                           "length 2"),
        "empty.bin": (encode_eccs([], 3), "cannot use ECC set 'empty.bin': it holds no class"),
        "zero-qubits.bin": (encode_eccs([[([], ()), ([], ())]], 0),
                            "cannot use ECC set 'zero-qubits.bin': the set is on 0 qubits; an ECC set has 1 to 8"),
        "unequal.bin": (encode_eccs([[([H], (0,)), ([("x", (0,))], (0,))]], 1),
                        "cannot use ECC set 'unequal.bin': class 0 fails the randomized equivalence check "
                        "(1 of 1 classes fail): [h(0)] [x(0)]"),
        "unequal.json": (NOT_EQUIVALENT_QUARTZ.encode(),
                         "cannot use Quartz ECC set 'unequal.json': class 0 fails the randomized equivalence check "
                         "(1 of 2 classes fail): [h(0)] [x(0)]"),
        "count.json": (b'[[[0],[0]],{"0_0":[[[1,7],[["h",["Q0"],["Q0"]]]],[[1,1],[["h",["Q0"],["Q0"]]]]]}]',
                       "cannot read Quartz ECC set 'count.json': Failed to read Quartz JSON: entry \"0_0\", circuit 0: "
                       "the circuit declares 7 gates but lists 1 (line 1, column 24)"),
    }


@pytest.mark.parametrize("name", ["far-qubit.bin", "short-perm.bin", "empty.bin", "zero-qubits.bin", "unequal.bin",
                                  "unequal.json", "count.json"])
def test_a_set_that_cannot_be_used_ends_in_one_line_and_writes_nothing(tmp_path, name):
    data, message = unusable_files(tmp_path)[name]
    (tmp_path / name).write_bytes(data)
    (tmp_path / "kept.prover.bin").write_bytes(b"old prover")
    for extra in ([], ["-p", "kept.prover.bin"]):
        result = run(["--from-eccs", name, "-q", *extra], tmp_path)
        assert result.returncode == 1
        assert result.stderr.startswith(f"morvane: error: {message}") and result.stderr.count("\n") == 1, (
            result.stderr)
        assert sorted(os.listdir(tmp_path)) == sorted([name, "kept.prover.bin"])
        assert (tmp_path / "kept.prover.bin").read_bytes() == b"old prover"


def test_dev_zero_is_not_an_ecc_set(tmp_path):
    # /dev/zero loads as an empty set on 0 qubits (bytes after a value are ignored); the run ends before any output.
    result = run(["--from-eccs", "/dev/zero", "-p", "zero.prover.bin"], tmp_path)
    assert result.returncode == 1
    assert result.stderr == "morvane: error: cannot use ECC set '/dev/zero': it holds no class\n"
    assert result.stdout == "" and os.listdir(tmp_path) == []


def test_help_lists_the_prover_options(tmp_path):
    result = run(["--help"], tmp_path)
    for option in ("--prove", "--from-eccs", "--prover", "--report", "--quiet"):
        assert option in result.stdout
