"""Command line of morvane: `python -m morvane` (or the `morvane` script).

Generates the equivalent-circuit classes of a gate set, simplifies and checks them, and writes them as a Quartz
ECC-set JSON file and as a binary ECC-set file. A thin layer over the Python API: every step is one call.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from typing import NoReturn

import morvane

DEFAULT_GATES = "h,t,cx"
DEFAULT_QUBITS = 3
DEFAULT_MAX_SIZE = 3
DEFAULT_OUTPUT = "eccs.json"
MAX_QUBITS = 8


class UsageError(Exception):
    """Bad input: reported as one line on standard error."""


class Parser(argparse.ArgumentParser):
    """Reports a bad option in one line, like every other input error."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message} (see --help)\n")


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = Parser(
        prog="morvane",
        description="Generate, simplify, check and export the equivalent-circuit classes (ECCs) of a gate set. "
        "Adjoints of the gates are added automatically. Writes a Quartz ECC-set JSON file and the binary ECC set "
        "beside it.",
    )
    parser.add_argument("--gates", default=DEFAULT_GATES, metavar="NAMES",
                        help=f"comma-separated gate names, e.g. h,t,cx or h,x,rz(pi/3),cz (default: {DEFAULT_GATES})")
    parser.add_argument("-n", "--qubits", type=int, default=DEFAULT_QUBITS, metavar="N",
                        help=f"number of qubits, 1 to {MAX_QUBITS} (default: {DEFAULT_QUBITS})")
    parser.add_argument("-m", "--max-size", type=int, default=DEFAULT_MAX_SIZE, metavar="K",
                        help=f"largest number of instructions per circuit (default: {DEFAULT_MAX_SIZE})")
    parser.add_argument("-o", "--output", default=DEFAULT_OUTPUT, metavar="FILE",
                        help=f"Quartz JSON output file (default: {DEFAULT_OUTPUT})")
    parser.add_argument("-b", "--binary", default=None, metavar="FILE",
                        help="binary ECC-set output file (default: the JSON file name with the suffix .bin)")
    parser.add_argument("-q", "--quiet", action="store_true", help="hide the search's progress lines")
    return parser.parse_args(argv)


def resolve_gates(names: str) -> list[morvane.Gate]:
    gates = []
    for name in (n.strip() for n in names.split(",")):
        if not name:
            continue
        gate = morvane.Gate.from_name(name)
        if gate is None:
            raise UsageError(f"unknown gate name {name!r}")
        if gate.nqargs not in (1, 2):
            raise UsageError(f"gate {name!r} acts on {gate.nqargs} qubits; only 1- and 2-qubit gates are supported")
        gates.append(gate)
    if not gates:
        raise UsageError("no gates given")
    return gates


def check_output(path: str, what: str) -> None:
    """Fails early, before a long search, for an output path that cannot be written."""
    if os.path.isdir(path):
        raise UsageError(f"{what} {path!r} is a folder")
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise UsageError(f"cannot write {what} {path!r}: folder {folder!r} does not exist")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise UsageError(f"cannot write {what} {path!r}: folder {folder!r} is not writable")


def default_binary(output: str) -> str:
    root, ext = os.path.splitext(output)
    return (root if ext.lower() == ".json" else output) + ".bin"


def silenced_stdout() -> int:
    """Sends the native progress lines (file descriptor 1) to the null device until restored."""
    sys.stdout.flush()
    saved = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.close(null)
    return saved


def restore_stdout(saved: int) -> None:
    os.dup2(saved, 1)
    os.close(saved)


def run(args: argparse.Namespace) -> int:
    if not 1 <= args.qubits <= MAX_QUBITS:
        raise UsageError(f"qubit count must be between 1 and {MAX_QUBITS}, got {args.qubits}")
    if args.max_size < 0:
        raise UsageError(f"maximum size must not be negative, got {args.max_size}")
    gates = resolve_gates(args.gates)
    binary = args.binary if args.binary is not None else default_binary(args.output)
    if os.path.abspath(binary) == os.path.abspath(args.output):
        raise UsageError("the JSON and the binary output must be different files")
    check_output(args.output, "JSON output")
    check_output(binary, "binary output")

    start = time.perf_counter()
    evaluator = morvane.Evaluator(args.qubits)
    saved = silenced_stdout() if args.quiet else None
    try:
        raw, (explored, evaluated, _placed) = morvane.RawECCs.generate(evaluator, gates, args.max_size)
    finally:
        if saved is not None:
            restore_stdout(saved)
    eccs = raw.simplify().filter_single()
    failed = eccs.check()
    if failed:
        raise UsageError(f"{len(failed)} of {len(eccs)} classes failed the randomized equivalence check; "
                         "nothing was written")
    try:
        eccs.dump_quartz(args.output)
        eccs.dump_postcard(binary)
    except (OSError, ValueError) as e:
        raise UsageError(str(e)) from None
    elapsed = time.perf_counter() - start

    circuits = sum(len(e.circuits()) for e in eccs.to_list())
    names = ", ".join(str(g) for g in gates)
    print(f"morvane: gates {names} (adjoints added) on {args.qubits} qubits, up to {args.max_size} instructions")
    print(f"  {evaluated} circuits evaluated, {explored} explored")
    print(f"  {len(eccs)} classes, {circuits} circuits, in {elapsed:.2f} s")
    print(f"  wrote {args.output} (Quartz JSON) and {binary} (binary ECC set)")
    return 0


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    try:
        return run(args)
    except UsageError as e:
        print(f"morvane: error: {e}", file=sys.stderr)
        return 1
    except morvane.InternalFailure as e:
        print(f"morvane: internal failure: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("morvane: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
