"""Exact verification against generation: for {h, t, cx} (adjoints added) on 3 qubits, sizes 7 to 9, the time to
generate the set as the command line does (`RawECCs.generate`, then `simplify(filter_single=True)`), the time of
`ECCs.verify_exact()` on it, and their ratio (verification over generation; the goal is at most 1). The randomized
`ECCs.check()` is timed too, for scale.

Each size runs in a fresh interpreter with every thread, its search's progress lines sent to the null device. Size 9
takes about a minute.
"""

from __future__ import annotations

import json
import subprocess
import sys

GATES, QUBITS = "h,t,cx", 3
SIZES = [7, 8, 9]

CHILD = r"""
import json, os, sys, time
import morvane
names, n, max_size = sys.argv[1].split(","), int(sys.argv[2]), int(sys.argv[3])
gates = [morvane.Gate.from_name(g) for g in names]
out = os.dup(1)
null = os.open(os.devnull, os.O_WRONLY)
os.dup2(null, 1)
start = time.perf_counter()
raw, _ = morvane.RawECCs.generate(morvane.Evaluator(n, seed=0), gates, max_size)
eccs = raw.simplify(filter_single=True)
generate = time.perf_counter() - start
del raw
start = time.perf_counter()
failed = eccs.verify_exact()
verify = time.perf_counter() - start
start = time.perf_counter()
eccs.check(seed=1)
check = time.perf_counter() - start
circuits = sum(len(e) for e in eccs.to_list())
os.write(out, json.dumps({"generate": generate, "verify": verify, "check": check, "classes": len(eccs),
                          "circuits": circuits, "failed": len(failed)}).encode())
"""


def report(figure: str, value: float, unit: str) -> None:
    print(f"{figure:<72} {value:14.4g} {unit}", flush=True)


def main() -> None:
    for size in SIZES:
        result = subprocess.run([sys.executable, "-c", CHILD, GATES, str(QUBITS), str(size)], capture_output=True,
                                text=True, check=True)
        r = json.loads(result.stdout)
        name = f"exact {{{GATES}}} n={QUBITS} size<={size}"
        report(f"{name}: classes of 2+ circuits", r["classes"], "classes")
        report(f"{name}: circuits", r["circuits"], "circuits")
        report(f"{name}: generation (search and simplify)", r["generate"] * 1e3, "ms")
        report(f"{name}: exact verification", r["verify"] * 1e3, "ms")
        report(f"{name}: randomized check", r["check"] * 1e3, "ms")
        report(f"{name}: exact verification per circuit", r["verify"] / max(1, r["circuits"]) * 1e6, "us")
        report(f"{name}: verification / generation (goal <= 1)", r["verify"] / r["generate"], "x")
        if r["failed"]:
            report(f"{name}: classes failing exact verification (expected 0)", r["failed"], "classes")


if __name__ == "__main__":
    main()
