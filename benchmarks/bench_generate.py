"""ECC generation: wall time, circuits evaluated per second, peak memory and bytes per stored circuit of
`RawECCs.generate`, with one and with two threads; the steps that follow it on the command line, each timed on its
own: simplification, the randomized check, both Quartz exports (with and without swap gates) and reading each file
back with `ECCs.from_quartz`; then the evaluator's own figures (the native `evaluator` benchmark).

Each configuration runs in a fresh interpreter with OMP_NUM_THREADS set, so its peak resident size is its own
(ru_maxrss, taken after the search, and again once the classes of two or more circuits are simplified as the
command line does); the search's progress lines are sent to the null device. Search times are the best of a few runs
for the small sizes and of one run from size 8 on; the later steps run once per configuration (on the set of the
last search), up to size 8. Bytes per stored circuit is the search's peak minus the interpreter's own size, over the
circuits the raw map holds.

The scaling table covers {h, t, cx} (adjoints added) on 3 qubits, sizes 6 to 9; size 10 takes minutes per thread
count and about 5 GB for the search (twice that while its raw classes are counted at the end), and runs only with
MORVANE_BENCH_SIZE10=1 in the environment.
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
LARGEST_WITH_STEPS = 8

CHILD = r"""
import json, os, resource, sys, tempfile, time
import morvane
names, n, max_size = sys.argv[1].split(","), int(sys.argv[2]), int(sys.argv[3])
repeats, with_steps = int(sys.argv[4]), sys.argv[5] == "1"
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
# What the command line keeps: the classes of two or more circuits, skipped single ones never built.
eccs, steps["simplify"] = timed(lambda: raw.simplify(filter_single=True))
pipeline_peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
sizes = {}
if with_steps:
    _, steps["check"] = timed(eccs.check)
    with tempfile.TemporaryDirectory() as folder:
        for form, swaps in (("swaps", True), ("swap-free", False)):
            path = os.path.join(folder, form + ".json")
            _, steps["export " + form] = timed(lambda: eccs.dump_quartz(path, swaps=swaps))
            sizes[form] = os.path.getsize(path)
            _, steps["read " + form] = timed(lambda: morvane.ECCs.from_quartz(path))
# The raw map has no length: count its classes last, once every memory figure is taken.
classes = len(raw.simplify())
stored = classes + sum(len(e.circuits()) - 1 for e in eccs.to_list())
os.write(out, json.dumps({"seconds": best, "counts": counts, "classes": classes, "multi": len(eccs),
                          "stored": stored, "steps": steps, "sizes": sizes, "peak_kib": peak,
                          "pipeline_peak_kib": pipeline_peak, "baseline_kib": baseline}).encode())
"""


def report(figure: str, value: float, unit: str) -> None:
    print(f"{figure:<72} {value:14.4g} {unit}", flush=True)


def run(gates: str, n: int, max_size: int, threads: int | None, with_steps: bool) -> dict:
    repeats = 5 if max_size <= 5 else (2 if max_size <= 7 else 1)
    env = dict(os.environ)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    result = subprocess.run([sys.executable, "-c", CHILD, gates, str(n), str(max_size), str(repeats),
                             "1" if with_steps else "0"], capture_output=True, text=True, check=True, env=env)
    return json.loads(result.stdout)


def report_run(name: str, r: dict) -> None:
    explored, evaluated, placed = r["counts"]
    used = (r["peak_kib"] - r["baseline_kib"]) * 1024
    report(f"{name}: wall time", r["seconds"] * 1e3, "ms")
    report(f"{name}: circuits evaluated", evaluated, "circuits")
    report(f"{name}: evaluation rate", evaluated / r["seconds"], "circuits/s")
    report(f"{name}: raw classes", r["classes"], "classes")
    report(f"{name}: stored circuits", r["stored"], "circuits")
    report(f"{name}: peak memory (interpreter {r['baseline_kib'] / 1024:.0f} MiB)", r["peak_kib"] / 1024, "MiB")
    report(f"{name}: peak memory with the simplified set", r["pipeline_peak_kib"] / 1024, "MiB")
    report(f"{name}: bytes per stored circuit", used / max(1, r["stored"]), "B")
    report(f"{name}: classes of 2+ circuits", r["multi"], "classes")
    for step, seconds in r["steps"].items():
        report(f"{name}: {step}", seconds * 1e3, "ms")
    for form, size in r["sizes"].items():
        report(f"{name}: Quartz file, {form}", size / 2**20, "MiB")


def evaluator_figures() -> None:
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from run import build_native  # the native benchmark binary, built by the runner's rules

    subprocess.run([str(build_native()), "evaluator"], check=True)


def main() -> None:
    for gates, n, max_size in SMALL:
        report_run(f"generate {{{gates}}} n={n} size<={max_size}", run(gates, n, max_size, None, True))
    for max_size in SCALING_SIZES:
        seconds = {}
        for threads in THREADS:
            # The later steps are timed once per size, with every thread.
            steps = threads == THREADS[-1] and max_size <= LARGEST_WITH_STEPS
            r = run(SCALING_GATES, SCALING_QUBITS, max_size, threads, steps)
            seconds[threads] = r["seconds"]
            report_run(f"generate {{{SCALING_GATES}}} n={SCALING_QUBITS} size<={max_size}, {threads} thread(s)", r)
        report(f"generate {{{SCALING_GATES}}} n={SCALING_QUBITS} size<={max_size}: 2-thread speed-up",
               seconds[1] / seconds[2], "x")
    report("machine load (1-minute average) at the end", os.getloadavg()[0], "runnable tasks")
    evaluator_figures()


if __name__ == "__main__":
    main()
