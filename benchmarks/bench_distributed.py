"""The search on Ray (`morvane.distributed`) against the single-process search, on this machine: {h, t, cx}
(adjoints added) on 3 qubits, sizes 7 to 9, with 1, 2 and 4 shards on a Ray runtime started here (`connect("local")`,
bound to 127.0.0.1, as many CPUs as the machine has). Every figure comes from a fresh interpreter: wall time of the
search up to the merged set of classes of two or more circuits (what the command line keeps), peak resident size of
the driver and of the largest shard (each also as its growth over its size at start, which is the search's own
memory; a shard's peak includes the pages of Ray's object store that it has read, so its private resident size,
sampled after every level and after its export, is given too), and the bytes of candidates shuffled per level. The single-process figures are
`RawECCs.generate` followed by `simplify(filter_single=True)`; its growth is the peak over the interpreter's size
with morvane loaded. Ray's own start (about 15 s here) is not timed.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

GATES, QUBITS = "h,t,cx", 3
SIZES = [7, 8, 9]
SHARDS = [1, 2, 4]

SINGLE = r"""
import contextlib, json, os, resource, sys, time
import morvane
size = int(sys.argv[1])
gates = [morvane.Gate.from_name(g) for g in sys.argv[2].split(",")]
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
with open(os.devnull, "w") as null, contextlib.redirect_stdout(null):
    raw, counts = morvane.RawECCs.generate(morvane.Evaluator(int(sys.argv[3]), 0), gates, size)
    eccs = raw.simplify(filter_single=True)
    del raw
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "peak_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
                  "base_kib": base, "classes": len(eccs)}))
"""

SPREAD = r"""
import json, resource, sys, time
from morvane import distributed
size, shards, nqubits = int(sys.argv[1]), int(sys.argv[3]), int(sys.argv[4])
with distributed.connect("local"):
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    levels = []
    search = distributed.Search(nqubits, sys.argv[2].split(","), size, seed=0, shards=shards,
                                on_level=lambda s, report: levels.append(report.bytes_in_flight))
    start = time.perf_counter()
    eccs, counts = search.run()
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "peak_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
                      "base_kib": base, "shards": search.shard_memory_kib, "levels": levels, "classes": len(eccs)}))
"""


def report(figure: str, value: float, unit: str) -> None:
    print(f"{figure:<72} {value:14.4g} {unit}", flush=True)


def child(code: str, *args: object) -> dict:
    env = dict(os.environ, RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER="0")
    result = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                            check=True, env=env)
    return json.loads(result.stdout.strip().splitlines()[-1])


def main() -> None:
    for size in SIZES:
        name = f"distributed {{{GATES}}} n={QUBITS} size<={size}"
        single = child(SINGLE, size, GATES, QUBITS)
        single_growth = single["peak_kib"] - single["base_kib"]
        report(f"{name}, single process: wall time", single["seconds"], "s")
        report(f"{name}, single process: peak memory", single["peak_kib"] / 1024, "MiB")
        report(f"{name}, single process: growth over start", single_growth / 1024, "MiB")
        for shards in SHARDS:
            r = child(SPREAD, size, GATES, shards, QUBITS)
            assert r["classes"] == single["classes"], (r["classes"], single["classes"])
            label = f"{name}, {shards} shard(s)"
            largest = max(r["shards"], key=lambda m: m[1])
            private = max(end - start for _, _, start, end in r["shards"])
            report(f"{label}: wall time", r["seconds"], "s")
            report(f"{label}: wall time / single process", r["seconds"] / single["seconds"], "x")
            report(f"{label}: driver peak memory", r["peak_kib"] / 1024, "MiB")
            report(f"{label}: driver peak / single-process peak", r["peak_kib"] / single["peak_kib"], "x")
            report(f"{label}: largest shard peak memory", largest[1] / 1024, "MiB")
            growth = max(end - start for start, end, _, _ in r["shards"])
            report(f"{label}: largest shard growth over start", growth / 1024, "MiB")
            report(f"{label}: largest shard growth / single-process growth", growth / single_growth, "x")
            report(f"{label}: largest shard private growth", private / 1024, "MiB")
            report(f"{label}: largest shard private growth / single-process growth", private / single_growth, "x")
            for level, size_bytes in enumerate(r["levels"]):
                report(f"{label}: bytes shuffled, level {level}", size_bytes / 2**20, "MiB")
    report("machine load (1-minute average) at the end", os.getloadavg()[0], "runnable tasks")


if __name__ == "__main__":
    main()
