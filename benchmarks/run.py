#!/usr/bin/env python3
"""Runs the benchmarks: `python benchmarks/run.py` for all, `python benchmarks/run.py NAME` for one.

Native benchmarks live in `benchmarks/*.perf.cpp` (built here with CMake into build/native); Python benchmarks are
`benchmarks/bench_*.py` files with a `main()` that prints one line per figure, run against the installed package.
Benchmarks report figures; they never fail a build.
"""

from __future__ import annotations

import importlib.util
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "native"


def native_names() -> list[str]:
    names = []
    for src in sorted((ROOT / "benchmarks").glob("*.perf.cpp")):
        names += re.findall(r"^BENCHMARK\((\w+)\)", src.read_text(), flags=re.M)
    return names


def build_native() -> Path:
    subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(BUILD), "-DMORVANE_PYTHON=OFF", "-DMORVANE_NATIVE_TESTS=ON",
         "-DCMAKE_BUILD_TYPE=Release"],
        check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD), "--target", "morvane_bench", "-j2"], check=True,
                   stdout=subprocess.DEVNULL)
    return BUILD / "morvane_bench"


def python_benchmarks() -> dict[str, Path]:
    return {p.stem[len("bench_"):]: p for p in sorted((ROOT / "benchmarks").glob("bench_*.py"))}


def run_python(path: Path) -> None:
    spec = importlib.util.spec_from_file_location(path.stem, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    module.main()


def main(argv: list[str]) -> int:
    wanted = argv[1] if len(argv) > 1 else None
    natives = native_names()
    pythons = python_benchmarks()
    if wanted and wanted not in natives and wanted not in pythons:
        print(f"unknown benchmark {wanted!r}; known: {', '.join(natives + list(pythons))}", file=sys.stderr)
        return 2
    if natives and (wanted is None or wanted in natives):
        binary = build_native()
        subprocess.run([str(binary)] + ([wanted] if wanted else []), check=True)
    for name, path in pythons.items():
        if wanted is None or wanted == name:
            run_python(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
