"""Running out of memory: under an address-space limit (`resource.setrlimit` in a child), the prover build and the
search end in MemoryError, and the command line in a one-line error, or they succeed; the process is never aborted
(by glibc's "cannot allocate memory for thread-local data" or libgomp's "Thread creation failed")."""

import os
import subprocess
import sys

import pytest

from morvane import Evaluator, Gate, RawECCs

# AddressSanitizer reserves terabytes of address space for its shadow memory, and stops the process when its own
# allocator is refused: a limit on the address space tests the sanitizer, not this module.
pytestmark = pytest.mark.skipif("libclang_rt.asan" in os.environ.get("LD_PRELOAD", ""),
                                reason="an address-space limit stops AddressSanitizer's allocator")

# The child loads what it needs, then limits its address space to what it maps already plus `headroom` megabytes,
# and runs the step.
CHILD = r"""
import contextlib, io, resource, sys
import morvane
import morvane.__main__ as cli

step, headroom, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
eccs = morvane.ECCs.from_postcard(path)


def mapped():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))


limit = mapped() + headroom * (1 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
if step == "build":
    try:
        with contextlib.redirect_stderr(io.StringIO()):
            morvane.IdentityProver.build_from_eccs(eccs)
    except MemoryError:
        print("MemoryError")
    else:
        print("built")
elif step == "search":
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            morvane.RawECCs.generate(morvane.Evaluator(3, seed=1),
                                     [morvane.Gate.from_name(n) for n in ("h", "t", "cx")], 12)
    except MemoryError:
        print("MemoryError")
    else:
        print("searched")
else:
    sys.exit(cli.main(sys.argv[4:]))
"""


@pytest.fixture(scope="module")
def size5(tmp_path_factory):
    raw, _ = RawECCs.generate(Evaluator(3, seed=0), [Gate.from_name(n) for n in ("h", "t", "cx")], 5)
    path = tmp_path_factory.mktemp("limits") / "size5.bin"
    raw.simplify(filter_single=True).dump_postcard(str(path))
    return path


def run_child(step, headroom, path, *args, cwd=None):
    return subprocess.run([sys.executable, "-c", CHILD, step, str(headroom), str(path), *args], capture_output=True,
                          text=True, timeout=600, cwd=cwd)


def assert_not_aborted(result):
    assert result.returncode >= 0, (result.returncode, result.stderr[-2000:])
    for fatal in ("ABORT", "Thread creation failed", "terminate called", "libgomp", "Fatal Python error"):
        assert fatal not in result.stderr, result.stderr[-2000:]


@pytest.mark.parametrize("headroom", [2, 8, 20, 40, 80, 160])
def test_the_prover_build_under_a_memory_limit_raises_memory_error_or_succeeds(size5, headroom):
    result = run_child("build", headroom, size5)
    assert_not_aborted(result)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout in ("MemoryError\n", "built\n")


@pytest.mark.parametrize("headroom", [4, 30])
def test_the_search_under_a_memory_limit_raises_memory_error(size5, headroom):
    result = run_child("search", headroom, size5)
    assert_not_aborted(result)
    assert result.returncode == 0 and result.stdout == "MemoryError\n", result.stderr[-2000:]


@pytest.mark.parametrize("headroom", [2, 8, 20, 40, 80])
def test_the_command_line_reports_running_out_of_memory_in_one_line(size5, tmp_path, headroom):
    result = run_child("cli", headroom, size5, "--from-eccs", str(size5), "-q", "-p", "out.prover.bin", cwd=tmp_path)
    assert_not_aborted(result)
    if result.returncode == 0:
        assert os.listdir(tmp_path) == ["out.prover.bin"]
    else:
        assert result.returncode == 1 and result.stderr == "morvane: error: out of memory\n", result.stderr[-2000:]
        assert os.listdir(tmp_path) == []


def test_a_search_that_runs_out_of_memory_ends_the_command_line_in_one_line(size5, tmp_path):
    (tmp_path / "eccs.json").write_bytes(b"old")
    result = run_child("cli", 30, size5, "-q", "-m", "12", cwd=tmp_path)
    assert_not_aborted(result)
    assert result.returncode == 1 and result.stderr == "morvane: error: out of memory\n", result.stderr[-2000:]
    assert os.listdir(tmp_path) == ["eccs.json"] and (tmp_path / "eccs.json").read_bytes() == b"old"
