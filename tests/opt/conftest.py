"""Small rule sets for the optimizer tests: tables of a few gates are made in a fraction of a second."""

import contextlib
import io

import pytest

import morvane
from morvane import Gate

CLIFFORD_T = ("h", "x", "t", "tdg", "cx")


def make_eccs(names=CLIFFORD_T, qubits=3, size=4, seed=0):
    gates = [Gate.from_name(n) for n in names]
    with contextlib.redirect_stdout(io.StringIO()):
        raw, _ = morvane.RawECCs.generate(morvane.Evaluator(qubits, seed), gates, size)
    return raw.simplify()


@pytest.fixture(scope="session")
def clifford_t_eccs():
    """{h, x, t, tdg, cx} on 3 qubits up to 4 gates, one-circuit classes included."""
    return make_eccs()


@pytest.fixture(scope="session")
def clifford_t_optimizer(clifford_t_eccs):
    return morvane.Optimizer(clifford_t_eccs, seed=0)


@pytest.fixture(autouse=True)
def private_cache(tmp_path, monkeypatch):
    """Generated tables go to a folder of the test's own, never the user's cache."""
    monkeypatch.setenv("MORVANE_CACHE", str(tmp_path / "cache"))
