"""`python -m morvane optimize IN.qasm -o OUT.qasm`: the optimizer on the command line."""

from __future__ import annotations

import argparse
import os
import sys
import time
from typing import NoReturn

from . import equivalence, optimization, qasm
from .files import write_text_atomically
from .morvane import Gate, InternalFailure

DEFAULT_TIMEOUT = 30.0
# Seconds kept back from --timeout for writing the result: a moment, and a little per gate.
WRITE_RESERVE, WRITE_PER_GATE = 0.1, 5e-6
# Seconds past --timeout that a check may end: less than the second a run may overrun.
CHECK_GRACE = 0.5
# Seconds kept back for the exact check, per gate of the input (measured: 1.6e-5 per gate of both circuits on 489
# qubits, a few microseconds on small ones).
CHECK_PER_GATE = 4e-5


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message} (see --help)\n")


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = Parser(
        prog="morvane optimize",
        description="Optimize an OpenQASM 2.0 circuit: Toffoli pairs made relative-phase, rotation merging, then a "
        "search that replaces windows of the circuit on at most the rule set's qubits by the cheapest equivalent "
        "circuit of the set, found by one table lookup and confirmed on the window's own matrix. Reads all of "
        "OpenQASM 2.0 (qelib1.inc, the gates Qiskit and MQT Bench write, gate definitions); gates of three and more "
        "qubits are decomposed exactly; opaque, if, reset and a gate after a measurement on its qubit are refused with "
        "their line and column. Programs of more than 255 qubits are optimized in runs of at most 255. The output uses only the basis (--basis), else the input's own gates and "
        "their adjoints, and --gates; it is checked equivalent to the input before it is written, exactly at any "
        "width (on path sums; where they cannot decide, on random states up to "
        f"{equivalence.STATE_QUBITS} qubits as the budget allows), and a run whose output is not equivalent writes "
        "nothing, names the pass that broke it and exits 1.",
        epilog="Without --eccs the rules are the classes of the circuit's own gates (adjoints added) on "
        f"{optimization.DEFAULT_QUBITS} qubits up to {optimization.DEFAULT_SIZE} gates (--size), generated once and "
        "then kept in the cache folder: $MORVANE_CACHE, else $XDG_CACHE_HOME/morvane, else ~/.cache/morvane (now "
        f"{optimization.cache_dir()}); files there are keyed by gate set, qubits, size, seed and morvane's version, "
        "and may be deleted at any time.",
    )
    parser.add_argument("input", metavar="IN.qasm", help="the OpenQASM 2.0 circuit to optimize")
    parser.add_argument("-o", "--output", required=True, metavar="OUT.qasm",
                        help="where to write the optimized circuit (written only when the run succeeds)")
    parser.add_argument("--eccs", metavar="FILE", default=None,
                        help="the rules: an ECC set file, binary or Quartz JSON, with its one-circuit classes for "
                        "best results (default: generated from the circuit's gates, see below). The set is verified exactly when "
                        "all its gates have exact forms, else checked on random states; a set that fails is refused")
    parser.add_argument("--basis", default=None, metavar="NAME",
                        help="the gates of the output: clifford+t (h x s sdg t tdg z cx), nam (h x rz cx), ibm (rz sx "
                        "x cx), or a comma-separated list such as h,t,tdg,cx (rz: rotations by any angle); the input "
                        "is rewritten into it exactly. Default: the input's own gates and their adjoints when it "
                        "was read as it stands, else the first of clifford+t and nam that holds it (ibm for inputs "
                        "with sx and no h)")
    parser.add_argument("--timeout", type=float, default=None, metavar="S",
                        help=f"seconds for the whole run: reading, rules, passes, search, check and writing "
                        f"(default: {DEFAULT_TIMEOUT:g}, or none with --steps); a step that would not fit (a table "
                        "too large to make, a check too wide) is made smaller or skipped, and the summary says so")
    parser.add_argument("--steps", type=int, default=None, metavar="N",
                        help="search steps instead of a time limit: the same seed, options and thread count "
                        "(OMP_NUM_THREADS) then write the same file")
    parser.add_argument("--cost", choices=optimization.COSTS, default="gates",
                        help="what to minimize first: gates, T gates (t, tdg and phases by odd multiples of pi/4) "
                        "or two-qubit gates; the other counts break ties (default: gates)")
    parser.add_argument("--seed", type=int, default=optimization.DEFAULT_SEED, metavar="N",
                        help="seed of the search and of the table's random states, 0 to 2**64-1 (default: 0)")
    parser.add_argument("--gates", default="", metavar="NAMES",
                        help="comma-separated gates that the output may use besides the input's, e.g. s,sdg,z")
    parser.add_argument("--size", type=int, default=optimization.DEFAULT_SIZE, metavar="K",
                        help="largest circuit of the generated rules (without --eccs; default: "
                        f"{optimization.DEFAULT_SIZE})")
    parser.add_argument("--threads", type=int, default=0, metavar="N",
                        help="search threads (default: every core, or OMP_NUM_THREADS)")
    parser.add_argument("--no-cache", action="store_true", help="neither read nor write the table cache")
    parser.add_argument("--keep-best", action="store_true",
                        help="on Ctrl-C, write the best circuit found so far instead of nothing")
    return parser.parse_args(argv)


def fail(message: str) -> int:
    print(f"morvane optimize: error: {message}", file=sys.stderr)
    return 1


def describe(counts: dict[str, object]) -> str:
    per = counts["per_gate"]
    assert isinstance(per, dict)
    names = ", ".join(f"{k} {v}" for k, v in per.items())
    return (f"{counts['gates']} gates (T {counts['t']}, two-qubit {counts['two_qubit']}, depth {counts['depth']}"
            f"{'; ' + names if names else ''})")


def run(args: argparse.Namespace, started: float) -> int:
    if args.timeout is not None and not args.timeout > 0:
        return fail(f"--timeout must be positive, got {args.timeout}")
    if args.steps is not None and args.steps < 1:
        return fail(f"--steps must be positive, got {args.steps}")
    if not 0 <= args.seed < 2**64:
        return fail(f"--seed must be between 0 and 2**64-1, got {args.seed}")
    if not 1 <= args.size <= 8:
        return fail(f"--size must be between 1 and 8, got {args.size}")
    if args.threads < 0:
        return fail(f"--threads must not be negative, got {args.threads}")
    timeout = args.timeout if args.timeout is not None else (None if args.steps is not None else DEFAULT_TIMEOUT)
    extra: list[Gate] = []
    for name in filter(None, (n.strip() for n in args.gates.split(","))):
        gate = Gate.from_name(name)
        if gate is None:
            return fail(f"unknown gate name {name!r} in --gates (see python -m morvane --list-gates)")
        extra.append(gate)
    if os.path.abspath(args.input) == os.path.abspath(args.output):
        return fail("the input and the output must be different files")
    try:
        program = qasm.Program.from_file(args.input)
    except OSError as e:
        return fail(f"cannot read {args.input!r}: {e.strerror}")
    except ValueError as e:
        return fail(str(e))
    eccs = None
    if args.eccs is not None:
        try:
            eccs = optimization.load_eccs(args.eccs)
        except (OSError, ValueError, InternalFailure) as e:
            return fail(f"cannot read ECC set {args.eccs!r}: {e}")
    else:
        wide = [g for g in extra if g.nqargs > 2]
        if wide:
            return fail(f"gate {wide[0]} acts on {wide[0].nqargs} qubits; the rules are made for 1- and 2-qubit gates")
    print(f"morvane optimize: {args.input}: {program.nqubits} qubits, {describe(program.counts())}", flush=True)
    n, size = program.nqubits, len(program.gates())
    # Kept back for the check and for writing; a check that would take much of the budget is made on fewer states
    # or left out, and the summary says which.
    writing = WRITE_RESERVE + WRITE_PER_GATE * size
    checking = CHECK_PER_GATE * size
    left = None if timeout is None else max(timeout - (time.monotonic() - started) - writing - checking, 1e-3)
    try:
        result = None
        if program.gates():
            result = optimization.optimize(program, eccs=eccs, cost=args.cost, timeout=left, steps=args.steps,
                                           seed=args.seed, gates=extra, threads=args.threads,
                                           keep_best_on_interrupt=args.keep_best, table_size=args.size,
                                           cache=not args.no_cache, basis=args.basis, keep_passes=True)
    except ValueError as e:
        return fail(str(e))
    out = result.program if result is not None else program
    # The check may take what was kept back for it and the grace the budget allows beyond it.
    check_time = None if timeout is None else timeout - (time.monotonic() - started) - writing + CHECK_GRACE
    verdict = equivalence.equivalent(program, out, seconds=check_time, seed=args.seed)
    if verdict.result == equivalence.NOT_EQUIVALENT:
        broke = broken_pass(program, result.stats.get("passes", []) if result is not None else [])
        return fail(f"the optimized circuit is not equivalent to the input ({verdict}); the first pass that broke "
                    f"it: {broke}; nothing was written (please report this)")
    try:
        write_text_atomically(args.output, out.to_qasm())
    except OSError as e:
        return fail(f"cannot write {args.output!r}: {e.strerror}")
    elapsed = time.monotonic() - started
    stats = result.stats if result is not None else {}
    rate = stats.get("lookups", 0) / max(stats.get("seconds", 0), 1e-9)
    table = f", rules of up to {stats['table_size']} gates" if "table_size" in stats else ""
    if stats.get("table_size", args.size) < args.size:
        table += f" (--size {args.size} would not be made within the budget)"
    print(f"  after: {describe(result.after if result is not None else out.counts())}")
    print(f"  basis: {stats.get('basis', 'the input as it stands')}{table}")
    print(f"  {check_line(verdict)}")
    budget = "" if timeout is None else f" of the {timeout:g} s budget"
    print(f"  {elapsed:.2f} s{budget}, {stats.get('steps', 0)} steps, {rate:,.0f} windows looked up per second"
          f"{' (interrupted: the best circuit so far)' if result is not None and result.interrupted else ''}")
    print(f"  wrote {args.output}")
    return 0


def check_line(verdict: equivalence.Verdict) -> str:
    """The summary's line for the check: what it found and how."""
    if verdict.result == equivalence.EQUIVALENT:
        return f"checked: equivalent ({verdict.how})"
    return f"checked: undecided, {verdict.how}" + (f" ({verdict.evidence})" if verdict.evidence else "")


def broken_pass(program: qasm.Program, passes: list[tuple[str, qasm.Program]]) -> str:
    """The first pass whose program is not equivalent to the input, rechecked pass by pass; the search when all
    of them are."""
    for name, after in passes:
        if equivalence.equivalent(program, after).result == equivalence.NOT_EQUIVALENT:
            return name
    return "the search"


def main(argv: list[str], started: float | None = None) -> int:
    """Runs the command; `started` is when the process began its work (the timeout counts from there)."""
    started = time.monotonic() if started is None else started
    args = parse_args(argv)
    try:
        return run(args, started)
    except KeyboardInterrupt:
        print("morvane optimize: interrupted; nothing was written", file=sys.stderr)
        return 130
    except InternalFailure as e:
        print(f"morvane optimize: internal failure: {e}", file=sys.stderr)
        return 1
