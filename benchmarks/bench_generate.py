"""ECC generation: wall time, circuits evaluated per second and peak memory of `RawECCs.generate`.

Each configuration runs in a fresh interpreter, so its peak resident size (ru_maxrss, taken before the classes are
simplified) is its own; the search's progress lines are sent to the null device. Times are the best of a few runs.
"""

from __future__ import annotations

import json
import subprocess
import sys

CONFIGS = [
    ("h,t,cx", 3, 3),
    ("h,t,cx", 3, 4),
    ("h,t,cx", 3, 5),
    ("h,x,t,cx", 2, 6),
    ("h,t,cx", 3, 6),
    ("h,t,cx", 3, 7),
]

CHILD = r"""
import json, os, resource, sys, time
import morvane
names, n, max_size, repeats = sys.argv[1].split(","), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
gates = [morvane.Gate.from_name(g) for g in names]
baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
out = os.dup(1)
null = os.open(os.devnull, os.O_WRONLY)
os.dup2(null, 1)
best = None
for _ in range(repeats):
    ev = morvane.Evaluator(n)
    start = time.perf_counter()
    raw, counts = morvane.RawECCs.generate(ev, gates, max_size)
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
    del raw
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
classes = len(morvane.RawECCs.generate(morvane.Evaluator(n), gates, max_size)[0].simplify())
os.write(out, json.dumps({"seconds": best, "counts": counts, "classes": classes,
                          "peak_kib": peak, "baseline_kib": baseline}).encode())
"""


def report(figure: str, value: float, unit: str) -> None:
    print(f"{figure:<60} {value:14.4g} {unit}", flush=True)


def run(gates: str, n: int, max_size: int) -> dict:
    repeats = 5 if max_size <= 5 else 2
    result = subprocess.run([sys.executable, "-c", CHILD, gates, str(n), str(max_size),
                             str(repeats)], capture_output=True, text=True, check=True)
    return json.loads(result.stdout)


def main() -> None:
    for gates, n, max_size in CONFIGS:
        r = run(gates, n, max_size)
        explored, evaluated, placed = r["counts"]
        name = f"generate {{{gates}}} n={n} size<={max_size}"
        report(f"{name}: wall time", r["seconds"] * 1e3, "ms")
        report(f"{name}: circuits evaluated", evaluated, "circuits")
        report(f"{name}: evaluation rate", evaluated / r["seconds"], "circuits/s")
        report(f"{name}: raw classes", r["classes"], "classes")
        report(f"{name}: peak memory (interpreter {r['baseline_kib'] / 1024:.0f} MiB)", r["peak_kib"] / 1024,
               "MiB")


if __name__ == "__main__":
    main()
