"""morvane: discovers, checks and uses equivalences between small quantum circuits.

The classes live in the native extension module; this package re-exports them.
"""

from .morvane import Argument, Circ, Gate, Instr, Instruction, InternalFailure

__all__ = ["Argument", "Instruction", "Gate", "Instr", "Circ", "InternalFailure"]
