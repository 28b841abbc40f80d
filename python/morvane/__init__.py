"""morvane: discovers, checks and uses equivalences between small quantum circuits.

The classes live in the native extension module; this package re-exports them.
"""

from .morvane import Argument, Circ, Evaluator, Gate, IdentityCirc, Instr, Instruction, InternalFailure, StateVec

__all__ = ["Argument", "Instruction", "Gate", "Instr", "StateVec", "Evaluator", "Circ", "IdentityCirc", "InternalFailure"]
