"""Exact verification of a prover's assumed identities: each multiplied out over Z[1/√2, i] and compared with the
identity up to a global phase."""

import contextlib
import io

import pytest
from ecc_reference import leb128, perm_word

from morvane import Evaluator, Gate, IdentityProver, RawECCs


def build(names, n, max_size):
    gates = [Gate.from_name(g) for g in names.split(",")]
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        raw, _ = RawECCs.generate(Evaluator(n, seed=5), gates, max_size)
        return IdentityProver.build_from_eccs(raw.simplify(filter_single=True))


@pytest.mark.parametrize("names, n, max_size", [("h,t,cx", 2, 4), ("h,s,t,cz", 3, 3), ("h,t", 1, 6)])
def test_the_assumptions_of_generated_sets_verify(names, n, max_size):
    prover = build(names, n, max_size)
    assert len(prover.get_assumed()) > 3
    assert prover.verify_assumptions() == []


def prover_file(path, assume):
    """A prover file holding these assumptions (each (instrs, perm), instrs as in ecc_reference), proved too, and no
    rules."""

    def circ(instrs, perm):
        out = bytearray(leb128(len(instrs)))
        for name, qubits in instrs:
            slots = list(qubits) + [255] * (2 - len(qubits))
            out += leb128(len(name.encode())) + name.encode() + bytes(slots)
        return bytes(out + leb128(perm_word(perm)))

    body = b"".join(circ(*c) for c in assume)
    path.write_bytes(leb128(len(assume)) + body + leb128(len(assume)) + body + leb128(0))
    return IdentityProver.from_postcard(path)


def test_a_false_assumption_is_reported(tmp_path):
    t_twice = ([("t", (0,)), ("t", (0,))], (0,))
    xzxz = ([("x", (0,)), ("z", (0,)), ("x", (0,)), ("z", (0,))], (0,))  # -1: the identity up to phase
    swapped = ([("cx", (0, 1)), ("cx", (0, 1))], (1, 0))  # the gates cancel, the permutation does not
    cx3 = ([("cx", (0, 1)), ("cx", (1, 0)), ("cx", (0, 1))], (1, 0))  # a swap, undone by the permutation
    prover = prover_file(tmp_path / "p.bin", [t_twice, xzxz, swapped, cx3])
    assumed = prover.get_assumed()
    assert prover.verify_assumptions() == [assumed[0], assumed[2]]


def test_a_gate_without_exact_form_raises_value_error_naming_it():
    prover = build("h,rz(pi/5)", 1, 3)
    with pytest.raises(ValueError, match=r"gate 'rz\((-)?pi/5\)' has no exact form"):
        prover.verify_assumptions()
