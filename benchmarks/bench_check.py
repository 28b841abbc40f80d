"""The exact equivalence check (`morvane.equivalence.equivalent`) on optimizer outputs, beside MQT QCEC.

Circuits: the Clifford+T suite at the top of `../shared/circuits` (beside the checkout, skipped when missing), its
Toffoli form, the MQT Bench circuits in the Nam and IBM bases, and GF(2^n) multipliers in Toffoli form made here for
n in 16, 32, 64 (and 128 when MORVANE_BENCH_CHECK_LARGE is set). Each goes through `python -m morvane optimize` with
MORVANE_BENCH_CHECK_SECONDS (default 10) as its --timeout, and the input is then checked against the output: our
verdict and the time it took (reading the files excluded), and QCEC's verdict and time (120 s timeout) when
`mqt.qcec` is installed. On the five smallest suite circuits the output is also tampered with (its first `t` made a
`tdg`) and checked again: that must come out "not equivalent". Last, a summary: how many circuits were proved
equivalent exactly, and the total times.
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from morvane.equivalence import Verdict, equivalent
from morvane.qasm import Program

CIRCUITS = Path(__file__).resolve().parent.parent.parent / "shared" / "circuits"
# The Clifford+T benchmark suite, in its t/tdg form at the top of CIRCUITS.
SUITE = ("tof_3", "barenco_tof_3", "mod5_4", "tof_4", "tof_5", "barenco_tof_4", "mod_mult_55", "vbe_adder_3")
TAMPERED = 5  # suite circuits, the smallest first, whose output is checked once more with one T gate inverted
SECONDS = float(os.environ.get("MORVANE_BENCH_CHECK_SECONDS", "10"))
MULTIPLIERS = (16, 32, 64) + ((128,) if os.environ.get("MORVANE_BENCH_CHECK_LARGE") else ())
QCEC_TIMEOUT = 120.0


def multiplier(n: int) -> str:
    """c ^= a * b in GF(2^n) with the product's terms folded by index mod n, as Toffolis written h-ccz-h."""
    lines = ["OPENQASM 2.0;", 'include "qelib1.inc";', f"qreg a[{n}];", f"qreg b[{n}];", f"qreg c[{n}];"]
    for i in range(n):
        for j in range(n):
            k = (i + j) % n
            lines += [f"h c[{k}];", f"ccz a[{i}],b[{j}],c[{k}];", f"h c[{k}];"]
    return "\n".join(lines) + "\n"


def inputs(tmp: Path) -> list[tuple[str, Path, str | None]]:
    """(name, path, basis for --basis) of every circuit to check, the generated ones written into `tmp`."""
    found: list[tuple[str, Path, str | None]] = []
    for folder, basis in ((".", None), ("toffoli-form", None), ("mqt/nam", "nam"), ("mqt/ibm", "ibm")):
        for path in sorted((CIRCUITS / folder).glob("*.qasm")):
            found.append((str(path.relative_to(CIRCUITS).with_suffix("")), path, basis))
    for n in MULTIPLIERS:
        path = tmp / f"gf2_{n}_mult.qasm"
        path.write_text(multiplier(n))
        found.append((f"gf2^{n} multiplier", path, None))
    return found


def optimize(path: Path, out: Path, basis: str | None) -> str | None:
    """Runs the command line on `path` into `out`; None when it succeeded, else what went wrong."""
    command = [sys.executable, "-m", "morvane", "optimize", str(path), "-o", str(out), "--timeout", f"{SECONDS:g}"]
    done = subprocess.run(command + (["--basis", basis] if basis else []), capture_output=True, text=True)
    if done.returncode != 0:
        return f"exit {done.returncode}: {done.stderr.strip()[-300:]}"
    return None


def ours(a: Program, b: Program) -> tuple[Verdict, float]:
    start = time.perf_counter()
    verdict = equivalent(a, b)
    return verdict, time.perf_counter() - start


def qcec_check(a: Path, b: Path) -> tuple[str, float] | None:
    """QCEC's verdict on the two files and the time it took, None when it is not installed."""
    try:
        from mqt import qcec  # type: ignore[import-not-found]
    except ImportError:
        return None
    start = time.perf_counter()
    try:
        result = qcec.verify(str(a), str(b), timeout=QCEC_TIMEOUT)
        equivalence = result.equivalence
        verdict = getattr(equivalence, "name", str(equivalence))
    except Exception as e:  # noqa: BLE001 - a peer that cannot read a file is reported, not fatal
        verdict = f"error {type(e).__name__}: {str(e).strip()[:200]}"
    return verdict, time.perf_counter() - start


def tamper(text: str) -> str | None:
    """The program with its first `t` gate made a `tdg`, None when it has no `t` gate."""
    lines = text.splitlines(keepends=True)
    for k, line in enumerate(lines):
        if line.startswith("t "):
            lines[k] = "tdg " + line[2:]
            return "".join(lines)
    return None


def main() -> None:
    if not CIRCUITS.is_dir():
        print(f"check: skipped, no benchmark circuits at {CIRCUITS}")
        return
    exact = checked = 0
    our_total = tampered_total = qcec_total = 0.0
    qcec_used = False
    sizes: dict[str, int] = {}
    with tempfile.TemporaryDirectory() as tmp_name:
        tmp = Path(tmp_name)
        for name, path, basis in inputs(tmp):
            out = tmp / f"{name.replace('/', '_').replace('^', '')}.out.qasm"
            failed = optimize(path, out, basis)
            if failed:
                print(f"check {name}: optimize FAILED ({failed})")
                continue
            try:
                a, b = Program.from_file(path), Program.from_file(out)
                verdict, took = ours(a, b)
            except Exception as e:  # noqa: BLE001 - one circuit's error does not end the run
                print(f"check {name}: ERROR {type(e).__name__}: {e}")
                continue
            checked += 1
            our_total += took
            exact += verdict.result == "equivalent" and verdict.exact
            line = (f"check {name}: {a.nqubits} qubits, {a.counts()['gates']} -> {b.counts()['gates']} gates, "
                    f"{verdict.result} ({verdict.how}) in {took:.3f} s")
            if verdict.result != "equivalent" and verdict.evidence:
                line += f" [{verdict.evidence[:200]}]"
            peer = qcec_check(path, out)
            if peer is not None:
                qcec_used = True
                qcec_total += peer[1]
                line += f"; qcec: {peer[0]} in {peer[1]:.2f} s"
            print(line, flush=True)
            if Path(name).parent == Path(".") and name in SUITE:
                sizes[name] = int(a.counts()["gates"])  # type: ignore[call-overload]
                (tmp / f"{name}.kept.qasm").write_text(out.read_text())

        for name in sorted(sizes, key=lambda s: (sizes[s], s))[:TAMPERED]:
            text = tamper((tmp / f"{name}.kept.qasm").read_text())
            if text is None:
                print(f"check {name} tampered: skipped, the output has no t gate")
                continue
            try:
                a, b = Program.from_file(CIRCUITS / f"{name}.qasm"), Program.from_qasm(text)
                verdict, took = ours(a, b)
            except Exception as e:  # noqa: BLE001
                print(f"check {name} tampered: ERROR {type(e).__name__}: {e}")
                continue
            tampered_total += took
            print(f"check {name} tampered (first t made tdg): {verdict.result} ({verdict.how}) in {took:.3f} s",
                  flush=True)

    qcec_line = f", qcec {qcec_total:.2f} s in all" if qcec_used else ", qcec not installed"
    print(f"check summary: {exact} of {checked} circuits proved equivalent exactly, our checks {our_total:.3f} s in "
          f"all (tampered outputs {tampered_total:.3f} s more){qcec_line}")


if __name__ == "__main__":
    main()
