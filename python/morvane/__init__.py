"""morvane: discovers, checks and uses equivalences between small quantum circuits.

The classes live in the native extension module; this package re-exports them.
"""

import os

# The thread pool's idle threads sleep rather than spin between parallel regions. The prover runs thousands of
# short regions; with another process on the machine, spinning threads take the cores that the working ones need,
# and a two-thread build ran three times slower than one thread. On an idle machine sleeping costs no measurable
# time. OpenMP reads the setting when the extension loads it; a value set by the user is kept.
os.environ.setdefault("OMP_WAIT_POLICY", "passive")

from .morvane import (ECC, ECCs, Argument, Circ, Evaluator, Gate, IdentityCirc, IdentityProver, Instr, Instruction,
                      InternalFailure, Optimizer, Proof, RawECCs, SearchShard, StateVec)

from .equivalence import Verdict, equivalent
from .optimization import OptimizeResult, optimize
from .qasm import Program

__all__ = ["Argument", "Instruction", "Gate", "Instr", "StateVec", "ECC", "ECCs", "RawECCs", "SearchShard", "Evaluator", "Circ",
           "IdentityCirc", "IdentityProver", "Proof", "Optimizer", "InternalFailure", "Program", "optimize",
           "OptimizeResult", "equivalent", "Verdict"]
