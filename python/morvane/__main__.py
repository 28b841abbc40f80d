"""Command line of morvane: `python -m morvane` (or the `morvane` script).

Generates the equivalent-circuit classes of a gate set, simplifies and checks them, and writes them as a Quartz
ECC-set JSON file and as a binary ECC-set file; on request it builds the identity prover from the classes and saves
it as a binary prover file. It can also build a prover from a saved ECC-set file, and report on a saved prover. A thin
layer over the Python API: every step is one call.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import sys
import threading
import time
from types import TracebackType
from typing import Callable, Iterator, NoReturn, TypeVar

# Before the extension loads: the optimizer's --timeout bounds the whole run.
STARTED = time.monotonic()

import morvane  # noqa: E402
from morvane.files import is_quartz_json, temp_beside, version  # noqa: E402
from morvane.gate_names import BUILTIN_GATES  # noqa: E402

T = TypeVar("T")

DEFAULT_GATES = "h,t,cx"
DEFAULT_QUBITS = 3
DEFAULT_MAX_SIZE = 3
DEFAULT_OUTPUT = "eccs.json"
DEFAULT_SEED = 0
MAX_QUBITS = 8
PROVER_SUFFIX = ".prover.bin"
GENERATION_OPTIONS = ("gates", "qubits", "max_size", "output", "binary", "swaps", "seed", "ray", "shards")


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
        "beside it; with --prove, also builds the identity prover from the classes and saves it as a binary prover "
        "file. --from-eccs builds the prover from a saved binary ECC set instead, and --report describes a saved "
        "prover; neither generates anything.",
        epilog="To optimize an OpenQASM circuit with the classes: python -m morvane optimize IN.qasm -o OUT.qasm "
        "(see python -m morvane optimize --help); to check two circuits equivalent: python -m morvane check A.qasm B.qasm.",
    )
    generation = parser.add_argument_group("generating an ECC set")
    generation.add_argument("--gates", default=None, metavar="NAMES",
                            help="comma-separated gate names, e.g. h,t,cx or h,x,rz(pi/3),cz "
                            f"(default: {DEFAULT_GATES})")
    generation.add_argument("-n", "--qubits", type=int, default=None, metavar="N",
                            help=f"number of qubits, 1 to {MAX_QUBITS} (default: {DEFAULT_QUBITS})")
    generation.add_argument("-m", "--max-size", type=int, default=None, metavar="K",
                            help=f"largest number of instructions per circuit (default: {DEFAULT_MAX_SIZE})")
    generation.add_argument("-o", "--output", default=None, metavar="FILE",
                            help=f"Quartz JSON output file (default: {DEFAULT_OUTPUT})")
    generation.add_argument("-b", "--binary", default=None, metavar="FILE",
                            help="binary ECC-set output file (default: the JSON file name with the suffix .bin)")
    generation.add_argument("--swaps", action="store_true", default=None,
                            help="write every circuit of a class into the JSON file, turning the qubit permutations "
                            "between circuits into swap gates; Quartz then needs swap in its gate set. Without it, "
                            "only circuits equal as they stand are written together, and the file names only the "
                            "given gates and their adjoints")
    generation.add_argument("--seed", type=int, default=None, metavar="N",
                            help="seed of the random states that key and check the circuits, 0 to 2**64-1; the same "
                            f"seed and options write the same files byte for byte (default: {DEFAULT_SEED})")
    generation.add_argument("--list-gates", action="store_true",
                            help="print the gate names that --gates accepts, with their qubit counts, and exit")
    cluster = parser.add_argument_group("running the search on a Ray cluster (needs morvane[ray])")
    cluster.add_argument("--ray", default=None, metavar="ADDRESS",
                         help="search on the Ray cluster whose head is at ADDRESS (HOST:PORT), 'auto' for the "
                         "RAY_ADDRESS environment variable, or 'local' for a Ray runtime started on this machine, "
                         "listening on 127.0.0.1 only; the files written are the same as without it")
    cluster.add_argument("--shards", type=int, default=None, metavar="K",
                         help="with --ray: the number of shards the raw classes are spread over (default: the "
                         "cluster's CPU count)")
    proving = parser.add_argument_group("identity prover")
    proving.add_argument("--prove", action="store_true",
                         help="also build the identity prover from the generated classes and save it")
    proving.add_argument("--from-eccs", default=None, metavar="FILE",
                         help="build the identity prover from this saved ECC set instead of generating one, and save "
                         "it: a binary ECC set, or a Quartz ECC-set JSON file (ours, or one that Quartz's generator "
                         "wrote for gates without parameters)")
    proving.add_argument("-p", "--prover", default=None, metavar="FILE",
                         help=f"binary prover output file (default: the JSON or ECC-set file name with the suffix "
                         f"{PROVER_SUFFIX})")
    proving.add_argument("--assumptions", action="store_true",
                         help="after building the prover, print its assumed identities (the axiom set)")
    proving.add_argument("--report", default=None, metavar="FILE",
                         help="describe this saved prover file (its assumed identities) and exit")
    proving.add_argument("--verify", action="store_true",
                         help="with --from-eccs: verify every class of the saved set exactly (each circuit's unitary "
                         "over Z[1/sqrt2, i], compared up to a global phase) instead of building a prover; exits with "
                         "status 1 when a class fails, naming the first. Generated sets are verified exactly whenever "
                         "their gates allow")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="hide progress output (the search's lines and the prover's progress bars)")
    parser.add_argument("--version", action="version", version=f"%(prog)s {version()}")
    return parser.parse_args(argv)


def plural(n: int, one: str, many: str) -> str:
    return f"{n} {one if n == 1 else many}"


def builtin_gate(name: str) -> morvane.Gate:
    gate = morvane.Gate.from_name(name)
    assert gate is not None, name
    return gate


def list_gates() -> int:
    print("gates accepted by --gates (display name, qubits); adjoints are added to a gate set automatically:")
    for name in BUILTIN_GATES:
        print(f"  {name:<10} {builtin_gate(name).nqargs}")
    return 0


def resolve_gates(names: str, qubits: int) -> list[morvane.Gate]:
    """The gates named, each once, in the order first named."""
    gates: list[morvane.Gate] = []
    for name in (n.strip() for n in names.split(",")):
        if not name:
            continue
        gate = morvane.Gate.from_name(name)
        if gate is None:
            raise UsageError(f"unknown gate name {name!r}; known gates: {', '.join(BUILTIN_GATES)} (see --list-gates)")
        if gate.nqargs not in (1, 2):
            raise UsageError(f"gate {name!r} acts on {gate.nqargs} qubits; only 1- and 2-qubit gates are supported")
        if gate.nqargs > qubits:
            raise UsageError(f"gate {name!r} acts on {gate.nqargs} qubits, more than the {plural(qubits, 'qubit', 'qubits')} "
                             "of the search (see --qubits)")
        if gate not in gates:
            gates.append(gate)
    if not gates:
        raise UsageError("no gates given")
    return gates


def check_output(path: str, what: str) -> None:
    """Fails early, before a long search, for an output path that cannot be written; creates missing folders."""
    if os.path.isdir(path):
        raise UsageError(f"{what} {path!r} is a folder")
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        try:
            os.makedirs(folder, exist_ok=True)
        except OSError as e:
            raise UsageError(f"cannot write {what} {path!r}: cannot create folder {folder!r}: {e.strerror}") from None
    if not os.access(folder, os.W_OK | os.X_OK):
        raise UsageError(f"cannot write {what} {path!r}: folder {folder!r} is not writable")


def check_distinct(paths: dict[str, str]) -> None:
    seen: dict[str, str] = {}
    for what, path in paths.items():
        key = os.path.abspath(path)
        if key in seen:
            raise UsageError(f"the {seen[key]} and the {what} must be different files")
        seen[key] = what


def with_suffix(path: str, old: str, suffix: str) -> str:
    root, ext = os.path.splitext(path)
    return (root if ext.lower() == old else path) + suffix


def default_binary(output: str) -> str:
    return with_suffix(output, ".json", ".bin")


@contextlib.contextmanager
def silenced(quiet: bool) -> Iterator[None]:
    """Discards the progress output of the native calls made inside (it goes through sys.stdout and sys.stderr)."""
    if not quiet:
        yield
        return
    with open(os.devnull, "w") as null, contextlib.redirect_stdout(null), contextlib.redirect_stderr(null):
        yield


def quietly(quiet: bool, call: Callable[[], T]) -> T:
    with silenced(quiet):
        return call()


MAX_MESSAGE = 200


def load_eccs(path: str) -> morvane.ECCs:
    if is_quartz_json(path):
        return load(lambda: morvane.ECCs.from_quartz(path), path, "Quartz ECC set")
    return load(lambda: morvane.ECCs.from_postcard(path), path, "ECC set")


def load_prover(path: str) -> morvane.IdentityProver:
    return load(lambda: morvane.IdentityProver.from_postcard(path), path, "prover")


def load(read: Callable[[], T], path: str, what: str) -> T:
    """A saved ECC set or prover; any failure to read it is a one-line error naming the file."""
    try:
        return read()
    except (OSError, ValueError, morvane.InternalFailure) as e:
        # A file of another kind can make a gate name of thousands of characters out of its bytes.
        message = str(e) if len(str(e)) <= MAX_MESSAGE else str(e)[:MAX_MESSAGE] + "..."
        raise UsageError(f"cannot read {what} {path!r}: {message}") from None


def save(value: morvane.ECCs | morvane.IdentityProver, path: str) -> None:
    try:
        value.dump_postcard(path)
    except (OSError, ValueError) as e:
        raise UsageError(str(e)) from None


@contextlib.contextmanager
def sigint_held() -> Iterator[None]:
    """Holds Ctrl-C back inside the block. A Ctrl-C that came before it raises KeyboardInterrupt on entry: Python
    runs the handlers of pending signals before it changes one, which makes entering the last check for Ctrl-C.
    One that comes inside is dropped: the block is the end of the run, which is then finished. Only the main thread
    handles signals; elsewhere the block runs as it is."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGINT, lambda signum, frame: None)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous if previous is not None else signal.SIG_DFL)


class Outputs:
    """The output files of a run, replaced together when it ends.

    `temp(path)` names a new temporary file beside the output, which the run writes instead of it; `commit()`
    replaces every output by its temporary file after a last check for Ctrl-C, and leaving the `with` block removes
    the temporary files that are left. So an interrupted or failed run leaves every existing output as it was, and
    a finished run leaves every new one. An output that exists and is not a regular file (/dev/null, a pipe) cannot
    be replaced: it is written as it is named."""

    def __init__(self) -> None:
        self.temps: dict[str, str] = {}  # the file an output names (links followed) -> its temporary file

    def __enter__(self) -> Outputs:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 trace: TracebackType | None) -> None:
        for temp in self.temps.values():
            with contextlib.suppress(OSError):
                os.remove(temp)
        self.temps.clear()

    def temp(self, path: str) -> str:
        target = os.path.realpath(path)
        if os.path.exists(target) and not os.path.isfile(target):
            return path
        try:
            temp = temp_beside(target)
        except OSError as e:
            raise UsageError(f"cannot write {path!r}: {e.strerror}") from None
        self.temps[target] = temp
        return temp

    def commit(self) -> None:
        with sigint_held():
            while self.temps:
                target, temp = self.temps.popitem()
                try:
                    os.replace(temp, target)
                except OSError as e:
                    self.temps[target] = temp
                    raise UsageError(f"cannot replace {target!r}: {e.strerror}") from None


def identities(n: int) -> str:
    return f"{n} assumed identit{'y' if n == 1 else 'ies'}"


def build_prover(eccs: morvane.ECCs, path: str, files: Outputs, quiet: bool, show_assumptions: bool) -> str:
    start = time.perf_counter()
    prover = quietly(quiet, lambda: morvane.IdentityProver.build_from_eccs(eccs))
    save(prover, files.temp(path))
    elapsed = time.perf_counter() - start
    assumed = prover.get_assumed()
    fed = {identity for identity, _, _ in eccs.to_identity_circuits()}
    derived = len(fed - set(assumed))
    lines = [f"  prover: {len(fed)} identities fed, {derived} derived, {identities(len(assumed))}, "
             f"in {elapsed:.2f} s; wrote {path} (binary prover)"]
    if show_assumptions:
        lines += [f"    {identity}" for identity in assumed]
    return "\n".join(lines)


def first_inexact(gates: list[morvane.Gate]) -> morvane.Gate | None:
    """The first gate without exact form (an adjoint has one exactly when its gate does)."""
    return next((g for g in gates if not g.has_exact_form), None)


def failing_class(eccs: morvane.ECCs, failed: list[int]) -> str:
    """The first failing class of an exact verification with its circuits, one a line."""
    ecc = eccs.to_list()[failed[0]]
    circuits = [" ".join(str(i) for i in instrs) or "(empty)" for instrs in ecc.circuits()]
    lines = [f"  exact verification failed for {plural(len(failed), 'class', 'classes')} of {len(eccs)}; the first, "
             f"class {failed[0]} ({plural(len(circuits), 'circuit', 'circuits')}):"]
    return "\n".join(lines + [f"    {c}" for c in circuits])


def verify_exactly(eccs: morvane.ECCs, gates: list[morvane.Gate]) -> str:
    """The summary line of the exact verification of a generated set, which must hold for it to be written."""
    inexact = first_inexact(gates)
    if inexact is not None:
        return f"  not exactly verifiable: gate {inexact}; randomized check passed"
    start = time.perf_counter()
    failed = eccs.verify_exact()
    if failed:
        raise UsageError(f"{len(failed)} of {len(eccs)} classes failed exact verification; nothing was written\n"
                         + failing_class(eccs, failed))
    return f"  verified exactly: {plural(len(eccs), 'class', 'classes')} in {time.perf_counter() - start:.2f} s"


def verify_saved(args: argparse.Namespace) -> int:
    """--from-eccs FILE --verify: 0 when every class holds exactly, 1 when one fails."""
    for option, given in (("--prover", args.prover is not None), ("--assumptions", args.assumptions)):
        if given:
            raise UsageError(f"--verify cannot be combined with {option}")
    eccs = load_eccs(args.from_eccs)
    print(f"morvane: {plural(len(eccs), 'class', 'classes')} on {plural(eccs.nqubits, 'qubit', 'qubits')} from "
          f"{args.from_eccs}", flush=True)
    start = time.perf_counter()
    try:
        failed = eccs.verify_exact()
    except ValueError as e:
        raise UsageError(f"not exactly verifiable: {e}") from None
    except OverflowError as e:
        raise UsageError(f"exact verification overflows: {e}") from None
    if failed:
        print(failing_class(eccs, failed))
        return 1
    print(f"  verified exactly: {plural(len(eccs), 'class', 'classes')} in {time.perf_counter() - start:.2f} s")
    return 0


def search_on_ray(args: argparse.Namespace, gates: list[morvane.Gate], qubits: int, max_size: int,
                  seed: int) -> tuple[morvane.ECCs, list[int]]:
    """The classes of two or more circuits and the counters, searched on Ray; one progress line per level."""
    from . import distributed

    def report(level: distributed.LevelReport) -> None:
        if not args.quiet:
            print(f"  {level}", flush=True)

    try:
        with distributed.connect(args.ray):
            return distributed.generate(qubits, gates, max_size, seed=seed, shards=args.shards, progress=report)
    except distributed.ClusterError as e:
        raise UsageError(str(e)) from None


def generate(args: argparse.Namespace, files: Outputs) -> int:
    gates_text = args.gates if args.gates is not None else DEFAULT_GATES
    qubits = args.qubits if args.qubits is not None else DEFAULT_QUBITS
    max_size = args.max_size if args.max_size is not None else DEFAULT_MAX_SIZE
    output = args.output if args.output is not None else DEFAULT_OUTPUT
    seed = args.seed if args.seed is not None else DEFAULT_SEED
    if not 1 <= qubits <= MAX_QUBITS:
        raise UsageError(f"qubit count must be between 1 and {MAX_QUBITS}, got {qubits}")
    if max_size < 0:
        raise UsageError(f"maximum size must not be negative, got {max_size}")
    if not 0 <= seed < 2**64:
        raise UsageError(f"seed must be between 0 and 2**64-1, got {seed}")
    if args.gates is None:
        # The default set on fewer qubits than its widest gate: the gates that fit, not an error the user never
        # asked for.
        gates_text = ",".join(n for n in DEFAULT_GATES.split(",") if builtin_gate(n).nqargs <= qubits)
    gates = resolve_gates(gates_text, qubits)
    binary = args.binary if args.binary is not None else default_binary(output)
    if args.verify:
        raise UsageError("--verify needs --from-eccs (a generated set is verified exactly whenever its gates allow)")
    for option, given in (("--prover", args.prover is not None), ("--assumptions", args.assumptions)):
        if given and not args.prove:
            raise UsageError(f"{option} needs --prove or --from-eccs")
    prover_path = None
    if args.prove:
        prover_path = args.prover if args.prover is not None else with_suffix(output, ".json", PROVER_SUFFIX)
    outputs = {"JSON output": output, "binary output": binary}
    if prover_path is not None:
        outputs["prover output"] = prover_path
    check_distinct(outputs)
    for what, path in outputs.items():
        check_output(path, what)

    if args.shards is not None and args.ray is None:
        raise UsageError("--shards needs --ray")
    if args.shards is not None and args.shards < 1:
        raise UsageError(f"shard count must be at least 1, got {args.shards}")

    start = time.perf_counter()
    if args.ray is not None:
        eccs, (explored, evaluated, _placed) = search_on_ray(args, gates, qubits, max_size, seed)
    else:
        evaluator = morvane.Evaluator(qubits, seed=seed)
        raw, (explored, evaluated, _placed) = quietly(
            args.quiet, lambda: morvane.RawECCs.generate(evaluator, gates, max_size))
        # Single-circuit classes (most of the raw map) are skipped as the classes are simplified, and the raw map is
        # released before the checks and exports: it dwarfs the set that is kept.
        eccs = raw.simplify(filter_single=True)
        del raw
    failed = eccs.check(seed=seed)
    if failed:
        raise UsageError(f"{len(failed)} of {len(eccs)} classes failed the randomized equivalence check; "
                         "nothing was written")
    exact = verify_exactly(eccs, gates)
    try:
        eccs.dump_quartz(files.temp(output), swaps=bool(args.swaps))
    except (OSError, ValueError) as e:
        raise UsageError(str(e)) from None
    save(eccs, files.temp(binary))
    elapsed = time.perf_counter() - start

    circuits = sum(len(e) for e in eccs.to_list())
    names = ", ".join(str(g) for g in gates)
    print(f"morvane: gates {names} (adjoints added) on {plural(qubits, 'qubit', 'qubits')}, up to "
          f"{plural(max_size, 'instruction', 'instructions')}, seed {seed}")
    print(f"  {evaluated} circuits evaluated, {explored} explored")
    print(f"  {len(eccs)} classes, {circuits} circuits, in {elapsed:.2f} s", flush=True)
    print(exact, flush=True)
    form = "Quartz JSON with swap gates" if args.swaps else "Quartz JSON"
    # The outputs are in place only once the run is over (see Outputs): the prover is built first.
    wrote = [f"  wrote {output} ({form}) and {binary} (binary ECC set)"]
    if prover_path is not None:
        wrote.append(build_prover(eccs, prover_path, files, args.quiet, args.assumptions))
    print("\n".join(wrote))
    return 0


def check_usable(eccs: morvane.ECCs, path: str) -> None:
    """A loaded set is taken as stored: before anything is built on it, its values must be ones every operation can
    use and every class must pass the randomized check."""
    what = "Quartz ECC set" if is_quartz_json(path) else "ECC set"
    if len(eccs) == 0:
        raise UsageError(f"cannot use {what} {path!r}: it holds no class")
    try:
        eccs.validate(seed=DEFAULT_SEED)
    except ValueError as e:
        raise UsageError(f"cannot use {what} {path!r}: {e}") from None


def prove_saved(args: argparse.Namespace, files: Outputs) -> int:
    source = args.from_eccs
    old_suffix = ".json" if source.lower().endswith(".json") else ".bin"
    prover_path = args.prover if args.prover is not None else with_suffix(source, old_suffix, PROVER_SUFFIX)
    check_distinct({"ECC-set input": source, "prover output": prover_path})
    check_output(prover_path, "prover output")
    eccs = load_eccs(source)
    check_usable(eccs, source)
    print(f"morvane: {plural(len(eccs), 'class', 'classes')} on {plural(eccs.nqubits, 'qubit', 'qubits')} from "
          f"{source}", flush=True)
    print(build_prover(eccs, prover_path, files, args.quiet, args.assumptions))
    return 0


def report(args: argparse.Namespace) -> int:
    prover = load_prover(args.report)
    assumed = prover.get_assumed()
    totals = prover.totals()
    print(f"morvane: prover {args.report}")
    print(f"  {plural(totals['proved'], 'established identity', 'established identities')} (assumptions included), "
          f"{plural(totals['rules'], 'rewrite rule', 'rewrite rules')}")
    print(f"  {identities(len(assumed))}{':' if assumed else ''}")
    for identity in assumed:
        print(f"    {identity}")
    return 0


def run(args: argparse.Namespace) -> int:
    if args.list_gates:
        return list_gates()
    if args.report is not None or args.from_eccs is not None:
        mode = "--report" if args.report is not None else "--from-eccs"
        given = [name for name in GENERATION_OPTIONS if getattr(args, name) is not None]
        if args.prove:
            given.append("prove")
        if args.report is not None and args.from_eccs is not None:
            given.append("from_eccs")
        if args.report is not None and args.prover is not None:
            given.append("prover")
        if args.report is not None and args.assumptions:
            given.append("assumptions")
        if args.report is not None and args.verify:
            given.append("verify")
        if given:
            options = ", ".join("--" + name.replace("_", "-") for name in given)
            raise UsageError(f"{mode} cannot be combined with {options}")
        if args.report is not None:
            return report(args)
        if args.verify:
            return verify_saved(args)
    with Outputs() as files:
        status = prove_saved(args, files) if args.from_eccs is not None else generate(args, files)
        files.commit()
    return status


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["optimize"]:
        from . import optimize_cli

        return optimize_cli.main(argv[1:], STARTED)
    if argv[:1] == ["check"]:
        from . import check_cli

        return check_cli.main(argv[1:])
    args = parse_args(argv)
    try:
        return run(args)
    except UsageError as e:
        print(f"morvane: error: {e}", file=sys.stderr)
        return 1
    except morvane.InternalFailure as e:
        print(f"morvane: internal failure: {e}", file=sys.stderr)
        return 1
    except MemoryError:
        print("morvane: error: out of memory", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("morvane: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
