"""The command line, run as a separate process like a user would: `python -m morvane`."""

import importlib.metadata
import json
import os
import subprocess
import sys

import pytest
from ecc_reference import decode_eccs, equal_up_to_phase, unitary

from morvane import ECCs, Gate


def run(args, cwd):
    return subprocess.run([sys.executable, "-m", "morvane", *args], cwd=cwd, capture_output=True, text=True)


def test_default_job_writes_both_files(tmp_path):
    result = run([], tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    doc = json.loads((tmp_path / "eccs.json").read_text(encoding="utf-8"))
    assert doc[0] == [[0], [0]] and doc[1]
    eccs = ECCs.from_postcard(str(tmp_path / "eccs.bin"))
    assert eccs.nqubits == 3 and eccs.check() == []
    assert all(len(e.circuits()) > 1 for e in eccs.to_list())
    circuits = sum(len(e.circuits()) for e in eccs.to_list())
    assert f"{len(eccs)} classes, {circuits} circuits" in result.stdout
    assert "wrote eccs.json" in result.stdout and "eccs.bin" in result.stdout
    # Only the default gates and their adjoints appear: the file is swap-free unless asked.
    assert gate_names(doc) <= {"h", "t", "tdg", "cx"}


def gate_names(doc):
    return {g[0] for entry in doc[1].values() for _, gates in entry for g in gates}


def test_swaps_option_writes_every_circuit(tmp_path):
    result = run(["-q", "--swaps", "-o", "swaps.json"], tmp_path)
    assert result.returncode == 0, result.stderr
    assert "wrote swaps.json (Quartz JSON with swap gates)" in result.stdout
    with_swaps = json.loads((tmp_path / "swaps.json").read_text(encoding="utf-8"))
    assert "swap" in gate_names(with_swaps)
    assert run(["-q", "-o", "free.json", "-b", "free.bin"], tmp_path).returncode == 0
    swap_free = json.loads((tmp_path / "free.json").read_text(encoding="utf-8"))
    count = lambda doc: sum(len(entry) for entry in doc[1].values())
    assert count(swap_free) < count(with_swaps)


def test_options_choose_gates_size_and_files(tmp_path):
    (tmp_path / "out").mkdir()
    result = run(["--gates", "h, s ,cz", "-n", "2", "--max-size", "2", "-o", "out/set.json", "-b", "out/set.data",
                  "--quiet"], tmp_path)
    assert result.returncode == 0, result.stderr
    assert "Exploring" not in result.stdout
    classes, n = decode_eccs((tmp_path / "out" / "set.data").read_bytes())
    assert n == 2
    for circuits in classes:
        assert all(len(instrs) <= 2 for instrs, _ in circuits)
        first = unitary(*circuits[0], n)
        assert all(equal_up_to_phase(unitary(i, p, n), first) for i, p in circuits)
    names = {name for circuits in classes for instrs, _ in circuits for name, _ in instrs}
    assert names <= {"h", "s", "sdg", "cz"} and "sdg" in names
    assert json.loads((tmp_path / "out" / "set.json").read_text())[0] == [[0], [0]]


def test_binary_defaults_beside_the_json_file(tmp_path):
    assert run(["-n", "1", "-m", "2", "-o", "x.json", "-q"], tmp_path).returncode == 0
    assert sorted(os.listdir(tmp_path)) == ["x.bin", "x.json"]


@pytest.mark.parametrize(
    "args, message",
    [
        (["--gates", "h,foo"], "unknown gate name 'foo'; known gates: i, h, x, z, y, s, sdg, t, tdg, cx, cz, "),
        (["--gates", "h,cx", "-n", "1"], "gate 'cx' acts on 2 qubits, more than the 1 qubit of the search"),
        (["--gates", ","], "no gates given"),
        (["-n", "0"], "qubit count must be between 1 and 8, got 0"),
        (["-n", "9"], "qubit count must be between 1 and 8, got 9"),
        (["-n", "three"], "invalid int value"),
        (["-m", "-1"], "maximum size must not be negative"),
        (["-o", "/dev/null/eccs.json"], "cannot create folder '/dev/null'"),
        (["--seed", "-1"], "seed must be between 0 and 2**64-1, got -1"),
        (["--seed", str(2**64)], f"seed must be between 0 and 2**64-1, got {2**64}"),
        (["--assumptions"], "--assumptions needs --prove or --from-eccs"),
        (["-o", "."], "is a folder"),
        (["-o", "same.json", "-b", "same.json"], "must be different files"),
        (["--frobnicate"], "unrecognized arguments"),
    ],
)
def test_bad_input_fails_with_one_line(tmp_path, args, message):
    result = run(args, tmp_path)
    assert result.returncode != 0
    assert "Traceback" not in result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("morvane: error: ") and message in lines[0], result.stderr
    assert not (tmp_path / "eccs.json").exists() and not (tmp_path / "eccs.bin").exists()


def test_list_gates_prints_every_gate_that_gates_accepts(tmp_path):
    result = run(["--list-gates"], tmp_path)
    assert result.returncode == 0 and result.stderr == ""
    rows = [line.split() for line in result.stdout.splitlines()[1:]]
    assert len(rows) == 23 and rows[0] == ["i", "1"] and ["cx", "2"] in rows and ["rz(-pi/16)", "1"] in rows
    for name, qubits in rows:
        assert Gate.from_name(name).nqargs == int(qubits)
    assert os.listdir(tmp_path) == []


def test_repeated_gates_are_collapsed_and_counts_read_naturally(tmp_path):
    result = run(["--gates", "h,x,h, x", "-n", "1", "-m", "1", "-q"], tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0] == (
        "morvane: gates h, x (adjoints added) on 1 qubit, up to 1 instruction, seed 0")


def test_version(tmp_path):
    result = run(["--version"], tmp_path)
    assert result.returncode == 0
    assert result.stdout == f"morvane {importlib.metadata.version('morvane')}\n"


def test_missing_output_folders_are_created(tmp_path):
    # The README's example (with a smaller size): out/ does not exist yet.
    result = run(["--gates", "h,x,t,cx", "--qubits", "2", "--max-size", "3", "-o", "out/set.json", "-q"], tmp_path)
    assert result.returncode == 0, result.stderr
    assert sorted(os.listdir(tmp_path / "out")) == ["set.bin", "set.json"]


def test_failure_keeps_existing_outputs(tmp_path):
    (tmp_path / "eccs.json").write_text("keep")
    result = run(["--gates", "nope"], tmp_path)
    assert result.returncode != 0
    assert (tmp_path / "eccs.json").read_text() == "keep"


def test_unwritable_output_reported_after_the_search(tmp_path):
    # /dev/full accepts the open but no bytes: the export fails after the search, still as one line.
    result = run(["-n", "1", "-m", "1", "-o", "/dev/full", "-b", "set.bin", "-q"], tmp_path)
    assert result.returncode != 0
    assert result.stderr.strip() == "morvane: error: Failed to write JSON: No space left on device"
    result = run(["-n", "1", "-m", "1", "-b", "/dev/full", "-q"], tmp_path)
    assert result.returncode == 1
    assert result.stderr == "morvane: error: Failed to write postcard data: No space left on device\n"
    assert os.listdir(tmp_path) == []  # the JSON output, written first, is not put in place


def test_help_explains_the_options(tmp_path):
    result = run(["--help"], tmp_path)
    assert result.returncode == 0
    for option in ("--gates", "--qubits", "--max-size", "--output", "--binary", "--swaps"):
        assert option in result.stdout
    assert "Quartz then needs swap in its gate set" in " ".join(result.stdout.split())


SCRIPT = os.path.join(os.path.dirname(sys.executable), "morvane")


@pytest.mark.skipif(not os.path.exists(SCRIPT), reason="no console script beside the interpreter")
def test_console_script(tmp_path):
    result = subprocess.run([SCRIPT, "-n", "1", "-m", "1", "-q"], cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode == 0 and (tmp_path / "eccs.json").exists()
