"""morvane: discovers, checks and uses equivalences between small quantum circuits.

The classes live in the native extension module; this package re-exports them.
"""

from .morvane import (ECC, ECCs, Argument, Circ, Evaluator, Gate, IdentityCirc, IdentityProver, Instr, Instruction,
                      InternalFailure, Proof, RawECCs, StateVec)

__all__ = ["Argument", "Instruction", "Gate", "Instr", "StateVec", "ECC", "ECCs", "RawECCs", "Evaluator", "Circ",
           "IdentityCirc", "IdentityProver", "Proof", "InternalFailure"]
