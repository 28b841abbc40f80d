"""Exact verification on the command line: the summary after generating, and `--from-eccs FILE --verify`."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

QUARTZ_FILE = Path(__file__).resolve().parent.parent / "data" / "clifford_t_3q_3g.json"


def run(args, cwd):
    return subprocess.run([sys.executable, "-m", "morvane", *args], cwd=cwd, capture_output=True, text=True)


def test_generated_sets_are_verified_exactly(tmp_path):
    result = run(["-q"], tmp_path)
    assert result.returncode == 0, result.stderr
    classes = int(re.search(r"  (\d+) classes, ", result.stdout).group(1))
    assert re.search(rf"^  verified exactly: {classes} classes in \d+\.\d\d s$", result.stdout, re.M)


def test_a_gate_without_exact_form_is_named_and_the_randomized_check_stands(tmp_path):
    result = run(["-q", "--gates", "h,rz(pi/3)", "-n", "1", "-m", "3"], tmp_path)
    assert result.returncode == 0, result.stderr
    assert "  not exactly verifiable: gate rz(pi/3); randomized check passed\n" in result.stdout
    assert "verified exactly" not in result.stdout


def test_verify_a_quartz_file(tmp_path):
    result = run(["--from-eccs", str(QUARTZ_FILE), "--verify"], tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"morvane: 31 classes on 3 qubits from {QUARTZ_FILE}\n")
    assert re.search(r"^  verified exactly: 31 classes in \d+\.\d\d s$", result.stdout, re.M)
    assert os.listdir(tmp_path) == []  # no prover


def test_verify_our_binary_file(tmp_path):
    assert run(["-q", "-n", "2", "-m", "4"], tmp_path).returncode == 0
    result = run(["--from-eccs", "eccs.bin", "--verify"], tmp_path)
    assert result.returncode == 0, result.stderr
    assert "verified exactly" in result.stdout


def test_a_failing_class_is_named_with_its_circuits(tmp_path):
    doc = json.loads(QUARTZ_FILE.read_text())
    # Entry "0_2" is [t x, x tdg]: with tdg for t it no longer holds.
    first = doc[1]["0_2"][0][1]
    assert [g[0] for g in first] == ["t", "x"]
    first[0][0] = "tdg"
    (tmp_path / "broken.json").write_text(json.dumps(doc))
    result = run(["--from-eccs", "broken.json", "--verify"], tmp_path)
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    assert lines[1] == "  exact verification failed for 1 class of 31; the first, class 0 (2 circuits):"
    assert lines[2:] == ["    tdg(0) x(0)", "    x(0) tdg(0)"]
    assert not (tmp_path / "broken.prover.bin").exists()


def test_verify_a_set_without_exact_form(tmp_path):
    assert run(["-q", "--gates", "h,rz(pi/5)", "-n", "1", "-m", "3", "-o", "rz.json"], tmp_path).returncode == 0
    result = run(["--from-eccs", "rz.bin", "--verify"], tmp_path)
    assert result.returncode == 1
    assert re.match(r"morvane: error: not exactly verifiable: gate 'rz\(-?pi/5\)' has no exact form", result.stderr)


@pytest.mark.parametrize(
    "args, message",
    [
        (["--verify"], "--verify needs --from-eccs"),
        (["--from-eccs", "x.bin", "--verify", "-p", "y.bin"], "--verify cannot be combined with --prover"),
        (["--from-eccs", "x.bin", "--verify", "--assumptions"], "--verify cannot be combined with --assumptions"),
        (["--report", "x.bin", "--verify"], "--report cannot be combined with --verify"),
    ],
)
def test_verify_option_errors(tmp_path, args, message):
    result = run(args, tmp_path)
    assert result.returncode == 1
    assert result.stderr.startswith(f"morvane: error: {message}"), result.stderr
