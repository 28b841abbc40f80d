"""ECC generation: wall time, circuits evaluated per second, peak memory and bytes per stored circuit of
`RawECCs.generate`, with one and with two threads; then the evaluator's own figures (the native `evaluator`
benchmark).

Each configuration runs in a fresh interpreter with OMP_NUM_THREADS set, so its peak resident size (ru_maxrss,
taken before the classes are simplified) is its own; the search's progress lines are sent to the null device. Times
are the best of a few runs for the small sizes and of one run from size 8 on. Bytes per stored circuit is the peak
minus the interpreter's own size, over the circuits the raw map holds.

The scaling table covers {h, t, cx} (adjoints added) on 3 qubits, sizes 6 to 9; size 10 takes tens of minutes and
about ten gigabytes, and runs only with MORVANE_BENCH_SIZE10=1 in the environment.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

SMALL = [
    ("h,t,cx", 3, 3),
    ("h,t,cx", 3, 4),
    ("h,t,cx", 3, 5),
    ("h,x,t,cx", 2, 6),
]
SCALING_GATES, SCALING_QUBITS = "h,t,cx", 3
SCALING_SIZES = [6, 7, 8, 9] + ([10] if os.environ.get("MORVANE_BENCH_SIZE10") == "1" else [])
THREADS = [1, 2]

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
for k in range(repeats):
    ev = morvane.Evaluator(n)
    start = time.perf_counter()
    raw, counts = morvane.RawECCs.generate(ev, gates, max_size)
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
    if k + 1 < repeats:
        del raw
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
eccs = raw.simplify()
classes = len(eccs)
stored = classes + sum(len(e.circuits()) - 1 for e in eccs.filter_single().to_list())
os.write(out, json.dumps({"seconds": best, "counts": counts, "classes": classes, "stored": stored,
                          "peak_kib": peak, "baseline_kib": baseline}).encode())
"""


def report(figure: str, value: float, unit: str) -> None:
    print(f"{figure:<72} {value:14.4g} {unit}", flush=True)


def run(gates: str, n: int, max_size: int, threads: int | None) -> dict:
    repeats = 5 if max_size <= 5 else (2 if max_size <= 7 else 1)
    env = dict(os.environ)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    result = subprocess.run([sys.executable, "-c", CHILD, gates, str(n), str(max_size), str(repeats)],
                            capture_output=True, text=True, check=True, env=env)
    return json.loads(result.stdout)


def report_run(name: str, r: dict) -> None:
    explored, evaluated, placed = r["counts"]
    used = (r["peak_kib"] - r["baseline_kib"]) * 1024
    report(f"{name}: wall time", r["seconds"] * 1e3, "ms")
    report(f"{name}: circuits evaluated", evaluated, "circuits")
    report(f"{name}: evaluation rate", evaluated / r["seconds"], "circuits/s")
    report(f"{name}: raw classes / stored circuits", r["classes"], f"classes / {r['stored']} circuits")
    report(f"{name}: peak memory (interpreter {r['baseline_kib'] / 1024:.0f} MiB)", r["peak_kib"] / 1024, "MiB")
    report(f"{name}: bytes per stored circuit", used / max(1, r["stored"]), "B")


def evaluator_figures() -> None:
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from run import build_native  # the native benchmark binary, built by the runner's rules

    subprocess.run([str(build_native()), "evaluator"], check=True)


def main() -> None:
    for gates, n, max_size in SMALL:
        report_run(f"generate {{{gates}}} n={n} size<={max_size}", run(gates, n, max_size, None))
    for max_size in SCALING_SIZES:
        seconds = {}
        for threads in THREADS:
            r = run(SCALING_GATES, SCALING_QUBITS, max_size, threads)
            seconds[threads] = r["seconds"]
            report_run(f"generate {{{SCALING_GATES}}} n={SCALING_QUBITS} size<={max_size}, {threads} thread(s)", r)
        report(f"generate {{{SCALING_GATES}}} n={SCALING_QUBITS} size<={max_size}: 2-thread speed-up",
               seconds[1] / seconds[2], "x")
    report("machine load (1-minute average) at the end", os.getloadavg()[0], "runnable tasks")
    evaluator_figures()


if __name__ == "__main__":
    main()
