"""`python -m morvane optimize`: files in and out, errors, repeatability and Ctrl-C."""

import os
import signal
import subprocess
import sys
import time

import pytest

from morvane.qasm import Program, equivalent

HEADER = 'OPENQASM 2.0;\ninclude "qelib1.inc";\n'
# A Toffoli in Clifford+T with some slack: small enough for quick runs, with room to shrink.
TOFFOLI = HEADER + """qreg q[3];
h q[2];
cx q[1],q[2];
tdg q[2];
cx q[0],q[2];
t q[2];
cx q[1],q[2];
tdg q[2];
cx q[0],q[2];
t q[1];
t q[2];
h q[2];
cx q[0],q[1];
t q[0];
tdg q[1];
cx q[0],q[1];
h q[2];
h q[2];
x q[1];
x q[1];
"""


def morvane_cli(*args, **kwargs):
    return subprocess.run([sys.executable, "-m", "morvane", *args], capture_output=True, text=True, timeout=120,
                          **kwargs)


@pytest.fixture
def toffoli(tmp_path):
    path = tmp_path / "tof.qasm"
    path.write_text(TOFFOLI)
    return path


def test_optimize_writes_a_smaller_equivalent_circuit(toffoli, tmp_path):
    out = tmp_path / "out" / "tof.opt.qasm"
    r = morvane_cli("optimize", str(toffoli), "-o", str(out), "--steps", "20000", "--size", "4")
    assert r.returncode == 0, r.stderr
    before, after = Program.from_file(toffoli), Program.from_file(out)
    assert equivalent(before, after)
    assert after.counts()["gates"] <= 15
    assert {str(i.gate) for i in after.gates()} <= {"h", "x", "t", "tdg", "cx"}
    lines = r.stdout.splitlines()
    assert lines[0].startswith(f"morvane optimize: {toffoli}: 3 qubits, 19 gates (T 7,")
    assert lines[1].startswith(f"  after: {after.counts()['gates']} gates")
    assert "windows looked up per second" in lines[2] and lines[3] == f"  wrote {out}"


def test_a_step_bound_writes_the_same_file(toffoli, tmp_path):
    outs = [tmp_path / f"{i}.qasm" for i in range(2)]
    for out in outs:
        r = morvane_cli("optimize", str(toffoli), "-o", str(out), "--steps", "5000", "--size", "4", "--seed", "5",
                        "--cost", "t")
        assert r.returncode == 0, r.stderr
    assert outs[0].read_bytes() == outs[1].read_bytes()


def test_rules_from_a_file(toffoli, tmp_path):
    assert morvane_cli("-n", "3", "-m", "3", "--gates", "h,t,cx,x", "-q", "-o", str(tmp_path / "set.json"),
                       ).returncode == 0
    for rules in ("set.json", "set.bin"):
        out = tmp_path / f"{rules}.qasm"
        r = morvane_cli("optimize", str(toffoli), "-o", str(out), "--eccs", str(tmp_path / rules), "--steps", "3000")
        assert r.returncode == 0, r.stderr
        assert equivalent(Program.from_file(toffoli), Program.from_file(out))


@pytest.mark.parametrize("args, message", [
    (["--timeout", "0"], "--timeout must be positive"),
    (["--steps", "0"], "--steps must be positive"),
    (["--gates", "h,nope"], "unknown gate name 'nope'"),
    (["--eccs", "missing.bin"], "cannot read ECC set"),
    (["--size", "9"], "--size must be between 1 and 8"),
])
def test_bad_options(toffoli, tmp_path, args, message):
    out = tmp_path / "out.qasm"
    r = morvane_cli("optimize", str(toffoli), "-o", str(out), *args, cwd=tmp_path)
    assert r.returncode == 1 and message in r.stderr and not out.exists()


def test_bad_input_names_line_and_column(tmp_path):
    bad = tmp_path / "bad.qasm"
    bad.write_text(HEADER + "qreg q[2];\nh q[0];\nccx q[0],q[1];\n")
    out = tmp_path / "out.qasm"
    r = morvane_cli("optimize", str(bad), "-o", str(out))
    assert r.returncode == 1
    assert r.stderr.strip() == f"morvane optimize: error: {bad}:line 5, column 1: unknown gate 'ccx'"
    assert not out.exists()


def test_help_names_the_cache(tmp_path):
    r = morvane_cli("optimize", "--help")
    assert r.returncode == 0 and str(tmp_path / "cache") in "".join(r.stdout.split())
    assert "morvane optimize" in morvane_cli("--help").stdout


@pytest.mark.parametrize("keep", [False, True])
def test_ctrl_c_stops_within_a_second(toffoli, tmp_path, keep):
    out = tmp_path / "out.qasm"
    args = [sys.executable, "-m", "morvane", "optimize", str(toffoli), "-o", str(out), "--timeout", "60", "--size", "4"]
    # A first short run fills the test's cache, so that the run interrupted below is searching by then, not still
    # making its table (which takes longer than the pause under the sanitizers).
    assert morvane_cli("optimize", str(toffoli), "-o", str(out), "--steps", "1", "--size", "4").returncode == 0
    out.unlink()
    child = subprocess.Popen(args + (["--keep-best"] if keep else []), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    assert child.stdout is not None
    child.stdout.readline()  # the run has begun: its table is read and checked, then the search starts
    time.sleep(1.5)
    child.send_signal(signal.SIGINT)
    sent = time.monotonic()
    stdout, stderr = child.communicate(timeout=30)
    assert time.monotonic() - sent < 1.5
    if keep:
        assert child.returncode == 0, stderr
        assert "interrupted: the best circuit so far" in stdout
        assert equivalent(Program.from_file(toffoli), Program.from_file(out))
    else:
        assert child.returncode == 130 and "interrupted" in stderr
        assert not out.exists()
    assert not [p for p in os.listdir(tmp_path) if p.endswith(".tmp")]
