"""The calls of the conversion target: each takes decoded, possibly hostile, arguments and hands them to one entry
point of the module. Values that could grow process-wide state (new gates in the grow-only gate table) are kept out:
a gate is only ever defined with the matrix of a built-in one, which finds that gate again."""

from __future__ import annotations

from morvane import (Argument, Circ, Evaluator, Gate, IdentityCirc, IdentityProver, Instr, Instruction, Proof,
                     RawECCs, SearchShard, StateVec)
from values import Emptier

h, cx, t = Gate.from_name("h"), Gate.from_name("cx"), Gate.from_name("t")
H_MATRIX = h.matrix
EV1, EV2 = Evaluator(1), Evaluator(2)
IDENT = Circ([h(0), h(0)]).rotate_representative()
RAW, _ = RawECCs.generate(EV1, [h, t], 3)
PROVER = IdentityProver.build_from_eccs(RAW.simplify().filter_single())
SHARD_INSTRS = SearchShard.instructions(EV1, [h, t])


def first(args, default=None):
    return args[0] if args else default


def setattr_of(make, name):
    def call(*a):
        setattr(make(), name, first(a))

    return call


def qubit_count(v):
    """v, except that a count of 21 to 31 qubits becomes 20: such states take gigabytes, as their caller asked."""
    if isinstance(v, Emptier):
        v.value = qubit_count(v.value)
    elif isinstance(v, int) and 20 < v < 32:
        return 20
    return v


def state(*a):
    s = StateVec([1.0, 0.0, 0.0, 0.0], [0.0] * 4)
    s[first(a, 0)] = a[1] if len(a) > 1 else 0
    s *= a[2] if len(a) > 2 else h(0)
    return s


CALLS = [
    Instr,
    lambda *a: Instr(h, *a[:1]),
    lambda *a: Instr(cx, *a[:1]),
    Circ,
    lambda *a: Circ([h(0), h(1)], *a[:1]),
    StateVec,
    state,
    Instruction,
    lambda *a: Instruction(h, *a[:2]),
    Argument,
    setattr_of(lambda: Argument("q", 0), "regid"),
    setattr_of(lambda: Argument("q", 0), "index"),
    setattr_of(lambda: Instruction(h, [Argument("q", 0)]), "qargs"),
    setattr_of(lambda: Instruction(h, [Argument("q", 0)]), "cargs"),
    setattr_of(lambda: Instruction(h, [Argument("q", 0)]), "gate"),
    lambda *a: EV2.evaluate(*a[:1]),
    lambda *a: RawECCs.search(EV1, first(a, []), 2),
    lambda *a: RawECCs.generate(EV1, first(a, []), 1),
    lambda *a: RAW.find_equivalents(EV1, first(a, [])),
    lambda *a: RAW.compute_next_key(EV1, *a[:2]),
    Proof,
    IdentityCirc.from_python,
    IdentityCirc,
    lambda *a: h(*a),
    lambda *a: cx(*a),
    lambda *a: Gate(*a[:2], H_MATRIX),
    lambda *a: Gate("h", [], *a[:1]),
    Gate.from_name,
    lambda *a: h(0).apply_permutation(*a[:1]),
    lambda *a: h(0).pass_mask(*a[:1]),
    lambda *a: h(0).position_of_qubit(*a[:1]),
    lambda *a: h(0).disjoint(*a[:1]),
    lambda *a: Circ([h(0), cx(0, 1)]).rotate(*a[:1]),
    lambda *a: Circ([h(0), cx(0, 1)]).permut(*a[:1]),
    lambda *a: Circ([h(0)])[first(a, 0)],
    lambda *a: Circ([h(0)]) + first(a),
    lambda *a: Circ([h(0)]) == first(a),
    lambda *a: Circ([h(0)]) < first(a),
    lambda *a: IDENT.qargs_forward(*a[:1]),
    lambda *a: IDENT.qargs_backward(*a[:1]),
    lambda *a: IDENT[first(a, 0)],
    lambda *a: PROVER.prove_identity(first(a, IDENT), *a[1:2], 30),
    lambda *a: PROVER.par_apply_rules(first(a, IDENT), *a[1:2]),
    lambda *a: PROVER.export_proof(IDENT, first(a, 1), *a[1:2]),
    lambda *a: IdentityProver.build_from_eccs(*a[:1]),
    lambda *a: StateVec.random(qubit_count(first(a, 1))),
    lambda *a: StateVec.random_symmetric(qubit_count(first(a, 1))),
    lambda *a: Evaluator(first(a, 1)),
    lambda *a: StateVec([1.0], [0.0])[first(a, 0)],
    lambda *a: SearchShard.expand(EV1, SHARD_INSTRS, first(a, b""), *a[1:2], 2),
    lambda *a: SearchShard(EV1, SHARD_INSTRS, 2, 0, 1).file(first(a, [])),
    lambda *a: SearchShard(EV1, SHARD_INSTRS, 2, 0, 1).advance(first(a, b"")),
    lambda *a: SearchShard.merge(first(a, []), 1),
]
