"""Identity prover: wall time of `IdentityProver.build_from_eccs` with one thread and with two, the speed-up, identities
fed, assumptions kept and peak memory.

Each ECC set is generated once with seed 0, the command line's default (classes of one circuit dropped, as it does),
so that every run builds from the same classes in the same order, and saved; each build runs in a fresh interpreter
that loads it, with OMP_NUM_THREADS set, so that its thread count and its peak resident size (ru_maxrss) are its
own. The progress bars go to the null device. Times are the best of three runs for the sets up to size 7, whose
two-thread times vary most from run to run, and of one run for the larger sets. The {h,t,cx} set of size 9 takes minutes: set MORVANE_BENCH_LONG=1 to include it.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile

CONFIGS = [
    ("h,cx", 2, 4),
    ("h,t,cx", 3, 3),
    ("h,t,cx", 3, 4),
    ("h,t,cx", 3, 5),
    ("h,t,cx", 3, 6),
    ("h,t,cx", 3, 7),
    ("h,t,cx", 3, 8),
]
LONG_CONFIGS = [("h,t,cx", 3, 9)]

GENERATE = r"""
import os, sys
import morvane
names, n, max_size, path = sys.argv[1].split(","), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
raw, _ = morvane.RawECCs.generate(morvane.Evaluator(n, seed=0), [morvane.Gate.from_name(g) for g in names], max_size)
raw.simplify().filter_single().dump_postcard(path)
"""

BUILD = r"""
import json, os, resource, sys, time
import morvane
path, repeats = sys.argv[1], int(sys.argv[2])
eccs = morvane.ECCs.from_postcard(path)
fed = len({t[0] for t in eccs.to_identity_circuits()})
baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
best = None
for _ in range(repeats):
    start = time.perf_counter()
    prover = morvane.IdentityProver.build_from_eccs(eccs)
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
    assumed = len(prover.get_assumed())
    del prover
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"seconds": best, "classes": len(eccs), "fed": fed, "assumed": assumed, "peak_kib": peak,
                  "baseline_kib": baseline}))
"""


def report(figure: str, value: float, unit: str) -> None:
    print(f"{figure:<60} {value:14.4g} {unit}", flush=True)


def build(path: str, threads: int, repeats: int) -> dict:
    env = {**os.environ, "OMP_NUM_THREADS": str(threads)}
    result = subprocess.run([sys.executable, "-c", BUILD, path, str(repeats)], capture_output=True, text=True,
                            check=True, env=env)
    return json.loads(result.stdout)


def main() -> None:
    configs = CONFIGS + (LONG_CONFIGS if os.environ.get("MORVANE_BENCH_LONG") else [])
    with tempfile.TemporaryDirectory() as tmp:
        for gates, n, max_size in configs:
            path = os.path.join(tmp, f"{gates}-{n}-{max_size}.bin")
            subprocess.run([sys.executable, "-c", GENERATE, gates, str(n), str(max_size), path], check=True)
            repeats = 3 if max_size <= 7 else 1
            name = f"prover {{{gates}}} n={n} size<={max_size}"
            one = build(path, 1, repeats)
            report(f"{name}: ECCs", one["classes"], "classes")
            report(f"{name}: identities fed", one["fed"], "identities")
            report(f"{name}: assumptions kept", one["assumed"], "identities")
            report(f"{name}: build, 1 thread", one["seconds"] * 1e3, "ms")
            two = build(path, 2, repeats)
            report(f"{name}: build, 2 threads", two["seconds"] * 1e3, "ms")
            report(f"{name}: speed-up of 2 threads over 1", one["seconds"] / two["seconds"], "x")
            if two["assumed"] != one["assumed"]:
                report(f"{name}: MISMATCH, assumptions kept with 2 threads", two["assumed"], "identities")
            for threads, result in ((1, one), (2, two)):
                report(f"{name}: peak memory, {threads} thread{'s' if threads > 1 else ''} "
                       f"(interpreter {result['baseline_kib'] / 1024:.0f} MiB)", result["peak_kib"] / 1024, "MiB")


if __name__ == "__main__":
    main()
