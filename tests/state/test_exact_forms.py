"""Which gates have an exact form: recognised from the matrix alone, up to a global phase, for built-in and user
gates alike."""

import numpy as np

from morvane import Gate


def test_has_exact_form(gates):
    for name, gate in gates.items():
        assert gate.has_exact_form, name
    for name in ("t1/2", "tdg1/2", "rz(pi/3)", "rz(-pi/5)", "rz(pi/16)"):
        assert not Gate.from_name(name).has_exact_form, name
    rz = Gate("rz", ["pi/4"], np.diag([np.exp(-1j * np.pi / 8), np.exp(1j * np.pi / 8)]))
    c, s = np.cos(np.pi / 8), np.sin(np.pi / 8)
    ry = Gate("ry", ["pi/4"], np.array([[c, -s], [s, c]], dtype=complex))
    a = 0.37
    rot = Gate("exact_test_rot", [], np.array([[np.cos(a), -np.sin(a)], [np.sin(a), np.cos(a)]], dtype=complex))
    assert rz.has_exact_form and ry.has_exact_form and ry.adjoint().has_exact_form
    assert not rot.has_exact_form
