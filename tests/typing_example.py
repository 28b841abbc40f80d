"""A typed tour of the API, checked two ways by tests/test_stubs.py: mypy --strict proves every `assert_type` against
the stub, and running `tour` with a checking `assert_type` proves that the values really have those types."""

import sys
from pathlib import Path
from typing import TypeVar

import numpy as np
from numpy.typing import NDArray

import morvane
from morvane import (ECC, ECCs, Argument, Circ, Evaluator, Gate, IdentityCirc, IdentityProver, Instr, Instruction,
                     InternalFailure, Proof, RawECCs, StateVec)

_T = TypeVar("_T")

if sys.version_info >= (3, 11):
    from typing import assert_type
else:

    def assert_type(value: _T, typ: object, /) -> _T:
        return value


def lookup(name: str) -> Gate:
    gate = Gate.from_name(name)
    assert gate is not None
    return gate


def gates_and_instructions() -> None:
    h, cx, t = lookup("h"), lookup("cx"), lookup("t")
    assert_type(Gate.from_name("no such gate"), Gate | None)
    assert_type(h.name, str)
    assert_type(h.params, list[str])
    assert_type(lookup("rz(pi/3)").params_f, list[float])
    assert_type(h.matrix, NDArray[np.complex128])
    assert_type(cx.nqargs, int)
    assert assert_type(cx.has_exact_form, bool)
    r = 0.7071067811865476
    assert assert_type(Gate("myh", [], np.array([[r, r], [r, -r]], dtype=complex)), Gate) == h
    assert Gate("myx", (), [[0j, 1 + 0j], [1 + 0j, 0j]]) == lookup("x")
    assert str(assert_type(t.adjoint(), Gate)) == "tdg"

    compact = assert_type(cx(0, 1), Instr)
    assert_type(compact.gate, Gate)
    assert_type(compact.qargs, list[int])
    assert_type(compact.apply_permutation([1, 0]), Instr)
    assert_type(compact.permut((1, 0)), Instr)
    assert_type(compact.arg_mask(), int)
    assert_type(compact.pass_mask(0), int | None)
    assert_type(compact.largest_qubit(), int)
    assert_type(compact.disjoint(h(2)), bool)
    assert_type(compact.adjoint(), Instr)
    assert_type(compact.position_of_qubit(3), int | None)
    assert_type(hash(compact), int)
    assert str(Instr(cx, [2, 0]).apply_permutation([1, 2, 0])) == "cx(0, 1)"

    q0, q1 = Argument("q", 0), Argument("q", 1)
    assert_type(q0.regid, str)
    assert_type(q0.index, int)
    q1.index = 2
    q1.regid = "r"
    wide = assert_type(cx(q0, q1), Instruction)
    assert str(wide) == "cx q[0], r[2];"
    ins = Instruction(h, [("q", 0)])
    assert_type(ins.gate, Gate)
    assert_type(ins.qargs, list[Argument])
    assert_type(ins.cargs, list[Argument])
    ins.gate = t
    ins.qargs = (q0,)
    ins.cargs = [Argument("c", 0)]
    assert ins == Instruction(t, [q0], cargs=[("c", 0)])

    try:
        Instr(cx, [0, 0])
    except InternalFailure as e:
        assert_type(e, InternalFailure)
        assert isinstance(e, BaseException) and not isinstance(e, Exception)
    else:
        raise AssertionError("a repeated qubit was accepted")


def states_and_evaluation() -> None:
    h, cx = lookup("h"), lookup("cx")
    s = assert_type(StateVec.random(2), StateVec)
    assert_type(StateVec.random_symmetric(2), StateVec)
    s *= cx(0, 1)
    assert_type(s, StateVec)
    assert_type(s[0], complex)
    s[0] = 1
    s[1] = 0.5j
    s.normalize()
    s.normalize_arg()
    assert_type(s.check(), bool)
    assert_type(s.hash_value(), int)
    assert_type(s.nqubits(), int)
    assert_type(s.len(), int)
    assert_type(s.clone(), StateVec)
    assert s.clone() == s
    assert StateVec([1, 0], np.zeros(2)) == StateVec(np.array([1.0, 0.0]), [0.0, 0.0])

    ev = Evaluator(2)
    key_state, front, back, forward = ev.evaluate([h(0)])
    assert_type(key_state, StateVec)
    assert_type(front, tuple[int, ...])
    assert_type(back, tuple[int, ...])
    assert_type(forward, StateVec)
    assert ev.evaluate([h(1)])[0].hash_value() == key_state.hash_value()
    assert_type(ev.nqubits(), int)
    assert_type(ev.initial_key(), int)
    assert ev == ev


def circuits() -> None:
    h, cx, swap = lookup("h"), lookup("cx"), lookup("swap")
    c = Circ([cx(0, 1), swap(0, 1)])
    assert_type(c.instrs, list[Instr])
    assert_type(c.perm, tuple[int, ...])
    assert_type(c.nqubits(), int)
    assert_type(c.len(), int)
    assert_type(len(c), int)
    assert_type(c.is_empty(), bool)
    assert_type(c[-1], Instr)
    assert [str(i) for i in c] == ["cx(0, 1)", "swap(0, 1)"]
    assert_type(c.permut([1, 0]), Circ)
    assert_type(c.rotate(-1), Circ)
    assert_type(c.inverse(), Circ)
    no_swaps = assert_type(c.remove_swaps(), Circ)
    assert no_swaps.perm == (1, 0)
    assert_type(no_swaps.compact_qubits(), Circ)
    assert_type(c.reorder_instrs(), Circ)
    assert_type(no_swaps.instrs_with_swaps(), list[Instr])
    assert_type(c.representative(), Circ)
    assert_type(c.representative_with_perm(), tuple[Circ, tuple[int, ...]])
    assert_type(c + Circ([h(0)], perm=None), Circ)
    assert_type(c < c.inverse(), bool)
    assert_type(hash(c), int)

    hh = assert_type(Circ([h(0), h(0)]).rotate_representative(), IdentityCirc)
    assert_type(hh.inner, Circ)
    assert_type(hh.nqubits(), int)
    assert_type(hh.qargs_forward(0), list[int])
    assert_type(hh.qargs_backward(0), list[int])
    assert_type(hh.check(), bool)
    assert_type(hh.hash_value(), int)
    assert_type(hh[5], Instr)
    assert_type(list(hh), list[Instr])
    assert_type(hh <= hh, bool)
    form = hh.pythonize()
    assert_type(form["instrs"], list[tuple[str, tuple[int, int]]])
    assert_type(form["perm"]["raw"], int)
    assert IdentityCirc.from_python(form) == hh == IdentityCirc(Circ([h(0), h(0)]))


def eccs_and_proofs(folder: Path) -> None:
    h, t, cx = lookup("h"), lookup("t"), lookup("cx")
    ev = Evaluator(2)
    raw, (explored, evaluated, placed) = RawECCs.generate(ev, [h, t, cx], 3)
    assert_type(raw, RawECCs)
    assert_type(explored, int)
    assert_type(RawECCs.search(Evaluator(1), [h(0)], 2), tuple[RawECCs, list[int]])
    assert_type(RawECCs.search_naive(Evaluator(1), [h(0)], 2), tuple[RawECCs, list[int]])
    assert_type(RawECCs.generate_naive(Evaluator(1), [h], 2), tuple[RawECCs, list[int]])
    switched = assert_type(raw.switch_evaluator(Evaluator(2)), RawECCs)
    switched.check_identity_subset(raw, ev)
    assert_type(raw.find_equivalents(ev, [h(0), h(0)]), ECC | None)
    assert_type(raw.compute_next_key(ev, ev.initial_key(), h(0)), int | None)
    assert_type(RawECCs(ev), RawECCs)

    eccs = assert_type(raw.simplify().filter_single(), ECCs)
    assert_type(raw.simplify(filter_single=True), ECCs)
    assert_type(eccs.nqubits, int)
    assert_type(len(eccs), int)
    assert eccs.check() == []
    assert assert_type(eccs.verify_exact(), list[int]) == []
    first = assert_type(eccs.to_list()[0], ECC)
    assert_type(first.circuits(), list[list[Instr]])
    triples = assert_type(eccs.to_identity_circuits(), list[tuple[IdentityCirc, Circ, Circ]])
    eccs.dump_quartz(str(folder / "eccs.json"))
    eccs.dump_quartz(str(folder / "eccs-swap-free.json"), swaps=False)
    assert_type(ECCs.from_quartz(str(folder / "eccs.json")), ECCs)
    assert ECCs.from_quartz(str(folder / "eccs.json"), nqubits=eccs.nqubits).check() == []
    eccs.dump_postcard(str(folder / "eccs.bin"))
    assert ECCs.from_postcard(str(folder / "eccs.bin")) == eccs

    prover = assert_type(IdentityProver.build_from_eccs(eccs), IdentityProver)
    identity = triples[0][0]
    assert_type(prover.get_assumed(), list[IdentityCirc])
    assert assert_type(prover.verify_assumptions(), list[IdentityCirc]) == []
    assert_type(prover.par_apply_rules(identity, 1), list[IdentityCirc])
    assert_type(prover.prove_identity(identity, 3, 1000), IdentityCirc | None)
    assert_type(prover.prove_identity_with_visited(identity, 3, 1000), tuple[IdentityCirc | None, set[IdentityCirc]])
    assert_type(prover.add_identity(identity, 3, 1000), bool)
    assert_type(prover.add_identity_search(identity, 3, 1000), tuple[set[IdentityCirc], bool])
    proof = prover.export_proof(identity, 3, 1000)
    assert_type(proof, Proof | None)
    assert proof is not None
    assert_type(proof.raw, list[tuple[IdentityCirc, tuple[int, int] | None]])
    assert Proof(proof.raw) == proof
    assert_type(proof < Proof([]), bool)


def tour(folder: Path) -> None:
    gates_and_instructions()
    states_and_evaluation()
    circuits()
    eccs_and_proofs(folder)
    assert morvane.__all__[0] == "Argument"
