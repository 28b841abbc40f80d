"""Builds and runs the native tests of internals that the Python API does not reach."""

import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "native-tests"


def test_native_internals():
    subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(BUILD), "-DMORVANE_PYTHON=OFF", "-DMORVANE_NATIVE_TESTS=ON",
         "-DCMAKE_BUILD_TYPE=Release"],
        check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(BUILD), "--target", "morvane_cpp_tests", "-j2"], check=True,
                   capture_output=True)
    run = subprocess.run([str(BUILD / "morvane_cpp_tests")], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
