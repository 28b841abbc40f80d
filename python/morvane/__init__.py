"""morvane: discovers, checks and uses equivalences between small quantum circuits.

The classes live in the native extension module; this package re-exports them.
"""

import os

# The thread pool's idle threads spin only briefly (about a tenth of a millisecond) before they sleep. The prover
# runs thousands of short parallel regions a few microseconds apart: threads that fall asleep at once must be woken
# for every region, which cost a two-thread build 15 % on an idle machine. Threads that spin for long (OpenMP's
# default) take the cores the working ones need whenever another process runs: a two-thread build then ran three
# times slower than one thread. OpenMP reads the setting when the extension loads it; a wait policy or spin count
# set by the user is kept.
if "OMP_WAIT_POLICY" not in os.environ and "GOMP_SPINCOUNT" not in os.environ:
    os.environ["GOMP_SPINCOUNT"] = "10000"

from .morvane import (ECC, ECCs, Argument, Circ, Evaluator, Gate, IdentityCirc, IdentityProver, Instr, Instruction,
                      InternalFailure, Proof, RawECCs, StateVec)

__all__ = ["Argument", "Instruction", "Gate", "Instr", "StateVec", "ECC", "ECCs", "RawECCs", "Evaluator", "Circ",
           "IdentityCirc", "IdentityProver", "Proof", "InternalFailure"]
