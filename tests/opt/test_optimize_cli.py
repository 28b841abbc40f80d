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
    assert lines[2] == "  basis: the input's own gates, rules of up to 4 gates"
    assert lines[3] == "  checked: equivalent (exact, 3 qubits)"
    assert "windows looked up per second" in lines[4] and lines[5] == f"  wrote {out}"


# A Toffoli, a controlled phase by pi/3 and a square root of x: each basis must be reached exactly.
MIXED = HEADER + "qreg q[3];\nccx q[0],q[1],q[2];\ncp(pi/3) q[1],q[2];\nsx q[0];\nh q[0];\nccz q[2],q[0],q[1];\n"


@pytest.mark.parametrize("text, basis, gates, shown", [
    (MIXED, "nam", {"h", "x", "cx"}, "nam"),
    (MIXED, "ibm", {"sx", "x", "cx"}, "ibm"),
    (MIXED, "rz,h,cx", {"h", "cx"}, "rz,h,cx"),
    (MIXED, None, {"h", "x", "cx"}, "nam"),                       # an angle of pi/6: nam holds it
    (HEADER + "qreg q[3];\nccz q[0],q[1],q[2];\ncs q[0],q[1];\n", None,
     {"h", "x", "s", "sdg", "t", "tdg", "z", "cx"}, "clifford+t"),
])
def test_every_basis_is_written_exactly(tmp_path, text, basis, gates, shown):
    src, out = tmp_path / "in.qasm", tmp_path / "out.qasm"
    src.write_text(text)
    r = morvane_cli("optimize", str(src), "-o", str(out), "--steps", "3000", *(["--basis", basis] if basis else []))
    assert r.returncode == 0, r.stderr
    before, after = Program.from_file(src), Program.from_file(out)
    assert equivalent(before, after)
    names = {i.gate.name for i in after.gates()}
    # rz is the one gate that writes any angle; every other gate of the output is a gate of the basis.
    assert names - {"rz"} <= gates and ("rz" not in names or basis != "clifford+t")
    assert f"  basis: {shown}," in r.stdout and after.counts()["gates"] <= len(before.gates())


@pytest.mark.parametrize("text, basis, message", [
    (MIXED, "clifford+t", "clifford+t"),
    (MIXED, "h,nope,cx", "nope"),
    (MIXED, "h,cx", "cannot"),
])
def test_a_basis_that_cannot_hold_the_input_is_an_error(tmp_path, text, basis, message):
    src, out = tmp_path / "in.qasm", tmp_path / "out.qasm"
    src.write_text(text)
    r = morvane_cli("optimize", str(src), "-o", str(out), "--steps", "100", "--basis", basis)
    assert r.returncode == 1 and message in r.stderr and not out.exists(), r.stderr
    assert len(r.stderr.strip().splitlines()) == 1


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
    bad.write_text(HEADER + "qreg q[2];\nh q[0];\nmcx q[0],q[1];\n")
    out = tmp_path / "out.qasm"
    r = morvane_cli("optimize", str(bad), "-o", str(out))
    assert r.returncode == 1
    assert r.stderr.strip() == f"morvane optimize: error: {bad}:line 5, column 1: unknown gate 'mcx'"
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
    # The child handles SIGINT as a terminal's foreground job does, even when the tests run with it ignored (a
    # background job of a script), which it would otherwise inherit; and it is killed if the test fails before it
    # ends.
    with subprocess.Popen(args + (["--keep-best"] if keep else []), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL)) as child:
        try:
            assert child.stdout is not None
            child.stdout.readline()  # the run has begun: its table is read and checked, then the search starts
            time.sleep(1.5)
            child.send_signal(signal.SIGINT)
            sent = time.monotonic()
            stdout, stderr = child.communicate(timeout=30)
            assert time.monotonic() - sent < 1.5
        finally:
            if child.poll() is None:
                child.kill()
    if keep:
        assert child.returncode == 0, stderr
        assert "interrupted: the best circuit so far" in stdout
        assert equivalent(Program.from_file(toffoli), Program.from_file(out))
    else:
        assert child.returncode == 130 and "interrupted" in stderr
        assert not out.exists()
    assert not [p for p in os.listdir(tmp_path) if p.endswith(".tmp")]
