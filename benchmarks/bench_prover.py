"""Identity prover: wall time of `IdentityProver.build_from_eccs` with one thread and with two, the speed-up, identities
fed, assumptions kept and peak memory; and the build from the whole set, classes of one circuit kept (what
`raw.simplify()` returns), beside it, with the ratio of the two.

Each ECC set is generated once with seed 0, the command line's default, and saved twice: with its classes of one
circuit dropped, as the command line does, and whole; so every run builds from the same classes in the same order.
Each build runs in a fresh interpreter that loads a set, with OMP_NUM_THREADS set, so that its thread count and its
peak resident size (ru_maxrss) are its own; builds from the two sets alternate, so that a busy machine slows both
alike. The progress bars go to the null device. Times are the best of three runs for the sets up to size 8 (on a
shared machine, one minute's runs differ from the next's by more than the two sets do) and of one run for the larger
sets. The {h,t,cx} set of size 9 takes minutes: set MORVANE_BENCH_LONG=1 to include it.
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
names, n, max_size, filtered, whole = sys.argv[1].split(","), int(sys.argv[2]), int(sys.argv[3]), *sys.argv[4:6]
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
raw, _ = morvane.RawECCs.generate(morvane.Evaluator(n, seed=0), [morvane.Gate.from_name(g) for g in names], max_size)
eccs = raw.simplify()
eccs.filter_single().dump_postcard(filtered)
eccs.dump_postcard(whole)
"""

BUILD = r"""
import json, os, resource, sys, time
import morvane
eccs = morvane.ECCs.from_postcard(sys.argv[1])
fed = len({t[0] for t in eccs.to_identity_circuits()})
baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
start = time.perf_counter()
prover = morvane.IdentityProver.build_from_eccs(eccs)
elapsed = time.perf_counter() - start
assumed = len(prover.get_assumed())
del prover
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"seconds": elapsed, "classes": len(eccs), "fed": fed, "assumed": assumed, "peak_kib": peak,
                  "baseline_kib": baseline}))
"""


def report(figure: str, value: float, unit: str) -> None:
    print(f"{figure:<60} {value:14.4g} {unit}", flush=True)


def build(path: str, threads: int) -> dict:
    env = {**os.environ, "OMP_NUM_THREADS": str(threads)}
    result = subprocess.run([sys.executable, "-c", BUILD, path], capture_output=True, text=True, check=True, env=env)
    return json.loads(result.stdout)


def best_builds(paths: list[str], threads: int, repeats: int) -> list[dict]:
    """The fastest build from each set, with the highest peak of its runs; the sets are taken in turn."""
    runs = [[build(path, threads) for path in paths] for _ in range(repeats)]
    best = []
    for i in range(len(paths)):
        mine = [r[i] for r in runs]
        best.append({**min(mine, key=lambda r: r["seconds"]), "peak_kib": max(r["peak_kib"] for r in mine)})
    return best


def main() -> None:
    configs = CONFIGS + (LONG_CONFIGS if os.environ.get("MORVANE_BENCH_LONG") else [])
    with tempfile.TemporaryDirectory() as tmp:
        for gates, n, max_size in configs:
            stem = os.path.join(tmp, f"{gates}-{n}-{max_size}")
            paths = [stem + ".bin", stem + ".whole.bin"]
            subprocess.run([sys.executable, "-c", GENERATE, gates, str(n), str(max_size), *paths], check=True)
            repeats = 3 if max_size <= 8 else 1
            name = f"prover {{{gates}}} n={n} size<={max_size}"
            one, whole_one = best_builds(paths, 1, repeats)
            report(f"{name}: ECCs", one["classes"], "classes")
            report(f"{name}: ECCs of the whole set", whole_one["classes"], "classes")
            report(f"{name}: identities fed", one["fed"], "identities")
            report(f"{name}: assumptions kept", one["assumed"], "identities")
            report(f"{name}: build, 1 thread", one["seconds"] * 1e3, "ms")
            report(f"{name}: build from the whole set, 1 thread", whole_one["seconds"] * 1e3, "ms")
            report(f"{name}: whole set over filtered, 1 thread", whole_one["seconds"] / one["seconds"], "x")
            two, whole_two = best_builds(paths, 2, repeats)
            report(f"{name}: build, 2 threads", two["seconds"] * 1e3, "ms")
            report(f"{name}: build from the whole set, 2 threads", whole_two["seconds"] * 1e3, "ms")
            report(f"{name}: whole set over filtered, 2 threads", whole_two["seconds"] / two["seconds"], "x")
            report(f"{name}: speed-up of 2 threads over 1", one["seconds"] / two["seconds"], "x")
            for label, result in (("2 threads", two), ("the whole set", whole_one), ("the whole set, 2 threads",
                                                                                     whole_two)):
                if result["assumed"] != one["assumed"]:
                    report(f"{name}: MISMATCH, assumptions kept with {label}", result["assumed"], "identities")
            for threads, result in ((1, one), (2, two)):
                report(f"{name}: peak memory, {threads} thread{'s' if threads > 1 else ''} "
                       f"(interpreter {result['baseline_kib'] / 1024:.0f} MiB)", result["peak_kib"] / 1024, "MiB")


if __name__ == "__main__":
    main()
