"""No Python form and no file content may crash the interpreter: random and mutated inputs run in a child process
(robustness_cases.py), where each must load or fail with a documented exception, and whatever loads must survive
every operation or fail with InternalFailure."""

import subprocess
import sys
from pathlib import Path

import pytest

CASES = Path(__file__).with_name("robustness_cases.py")


@pytest.mark.parametrize("case, examples", [("python_forms", 1000), ("ecc_files", 300), ("prover_files", 200)])
def test_random_inputs_load_or_fail_cleanly(case, examples, tmp_path):
    run = subprocess.run([sys.executable, str(CASES), case, str(tmp_path), str(examples)], capture_output=True,
                         text=True, timeout=900)
    last = tmp_path / "last-input.txt"
    assert run.returncode == 0 and run.stdout.strip().endswith("ok"), (
        f"exit status {run.returncode}\nlast input: {last.read_text() if last.exists() else '-'}\n"
        f"{run.stdout[-3000:]}\n{run.stderr[-6000:]}")
