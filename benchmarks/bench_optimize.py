"""The optimizer on the Clifford+T benchmark suite (`../shared/circuits` beside the checkout, skipped when missing).

For each circuit: gates and T-count before and after, with the default cost (gates) and with `--cost t`, the time the
run took, windows looked up per second, whether the output is equivalent to the input (whole unitaries), and the time
at which the gate count first reached that of the reference search (a pure-Python random-window search on the same
kind of table, 30 s per circuit: the counts in REFERENCE). Then PyZX (full_reduce, extract_circuit,
basic_optimization) and Qiskit's transpile at level 3 on the same circuits, when they are installed. Last, lookups
per second on one circuit with tables of sizes 5 to 8, which grow about 6x per size.

Every run gets MORVANE_BENCH_SECONDS seconds (default 30) on every core; the table ({h, x, t, tdg, cx} on 3 qubits,
the command line's default size) is made once before the runs, from the cache when it holds it, and its making is
timed on its own.
"""

from __future__ import annotations

import contextlib
import io
import os
import time
from pathlib import Path

import morvane
from morvane import Gate, Optimizer
from morvane.optimization import DEFAULT_SIZE, generate_eccs
from morvane.qasm import Program, equivalent

CIRCUITS = Path(__file__).resolve().parent.parent.parent / "shared" / "circuits"
SUITE = ["tof_3", "barenco_tof_3", "mod5_4", "tof_4", "tof_5", "barenco_tof_4", "mod_mult_55", "vbe_adder_3"]
# Gate counts of the reference search after 30 s per circuit.
REFERENCE = dict(tof_3=35, barenco_tof_3=40, mod5_4=27, tof_4=55, tof_5=77, barenco_tof_4=78, mod_mult_55=91,
                 vbe_adder_3=91)
GATES = ("h", "x", "t", "tdg", "cx")
SECONDS = float(os.environ.get("MORVANE_BENCH_SECONDS", "30"))


def table(size: int) -> tuple[Optimizer, float]:
    start = time.perf_counter()
    eccs = generate_eccs([Gate.from_name(n) for n in GATES], size=size)
    return Optimizer(eccs, None, 0), time.perf_counter() - start


def run(opt: Optimizer, program: Program, cost: str, seconds: float) -> tuple[Program, dict]:
    instrs, stats = opt.optimize(program.gates(), [Gate.from_name(n) for n in GATES], cost=cost, timeout=seconds,
                                 seed=0)
    return program.with_segments([instrs]), stats


def reached(stats: dict, target: int) -> str:
    for t, cost in stats["trace"]:
        if cost >> 45 <= target:  # the gate count is the weight's top field
            return f"{t:.3f} s"
    return "not reached"


def peers(name: str) -> None:
    path = CIRCUITS / f"{name}.qasm"
    try:
        import pyzx as zx  # type: ignore[import-not-found]

        start = time.perf_counter()
        c = zx.Circuit.from_qasm_file(str(path))
        g = c.to_graph()
        zx.full_reduce(g)
        out = zx.basic_optimization(zx.extract_circuit(g).to_basic_gates())
        print(f"optimize {name} pyzx: {len(out.gates)} gates, T {out.tcount()}, {time.perf_counter() - start:.2f} s")
    except ImportError:
        pass
    try:
        from qiskit import QuantumCircuit, transpile  # type: ignore[import-not-found]

        start = time.perf_counter()
        qc = transpile(QuantumCircuit.from_qasm_file(str(path)), optimization_level=3,
                       basis_gates=["h", "x", "t", "tdg", "cx", "s", "sdg", "z"])
        ops = qc.count_ops()
        print(f"optimize {name} qiskit-o3: {sum(ops.values())} gates, T {ops.get('t', 0) + ops.get('tdg', 0)}, "
              f"{time.perf_counter() - start:.2f} s")
    except ImportError:
        pass


def main() -> None:
    if not CIRCUITS.is_dir():
        print(f"optimize: skipped, no benchmark circuits at {CIRCUITS}")
        return
    opt, made = table(DEFAULT_SIZE)
    print(f"optimize table: size {DEFAULT_SIZE}, {opt.circuits} circuits in {opt.classes} classes, {made:.2f} s "
          "(from the cache when it held it)")
    totals = {"gates": 0, "t": 0}
    for name in SUITE:
        program = Program.from_file(CIRCUITS / f"{name}.qasm")
        before = program.counts()
        for cost in ("gates", "t"):
            out, stats = run(opt, program, cost, SECONDS)
            after = out.counts()
            totals[cost] += after["gates" if cost == "gates" else "t"]
            extra = f", reference count {REFERENCE[name]} reached at {reached(stats, REFERENCE[name])}" \
                if cost == "gates" else ""
            same = "equivalent" if equivalent(program, out) else "NOT EQUIVALENT"
            print(f"optimize {name} cost {cost}: {before['gates']} -> {after['gates']} gates, T {before['t']} -> "
                  f"{after['t']}, {stats['seconds']:.1f} s, {stats['lookups'] / stats['seconds']:,.0f} lookups/s"
                  f"{extra}, {same}")
        peers(name)
    print(f"optimize suite total: {totals['gates']} gates (cost gates), T-count {totals['t']} (cost t)")

    program = Program.from_file(CIRCUITS / "barenco_tof_4.qasm")
    for size in (5, 6, 7, 8):
        sized, made = table(size)
        with contextlib.redirect_stdout(io.StringIO()):
            _, stats = run(sized, program, "gates", min(SECONDS, 5))
        print(f"optimize table size {size}: {sized.classes} classes, made in {made:.1f} s, "
              f"{stats['lookups'] / stats['seconds']:,.0f} lookups/s on barenco_tof_4")


if __name__ == "__main__":
    main()
