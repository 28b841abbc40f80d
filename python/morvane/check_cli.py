"""`python -m morvane check A.qasm B.qasm`: whether two OpenQASM circuits are equivalent."""

from __future__ import annotations

import argparse
import sys

from . import equivalence, qasm
from .morvane import InternalFailure
from .optimize_cli import Parser

# Exit statuses: the verdicts, and a check that could not be made (unreadable input) counts as undecided.
EXIT = {equivalence.EQUIVALENT: 0, equivalence.NOT_EQUIVALENT: 1, equivalence.UNDECIDED: 2}


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = Parser(
        prog="morvane check",
        description="Whether two OpenQASM 2.0 circuits on the same qubits are equal up to one global phase, with "
        "the qubit order as written. Decided exactly, at any width, on the path sum of the first circuit followed "
        "by the inverse of the second (exact in the angles of rotations about z). Where the path sum cannot "
        "decide, circuits of up to "
        f"{equivalence.WHOLE_UNITARY_QUBITS} qubits are compared as whole unitaries and circuits of up to "
        f"{equivalence.STATE_QUBITS} qubits are run on random states, which can show a difference but prove "
        "nothing. Measurements and barriers are not compared.",
        epilog="Prints 'equivalent', 'not equivalent' with the first evidence found (basis states and what the "
        "circuits do to them) or 'undecided' with the reason on its first line, then how it was decided; exits "
        "0, 1 or 2 accordingly (2 also for input that cannot be read).",
    )
    parser.add_argument("first", metavar="A.qasm", help="the first circuit")
    parser.add_argument("second", metavar="B.qasm", help="the second circuit")
    parser.add_argument("--timeout", type=float, default=None, metavar="S",
                        help="seconds for the check; undecided when they run out (default: no bound)")
    parser.add_argument("--seed", type=int, default=equivalence.DEFAULT_SEED,
                        help="seed of the random states (default: %(default)s)")
    args = parser.parse_args(argv)
    if args.timeout is not None and not args.timeout > 0:
        parser.error(f"--timeout must be positive, got {args.timeout:g}")
    return args


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    programs = []
    for path in (args.first, args.second):
        try:
            programs.append(qasm.Program.from_file(path))
        except OSError as e:
            print(f"morvane check: cannot read {path!r}: {e.strerror}", file=sys.stderr)
            return 2
        except ValueError as e:
            print(f"morvane check: {e}", file=sys.stderr)
            return 2
    try:
        verdict = equivalence.equivalent(*programs, seconds=args.timeout, seed=args.seed)
    except KeyboardInterrupt:
        print("morvane check: interrupted", file=sys.stderr)
        return 130
    except (ValueError, InternalFailure) as e:
        print(f"morvane check: {e}", file=sys.stderr)
        return 2
    print(verdict.result + (f": {verdict.evidence}" if verdict.evidence else ""))
    print(f"  {verdict.how}")
    return EXIT[verdict.result]
