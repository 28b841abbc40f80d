"""Shared test setup. Being a conftest, this file also puts its folder on sys.path, so tests can import the
`reference` helpers."""

import pytest

import morvane


@pytest.fixture(scope="session")
def gates():
    """The built-in gates by name."""
    names = ["i", "h", "x", "z", "y", "s", "sdg", "t", "tdg", "cx", "cz", "cy", "cs", "csdg", "swap"]
    return {n: morvane.Gate.from_name(n) for n in names}
