"""Shared test setup. Being a conftest, this file also puts its folder on sys.path, so tests can import the
`reference` helpers."""

import ctypes
import ctypes.util

import pytest

import morvane


def openmp_runtime():
    name = ctypes.util.find_library("gomp")
    try:
        return ctypes.CDLL(name or "libgomp.so.1")
    except OSError:
        return None


GOMP = openmp_runtime()


@pytest.fixture
def threads():
    """Sets the number of threads of the next parallel steps through the OpenMP runtime that the module uses; the
    default comes back after the test."""
    if GOMP is None:
        pytest.skip("the OpenMP runtime cannot be loaded")
    saved = GOMP.omp_get_max_threads()
    yield GOMP.omp_set_num_threads
    GOMP.omp_set_num_threads(saved)


@pytest.fixture(scope="session")
def gates():
    """The built-in gates by name."""
    names = ["i", "h", "x", "z", "y", "s", "sdg", "t", "tdg", "cx", "cz", "cy", "cs", "csdg", "swap"]
    return {n: morvane.Gate.from_name(n) for n in names}
