"""Long native work reports through Python's sys.stdout and sys.stderr, and stops promptly on Ctrl-C (or on any
exception a Python signal handler raises), leaving its inputs as they were."""

import contextlib
import io
import os
import signal
import subprocess
import sys
import time

import pytest

from morvane import Circ, ECCs, Evaluator, Gate, IdentityProver, RawECCs

HTCX = [Gate.from_name(n) for n in ("h", "t", "cx")]


@pytest.fixture(scope="module")
def small_set():
    with contextlib.redirect_stdout(io.StringIO()):
        raw, _ = RawECCs.generate(Evaluator(3, seed=1), HTCX, 3)
    return raw.simplify()


def test_progress_is_written_through_python_streams(small_set, capfd):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        RawECCs.generate(Evaluator(2, seed=1), HTCX, 3)
        prover = IdentityProver.build_from_eccs(small_set)
        assumed = set(prover.get_assumed())
        derived = next(i for i, _, _ in small_set.to_identity_circuits() if i not in assumed)
        assert prover.export_proof(derived, 3, 100000) is not None
    # Nothing reached the process's descriptors: everything went to the redirected streams.
    assert capfd.readouterr() == ("", "")
    lines = out.getvalue().splitlines()
    assert lines[0] == "#0 Exploring  (0 queued, 1 ECCs, 0 circs, 0 circs perm)"
    assert lines[-1].startswith("Exploring ") and lines[-1].endswith(" queued)")
    # Not a terminal: each bar appears once, in its final state.
    text = err.getvalue()
    assert text.startswith(f"Building identity prover from {len(small_set)} ECCs\n")
    first, second = text.split("Proving Identities\n")
    assert first.count("\n") == 2 and first.splitlines()[1].endswith(f" {len(small_set)}/{len(small_set)}")
    assert "\r" not in text and second.count("\n") == 1


class Stop(Exception):
    """What the test's signal handler raises."""


@contextlib.contextmanager
def alarm(seconds):
    """Raises Stop from a SIGALRM handler after `seconds`, however busy native code is."""

    def handler(signum, frame):
        raise Stop

    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def test_a_signal_handler_stops_a_search_and_the_next_call_runs(capfd):
    start = time.monotonic()
    with pytest.raises(Stop), alarm(0.3):
        RawECCs.generate(Evaluator(3, seed=2), HTCX, 20)
    assert time.monotonic() - start < 5
    # The stop was for that call only.
    raw, counts = RawECCs.generate(Evaluator(2, seed=2), HTCX, 2)
    assert counts[0] > 0 and len(raw.simplify()) > 1


@pytest.fixture(scope="module")
def long_search():
    """A prover of the two-qubit classes up to 2 instructions, and an identity it cannot derive whose search, with 6
    extra instructions allowed, runs for many seconds."""
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        raw, _ = RawECCs.generate(Evaluator(2, seed=1), HTCX, 2)
        prover = IdentityProver.build_from_eccs(raw.simplify())
    h, t, cx = HTCX
    tdg = t.adjoint()
    identity = Circ([cx(0, 1), t(1), t(1), h(1), t(1), t(1), cx(0, 1), tdg(1), tdg(1), h(1), tdg(1), tdg(1)])
    return prover, identity.rotate_representative()


@pytest.mark.parametrize("method", ["add_identity", "prove_identity", "export_proof"])
def test_a_signal_handler_stops_a_prover_search_and_leaves_the_prover(long_search, tmp_path, method):
    prover, identity = long_search
    prover.dump_postcard(tmp_path / "before.bin")
    start = time.monotonic()
    with pytest.raises(Stop), alarm(0.3):
        getattr(prover, method)(identity, 6, 10**9)
    assert time.monotonic() - start < PROMPT
    prover.dump_postcard(tmp_path / "after.bin")
    assert (tmp_path / "after.bin").read_bytes() == (tmp_path / "before.bin").read_bytes()


# How long an interrupted child may take to end, exit included. Polling makes it a fraction of a second; the margin
# is for a loaded machine. Without polling, a prover build ran on for a minute.
PROMPT = 5


def default_sigint():
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@contextlib.contextmanager
def child(args, **kwargs):
    """A child process that is killed, if it still runs, when the test is done with it. It starts with the default
    handling of SIGINT even when the tests run with SIGINT ignored (as a shell's background job does), which the
    child would otherwise inherit: Python then installs no KeyboardInterrupt handler."""
    with subprocess.Popen([sys.executable, *args], text=True, preexec_fn=default_sigint, **kwargs) as proc:
        try:
            yield proc
        finally:
            if proc.poll() is None:
                proc.kill()


CHILD = """
import sys, morvane
from morvane import Evaluator, Gate, IdentityProver, RawECCs
gates = [Gate.from_name(n) for n in ("h", "t", "cx")]
what = sys.argv[1]
if what == "search":
    print("ready", flush=True)
    RawECCs.generate(Evaluator(3, seed=3), gates, 20)
else:
    raw, _ = RawECCs.generate(Evaluator(3, seed=3), gates, 6)
    eccs = raw.simplify()
    print("ready", flush=True)
    IdentityProver.build_from_eccs(eccs)
print("finished", flush=True)
"""


@pytest.mark.parametrize("what", ["search", "prover"])
def test_sigint_ends_a_child_within_a_second_or_two(what):
    with child(["-c", CHILD, what], stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
        assert "ready\n" in iter(proc.stdout.readline, "")
        time.sleep(1)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
        elapsed = time.monotonic() - sent
    assert "finished" not in out
    assert err.rstrip().endswith("KeyboardInterrupt"), err[-500:]
    assert proc.returncode == -signal.SIGINT or proc.returncode == 1
    assert elapsed < PROMPT, elapsed


def test_sigint_during_the_prover_build_leaves_the_command_lines_outputs(tmp_path):
    outputs = {"eccs.json": b"old json", "eccs.bin": b"old set", "eccs.prover.bin": b"old prover"}
    for name, content in outputs.items():
        (tmp_path / name).write_bytes(content)
    with child(["-m", "morvane", "--gates", "h,t,cx", "-n", "3", "-m", "6", "--prove"], cwd=tmp_path,
               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) as proc:
        for line in proc.stderr:
            if line == "Proving Identities\n":
                break
        time.sleep(0.5)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        rest = proc.stderr.read()
        assert proc.wait(timeout=60) == 130
        elapsed = time.monotonic() - sent
    assert rest.endswith("morvane: interrupted\n") and "Traceback" not in rest
    assert elapsed < PROMPT, elapsed
    # The outputs are replaced together once the run is over: every one is as it was, and nothing else is left.
    for name, content in outputs.items():
        assert (tmp_path / name).read_bytes() == content
    assert sorted(os.listdir(tmp_path)) == sorted(outputs)


def test_sigint_during_the_search_leaves_the_command_lines_outputs(tmp_path):
    (tmp_path / "eccs.json").write_bytes(b"old json")
    with child(["-m", "morvane", "--gates", "h,t,cx", "-n", "3", "-m", "20"], cwd=tmp_path, stdout=subprocess.PIPE,
               stderr=subprocess.PIPE) as proc:
        assert proc.stdout.readline().startswith("#0 Exploring")
        time.sleep(0.5)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
        elapsed = time.monotonic() - sent
    assert proc.returncode == 130
    assert elapsed < PROMPT, elapsed
    assert err == "morvane: interrupted\n"
    assert os.listdir(tmp_path) == ["eccs.json"] and (tmp_path / "eccs.json").read_bytes() == b"old json"
