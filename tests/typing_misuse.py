"""Misuses that the stub must make mypy reject: every line marked `# E: <code>` must give exactly that error, and no
other line may give one. Never run, only type-checked by tests/test_stubs.py."""

from collections.abc import Hashable

import numpy as np

from morvane import Argument, Circ, ECCs, Evaluator, Gate, IdentityProver, Instr, Instruction, Proof, StateVec

h = Gate.from_name("h")
h.adjoint()  # E: union-attr
cx = Gate("cx2", [], np.eye(4))

Instr(cx, "01")  # E: arg-type
Instr(cx, [0, 1]) < Instr(cx, [1, 0])  # E: operator
Circ([cx(0, 1)], perm="10")  # E: arg-type
Circ([cx(0, 1)]).perm.append(2)  # E: attr-defined
Circ([]).rotate(1.5)  # E: arg-type
Circ([]) + [cx(0, 1)]  # E: operator
Circ([]) < Proof([])  # E: operator
Circ([]).instrs = []  # E: misc

length: str = StateVec.random(1).len()  # E: assignment
StateVec.random(1).clone()[0] = "1"  # E: assignment
state = StateVec.random(1)
state *= Circ([])  # E: arg-type
unhashable: Hashable = state  # E: assignment

ECCs.from_postcard("set.bin").nqubits = 3  # E: misc
IdentityProver.build_from_eccs([])  # E: arg-type

Instruction(cx, [("q", "0")])  # E: list-item
Instruction(cx, [Argument("q", 0)]).qargs = [("q", 0)]  # E: list-item
Argument("q", 0).regid = 1  # E: assignment
Evaluator(1).evaluate([cx])  # E: list-item
Gate.from_name(name=1)  # E: arg-type
