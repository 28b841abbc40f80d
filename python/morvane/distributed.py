"""The search of `RawECCs.generate` on a Ray cluster, with the classes, files and counters of the single-process run.

A breadth-first level is a map, a shuffle and a reduce. Tasks evaluate slices of the level's entries
(`SearchShard.expand`) and split the candidates by the shard that owns their key (the key modulo the shard count);
each shard, an actor that holds its part of the raw map for the whole run, files its candidates in the order of the
sequential search (`SearchShard.file`) and reports the classes it created, which, in that order, are the next
level's entries. After the last level every shard simplifies its own classes and the driver merges them in the
set's order (`SearchShard.merge`). The single-process search runs the same three steps with one shard.

The driver keeps every level's entries (8 bytes per class). A shard lost in the middle of a run is restarted by Ray
with its state lost; the driver rebuilds it by filing its candidates of every earlier level again, then redoes the
level, with the same result. Lost tasks are retried by Ray.

Security: a Ray runtime that listens on the network runs jobs for anyone who reaches it. `connect("local")` starts
one whose processes all listen on 127.0.0.1 only, without a dashboard.
"""

from __future__ import annotations

import os
import resource
import socket
import sys
import time
from dataclasses import dataclass
from types import TracebackType
from typing import Any, Callable, Sequence

import numpy as np

import morvane
from morvane.gate_names import BUILTIN_GATES

LOCAL = "local"
AUTO = "auto"
LOOPBACK = "127.0.0.1"
# Set before Ray is imported: without it, a runtime started here listens on the machine's network address.
CLUSTER_VARIABLE = "RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"
# Entries per map task at most, so that a task's candidates stay a few tens of megabytes.
MAX_TASK_ENTRIES = 20_000
# Restarts of one shard within one level before the run gives up.
MAX_RECOVERIES = 3
WAIT_FOR_RESTART_S = 60.0


class ClusterError(RuntimeError):
    """Ray cannot be reached or used as asked."""


def _import_ray() -> Any:
    try:
        import ray  # type: ignore[import-not-found, unused-ignore]  # ray is an optional extra
    except ImportError:
        raise ClusterError("running on Ray needs the ray package: pip install 'morvane[ray]'") from None
    return ray


def _parse_address(address: str) -> tuple[str, int]:
    host, sep, port = address.rpartition(":")
    if not sep or not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise ClusterError(f"Ray address must be HOST:PORT, {AUTO!r} or {LOCAL!r}, got {address!r}")
    return host, int(port)


def _reachable(address: str) -> None:
    host, port = _parse_address(address)
    try:
        with socket.create_connection((host, port), timeout=5):
            pass
    except OSError as e:
        raise ClusterError(f"cannot reach the Ray cluster at {address}: {e.strerror or e}") from None


@dataclass
class Runtime:
    """This process's connection to Ray; stops the runtime on exit when it started it."""

    started: bool

    def __enter__(self) -> Runtime:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 trace: TracebackType | None) -> None:
        self.close()

    def close(self) -> None:
        if self.started:
            _import_ray().shutdown()
            self.started = False


def connect(address: str, num_cpus: int | None = None) -> Runtime:
    """Connects this process to Ray: `local` starts a runtime on this machine, bound to 127.0.0.1 and without a
    dashboard (with `num_cpus` CPUs, default all); `auto` joins the cluster of the RAY_ADDRESS environment variable;
    anything else is the HOST:PORT of a running cluster's head. A process already connected keeps its connection
    when the address names the same cluster."""
    if address == LOCAL:
        if "ray" not in sys.modules:
            os.environ[CLUSTER_VARIABLE] = "0"
        ray = _import_ray()
        if ray.is_initialized():
            return Runtime(started=False)
        from ray._private import ray_constants  # type: ignore[import-not-found, unused-ignore]

        if ray_constants.ENABLE_RAY_CLUSTER or os.environ.get(CLUSTER_VARIABLE) != "0":
            raise ClusterError(f"ray was imported without {CLUSTER_VARIABLE}=0, so a local runtime would listen on the "
                               "network; set it before Ray is imported")
        ray.init(num_cpus=num_cpus, include_dashboard=False, _node_ip_address=LOOPBACK, log_to_driver=False,
                 configure_logging=False)
        return Runtime(started=True)
    if address == AUTO:
        address = os.environ.get("RAY_ADDRESS", "")
        if not address:
            raise ClusterError(f"Ray address {AUTO!r} needs the RAY_ADDRESS environment variable")
    _reachable(address)
    ray = _import_ray()
    if ray.is_initialized():
        current = ray.get_runtime_context().gcs_address
        if current != address:
            raise ClusterError(f"this process is already connected to the Ray cluster at {current}, not {address}")
        return Runtime(started=False)
    # A driver on the head's own machine, reached through the loopback address, stays on it too.
    host = _parse_address(address)[0]
    local = {"_node_ip_address": LOOPBACK} if host in (LOOPBACK, "localhost") else {}
    try:
        ray.init(address=address, log_to_driver=False, configure_logging=False, **local)
    except (ConnectionError, RuntimeError, ValueError) as e:
        raise ClusterError(f"cannot connect to the Ray cluster at {address}: {e}") from None
    return Runtime(started=True)


@dataclass(frozen=True)
class Job:
    """What every task and shard needs to rebuild the search's inputs: qubits, the evaluator's seed, gate names."""

    nqubits: int
    seed: int
    gates: tuple[str, ...]
    max_size: int


_INPUTS: dict[Job, tuple[morvane.Evaluator, list[morvane.Instr]]] = {}


def _inputs(job: Job) -> tuple[morvane.Evaluator, list[morvane.Instr]]:
    """The evaluator and instruction list of a job, made once per process."""
    if job not in _INPUTS:
        gates = []
        for name in job.gates:
            gate = morvane.Gate.from_name(name)
            if gate is None:
                raise ValueError(f"gate {name!r} is unknown in this process")
            gates.append(gate)
        evaluator = morvane.Evaluator(job.nqubits, job.seed)
        _INPUTS.clear()
        _INPUTS[job] = (evaluator, morvane.SearchShard.instructions(evaluator, gates))
    return _INPUTS[job]


def _gate_names(gates: Sequence[morvane.Gate | str]) -> tuple[str, ...]:
    names = []
    for g in gates:
        name = g if isinstance(g, str) else str(g)
        gate = morvane.Gate.from_name(name) if name in BUILTIN_GATES else None
        if gate is None or (not isinstance(g, str) and gate != g):
            raise ValueError(f"gate {name!r} is not a built-in gate: only those reach the cluster's processes")
        names.append(name)
    return tuple(names)


def _expand(job: Job, rows: np.ndarray, first: int, count: int, shards: tuple[int, ...]) -> Any:
    """The map step over a slice of a level: the candidates' batches of the given shards, in that order."""
    evaluator, instrs = _inputs(job)
    batches = morvane.SearchShard.expand(evaluator, instrs, rows, first, count)
    return batches[shards[0]] if len(shards) == 1 else tuple(batches[s] for s in shards)


def _peak_kib() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def _private_kib() -> int:
    """The process's private resident memory (its heap, without the object store's shared pages it has read)."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class _Shard:
    """One part of the raw map, kept for the whole run. Levels are filed once each; asking again for the last one
    gives its result again, so that the driver can redo a level after another shard was lost."""

    def __init__(self, job: Job, index: int, count: int) -> None:
        self.start_kib = _peak_kib()
        self.private_kib = [_private_kib()] * 2
        evaluator, instrs = _inputs(job)
        self.shard = morvane.SearchShard(evaluator, instrs, job.max_size, index, count)
        # Levels finished; the level being filed (-1 between levels) with what it has made so far.
        self.done = 0
        self.filing = -1
        self.created: list[bytes] = []
        self.placed = 0
        self.filed_bytes = 0
        self.last: tuple[bytes, int, int, int] | None = None

    def pid(self) -> int:
        return os.getpid()

    def finished(self) -> int:
        return self.done

    def memory_kib(self) -> tuple[int, int, int, int]:
        """In KiB: peak resident size when the shard started and now (object store pages it has read included),
        private resident size when it started and the largest seen since (after each level and the export)."""
        return self.start_kib, _peak_kib(), self.private_kib[0], self.private_kib[1]

    def sample(self) -> None:
        self.private_kib[1] = max(self.private_kib[1], _private_kib())

    def begin(self, level: int, tags: np.ndarray) -> None:
        """Starts filing a level whose entries are given by their tags. Nothing happens when the level is finished
        already, or when this shard has not finished the levels before (it was restarted: the driver rebuilds it);
        the level's file calls then do nothing either."""
        if level != self.done:
            return
        if level > 0:
            self.shard.advance(tags)
        self.filing = level
        self.created, self.placed, self.filed_bytes = [], 0, 0

    def file(self, level: int, batch: bytes) -> None:
        """Files one batch of the level begun, batches coming in tag order."""
        if level == self.filing:
            created, placed = self.shard.file([batch])
            self.created.append(created)
            self.placed += placed
            self.filed_bytes += len(batch)

    def end(self, level: int) -> tuple[bytes, int, int, int] | None:
        """(new classes' tags, placements offered, classes held, bytes filed) of a finished level, or None when this
        shard lost it (it was restarted)."""
        if level == self.filing:
            self.done, self.filing = level + 1, -1
            self.last = (b"".join(self.created), self.placed, self.shard.classes(), self.filed_bytes)
            self.created = []
            self.sample()
        return self.last if level == self.done - 1 else None

    def export(self, filter_single: bool) -> bytes:
        part = self.shard.export(filter_single)
        self.sample()
        return part


@dataclass(frozen=True)
class LevelReport:
    """One level of a distributed search, as the progress line shows it."""

    level: int
    frontier: int
    classes: int
    evaluations_per_second: float
    bytes_in_flight: int
    seconds: float

    def __str__(self) -> str:
        return (f"level {self.level}: {self.frontier} circuits extended, {self.classes} classes, "
                f"{self.evaluations_per_second:.0f} evaluations/s, {self.bytes_in_flight} bytes in flight, "
                f"{self.seconds:.2f} s")


def _lost(ray: Any, error: BaseException) -> bool:
    return isinstance(error, (ray.exceptions.RayActorError, ray.exceptions.ActorUnavailableError))


class Search:
    """One distributed search; `run()` returns what `RawECCs.generate` followed by `simplify(filter_single)` gives."""

    def __init__(self, nqubits: int, gates: Sequence[morvane.Gate | str], max_size: int, *, seed: int = 0,
                 shards: int | None = None, on_level: Callable[[Search, LevelReport], None] | None = None) -> None:
        self.ray = _import_ray()
        if not self.ray.is_initialized():
            raise ClusterError("not connected to Ray: call morvane.distributed.connect first")
        if not 1 <= nqubits <= 8:
            raise ValueError(f"qubit count must be between 1 and 8, got {nqubits}")
        if max_size < 0:
            raise ValueError(f"maximum size must not be negative, got {max_size}")
        self.job = Job(nqubits, seed, _gate_names(gates), max_size)
        self.cpus = max(1, int(self.ray.cluster_resources().get("CPU", 1)))
        self.count = shards if shards is not None else self.cpus
        if self.count < 1:
            raise ValueError(f"shard count must be at least 1, got {self.count}")
        self.on_level = on_level
        self.ninstrs = len(_inputs(self.job)[1])
        self.expand = self.ray.remote(num_cpus=1, max_retries=3)(_expand)
        actor = self.ray.remote(num_cpus=0, max_restarts=-1, max_task_retries=0)(_Shard)
        self.shards = [actor.options(scheduling_strategy="SPREAD").remote(self.job, s, self.count)
                       for s in range(self.count)]
        # The tags of every level's entries (level 0 is the empty circuit alone).
        self.tags: list[np.ndarray] = [np.zeros(0, dtype=np.uint64)]
        self.pending: list[Any] = []
        # Per shard, its memory_kib once the search is over.
        self.shard_memory_kib: list[tuple[int, int, int, int]] = []

    def shard_pid(self, index: int) -> int:
        return int(self.ray.get(self.shards[index].pid.remote()))

    def rows(self, level: int) -> np.ndarray:
        """The entries of a level as rows of instruction indices, rebuilt from the tags."""
        rows = np.zeros((1, 0), dtype=np.uint32)
        for tags in self.tags[1:level + 1]:
            rows = np.hstack([rows[tags // self.ninstrs], (tags % self.ninstrs).astype(np.uint32)[:, None]])
        return rows

    def map(self, rows: np.ndarray, shards: tuple[int, ...]) -> list[list[Any]]:
        """Map tasks over slices of a level; per shard of `shards`, its batches in tag order."""
        n = len(rows)
        per_task = max(1, min(MAX_TASK_ENTRIES, -(-n // (4 * self.cpus))))
        per_shard: list[list[Any]] = [[] for _ in shards]
        for first in range(0, n, per_task):
            slice_ = np.ascontiguousarray(rows[first:first + per_task])
            refs = self.expand.options(num_returns=len(shards)).remote(self.job, slice_, first, self.count, shards)
            self.pending.append(refs)
            for k, ref in enumerate([refs] if len(shards) == 1 else refs):
                per_shard[k].append(ref)
        return per_shard

    def file_level(self, level: int, rows: np.ndarray, shards: tuple[int, ...]) -> list[Any]:
        """Files a level at the given shards, a batch per call so that a shard holds one at a time; per shard its
        result, or None when it was lost."""
        tags_ref = self.ray.put(self.tags[level])
        ends = []
        for s, batches in zip(shards, self.map(rows, shards)):
            actor = self.shards[s]
            actor.begin.remote(level, tags_ref)
            for batch in batches:
                actor.file.remote(level, batch)
            ends.append(actor.end.remote(level))
        results: list[Any] = []
        for end in ends:
            try:
                results.append(self.ray.get(end))
            except Exception as e:
                if not _lost(self.ray, e):
                    raise
                results.append(None)
        self.pending = []
        return results

    def finished(self, index: int) -> int:
        """The number of levels a shard has finished, once it answers (Ray restarts a lost one)."""
        deadline = time.monotonic() + WAIT_FOR_RESTART_S
        while True:
            try:
                return int(self.ray.get(self.shards[index].finished.remote(), timeout=WAIT_FOR_RESTART_S))
            except Exception as e:  # noqa: BLE001 - any failure while Ray restarts the actor
                if not _lost(self.ray, e) or time.monotonic() > deadline:
                    raise ClusterError(f"shard {index} was lost and did not come back: {e}") from None
                time.sleep(0.2)

    def level(self, level: int, rows: np.ndarray) -> list[tuple[bytes, int, int, int]]:
        """Files a level at every shard. A shard lost on the way is rebuilt, once Ray has restarted it, by filing
        its candidates of the earlier levels again; then it files this one."""
        results = self.file_level(level, rows, tuple(range(self.count)))
        for _ in range(MAX_RECOVERIES):
            lost = [s for s, r in enumerate(results) if r is None]
            if not lost:
                return results
            for s in lost:
                for earlier in range(min(self.finished(s), level), level + 1):
                    rows_then = rows if earlier == level else self.rows(earlier)
                    results[s] = self.file_level(earlier, rows_then, (s,))[0]
                    if results[s] is None:
                        break
        if any(r is None for r in results):
            raise ClusterError(f"level {level} failed {MAX_RECOVERIES + 1} times: shards keep being lost")
        return results

    def run(self, filter_single: bool = True) -> tuple[morvane.ECCs, list[int]]:
        try:
            return self.search(filter_single)
        finally:
            self.close()

    def search(self, filter_single: bool) -> tuple[morvane.ECCs, list[int]]:
        explored = evaluated = placed = 0
        rows = np.zeros((1, 0), dtype=np.uint32)
        level = 0
        while len(rows):
            start = time.perf_counter()
            results = self.level(level, rows)
            self.pending = []
            explored += len(rows)
            evaluated += len(rows) * self.ninstrs
            placed += sum(r[1] for r in results)
            new = np.sort(np.concatenate([np.frombuffer(r[0], dtype=np.uint64) for r in results]))
            self.tags.append(new)
            seconds = time.perf_counter() - start
            report = LevelReport(level, len(rows), sum(r[2] for r in results),
                                 len(rows) * self.ninstrs / max(seconds, 1e-9), sum(r[3] for r in results), seconds)
            if self.on_level is not None:
                self.on_level(self, report)
            rows = np.hstack([rows[new // self.ninstrs], (new % self.ninstrs).astype(np.uint32)[:, None]])
            level += 1
        parts = self.ray.get([s.export.remote(filter_single) for s in self.shards])
        self.shard_memory_kib = self.ray.get([s.memory_kib.remote() for s in self.shards])
        return morvane.SearchShard.merge(parts, self.job.nqubits), [explored, evaluated, placed]

    def close(self) -> None:
        """Stops the run's tasks and shards (at the end, or on Ctrl-C or an error)."""
        for ref in self.pending:
            for r in ref if isinstance(ref, (list, tuple)) else [ref]:
                try:
                    self.ray.cancel(r, force=True)
                except Exception:  # noqa: BLE001 - finished or already gone
                    pass
        self.pending = []
        for actor in self.shards:
            try:
                self.ray.kill(actor, no_restart=True)
            except Exception:  # noqa: BLE001 - already gone
                pass
        self.shards = []


def generate(nqubits: int, gates: Sequence[morvane.Gate | str], max_size: int, *, seed: int = 0,
             shards: int | None = None, filter_single: bool = True,
             progress: Callable[[LevelReport], None] | None = None) -> tuple[morvane.ECCs, list[int]]:
    """The classes of `RawECCs.generate(Evaluator(nqubits, seed), gates, max_size).simplify(filter_single)` and its
    counters [explored, evaluated, placed], searched on the connected Ray cluster with `shards` shards (default: its
    CPU count). `progress` receives one report per level. Gates are built-in gates, by name or as `Gate`."""
    on_level = None if progress is None else (lambda search, report: progress(report))
    return Search(nqubits, gates, max_size, seed=seed, shards=shards, on_level=on_level).run(filter_single)
