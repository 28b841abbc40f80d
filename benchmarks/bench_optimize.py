"""The optimizer on the Clifford+T benchmark suite (`../shared/circuits` beside the checkout, skipped when missing).

For each circuit: gates and T-count before and after, with the default cost (gates) and with `--cost t`, the time the
run took, windows looked up per second, whether the output is equivalent to the input (whole unitaries), and the time
at which the gate count first reached that of the reference search (a pure-Python random-window search on the same
kind of table, 30 s per circuit: the counts in REFERENCE). Then PyZX (full_reduce, extract_circuit,
basic_optimization) and Qiskit's transpile at level 3 on the same circuits, when they are installed. Last, lookups
per second on one circuit with tables of sizes 5 to 8, which grow about 6x per size. Then every circuit as users
have it (the suite in Toffoli form, MQT Bench circuits as generated and in the IBM and Nam bases, a Qiskit export)
through the command line with MORVANE_BENCH_REAL_SECONDS (default 20) as its --timeout: gates, two-qubit gates and
T-count before and after, the wall time of the whole command against the budget, its check line, and Qiskit's
transpile at level 3 into the same basis beside it.

Every run gets MORVANE_BENCH_SECONDS seconds (default 30) on every core; the table ({h, x, t, tdg, cx} on 3 qubits,
the command line's default size) is made once before the runs, from the cache when it holds it, and its making is
timed on its own.
"""

from __future__ import annotations

import contextlib
import io
import os
import re
import subprocess
import sys
import tempfile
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
# The published heavy results of Nam et al. on these circuits (gates; s, sdg and z counted as gates), the best peer.
NAM_HEAVY = dict(tof_3=35, barenco_tof_3=40, mod5_4=51, tof_4=55, tof_5=75, barenco_tof_4=72, mod_mult_55=91,
                 vbe_adder_3=89)
# Where the improvement curve reads the count off a run's trace.
CURVE = (1, 3, 10, 30)
GATES = ("h", "x", "t", "tdg", "cx")
SECONDS = float(os.environ.get("MORVANE_BENCH_SECONDS", "30"))
# Circuits as users have them, each folder with the basis its files are written in (None: the default choice).
# The suite's t/tdg form (and the Qiskit export beside it) comes first, to compare with its Toffoli form.
REAL = [(".", None), ("toffoli-form", None), ("mqt/original", None), ("mqt/ibm", "ibm"), ("mqt/nam", "nam"),
        ("mqt12/original", None), ("mqt12/ibm", "ibm"), ("mqt12/nam", "nam")]
REAL_SECONDS = float(os.environ.get("MORVANE_BENCH_REAL_SECONDS", "20"))
# The bases given to Qiskit's transpiler for a folder's files, and for files without a named basis.
QISKIT_BASIS = {"ibm": ["rz", "sx", "x", "cx"], "nam": ["h", "x", "rz", "cx"],
                None: ["h", "x", "s", "sdg", "t", "tdg", "z", "cx", "rz"]}


def table(size: int) -> tuple[Optimizer, float]:
    start = time.perf_counter()
    eccs = generate_eccs([Gate.from_name(n) for n in GATES], size=size)
    return Optimizer(eccs, None, 0), time.perf_counter() - start


def run(opt: Optimizer, program: Program, cost: str, seconds: float) -> tuple[Program, dict]:
    instrs, stats = opt.optimize(program.gates(), [Gate.from_name(n) for n in GATES], cost=cost, timeout=seconds,
                                 seed=0)
    return program.with_segments([instrs]), stats


def curve(stats: dict) -> str:
    """The primary count (gates, or T under the T-count) at 1, 3, 10 and 30 s of the search, from its trace."""
    trace = [p for t in stats.get("traces", [stats.get("trace", [])]) for p in t]
    points = []
    for at in CURVE:
        if at > SECONDS:
            break
        seen = [cost >> 45 for t, cost in trace if t <= at]
        points.append(f"{seen[-1] if seen else '-'} at {at} s")
    return ", ".join(points)


# Reduction polynomials x^n + x^a + ... + 1 of the multipliers below, by their nonzero lower terms.
TAPS = {4: (1, 0), 8: (4, 3, 1, 0), 16: (5, 3, 1, 0), 32: (7, 3, 2, 0)}


def multiplier(n: int) -> Program:
    """A GF(2^n) multiplier, c += a * b mod p(x), in Toffoli form: for each bit of b, n Toffolis add that bit times
    a into c, and cx gates then multiply a by x in place (a rotation of the register, relabelled, and the taps)."""
    lines = ["OPENQASM 2.0;", 'include "qelib1.inc";', f"qreg a[{n}];", f"qreg b[{n}];", f"qreg c[{n}];"]
    order = list(range(n))  # the qubit of a that holds its coefficient of x^j
    for i in range(n):
        lines += [f"ccx a[{order[j]}],b[{i}],c[{j}];" for j in range(n)]
        if i < n - 1:
            top = order[-1]
            order = [top] + order[:-1]
            lines += [f"cx a[{top}],a[{order[t]}];" for t in TAPS[n] if t]
    return Program.from_qasm("\n".join(lines) + "\n")


def scaling() -> None:
    """How the search's rates change with the circuit's size: steps, lookups and gates taken off by the search
    (after the first passes) per second, on multipliers of 4 to 32 bits."""
    for n in sorted(TAPS):
        program = multiplier(n)
        result = morvane.optimize(program, timeout=SECONDS, basis="clifford+t")
        stats = result.stats
        trace = stats["traces"][0]
        after_passes = trace[1][1] >> 45 if len(trace) > 1 else trace[0][1] >> 45
        found = after_passes - result.after["gates"]
        seconds = stats["seconds"]
        print(f"optimize scaling gf2^{n}: {len(program.gates())} gates -> {after_passes} after the passes -> "
              f"{result.after['gates']}; {stats['steps'] / seconds:,.0f} steps/s, {stats['lookups'] / seconds:,.0f} "
              f"lookups/s, {found / seconds:.2f} gates/s taken off by the search "
              f"({found / seconds / max(after_passes, 1) * 1e6:.1f} per million gates per second)")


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
    totals = {"gates": 0, "t": 0, "nam": 0}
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
            # What a user gets: the command's own choice of gates and table, the table's making included.
            result = morvane.optimize(program, cost=cost, timeout=SECONDS)
            mark = ""
            if cost == "gates":
                totals["nam"] += NAM_HEAVY[name]
                ahead = result.after["gates"] < NAM_HEAVY[name]
                mark = f" ({'below' if ahead else 'NOT below'} Nam heavy's {NAM_HEAVY[name]})"
            print(f"optimize {name} as the command runs it, cost {cost}: {result.after['gates']} gates{mark}, "
                  f"T {result.after['t']}; {'T' if cost == 't' else 'gates'} over time: {curve(result.stats)}")
        peers(name)
    print(f"optimize suite against Nam heavy: {totals['gates']} gates against {totals['nam']} "
          f"({totals['gates'] / totals['nam']:.3f}x)")
    print(f"optimize suite total: {totals['gates']} gates (cost gates), T-count {totals['t']} (cost t)")
    scaling()
    real_circuits()

    program = Program.from_file(CIRCUITS / "barenco_tof_4.qasm")
    for size in (5, 6, 7, 8):
        sized, made = table(size)
        with contextlib.redirect_stdout(io.StringIO()):
            _, stats = run(sized, program, "gates", min(SECONDS, 5))
        print(f"optimize table size {size}: {sized.classes} classes, made in {made:.1f} s, "
              f"{stats['lookups'] / stats['seconds']:,.0f} lookups/s on barenco_tof_4")


def counts_of(text: str) -> tuple[int, int, int]:
    """Gates, two-qubit gates and T-count of a program's text."""
    program = Program.from_qasm(text)
    c = program.counts()
    return int(c["gates"]), int(c["two_qubit"]), int(c["t"])  # type: ignore[call-overload]


def qiskit_o3(path: Path, basis: str | None) -> str:
    try:
        from qiskit import qasm2, transpile  # type: ignore[import-not-found]
    except ImportError:
        return "qiskit not installed"
    start = time.perf_counter()
    from qiskit.circuit.library import CCZGate  # type: ignore[import-not-found]

    # Qiskit's reader with the gates it reads by default, and ccz, which the benchmark's Toffoli form uses.
    custom = list(qasm2.LEGACY_CUSTOM_INSTRUCTIONS) + [qasm2.CustomInstruction("ccz", 0, 3, CCZGate, builtin=True)]
    qc = qasm2.load(str(path), custom_instructions=custom)
    qc.remove_final_measurements()
    qc = qc.decompose(reps=0)
    out = transpile(qc, optimization_level=3, basis_gates=QISKIT_BASIS.get(basis, QISKIT_BASIS[None]), seed_transpiler=0)
    ops = out.count_ops()
    two = sum(v for k, v in ops.items() if k in ("cx", "cz", "swap", "ecr"))
    return f"{sum(v for k, v in ops.items() if k != 'barrier')} gates ({two} two-qubit), {time.perf_counter() - start:.1f} s"


def real_circuits() -> None:
    """Every circuit of the real folders through the command line with its budget, as a user runs it."""
    for folder, basis in REAL:
        for path in sorted((CIRCUITS / folder).glob("*.qasm")):
            name = str(path.relative_to(CIRCUITS))
            with tempfile.TemporaryDirectory() as tmp:
                out_path = Path(tmp) / "out.qasm"
                command = [sys.executable, "-m", "morvane", "optimize", str(path), "-o", str(out_path),
                           "--timeout", f"{REAL_SECONDS:g}"] + (["--basis", basis] if basis else [])
                start = time.perf_counter()
                done = subprocess.run(command, capture_output=True, text=True)
                wall = time.perf_counter() - start
                if done.returncode != 0:
                    print(f"optimize real {name}: FAILED (exit {done.returncode}): {done.stderr.strip()[-300:]}")
                    continue
                before = counts_of(path.read_text())
                after = counts_of(out_path.read_text())
            checked = re.search(r"^  ((?:not )?checked: .*)$", done.stdout, re.M)
            print(f"optimize real {name}: {before[0]} -> {after[0]} gates, two-qubit {before[1]} -> {after[1]}, "
                  f"T {before[2]} -> {after[2]}, {wall:.1f} s wall for a {REAL_SECONDS:g} s budget, "
                  f"{checked.group(1) if checked else 'no check line'}; qiskit-o3: {qiskit_o3(path, basis)}")


if __name__ == "__main__":
    main()
