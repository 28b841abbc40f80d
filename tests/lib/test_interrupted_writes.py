"""Ctrl-C while outputs are written: a dump that is interrupted leaves its target as it was and no temporary file,
and the command line replaces all its outputs together only after its last check for Ctrl-C, so that an
interrupted run leaves every old output and a finished run every new one."""

import os
import signal
import subprocess
import sys
import time

import pytest

from ecc_reference import encode_eccs, leb128
from morvane import ECCs

# A run of the command line that is interrupted or not ends this soon after the signal.
PROMPT = 5


def set_bytes(classes, circuits):
    """A binary ECC set of `classes` copies of one true class of `circuits`, quick to make and to load."""
    body = encode_eccs([circuits], 3)[1:-1]  # one class, without the class count and nqubits
    return leb128(classes) + body * classes + leb128(3)


H, SWAP = ("h", (0,)), ("swap", (0, 1))
# h^8 = h h = nothing = swap(0, 1) followed by the permutation (1 0 2): with --swaps, two entries a class.
WIDE = [([H] * 8, (0, 1, 2)), ([], (0, 1, 2)), ([SWAP], (1, 0, 2)), ([H, H], (0, 1, 2))]
# Two circuits of 2,000 gates: compact in memory, long in a binary file.
LONG = [([H] * 2000, (0, 1, 2)), ([H] * 2000, (0, 1, 2))]


@pytest.fixture(scope="module")
def sets(tmp_path_factory):
    folder = tmp_path_factory.mktemp("sets")
    (folder / "wide.bin").write_bytes(set_bytes(150000, WIDE))  # some 100 MB as Quartz JSON with swaps
    (folder / "long.bin").write_bytes(set_bytes(4000, LONG))  # some 60 MB
    return folder


class Stop(Exception):
    pass


def stop(signum, frame):
    raise Stop


@pytest.mark.parametrize("method, kind", [("dump_quartz", "wide"), ("dump_postcard", "long")])
def test_an_interrupted_dump_keeps_the_target_and_leaves_no_temporary_file(sets, tmp_path, method, kind):
    eccs = ECCs.from_postcard(str(sets / f"{kind}.bin"))
    folder = tmp_path / "out"
    folder.mkdir()
    target = folder / "target"
    target.write_bytes(b"old")
    start = time.monotonic()
    getattr(eccs, method)(str(folder / "timed"))
    took = time.monotonic() - start
    os.remove(folder / "timed")
    assert took > 0.2, f"the dump must take long enough to be interrupted: {took:.3f} s"
    previous = signal.signal(signal.SIGALRM, stop)
    try:
        for fraction in (0.05, 0.25, 0.5):
            signal.setitimer(signal.ITIMER_REAL, took * fraction)
            start = time.monotonic()
            with pytest.raises(Stop):
                getattr(eccs, method)(str(target))
            assert time.monotonic() - start < took * fraction + 1
            assert target.read_bytes() == b"old"
            assert os.listdir(folder) == ["target"]
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # And the next dump writes the whole file.
    getattr(eccs, method)(str(target))
    assert target.read_bytes() != b"old"


# The command line in a child, with one step changed by the test: the generation returns the big set at once, and
# the file operations can send the run a SIGINT at a chosen point.
CHILD = r"""
import os, signal, sys, time
import morvane
import morvane.__main__ as cli

big, when = sys.argv[1], sys.argv[2]


class Raw:
    def simplify(self, filter_single=False):
        return morvane.ECCs.from_postcard(big)


class FakeRawECCs:
    @staticmethod
    def generate(evaluator, gates, max_size):
        return Raw(), (1, 1, 1)


morvane.RawECCs = FakeRawECCs


def interrupt():
    os.kill(os.getpid(), signal.SIGINT)


if when == "json-write":
    pass  # the test signals the child while its JSON export fills its temporary file
elif when in ("before-binary", "before-prover"):
    save = cli.save
    def save_interrupted(value, path):
        if (when == "before-binary") == isinstance(value, morvane.ECCs):
            interrupt()
            time.sleep(0.5)
        save(value, path)
    cli.save = save_interrupted
elif when in ("before-commit", "in-commit"):
    commit, replace = cli.Outputs.commit, os.replace
    def commit_interrupted(self):
        if when == "before-commit":
            interrupt()
            time.sleep(0.5)
        commit(self)
    def replace_interrupted(src, dst):
        interrupt()
        replace(src, dst)
    cli.Outputs.commit = commit_interrupted
    if when == "in-commit":
        cli.os.replace = replace_interrupted
sys.exit(cli.main(sys.argv[3:]))
"""

OLD = {"cli.json": b"old json", "cli.bin": b"old set", "cli.prover.bin": b"old prover"}


def default_sigint():
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def run_child(big_set, tmp_path, when, prove):
    for name, content in OLD.items():
        (tmp_path / name).write_bytes(content)
    args = ["-q", "--swaps", "-o", "cli.json"] + (["--prove"] if prove else [])
    with subprocess.Popen([sys.executable, "-c", CHILD, str(big_set), when, *args], cwd=tmp_path,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          preexec_fn=default_sigint) as proc:
        signalled = None
        if when == "json-write":
            # Once the JSON export has begun to fill its own temporary file (".<name>.tmp-<random>", renamed at
            # its end). The child holds Python's lock while it exports, so the watching is done here.
            deadline = time.monotonic() + 300
            while signalled is None and proc.poll() is None and time.monotonic() < deadline:
                for name in os.listdir(tmp_path):
                    try:
                        if "json" in name and ".tmp-" in name and os.path.getsize(tmp_path / name) > 0:
                            proc.send_signal(signal.SIGINT)
                            signalled = time.monotonic()
                            break
                    except OSError:
                        pass
                time.sleep(0.0005)
        try:
            out, err = proc.communicate(timeout=600)
        finally:
            if proc.poll() is None:
                proc.kill()
        if signalled is not None:
            assert time.monotonic() - signalled < PROMPT
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err), signalled is not None


@pytest.fixture(scope="module")
def small_big_set(tmp_path_factory):
    """A set large enough for a JSON write of a few tenths of a second, small enough for a quick prover build."""
    path = tmp_path_factory.mktemp("small") / "set.bin"
    path.write_bytes(set_bytes(20000, WIDE))
    return path


@pytest.mark.parametrize("when, prove", [("json-write", False), ("before-binary", False), ("before-commit", False),
                                         ("before-prover", True), ("before-commit", True)])
def test_an_interrupted_run_leaves_every_old_output(small_big_set, tmp_path, when, prove):
    result, signalled = run_child(small_big_set, tmp_path, when, prove)
    assert result.returncode == 130, result.stderr[-2000:]
    assert result.stderr.endswith("morvane: interrupted\n") and "Traceback" not in result.stderr
    assert signalled == (when == "json-write")
    names = OLD if prove else {k: v for k, v in OLD.items() if k != "cli.prover.bin"}
    for name, content in names.items():
        assert (tmp_path / name).read_bytes() == content, name
    assert sorted(os.listdir(tmp_path)) == sorted(OLD)


@pytest.mark.parametrize("prove", [False, True])
def test_a_ctrl_c_while_the_outputs_are_replaced_comes_too_late_to_stop_the_run(small_big_set, tmp_path, prove):
    result, _ = run_child(small_big_set, tmp_path, "in-commit", prove)
    assert result.returncode == 0, result.stderr[-2000:]
    assert ECCs.from_postcard(str(tmp_path / "cli.bin")) == ECCs.from_postcard(str(small_big_set))
    assert (tmp_path / "cli.json").read_bytes().startswith(b"[[[0],[0]],{")
    assert ((tmp_path / "cli.prover.bin").read_bytes() != OLD["cli.prover.bin"]) == prove
    assert sorted(os.listdir(tmp_path)) == sorted(OLD)


def test_a_finished_run_leaves_every_new_output(small_big_set, tmp_path):
    result, _ = run_child(small_big_set, tmp_path, "never", False)
    assert result.returncode == 0, result.stderr
    assert "wrote cli.json (Quartz JSON with swap gates) and cli.bin (binary ECC set)" in result.stdout
    assert ECCs.from_postcard(str(tmp_path / "cli.bin")) == ECCs.from_postcard(str(small_big_set))
    assert ECCs.from_quartz(str(tmp_path / "cli.json")).check(seed=0) == []
    assert (tmp_path / "cli.prover.bin").read_bytes() == OLD["cli.prover.bin"]  # not an output of this run
    assert sorted(os.listdir(tmp_path)) == sorted(OLD)


def test_outputs_keep_their_links_and_special_files(tmp_path):
    # An output named through a link replaces the file it points to; one that is not a regular file is written as
    # it is named.
    real = tmp_path / "real.json"
    real.write_bytes(b"old")
    (tmp_path / "link.json").symlink_to("real.json")
    run = subprocess.run([sys.executable, "-m", "morvane", "-q", "-n", "1", "-m", "2", "-o", "link.json", "-b",
                          "/dev/null"], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "link.json").is_symlink() and real.read_bytes().startswith(b"[[[0],[0]],{")
    assert sorted(os.listdir(tmp_path)) == ["link.json", "real.json"]
