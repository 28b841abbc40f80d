"""Optimizing whole programs with the classes of an ECC set.

`optimize` takes a program (OpenQASM text, a `Program`, or a list of `Instr`) and returns a cheaper equivalent one:
Toffoli pairs made relative-phase and rotation merging first, then a search over windows of the circuit on at most
the set's qubits, each looked up in a table of every circuit of the set and replaced by the cheapest circuit of its
class. Without a set it generates the classes of the program's own gates (adjoints added) on 3 qubits and keeps them
in a cache on disk.
"""

from __future__ import annotations

import contextlib
import hashlib
import importlib.metadata
import io
import os
import tempfile
import time
from dataclasses import dataclass, field
from typing import Any, Iterable, Sequence

from .morvane import ECCs, Evaluator, Gate, Instr, Optimizer, RawECCs
from .qasm import Program

COSTS = ("gates", "t", "cx")
DEFAULT_QUBITS = 3
# Tables of 6 gates find in seconds what tables of 7 find; larger ones cost more to make than they give in 30 s.
DEFAULT_SIZE = 6
DEFAULT_SEED = 0


def cache_dir() -> str:
    """Where generated tables are kept: $MORVANE_CACHE, else $XDG_CACHE_HOME/morvane, else ~/.cache/morvane."""
    if os.environ.get("MORVANE_CACHE"):
        return os.environ["MORVANE_CACHE"]
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "morvane")


def _version() -> str:
    try:
        return importlib.metadata.version("morvane")
    except importlib.metadata.PackageNotFoundError:
        return "unknown"


def with_adjoints(gates: Iterable[Gate]) -> list[Gate]:
    """The gates, each once, in order, each followed by its adjoint when that is new."""
    out: list[Gate] = []
    for g in gates:
        for h in (g, g.adjoint()):
            if h not in out:
                out.append(h)
    return out


def generate_eccs(gates: Sequence[Gate], qubits: int = DEFAULT_QUBITS, size: int = DEFAULT_SIZE,
                  seed: int = DEFAULT_SEED, cache: bool = True) -> ECCs:
    """The ECC set of the gates (adjoints added) on `qubits` up to `size` gates, one-circuit classes included, checked;
    read from the cache when it holds it (keyed by gate set, qubits, size, seed and morvane's version)."""
    names = sorted({str(g) for g in with_adjoints(gates)})
    key = hashlib.sha256(repr((names, qubits, size, seed, _version())).encode()).hexdigest()[:20]
    path = os.path.join(cache_dir(), f"table-{qubits}q-{size}g-{key}.bin")
    if cache and os.path.exists(path):
        try:
            eccs = ECCs.from_postcard(path)
            if eccs.nqubits == qubits:
                return eccs
        except (ValueError, OSError):
            pass  # a damaged cache file is made again
    with contextlib.redirect_stdout(io.StringIO()):
        raw, _ = RawECCs.generate(Evaluator(qubits, seed), list(gates), size)
    eccs = raw.simplify()
    check_rules(eccs, seed)
    if cache:
        try:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), suffix=".tmp")
            os.close(fd)
            try:
                eccs.dump_postcard(tmp)
                os.replace(tmp, path)
            finally:
                if os.path.exists(tmp):
                    os.unlink(tmp)
        except OSError:
            pass  # no cache is no failure
    return eccs


def load_eccs(path: str | os.PathLike[str]) -> ECCs:
    """An ECC set from a file: Quartz ECC-set JSON (by its .json suffix or its first byte) or morvane's binary form."""
    path = os.fspath(path)
    with open(path, "rb") as f:
        head = f.read(1)
    if path.endswith(".json") or head == b"[":
        return ECCs.from_quartz(path)
    return ECCs.from_postcard(path)


def check_rules(eccs: ECCs, seed: int = DEFAULT_SEED) -> str:
    """Checks an ECC set before its circuits become rewrite rules: exactly when every gate has an exact form, else
    on random states. Raises ValueError naming the first class that fails; returns how it was checked."""
    if len(eccs) == 0:
        raise ValueError("the ECC set holds no class")
    try:
        eccs.validate((seed + 1) % 2**64)  # values every operation can use, and the randomized check
    except ValueError as e:
        raise ValueError(f"the ECC set fails its check: {e}") from None
    try:
        wrong = eccs.verify_exact()
    except ValueError as e:
        if "has no exact form" in str(e):
            return "randomized check"
        raise
    if wrong:
        raise ValueError(f"the ECC set fails exact verification: {len(wrong)} of its classes hold circuits that are "
                         f"not equal, the first (class {wrong[0]}):\n{eccs.to_list()[wrong[0]]}")
    return "verified exactly"


def checked_optimizer(eccs: ECCs, gates: Sequence[Gate] | None = None, seed: int = DEFAULT_SEED) -> Optimizer:
    """An optimizer over the set, refused (ValueError) when a class of the set fails its check (see check_rules)."""
    check_rules(eccs, seed)
    return Optimizer(eccs, gates, seed)


@dataclass
class OptimizeResult:
    """The optimized program, its counts before and after, and how the search went."""

    program: Program
    before: dict[str, Any]
    after: dict[str, Any]
    seconds: float
    stats: dict[str, Any] = field(default_factory=dict)
    interrupted: bool = False


def _as_program(circuit: Program | str | Sequence[Instr]) -> Program:
    if isinstance(circuit, Program):
        return circuit
    if isinstance(circuit, str):
        return Program.from_qasm(circuit)
    instrs = list(circuit)
    n = 1 + max((q for i in instrs for q in i.qargs if q != 255), default=-1)
    return Program(qregs=[("q", n)] if n else [], ops=list(instrs))


def optimize(circuit: Program | str | Sequence[Instr], *, eccs: ECCs | str | os.PathLike[str] | None = None,
             optimizer: Optimizer | None = None, cost: str = "gates", timeout: float | None = 10.0,
             steps: int | None = None, seed: int = DEFAULT_SEED, gates: Sequence[Gate] = (), threads: int = 0,
             keep_best_on_interrupt: bool = False, table_size: int = DEFAULT_SIZE,
             cache: bool = True) -> OptimizeResult:
    """Optimizes a program and returns an `OptimizeResult`.

    `circuit` is OpenQASM 2.0 text, a `Program` or a list of `Instr`. The rules come from `optimizer` (an `Optimizer`,
    reused across calls), else from `eccs` (an `ECCs` set or the path of a binary or Quartz JSON file, checked exactly
    when its gates allow, else on random states, and refused when a class fails), else from the classes of the
    program's gates (adjoints and `gates` added) on 3 qubits up to `table_size` gates, kept in the cache folder unless
    `cache` is false. The output uses only the program's gates, their adjoints and `gates`. `cost` is 'gates', 't' or 'cx'. The search stops after `timeout` seconds or `steps` steps, whichever
    comes first; with `steps` (and no timeout) the same seed and thread count give the same program. Barriers are
    walls: the gates between two barriers are optimized on their own. On Ctrl-C, KeyboardInterrupt propagates, unless
    `keep_best_on_interrupt`, which returns the best program found so far with `interrupted` set.
    """
    if cost not in COSTS:
        raise ValueError(f"cost must be one of {', '.join(COSTS)}, got {cost!r}")
    if timeout is None and steps is None:
        raise ValueError("give a timeout or a step bound")
    if timeout is not None and not timeout > 0:
        raise ValueError(f"timeout must be positive, got {timeout}")
    if steps is not None and steps < 1:
        raise ValueError(f"steps must be positive, got {steps}")
    started = time.monotonic()
    program = _as_program(circuit)
    used: list[Gate] = []
    for g in program.gates():
        if g.gate not in used:
            used.append(g.gate)
    allowed = with_adjoints(used) + [g for g in gates if g not in used]
    if optimizer is None:
        if eccs is None:
            # Checked when it was made, before it went into the cache.
            optimizer = Optimizer(generate_eccs(with_adjoints(allowed), size=table_size, seed=seed, cache=cache),
                                  None, seed)
        else:
            optimizer = checked_optimizer(eccs if isinstance(eccs, ECCs) else load_eccs(eccs), None, seed)
    segments = program.segments()
    remaining_gates = sum(len(s) for s in segments)
    out_segments: list[list[Instr]] = []
    stats: dict[str, Any] = {}
    interrupted = False
    for seg in segments:
        share = len(seg) / max(remaining_gates, 1)
        remaining_gates -= len(seg)
        if interrupted or len(seg) < 2:
            out_segments.append(list(seg))
            continue
        # Each segment gets the share of the time left that its gates are of the gates left.
        seg_timeout = 0.0 if timeout is None else max((timeout - (time.monotonic() - started)) * share, 1e-3)
        seg_steps = 0 if steps is None else max(1, round(steps * len(seg) / max(len(program.gates()), 1)))
        try:
            instrs, st = optimizer.optimize(seg, allowed, cost=cost, steps=seg_steps, timeout=seg_timeout, seed=seed,
                                            threads=threads)
        except KeyboardInterrupt as e:
            best = getattr(e, "best", None)
            if not keep_best_on_interrupt or best is None:
                raise
            instrs, st = best
            interrupted = True
        out_segments.append(instrs)
        for k, v in st.items():
            if isinstance(v, (int, float)) and not isinstance(v, bool):
                stats[k] = stats.get(k, 0) + v
        stats.setdefault("traces", []).append(st["trace"])
    result = program.with_segments(out_segments)
    return OptimizeResult(result, program.counts(), result.counts(), time.monotonic() - started, stats, interrupted)
