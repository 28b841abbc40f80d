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
import io
import math
import os
import time
from dataclasses import dataclass, field
from typing import Any, Iterable, Sequence

from . import qasm  # noqa: I001 - first: the reader imports its bases at its end
from . import bases
from .equivalence import as_program
from .files import is_quartz_json, replace_atomically, version
from .morvane import ECCs, Evaluator, Gate, Instr, Optimizer, RawECCs
from .qasm import Program

COSTS = ("gates", "t", "cx")
# Gates that write a rotation by any angle: the first of them that a run may use merges rotations into new angles.
ROTATIONS = ("rz", "p", "u1")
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


def with_adjoints(gates: Iterable[Gate]) -> list[Gate]:
    """The gates, each once, in order, each followed by its adjoint when that is new."""
    out: list[Gate] = []
    for g in gates:
        for h in (g, g.adjoint()):
            if h not in out:
                out.append(h)
    return out


def _table_path(gates: Sequence[Gate], qubits: int, size: int, seed: int) -> str:
    names = sorted({str(g) for g in with_adjoints(gates)})
    key = hashlib.sha256(repr((names, qubits, size, seed, version())).encode()).hexdigest()[:20]
    return os.path.join(cache_dir(), f"table-{qubits}q-{size}g-{key}.bin")


def generate_eccs(gates: Sequence[Gate], qubits: int = DEFAULT_QUBITS, size: int = DEFAULT_SIZE,
                  seed: int = DEFAULT_SEED, cache: bool = True) -> ECCs:
    """The ECC set of the gates (adjoints added) on `qubits` up to `size` gates, one-circuit classes included, checked;
    read from the cache when it holds it (keyed by gate set, qubits, size, seed and morvane's version)."""
    path = _table_path(gates, qubits, size, seed)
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
            replace_atomically(path, eccs.dump_postcard)
        except OSError:
            pass  # no cache is no failure
    return eccs


# Seconds per gate that the Python side of a run takes after the search (counting, writing back), and with the
# relabelling of wide programs, measured on a GF(2^163) multiplier of 400,000 gates (4 and 12 microseconds), with
# room to spare.
_SECONDS_PER_GATE, _WIDE_SECONDS_PER_GATE = 6e-6, 1.8e-5

# Seconds that making a table takes per circuit of its search space (gates^size on 3 qubits): generation, the
# table's keys and the checks of a fresh set, measured on this kind of machine ({h,x,s,sdg,t,tdg,z,cx} at size 6:
# 2.6 s), with room to spare.
_SECONDS_PER_CIRCUIT = 1.5e-5
# The largest search space of a table, whatever the time: nine gates at size 6.
_MOST_CIRCUITS = 600_000


def choose_table_size(gates: Sequence[Gate], size: int, seconds: float | None, seed: int = DEFAULT_SEED,
                      cache: bool = True) -> int:
    """The size of the table to use: `size`, or smaller where a table of many gates would take more than about a
    third of `seconds` to make (a table in the cache costs nothing to make)."""
    count = len(with_adjoints(gates))
    while size > 2:
        if cache and os.path.exists(_table_path(gates, DEFAULT_QUBITS, size, seed)):
            break
        if float(count) ** size <= _MOST_CIRCUITS and (
                seconds is None or _SECONDS_PER_CIRCUIT * float(count) ** size <= seconds / 3):
            break
        size -= 1
    return size


def load_eccs(path: str | os.PathLike[str]) -> ECCs:
    """An ECC set from a file: Quartz ECC-set JSON (by its .json suffix or its first bytes) or morvane's binary
    form."""
    path = os.fspath(path)
    if is_quartz_json(path):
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
class GatePlan:
    """The gates of a run: the program written in them, what the output may use, and what the rules are made of."""

    program: Program
    # Gates the output may use; `rotation` adds rotations by any angle of that gate (rz, p or u1).
    allowed: list[Gate]
    # The gates of the generated rules: gates with exact forms (Clifford+T and the like), never rotations by other
    # angles, which would make one more gate of the table for each.
    table: list[Gate]
    rotation: str | None
    # How the run chose its gates, for the summary: a basis name, a list, or the input's own gates.
    basis: str


def _rotation(name: str, angle: float) -> Gate:
    return qasm.param_gate(name, [qasm.angle_text(angle)])


def _quarter_turns(name: str) -> list[Gate]:
    """Rotations by pi/4, -pi/4, pi/2, -pi/2 and pi: what a table holds of a rotation gate."""
    return [_rotation(name, k * math.pi / 4) for k in (1, -1, 2, -2, 4)]


def plan_gates(program: Program, basis: str | Sequence[str] | None = None, gates: Sequence[Gate] = (),
               cost: str = "gates") -> GatePlan:
    """The gates of a run. With a basis (a name of `qasm.BASES` or a list of gate names), the program is rewritten
    into it and the output uses only it (and `gates`). Without one, a program that was read as it stands keeps its
    own gates and their adjoints (all of clifford+t under the T-count, when it holds them); one whose reading
    replaced gates by others goes into the smallest named basis that holds it (`qasm.default_basis`)."""
    if basis is None:
        basis = qasm.default_basis(program)
    if basis is None and cost == "t" and {g.gate.name for g in program.gates()} <= set(qasm.BASES["clifford+t"]):
        # Under the T-count the Clifford phase gates cost nothing, and T gates that merge become them.
        basis = "clifford+t"
    if basis is None:
        used = list(dict.fromkeys(g.gate for g in program.gates()))
        rotation = next((r for r in ROTATIONS if any(g.name == r for g in used)), None)
        fixed = used + (_quarter_turns(rotation) if rotation else [])
        allowed = with_adjoints(fixed) + [g for g in gates if g not in fixed]
        return GatePlan(program, allowed, _exact(allowed), rotation, "the input's own gates")
    described, names = bases.basis_names(basis)
    translated = bases.to_basis(program, basis)
    rotation = "rz" if "rz" in names else None
    named = [qasm.named_gate(qasm.QASM_NAMES.get(n, n)) for n in sorted(names - {"rz"})]
    quarter = _quarter_turns(rotation) if rotation else []
    every_quarter = [_rotation(rotation, k * math.pi / 4) for k in (1, 2, 3, 4, -1, -2, -3)] if rotation else []
    allowed = named + every_quarter + [g for g in gates if g not in named]
    return GatePlan(translated, allowed, _exact(named + quarter + list(gates)), rotation, described)


def _exact(gates: Sequence[Gate]) -> list[Gate]:
    """The gates with exact forms whose adjoints have them too. The table keeps one row per matrix up to its
    rounding, so the adjoint of an exact gate can be a row that an input made by an angle within rounding of it:
    rules of such a gate differ from their classes by that much, and their checks fail."""
    return [g for g in gates if g.has_exact_form and g.adjoint().has_exact_form]


@dataclass
class OptimizeResult:
    """The optimized program, its counts before and after, and how the search went."""

    program: Program
    before: dict[str, Any]
    after: dict[str, Any]
    seconds: float
    stats: dict[str, Any] = field(default_factory=dict)
    interrupted: bool = False


def optimize(circuit: Program | str | Sequence[Instr], *, eccs: ECCs | str | os.PathLike[str] | None = None,
             optimizer: Optimizer | None = None, cost: str = "gates", timeout: float | None = 10.0,
             steps: int | None = None, seed: int = DEFAULT_SEED, gates: Sequence[Gate] = (), threads: int = 0,
             keep_best_on_interrupt: bool = False, table_size: int = DEFAULT_SIZE, cache: bool = True,
             basis: str | Sequence[str] | None = None, keep_passes: bool = False) -> OptimizeResult:
    """Optimizes a program and returns an `OptimizeResult`.

    `circuit` is OpenQASM 2.0 text, a `Program` or a list of `Instr`. `basis` is 'clifford+t' {h, x, s, sdg, t, tdg,
    z, cx}, 'nam' {h, x, rz, cx}, 'ibm' {rz, sx, x, cx} or a list of gate names: the program is rewritten into it
    and the output uses only it (rz: rotations by any angle). Without a basis a program read as it stands keeps its
    own gates and their adjoints, and one whose reading decomposed gates goes into the smallest named basis that
    holds it. `gates` adds gates the output may use. The rules come from `optimizer` (an `Optimizer`, reused across
    calls), else from `eccs` (an `ECCs` set or the path of a binary or Quartz JSON file, checked exactly when its
    gates allow, else on random states, and refused when a class fails), else from the classes of the run's gates
    with exact forms on 3 qubits up to `table_size` gates (smaller where such a table would not be made in time),
    kept in the cache folder unless `cache` is false. `cost` is 'gates', 't' or 'cx'. `timeout` bounds the whole
    call (rewriting, rules and search) and `steps` the search, whichever comes first; with `steps` (and no timeout)
    the same seed and thread count give the same program. Barriers are walls: the gates between two barriers are
    optimized on their own. On Ctrl-C, KeyboardInterrupt propagates, unless `keep_best_on_interrupt`, which returns
    the best program found so far with `interrupted` set. With `keep_passes`, `stats['passes']` lists `(name,
    program)`: the whole program after each pass before the search, for telling which one broke an output.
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

    original = as_program(circuit)
    plan = plan_gates(original, basis, gates, cost)
    program = plan.program
    # Kept back for what follows the search: the gates written back, relabelled where the program is wider than an
    # Instr addresses, and counted.
    wide = any(not isinstance(op, Instr) for op in program.ops if isinstance(op, qasm.GATE_OPS))
    after_search = (_WIDE_SECONDS_PER_GATE if wide else _SECONDS_PER_GATE) * len(program.ops)

    def left() -> float | None:
        return None if timeout is None else timeout - (time.monotonic() - started) - after_search

    stats: dict[str, Any] = {"basis": plan.basis}
    if optimizer is None:
        if eccs is None:
            size = choose_table_size(plan.table, table_size, left(), seed, cache)
            stats["table_size"] = size
            # Checked when it was made, before it went into the cache. Circuits with gates the output may not use
            # (adjoints the generation added) stay out of the table.
            made = generate_eccs(with_adjoints(plan.table), size=size, seed=seed, cache=cache)
            allowed = set(plan.allowed)
            optimizer = Optimizer(made, [g for g in with_adjoints(plan.table) if g in allowed], seed)
        else:
            optimizer = checked_optimizer(eccs if isinstance(eccs, ECCs) else load_eccs(eccs), None, seed)
    make_phase = None
    if plan.rotation is not None:
        rotation = plan.rotation

        def make_phase(angle: float) -> Gate:
            # The relative phase comes in [0, 2pi); written between -pi and pi it reads as people write angles.
            return _rotation(rotation, angle - 2 * math.pi if angle > math.pi else angle)

    segments = program.segments()
    total_gates = remaining_gates = sum(len(s) for s in segments)
    out_segments: list[list[Any]] = []
    # Per pass, the segments as that pass left them.
    pass_segments: dict[str, list[list[Any]]] = {name: [] for name in PASSES}
    interrupted = False
    for seg in segments:
        share = len(seg) / max(remaining_gates, 1)
        remaining_gates -= len(seg)
        if interrupted or len(seg) < 2:
            out_segments.append(list(seg))
            for kept in pass_segments.values():
                kept.append(list(seg))
            continue
        # Each segment gets the share of the time left that its gates are of the gates left.
        rest = left()
        seg_timeout = 0.0 if rest is None else max(rest * share, 1e-3)
        seg_steps = 0 if steps is None else max(1, round(steps * len(seg) / max(total_gates, 1)))
        out: list[Any] = []
        for kept in pass_segments.values():
            kept.append([])
        for ops, part, qubits in _narrow_parts(seg):
            if interrupted:
                out.extend(ops)
                for kept in pass_segments.values():
                    kept[-1].extend(ops)
                continue
            try:
                instrs, st = optimizer.optimize(part, plan.allowed, cost=cost, steps=seg_steps, seed=seed,
                                                timeout=seg_timeout and max(seg_timeout * len(part) / len(seg), 1e-3),
                                                threads=threads, make_phase=make_phase, keep_passes=keep_passes)
            except KeyboardInterrupt as e:
                best = getattr(e, "best", None)
                if not keep_best_on_interrupt or best is None:
                    raise
                instrs, st = best
                interrupted = True
            out.extend(_placed(instrs, qubits))
            passed = dict(st.pop("passes", ()))
            for name, kept in pass_segments.items():
                kept[-1].extend(_placed(passed[name], qubits) if name in passed else ops)
            for k, v in st.items():
                if isinstance(v, (int, float)) and not isinstance(v, bool):
                    stats[k] = stats.get(k, 0) + v
            stats.setdefault("traces", []).append(st["trace"])
        out_segments.append(out)
    result = program.with_segments(out_segments)
    if keep_passes:
        stats["passes"] = [("rewriting into the basis", program)] + [
            (name, program.with_segments(kept)) for name, kept in pass_segments.items()]
    before, after = original.counts(), result.counts()
    # The search never takes a costlier circuit, but rewriting into a basis can make one: a program is never
    # given back larger than it came, when it came in gates the output may use.
    if _weight(after, cost) > _weight(before, cost) and _uses_only(original, plan):
        result, after = original, before
    return OptimizeResult(result, before, after, time.monotonic() - started, stats, interrupted)


# The optimizer's passes before its search, in order, by the names it gives them.
PASSES = ("Toffoli pairs made relative-phase", "rotation merging", "rotation merging across Cliffords",
          "window partition", "rotation merging after the partition")


def _placed(instrs: Sequence[Instr], qubits: list[int] | None) -> list[Any]:
    """A part's gates on the program's qubits (`qubits` relabels a part of a wide program)."""
    if qubits is None:
        return list(instrs)
    return [qasm.make_op(i.gate, [qubits[q] for q in qasm.qubits_of(i)]) for i in instrs]


def _narrow_parts(ops: Sequence[Any]) -> list[tuple[list[Any], list[Instr], list[int] | None]]:
    """The gates of a segment as runs of consecutive gates that the optimizer takes: the gates as they are, as
    `Instr` on the run's own qubits, and those qubits by local index (None when the gates are taken as they
    stand). A segment of `Instr` is one run; one that holds `WideOp` is cut where a run would span more qubits than
    an `Instr` addresses, and each run is relabelled onto its own."""
    if all(isinstance(op, Instr) for op in ops):
        return [(list(ops), list(ops), None)]
    parts: list[tuple[list[Any], list[Instr], list[int] | None]] = []
    start = 0
    while start < len(ops):
        local: dict[int, int] = {}
        end = start
        while end < len(ops):
            qs = qasm.qubits_of(ops[end])
            if len(local) + sum(q not in local for q in qs) > qasm.INSTR_QUBITS:
                break
            for q in qs:
                local.setdefault(q, len(local))
            end += 1
        chunk = list(ops[start:end])
        parts.append((chunk, [op.gate(*(local[q] for q in qasm.qubits_of(op))) for op in chunk], list(local)))
        start = end
    return parts


def _weight(counts: dict[str, Any], cost: str) -> tuple[int, ...]:
    order = {"gates": ("gates", "t", "two_qubit"), "t": ("t", "gates", "two_qubit"),
             "cx": ("two_qubit", "gates", "t")}[cost]
    return tuple(int(counts[k]) for k in order)


def _uses_only(program: Program, plan: GatePlan) -> bool:
    allowed = set(plan.allowed)
    return all(g.gate in allowed or (plan.rotation is not None and g.gate.name == plan.rotation)
               for g in program.gates())
