"""ECC generation: wall time, circuits evaluated per second and peak memory of `RawECCs.generate`, then the steps
that follow it on the command line, each timed on its own: simplification, the randomized check, both Quartz
exports (with and without swap gates) and reading each file back with `ECCs.from_quartz`.

Each configuration runs in a fresh interpreter, so its peak resident size (ru_maxrss, taken before the classes are
simplified) is its own; the search's progress lines are sent to the null device. Search times are the best of a few
runs; the later steps run once per configuration (on the set of the last search).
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
    ("h,t,cx", 3, 8),
]

CHILD = r"""
import json, os, resource, sys, tempfile, time
import morvane
names, n, max_size, repeats = sys.argv[1].split(","), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
gates = [morvane.Gate.from_name(g) for g in names]
baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
out = os.dup(1)
null = os.open(os.devnull, os.O_WRONLY)
os.dup2(null, 1)
best = raw = None
for _ in range(repeats):
    del raw
    ev = morvane.Evaluator(n)
    start = time.perf_counter()
    raw, counts = morvane.RawECCs.generate(ev, gates, max_size)
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

def timed(call):
    start = time.perf_counter()
    result = call()
    return result, time.perf_counter() - start

steps = {}
eccs, steps["simplify"] = timed(raw.simplify)
classes = len(eccs)
eccs = eccs.filter_single()
_, steps["check"] = timed(eccs.check)
sizes = {}
with tempfile.TemporaryDirectory() as folder:
    for form, swaps in (("swaps", True), ("swap-free", False)):
        path = os.path.join(folder, form + ".json")
        _, steps["export " + form] = timed(lambda: eccs.dump_quartz(path, swaps=swaps))
        sizes[form] = os.path.getsize(path)
        _, steps["read " + form] = timed(lambda: morvane.ECCs.from_quartz(path))
os.write(out, json.dumps({"seconds": best, "counts": counts, "classes": classes, "multi": len(eccs),
                          "steps": steps, "sizes": sizes, "peak_kib": peak, "baseline_kib": baseline}).encode())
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
        report(f"{name}: classes of 2+ circuits", r["multi"], "classes")
        for step, seconds in r["steps"].items():
            report(f"{name}: {step}", seconds * 1e3, "ms")
        for form, size in r["sizes"].items():
            report(f"{name}: Quartz file, {form}", size / 2**20, "MiB")


if __name__ == "__main__":
    main()
